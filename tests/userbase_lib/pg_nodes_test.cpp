// Several nodes sharing one PostgreSQL user base: each node is its own copy
// of the library (loaded from its own file, so each has its own state, as
// in its own process) with its own node id, all against one database.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/u_rendezvous.h"
#include "core/u_tarvo_const.h"
#include "server/u_tarvo_base.h"
#include "tests/userbase_lib/base_lib.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::W;

// nodes_ and running_ are indexed by id - 1, so node ids run from 1 to kMaxNodes.
constexpr int kMaxNodes = 3;

// The library with its node exports.
struct TNodeLib : test::TBaseLib {
  // Null until OpenNode resolves them from the loaded module.
  decltype(&::SetNodeIdentity) SetNodeIdentity = nullptr;
  decltype(&::GetAccountHome) GetAccountHome = nullptr;
  decltype(&::GetClusterNodes) GetClusterNodes = nullptr;
  decltype(&::GetMembershipVersion) GetMembershipVersion = nullptr;
  decltype(&::SetNodeOnline) SetNodeOnline = nullptr;
  decltype(&::NodeLeaseLost) NodeLeaseLost = nullptr;
  decltype(&::NoteSession) NoteSession = nullptr;
  decltype(&::NoteSessionEnd) NoteSessionEnd = nullptr;
  decltype(&::GetServiceSessions) GetServiceSessions = nullptr;
  decltype(&::GetSessionPresence) GetSessionPresence = nullptr;

  // Opens the library first, then resolves each node export. A missing name sets the result to
  // false and is appended to why, but every lookup still runs, so why lists all the names that are
  // missing.
  bool OpenNode(const std::string& path, std::string& why) {
    if (!Open(path, why)) return false;
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      // fn is a reference to the member pointer, so the reference is stripped to get the
      // function-pointer type that the dlsym result is cast to.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(module, name));
      if (fn == nullptr) {
        ok = false;
        why += std::string(" ") + name;
      }
    };
    get(SetNodeIdentity, "SetNodeIdentity");
    get(GetAccountHome, "GetAccountHome");
    get(GetClusterNodes, "GetClusterNodes");
    get(GetMembershipVersion, "GetMembershipVersion");
    get(SetNodeOnline, "SetNodeOnline");
    get(NodeLeaseLost, "NodeLeaseLost");
    get(NoteSession, "NoteSession");
    get(NoteSessionEnd, "NoteSessionEnd");
    get(GetServiceSessions, "GetServiceSessions");
    get(GetSessionPresence, "GetSessionPresence");
    return ok;
  }
};

std::string HostOf(uint32_t id) { return "127.0.0." + std::to_string(id); }
uint32_t PlainPortOf(uint32_t id) { return 40000 + id; }

// TLS port 41000 + id and web port 42000 + id; the membership test checks each of these as seen
// from every node.
TNodeIdentity IdentityOf(uint32_t id) {
  TNodeIdentity n;
  n.NodeId = id;
  const std::u16string host = Utf8ToUtf16(HostOf(id));
  std::copy(host.begin(), host.end(), n.Host);
  n.PortPlain = PlainPortOf(id);
  n.PortTls = 41000 + id;
  n.PortWeb = 42000 + id;
  n.PortWebTls = 0;  // not offered
  return n;
}

// Reads Host up to its first NUL.
std::string Host(const TNodeIdentity& n) { return Utf16ToUtf8(std::u16string_view(n.Host)); }

class PgNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TPgTestServer& pg = test::SharedPgTestServer();
    ASSERT_TRUE(pg.running()) << pg.problem();
    // Static, so each test in this process gets its own database, named by pid and counter.
    static int next = 0;
    db_ = "krvnodes_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    ASSERT_TRUE(pg.CreateDatabase(db_));
    for (uint32_t id = 1; id <= kMaxNodes; ++id) {
      // A separate file for each node, because dlopen of a path that is already loaded returns the
      // same module, and the nodes would then share one state.
      const std::string copy = dir_ / ("KrvBasePg-node" + std::to_string(id) + ".so");
      std::filesystem::copy_file(KORVEL_BASEPG_LIB, copy);
      std::string why;
      ASSERT_TRUE(nodes_[id - 1].OpenNode(copy, why)) << why;
    }
  }
  void TearDown() override {
    // A base is freed only if its export was resolved. DROP DATABASE ... WITH (FORCE) ends any
    // connections still open to the database, so the drop cannot be blocked by them.
    for (TNodeLib& n : nodes_) {
      if (n.FreeUserBase != nullptr) n.FreeUserBase();
      n.Close();
    }
    test::SharedPgTestServer().Psql("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  // 1-based: N(1) is nodes_[0].
  TNodeLib& N(uint32_t id) { return nodes_[id - 1]; }
  test::TPgTestServer& Pg() { return test::SharedPgTestServer(); }

  // Sets the node's identity (the first time) and loads its base.
  void Start(uint32_t id) {
    const std::u16string conninfo = Utf8ToUtf16(Pg().ConnInfo(db_));
    N(id).SetPgConnection(conninfo.c_str(), u"", 2000);
    const TNodeIdentity self = IdentityOf(id);
    uint16_t res = 77;
    N(id).SetNodeIdentity(&self, &res);
    ASSERT_EQ(res, 0);
    N(id).LoadUserBase(u"", &res);
    ASSERT_EQ(res, 1);
    running_[id - 1] = true;
  }
  // After this the node is no longer ticked by WaitFor nor asked by AllSee.
  void Stop(uint32_t id) {
    N(id).FreeUserBase();
    running_[id - 1] = false;
  }

  // GetClusterNodes returns the count of nodes, which may exceed the 8 slots given; the min keeps
  // the vector to the entries that were actually filled.
  std::vector<TNodeInfo> Nodes(uint32_t id) {
    std::vector<TNodeInfo> out(8);
    out.resize(std::min<uint32_t>(N(id).GetClusterNodes(out.data(), 8), 8));
    return out;
  }
  // Kept in the order GetClusterNodes lists them; AllSee compares the result with an exact vector,
  // so the order counts as well as the members.
  std::vector<uint32_t> Ids(uint32_t id) {
    std::vector<uint32_t> ids;
    for (const TNodeInfo& n : Nodes(id)) ids.push_back(n.NodeId);
    return ids;
  }
  // The returned pointer points into store, so it is valid only until store is next assigned; the
  // caller owns store to keep the entries alive after this returns.
  const TNodeInfo* Find(uint32_t at, uint32_t id, std::vector<TNodeInfo>& store) {
    store = Nodes(at);
    for (const TNodeInfo& n : store) {
      if (n.NodeId == id) return &n;
    }
    return nullptr;
  }

  // Polls (ticking every running node, as hosts do) until pred holds;
  // bounded, so a fault fails the test instead of hanging it.
  bool WaitFor(const std::function<bool()>& pred, int seconds = 15) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (uint32_t id = 1; id <= kMaxNodes; ++id) {
        if (running_[id - 1]) N(id).TickUserBase();
      }
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return pred();
  }
  // Only running nodes are asked; a stopped node's list is not compared.
  bool AllSee(std::vector<uint32_t> ids) {
    return WaitFor([&] {
      for (uint32_t id = 1; id <= kMaxNodes; ++id) {
        if (running_[id - 1] && Ids(id) != ids) return false;
      }
      return true;
    });
  }

  // Returns 0 on failure; 0 is never a valid node id (SetNodeIdentity refuses it with 6).
  uint32_t HomeAt(uint32_t at, std::u16string_view name) {
    TNodeInfo home;
    uint16_t res = 77;
    const std::u16string n(name);
    N(at).GetAccountHome(n.c_str(), &home, &res);
    EXPECT_EQ(res, 0);
    return res == 0 ? home.NodeId : 0;
  }

  // A name (prefix + number) that `ids` home on `home`.
  static std::u16string NameHomedOn(uint32_t home, std::vector<uint32_t> ids,
                                    const std::string& prefix, int skip = 0) {
    // Unbounded: it tries prefix0, prefix1 and so on until a match. With skip = 1 it returns the
    // second matching name, which gives a second distinct account on the same home.
    for (int i = 0;; ++i) {
      const std::string name = prefix + std::to_string(i);
      // Because of the &&, skip is decremented only when the home matches, so skip counts matching
      // names only.
      if (RendezvousHome(name, ids) == home && skip-- == 0) return Utf8ToUtf16(name);
    }
  }

  // With the default empty nick, the account is added without one.
  void Add(uint32_t at, std::u16string_view name, std::u16string_view nick = u"") {
    TTarvoUser u = MakeUser(name);
    u.Nick = W(nick);
    uint16_t res = 77;
    N(at).AddAccount(&u, &res);
    ASSERT_EQ(res, 0);
  }

  // A login noted at node id: the account, its status and its contacts
  // of a privacy type other than 0.
  void Note(uint32_t id, std::u16string_view account, uint32_t status,
            const std::vector<std::pair<std::u16string, uint8_t>>& privacy = {}) {
    // Fixed login time, address, client name and version 0..7; the session listing in the logins
    // test checks exactly these values.
    TSessionInfo info;
    std::copy(account.begin(), account.end(), info.Account);
    info.Status = status;
    info.LoginTime = 46000.5;
    std::copy_n(u"127.0.0.9", 9, info.Address);
    std::copy_n(u"tester", 6, info.ClientName);
    info.HasClientVersion = true;
    for (uint8_t i = 0; i < 8; ++i) info.ClientVersion[i] = i;
    // These point into the strings of privacy, which outlive the NoteSession call because privacy
    // is an argument of this function.
    std::vector<const char16_t*> names;
    std::vector<uint8_t> types;
    for (const auto& [name, type] : privacy) {
      names.push_back(name.c_str());
      types.push_back(type);
    }
    N(id).NoteSession(&info, names.data(), types.data(), static_cast<uint32_t>(names.size()));
  }
  // What node at knows of account's login elsewhere, as viewer sees it:
  // {node, status, privacy}, or node 0 when it knows none.
  struct TSeen {
    // Node 0 stands for "no login known elsewhere".
    uint32_t node = 0, status = 0;
    uint8_t privacy = 0;
    bool operator==(const TSeen&) const = default;
  };
  TSeen Seen(uint32_t at, const std::u16string& account, const std::u16string& viewer) {
    TSeen s;
    // When the call returns false, the fields it may have set are discarded and an all-zero TSeen
    // is returned.
    if (!N(at).GetSessionPresence(account.c_str(), viewer.c_str(), &s.status, &s.privacy, &s.node)) {
      return {};
    }
    return s;
  }
  std::vector<TSessionInfo> Sessions(uint32_t at) {
    std::vector<TSessionInfo> out(16);
    // Holds at most 16 entries; the vector is shrunk to the count that the call returns.
    out.resize(N(at).GetServiceSessions(0, out.data(), 16));
    return out;
  }
  int64_t RowsOf(uint32_t node) {
    std::string out;
    // Counts rows straight in the database; psql prints the count followed by a newline, which
    // atoll stops at.
    Pg().Psql(db_, "SELECT count(*) FROM krv_sessions WHERE node_id = " + std::to_string(node), &out);
    return std::atoll(out.c_str());
  }

  test::TScratchDir dir_;
  std::string db_;
  std::array<TNodeLib, kMaxNodes> nodes_;
  // All false until Start (or a test) marks a node running.
  std::array<bool, kMaxNodes> running_{};
};

