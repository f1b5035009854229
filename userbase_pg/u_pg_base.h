// The PostgreSQL user base: the same accounts, stored contact lists,
// stored messages and authorisation requests as the embedded base, with the
// same result codes (0 success, 1 loaded, 3 refused, 4 not found, 5 exists,
// 6 invalid), kept in PostgreSQL.
//
// Every account is held in memory (loaded at start) and every read is
// answered from there, because the host calls on its one protocol thread
// and a round trip would stall every connection. Every change is written
// through: committed by one statement before it is applied in memory and
// confirmed, so a change refused (3) leaves memory and database agreeing.
// The one exception is login bookkeeping (an update that changes only
// LastLoginDate, LastIP and LoginCount): applied at once and written within
// a second by TPgLoginWriter.
// While PostgreSQL is away, reads go on and changes are refused; the
// connection comes back by itself (TPgConn's backoff).
//
// Several nodes (SetNode before Load): TPgNodes keeps the membership, and
// each account's home is the rendezvous hash of its lower-cased name over
// the live nodes. The home alone writes an account, so the memory of the
// other nodes may lag behind it:
// - a name not in memory is read from the database on a miss in
//   GetAccountAuth / GetAccountData (registered through another node); a
//   miss is remembered for kAbsentFor so that unknown names cost one round
//   trip a second each, not one per attempt;
// - when the membership changes, the accounts that were homed elsewhere and
//   are now homed here are marked stale: one pass over an array of the
//   names' hashes, a few hash mixes per account, touching only the records
//   that moved (about 0.1 s per million accounts on a busy 2-core machine,
//   once per change, on the host's thread). A stale
//   account is read again (user, contact list, stored messages and
//   authorisations, one round trip) the first time it is used, and Tick
//   reads the rest in batches of kRefreshBatch for at most kRefreshBudget
//   per call: a node that inherits a third of a million accounts reads
//   them all within some minutes of ticks, and any one of them at once
//   when it is needed.
//
// Working set: by default every account is read at start (above). With
// first use (SetWorkingSet before Load) nothing is read at start and each
// account (its user, contact list, stored messages and authorisations)
// is read with one round trip the first time it is asked for, then kept
// and served like the rest; a name not in the database is remembered as
// absent for kAbsentFor. What walked every account in memory asks the
// database instead: searches (u_pg_search.h, presence searches over the
// kept accounts, since only they can be online), the account count
// (counted at start, then kept by this server's own registrations and
// deletions), enumeration (pages of the table) and avatar holders.
//
// Not thread-safe: the host calls it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/u_base_api.h"
#include "core/u_base_types.h"
#include "core/u_node_types.h"
#include "userbase/u_base_records.h"
#include "userbase/u_base_search.h"
#include "userbase/u_base_table.h"
#include "userbase_pg/u_pg_avatar_cache.h"
#include "userbase_pg/u_pg_conn.h"
#include "userbase_pg/u_pg_login_writer.h"
#include "userbase_pg/u_pg_nodes.h"
#include "userbase_pg/u_pg_search.h"

namespace korvel {

// In-memory entries remember the database row they mirror.
struct TPgUser : TTarvoUser {
  int64_t row = 0;
  uint64_t home_hash = 0;  // of the lower-cased name, kept for membership changes
};
struct TPgCl : TClRecord {
  int64_t row = 0;
};
struct TPgMsgs : TMsgsRecord {
  int64_t row = 0;
};

enum class TPgMsgsTable { kOfflineMsgs, kOfflineAuth };

// Which accounts are held in memory.
enum class TPgWorkingSet {
  kAll,       // every account, read at start
  kFirstUse,  // each account from the first time it is asked for
};

class TPgUserBase {
 public:
  TPgUserBase(std::string conninfo, std::string password, uint32_t statement_timeout_ms);
  TPgUserBase(const TPgUserBase&) = delete;
  TPgUserBase& operator=(const TPgUserBase&) = delete;

  // Connects, migrates the schema and loads every entry: 1, or 3 with
  // problem() saying why.
  uint16_t Load();
  // Re-connects after an outage once the backoff allows; reads a batch of
  // the accounts that moved here.
  void Tick();

  // Before Load: which accounts are held in memory.
  void SetWorkingSet(TPgWorkingSet ws) { first_use_ = ws == TPgWorkingSet::kFirstUse; }
  // Accounts held in memory now (tests, figures).
  size_t cached_count() const { return users_.size(); }
  size_t cached_avatars() const { return avatars_.size(); }

