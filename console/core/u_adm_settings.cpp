// "KorvelAdm.ini": the console's own settings, section Main.
//
// The proxy password is kept as Base64 of its UTF-8 bytes, which hides it
// from a glance only; the file can also hold the admin key, so it is always
// written readable by its owner alone.
#include "console/core/u_adm_settings.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/u_ini_file.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

constexpr char kMain[] = "Main";
// The most host entries Save writes; Load accepts any number.
constexpr size_t kMaxHosts = 20;

std::vector<std::string> SplitHosts(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits on commas, trims blanks and tabs, and drops empty names and exact repeats, keeping the
  // first: "a, b,,a" gives a and b, and an empty text gives none. The <= bound lets the piece
  // after the last comma be read.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string host = text.substr(start, comma - start);
    const size_t b = host.find_first_not_of(" \t");
    const size_t e = host.find_last_not_of(" \t");
    host = b == std::string::npos ? std::string() : host.substr(b, e - b + 1);
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
    start = comma + 1;
  }
  return out;
}

// Only an existing regular file counts; a directory or an empty path does not.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void TAdmSettings::Load(const std::string& path) {
  *this = TAdmSettings{};
  TIniFile ini;
  ini.Load(path);  // a missing or unreadable file leaves the defaults
  CurLang = ini.ReadString(kMain, "CurLang", CurLang);
  Top = ini.ReadInteger(kMain, "Top", 0);
  Left = ini.ReadInteger(kMain, "Left", 0);
  Width = ini.ReadInteger(kMain, "Width", 0);
  Height = ini.ReadInteger(kMain, "Height", 0);
  Maxed = ini.ReadBool(kMain, "Maxed", false);
  ServerKey = ini.ReadString(kMain, "ServerKey", "");
  SaveKey = ini.ReadBool(kMain, "SaveKey", false);
  AdminHost = ini.ReadString(kMain, "AdminHost", AdminHost);
  AdminHosts = SplitHosts(ini.ReadString(kMain, "AdminHosts", ""));
  AdminPort = ini.ReadInteger(kMain, "AdminPort", AdminPort);
  ProxyHost = ini.ReadString(kMain, "ProxyHost", "");
  ProxyPort = ini.ReadInteger(kMain, "ProxyPort", 0);
  AdminTls = ini.ReadBool(kMain, "AdminTls", false);
  AdminCaFile = ini.ReadString(kMain, "AdminCaFile", "");
  ProxyType = ini.ReadInteger(kMain, "ProxyType", 0);
  // Anything outside the six known proxy kinds falls back to none.
  if (ProxyType < 0 || ProxyType > 5) ProxyType = 0;
  Username = ini.ReadString(kMain, "Username", "");
  std::string decoded;
  // A value that fails to decode gives an empty password, not the raw text.
  Password = Base64Decode(ini.ReadString(kMain, "Password", ""), decoded) ? decoded : std::string();
  NtlmAuth = ini.ReadBool(kMain, "NtlmAuth", false);
  CurPage = ini.ReadInteger(kMain, "CurPage", CurPage);
  ConStart = ini.ReadBool(kMain, "ConStart", false);
  MinTray = ini.ReadBool(kMain, "MinTray", false);
  Reconnect = ini.ReadBool(kMain, "Reconnect", false);
  WideView = ini.ReadBool(kMain, "WideView", false);
  GetKey = ini.ReadBool(kMain, "GetKey", false);
  KeyPath = ini.ReadString(kMain, "KeyPath", "");
  MsgCentered = ini.ReadBool(kMain, "MsgCentered", false);

  // The installer may point at the server's settings so that the first start
  // connects without typing the key; it happens once (Save clears it).
  if (GetKey && ServerKey.empty() && FileExists(KeyPath)) {
    TIniFile server;
    if (server.Load(KeyPath) == TIniLoad::kLoaded) {
      const std::string key = server.ReadString("Server", "CurAdminKey", "");
      if (!key.empty()) {
        ServerKey = key;
        ConStart = true;
        SaveKey = true;
      }
    }
  }
}

bool TAdmSettings::Save(const std::string& path) const {
  TIniFile ini;
  // Keys of other programs or later versions survive a rewrite; an
  // unreadable file is not saved over.
  if (ini.Load(path) == TIniLoad::kUnreadable) return false;
  ini.WriteString(kMain, "CurLang", CurLang);
  ini.WriteInteger(kMain, "Top", Top);
  ini.WriteInteger(kMain, "Left", Left);
  ini.WriteInteger(kMain, "Width", Width);
  ini.WriteInteger(kMain, "Height", Height);
  ini.WriteBool(kMain, "Maxed", Maxed);
  // With SaveKey off the stored key is blanked, so a key kept by an earlier save is removed.
  ini.WriteString(kMain, "ServerKey", SaveKey ? ServerKey : std::string());
  ini.WriteBool(kMain, "SaveKey", SaveKey);
  ini.WriteString(kMain, "AdminHost", AdminHost);

  std::vector<std::string> hosts = AdminHosts;
  // The current host goes first when not yet listed; one already listed keeps its place. Example:
  // hosts a..t (20) plus AdminHost u give u, a..s after the cut to kMaxHosts, dropping t.
  if (!AdminHost.empty() && std::find(hosts.begin(), hosts.end(), AdminHost) == hosts.end()) {
    hosts.insert(hosts.begin(), AdminHost);
  }
  if (hosts.size() > kMaxHosts) hosts.resize(kMaxHosts);
  std::string joined;
  for (const std::string& h : hosts) {
    if (!joined.empty()) joined += ',';
    joined += h;
  }
  ini.WriteString(kMain, "AdminHosts", joined);
  ini.WriteInteger(kMain, "AdminPort", AdminPort);
  ini.WriteString(kMain, "ProxyHost", ProxyHost);
  ini.WriteInteger(kMain, "ProxyPort", ProxyPort);
  ini.WriteBool(kMain, "AdminTls", AdminTls);
  ini.WriteString(kMain, "AdminCaFile", AdminCaFile);
  ini.WriteInteger(kMain, "ProxyType", ProxyType);
  ini.WriteString(kMain, "Username", Username);
  ini.WriteString(kMain, "Password", Base64Encode(Password));
  ini.WriteBool(kMain, "NtlmAuth", NtlmAuth);
  ini.WriteInteger(kMain, "CurPage", CurPage);
  ini.WriteBool(kMain, "ConStart", ConStart);
  ini.WriteBool(kMain, "MinTray", MinTray);
  ini.WriteBool(kMain, "Reconnect", Reconnect);
  ini.WriteBool(kMain, "WideView", WideView);
  ini.WriteBool(kMain, "GetKey", false);
  ini.WriteString(kMain, "KeyPath", "");
  ini.WriteBool(kMain, "MsgCentered", MsgCentered);
  // Save reports the ini writer's result as it is.
  return ini.Save(path, /*private_file=*/true);
}

}  // namespace korvel::adm
