// The user base: every account, stored contact list, stored offline
// messages and stored offline authorisation requests, in memory, persisted
// in four table files, plus the avatar directory. One instance per process
// lives behind the library's exports; every method answers with the
// library's result codes (0 success, 1/2 load outcomes, 3 refused, 4 not
// found, 5 exists, 6 invalid).
//
// Persistence: the table files are a checkpoint, rewritten by a periodic
// save; every change between two saves is first written to the journal
// (u_base_journal.h) and only then applied and confirmed. A change that
// cannot be journaled is refused (3) and not applied. Load replays the
// journal over the tables. The periodic save runs in a forked child
// (u_base_snapshot.h) so the caller never waits for it; only a clean stop
// (Close) saves on the caller's thread.
//
// Not thread-safe: the host calls it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/u_base_types.h"
#include "userbase/u_base_avatars.h"
#include "userbase/u_base_files.h"
#include "userbase/u_base_hugepages.h"
#include "userbase/u_base_journal.h"
#include "userbase/u_base_records.h"
#include "userbase/u_base_search.h"
#include "userbase/u_base_snapshot.h"
#include "userbase/u_base_table.h"

namespace korvel {

// The two tables with the same record shape.
enum class TMsgsTable { kOfflineMsgs, kOfflineAuth };

class TUserBase {
 public:
  using TClock = std::chrono::steady_clock;
  // Changes are saved at the latest this long after they were made.
  static constexpr std::chrono::seconds kSavePeriod{300};
  // A failed save is tried again this long after it failed.
  static constexpr std::chrono::seconds kRetryDelay{30};
  // A journal this large is worth a save before the period is over: it
  // bounds the replay at the next load.
  static constexpr uint64_t kJournalSaveSize = uint64_t{64} << 20;
  // A background save still running after this long is taken for hung and
  // killed; the save is tried again.
  static constexpr std::chrono::minutes kSaveTimeLimit{10};

  // dir: the database directory, with or without a trailing '/'.
  explicit TUserBase(std::string dir);
  TUserBase(const TUserBase&) = delete;
  TUserBase& operator=(const TUserBase&) = delete;
  // Waits for a running background save; saves nothing itself.
  ~TUserBase();

  // Loads the four tables, replays the journal over them and opens the
  // avatar directory: 1 when every table file was sound, 2 when one was
  // damaged.
  uint16_t Load();
  // Saves every changed table on the caller's thread, after waiting for a
  // background save (nothing while damaged). True when nothing is left
  // unsaved; the journal is then emptied.
  bool SaveChanged();
  // The periodic save: once the oldest unsaved change is kSavePeriod old
  // (sooner after a failure or when the journal is large), starts a
  // background save; also collects a finished one. The host calls it from
  // its event loop, about once a second.
  void Tick(TClock::time_point now);
  // Starts a background save of the changed tables now. False when none
  // was started: nothing to save, damaged, one already running, or it
  // could not start (then it was tried on this thread instead, or failed).
  bool StartSave();
  bool SaveRunning() const { return snapshot_.Running(); }
  // Waits for a running background save and takes its outcome.
  void FinishSave();
  // The clean stop: waits for a background save, saves on this thread, and
  // when every change is in the tables leaves no journal behind.
  void Close();

  // Sync the journal before every confirmation (true) or in the background
  // at least once a second (false, the default).
  void SetJournalSync(bool each_change) { journal_.SetSyncEachChange(each_change); }

  // How saving goes, for logs and status displays.
  struct TSaveStatus {
    bool healthy = false;   // loaded, sound, last save fine, journal fine
    uint32_t failures = 0;  // saves failed since the last one that succeeded
    std::string problem;    // the latest problem while not healthy (UTF-8)
  };
  TSaveStatus SaveStatus() const;

  // What the last Load found in the journal, so that the host can say that
  // a recovery happened.
  struct TReplayReport {
    uint32_t records = 0;  // sound records replayed, over all files
    std::vector<std::pair<std::string, uint32_t>> files;  // file name, its records
    bool cut = false;      // a damaged record ended the replay
    std::string cut_file;  // ... in this file,
    uint64_t cut_at = 0;   // at this offset,
    uint64_t dropped = 0;  // and this many bytes from there were cut off
    uint32_t set_aside = 0;  // later files renamed to ".bad"
  };
  const TReplayReport& replay_report() const { return replay_; }
  // One line for a log: the files with their records, and the cut if any;
  // empty when nothing was replayed and nothing cut.
  static std::string ReplayReportText(const TReplayReport& r);

  bool damaged() const { return damaged_; }
  // Changes not yet in the table files (a running save counts as not yet).
  bool HasUnsavedChanges() const { return unsaved_since_.has_value() || snapshot_.Running(); }

  // Tests: the journal itself, to watch it or to inject failures.
  TJournal& journal() { return journal_; }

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
  // 0 when written, else the errno of the failure.
  int SaveTable(TTableIndex t) const;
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

  // Journal: a change is written by Log before it is applied; the Apply
  // functions are the one way changes reach the tables, live and at replay.
  template <class Encode>
  bool Log(TJournalOp op, Encode&& encode);
  void ApplyUser(TTarvoUser&& rec, uint32_t id);
  void ApplyDelAccount(const TNameKey& key);
  void ApplyCl(TClRecord&& rec, uint32_t id);
  void ApplyMsgs(TTableIndex t, TMsgsRecord&& rec, uint32_t id);
  void ApplyDel(TTableIndex t, uint32_t id);
  std::string JournalPath(uint64_t generation) const { return dir_ + JournalFileName(generation); }
  void ReplayJournals();
  void ReplayRecord(std::string_view body);

  // Saving: what a background save covers, and how it ended.
  TSnapshotReport WriteSnapshot(const bool (&tables)[kTableCount], uint64_t through) const;
  // Deletes the journals up to `through`, oldest first; the last one gone.
  uint64_t DeleteJournals(uint64_t from, uint64_t through) const;
  void SaveSucceeded();
  void SaveFailed(TClock::time_point now, std::string problem);
  void CollectSave(const TSnapshotReport& r, TClock::time_point now);
  bool StartSave(TClock::time_point now);
  // Accounts whose avatar hash, in hexadecimal, is `hash`; counting stops at `limit`.
  int CountAvatarUsers(std::u16string_view hash, int limit) const;
  const std::vector<uint32_t>& SearchMatches(const TSearchRequest& request,
                                             const TSearchMatcher& matcher, int64_t today);

  std::string dir_;
  bool loaded_ = false;
  bool damaged_ = false;
  std::string damaged_names_;  // the damaged table files, for the host's messages
  bool dirty_[kTableCount] = {};
  std::optional<TClock::time_point> unsaved_since_;

  TJournal journal_;
  THugePageMover hugepages_;
  uint64_t oldest_journal_ = 0;  // journal files from here to the current one may exist
  TSnapshotProcess snapshot_;
  bool saving_[kTableCount] = {};  // tables the running background save writes
  bool save_soon_ = false;         // a background sync failed: save without waiting
  uint32_t save_failures_ = 0;
  std::string save_problem_;     // the last failed save, until one succeeds
  TReplayReport replay_;
  std::string journal_problem_;  // the last failed journal write, until one succeeds
  std::string sync_problem_;     // the last failed background sync, until a save succeeds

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
