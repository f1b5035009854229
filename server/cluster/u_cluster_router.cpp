#include "server/cluster/u_cluster_router.h"

#include <algorithm>
#include <cstring>

namespace korvel {

std::string RouterCountersText(const TRouterCounters& c) {
  return "router: sent " + std::to_string(c.sent) + ", received " + std::to_string(c.received) +
         ", duplicates " + std::to_string(c.duplicates) + ", resent " + std::to_string(c.resent) +
         ", given up " + std::to_string(c.given_up) + ", lost " + std::to_string(c.lost) + ", dropped " +
         std::to_string(c.dropped) + ", undecodable " + std::to_string(c.bad) + ", unacknowledged " +
         std::to_string(c.kept);
}

namespace {

// At most this many unacknowledged messages are kept per node; beyond it
// the oldest are given up (and counted).
constexpr size_t kMaxKeptPerNode = 100000;
// A batch is sent early once it grows past this, so that one busy turn
// does not build a broker message larger than the broker takes (1 MiB).
constexpr size_t kBatchFlushBytes = 256 * 1024;

void PutU32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}

uint32_t GetU32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

}  // namespace

TClusterRouter::TClusterRouter(const TClusterView& view, TNodeBus& bus, TRouterHost& host,
                               std::function<void(std::function<void()>)> schedule)
    : view_(view), bus_(bus), host_(host), schedule_(std::move(schedule)) {}

bool TClusterRouter::Keeps(TRouteKind kind) {
  // What a user would miss if it were lost: a message or an authorisation
  // (both are stored for an account that is offline). Acknowledgements,
  // notifications and presence are of the moment.
  return kind == TRouteKind::kMessage || kind == TRouteKind::kAuth;
}

uint32_t TClusterRouter::ElsewhereHome(const std::string& key) const {
  if (carrying_out_) return 0;
  const TNodeInfo* home = view_.Home(key);
  return home == nullptr || home->Self ? 0 : home->NodeId;
}

void TClusterRouter::ToAll(TRouteKind kind, TRoutePayload payload) {
  TRouteRequest req;
  req.Env.Kind = kind;
  req.Env.OriginNode = view_.SelfId();
  const TNodeInfo* self = view_.Node(view_.SelfId());
  req.Env.OriginEpoch = self ? self->Epoch : 0;
  req.Env.Sequence = 0;  // not counted: every node takes it, the sender included
  req.Payload = std::move(payload);
  std::string one;
  if (AppendRouteRequest(one, req) != TRouteWireError::kOk) return;
  PutU32(all_batch_, static_cast<uint32_t>(one.size()));
  all_batch_ += one;
  ++counters_.sent;
  ScheduleFlush();
}

void TClusterRouter::Queue(uint32_t node, TRouteRequest& req, const std::string* keep_key) {
  auto [it, fresh] = out_.try_emplace(node);
  TOutNode& out = it->second;
  if (fresh) {
    const TNodeInfo* dest = view_.Node(node);
    out.epoch = dest ? dest->Epoch : 0;
    out.last_progress = std::chrono::steady_clock::now();
  }
  req.Env.OriginNode = view_.SelfId();
  const TNodeInfo* self = view_.Node(view_.SelfId());
  req.Env.OriginEpoch = self ? self->Epoch : 0;
  req.Env.Sequence = keep_key != nullptr ? out.next_seq++ : 0;
  Append(out, req);
  if (keep_key != nullptr) {
    if (out.kept.size() >= kMaxKeptPerNode) {
      out.kept.pop_front();
      ++counters_.given_up;
    }
    out.kept.push_back(TKept{req.Env.Sequence, *keep_key, req});
  }
  if (out.batch.size() >= kBatchFlushBytes) {
    if (!bus_.SendToNode(node, out.batch)) ++counters_.dropped;
    out.batch.clear();
  }
  ScheduleFlush();
}

void TClusterRouter::Append(TOutNode& out, const TRouteRequest& req) {
  const size_t at = out.batch.size();
  PutU32(out.batch, 0);
  if (AppendRouteRequest(out.batch, req) != TRouteWireError::kOk) {
    out.batch.resize(at);
    ++counters_.dropped;
    return;
  }
  const uint32_t len = static_cast<uint32_t>(out.batch.size() - at - 4);
  std::string len_bytes;
  PutU32(len_bytes, len);
  std::memcpy(out.batch.data() + at, len_bytes.data(), 4);
  ++counters_.sent;
}

