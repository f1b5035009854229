// Records that cross the user database library boundary, declared once for
// both sides. Field order and types are fixed: the library and the server
// are separate modules that must agree on the layout. Strings are TWideStr
// (one pointer each); date-times are day counts since 1899-12-30 (0 = none).
#pragma once

#include <cstdint>

#include "core/u_wide_str.h"

namespace korvel {

// Status an account has while nobody is logged in on it.
constexpr uint32_t kStatusOffline = 0xFFFF;

// One account.
struct TTarvoUser {
  TWideStr AccountName;   // the key, stored lower-case
  TWideStr PasswordHash;  // Base64 of the 16-byte password hash; opaque to the library
  TWideStr SecureEmail;
  double RegDate = 0;
  uint32_t Status = kStatusOffline;  // in memory only, never stored
  double LastLoginDate = 0;
  TWideStr LastIP;
  uint8_t Banned = 0;
  double BanDate = 0;
  TWideStr BanReason;
  TWideStr Nick;
  TWideStr FirstName;
  TWideStr LastName;
  uint16_t CountryCode = 0;
  TWideStr RegionState;
  TWideStr City;
  TWideStr ZipCode;
  TWideStr Address;
  uint16_t LangCode = 0;
  uint16_t AddLangCode = 0;
  uint8_t Gender = 0;
  double BirthDate = 0;
  TWideStr Homepage;
  TWideStr About;
  TWideStr Interests;
  TWideStr Email;
  TWideStr AddEmail;
  TWideStr HomePhone;
  TWideStr WorkPhone;
  TWideStr CellPhone;
  TWideStr FaxNumber;
  TWideStr AvatarHash;  // the 16 digest bytes, one code unit per byte; empty: no avatar
  uint64_t LoginCount = 0;
  uint8_t HideOnlineInSearch = 0;
  TWideStr Company;
  TWideStr Department;
  TWideStr Position;
};

// What hello and login need of an account. The library fills the first
// four fields and resets the redirect fields, which serve user bases that
// move accounts between servers.
struct TTarvoAuth {
  TWideStr AccountName;
  TWideStr PasswordHash;
  TWideStr SecureEmail;
  uint8_t Banned = 0;
  uint8_t RedirectOnHello = 0;
  TWideStr HelloRedirectHost;
  uint32_t HelloRedirectPort = 0;
  uint8_t RedirectOnLogin = 0;
  TWideStr LoginRedirectHost;
  uint32_t LoginRedirectPort = 0;
  TWideStr Cookie;  // bytes, one code unit per byte
};

// Stored contact list of one account and its general-list merge state.
struct TTarvoUserCL {
  TWideStr AccountName;
  TWideStr CLData;      // serialized contact list, one code unit per byte
  TWideStr GenCLStamp;  // bytes, one code unit per byte
  uint8_t ClearCLOnLogin = 0;
  uint8_t GenCLChanged = 0;
};

// Stored offline messages, or stored offline authorisation requests, of one
// account: MsgCount entries concatenated in Data (one code unit per byte).
struct TTarvoOfflineMsgs {
  TWideStr AccountName;
  uint32_t MsgCount = 0;
  TWideStr Data;
};

struct TBanInfo {
  uint8_t Banned = 0;
  double BanDate = 0;
  TWideStr BanReason;
};

// Search criteria; an empty text or a zero number leaves a criterion out.
struct TSearchRequest {
  TWideStr Account;
  TWideStr Email;
  TWideStr Nick;
  TWideStr FirstName;
  TWideStr LastName;
  uint16_t Country = 0;
  TWideStr City;
  uint16_t Language = 0;
  uint8_t Gender = 0;
  uint8_t MinAge = 0;
  uint8_t MaxAge = 0;
  uint8_t Zodiac = 0;  // 1..12
  TWideStr Interests;
  uint8_t OnlineOnly = 0;
};

// One search hit.
struct TSearchReply {
  uint8_t Online = 0;
  TWideStr Account;
  TWideStr Nick;
  TWideStr FirstName;
  TWideStr LastName;
  uint8_t Gender = 0;
  uint8_t Age = 0;
  uint8_t Last = 0;  // set when an exact account match ends the search
};

struct TUserAvatar {
  TWideStr Hash;  // 32 upper-case hexadecimal digits of the picture's MD5
  TWideStr Data;  // the picture file, one code unit per byte
  uint8_t Delete = 0;
};

}  // namespace korvel
