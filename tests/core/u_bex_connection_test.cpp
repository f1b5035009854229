#include "core/u_bex_connection.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/u_keep_alive.h"
#include "core/u_tarvo_const.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// ---- TKeepAlive -------------------------------------------------------------

// Events: 't' a tick (expects the next letter of `steps`: W wait, P ping,
// T timed out), 'h' a BEX heard, 'p' a pong that must be taken, 'x' a pong
// that must be refused.
struct TKeepAliveCase {
  const char* name;
  uint32_t limit;
  const char* events;
  const char* steps;
};

TEST(KeepAliveTest, IdleClockTable) {
  const TKeepAliveCase cases[] = {
      {"ping after the limit, time-out after as long again", 3, "tttttt", "WWPWWT"},
      {"an overdue pong is reported on every tick", 1, "tttt", "PTTT"},
      {"limit 0 pings at once", 0, "tt", "PT"},
      {"a pong restarts the cycle", 2, "ttptttp", "WPWPW"},
      {"anything heard restarts the silence", 2, "thththtt", "WWWWP"},
      {"heard while a ping is outstanding delays the time-out", 2, "ttthtt", "WPWWT"},
      {"a pong nobody asked for is refused", 2, "xtt", "WP"},
      {"a second pong for one ping is refused", 1, "tpx", "P"},
  };
  for (const TKeepAliveCase& c : cases) {
    TKeepAlive k;
    std::string got;
    for (const char* e = c.events; *e != '\0'; ++e) {
      switch (*e) {
        case 't':
          switch (k.Tick(c.limit)) {
            case TKeepAlive::TStep::kWait: got += 'W'; break;
            case TKeepAlive::TStep::kPing: got += 'P'; break;
            case TKeepAlive::TStep::kTimedOut: got += 'T'; break;
          }
          break;
        case 'h': k.Heard(); break;
        case 'p': EXPECT_TRUE(k.TakePong()) << c.name; break;
        case 'x': EXPECT_FALSE(k.TakePong()) << c.name; break;
      }
    }
    EXPECT_EQ(got, c.steps) << c.name;
  }
}

TEST(KeepAliveTest, PongFlagsFollowThePing) {
  TKeepAlive k;
  ASSERT_EQ(k.Tick(1), TKeepAlive::TStep::kPing);
  EXPECT_TRUE(k.PingOutstanding());
  EXPECT_FALSE(k.PongReceived());
  ASSERT_TRUE(k.TakePong());
  EXPECT_FALSE(k.PingOutstanding());
  EXPECT_TRUE(k.PongReceived());
  ASSERT_EQ(k.Tick(1), TKeepAlive::TStep::kPing);
  EXPECT_FALSE(k.PongReceived()) << "a new ping waits for a new pong";
}

TEST(KeepAliveTest, AuthClockCountsFromAccept) {
  TKeepAlive k;
  // The clock starts at 1: a limit of 3 is reached on the third tick.
  EXPECT_FALSE(k.AuthTick(3));
  EXPECT_FALSE(k.AuthTick(3));
  EXPECT_TRUE(k.AuthTick(3));
  EXPECT_TRUE(k.AuthTick(3)) << "stays timed out";
  k.Heard();  // the idle clock is a different one
  EXPECT_TRUE(k.AuthTick(3));
}

// ---- TBexConnection ------------------------------------------------------------

// A connection with nothing of its own but counters on the hooks.
class TTestConnection : public TBexConnection<TTestConnection> {
 public:
  TTestConnection(tcp::socket socket, const TBexRules& rules) : TBexConnection(std::move(socket), rules) {}

  using TBexConnection::BeginClose;
  using TBexConnection::TickAuth;
  using TBexConnection::TickClosing;
  using TBexConnection::TickKeepAlive;
  bool WriteInProgress() const { return framer_.WriteInProgress(); }
  bool OutputDrained() const { return framer_.OutputDrained(); }
  void QueueOnly(uint16_t subtype, std::string_view data) { framer_.Queue(kBexCommon, subtype, false, 0, data); }
  // What a pong handler does.
  bool TakePong() { return keep_alive_.TakePong(); }

