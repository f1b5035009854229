/*
 * Keeps this node's logged-in accounts in krv_sessions and mirrors the other live nodes' accounts
 * in memory. Note and End leave only the latest state of each account in queue_. A background
 * thread writes that queue each round in one transaction under the node's epoch, bumps its
 * krv_session_versions row, and re-reads only the nodes whose version or epoch moved. Each node's
 * rows become a TNodeSessions block sorted by account, gathered in an immutable snapshot that is
 * swapped in under snap_mu_. The status changes between snapshots wait in changes_ for
 * ApplyStatuses.
 */
#include "userbase_pg/u_pg_sessions.h"

#include <algorithm>

#include "userbase_pg/u_pg_array.h"

namespace korvel {

namespace {

// Parallel column arrays for one unnest() insert: each Add appends one value to every array, so
// position k of each array belongs to the same session.
struct TRowArrays {
  TPgArray account, login_ms, address, status, client_name, client_version, privacy;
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

// Each contact is stored as its type byte, then the name length as two big-endian bytes, then the
// name, cut at 65535 bytes; for example ("bob", 2) becomes 2, 0, 3, 'b', 'o', 'b'.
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

// Walks the entries EncodePrivacy writes and returns the type of the first whose name equals
// viewer; the result is 0 when none does, or when an entry's length runs past the end.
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

// The five texts go end to end into text_, and the row keeps only their start and lengths; At
// reads them back in this same order, so the order of parts must not change.
void TNodeSessions::Add(std::string_view account, const TSessionEntry& e) {
  TRow r;
  r.at = static_cast<uint32_t>(text_.size());
  const std::string_view parts[5] = {account, e.address, e.client_name, e.client_version,
                                     e.privacy};
  for (size_t i = 0; i < 5; ++i) {
    // Longer texts are cut (a privacy list of thousands of contacts loses
    // its tail); nothing a host writes comes near.
    const size_t n = std::min<size_t>(parts[i].size(), 0xFFFF);
    r.len[i] = static_cast<uint16_t>(n);
    text_.append(parts[i].data(), n);
  }
  r.status = e.status;
  r.login_ms = e.login_ms;
  rows_.push_back(r);
}

// Must follow the last Add: Find's binary search and Diff's merge both rely on rows sorted by
// account.
void TNodeSessions::Seal() {
  std::sort(rows_.begin(), rows_.end(),
            [this](const TRow& a, const TRow& b) { return Account(a) < Account(b); });
  rows_.shrink_to_fit();
  text_.shrink_to_fit();
}

// Rebuilds the views by walking the lengths from the row's start; they point into text_ and stay
// valid only while this block lives.
TSessionView TNodeSessions::At(size_t i) const {
  const TRow& r = rows_[i];
  std::string_view parts[5];
  size_t at = r.at;
  for (size_t k = 0; k < 5; ++k) {
    parts[k] = std::string_view(text_.data() + at, r.len[k]);
    at += r.len[k];
  }
  TSessionView v;
  v.account = parts[0];
  v.address = parts[1];
  v.client_name = parts[2];
  v.client_version = parts[3];
  v.privacy = parts[4];
  v.node = node_;
  v.status = r.status;
  v.login_ms = r.login_ms;
  return v;
}

bool TNodeSessions::Find(std::string_view account, TSessionView& out) const {
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), account,
                                   [this](const TRow& r, std::string_view a) { return Account(r) < a; });
  if (it == rows_.end() || Account(*it) != account) return false;
  out = At(static_cast<size_t>(it - rows_.begin()));
  return true;
}

// Read builds the blocks in ascending node id, so an account present on two nodes is found on the
// lower id.
bool TSessionSnapshot::Find(std::string_view account, TSessionView& out) const {
  for (const auto& n : nodes) {
    if (n->Find(account, out)) return true;
  }
  return false;
}

size_t TSessionSnapshot::size() const {
  size_t total = 0;
  for (const auto& n : nodes) total += n->size();
  return total;
}

// Index i counts across blocks in node order: with blocks of 3 and 2 sessions, i = 4 is the second
// session of the second block; the result is false past the total.
bool TSessionSnapshot::At(size_t i, TSessionView& out) const {
  for (const auto& n : nodes) {
    if (i < n->size()) {
      out = n->At(i);
      return true;
    }
    i -= n->size();
  }
  return false;
}

const TNodeSessions* TSessionSnapshot::Block(uint32_t node) const {
  for (const auto& n : nodes) {
    if (n->node() == node) return n.get();
  }
  return nullptr;
}

TPgSessions::TPgSessions(std::string conninfo, std::string password, uint32_t timeout_ms,
                         const TPgNodes& nodes)
    : nodes_(nodes), snapshot_(std::make_shared<TSessionSnapshot>()) {
  conn_.Configure(std::move(conninfo), std::move(password), BackgroundTimeoutMs(timeout_ms));
}

// Stopping wakes the thread from its wait; Run then deletes this node's rows, once it has written
// any, before the join returns.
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
  // local_ is used without a lock here and in End and ApplyStatuses, so these calls belong on one
  // thread. A later Note or End replaces an entry not yet written.
  local_.insert(account);
  std::lock_guard<std::mutex> lock(mu_);
  queue_[std::move(account)] = std::move(entry);
}

