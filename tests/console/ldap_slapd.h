// A real OpenLDAP server for the directory import tests: slapd as an
// unprivileged child on 127.0.0.1 (plain/StartTLS and ldaps ports), with a
// small Active Directory-like schema, a throw-away CA and server
// certificate, and a fixed set of accounts:
//   ou=People  alice (every mapped attribute, c=de, an address with a line
//              break and a ";"), bob (only the required ones), Carol,
//              disabled (userAccountControl 514), PC01$ (a computer)
//   ou=Bulk    120 accounts bulk001..bulk120, added in reverse order
//   ou=Odd     big (a title longer than the import takes), fine
// The server hands out at most 50 entries per search (and per page), so the
// whole directory arrives only through paged results.
//
// The directory lives in a temporary directory removed at the end; the
// destructor stops slapd by its pid (SIGTERM, then SIGKILL).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korvel {

class TSlapd {
 public:
  static constexpr const char* kBase = "dc=korvel,dc=test";
  static constexpr const char* kPeople = "ou=People,dc=korvel,dc=test";
  static constexpr const char* kBulk = "ou=Bulk,dc=korvel,dc=test";
  static constexpr const char* kOdd = "ou=Odd,dc=korvel,dc=test";
  static constexpr const char* kAdminDn = "cn=admin,dc=korvel,dc=test";
  static constexpr const char* kAdminPassword = "Dir-Secret-7";
  static constexpr int kBulkCount = 120;
  static constexpr int kSizeLimit = 50;

  TSlapd() = default;
  ~TSlapd();
  TSlapd(const TSlapd&) = delete;
  TSlapd& operator=(const TSlapd&) = delete;

  // Writes everything and starts slapd; false with Error() otherwise.
  bool Start();
  const std::string& Error() const { return error_; }

  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string TlsUrl() const { return "ldaps://127.0.0.1:" + std::to_string(tls_port_); }
  uint16_t Port() const { return port_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }

  // One slapd for the whole test program, started at first use.
  static TSlapd& Shared();

 private:
  bool Write();
  bool Fail(std::string text);

  std::string dir_;
  std::string error_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvel
