// One line of the users import: "account;password;secure e-mail;first
// name;...;country code", fields separated by ";" and trimmed. The account
// is added with the first three fields, the rest is sent as an update of
// the new account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_proto.h"

namespace korvel::adm {

// Fields a line may carry; further ones are ignored.
inline constexpr size_t kImportFieldCount = 23;

struct TImportLine {
  bool valid = false;
  std::string account;
  std::string password;      // generated when the line leaves it empty
  bool password_generated = false;
  std::string secure_email;  // empty when the line's was not an e-mail address
  // Fields 4 to 23 that the line carries, as update fields (wTLD 6 to 30).
  std::vector<admin::TParamValue> details;

  // Add: account, password, secure e-mail.
  admin::TUserOperRequest AddRequest() const;
  bool NeedsUpdate() const { return !details.empty(); }
  // Update with exactly the details the line carries.
  admin::TUserOperRequest UpdateRequest() const;
};

// A line needs the account and two separators (the first three fields).
TImportLine ParseImportLine(std::string_view line);

// A birth date "dd.mm.yyyy" (exactly 10 characters, a real calendar day,
// years 1900 to 9999) as a day count since 1899-12-30; 0 when not one.
double ParseImportBirthDate(std::string_view text);

}  // namespace korvel::adm
