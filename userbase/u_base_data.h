// The user base: every account, stored contact list, stored offline
// messages and stored offline authorisation requests, in memory, persisted
// in four table files, plus the avatar directory. One instance per process
// lives behind the library's exports; every method answers with the
// library's result codes (0 success, 1/2 load outcomes, 3 refused, 4 not
// found, 5 exists, 6 invalid).
//
// Not thread-safe: the host calls it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_base_types.h"
#include "userbase/u_base_avatars.h"
#include "userbase/u_base_files.h"
#include "userbase/u_base_records.h"
#include "userbase/u_base_search.h"
#include "userbase/u_base_table.h"

namespace korvel {

// The two tables with the same record shape.
enum class TMsgsTable { kOfflineMsgs, kOfflineAuth };

class TUserBase {
 public:
  using TClock = std::chrono::steady_clock;
  // Changes are saved at the latest this long after they were made.
  static constexpr std::chrono::seconds kSavePeriod{300};

  // dir: the database directory, with or without a trailing '/'.
  explicit TUserBase(std::string dir);
  TUserBase(const TUserBase&) = delete;
  TUserBase& operator=(const TUserBase&) = delete;

  // Loads the four tables and opens the avatar directory: 1 when every
  // table file was sound, 2 when one was damaged.
  uint16_t Load();
  // Saves every changed table (nothing while damaged). True when nothing
  // is left unsaved.
  bool SaveChanged();
  // The periodic save: runs SaveChanged once the oldest unsaved change is
  // kSavePeriod old. The host calls it from its event loop.
  void Tick(TClock::time_point now);

  bool damaged() const { return damaged_; }
  bool HasUnsavedChanges() const { return unsaved_since_.has_value(); }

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

  uint16_t GetMsgs(TMsgsTable t, std::u16string_view account, TTarvoOfflineMsgs& msgs);
  uint16_t UpdMsgs(TMsgsTable t, std::u16string_view account, const TTarvoOfflineMsgs& msgs);
  uint16_t DelMsgs(TMsgsTable t, std::u16string_view account);

  // One step of a search; the caller keeps cursor, total and returned.
  bool SearchUsers(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                   const TSearchRequest& request, uint32_t& returned);

  uint16_t GetUserAvatar(TUserAvatar& avatar);
  uint16_t SaveUserAvatar(const TUserAvatar& avatar);

  // The account at position index (from the end when reverse); the record
  // is the base's own and stays valid until an account is deleted.
  TTarvoUser* AccountAt(uint32_t index, bool reverse);

 private:
  enum TTableIndex { kUsersTable, kClTable, kOffMsgsTable, kOffAuthTable, kTableCount };

  void MarkDirty(TTableIndex t);
  bool SaveTable(TTableIndex t);
  template <class Work>
  void ForEachTable(Work&& work);
  TTableState LoadTable(TTableIndex t);
  std::string TablePath(TTableIndex t) const;
  const TNameKey& KeyOf(std::u16string_view account);
  TBaseTable<TMsgsRecord>& MsgsTable(TMsgsTable t) {
    return t == TMsgsTable::kOfflineMsgs ? offmsgs_ : offauth_;
  }
  static TTableIndex MsgsIndex(TMsgsTable t) {
    return t == TMsgsTable::kOfflineMsgs ? kOffMsgsTable : kOffAuthTable;
  }
  // Accounts whose avatar hash, in hexadecimal, is `hash`; counting stops at `limit`.
  int CountAvatarUsers(std::u16string_view hash, int limit) const;
  const std::vector<uint32_t>& SearchMatches(const TSearchRequest& request,
                                             const TSearchMatcher& matcher, int64_t today);

  std::string dir_;
  bool loaded_ = false;
  bool damaged_ = false;
  bool dirty_[kTableCount] = {};
  std::optional<TClock::time_point> unsaved_since_;

  TBaseTable<TTarvoUser> users_;
  TBaseTable<TClRecord> cls_;
  TBaseTable<TMsgsRecord> offmsgs_;
  TBaseTable<TMsgsRecord> offauth_;
  TAvatarDir avatars_;
  TNameKey key_;  // reused for lookups

  // Search steps re-use the match list of the previous step of the same
  // search, so a 30-hit search scans the accounts once instead of once per
  // hit. Any change of the accounts bumps data_version_ and status changes
  // bump status_version_, which a cached list of an online-only search
  // depends on; searches by age depend on today's date.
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
