// The logged-in accounts of the whole service, kept in krv_sessions: one row
// per account logged in on each node, under the node's id and epoch.
//
// The host's protocol thread only queues (Note, End): a thread of its own,
// on a connection of its own, writes the queue once a round (kRoundEvery)
// in one transaction, then reads the other live nodes' rows into an
// immutable snapshot that the host picks up under a mutex, as TPgNodes does
// for the membership.
//
// A row counts only while its node holds a live lease of the same epoch:
// readers join krv_nodes, so a dead node's rows vanish from every snapshot
// as soon as its lease expires. The rows themselves are removed by whichever
// live node sees them first after a membership change (one statement), and
// every kSweepRounds rounds in any case. A node that joins with a new epoch
// deletes its own old rows and writes its current sessions again.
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

// One logged-in account as its node wrote it. Names are the host's
// lower-cased UTF-8 keys.
struct TSessionEntry {
  uint32_t node = 0;
  uint32_t status = 0;
  int64_t login_ms = 0;  // the login's day count in milliseconds
  std::string address;
  std::string client_name;
  std::string client_version;  // 8 bytes when the client sent one
  // The account's contacts with a privacy type other than 0, encoded by
  // EncodePrivacy; the viewer's node looks itself up with PrivacyFor.
  std::string privacy;

  bool operator==(const TSessionEntry&) const = default;
};

// Contacts and privacy types as one byte string: per contact its type (1
// byte), the name's length (2 bytes, big-endian) and the name.
std::string EncodePrivacy(const std::vector<std::pair<std::string, uint8_t>>& contacts);
// The type an encoded list gives viewer; 0 when it lists no such contact
// (or the list is cut short).
uint8_t PrivacyFor(std::string_view encoded, std::string_view viewer);

// What one read saw of the other nodes' sessions.
struct TSessionSnapshot {
  // Ordered by node id, then account.
  std::vector<std::pair<std::string, TSessionEntry>> sessions;
  uint64_t version = 0;

  const TSessionEntry* Find(std::string_view account) const;
  // Fills index from sessions; once, after sessions is complete.
  void Index();

 private:
  std::unordered_map<std::string_view, size_t> index_;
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

  // The latest read of the other nodes; never null after construction.
  std::shared_ptr<const TSessionSnapshot> snapshot() const;

  // Host thread: hands every change of the other nodes' statuses since the
  // last call to set (kOffline for an account gone), so that the host's
  // copy of the accounts answers searches for online accounts across the
  // service. Accounts logged in here are left to the host's own updates.
  static constexpr uint32_t kOffline = 0xFFFF;
  void ApplyStatuses(const std::function<void(const std::string&, uint32_t)>& set);

  // Writes queued and not yet committed (tests and status).
  size_t pending();

 private:
  using TQueue = std::unordered_map<std::string, std::optional<TSessionEntry>>;

  void Run();
  void Round();
  // Writes batch under epoch; with rewrite, this node's rows are replaced
  // by written_ as a whole. False when the database did not take it.
  bool Write(const TQueue& batch, uint32_t epoch, bool rewrite);
  void Sweep();
  bool Read(uint32_t self);

  TPgConn conn_;
  const TPgNodes& nodes_;

  std::mutex mu_;  // queue_, stop_
  std::condition_variable cv_;
  TQueue queue_;  // nullopt: logged off
  bool stop_ = false;

  // The thread's own state: what this node's rows say once written.
  std::unordered_map<std::string, TSessionEntry> written_;
  uint32_t epoch_ = 0;  // under which written_ is in the table
  uint64_t swept_version_ = 0;
  uint32_t rounds_ = 0;

  mutable std::mutex snap_mu_;
  std::shared_ptr<const TSessionSnapshot> snapshot_;

  // The host thread's own state.
  std::unordered_set<std::string> local_;
  std::shared_ptr<const TSessionSnapshot> applied_;

  std::thread thread_;
};

}  // namespace korvel
