// KrvFtSrv32 end to end: pairing, relaying with back-pressure, the protocol
// violations that close, aborts, the traffic and connection limits, the
// re-read marker, the daily total across restarts and the ft log.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/u_tarvo_const.h"
#include "ftserver/u_tarvo_ftclient.h"
#include "ftserver/u_tarvo_ftserver.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_ftserver.h"

namespace korvel {
namespace {

using std::chrono::milliseconds;
// Both sides of a pair say hello with the same cookie; the Violations cases use their own cookies
// so each pair is kept apart.
constexpr uint64_t kCookie = 0x00C0FFEE12345678;

// Fields 1 (account) and 2 (cookie) start every relay message built here.
TWtldBuilder Head(std::string_view account, uint64_t cookie = kCookie) {
  TWtldBuilder b;
  b.Text(1, account).U64(2, cookie);
  return b;
}
// An offer adds the size as field 3, the file name as field 4 and a path as field 5.
std::string Offer(std::string_view account, uint64_t size) {
  return Head(account).U64(3, size).Text(4, "photo.jpg").Text(5, "/home/x").Data();
}
std::string Position(std::string_view account, uint64_t pos) { return Head(account).U64(3, pos).Data(); }
// A data chunk puts bytes 0 and 1 in fields 3 and 4 and the payload in field 5; the relay test
// checks that field 4 arrives as 1.
std::string Chunk(std::string_view account, std::string_view data) {
  return Head(account).U8(3, 0).U8(4, 1).Bytes(5, data).Data();
}
// A short timeout for connects that are meant to fail, so the test does not wait long.
TConnectOptions Quick() {
  TConnectOptions o;
  o.timeout = milliseconds(500);
  return o;
}
// Sets the local address the client connects from, which lets a test appear as the banned
// 127.0.0.9.
TConnectOptions From(std::string source) {
  TConnectOptions o;
  o.source = std::move(source);
  return o;
}
bool SendRelay(TTestClient& c, uint16_t subtype, std::string_view data) {
  return c.Send(kBexFileTransfer, subtype, data);
}

class FtServerTest : public ::testing::Test {
 protected:
  // Connects both, sends both hellos and takes the 0x0102 each gets.
  void Pair(TTestClient& a, TTestClient& b, uint64_t cookie = kCookie) {
    // Alice says hello as "Alice" and bob as " bob "; each side's answer names its peer, so the
    // padded name comes back trimmed as "bob" while "Alice" keeps its case.
    ASSERT_TRUE(a.Connect(ft.Port()));
    ASSERT_TRUE(b.Connect(ft.Port()));
    ASSERT_TRUE(SendRelay(a, kFtRelayHello, Head("Alice", cookie).Data()));
    ASSERT_TRUE(SendRelay(b, kFtRelayHello, Head(" bob ", cookie).Data()));
    for (auto [side, peer] : {std::pair{&a, "bob"}, std::pair{&b, "Alice"}}) {
      TRecvResult r = side->Receive();
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->Is(kBexFileTransfer, kFtRelayHello));
      EXPECT_EQ(r.Fields().Text(1), peer);
      EXPECT_EQ(r.Fields().U64(2), cookie);
    }
  }

  TestFtServer ft;
};

// A string of n bytes that differs from chunk to chunk.
std::string Pattern(size_t n, int seed) {
  // Byte i is (i*31 + seed*7) & 0xFF; for seed 1, bytes 0 and 1 are 7 and 38. The seed shifts
  // every byte by 7*seed mod 256.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
  return s;
}

TEST_F(FtServerTest, RelaysInOrderWithBackPressureAndLogsTheTransfer) {
  ASSERT_TRUE(ft.Start());
  TTestClient a, b;
  Pair(a, b);

  // The offered size is 300 * 2048 = 614400, the total that the log lines later report.
  ASSERT_TRUE(SendRelay(a, kFtRelayOffer, Offer("alice", 300 * 2048)));
  TRecvResult offer = b.Receive();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offer->Is(kBexFileTransfer, kFtRelayOffer));
  EXPECT_EQ(offer.Fields().Text(1), "Alice");  // the sender's identity, as it said hello
  EXPECT_EQ(offer.Fields().U64(3), 300u * 2048);
  EXPECT_EQ(offer.Fields().Text(4), "photo.jpg");
  EXPECT_EQ(offer.Fields().Text(5), "/home/x");

