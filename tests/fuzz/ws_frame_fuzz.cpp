// Arbitrary bytes through a WebSocket decoder of either side, once whole and
// once in pieces whose sizes come from the input: both must see the same
// messages, controls and close code. The sink checks the decoder's promises
// as they happen: no message over max_message, controls of at most 125
// bytes, nothing at all after a stop or an error.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/u_ws_frame.h"

namespace korvel {
namespace {

void Check(bool ok) {
  if (!ok) abort();
}

struct TSink {
  size_t max_message = 0;
  uint8_t stop_every = 0;  // answer false to every nth event; 0: never
  bool stopped = false;    // the sink said false, or Feed returned a code
  std::string partial;
  std::vector<std::string> log;

  bool Event(std::string e) {
    Check(!stopped);
    log.push_back(std::move(e));
    if (stop_every != 0 && log.size() % stop_every == 0) stopped = true;
    return !stopped;
  }
  void OnData(char* data, size_t len) {
    Check(!stopped && len != 0);
    partial.append(data, len);
    Check(partial.size() <= max_message);
  }
  bool OnMessageEnd() {
    std::string m = "B" + partial;
    partial.clear();
    return Event(std::move(m));
  }
  bool OnControl(TWsOpcode op, std::string_view payload) {
    Check(op == TWsOpcode::kClose || op == TWsOpcode::kPing || op == TWsOpcode::kPong);
    Check(payload.size() <= kWsMaxControlPayload);
    return Event(static_cast<char>('0' + static_cast<int>(op)) + std::string(payload));
  }
};

bool KnownCode(uint16_t c) {
  return c == 0 || c == kWsCloseProtocolError || c == kWsCloseUnsupportedData || c == kWsCloseTooBig;
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  FuzzedDataProvider in(data, size);
  const bool server_side = in.ConsumeBool();
  const size_t max_message = in.ConsumeIntegralInRange<size_t>(0, 300);
  const uint8_t stop_every = in.ConsumeIntegralInRange<uint8_t>(0, 5);
  std::vector<size_t> pieces;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 8); n > 0; --n) {
    pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 40));
  }
  std::string bytes = in.ConsumeRemainingBytesAsString();
  std::string copy = bytes;  // Feed unmasks in place

  TSink whole_sink;
  whole_sink.max_message = max_message;
  whole_sink.stop_every = stop_every;
  TWsDecoder whole(server_side, max_message);
  const uint16_t whole_code = whole.Feed(bytes.data(), bytes.size(), whole_sink);
  Check(KnownCode(whole_code));
  Check(whole.Stopped() == (whole_code != 0 || whole_sink.stopped));

  TSink split_sink;
  split_sink.max_message = max_message;
  split_sink.stop_every = stop_every;
  TWsDecoder split(server_side, max_message);
  uint16_t split_code = 0;
  size_t at = 0;
  for (size_t i = 0; at < copy.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], copy.size() - at);
    const bool was_stopped = split.Stopped();
    const size_t events = split_sink.log.size(), partial = split_sink.partial.size();
    // An empty read changes nothing.
    Check(split.Feed(copy.data() + at, 0, split_sink) == split_code);
    Check(split_sink.log.size() == events && split_sink.partial.size() == partial);
    const uint16_t c = split.Feed(copy.data() + at, n, split_sink);
    if (was_stopped) Check(c == split_code && split_sink.log.size() == events && split_sink.partial.size() == partial);
    if (split_code != 0) Check(c == split_code);
    if (c != 0) split_sink.stopped = true;  // the sink must hear nothing more
    split_code = c;
    at += n;
  }
  Check(split_code == whole_code);
  Check(split_sink.log == whole_sink.log);
  Check(split_sink.partial == whole_sink.partial);
  Check(split.Stopped() == whole.Stopped() && split.InMessage() == whole.InMessage());
  return 0;
}
