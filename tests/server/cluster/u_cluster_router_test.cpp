// Two routers joined by a bus that loses, repeats and reorders batches on
// purpose: every message still reaches its recipient's home exactly once,
// requests for accounts homed here stay here, and what was kept for a node
// that is gone goes to the account's new home.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/u_rendezvous.h"
#include "server/cluster/u_cluster_router.h"

namespace korvel {
namespace {

TNodeInfo Node(uint32_t id, uint32_t epoch, bool self) {
  TNodeInfo n;
  n.NodeId = id;
  n.Epoch = epoch;
  n.Self = self;
  return n;
}

// A name homed on node id among ids.
std::string HomedOn(uint32_t id, const std::vector<uint32_t>& ids) {
  for (int i = 0;; ++i) {
    std::string name = "user" + std::to_string(i);
    if (RendezvousHome(name, ids) == id) return name;
  }
}

struct TNet;

struct TEnd : TNodeBus, TRouterHost {
  TEnd(TNet& net, uint32_t id) : net(net), id(id) {}
  bool SendToNode(uint32_t node, std::string_view batch) override;
  bool SendToAll(std::string_view) override { return true; }
  void CarryOut(const TRouteRequest& req) override {
    if (req.Env.Kind == TRouteKind::kMessage) carried.push_back(std::get<TCommonMsg>(req.Payload).Data);
  }
  bool CurrentPresence(const std::string&, const std::string&, TPresencePush&) override { return false; }
  void RemoteSubjectGone(const std::string&) override {}

  TNet& net;
  uint32_t id;
  TClusterView view;
  std::unique_ptr<TClusterRouter> router;
  std::vector<std::string> carried;
};

// Batches in flight; the test decides what is lost, repeated or delayed.
struct TNet {
  struct TBatch {
    uint32_t to;
    std::string bytes;
  };
  std::deque<TBatch> in_flight;
  std::deque<std::function<void()>> scheduled;
  std::map<uint32_t, TEnd*> ends;
  bool up = true;

  void Pump() {
    for (int rounds = 0; rounds < 1000 && (!scheduled.empty() || !in_flight.empty()); ++rounds) {
      while (!scheduled.empty()) {
        auto f = std::move(scheduled.front());
        scheduled.pop_front();
        f();
      }
      std::deque<TBatch> now = std::move(in_flight);
      in_flight.clear();
      for (TBatch& b : now) {
        if (auto it = ends.find(b.to); it != ends.end()) it->second->router->OnBatch(b.bytes);
      }
    }
  }
};

bool TEnd::SendToNode(uint32_t node, std::string_view batch) {
  if (!net.up) return false;
  net.in_flight.push_back({node, std::string(batch)});
  return true;
}

class Router : public ::testing::Test {
 protected:
  void Join(TEnd& e, const std::vector<TNodeInfo>& nodes, uint64_t version) {
    std::vector<TNodeInfo> v = nodes;
    for (TNodeInfo& n : v) n.Self = n.NodeId == e.id;
    e.view.Reset(e.id, v, version);
  }
  void SetUp() override {
    for (TEnd* e : {&a_, &b_, &c_}) {
      net_.ends[e->id] = e;
      e->router = std::make_unique<TClusterRouter>(e->view, *e, *e,
                                                   [this](std::function<void()> f) { net_.scheduled.push_back(std::move(f)); });
      Join(*e, {Node(1, 1, false), Node(2, 1, false), Node(3, 1, false)}, 1);
    }
  }
  bool Send(TEnd& from, const std::string& to, const std::string& data) {
    TCommonMsg m;
    m.Sender = "x";
    m.Recipient = to;
    m.Data = data;
    return from.router->Forward(to, TRouteKind::kMessage, m);
  }