void TPgSessions::End(std::string account) {
  local_.erase(account);
  std::lock_guard<std::mutex> lock(mu_);
  queue_[std::move(account)] = std::nullopt;
}

std::shared_ptr<const TSessionSnapshot> TPgSessions::snapshot() const {
  std::lock_guard<std::mutex> lock(snap_mu_);
  return snapshot_;
}

// Swaps the changes out under snap_mu_ so set runs without the lock; accounts logged in on this
// node are skipped, because the host already holds their status.
void TPgSessions::ApplyStatuses(const std::function<void(std::string_view, uint32_t)>& set) {
  std::vector<std::pair<std::string, uint32_t>> changes;
  {
    std::lock_guard<std::mutex> lock(snap_mu_);
    changes.swap(changes_);
  }
  for (const auto& [account, status] : changes) {
    if (local_.count(account) == 0) set(account, status);
  }
}

// Example: before {a:1, b:2} and after {b:3, c:4} give gone (a, kOffline) and came (b, 3), (c, 4);
// an unchanged status adds nothing, and a null block counts as empty.
void TPgSessions::Diff(const TNodeSessions* before, const TNodeSessions* after,
                       std::vector<std::pair<std::string, uint32_t>>& gone,
                       std::vector<std::pair<std::string, uint32_t>>& came) {
  // Both sorted by account: one merge.
  const size_t nb = before == nullptr ? 0 : before->size();
  const size_t na = after == nullptr ? 0 : after->size();
  size_t i = 0, j = 0;
  while (i < nb || j < na) {
    const TSessionView b = i < nb ? before->At(i) : TSessionView();
    const TSessionView a = j < na ? after->At(j) : TSessionView();
    if (j >= na || (i < nb && b.account < a.account)) {
      gone.emplace_back(std::string(b.account), kOffline);
      ++i;
    } else if (i >= nb || a.account < b.account) {
      came.emplace_back(std::string(a.account), a.status);
      ++j;
    } else {
      if (a.status != b.status) came.emplace_back(std::string(a.account), a.status);
      ++i;
      ++j;
    }
  }
}

// The wait runs to start + kRoundEvery, so a slow round shortens the next wait rather than
// stretching the period; stop_ ends the wait at once.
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
    conn_.Exec("DELETE FROM krv_sessions WHERE node_id = $1::int4",
               TPgParams().Int(nodes_.self().NodeId));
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
  // A new epoch, including the first write after start while epoch_ is 0, makes Write rewrite this
  // node's rows so they count under that epoch.
  const bool rewrite = nodes->self_epoch != epoch_;
  if (Write(batch, nodes->self_epoch, rewrite)) {
    // epoch_ moves only after a committed write, so a failed rewrite is tried again next round
    // even with an empty queue.
    epoch_ = nodes->self_epoch;
  } else {
    // Kept for the next round, unless a newer note came meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, entry] : batch) queue_.try_emplace(name, std::move(entry));
  }
  // A sweep runs whenever the membership version moved, and otherwise every kSweepRounds rounds;
  // rounds_ advances only when the version is unchanged.
  if (nodes->version != swept_version_ || ++rounds_ % kSweepRounds == 0) {
    Sweep();
    swept_version_ = nodes->version;
  }
  Read(nodes->self);
}