// Node 1 only checks the validation of identities and is never loaded. Node 2 is loaded without an
// identity and acts as a single base.
TEST_F(PgNodesTest, AnIdentityIsCheckedAndWithoutOneTheBaseRunsAlone) {
  struct Case {
    const char* what;
    uint32_t id;
    const char16_t* host;
    uint16_t res;
  };
  const Case cases[] = {
      {"node id 0", 0, u"127.0.0.1", 6},
      {"empty host", 1, u"", 6},
      {"valid", 1, u"127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    TNodeIdentity n;
    n.NodeId = c.id;
    // Copies the host without its terminator; an empty host copies nothing.
    std::copy_n(c.host, std::char_traits<char16_t>::length(c.host), n.Host);
    uint16_t res = 77;
    N(1).SetNodeIdentity(&n, &res);
    EXPECT_EQ(res, c.res) << c.what;
  }

  // Node 2 has no identity: no membership, no redirect, no lease.
  const std::u16string conninfo = Utf8ToUtf16(Pg().ConnInfo(db_));
  N(2).SetPgConnection(conninfo.c_str(), u"", 2000);
  uint16_t res = 77;
  N(2).LoadUserBase(u"", &res);
  ASSERT_EQ(res, 1);
  running_[1] = true;
  TNodeInfo home;
  N(2).GetAccountHome(u"alice", &home, &res);
  // Without an identity there is no home to give, so the call answers 3.
  EXPECT_EQ(res, 3);
  EXPECT_EQ(N(2).GetClusterNodes(nullptr, 0), 0u);
  EXPECT_EQ(N(2).GetMembershipVersion(), 0u);
  EXPECT_FALSE(N(2).NodeLeaseLost());
  Add(2, u"alice");
  TTarvoAuth auth;
  N(2).GetAccountAuth(u"alice", &auth, &res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(auth.RedirectOnHello, 0);
  // Once loaded, an identity comes too late.
  const TNodeIdentity late = IdentityOf(2);
  N(2).SetNodeIdentity(&late, &res);
  EXPECT_EQ(res, 3);
}

TEST_F(PgNodesTest, NodesSeeEachOtherAndAgreeOnHomes) {
  for (uint32_t id = 1; id <= 3; ++id) Start(id);
  ASSERT_TRUE(AllSee({1, 2, 3}));
  for (uint32_t at = 1; at <= 3; ++at) {
    const std::vector<TNodeInfo> nodes = Nodes(at);
    ASSERT_EQ(nodes.size(), 3u);
    for (const TNodeInfo& n : nodes) {
      SCOPED_TRACE("node " + std::to_string(n.NodeId) + " seen by " + std::to_string(at));
      // Epoch 1 is each node's first join into this new database.
      EXPECT_EQ(n.Epoch, 1u);
      EXPECT_EQ(Host(n), HostOf(n.NodeId));
      EXPECT_EQ(n.PortPlain, PlainPortOf(n.NodeId));
      EXPECT_EQ(n.PortTls, 41000 + n.NodeId);
      EXPECT_EQ(n.PortWeb, 42000 + n.NodeId);
      EXPECT_EQ(n.PortWebTls, 0u);
      EXPECT_EQ(n.Self, n.NodeId == at);
      EXPECT_GE(n.LeaseAgeMs, 0);
      EXPECT_LT(n.LeaseAgeMs, 60000);  // an age, not a clock reading
    }
    EXPECT_GE(N(at).GetMembershipVersion(), 1u);
  }

  const std::vector<uint32_t> all = {1, 2, 3};
  std::array<int, 4> per_node{};
  // per_node is indexed by node id, so slot 0 is unused. With 300 names and 3 nodes an even split
  // is 100 each; requiring more than 50 only checks that no node is starved.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "user" + std::to_string(i);
    const uint32_t expected = RendezvousHome(name, all);
    ++per_node[expected];
    for (uint32_t at = 1; at <= 3; ++at) {
      TNodeInfo home;
      uint16_t res = 77;
      // Upper case: the home is of the lower-cased name.
      const std::u16string upper = Utf8ToUtf16("USER" + std::to_string(i));
      N(at).GetAccountHome(upper.c_str(), &home, &res);
      ASSERT_EQ(res, 0);
      EXPECT_EQ(home.NodeId, expected) << name << " at " << at;
      EXPECT_EQ(home.Self, expected == at);
      EXPECT_EQ(Host(home), HostOf(expected));
    }
  }
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_GT(per_node[id], 50) << id;

  // The online count travels with the lease.
  N(2).SetNodeOnline(17);
  std::vector<TNodeInfo> store;
  EXPECT_TRUE(WaitFor([&] {
    const TNodeInfo* n = Find(1, 2, store);
    return n != nullptr && n->Online == 17;
  }));
}

TEST_F(PgNodesTest, AccountsAreFoundAndRedirectedThroughAnyNode) {
  for (uint32_t id = 1; id <= 3; ++id) Start(id);
  ASSERT_TRUE(AllSee({1, 2, 3}));
  // Registered through node 1 only: the others have never loaded them.
  for (int i = 0; i < 30; ++i) {
    Add(1, Utf8ToUtf16("user" + std::to_string(i)), u"nick" + Utf8ToUtf16(std::to_string(i)));
  }
  const std::vector<uint32_t> all = {1, 2, 3};
  for (int i = 0; i < 30; ++i) {
    const std::string name = "user" + std::to_string(i);
    const std::u16string wname = Utf8ToUtf16(name);
    const uint32_t home = RendezvousHome(name, all);
    for (uint32_t at = 1; at <= 3; ++at) {
      SCOPED_TRACE(name + " at node " + std::to_string(at));
      TTarvoAuth auth;
      uint16_t res = 77;
      N(at).GetAccountAuth(wname.c_str(), &auth, &res);
      ASSERT_EQ(res, 0);
      // The home node answers without a redirect. Every other node redirects the hello to the
      // home's host and plain port, and never redirects on login.
      if (home == at) {
        EXPECT_EQ(auth.RedirectOnHello, 0);
        EXPECT_TRUE(auth.HelloRedirectHost.empty());
      } else {
        EXPECT_EQ(auth.RedirectOnHello, 1);
        EXPECT_EQ(auth.HelloRedirectHost.ToUtf8(), HostOf(home));
        EXPECT_EQ(auth.HelloRedirectPort, PlainPortOf(home));
      }
      EXPECT_EQ(auth.RedirectOnLogin, 0);
      TTarvoUser user;
      N(at).GetAccountData(wname.c_str(), &user, &res);
      ASSERT_EQ(res, 0);
      EXPECT_EQ(user.Nick.ToUtf8(), "nick" + std::to_string(i));
    }
  }

  // A miss is remembered briefly, never for good.
  TTarvoAuth auth;
  uint16_t res = 77;
  N(2).GetAccountAuth(u"latecomer", &auth, &res);
  // 4 means no such account. The retry loop below shows that this miss stops hiding the account
  // once it is added through node 1.
  EXPECT_EQ(res, 4);
  Add(1, u"latecomer");
  EXPECT_TRUE(WaitFor([&] {
    N(2).GetAccountAuth(u"latecomer", &auth, &res);
    return res == 0;
  }));
  // Through another node the name stays taken.
  const TTarvoUser again = MakeUser(u"LateComer");
  N(3).AddAccount(&again, &res);
  // "LateComer" differs from "latecomer" only in case, yet node 3 refuses it with 5, so names
  // taken through another node are compared case-insensitively.
  EXPECT_EQ(res, 5);
}

TEST_F(PgNodesTest, ACleanStopHandsOverAtOnceAndARejoinTakesANewEpoch) {
  Start(1);
  Start(2);
  ASSERT_TRUE(AllSee({1, 2}));
  const uint64_t before = N(1).GetMembershipVersion();
  // A name that homes on node 2 while nodes 1 and 2 are members; it must move to node 1 when node
  // 2 stops and return to node 2 when it rejoins.
  const std::u16string name = NameHomedOn(2, {1, 2}, "user");
  EXPECT_EQ(HomeAt(1, name), 2u);

  Stop(2);
  ASSERT_TRUE(AllSee({1}));
  EXPECT_NE(N(1).GetMembershipVersion(), before);
  EXPECT_EQ(HomeAt(1, name), 1u);

  const uint64_t alone = N(1).GetMembershipVersion();
  Start(2);
  ASSERT_TRUE(AllSee({1, 2}));
  EXPECT_NE(N(1).GetMembershipVersion(), alone);
  for (uint32_t at : {1u, 2u}) {
    std::vector<TNodeInfo> store;
    const TNodeInfo* n = Find(at, 2, store);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Epoch, 2u) << "seen by " << at;
    // This second Find reassigns store, so n is not used after it.
    EXPECT_EQ(Find(at, 1, store)->Epoch, 1u);
  }
  EXPECT_EQ(HomeAt(1, name), 2u);
}

