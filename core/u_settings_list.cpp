#include "core/u_settings_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace korvel {
namespace {

std::string B(bool v) { return v ? "1" : "0"; }
std::string N(uint64_t v) { return std::to_string(v); }

bool AnyAddress(const std::string& a) { return a.empty() || a == "0.0.0.0" || a == "::" || a == "[::]"; }

bool AddressesOverlap(const std::string& a, const std::string& b) {
  return AnyAddress(a) || AnyAddress(b) || a == b;
}

std::string ParentOf(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const size_t slash = d.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : d.substr(0, slash);
}

}  // namespace

void ForEachServerSetting(const TServerParams& p, const TSettingVisitor& v) {
  const auto& t = p.TarvoParams;
  const auto& u = t.UserDirectory;
  const char* g = kGlobalSection;
  const char* s = kServerSection;
  v(g, "ServerVersion", ServerVersionText(p.ServerVersion));
  v(g, "ParamsReadOnly", B(p.ParamsReadOnly));
  v(s, "BaseDir", p.BaseDir);
  v(s, "PortMain", N(p.PortMain));
  v(s, "PortMainOpt1", N(p.PortMainOpt1));
  v(s, "PortMainOpt2", N(p.PortMainOpt2));
  v(s, "PortAdmin", N(p.PortAdmin));
  v(s, "StartMain", B(p.StartMain));
  v(s, "StartAdmin", B(p.StartAdmin));
  v(s, "CurAdminKey", p.CurAdminKey);
  v(s, "AdminKeyChange", B(p.AdminKeyChange));
  v(s, "AdminKeySecs", N(p.AdminKeySecs));
  v(s, "MaxClientsCount", N(p.MaxClientsCount));
  v(s, "AuthTimeout", N(p.AuthTimeout));
  v(s, "PingPongSecs", N(p.PingPongSecs));
  v(s, "MaxAccNameLen", N(p.MaxAccNameLen));
  v(s, "MaxGroupsCount", N(t.MaxGroupsCount));
  v(s, "MaxGroupNameLen", N(t.MaxGroupNameLen));
  v(s, "MaxContactsCount", N(t.MaxContactsCount));
  v(s, "MaxContactNameLen", N(t.MaxContactNameLen));
  v(s, "MaxAuthReasonLen", N(t.MaxAuthReasonLen));
  v(s, "AutoRemoveAuth", B(t.AutoRemoveAuth));
  v(s, "MaxNotesCount", N(t.MaxNotesCount));
  v(s, "MaxNoteNameLen", N(t.MaxNoteNameLen));
  v(s, "MaxNoteTextLen", N(t.MaxNoteTextLen));
  v(s, "MaxStatusNameLen", N(t.MaxStatusNameLen));
  v(s, "MaxStatusPicDescLen", N(t.MaxStatusPicDescLen));
  v(s, "MaxClientNameLen", N(t.MaxClientNameLen));
  v(s, "MaxCapsCount", N(t.MaxCapsCount));
  v(s, "MaxMsgDataLen", N(t.MaxMsgDataLen));
  v(s, "FastMultipleMsgs", B(t.FastMultipleMsgs));
  v(s, "MaxDetailsFieldLen", N(u.MaxDetailsFieldLen));
  v(s, "MaxAboutFieldLen", N(u.MaxAboutFieldLen));
  v(s, "AllowChangeSecEmail", B(u.AllowChangeSecEmail));
  v(s, "AllowChangePassword", B(u.AllowChangePassword));
  v(s, "SecureEmailPassChangeURL", u.SecureEmailPassChangeURL);
  v(s, "MaxAvatarFileSize", N(t.MaxAvatarFileSize));
  v(s, "MaxTranspCountPerAcc", N(t.MaxTranspCountPerAcc));
  v(s, "RegistrationEnabled", B(p.RegistrationEnabled));
  v(s, "RegistrationURL", p.RegistrationURL);
  v(s, "RegAllowedChars", p.RegAllowedChars);
  v(s, "RegDisallowedFirst", p.RegDisallowedFirst);
  v(s, "RegDisallowedLast", p.RegDisallowedLast);
  v(s, "RegMinAccNameLen", N(p.RegMinAccNameLen));
  v(s, "PassReminderURL", p.PassReminderURL);
  v(s, "LogsDir", p.LogsDir);
  v(s, "LogMain", B(p.LogMain));
  v(s, "LogAdmin", B(p.LogAdmin));
  v(s, "ShowClientsIPs", B(p.ShowClientsIPs));
  v(s, "DisableAntiFlood", B(p.DisableAntiFlood));
  v(s, "ClearUsersClOnGenUpd", B(p.ClearUsersClOnGenUpd));
  v(s, "DisallowUpdGenCL", B(p.DisallowUpdGenCL));
  v(s, "StartMainSSL", B(p.StartMainSSL));
  v(s, "PortMainSSL", N(p.PortMainSSL));
  v(s, "PortMainOpt1SSL", N(p.PortMainOpt1SSL));
  v(s, "PortMainOpt2SSL", N(p.PortMainOpt2SSL));
  v(s, "RegSecEmailRequired", B(p.RegSecEmailRequired));
  v(s, "WinDomainAuth", B(p.WinDomainAuth));
  v(s, "StartAdminSSL", B(p.StartAdminSSL));
  v(s, "PortAdminSSL", N(p.PortAdminSSL));
  v(s, "JournalSyncEachChange", B(p.JournalSyncEachChange));
  v(s, "BindAddress", p.BindAddress);
  v(s, "DomainAuthService", p.DomainAuthService);
  v(s, "DomainAuthGuest", p.DomainAuthGuest);
  v(s, "MaxSendQueue", N(p.MaxSendQueue));  // read, never written
}

