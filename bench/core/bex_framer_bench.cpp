// Throughput of the BEX framing engine and of the wTLD request reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "core/u_bex_framer.h"
#include "core/u_wtld_reader.h"

namespace korvel {
namespace {

// Each benchmark round frames this many BEX, and the item counts reported below are multiples of
// it.
constexpr uint32_t kBexPerRound = 8192;

// A wTLD is a 4-byte big-endian type, a 4-byte big-endian length, then the value; for example,
// Wtld(2, "hello") is 8 + 5 = 13 bytes.
std::string Wtld(uint32_t type, std::string_view value) {
  std::string s(8, '\0');
  StoreU32BE(&s[0], type);
  StoreU32BE(&s[4], static_cast<uint32_t>(value.size()));
  return s.append(value);
}

// The header fills offsets 0 through 16, and seq is written twice, at offsets 1 and 9. The data
// length at offset 13 must equal data.size() for the framer to find the next BEX.
std::string Bex(uint32_t seq, std::string_view data) {
  std::string s(kBexHeaderSize, '\0');
  s[0] = '#';
  StoreU32BE(&s[1], seq);
  StoreU16BE(&s[5], 0x0004);
  StoreU16BE(&s[7], 0x0008);
  StoreU32BE(&s[9], seq);
  StoreU32BE(&s[13], static_cast<uint32_t>(data.size()));
  return s.append(data);
}

// 23 data bytes: a word and a short text, so the BEX is 40 bytes.
const std::string& SmallData() {
  // Built once on first use and shared by the parse and queue benchmarks.
  static const std::string d = Wtld(1, std::string("\0\1", 2)) + Wtld(2, "hello");
  return d;
}

std::string Stream(std::string_view data) {
  std::string s;
  // Sequence numbers run from 0 up to 8191, so each pass over the stream starts again at 0; this
  // is why ParseRound calls SetSequences(0, 0) before every pass.
  for (uint32_t i = 0; i < kBexPerRound; ++i) s += Bex(i, data);
  return s;
}

// Matches SmallData: field 1 is a 2-byte word and field 2 is "hello", whose 5 bytes fall within
// the text bounds 1 and 64.
constexpr TWtldField kAckFields[] = {TWtldField::Word(1).Required(), TWtldField::Text(2, 1, 64)};
constexpr TWtldSpec kAckSpec{kAckFields};

// Feeds a round of BEX in chunks of state.range(0) bytes.
void ParseRound(benchmark::State& state, const std::string& stream, bool read_fields) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  TBexFramer framer;
  uint64_t sum = 0;
  TWtldValues<2> values;
  // Adding type and data size into sum keeps the compiler from dropping the callback's work. A
  // failed field read returns that result's outcome, so Feed does not report Continue and the run
  // is marked with an error.
  auto sink = [&](const TBexView& b) {
    sum += b.type + b.data.size();
    if (read_fields) {
      const TWtldResult r = ReadWtlds(b.data, kAckSpec, values);
      if (!r.Ok()) return r.Outcome();
      sum += values.U16(0) + values.Bytes(1).size();
    }
    return TBexOutcome::Continue();
  };
  for (auto _ : state) {
    framer.SetSequences(0, 0);
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      // The last chunk is usually short. Worked example: 8192 BEX of 40 bytes make 327680 bytes;
      // with a chunk of 1460 that gives 224 full chunks and one chunk of 640 bytes. Since 1460 is
      // not a multiple of 40, BEX are split across Feed calls.
      const size_t n = std::min(chunk, stream.size() - pos);
      if (!framer.Feed(stream.data() + pos, n, sink).IsContinue()) state.SkipWithError("closed");
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBexPerRound);
  state.SetBytesProcessed(state.iterations() * stream.size());
}

void BM_Parse17(benchmark::State& state) {
  // With empty data, every BEX is header only.
  static const std::string stream = Stream("");
  ParseRound(state, stream, false);
}
// The chunk sizes are 1460 and 65536 bytes.
BENCHMARK(BM_Parse17)->Arg(1460)->Arg(65536);

void BM_Parse40(benchmark::State& state) {
  static const std::string stream = Stream(SmallData());
  ParseRound(state, stream, false);
}
BENCHMARK(BM_Parse40)->Arg(1460)->Arg(65536);

void BM_Parse40AndReadFields(benchmark::State& state) {
  static const std::string stream = Stream(SmallData());
  ParseRound(state, stream, true);
}
BENCHMARK(BM_Parse40AndReadFields)->Arg(65536);

// Queue a burst (flush on the last) and hand it to a pretend socket.
void BM_QueueAndWrite(benchmark::State& state) {
  const std::string& data = SmallData();
  TBexFramer framer;
  size_t written = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBexPerRound; ++i) {
      // Only the last of the 8192 queued BEX is flagged to flush, so the whole burst leaves in one
      // write.
      framer.Queue(0x0004, 0x0007, i + 1 == kBexPerRound, i, data);
    }
    written += framer.TakeWrite().size();
    // WriteCompleted follows TakeWrite in every iteration, so each round's buffer is handed out
    // and then released before the next burst is queued.
    framer.WriteCompleted();
  }
  benchmark::DoNotOptimize(written);
  state.SetItemsProcessed(state.iterations() * kBexPerRound);
}
BENCHMARK(BM_QueueAndWrite);

// One flushed BEX per write, the pattern of request and reply.
void BM_QueueFlushEach(benchmark::State& state) {
  const std::string& data = SmallData();
  TBexFramer framer;
  size_t written = 0;
  for (auto _ : state) {
    // Each iteration queues one BEX with the flush flag set and writes it at once.
    framer.Queue(0x0004, 0x0007, true, 1, data);
    written += framer.TakeWrite().size();
    framer.WriteCompleted();
  }
  benchmark::DoNotOptimize(written);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueFlushEach);

// A typical three-field request: account name, message type, message text.
void BM_ReadThreeFields(benchmark::State& state) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Text(1, 1, 64).Required(),
      TWtldField::Word(2).Required(),
      TWtldField::Text(3, 0, 8192).Required(),
  };
  static constexpr TWtldSpec kSpec{kFields};
  // The body is 19 + 10 + 38 = 67 bytes, from an 11-byte name, a 2-byte word and a 30-byte text.
  const std::string data =
      Wtld(1, "alice.smith") + Wtld(2, std::string("\0\1", 2)) + Wtld(3, "See you at the meeting at ten.");
  TWtldValues<3> values;
  uint64_t sum = 0;
  for (auto _ : state) {
    // Marks the input as possibly changed, so the read cannot be hoisted out of the loop.
    benchmark::DoNotOptimize(data.data());
    const TWtldResult r = ReadWtlds(data, kSpec, values);
    // Folds the result and two decoded values into sum, so the decoding is not optimized away.
    sum += r.Ok() + values.U16(1) + values.Bytes(2).size();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThreeFields);

}  // namespace
}  // namespace korvel