  // The receiver names itself "BOB", yet the position goes through and arrives as "bob", so the
  // account check ignores case.
  ASSERT_TRUE(SendRelay(b, kFtRelayPosition, Position("BOB", 0)));
  TRecvResult pos = a.Receive();
  ASSERT_TRUE(pos);
  ASSERT_TRUE(pos->Is(kBexFileTransfer, kFtRelayPosition));
  EXPECT_EQ(pos.Fields().Text(1), "bob");

  // The sender writes its whole file at once while the receiver reads; the
  // server holds one chunk at a time, and everything arrives in order.
  constexpr int kChunks = 300;
  // The sender stops at its first failed send, and that failure shows in sent_all.
  bool sent_all = true;
  // A separate thread writes while this one reads, so the relay must hold back the sender instead
  // of buffering the whole file.
  std::thread sender([&] {
    for (int i = 0; i < kChunks && sent_all; ++i) sent_all = SendRelay(a, kFtRelayData, Chunk("alice", Pattern(2048, i)));
  });
  int got = 0;
  for (; got < kChunks; ++got) {
    TRecvResult r = b.Receive();
    if (!r || !r->Is(kBexFileTransfer, kFtRelayData)) break;
    TWtldList f = r.Fields();
    // Each payload is compared with Pattern(2048, got), so a lost or reordered chunk stops the
    // loop and leaves got short.
    if (f.Get(5) != Pattern(2048, got) || f.Text(1) != "Alice" || f.U8(4) != 1) break;
  }
  sender.join();
  EXPECT_TRUE(sent_all);
  EXPECT_EQ(got, kChunks);

  // Closing the sender logs its direction of the transfer ("->") with the 614400 bytes, then its
  // disconnect.
  a.Close();
  EXPECT_TRUE(ft.WaitForLog("T 614400 Alice -> bob\r\n"));
  EXPECT_TRUE(ft.WaitForLog(" D Alice\r\n"));
  // The receiver stays, but its next message finds no peer and closes it.
  ASSERT_TRUE(SendRelay(b, kFtRelayPosition, Position("bob", 614400)));
  EXPECT_TRUE(b.ExpectClosed().closed);
  // The receiver's line shows the same total in the other direction ("<-"), and the check below
  // requires it before bob's disconnect line.
  EXPECT_TRUE(ft.WaitForLog("T 614400 bob <- Alice\r\n"));
  EXPECT_TRUE(ft.WaitForLog(" D bob\r\n"));
  const std::string log = ft.Log();
  EXPECT_LT(log.find("T 614400 bob <- Alice"), log.find(" D bob")) << log;
}

