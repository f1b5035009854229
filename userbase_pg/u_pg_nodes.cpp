/*
 * Keeps this node's row in krv_nodes leased and publishes the live membership. Start launches Run
 * and waits for its first round. Each round either joins (inserting the row or raising its epoch)
 * or renews the heartbeat guarded by that epoch. It then reads the rows whose heartbeat lies
 * within the lease and publishes an immutable, sorted snapshot under mu_. The snapshot's version
 * rises only when the member ids or epochs change. Other threads read snapshot(), lease_lost() and
 * last_renewed() through mu_ and atomics. The round state (joined_, epoch_, failing_since_,
 * grace_until_) is touched only on the Run thread, which calls Expire after stop.
 */
#include "userbase_pg/u_pg_nodes.h"

#include <algorithm>

#include "core/u_wide_str.h"

namespace korvel {

namespace {

// The scan is bounded because a host that fills all kNodeHostUnits has no terminator.
std::u16string_view HostOf(const TNodeIdentity& n) {
  size_t len = 0;
  while (len < kNodeHostUnits && n.Host[len] != 0) ++len;
  return {n.Host, len};
}

void SetHost(TNodeIdentity& n, std::string_view utf8) {
  const std::u16string h = Utf8ToUtf16(utf8);
  // At most kNodeHostUnits - 1 units are kept, so the terminator always fits.
  const size_t len = std::min<size_t>(h.size(), kNodeHostUnits - 1);
  std::copy_n(h.data(), len, n.Host);
  n.Host[len] = 0;
}

}  // namespace

// ids must be ascending, as Publish sorts them; e.g. for {2,5,9}, IndexOf(5) is 1 and IndexOf(6)
// is -1.
int TNodeSnapshot::IndexOf(uint32_t id) const {
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  return it != ids.end() && *it == id ? static_cast<int>(it - ids.begin()) : -1;
}

TPgNodes::TPgNodes(std::string conninfo, std::string password, uint32_t timeout_ms,
                   const TNodeIdentity& self)
    : self_(self), host_utf8_(Utf16ToUtf8(HostOf(self))) {
  // Background rounds get a capped timeout: a host timeout of 0 or 5000 gives 2000 ms, while 800
  // stays 800.
  conn_.Configure(std::move(conninfo), std::move(password), BackgroundTimeoutMs(timeout_ms));
}

TPgNodes::~TPgNodes() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Start may never have run, in which case no thread exists.
  if (thread_.joinable()) thread_.join();
}

bool TPgNodes::Start() {
  thread_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> lock(mu_);
  // Returns after the first round, true only if that round published; the thread keeps running on
  // false.
  cv_.wait(lock, [this] { return rounds_ > 0 || stop_; });
  return snapshot_ != nullptr;
}

std::shared_ptr<const TNodeSnapshot> TPgNodes::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_;
}

bool TPgNodes::lease_lost() const {
  if (lost_.load(std::memory_order_acquire)) return true;
  // Also while a round hangs in a statement: the lease runs by the clock.
  const int64_t renewed = renewed_ns_.load(std::memory_order_acquire);
  // Zero means never renewed, which is not reported as lost.
  if (renewed == 0) return false;
  const int64_t now = TClock::now().time_since_epoch().count();
  // A renewal stamped at t counts as lost from t + kLeaseTimeout, even while a round is stuck in a
  // statement.
  return now - renewed >= std::chrono::duration_cast<TClock::duration>(kLeaseTimeout).count();
}

TPgNodes::TClock::time_point TPgNodes::last_renewed() const {
  return TClock::time_point(TClock::duration(renewed_ns_.load(std::memory_order_acquire)));
}

void TPgNodes::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    const TClock::time_point start = TClock::now();
    Round(start);
    lock.lock();
    // Start waits on rounds_, so the count and the notify happen under mu_.
    ++rounds_;
    cv_.notify_all();
    // The wait is measured from the round's start, so rounds keep a steady kRenewEvery cadence
    // however long a round takes.
    cv_.wait_until(lock, start + kRenewEvery, [this] { return stop_; });
  }
  lock.unlock();
  Expire();
}

