#include "userbase_pg/u_pg_base.h"

#include <algorithm>
#include <cmath>

#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "userbase/u_base_avatars.h"
#include "userbase/u_base_files.h"
#include "userbase/u_base_names.h"
#include "userbase_pg/u_pg_schema.h"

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

}  // namespace

TPgUserBase::TPgUserBase(std::string conninfo, std::string password, uint32_t timeout_ms)
    : conninfo_(conninfo), password_(password), timeout_ms_(timeout_ms) {
  conn_.Configure(std::move(conninfo), std::move(password), timeout_ms);
}

uint16_t TPgUserBase::Load() {
  load_problem_.clear();
  if (!conn_.Ensure()) return 3;
  if (!MigratePgSchema(conn_, load_problem_)) return 3;
  if (!LoadTables()) return 3;
  return 1;
}

void TPgUserBase::Tick() { conn_.Ensure(); }

bool TPgUserBase::LoadTables() {
  TPgResult r = conn_.Exec("SELECT row, rec FROM krv_accounts ORDER BY row");
  if (!r.ok()) return false;
  users_.BeginBulk();
  for (int i = 0; i < r.rows(); ++i) {
    TPgUser u;
    if (!ParseUserRecord(r.bytes(i, 1), u)) continue;
    u.row = r.int8(i, 0);
    users_.Append(std::move(u));
  }
  users_.EndBulk();
  r = conn_.Exec("SELECT row, rec FROM krv_contact_lists ORDER BY row");
  if (!r.ok()) return false;
  for (int i = 0; i < r.rows(); ++i) {
    TPgCl c;
    if (!ParseClRecord(r.bytes(i, 1), c)) continue;
    c.row = r.int8(i, 0);
    cls_.Append(std::move(c));
  }
  for (TPgMsgsTable t : {TPgMsgsTable::kOfflineMsgs, TPgMsgsTable::kOfflineAuth}) {
    r = conn_.Exec(SqlOf(t).select);
    if (!r.ok()) return false;
    for (int i = 0; i < r.rows(); ++i) {
      TPgMsgs m;
      if (!ParseMsgsRecord(r.bytes(i, 1), m, SqlOf(t).fields)) continue;
      m.row = r.int8(i, 0);
      MsgsTable(t).Append(std::move(m));
    }
  }
  return true;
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
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == kNone) return 4;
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

uint16_t TPgUserBase::GetAccountData(std::u16string_view account, TTarvoUser& user) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == kNone) return 4;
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
    TPgResult r = conn_.Exec(
        "INSERT INTO krv_accounts (key, name, rec) VALUES ($1, $2, $3) RETURNING row",
        TPgParams().Bytes(key).Text(name).Bytes(bytes));
    // Another server sharing the database registered the name first.
    if (r.duplicate()) return 5;
    if (!r.ok() || r.rows() != 1) return 3;
    rec.row = r.int8(0, 0);
    users_.Append(std::move(rec));
  } else {
    rec.row = users_.Get(id).row;
    if (writer_ != nullptr) writer_->Forget(rec.row);
    TPgResult r = conn_.Exec("UPDATE krv_accounts SET name = $2, rec = $3 WHERE row = $1::int8",
                             TPgParams().Int(rec.row).Text(name).Bytes(bytes));
    if (!r.ok()) return 3;
    users_.Get(id) = std::move(rec);
    users_.Rekey(id);
  }
  ++data_version_;
  return 0;
}

uint16_t TPgUserBase::UpdAccountData(std::u16string_view account, const TTarvoUser& user) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == kNone) return 4;
  // A copy first: `account` and `user` may point into the record replaced.
  TPgUser rec;
  static_cast<TTarvoUser&>(rec) = user;
  rec.AccountName = LowerName(account);
  if (OnlyBookkeeping(users_.Get(id), rec)) {
    if (writer_ == nullptr) writer_ = std::make_unique<TPgLoginWriter>(conninfo_, password_, timeout_ms_);
    rec.row = users_.Get(id).row;
    writer_->Queue(rec.row, RecordBytes([&](std::string& b) { AppendUserRecord(b, rec); }));
    users_.Get(id) = std::move(rec);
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
  if (users_.Find(KeyOf(user.AccountName.view())) != kNone) return 5;
  TPgUser rec;
  static_cast<TTarvoUser&>(rec) = user;
  rec.AccountName = LowerName(user.AccountName.view());
  return PutUser(std::move(rec), kNone);
}

uint16_t TPgUserBase::DelAccount(std::u16string_view account) {
  const TNameKey& key = KeyOf(account);
  const uint32_t id = users_.Find(key);
  if (id == kNone) return 4;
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
  ++data_version_;
  return 0;
}

