#include "server/cluster/u_nats_link.h"

#include <nats/nats.h>

#include <asio/post.hpp>
#include <atomic>
#include <charconv>
#include <mutex>
#include <random>
#include <vector>

namespace korvel {

namespace {

// What the library's threads hand to the io thread, in the order it
// happened.
enum class TInKind : uint8_t {
  kNodeMsg,
  kAllMsg,
  kReplyDelivered,
  kReplyNoResponders,
  kSubscribed,  // the connector made the subscriptions; Conn is set
  kUp,
  kDown,
};

struct TInbound {
  explicit TInbound(TInKind kind) : Kind(kind) {}
  TInKind Kind;
  uint64_t RequestId = 0;
  std::string Data;
  std::string Reply;  // a request's reply subject: answered once handled
  natsConnection* Conn = nullptr;
};

enum TSubIndex { kSubNode, kSubAll, kSubInbox, kSubCount };

}  // namespace

// The part of a link the library's threads may touch. The library holds it
// (through lib_ref) until its last callback can no longer come: the
// connection's closed callback and each subscription's completion.
class TNatsLinkCore : public std::enable_shared_from_this<TNatsLinkCore> {
 public:
  explicit TNatsLinkCore(asio::io_context& io) : io(io) {}

  // Appends one event and posts a drain unless one is already on its way:
  // a burst of messages costs one post.
  void Push(TInbound&& in) {
    bool post = false;
    {
      std::lock_guard lock(mu);
      post = PushLocked(std::move(in));
    }
    if (post) PostDrain();
  }
  // With mu held; true when the caller must post the drain.
  bool PushLocked(TInbound&& in) {
    batch.push_back(std::move(in));
    if (drain_posted) return false;
    drain_posted = true;
    return true;
  }
  void PostDrain() {
    asio::post(io, [core = shared_from_this()] {
      if (core->owner != nullptr) core->owner->Drain();
    });
  }

  void TakeBatch(std::vector<TInbound>& out) {
    std::lock_guard lock(mu);
    out.swap(batch);
    drain_posted = false;
  }

  void AddLibHold() { lib_holds.fetch_add(1); }
  void ReleaseLibHold() {
    if (lib_holds.fetch_sub(1) != 1) return;
    std::shared_ptr<TNatsLinkCore> last;
    {
      std::lock_guard lock(mu);
      last = std::move(lib_ref);
    }
    // `last` may be the final owner: nothing touches this after it goes.
  }

  asio::io_context& io;
  TNatsLink* owner = nullptr;  // io thread only; null once stopped

  std::mutex mu;
  std::vector<TInbound> batch;           // guarded by mu
  bool drain_posted = false;             // guarded by mu
  natsConnection* conn = nullptr;        // guarded by mu; set by the connector
  natsSubscription* subs[kSubCount] = {};  // guarded by mu
  std::shared_ptr<TNatsLinkCore> lib_ref;  // guarded by mu

  // Set by the library's callbacks; read by publishers on the io thread so a
  // publish while down fails at once instead of filling the library's
  // reconnect buffer.
  std::atomic<bool> connected{false};
  std::atomic<int> lib_holds{0};
  natsConnection* io_conn = nullptr;  // io thread only
  bool lib_up = false;                // io thread only
  bool subscribed = false;            // io thread only
  std::string inbox_prefix;           // set before the connector starts
  uint32_t node_id = 0;
  TNatsLinkOptions options;

  struct TSubCtx {
    TNatsLinkCore* Core;
    TSubIndex Index;
  } sub_ctx[kSubCount] = {{this, kSubNode}, {this, kSubAll}, {this, kSubInbox}};

