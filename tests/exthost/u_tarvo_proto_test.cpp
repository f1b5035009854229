// The client-side framing core against a loopback peer.
#include "client/u_tarvo_proto.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <functional>
#include <vector>

#include "core/u_tarvo_utils.h"
#include "ext_test_support.h"

namespace korvel::exthost_test {
namespace {

using client::TTarvoProto;

// Keeps every delivered packet with its data copied into a std::string, and counts end reports
// along with the text of the last one.
struct TRecorder {
  std::vector<TPacket> packets;
  int ended = 0;
  std::string ended_text;

  // Must run before Connect, because a refused Connect already reports its end through on_ended;
  // RefusesMissingHostOrPort expects exactly one such report.
  void Attach(TTarvoProto& proto) {
    proto.SetHandlers({
        .on_connected = nullptr,
        .on_packet = [this](const TBexView& b) {
          packets.push_back({b.sequence, b.type, b.subtype, b.request_id, std::string(b.data)});
        },
        .on_ended = [this](int, const std::string& text) {
          ++ended;
          ended_text = text;
        },
    });
  }
};

// Drives the connection like the host's loop until done() or the time is up.
void Pump(TTarvoProto& proto, const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms) {
  // The loop stops when done() holds, the deadline passes or 1000 rounds are used; each round
  // waits at most 20 ms, so the 3000 ms deadline usually ends it first.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 1000 && !done() && std::chrono::steady_clock::now() < deadline; ++i) {
    // A closed connection has Fd() -1, which poll would skip, so the loop would idle until the
    // deadline; returning ends it at once.
    if (proto.Fd() < 0) return;
    pollfd p{proto.Fd(), POLLIN, 0};
    if (poll(&p, 1, 20) > 0) proto.OnReadable();
  }
}

std::string Bex(uint32_t seq, uint16_t type, uint16_t subtype, uint32_t rid, std::string_view data) {
  std::string out;
  AppendBex(out, seq, type, subtype, rid, data);
  return out;
}

// Members are built in order, so the peer is listening before proto connects to its port; ok is
// false if either Connect or Accept fails.
struct TConnected {
  TBexPeer peer;
  TTarvoProto proto;
  TRecorder rec;
  bool ok = false;
  TConnected() {
    rec.Attach(proto);
    ok = proto.Connect("127.0.0.1", std::to_string(peer.Port())) && peer.Accept();
  }
};

// A blank or all-space host gives code 0, and an empty, zero or non-numeric port gives code 1;
// every refusal reports the end once and leaves the state kIdle.
TEST(TarvoProto, RefusesMissingHostOrPort) {
  struct TCase {
    const char* host;
    const char* port;
    int code;
    const char* text;
  } cases[] = {
      {"", "7010", 0, "Set remote host address"},  {"  ", "7010", 0, "Set remote host address"},
      {"127.0.0.1", "", 1, "Set remote port"},     {"127.0.0.1", "0", 1, "Set remote port"},
      {"127.0.0.1", "x1", 1, "Set remote port"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "|" + c.port);
    TTarvoProto proto;
    TRecorder rec;
    rec.Attach(proto);
    EXPECT_FALSE(proto.Connect(c.host, c.port));
    EXPECT_EQ(proto.LastErrorCode(), c.code);
    EXPECT_EQ(proto.LastErrorText(), c.text);
    EXPECT_EQ(rec.ended, 1);
    EXPECT_EQ(rec.ended_text, c.text);
    EXPECT_EQ(proto.State(), TTarvoProto::TState::kIdle);
  }
}

TEST(TarvoProto, DeliversTwoPacketsFromOneRead) {
  TConnected c;
  ASSERT_TRUE(c.ok);
  // Both frames arrive in one write, so one read must yield two packets, in order.
  c.peer.SendRaw(Bex(0, 0x1000, 2, 5, "ab") + Bex(1, 0x0001, 6, 7, ""));
  Pump(c.proto, [&] { return c.rec.packets.size() >= 2; });
  ASSERT_EQ(c.rec.packets.size(), 2u);
  EXPECT_EQ(c.rec.packets[0].type, 0x1000);
  EXPECT_EQ(c.rec.packets[0].request_id, 5u);
  EXPECT_EQ(c.rec.packets[0].data, "ab");
  EXPECT_EQ(c.rec.packets[1].subtype, 6);
  EXPECT_EQ(c.rec.packets[1].request_id, 7u);
}

TEST(TarvoProto, DeliversASplitPacketOnceAfterTheLastPart) {
  TConnected c;
  ASSERT_TRUE(c.ok);
  const std::string bytes = Bex(0, 0x1002, 1, 0, "hello world");
  // Split at 5 and 19: 5 bytes, then 14, then the rest, so no part holds a whole frame until the
  // last one arrives.
  const std::string parts[] = {bytes.substr(0, 5), bytes.substr(5, 14), bytes.substr(19)};
  for (int i = 0; i < 3; ++i) {
    c.peer.SendRaw(parts[i]);
    if (i < 2) {
      // The predicate is never true, so each call reads for the full 200 ms, giving the partial
      // bytes time to arrive before the emptiness check.
      Pump(c.proto, [] { return false; }, 200ms);
      EXPECT_TRUE(c.rec.packets.empty()) << "after part " << i + 1;
    }
  }
  Pump(c.proto, [&] { return !c.rec.packets.empty(); });
  ASSERT_EQ(c.rec.packets.size(), 1u);
  EXPECT_EQ(c.rec.packets[0].data, "hello world");
}

TEST(TarvoProto, DeliversAPacketWithoutTheMarker) {
  TConnected c;
  ASSERT_TRUE(c.ok);
  std::string bytes = Bex(9, 0x1000, 8, 0, "");
  // The first byte is overwritten, yet the packet must still be delivered with its subtype intact.
  bytes[0] = 'X';
  c.peer.SendRaw(bytes);
  Pump(c.proto, [&] { return !c.rec.packets.empty(); });
  ASSERT_EQ(c.rec.packets.size(), 1u);
  EXPECT_EQ(c.rec.packets[0].subtype, 8);
  EXPECT_EQ(c.rec.packets[0].sequence, 9u);  // nor is the sequence checked
}

TEST(TarvoProto, TellsTheEndOnceAfterCloseAndError) {
  TConnected c;
  ASSERT_TRUE(c.ok);
  // After the peer closes, the end must be reported once, and later failures must not report it
  // again.
  c.peer.Close();
  Pump(c.proto, [&] { return c.rec.ended > 0; });
  EXPECT_EQ(c.rec.ended, 1);
  // Sending on the closed connection is an error, but the end was told.
  c.proto.SendBex(0x1000, 3, true, 0, "x");
  EXPECT_EQ(c.proto.LastErrorCode(), client::kProtoSendFailed);
  EXPECT_EQ(c.proto.LastErrorText(), "Connection failed");
  EXPECT_EQ(c.rec.ended, 1);
  EXPECT_EQ(c.proto.Fd(), -1);
}

TEST(TarvoProto, SequenceRestartsAtZeroAfterEveryConnect) {
  TConnected c;
  ASSERT_TRUE(c.ok);
  // The unflushed first packet still takes sequence 0; the peer reads it before the flushed one,
  // which takes 1.
  c.proto.SendBex(0x1000, 1, false, 0, "a");  // waits for the next flushed one
  c.proto.SendBex(0x1000, 3, true, 4, "b");
  auto first = c.peer.Read();
  auto second = c.peer.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(second->sequence, 1u);
  EXPECT_EQ(second->request_id, 4u);

  // Reconnecting the same proto to a second peer must start its outgoing sequence at 0 again.
  TBexPeer other;
  ASSERT_TRUE(c.proto.Connect("127.0.0.1", std::to_string(other.Port())));
  ASSERT_TRUE(other.Accept());
  c.proto.SendBex(0x1000, 1, true, 0, "c");
  auto again = other.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, 0u);
  EXPECT_EQ(again->data, "c");
}

}  // namespace
}  // namespace korvel::exthost_test
