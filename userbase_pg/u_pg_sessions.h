// The logged-in accounts of the whole service, kept in krv_sessions: one row
// per account logged in on each node, under the node's id and epoch.
//
// The host's protocol thread only queues (Note, End): a thread of its own,
// on a connection of its own, writes the queue once a round (kRoundEvery)
// in one transaction, then reads what the other live nodes changed into an
// immutable snapshot that the host picks up under a mutex, as TPgNodes does
// for the membership.
//
// Each write also counts up the node's row in krv_session_versions, so a
// round reads a few version rows and then only the nodes whose sessions
// changed; the snapshot keeps the others' blocks as they were. A block is
// compact (one buffer of texts, fixed-size rows sorted by account): every
// node holds the sessions of all the others, so their size is per session
// of the service, times the nodes.
//
// A row counts only while its node holds a live lease of the same epoch:
// readers join krv_nodes, so a dead node's rows vanish from every snapshot
// as soon as its lease expires. The rows themselves are removed by whichever
// live node sees them first after a membership change (one statement), and
// every kSweepRounds rounds in any case. A process that starts deletes the
// rows its node id still has; a running node that joins again with a new
// epoch moves its rows to it, and its host notes all its logins again then,
// which replaces whatever a sweep took meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "userbase_pg/u_pg_conn.h"
#include "userbase_pg/u_pg_nodes.h"

namespace korvel {

// One logged-in account as its node notes it. Names are the host's
// lower-cased UTF-8 keys.
struct TSessionEntry {
  uint32_t status = 0;
  int64_t login_ms = 0;  // the login's day count in milliseconds
  std::string address;
  std::string client_name;
  std::string client_version;  // 8 bytes when the client sent one
  // The account's contacts with a privacy type other than 0, encoded by
  // EncodePrivacy; the viewer's node looks itself up with PrivacyFor.
  std::string privacy;
};

// Contacts and privacy types as one byte string: per contact its type (1
// byte), the name's length (2 bytes, big-endian) and the name.
std::string EncodePrivacy(const std::vector<std::pair<std::string, uint8_t>>& contacts);
// The type an encoded list gives viewer; 0 when it lists no such contact
// (or the list is cut short).
uint8_t PrivacyFor(std::string_view encoded, std::string_view viewer);

// One session as a snapshot holds it; the views point into its block.
struct TSessionView {
  std::string_view account, address, client_name, client_version, privacy;
  uint32_t node = 0;
  uint32_t status = 0;
  int64_t login_ms = 0;
};

// The sessions of one node as one read saw them, sorted by account.
class TNodeSessions {
 public:
  TNodeSessions(uint32_t node, uint32_t epoch, int64_t version)
      : node_(node), epoch_(epoch), version_(version) {}

  void Add(std::string_view account, const TSessionEntry& e);
  // Sorts by account; once, after the last Add.
  void Seal();

  size_t size() const { return rows_.size(); }
  TSessionView At(size_t i) const;
  bool Find(std::string_view account, TSessionView& out) const;
  uint32_t node() const { return node_; }
  uint32_t epoch() const { return epoch_; }
  int64_t version() const { return version_; }

 private:
  // The texts of a row follow each other in text_ from `at`: account,
  // address, client name, client version, privacy.
  struct TRow {
    uint32_t at = 0;
    uint16_t len[5] = {};
    uint32_t status = 0;
    int64_t login_ms = 0;
  };
  std::string_view Account(const TRow& r) const { return {text_.data() + r.at, r.len[0]}; }

  uint32_t node_, epoch_;
  int64_t version_;
  std::string text_;
  std::vector<TRow> rows_;
};

// What the last read saw of the other live nodes.
struct TSessionSnapshot {
  std::vector<std::shared_ptr<const TNodeSessions>> nodes;  // by node id
  uint64_t version = 0;

  bool Find(std::string_view account, TSessionView& out) const;
  size_t size() const;
  // The i-th session, by node id and then account.
  bool At(size_t i, TSessionView& out) const;
  // The block of a node, or null.
  const TNodeSessions* Block(uint32_t node) const;
};

class TPgSessions {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRoundEvery{1000};
  static constexpr uint32_t kSweepRounds = 30;

  TPgSessions(std::string conninfo, std::string password, uint32_t statement_timeout_ms,
              const TPgNodes& nodes);
  TPgSessions(const TPgSessions&) = delete;
  TPgSessions& operator=(const TPgSessions&) = delete;
  // Deletes this node's rows (bounded by the connection and statement
  // timeouts) and stops the thread.
  ~TPgSessions();

  void Start();

  // Host thread: the account is logged in here now (a later note replaces
  // it), or no longer.
  void Note(std::string account, TSessionEntry entry);
  void End(std::string account);

  // The latest read of the other nodes; never null.
  std::shared_ptr<const TSessionSnapshot> snapshot() const;

  // Host thread: hands every change of the other nodes' statuses since the
  // last call to set (kOffline for an account gone), so that the host's
  // copy of the accounts answers searches for online accounts across the
  // service. Accounts logged in here are left to the host's own updates.
  // The reading thread works the changes out (a merge of each changed
  // node's old and new block), so this costs the host only the changes.
  static constexpr uint32_t kOffline = 0xFFFF;
  void ApplyStatuses(const std::function<void(std::string_view, uint32_t)>& set);

 private:
  using TQueue = std::unordered_map<std::string, std::optional<TSessionEntry>>;

  void Run();
  void Round();
  // Writes batch under epoch; with rewrite, this node's rows move to the
  // epoch first. False when the database did not take it.
  bool Write(const TQueue& batch, uint32_t epoch, bool rewrite);
  void Sweep();
  void Read(uint32_t self);
  // What changed between a node's old block and its new one (either may be
  // null), into gone and came.
  static void Diff(const TNodeSessions* before, const TNodeSessions* after,
                   std::vector<std::pair<std::string, uint32_t>>& gone,
                   std::vector<std::pair<std::string, uint32_t>>& came);
  std::shared_ptr<const TNodeSessions> ReadNode(uint32_t node, uint32_t epoch, int64_t version);

  TPgConn conn_;
  const TPgNodes& nodes_;

  std::mutex mu_;  // queue_, stop_
  std::condition_variable cv_;
  TQueue queue_;  // nullopt: logged off
  bool stop_ = false;

  // The thread's own state.
  uint32_t epoch_ = 0;  // the epoch this node's rows are under
  uint64_t swept_version_ = 0;
  uint32_t rounds_ = 0;

  mutable std::mutex snap_mu_;
  std::shared_ptr<const TSessionSnapshot> snapshot_;

  // The host thread's own state.
  std::unordered_set<std::string> local_;

  // Status changes for ApplyStatuses, in the order found (accounts gone
  // before accounts come, so that one that moved between nodes ends
  // online); under snap_mu_.
  std::vector<std::pair<std::string, uint32_t>> changes_;

  std::thread thread_;
};

}  // namespace korvel
