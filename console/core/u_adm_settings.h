// The console's settings file "KorvelAdm.ini" beside the program (section
// Main): read once at start, written at exit.
#pragma once

#include <string>
#include <vector>

namespace korvel::adm {

class TAdmSettings {
 public:
  std::string CurLang = "English.tvn";
  int Top = 0, Left = 0, Width = 0, Height = 0;
  bool Maxed = false;
  std::string ServerKey;  // kept only when SaveKey is on
  bool SaveKey = false;
  std::string AdminHost = "localhost";
  std::vector<std::string> AdminHosts;  // newest first, at most 20 stored
  int AdminPort = 7024;
  // The server's TLS admin port instead of the plain one, and a PEM file of
  // certificates trusted besides the system's (for a private certificate).
  bool AdminTls = false;
  std::string AdminCaFile;
  std::string ProxyHost;
  int ProxyPort = 0;
  int ProxyType = 0;  // 0 none, 1 HTTP, 2 HTTPS, 3 SOCKS 4, 4 SOCKS 4A, 5 SOCKS 5
  std::string Username;
  std::string Password;  // in memory in clear; see the file's form in the .cpp
  bool NtlmAuth = false;
  int CurPage = 4;
  bool ConStart = false;
  bool MinTray = false;
  bool Reconnect = false;
  bool WideView = false;
  bool GetKey = false;
  std::string KeyPath;
  bool MsgCentered = false;

  // Defaults for whatever cannot be read; never fails.
  void Load(const std::string& path);
  // False when the file cannot be written (the console ignores it).
  bool Save(const std::string& path) const;
};

}  // namespace korvel::adm