void TPgNodes::Round(TClock::time_point now) {
  // Once a lease has run out, lost_ is set and the next Join takes a new epoch.
  if (joined_ && now - last_renewed() >= kLeaseTimeout) {
    // The others have dropped us by now: join again with a new epoch.
    joined_ = false;
    lost_.store(true, std::memory_order_release);
  }
  const bool renewed = joined_ ? Renew() : Join();
  std::vector<TNodeSnapshot::TNode> live;
  // The stamp is the round's start, taken before the statement, so the lease is never counted from
  // later than the real renewal.
  if (renewed) renewed_ns_.store(now.time_since_epoch().count(), std::memory_order_release);
  if (!renewed || !ReadLive(TClock::now(), live)) {
    // Only the first failure of a run sets the time; it stays until a round succeeds.
    if (failing_since_ == TClock::time_point{}) failing_since_ = now;
    return;
  }
  // After an outage of at least kOutageAfter, a grace of one lease keeps nodes that could not
  // renew during it.
  if (failing_since_ != TClock::time_point{} && now - failing_since_ >= kOutageAfter) {
    grace_until_ = now + kLeaseTimeout;
  }
  failing_since_ = {};
  if (now < grace_until_) KeepAbsent(live);
  Publish(std::move(live));
}

void TPgNodes::KeepAbsent(std::vector<TNodeSnapshot::TNode>& nodes) const {
  std::shared_ptr<const TNodeSnapshot> last = snapshot();
  if (last == nullptr) return;
  for (const TNodeSnapshot::TNode& old : last->nodes) {
    // This node's own entry is skipped because Publish adds it back.
    if (old.info.Self) continue;
    const bool there = std::any_of(nodes.begin(), nodes.end(), [&](const TNodeSnapshot::TNode& n) {
      return n.info.NodeId == old.info.NodeId;
    });
    // A kept node keeps its old renewed time.
    if (!there) nodes.push_back(old);
  }
}

bool TPgNodes::Join() {
  TPgResult r = conn_.Exec(
      "INSERT INTO krv_nodes (node_id, epoch, host, port_plain, port_tls, port_web, port_webtls,"
      "                       heartbeat, online, started)"
      " VALUES ($1::int4, 1, $2, $3::int4, $4::int4, $5::int4, $6::int4, now(), $7::int4, now())"
      " ON CONFLICT (node_id) DO UPDATE SET epoch = krv_nodes.epoch + 1, host = EXCLUDED.host,"
      "   port_plain = EXCLUDED.port_plain, port_tls = EXCLUDED.port_tls,"
      "   port_web = EXCLUDED.port_web, port_webtls = EXCLUDED.port_webtls,"
      "   heartbeat = now(), online = EXCLUDED.online, started = now()"
      " RETURNING epoch::int8",
      TPgParams()
          .Int(self_.NodeId)
          .Text(host_utf8_)
          .Int(self_.PortPlain)
          .Int(self_.PortTls)
          .Int(self_.PortWeb)
          .Int(self_.PortWebTls)
          .Int(online_.load(std::memory_order_relaxed)));
  if (!r.ok() || r.rows() != 1) return false;
  // A new row starts at epoch 1 and a conflict raises the stored epoch, e.g. 3 becomes 4.
  epoch_ = static_cast<uint32_t>(r.int8(0, 0));
  joined_ = true;
  lost_.store(false, std::memory_order_release);
  return true;
}

bool TPgNodes::Renew() {
  TPgResult r = conn_.Exec(
      "UPDATE krv_nodes SET heartbeat = now(), online = $3::int4"
      " WHERE node_id = $1::int4 AND epoch = $2::int4 RETURNING 1",
      TPgParams().Int(self_.NodeId).Int(epoch_).Int(online_.load(std::memory_order_relaxed)));
  // A failed statement leaves joined_ set; the next round retries until the lease check in Round
  // gives up.
  if (!r.ok()) return false;
  // Zero rows means the row's epoch no longer matches ours.
  if (r.rows() == 1) return true;
  // Another process joined under our id (a newer epoch): whoever it is,
  // this lease is over; the next round joins again.
  joined_ = false;
  lost_.store(true, std::memory_order_release);
  return false;
}