void TClusterRouter::ScheduleFlush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  schedule_([this] { Flush(); });
}

void TClusterRouter::Flush() {
  flush_scheduled_ = false;
  for (auto& [node, pushes] : pushes_) {
    if (pushes.Pushes.empty()) continue;
    TRouteRequest req;
    req.Env.Kind = TRouteKind::kPresencePush;
    req.Payload = std::move(pushes);
    TOutNode& out = out_[node];
    req.Env.OriginNode = view_.SelfId();
    const TNodeInfo* self = view_.Node(view_.SelfId());
    req.Env.OriginEpoch = self ? self->Epoch : 0;
    req.Env.Sequence = 0;
    Append(out, req);
  }
  pushes_.clear();
  for (auto& [node, out] : out_) {
    if (out.batch.empty()) continue;
    if (!bus_.SendToNode(node, out.batch)) ++counters_.dropped;
    out.batch.clear();
  }
  if (!all_batch_.empty()) {
    if (!bus_.SendToAll(all_batch_)) ++counters_.dropped;
    all_batch_.clear();
  }
}

TRouterCounters TClusterRouter::Counters() const {
  TRouterCounters c = counters_;
  for (const auto& [node, out] : out_) c.kept += out.kept.size();
  return c;
}

void TClusterRouter::OnBatch(std::string_view batch) {
  // Requests from one origin are acknowledged once per batch.
  std::map<uint32_t, uint64_t> acks;
  while (batch.size() >= 4) {
    const uint32_t len = GetU32(batch);
    if (len > batch.size() - 4) {
      ++counters_.bad;
      break;
    }
    const std::string_view one = batch.substr(4, len);
    batch.remove_prefix(4 + static_cast<size_t>(len));
    TRouteRequest req;
    if (ReadRouteRequest(one, req) != TRouteWireError::kOk) {
      ++counters_.bad;
      continue;
    }
    const uint32_t origin = req.Env.OriginNode;
    if (req.Env.Kind == TRouteKind::kDelivered) {
      Acknowledged(origin, std::get<TRouteDelivered>(req.Payload).Sequence);
      continue;
    }
    if (req.Env.Sequence != 0) {
      TInNode& in = in_[origin];
      if (in.epoch != req.Env.OriginEpoch) {
        // A node that joined again numbers from 1 anew.
        in = TInNode{};
        in.epoch = req.Env.OriginEpoch;
      }
      const uint64_t seq = req.Env.Sequence;
      const bool seen = seq < in.next_seq || in.ahead.count(seq) != 0;
      if (!seen) {
        if (seq == in.next_seq) {
          ++in.next_seq;
          while (!in.ahead.empty() && *in.ahead.begin() == in.next_seq) {
            in.ahead.erase(in.ahead.begin());
            ++in.next_seq;
          }
        } else {
          in.ahead.insert(seq);
          // A gap the sender gave up on would hold every later number back:
          // past a bound the missing ones are counted lost and passed.
          if (in.ahead.size() > kMaxKeptPerNode) {
            counters_.lost += *in.ahead.begin() - in.next_seq;
            in.next_seq = *in.ahead.begin();
            while (!in.ahead.empty() && *in.ahead.begin() == in.next_seq) {
              in.ahead.erase(in.ahead.begin());
              ++in.next_seq;
            }
          }
        }
      }
      // A repeat is acknowledged again: the first acknowledgement may be
      // what was lost.
      acks[origin] = in.next_seq - 1;
      if (seen) {
        ++counters_.duplicates;
        continue;
      }
    } else if (origin == view_.SelfId()) {
      continue;  // our own request to every node, carried out when sent
    }
    CarryOutOne(req);
  }
  if (!batch.empty()) ++counters_.bad;
  for (const auto& [origin, seq] : acks) {
    if (seq == 0) continue;  // nothing below a gap yet
    TRouteRequest ack;
    ack.Env.Kind = TRouteKind::kDelivered;
    ack.Payload = TRouteDelivered{seq};
    Queue(origin, ack, nullptr);
  }
}