  // Before Load: the node this base serves; Load then joins the membership.
  void SetNode(const TNodeIdentity& self) { node_ = self; }
  // 0 with home filled, 3 when no live node is known.
  uint16_t GetAccountHome(std::u16string_view account, TNodeInfo& home);
  uint32_t ClusterNodes(TNodeInfo* out, uint32_t max);
  uint64_t MembershipVersion();
  void SetNodeOnline(uint32_t online);
  bool LeaseLost() const { return nodes_ != nullptr && nodes_->lease_lost(); }
  // The membership, once Load joined it (null alone).
  const TPgNodes* nodes() const { return nodes_.get(); }
  // Accounts waiting to be read again after a move (tests and status).
  size_t stale_count() const { return stale_.size(); }

  static constexpr std::chrono::milliseconds kAbsentFor{1000};
  static constexpr size_t kRefreshBatch = 500;
  static constexpr std::chrono::milliseconds kRefreshBudget{20};

  bool healthy() const { return conn_.connected(); }
  const std::string& problem() const {
    return load_problem_.empty() ? conn_.problem() : load_problem_;
  }
  uint32_t outages() const { return conn_.outages(); }
  TPgConn& conn() { return conn_; }

  uint16_t GetAccountAuth(std::u16string_view account, TTarvoAuth& auth);
  uint16_t GetAccountData(std::u16string_view account, TTarvoUser& user);
  uint16_t UpdAccountData(std::u16string_view account, const TTarvoUser& user);
  uint16_t AddAccount(const TTarvoUser& user);
  uint16_t DelAccount(std::u16string_view account);
  uint16_t BanAccount(std::u16string_view account, const TBanInfo& ban);
  uint16_t UpdAccountStatus(std::u16string_view account, uint32_t status);
  // The statuses of accounts logged in on other nodes (offline: their
  // logoff), for searches of online accounts. Accounts online elsewhere
  // that memory does not hold yet are read in batches, one round trip for
  // up to kStatusReadBatch of them, never one each.
  void ApplyRemoteStatuses(const std::vector<std::pair<std::u16string, uint32_t>>& changes, uint32_t offline);
  uint32_t AccountsCount() const {
    return static_cast<uint32_t>(first_use_ ? stored_count_ : static_cast<int64_t>(users_.size()));
  }

  uint16_t GetAccountCL(std::u16string_view account, TTarvoUserCL& cl);
  uint16_t UpdAccountCL(std::u16string_view account, const TTarvoUserCL& cl);
  uint16_t DelAccountCL(std::u16string_view account);

  uint16_t GetMsgs(TPgMsgsTable t, std::u16string_view account, TTarvoOfflineMsgs& msgs);
  uint16_t UpdMsgs(TPgMsgsTable t, std::u16string_view account, const TTarvoOfflineMsgs& msgs);
  uint16_t DelMsgs(TPgMsgsTable t, std::u16string_view account);

  // Several changes in one commit, a result per record, as AddAccounts and
  // StoreOfflineMsgs of core/u_base_api.h describe: a statement that fails
  // answers 3 for every record it carried and leaves memory as it was.
  void AddAccounts(const TTarvoUser* users, uint32_t n, uint16_t* results);
  void AppendOfflineMsgs(const KrvOfflineEntry* entries, uint32_t n, uint32_t max_msgs,
                         uint16_t* results, uint32_t* counts);

  bool SearchUsers(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                   const TSearchRequest& request, uint32_t& returned);

  uint16_t GetUserAvatar(TUserAvatar& avatar);
  uint16_t SaveUserAvatar(const TUserAvatar& avatar);

  TTarvoUser* AccountAt(uint32_t index, bool reverse);

 private:
  const TNameKey& KeyOf(std::u16string_view account);
  // The database key of a name: the UTF-16LE bytes of its folding.
  std::string KeyBytes(std::u16string_view account);
  TBaseTable<TPgMsgs>& MsgsTable(TPgMsgsTable t) {
    return t == TPgMsgsTable::kOfflineMsgs ? offmsgs_ : offauth_;
  }
  uint16_t PutUser(TPgUser&& rec, uint32_t id);
  // Whether rec differs from the entry id in login bookkeeping only.
  static bool OnlyBookkeeping(const TTarvoUser& stored, const TTarvoUser& rec);
  bool LoadTables();
  // Reads a table's rows (row, rec) in row order; false when the database
  // did not answer. The table is a constant of the caller.
  bool ReadTable(const char* table, const std::function<void(int64_t, std::string_view)>& each);
  static constexpr size_t kLoadPage = 10000;

