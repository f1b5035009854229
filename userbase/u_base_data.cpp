#include "userbase/u_base_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/u_file_utils.h"
#include "core/u_tarvo_utils.h"
#include "userbase/u_base_search.h"

namespace korvel {

namespace {

constexpr const char* kTableFiles[] = {"tarvo_users.tvb", "tarvo_cls.tvb", "tarvo_offmsgs.tvb",
                                       "tarvo_offauth.tvb"};
constexpr TTableType kTableTypes[] = {TTableType::kUsers, TTableType::kContactLists,
                                      TTableType::kOfflineMsgs, TTableType::kOfflineAuth};
constexpr uint32_t kMsgsFields[] = {kOfflineMsgsFields, kOfflineAuthFields};

// Failure steps of a background save beyond the table indexes.
constexpr int32_t kStepJournalGone = 100;

std::string ErrorText(int error) { return std::system_category().message(error); }

}  // namespace

// The tables are independent, and at a million accounts loading and saving
// are bound by allocation and copying, so two threads share the work: the
// calling one and a worker that ends before this returns. Without a second
// thread everything runs on the calling one.
template <class Work>
void TUserBase::ForEachTable(Work&& work) {
  std::exception_ptr errors[2];
  // The users table, with many small strings per record, weighs about as
  // much as the three byte tables together.
  auto others = [&work, &errors] {
    try {
      work(kClTable);
      work(kOffMsgsTable);
      work(kOffAuthTable);
    } catch (...) {
      errors[1] = std::current_exception();
    }
  };
  std::thread worker;
  try {
    worker = std::thread(others);
  } catch (const std::exception&) {
    others();
  }
  try {
    work(kUsersTable);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  if (worker.joinable()) worker.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

TUserBase::TUserBase(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty() && dir_.back() != '/') dir_.push_back('/');
}

TUserBase::~TUserBase() {
  // A copy still writing must not outlive the base whose journals it
  // deletes when done.
  FinishSave();
  journal_.Close(false);
}

std::string TUserBase::TablePath(TTableIndex t) const { return dir_ + kTableFiles[t]; }

const TNameKey& TUserBase::KeyOf(std::u16string_view account) {
  MakeNameKey(account, key_);
  return key_;
}

void TUserBase::MarkDirty(TTableIndex t) {
  dirty_[t] = true;
  if (!unsaved_since_) unsaved_since_ = TClock::now();
}

// ---- Loading and saving ----------------------------------------------------

uint16_t TUserBase::Load() {
  TTableState states[kTableCount] = {};
  ForEachTable([&](TTableIndex t) { states[t] = LoadTable(t); });
  for (int t = 0; t < kTableCount; ++t) {
    if (states[t] == TTableState::kFresh) MarkDirty(static_cast<TTableIndex>(t));
    if (states[t] == TTableState::kDamaged) {
      damaged_ = true;
      damaged_names_ += (damaged_names_.empty() ? "" : ", ") + TablePath(static_cast<TTableIndex>(t));
    }
  }
  // A damaged base replays and journals too: it never saves, so its
  // journal is the only place its changes are kept.
  ReplayJournals();
  avatars_.Open(dir_ + "Avatars");
  // The tables were just built: moving them into huge pages keeps every
  // later fork of the background save short.
  hugepages_.Start();
  loaded_ = true;
  ++data_version_;
  return damaged_ ? 2 : 1;
}

// Replays every journal generation in order, then opens the last one for
// appending. The first unsound record ends the replay: the file is cut
// there, and later generations, whose changes would come after a gap, are
// set aside under ".bad" for whoever wants to look at them.
void TUserBase::ReplayJournals() {
  const std::vector<uint64_t> gens = ListJournals(dir_);
  uint64_t append_gen = gens.empty() ? 1 : gens.back();
  uint64_t append_end = 0;
  bool tail_to_cut = false;
  for (size_t i = 0; i < gens.size(); ++i) {
    TJournalReader reader;
    if (!reader.Open(JournalPath(gens[i]))) {
      // Changes that cannot be read cannot be dropped either: like a
      // damaged table, the base then saves nothing (and deletes no journal)
      // until the file is readable again. Later changes go to a file of
      // their own after all the others.
      journal_problem_ = "reading journal " + JournalFileName(gens[i]) + ": " + ErrorText(errno);
      damaged_ = true;
      append_gen = gens.back() + 1;
      append_end = 0;
      break;
    }
    std::string_view body;
    uint32_t records = 0;
    while (reader.Next(body)) {
      ReplayRecord(body);
      ++records;
    }
    if (records > 0 || reader.Damaged()) {
      replay_.files.emplace_back(JournalFileName(gens[i]), records);
      replay_.records += records;
    }
    append_end = reader.SoundEnd();
    if (reader.Damaged()) {
      append_gen = gens[i];
      tail_to_cut = true;
      replay_.cut = true;
      replay_.cut_file = JournalFileName(gens[i]);
      replay_.cut_at = reader.SoundEnd();
      replay_.dropped = reader.Size() - reader.SoundEnd();
      for (size_t k = i + 1; k < gens.size(); ++k) {
        const std::string later = JournalPath(gens[k]);
        if (::rename(later.c_str(), (later + ".bad").c_str()) == 0) ++replay_.set_aside;
      }
      break;
    }
  }
  oldest_journal_ = gens.empty() ? append_gen : std::min(gens.front(), append_gen);
  // A file that cannot be written (but read) is left as it is and the next
  // generation started, unless it has an unsound tail still to cut: records
  // after that would be dropped at the next load. Not writable at all:
  // every change is refused until it is (each one tries to open it again).
  bool opened = journal_.Open(dir_, append_gen, append_end);
  if (!opened && !tail_to_cut && append_end > 0) opened = journal_.Open(dir_, append_gen + 1, 0);
  if (!opened && journal_problem_.empty()) {
    journal_problem_ =
        "opening journal " + JournalFileName(append_gen) + ": " + ErrorText(journal_.last_error());
  }
}

std::string TUserBase::ReplayReportText(const TReplayReport& r) {
  std::string out;
  for (const auto& [name, records] : r.files) {
    if (!out.empty()) out += ", ";
    out += name + " (" + std::to_string(records) + (records == 1 ? " record)" : " records)");
  }
  if (r.cut) {
    out += "; cut at a damaged record at byte " + std::to_string(r.cut_at) + " of " + r.cut_file + " (" +
           std::to_string(r.dropped) + " bytes dropped)";
    if (r.set_aside > 0) {
      out += "; " + std::to_string(r.set_aside) + (r.set_aside == 1 ? " later file" : " later files") +
             " set aside as .bad";
    }
  }
  return out;
}

void TUserBase::ReplayRecord(std::string_view body) {
  TJournalOp op;
  std::string_view rec;
  // A sound record that does not decode (a later version's operation, say)
  // is passed over; it cannot be a cut, which the checksum rules out.
  if (!SplitJournalBody(body, op, rec)) return;
  switch (op) {
    case TJournalOp::kPutUser: {
      TTarvoUser u;
      if (!ParseUserRecord(rec, u)) return;
      const uint32_t id = users_.Find(KeyOf(u.AccountName.view()));
      ApplyUser(std::move(u), id);
      return;
    }
    case TJournalOp::kPutCl:
    case TJournalOp::kAppendCl: {
      TClRecord r;
      if (!ParseClRecord(rec, r)) return;
      const uint32_t id = op == TJournalOp::kPutCl ? cls_.Find(KeyOf(r.AccountName.view()))
                                                   : TBaseTable<TClRecord>::kNone;
      ApplyCl(std::move(r), id);
      return;
    }
    case TJournalOp::kPutOffMsgs:
    case TJournalOp::kPutOffAuth:
    case TJournalOp::kAppendOffMsgs:
    case TJournalOp::kAppendOffAuth: {
      const bool auth = op == TJournalOp::kPutOffAuth || op == TJournalOp::kAppendOffAuth;
      const TTableIndex t = auth ? kOffAuthTable : kOffMsgsTable;
      TMsgsRecord r;
      if (!ParseMsgsRecord(rec, r, kMsgsFields[t - kOffMsgsTable])) return;
      const bool put = op == TJournalOp::kPutOffMsgs || op == TJournalOp::kPutOffAuth;
      auto& table = auth ? offauth_ : offmsgs_;
      const uint32_t id =
          put ? table.Find(KeyOf(r.AccountName.view())) : TBaseTable<TMsgsRecord>::kNone;
      ApplyMsgs(t, std::move(r), id);
      return;
    }
    case TJournalOp::kDelAccount:
    case TJournalOp::kDelCl:
    case TJournalOp::kDelOffMsgs:
    case TJournalOp::kDelOffAuth: {
      TWideStr name;
      if (!ParseNameRecord(rec, name)) return;
      const TNameKey& key = KeyOf(name.view());
      if (op == TJournalOp::kDelAccount) {
        ApplyDelAccount(key);
      } else if (op == TJournalOp::kDelCl) {
        ApplyDel(kClTable, cls_.Find(key));
      } else {
        const TTableIndex t = op == TJournalOp::kDelOffMsgs ? kOffMsgsTable : kOffAuthTable;
        ApplyDel(t, (t == kOffMsgsTable ? offmsgs_ : offauth_).Find(key));
      }
      return;
    }
  }
}

// Runs on either thread of ForEachTable: it touches only its own table.
TTableState TUserBase::LoadTable(TTableIndex t) {
  TTableReader reader;
  const TTableState state = reader.OpenFile(TablePath(t), kTableTypes[t]);
  if (state != TTableState::kSound) return state;
  const size_t expected = reader.PlausibleCount();
  std::string_view rec;
  switch (t) {
    case kUsersTable: {
      users_.BeginBulk();
      users_.Reserve(expected);
      TTarvoUser u;
      while (reader.Next(rec)) {
        if (ParseUserRecord(rec, u)) users_.Append(std::move(u));
      }
      users_.EndBulk();
      break;
    }
    case kClTable: {
      cls_.BeginBulk();
      cls_.Reserve(expected);
      TClRecord r;
      while (reader.Next(rec)) {
        if (ParseClRecord(rec, r)) cls_.Append(std::move(r));
      }
      cls_.EndBulk();
      break;
    }
    case kOffMsgsTable:
    case kOffAuthTable: {
      auto& table = t == kOffMsgsTable ? offmsgs_ : offauth_;
      const uint32_t fields = kMsgsFields[t - kOffMsgsTable];
      table.BeginBulk();
      table.Reserve(expected);
      TMsgsRecord r;
      while (reader.Next(rec)) {
        if (ParseMsgsRecord(rec, r, fields)) table.Append(std::move(r));
      }
      table.EndBulk();
      break;
    }
    case kTableCount: break;
  }
  // A file that ends before its records do is left alone: what it holds
  // beyond the break may still be recovered by hand.
  return reader.Truncated() ? TTableState::kDamaged : TTableState::kSound;
}

// Runs on either thread of ForEachTable, or in the background save's
// child: it only reads its own table.
int TUserBase::SaveTable(TTableIndex t) const {
  try {
    TTableWriter w;
    if (!w.Begin(TablePath(t), kTableTypes[t])) return w.error() != 0 ? w.error() : EIO;
    std::string& buf = w.Buffer();
    switch (t) {
      case kUsersTable:
        users_.ForEach([&](const TTarvoUser& u) {
          AppendUserRecord(buf, u);
          w.RecordsAdded(1);
        });
        break;
      case kClTable:
        cls_.ForEach([&](const TClRecord& r) {
          AppendClRecord(buf, r);
          w.RecordsAdded(1);
        });
        break;
      case kOffMsgsTable:
      case kOffAuthTable: {
        const uint32_t fields = kMsgsFields[t - kOffMsgsTable];
        (t == kOffMsgsTable ? offmsgs_ : offauth_).ForEach([&](const TMsgsRecord& r) {
          AppendMsgsRecord(buf, r, fields);
          w.RecordsAdded(1);
        });
        break;
      }
      case kTableCount: break;
    }
    if (w.Commit()) return 0;
    return w.error() != 0 ? w.error() : EIO;
  } catch (const std::exception&) {
    return ENOMEM;  // the previous image stays, the table stays dirty
  }
}

bool TUserBase::SaveChanged() {
  if (!loaded_) return false;
  // A running copy first: its outcome decides what is still dirty.
  FinishSave();
  if (damaged_) return false;  // a damaged base never rewrites a file
  int errors[kTableCount] = {};
  ForEachTable([&](TTableIndex t) { errors[t] = dirty_[t] ? SaveTable(t) : 0; });
  // Unlike a rewrite in place, a failed save leaves the previous image and
  // keeps the table dirty, so the next period tries again.
  int failed = -1;
  for (int t = 0; t < kTableCount; ++t) {
    if (errors[t] == 0) {
      dirty_[t] = false;
    } else if (failed < 0) {
      failed = t;
    }
  }
  if (failed >= 0) {
    SaveFailed(TClock::now(),
               std::string("saving ") + kTableFiles[failed] + ": " + ErrorText(errors[failed]));
    unsaved_since_ = TClock::now();
    return false;
  }
  // Everything journaled so far is in the tables now.
  oldest_journal_ = DeleteJournals(oldest_journal_, journal_.generation() - 1) + 1;
  journal_.Reset();
  unsaved_since_.reset();
  SaveSucceeded();
  return true;
}

void TUserBase::Close() {
  if (!loaded_) return;
  SaveChanged();
  journal_.Close(true);
}

void TUserBase::Tick(TClock::time_point now) {
  if (!loaded_) return;
  if (snapshot_.Running()) {
    TSnapshotReport r;
    if (snapshot_.Poll(r)) {
      CollectSave(r, now);
    } else if (TClock::now() - snapshot_.started() > kSaveTimeLimit) {
      CollectSave(snapshot_.Kill(), now);
    }
  }
  if (const int e = journal_.TakeFlushError(); e != 0) {
    // What was confirmed may not be on disk: a save puts it there.
    sync_problem_ =
        "syncing journal " + JournalFileName(journal_.generation()) + ": " + ErrorText(e);
    save_soon_ = true;
  }
  if (snapshot_.Running() || !unsaved_since_) return;
  // The size rule waits while saves fail: the retry delay paces those.
  if (now - *unsaved_since_ >= kSavePeriod || save_soon_ ||
      (journal_.RecordBytes() >= kJournalSaveSize && save_failures_ == 0)) {
    StartSave(now);
  }
}

bool TUserBase::StartSave() { return StartSave(TClock::now()); }

bool TUserBase::StartSave(TClock::time_point now) {
  if (!loaded_ || damaged_ || snapshot_.Running()) return false;
  bool tables[kTableCount];
  bool any = false;
  for (int t = 0; t < kTableCount; ++t) {
    tables[t] = dirty_[t];
    any = any || tables[t];
  }
  if (!any) {
    unsaved_since_.reset();
    save_soon_ = false;
    return false;
  }
  // Changes from now on go to a fresh journal file; the copy holds
  // everything in the older ones, which it deletes once it is on disk.
  if (!journal_.Rotate()) {
    SaveFailed(now, "starting journal " + JournalFileName(journal_.generation() + 1) + ": " +
                        ErrorText(journal_.last_error()));
    return false;
  }
  const uint64_t through = journal_.generation() - 1;
  // Mappings grown since the load get the advice too; their pages move
  // into huge pages in the kernel's own time, not on this thread.
  AdviseHugePages(false);
  const bool started =
      snapshot_.Start([this, &tables, through] { return WriteSnapshot(tables, through); });
  if (!started) {
    // No child (no memory for its page tables, or the process limit): the
    // save runs here as it always did, slow but safe.
    SaveChanged();
    return false;
  }
  for (int t = 0; t < kTableCount; ++t) {
    saving_[t] = tables[t];
    if (tables[t]) dirty_[t] = false;
  }
  unsaved_since_.reset();
  save_soon_ = false;
  return true;
}

// Runs in the child, on its copy of the tables.
TSnapshotReport TUserBase::WriteSnapshot(const bool (&tables)[kTableCount],
                                         uint64_t through) const {
  TSnapshotReport r;
  // One table after the other: the child has one thread, and starting
  // another after fork is best avoided.
  for (int t = 0; t < kTableCount; ++t) {
    if (!tables[t]) continue;
    if (const int e = SaveTable(static_cast<TTableIndex>(t)); e != 0) {
      r.error = e;
      r.step = t;
      return r;
    }
  }
  r.ok = 1;
  r.value = DeleteJournals(oldest_journal_, through);
  if (r.value != through) {
    r.step = kStepJournalGone;
    r.error = errno;
  }
  return r;
}

uint64_t TUserBase::DeleteJournals(uint64_t from, uint64_t through) const {
  uint64_t gone = from - 1;
  for (uint64_t g = from; g <= through; ++g) {
    const std::string path = JournalPath(g);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) break;
    // One by one to disk: a later file must never be gone while an
    // earlier one is still there, or replay would go back in time.
    SyncDirectoryOf(path);
    gone = g;
  }
  return gone;
}

void TUserBase::CollectSave(const TSnapshotReport& r, TClock::time_point now) {
  if (r.ok != 0) {
    oldest_journal_ = std::max(oldest_journal_, r.value + 1);
    for (bool& s : saving_) s = false;
    SaveSucceeded();
    return;
  }
  for (int t = 0; t < kTableCount; ++t) {
    if (saving_[t]) dirty_[t] = true;
    saving_[t] = false;
  }
  std::string problem;
  if (r.step >= 0 && r.step < kTableCount) {
    problem = std::string("saving ") + kTableFiles[r.step] + ": " + ErrorText(r.error);
  } else if (r.step == TSnapshotReport::kDied) {
    problem = "background save ended without a report";
    if (r.error != 0) problem += " (signal " + std::to_string(r.error) + ")";
  } else {
    problem = "background save failed: " + ErrorText(r.error);
  }
  SaveFailed(now, std::move(problem));
}

void TUserBase::FinishSave() {
  if (!snapshot_.Running()) return;
  CollectSave(snapshot_.Wait(kSaveTimeLimit), TClock::now());
}

void TUserBase::SaveSucceeded() {
  save_failures_ = 0;
  save_problem_.clear();
  sync_problem_.clear();
}

void TUserBase::SaveFailed(TClock::time_point now, std::string problem) {
  ++save_failures_;
  save_problem_ = std::move(problem);
  save_soon_ = false;
  // Tried again after kRetryDelay rather than a whole period.
  const TClock::time_point retry_base = now - (kSavePeriod - kRetryDelay);
  if (!unsaved_since_ || *unsaved_since_ > retry_base) unsaved_since_ = retry_base;
}

TUserBase::TSaveStatus TUserBase::SaveStatus() const {
  TSaveStatus s;
  s.failures = save_failures_;
  if (!loaded_) {
    s.problem = "no user base loaded";
  } else if (damaged_) {
    s.problem = (damaged_names_.empty() ? std::string("a table file") : damaged_names_) +
                " failed its checks (the \".old\" copy may hold the previous state): nothing is saved "
                "and no account is added until it is repaired";
  } else if (!journal_problem_.empty()) {
    s.problem = journal_problem_;
  } else if (!sync_problem_.empty()) {
    s.problem = sync_problem_;
  } else if (!save_problem_.empty()) {
    s.problem = save_problem_;
  }
  s.healthy = s.problem.empty() && save_failures_ == 0;
  return s;
}

// ---- Accounts --------------------------------------------------------------

uint16_t TUserBase::GetAccountAuth(std::u16string_view account, TTarvoAuth& auth) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  const TTarvoUser& u = users_.Get(id);
  auth.AccountName = u.AccountName;
  auth.PasswordHash = u.PasswordHash;
  auth.SecureEmail = u.SecureEmail;
  auth.Banned = u.Banned;
  // This base never redirects.
  auth.RedirectOnHello = 0;
  auth.HelloRedirectHost.reset();
  auth.HelloRedirectPort = 0;
  auth.RedirectOnLogin = 0;
  auth.LoginRedirectHost.reset();
  auth.LoginRedirectPort = 0;
  auth.Cookie.reset();
  return 0;
}

