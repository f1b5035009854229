/*
 * Starts a test cluster whose nodes share one PostgreSQL database and one NATS broker, can write
 * accounts and their contact lists before any node runs, and then waits until the nodes agree on
 * account homes. Node ids are 1-based: id i is nodes_[i-1], and Node, HomeOf, NameHomedOn and
 * NodeOfPort all keep that mapping. Start must run first, because it configures and starts the
 * nodes and fills database_ and probes_. LogIn and WaitForHomes treat field 0x0004 of a hello
 * reply as a redirect carrying the home's port.
 */
#include "tests/support/cluster_nodes.h"

#include <thread>

#include "core/u_rendezvous.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "server/contacts/u_tarvo_cl.h"
#include "server/u_tarvo_base.h"
#include "tests/support/pg_user_base.h"

namespace korvel {

using namespace std::chrono_literals;

TClusterNodes::TClusterNodes(int nodes) {
  for (int i = 0; i < nodes; ++i) nodes_.push_back(std::make_unique<TestServer>());
}

namespace {

// Opens the user base directly through the PostgreSQL library, with no server running, and writes
// each account with the shared test password. It stops at the first failure and leaves the reason
// in why.
bool WriteAccounts(TestServer& node, const std::string& conninfo,
                   const std::vector<TClusterNodes::TAccount>& accounts, std::string& why) {
  TTarvoBase base(node.Path("KrvBasePg.so"));
  base.SetPgConnection(conninfo, "", 5000);
  if (!base.Bound() || base.LoadBase(node.Path("TarvoDB")) != 1) {
    why = "the PostgreSQL user base cannot be opened from the test";
    return false;
  }
  for (const TClusterNodes::TAccount& a : accounts) {
    TTarvoUser user;
    user.AccountName = TWideStr::FromUtf8(a.name);
    user.PasswordHash =
        TWideStr::FromUtf8(Base64Encode(PasswordHash(a.name, TClusterNodes::kPassword)));
    user.RegDate = NowUtc();
    user.HideOnlineInSearch = a.hide_online_in_search ? 1 : 0;
    if (base.AddAccount(user) != 0) {
      why = "cannot add " + a.name;
      return false;
    }
    // An account with no list entries gets no stored list record.
    if (a.contacts.empty() && a.unauthorised.empty() && a.privacy.empty()) continue;
    TTarvoCL list(DefaultServerParams());
    // Entries are added in order: authorised contacts, then those with a privacy type, then
    // unauthorised ones. A return of 0 from AddContactIfMissing is treated as failure.
    for (const std::string& c : a.contacts) {
      if (list.AddContactIfMissing(TNewContact{.account = c, .name = c}) == 0) {
        why = a.name + " cannot list " + c;
        return false;
      }
    }
    for (const auto& [c, type] : a.privacy) {
      if (list.AddContactIfMissing(TNewContact{.account = c, .name = c, .privacy = type}) == 0) {
        why = a.name + " cannot list " + c;
        return false;
      }
    }
    for (const std::string& c : a.unauthorised) {
      if (list.AddContactIfMissing(TNewContact{.account = c, .name = c, .not_authorised = true}) == 0) {
        why = a.name + " cannot list " + c;
        return false;
      }
    }
    TTarvoUserCL record = list.StoredRecord(a.name);
    // The stamp of the empty general list: nothing is merged at login.
    TTarvoCL general(DefaultServerParams());
    record.GenCLStamp = TWideStr::FromBytes(general.Hash());
    if (base.UpdateContactList(a.name, record) != 0) {
      why = "cannot store the list of " + a.name;
      return false;
    }
  }
  return true;
}

}  // namespace

bool TClusterNodes::Start(std::string& why, const std::vector<TAccount>& accounts) {
  if (!nats_.Start()) {
    why = "test nats-server: " + nats_.problem();
    return false;
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    TestServer& s = *nodes_[i];
    if (!s.Ready()) {
      why = "test server directory";
      return false;
    }
    s.Set("CurAdminKey", kAdminKey);
    s.Set("StartAdmin", 1);
    // Only node 0 creates the database, which fills database_. The later nodes reuse database_ for
    // their conninfo, so node 0 must be configured first.
    if (i == 0) {
      if (!UsePostgresBase(s, why, &database_)) return false;
    } else {
      s.Set("UserBaseLib", "KrvBasePg.so");
      s.SetIn("PostgreSQL", "ConnInfo", test::SharedPgTestServer().ConnInfo(database_));
    }
    s.SetIn("Cluster", "NodeId", std::to_string(i + 1));
    s.SetIn("Cluster", "NatsUrl", nats_.Url());
  }
  // Accounts are written after node 0's configuration names the database but before any node
  // starts, so each node finds them at startup.
  if (!accounts.empty() &&
      !WriteAccounts(*nodes_[0], test::SharedPgTestServer().ConnInfo(database_), accounts, why)) {
    return false;
  }
  for (auto& s : nodes_) {
    if (!s->Start()) {
      why = "a node did not start: " + s->Output();
      return false;
    }
  }
  std::vector<uint32_t> all;
  // With three nodes this gives {1, 2, 3}.
  for (size_t i = 0; i < nodes_.size(); ++i) all.push_back(static_cast<uint32_t>(i + 1));
  // One account homed on each node, registered through the first: how the
  // test sees that the nodes agree on the homes.
  for (uint32_t id : all) {
    const std::string probe = NameHomedOn(id, "probe");
    if (!Register(1, probe)) {
      why = "registering " + probe + " failed: " + nodes_[0]->Output();
      return false;
    }
    probes_.push_back(probe);
  }
  if (!WaitForHomes(all, 15s)) {
    why = "the nodes did not come to see each other";
    return false;
  }
  return true;
}

uint32_t TClusterNodes::HomeOf(const std::string& account, const std::vector<uint32_t>& live) {
  // The name is lowercased first, so "Probe0" and "probe0" share a home.
  return RendezvousHome(LowerCase(account), live);
}

uint32_t TClusterNodes::HomeOf(const std::string& account) const {
  std::vector<uint32_t> all;
  for (size_t i = 0; i < nodes_.size(); ++i) all.push_back(static_cast<uint32_t>(i + 1));
  return HomeOf(account, all);
}

std::string TClusterNodes::NameHomedOn(uint32_t id, const std::string& prefix) const {
  // Tries prefix0, prefix1 and so on, up to prefix9999. It returns an empty string if none is
  // homed on id, as with an id outside 1..n.
  for (int i = 0; i < 10000; ++i) {
    std::string name = prefix + std::to_string(i);
    if (HomeOf(name) == id) return name;
  }
  return {};
}

bool TClusterNodes::Register(uint32_t via, const std::string& name) {
  TTestClient c;
  if (!c.Connect(Node(via).Port())) return false;
  return c.Register(name, kPassword, name + "@example.org", kAdminKey).Ok();
}

uint32_t TClusterNodes::NodeOfPort(uint16_t port) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->Port() == port) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

