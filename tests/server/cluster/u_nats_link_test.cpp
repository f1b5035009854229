// Two and three links in one process, each with the node id of a node of
// its own, through a throw-away nats-server on loopback.
#include "server/cluster/u_nats_link.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nats_test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::TNatsTestServer;

struct TRecorder : TNatsLinkEvents {
  std::vector<std::pair<TNatsSubject, std::string>> Messages;
  std::vector<bool> States;
  std::function<void(std::string_view)> OnMessage;  // optional, after recording

  void OnNatsMessage(TNatsSubject subject, std::string_view payload) override {
    Messages.emplace_back(subject, std::string(payload));
    if (OnMessage) OnMessage(payload);
  }
  void OnNatsState(bool up) override { States.push_back(up); }
  bool up() const { return !States.empty() && States.back(); }
};

struct TNode {
  TRecorder Events;
  std::unique_ptr<TNatsLink> Link;
};

class NatsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.problem(); }

  TNode& AddNode(uint32_t id, TNatsLinkOptions options = {}, asio::io_context* io = nullptr) {
    auto node = std::make_unique<TNode>();
    node->Link = std::make_unique<TNatsLink>(io ? *io : io_, server_.Url(), id, node->Events,
                                             options);
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  // Runs the io thread (this one) until pred holds; false after the bound.
  template <typename Pred>
  bool RunUntil(Pred pred, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.run_for(5ms);
    }
    return true;
  }

  // Up, and the peer's subscription is known to the broker: a request to it
  // comes back delivered. Bounded.
  bool Reaches(TNode& from, uint32_t to) {
    for (int i = 0; i < 50; ++i) {
      bool done = false;
      TNatsOutcome outcome{};
      if (from.Link->Request(to, "probe", [&](TNatsOutcome o) {
            done = true;
            outcome = o;
          }) != TNatsResult::kOk) {
        io_.run_for(50ms);
        continue;
      }
      if (!RunUntil([&] { return done; })) return false;
      if (outcome == TNatsOutcome::kDelivered) return true;
      io_.run_for(50ms);
    }
    return false;
  }

  // Declared first: outlive the links, whose timers and posts they hold.
  asio::io_context io_;
  asio::io_context stalled_;  // never run: a node that never answers
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  TNatsTestServer server_;
  std::vector<std::unique_ptr<TNode>> nodes_;
};

std::vector<std::string> Payloads(const TRecorder& r, TNatsSubject subject) {
  std::vector<std::string> out;
  for (const auto& [s, p] : r.Messages) {
    if (s == subject && p != "probe") out.push_back(p);
  }
  return out;
}

TEST_F(NatsLinkTest, NodeSubjectReachesOneNodeAndAllReachesTheOthers) {
  TNode& a = AddNode(1);
  TNode& b = AddNode(2);
  TNode& c = AddNode(3);
  for (TNode* n : {&a, &b, &c}) ASSERT_EQ(n->Link->Start(), TNatsResult::kOk);
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up() && c.Events.up(); }))
      << server_.Log();
  EXPECT_EQ(a.Events.States, std::vector<bool>{true});
  ASSERT_TRUE(Reaches(a, 2));
  ASSERT_TRUE(Reaches(a, 3));

  EXPECT_EQ(a.Link->Publish(2, "to-b"), TNatsResult::kOk);
  EXPECT_EQ(a.Link->PublishAll(std::string("all\0bytes", 9)), TNatsResult::kOk);
  ASSERT_TRUE(RunUntil([&] {
    return Payloads(b.Events, TNatsSubject::kAll).size() == 1 &&
           Payloads(c.Events, TNatsSubject::kAll).size() == 1;
  }));
  // A round trip after both: anything still on its way has arrived.
  ASSERT_TRUE(Reaches(a, 2));
  ASSERT_TRUE(Reaches(a, 3));

  EXPECT_EQ(Payloads(b.Events, TNatsSubject::kNode), std::vector<std::string>{"to-b"});
  EXPECT_TRUE(Payloads(c.Events, TNatsSubject::kNode).empty());
  EXPECT_EQ(Payloads(b.Events, TNatsSubject::kAll), std::vector<std::string>{std::string("all\0bytes", 9)});
  EXPECT_EQ(Payloads(c.Events, TNatsSubject::kAll), std::vector<std::string>{std::string("all\0bytes", 9)});
  // A node applies its own broadcasts itself: no echo.
  EXPECT_TRUE(a.Events.Messages.empty());
  EXPECT_GE(a.Link->counters().Published, 2u);
  EXPECT_GE(b.Link->counters().Received, 2u);
}