// Each of these closes the sender without a reply; its peer hears nothing.
TEST_F(FtServerTest, ViolationsClose) {
  // Each lambda sends one bad message from a paired client. "another account" uses bob's name on
  // alice's connection. 2049 bytes is one more than the 2048-byte chunks relayed elsewhere. The
  // 4090-byte field 9 plus the header pushes the message past 4096 bytes.
  struct {
    const char* name;
    std::function<bool(TTestClient&)> send;
  } cases[] = {
      {"another cookie", [](TTestClient& c) { return SendRelay(c, kFtRelayPosition, Head("alice", 7).U64(3, 1).Data()); }},
      {"another account", [](TTestClient& c) { return SendRelay(c, kFtRelayPosition, Position("bob", 1)); }},
      {"2049 data bytes", [](TTestClient& c) { return SendRelay(c, kFtRelayData, Chunk("alice", std::string(2049, 'x'))); }},
      {"a second hello", [](TTestClient& c) { return SendRelay(c, kFtRelayHello, Head("alice").Data()); }},
      {"an unknown subtype", [](TTestClient& c) { return SendRelay(c, 0x0106, Head("alice").Data()); }},
      {"another family", [](TTestClient& c) { return c.Send(kBexCommon, kFtRelayPosition, Position("alice", 1)); }},
      {"a wrong sequence", [](TTestClient& c) { return c.SendWithSequence(9, kBexFileTransfer, kFtRelayPosition, Position("alice", 1)); }},
      {"more than 4096 data bytes", [](TTestClient& c) { return SendRelay(c, kFtRelayPosition, Head("alice").Bytes(9, std::string(4090, 'x')).Data()); }},
  };
  ASSERT_TRUE(ft.Start());
  // The cookie is incremented before each pairing, so the cases use the cookies 1001 to 1008.
  uint64_t cookie = 1000;
  for (const auto& c : cases) {
    TTestClient a, b;
    Pair(a, b, ++cookie);
    ASSERT_TRUE(c.send(a)) << c.name;
    TCloseResult closed = a.ExpectClosed();
    EXPECT_TRUE(closed.closed) << c.name;
    // Nothing was sent back before the close.
    EXPECT_TRUE(closed.other.empty()) << c.name;
    // The peer hears nothing within 100 ms, neither the bad message nor a notice.
    EXPECT_EQ(b.Receive(milliseconds(100)).status, TRecvStatus::kTimeout) << c.name;
  }
  // Before a hello nothing is relayed either.
  TTestClient lone;
  // This client never says hello, so it has no pair, and even a well-formed position closes it.
  ASSERT_TRUE(lone.Connect(ft.Port()));
  ASSERT_TRUE(SendRelay(lone, kFtRelayPosition, Position("alice", 1)));
  EXPECT_TRUE(lone.ExpectClosed().closed);
}

TEST_F(FtServerTest, AbortIsForwardedWithItsCodeAndEndsBoth) {
  ASSERT_TRUE(ft.Start());
  TTestClient a, b;
  Pair(a, b);
  // The abort carries code 3 in field 3.
  ASSERT_TRUE(SendRelay(a, kFtRelayAbort, Head("alice").U16(3, 3).Data()));
  TRecvResult end = b.Receive();
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->Is(kBexFileTransfer, kFtRelayAbort));
  // The forwarded abort names the sender as it said hello, "Alice", and keeps the cookie and the
  // code.
  EXPECT_EQ(end.Fields().Text(1), "Alice");
  EXPECT_EQ(end.Fields().U64(2), kCookie);
  EXPECT_EQ(end.Fields().U16(3), 3);
  // The abort ends both connections, the receiver's first.
  EXPECT_TRUE(b.ExpectClosed().closed);
  EXPECT_TRUE(a.ExpectClosed().closed);
  // Only bob's disconnect is logged with an error tag; alice's is logged as a plain disconnect.
  EXPECT_TRUE(ft.WaitForLog(" D,E WRONG_PARAM bob\r\n"));
  EXPECT_TRUE(ft.WaitForLog(" D Alice\r\n"));
}

TEST_F(FtServerTest, TrafficLimitRefusesAnOfferOverIt) {
  ft.Set("FTProxyLimit", 1);
  ASSERT_TRUE(ft.Start());
  TTestClient a, b;
  Pair(a, b);
  // With FTProxyLimit 1, an offer of exactly 1048576 bytes still passes.
  ASSERT_TRUE(SendRelay(a, kFtRelayOffer, Offer("alice", 1048576)));
  TRecvResult passed = b.Receive();
  ASSERT_TRUE(passed);
  EXPECT_TRUE(passed->Is(kBexFileTransfer, kFtRelayOffer));

  ASSERT_TRUE(SendRelay(a, kFtRelayOffer, Offer("alice", 1048577)));
  // One byte more is refused to the sender as an abort naming the peer, with
  // kFtReasonTrafficLimit, and then the sender is closed; the peer never hears of it.
  TRecvResult refused = a.Receive();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->Is(kBexFileTransfer, kFtRelayAbort));
  EXPECT_EQ(refused.Fields().Text(1), "bob");
  EXPECT_EQ(refused.Fields().U16(3), kFtReasonTrafficLimit);
  EXPECT_TRUE(a.ExpectClosed().closed);
  EXPECT_EQ(b.Receive(milliseconds(100)).status, TRecvStatus::kTimeout);
  EXPECT_TRUE(ft.WaitForLog(" D,E TRAFFIC_LIMIT Alice\r\n"));
}