uint16_t TPgUserBase::BanAccount(std::u16string_view account, const TBanInfo& ban) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == kNone) return 4;
  TPgUser rec = users_.Get(id);
  rec.Banned = ban.Banned;
  rec.BanDate = ban.BanDate;
  rec.BanReason = ban.BanReason;
  return PutUser(std::move(rec), id);
}

uint16_t TPgUserBase::UpdAccountStatus(std::u16string_view account, uint32_t status) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == kNone) return 4;
  // Presence is not stored.
  users_.Get(id).Status = status;
  ++status_version_;
  return 0;
}

TTarvoUser* TPgUserBase::AccountAt(uint32_t index, bool reverse) {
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
  const uint32_t id = cls_.Find(KeyOf(account));
  if (id == kNone) return 4;
  CopyOut(cls_.Get(id), cl);
  return 0;
}

uint16_t TPgUserBase::UpdAccountCL(std::u16string_view account, const TTarvoUserCL& cl) {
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
  auto& table = MsgsTable(t);
  const uint32_t id = table.Find(KeyOf(account));
  if (id == kNone) return 4;
  CopyOut(table.Get(id), msgs);
  return 0;
}

uint16_t TPgUserBase::UpdMsgs(TPgMsgsTable t, std::u16string_view account,
                              const TTarvoOfflineMsgs& msgs) {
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
  auto& table = MsgsTable(t);
  const uint32_t id = table.Find(KeyOf(account));
  if (id == kNone) return 4;
  if (!conn_.Exec(SqlOf(t).remove, TPgParams().Int(table.Get(id).row)).ok()) return 3;
  table.Erase(id);
  return 0;
}

// ---- Search ----------------------------------------------------------------

bool TPgUserBase::SearchUsers(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                              const TSearchRequest& request, uint32_t& returned) {
  const size_t n = users_.size();
  if (n == 0 || returned == kMaxSearchHits) return false;
  if (cursor >= n) {
    cursor = 0;
    if (returned != 0) return false;
  }
  const double now = NowUtc();
  const TSearchMatcher matcher(request, CivilDate(now));
  const std::vector<uint32_t>& matches =
      SearchMatches(request, matcher, static_cast<int64_t>(std::floor(now)));
  total = static_cast<uint32_t>(matches.size());
  if (matches.empty()) return false;
  // The scan goes back to the start only while this search has no hit yet.
  auto it = std::lower_bound(matches.begin(), matches.end(), cursor);
  if (it == matches.end()) {
    cursor = 0;
    if (returned != 0) return false;
    it = matches.begin();
  }
  cursor = *it + 1;
  matcher.FillReply(users_.Get(users_.Order()[*it]), reply);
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

// ---- Avatars ---------------------------------------------------------------

uint16_t TPgUserBase::GetUserAvatar(TUserAvatar& avatar) {
  const std::string key = AvatarKey(avatar.Hash.view());
  if (key.empty()) return 4;
  TPgResult r = conn_.Exec("SELECT data FROM krv_avatars WHERE hash = $1", TPgParams().Text(key));
  if (!r.ok() || r.rows() != 1) return 4;
  const std::string_view data = r.bytes(0, 0);
  if (data.empty() || data.size() > kMaxAvatarFileSize) {
    // An empty or oversized picture is of no use to anyone: remove it.
    conn_.Exec("DELETE FROM krv_avatars WHERE hash = $1", TPgParams().Text(key));
    return 4;
  }
  avatar.Data = TWideStr::FromBytes(data);
  return 0;
}

uint16_t TPgUserBase::SaveUserAvatar(const TUserAvatar& avatar) {
  const std::string key = AvatarKey(avatar.Hash.view());
  if (avatar.Delete != 0) {
    // The caller still holds the hash itself, so a second holder means the
    // picture is shared and stays.
    if (key.empty() || CountAvatarUsers(avatar.Hash.view(), 2) >= 2) return 0;
    return conn_.Exec("DELETE FROM krv_avatars WHERE hash = $1", TPgParams().Text(key)).ok() ? 0
                                                                                               : 3;
  }
  if (key.empty()) return 3;
  // Same hash, same picture: an existing one is kept.
  const std::string bytes(TBlob::FromUnits(avatar.Data.view()).view());
  return conn_.Exec("INSERT INTO krv_avatars (hash, data) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    TPgParams().Text(key).Bytes(bytes))
                 .ok()
             ? 0
             : 3;
}

int TPgUserBase::CountAvatarUsers(std::u16string_view hash, int limit) const {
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