TEST_F(NatsLinkTest, OneSendersOrderIsKeptAndLossesAreCounted) {
  TNode& a = AddNode(1);
  TNode& b = AddNode(2);
  a.Link->Start();
  b.Link->Start();
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up(); }));
  ASSERT_TRUE(Reaches(a, 2));

  // Bursts interleaved with the io thread's turns, as a busy node sends.
  constexpr uint32_t kCount = 50000;
  uint32_t refused = 0;
  for (uint32_t i = 0; i < kCount; ++i) {
    if (a.Link->Publish(2, std::to_string(i)) != TNatsResult::kOk) ++refused;
    if (i % 1000 == 999) io_.poll();
  }
  // Plain publishes are at most once: wait for all, then report what
  // did not come instead of hanging on it.
  RunUntil([&] { return Payloads(b.Events, TNatsSubject::kNode).size() + refused >= kCount; }, 20s);
  ASSERT_TRUE(Reaches(a, 2));
  const std::vector<std::string> got = Payloads(b.Events, TNatsSubject::kNode);
  long last = -1;
  for (const std::string& p : got) {
    const long n = std::stol(p);
    ASSERT_GT(n, last) << "out of order";
    last = n;
  }
  const uint64_t lost = kCount - refused - got.size();
  RecordProperty("lost", static_cast<int>(lost));
  RecordProperty("dropped_by_library", static_cast<int>(b.Link->counters().Dropped));
  std::printf("one-way: %u sent, %zu received, %u refused, %llu lost\n", kCount, got.size(), refused,
              static_cast<unsigned long long>(lost));
  EXPECT_EQ(refused, 0u);  // the link was up all along
  // Whatever the receiving library dropped is in its counter.
  EXPECT_LE(lost, b.Link->counters().Dropped) << "losses that nothing counted";
}

TEST_F(NatsLinkTest, RequestsEndOnceEachWithTheirOutcome) {
  // Short enough for the silent node, long enough for a loaded machine's
  // round trip.
  TNatsLinkOptions quick;
  quick.RequestTimeout = 1000ms;
  TNode& a = AddNode(1, quick);
  TNode& b = AddNode(2);
  // A node whose io thread never runs: subscribed, but never answers.
  TNode& mute = AddNode(3, {}, &stalled_);
  for (TNode* n : {&a, &b, &mute}) ASSERT_EQ(n->Link->Start(), TNatsResult::kOk);
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up(); }));
  ASSERT_TRUE(Reaches(a, 2));

  struct Case {
    const char* Name;
    uint32_t To;
    TNatsOutcome Want;
  };
  const Case cases[] = {
      {"subscriber answers", 2, TNatsOutcome::kDelivered},
      {"no subscriber", 99, TNatsOutcome::kNoResponders},
      {"subscriber never answers", 3, TNatsOutcome::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int calls = 0;
    TNatsOutcome got{};
    // The mute node's subscription may not be at the broker yet: until it
    // is, its subject has no responders. Bounded.
    for (int attempt = 0; attempt < 30; ++attempt) {
      calls = 0;
      ASSERT_EQ(a.Link->Request(c.To, "req", [&](TNatsOutcome o) {
        ++calls;
        got = o;
      }), TNatsResult::kOk);
      ASSERT_TRUE(RunUntil([&] { return calls > 0; }));
      if (!(c.To == 3 && got == TNatsOutcome::kNoResponders)) break;
    }
    EXPECT_EQ(got, c.Want) << NatsOutcomeText(got);
    // Nothing more comes for it later, not even past its timeout.
    io_.run_for(1100ms);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(a.Link->pending_requests(), 0u);
  const TNatsLinkCounters k = a.Link->counters();
  EXPECT_GE(k.NoResponders, 1u);
  EXPECT_EQ(k.Timeouts, 1u);
  EXPECT_GE(k.Delivered, 2u);
}

TEST_F(NatsLinkTest, BrokerOutageIsReportedAndTrafficResumes) {
  TNode& a = AddNode(1);
  TNode& b = AddNode(2);
  a.Link->Start();
  b.Link->Start();
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up(); }));
  ASSERT_TRUE(Reaches(a, 2));

  // A request the receiver has not handled yet (this thread has not run)
  // when the broker goes: never reported delivered. The broker, closing
  // its clients one by one, may still answer that nobody listens.
  TNatsOutcome in_flight{};
  int in_flight_calls = 0;
  ASSERT_EQ(a.Link->Request(2, "in-flight", [&](TNatsOutcome o) {
    ++in_flight_calls;
    in_flight = o;
  }), TNatsResult::kOk);
  ASSERT_TRUE(server_.Stop());
  ASSERT_TRUE(RunUntil([&] { return !a.Events.up() && !b.Events.up(); }));
  EXPECT_EQ(in_flight_calls, 1);
  EXPECT_TRUE(in_flight == TNatsOutcome::kLinkDown || in_flight == TNatsOutcome::kNoResponders)
      << NatsOutcomeText(in_flight);

  // Down: refused at once with a code, nothing queued.
  const uint64_t failures = a.Link->counters().Failures;
  EXPECT_EQ(a.Link->Publish(2, "x"), TNatsResult::kLinkDown);
  EXPECT_EQ(a.Link->PublishAll("x"), TNatsResult::kLinkDown);
  bool called = false;
  EXPECT_EQ(a.Link->Request(2, "x", [&](TNatsOutcome) { called = true; }), TNatsResult::kLinkDown);
  EXPECT_EQ(a.Link->counters().Failures, failures + 3);

  ASSERT_TRUE(server_.Restart()) << server_.problem();
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up(); })) << server_.Log();
  EXPECT_EQ(a.Events.States, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(b.Events.States, (std::vector<bool>{true, false, true}));
  EXPECT_GE(a.Link->counters().Reconnects, 1u);
  // The same links carry traffic again.
  ASSERT_TRUE(Reaches(a, 2));
  EXPECT_EQ(a.Link->Publish(2, "after"), TNatsResult::kOk);
  ASSERT_TRUE(RunUntil([&] {
    const auto got = Payloads(b.Events, TNatsSubject::kNode);
    return !got.empty() && got.back() == "after";
  }));
  EXPECT_FALSE(called);
}

