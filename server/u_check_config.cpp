#include "server/u_check_config.h"

#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_address_list.h"
#include "core/u_program_dir.h"
#include "core/u_settings_list.h"
#include "core/u_tarvo_params.h"
#include "core/u_web_origins.h"
#include "server/u_tls_certificate.h"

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

// A connection string that carries a password (keyword or URI form): the
// password belongs in PasswordFile, and the string is never shown.
bool ConnInfoHoldsPassword(const std::string& conninfo) {
  std::string lower;
  for (char c : conninfo) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.find("password") != std::string::npos) return true;
  const size_t scheme = lower.find("://");
  if (scheme == std::string::npos) return false;
  const size_t at = lower.find('@', scheme);
  const size_t colon = lower.find(':', scheme + 3);
  return at != std::string::npos && colon != std::string::npos && colon < at;
}

// The user base settings: the library exists, and a PostgreSQL password
// stays private.
void CheckUserBaseSettings(const std::string& dir, const TServerParams& p, TCheckReport& report) {
  // The default is checked by the installation itself.
  const bool other = !p.UserBaseLib.empty() && p.UserBaseLib != "KrvBase32.so";
  const std::string lib = !other || p.UserBaseLib.front() == '/' ? p.UserBaseLib
                                                                  : JoinPath(dir, p.UserBaseLib);
  struct stat st {};
  if (other && stat(lib.c_str(), &st) != 0) {
    report.Error("UserBaseLib " + lib + " does not exist: the server would not start");
  }
  if (ConnInfoHoldsPassword(p.PgConnInfo)) {
    report.Error("[PostgreSQL] ConnInfo holds a password: put it in PasswordFile (readable by the "
                 "server's user only)");
  }
  // Empty: the default (and what a settings file that cannot be read gives).
  if (!p.PgWorkingSet.empty() && p.PgWorkingSet != kPgWorkingSetAll &&
      p.PgWorkingSet != kPgWorkingSetFirstUse) {
    report.Error("[PostgreSQL] WorkingSet " + p.PgWorkingSet + " is neither " + kPgWorkingSetAll +
                 " nor " + kPgWorkingSetFirstUse);
  }
  if (!p.PgPasswordFile.empty()) {
    if (stat(p.PgPasswordFile.c_str(), &st) != 0) {
      report.Error("[PostgreSQL] PasswordFile " + p.PgPasswordFile + " does not exist");
    } else if ((st.st_mode & 077) != 0) {
      report.Error("[PostgreSQL] PasswordFile " + p.PgPasswordFile +
                   " may be read by others: the library refuses it (chmod 600)");
    }
  }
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
  // The browser's TLS port needs no switch: it starts whenever the
  // certificate is there, so only one that is there but fails is named.
  const bool web_tls = p.PortWebSSL != 0 && cert.Usable;
  std::string why;
  if (tls_on && !cert.Usable) {
    why = "the certificate is not usable";
  } else if (tls_on || web_tls) {
    // What the server does before its TLS listeners open: a file that is
    // no PEM, a wrong pass phrase or a key of another certificate stop them.
    asio::ssl::context context(asio::ssl::context::tls_server);
    LoadCertificateInto(context, cert, &why);
  }
  if (why.empty()) return;
  if (p.StartMainSSL && !p.StartMain) {
    report.Error("StartMainSSL is on and StartMain off, but " + why +
                 ": no client port could listen and the server would not start");
  } else if (tls_on) {
    report.Warn("TLS listeners are on (StartMainSSL or StartAdminSSL) but " + why + ": they will not start");
  } else {
    report.Warn("PortWebSSL is set but " + why + ": the browser's TLS port will not start");
  }
}

// A list the browser port reads: an error when a browser port is on (it
// could not be used as meant), a warning for one that waits for it.
void CheckWebList(const char* key, const std::string& value, bool valid, const std::string& why, bool web_on,
                  TCheckReport& report) {
  if (valid) return;
  const std::string text = std::string(key) + "=" + value + ": " + why;
  if (web_on) {
    report.Error(text);
  } else {
    report.Warn(text + " (no browser port is on)");
  }
}