uint16_t TUserBase::GetAccountData(std::u16string_view account, TTarvoUser& user) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  user = users_.Get(id);
  return 0;
}

uint16_t TUserBase::UpdAccountData(std::u16string_view account, const TTarvoUser& user) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  // A copy first: `account` and `user` may point into the record replaced.
  TTarvoUser rec = user;
  rec.AccountName = LowerName(account);
  if (!Log(TJournalOp::kPutUser, [&](std::string& b) { AppendUserRecord(b, rec); })) return 3;
  ApplyUser(std::move(rec), id);
  return 0;
}

uint16_t TUserBase::AddAccount(const TTarvoUser& user) {
  if (user.AccountName.empty() || user.PasswordHash.empty()) return 6;
  if (users_.Find(KeyOf(user.AccountName.view())) != TBaseTable<TTarvoUser>::kNone) return 5;
  if (damaged_) return 3;
  TTarvoUser rec = user;
  rec.AccountName = LowerName(user.AccountName.view());
  if (!Log(TJournalOp::kPutUser, [&](std::string& b) { AppendUserRecord(b, rec); })) return 3;
  ApplyUser(std::move(rec), TBaseTable<TTarvoUser>::kNone);
  return 0;
}

uint16_t TUserBase::DelAccount(std::u16string_view account) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  const TWideStr name = users_.Get(id).AccountName;
  if (!Log(TJournalOp::kDelAccount, [&](std::string& b) { AppendNameRecord(b, name.view()); })) {
    return 3;
  }
  ApplyDelAccount(KeyOf(name.view()));
  return 0;
}

