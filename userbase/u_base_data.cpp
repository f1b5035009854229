#include "userbase/u_base_data.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "core/u_tarvo_utils.h"
#include "userbase/u_base_search.h"

namespace korvel {

namespace {

constexpr const char* kTableFiles[] = {"tarvo_users.tvb", "tarvo_cls.tvb", "tarvo_offmsgs.tvb",
                                       "tarvo_offauth.tvb"};
constexpr TTableType kTableTypes[] = {TTableType::kUsers, TTableType::kContactLists,
                                      TTableType::kOfflineMsgs, TTableType::kOfflineAuth};
constexpr uint32_t kMsgsFields[] = {kOfflineMsgsFields, kOfflineAuthFields};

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
    if (states[t] == TTableState::kDamaged) damaged_ = true;
  }
  avatars_.Open(dir_ + "Avatars");
  loaded_ = true;
  ++data_version_;
  return damaged_ ? 2 : 1;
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

// Runs on either thread of ForEachTable: it only reads its own table.
bool TUserBase::SaveTable(TTableIndex t) {
  try {
    TTableWriter w;
    if (!w.Begin(TablePath(t), kTableTypes[t])) return false;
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
    return w.Commit();
  } catch (const std::exception&) {
    return false;  // out of memory: the previous image stays, the table stays dirty
  }
}

bool TUserBase::SaveChanged() {
  if (!loaded_ || damaged_) return false;  // a damaged base never rewrites a file
  bool saved[kTableCount] = {};
  ForEachTable([&](TTableIndex t) { saved[t] = !dirty_[t] || SaveTable(t); });
  // Unlike a rewrite in place, a failed save leaves the previous image and
  // keeps the table dirty, so the next period tries again.
  bool all = true;
  for (int t = 0; t < kTableCount; ++t) {
    if (saved[t]) {
      dirty_[t] = false;
    } else {
      all = false;
    }
  }
  if (all) {
    unsaved_since_.reset();
  } else {
    unsaved_since_ = TClock::now();
  }
  return all;
}

void TUserBase::Tick(TClock::time_point now) {
  if (unsaved_since_ && now - *unsaved_since_ >= kSavePeriod) SaveChanged();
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
  // The name first: `account` may point into the record being replaced.
  TWideStr name = LowerName(account);
  TTarvoUser& rec = users_.Get(id);
  rec = user;
  rec.AccountName = std::move(name);
  users_.Rekey(id);
  MarkDirty(kUsersTable);
  ++data_version_;
  return 0;
}

uint16_t TUserBase::AddAccount(const TTarvoUser& user) {
  if (user.AccountName.empty() || user.PasswordHash.empty()) return 6;
  if (users_.Find(KeyOf(user.AccountName.view())) != TBaseTable<TTarvoUser>::kNone) return 5;
  if (damaged_) return 3;
  TTarvoUser rec = user;
  rec.AccountName = LowerName(user.AccountName.view());
  users_.Append(std::move(rec));
  MarkDirty(kUsersTable);
  ++data_version_;
  return 0;
}

uint16_t TUserBase::DelAccount(std::u16string_view account) {
  const TNameKey& key = KeyOf(account);
  const uint32_t id = users_.Find(key);
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  if (const uint32_t c = cls_.Find(key); c != TBaseTable<TClRecord>::kNone) {
    cls_.Erase(c);
    MarkDirty(kClTable);
  }
  if (const uint32_t m = offmsgs_.Find(key); m != TBaseTable<TMsgsRecord>::kNone) {
    offmsgs_.Erase(m);
    MarkDirty(kOffMsgsTable);
  }
  if (const uint32_t a = offauth_.Find(key); a != TBaseTable<TMsgsRecord>::kNone) {
    offauth_.Erase(a);
    MarkDirty(kOffAuthTable);
  }
  users_.Erase(id);
  MarkDirty(kUsersTable);
  ++data_version_;
  return 0;
}

uint16_t TUserBase::BanAccount(std::u16string_view account, const TBanInfo& ban) {
  const uint32_t id = users_.Find(KeyOf(account));
  if (id == TBaseTable<TTarvoUser>::kNone) return 4;
  TTarvoUser& u = users_.Get(id);
  u.Banned = ban.Banned;
  u.BanDate = ban.BanDate;
  u.BanReason = ban.BanReason;
  MarkDirty(kUsersTable);
  ++data_version_;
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
  if (id != TBaseTable<TClRecord>::kNone) {
    TClRecord rec = ToRecord(cl);
    rec.AccountName = LowerName(account);
    cls_.Get(id) = std::move(rec);
    cls_.Rekey(id);
  } else {
    // Absent: added under the record's own name.
    if (cl.AccountName.empty()) return 6;
    if (damaged_) return 3;
    TClRecord rec = ToRecord(cl);
    rec.AccountName = LowerName(cl.AccountName.view());
    cls_.Append(std::move(rec));
  }
  MarkDirty(kClTable);
  return 0;
}

uint16_t TUserBase::DelAccountCL(std::u16string_view account) {
  const uint32_t id = cls_.Find(KeyOf(account));
  if (id == TBaseTable<TClRecord>::kNone) return 4;
  cls_.Erase(id);
  MarkDirty(kClTable);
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
  const uint32_t id = table.Find(KeyOf(account));
  if (id != TBaseTable<TMsgsRecord>::kNone) {
    TMsgsRecord rec = ToRecord(msgs);
    rec.AccountName = LowerName(account);
    table.Get(id) = std::move(rec);
    table.Rekey(id);
  } else {
    if (msgs.AccountName.empty()) return 6;
    if (damaged_) return 3;
    TMsgsRecord rec = ToRecord(msgs);
    rec.AccountName = LowerName(msgs.AccountName.view());
    table.Append(std::move(rec));
  }
  MarkDirty(MsgsIndex(t));
  return 0;
}

uint16_t TUserBase::DelMsgs(TMsgsTable t, std::u16string_view account) {
  auto& table = MsgsTable(t);
  const uint32_t id = table.Find(KeyOf(account));
  if (id == TBaseTable<TMsgsRecord>::kNone) return 4;
  table.Erase(id);
  MarkDirty(MsgsIndex(t));
  return 0;
}

// ---- Search ----------------------------------------------------------------

bool TUserBase::SearchUsers(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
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
