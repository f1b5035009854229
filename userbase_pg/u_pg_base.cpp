#include "userbase_pg/u_pg_base.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/u_rendezvous.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "userbase/u_base_avatars.h"
#include "userbase/u_base_files.h"
#include "userbase/u_base_names.h"
#include "userbase_pg/u_pg_array.h"
#include "userbase_pg/u_pg_schema.h"
#include "userbase_pg/u_pg_search.h"

namespace korvel {

namespace {

constexpr uint32_t kNone = TBaseTable<TPgUser>::kNone;

// The statements of the two message tables; the table is one of two
// constants, never text from a caller.
struct TMsgsSql {
  uint32_t fields;
  const char* select;
  const char* insert;
  const char* update;
  const char* remove;
};
const TMsgsSql kMsgsSql[] = {
    {kOfflineMsgsFields, "SELECT row, rec FROM krv_offline_msgs ORDER BY row",
     "INSERT INTO krv_offline_msgs (key, rec) VALUES ($1, $2) RETURNING row",
     "UPDATE krv_offline_msgs SET key = $2, rec = $3 WHERE row = $1::int8",
     "DELETE FROM krv_offline_msgs WHERE row = $1::int8"},
    {kOfflineAuthFields, "SELECT row, rec FROM krv_offline_auth ORDER BY row",
     "INSERT INTO krv_offline_auth (key, rec) VALUES ($1, $2) RETURNING row",
     "UPDATE krv_offline_auth SET key = $2, rec = $3 WHERE row = $1::int8",
     "DELETE FROM krv_offline_auth WHERE row = $1::int8"},
};
const TMsgsSql& SqlOf(TPgMsgsTable t) { return kMsgsSql[t == TPgMsgsTable::kOfflineMsgs ? 0 : 1]; }

// A record's bytes without the 4-byte length prefix of the table files.
template <class Append>
std::string RecordBytes(Append&& append) {
  std::string out;
  append(out);
  return out.substr(4);
}

// Whether append writes exactly these record bytes (a stored entry's).
template <class Append>
bool SameRecord(std::string_view bytes, Append&& append) {
  return RecordBytes(append) == bytes;
}

// The readable name column: text cannot hold NUL, so it shows as U+FFFD;
// lookups never use this column.
std::string DisplayName(std::u16string_view lowered) {
  std::string s = Utf16ToUtf8(lowered);
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The avatar key, or empty when the hash cannot name a picture (the same
// hashes the embedded library's avatar directory refuses).
std::string AvatarKey(std::u16string_view hash) {
  if (hash.empty() || hash == u"." || hash == u"..") return {};
  std::string name = Utf16ToUtf8(hash);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
  return name;
}

// The hash that homes an account: of its lower-cased name as UTF-8, the
// form the server hashes too.
uint64_t HomeHash(std::u16string_view name) {
  return AccountHomeHash(Utf16ToUtf8(LowerName(name).view()));
}

void Stamp(TPgUser& u) { u.home_hash = HomeHash(u.AccountName.view()); }

// The database key of a folded name: its UTF-16LE bytes, as hex for a text
// array parameter.
void AppendKeyHex(std::string& out, std::u16string_view folded) {
  static const char kHex[] = "0123456789abcdef";
  for (char16_t c : folded) {
    for (unsigned b : {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>(c >> 8)}) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

std::u16string FoldedOfKey(std::string_view key) {
  std::u16string out;
  for (size_t i = 0; i + 1 < key.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(key[i]) |
                                        (static_cast<unsigned char>(key[i + 1]) << 8)));
  }
  return out;
}

// Misses remembered at most, so that a flood of made-up names cannot grow
// the memory without bound.
constexpr size_t kMaxAbsent = 100000;

}  // namespace

TPgUserBase::TPgUserBase(std::string conninfo, std::string password, uint32_t timeout_ms)
    : conninfo_(conninfo), password_(password), timeout_ms_(timeout_ms) {
  conn_.Configure(std::move(conninfo), std::move(password), timeout_ms);
}

uint16_t TPgUserBase::Load() {
  load_problem_.clear();
  if (!conn_.Ensure()) return 3;
  if (!MigratePgSchema(conn_, load_problem_)) return 3;
  // Joined before the tables are read, so that the nodes that homed our
  // accounts until now stop writing them as early as possible.
  if (node_.has_value() && nodes_ == nullptr) {
    nodes_ = std::make_unique<TPgNodes>(conninfo_, password_, timeout_ms_, *node_);
    nodes_->Start();
  }
  // Rows written without search fields (an older library) get them before
  // any search relies on them.
  if (!IndexUnsearchable(conn_)) return 3;
  if (!(first_use_ ? CountStored() : LoadTables())) return 3;
  Adopt();
  return 1;
}

bool TPgUserBase::CountStored() {
  TPgResult r = conn_.Exec("SELECT count(*)::int8 FROM krv_accounts");
  if (!r.ok() || r.rows() != 1) return false;
  stored_count_ = r.int8(0, 0);
  return true;
}

void TPgUserBase::Tick() {
  conn_.Ensure();
  Adopt();
  RefreshSome();
}

bool TPgUserBase::LoadTables() {
  users_.BeginBulk();
  const bool users_ok = ReadTable("krv_accounts", [&](int64_t row, std::string_view rec) {
    TPgUser u;
    if (!ParseUserRecord(rec, u)) return;
    u.row = row;
    Stamp(u);
    Mirror(users_.Append(std::move(u)));
  });
  users_.EndBulk();
  if (!users_ok) return false;
  if (!ReadTable("krv_contact_lists", [&](int64_t row, std::string_view rec) {
        TPgCl c;
        if (!ParseClRecord(rec, c)) return;
        c.row = row;
        cls_.Append(std::move(c));
      })) {
    return false;
  }
  for (TPgMsgsTable t : {TPgMsgsTable::kOfflineMsgs, TPgMsgsTable::kOfflineAuth}) {
    const char* table = t == TPgMsgsTable::kOfflineMsgs ? "krv_offline_msgs" : "krv_offline_auth";
    if (!ReadTable(table, [&](int64_t row, std::string_view rec) {
          TPgMsgs m;
          if (!ParseMsgsRecord(rec, m, SqlOf(t).fields)) return;
          m.row = row;
          MsgsTable(t).Append(std::move(m));
        })) {
      return false;
    }
  }
  return true;
}

bool TPgUserBase::ReadTable(const char* table,
                            const std::function<void(int64_t, std::string_view)>& each) {
  // In pages: a result of the whole table would be held beside the
  // entries made of it, and the memory it took stays with the process.
  const std::string sql = std::string("SELECT row, rec FROM ") + table +
                          " WHERE row > $1::int8 ORDER BY row LIMIT " + std::to_string(kLoadPage);
  for (int64_t last = 0;;) {
    TPgResult r = conn_.Exec(sql.c_str(), TPgParams().Int(last));
    if (!r.ok()) return false;
    for (int i = 0; i < r.rows(); ++i) {
      last = r.int8(i, 0);
      each(last, r.bytes(i, 1));
    }
    if (r.rows() < static_cast<int>(kLoadPage)) return true;
  }
}

const TNameKey& TPgUserBase::KeyOf(std::u16string_view account) {
  MakeNameKey(account, key_);
  return key_;
}

std::string TPgUserBase::KeyBytes(std::u16string_view account) {
  const std::u16string& f = KeyOf(account).folded;
  std::string out;
  out.reserve(f.size() * 2);
  for (char16_t c : f) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// ---- Accounts ---------------------------------------------------------------

uint16_t TPgUserBase::GetAccountAuth(std::u16string_view account, TTarvoAuth& auth) {
  uint32_t id = kNone;
  if (const uint16_t res = FindUser(account, id); res != 0) return res;
  const TPgUser& u = users_.Get(id);
  auth.AccountName = u.AccountName;
  auth.PasswordHash = u.PasswordHash;
  auth.SecureEmail = u.SecureEmail;
  auth.Banned = u.Banned;
  auth.RedirectOnHello = 0;
  auth.HelloRedirectHost.reset();
  auth.HelloRedirectPort = 0;
  auth.RedirectOnLogin = 0;
  auth.LoginRedirectHost.reset();
  auth.LoginRedirectPort = 0;
  auth.Cookie.reset();
  // An account homed on another live node is served there.
  const TNodeSnapshot::TNode* home = HomeOf(u.home_hash);
  if (home != nullptr && !home->info.Self) {
    auth.RedirectOnHello = 1;
    size_t len = 0;
    while (len < kNodeHostUnits && home->info.Host[len] != 0) ++len;
    auth.HelloRedirectHost = TWideStr(std::u16string_view(home->info.Host, len));
    auth.HelloRedirectPort = home->info.PortPlain;
  }
  return 0;
}

uint16_t TPgUserBase::GetAccountData(std::u16string_view account, TTarvoUser& user) {
  uint32_t id = kNone;
  if (const uint16_t res = FindUser(account, id); res != 0) return res;
  user = static_cast<const TTarvoUser&>(users_.Get(id));
  return 0;
}

// Writes rec over entry id (its row), or inserts it when id is kNone, and
// only then applies it in memory.
uint16_t TPgUserBase::PutUser(TPgUser&& rec, uint32_t id) {
  const std::string bytes = RecordBytes([&](std::string& b) { AppendUserRecord(b, rec); });
  const std::string key = KeyBytes(rec.AccountName.view());
  const std::string name = DisplayName(rec.AccountName.view());
  if (id == kNone) {
    static const std::string sql = std::string("INSERT INTO krv_accounts (key, name, rec, ") +
                                   kPgSearchColumns + ") VALUES ($1, $2, $3, " +
                                   SearchPlaceholders(4) + ") RETURNING row";
    TPgParams params;
    params.Bytes(key).Text(name).Bytes(bytes);
    AppendSearchParams(rec, params);
    TPgResult r = conn_.Exec(sql.c_str(), params);
    // Another server sharing the database registered the name first.
    if (r.duplicate()) return 5;
    if (!r.ok() || r.rows() != 1) return 3;
    rec.row = r.int8(0, 0);
    Stamp(rec);
    Mirror(users_.Append(std::move(rec)));
    ++stored_count_;
  } else {
    rec.row = users_.Get(id).row;
    if (writer_ != nullptr) writer_->Forget(rec.row);
    static const std::string sql = "UPDATE krv_accounts SET name = $2, rec = $3, " +
                                   SearchAssignments(4) + " WHERE row = $1::int8";
    TPgParams params;
    params.Int(rec.row).Text(name).Bytes(bytes);
    AppendSearchParams(rec, params);
    TPgResult r = conn_.Exec(sql.c_str(), params);
    if (!r.ok()) return 3;
    Stamp(rec);
    users_.Get(id) = std::move(rec);
    users_.Rekey(id);
    Mirror(id);
  }
  ++data_version_;
  return 0;
}

uint16_t TPgUserBase::UpdAccountData(std::u16string_view account, const TTarvoUser& user) {
  uint32_t id = kNone;
  if (const uint16_t res = FindUser(account, id); res != 0) return res;
  // A copy first: `account` and `user` may point into the record replaced.
  TPgUser rec;
  static_cast<TTarvoUser&>(rec) = user;
  rec.AccountName = LowerName(account);
  if (OnlyBookkeeping(users_.Get(id), rec)) {
    if (writer_ == nullptr) writer_ = std::make_unique<TPgLoginWriter>(conninfo_, password_, timeout_ms_);
    rec.row = users_.Get(id).row;
    writer_->Queue(rec.row, RecordBytes([&](std::string& b) { AppendUserRecord(b, rec); }));
    Stamp(rec);
    users_.Get(id) = std::move(rec);
    Mirror(id);
    ++data_version_;
    return 0;
  }
  return PutUser(std::move(rec), id);
}

bool TPgUserBase::OnlyBookkeeping(const TTarvoUser& stored, const TTarvoUser& rec) {
  TTarvoUser probe = rec;
  probe.LastLoginDate = stored.LastLoginDate;
  probe.LastIP = stored.LastIP;
  probe.LoginCount = stored.LoginCount;
  std::string a, b;
  AppendUserRecord(a, probe);
  AppendUserRecord(b, stored);
  return a == b;
}

uint16_t TPgUserBase::AddAccount(const TTarvoUser& user) {
  if (user.AccountName.empty() || user.PasswordHash.empty()) return 6;
  Fresh(user.AccountName.view());
  if (users_.Find(KeyOf(user.AccountName.view())) != kNone) return 5;
  TPgUser rec;
  static_cast<TTarvoUser&>(rec) = user;
  rec.AccountName = LowerName(user.AccountName.view());
  return PutUser(std::move(rec), kNone);
}

uint16_t TPgUserBase::DelAccount(std::u16string_view account) {
  uint32_t id = kNone;
  if (const uint16_t res = FindUser(account, id); res != 0) return res;
  const TNameKey& key = KeyOf(account);
  // The first entry under the name in each table goes with the account, as
  // in the embedded base; all in one statement, so all or none.
  const uint32_t cl = cls_.Find(key);
  const uint32_t msgs = offmsgs_.Find(key);
  const uint32_t auth = offauth_.Find(key);
  if (writer_ != nullptr) writer_->Forget(users_.Get(id).row);
  TPgResult r = conn_.Exec(
      "WITH c AS (DELETE FROM krv_contact_lists WHERE row = $2::int8),"
      " m AS (DELETE FROM krv_offline_msgs WHERE row = $3::int8),"
      " a AS (DELETE FROM krv_offline_auth WHERE row = $4::int8)"
      " DELETE FROM krv_accounts WHERE row = $1::int8",
      TPgParams()
          .Int(users_.Get(id).row)
          .Int(cl == kNone ? 0 : cls_.Get(cl).row)
          .Int(msgs == kNone ? 0 : offmsgs_.Get(msgs).row)
          .Int(auth == kNone ? 0 : offauth_.Get(auth).row));
  if (!r.ok()) return 3;
  if (cl != kNone) cls_.Erase(cl);
  if (msgs != kNone) offmsgs_.Erase(msgs);
  if (auth != kNone) offauth_.Erase(auth);
  users_.Erase(id);
  --stored_count_;
  ++data_version_;
  return 0;
}

uint16_t TPgUserBase::BanAccount(std::u16string_view account, const TBanInfo& ban) {
  uint32_t id = kNone;
  if (const uint16_t res = FindUser(account, id); res != 0) return res;
  TPgUser rec = users_.Get(id);
  rec.Banned = ban.Banned;
  rec.BanDate = ban.BanDate;
  rec.BanReason = ban.BanReason;
  return PutUser(std::move(rec), id);
}

uint16_t TPgUserBase::UpdAccountStatus(std::u16string_view account, uint32_t status) {
  uint32_t id = users_.Find(KeyOf(account));
  // First use: an account not kept yet is still an account.
  if (id == kNone && first_use_) {
    if (const uint16_t res = FindUser(account, id); res != 0) return res;
  }
  if (id == kNone) return 4;
  // Presence is not stored.
  users_.Get(id).Status = status;
  ++status_version_;
  return 0;
}

void TPgUserBase::ApplyRemoteStatuses(const std::vector<std::pair<std::u16string, uint32_t>>& changes,
                                      uint32_t offline) {
  constexpr size_t kStatusReadBatch = 500;
  if (first_use_ || nodes_ != nullptr) {
    std::vector<std::u16string> missing;
    for (const auto& [account, status] : changes) {
      if (status == offline || users_.Find(KeyOf(account)) != kNone) continue;
      missing.push_back(KeyOf(account).folded);
      if (missing.size() == kStatusReadBatch) {
        ReadAccounts(missing);
        missing.clear();
      }
    }
    if (!missing.empty()) ReadAccounts(missing);
  }
  for (const auto& [account, status] : changes) {
    const uint32_t id = users_.Find(KeyOf(account));
    if (id == kNone) continue;  // offline, or not there (any more)
    // Presence is not stored.
    users_.Get(id).Status = status;
    ++status_version_;
  }
}

TTarvoUser* TPgUserBase::AccountAt(uint32_t index, bool reverse) {
  if (first_use_) return StoredAccountAt(index, reverse);
  const size_t n = users_.size();
  if (index >= n) return nullptr;
  const auto order = users_.Order();
  // The caller gets the record itself and could change it behind the
  // search cache's back.
  ++data_version_;
  return &users_.Get(order[reverse ? n - 1 - index : index]);
}

// ---- Contact lists and stored messages -------------------------------------

uint16_t TPgUserBase::GetAccountCL(std::u16string_view account, TTarvoUserCL& cl) {
  Fresh(account);
  const uint32_t id = cls_.Find(KeyOf(account));
  if (id == kNone) return 4;
  CopyOut(cls_.Get(id), cl);
  return 0;
}

uint16_t TPgUserBase::UpdAccountCL(std::u16string_view account, const TTarvoUserCL& cl) {
  Fresh(account);
  const uint32_t id = cls_.Find(KeyOf(account));
  TPgCl rec;
  static_cast<TClRecord&>(rec) = ToRecord(cl);
  if (id != kNone) {
    rec.AccountName = LowerName(account);
  } else {
    // Absent: added under the record's own name.
    if (cl.AccountName.empty()) return 6;
    rec.AccountName = LowerName(cl.AccountName.view());
  }
  const std::string bytes = RecordBytes([&](std::string& b) { AppendClRecord(b, rec); });
  // Every log-off stores the list back, mostly unchanged: no statement then.
  if (id != kNone && SameRecord(bytes, [&](std::string& b) { AppendClRecord(b, cls_.Get(id)); })) {
    return 0;
  }
  const std::string key = KeyBytes(rec.AccountName.view());
  if (id != kNone) {
    rec.row = cls_.Get(id).row;
    if (!conn_.Exec("UPDATE krv_contact_lists SET key = $2, rec = $3 WHERE row = $1::int8",
                    TPgParams().Int(rec.row).Bytes(key).Bytes(bytes))
             .ok()) {
      return 3;
    }
    cls_.Get(id) = std::move(rec);
    cls_.Rekey(id);
    return 0;
  }
  TPgResult r = conn_.Exec("INSERT INTO krv_contact_lists (key, rec) VALUES ($1, $2) RETURNING row",
                           TPgParams().Bytes(key).Bytes(bytes));
  if (!r.ok() || r.rows() != 1) return 3;
  rec.row = r.int8(0, 0);
  cls_.Append(std::move(rec));
  return 0;
}

uint16_t TPgUserBase::DelAccountCL(std::u16string_view account) {
  Fresh(account);
  const uint32_t id = cls_.Find(KeyOf(account));
  if (id == kNone) return 4;
  if (!conn_.Exec("DELETE FROM krv_contact_lists WHERE row = $1::int8",
                  TPgParams().Int(cls_.Get(id).row))
           .ok()) {
    return 3;
  }
  cls_.Erase(id);
  return 0;
}

uint16_t TPgUserBase::GetMsgs(TPgMsgsTable t, std::u16string_view account,
                              TTarvoOfflineMsgs& msgs) {
  Fresh(account);
  auto& table = MsgsTable(t);
  const uint32_t id = table.Find(KeyOf(account));
  if (id == kNone) return 4;
  CopyOut(table.Get(id), msgs);
  return 0;
}

uint16_t TPgUserBase::UpdMsgs(TPgMsgsTable t, std::u16string_view account,
                              const TTarvoOfflineMsgs& msgs) {
  Fresh(account);
  auto& table = MsgsTable(t);
  const TMsgsSql& sql = SqlOf(t);
  const uint32_t id = table.Find(KeyOf(account));
  TPgMsgs rec;
  static_cast<TMsgsRecord&>(rec) = ToRecord(msgs);
  if (id != kNone) {
    rec.AccountName = LowerName(account);
  } else {
    if (msgs.AccountName.empty()) return 6;
    rec.AccountName = LowerName(msgs.AccountName.view());
  }
  const std::string bytes =
      RecordBytes([&](std::string& b) { AppendMsgsRecord(b, rec, sql.fields); });
  // The same at every log-off that found nothing stored: no statement then.
  if (id != kNone && SameRecord(bytes, [&](std::string& b) {
        AppendMsgsRecord(b, table.Get(id), sql.fields);
      })) {
    return 0;
  }
  const std::string key = KeyBytes(rec.AccountName.view());
  if (id != kNone) {
    rec.row = table.Get(id).row;
    if (!conn_.Exec(sql.update, TPgParams().Int(rec.row).Bytes(key).Bytes(bytes)).ok()) return 3;
    table.Get(id) = std::move(rec);
    table.Rekey(id);
    return 0;
  }
  TPgResult r = conn_.Exec(sql.insert, TPgParams().Bytes(key).Bytes(bytes));
  if (!r.ok() || r.rows() != 1) return 3;
  rec.row = r.int8(0, 0);
  table.Append(std::move(rec));
  return 0;
}

uint16_t TPgUserBase::DelMsgs(TPgMsgsTable t, std::u16string_view account) {
  Fresh(account);
  auto& table = MsgsTable(t);
  const uint32_t id = table.Find(KeyOf(account));
  if (id == kNone) return 4;
  if (!conn_.Exec(SqlOf(t).remove, TPgParams().Int(table.Get(id).row)).ok()) return 3;
  table.Erase(id);
  return 0;
}

// ---- Changes confirmed together ----------------------------------------------
//
// A durable commit costs a disk flush (about a millisecond here), so one
// commit per record caps a busy server at about a thousand changes a
// second; these carry all the records the host collected in one statement,
// which is one commit. The values travel as array parameters (TPgArray),
// never spliced into the SQL text.

void TPgUserBase::AddAccounts(const TTarvoUser* users, uint32_t n, uint16_t* results) {
  struct TNew {
    uint32_t index;
    TPgUser rec;
  };
  std::vector<TNew> fresh;
  std::unordered_map<std::string, size_t> by_key;  // key bytes -> fresh index
  // One row of values each: the record and its search columns, so that a
  // search finds the new accounts without indexing them first. 19
  // parameters a row keep a batch of the server's 1,000 well under
  // PostgreSQL's 65,535.
  TPgParams params;
  std::string values;
  int next = 1;
  for (uint32_t i = 0; i < n; ++i) {
    const TTarvoUser& u = users[i];
    if (u.AccountName.empty() || u.PasswordHash.empty()) {
      results[i] = 6;
      continue;
    }
    Fresh(u.AccountName.view());
    const bool known = users_.Find(KeyOf(u.AccountName.view())) != kNone;
    std::string key = KeyBytes(u.AccountName.view());
    // An earlier record of this call takes the name as surely as memory.
    if (known || by_key.count(key) != 0) {
      results[i] = 5;
      continue;
    }
    results[i] = 3;  // until the commit says otherwise
    TNew f{i, {}};
    static_cast<TTarvoUser&>(f.rec) = u;
    f.rec.AccountName = LowerName(u.AccountName.view());
    if (!values.empty()) values += ", ";
    values += "($" + std::to_string(next) + ", $" + std::to_string(next + 1) + ", $" + std::to_string(next + 2) +
              ", " + SearchPlaceholders(next + 3) + ")";
    next += 3 + kPgSearchColumnCount;
    params.Bytes(key).Text(DisplayName(f.rec.AccountName.view()));
    params.Bytes(RecordBytes([&](std::string& b) { AppendUserRecord(b, f.rec); }));
    AppendSearchParams(f.rec, params);
    by_key.emplace(std::move(key), fresh.size());
    fresh.push_back(std::move(f));
  }
  if (fresh.empty()) return;
  // A name another server sharing the database registered meanwhile is
  // skipped by the conflict clause and comes back without a row.
  const std::string sql = std::string("INSERT INTO krv_accounts (key, name, rec, ") + kPgSearchColumns +
                          ") VALUES " + values + " ON CONFLICT (key) DO NOTHING RETURNING row, key";
  TPgResult r = conn_.Exec(sql.c_str(), params);
  if (!r.ok()) return;
  std::vector<std::pair<int64_t, size_t>> added;  // row, fresh index
  added.reserve(static_cast<size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) {
    const auto it = by_key.find(std::string(r.bytes(i, 1)));
    if (it != by_key.end()) added.emplace_back(r.int8(i, 0), it->second);
  }
  for (const TNew& f : fresh) results[f.index] = 5;
  // Memory lists the accounts in the order of their rows, as a load would.
  std::sort(added.begin(), added.end());
  for (auto& [row, at] : added) {
    TNew& f = fresh[at];
    results[f.index] = 0;
    f.rec.row = row;
    Stamp(f.rec);
    Mirror(users_.Append(std::move(f.rec)));
  }
  ++data_version_;
}

void TPgUserBase::AppendOfflineMsgs(const KrvOfflineEntry* entries, uint32_t n, uint32_t max_msgs,
                                    uint16_t* results, uint32_t* counts) {
  // One record per account touched, grown in memory first; only the bytes
  // it grew by go to the database, appended to the stored row (the record
  // reader joins repeated count and data fields), so storing the fiftieth
  // message ships one message, not fifty.
  struct TTouched {
    uint32_t id = kNone;  // the record's entry, kNone when it has none yet
    TPgMsgs rec;
    std::string tail;  // the entries appended by this call
    std::vector<uint32_t> indices;
  };
  const uint32_t fields = SqlOf(TPgMsgsTable::kOfflineMsgs).fields;
  std::vector<TTouched> touched;
  std::unordered_map<std::u16string, size_t> by_name;
  for (uint32_t i = 0; i < n; ++i) {
    if (counts != nullptr) counts[i] = 0;
    const std::u16string_view account(entries[i].account == nullptr ? u"" : entries[i].account,
                                      Utf16Length(entries[i].account));
    if (account.empty() || entries[i].entry == nullptr || entries[i].entry_len == 0) {
      results[i] = 6;
      continue;
    }
    Fresh(account);
    const TNameKey& key = KeyOf(account);
    auto [it, first] = by_name.try_emplace(key.folded, touched.size());
    if (first) {
      TTouched t;
      t.id = offmsgs_.Find(key);
      if (t.id != kNone) {
        static_cast<TMsgsRecord&>(t.rec) = offmsgs_.Get(t.id);
        t.rec.row = offmsgs_.Get(t.id).row;
      } else {
        t.rec.AccountName = LowerName(account);
      }
      touched.push_back(std::move(t));
    }
    TTouched& t = touched[it->second];
    const uint32_t stored = t.rec.MsgCount + static_cast<uint32_t>(t.indices.size());
    if (counts != nullptr) counts[i] = stored;
    if (stored >= max_msgs) {
      results[i] = 7;
      continue;
    }
    results[i] = 3;  // until the commit says otherwise
    t.tail.append(entries[i].entry, entries[i].entry_len);
    t.indices.push_back(i);
    if (counts != nullptr) counts[i] = stored + 1;
  }
  TPgArray rows, tails, new_keys, new_recs;
  bool any = false;
  for (TTouched& t : touched) {
    if (t.indices.empty()) continue;
    any = true;
    const uint32_t total = t.rec.MsgCount + static_cast<uint32_t>(t.indices.size());
    if (t.id != kNone) {
      std::string grown;
      AppendMsgsGrowth(grown, total, t.tail, fields);
      rows.Int(t.rec.row);
      tails.Bytes(grown);
    } else {
      TPgMsgs whole;
      whole.AccountName = t.rec.AccountName;
      whole.MsgCount = total;
      whole.Data = TBlob(t.tail);
      new_keys.Bytes(KeyBytes(t.rec.AccountName.view()));
      new_recs.Bytes(RecordBytes([&](std::string& b) { AppendMsgsRecord(b, whole, fields); }));
    }
  }
  if (!any) return;
  TPgResult r = conn_.Exec(
      "WITH g AS (SELECT * FROM unnest($1::int8[], $2::bytea[]) AS g(row, tail)),"
      " u AS (UPDATE krv_offline_msgs m SET rec = m.rec || g.tail FROM g"
      "       WHERE m.row = g.row RETURNING m.row, m.key),"
      " i AS (INSERT INTO krv_offline_msgs (key, rec)"
      "       SELECT k, rc FROM unnest($3::bytea[], $4::bytea[]) AS t(k, rc) RETURNING row, key)"
      " SELECT row, key FROM u UNION ALL SELECT row, key FROM i",
      TPgParams().Text(rows.Text()).Text(tails.Text()).Text(new_keys.Text()).Text(new_recs.Text()));
  if (!r.ok()) return;
  // The rows written, by key: an update that found no row (gone meanwhile)
  // confirms nothing.
  std::unordered_map<std::string, int64_t> written;
  for (int i = 0; i < r.rows(); ++i) written.emplace(std::string(r.bytes(i, 1)), r.int8(i, 0));
  for (TTouched& t : touched) {
    if (t.indices.empty()) continue;
    const auto w = written.find(KeyBytes(t.rec.AccountName.view()));
    if (w == written.end()) continue;
    for (const uint32_t i : t.indices) results[i] = 0;
    const std::string_view old = t.rec.Data.view();
    std::string data;
    data.reserve(old.size() + t.tail.size());
    data.append(old).append(t.tail);
    t.rec.Data = TBlob(data);
    t.rec.MsgCount += static_cast<uint32_t>(t.indices.size());
    t.rec.row = w->second;
    if (t.id != kNone) {
      offmsgs_.Get(t.id) = std::move(t.rec);
    } else {
      offmsgs_.Append(std::move(t.rec));
    }
  }
}

// ---- Search ----------------------------------------------------------------

bool TPgUserBase::SearchUsers(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                              const TSearchRequest& request, uint32_t& returned) {
  if (first_use_) return SearchStored(cursor, total, reply, request, returned);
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

const std::vector<uint32_t>& TPgUserBase::SearchMatches(const TSearchRequest& request,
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
    if (id != kNone) c.positions.push_back(static_cast<uint32_t>(users_.PositionOf(id)));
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

bool TPgUserBase::SearchStored(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                               const TSearchRequest& request, uint32_t& returned) {
  const double now = NowUtc();
  const TSearchMatcher matcher(request, CivilDate(now));
  const std::optional<uint32_t> row = NextSearchPosition(
      std::numeric_limits<uint32_t>::max(), cursor, total, returned, [&]() -> const auto& {
        return StoredMatches(request, matcher, static_cast<int64_t>(std::floor(now)));
      });
  if (!row) return false;
  const TTarvoUser* u = stored_search_.Record(conn_, *row);
  if (u == nullptr) return false;
  // The kept entry knows the account's presence.
  const uint32_t id = users_.Find(KeyOf(u->AccountName.view()));
  matcher.FillReply(id != kNone ? users_.Get(id) : *u, reply);
  ++returned;
  return true;
}

const std::vector<uint32_t>& TPgUserBase::StoredMatches(const TSearchRequest& request,
                                                        const TSearchMatcher& matcher,
                                                        int64_t today) {
  const TPgStoredSearch::TKey key{request, data_version_, status_version_, today};
  if (const std::vector<uint32_t>* rows = stored_search_.Cached(key, matcher)) return *rows;
  std::vector<uint32_t> rows;
  if (matcher.UsesStatus() && !matcher.ByAccount()) {
    // Presence lives in memory, and only a kept account can be online.
    users_.ForEach([&](const TPgUser& u) {
      if (matcher.Matches(u) && u.row < std::numeric_limits<uint32_t>::max()) {
        rows.push_back(static_cast<uint32_t>(u.row));
      }
    });
    std::sort(rows.begin(), rows.end());
  } else {
    TPgSearchQuery q = BuildSearchQuery(matcher.criteria(), matcher.today());
    // Rows written meanwhile without search fields (another writer) first.
    if (!q.none && IndexUnsearchable(conn_)) {
      TPgResult r = conn_.Exec(q.sql.c_str(), q.params);
      for (int i = 0; r.ok() && i < r.rows(); ++i) rows.push_back(static_cast<uint32_t>(r.int8(i, 0)));
    }
  }
  return stored_search_.Store(key, std::move(rows));
}

TTarvoUser* TPgUserBase::StoredAccountAt(uint32_t index, bool reverse) {
  TEnumPage& p = enum_page_;
  if (!p.valid || p.reverse != reverse || p.data_version != data_version_ || index < p.first ||
      index >= p.first + p.users.size()) {
    p.valid = false;
    p.users.clear();
    TPgResult r = conn_.Exec(reverse ? "SELECT rec FROM krv_accounts ORDER BY row DESC"
                                       " OFFSET $1::int8 LIMIT $2::int8"
                                     : "SELECT rec FROM krv_accounts ORDER BY row"
                                       " OFFSET $1::int8 LIMIT $2::int8",
                             TPgParams().Int(index).Int(kEnumPage));
    if (!r.ok()) return nullptr;
    for (int i = 0; i < r.rows(); ++i) {
      TTarvoUser u;
      ParseUserRecord(r.bytes(i, 0), u);
      p.users.push_back(std::move(u));
    }
    p.valid = true;
    p.reverse = reverse;
    p.first = index;
    p.data_version = data_version_;
  }
  if (index >= p.first + p.users.size()) return nullptr;
  TTarvoUser& u = p.users[index - p.first];
  // A kept account answers from memory (its presence, its latest login).
  const uint32_t id = u.AccountName.empty() ? kNone : users_.Find(KeyOf(u.AccountName.view()));
  // The caller gets the record itself and could change it behind the
  // search cache's back; the page stays valid until a real change.
  p.data_version = ++data_version_;
  return id != kNone ? &users_.Get(id) : &u;
}

// ---- Avatars ---------------------------------------------------------------

uint16_t TPgUserBase::GetUserAvatar(TUserAvatar& avatar) {
  const std::string key = AvatarKey(avatar.Hash.view());
  if (key.empty()) return 4;
  if (const std::string* data = avatars_.Get(key)) {
    avatar.Data = TWideStr::FromBytes(*data);
    return 0;
  }
  TPgResult r = conn_.Exec("SELECT data FROM krv_avatars WHERE hash = $1", TPgParams().Text(key));
  if (!r.ok() || r.rows() != 1) return 4;
  const std::string_view data = r.bytes(0, 0);
  if (data.empty() || data.size() > kMaxAvatarFileSize) {
    // An empty or oversized picture is of no use to anyone: remove it.
    conn_.Exec("DELETE FROM krv_avatars WHERE hash = $1", TPgParams().Text(key));
    return 4;
  }
  avatar.Data = TWideStr::FromBytes(data);
  avatars_.Put(key, std::string(data));
  return 0;
}

uint16_t TPgUserBase::SaveUserAvatar(const TUserAvatar& avatar) {
  const std::string key = AvatarKey(avatar.Hash.view());
  if (avatar.Delete != 0) {
    // The caller still holds the hash itself, so a second holder means the
    // picture is shared and stays.
    if (key.empty() || CountAvatarUsers(avatar.Hash.view(), 2) >= 2) return 0;
    if (!conn_.Exec("DELETE FROM krv_avatars WHERE hash = $1", TPgParams().Text(key)).ok()) return 3;
    avatars_.Erase(key);
    return 0;
  }
  if (key.empty()) return 3;
  // Same hash, same picture: an existing one is kept.
  std::string bytes(TBlob::FromUnits(avatar.Data.view()).view());
  if (!conn_.Exec("INSERT INTO krv_avatars (hash, data) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                  TPgParams().Text(key).Bytes(bytes))
           .ok()) {
    return 3;
  }
  // Its holder's contacts fetch a new picture next.
  if (!bytes.empty() && bytes.size() <= kMaxAvatarFileSize) avatars_.Put(key, std::move(bytes));
  return 0;
}

int TPgUserBase::CountAvatarUsers(std::u16string_view hash, int limit) {
  std::string digest;
  if (hash.empty() || !HexToBytes(Utf16ToUtf8(hash), digest)) return 0;
  if (first_use_) return CountAvatarRows(conn_, digest, limit);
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

// ---- Several nodes ---------------------------------------------------------

uint16_t TPgUserBase::FindUser(std::u16string_view account, uint32_t& id) {
  if (first_use_ && users_.Find(KeyOf(account)) == kNone) {
    if (const uint16_t res = ReadMissing(account); res != 0) return res;
  }
  Fresh(account);
  id = users_.Find(KeyOf(account));
  if (id != kNone) return 0;
  if (const uint16_t res = ReadMissing(account); res != 0) return res;
  id = users_.Find(KeyOf(account));
  return id == kNone ? 4 : 0;
}

uint16_t TPgUserBase::ReadMissing(std::u16string_view account) {
  // Alone with every account read at start, memory holds them all.
  if (nodes_ == nullptr && !first_use_) return 4;
  const std::u16string folded = KeyOf(account).folded;
  const auto now = std::chrono::steady_clock::now();
  const auto it = absent_.find(folded);
  if (it != absent_.end() && now < it->second) return 4;
  if (!ReadAccounts({folded})) return 3;
  if (users_.Find(KeyOf(account)) != kNone) {
    absent_.erase(folded);
    return 0;
  }
  if (absent_.size() >= kMaxAbsent) absent_.clear();
  absent_[folded] = now + kAbsentFor;
  return 4;
}

uint16_t TPgUserBase::RefreshAccount(std::u16string_view account) {
  const std::u16string folded = KeyOf(account).folded;
  if (!ReadAccounts({folded})) return 3;
  stale_.erase(folded);
  absent_.erase(folded);
  return users_.Find(KeyOf(account)) != kNone ? 0 : 4;
}

void TPgUserBase::Fresh(std::u16string_view account) {
  Adopt();
  // First use: the account and its stored entries are read together.
  if (first_use_ && users_.Find(KeyOf(account)) == kNone) {
    ReadMissing(account);
    return;
  }
  if (stale_.empty()) return;
  const std::u16string folded = KeyOf(account).folded;
  if (stale_.count(folded) == 0) return;
  // Until the database answers, memory serves (changes are refused then).
  if (ReadAccounts({folded})) stale_.erase(folded);
}

TPgResult TPgUserBase::ReadOneAccount(const std::u16string& folded) {
  return conn_.ExecPrepared(
      "krv_read_account",
      "SELECT 0::int8, key, row, rec FROM krv_accounts WHERE key = $1"
      " UNION ALL SELECT 1::int8, key, row, rec FROM krv_contact_lists WHERE key = $1"
      " UNION ALL SELECT 2::int8, key, row, rec FROM krv_offline_msgs WHERE key = $1"
      " UNION ALL SELECT 3::int8, key, row, rec FROM krv_offline_auth WHERE key = $1"
      " ORDER BY 1, 3",
      TPgParams().Bytes(Utf16LeBytes(folded)));
}

TPgResult TPgUserBase::ReadAccountBatch(const std::vector<std::u16string>& folded) {
  std::string keys = "{";
  for (const std::u16string& f : folded) {
    if (keys.size() > 1) keys += ',';
    AppendKeyHex(keys, f);
  }
  keys += '}';
  return conn_.Exec(
      "WITH k AS (SELECT decode(unnest($1::text[]), 'hex') AS key)"
      " SELECT 0::int8, key, row, rec FROM krv_accounts WHERE key IN (SELECT key FROM k)"
      " UNION ALL SELECT 1::int8, key, row, rec FROM krv_contact_lists"
      "   WHERE key IN (SELECT key FROM k)"
      " UNION ALL SELECT 2::int8, key, row, rec FROM krv_offline_msgs"
      "   WHERE key IN (SELECT key FROM k)"
      " UNION ALL SELECT 3::int8, key, row, rec FROM krv_offline_auth"
      "   WHERE key IN (SELECT key FROM k)"
      " ORDER BY 1, 3",
      TPgParams().Text(std::move(keys)));
}

bool TPgUserBase::ReadAccounts(const std::vector<std::u16string>& folded) {
  if (folded.empty()) return true;
  // One round trip for all four tables; the entries of each table in row
  // order, which is their list order. One name (a first use, a miss) is
  // the common case: a statement planned once.
  TPgResult r = folded.size() == 1 ? ReadOneAccount(folded.front()) : ReadAccountBatch(folded);
  if (!r.ok()) return false;
  TNameKey k;
  // The stored entries are replaced wholesale; only accounts keep their
  // place in the list (enumeration and search follow it).
  for (const std::u16string& f : folded) {
    MakeNameKey(f, k);
    for (uint32_t id; (id = cls_.Find(k)) != kNone;) cls_.Erase(id);
    for (uint32_t id; (id = offmsgs_.Find(k)) != kNone;) offmsgs_.Erase(id);
    for (uint32_t id; (id = offauth_.Find(k)) != kNone;) offauth_.Erase(id);
  }
  std::unordered_set<std::u16string> found;
  for (int i = 0; i < r.rows(); ++i) {
    const int64_t table = r.int8(i, 0);
    const int64_t row = r.int8(i, 2);
    const std::string_view rec = r.bytes(i, 3);
    if (table == 0) {
      TPgUser u;
      if (!ParseUserRecord(rec, u)) continue;
      u.row = row;
      Stamp(u);
      found.insert(FoldedOfKey(r.bytes(i, 1)));
      MakeNameKey(u.AccountName.view(), k);
      const uint32_t id = users_.Find(k);
      if (id == kNone) {
        Mirror(users_.Append(std::move(u)));
        continue;
      }
      // A login record queued by this node is older than what the home wrote.
      if (writer_ != nullptr) writer_->Forget(users_.Get(id).row);
      users_.Get(id) = std::move(u);
      users_.Rekey(id);
      Mirror(id);
    } else if (table == 1) {
      TPgCl c;
      if (!ParseClRecord(rec, c)) continue;
      c.row = row;
      cls_.Append(std::move(c));
    } else {
      const TPgMsgsTable t = table == 2 ? TPgMsgsTable::kOfflineMsgs : TPgMsgsTable::kOfflineAuth;
      TPgMsgs m;
      if (!ParseMsgsRecord(rec, m, SqlOf(t).fields)) continue;
      m.row = row;
      MsgsTable(t).Append(std::move(m));
    }
  }
  // Deleted by their home meanwhile.
  for (const std::u16string& f : folded) {
    if (found.count(f) != 0) continue;
    MakeNameKey(f, k);
    const uint32_t id = users_.Find(k);
    if (id == kNone) continue;
    if (writer_ != nullptr) writer_->Forget(users_.Get(id).row);
    users_.Erase(id);
  }
  ++data_version_;
  return true;
}

void TPgUserBase::RefreshSome() {
  if (stale_queue_.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  while (!stale_queue_.empty() && std::chrono::steady_clock::now() - start < kRefreshBudget) {
    std::vector<std::u16string> batch;
    while (!stale_queue_.empty() && batch.size() < kRefreshBatch) {
      std::u16string f = std::move(stale_queue_.front());
      stale_queue_.pop_front();
      // Already read when it was used.
      if (stale_.count(f) != 0) batch.push_back(std::move(f));
    }
    if (batch.empty()) break;
    if (!ReadAccounts(batch)) {
      for (std::u16string& f : batch) stale_queue_.push_back(std::move(f));
      break;
    }
    for (const std::u16string& f : batch) stale_.erase(f);
  }
}

void TPgUserBase::Adopt() {
  if (nodes_ == nullptr) return;
  const uint64_t v = nodes_->version();
  if (v == 0 || (snap_ != nullptr && snap_->version == v)) return;
  std::shared_ptr<const TNodeSnapshot> next = nodes_->snapshot();
  if (next == nullptr) return;
  // The first snapshot finds memory fresh: the tables were read after the
  // join.
  if (snap_ != nullptr) MarkMovedIn(*snap_, *next);
  snap_ = std::move(next);
  // A name missing a moment ago may belong to a node that just left.
  absent_.clear();
}

void TPgUserBase::MarkMovedIn(const TNodeSnapshot& before, const TNodeSnapshot& after) {
  if (after.ids.empty()) return;
  // After a lost lease (a new epoch of our own) the others may have
  // written every account homed here meanwhile.
  const bool same_lease = before.self_epoch == after.self_epoch && !before.ids.empty();
  std::u16string folded;
  // Over the compact hashes: only the records of the accounts that moved
  // are touched.
  for (const uint32_t id : users_.Order()) {
    const uint64_t h = hashes_[id];
    if (after.ids[RendezvousPick(h, after.ids)] != after.self) continue;
    if (same_lease && before.ids[RendezvousPick(h, before.ids)] == before.self) continue;
    FoldInto(users_.Get(id).AccountName.view(), folded);
    if (stale_.insert(folded).second) stale_queue_.push_back(folded);
  }
}

void TPgUserBase::Mirror(uint32_t id) {
  if (hashes_.size() <= id) hashes_.resize(std::max<size_t>(id + 1, hashes_.size() * 2));
  hashes_[id] = users_.Get(id).home_hash;
}

const TNodeSnapshot::TNode* TPgUserBase::HomeOf(uint64_t home_hash) const {
  if (snap_ == nullptr || snap_->ids.empty()) return nullptr;
  return &snap_->nodes[RendezvousPick(home_hash, snap_->ids)];
}

void TPgUserBase::FillHome(const TNodeSnapshot::TNode& node, TNodeInfo& home) const {
  home = node.info;
  const auto renewed = node.info.Self ? nodes_->last_renewed() : node.renewed;
  home.LeaseAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - renewed)
                        .count();
}

uint16_t TPgUserBase::GetAccountHome(std::u16string_view account, TNodeInfo& home) {
  Adopt();
  const TNodeSnapshot::TNode* node = HomeOf(HomeHash(account));
  if (node == nullptr) return 3;
  FillHome(*node, home);
  return 0;
}

uint32_t TPgUserBase::ClusterNodes(TNodeInfo* out, uint32_t max) {
  Adopt();
  if (nodes_ == nullptr) return 0;
  // The newest snapshot: its online counts may be newer than snap_'s.
  const std::shared_ptr<const TNodeSnapshot> s = nodes_->snapshot();
  if (s == nullptr) return 0;
  const uint32_t n = static_cast<uint32_t>(s->nodes.size());
  for (uint32_t i = 0; out != nullptr && i < n && i < max; ++i) FillHome(s->nodes[i], out[i]);
  return n;
}

uint64_t TPgUserBase::MembershipVersion() {
  Adopt();
  return snap_ == nullptr ? 0 : snap_->version;
}

void TPgUserBase::SetNodeOnline(uint32_t online) {
  if (nodes_ != nullptr) nodes_->set_online(online);
}

}  // namespace korvel