uint16_t TUserBase::BanAccount(std::u16string_view account, const TBanInfo& ban) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  // Journaled as the whole record: bans are rare, and one kind of record
  // for every change of an account keeps replay simple.
  TTarvoUser rec = users_.Get(id);
  rec.Banned = ban.Banned;
  rec.BanDate = ban.BanDate;
  rec.BanReason = ban.BanReason;
  if (!Log(TJournalOp::kPutUser, [&](std::string& b) { AppendUserRecord(b, rec); })) return 3;
  ApplyUser(std::move(rec), id);
  return 0;
}

uint16_t TUserBase::UpdAccountStatus(std::u16string_view account, uint32_t status) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  // Presence is not stored, so the table does not become dirty.
  users_.Get(id).Status = status;
  ++status_version_;
  return 0;
}

TTarvoUser* TUserBase::AccountAt(uint32_t index, bool reverse) {
  const size_t n = users_.size();
  if (index >= n) return nullptr;
  const auto order = users_.Order();
  // The caller gets the record itself and could change it behind the
  // search cache's back.
  ++data_version_;
  return &users_.Get(order[reverse ? n - 1 - index : index]);
}

// ---- Contact lists and stored messages -------------------------------------

uint16_t TUserBase::GetAccountCL(std::u16string_view account, TTarvoUserCL& cl) {
  const uint32_t id = cls_.Find(KeyOf(account));
  if (id == TBaseTable<TClRecord>::kNone) return 4;
  CopyOut(cls_.Get(id), cl);
  return 0;
}