// Node 3's renewals are held up by a lock on its lease row: the others drop
// it once its lease is 5 s old and home its accounts among themselves; it
// says its lease is lost, and joins again with a new epoch once it can.
TEST_F(PgNodesTest, ANodeThatStopsRenewingIsDroppedAndRejoinsWithANewEpoch) {
  for (uint32_t id = 1; id <= 3; ++id) Start(id);
  ASSERT_TRUE(AllSee({1, 2, 3}));
  // new_home is where the name lands once node 3 is gone; node 3 is still its home before the
  // lock.
  const std::u16string name = NameHomedOn(3, {1, 2, 3}, "user");
  const uint32_t new_home = RendezvousHome(Utf16ToUtf8(name), std::vector<uint32_t>{1, 2});
  Add(1, name);
  EXPECT_FALSE(N(3).NodeLeaseLost());

  // The row lock lasts 9 s, longer than the 5 s lease age after which the others drop node 3, and
  // the 20 s bound of WaitFor covers both.
  std::thread locker([&] {
    Pg().Psql(db_,
              "BEGIN; SELECT 1 FROM krv_nodes WHERE node_id = 3 FOR UPDATE; "
              "SELECT pg_sleep(9); COMMIT;");
  });
  // Each observation is taken the moment it first holds: node 3 comes back
  // once the lock goes.
  const uint32_t other = new_home == 1 ? 2 : 1;
  bool dropped = false, lost = false, self_live = false;
  uint32_t home_at_1 = 0, home_at_2 = 0;
  TTarvoAuth auth;
  uint16_t res = 77;
  // dropped is captured only on the first pass where both remaining nodes list {1, 2}. lost is
  // kept once seen through the ||, because both states end as soon as node 3 renews again.
  WaitFor(
      [&] {
        if (!dropped && Ids(1) == std::vector<uint32_t>{1, 2} &&
            Ids(2) == std::vector<uint32_t>{1, 2}) {
          dropped = true;
          home_at_1 = HomeAt(1, name);
          home_at_2 = HomeAt(2, name);
          N(other).GetAccountAuth(name.c_str(), &auth, &res);
          // Node 3 itself still counts itself live meanwhile.
          const std::vector<uint32_t> own = Ids(3);
          self_live = std::find(own.begin(), own.end(), 3u) != own.end();
        }
        lost = lost || N(3).NodeLeaseLost();
        return dropped && lost;
      },
      20);
  locker.join();
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(lost);
  EXPECT_TRUE(self_live);
  EXPECT_EQ(home_at_1, new_home);
  EXPECT_EQ(home_at_2, new_home);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(auth.RedirectOnHello, 1);
  EXPECT_EQ(auth.HelloRedirectHost.ToUtf8(), HostOf(new_home));

  ASSERT_TRUE(AllSee({1, 2, 3}));
  EXPECT_TRUE(WaitFor([&] { return !N(3).NodeLeaseLost(); }));
  std::vector<TNodeInfo> store;
  for (uint32_t at = 1; at <= 3; ++at) {
    const TNodeInfo* n = Find(at, 3, store);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Epoch, 2u) << "seen by " << at;
  }
  // After the rejoin, node 3 is again a member, so the name homes on it once more.
  EXPECT_EQ(HomeAt(1, name), 3u);
}

