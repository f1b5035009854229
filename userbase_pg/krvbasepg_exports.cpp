// The exports of the PostgreSQL user base library: the same interface,
// result codes and behaviour as the embedded library. Each one sets its
// result code to 3 first, answers 3 while no base is loaded, and lets
// nothing escape: an exception (out of memory) ends the call with code 3.
// Beyond the embedded library it offers the optional node exports, for
// several servers sharing the one database.
#include <algorithm>
#include <cmath>
#include <vector>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/u_base_api.h"
#include "core/u_wide_str.h"
#include "userbase_pg/u_pg_base.h"
#include "userbase_pg/u_pg_password.h"
#include "userbase_pg/u_pg_sessions.h"

// Gives each export C linkage and default visibility, so the host can find it by its plain,
// unmangled name.
#define KRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using korvel::TPgUserBase;

// The one loaded base. It is null before a successful LoadUserBase and after FreeUserBase, and
// while it is null the exports answer 3, false or 0.
TPgUserBase* g_base = nullptr;
// The connection settings, given by the host before it loads the base.
std::string g_conninfo;
// Only read by LoadUserBase, so a change made after the base is loaded has no effect until the
// next load.
std::string g_password_file;
// The statement timeout handed to both the base and the sessions; 2000 ms unless SetPgConnection
// sets another.
uint32_t g_timeout_ms = 2000;
korvel::TPgWorkingSet g_working_set = korvel::TPgWorkingSet::kAll;
// Why the last load failed, for GetSaveStatus.
std::string g_load_problem;
// The node this host is, when it shares the base with others.
std::optional<korvel::TNodeIdentity> g_node;
// The service's sessions, with a node identity only; goes before g_base,
// whose membership it reads.
korvel::TPgSessions* g_sessions = nullptr;

// A null pointer gives the empty literal as the view's data, so the base and the UTF-8 conversions
// always get valid memory.
std::u16string_view Name(const char16_t* account) {
  return {account == nullptr ? u"" : account, korvel::Utf16Length(account)};
}

// If res is null, op is never run at all. Otherwise the result is 3 until op answers, stays 3
// without a base, and becomes 3 again if op throws, so the host never sees a half-set code.
template <class Op>
void WithBase(uint16_t* res, Op&& op) {
  if (res == nullptr) return;
  *res = 3;
  if (g_base == nullptr) return;
  try {
    *res = op(*g_base);
  } catch (...) {
    *res = 3;
  }
}

// Truncates to buf_len - 1 units and always writes the terminator. For example, with buf_len 5 and
// an 8-unit text, 4 units are copied and out[4] is 0.
void CopyText(const std::string& utf8, char16_t* out, uint32_t buf_len) {
  if (out == nullptr || buf_len == 0) return;
  const std::u16string text = korvel::Utf8ToUtf16(utf8);
  const size_t n = std::min<size_t>(text.size(), buf_len - 1);
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

}  // namespace

// Called by the host before LoadUserBase: the libpq connection string
// (without a password), the file holding the password (empty: none, libpq's
// PGPASSFILE still applies) and the statement timeout in milliseconds.
KRV_EXPORT void SetPgConnection(const char16_t* conninfo, const char16_t* password_file,
                                uint32_t statement_timeout_ms) {
  // Any exception is swallowed, because this export has no result to report it through.
  try {
    g_conninfo = korvel::Utf16ToUtf8(Name(conninfo));
    g_password_file = korvel::Utf16ToUtf8(Name(password_file));
    g_timeout_ms = statement_timeout_ms;
  } catch (...) {
  }
}

// Called by the host before LoadUserBase: 0 reads every account at start,
// 1 each account the first time it is asked for.
KRV_EXPORT void SetPgWorkingSet(uint32_t first_use) {
  // Any nonzero value selects first-use loading; only 0 selects reading every account at start.
  g_working_set = first_use != 0 ? korvel::TPgWorkingSet::kFirstUse : korvel::TPgWorkingSet::kAll;
}