uint16_t TUserBase::UpdAccountCL(std::u16string_view account, const TTarvoUserCL& cl) {
  const uint32_t id = cls_.Find(KeyOf(account));
  TJournalOp op = TJournalOp::kPutCl;
  TClRecord rec;
  if (id != TBaseTable<TClRecord>::kNone) {
    rec = ToRecord(cl);
    rec.AccountName = LowerName(account);
  } else {
    // Absent: added under the record's own name.
    if (cl.AccountName.empty()) return 6;
    if (damaged_) return 3;
    rec = ToRecord(cl);
    rec.AccountName = LowerName(cl.AccountName.view());
    // An entry under that name already: the add makes a second one, which
    // a put would not repeat at replay.
    if (cls_.Find(KeyOf(rec.AccountName.view())) != TBaseTable<TClRecord>::kNone) {
      op = TJournalOp::kAppendCl;
    }
  }
  if (!Log(op, [&](std::string& b) { AppendClRecord(b, rec); })) return 3;
  ApplyCl(std::move(rec), id);
  return 0;
}

uint16_t TUserBase::DelAccountCL(std::u16string_view account) {
  const uint32_t id = cls_.Find(KeyOf(account));
  if (id == TBaseTable<TClRecord>::kNone) return 4;
  if (!Log(TJournalOp::kDelCl,
           [&](std::string& b) { AppendNameRecord(b, cls_.Get(id).AccountName.view()); })) {
    return 3;
  }
  ApplyDel(kClTable, id);
  return 0;
}