// After an outage of the database every lease in it is old: the node that
// reaches it first must not take itself for the only one left. Node 1 gets
// the database back two seconds before the others do.
TEST_F(PgNodesTest, AfterAnOutageTheOthersHaveALeaseTimeToRenew) {
  for (uint32_t id = 1; id <= 3; ++id) Start(id);
  ASSERT_TRUE(AllSee({1, 2, 3}));
  // The two locks end 2 s apart: node 1's row at 7 s, and nodes 2 and 3 at 9 s.
  std::thread first([&] {
    Pg().Psql(db_, "BEGIN; SELECT 1 FROM krv_nodes WHERE node_id = 1 FOR UPDATE; SELECT pg_sleep(7); COMMIT;");
  });
  std::thread others([&] {
    Pg().Psql(db_, "BEGIN; SELECT 1 FROM krv_nodes WHERE node_id IN (2, 3) FOR UPDATE; "
                   "SELECT pg_sleep(9); COMMIT;");
  });
  // Keeps the shortest list any node showed over 13 s, which covers both locks. Only the length is
  // compared, so any drop replaces it.
  std::vector<uint32_t> smallest = {1, 2, 3};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(13);
  while (std::chrono::steady_clock::now() < end) {
    for (uint32_t id = 1; id <= 3; ++id) {
      N(id).TickUserBase();
      const std::vector<uint32_t> seen = Ids(id);
      if (seen.size() < smallest.size()) smallest = seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  first.join();
  others.join();
  EXPECT_EQ(smallest, (std::vector<uint32_t>{1, 2, 3}));
  // Everyone renewed again, each under a new epoch.
  ASSERT_TRUE(AllSee({1, 2, 3}));
  std::vector<TNodeInfo> store;
  for (uint32_t id = 1; id <= 3; ++id) {
    EXPECT_TRUE(WaitFor([&] {
      const TNodeInfo* n = Find(1, id, store);
      return n != nullptr && n->Epoch == 2;
    })) << "node " << id;
  }
}

// What the old home wrote before it left is what the new home serves: the
// account, its contact list, its stored messages and authorisations, and a
// deletion.
TEST_F(PgNodesTest, AnAccountMovingHomeIsReadAgain) {
  Start(1);
  Start(2);
  ASSERT_TRUE(AllSee({1, 2}));
  const std::u16string mover = NameHomedOn(2, {1, 2}, "mover");
  // skip 1 gives a second name homed on node 2, distinct from mover.
  const std::u16string gone = NameHomedOn(2, {1, 2}, "mover", 1);
  Add(2, mover, u"before");
  Add(2, gone);
  // Node 1 has read both (a miss each) and keeps them.
  TTarvoUser user;
  uint16_t res = 77;
  N(1).GetAccountData(mover.c_str(), &user, &res);
  ASSERT_EQ(res, 0);
  N(1).GetAccountData(gone.c_str(), &user, &res);
  ASSERT_EQ(res, 0);

  // Their home changes them.
  TTarvoUser changed = MakeUser(mover);
  changed.Nick = W(u"after");
  N(2).UpdAccountData(mover.c_str(), &changed, &res);
  ASSERT_EQ(res, 0);
  TTarvoUserCL cl;
  cl.AccountName = W(mover);
  cl.CLData = W(u"contacts");
  N(2).UpdAccountCL(mover.c_str(), &cl, &res);
  ASSERT_EQ(res, 0);
  TTarvoOfflineMsgs msgs;
  msgs.AccountName = W(mover);
  msgs.MsgCount = 1;
  msgs.Data = W(u"hello");
  N(2).UpdAccountOffMsgs(mover.c_str(), &msgs, &res);
  ASSERT_EQ(res, 0);
  msgs.Data = W(u"may I?");
  N(2).UpdAccountOffAuth(mover.c_str(), &msgs, &res);
  ASSERT_EQ(res, 0);
  N(2).DelAccount(gone.c_str(), &res);
  ASSERT_EQ(res, 0);

  Stop(2);
  ASSERT_TRUE(AllSee({1}));
  // An extra tick of node 1 after it sees itself alone, before the moved account is read.
  N(1).TickUserBase();
  N(1).GetAccountData(mover.c_str(), &user, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(user.Nick.view(), u"after");
  TTarvoUserCL got_cl;
  N(1).GetAccountCL(mover.c_str(), &got_cl, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got_cl.CLData.view(), u"contacts");
  TTarvoOfflineMsgs got;
  N(1).GetAccountOffMsgs(mover.c_str(), &got, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got.Data.view(), u"hello");
  N(1).GetAccountOffAuth(mover.c_str(), &got, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got.Data.view(), u"may I?");
  N(1).GetAccountData(gone.c_str(), &user, &res);
  // The deletion by the old home holds even though node 1 had read the account before it was
  // deleted.
  EXPECT_EQ(res, 4);
  uint32_t count = 0;
  N(1).GetAccountsCount(&count, &res);
  // 1 because gone was deleted and only mover remains.
  EXPECT_EQ(count, 1u);
}

// The server's binding reaches the node exports of the library.
TEST_F(PgNodesTest, TheServerBindingCarriesTheNodeExports) {
  // A separate copy again, so the binding loads its own instance of the library, not one of the
  // fixture's nodes.
  const std::string copy = dir_ / "KrvBasePg-binding.so";
  std::filesystem::copy_file(KORVEL_BASEPG_LIB, copy);
  TTarvoBase base(copy);
  ASSERT_TRUE(base.Bound());
  ASSERT_TRUE(base.OffersNodes());
  base.SetPgConnection(Pg().ConnInfo(db_), "", 2000);
  EXPECT_EQ(base.SetNodeIdentity(IdentityOf(3)), 0);
  ASSERT_EQ(base.LoadBase(""), 1);
  const std::vector<TNodeInfo> nodes = base.ClusterNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].NodeId, 3u);
  EXPECT_TRUE(nodes[0].Self);
  TNodeInfo home;
  EXPECT_EQ(base.AccountHome("Alice", home), 0);
  EXPECT_EQ(home.NodeId, 3u);
  // Version 1 for a node that has joined alone.
  EXPECT_EQ(base.MembershipVersion(), 1u);
  EXPECT_FALSE(base.LeaseLost());
  base.SetNodeOnline(5);
  EXPECT_TRUE(WaitFor([&] {
    const auto n = base.ClusterNodes();
    return n.size() == 1 && n[0].Online == 5;
  }));
}

TEST_F(PgNodesTest, LoginsOfOneNodeReachTheOthersWithWhatPresenceNeeds) {
  Start(1);
  Start(2);
  ASSERT_TRUE(AllSee({1, 2}));
  Note(1, u"alice", kStatusInvisible, {{u"viewer", 1}, {u"blocked", 2}});
  ASSERT_TRUE(WaitFor([&] { return Seen(2, u"alice", u"viewer").node == 1; }));
  // The viewer's node evaluates the presence rule with these.
  struct TCase {
    const char16_t* viewer;
    TSeen seen;
  };
  // The privacy type comes from the contacts given to Note; a viewer not in that list gets 0. The
  // status is passed unchanged even when it is invisible.
  const TCase cases[] = {
      {u"viewer", {1, kStatusInvisible, 1}},
      {u"blocked", {1, kStatusInvisible, 2}},
      {u"stranger", {1, kStatusInvisible, 0}},
  };
  for (const TCase& c : cases) {
    const TSeen got = Seen(2, u"alice", c.viewer);
    EXPECT_EQ(got, c.seen) << Utf16ToUtf8(c.viewer) << ": node " << got.node << " status "
                           << got.status << " privacy " << int{got.privacy};
  }
  // A node reads only the others' logins.
  EXPECT_EQ(Seen(1, u"alice", u"viewer").node, 0u);
  // Node 2 lists the one login that node 1 noted, with every field that Note set.
  const std::vector<TSessionInfo> listed = Sessions(2);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::u16string(listed[0].Account), u"alice");
  EXPECT_EQ(listed[0].NodeId, 1u);
  EXPECT_EQ(std::u16string(listed[0].Address), u"127.0.0.9");
  EXPECT_EQ(std::u16string(listed[0].ClientName), u"tester");
  EXPECT_DOUBLE_EQ(listed[0].LoginTime, 46000.5);
  ASSERT_TRUE(listed[0].HasClientVersion);
  EXPECT_EQ(listed[0].ClientVersion[7], 7);

  // A change replaces the whole row; a log-off removes it.
  Note(1, u"alice", kStatusOnline);
  // A new Note without privacy contacts drops the earlier types, so the viewer now gets 0.
  EXPECT_TRUE(WaitFor([&] { return Seen(2, u"alice", u"viewer") == TSeen{1, kStatusOnline, 0}; }));
  N(1).NoteSessionEnd(u"alice");
  EXPECT_TRUE(WaitFor([&] { return Seen(2, u"alice", u"viewer").node == 0; }));
  // The row is removed from the database as well, not only from what node 2 sees.
  EXPECT_TRUE(WaitFor([&] { return RowsOf(1) == 0; }));

  // A node that stops takes its logins with it.
  Note(1, u"bob", kStatusOnline);
  ASSERT_TRUE(WaitFor([&] { return Seen(2, u"bob", u"x").node == 1; }));
  Stop(1);
  EXPECT_TRUE(WaitFor([&] { return Seen(2, u"bob", u"x").node == 0; }));
  // Stop leaves no row for node 1 behind.
  EXPECT_EQ(RowsOf(1), 0);
}

