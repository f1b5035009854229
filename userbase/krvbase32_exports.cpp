// The exports of the user database library. Each one sets its result code
// to 3 first, answers 3 while no base is loaded, and lets nothing escape:
// an exception (out of memory) ends the call with the code still 3.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "core/u_base_api.h"
#include "core/u_program_dir.h"
#include "userbase/u_base_data.h"

// C linkage and default visibility give each export a plain, unmangled name that the host can look
// up.
#define KRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using korvel::TUserBase;

// The process-wide base between LoadUserBase and FreeUserBase.
TUserBase* g_base = nullptr;
// The journal sync mode; kept across bases, since the host may set it
// before it loads one.
bool g_sync_each_change = false;

// A null account is read as the empty name, so every lookup below receives a view even when the
// host passes no account.
std::u16string_view Name(const char16_t* account) {
  return {account == nullptr ? u"" : account, korvel::Utf16Length(account)};
}

// Runs op on the loaded base and stores its result code.
template <class Op>
void WithBase(uint16_t* res, Op&& op) {
  // With nowhere to report a result, the operation is not run at all.
  if (res == nullptr) return;
  *res = 3;
  if (g_base == nullptr) return;
  // Any exception, such as an allocation failure while copying a record out, ends here and leaves
  // 3, so nothing crosses the C boundary.
  try {
    *res = op(*g_base);
  } catch (...) {
    *res = 3;
  }
}

}  // namespace

KRV_EXPORT void LoadUserBase(const char16_t* dir, uint16_t* res) {
  if (res == nullptr) return;
  *res = 3;
  // A second load while a base is loaded answers 2 and leaves that base untouched. FreeUserBase
  // must come first.
  if (g_base != nullptr) {
    *res = 2;
    return;
  }
  try {
    // No directory (or an empty one): the host program's own directory.
    std::string path =
        (dir == nullptr || dir[0] == 0) ? korvel::ProgramDir() : korvel::Utf16ToUtf8(Name(dir));
    // The unique_ptr owns the base until Load returns, so an exception from Load frees it and
    // g_base stays null.
    auto base = std::make_unique<TUserBase>(std::move(path));
    // The sync mode is applied before Load, which replays the journals and opens the one that
    // takes new changes.
    base->SetJournalSync(g_sync_each_change);
    *res = base->Load();
    // A base is installed on both of Load's answers, 1 for sound and 2 for damaged. A damaged base
    // still serves reads and journals changes, but it never saves the tables.
    g_base = base.release();
  } catch (...) {
    *res = 3;
  }
}

KRV_EXPORT void FreeUserBase() {
  if (g_base == nullptr) return;
  // Close saves the changed tables and closes the journal. If it throws, the base is still
  // deleted, and its destructor waits for any background save that is running.
  try {
    g_base->Close();
  } catch (...) {
  }
  delete g_base;
  // Reset so that a later LoadUserBase can succeed and the other exports answer 3 again.
  g_base = nullptr;
}

KRV_EXPORT void TickUserBase() {
  if (g_base == nullptr) return;
  try {
    // The host must call this regularly. It collects a finished background save, records journal
    // sync errors, and starts a save once the period has passed, the journal has grown large
    // enough, or a failed save is due for a retry.
    g_base->Tick(TUserBase::TClock::now());
  } catch (...) {
  }
}

KRV_EXPORT void SetJournalSync(bool each_change) {
  // The mode is kept even with no base loaded, so the next load applies it. With a base loaded,
  // the change takes effect at once.
  g_sync_each_change = each_change;
  if (g_base != nullptr) g_base->SetJournalSync(each_change);
}

KRV_EXPORT bool GetSaveStatus(uint32_t* failures, char16_t* last_error, uint32_t buf_len) {
  if (failures != nullptr) *failures = 0;
  // Both outputs are cleared first, so every early exit leaves zero failures and an empty text.
  if (last_error != nullptr && buf_len > 0) last_error[0] = 0;
  TUserBase::TSaveStatus status;
  try {
    if (g_base != nullptr) {
      status = g_base->SaveStatus();
    } else {
      status.problem = "no user base loaded";
    }
    if (last_error != nullptr && buf_len > 0) {
      const std::u16string text = korvel::Utf8ToUtf16(status.problem);
      // The text is cut to leave room for the terminator. For example, with buf_len 8 and a
      // 20-unit text, 7 units are copied and last_error[7] is set to 0.
      const size_t n = std::min<size_t>(text.size(), buf_len - 1);
      std::copy_n(text.data(), n, last_error);
      last_error[n] = 0;
    }
  } catch (...) {
    return false;
  }
  // The failure count is written only after the text was built. On an exception the count stays 0
  // and the call returns false.
  if (failures != nullptr) *failures = status.failures;
  return status.healthy;
}

// Returns true only while a base is loaded. It reports what Load replayed: the record count,
// whether a damaged record cut the journal, and a readable summary.
KRV_EXPORT bool GetReplayReport(uint32_t* records, bool* cut, char16_t* text, uint32_t buf_len) {
  if (records != nullptr) *records = 0;
  if (cut != nullptr) *cut = false;
  if (text != nullptr && buf_len > 0) text[0] = 0;
  if (g_base == nullptr) return false;
  try {
    const TUserBase::TReplayReport& r = g_base->replay_report();
    if (text != nullptr && buf_len > 0) {
      const std::u16string t = korvel::Utf8ToUtf16(TUserBase::ReplayReportText(r));
      const size_t n = std::min<size_t>(t.size(), buf_len - 1);
      std::copy_n(t.data(), n, text);
      text[n] = 0;
    }
    if (records != nullptr) *records = r.records;
    if (cut != nullptr) *cut = r.cut;
  } catch (...) {
    return false;
  }
  return true;
}

