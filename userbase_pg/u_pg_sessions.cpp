#include "userbase_pg/u_pg_sessions.h"

#include <algorithm>

namespace korvel {

namespace {

// The rounds must fail well within a lease, whatever the host's own
// statement timeout is (0 means none there).
uint32_t RoundTimeoutMs(uint32_t host_timeout_ms) {
  constexpr uint32_t kMax = 2000;
  return host_timeout_ms == 0 ? kMax : std::min(host_timeout_ms, kMax);
}

// Array parameters go as one text literal each: bytea elements in hex, so
// that no byte of a name needs quoting rules.
class TArrayText {
 public:
  void Bytes(std::string_view b) {
    static const char kHex[] = "0123456789abcdef";
    Open();
    text_ += "\"\\\\x";
    for (unsigned char c : b) {
      text_.push_back(kHex[c >> 4]);
      text_.push_back(kHex[c & 15]);
    }
    text_ += '"';
  }
  void Int(int64_t v) {
    Open();
    text_ += std::to_string(v);
  }
  std::string Done() const { return text_ + '}'; }

 private:
  void Open() { text_ += text_.empty() ? "{" : ","; }
  std::string text_;
};

struct TRowArrays {
  TArrayText account, login_ms, address, status, client_name, client_version, privacy;
  size_t count = 0;

  void Add(const std::string& name, const TSessionEntry& e) {
    account.Bytes(name);
    login_ms.Int(e.login_ms);
    address.Bytes(e.address);
    status.Int(e.status);
    client_name.Bytes(e.client_name);
    client_version.Bytes(e.client_version);
    privacy.Bytes(e.privacy);
    ++count;
  }
};

// A lease not renewed for this long is dead; the same rule as TPgNodes.
int64_t LeaseMs() { return TPgNodes::kLeaseTimeout.count(); }

}  // namespace

std::string EncodePrivacy(const std::vector<std::pair<std::string, uint8_t>>& contacts) {
  std::string out;
  for (const auto& [name, type] : contacts) {
    const size_t len = std::min<size_t>(name.size(), 0xFFFF);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
    out.append(name, 0, len);
  }
  return out;
}

uint8_t PrivacyFor(std::string_view encoded, std::string_view viewer) {
  size_t i = 0;
  while (i + 3 <= encoded.size()) {
    const uint8_t type = static_cast<uint8_t>(encoded[i]);
    const size_t len = (static_cast<size_t>(static_cast<unsigned char>(encoded[i + 1])) << 8) |
                       static_cast<unsigned char>(encoded[i + 2]);
    i += 3;
    if (i + len > encoded.size()) return 0;
    if (encoded.substr(i, len) == viewer) return type;
    i += len;
  }
  return 0;
}

const TSessionEntry* TSessionSnapshot::Find(std::string_view account) const {
  const auto it = index_.find(account);
  return it == index_.end() ? nullptr : &sessions[it->second].second;
}

void TSessionSnapshot::Index() {
  index_.clear();
  index_.reserve(sessions.size());
  // Keys view the names inside sessions, which stays as it is from here on.
  for (size_t i = 0; i < sessions.size(); ++i) index_[sessions[i].first] = i;
}

TPgSessions::TPgSessions(std::string conninfo, std::string password, uint32_t timeout_ms,
                         const TPgNodes& nodes)
    : nodes_(nodes), snapshot_(std::make_shared<TSessionSnapshot>()) {
  conn_.Configure(std::move(conninfo), std::move(password), RoundTimeoutMs(timeout_ms));
}

TPgSessions::~TPgSessions() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TPgSessions::Start() {
  thread_ = std::thread([this] { Run(); });
}

void TPgSessions::Note(std::string account, TSessionEntry entry) {
  local_.insert(account);
  std::lock_guard<std::mutex> lock(mu_);
  queue_[std::move(account)] = std::move(entry);
}

void TPgSessions::End(std::string account) {
  local_.erase(account);
  std::lock_guard<std::mutex> lock(mu_);
  queue_[std::move(account)] = std::nullopt;
}

size_t TPgSessions::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

std::shared_ptr<const TSessionSnapshot> TPgSessions::snapshot() const {
  std::lock_guard<std::mutex> lock(snap_mu_);
  return snapshot_;
}

void TPgSessions::ApplyStatuses(const std::function<void(const std::string&, uint32_t)>& set) {
  std::shared_ptr<const TSessionSnapshot> snap = snapshot();
  if (snap == applied_) return;
  for (const auto& [name, e] : snap->sessions) {
    if (local_.count(name) != 0) continue;
    const TSessionEntry* before = applied_ == nullptr ? nullptr : applied_->Find(name);
    if (before == nullptr || before->status != e.status) set(name, e.status);
  }
  if (applied_ != nullptr) {
    for (const auto& [name, e] : applied_->sessions) {
      if (snap->Find(name) == nullptr && local_.count(name) == 0) set(name, kOffline);
    }
  }
  applied_ = std::move(snap);
}

void TPgSessions::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    const TClock::time_point start = TClock::now();
    Round();
    lock.lock();
    cv_.wait_until(lock, start + kRoundEvery, [this] { return stop_; });
  }
  lock.unlock();
  // This node's sessions end with it; its expired lease hides them anyway,
  // so a failure here costs only rows that the next sweep removes.
  if (epoch_ != 0) {
    if (const auto snap = nodes_.snapshot()) {
      conn_.Exec("DELETE FROM krv_sessions WHERE node_id = $1::int4",
                 TPgParams().Int(snap->self));
    }
  }
}