void TClusterRouter::CarryOutOne(const TRouteRequest& req) {
  ++counters_.received;
  const uint32_t origin = req.Env.OriginNode;
  switch (req.Env.Kind) {
    case TRouteKind::kPresenceWatch:
    case TRouteKind::kPresenceUnwatch: {
      const bool on = req.Env.Kind == TRouteKind::kPresenceWatch;
      for (const TWatchPair& pair : std::get<TRouteWatches>(req.Payload).Pairs) RemoteWatch(origin, pair, on);
      return;
    }
    case TRouteKind::kPresenceSyncRequest:
      for (const TWatchPair& pair : std::get<TRouteWatches>(req.Payload).Pairs) {
        TPresencePush push;
        if (!host_.CurrentPresence(pair.Watched, pair.Watcher, push)) {
          push.Watcher = pair.Watcher;
          push.Watched = pair.Watched;
          push.Online = false;
        }
        pushes_[origin].Pushes.push_back(std::move(push));
      }
      if (!pushes_.empty()) ScheduleFlush();
      return;
    default:
      break;
  }
  carrying_out_ = true;
  host_.CarryOut(req);
  carrying_out_ = false;
}

void TClusterRouter::Acknowledged(uint32_t node, uint64_t seq) {
  auto it = out_.find(node);
  if (it == out_.end()) return;
  TOutNode& out = it->second;
  if (!out.kept.empty() && out.kept.front().seq <= seq) out.last_progress = std::chrono::steady_clock::now();
  while (!out.kept.empty() && out.kept.front().seq <= seq) out.kept.pop_front();
}

void TClusterRouter::Retransmit(uint32_t node, TOutNode& out) {
  for (const TKept& k : out.kept) {
    Append(out, k.req);
    ++counters_.resent;
  }
  out.last_progress = std::chrono::steady_clock::now();
  ScheduleFlush();
  (void)node;
}

void TClusterRouter::Tick(std::chrono::steady_clock::time_point now) {
  // Two seconds without an acknowledgement: far above a round trip through
  // the broker, short enough that a user hardly waits.
  constexpr auto kRetransmitAfter = std::chrono::seconds(2);
  for (auto& [node, out] : out_) {
    if (!out.kept.empty() && now - out.last_progress >= kRetransmitAfter) Retransmit(node, out);
  }
}

// ---- presence ----------------------------------------------------------------

void TClusterRouter::Watch(const std::string& watched_key, const std::string& watcher_key) {
  const TNodeInfo* home = view_.Home(watched_key);
  if (home == nullptr || home->Self) return;
  TRemoteWatched& w = watching_[watched_key];
  w.home = home->NodeId;
  w.watchers.push_back(watcher_key);
  SendWatchesTo(home->NodeId, {TWatchPair{watcher_key, watched_key}}, TRouteKind::kPresenceWatch);
}

void TClusterRouter::Unwatch(const std::string& watched_key, const std::string& watcher_key) {
  auto it = watching_.find(watched_key);
  if (it == watching_.end()) return;
  std::vector<std::string>& v = it->second.watchers;
  auto pos = std::find(v.begin(), v.end(), watcher_key);
  if (pos == v.end()) return;
  v.erase(pos);
  const uint32_t home = it->second.home;
  if (v.empty()) watching_.erase(it);
  if (view_.Node(home) != nullptr) {
    SendWatchesTo(home, {TWatchPair{watcher_key, watched_key}}, TRouteKind::kPresenceUnwatch);
  }
}

void TClusterRouter::SendWatchesTo(uint32_t node, const std::vector<TWatchPair>& pairs, TRouteKind kind) {
  TRouteRequest req;
  req.Env.Kind = kind;
  req.Payload = TRouteWatches{pairs};
  Queue(node, req, nullptr);
}

void TClusterRouter::RemoteWatch(uint32_t node, const TWatchPair& pair, bool on) {
  auto& v = watched_by_[pair.Watched];
  const auto entry = std::make_pair(node, pair.Watcher);
  auto pos = std::find(v.begin(), v.end(), entry);
  if (!on) {
    if (pos != v.end()) v.erase(pos);
    if (v.empty()) watched_by_.erase(pair.Watched);
    return;
  }
  if (pos == v.end()) v.push_back(entry);
  // The watcher learns the subject's presence as of now.
  TPresencePush push;
  if (host_.CurrentPresence(pair.Watched, pair.Watcher, push)) {
    pushes_[node].Pushes.push_back(std::move(push));
    ScheduleFlush();
  }
}