uint32_t TClusterNodes::LogIn(TTestClient& c, uint32_t via, const std::string& name) {
  uint16_t port = Node(via).Port();
  // At most four hellos, the first plus three redirects. Each hop reconnects because a redirect
  // names another port.
  for (int hop = 0; hop <= 3; ++hop) {
    c.Close();
    if (!c.Connect(port)) return 0;
    TReply hello = c.Hello(name);
    if (!hello.expected) return 0;
    if (hello.fields.Has(0x0004)) {  // a redirect: host and port of the home
      // Only loopback redirects are followed, since every node listens on 127.0.0.1.
      if (hello.fields.Text(0x0003) != "127.0.0.1") return 0;
      port = static_cast<uint16_t>(hello.fields.U32(0x0004).value_or(0));
      continue;
    }
    if (!hello.Ok()) return 0;
    if (!c.Login(name, kPassword).Ok()) return 0;
    // Returns 0 when the final port belongs to none of the nodes.
    return NodeOfPort(port);
  }
  return 0;
}

bool TClusterNodes::WaitForHomes(const std::vector<uint32_t>& live, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool agreed = true;
    for (uint32_t via : live) {
      for (const std::string& probe : probes_) {
        // The expected home is computed among live only, so a node left out of live is never
        // expected to own a probe.
        const uint32_t home = HomeOf(probe, live);
        TTestClient c;
        // A failed connect ends the wait at once instead of retrying.
        if (!c.Connect(Node(via).Port())) return false;
        TReply hello = c.Hello(probe);
        if (!hello.expected) {
          agreed = false;
          continue;
        }
        const bool redirected = hello.fields.Has(0x0004);
        const uint32_t to = NodeOfPort(static_cast<uint16_t>(hello.fields.U32(0x0004).value_or(0)));
        // The home must answer without a redirect, and every other node must redirect to the home.
        // For example, a probe homed on 2 and asked at node 1 must redirect to node 2's port.
        if (via == home ? redirected : (!redirected || to != home)) agreed = false;
      }
    }
    if (agreed) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace korvel