TEST_F(FtServerTest, ThirdConnectionWithThePairsCookieIsNotPaired) {
  ASSERT_TRUE(ft.Start());
  TTestClient a, b, c;
  Pair(a, b);
  ASSERT_TRUE(c.Connect(ft.Port()));
  ASSERT_TRUE(SendRelay(c, kFtRelayHello, Head("carol").Data()));
  // No hello comes back within 300 ms, so a third connection with the pair's cookie stays
  // unpaired.
  EXPECT_EQ(c.Receive(milliseconds(300)).status, TRecvStatus::kTimeout);
  // Its messages have no peer to go to.
  ASSERT_TRUE(SendRelay(c, kFtRelayPosition, Position("carol", 5)));
  EXPECT_TRUE(c.ExpectClosed().closed);
  // The pair goes on.
  ASSERT_TRUE(SendRelay(a, kFtRelayPosition, Position("alice", 5)));
  TRecvResult r = b.Receive();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Is(kBexFileTransfer, kFtRelayPosition));
}

TEST_F(FtServerTest, ConnectionLimitAndBanListRefuse) {
  ft.Set("MaxClientsCount", 2);
  // The ban list is written before Start so the relay finds it when it starts.
  std::ofstream(ft.Path("banlist.txt")) << "127.0.0.9\n";
  ASSERT_TRUE(ft.Start());
  TTestClient banned;
  ASSERT_TRUE(banned.Connect(ft.Port(), TTransport::kPlain, From("127.0.0.9")));
  EXPECT_TRUE(banned.ExpectClosed().closed);
  // The refusal is logged as "C,E IP_BANNED", and the log line holds the address followed by a
  // tab.
  EXPECT_TRUE(ft.WaitForLog(" C,E IP_BANNED"));
  EXPECT_NE(ft.Log().find("127.0.0.9\t"), std::string::npos);

  TTestClient a, b, third;
  // The pair fills both slots of MaxClientsCount 2, so the third connection is refused.
  Pair(a, b);
  ASSERT_TRUE(third.Connect(ft.Port()));
  EXPECT_TRUE(third.ExpectClosed().closed);
  // The two that fit are untouched.
  ASSERT_TRUE(SendRelay(a, kFtRelayPosition, Position("alice", 1)));
  EXPECT_TRUE(b.Receive());
  // The log's writer thread may still hold the second line.
  auto refusals = [&] {
    const std::string log = ft.Log();
    size_t n = 0;
    for (size_t at = log.find("C,E IP_BANNED"); at != std::string::npos; at = log.find("C,E IP_BANNED", at + 1)) ++n;
    return n;
  };
  // Polls for up to 250 × 20 ms = 5 s before the final check.
  for (int i = 0; i < 250 && refusals() < 2; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(refusals(), 2u) << ft.Log();
}

TEST_F(FtServerTest, ReReadMarkerMovesThePortAndThePairGoesOn) {
  ASSERT_TRUE(ft.Start());
  const uint16_t old_port = ft.Port();
  TTestClient a, b;
  Pair(a, b);

  // After this Set, ft.Port() reports the new port, while old_port keeps the one the pair is on.
  ft.Set("FTProxyPort", TestServer::FreePort());
  ASSERT_TRUE(ft.WriteSettings());
  ASSERT_TRUE(ft.RaiseMarker());
  ASSERT_TRUE(ft.WaitForOutput("listening on 127.0.0.1:" + std::to_string(ft.Port()) + "\n"));
  // The relay removes the marker file once it has read it.
  EXPECT_FALSE(FtReadMarkerExists(ft.Marker()));  // taken

  TTestClient late;
  EXPECT_TRUE(late.Connect(ft.Port()));
  TTestClient old;
  // The old port no longer accepts connections; Quick keeps this failure short.
  EXPECT_FALSE(old.Connect(old_port, TTransport::kPlain, Quick()));
  // The pair connected on the old port goes on relaying after the move.
  ASSERT_TRUE(SendRelay(a, kFtRelayData, Chunk("alice", "still here")));
  TRecvResult r = b.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.Fields().Text(5), "still here");
}