  std::atomic<uint64_t> published{0}, received{0}, delivered{0}, no_responders{0}, timeouts{0},
      link_down_losses{0}, failures{0}, reconnects{0};
};

namespace {

void OnLibMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* ctx = static_cast<TNatsLinkCore::TSubCtx*>(closure);
  TInbound in(TInKind::kNodeMsg);
  if (ctx->Index == kSubInbox) {
    // The reply subject is <inbox prefix>.<request id>.
    const std::string_view subject = natsMsg_GetSubject(msg);
    const size_t dot = subject.rfind('.');
    uint64_t id = 0;
    if (dot == std::string_view::npos ||
        std::from_chars(subject.data() + dot + 1, subject.data() + subject.size(), id).ec !=
            std::errc{}) {
      natsMsg_Destroy(msg);
      return;
    }
    in.Kind = natsMsg_IsNoResponders(msg) ? TInKind::kReplyNoResponders : TInKind::kReplyDelivered;
    in.RequestId = id;
  } else {
    in.Kind = ctx->Index == kSubNode ? TInKind::kNodeMsg : TInKind::kAllMsg;
    in.Data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    if (const char* reply = natsMsg_GetReply(msg); reply != nullptr) in.Reply = reply;
  }
  natsMsg_Destroy(msg);
  ctx->Core->Push(std::move(in));
}

void OnLibSubComplete(void* closure) { static_cast<TNatsLinkCore*>(closure)->ReleaseLibHold(); }

void OnLibConnected(natsConnection*, void* closure) {
  auto* core = static_cast<TNatsLinkCore*>(closure);
  core->connected = true;
  core->Push(TInbound(TInKind::kUp));
}

void OnLibReconnected(natsConnection*, void* closure) {
  auto* core = static_cast<TNatsLinkCore*>(closure);
  core->reconnects.fetch_add(1, std::memory_order_relaxed);
  core->connected = true;
  core->Push(TInbound(TInKind::kUp));
}

void OnLibDisconnected(natsConnection*, void* closure) {
  auto* core = static_cast<TNatsLinkCore*>(closure);
  core->connected = false;
  core->Push(TInbound(TInKind::kDown));
}

void OnLibClosed(natsConnection*, void* closure) {
  auto* core = static_cast<TNatsLinkCore*>(closure);
  core->connected = false;
  core->Push(TInbound(TInKind::kDown));
  core->ReleaseLibHold();
}

int64_t OnLibReconnectDelay(natsConnection*, int attempts, void* closure) {
  const auto* core = static_cast<TNatsLinkCore*>(closure);
  int64_t delay = core->options.ReconnectMin.count();
  const int64_t max = core->options.ReconnectMax.count();
  for (int i = 1; i < attempts && delay < max; ++i) delay *= 2;
  if (delay > max) delay = max;
  thread_local std::minstd_rand rng{std::random_device{}()};
  return delay + static_cast<int64_t>(rng() % static_cast<uint64_t>(delay / 4 + 1));
}

bool Ok(natsStatus s) { return s == NATS_OK; }

// The connector thread: one connect attempt (the library retries in the
// background after a failure), then the subscriptions.
void Connect(std::shared_ptr<TNatsLinkCore> core, std::string url) {
  const TNatsLinkOptions& o = core->options;
  natsOptions* opts = nullptr;
  if (!Ok(natsOptions_Create(&opts))) return;
  const std::string name = "korvel-node-" + std::to_string(core->node_id);
  void* closure = core.get();
  bool ok = Ok(natsOptions_SetURL(opts, url.c_str())) && Ok(natsOptions_SetName(opts, name.c_str())) &&
            Ok(natsOptions_SetTimeout(opts, o.ConnectTimeout.count())) &&
            Ok(natsOptions_SetMaxReconnect(opts, -1)) &&  // forever
            Ok(natsOptions_SetCustomReconnectDelay(opts, OnLibReconnectDelay, closure)) &&
            Ok(natsOptions_SetRetryOnFailedConnect(opts, true, OnLibConnected, closure)) &&
            Ok(natsOptions_SetDisconnectedCB(opts, OnLibDisconnected, closure)) &&
            Ok(natsOptions_SetReconnectedCB(opts, OnLibReconnected, closure)) &&
            Ok(natsOptions_SetClosedCB(opts, OnLibClosed, closure)) &&
            // A node applies its own broadcasts itself.
            Ok(natsOptions_SetNoEcho(opts, true)) &&
            Ok(natsOptions_SetMaxPendingMsgs(opts, o.MaxQueuedMessages)) &&
            Ok(natsOptions_SetSendAsap(opts, o.SendAsap)) &&
            Ok(natsOptions_SetWriteDeadline(opts, o.WriteDeadline.count())) &&
            // Only what is published in the moment between the drop and our
            // flag turning false lands here; it is sent after a reconnect.
            Ok(natsOptions_SetReconnectBufSize(opts, 1 << 20)) &&
            // A broker that hangs without closing the socket is noticed in
            // seconds, not the default minutes.
            Ok(natsOptions_SetPingInterval(opts, 2000)) && Ok(natsOptions_SetMaxPingsOut(opts, 2));
  natsConnection* nc = nullptr;
  natsStatus s = NATS_ERR;
  if (ok) {
    core->AddLibHold();  // released by the closed callback
    s = natsConnection_Connect(&nc, opts);
  }
  natsOptions_Destroy(opts);  // the connection keeps its own copy
  if (!ok) return;
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    core->ReleaseLibHold();  // no connection, so no callback will come
    return;
  }
  natsSubscription* subs[kSubCount] = {};
  const std::string subjects[kSubCount] = {TNatsLink::NodeSubject(core->node_id),
                                           TNatsLink::kAllSubject, core->inbox_prefix + ".*"};
  bool all_subscribed = true;
  for (int i = 0; i < kSubCount; ++i) {
    if (!Ok(natsConnection_Subscribe(&subs[i], nc, subjects[i].c_str(), OnLibMessage,
                                     &core->sub_ctx[i]))) {
      subs[i] = nullptr;
      all_subscribed = false;
      continue;
    }
    // No byte limit: the message limit alone bounds the queue.
    natsSubscription_SetPendingLimits(subs[i], o.MaxQueuedMessages, -1);
    core->AddLibHold();
    if (!Ok(natsSubscription_SetOnCompleteCB(subs[i], OnLibSubComplete, core.get()))) {
      core->ReleaseLibHold();
    }
  }
  // The subscriptions reach the broker before we call ourselves up (when
  // connected by now; a later connect sends them before its callback).
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
    natsConnection_FlushTimeout(nc, o.ConnectTimeout.count());
  }
  {
    std::lock_guard lock(core->mu);
    core->conn = nc;
    for (int i = 0; i < kSubCount; ++i) core->subs[i] = subs[i];
  }
  if (!all_subscribed) {
    // Up without one of its subjects the node would miss traffic unseen;
    // it stays down (Stop releases what was made).
    core->failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TInbound ready(TInKind::kSubscribed);
  ready.Conn = nc;
  core->Push(std::move(ready));
  if (s == NATS_OK) {
    // Connected in the call itself: the library calls no connected callback.
    // Checked and queued under mu, so a drop that follows queues its "down"
    // after this "up", never before.
    bool post = false;
    {
      std::lock_guard lock(core->mu);
      if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
        core->connected = true;
        post = core->PushLocked(TInbound(TInKind::kUp));
      }
    }
    if (post) core->PostDrain();
  }
}

}  // namespace

