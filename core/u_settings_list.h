// The settings as a list of (section, key, value) in the form the files
// hold them, and the checks that look at several settings together: what a
// settings check prints and judges before any server starts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/u_tarvo_params.h"

namespace korvel {

// section, key, value as the settings file writes it (booleans 1 or 0).
using TSettingVisitor = std::function<void(const char* section, const char* key, std::string value)>;

// Every key of "KorvelSrv.ini" (ServerVersion and ParamsReadOnly in Global,
// the rest in Server), in the order the server writes them, then the keys
// it reads but never writes. Both walk the one key list that reading and
// writing use (u_tarvo_params.cpp), so no key can be left out.
void ForEachServerSetting(const TServerParams& params, const TSettingVisitor& visit);
// Every key of "KorvelFtc.ini" that the record holds, FTTodayTransfer
// included (section FileTransferServer).
void ForEachFtSetting(const TFileTransferParams& ft, const TSettingVisitor& visit);

// A listening socket a program opens with these settings.
struct TListenerPort {
  std::string what;     // the key that gives the port, e.g. "PortMainSSL"
  std::string address;  // "" = every local address
  uint32_t port = 0;
};
// The messaging server's listeners that are on: plain, TLS, browser,
// browser over TLS, admin, admin over TLS (optional and browser ports only
// when set). The plain admin listener is on
// AdminBindAddress, every other on BindAddress.
std::vector<TListenerPort> ServerListeners(const TServerParams& params);
// The relay's listener when relaying is on (none otherwise).
std::vector<TListenerPort> FtListeners(const TFileTransferParams& ft);
// One line per pair of listeners that would take the same port on
// addresses that overlap, e.g. "PortMain and PortAdmin both use port 7023".
std::vector<std::string> PortConflicts(const std::vector<TListenerPort>& listeners);

// An IPv4 or IPv6 address literal, as a listener takes it.
bool IsIpAddress(const std::string& text);
// A loopback address (127.0.0.0/8, ::1, or ::ffff:127.x.y.z): only programs
// on this machine can reach a listener bound to it. False for "" (every
// address) and for text that is no address.
bool IsLoopbackAddress(const std::string& text);
// Why a listener could not be opened on address ("" = every address) and
// port, found by binding a socket there without listening: "" when it
// could. A port in use counts as usable (it may be this very program,
// running), and every-address is tried on loopback, where the same port
// privileges apply. Not-an-address is named as such.
std::string BindProblem(const std::string& address, uint32_t port);
// A warning line when the plain admin listener is on and other machines
// can reach it (bound to every address or a non-loopback one): the admin
// key crosses the network in clear there. "" otherwise.
std::string AdminExposureWarning(const TServerParams& params);

// Why the program could not use dir for writing: "" when it can; "does not
// exist" (unless it would be created: then its parent must be writable),
// "is not a directory", "is not writable".
std::string DirectoryProblem(const std::string& dir, bool created_when_missing);

// Loads a settings file as the readers judge it: content that is not text
// counts as unreadable.
TIniLoad LoadSettingsFile(const std::string& path, TIniFile& ini);
// "(set)" or "(empty)": how a check shows a secret.
std::string SecretShown(const std::string& value);

// Writes settings as INI text: a "; comment" line per file, a "[Section]"
// line whenever the section changes, then "Key=Value".
class TSettingsPrinter {
 public:
  explicit TSettingsPrinter(std::FILE* out) : out_(out) {}
  void File(const std::string& comment);
  void operator()(const char* section, const char* key, const std::string& value);

 private:
  std::FILE* out_;
  std::string section_;
  bool first_file_ = true;
};

// The problems a check finds, one line each on err ("PROGRAM: warning: ..."
// or "PROGRAM: error: ..."), and the exit code they make.
class TCheckReport {
 public:
  TCheckReport(const char* program, std::FILE* err) : program_(program), err_(err) {}
  void Warn(const std::string& text);
  void Error(const std::string& text);
  // A summary line; 0 without errors, else 1.
  int Finish();

 private:
  const char* program_;
  std::FILE* err_;
  int warnings_ = 0;
  int errors_ = 0;
};

}  // namespace korvel