  int closed_notices = 0;
  bool closed_was_closing = false;
  int write_failures = 0;
  int drained_notices = 0;

 private:
  friend class TBexConnection<TTestConnection>;
  void OnSocketClosed(bool was_closing) {
    ++closed_notices;
    closed_was_closing = was_closing;
  }
  void OnWriteFailed() {
    ++write_failures;
    CloseSocketNow();
  }
  void OnOutputDrained() { ++drained_notices; }
};

// One connection over loopback with a peer socket the test reads (or not).
// Small socket buffers make "a peer that never reads" fill them quickly.
class BexConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(kClientPortRules); }

  void Connect(const TBexRules& rules) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_.open(tcp::v4());
    peer_.set_option(asio::socket_base::receive_buffer_size(4096));
    peer_.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    accepted.set_option(asio::socket_base::send_buffer_size(4096));
    peer_.non_blocking(true);
    conn_ = std::make_shared<TTestConnection>(std::move(accepted), rules);
  }

  // Runs the loop until pred holds or the bound passes; never asserts on time.
  void RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(2ms);
    }
  }
  // Lets pending work run without waiting for anything in particular.
  void Settle() {
    io_.restart();
    io_.run_for(30ms);
  }

  // Reads what the peer has, parsing BEX as a client would; true at EOF.
  bool ReadPeer() {
    char buf[65536];
    for (int i = 0; i < 64; ++i) {
      asio::error_code ec;
      const size_t n = peer_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      if (ec) return true;  // EOF or reset
      peer_framer_.Feed(buf, n, [this](const TBexView& bex) {
        received_.push_back({bex.sequence, bex.type, bex.subtype, bex.request_id, std::string(bex.data)});
        return TBexOutcome::Continue();
      });
    }
    return false;
  }
  // Reads until EOF (bounded).
  bool ReadPeerToEnd() {
    bool eof = false;
    RunUntil([&] { return eof = eof || ReadPeer(); });
    return eof;
  }

  struct TSeen {
    uint32_t sequence;
    uint16_t type, subtype;
    uint32_t request_id;
    std::string data;
  };

  // Enough output that a peer with a 4 KiB receive buffer cannot take it
  // while it does not read.
  void QueueLots(int count = 64) {
    const std::string chunk(65536, 'z');
    for (int i = 0; i < count; ++i) conn_->QueueOnly(0x0100, chunk);
  }

  asio::io_context io_;
  tcp::socket peer_{io_};
  TBexFramer peer_framer_{kClientSideRules};
  std::vector<TSeen> received_;
  std::shared_ptr<TTestConnection> conn_;
};

TEST_F(BexConnectionTest, DrainThenClose) {
  // Queued without a flush, then a flushed one: the close must still carry
  // all of them, in order, and the BYE last.
  for (int i = 0; i < 20; ++i) conn_->QueueOnly(0x0100, std::string(5000, static_cast<char>('a' + i)));
  conn_->Send(kBexCommon, 0x0101, true, 7, "flushed");
  ASSERT_TRUE(conn_->BeginClose(static_cast<uint16_t>(TDisconnectReason::kTimeout)));
  EXPECT_FALSE(conn_->BeginClose(3)) << "the close is decided once";
  conn_->Send(kBexCommon, 0x0102, true, 8, "too late");
  EXPECT_TRUE(conn_->Closing());
  EXPECT_TRUE(conn_->SocketOpen()) << "closed before its output was written";

  ASSERT_TRUE(ReadPeerToEnd());
  ASSERT_EQ(received_.size(), 22u);
  for (uint32_t i = 0; i < received_.size(); ++i) EXPECT_EQ(received_[i].sequence, i);
  EXPECT_EQ(received_[19].data, std::string(5000, 't'));
  EXPECT_EQ(received_[20].subtype, 0x0101);
  EXPECT_EQ(received_[20].request_id, 7u);
  const TSeen& bye = received_.back();
  EXPECT_EQ(bye.type, kBexCommon);
  EXPECT_EQ(bye.subtype, kCommonBye);
  EXPECT_EQ(bye.data, MakeWtld(0x0001, WordToBytes(static_cast<uint16_t>(TDisconnectReason::kTimeout))));

  EXPECT_FALSE(conn_->SocketOpen());
  EXPECT_EQ(conn_->closed_notices, 1);
  EXPECT_TRUE(conn_->closed_was_closing);
  EXPECT_GE(conn_->drained_notices, 1);
  EXPECT_EQ(conn_->write_failures, 0);
}

