// Arbitrary bytes through the HTTP head reader, once whole and once in
// pieces whose sizes come from the input; a done head is followed by the
// next one on the same connection. Both must end alike: the same states, the
// same requests, the same bytes taken. A done request keeps its promises
// (lower-case names, trimmed values).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/u_http_head.h"

namespace korvel {
namespace {

void Check(bool ok) {
  if (!ok) abort();
}

using TState = THttpHeadReader::TState;

struct TOutcome {
  TState state;
  size_t head_len;  // bytes of the input the reader took for the head
  THttpRequest request;
};

bool Same(const THttpRequest& a, const THttpRequest& b) {
  return a.method == b.method && a.target == b.target && a.http_major == b.http_major &&
         a.http_minor == b.http_minor && a.headers == b.headers && a.keep_alive == b.keep_alive &&
         a.upgrade == b.upgrade && a.has_body == b.has_body;
}

void CheckRequest(const THttpRequest& r) {
  Check(r.http_major == 1);
  for (const auto& [name, value] : r.headers) {
    for (char c : name) Check(!(c >= 'A' && c <= 'Z'));
    if (value.empty()) continue;
    Check(value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
  }
}

// Reads heads from bytes until one is not done (at most a few), feeding
// pieces of the given sizes (0: the rest at once).
std::vector<TOutcome> ReadHeads(const std::string& bytes, size_t max_head, const std::vector<size_t>& pieces) {
  std::vector<TOutcome> out;
  THttpHeadReader reader(max_head);
  size_t at = 0, i = 0;
  for (int heads = 0; heads < 4; ++heads) {
    size_t head_len = 0;
    TState s = TState::kNeedMore;
    while (s == TState::kNeedMore && at < bytes.size()) {
      size_t n = pieces[i++ % pieces.size()];
      if (n == 0 || n > bytes.size() - at) n = bytes.size() - at;
      s = reader.Feed(bytes.data() + at, n);
      Check(reader.Consumed() <= n);
      if (s == TState::kNeedMore) Check(reader.Consumed() == n);
      head_len += reader.Consumed();
      at += n;
      // Once not kNeedMore, the reader stays so and takes nothing.
      if (s != TState::kNeedMore) Check(reader.Feed(bytes.data(), bytes.size()) == s && reader.Consumed() == 0);
    }
    if (s == TState::kDone) {
      Check(head_len <= max_head);
      CheckRequest(reader.Request());
    }
    out.push_back({s, head_len, reader.Request()});
    if (s != TState::kDone) break;
    // The next head starts right after this one, inside the last piece.
    at = 0;
    for (const auto& o : out) at += o.head_len;
    reader.Reset();
  }
  return out;
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  FuzzedDataProvider in(data, size);
  const size_t max_head = in.ConsumeIntegralInRange<size_t>(1, 600);
  std::vector<size_t> pieces;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 8); n > 0; --n) {
    pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  }
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  const std::vector<TOutcome> whole = ReadHeads(bytes, max_head, {0});
  const std::vector<TOutcome> split = ReadHeads(bytes, max_head, pieces);
  Check(whole.size() == split.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    Check(whole[i].state == split[i].state && whole[i].head_len == split[i].head_len);
    if (whole[i].state == THttpHeadReader::TState::kDone) Check(Same(whole[i].request, split[i].request));
  }
  return 0;
}
