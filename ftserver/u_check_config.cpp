#include "ftserver/u_check_config.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/u_program_dir.h"
#include "core/u_settings_list.h"
#include "core/u_tarvo_params.h"
#include "ftserver/u_tarvo_ftserver.h"

namespace korvel {
namespace {

constexpr char kProgram[] = "KrvFtSrv32";

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int CheckFtConfig(const std::string& program_dir, std::FILE* out, std::FILE* err) {
  const std::string dir = program_dir;
  TCheckReport report(kProgram, err);
  const std::string path = JoinPath(dir, kFtIniName);

  // As a start has it: the defaults, then what the file gives.
  TFileTransferParams f = DefaultFtParams();
  std::vector<std::string> warnings;
  const TIniLoad load = ReadFtParams(dir, f, &warnings);
  for (const std::string& w : warnings) report.Warn(w);
  if (load == TIniLoad::kUnreadable) report.Error(path + " cannot be used: the relay would start with the defaults");

  TIniFile ini;
  LoadSettingsFile(path, ini);  // empty when it cannot be used, as above
  std::string logs_dir = ini.ReadString(kFtSection, kFtLogsDirKey, "");
  int day = ini.ReadInteger(kFtSection, kFtDayKey, 0);
  if (day == 0) {
    // A counter without its day is not trusted.
    day = TodayDayOfMonth();
    f.FTTodayTransfer = 0;
  }
  if (logs_dir.empty()) logs_dir = JoinPath(dir, "TarvoLogs");
  if (const std::string why = DirectoryProblem(logs_dir, true); !why.empty()) {
    report.Warn("LogsDir " + logs_dir + " " + why + ": no ft log would be written");
  }

  if (f.FileTransferEnabled && f.FTProxiedEnabled && f.FTProxyPort == 0) {
    report.Warn("FTProxyPort is 0: the relay would not listen, and the messaging server announces no relay");
  }

  // The messaging server beside this program runs on the same machine and
  // starts with its defaults when its settings file is missing.
  std::vector<TListenerPort> listeners = FtListeners(f);
  const std::string srv_path = JoinPath(dir, kServerIniName);
  if (!listeners.empty() && (FileExists(srv_path) || FileExists(JoinPath(dir, "KorvelSrv32")))) {
    TServerParams srv{};
    ReadServerParams(dir, srv);
    for (TListenerPort& l : ServerListeners(srv)) {
      l.what += " (" + std::string(kServerIniName) + ")";
      listeners.push_back(l);
    }
  }
  // The relay's listener comes first: only its own conflicts are ours.
  for (const std::string& c : PortConflicts(listeners)) {
    if (c.starts_with("FTProxyPort ")) report.Error(c);
  }
  // With relaying on, a relay port that cannot listen stops the start.
  if (!FtListeners(f).empty()) {
    const std::string where = f.BindAddress.empty() ? "every address" : f.BindAddress;
    if (!f.BindAddress.empty() && !IsIpAddress(f.BindAddress)) {
      report.Error("BindAddress=" + f.BindAddress + " is not an IP address: the relay port could not listen " +
                   "and the relay would not start");
    } else if (const std::string why = BindProblem(f.BindAddress, f.FTProxyPort); !why.empty()) {
      report.Error("FTProxyPort cannot listen on " + where + ":" + std::to_string(f.FTProxyPort) + ": " + why +
                   "; the relay would not start");
    }
  }

  TSettingsPrinter print(out);
  print.File(load == TIniLoad::kLoaded    ? path
             : load == TIniLoad::kMissing ? path + " (missing: defaults)"
                                          : path + " (cannot be used)");
  ForEachFtSetting(f, std::ref(print));
  print(kFtSection, kFtDayKey, std::to_string(day));
  print(kFtSection, kFtLogsDirKey, logs_dir);
  std::fflush(out);
  return report.Finish();
}

}  // namespace korvel
