// Three nodes as one service, over a real PostgreSQL and a real
// nats-server on loopback: registration and login through any node end on
// the account's home; messages, offline messages, authorisation, file
// transfer signalling and presence pass between users on different nodes;
// a node killed hands its accounts to the others; a broker outage is
// ridden out; the users online and their online marks in searches are
// those of the whole service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/contacts/u_tarvo_cl_rules.h"
#include "tests/support/cluster_nodes.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/tarvo_test_client.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

std::string Message(std::string_view to, uint32_t id, std::string_view data) {
  return TWtldBuilder().Text(0x0001, to).U32(0x0002, id).U32(0x0003, 1).Bytes(0x0004, data).Data();
}

// Sets a client information that takes messages of type 1 and file
// transfer, then activates presence.
void Activate(TTestClient& c) {
  const std::string caps = WordToBytes(static_cast<uint16_t>(TCapability::kMsgType1)) +
                           WordToBytes(static_cast<uint16_t>(TCapability::kFileTransfer));
  TReply own = c.Request(kBexPresence, kPresSetClientInfo,
                         TWtldBuilder().Bytes(0x0001, caps).U16(0x0002, 1).Text(0x0003, "test")
                             .Bytes(0x0004, std::string(8, '\0')),
                         kPresOwnInfo);
  ASSERT_TRUE(own.expected);
  ASSERT_TRUE(c.Send(kBexPresence, kPresActivate));
}

class Cluster : public ::testing::Test {
 protected:
  void StartNodes(const std::vector<TClusterNodes::TAccount>& accounts = {}) {
    std::string why;
    ASSERT_TRUE(nodes_.Start(why, accounts)) << why;
  }
  // Logs in through node via and checks it ended on the account's home.
  void LogIn(TTestClient& c, uint32_t via, const std::string& name, uint32_t expected_home) {
    const uint32_t at = nodes_.LogIn(c, via, name);
    ASSERT_EQ(at, expected_home) << name << " through node " << via;
  }

  TTarvoRun Admin(uint32_t node, std::vector<std::string> rest, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"--port", std::to_string(nodes_.Node(node).AdminPort()),
                                     "--server-dir", nodes_.Node(node).Dir(), "--timeout", "10"};
    args.insert(args.end(), rest.begin(), rest.end());
    return TTarvoProcess::Run(KORVEL_ADMIN_TOOL, args, env);
  }
  // The users online as node via's admin service lists them, each with
  // its node; empty when the list could not be had.
  std::map<std::string, uint32_t> OnlineThrough(uint32_t via) {
    TTarvoRun r = Admin(via, {"users", "--online", "--all-pages", "--json"});
    std::map<std::string, uint32_t> out;
    if (r.exit != 0) return out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("users")) return out;
    for (const auto& u : j["users"]) out[u.value("account", "")] = u.value("node", 0u);
    return out;
  }
  // Whether a search by account, made by viewer logged in at node via,
  // marks the account online. A new login each time: searches count
  // against a connection's details allowance.
  bool SearchShowsOnline(const std::string& viewer, uint32_t via, const std::string& account) {
    TTestClient v;
    if (nodes_.LogIn(v, via, viewer) == 0) return false;
    TReply hit = v.Request(kBexDetails, kDetSearch, TWtldBuilder().Text(0x0001, account), kDetSearchReply);
    return hit.expected && hit.code == 0 && hit.fields.Has(0x0008);
  }

  TClusterNodes nodes_{3};
};

// Polls cond until it holds, at most for timeout: what other nodes write
// behind arrives within seconds, not at a known moment.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