TEST_F(PgNodesTest, RowsOfDeadLeasesAndEarlierProcessesAreIgnoredAndRemoved) {
  // Node 2 first, so that the tables exist.
  Start(2);
  // Left by an earlier process of node 1 (under the epoch its next join
  // takes: the database is new), and by a node 9 that is gone.
  ASSERT_EQ(Pg().Psql(db_,
                      "INSERT INTO krv_sessions VALUES"
                      " (1, 1, 'ghost1', 0, '', 0, '', '', ''),"
                      " (9, 1, 'ghost9', 0, '', 0, '', '', '');"
                      "INSERT INTO krv_session_versions VALUES (1, 1, 5), (9, 1, 5)"),
            0);
  // The insert went through: node 9's stray row is there before node 1 joins.
  ASSERT_EQ(RowsOf(9), 1);
  Start(1);
  ASSERT_TRUE(AllSee({1, 2}));
  Note(1, u"alice", kStatusOnline);
  ASSERT_TRUE(WaitFor([&] { return Seen(2, u"alice", u"x").node == 1; }));
  // Neither stray row is served, and node 2 lists only alice, while node 1's own row count is just
  // alice's.
  EXPECT_EQ(Seen(2, u"ghost1", u"x").node, 0u);
  EXPECT_EQ(Seen(2, u"ghost9", u"x").node, 0u);
  EXPECT_EQ(Sessions(2).size(), 1u);
  EXPECT_EQ(RowsOf(1), 1);
  // A membership change makes the live nodes sweep.
  Start(3);
  ASSERT_TRUE(AllSee({1, 2, 3}));
  // Node 9's row is removed only once node 3's join changes the membership.
  EXPECT_TRUE(WaitFor([&] { return RowsOf(9) == 0; }));
  EXPECT_EQ(Seen(3, u"alice", u"x").node, 1u);
}

