// KrvFtSrv32: the file-transfer relay server. Runs in the foreground (under
// systemd or a terminal) until SIGTERM or SIGINT; --install and --uninstall
// manage its systemd unit.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/u_program_dir.h"
#include "ftserver/u_korvel_svc_ft.h"

int main(int argc, char** argv) {
  // Lines reach a pipe or the journal as they are written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string program = argc > 0 ? argv[0] : "KrvFtSrv32";
  const korvel::TSvcUnit& unit = korvel::kKorvelSvcFTUnit;
  auto args = korvel::ParseSvcArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    std::fprintf(stderr, "%s", korvel::SvcUsage(unit, program).c_str());
    return 2;
  }
  using Action = korvel::TSvcArgs::TAction;
  switch (args->action) {
    case Action::kHelp:
      std::printf("%s", korvel::SvcUsage(unit, program).c_str());
      return 0;
    case Action::kInstall:
      return korvel::InstallService(unit, args->unit_dir, korvel::ExecutablePath(), korvel::ProgramDir()) ? 0 : 1;
    case Action::kUninstall:
      return korvel::UninstallService(unit, args->unit_dir) ? 0 : 1;
    case Action::kRun:
      break;
  }
  // A client that vanishes mid-write must not kill the server.
  signal(SIGPIPE, SIG_IGN);
  const char* marker = std::getenv(korvel::kFtMarkerEnv);
  return korvel::RunKorvelSvcFT(korvel::ProgramDir(),
                                marker != nullptr && *marker != '\0' ? marker : korvel::kFtReadMarkerName);
}