// dir is not used: the connection settings name the database.
KRV_EXPORT void LoadUserBase(const char16_t* /*dir*/, uint16_t* res) {
  // With a null res nothing is loaded, since the outcome could not be reported.
  if (res == nullptr) return;
  *res = 3;
  // A second load while one is active answers 2 and keeps the existing base untouched.
  if (g_base != nullptr) {
    *res = 2;
    return;
  }
  try {
    g_load_problem.clear();
    std::string password;
    // A password file that cannot be read leaves the code at 3 and its reason in g_load_problem
    // for GetSaveStatus.
    if (!korvel::ReadPgPasswordFile(g_password_file, password, g_load_problem)) return;
    // The base stays owned here until it is fully loaded. An early return or an exception destroys
    // it and leaves g_base null.
    auto base = std::make_unique<TPgUserBase>(g_conninfo, password, g_timeout_ms);
    // The node identity is applied only here, which is why SetNodeIdentity is refused once a base
    // exists.
    if (g_node.has_value()) base->SetNode(*g_node);
    base->SetWorkingSet(g_working_set);
    *res = base->Load();
    // Any code other than 1 goes back to the host as it is, with the base's own description of the
    // failure saved for GetSaveStatus.
    if (*res != 1) {
      g_load_problem = "PostgreSQL: " + base->problem();
      return;
    }
    // Sessions exist only when the base reports a node list. They are started before g_base is
    // published, so no export sees a base whose sessions are missing.
    if (const korvel::TPgNodes* nodes = base->nodes()) {
      auto sessions = std::make_unique<korvel::TPgSessions>(g_conninfo, password, g_timeout_ms,
                                                            *nodes);
      sessions->Start();
      g_sessions = sessions.release();
    }
    g_base = base.release();
  } catch (...) {
    *res = 3;
  }
}

// The sessions are deleted before the base because they were built on the base's node list. Both
// pointers are cleared, so a second call, or a call without a load, does nothing.
KRV_EXPORT void FreeUserBase() {
  delete g_sessions;
  g_sessions = nullptr;
  delete g_base;
  g_base = nullptr;
}

// Errors in the periodic work are swallowed; the host gets no result from a tick.
KRV_EXPORT void TickUserBase() {
  if (g_base == nullptr) return;
  try {
    g_base->Tick();
    // The other nodes' statuses into the accounts' copies, for searches.
    if (g_sessions != nullptr) {
      // The changes are collected first and then handed to the base in one call, with the account
      // names converted to UTF-16 to match the base's keys.
      std::vector<std::pair<std::u16string, uint32_t>> changes;
      g_sessions->ApplyStatuses([&changes](std::string_view account, uint32_t status) {
        changes.emplace_back(korvel::Utf8ToUtf16(account), status);
      });
      if (!changes.empty()) g_base->ApplyRemoteStatuses(changes, korvel::TPgSessions::kOffline);
    }
  } catch (...) {
  }
}

// Healthy while connected; otherwise the outage and its number. No count
// of failed saves: nothing waits to be saved, a refused change is gone.
KRV_EXPORT bool GetSaveStatus(uint32_t* failures, char16_t* last_error, uint32_t buf_len) {
  // The outputs are cleared first, so every early return leaves zero failures and an empty text.
  if (failures != nullptr) *failures = 0;
  if (last_error != nullptr && buf_len > 0) last_error[0] = 0;
  try {
    // Without a base, the reason the last load failed is reported, or a fixed text if no load was
    // tried or no reason was recorded.
    if (g_base == nullptr) {
      CopyText(g_load_problem.empty() ? "no user base loaded" : g_load_problem, last_error,
               buf_len);
      return false;
    }
    // While connected the answer is true, and last_error stays empty.
    if (g_base->healthy()) return true;
    CopyText("PostgreSQL unreachable (outage " + std::to_string(g_base->outages()) +
                 "), changes are refused: " + g_base->problem(),
             last_error, buf_len);
  } catch (...) {
  }
  return false;
}

// This and the account exports below share one shape. A null record pointer answers 3 without
// asking the base; otherwise the base's own result code is returned.
KRV_EXPORT void GetAccountAuth(KrvAccount account, korvel::TTarvoAuth* auth, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return auth == nullptr ? 3 : b.GetAccountAuth(Name(account), *auth);
  });
}

KRV_EXPORT void GetAccountData(KrvAccount account, korvel::TTarvoUser* user, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return user == nullptr ? 3 : b.GetAccountData(Name(account), *user);
  });
}

KRV_EXPORT void UpdAccountData(KrvAccount account, const korvel::TTarvoUser* user, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return user == nullptr ? 3 : b.UpdAccountData(Name(account), *user);
  });
}