void TPgSessions::Round() {
  const std::shared_ptr<const TNodeSnapshot> nodes = nodes_.snapshot();
  // Not joined yet: nothing can be written under an epoch; the queue waits.
  if (nodes == nullptr || nodes->self_epoch == 0) return;
  if (!conn_.Ensure()) return;
  TQueue batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(queue_);
  }
  const bool rewrite = nodes->self_epoch != epoch_;
  if (Write(batch, nodes->self_epoch, rewrite)) {
    for (auto& [name, entry] : batch) {
      if (entry.has_value()) {
        written_[name] = std::move(*entry);
      } else {
        written_.erase(name);
      }
    }
    epoch_ = nodes->self_epoch;
  } else {
    // Kept for the next round, unless a newer note came meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, entry] : batch) queue_.try_emplace(name, std::move(entry));
  }
  if (nodes->version != swept_version_ || ++rounds_ % kSweepRounds == 0) {
    Sweep();
    swept_version_ = nodes->version;
  }
  Read(nodes->self);
}

bool TPgSessions::Write(const TQueue& batch, uint32_t epoch, bool rewrite) {
  if (!rewrite && batch.empty()) return true;
  TRowArrays rows;
  TArrayText gone;
  size_t gone_count = 0;
  if (rewrite) {
    // Everything this node holds now, under the new epoch.
    for (const auto& [name, entry] : written_) {
      if (batch.count(name) == 0) rows.Add(name, entry);
    }
  }
  for (const auto& [name, entry] : batch) {
    if (entry.has_value()) {
      rows.Add(name, *entry);
    } else if (!rewrite) {
      gone.Bytes(name);
      ++gone_count;
    }
  }
  const uint32_t self = nodes_.self().NodeId;
  bool ok = conn_.Command("BEGIN");
  if (ok && rewrite) {
    ok = conn_.Exec("DELETE FROM krv_sessions WHERE node_id = $1::int4", TPgParams().Int(self))
             .ok();
  }
  if (ok && rows.count > 0) {
    ok = conn_.Exec(
                  "INSERT INTO krv_sessions (node_id, epoch, account, login_ms, address, status,"
                  "                          client_name, client_version, privacy)"
                  " SELECT $1::int4, $2::int4, u.* FROM unnest($3::bytea[], $4::int8[],"
                  "   $5::bytea[], $6::int8[], $7::bytea[], $8::bytea[], $9::bytea[]) AS u"
                  " ON CONFLICT (node_id, account) DO UPDATE SET epoch = EXCLUDED.epoch,"
                  "   login_ms = EXCLUDED.login_ms, address = EXCLUDED.address,"
                  "   status = EXCLUDED.status, client_name = EXCLUDED.client_name,"
                  "   client_version = EXCLUDED.client_version, privacy = EXCLUDED.privacy",
                  TPgParams()
                      .Int(self)
                      .Int(epoch)
                      .Text(rows.account.Done())
                      .Text(rows.login_ms.Done())
                      .Text(rows.address.Done())
                      .Text(rows.status.Done())
                      .Text(rows.client_name.Done())
                      .Text(rows.client_version.Done())
                      .Text(rows.privacy.Done()))
             .ok();
  }
  if (ok && gone_count > 0) {
    ok = conn_.Exec("DELETE FROM krv_sessions WHERE node_id = $1::int4 AND account = ANY($2::bytea[])",
                    TPgParams().Int(self).Text(gone.Done()))
             .ok();
  }
  ok = ok && conn_.Command("COMMIT");
  if (!ok && conn_.connected()) conn_.Command("ROLLBACK");
  return ok;
}

void TPgSessions::Sweep() {
  // Rows of nodes without a live lease of the same epoch: the others have
  // stopped counting them already, this only reclaims the space.
  conn_.Exec(
      "DELETE FROM krv_sessions s WHERE NOT EXISTS (SELECT 1 FROM krv_nodes n"
      " WHERE n.node_id = s.node_id AND n.epoch = s.epoch"
      "   AND n.heartbeat > now() - $1::int8 * interval '1 millisecond')",
      TPgParams().Int(LeaseMs()));
}

bool TPgSessions::Read(uint32_t self) {
  TPgResult r = conn_.Exec(
      "SELECT s.node_id::int8, s.account, s.login_ms, s.address, s.status, s.client_name,"
      "       s.client_version, s.privacy"
      " FROM krv_sessions s JOIN krv_nodes n ON n.node_id = s.node_id AND n.epoch = s.epoch"
      " WHERE n.heartbeat > now() - $1::int8 * interval '1 millisecond' AND s.node_id <> $2::int4"
      " ORDER BY s.node_id, s.account",
      TPgParams().Int(LeaseMs()).Int(self));
  if (!r.ok()) return false;
  auto next = std::make_shared<TSessionSnapshot>();
  next->sessions.reserve(static_cast<size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) {
    TSessionEntry e;
    e.node = static_cast<uint32_t>(r.int8(i, 0));
    e.login_ms = r.int8(i, 2);
    e.address = std::string(r.bytes(i, 3));
    e.status = static_cast<uint32_t>(r.int8(i, 4));
    e.client_name = std::string(r.bytes(i, 5));
    e.client_version = std::string(r.bytes(i, 6));
    e.privacy = std::string(r.bytes(i, 7));
    next->sessions.emplace_back(std::string(r.bytes(i, 1)), std::move(e));
  }
  std::lock_guard<std::mutex> lock(snap_mu_);
  // An unchanged service keeps its snapshot, so the host's per-change work
  // (ApplyStatuses) runs only when something changed.
  if (next->sessions == snapshot_->sessions) return true;
  next->version = snapshot_->version + 1;
  next->Index();
  snapshot_ = std::move(next);
  return true;
}

}  // namespace korvel
