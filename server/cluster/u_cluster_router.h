// TClusterRouter: the requests of this node for accounts homed on other
// nodes, and theirs for ours, over the broker.
//
// Outgoing requests to one node are gathered during a turn of the event
// loop and leave as one broker message (a batch): at a hundred thousand
// routed messages a second, one publish per message would cost more than
// the messages themselves.
//
// Core NATS delivers at most once, so messages and authorisation requests
// (what a user would miss) carry a sequence number per destination and
// stay with the sender until the receiver acknowledges them: the receiver
// carries each number out once, in whatever order it arrives, and
// acknowledges the highest number below which it has everything, once per
// batch. What is not acknowledged within a few seconds is sent again with
// the same number (a broker that lost it, a node that subscribed late);
// what is kept for a node whose lease expires goes to the account's new
// home. Everything else (acknowledgements, notifications, presence) is of
// the moment and is not numbered.
//
// Presence: a watch of an account homed elsewhere (a contact in a
// logged-in list) is registered with that home, which pushes the
// account's presence as each watcher may see it; the pushes of one turn
// leave in the same batch.
//
// Everything runs on the server's thread; the broker's own threads only
// hand batches over (TNatsLink).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/cluster/u_cluster_view.h"
#include "server/cluster/u_route_wire.h"

namespace korvel {

// How the router reaches the other nodes (the broker link in the server;
// a direct hand-over in tests). Sends never block; false: not sent.
class TNodeBus {
 public:
  virtual bool SendToNode(uint32_t node, std::string_view batch) = 0;
  virtual bool SendToAll(std::string_view batch) = 0;

 protected:
  ~TNodeBus() = default;
};

// What the router asks of this node.
class TRouterHost {
 public:
  // A request from another node for accounts served here.
  virtual void CarryOut(const TRouteRequest& req) = 0;
  // The presence of watched (homed here) as watcher may see it now, pushed
  // to the watcher's node; false when watched is not logged in here.
  virtual bool CurrentPresence(const std::string& watched_key, const std::string& watcher_key,
                               TPresencePush& push) = 0;
  // Watched (homed on a node that is gone) is offline for the local watchers.
  virtual void RemoteSubjectGone(const std::string& watched_key) = 0;

 protected:
  ~TRouterHost() = default;
};

struct TRouterCounters {
  uint64_t sent = 0;         // requests handed to the bus
  uint64_t received = 0;     // requests carried out here
  uint64_t duplicates = 0;   // numbered requests that came again, not carried out twice
  uint64_t resent = 0;       // kept requests sent again (no acknowledgement, or a new home)
  uint64_t given_up = 0;     // kept requests dropped because too many were waiting: lost
  uint64_t lost = 0;         // numbers this node passed over after waiting too long
  uint64_t dropped = 0;      // batches the bus refused (their kept requests are sent again)
  uint64_t bad = 0;          // broker messages that did not decode
  uint64_t kept = 0;         // unacknowledged requests held now
};

// One log line of the counters ("router: sent N, received N, ..."), written
// when the node stops so that a run can count what the broker lost.
std::string RouterCountersText(const TRouterCounters& c);

class TClusterRouter {
 public:
  // schedule: runs a function once at the end of the current turn of the
  // event loop (asio::post in the server).
  TClusterRouter(const TClusterView& view, TNodeBus& bus, TRouterHost& host,
                 std::function<void(std::function<void()>)> schedule);

  // The request concerns the account with this key: when it is homed on
  // another node, it is queued for that node and true is returned; false
  // when it is served here (or while a request from another node is being
  // carried out: that one is this node's to finish). The payload is copied
  // only when it leaves: a request served here costs one hash.
  template <class P>
  bool Forward(const std::string& key, TRouteKind kind, const P& payload) {
    const uint32_t home = ElsewhereHome(key);
    if (home == 0) return false;
    TRouteRequest req;
    req.Env.Kind = kind;
    req.Payload = payload;
    Queue(home, req, Keeps(kind) ? &key : nullptr);
    return true;
  }
  // The node homing key when that is another node and no request of
  // another node is being carried out; 0 otherwise.
  uint32_t ElsewhereHome(const std::string& key) const;
  // A request for every node (the broadcast, ban and parameter changes).
  void ToAll(TRouteKind kind, TRoutePayload payload);