const char* NatsResultText(TNatsResult r) {
  switch (r) {
    case TNatsResult::kOk: return "ok";
    case TNatsResult::kLinkDown: return "link down";
    case TNatsResult::kFull: return "too many pending requests";
    case TNatsResult::kFailed: return "failed";
  }
  return "?";
}

const char* NatsOutcomeText(TNatsOutcome o) {
  switch (o) {
    case TNatsOutcome::kDelivered: return "delivered";
    case TNatsOutcome::kNoResponders: return "no responders";
    case TNatsOutcome::kTimeout: return "timeout";
    case TNatsOutcome::kLinkDown: return "link down";
  }
  return "?";
}

TNatsLink::TNatsLink(asio::io_context& io, std::string url, uint32_t node_id,
                     TNatsLinkEvents& events, TNatsLinkOptions options)
    : io_(io),
      url_(std::move(url)),
      node_id_(node_id),
      events_(events),
      options_(options),
      core_(std::make_shared<TNatsLinkCore>(io)),
      timer_(io) {
  core_->node_id = node_id_;
  core_->options = options_;
}

TNatsLink::~TNatsLink() { Stop(); }

std::string TNatsLink::NodeSubject(uint32_t node_id) {
  return "korvel.node." + std::to_string(node_id);
}

TNatsResult TNatsLink::Start() {
  if (started_) return TNatsResult::kOk;
  // The library's callbacks of a stopped connection may still be on their
  // way to this core: a link starts once.
  if (stopped_) return TNatsResult::kFailed;
  if (url_.rfind("nats://", 0) != 0) return TNatsResult::kFailed;
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return TNatsResult::kFailed;
  core_->inbox_prefix = inbox;
  natsInbox_Destroy(inbox);
  started_ = true;
  core_->owner = this;
  core_->lib_ref = core_;
  connector_ = std::thread(Connect, core_, url_);
  return TNatsResult::kOk;
}

