// KorvelSrv32: the messaging server. Runs in the foreground (under systemd or
// a terminal) until SIGTERM or SIGINT; --install and --uninstall manage its
// systemd unit, --check-config judges its settings without starting.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/u_program_dir.h"
#include "server/u_check_config.h"
#include "server/u_korvel_svc.h"

namespace {

// Every connection is a descriptor: the soft limit (often 1024) would cap
// the server far below what the system allows it.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    } else {
      std::fprintf(stderr, "KorvelSrv32: cannot raise the open-file limit to %llu: %s\n",
                   static_cast<unsigned long long>(lim.rlim_max), std::strerror(errno));
    }
  }
  std::printf("KorvelSrv32: open-file limit %llu\n", static_cast<unsigned long long>(lim.rlim_cur));
}

}  // namespace

int main(int argc, char** argv) {
  // Lines reach a pipe or the journal as they are written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  korvel::TSvcArgs args;
  if (auto done = korvel::HandleSvcCommandLine(korvel::kKorvelSvcUnit, argc, argv, args)) return *done;
  if (args.action == korvel::TSvcArgs::TAction::kCheckConfig) {
    return korvel::CheckServerConfig(korvel::ProgramDir(), stdout, stderr);
  }
  // A client that vanishes mid-write, or a closed output pipe, must not
  // kill the server.
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  return korvel::RunKorvelSvc(korvel::ProgramDir());
}