void ForEachFtSetting(const TFileTransferParams& f, const TSettingVisitor& v) {
  const char* s = kFtSection;
  v(s, "MaxAccNameLen", N(f.MaxAccNameLen));
  v(s, "MaxHostIPLen", N(f.MaxHostIPLen));
  v(s, "MaxFileNameLen", N(f.MaxFileNameLen));
  v(s, "MaxFilePathLen", N(f.MaxFilePathLen));
  v(s, "FileTransferEnabled", B(f.FileTransferEnabled));
  v(s, "FTProxiedEnabled", B(f.FTProxiedEnabled));
  v(s, "FTProxyHost", f.FTProxyHost);
  v(s, "FTProxyPort", N(f.FTProxyPort));
  v(s, "FTProxyLimit", N(f.FTProxyLimit));
  v(s, "FTProxyLog", B(f.FTProxyLog));
  v(s, "MaxClientsCount", N(f.MaxClientsCount));
  v(s, "BindAddress", f.BindAddress);
  v(s, "MaxClientsPerAddress", N(f.MaxClientsPerAddress));  // read, never written
  v(s, "FTTodayTransfer", N(f.FTTodayTransfer));
}

std::vector<TListenerPort> ServerListeners(const TServerParams& p) {
  std::vector<TListenerPort> out;
  auto add = [&](const char* what, uint32_t port) { out.push_back({what, p.BindAddress, port}); };
  if (p.StartMain) {
    add("PortMain", p.PortMain);
    if (p.PortMainOpt1 != 0) add("PortMainOpt1", p.PortMainOpt1);
    if (p.PortMainOpt2 != 0) add("PortMainOpt2", p.PortMainOpt2);
  }
  if (p.StartMainSSL) {
    add("PortMainSSL", p.PortMainSSL);
    if (p.PortMainOpt1SSL != 0) add("PortMainOpt1SSL", p.PortMainOpt1SSL);
    if (p.PortMainOpt2SSL != 0) add("PortMainOpt2SSL", p.PortMainOpt2SSL);
  }
  if (p.StartAdmin) add("PortAdmin", p.PortAdmin);
  if (p.StartAdminSSL) add("PortAdminSSL", p.PortAdminSSL);
  return out;
}

std::vector<TListenerPort> FtListeners(const TFileTransferParams& f) {
  if (!f.FileTransferEnabled || !f.FTProxiedEnabled) return {};
  return {{"FTProxyPort", f.BindAddress, f.FTProxyPort}};
}

std::vector<std::string> PortConflicts(const std::vector<TListenerPort>& l) {
  std::vector<std::string> out;
  for (size_t i = 0; i < l.size(); ++i) {
    for (size_t j = i + 1; j < l.size(); ++j) {
      if (l[i].port != l[j].port || !AddressesOverlap(l[i].address, l[j].address)) continue;
      out.push_back(l[i].what + " and " + l[j].what + " both use port " + std::to_string(l[i].port));
    }
  }
  return out;
}

std::string DirectoryProblem(const std::string& dir, bool created_when_missing) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (!created_when_missing) return "does not exist";
    // Created with its missing parents: the nearest one that exists decides.
    std::string parent = ParentOf(dir);
    while (parent != "/" && parent != "." && stat(parent.c_str(), &st) != 0) parent = ParentOf(parent);
    if (stat(parent.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "cannot be created: " + parent + " is a file";
    if (access(parent.c_str(), W_OK | X_OK) != 0) return "does not exist and cannot be created in " + parent;
    return "";
  }
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (access(dir.c_str(), W_OK | X_OK) != 0) return "is not writable";
  return "";
}

TIniLoad LoadSettingsFile(const std::string& path, TIniFile& ini) {
  const TIniLoad load = ini.Load(path);
  return load == TIniLoad::kLoaded && ini.HasControlCharacters() ? TIniLoad::kUnreadable : load;
}

std::string SecretShown(const std::string& value) { return value.empty() ? "(empty)" : "(set)"; }

void TSettingsPrinter::File(const std::string& comment) {
  std::fprintf(out_, "%s; %s\n", first_file_ ? "" : "\n", comment.c_str());
  first_file_ = false;
  section_.clear();
}

void TSettingsPrinter::operator()(const char* section, const char* key, const std::string& value) {
  if (section_ != section) {
    section_ = section;
    std::fprintf(out_, "[%s]\n", section);
  }
  std::fprintf(out_, "%s=%s\n", key, value.c_str());
}

void TCheckReport::Warn(const std::string& text) {
  ++warnings_;
  std::fprintf(err_, "%s: warning: %s\n", program_, text.c_str());
}

void TCheckReport::Error(const std::string& text) {
  ++errors_;
  std::fprintf(err_, "%s: error: %s\n", program_, text.c_str());
}

int TCheckReport::Finish() {
  std::fprintf(err_, "%s: %d error%s, %d warning%s\n", program_, errors_, errors_ == 1 ? "" : "s", warnings_,
               warnings_ == 1 ? "" : "s");
  std::fflush(nullptr);
  return errors_ == 0 ? 0 : 1;
}

}  // namespace korvel
