// KorvelSrv32: the messaging server. Runs in the foreground (under systemd or
// a terminal) until SIGTERM or SIGINT; --install and --uninstall manage its
// systemd unit.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/u_program_dir.h"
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
  const std::string program = argc > 0 ? argv[0] : "KorvelSrv32";
  auto args = korvel::ParseSvcArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    std::fprintf(stderr, "%s", korvel::SvcUsage(program).c_str());
    return 2;
  }
  using Action = korvel::TSvcArgs::TAction;
  switch (args->action) {
    case Action::kHelp:
      std::printf("%s", korvel::SvcUsage(program).c_str());
      return 0;
    case Action::kInstall:
      return korvel::InstallService(args->unit_dir, korvel::ExecutablePath(), korvel::ProgramDir()) ? 0 : 1;
    case Action::kUninstall:
      return korvel::UninstallService(args->unit_dir) ? 0 : 1;
    case Action::kRun:
      break;
  }
  // A client that vanishes mid-write, or a closed output pipe, must not
  // kill the server.
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  return korvel::RunKorvelSvc(korvel::ProgramDir());
}