uint16_t TUserBase::GetMsgs(TMsgsTable t, std::u16string_view account, TTarvoOfflineMsgs& msgs) {
  auto& table = MsgsTable(t);
  const uint32_t id = table.Find(KeyOf(account));
  if (id == TBaseTable<TMsgsRecord>::kNone) return 4;
  CopyOut(table.Get(id), msgs);
  return 0;
}

uint16_t TUserBase::UpdMsgs(TMsgsTable t, std::u16string_view account,
                            const TTarvoOfflineMsgs& msgs) {
  auto& table = MsgsTable(t);
  const TTableIndex index = MsgsIndex(t);
  const uint32_t id = table.Find(KeyOf(account));
  const bool auth = t == TMsgsTable::kOfflineAuth;
  TJournalOp op = auth ? TJournalOp::kPutOffAuth : TJournalOp::kPutOffMsgs;
  TMsgsRecord rec;
  if (id != TBaseTable<TMsgsRecord>::kNone) {
    rec = ToRecord(msgs);
    rec.AccountName = LowerName(account);
  } else {
    if (msgs.AccountName.empty()) return 6;
    if (damaged_) return 3;
    rec = ToRecord(msgs);
    rec.AccountName = LowerName(msgs.AccountName.view());
    if (table.Find(KeyOf(rec.AccountName.view())) != TBaseTable<TMsgsRecord>::kNone) {
      op = auth ? TJournalOp::kAppendOffAuth : TJournalOp::kAppendOffMsgs;
    }
  }
  const uint32_t fields = kMsgsFields[index - kOffMsgsTable];
  if (!Log(op, [&](std::string& b) { AppendMsgsRecord(b, rec, fields); })) return 3;
  ApplyMsgs(index, std::move(rec), id);
  return 0;
}