TEST_F(BexConnectionTest, SilentPortClosesWithoutBye) {
  conn_.reset();
  peer_.close();
  Connect(kExtensionPortRules);
  conn_->Send(kBexCommon, 0x0101, false, 1, "reply");
  conn_->BeginClose(static_cast<uint16_t>(TDisconnectReason::kTimeout));
  ASSERT_TRUE(ReadPeerToEnd());
  ASSERT_EQ(received_.size(), 1u) << "a silent port sent more than the queued reply";
  EXPECT_EQ(received_[0].data, "reply");
  EXPECT_EQ(conn_->closed_notices, 1);
}

TEST_F(BexConnectionTest, AbortDuringAWrite) {
  QueueLots();
  conn_->Send(kBexCommon, 0x0101, true, 0, {});
  Settle();
  ASSERT_TRUE(conn_->WriteInProgress()) << "the peer took everything; the test needs a write under way";
  ASSERT_TRUE(conn_->SocketOpen());

  conn_->CloseSocketNow();
  EXPECT_FALSE(conn_->SocketOpen());
  EXPECT_TRUE(conn_->Closing());
  EXPECT_EQ(conn_->closed_notices, 1);
  EXPECT_FALSE(conn_->closed_was_closing);
  conn_->CloseSocketNow();
  conn_->Send(kBexCommon, 0x0102, true, 0, "after");

  // The aborted write completes with an error: no second notice, no
  // write-failure path, and the connection outlives its last outside owner.
  std::weak_ptr<TTestConnection> weak = conn_;
  conn_.reset();
  Settle();
  EXPECT_TRUE(weak.expired()) << "a handler kept the connection after the socket closed";
  bool eof = false;
  RunUntil([&] { return eof = eof || ReadPeer(); });
  EXPECT_TRUE(eof);
}

TEST_F(BexConnectionTest, PeerThatNeverReadsIsClosedAfterTheGrace) {
  QueueLots();
  conn_->BeginClose(0);
  Settle();
  ASSERT_FALSE(conn_->OutputDrained()) << "the peer took everything; the test needs a full socket";
  EXPECT_TRUE(conn_->SocketOpen()) << "closed while its output was still queued";

  for (uint32_t i = 1; i < kClosingGraceSecs; ++i) {
    EXPECT_FALSE(conn_->TickClosing()) << "second " << i;
    ASSERT_TRUE(conn_->SocketOpen()) << "second " << i;
  }
  EXPECT_TRUE(conn_->TickClosing());
  EXPECT_FALSE(conn_->SocketOpen());
  EXPECT_EQ(conn_->closed_notices, 1);
  EXPECT_TRUE(conn_->closed_was_closing);
  EXPECT_FALSE(conn_->TickClosing());
  Settle();
  EXPECT_EQ(conn_->closed_notices, 1);
}

TEST_F(BexConnectionTest, OpenConnectionHasNoClosingGrace) {
  QueueLots();
  conn_->Send(kBexCommon, 0x0101, true, 0, {});
  for (uint32_t i = 0; i < 2 * kClosingGraceSecs; ++i) EXPECT_FALSE(conn_->TickClosing());
  EXPECT_TRUE(conn_->SocketOpen());
}

