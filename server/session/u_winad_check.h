// The domain credential check used by login when WinDomainAuth is on. Here
// the "domain" is whatever the host's PAM stack for the configured service
// authenticates against (local accounts, LDAP, Kerberos, Samba/winbind).
//
// On this system it is a PAM check, not a Windows domain logon; the unit
// keeps the name that goes with the WinDomainAuth setting it serves.
#pragma once

#include <string>

namespace korvel {

struct TDomainAuthOptions {
  // PAM service whose stack decides (/etc/pam.d/<service>).
  std::string service = "korvel";
  // A logon that PAM maps to this account does not count: it would let
  // anyone in under a shared identity.
  std::string guest_account = "nobody";
};

// True when PAM accepts account and password (authentication and account
// checks both pass) and the account PAM settles on is not the guest account.
// Empty names or passwords, and ones holding a NUL byte, are refused without
// asking PAM. Blocks the calling thread for as long as the PAM modules take;
// never logs or keeps the password.
bool CheckDomainCredentials(const std::string& account, const std::string& password,
                            const TDomainAuthOptions& opts);

}  // namespace korvel
