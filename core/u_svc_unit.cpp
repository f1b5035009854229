// Command line, and installing or removing a systemd unit. Kept apart from
// the service objects so that tools and tests can use it without a server.
#include "core/u_svc_unit.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/u_file_utils.h"
#include "core/u_program_dir.h"

extern char** environ;

namespace korvel {
namespace {

// systemd expands specifiers ("%n") in every value and unquotes and
// unescapes command lines; the path must reach execve unchanged. "$" needs
// nothing: variables are expanded in arguments, not in the command's path.
std::string UnitSpecifierSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string ExecPathWord(const std::string& path) {
  bool quote = false;
  std::string body;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') quote = true;
    if (c == '\\' || c == '"') body += '\\';
    body += c;
  }
  body = UnitSpecifierSafe(body);
  return quote ? "\"" + body + "\"" : body;
}

std::string WithoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// A unit is line-based: a control character in a path cannot be written.
bool WritableInUnit(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsSystemDir(const std::string& unit_dir) {
  return WithoutTrailingSlash(unit_dir) == kSystemUnitDir;
}

// What sd_booted() tests: the system runs systemd as its init.
bool SystemdBooted() {
  struct stat st;
  return lstat("/run/systemd/system/", &st) == 0 && S_ISDIR(st.st_mode);
}

// "KorvelSvc.service" -> "KorvelSvc", as systemctl takes it.
std::string ServiceName(const TSvcUnit& unit) {
  std::string name = unit.unit_name;
  const std::string suffix = ".service";
  if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

// systemd reads unit files only on reload; report but do not fail, the unit
// itself is in place.
void ReloadSystemd(const TSvcUnit& unit, const std::string& unit_dir) {
  if (!IsSystemDir(unit_dir) || !SystemdBooted()) return;
  char prog[] = "systemctl";
  char arg[] = "daemon-reload";
  char* argv[] = {prog, arg, nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    std::fprintf(stderr, "%s: could not run systemctl daemon-reload: %s\n", unit.program, std::strerror(rc));
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::printf("%s: systemd reloaded its units\n", unit.program);
  } else {
    std::fprintf(stderr, "%s: systemctl daemon-reload failed; run it by hand\n", unit.program);
  }
}

// The umask must not leave a unit systemd cannot read.
bool WriteUnitFile(const std::string& path, const std::string& text) {
  if (!WriteFileAtomically(path, text, 0644)) return false;
  return chmod(path.c_str(), 0644) == 0;
}

}  // namespace

std::string ServiceUnitText(const TSvcUnit& unit, const std::string& exe_path,
                            const std::string& program_dir) {
  std::string t;
  t += "[Unit]\n";
  t += std::string("Description=") + unit.description + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + ExecPathWord(exe_path) + "\n";
  t += "WorkingDirectory=" + UnitSpecifierSafe(WithoutTrailingSlash(program_dir)) + "\n";
  t += "Restart=on-failure\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::optional<TSvcArgs> ParseSvcArgs(const std::vector<std::string>& args) {
  TSvcArgs out;
  bool have_action = false;
  bool have_dir = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    TSvcArgs::TAction action;
    if (a == "--install") {
      action = TSvcArgs::TAction::kInstall;
    } else if (a == "--uninstall") {
      action = TSvcArgs::TAction::kUninstall;
    } else if (a == "--help" || a == "-h") {
      action = TSvcArgs::TAction::kHelp;
    } else if (a == "--unit-dir" && i + 1 < args.size() && !have_dir && !args[i + 1].empty()) {
      out.unit_dir = args[++i];
      have_dir = true;
      continue;
    } else {
      return std::nullopt;
    }
    if (have_action) return std::nullopt;
    out.action = action;
    have_action = true;
  }
  // A unit directory means nothing to a plain run.
  if (have_dir && out.action != TSvcArgs::TAction::kInstall &&
      out.action != TSvcArgs::TAction::kUninstall) {
    return std::nullopt;
  }
  return out;
}

std::string SvcUsage(const TSvcUnit& unit, const std::string& program) {
  return "Usage: " + program + " [--install | --uninstall] [--unit-dir DIR] | --help\n"
         "\n" + std::string(unit.what) + "\n"
         "\n"
         "  --install        write the systemd unit " + std::string(unit.unit_name) + " that runs\n"
         "                   this program (then: systemctl enable --now " + ServiceName(unit) + ")\n"
         "  --uninstall      remove that unit\n"
         "  --unit-dir DIR   unit directory (default " + std::string(kSystemUnitDir) + ")\n"
         "  --help           show this text\n";
}

bool InstallService(const TSvcUnit& unit, const std::string& unit_dir, const std::string& exe_path,
                    const std::string& program_dir) {
  if (!WritableInUnit(exe_path) || !WritableInUnit(program_dir) || exe_path.empty() ||
      exe_path[0] != '/') {
    std::fprintf(stderr, "%s: the program path cannot be written into a unit: %s\n", unit.program,
                 exe_path.c_str());
    return false;
  }
  const std::string path = JoinPath(unit_dir, unit.unit_name);
  struct stat st;
  const bool existed = stat(path.c_str(), &st) == 0;
  if (!WriteUnitFile(path, ServiceUnitText(unit, exe_path, program_dir))) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", unit.program, path.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("%s: %s %s (runs %s in %s)\n", unit.program, existed ? "replaced" : "wrote", path.c_str(),
              exe_path.c_str(), program_dir.c_str());
  ReloadSystemd(unit, unit_dir);
  std::printf("%s: start it at boot and now with: systemctl enable --now %s\n", unit.program,
              ServiceName(unit).c_str());
  return true;
}

bool UninstallService(const TSvcUnit& unit, const std::string& unit_dir) {
  const std::string path = JoinPath(unit_dir, unit.unit_name);
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      std::fprintf(stderr, "%s: %s is not installed in %s\n", unit.program, unit.unit_name, unit_dir.c_str());
    } else {
      std::fprintf(stderr, "%s: cannot remove %s: %s\n", unit.program, path.c_str(), std::strerror(errno));
    }
    return false;
  }
  std::printf("%s: removed %s\n", unit.program, path.c_str());
  // What "systemctl enable" left behind would point at nothing now.
  const std::string wants = JoinPath(JoinPath(unit_dir, "multi-user.target.wants"), unit.unit_name);
  struct stat st;
  if (lstat(wants.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(wants.c_str()) == 0) {
    std::printf("%s: removed %s\n", unit.program, wants.c_str());
  }
  ReloadSystemd(unit, unit_dir);
  return true;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace korvel
