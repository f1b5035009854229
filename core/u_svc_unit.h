// Running a server program as a systemd service: its command line
// (--install, --uninstall, --unit-dir, --check-config, --version, --help)
// and writing or removing its unit. Shared by the messaging server and the
// file-transfer server; each describes itself with a TSvcUnit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {

inline constexpr char kSystemUnitDir[] = "/etc/systemd/system";
// The system account both services run as. Never root: the listeners need
// no privilege (ports above 1023).
inline constexpr char kServiceUser[] = "korvel";

// What differs between the programs.
struct TSvcUnit {
  const char* program;      // prefix of every message, e.g. "KorvelSrv32"
  const char* unit_name;    // e.g. "KorvelSvc.service"
  const char* description;  // the unit's Description
  const char* what;         // the usage text's first paragraph (what a plain run does)
  // What the program writes in its directory (names relative to it; a
  // directory counts with everything in it). The install gives these to the
  // service user; the programs and libraries stay with their owner.
  std::vector<std::string> data_entries;
  // Directories outside the program directory that the service writes,
  // read from the settings beside the program (nullptr: none).
  std::vector<std::string> (*outside_dirs)(const std::string& program_dir) = nullptr;
  // Comment lines for the unit's [Service] section ("" or lines ending
  // in '\n', each starting with "# ").
  const char* unit_note = "";
};

// The systemd unit that runs exe_path (absolute) in program_dir as the
// service user, sandboxed so that it can write only program_dir and
// writable_dirs. Pure, so the exact text can be checked.
std::string ServiceUnitText(const TSvcUnit& unit, const std::string& exe_path,
                            const std::string& program_dir,
                            const std::vector<std::string>& writable_dirs = {});

struct TSvcArgs {
  enum class TAction { kRun, kInstall, kUninstall, kHelp, kVersion, kCheckConfig };
  TAction action = TAction::kRun;
  std::string unit_dir = kSystemUnitDir;
};

// The command line without the program name; nullopt when it is not valid,
// with the reason (e.g. "unknown option --frobnicate") in error.
std::optional<TSvcArgs> ParseSvcArgs(const std::vector<std::string>& args,
                                     std::string* error = nullptr);
std::string SvcUsage(const TSvcUnit& unit, const std::string& program);
// "KorvelSrv32 1.0.48.1\n"
std::string SvcVersionText(const TSvcUnit& unit);

// The whole command line: parses it, answers --help, --version and the
// (un)installation, and reports a bad line ("KorvelSrv32: unknown option
// --x", "Try 'KorvelSrv32 --help'."). The exit code when the program is done
// (0, 1 on a failure, 2 on a bad command line); nullopt when it should go on
// with args->action (kRun or kCheckConfig).
std::optional<int> HandleSvcCommandLine(const TSvcUnit& unit, int argc, char** argv, TSvcArgs& args);

// Write or remove the unit in unit_dir, reporting on stdout/stderr. True on
// success. Installing into the system directory as root also creates the
// service user when missing and gives it the program's data; both also
// reload systemd (best effort) when unit_dir is the system directory and
// systemd runs.
bool InstallService(const TSvcUnit& unit, const std::string& unit_dir, const std::string& exe_path,
                    const std::string& program_dir);
bool UninstallService(const TSvcUnit& unit, const std::string& unit_dir);

// Gives the data entries of program_dir (those that exist) to uid:gid and
// lets group gid create files in program_dir itself, which becomes sticky so
// that the service can replace only files it owns, never the programs. True
// when every change succeeded; problems are named on stderr.
bool GiveDataToServiceUser(const TSvcUnit& unit, const std::string& program_dir, uid_t uid, gid_t gid);

// The absolute path of the running executable ("" when unknown).
std::string ExecutablePath();

}  // namespace korvel
