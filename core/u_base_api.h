// The flat interface of the user database library (KrvBase32.so): 23 exports
// with C linkage. Every export that has a result code first sets it to 3.
// Result codes: 0 success; 1 and 2 outcomes of LoadUserBase; 3 no base
// loaded, add refused (damaged base) or avatar directory unavailable; 4 not
// found; 5 exists; 6 invalid (empty name or hash).
//
// Both the library and the server's binding include this header; the
// binding resolves the names with dlsym and keeps the pointer types below.
#pragma once

#include <cstdint>

#include "core/u_base_types.h"

extern "C" {

using KrvAccount = const char16_t*;  // zero-terminated UTF-16 account name

void LoadUserBase(const char16_t* dir, uint16_t* res);
void FreeUserBase();
void GetAccountAuth(KrvAccount account, korvel::TTarvoAuth* auth, uint16_t* res);
void GetAccountData(KrvAccount account, korvel::TTarvoUser* user, uint16_t* res);
void UpdAccountData(KrvAccount account, const korvel::TTarvoUser* user, uint16_t* res);
void GetAccountCL(KrvAccount account, korvel::TTarvoUserCL* cl, uint16_t* res);
void UpdAccountCL(KrvAccount account, const korvel::TTarvoUserCL* cl, uint16_t* res);
void DelAccountCL(KrvAccount account, uint16_t* res);
void GetAccountOffMsgs(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void UpdAccountOffMsgs(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void DelAccountOffMsgs(KrvAccount account, uint16_t* res);
void GetAccountOffAuth(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void UpdAccountOffAuth(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void DelAccountOffAuth(KrvAccount account, uint16_t* res);
bool SearchUsers(uint32_t* cursor, uint32_t* total, korvel::TSearchReply* reply,
                 const korvel::TSearchRequest* request, uint32_t* returned);
void UpdAccountStatus(KrvAccount account, uint32_t status, uint16_t* res);
void AddAccount(const korvel::TTarvoUser* user, uint16_t* res);
void DelAccount(KrvAccount account, uint16_t* res);
void BanAccount(KrvAccount account, const korvel::TBanInfo* ban, uint16_t* res);
void GetAccountsCount(uint32_t* count, uint16_t* res);
void GetUserAvatar(korvel::TUserAvatar* avatar, uint16_t* res);
void SaveUserAvatar(const korvel::TUserAvatar* avatar, uint16_t* res);
bool EnumAccounts(uint32_t* index, korvel::TTarvoUser** user, bool reverse);

// Optional: runs the library's periodic save when it is due. A host that
// drives the library from its own event loop calls it now and then (once a
// second is plenty); a library without it is still fully usable.
void TickUserBase();

}  // extern "C"