TEST_F(NatsLinkTest, ALinkStartedBeforeItsBrokerConnectsLater) {
  const std::string url = server_.Url();
  ASSERT_TRUE(server_.Stop());
  TNode& a = AddNode(1);
  TNode& b = AddNode(2);
  ASSERT_EQ(a.Link->Start(), TNatsResult::kOk);
  ASSERT_EQ(b.Link->Start(), TNatsResult::kOk);
  io_.run_for(300ms);  // a few failed attempts
  EXPECT_TRUE(a.Events.States.empty());
  EXPECT_EQ(a.Link->Publish(2, "early"), TNatsResult::kLinkDown);
  ASSERT_TRUE(server_.Restart()) << server_.problem();
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up(); })) << server_.Log();
  ASSERT_TRUE(Reaches(a, 2));
  ASSERT_TRUE(Reaches(b, 1));
}

TEST_F(NatsLinkTest, StopIsCleanAlsoWithoutABroker) {
  TNode& a = AddNode(1);
  TNode& b = AddNode(2);
  a.Link->Start();
  b.Link->Start();
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up(); }));
  ASSERT_TRUE(Reaches(a, 2));
  bool called = false;
  ASSERT_EQ(a.Link->Request(2, "x", [&](TNatsOutcome) { called = true; }), TNatsResult::kOk);
  b.Link->Publish(1, "late");
  a.Link->Stop();  // with a request pending and a message on its way
  EXPECT_EQ(a.Link->Publish(2, "x"), TNatsResult::kLinkDown);
  EXPECT_EQ(a.Link->Start(), TNatsResult::kFailed);  // a stopped link stays stopped
  const size_t seen = a.Events.Messages.size();
  io_.run_for(300ms);
  EXPECT_FALSE(called);
  EXPECT_EQ(a.Events.Messages.size(), seen);  // no handler after Stop
  ASSERT_TRUE(server_.Stop());
  ASSERT_TRUE(RunUntil([&] { return !b.Events.up(); }));
  b.Link->Stop();  // the broker is gone
  nodes_.clear();
}

TEST_F(NatsLinkTest, AHandlerThatStopsItsLinkGetsNothingMore) {
  TNode& a = AddNode(1);
  TNode& b = AddNode(2);
  a.Link->Start();
  b.Link->Start();
  ASSERT_TRUE(RunUntil([&] { return a.Events.up() && b.Events.up(); }));
  ASSERT_TRUE(Reaches(a, 2));
  b.Events.OnMessage = [&](std::string_view p) {
    if (p == "m") b.Link->Stop();
  };
  // One burst: the messages arrive in the same batch as the first.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Link->Publish(2, "m"), TNatsResult::kOk);
  ASSERT_TRUE(RunUntil([&] { return !Payloads(b.Events, TNatsSubject::kNode).empty(); }));
  io_.run_for(200ms);
  EXPECT_EQ(Payloads(b.Events, TNatsSubject::kNode).size(), 1u);
  // The stopped node's subject has nobody any more.
  bool done = false;
  TNatsOutcome got{};
  ASSERT_EQ(a.Link->Request(2, "r", [&](TNatsOutcome o) {
    done = true;
    got = o;
  }), TNatsResult::kOk);
  ASSERT_TRUE(RunUntil([&] { return done; }));
  EXPECT_EQ(got, TNatsOutcome::kNoResponders);
}

}  // namespace
}  // namespace korvel