TEST_F(FtServerTest, RelayingOffStillAnswersTheMarker) {
  ft.Set("FTProxiedEnabled", 0);
  ASSERT_TRUE(ft.Start());
  TTestClient c;
  // With relaying off the port has no listener, and the relay must still watch for the marker.
  EXPECT_FALSE(c.Connect(ft.Port(), TTransport::kPlain, Quick()));
  ft.Set("FTProxiedEnabled", 1);
  ASSERT_TRUE(ft.WriteSettings());
  ASSERT_TRUE(ft.RaiseMarker());
  ASSERT_TRUE(ft.WaitForOutput("listening on 127.0.0.1:" + std::to_string(ft.Port()) + "\n"));
  // The same client, refused before, connects once the re-read turns relaying on.
  EXPECT_TRUE(c.Connect(ft.Port()));
}

// The daily total is written at stop with its day, kept by a restart on the
// same day, and reset by the first tick on another day.
TEST_F(FtServerTest, DailyTotalSurvivesRestarts) {
  // Each round starts the relay, pairs two clients, relays the given number of 2048-byte chunks
  // and stops. It waits for bob's disconnect to be logged first, so the round's bytes are counted
  // before the stop writes the total.
  auto transfer = [&](int chunks) {
    ASSERT_TRUE(ft.Start());
    TTestClient a, b;
    Pair(a, b);
    for (int i = 0; i < chunks; ++i) {
      ASSERT_TRUE(SendRelay(a, kFtRelayData, Chunk("alice", std::string(2048, 'z'))));
      ASSERT_TRUE(b.Receive());
    }
    a.Close();
    b.Close();
    ASSERT_TRUE(ft.WaitForLog(" D bob\r\n"));
    ASSERT_TRUE(ft.Stop());
  };
  const std::string today = std::to_string(TodayDayOfMonth());
  // Three chunks give 3 × 2048 = 6144; a fourth after the restart gives 8192, so the total carries
  // over within the same day.
  transfer(3);
  EXPECT_EQ(ft.FileValue("FTTodayTransfer"), "6144");
  EXPECT_EQ(ft.FileValue("Day"), today);
  transfer(1);
  EXPECT_EQ(ft.FileValue("FTTodayTransfer"), "8192");

  // TodayDayOfMonth() % 28 + 1 is always a valid day other than today: 5 gives 6, 28 gives 1 and
  // 31 gives 4.
  ft.Set("Day", TodayDayOfMonth() % 28 + 1);
  ASSERT_TRUE(ft.Start());
  // The first tick comes a second after the start; leave room for a slow machine.
  std::this_thread::sleep_for(milliseconds(3000));
  ASSERT_TRUE(ft.Stop());
  // The tick reset the total to 0 and the stop wrote today's day.
  EXPECT_EQ(ft.FileValue("FTTodayTransfer"), "0");
  EXPECT_EQ(ft.FileValue("Day"), today);
}

// Not a test: the relay's throughput on loopback, printed for the record.
// Run with --gtest_also_run_disabled_tests --gtest_filter=*Throughput*.
TEST_F(FtServerTest, DISABLED_Throughput) {
  ASSERT_TRUE(ft.Start());
  TTestClient a, b;
  Pair(a, b);
  // 20 MiB in 2048-byte chunks is 10240 chunks.
  constexpr int kChunks = 20 * 1024 * 1024 / 2048;
  // The chunk is built once and reused, so building messages does not take time from the
  // measurement.
  const std::string chunk = Chunk("alice", std::string(2048, 'q'));
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kChunks; ++i) {
      if (!SendRelay(a, kFtRelayData, chunk)) break;
    }
  });
  // Counting stops at the first failed receive, so got falls short of kChunks if the relay closes.
  int got = 0;
  while (got < kChunks && b.Receive()) ++got;
  sender.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got, kChunks);
  // 20 MiB divided by the elapsed seconds gives the rate in MiB/s.
  std::printf("relayed 20 MiB in 2048-byte chunks in %.2f s: %.1f MiB/s\n", secs, 20 / secs);
}

}  // namespace
}  // namespace korvel