  TNet net_;
  TEnd a_{net_, 1}, b_{net_, 2}, c_{net_, 3};
};

TEST_F(Router, AccountsHomedHereAreNotForwarded) {
  const std::string here = HomedOn(1, {1, 2, 3});
  EXPECT_FALSE(Send(a_, here, "local"));
  net_.Pump();
  EXPECT_TRUE(b_.carried.empty() && c_.carried.empty());
}

TEST_F(Router, LostRepeatedAndReorderedBatchesDeliverEachMessageOnce) {
  const std::string bob = HomedOn(2, {1, 2, 3});
  // Batch 1 (m1, m2) is lost, batch 2 (m3) arrives twice, batch 3 (m4)
  // overtakes it.
  ASSERT_TRUE(Send(a_, bob, "m1"));
  ASSERT_TRUE(Send(a_, bob, "m2"));
  net_.scheduled.front()();
  net_.scheduled.pop_front();
  net_.in_flight.clear();
  ASSERT_TRUE(Send(a_, bob, "m3"));
  net_.scheduled.front()();
  net_.scheduled.pop_front();
  const auto second = net_.in_flight.back();
  ASSERT_TRUE(Send(a_, bob, "m4"));
  net_.scheduled.front()();
  net_.scheduled.pop_front();
  std::swap(net_.in_flight.front(), net_.in_flight.back());
  net_.in_flight.push_back(second);
  net_.Pump();
  EXPECT_EQ(b_.carried, (std::vector<std::string>{"m4", "m3"}));
  EXPECT_EQ(b_.router->Counters().duplicates, 1u);
  EXPECT_EQ(a_.router->Counters().kept, 4u) << "nothing below the gap is acknowledged yet";

  // No acknowledgement for two seconds: sent again under the same numbers;
  // only the lost ones are carried out.
  a_.router->Tick(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  net_.Pump();
  EXPECT_EQ(b_.carried, (std::vector<std::string>{"m4", "m3", "m1", "m2"}));
  EXPECT_EQ(a_.router->Counters().kept, 0u);
}

TEST_F(Router, ABusDownKeepsMessagesUntilTheLinkIsBack) {
  const std::string bob = HomedOn(2, {1, 2, 3});
  net_.up = false;
  ASSERT_TRUE(Send(a_, bob, "while down"));
  net_.Pump();
  EXPECT_TRUE(b_.carried.empty());
  net_.up = true;
  a_.router->LinkRestored();
  net_.Pump();
  EXPECT_EQ(b_.carried, (std::vector<std::string>{"while down"}));
}

TEST_F(Router, WhatWasKeptForANodeThatIsGoneGoesToTheNewHome) {
  const std::string bob = HomedOn(2, {1, 2, 3});
  net_.up = false;  // node 2 never answers
  ASSERT_TRUE(Send(a_, bob, "for bob"));
  net_.Pump();
  net_.up = true;
  // Node 2's lease expires: bob moves to his second choice.
  const uint32_t new_home = RendezvousHome(bob, std::vector<uint32_t>{1, 3});
  Join(a_, {Node(1, 1, false), Node(3, 1, false)}, 2);
  Join(c_, {Node(1, 1, false), Node(3, 1, false)}, 2);
  a_.router->MembershipChanged();
  net_.Pump();
  if (new_home == 1) {
    EXPECT_TRUE(c_.carried.empty());
    EXPECT_EQ(a_.router->Counters().resent, 1u);
  } else {
    EXPECT_EQ(c_.carried, (std::vector<std::string>{"for bob"}));
  }
  EXPECT_TRUE(b_.carried.empty());
}

TEST_F(Router, ANodeThatJoinsAgainIsNumberedAfresh) {
  const std::string bob = HomedOn(2, {1, 2, 3});
  ASSERT_TRUE(Send(a_, bob, "before"));
  net_.Pump();
  // Node 2 restarts: a new epoch and no memory of node 1's numbers.
  b_.router = std::make_unique<TClusterRouter>(b_.view, b_, b_,
                                               [this](std::function<void()> f) { net_.scheduled.push_back(std::move(f)); });
  Join(a_, {Node(1, 1, false), Node(2, 2, false), Node(3, 1, false)}, 2);
  Join(b_, {Node(1, 1, false), Node(2, 2, false), Node(3, 1, false)}, 2);
  a_.router->MembershipChanged();
  ASSERT_TRUE(Send(a_, bob, "after"));
  net_.Pump();
  EXPECT_EQ(b_.carried, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(a_.router->Counters().kept, 0u) << "the new life acknowledges from 1";
}

}  // namespace
}  // namespace korvel