TEST_F(Cluster, EveryNodeSendsEachAccountToItsHome) {
  ASSERT_NO_FATAL_FAILURE(StartNodes());
  // Registered through each node in turn, whatever its home.
  std::vector<std::string> names;
  for (uint32_t home = 1; home <= 3; ++home) {
    names.push_back(nodes_.NameHomedOn(home, "user"));
    ASSERT_TRUE(nodes_.Register(home % 3 + 1, names.back())) << names.back();
  }
  for (const std::string& name : names) {
    for (uint32_t via = 1; via <= 3; ++via) {
      TTestClient c;
      ASSERT_NO_FATAL_FAILURE(LogIn(c, via, name, nodes_.HomeOf(name)));
    }
  }
  // Never two logins of one account: a second login through another node
  // meets the first on the home, which closes the older one.
  {
    TTestClient first, second;
    const uint32_t home = nodes_.HomeOf(names[1]);
    ASSERT_NO_FATAL_FAILURE(LogIn(first, home % 3 + 1, names[1], home));
    ASSERT_NO_FATAL_FAILURE(LogIn(second, (home + 1) % 3 + 1, names[1], home));
    TCloseResult closed = first.ExpectClosed();
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, static_cast<uint16_t>(TDisconnectReason::kNewLogin));
    EXPECT_TRUE(second.Ping(1));
  }
  // A wrong password stays wrong on the home.
  TTestClient c;
  ASSERT_TRUE(c.Connect(nodes_.Node(nodes_.HomeOf(names[0])).Port()));
  ASSERT_TRUE(c.Hello(names[0]).Ok());
  EXPECT_FALSE(c.Login(names[0], "wrong").Ok());
}