// An empty batch without a rewrite costs no round trip. Otherwise the rewrite, the upserts, the
// deletes and the version bump all sit in one transaction and commit together or not at all.
bool TPgSessions::Write(const TQueue& batch, uint32_t epoch, bool rewrite) {
  if (!rewrite && batch.empty()) return true;
  TRowArrays rows;
  TPgArray gone;
  size_t gone_count = 0;
  for (const auto& [name, entry] : batch) {
    if (entry.has_value()) {
      rows.Add(name, *entry);
    } else {
      gone.Bytes(name);
      ++gone_count;
    }
  }
  const uint32_t self = nodes_.self().NodeId;
  bool ok = conn_.Command("BEGIN");
  if (ok && rewrite && epoch_ == 0) {
    // A process that starts has no logins yet: whatever rows its node id
    // still has are an earlier process's.
    ok = conn_.Exec("DELETE FROM krv_sessions WHERE node_id = $1::int4", TPgParams().Int(self))
             .ok();
  } else if (ok && rewrite) {
    // Joined anew while running: the rows a sweep left keep counting under
    // the new epoch, and the host notes every login again, which brings
    // back the rest.
    ok = conn_.Exec("UPDATE krv_sessions SET epoch = $2::int4 WHERE node_id = $1::int4",
                    TPgParams().Int(self).Int(epoch))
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
                      .Text(rows.account.Text())
                      .Text(rows.login_ms.Text())
                      .Text(rows.address.Text())
                      .Text(rows.status.Text())
                      .Text(rows.client_name.Text())
                      .Text(rows.client_version.Text())
                      .Text(rows.privacy.Text()))
             .ok();
  }
  if (ok && gone_count > 0) {
    ok = conn_.Exec("DELETE FROM krv_sessions WHERE node_id = $1::int4 AND account = ANY($2::bytea[])",
                    TPgParams().Int(self).Text(gone.Text()))
             .ok();
  }
  // The version row grows on every write, a bare rewrite included, so readers re-read this node; a
  // node's first row starts at 1.
  if (ok) {
    ok = conn_.Exec(
                  "INSERT INTO krv_session_versions (node_id, epoch, version)"
                  " VALUES ($1::int4, $2::int4, 1) ON CONFLICT (node_id) DO UPDATE"
                  " SET epoch = EXCLUDED.epoch, version = krv_session_versions.version + 1",
                  TPgParams().Int(self).Int(epoch))
             .ok();
  }
  ok = ok && conn_.Command("COMMIT");
  // A lost connection takes its transaction with it, so ROLLBACK is sent only while connected; the
  // caller then re-queues the batch.
  if (!ok && conn_.connected()) conn_.Command("ROLLBACK");
  return ok;
}

// The result is ignored: a failed sweep is tried again at the next version change or kSweepRounds
// mark.
void TPgSessions::Sweep() {
  // Rows of nodes without a live lease of the same epoch: the others have
  // stopped counting them already, this only reclaims the space.
  conn_.Exec(
      "DELETE FROM krv_sessions s WHERE NOT EXISTS (SELECT 1 FROM krv_nodes n"
      " WHERE n.node_id = s.node_id AND n.epoch = s.epoch"
      "   AND n.heartbeat > now() - $1::int8 * interval '1 millisecond')",
      TPgParams().Int(LeaseMs()));
}

