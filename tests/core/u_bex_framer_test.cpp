/*
 * Tests TBexFramer, which cuts an incoming byte stream into BEX units and hands each to a sink
 * that answers Continue, Close or Pause. It also numbers outgoing BEX and gathers them into
 * writes, which TakeWrite hands out and WriteCompleted acknowledges. The rules a framer is built
 * with set the data-length limit, whether a bad marker or an out-of-order sequence closes the
 * connection, and whether closing sends a BYE. Once closing, the framer discards input and drops
 * new sends, and a BYE, where one is sent, goes out after the output already queued.
 */
#include "core/u_bex_framer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvel {

// Readable failure messages.
void PrintTo(const TBexOutcome& o, std::ostream* os) {
  *os << "{kind " << static_cast<int>(o.kind) << ", reason " << o.reason << "}";
}

namespace {

// Builds one BEX in wire form. Offset 0 holds the '#' marker, then big-endian fields: sequence at
// 1 (4 bytes), type at 5 (2), subtype at 7 (2), request id at 9 (4) and data length at 13 (4).
// That makes a 17-byte header, followed by the data.
std::string Bex(uint32_t seq, uint16_t type, uint16_t sub, uint32_t rid, std::string_view data) {
  std::string s(kBexHeaderSize, '\0');
  s[0] = '#';
  StoreU32BE(&s[1], seq);
  StoreU16BE(&s[5], type);
  StoreU16BE(&s[7], sub);
  StoreU32BE(&s[9], rid);
  StoreU32BE(&s[13], static_cast<uint32_t>(data.size()));
  s.append(data);
  return s;
}

// Just a header announcing len data bytes.
std::string Header(uint32_t seq, uint32_t len) {
  // A type 1, subtype 6 header whose length field is overwritten afterwards. It can claim up to
  // 0xFFFFFFFF data bytes that never follow, so any verdict must come from the header alone.
  std::string s = Bex(seq, 1, 6, 0, "");
  StoreU32BE(&s[13], len);
  return s;
}

// Defaulted equality lets whole vectors of received BEX be compared at once.
struct TSeen {
  uint32_t seq;
  uint16_t type, sub;
  uint32_t rid;
  std::string data;
  bool operator==(const TSeen&) const = default;
};

// Records every BEX and answers with the outcome the test chose for it.
struct TRecorder {
  std::vector<TSeen> seen;
  std::vector<TBexOutcome> answers;  // by arrival index; Continue past the end
  TBexOutcome operator()(const TBexView& b) {
    seen.push_back({b.sequence, b.type, b.subtype, b.request_id, std::string(b.data)});
    // The index is taken after the push, so the second BEX gets answers[1]. Once the answers run
    // out, every further BEX gets Continue.
    return seen.size() <= answers.size() ? answers[seen.size() - 1] : TBexOutcome::Continue();
  }
};

// A BYE as the framer writes it: type 0x0001, subtype 0x0005, request id 0. Its data is the fixed
// 8-byte prefix, then the reason in two bytes, high byte first, for 10 data bytes in all.
std::string ByeBytes(uint32_t seq, uint16_t reason) {
  std::string wtld("\0\0\0\x01\0\0\0\x02", 8);
  wtld += static_cast<char>(reason >> 8);
  wtld += static_cast<char>(reason);
  return Bex(seq, 0x0001, 0x0005, 0, wtld);
}

TEST(BexFramer, ParsesWhateverTheSegmentation) {
  // A 17-byte BEX, a small one with two wTLDs, and one far larger than a segment.
  const std::vector<TSeen> want = {
      {0, 0x0001, 0x0006, 7, ""},
      {1, 0x0004, 0x0006, 8, std::string("\0\0\0\x01\0\0\0\x03" "bob" "\0\0\0\x02\0\0\0\x02" "hi", 21)},
      {2, 0x0005, 0x0003, 9, std::string(5000, 'x')},
      {3, 0x0001, 0x0007, 0, ""},
  };
  std::string stream;
  for (const TSeen& s : want) stream += Bex(s.seq, s.type, s.sub, s.rid, s.data);

  // Chunk sizes cover the whole stream at once, single bytes, 3, exactly one header (17), a header
  // plus one byte (18), and 1000. At 1000, the 5000-byte data spans several feeds.
  for (size_t chunk : {stream.size(), size_t{1}, size_t{3}, size_t{17}, size_t{18}, size_t{1000}}) {
    SCOPED_TRACE(chunk);
    TBexFramer f;
    TRecorder rec;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      // Every feed returns Continue, even one that ends mid-header or mid-data; the partial part
      // waits for the next feed.
      EXPECT_EQ(f.Feed(std::string_view(stream).substr(pos, chunk), rec), TBexOutcome::Continue());
    }
    EXPECT_EQ(rec.seen, want);
    EXPECT_EQ(f.PendingInput(), 0u);
    // Sequences 0 to 3 were taken, so 4 is expected next.
    EXPECT_EQ(f.ExpectedSequence(), 4u);
  }
}