void CheckWebSettings(const TServerParams& p, TCheckReport& report) {
  const bool web_on = p.PortWeb != 0 || p.PortWebSSL != 0;
  std::string why;
  std::vector<std::string> origins;
  CheckWebList("WebOrigins", p.WebOrigins, ParseOriginList(p.WebOrigins, origins, &why), why, web_on, report);
  std::vector<TAddressRange> proxies;
  why.clear();
  CheckWebList("TrustedProxies", p.TrustedProxies, ParseAddressList(p.TrustedProxies, proxies, &why), why, web_on,
               report);
}

// The addresses and ports the listeners bind to, tried as a start would:
// an address that is no IP address, not one of this machine's, or a port
// the server may not take, is refused there.
void CheckListeners(const TServerParams& p, const TCertificateSettings& cert, TCheckReport& report) {
  const bool bind_ok = p.BindAddress.empty() || IsIpAddress(p.BindAddress);
  if (!bind_ok && (p.StartMain || p.StartMainSSL)) {
    report.Error("BindAddress=" + p.BindAddress + " is not an IP address: no client port could listen and " +
                 "the server would not start");
  } else if (!bind_ok) {
    if (p.StartAdminSSL) {
      report.Error("BindAddress=" + p.BindAddress + " is not an IP address: the TLS admin port would not start");
    }
    if (p.PortWeb != 0 || p.PortWebSSL != 0) {
      report.Error("BindAddress=" + p.BindAddress + " is not an IP address: the browser ports would not start");
    }
  }
  if (p.StartAdmin && !p.AdminBindAddress.empty() && !IsIpAddress(p.AdminBindAddress)) {
    report.Error("AdminBindAddress=" + p.AdminBindAddress + " is not an IP address: the admin port would not start");
  }
  bool client_port_can_listen = false;
  for (const TListenerPort& l : ServerListeners(p)) {
    if (!IsIpAddress(l.address) && !l.address.empty()) continue;  // named above
    const bool tls = l.what.find("SSL") != std::string::npos;
    if (tls && !cert.Usable) continue;  // named with the certificate
    const std::string why = BindProblem(l.address, l.port);
    const bool main_port = l.what == "PortMain" || l.what == "PortMainSSL";
    if (why.empty()) {
      client_port_can_listen = client_port_can_listen || main_port;
      continue;
    }
    report.Warn(l.what + " cannot listen on " + (l.address.empty() ? "every address" : l.address) + ":" +
                std::to_string(l.port) + ": " + why);
  }
  if (bind_ok && (p.StartMain || p.StartMainSSL) && !client_port_can_listen &&
      (p.StartMain || cert.Usable)) {
    report.Error("no client port could listen: the server would not start");
  }
  if (const std::string exposed = AdminExposureWarning(p); !exposed.empty()) report.Warn(exposed);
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
  // A relative path is taken from the program directory, and a missing
  // directory is made, as a start does.
  auto effective = [&dir](const std::string& configured, const char* fallback) {
    if (configured.empty()) return JoinPath(dir, fallback);
    return configured.front() == '/' ? configured : JoinPath(dir, configured);
  };
  p.BaseDir = effective(p.BaseDir, "TarvoDB");
  p.LogsDir = effective(p.LogsDir, "TarvoLogs");
  if (const std::string why = DirectoryProblem(p.BaseDir, true); !why.empty()) {
    // The server does not start without a place for its user base.
    report.Error("BaseDir " + p.BaseDir + " " + why + ": the user base cannot be kept there and the server " +
                 "would not start");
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
  CheckListeners(p, ReadCertificateSettings(dir), report);
  CheckWebSettings(p, report);
  CheckUserBaseSettings(dir, p, report);

  if (p.WinDomainAuth && !PamServiceExists(p.DomainAuthService)) {
    report.Warn("WinDomainAuth is on but PAM has no service \"" + p.DomainAuthService +
                "\" (/etc/pam.d): every domain login would be refused");
  }

  TSettingsPrinter print(out);
  print.File(FileState(srv_path, srv));
  ForEachServerSetting(p, [&](const char* section, const char* key, std::string value) {
    if (std::string_view(key) == "CurAdminKey") value = SecretShown(value);
    if (std::string_view(key) == "ConnInfo" && ConnInfoHoldsPassword(value)) {
      value = "(not shown: it holds a password)";
    }
    print(section, key, value);
  });
  print.File(FileState(ft_path, ft));
  ForEachFtSetting(p.TarvoParams.FileTransfer, std::ref(print));
  CheckCertificate(dir, p, print, report);
  std::fflush(out);
  return report.Finish();
}

}  // namespace korvel
