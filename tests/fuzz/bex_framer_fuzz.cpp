// Arbitrary bytes, fed in chunks whose sizes come from the input, through a
// framer of any port's rules; the sink reads each BEX with a fixed request
// table and answers, pauses or closes the way handlers do. Everything the
// framer writes is parsed back and must be exactly what was queued.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "core/u_bex_framer.h"
#include "core/u_wtld_reader.h"

namespace korvel {
namespace {

void Check(bool ok) {
  if (!ok) abort();
}

constexpr TWtldField kFields[] = {
    TWtldField::Word(1).Required(),
    TWtldField::Text(2, 1, 64),
    TWtldField::QWord(3),
    TWtldField::Bytes(4, 0, 16).OnError(TWtldReaction::Answer(4)),
    TWtldField::Flag(5),
};
constexpr TWtldSpec kSpec{kFields};

constexpr TBexRules kRules[] = {kClientPortRules, kExtensionPortRules, kRelayPortRules, kClientSideRules};

struct TSent {
  uint32_t seq;
  uint16_t type, subtype;
  uint32_t rid;
  std::string data;
};

class THarness {
 public:
  explicit THarness(const TBexRules& rules) : framer_(rules) {}

  void Queue(uint16_t type, uint16_t subtype, bool flush, uint32_t rid, std::string_view data) {
    if (!framer_.Closing()) sent_.push_back({framer_.NextOutSequence(), type, subtype, rid, std::string(data)});
    framer_.Queue(type, subtype, flush, rid, data);
  }
  void Close(uint16_t reason) {
    const bool bye = !framer_.Closing() && reason != 0 && framer_.Rules().send_bye;
    framer_.Close(reason);
    if (bye) ExpectBye(reason);
  }
  // The BYE the framer has just queued.
  void ExpectBye(uint16_t reason) {
    std::string w(10, '\0');
    StoreU32BE(&w[0], 1);
    StoreU32BE(&w[4], 2);
    StoreU16BE(&w[8], reason);
    sent_.push_back({framer_.NextOutSequence() - 1, kBexCommon, kCommonBye, 0, w});
  }
  // Moves whatever the framer wants written through the checking parser.
  void Drain() {
    const std::string_view out = framer_.TakeWrite();
    if (out.empty()) return;
    Check(framer_.WriteInProgress());
    echo_.Feed(out, [this](const TBexView& b) {
      Check(!sent_.empty());
      const TSent& s = sent_.front();
      Check(b.sequence == s.seq && b.type == s.type && b.subtype == s.subtype && b.request_id == s.rid &&
            b.data == s.data);
      sent_.pop_front();
      return TBexOutcome::Continue();
    });
    Check(echo_.PendingInput() == 0);  // a write holds whole BEX only
  }

  TBexFramer framer_;
  TBexFramer echo_{kClientSideRules};
  std::deque<TSent> sent_;
};

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  FuzzedDataProvider in(data, size);
  const TBexRules& rules = kRules[in.ConsumeIntegralInRange<size_t>(0, std::size(kRules) - 1)];
  const uint8_t style = in.ConsumeIntegral<uint8_t>();  // how the sink behaves
  THarness h(rules);
  TBexFramer& f = h.framer_;

  uint32_t expected_seq = 0;
  uint32_t handled = 0;
  TWtldValues<std::size(kFields)> values;
  auto sink = [&](const TBexView& b) -> TBexOutcome {
    Check(!f.Closing());
    Check(b.data.size() <= rules.max_data_len);
    if (rules.check_sequence) Check(b.sequence == expected_seq);
    ++expected_seq;
    ++handled;
    const TWtldResult r = ReadWtlds(b.data, kSpec, values);
    if (r.Ok()) {
      Check(values.Has(0));
      std::string reply = std::string(values.Bytes(1)) + std::string(values.Bytes(3));
      h.Queue(b.type, b.subtype + 1, (handled & 3) != 0, b.request_id, reply);
    } else if (r.IsAnswer()) {
      h.Queue(b.type, b.subtype + 1, true, b.request_id, std::string_view("\0\4", 2));
    } else if (style & 1) {
      return r.Outcome();  // close by value
    } else if (style & 2) {
      h.Close(r.Value());  // close from inside the sink
    }
    if ((style & 4) && handled % 3 == 0) return TBexOutcome::Pause();
    return TBexOutcome::Continue();
  };

  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    if (op < 220) {
      // Feeding new bytes and resuming buffered ones end the same ways.
      const bool was_closing = f.Closing();
      const TBexOutcome out =
          op < 200 ? f.Feed(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 2048)), sink)
                   : f.Resume(sink);
      if (out.IsClose()) {
        Check(!was_closing && f.Closing() && f.CloseReason() == out.reason);
        Check(f.PendingInput() == 0);
        if (out.reason != 0 && rules.send_bye) h.ExpectBye(out.reason);
      }
      if (f.Closing()) Check(f.PendingInput() == 0);
    } else if (op < 240) {
      h.Drain();
      f.WriteCompleted();
    } else if (op < 250) {
      h.Queue(0x0004, 0x0007, op & 1, op, std::string(op, 'q'));
    } else {
      h.Close(op - 250);
    }
    h.Drain();
  }
  // Whatever is still pending leaves with the next completions.
  for (int i = 0; i < 3; ++i) {
    h.Drain();
    f.WriteCompleted();
  }
  f.Flush();
  h.Drain();
  Check(h.sent_.empty());
  return 0;
}
