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
// Not thread-safe: the host calls it from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_base_types.h"
#include "userbase/u_base_records.h"
#include "userbase/u_base_search.h"
#include "userbase/u_base_table.h"
#include "userbase_pg/u_pg_conn.h"
#include "userbase_pg/u_pg_login_writer.h"

namespace korvel {

// In-memory entries remember the database row they mirror.
struct TPgUser : TTarvoUser {
  int64_t row = 0;
};
struct TPgCl : TClRecord {
  int64_t row = 0;
};
struct TPgMsgs : TMsgsRecord {
  int64_t row = 0;
};

enum class TPgMsgsTable { kOfflineMsgs, kOfflineAuth };

class TPgUserBase {
 public:
  TPgUserBase(std::string conninfo, std::string password, uint32_t statement_timeout_ms);
  TPgUserBase(const TPgUserBase&) = delete;
  TPgUserBase& operator=(const TPgUserBase&) = delete;

  // Connects, migrates the schema and loads every entry: 1, or 3 with
  // problem() saying why.
  uint16_t Load();
  // Re-connects after an outage once the backoff allows.
  void Tick();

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
  uint32_t AccountsCount() const { return static_cast<uint32_t>(users_.size()); }

  uint16_t GetAccountCL(std::u16string_view account, TTarvoUserCL& cl);
  uint16_t UpdAccountCL(std::u16string_view account, const TTarvoUserCL& cl);
  uint16_t DelAccountCL(std::u16string_view account);

  uint16_t GetMsgs(TPgMsgsTable t, std::u16string_view account, TTarvoOfflineMsgs& msgs);
  uint16_t UpdMsgs(TPgMsgsTable t, std::u16string_view account, const TTarvoOfflineMsgs& msgs);
  uint16_t DelMsgs(TPgMsgsTable t, std::u16string_view account);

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
  const std::vector<uint32_t>& SearchMatches(const TSearchRequest& request,
                                             const TSearchMatcher& matcher, int64_t today);
  int CountAvatarUsers(std::u16string_view hash, int limit) const;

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
