#include "server/u_check_config.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_program_dir.h"
#include "core/u_settings_list.h"
#include "core/u_tarvo_params.h"

namespace korvel {
namespace {

constexpr char kProgram[] = "KorvelSrv32";

std::string FileState(const std::string& path, TIniLoad load) {
  switch (load) {
    case TIniLoad::kLoaded:
      return path;
    case TIniLoad::kMissing:
      return path + " (missing: defaults)";
    case TIniLoad::kUnreadable:
      break;
  }
  return path + " (cannot be used)";
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// PAM falls back to its "other" service, which refuses everyone on most
// systems, when the configured one has no file.
bool PamServiceExists(const std::string& service) {
  return !service.empty() && service.find('/') == std::string::npos &&
         (FileExists("/etc/pam.d/" + service) || FileExists("/usr/lib/pam.d/" + service));
}

void CheckCertificate(const std::string& dir, const TServerParams& p, TSettingsPrinter& print,
                      TCheckReport& report) {
  const std::string path = JoinPath(JoinPath(dir, kCertifDir), kCertifIniName);
  TIniFile ini;
  const TIniLoad load = LoadSettingsFile(path, ini);
  const bool tls_on = p.StartMainSSL || p.StartAdminSSL;
  const TCertificateSettings cert = ReadCertificateSettings(dir);
  print.File(FileState(path, load));
  const char* s = kCertificateSection;
  print(s, "CertFile", cert.CertFile);
  print(s, "PrivKeyFile", cert.PrivKeyFile);
  print(s, "PrivKeyPass", SecretShown(cert.PrivKeyPass));
  if (load == TIniLoad::kUnreadable) {
    const std::string why = path + " cannot be used (unreadable, or not a text settings file)";
    if (tls_on) {
      report.Error(why + "; the TLS listeners are on");
    } else {
      report.Warn(why);
    }
  }
  for (const std::string* f : {&cert.CertFile, &cert.PrivKeyFile}) {
    if (!f->empty() && !IsRegularFile(*f)) report.Warn(path + " names " + *f + ", which does not exist");
  }
  if (tls_on && !cert.Usable) {
    report.Warn("TLS listeners are on (StartMainSSL or StartAdminSSL) but the certificate is not usable: they will not start");
  }
}

}  // namespace

int CheckServerConfig(const std::string& program_dir, std::FILE* out, std::FILE* err) {
  const std::string dir = program_dir;
  TCheckReport report(kProgram, err);

  // As a start has it: every field 0 or empty unless a file gives it.
  TServerParams p{};
  std::vector<std::string> warnings;
  const TIniLoad srv = ReadServerParams(dir, p, &warnings);
  TFileTransferParams scratch = DefaultFtParams();
  const TIniLoad ft = ReadFtParams(dir, scratch);
  p.ServerVersion = kServerVersion;
  for (const std::string& w : warnings) report.Warn(w);

  const std::string srv_path = JoinPath(dir, kServerIniName);
  const std::string ft_path = JoinPath(dir, kFtIniName);
  if (srv == TIniLoad::kUnreadable) {
    report.Error(srv_path + " cannot be used: the server would start with every setting 0 or empty");
  }
  if (ft == TIniLoad::kUnreadable) {
    report.Error(ft_path + " cannot be used: file transfer would start with every setting 0 or empty");
  }

  // The directories a start makes when the settings leave them empty.
  const bool base_default = p.BaseDir.empty();
  const bool logs_default = p.LogsDir.empty();
  if (base_default) p.BaseDir = JoinPath(dir, "TarvoDB");
  if (logs_default) p.LogsDir = JoinPath(dir, "TarvoLogs");
  if (const std::string why = DirectoryProblem(p.BaseDir, base_default); !why.empty()) {
    report.Warn("BaseDir " + p.BaseDir + " " + why + ": the user base cannot be kept there");
  }
  if (const std::string why = DirectoryProblem(p.LogsDir, true); !why.empty()) {
    report.Warn("LogsDir " + p.LogsDir + " " + why + ": no event log would be written");
  }

  std::vector<TListenerPort> listeners = ServerListeners(p);
  for (TListenerPort& l : FtListeners(p.TarvoParams.FileTransfer)) {
    l.what += " (" + std::string(kFtIniName) + ")";
    listeners.push_back(l);
  }
  for (const std::string& c : PortConflicts(listeners)) report.Error(c);

  if (p.WinDomainAuth && !PamServiceExists(p.DomainAuthService)) {
    report.Warn("WinDomainAuth is on but PAM has no service \"" + p.DomainAuthService +
                "\" (/etc/pam.d): every domain login would be refused");
  }

  TSettingsPrinter print(out);
  print.File(FileState(srv_path, srv));
  ForEachServerSetting(p, [&](const char* section, const char* key, std::string value) {
    if (std::string_view(key) == "CurAdminKey") value = SecretShown(value);
    print(section, key, value);
  });
  print.File(FileState(ft_path, ft));
  ForEachFtSetting(p.TarvoParams.FileTransfer, std::ref(print));
  CheckCertificate(dir, p, print, report);
  std::fflush(out);
  return report.Finish();
}

}  // namespace korvel