void TNatsLink::Stop() {
  if (!started_) return;
  started_ = false;
  stopped_ = true;
  core_->owner = nullptr;  // posted drains find nobody from now on
  // At most one connect attempt (ConnectTimeout) is in progress.
  if (connector_.joinable()) connector_.join();
  natsConnection* nc = nullptr;
  natsSubscription* subs[kSubCount] = {};
  {
    std::lock_guard lock(core_->mu);
    nc = std::exchange(core_->conn, nullptr);
    for (int i = 0; i < kSubCount; ++i) subs[i] = std::exchange(core_->subs[i], nullptr);
    core_->batch.clear();
  }
  for (natsSubscription* sub : subs) {
    if (sub != nullptr) natsSubscription_Destroy(sub);  // unsubscribes; completion follows
  }
  // Closes the socket and stops the reconnect attempts; the closed callback
  // releases the library's hold on the core.
  if (nc != nullptr) natsConnection_Destroy(nc);
  core_->connected = false;
  core_->io_conn = nullptr;
  if (nc == nullptr) {
    // No connection was made, so no callback will come to release it.
    std::lock_guard lock(core_->mu);
    core_->lib_ref.reset();
  }
  pending_.clear();
  timer_.cancel();
  timer_armed_ = false;
  reported_up_ = false;
}

bool TNatsLink::up() const { return reported_up_; }

TNatsResult TNatsLink::PublishTo(const std::string& subject, std::string_view bytes,
                                 const char* reply) {
  natsConnection* nc = core_->io_conn;
  if (!started_ || nc == nullptr || !core_->connected.load(std::memory_order_relaxed)) {
    core_->failures.fetch_add(1, std::memory_order_relaxed);
    return TNatsResult::kLinkDown;
  }
  const natsStatus s =
      reply == nullptr
          ? natsConnection_Publish(nc, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()))
          : natsConnection_PublishRequest(nc, subject.c_str(), reply, bytes.data(),
                                          static_cast<int>(bytes.size()));
  if (s != NATS_OK) {
    core_->failures.fetch_add(1, std::memory_order_relaxed);
    // Closed, or dropped and its small reconnect buffer full.
    return s == NATS_CONNECTION_CLOSED || s == NATS_INSUFFICIENT_BUFFER ||
                   s == NATS_CONNECTION_DISCONNECTED
               ? TNatsResult::kLinkDown
               : TNatsResult::kFailed;
  }
  core_->published.fetch_add(1, std::memory_order_relaxed);
  return TNatsResult::kOk;
}

TNatsResult TNatsLink::Publish(uint32_t node_id, std::string_view bytes) {
  return PublishTo(NodeSubject(node_id), bytes, nullptr);
}

TNatsResult TNatsLink::PublishAll(std::string_view bytes) {
  static const std::string all = kAllSubject;
  return PublishTo(all, bytes, nullptr);
}

TNatsResult TNatsLink::Request(uint32_t node_id, std::string_view bytes, TRequestDone done) {
  if (pending_.size() >= options_.MaxPendingRequests) {
    core_->failures.fetch_add(1, std::memory_order_relaxed);
    return TNatsResult::kFull;
  }
  const uint64_t id = next_request_++;
  const std::string reply = core_->inbox_prefix + "." + std::to_string(id);
  const TNatsResult r = PublishTo(NodeSubject(node_id), bytes, reply.c_str());
  if (r != TNatsResult::kOk) return r;
  // The answer can only be read by a later drain on this thread, so the
  // entry is in place before it.
  pending_.emplace(id, TPending{std::chrono::steady_clock::now() + options_.RequestTimeout,
                                std::move(done)});
  ArmTimer();
  return TNatsResult::kOk;
}

TNatsLinkCounters TNatsLink::counters() const {
  TNatsLinkCounters c;
  const TNatsLinkCore& k = *core_;
  c.Published = k.published.load(std::memory_order_relaxed);
  c.Received = k.received.load(std::memory_order_relaxed);
  c.Delivered = k.delivered.load(std::memory_order_relaxed);
  c.NoResponders = k.no_responders.load(std::memory_order_relaxed);
  c.Timeouts = k.timeouts.load(std::memory_order_relaxed);
  c.LinkDownLosses = k.link_down_losses.load(std::memory_order_relaxed);
  c.Failures = k.failures.load(std::memory_order_relaxed);
  c.Reconnects = k.reconnects.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(core_->mu);
    for (natsSubscription* sub : core_->subs) {
      int64_t dropped = 0;
      if (sub != nullptr && natsSubscription_GetDropped(sub, &dropped) == NATS_OK) {
        c.Dropped += static_cast<uint64_t>(dropped);
      }
    }
  }
  return c;
}