uint16_t TUserBase::DelMsgs(TMsgsTable t, std::u16string_view account) {
  auto& table = MsgsTable(t);
  const uint32_t id = table.Find(KeyOf(account));
  if (id == TBaseTable<TMsgsRecord>::kNone) return 4;
  const TJournalOp op =
      t == TMsgsTable::kOfflineAuth ? TJournalOp::kDelOffAuth : TJournalOp::kDelOffMsgs;
  if (!Log(op, [&](std::string& b) { AppendNameRecord(b, table.Get(id).AccountName.view()); })) {
    return 3;
  }
  ApplyDel(MsgsIndex(t), id);
  return 0;
}

// ---- Journal and changes ---------------------------------------------------

template <class Encode>
bool TUserBase::Log(TJournalOp op, Encode&& encode) {
  encode(journal_.Begin(op));
  if (journal_.Commit()) {
    if (!journal_problem_.empty()) journal_problem_.clear();
    return true;
  }
  journal_problem_ = "writing journal " + JournalFileName(journal_.generation()) + ": " +
                     ErrorText(journal_.last_error());
  return false;
}

// id: the entry to replace, or kNone to append.
void TUserBase::ApplyUser(TTarvoUser&& rec, uint32_t id) {
  if (id == TBaseTable<TTarvoUser>::kNone) {
    users_.Append(std::move(rec));
  } else {
    users_.Get(id) = std::move(rec);
    users_.Rekey(id);
  }
  MarkDirty(kUsersTable);
  ++data_version_;
}