TEST(BexFramer, LongIrregularStreamArrivesIntact) {
  // Exercises the lazy compaction of the receive buffer.
  std::string stream;
  std::vector<TSeen> want;
  uint32_t rng = 12345;
  // A fixed-seed linear congruential generator, so each run feeds the same stream. The shift drops
  // the weakest low bits.
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
  for (uint32_t i = 0; i < 600; ++i) {
    std::string data(next() % 3000, static_cast<char>('a' + i % 26));
    want.push_back({i, 2, 3, i * 7, data});
    stream += Bex(i, 2, 3, i * 7, data);
  }
  TBexFramer f;
  TRecorder rec;
  for (size_t pos = 0; pos < stream.size();) {
    // Chunks of 1 to 9000 bytes both split BEX (data up to 2999 bytes) and carry several at once.
    size_t n = 1 + next() % 9000;
    f.Feed(std::string_view(stream).substr(pos, n), rec);
    pos += n;
  }
  EXPECT_EQ(rec.seen, want);
  EXPECT_EQ(f.PendingInput(), 0u);
}

TEST(BexFramer, DataLengthLimitIsJudgedOnTheHeaderAlone) {
  struct TCase {
    const char* name;
    TBexRules rules;
    uint32_t len;
    bool closes;
  };
  const TCase cases[] = {
      {"client port at the limit", kClientPortRules, 131072, false},
      {"client port over the limit", kClientPortRules, 131073, true},
      {"extension port over the limit", kExtensionPortRules, 131073, true},
      {"relay at its limit", kRelayPortRules, 4096, false},
      {"relay over its limit", kRelayPortRules, 4097, true},
      {"client side has no limit", kClientSideRules, 0xFFFFFFFF, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBexFramer f(c.rules);
    TRecorder rec;
    // Only a header is fed, so a limit breach must close before any data arrives. The client port
    // takes 131072 but not 131073, and the relay port takes 4096 but not 4097.
    TBexOutcome out = f.Feed(Header(0, c.len), rec);
    // A limit breach closes with reason 0.
    EXPECT_EQ(out, c.closes ? TBexOutcome::Close(0) : TBexOutcome::Continue());
    EXPECT_EQ(f.Closing(), c.closes);
    EXPECT_TRUE(f.OutputDrained());  // never a BYE for broken framing
    EXPECT_TRUE(rec.seen.empty());
  }
}

TEST(BexFramer, FullSizeBexIsDelivered) {
  TBexFramer f;
  TRecorder rec;
  std::string big = Bex(0, 4, 6, 1, std::string(131072, 'z'));
  // Splitting at byte 100 puts the cut inside the data; the full 131072 bytes, exactly the
  // client-port limit, still arrive as one BEX.
  EXPECT_EQ(f.Feed(std::string_view(big).substr(0, 100), rec), TBexOutcome::Continue());
  EXPECT_EQ(f.Feed(std::string_view(big).substr(100), rec), TBexOutcome::Continue());
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].data.size(), 131072u);
}