KRV_EXPORT void GetAccountCL(KrvAccount account, korvel::TTarvoUserCL* cl, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return cl == nullptr ? 3 : b.GetAccountCL(Name(account), *cl);
  });
}

KRV_EXPORT void UpdAccountCL(KrvAccount account, const korvel::TTarvoUserCL* cl, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return cl == nullptr ? 3 : b.UpdAccountCL(Name(account), *cl);
  });
}

KRV_EXPORT void DelAccountCL(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) { return b.DelAccountCL(Name(account)); });
}

KRV_EXPORT void GetAccountOffMsgs(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    // Offline messages and offline authorisation requests use the same message record and differ
    // only in the table named here.
    return msgs == nullptr ? 3 : b.GetMsgs(korvel::TPgMsgsTable::kOfflineMsgs, Name(account), *msgs);
  });
}

KRV_EXPORT void UpdAccountOffMsgs(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return msgs == nullptr ? 3 : b.UpdMsgs(korvel::TPgMsgsTable::kOfflineMsgs, Name(account), *msgs);
  });
}

KRV_EXPORT void DelAccountOffMsgs(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) {
    return b.DelMsgs(korvel::TPgMsgsTable::kOfflineMsgs, Name(account));
  });
}

KRV_EXPORT void GetAccountOffAuth(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return msgs == nullptr ? 3 : b.GetMsgs(korvel::TPgMsgsTable::kOfflineAuth, Name(account), *msgs);
  });
}

KRV_EXPORT void UpdAccountOffAuth(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return msgs == nullptr ? 3 : b.UpdMsgs(korvel::TPgMsgsTable::kOfflineAuth, Name(account), *msgs);
  });
}

KRV_EXPORT void DelAccountOffAuth(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) {
    return b.DelMsgs(korvel::TPgMsgsTable::kOfflineAuth, Name(account));
  });
}

// This export has no result code: false covers a null argument, a missing base and an exception
// alike.
KRV_EXPORT bool SearchUsers(uint32_t* cursor, uint32_t* total, korvel::TSearchReply* reply,
                            const korvel::TSearchRequest* request, uint32_t* returned) {
  if (g_base == nullptr || cursor == nullptr || total == nullptr || reply == nullptr ||
      request == nullptr || returned == nullptr) {
    return false;
  }
  try {
    return g_base->SearchUsers(*cursor, *total, *reply, *request, *returned);
  } catch (...) {
    return false;
  }
}

KRV_EXPORT void UpdAccountStatus(KrvAccount account, uint32_t status, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) { return b.UpdAccountStatus(Name(account), status); });
}

KRV_EXPORT void AddAccount(const korvel::TTarvoUser* user, uint16_t* res) {
  WithBase(res,
           [&](TPgUserBase& b) -> uint16_t { return user == nullptr ? 3 : b.AddAccount(*user); });
}

KRV_EXPORT void DelAccount(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) { return b.DelAccount(Name(account)); });
}

KRV_EXPORT void BanAccount(KrvAccount account, const korvel::TBanInfo* ban, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return ban == nullptr ? 3 : b.BanAccount(Name(account), *ban);
  });
}

// The count is returned with code 0; a null count pointer gives 3.
KRV_EXPORT void GetAccountsCount(uint32_t* count, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    if (count == nullptr) return 3;
    *count = b.AccountsCount();
    return 0;
  });
}

KRV_EXPORT void GetUserAvatar(korvel::TUserAvatar* avatar, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return avatar == nullptr ? 3 : b.GetUserAvatar(*avatar);
  });
}

KRV_EXPORT void SaveUserAvatar(const korvel::TUserAvatar* avatar, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return avatar == nullptr ? 3 : b.SaveUserAvatar(*avatar);
  });
}

// *user is cleared first, so every failure leaves it null. The index advances only when a record
// was returned, so the host's next call asks for the following position. An exception reads as the
// end of the list.
KRV_EXPORT bool EnumAccounts(uint32_t* index, korvel::TTarvoUser** user, bool reverse) {
  if (user != nullptr) *user = nullptr;
  if (g_base == nullptr || index == nullptr || user == nullptr) return false;
  korvel::TTarvoUser* u = nullptr;
  try {
    u = g_base->AccountAt(*index, reverse);
  } catch (...) {
  }
  if (u == nullptr) return false;
  *user = u;
  ++*index;
  return true;
}