TEST_F(PgNodesTest, SearchesSeeTheOnlineUsersOfOtherNodes) {
  Start(1);
  Add(1, u"alice", u"searchme");
  Start(2);
  ASSERT_TRUE(AllSee({1, 2}));
  // Counts the replies SearchUsers yields for the nick with OnlineOnly set, calling it until it
  // returns false.
  auto online_hits = [&](uint32_t at) {
    TSearchRequest req;
    req.Nick = W(u"searchme");
    req.OnlineOnly = 1;
    uint32_t cursor = 0, total = 0, returned = 0;
    TSearchReply reply;
    int hits = 0;
    while (N(at).SearchUsers(&cursor, &total, &reply, &req, &returned)) ++hits;
    return hits;
  };
  EXPECT_EQ(online_hits(2), 0);
  Note(1, u"alice", kStatusOnline);
  EXPECT_TRUE(WaitFor([&] { return online_hits(2) == 1; }));
  // Invisible is not online to a search.
  Note(1, u"alice", kStatusInvisible);
  EXPECT_TRUE(WaitFor([&] { return online_hits(2) == 0; }));
  // Away counts as online for a search, unlike invisible.
  Note(1, u"alice", kStatusAway);
  EXPECT_TRUE(WaitFor([&] { return online_hits(2) == 1; }));
  N(1).NoteSessionEnd(u"alice");
  EXPECT_TRUE(WaitFor([&] { return online_hits(2) == 0; }));
}

TEST_F(PgNodesTest, WithoutAnIdentityNoLoginIsKept) {
  const std::u16string conninfo = Utf8ToUtf16(Pg().ConnInfo(db_));
  N(1).SetPgConnection(conninfo.c_str(), u"", 2000);
  uint16_t res = 77;
  N(1).LoadUserBase(u"", &res);
  ASSERT_EQ(res, 1);
  running_[0] = true;
  Note(1, u"alice", kStatusOnline);
  N(1).NoteSessionEnd(u"bob");
  EXPECT_EQ(Sessions(1).size(), 0u);
  EXPECT_EQ(Seen(1, u"alice", u"x").node, 0u);
  // Given a few rounds' time, still nothing was written.
  WaitFor([] { return false; }, 2);
  // Node id 0 is what a base without an identity would have; the count of all rows below checks
  // that nothing was written under any id.
  EXPECT_EQ(RowsOf(0), 0);
  std::string all;
  Pg().Psql(db_, "SELECT count(*) FROM krv_sessions", &all);
  EXPECT_EQ(std::atoll(all.c_str()), 0) << all;
}

}  // namespace
}  // namespace korvel
