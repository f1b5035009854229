// Runs one domain credential check in its own process, so that the test can
// preload pam_wrapper into it. Usage: winad_check_probe SERVICE GUEST ACCOUNT,
// the password (raw bytes) on standard input. Exit 0 accepted, 1 refused.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server/session/u_winad_check.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVICE GUEST ACCOUNT < password\n", argv[0]);
    return 2;
  }
  std::string password;
  char buf[256];
  ssize_t n;
  while ((n = read(0, buf, sizeof(buf))) > 0) password.append(buf, static_cast<size_t>(n));

  korvel::TDomainAuthOptions opts;
  opts.service = argv[1];
  opts.guest_account = argv[2];
  return korvel::CheckDomainCredentials(argv[3], password, opts) ? 0 : 1;
}
