// korvel-admin import-directory: the user accounts of an LDAP directory
// (the console's directory import), printed as import lines or added
// through the admin port one by one, with one result line per account.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/u_ldap_query.h"
#include "admin/admin_proto.h"
#include "admin/admin_session.h"

namespace korvel::admin {

constexpr const char* kLdapPasswordEnv = "KORVEL_LDAP_PASSWORD";

// The bind password from KORVEL_LDAP_PASSWORD, else asked on the terminal
// without echo. With no bind DN there is nothing to ask (anonymous bind).
std::optional<std::string> FindLdapPassword(std::string_view bind_dn, std::string& error);

// 16 characters from the import's alphabet (no "l", no "I").
std::string GenerateImportPassword();

// Add (op 1): the account, the password, the mail as secure e-mail when it
// is a valid address.
TUserOperRequest DirAddRequest(const adm::TDirUser& user, std::string password);
// Update (op 3) with every detail the directory gave; nullopt when none.
std::optional<TUserOperRequest> DirDetailsRequest(const adm::TDirUser& user);

struct TDirAddOutcome {
  size_t added = 0;
  size_t failed = 0;   // refused by the server, or left out of the query
  size_t skipped = 0;  // existing accounts, with skip_existing
};

// Adds every user (add, then the details of an added one), writing
// "account - result text" per user to out; left-out accounts of the query
// are listed first as failed. A connection failure ends it early (status).
TStatus AddDirectoryUsers(TAdminSession& session, const adm::TLdapResult& found, bool skip_existing, std::FILE* out,
                          TDirAddOutcome& outcome);

}  // namespace korvel::admin