  // Takes the membership's newest snapshot when its version changed, and
  // marks the accounts that moved here stale.
  void Adopt();
  void MarkMovedIn(const TNodeSnapshot& before, const TNodeSnapshot& after);
  // Copies the home hash of entry id into hashes_.
  void Mirror(uint32_t id);
  // The live node homing a name's hash in snap_ (null without one).
  const TNodeSnapshot::TNode* HomeOf(uint64_t home_hash) const;
  void FillHome(const TNodeSnapshot::TNode& node, TNodeInfo& home) const;
  // Reads a stale account again before it is used.
  void Fresh(std::u16string_view account);
 public:
  // Reads one account afresh from the database (another node wrote it): 0
  // there (memory replaced), 4 not there (gone from memory), 3 the database
  // did not answer (memory as it was).
  uint16_t RefreshAccount(std::u16string_view account);
 private:
  // In a cluster: a name not in memory is looked up in the database. 0
  // found (now in memory), 4 not there, 3 the database did not answer.
  uint16_t ReadMissing(std::u16string_view account);
  // The account's entry (fresh, read on a miss in a cluster) in id: 0, or
  // the result code.
  uint16_t FindUser(std::u16string_view account, uint32_t& id);
  // Replaces the memory of the accounts with these folded names by what
  // the database holds now, in one round trip; false when it did not answer.
  bool ReadAccounts(const std::vector<std::u16string>& folded);
  TPgResult ReadOneAccount(const std::u16string& folded);
  TPgResult ReadAccountBatch(const std::vector<std::u16string>& folded);
  void RefreshSome();
  const std::vector<uint32_t>& SearchMatches(const TSearchRequest& request,
                                             const TSearchMatcher& matcher, int64_t today);
  int CountAvatarUsers(std::u16string_view hash, int limit);

  // First use: counts the accounts in the database.
  bool CountStored();
  // First use: a search answered by the database, positions being rows.
  bool SearchStored(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                    const TSearchRequest& request, uint32_t& returned);
  const std::vector<uint32_t>& StoredMatches(const TSearchRequest& request,
                                             const TSearchMatcher& matcher, int64_t today);
  // First use: the index-th account in table order from a page read from
  // the database (the kept entry when it is in memory).
  TTarvoUser* StoredAccountAt(uint32_t index, bool reverse);

  bool first_use_ = false;
  int64_t stored_count_ = 0;  // first use: the accounts in the database
  TPgStoredSearch stored_search_;
  // First use: the page of the table the admin's enumeration reads.
  struct TEnumPage {
    bool valid = false;
    bool reverse = false;
    uint32_t first = 0;  // index of pages[0]
    uint64_t data_version = 0;
    std::vector<TTarvoUser> users;
  };
  TEnumPage enum_page_;
  static constexpr uint32_t kEnumPage = 256;
  // Pictures are a few KiB: thousands of the most used fit.
  static constexpr size_t kAvatarCacheBytes = 16u << 20;
  TPgAvatarCache avatars_{kAvatarCacheBytes};

  TPgConn conn_;
  std::string conninfo_, password_;  // for the writer's own connection
  uint32_t timeout_ms_ = 0;
  std::unique_ptr<TPgLoginWriter> writer_;  // started at the first login
  std::string load_problem_;  // why the migration refused the database
  TBaseTable<TPgUser> users_;
  TBaseTable<TPgCl> cls_;
  TBaseTable<TPgMsgs> offmsgs_;
  TBaseTable<TPgMsgs> offauth_;
  TNameKey key_;  // reused for lookups

  std::optional<TNodeIdentity> node_;
  std::unique_ptr<TPgNodes> nodes_;
  // The home hash of each account entry by its id: a membership change
  // reads 8 bytes per account instead of every record.
  std::vector<uint64_t> hashes_;
  // The snapshot homes are computed with on the host's thread.
  std::shared_ptr<const TNodeSnapshot> snap_;
  std::unordered_set<std::u16string> stale_;  // folded names
  std::deque<std::u16string> stale_queue_;    // the same, in the order Tick reads them
  std::unordered_map<std::u16string, std::chrono::steady_clock::time_point> absent_;

  // As in the embedded base: the steps of one search reuse its match list
  // while nothing it depends on changed.
  struct TSearchCache {
    bool valid = false;
    TSearchRequest request;
    uint64_t data_version = 0;
    uint64_t status_version = 0;
    int64_t today = 0;
    std::vector<uint32_t> positions;
  };
  uint64_t data_version_ = 0;
  uint64_t status_version_ = 0;
  TSearchCache search_;
};

}  // namespace korvel
