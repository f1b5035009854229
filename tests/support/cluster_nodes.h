// Several real KorvelSrv32 nodes as one service for an integration test:
// one database of the test PostgreSQL, one test nats-server, and n servers
// on loopback with NodeId 1..n. Accounts are homed as the servers home
// them (the same rendezvous hash), so a test knows every home in advance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/nats_test_server.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {

class TClusterNodes {
 public:
  static constexpr char kAdminKey[] = "cluster-admin-key";
  static constexpr char kPassword[] = "pw";

  // An account written into the database before the nodes start, with the
  // accounts its list holds: authorised contacts, and contacts that have
  // not authorised it yet.
  struct TAccount {
    std::string name;
    std::vector<std::string> contacts;
    std::vector<std::string> unauthorised = {};
    // Authorised contacts with a privacy type other than 0.
    std::vector<std::pair<std::string, uint8_t>> privacy = {};
    bool hide_online_in_search = false;
  };

  explicit TClusterNodes(int nodes);
  // PostgreSQL, the broker and every node started (after the accounts are
  // written), and every node seeing all of them live; false with why
  // otherwise.
  bool Start(std::string& why, const std::vector<TAccount>& accounts = {});

  TestServer& Node(uint32_t id) { return *nodes_.at(id - 1); }
  test::TNatsTestServer& Broker() { return nats_; }
  const std::string& Database() const { return database_; }
  int Size() const { return static_cast<int>(nodes_.size()); }

  // The home node id of an account among these live node ids.
  static uint32_t HomeOf(const std::string& account, const std::vector<uint32_t>& live);
  uint32_t HomeOf(const std::string& account) const;
  // A fresh name homed on node id (among all nodes), starting with prefix.
  std::string NameHomedOn(uint32_t id, const std::string& prefix) const;

  // Registers through the given node.
  bool Register(uint32_t via, const std::string& name);
  // Hello at node via, following redirects (at most 3), then login: the
  // node id the client ended on, 0 on failure.
  uint32_t LogIn(TTestClient& c, uint32_t via, const std::string& name);
  // Waits until every node of live redirects the probe accounts as the
  // live set homes them.
  bool WaitForHomes(const std::vector<uint32_t>& live, std::chrono::milliseconds timeout);

 private:
  uint32_t NodeOfPort(uint16_t port) const;

  std::vector<std::unique_ptr<TestServer>> nodes_;
  test::TNatsTestServer nats_;
  std::string database_;
  std::vector<std::string> probes_;
};

}  // namespace korvel
