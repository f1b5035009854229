// KrvFtSrv32: the file-transfer relay server. Runs in the foreground (under
// systemd or a terminal) until SIGTERM or SIGINT; --install and --uninstall
// manage its systemd unit, --check-config judges its settings without
// starting.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/u_program_dir.h"
#include "ftserver/u_check_config.h"
#include "ftserver/u_korvel_svc_ft.h"

int main(int argc, char** argv) {
  // Lines reach a pipe or the journal as they are written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  korvel::TSvcArgs args;
  if (auto done = korvel::HandleSvcCommandLine(korvel::kKorvelSvcFTUnit, argc, argv, args)) return *done;
  if (args.action == korvel::TSvcArgs::TAction::kCheckConfig) {
    return korvel::CheckFtConfig(korvel::ProgramDir(), stdout, stderr);
  }
  // A client that vanishes mid-write must not kill the server.
  signal(SIGPIPE, SIG_IGN);
  const char* marker = std::getenv(korvel::kFtMarkerEnv);
  return korvel::RunKorvelSvcFT(korvel::ProgramDir(),
                                marker != nullptr && *marker != '\0' ? marker : korvel::kFtReadMarkerName);
}
