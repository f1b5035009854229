// How the messaging server describes itself as a systemd service; the
// command line and the unit writing are shared (core/u_svc_unit).
#include <string>
#include <vector>

#include "core/u_program_dir.h"
#include "core/u_tarvo_params.h"
#include "server/u_korvel_svc.h"

namespace korvel {
namespace {

// BaseDir and LogsDir as the settings give them (a relative one is taken
// from the program directory, the service's working directory).
std::vector<std::string> ConfiguredDataDirs(const std::string& program_dir) {
  TServerParams p = DefaultServerParams();
  ReadServerParams(program_dir, p);
  std::vector<std::string> dirs;
  for (const std::string* d : {&p.BaseDir, &p.LogsDir}) {
    if (d->empty()) continue;
    dirs.push_back((*d)[0] == '/' ? *d : JoinPath(program_dir, *d));
  }
  return dirs;
}

}  // namespace

const TSvcUnit kKorvelSvcUnit{
    .program = "KorvelSrv32",
    .unit_name = kServiceUnitName,
    .description = "Instant messaging service",
    .what = "Without arguments the messaging server runs in the foreground until it\n"
            "receives SIGTERM or SIGINT. Its settings, data and logs live beside the\n"
            "program.",
    .data_entries = {kServerIniName, kFtIniName, "gencl.tvc", "banlist.txt", "adminkey.txt", "TarvoDB",
                     "TarvoLogs", "TarvoSsl/Certif", "TarvoExt/_ExtCfgs"},
    .outside_dirs = ConfiguredDataDirs,
    .unit_note = "# Domain logins (WinDomainAuth) through pam_unix need its setgid helper,\n"
                 "# which this sandbox stops: see the README (running as a service).\n",
};

}  // namespace korvel