bool TPgNodes::ReadLive(TClock::time_point now, std::vector<TNodeSnapshot::TNode>& out) {
  // Ages by the database's clock only: machines' clocks are never compared.
  TPgResult r = conn_.Exec(
      "SELECT node_id::int8, epoch::int8, host, port_plain::int8, port_tls::int8,"
      "       port_web::int8, port_webtls::int8, online::int8,"
      "       GREATEST(0, extract(epoch FROM now() - heartbeat) * 1000)::int8"
      " FROM krv_nodes WHERE heartbeat > now() - $1::int8 * interval '1 millisecond'"
      " ORDER BY node_id",
      TPgParams().Int(kLeaseTimeout.count()));
  // Rows expired by Expire ('-infinity') never pass the heartbeat filter.
  if (!r.ok()) return false;
  out.clear();
  for (int i = 0; i < r.rows(); ++i) {
    TNodeSnapshot::TNode n;
    n.info.NodeId = static_cast<uint32_t>(r.int8(i, 0));
    n.info.Epoch = static_cast<uint32_t>(r.int8(i, 1));
    SetHost(n.info, r.bytes(i, 2));
    n.info.PortPlain = static_cast<uint32_t>(r.int8(i, 3));
    n.info.PortTls = static_cast<uint32_t>(r.int8(i, 4));
    n.info.PortWeb = static_cast<uint32_t>(r.int8(i, 5));
    n.info.PortWebTls = static_cast<uint32_t>(r.int8(i, 6));
    n.info.Online = static_cast<uint32_t>(r.int8(i, 7));
    // The age comes from the database's clock, clamped at 0; e.g. an age of 300 ms gives now minus
    // 300 ms.
    n.renewed = now - std::chrono::milliseconds(r.int8(i, 8));
    out.push_back(n);
  }
  return true;
}

TNodeSnapshot::TNode TPgNodes::SelfNode() const {
  TNodeSnapshot::TNode n;
  static_cast<TNodeIdentity&>(n.info) = self_;
  n.info.Epoch = epoch_;
  n.info.Online = online_.load(std::memory_order_relaxed);
  n.info.Self = true;
  n.renewed = last_renewed();
  return n;
}

void TPgNodes::Publish(std::vector<TNodeSnapshot::TNode> nodes) {
  // epoch_ stays 0 until a Join succeeds.
  if (epoch_ == 0) return;  // never joined: no membership to show
  // Our own row as we know it, also when the read missed it (a renewal
  // that landed just after the read's snapshot) or the database is away.
  std::erase_if(nodes, [this](const TNodeSnapshot::TNode& n) {
    return n.info.NodeId == self_.NodeId;
  });
  nodes.push_back(SelfNode());
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    return a.info.NodeId < b.info.NodeId;
  });
  auto snap = std::make_shared<TNodeSnapshot>();
  snap->self = self_.NodeId;
  snap->self_epoch = epoch_;
  for (const auto& n : nodes) snap->ids.push_back(n.info.NodeId);
  snap->nodes = std::move(nodes);
  std::lock_guard<std::mutex> lock(mu_);
  // Heartbeat or online changes keep the version; a changed id set or epoch raises it, e.g. node
  // 2's epoch going from 3 to 4.
  bool same = snapshot_ != nullptr && snapshot_->ids == snap->ids;
  for (size_t i = 0; same && i < snap->nodes.size(); ++i) {
    same = snap->nodes[i].info.Epoch == snapshot_->nodes[i].info.Epoch;
  }
  snap->version = same ? snapshot_->version : (snapshot_ == nullptr ? 1 : snapshot_->version + 1);
  snapshot_ = std::move(snap);
  version_.store(snapshot_->version, std::memory_order_release);
}

void TPgNodes::Expire() {
  // The guard on epoch leaves alone a row taken over by a newer join; the result is not checked.
  if (!joined_) return;
  // '-infinity' rather than a delete: the row keeps the epoch for the
  // node's next join.
  conn_.Exec(
      "UPDATE krv_nodes SET heartbeat = '-infinity', online = 0"
      " WHERE node_id = $1::int4 AND epoch = $2::int4",
      TPgParams().Int(self_.NodeId).Int(epoch_));
}

}  // namespace korvel
