// The directory query of the import: the enabled user accounts of an LDAP
// directory (Active Directory or one with its user attributes), read with
// the OpenLDAP client library. No Qt here: the console runs it in a worker
// thread and korvel-admin runs it directly.
//
// Connection security. ldaps:// talks TLS from the start; ldap:// upgrades
// with StartTLS before the password is sent. The server's certificate is
// checked against the CA file given (else the system's trusted CAs), and
// its name against the host of the URL. Plain LDAP (no TLS at all) would
// send the bind password in clear, so it is refused unless allow_plain is
// set and the host is a loopback address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::adm {

// One directory account, its values as UTF-8 text as the directory gave
// them (cleaning for the import lines comes later).
struct TDirUser {
  std::string account;  // sAMAccountName, else cn
  std::string nick;     // displayName
  std::string first_name;
  std::string last_name;
  std::string email;
  uint16_t country = 0;  // from "c" through the country table
  std::string region;
  std::string city;
  std::string zip;
  std::string address;
  std::string homepage;
  std::string home_phone;
  std::string work_phone;
  std::string cell_phone;
  std::string fax;
  std::string company;
  std::string department;
  std::string position;
};

struct TLdapOptions {
  std::string url;  // ldap://host[:port] or ldaps://host[:port]
  std::string bind_dn;   // empty: anonymous
  std::string password;  // kept in memory only
  std::string base_dn;   // empty: the server's default naming context
  std::string ca_file;   // PEM; empty: the system's trusted CAs
  bool verify = true;    // check the certificate (off only on purpose)
  bool starttls = true;  // for ldap:// URLs
  bool allow_plain = false;  // ldap:// without StartTLS, loopback only
  int network_timeout_ms = 10000;  // connecting and each exchange
  int search_timeout_ms = 60000;   // each page of the search
  int page_size = 500;
  // A bound on what a directory may send (a wrong base could be huge).
  size_t max_entries = 200000;
};

// Longest value taken from an attribute: the account fields are short
// texts; longer values (a pasted certificate, a photo) are not details.
constexpr size_t kMaxDirValueLen = 1024;

struct TLdapResult {
  std::vector<TDirUser> users;  // sorted by account, without case
  // Accounts left out, one text each ("account: why"): a value over
  // kMaxDirValueLen or not UTF-8. The import shows them to the administrator.
  std::vector<std::string> problems;
  size_t disabled = 0;  // enabled-flag off, left out as they should be
  std::string error;    // empty on success; then nothing above is to be used
  bool Ok() const { return error.empty(); }
};

// Runs the query to its end. stop, when given and set from another thread,
// ends it between pages with the error "stopped".
TLdapResult RunLdapQuery(const TLdapOptions& options, const std::atomic<bool>* stop = nullptr);

// The search filter and the attributes asked for.
const char* DirUserFilter();
const std::vector<const char*>& DirUserAttributes();

// Parsed "ldap[s]://host[:port][/...]": false when it is none.
struct TLdapUrl {
  bool ldaps = false;
  std::string host;
  uint16_t port = 0;
};
bool ParseLdapUrl(const std::string& url, TLdapUrl& out);
bool IsLoopbackHost(const std::string& host);

}  // namespace korvel::adm