  // ---- presence ----
  // A local watcher starts or stops listing an account homed elsewhere.
  void Watch(const std::string& watched_key, const std::string& watcher_key);
  void Unwatch(const std::string& watched_key, const std::string& watcher_key);
  // Remote watchers of a local subject, for the subject's changes.
  bool HasRemoteWatchers(const std::string& subject_key) const;
  // Pushes what each remote watcher of subject may see now (gone: offline,
  // the subject is logging off).
  void PushPresence(const std::string& subject_key, bool gone = false);
  // Asks the home of watched for its presence as watcher sees it.
  void AskPresence(const std::string& watched_key, const std::string& watcher_key);

  // A batch from the broker.
  void OnBatch(std::string_view batch);
  // The live nodes changed (the view is already new).
  void MembershipChanged();
  // The broker link is back after an outage: watches are registered again
  // and kept requests sent again.
  void LinkRestored();
  // Once a second: kept requests unacknowledged for too long are sent again.
  void Tick(std::chrono::steady_clock::time_point now);

  TRouterCounters Counters() const;
  bool CarryingOut() const { return carrying_out_; }

 private:
  struct TKept {
    uint64_t seq;
    std::string key;  // the account it is for, to find its new home
    TRouteRequest req;
  };
  struct TOutNode {
    uint32_t epoch = 0;  // of the destination when its numbering began
    uint64_t next_seq = 1;
    std::string batch;
    std::deque<TKept> kept;  // unacknowledged, by sequence
    std::chrono::steady_clock::time_point last_progress{};  // sent, or acknowledged
  };
  struct TInNode {
    uint32_t epoch = 0;
    uint64_t next_seq = 1;            // everything below has been carried out
    std::set<uint64_t> ahead;         // carried out above a gap
  };

  void Queue(uint32_t node, TRouteRequest& req, const std::string* keep_key);
  // Sends a node's kept requests again, as they were numbered.
  void Retransmit(uint32_t node, TOutNode& out);
  void Append(TOutNode& out, const TRouteRequest& req);
  void ScheduleFlush();
  void Flush();
  void Acknowledged(uint32_t node, uint64_t seq);
  void CarryOutOne(const TRouteRequest& req);
  void RemoteWatch(uint32_t node, const TWatchPair& pair, bool on);
  void SendWatchesTo(uint32_t node, const std::vector<TWatchPair>& pairs, TRouteKind kind);
  static bool Keeps(TRouteKind kind);
  // Sends kept requests to their accounts' homes now.
  void Resend(std::deque<TKept>& kept);

  const TClusterView& view_;
  TNodeBus& bus_;
  TRouterHost& host_;
  std::function<void(std::function<void()>)> schedule_;
  bool flush_scheduled_ = false;
  bool carrying_out_ = false;
  TRouterCounters counters_;
  std::map<uint32_t, TOutNode> out_;
  std::map<uint32_t, TInNode> in_;
  std::string all_batch_;
  uint64_t all_seq_ = 1;

  // Watches this node holds on accounts homed elsewhere: watched key ->
  // (home it was registered with, local watchers).
  struct TRemoteWatched {
    uint32_t home = 0;
    std::vector<std::string> watchers;
  };
  std::unordered_map<std::string, TRemoteWatched> watching_;
  // Watches other nodes hold on accounts homed here: subject key ->
  // (node, watcher key).
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, std::string>>> watched_by_;
  // Pushes gathered per destination during one turn.
  std::map<uint32_t, TRoutePushes> pushes_;
};

}  // namespace korvel