TEST_F(Cluster, MessagesAuthorisationAndTransfersCrossNodes) {
  const std::string alice = nodes_.NameHomedOn(1, "alice");
  const std::string bob = nodes_.NameHomedOn(2, "bob");
  const std::string carol = nodes_.NameHomedOn(3, "carol");
  ASSERT_NO_FATAL_FAILURE(StartNodes({{alice, {}}, {bob, {}, {alice}}, {carol, {}}}));
  TTestClient a, b;
  ASSERT_NO_FATAL_FAILURE(LogIn(a, 3, alice, 1));
  ASSERT_NO_FATAL_FAILURE(LogIn(b, 3, bob, 2));
  ASSERT_NO_FATAL_FAILURE(Activate(a));
  ASSERT_NO_FATAL_FAILURE(Activate(b));

  // Messages to a user on another node, in order (within the anti-flood
  // allowance of one window).
  for (uint32_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(a.Send(kBexMessages, kMsgSend, Message(bob, i, "hello " + std::to_string(i)), i));
  }
  for (uint32_t i = 1; i <= 10; ++i) {
    TRecvResult got = b.ReceiveUntil(kBexMessages, kMsgDeliver, 5000ms);
    ASSERT_TRUE(got.Ok()) << "message " << i;
    EXPECT_EQ(got.Fields().Text(0x0001), alice);
    EXPECT_EQ(got.Fields().U32(0x0002), i);
    EXPECT_EQ(got.Fields().Text(0x0004), "hello " + std::to_string(i));
  }

  // An authorisation request crosses the same way.
  ASSERT_TRUE(b.Send(kBexContactList, kClAuthRequest, TWtldBuilder().Text(0x0001, alice).Text(0x0002, "please"), 7));
  TRecvResult req = a.ReceiveUntil(kBexContactList, kClAuthRequest, 5000ms);
  ASSERT_TRUE(req.Ok());
  EXPECT_EQ(req.Fields().Text(0x0001), bob);
  EXPECT_EQ(req.Fields().Text(0x0002), "please");

  // File-transfer signalling.
  ASSERT_TRUE(a.Send(kBexFileTransfer, kFtRequest,
                     TWtldBuilder().Text(0x0001, bob).U64(0x0002, 99).U32(0x0003, 1).U64(0x0004, 10)
                         .Text(0x0005, "f.txt").Text(0x0006, "127.0.0.5").U32(0x0007, 4000),
                     8));
  TRecvResult offer = b.ReceiveUntil(kBexFileTransfer, kFtRequest, 5000ms);
  ASSERT_TRUE(offer.Ok());
  EXPECT_EQ(offer.Fields().Text(0x0001), alice);
  EXPECT_EQ(offer.Fields().U64(0x0002), 99u);

  // To a user who is offline: stored by its home, found at its login.
  ASSERT_TRUE(a.Send(kBexMessages, kMsgSend, Message(carol, 500, "while you were out"), 9));
  std::this_thread::sleep_for(300ms);  // routed and stored before carol asks
  TTestClient c;
  ASSERT_NO_FATAL_FAILURE(LogIn(c, 1, carol, 3));
  bool found = false;
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    ASSERT_TRUE(c.Send(kBexMessages, kMsgOfflineRequest, {}, 0x777));
    for (int i = 0; i < 100; ++i) {
      TRecvResult r = c.Receive();
      if (!r.Ok() || r->Is(kBexMessages, kMsgOfflineEnd)) break;
      if (r->Is(kBexMessages, kMsgDeliver) && r.Fields().Text(0x0004) == "while you were out") found = true;
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(found);
}

TEST_F(Cluster, PresenceCrossesNodes) {
  const std::string alice = nodes_.NameHomedOn(1, "alice");
  const std::string bob = nodes_.NameHomedOn(2, "bob");
  ASSERT_NO_FATAL_FAILURE(StartNodes({{alice, {bob}}, {bob, {alice}}}));
  TTestClient a;
  ASSERT_NO_FATAL_FAILURE(LogIn(a, 1, alice, 1));
  ASSERT_NO_FATAL_FAILURE(Activate(a));

  TTestClient b;
  ASSERT_NO_FATAL_FAILURE(LogIn(b, 1, bob, 2));
  ASSERT_NO_FATAL_FAILURE(Activate(b));
  // Each sees the other online, whoever came first.
  TRecvResult on_a = a.ReceiveUntil(kBexPresence, kPresContactOnline, 5000ms);
  ASSERT_TRUE(on_a.Ok());
  EXPECT_EQ(on_a.Fields().Text(0x0001), bob);
  TRecvResult on_b = b.ReceiveUntil(kBexPresence, kPresContactOnline, 5000ms);
  ASSERT_TRUE(on_b.Ok());
  EXPECT_EQ(on_b.Fields().Text(0x0001), alice);

  // A status change reaches the other node (after any repeat of the
  // first view: the watch's own answer and the activation may both say it).
  ASSERT_TRUE(b.Send(kBexPresence, kPresSetStatus, TWtldBuilder().U32(0x0001, kStatusAway)));
  bool away = false;
  for (int i = 0; i < 5 && !away; ++i) {
    TRecvResult on = a.ReceiveUntil(kBexPresence, kPresContactOnline, 5000ms);
    ASSERT_TRUE(on.Ok());
    away = on.Fields().U32(0x0002) == kStatusAway;
  }
  EXPECT_TRUE(away);

  // Leaving is seen as offline.
  b.Close();
  TRecvResult off = a.ReceiveUntil(kBexPresence, kPresContactOffline, 5000ms);
  ASSERT_TRUE(off.Ok());
  EXPECT_EQ(off.Fields().Text(0x0001), bob);
}

TEST_F(Cluster, KilledNodeHandsItsAccountsOver) {
  const std::string alice = nodes_.NameHomedOn(1, "alice");
  const std::string bob = nodes_.NameHomedOn(2, "bob");
  ASSERT_NO_FATAL_FAILURE(StartNodes({{alice, {bob}}, {bob, {alice}}}));
  TTestClient a, b;
  ASSERT_NO_FATAL_FAILURE(LogIn(a, 1, alice, 1));
  ASSERT_NO_FATAL_FAILURE(Activate(a));
  ASSERT_NO_FATAL_FAILURE(LogIn(b, 1, bob, 2));
  ASSERT_NO_FATAL_FAILURE(Activate(b));
  ASSERT_TRUE(a.ReceiveUntil(kBexPresence, kPresContactOnline, 5000ms).Ok());

  ASSERT_TRUE(nodes_.Node(2).Signal(SIGKILL));
  ASSERT_TRUE(nodes_.Node(2).WaitExit(5000ms));
  // Once its lease expires, bob is offline for alice and homed elsewhere.
  TRecvResult off = a.ReceiveUntil(kBexPresence, kPresContactOffline, 15000ms);
  ASSERT_TRUE(off.Ok());
  EXPECT_EQ(off.Fields().Text(0x0001), bob);
  const uint32_t new_home = TClusterNodes::HomeOf(bob, {1, 3});
  ASSERT_TRUE(nodes_.WaitForHomes({1, 3}, 15000ms));

  // A message sent while bob is away is stored by his new home.
  ASSERT_TRUE(a.Send(kBexMessages, kMsgSend, Message(bob, 1, "after the crash"), 1));
  std::this_thread::sleep_for(300ms);
  TTestClient again;
  ASSERT_NO_FATAL_FAILURE(LogIn(again, 1, bob, new_home));
  ASSERT_NO_FATAL_FAILURE(Activate(again));
  bool found = false;
  ASSERT_TRUE(again.Send(kBexMessages, kMsgOfflineRequest, {}, 0x777));
  for (int i = 0; i < 100; ++i) {
    TRecvResult r = again.Receive();
    if (!r.Ok() || r->Is(kBexMessages, kMsgOfflineEnd)) break;
    if (r->Is(kBexMessages, kMsgDeliver) && r.Fields().Text(0x0004) == "after the crash") found = true;
  }
  EXPECT_TRUE(found);
  // And alice sees him back.
  TRecvResult on = a.ReceiveUntil(kBexPresence, kPresContactOnline, 5000ms);
  ASSERT_TRUE(on.Ok());
  EXPECT_EQ(on.Fields().Text(0x0001), bob);
}

// A node cut off from the database alone (its lease row held by another
// transaction, so its renewals time out) is dropped by the others; on their
// word it closes its logins and sends its users to their new homes, and it
// takes its accounts back once it holds a lease again. The account is never
// logged in on two nodes at once.
TEST_F(Cluster, NodeCutOffFromTheDatabaseSendsItsUsersOn) {
  const std::string carol = nodes_.NameHomedOn(3, "carol");
  ASSERT_NO_FATAL_FAILURE(StartNodes({{carol, {}}}));
  const uint32_t new_home = TClusterNodes::HomeOf(carol, {1, 2});
  TTestClient c;
  ASSERT_NO_FATAL_FAILURE(LogIn(c, 1, carol, 3));

  std::thread locker([&] {
    test::SharedPgTestServer().Psql(nodes_.Database(),
                                    "BEGIN; SELECT 1 FROM krv_nodes WHERE node_id = 3 FOR UPDATE; "
                                    "SELECT pg_sleep(16); COMMIT;");
  });
  struct TJoin {
    std::thread& t;
    ~TJoin() { t.join(); }
  } join{locker};

  // Closed by node 3 once the others have dropped it, before anyone else
  // lets carol in.
  const TCloseResult closed = c.ExpectClosed(15000ms);
  ASSERT_TRUE(closed.closed);
  EXPECT_NE(nodes_.Node(3).Output().find("the other nodes serve this node's accounts"), std::string::npos);
  // Through node 3 too, she is sent to her new home.
  TTestClient moved;
  ASSERT_NO_FATAL_FAILURE(LogIn(moved, 3, carol, new_home));

  // The lease is back: node 3 serves carol again, the new home lets go.
  ASSERT_TRUE(nodes_.WaitForHomes({1, 2, 3}, 30000ms));
  ASSERT_TRUE(moved.ExpectClosed(10000ms).closed);
  for (int i = 0; i < 50 && nodes_.Node(3).Output().find("serves its own accounts again") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(nodes_.Node(3).Output().find("serves its own accounts again"), std::string::npos);
  TTestClient back;
  ASSERT_NO_FATAL_FAILURE(LogIn(back, 2, carol, 3));
}

TEST_F(Cluster, BrokerOutageIsRiddenOut) {
  const std::string alice = nodes_.NameHomedOn(1, "alice");
  const std::string bob = nodes_.NameHomedOn(2, "bob");
  ASSERT_NO_FATAL_FAILURE(StartNodes({{alice, {}}, {bob, {}}}));
  TTestClient a, b;
  ASSERT_NO_FATAL_FAILURE(LogIn(a, 1, alice, 1));
  ASSERT_NO_FATAL_FAILURE(Activate(a));
  ASSERT_NO_FATAL_FAILURE(LogIn(b, 2, bob, 2));
  ASSERT_NO_FATAL_FAILURE(Activate(b));

  ASSERT_TRUE(nodes_.Broker().Stop());
  std::this_thread::sleep_for(500ms);
  // Sent while the broker is away: kept by alice's node, not lost.
  ASSERT_TRUE(a.Send(kBexMessages, kMsgSend, Message(bob, 1, "during the outage"), 1));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(nodes_.Broker().Restart());
  TRecvResult got = b.ReceiveUntil(kBexMessages, kMsgDeliver, 10000ms);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Fields().Text(0x0004), "during the outage");
  // Said once each way.
  const std::string out = nodes_.Node(1).Output();
  EXPECT_NE(out.find("cannot be reached"), std::string::npos) << out;
  for (int i = 0; i < 50 && nodes_.Node(1).Output().find("is reached again") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(nodes_.Node(1).Output().find("is reached again"), std::string::npos);
}

TEST_F(Cluster, AnyNodeAdministersTheServiceAndToolsFollowRedirects) {
  const std::string alice = nodes_.NameHomedOn(2, "alice");
  const std::string bob = nodes_.NameHomedOn(3, "bob");
  ASSERT_NO_FATAL_FAILURE(StartNodes({{alice, {}}, {bob, {}}}));
  auto admin = [&](uint32_t node, std::vector<std::string> rest, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"--port", std::to_string(nodes_.Node(node).AdminPort()), "--server-dir",
                                     nodes_.Node(node).Dir(), "--timeout", "10"};
    args.insert(args.end(), rest.begin(), rest.end());
    return TTarvoProcess::Run(KORVEL_ADMIN_TOOL, args, env);
  };

  // The text client, pointed at node 1, is sent on to each home.
  for (const std::string& name : {alice, bob}) {
    TTarvoRun run = TTarvoProcess::Run(KORVEL_TARVO_TOOL,
                                       {"--server", "127.0.0.1:" + std::to_string(nodes_.Node(1).Port()),
                                        "--account", name, "--timeout", "10", "--verbose", "list"},
                                       {std::string("TARVO_PASSWORD=") + TClusterNodes::kPassword});
    EXPECT_EQ(run.exit, 0) << run.All();
    EXPECT_NE(run.err.find("redirected"), std::string::npos) << run.All();
  }

  // Node 1's status names every node and counts the users of all of them.
  TTestClient a, b;
  ASSERT_NO_FATAL_FAILURE(LogIn(a, 1, alice, 2));
  ASSERT_NO_FATAL_FAILURE(LogIn(b, 1, bob, 3));
  TTarvoRun status;
  for (int i = 0; i < 50; ++i) {  // the others report their counts with their leases
    status = admin(1, {"status"});
    if (status.out.find("Users online: 2") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status.exit, 0) << status.All();
  EXPECT_NE(status.out.find("Users online: 2"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Nodes:"), std::string::npos) << status.out;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(status.out.find("node " + std::to_string(n) + " epoch"), std::string::npos) << status.out;
  }

  // A setting of the service made through node 1 holds on node 3; a port
  // stays each node's own.
  TTarvoRun set = admin(1, {"set", "RegistrationEnabled=off", "MaxMsgDataLen=4000"});
  ASSERT_EQ(set.exit, 0) << set.All();
  bool applied = false;
  for (int i = 0; i < 50 && !applied; ++i) {
    TTarvoRun params = admin(3, {"params"});
    applied = params.out.find("RegistrationEnabled=0") != std::string::npos &&
              params.out.find("MaxMsgDataLen=4000") != std::string::npos;
    if (!applied) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(applied);
  TTestClient reg;
  ASSERT_TRUE(reg.Connect(nodes_.Node(3).Port()));
  TReply hello = reg.RegistrationHello();
  ASSERT_TRUE(hello.expected);
  EXPECT_EQ(hello.fields.U8(0x0005), 0) << "registration is off on node 3 too";

  // Account operations through node 1 hold at the accounts' homes: bob,
  // banned, is refused by node 3; alice logs in at node 2 with the password
  // set through node 1.
  TTarvoRun ban = admin(1, {"user", "ban", bob, "--reason", "testing"});
  ASSERT_EQ(ban.exit, 0) << ban.All();
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    TTestClient again;
    ASSERT_TRUE(again.Connect(nodes_.Node(3).Port()));
    TReply r = again.Hello(bob);
    refused = r.expected && r.code.value_or(0) == 3;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused) << "node 3 knows bob is banned";
  TTarvoRun update = admin(1, {"user", "update", alice, "--password"}, {"KORVEL_NEW_PASSWORD=changed-pw"});
  ASSERT_EQ(update.exit, 0) << update.All();
  bool changed = false;
  for (int i = 0; i < 50 && !changed; ++i) {
    TTestClient again;
    ASSERT_TRUE(again.Connect(nodes_.Node(2).Port()));
    changed = again.Hello(alice).Ok() && again.Login(alice, "changed-pw").Ok();
    if (!changed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(changed) << "node 2 knows alice's new password";
}

TEST_F(Cluster, AnyNodeListsTheUsersOnlineOfTheWholeService) {
  const std::string ann = nodes_.NameHomedOn(1, "ann");
  const std::string ben = nodes_.NameHomedOn(2, "ben");
  const std::string cid = nodes_.NameHomedOn(3, "cid");
  ASSERT_NO_FATAL_FAILURE(StartNodes({{ann, {}}, {ben, {}}, {cid, {}}}));
  TTestClient a, b, c;
  ASSERT_NO_FATAL_FAILURE(LogIn(a, 1, ann, 1));
  ASSERT_NO_FATAL_FAILURE(LogIn(b, 1, ben, 2));
  ASSERT_NO_FATAL_FAILURE(LogIn(c, 1, cid, 3));

  const std::map<std::string, uint32_t> all = {{ann, 1}, {ben, 2}, {cid, 3}};
  for (uint32_t via = 1; via <= 3; ++via) {
    std::map<std::string, uint32_t> seen;
    EXPECT_TRUE(Eventually([&] { return (seen = OnlineThrough(via)) == all; }, 10s))
        << "through node " << via << ": " << testing::PrintToString(seen);
  }
  // The table names the nodes too.
  TTarvoRun table = Admin(2, {"users", "--online"});
  EXPECT_EQ(table.exit, 0) << table.All();
  EXPECT_NE(table.out.find("NODE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(cid), std::string::npos) << table.out;

  // A user who logs off leaves every node's list.
  b.Close();
  const std::map<std::string, uint32_t> without_ben = {{ann, 1}, {cid, 3}};
  for (uint32_t via : {1u, 3u}) {
    std::map<std::string, uint32_t> seen;
    EXPECT_TRUE(Eventually([&] { return (seen = OnlineThrough(via)) == without_ben; }, 10s))
        << "through node " << via << ": " << testing::PrintToString(seen);
  }

  // A killed node's users go once its lease is dead.
  ASSERT_TRUE(nodes_.Node(3).Signal(SIGKILL));
  ASSERT_TRUE(nodes_.Node(3).WaitExit(5000ms));
  const std::map<std::string, uint32_t> only_ann = {{ann, 1}};
  std::map<std::string, uint32_t> seen;
  EXPECT_TRUE(Eventually([&] { return (seen = OnlineThrough(1)) == only_ann; }, 20s))
      << testing::PrintToString(seen);
}

TEST_F(Cluster, SearchMarksUsersOfOtherNodesOnlineByThePresenceRules) {
  const std::string viewer = nodes_.NameHomedOn(1, "viewer");
  // Each rule holds for an account on the viewer's node and for one on
  // another node alike.
  struct TRule {
    const char* what;
    uint32_t status;
    uint8_t privacy;  // the type the account's list gives the viewer; 0: not listed
    bool hidden_in_search;
    bool shown;
  };
  const TRule rules[] = {
      {"online, the viewer not listed", kStatusOnline, kPrivacyNone, false, true},
      {"away, the viewer on the visible list", kStatusAway, kPrivacyVisible, false, true},
      {"invisible, the viewer not listed", kStatusInvisible, kPrivacyNone, false, false},
      // The directory shows no invisible account online, listed or not.
      {"invisible, the viewer on the visible list", kStatusInvisible, kPrivacyVisible, false, false},
      {"online, the viewer on the invisible list", kStatusOnline, kPrivacyInvisible, false, false},
      {"online, the viewer ignored", kStatusOnline, kPrivacyIgnore, false, false},
      {"online, hidden in searches", kStatusOnline, kPrivacyNone, true, false},
  };
  struct TCase {
    const TRule* rule;
    std::string name;
  };
  std::vector<TCase> cases;
  std::vector<TClusterNodes::TAccount> accounts = {{viewer, {}}};
  int n = 0;
  for (const TRule& r : rules) {
    ++n;
    for (uint32_t home : {1u, 2u + n % 2}) {
      cases.push_back({&r, nodes_.NameHomedOn(home, "rule" + std::to_string(n) + "n")});
      TClusterNodes::TAccount a{cases.back().name, {}};
      if (r.privacy != kPrivacyNone) a.privacy = {{viewer, r.privacy}};
      a.hide_online_in_search = r.hidden_in_search;
      accounts.push_back(a);
    }
  }
  ASSERT_NO_FATAL_FAILURE(StartNodes(accounts));
  std::vector<std::unique_ptr<TTestClient>> users;
  for (const TCase& c : cases) {
    users.push_back(std::make_unique<TTestClient>());
    const uint32_t home = nodes_.HomeOf(c.name);
    ASSERT_NO_FATAL_FAILURE(LogIn(*users.back(), home, c.name, home));
    // Searches know an account online once it has activated presence.
    ASSERT_NO_FATAL_FAILURE(Activate(*users.back()));
    if (c.rule->status != kStatusOnline) {
      ASSERT_TRUE(users.back()->Send(kBexPresence, kPresSetStatus,
                                     TWtldBuilder().U32(0x0001, c.rule->status)));
    }
  }
  // Node 1 knows them all before any mark is judged.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::map<std::string, uint32_t> seen = OnlineThrough(1);
        for (const TCase& c : cases) {
          if (seen.count(c.name) == 0) return false;
        }
        return true;
      },
      10s));
  for (const TCase& c : cases) {
    EXPECT_TRUE(Eventually([&] { return SearchShowsOnline(viewer, 1, c.name) == c.rule->shown; }, 10s))
        << c.rule->what << " (" << c.name << " on node " << nodes_.HomeOf(c.name) << ")";
  }
  // Logged off on another node: no longer online, once node 1 has read it.
  const TCase& remote = cases[1];
  ASSERT_NE(nodes_.HomeOf(remote.name), 1u);
  ASSERT_TRUE(SearchShowsOnline(viewer, 1, remote.name));
  users[1]->Close();
  EXPECT_TRUE(Eventually([&] { return !SearchShowsOnline(viewer, 1, remote.name); }, 10s));
}

}  // namespace
}  // namespace korvel