void TPgSessions::Read(uint32_t self) {
  // The other live nodes' versions first (a few rows); then only the nodes
  // whose version or epoch moved are read again.
  TPgResult r = conn_.Exec(
      "SELECT v.node_id::int8, v.epoch::int8, v.version"
      " FROM krv_session_versions v JOIN krv_nodes n"
      "   ON n.node_id = v.node_id AND n.epoch = v.epoch"
      " WHERE n.heartbeat > now() - $1::int8 * interval '1 millisecond' AND v.node_id <> $2::int4"
      " ORDER BY v.node_id",
      TPgParams().Int(LeaseMs()).Int(self));
  if (!r.ok()) return;
  const std::shared_ptr<const TSessionSnapshot> current = snapshot();
  auto next = std::make_shared<TSessionSnapshot>();
  // A different number of live nodes already counts as a change; otherwise changed turns true only
  // when a block is read anew or replaced.
  bool changed = static_cast<size_t>(r.rows()) != current->nodes.size();
  for (int i = 0; i < r.rows(); ++i) {
    const auto node = static_cast<uint32_t>(r.int8(i, 0));
    const auto epoch = static_cast<uint32_t>(r.int8(i, 1));
    const int64_t version = r.int8(i, 2);
    std::shared_ptr<const TNodeSessions> block;
    for (const auto& b : current->nodes) {
      if (b->node() == node && b->epoch() == epoch && b->version() == version) block = b;
    }
    if (block == nullptr) {
      block = ReadNode(node, epoch, version);
      // Unreadable now: the next round tries again; the old block (if any)
      // is better than none meanwhile.
      if (block == nullptr) {
        if (const TNodeSessions* old = current->Block(node)) {
          for (const auto& b : current->nodes) {
            if (b.get() == old) block = b;
          }
        }
        // A node never read before that cannot be read now is left out of this snapshot.
        if (block == nullptr) continue;
      } else {
        changed = true;
      }
    } else if (current->Block(node) != block.get()) {
      changed = true;
    }
    next->nodes.push_back(std::move(block));
  }
  if (!changed) return;
  std::vector<std::pair<std::string, uint32_t>> gone, came;
  // Nodes missing from the new snapshot lose all their accounts, each reported as kOffline.
  for (const auto& block : current->nodes) {
    if (next->Block(block->node()) == nullptr) Diff(block.get(), nullptr, gone, came);
  }
  // Only nodes whose block changed are compared; a node new to the snapshot is diffed against
  // nothing, so all its accounts come.
  for (const auto& block : next->nodes) {
    const TNodeSessions* before = current->Block(block->node());
    if (before != block.get()) Diff(before, block.get(), gone, came);
  }
  std::lock_guard<std::mutex> lock(snap_mu_);
  // The version grows by one per published snapshot, so a reader can tell a new snapshot from the
  // one it holds.
  next->version = snapshot_->version + 1;
  snapshot_ = std::move(next);
  // Kept until the host's next tick applies them (TickUserBase).
  changes_.insert(changes_.end(), std::make_move_iterator(gone.begin()),
                  std::make_move_iterator(gone.end()));
  changes_.insert(changes_.end(), std::make_move_iterator(came.begin()),
                  std::make_move_iterator(came.end()));
}

// Reads the rows of one node and epoch into a sealed block labelled with version. The rows may
// already be newer than that version; the next round then sees the version moved and reads them
// again.
std::shared_ptr<const TNodeSessions> TPgSessions::ReadNode(uint32_t node, uint32_t epoch,
                                                          int64_t version) {
  TPgResult r = conn_.Exec(
      "SELECT account, login_ms, address, status, client_name, client_version, privacy"
      " FROM krv_sessions WHERE node_id = $1::int4 AND epoch = $2::int4",
      TPgParams().Int(node).Int(epoch));
  if (!r.ok()) return nullptr;
  auto block = std::make_shared<TNodeSessions>(node, epoch, version);
  TSessionEntry e;
  for (int i = 0; i < r.rows(); ++i) {
    e.login_ms = r.int8(i, 1);
    e.address = r.bytes(i, 2);
    e.status = static_cast<uint32_t>(r.int8(i, 3));
    e.client_name = r.bytes(i, 4);
    e.client_version = r.bytes(i, 5);
    e.privacy = r.bytes(i, 6);
    block->Add(r.bytes(i, 0), e);
  }
  block->Seal();
  return block;
}

}  // namespace korvel