TEST_F(BexConnectionTest, WriteToAResetPeerFailsOnce) {
  // Linger 0: closing the peer resets the connection.
  peer_.set_option(asio::socket_base::linger(true, 0));
  peer_.close();
  Settle();
  for (int i = 0; i < 16 && conn_->SocketOpen(); ++i) {
    QueueLots(4);
    conn_->Send(kBexCommon, 0x0101, true, 0, {});
    RunUntil([&] { return !conn_->SocketOpen(); }, 1s);
  }
  EXPECT_FALSE(conn_->SocketOpen());
  EXPECT_EQ(conn_->write_failures, 1);
  EXPECT_EQ(conn_->closed_notices, 1);
}

// The keep-alive on a live connection: the ping reaches the peer after the
// limit; unanswered, the owner's time-out runs after as long again; once
// closing, the next overdue tick closes the socket at once.
TEST_F(BexConnectionTest, UnansweredPing) {
  constexpr uint32_t kLimit = 3;
  int timeouts = 0;
  auto tick = [&] {
    conn_->TickKeepAlive(kLimit, [&] {
      ++timeouts;
      conn_->BeginClose(static_cast<uint16_t>(TDisconnectReason::kTimeout));
    });
  };
  for (uint32_t i = 1; i < kLimit; ++i) tick();
  ReadPeer();
  Settle();
  ReadPeer();
  EXPECT_TRUE(received_.empty()) << "pinged before the limit";
  tick();
  RunUntil([&] {
    ReadPeer();
    return !received_.empty();
  });
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].type, kBexCommon);
  EXPECT_EQ(received_[0].subtype, kCommonPing);
  EXPECT_EQ(received_[0].request_id, 0u);
  EXPECT_TRUE(received_[0].data.empty());

  for (uint32_t i = 1; i < kLimit; ++i) tick();
  EXPECT_EQ(timeouts, 0);
  // Keep the BYE from draining: the next tick must find the connection
  // closing and still open.
  QueueLots();
  tick();
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(conn_->Closing());
  Settle();
  ASSERT_TRUE(conn_->SocketOpen());
  tick();
  EXPECT_EQ(timeouts, 1) << "a closing connection timed out twice";
  EXPECT_FALSE(conn_->SocketOpen());
  EXPECT_EQ(conn_->closed_notices, 1);
}

TEST_F(BexConnectionTest, AnsweredPingKeepsTheConnection) {
  int timeouts = 0;
  for (int round = 0; round < 3; ++round) {
    conn_->TickKeepAlive(1, [&] { ++timeouts; });
    ASSERT_TRUE(conn_->KeepAlive().PingOutstanding());
    ASSERT_TRUE(conn_->TakePong());
  }
  EXPECT_EQ(timeouts, 0);
  RunUntil([&] {
    ReadPeer();
    return received_.size() >= 3;
  });
  ASSERT_EQ(received_.size(), 3u);
  for (const TSeen& s : received_) EXPECT_EQ(s.subtype, kCommonPing);
  EXPECT_TRUE(conn_->SocketOpen());
}

TEST_F(BexConnectionTest, AuthClockTimesOutThenAborts) {
  int timeouts = 0;
  auto tick = [&] {
    conn_->TickAuth(2, [&] {
      ++timeouts;
      conn_->BeginClose(static_cast<uint16_t>(TDisconnectReason::kTimeout));
    });
  };
  QueueLots();  // the BYE cannot drain
  tick();
  EXPECT_EQ(timeouts, 0);
  tick();
  EXPECT_EQ(timeouts, 1);
  Settle();
  ASSERT_TRUE(conn_->SocketOpen());
  tick();
  EXPECT_EQ(timeouts, 1);
  EXPECT_FALSE(conn_->SocketOpen());
  EXPECT_EQ(conn_->closed_notices, 1);
}

}  // namespace
}  // namespace korvel
