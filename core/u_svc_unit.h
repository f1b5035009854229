// Running a server program as a systemd service: its command line
// (--install, --uninstall, --unit-dir, --help) and writing or removing its
// unit. Shared by the messaging server and the file-transfer server; each
// describes itself with a TSvcUnit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvel {

inline constexpr char kSystemUnitDir[] = "/etc/systemd/system";

// What differs between the programs.
struct TSvcUnit {
  const char* program;      // prefix of every message, e.g. "KorvelSrv32"
  const char* unit_name;    // e.g. "KorvelSvc.service"
  const char* description;  // the unit's Description
  const char* what;         // the usage text's first paragraph (what a plain run does)
};

// The systemd unit that runs exe_path (absolute) in program_dir. Pure, so the
// exact text can be checked.
std::string ServiceUnitText(const TSvcUnit& unit, const std::string& exe_path,
                            const std::string& program_dir);

struct TSvcArgs {
  enum class TAction { kRun, kInstall, kUninstall, kHelp };
  TAction action = TAction::kRun;
  std::string unit_dir = kSystemUnitDir;
};

// The command line without the program name; nullopt when it is not valid.
std::optional<TSvcArgs> ParseSvcArgs(const std::vector<std::string>& args);
std::string SvcUsage(const TSvcUnit& unit, const std::string& program);

// Write or remove the unit in unit_dir, reporting on stdout/stderr. True on
// success. Reloads systemd (best effort) when unit_dir is the system
// directory and systemd runs.
bool InstallService(const TSvcUnit& unit, const std::string& unit_dir, const std::string& exe_path,
                    const std::string& program_dir);
bool UninstallService(const TSvcUnit& unit, const std::string& unit_dir);

// The absolute path of the running executable ("" when unknown).
std::string ExecutablePath();

}  // namespace korvel