void TNatsLink::Drain() {
  // Keeps the core alive if a handler stops (or destroys) the link.
  const std::shared_ptr<TNatsLinkCore> core = core_;
  std::vector<TInbound> batch;
  core->TakeBatch(batch);
  for (TInbound& in : batch) {
    if (core->owner != this) return;  // stopped by a handler
    switch (in.Kind) {
      case TInKind::kNodeMsg:
      case TInKind::kAllMsg:
        core->received.fetch_add(1, std::memory_order_relaxed);
        events_.OnNatsMessage(in.Kind == TInKind::kNodeMsg ? TNatsSubject::kNode : TNatsSubject::kAll,
                              in.Data);
        // A request is answered once it is handled; a drop before this is
        // the sender's timeout or link-down.
        if (!in.Reply.empty() && core->owner == this && core->io_conn != nullptr &&
            core->connected.load(std::memory_order_relaxed)) {
          natsConnection_Publish(core->io_conn, in.Reply.c_str(), nullptr, 0);
        }
        break;
      case TInKind::kReplyDelivered:
        Complete(in.RequestId, TNatsOutcome::kDelivered);
        break;
      case TInKind::kReplyNoResponders:
        Complete(in.RequestId, TNatsOutcome::kNoResponders);
        break;
      case TInKind::kSubscribed:
      case TInKind::kUp:
      case TInKind::kDown: {
        if (in.Kind == TInKind::kSubscribed) {
          core->io_conn = in.Conn;
          core->subscribed = true;
        } else {
          core->lib_up = in.Kind == TInKind::kUp;
        }
        // Our subscriptions exist and the broker is there: only then can
        // traffic flow both ways.
        const bool now_up = core->lib_up && core->subscribed;
        if (!now_up) FailAllPending(TNatsOutcome::kLinkDown);
        if (core->owner != this) return;  // a callback stopped or destroyed the link
        if (now_up != reported_up_) {
          reported_up_ = now_up;
          events_.OnNatsState(now_up);
        }
        break;
      }
    }
  }
}

void TNatsLink::Complete(uint64_t request_id, TNatsOutcome outcome) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return;  // already timed out or failed
  TRequestDone done = std::move(it->second.Done);
  pending_.erase(it);
  switch (outcome) {
    case TNatsOutcome::kDelivered: core_->delivered.fetch_add(1, std::memory_order_relaxed); break;
    case TNatsOutcome::kNoResponders:
      core_->no_responders.fetch_add(1, std::memory_order_relaxed);
      break;
    case TNatsOutcome::kTimeout: core_->timeouts.fetch_add(1, std::memory_order_relaxed); break;
    case TNatsOutcome::kLinkDown:
      core_->link_down_losses.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  if (done) done(outcome);
}

void TNatsLink::FailAllPending(TNatsOutcome outcome) {
  // Answers to requests sent before a drop cannot come any more. Taken out
  // first: a callback may send new requests, or stop or destroy the link.
  const std::shared_ptr<TNatsLinkCore> core = core_;
  std::map<uint64_t, TPending> failed;
  failed.swap(pending_);
  for (auto& [id, p] : failed) {
    if (core->owner != this) return;  // stopped by a callback: the rest are forgotten
    if (outcome == TNatsOutcome::kTimeout) {
      core->timeouts.fetch_add(1, std::memory_order_relaxed);
    } else {
      core->link_down_losses.fetch_add(1, std::memory_order_relaxed);
    }
    if (p.Done) p.Done(outcome);
  }
}

void TNatsLink::ArmTimer() {
  if (timer_armed_ || pending_.empty()) return;
  timer_armed_ = true;
  timer_.expires_at(pending_.begin()->second.Deadline);
  // The core tells whether this is still a running link: after Stop or
  // destruction a handler already queued must not touch it.
  timer_.async_wait([this, core = core_](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted || core->owner != this) return;
    timer_armed_ = false;
    ExpireRequests();
  });
}

void TNatsLink::ExpireRequests() {
  const std::shared_ptr<TNatsLinkCore> core = core_;
  const auto now = std::chrono::steady_clock::now();
  while (core->owner == this && !pending_.empty() && pending_.begin()->second.Deadline <= now) {
    Complete(pending_.begin()->first, TNatsOutcome::kTimeout);
  }
  if (core->owner == this) ArmTimer();
}

}  // namespace korvel