// ---- Several nodes sharing the base -----------------------------------------

KRV_EXPORT void SetNodeIdentity(const korvel::TNodeIdentity* node, uint16_t* res) {
  if (res == nullptr) return;
  *res = 3;
  // An identity is accepted only before a base is loaded. A null node or an already loaded base
  // leaves the code at 3 and g_node unchanged.
  if (node == nullptr || g_base != nullptr) return;
  // A zero node id or an empty host name is refused with 6.
  if (node->NodeId == 0 || node->Host[0] == 0) {
    *res = 6;
    return;
  }
  g_node = *node;
  // Zero-terminated whatever the caller left in the last unit.
  g_node->Host[korvel::kNodeHostUnits - 1] = 0;
  *res = 0;
}

KRV_EXPORT void GetAccountHome(KrvAccount account, korvel::TNodeInfo* home, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t {
    return home == nullptr ? 3 : b.GetAccountHome(Name(account), *home);
  });
}

// Returns the count the base reports, and 0 when no base is loaded or the call throws; out and max
// go to the base unchecked.
KRV_EXPORT uint32_t GetClusterNodes(korvel::TNodeInfo* out, uint32_t max) {
  if (g_base == nullptr) return 0;
  try {
    return g_base->ClusterNodes(out, max);
  } catch (...) {
    return 0;
  }
}

// Returns 0 when no base is loaded and when the call throws.
KRV_EXPORT uint64_t GetMembershipVersion() {
  if (g_base == nullptr) return 0;
  try {
    return g_base->MembershipVersion();
  } catch (...) {
    return 0;
  }
}

// Has no result, and is ignored while no base is loaded.
KRV_EXPORT void SetNodeOnline(uint32_t online) {
  if (g_base != nullptr) g_base->SetNodeOnline(online);
}

KRV_EXPORT bool NodeLeaseLost() { return g_base != nullptr && g_base->LeaseLost(); }

KRV_EXPORT void RefreshAccount(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TPgUserBase& b) -> uint16_t { return b.RefreshAccount(Name(account)); });
}

// ---- Changes confirmed together ---------------------------------------------

namespace {

// Fills results with 3 first (the convention of every export), so that a
// call that ends early leaves every record refused.
bool StartBatch(uint16_t* results, uint32_t count) {
  // With a null results array nothing is filled and false is returned. All count entries get 3
  // even when no base is loaded.
  if (results == nullptr) return false;
  std::fill_n(results, count, uint16_t{3});
  return g_base != nullptr;
}

}  // namespace

KRV_EXPORT void AddAccounts(const korvel::TTarvoUser* users, uint32_t count, uint16_t* results) {
  // A null users array leaves every entry refused with 3.
  if (!StartBatch(results, count) || users == nullptr) return;
  try {
    g_base->AddAccounts(users, count, results);
  } catch (...) {
    // Out of memory: the records not answered yet stay refused (3). Past
    // the commit that errs on the safe side, as a single AddAccount does:
    // a record kept but called refused, never one confirmed but lost.
  }
}

KRV_EXPORT void StoreOfflineMsgs(const KrvOfflineEntry* entries, uint32_t count, uint32_t max_msgs,
                                 uint16_t* results, uint32_t* counts) {
  if (!StartBatch(results, count) || entries == nullptr) return;
  try {
    // counts is passed to the base unchecked here.
    g_base->AppendOfflineMsgs(entries, count, max_msgs, results, counts);
  } catch (...) {
  }
}

// ---- The service's sessions -------------------------------------------------

namespace {

// Reads at most max_units and stops at the first zero, so a fixed field the caller did not
// terminate is still bounded. With max_units 4 and the text "abcdef", "abcd" is converted.
std::string Utf8Of(const char16_t* text, size_t max_units) {
  size_t len = 0;
  while (len < max_units && text[len] != 0) ++len;
  return korvel::Utf16ToUtf8(std::u16string_view(text, len));
}

// N comes from the array type, so the text is cut to N - 1 units and always terminated.
template <size_t N>
void PutText(std::string_view utf8, char16_t (&out)[N]) {
  const std::u16string t = korvel::Utf8ToUtf16(utf8);
  const size_t n = std::min<size_t>(t.size(), N - 1);
  std::copy_n(t.data(), n, out);
  out[n] = 0;
}

// Session times are day counts kept in a double. For example, 1.5 days times this is 129,600,000
// ms.
constexpr double kMsPerDay = 86400000.0;

}  // namespace