// Removes whatever the four tables hold under the name. Live, the account
// was just found; at replay it may already be gone from a table saved
// after the change while the others still hold its entries.
void TUserBase::ApplyDelAccount(const TNameKey& key) {
  ApplyDel(kClTable, cls_.Find(key));
  ApplyDel(kOffMsgsTable, offmsgs_.Find(key));
  ApplyDel(kOffAuthTable, offauth_.Find(key));
  ApplyDel(kUsersTable, users_.Find(key));
}

void TUserBase::ApplyCl(TClRecord&& rec, uint32_t id) {
  if (id == TBaseTable<TClRecord>::kNone) {
    cls_.Append(std::move(rec));
  } else {
    cls_.Get(id) = std::move(rec);
    cls_.Rekey(id);
  }
  MarkDirty(kClTable);
}

void TUserBase::ApplyMsgs(TTableIndex t, TMsgsRecord&& rec, uint32_t id) {
  auto& table = t == kOffMsgsTable ? offmsgs_ : offauth_;
  if (id == TBaseTable<TMsgsRecord>::kNone) {
    table.Append(std::move(rec));
  } else {
    table.Get(id) = std::move(rec);
    table.Rekey(id);
  }
  MarkDirty(t);
}

// Erases entry id (kNone: nothing) of table t.
void TUserBase::ApplyDel(TTableIndex t, uint32_t id) {
  static_assert(TBaseTable<TTarvoUser>::kNone == TBaseTable<TClRecord>::kNone &&
                TBaseTable<TTarvoUser>::kNone == TBaseTable<TMsgsRecord>::kNone);
  if (id == TBaseTable<TTarvoUser>::kNone) return;
  switch (t) {
    case kUsersTable:
      users_.Erase(id);
      ++data_version_;
      break;
    case kClTable: cls_.Erase(id); break;
    case kOffMsgsTable: offmsgs_.Erase(id); break;
    case kOffAuthTable: offauth_.Erase(id); break;
    case kTableCount: return;
  }
  MarkDirty(t);
}

