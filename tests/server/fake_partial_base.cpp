// A user database library with every export up to, but not including,
// EnumAccounts. FreeUserBase leaves a file behind (named by the environment
// variable KORVEL_FAKE_FREE_MARK) so a test can see that it was called.
#include <cstdio>
#include <cstdlib>

#include "core/u_base_api.h"

// C linkage and default visibility keep the names unmangled and exported from the shared object,
// where the loader looks them up by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

// Writes 1 into res. The account calls below write 0.
EXPORT void LoadUserBase(const char16_t*, uint16_t* res) { *res = 1; }
EXPORT void FreeUserBase() {
  // Only runs if the variable is set. Opening with "w" creates an empty file, or empties an
  // existing one, and it is closed at once. If opening fails, nothing is left behind.
  if (const char* mark = std::getenv("KORVEL_FAKE_FREE_MARK")) {
    if (FILE* f = std::fopen(mark, "w")) std::fclose(f);
  }
}
// This and the other account calls leave their record arguments unread and unwritten; each one
// only stores 0 in res.
EXPORT void GetAccountAuth(KrvAccount, korvel::TTarvoAuth*, uint16_t* res) { *res = 0; }
EXPORT void GetAccountData(KrvAccount, korvel::TTarvoUser*, uint16_t* res) { *res = 0; }
EXPORT void UpdAccountData(KrvAccount, const korvel::TTarvoUser*, uint16_t* res) { *res = 0; }
EXPORT void GetAccountCL(KrvAccount, korvel::TTarvoUserCL*, uint16_t* res) { *res = 0; }
EXPORT void UpdAccountCL(KrvAccount, const korvel::TTarvoUserCL*, uint16_t* res) { *res = 0; }
EXPORT void DelAccountCL(KrvAccount, uint16_t* res) { *res = 0; }
EXPORT void GetAccountOffMsgs(KrvAccount, korvel::TTarvoOfflineMsgs*, uint16_t* res) { *res = 0; }
EXPORT void UpdAccountOffMsgs(KrvAccount, const korvel::TTarvoOfflineMsgs*, uint16_t* res) {
  *res = 0;
}
EXPORT void DelAccountOffMsgs(KrvAccount, uint16_t* res) { *res = 0; }
EXPORT void GetAccountOffAuth(KrvAccount, korvel::TTarvoOfflineMsgs*, uint16_t* res) { *res = 0; }
EXPORT void UpdAccountOffAuth(KrvAccount, const korvel::TTarvoOfflineMsgs*, uint16_t* res) {
  *res = 0;
}
EXPORT void DelAccountOffAuth(KrvAccount, uint16_t* res) { *res = 0; }
// Writes nothing through any of its pointers and always returns true.
EXPORT bool SearchUsers(uint32_t*, uint32_t*, korvel::TSearchReply*, const korvel::TSearchRequest*,
                        uint32_t*) {
  return true;
}
EXPORT void UpdAccountStatus(KrvAccount, uint32_t, uint16_t* res) { *res = 0; }
EXPORT void AddAccount(const korvel::TTarvoUser*, uint16_t* res) { *res = 0; }
EXPORT void DelAccount(KrvAccount, uint16_t* res) { *res = 0; }
EXPORT void BanAccount(KrvAccount, const korvel::TBanInfo*, uint16_t* res) { *res = 0; }
// Reports a fixed count of 7 with a result of 0.
EXPORT void GetAccountsCount(uint32_t* count, uint16_t* res) {
  *count = 7;
  *res = 0;
}
EXPORT void GetUserAvatar(korvel::TUserAvatar*, uint16_t* res) { *res = 0; }
EXPORT void SaveUserAvatar(const korvel::TUserAvatar*, uint16_t* res) { *res = 0; }
// EnumAccounts is deliberately missing.