KRV_EXPORT void GetAccountAuth(KrvAccount account, korvel::TTarvoAuth* auth, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    // A null output answers 3 without touching the base. Otherwise the base answers 0 when the
    // account is found and 4 when it is missing.
    return auth == nullptr ? 3 : b.GetAccountAuth(Name(account), *auth);
  });
}

KRV_EXPORT void GetAccountData(KrvAccount account, korvel::TTarvoUser* user, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return user == nullptr ? 3 : b.GetAccountData(Name(account), *user);
  });
}

KRV_EXPORT void UpdAccountData(KrvAccount account, const korvel::TTarvoUser* user, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return user == nullptr ? 3 : b.UpdAccountData(Name(account), *user);
  });
}

KRV_EXPORT void GetAccountCL(KrvAccount account, korvel::TTarvoUserCL* cl, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return cl == nullptr ? 3 : b.GetAccountCL(Name(account), *cl);
  });
}

KRV_EXPORT void UpdAccountCL(KrvAccount account, const korvel::TTarvoUserCL* cl, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return cl == nullptr ? 3 : b.UpdAccountCL(Name(account), *cl);
  });
}

KRV_EXPORT void DelAccountCL(KrvAccount account, uint16_t* res) {
  // Needs no output pointer, so the lambda's return type is taken from DelAccountCL.
  WithBase(res, [&](TUserBase& b) { return b.DelAccountCL(Name(account)); });
}

KRV_EXPORT void GetAccountOffMsgs(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    // Offline messages and offline authorization requests share one record type and differ only in
    // the table chosen.
    return msgs == nullptr ? 3 : b.GetMsgs(korvel::TMsgsTable::kOfflineMsgs, Name(account), *msgs);
  });
}

KRV_EXPORT void UpdAccountOffMsgs(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return msgs == nullptr ? 3 : b.UpdMsgs(korvel::TMsgsTable::kOfflineMsgs, Name(account), *msgs);
  });
}

KRV_EXPORT void DelAccountOffMsgs(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) {
    return b.DelMsgs(korvel::TMsgsTable::kOfflineMsgs, Name(account));
  });
}

KRV_EXPORT void GetAccountOffAuth(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return msgs == nullptr ? 3 : b.GetMsgs(korvel::TMsgsTable::kOfflineAuth, Name(account), *msgs);
  });
}

KRV_EXPORT void UpdAccountOffAuth(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs,
                                  uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return msgs == nullptr ? 3 : b.UpdMsgs(korvel::TMsgsTable::kOfflineAuth, Name(account), *msgs);
  });
}

KRV_EXPORT void DelAccountOffAuth(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) {
    return b.DelMsgs(korvel::TMsgsTable::kOfflineAuth, Name(account));
  });
}

KRV_EXPORT bool SearchUsers(uint32_t* cursor, uint32_t* total, korvel::TSearchReply* reply,
                            const korvel::TSearchRequest* request, uint32_t* returned) {
  // Any null pointer or a missing base ends the search with false. cursor, total and returned are
  // passed by reference, so the base keeps the search state in them between calls.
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
  // Presence is neither journaled nor saved. It only changes the status that searches by status
  // see.
  WithBase(res, [&](TUserBase& b) { return b.UpdAccountStatus(Name(account), status); });
}

KRV_EXPORT void AddAccount(const korvel::TTarvoUser* user, uint16_t* res) {
  // The base answers 6 for an empty name or password hash, 5 for a name already present, and 3 for
  // a damaged base or a failed journal write.
  WithBase(res,
           [&](TUserBase& b) -> uint16_t { return user == nullptr ? 3 : b.AddAccount(*user); });
}

KRV_EXPORT void DelAccount(KrvAccount account, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) { return b.DelAccount(Name(account)); });
}

KRV_EXPORT void BanAccount(KrvAccount account, const korvel::TBanInfo* ban, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return ban == nullptr ? 3 : b.BanAccount(Name(account), *ban);
  });
}

KRV_EXPORT void GetAccountsCount(uint32_t* count, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    // A null count answers 3 and writes nothing.
    if (count == nullptr) return 3;
    *count = b.AccountsCount();
    return 0;
  });
}

KRV_EXPORT void GetUserAvatar(korvel::TUserAvatar* avatar, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    return avatar == nullptr ? 3 : b.GetUserAvatar(*avatar);
  });
}

KRV_EXPORT void SaveUserAvatar(const korvel::TUserAvatar* avatar, uint16_t* res) {
  WithBase(res, [&](TUserBase& b) -> uint16_t {
    // With Delete nonzero, the picture is removed unless another account still uses its hash.
    // Otherwise the picture is stored under its hash.
    return avatar == nullptr ? 3 : b.SaveUserAvatar(*avatar);
  });
}

// Start with index 0 and repeat while the call returns true. Each call gives a pointer to the
// base's own record; reverse counts from the end of the list.
KRV_EXPORT bool EnumAccounts(uint32_t* index, korvel::TTarvoUser** user, bool reverse) {
  if (user != nullptr) *user = nullptr;
  if (g_base == nullptr || index == nullptr || user == nullptr) return false;
  korvel::TTarvoUser* u = nullptr;
  try {
    // An exception is treated like the end of the list.
    u = g_base->AccountAt(*index, reverse);
  } catch (...) {
  }
  if (u == nullptr) return false;
  *user = u;
  // The index advances only on success, so a false return leaves it at the first position not yet
  // returned.
  ++*index;
  return true;
}