// ---- Search ----------------------------------------------------------------

bool TUserBase::SearchUsers(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                            const TSearchRequest& request, uint32_t& returned) {
  const double now = NowUtc();
  const TSearchMatcher matcher(request, CivilDate(now));
  const std::optional<uint32_t> pos =
      NextSearchPosition(users_.size(), cursor, total, returned, [&]() -> const auto& {
        return SearchMatches(request, matcher, static_cast<int64_t>(std::floor(now)));
      });
  if (!pos) return false;
  matcher.FillReply(users_.Get(users_.Order()[*pos]), reply);
  ++returned;
  return true;
}

// The positions of the matching accounts, in list order. A search by
// account stops counting at the first match, so it has at most one.
const std::vector<uint32_t>& TUserBase::SearchMatches(const TSearchRequest& request,
                                                      const TSearchMatcher& matcher,
                                                      int64_t today) {
  TSearchCache& c = search_;
  if (c.valid && c.data_version == data_version_ &&
      (!matcher.UsesStatus() || c.status_version == status_version_) &&
      (!matcher.UsesToday() || c.today == today) && SameRequest(c.request, request)) {
    return c.positions;
  }
  c.valid = false;
  c.positions.clear();
  if (matcher.ByAccount()) {
    const uint32_t id = users_.Find(KeyOf(request.Account.view()));
    if (id != TBaseTable<TTarvoUser>::kNone) {
      c.positions.push_back(static_cast<uint32_t>(users_.PositionOf(id)));
    }
  } else {
    const auto order = users_.Order();
    for (size_t i = 0; i < order.size(); ++i) {
      if (matcher.Matches(users_.Get(order[i]))) c.positions.push_back(static_cast<uint32_t>(i));
    }
  }
  c.request = request;
  c.data_version = data_version_;
  c.status_version = status_version_;
  c.today = today;
  c.valid = true;
  return c.positions;
}

// ---- Avatars ---------------------------------------------------------------

uint16_t TUserBase::GetUserAvatar(TUserAvatar& avatar) {
  return avatars_.Get(avatar.Hash.view(), avatar.Data);
}

uint16_t TUserBase::SaveUserAvatar(const TUserAvatar& avatar) {
  if (!avatars_.available()) return 3;
  if (avatar.Delete != 0) {
    // The caller still holds the hash itself, so a second holder means the
    // picture is shared and stays.
    return avatars_.Delete(avatar.Hash.view(), CountAvatarUsers(avatar.Hash.view(), 2) >= 2);
  }
  return avatars_.Store(avatar.Hash.view(), avatar.Data.view());
}

int TUserBase::CountAvatarUsers(std::u16string_view hash, int limit) const {
  std::string digest;
  if (hash.empty() || !HexToBytes(Utf16ToUtf8(hash), digest)) return 0;
  int count = 0;
  users_.ForEach([&](const TTarvoUser& u) {
    if (count >= limit) return;
    const std::u16string_view h = u.AvatarHash.view();
    if (h.size() != digest.size()) return;
    for (size_t i = 0; i < h.size(); ++i) {
      if (h[i] != static_cast<unsigned char>(digest[i])) return;
    }
    ++count;
  });
  return count;
}

}  // namespace korvel