bool TClusterRouter::HasRemoteWatchers(const std::string& subject_key) const {
  return watched_by_.count(subject_key) != 0;
}

void TClusterRouter::PushPresence(const std::string& subject_key, bool gone) {
  auto it = watched_by_.find(subject_key);
  if (it == watched_by_.end()) return;
  for (const auto& [node, watcher] : it->second) {
    TPresencePush push;
    if (gone || !host_.CurrentPresence(subject_key, watcher, push)) {
      push = TPresencePush{};
      push.Watcher = watcher;
      push.Watched = subject_key;
      push.Online = false;
    }
    pushes_[node].Pushes.push_back(std::move(push));
  }
  ScheduleFlush();
}

void TClusterRouter::AskPresence(const std::string& watched_key, const std::string& watcher_key) {
  const TNodeInfo* home = view_.Home(watched_key);
  if (home == nullptr || home->Self) return;
  SendWatchesTo(home->NodeId, {TWatchPair{watcher_key, watched_key}}, TRouteKind::kPresenceSyncRequest);
}

// ---- membership --------------------------------------------------------------

void TClusterRouter::MembershipChanged() {
  // Requests kept for a node that is gone go to their accounts' new homes
  // (or are carried out here, when the new home is this node).
  // A node that joined again (a new epoch) numbers from 1: what was kept
  // for its earlier life is sent to it anew.
  std::deque<TKept> orphans;
  for (auto it = out_.begin(); it != out_.end();) {
    const TNodeInfo* node = view_.Node(it->first);
    if (node != nullptr && node->Epoch == it->second.epoch) {
      ++it;
      continue;
    }
    for (TKept& k : it->second.kept) orphans.push_back(std::move(k));
    it = out_.erase(it);
  }
  Resend(orphans);
  for (auto it = in_.begin(); it != in_.end();) {
    it = view_.Node(it->first) == nullptr ? in_.erase(it) : std::next(it);
  }
  // Watches held for nodes that are gone end with them.
  for (auto it = watched_by_.begin(); it != watched_by_.end();) {
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return view_.Node(e.first) == nullptr; }),
            v.end());
    it = v.empty() ? watched_by_.erase(it) : std::next(it);
  }
  // Watches of ours whose subject moved: registered with the new home; the
  // subject of a home that is gone is offline until it logs in again.
  std::map<uint32_t, std::vector<TWatchPair>> again;
  for (auto it = watching_.begin(); it != watching_.end();) {
    const TNodeInfo* home = view_.Home(it->first);
    const uint32_t now = home ? home->NodeId : 0;
    if (now == it->second.home) {
      ++it;
      continue;
    }
    if (view_.Node(it->second.home) == nullptr) host_.RemoteSubjectGone(it->first);
    if (home == nullptr || home->Self) {
      it = watching_.erase(it);
      continue;
    }
    it->second.home = now;
    for (const std::string& w : it->second.watchers) again[now].push_back(TWatchPair{w, it->first});
    ++it;
  }
  for (auto& [node, pairs] : again) SendWatchesTo(node, pairs, TRouteKind::kPresenceWatch);
}

void TClusterRouter::LinkRestored() {
  std::map<uint32_t, std::vector<TWatchPair>> again;
  for (const auto& [watched, w] : watching_) {
    for (const std::string& watcher : w.watchers) again[w.home].push_back(TWatchPair{watcher, watched});
  }
  for (auto& [node, pairs] : again) SendWatchesTo(node, pairs, TRouteKind::kPresenceWatch);
  // What was not acknowledged may not have arrived: sent again under the
  // same numbers, so a receiver that had it carries it out only once.
  for (auto& [node, out] : out_) {
    if (!out.kept.empty()) Retransmit(node, out);
  }
}

void TClusterRouter::Resend(std::deque<TKept>& kept) {
  for (TKept& k : kept) {
    ++counters_.resent;
    if (!Forward(k.key, k.req.Env.Kind, k.req.Payload)) {
      carrying_out_ = true;
      host_.CarryOut(k.req);
      carrying_out_ = false;
    }
  }
}

}  // namespace korvel