TEST(BexFramer, MarkerAndSequenceRulesPerPort) {
  struct TCase {
    const char* name;
    TBexRules rules;
    std::string stream;
    size_t delivered;
    TBexOutcome outcome;
    std::string output;  // bytes the framer wants to write afterwards
  };
  std::string bad_marker = Bex(0, 1, 6, 0, "");
  bad_marker[0] = '$';
  // The first incoming sequence must be 0. Client and admin ports answer a wrong one with Close(4)
  // and a BYE carrying reason 4 at outgoing sequence 0. Extension and relay ports close with no
  // output, the extension case after delivering 0 and 1. The client side accepts any sequence, and
  // even a bad marker.
  const TCase cases[] = {
      {"client port: first sequence 1", kClientPortRules, Bex(1, 1, 6, 0, ""), 0, TBexOutcome::Close(4),
       ByeBytes(0, 4)},
      {"admin port: first sequence 1", kAdminPortRules, Bex(1, 0xF001, 1, 0, ""), 0, TBexOutcome::Close(4),
       ByeBytes(0, 4)},
      {"extension port: 0, 1, 3 closes silently at the third", kExtensionPortRules,
       Bex(0, 0x1000, 1, 0, "") + Bex(1, 0x1000, 3, 0, "") + Bex(3, 1, 6, 0, ""), 2, TBexOutcome::Close(4),
       ""},
      {"relay: sequence 1 first closes silently", kRelayPortRules, Bex(1, 7, 0x102, 0, ""), 0,
       TBexOutcome::Close(4), ""},
      {"client side: any sequence", kClientSideRules, Bex(5, 1, 5, 0, "") + Bex(2, 1, 6, 0, ""), 2,
       TBexOutcome::Continue(), ""},
      {"client port: bad marker closes silently", kClientPortRules, bad_marker, 0, TBexOutcome::Close(0), ""},
      {"extension port: bad marker", kExtensionPortRules, bad_marker, 0, TBexOutcome::Close(0), ""},
      {"client side: bad marker still delivered", kClientSideRules, bad_marker, 1, TBexOutcome::Continue(),
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBexFramer f(c.rules);
    TRecorder rec;
    EXPECT_EQ(f.Feed(c.stream, rec), c.outcome);
    EXPECT_EQ(rec.seen.size(), c.delivered);
    // What the framer wants to write after the feed: a BYE, or nothing for a silent close.
    EXPECT_EQ(f.TakeWrite(), c.output);
  }
}

TEST(BexFramer, MarkerIsJudgedOnceAHeaderIsComplete) {
  TBexFramer f;
  TRecorder rec;
  // Sixteen bytes are one short of a header, so no verdict yet. The seventeenth completes it, and
  // the 'x' marker then closes.
  EXPECT_EQ(f.Feed(std::string(16, 'x'), rec), TBexOutcome::Continue());
  EXPECT_EQ(f.Feed("x", rec), TBexOutcome::Close(0));
}

TEST(BexFramer, SequencesWrapAround) {
  TBexFramer f;
  // Both sequences start at the top of the 32-bit range, so the next one after 0xFFFFFFFF must be
  // 0.
  f.SetSequences(0xFFFFFFFF, 0xFFFFFFFF);
  TRecorder rec;
  EXPECT_EQ(f.Feed(Bex(0xFFFFFFFF, 1, 6, 0, "") + Bex(0, 1, 6, 0, ""), rec), TBexOutcome::Continue());
  EXPECT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(f.ExpectedSequence(), 1u);

  f.Queue(1, 7, false, 0, "");
  // The first send is not flushed, so it waits and goes out in one write with the flushed second.
  f.Queue(1, 7, true, 0, "");
  EXPECT_EQ(f.TakeWrite(), Bex(0xFFFFFFFF, 1, 7, 0, "") + Bex(0, 1, 7, 0, ""));
}

TEST(BexFramer, ByeIsQueuedOnceWithExactBytes) {
  TBexFramer f;
  f.Queue(1, 4, false, 3, "ok");
  // Only the first Close counts: it returns true and fixes reason 9, and the later Close(2)
  // changes nothing.
  EXPECT_TRUE(f.Close(9));
  EXPECT_FALSE(f.Close(2));
  EXPECT_EQ(f.CloseReason(), 9);
  // The BYE flushes what was waiting and carries the next sequence.
  const std::string bye("#\0\0\0\x01\0\x01\0\x05\0\0\0\0\0\0\0\x0a" "\0\0\0\x01\0\0\0\x02\0\x09", 27);
  // The unflushed "ok" is written ahead of the BYE, which takes the next outgoing sequence, 1.
  EXPECT_EQ(f.TakeWrite(), Bex(0, 1, 4, 3, "ok") + bye);
}

TEST(BexFramer, SilentPortsNeverSayBye) {
  for (const TBexRules& rules : {kExtensionPortRules, kRelayPortRules, kClientSideRules}) {
    TBexFramer f(rules);
    // Under these rules Close still succeeds but queues nothing, so output is drained at once.
    EXPECT_TRUE(f.Close(9));
    EXPECT_TRUE(f.OutputDrained());
  }
}

TEST(BexFramer, ClosingDiscardsInputAndDropsSends) {
  TBexFramer f;
  TRecorder rec;
  f.Feed(Bex(0, 1, 6, 0, "").substr(0, 10), rec);  // half a header waiting
  // Reason 0 queues no BYE. Close also drops the 10 header bytes that were waiting.
  f.Close(0);
  EXPECT_EQ(f.PendingInput(), 0u);
  // Input after the close is swallowed: Continue is returned, nothing is delivered and nothing is
  // buffered.
  EXPECT_EQ(f.Feed(Bex(0, 1, 6, 0, ""), rec), TBexOutcome::Continue());
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(f.PendingInput(), 0u);
  f.Queue(1, 7, true, 0, "late");
  EXPECT_TRUE(f.OutputDrained());
  // A send after the close is dropped without taking a sequence number.
  EXPECT_EQ(f.NextOutSequence(), 0u);
}

TEST(BexFramer, SinkThatReturnsCloseStopsTheRest) {
  const std::string three = Bex(0, 1, 6, 0, "") + Bex(1, 0x55, 1, 0, "") + Bex(2, 1, 6, 0, "");
  TBexFramer f;
  TRecorder rec;
  // The second answer closes. The third BEX is never delivered, and its bytes are discarded.
  rec.answers = {TBexOutcome::Continue(), TBexOutcome::Close(5)};
  EXPECT_EQ(f.Feed(three, rec), TBexOutcome::Close(5));
  EXPECT_EQ(rec.seen.size(), 2u);
  EXPECT_TRUE(f.Closing());
  EXPECT_EQ(f.PendingInput(), 0u);
  // Nothing else was queued, so the BYE takes outgoing sequence 0.
  EXPECT_EQ(f.TakeWrite(), ByeBytes(0, 5));
}

TEST(BexFramer, SinkThatClosesItselfIsNotReportedTwice) {
  const std::string three = Bex(0, 1, 6, 0, "") + Bex(1, 1, 6, 0, "") + Bex(2, 1, 6, 0, "");
  TBexFramer f;
  size_t calls = 0;
  auto sink = [&](const TBexView& b) {
    ++calls;
    f.Queue(1, 7, false, b.request_id, "");  // a reply queued from inside the sink
    // The sink closes the framer directly and still answers Continue, so Feed reports Continue.
    // The close is not reported a second time, but delivery still stops before the third BEX.
    if (calls == 2) f.Close(10);
    return TBexOutcome::Continue();
  };
  EXPECT_EQ(f.Feed(three, sink), TBexOutcome::Continue());
  EXPECT_EQ(calls, 2u);
  EXPECT_TRUE(f.Closing());
  EXPECT_EQ(f.PendingInput(), 0u);
  // The two replies queued inside the sink take sequences 0 and 1, and the BYE follows at 2.
  EXPECT_EQ(f.TakeWrite(), Bex(0, 1, 7, 0, "") + Bex(1, 1, 7, 0, "") + ByeBytes(2, 10));
}

TEST(BexFramer, WritesCoalesceWhileOneIsInProgress) {
  TBexFramer f;
  f.Queue(1, 6, true, 1, "a");
  // A flushed send starts a write at once.
  EXPECT_TRUE(f.WriteInProgress());
  EXPECT_EQ(f.TakeWrite(), Bex(0, 1, 6, 1, "a"));
  EXPECT_EQ(f.TakeWrite(), "");  // handed out once

  f.Queue(4, 7, true, 2, "b");
  f.Queue(4, 7, false, 3, "c");
  f.Queue(4, 7, true, 4, "d");
  // While a write is handed out and unacknowledged, new sends gather. WriteCompleted releases them
  // as one write.
  EXPECT_EQ(f.TakeWrite(), "");
  f.WriteCompleted();
  EXPECT_EQ(f.TakeWrite(), Bex(1, 4, 7, 2, "b") + Bex(2, 4, 7, 3, "c") + Bex(3, 4, 7, 4, "d"));
  f.WriteCompleted();
  EXPECT_TRUE(f.OutputDrained());

  // A burst queued without flush waits for the flushed last one.
  f.Queue(5, 8, false, 0, "x");
  f.Queue(5, 8, false, 0, "y");
  // Unflushed sends start no write; they go out with the next flushed one.
  EXPECT_FALSE(f.WriteInProgress());
  EXPECT_EQ(f.TakeWrite(), "");
  f.Queue(5, 8, true, 0, "z");
  EXPECT_EQ(f.TakeWrite(), Bex(4, 5, 8, 0, "x") + Bex(5, 5, 8, 0, "y") + Bex(6, 5, 8, 0, "z"));
}

TEST(BexFramer, ByeWaitsForTheWriteInProgress) {
  TBexFramer f;
  f.Queue(1, 6, true, 0, "");
  const std::string first(f.TakeWrite());
  f.Close(1);
  EXPECT_FALSE(f.OutputDrained());
  // The BYE is queued while a write is out, so it waits for WriteCompleted. It then carries
  // sequence 1, after the first send's 0.
  EXPECT_EQ(f.TakeWrite(), "");
  f.WriteCompleted();
  EXPECT_EQ(f.TakeWrite(), ByeBytes(1, 1));
  f.WriteCompleted();
  EXPECT_TRUE(f.OutputDrained());
}

TEST(BexFramer, PauseKeepsTheRestUntilResume) {
  std::string stream;
  // Four BEX of 117 bytes each (17 + 100). The first 300 bytes hold two whole BEX and part of a
  // third.
  for (uint32_t i = 0; i < 4; ++i) stream += Bex(i, 7, 0x105, 0, std::string(100, 'd'));
  TBexFramer f(kRelayPortRules);
  TRecorder rec;
  rec.answers = {TBexOutcome::Pause(), TBexOutcome::Continue(), TBexOutcome::Pause()};
  // The sink pauses after the first BEX. The second waits in the buffer and is not delivered.
  EXPECT_EQ(f.Feed(std::string_view(stream).substr(0, 300), rec), TBexOutcome::Pause());
  EXPECT_EQ(rec.seen.size(), 1u);
  EXPECT_TRUE(f.Paused());
  // Input fed while paused is only buffered: Pause comes back and nothing is delivered.
  EXPECT_EQ(f.Feed(std::string_view(stream).substr(300), rec), TBexOutcome::Pause());
  EXPECT_EQ(rec.seen.size(), 1u);
  // Resume delivers the second BEX (Continue) and the third (Pause), then stops again.
  EXPECT_EQ(f.Resume(rec), TBexOutcome::Pause());
  EXPECT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(f.Resume(rec), TBexOutcome::Continue());
  ASSERT_EQ(rec.seen.size(), 4u);
  EXPECT_EQ(rec.seen[3].seq, 3u);
  EXPECT_EQ(f.PendingInput(), 0u);
}

TEST(BexFramer, BacklogLimitClosesSilently) {
  TBexFramer f(kRelayPortRules);
  TRecorder rec;
  rec.answers = {TBexOutcome::Pause()};
  // The sink pauses on this BEX, so everything fed after it piles up as backlog.
  f.Feed(Bex(0, 7, 0x105, 0, "x"), rec);
  const std::string chunk(0x100000, '#');
  TBexOutcome out;
  int fed = 0;
  while (fed < 20 && (out = f.Feed(chunk, rec)).IsPause()) ++fed;
  EXPECT_EQ(fed, 10);  // 10 MiB fit, the next chunk does not
  // A backlog overflow closes with reason 0, so no BYE is written.
  EXPECT_EQ(out, TBexOutcome::Close(0));
  EXPECT_TRUE(f.OutputDrained());
}

TEST(BexFramer, ResetStartsAFreshConnection) {
  TBexFramer f(kClientSideRules);
  TRecorder rec;
  f.Queue(0x1000, 1, true, 0, "");
  // Leaves a write handed out, a finished BEX, three bytes of a partial header and a close in
  // force.
  f.Feed(Bex(0, 0x1000, 2, 0, "") + std::string("#\0\0", 3), rec);
  f.Close(0);
  // Reset clears the closing state, the partial input and the write in progress.
  f.Reset();
  EXPECT_FALSE(f.Closing());
  EXPECT_EQ(f.PendingInput(), 0u);
  EXPECT_FALSE(f.WriteInProgress());
  f.Queue(0x1000, 1, true, 0, "");
  // Outgoing numbering starts again at 0, although sequence 0 was used before the reset.
  EXPECT_EQ(f.TakeWrite(), Bex(0, 0x1000, 1, 0, ""));
}

}  // namespace
}  // namespace korvel