// Without sessions, which needs a node identity, the call does nothing.
KRV_EXPORT void NoteSession(const korvel::TSessionInfo* session, const KrvAccount* contacts,
                            const uint8_t* privacy, uint32_t count) {
  if (g_sessions == nullptr || session == nullptr) return;
  try {
    korvel::TSessionEntry e;
    e.status = session->Status;
    // llround rounds to the nearest millisecond, so converting the time back with kMsPerDay gives
    // the same day count up to that rounding.
    e.login_ms = static_cast<int64_t>(std::llround(session->LoginTime * kMsPerDay));
    e.address = Utf8Of(session->Address, korvel::kSessionTextUnits);
    e.client_name = Utf8Of(session->ClientName, korvel::kSessionTextUnits);
    if (session->HasClientVersion) {
      // The version is kept as 8 raw bytes, and GetServiceSessions gives it back only at exactly
      // that length.
      e.client_version.assign(reinterpret_cast<const char*>(session->ClientVersion), 8);
    }
    std::vector<std::pair<std::string, uint8_t>> list;
    // The privacy list is built only when both arrays are given. count entries are read from each,
    // and null contact names are skipped.
    if (contacts != nullptr && privacy != nullptr) {
      list.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        if (contacts[i] != nullptr) list.emplace_back(korvel::Utf16ToUtf8(Name(contacts[i])), privacy[i]);
      }
    }
    e.privacy = korvel::EncodePrivacy(list);
    g_sessions->Note(Utf8Of(session->Account, korvel::kSessionNameUnits), std::move(e));
  } catch (...) {
  }
}

KRV_EXPORT void NoteSessionEnd(KrvAccount account) {
  if (g_sessions == nullptr || account == nullptr) return;
  try {
    g_sessions->End(korvel::Utf16ToUtf8(Name(account)));
  } catch (...) {
  }
}

// from is a position in a snapshot taken on each call, so a host paging with successive values may
// see the list change between pages. At most max entries are written, and the number written is
// returned.
KRV_EXPORT uint32_t GetServiceSessions(uint32_t from, korvel::TSessionInfo* out, uint32_t max) {
  if (g_sessions == nullptr || out == nullptr) return 0;
  try {
    const auto snap = g_sessions->snapshot();
    uint32_t n = 0;
    korvel::TSessionView v;
    for (size_t i = from; n < max && snap->At(i, v); ++i, ++n) {
      korvel::TSessionInfo& s = out[n];
      // Each entry is reset first, so any field not set below is zero.
      s = korvel::TSessionInfo();
      PutText(v.account, s.Account);
      s.NodeId = v.node;
      s.Status = v.status;
      s.LoginTime = static_cast<double>(v.login_ms) / kMsPerDay;
      PutText(v.address, s.Address);
      PutText(v.client_name, s.ClientName);
      s.HasClientVersion = v.client_version.size() == 8;
      if (s.HasClientVersion) std::copy_n(v.client_version.data(), 8, s.ClientVersion);
    }
    return n;
  } catch (...) {
    return 0;
  }
}

// Returns false without sessions, for a null account, for an unknown account and on an exception.
// Each output is optional, and a null viewer gets privacy 0.
KRV_EXPORT bool GetSessionPresence(KrvAccount account, KrvAccount viewer, uint32_t* status,
                                   uint8_t* viewer_privacy, uint32_t* node) {
  if (g_sessions == nullptr || account == nullptr) return false;
  try {
    const auto snap = g_sessions->snapshot();
    korvel::TSessionView v;
    if (!snap->Find(korvel::Utf16ToUtf8(Name(account)), v)) return false;
    if (status != nullptr) *status = v.status;
    if (node != nullptr) *node = v.node;
    if (viewer_privacy != nullptr) {
      *viewer_privacy =
          viewer == nullptr ? 0 : korvel::PrivacyFor(v.privacy, korvel::Utf16ToUtf8(Name(viewer)));
    }
    return true;
  } catch (...) {
    return false;
  }
}
