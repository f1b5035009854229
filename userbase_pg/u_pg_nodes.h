// The membership of the nodes sharing one PostgreSQL user base: each node
// holds a lease row in krv_nodes, renewed every second; a lease not renewed
// for kLeaseTimeout is dead. A node that joins takes the previous epoch of
// its id plus one, so everyone can tell a returning node from one that never
// left.
//
// A thread of its own, on a connection of its own, does every round trip
// (the host's protocol thread never waits for the membership). Each round
// it renews its lease, reads the live set (heartbeat within kLeaseTimeout of
// the database's now(), so no two machines' clocks are compared) and
// publishes an immutable snapshot, sorted by node id, that the host picks up
// under a mutex.
//
// While the database is away the last snapshot is kept as it is: a node
// that dropped the others on its own clock would make itself the home of
// every account while they go on serving theirs. The price: a node that
// dies during an outage is noticed when the database is back. This node
// always counts itself live while it runs. When the database returns after
// an outage, every lease in it is old, and the node that reaches it first
// would see itself alone: for one lease time after an outage a node keeps
// the nodes of its last snapshot that have not renewed yet, so that only a
// node that stays silent while the database answers is dropped.
//
// Lease loss: when this node's own renewals have failed for kLeaseTimeout
// (or another process took its row with a newer epoch), the others have
// given its accounts new homes, so lease_lost() turns true and the host
// stops serving until the node has joined again (with a new epoch, which
// it does by itself as soon as the database answers).
//
// At a clean stop the lease row is expired, not deleted (the epoch must go
// on growing), so the others take over at their next renewal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/u_node_types.h"
#include "userbase_pg/u_pg_conn.h"

namespace korvel {

// What one renewal round saw: the live nodes by id, and the round's
// version, which changes only with the set of ids or an epoch.
struct TNodeSnapshot {
  using TClock = std::chrono::steady_clock;
  struct TNode {
    TNodeInfo info;
    // When its lease was last renewed, by the local monotonic clock (the
    // database's age of the lease taken off the time of the read).
    TClock::time_point renewed;
  };
  std::vector<TNode> nodes;  // sorted by node id
  std::vector<uint32_t> ids;  // the same order, for the rendezvous hash
  uint64_t version = 0;
  uint32_t self = 0;          // this node's id
  uint32_t self_epoch = 0;

  // The position of a node id in nodes, or -1.
  int IndexOf(uint32_t id) const;
};

class TPgNodes {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRenewEvery{1000};
  static constexpr std::chrono::milliseconds kLeaseTimeout{5000};
  // Rounds failing for this long are an outage, after which the others are
  // given a lease time to renew before they are dropped.
  static constexpr std::chrono::milliseconds kOutageAfter{2000};

  TPgNodes(std::string conninfo, std::string password, uint32_t statement_timeout_ms,
           const TNodeIdentity& self);
  TPgNodes(const TPgNodes&) = delete;
  TPgNodes& operator=(const TPgNodes&) = delete;
  // Expires the lease (bounded by the connection and statement timeouts)
  // and stops the thread.
  ~TPgNodes();

  // Starts the thread and waits (bounded by the connection and statement
  // timeouts) for its first round, so that a host that loads the base finds
  // the membership there. False when that round could not join; the thread
  // goes on trying.
  bool Start();

  // The latest snapshot; null until the first successful join.
  std::shared_ptr<const TNodeSnapshot> snapshot() const;
  // Cheap test for a new snapshot version (no lock).
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // True while the lease is lost: the host stops serving until this turns
  // false again (a new join).
  bool lease_lost() const;
  // When the last successful renewal (or join) was sent; the epoch of the
  // clock when never.
  TClock::time_point last_renewed() const;
  void set_online(uint32_t online) { online_.store(online, std::memory_order_relaxed); }
  const TNodeIdentity& self() const { return self_; }

 private:
  void Run();
  void Round(TClock::time_point now);
  bool Join();
  bool Renew();
  bool ReadLive(TClock::time_point now, std::vector<TNodeSnapshot::TNode>& out);
  // Publishes nodes with our own entry as we know it; bumps the version
  // when the ids or epochs differ from the last snapshot.
  void Publish(std::vector<TNodeSnapshot::TNode> nodes);
  // Adds the nodes of the last snapshot that nodes lacks (after an outage).
  void KeepAbsent(std::vector<TNodeSnapshot::TNode>& nodes) const;
  void Expire();
  TNodeSnapshot::TNode SelfNode() const;

  TPgConn conn_;
  const TNodeIdentity self_;
  std::string host_utf8_;
  std::atomic<uint32_t> online_{0};
  std::atomic<bool> lost_{false};
  std::atomic<uint64_t> version_{0};
  // last_renewed() as a count of the clock's ticks, read by the host too.
  std::atomic<int64_t> renewed_ns_{0};

  // The thread's own state.
  bool joined_ = false;
  uint32_t epoch_ = 0;
  TClock::time_point failing_since_{};  // the epoch of the clock: not failing
  TClock::time_point grace_until_{};

  mutable std::mutex mu_;  // snapshot_, stop_, rounds_
  std::condition_variable cv_;
  std::shared_ptr<const TNodeSnapshot> snapshot_;
  bool stop_ = false;
  uint64_t rounds_ = 0;
  std::thread thread_;
};

}  // namespace korvel
