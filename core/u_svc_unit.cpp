// Command line, and installing or removing a systemd unit. Kept apart from
// the service objects so that tools and tests can use it without a server.
#include "core/u_svc_unit.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/u_file_utils.h"
#include "core/u_program_dir.h"
#include "core/u_tarvo_const.h"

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

// One word of a value systemd splits at blanks and unquotes (the command,
// or one path of a path list): quoted when it needs to be.
std::string UnitWord(const std::string& word) {
  bool quote = false;
  std::string body;
  for (char c : word) {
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

// Whether path is dir or lies below it (both absolute).
bool IsWithin(const std::string& path, const std::string& dir) {
  const std::string d = WithoutTrailingSlash(dir);
  const std::string p = WithoutTrailingSlash(path);
  if (d == "/") return true;
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

// ProtectHome=yes hides these entirely, and a writable path cannot be
// nested inside a hidden one.
bool UnderHomes(const std::string& path) {
  for (const char* home : {"/home", "/root", "/run/user"}) {
    if (IsWithin(path, home)) return true;
  }
  return false;
}

// PrivateTmp= gives the service empty ones of these: a program or data
// directory inside would vanish.
bool UnderTmp(const std::string& path) { return IsWithin(path, "/tmp") || IsWithin(path, "/var/tmp"); }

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

// Runs a program to its end; true when it exited with 0.
bool RunToEnd(const TSvcUnit& unit, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "%s: could not run %s: %s\n", unit.program, argv[0], std::strerror(rc));
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// systemd reads unit files only on reload; report but do not fail, the unit
// itself is in place.
void ReloadSystemd(const TSvcUnit& unit, const std::string& unit_dir) {
  if (!IsSystemDir(unit_dir) || !SystemdBooted()) return;
  if (RunToEnd(unit, {"systemctl", "daemon-reload"})) {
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

// The service user, created as a system account without a home or a login
// shell when missing. nullopt (after a message) when it cannot be had.
std::optional<std::pair<uid_t, gid_t>> EnsureServiceUser(const TSvcUnit& unit) {
  if (const passwd* pw = getpwnam(kServiceUser)) return std::make_pair(pw->pw_uid, pw->pw_gid);
  // sudo and su may leave /usr/sbin out of PATH.
  const std::string useradd = access("/usr/sbin/useradd", X_OK) == 0 ? "/usr/sbin/useradd" : "useradd";
  if (!RunToEnd(unit, {useradd, "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                       "--shell", "/usr/sbin/nologin", kServiceUser})) {
    std::fprintf(stderr, "%s: could not create the system user %s\n", unit.program, kServiceUser);
    return std::nullopt;
  }
  const passwd* pw = getpwnam(kServiceUser);
  if (pw == nullptr) {
    std::fprintf(stderr, "%s: the system user %s is still missing\n", unit.program, kServiceUser);
    return std::nullopt;
  }
  std::printf("%s: created the system user %s\n", unit.program, kServiceUser);
  return std::make_pair(pw->pw_uid, pw->pw_gid);
}

// nftw passes no context: the owner to give and whether all went well.
uid_t g_chown_uid = 0;
gid_t g_chown_gid = 0;
bool g_chown_ok = true;
const char* g_chown_program = "";

int ChownEntry(const char* path, const struct stat*, int, FTW*) {
  // A link is changed itself, never what it points to.
  if (lchown(path, g_chown_uid, g_chown_gid) != 0) {
    std::fprintf(stderr, "%s: cannot give %s to %s: %s\n", g_chown_program, path, kServiceUser,
                 std::strerror(errno));
    g_chown_ok = false;
  }
  return 0;
}

}  // namespace

std::string ServiceUnitText(const TSvcUnit& unit, const std::string& exe_path,
                            const std::string& program_dir, const std::vector<std::string>& writable_dirs) {
  const std::string dir = WithoutTrailingSlash(program_dir);
  bool homes = UnderHomes(dir) || UnderHomes(exe_path);
  bool tmp = UnderTmp(dir) || UnderTmp(exe_path);
  for (const std::string& d : writable_dirs) {
    homes = homes || UnderHomes(d);
    tmp = tmp || UnderTmp(d);
  }

  std::string t;
  t += "[Unit]\n";
  t += std::string("Description=") + unit.description + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + UnitWord(exe_path) + "\n";
  t += "WorkingDirectory=" + UnitSpecifierSafe(dir) + "\n";
  t += "Restart=on-failure\n";
  t += std::string("User=") + kServiceUser + "\n";
  t += std::string("Group=") + kServiceUser + "\n";
  t += "UMask=0027\n";
  t += unit.unit_note;
  // Settings, data and logs live beside the program; everything else is
  // read-only. A directory the settings name elsewhere may not exist yet.
  t += "ProtectSystem=strict\n";
  t += "ReadWritePaths=" + UnitWord(dir) + "\n";
  for (const std::string& d : writable_dirs) t += "ReadWritePaths=" + UnitWord("-" + WithoutTrailingSlash(d)) + "\n";
  t += homes ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  if (!tmp) t += "PrivateTmp=yes\n";
  t += "PrivateDevices=yes\n";
  t += "PrivateMounts=yes\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "ProtectProc=invisible\n";
  t += "NoNewPrivileges=yes\n";
  t += "CapabilityBoundingSet=\n";
  t += "AmbientCapabilities=\n";
  t += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "RemoveIPC=yes\n";
  t += "SystemCallArchitectures=native\n";
  // A refused call fails with EPERM instead of killing the server.
  t += "SystemCallFilter=@system-service\n";
  t += "SystemCallFilter=~@privileged @resources\n";
  t += "SystemCallErrorNumber=EPERM\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::optional<TSvcArgs> ParseSvcArgs(const std::vector<std::string>& args, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<TSvcArgs> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  using A = TSvcArgs::TAction;
  struct TFlag {
    const char* names;
    A action;
    int64_t count = 0;
  };
  TFlag flags[] = {
      {"--install", A::kInstall},     {"--uninstall", A::kUninstall}, {"-h,--help", A::kHelp},
      {"--version", A::kVersion},     {"--check-config", A::kCheckConfig},
  };
  std::vector<std::string> unit_dirs;
  CLI::App app;
  try {
    app.set_help_flag();  // ours, so that the usage text stays one text
    app.allow_extras();   // named by us, one at a time
    for (TFlag& f : flags) app.add_flag(f.names, f.count)->disable_flag_override();
    app.add_option("--unit-dir", unit_dirs)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // CLI11 takes the words in reverse order.
    std::vector<std::string> words(args.rbegin(), args.rend());
    app.parse(words);
  } catch (const CLI::ArgumentMismatch&) {
    return fail("--unit-dir needs a directory");  // the one option with a value
  } catch (const CLI::Error& e) {
    return fail(e.what());
  }
  for (const std::string& extra : app.remaining()) {
    const bool option = extra.size() > 1 && extra[0] == '-';
    return fail((option ? "unknown option " : "unexpected argument ") + extra);
  }

  TSvcArgs out;
  const TFlag* chosen = nullptr;
  for (const TFlag& f : flags) {
    if (f.count == 0) continue;
    const std::string name = std::strchr(f.names, ',') ? std::strchr(f.names, ',') + 1 : f.names;
    if (f.count > 1) return fail(name + " is given twice");
    if (chosen != nullptr) {
      const std::string other = std::strchr(chosen->names, ',') ? std::strchr(chosen->names, ',') + 1 : chosen->names;
      return fail(other + " and " + name + " cannot go together");
    }
    chosen = &f;
  }
  if (chosen != nullptr) out.action = chosen->action;
  if (unit_dirs.size() > 1) return fail("--unit-dir is given twice");
  if (!unit_dirs.empty()) {
    if (unit_dirs[0].empty()) return fail("--unit-dir needs a directory");
    // A unit directory means nothing to the other actions.
    if (out.action != A::kInstall && out.action != A::kUninstall) {
      return fail("--unit-dir goes only with --install or --uninstall");
    }
    out.unit_dir = unit_dirs[0];
  }
  return out;
}

std::string SvcUsage(const TSvcUnit& unit, const std::string& program) {
  return "Usage: " + program + " [--install | --uninstall] [--unit-dir DIR]\n"
         "       " + program + " --check-config | --version | --help\n"
         "\n" + std::string(unit.what) + "\n"
         "\n"
         "  --install        write the systemd unit " + std::string(unit.unit_name) + " that runs\n"
         "                   this program (then: systemctl enable --now " + ServiceName(unit) + ")\n"
         "                   as the system user " + kServiceUser + "; into the system directory and as\n"
         "                   root it also creates that user and gives it the program's data\n"
         "  --uninstall      remove that unit\n"
         "  --unit-dir DIR   unit directory (default " + std::string(kSystemUnitDir) + "); another\n"
         "                   directory gets only the unit file\n"
         "  --check-config   read the settings beside the program, print the values in\n"
         "                   force and every problem; start nothing (exit 0: sound,\n"
         "                   1: an error)\n"
         "  --version        print the version\n"
         "  -h, --help       show this text\n";
}

std::string SvcVersionText(const TSvcUnit& unit) {
  return std::string(unit.program) + " " + kServerVersionText + "\n";
}

std::optional<int> HandleSvcCommandLine(const TSvcUnit& unit, int argc, char** argv, TSvcArgs& args) {
  const std::string program = argc > 0 ? argv[0] : unit.program;
  std::string error;
  auto parsed = ParseSvcArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &error);
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", unit.program, error.c_str(), unit.program);
    return 2;
  }
  args = *parsed;
  using Action = TSvcArgs::TAction;
  switch (args.action) {
    case Action::kHelp:
      std::printf("%s", SvcUsage(unit, program).c_str());
      return 0;
    case Action::kVersion:
      std::printf("%s", SvcVersionText(unit).c_str());
      return 0;
    case Action::kInstall:
      return InstallService(unit, args.unit_dir, ExecutablePath(), ProgramDir()) ? 0 : 1;
    case Action::kUninstall:
      return UninstallService(unit, args.unit_dir) ? 0 : 1;
    case Action::kRun:
    case Action::kCheckConfig:
      break;
  }
  return std::nullopt;
}

bool GiveDataToServiceUser(const TSvcUnit& unit, const std::string& program_dir, uid_t uid, gid_t gid) {
  bool ok = true;
  const std::string dir = WithoutTrailingSlash(program_dir);
  // The service creates its files here (settings rewritten through a
  // temporary file, first-start directories); the sticky bit keeps it from
  // renaming or deleting what it does not own: the programs.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: %s is no directory\n", unit.program, dir.c_str());
    return false;
  }
  if (chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
      chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXG | S_ISVTX) != 0) {
    std::fprintf(stderr, "%s: cannot let %s write in %s: %s\n", unit.program, kServiceUser, dir.c_str(),
                 std::strerror(errno));
    ok = false;
  }
  g_chown_uid = uid;
  g_chown_gid = gid;
  g_chown_program = unit.program;
  for (const std::string& name : unit.data_entries) {
    const std::string path = JoinPath(dir, name);
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0) {
      // A nested data directory whose parent came with the programs: the
      // service could not create it there itself.
      const size_t slash = name.rfind('/');
      struct stat parent {};
      if (slash == std::string::npos || stat(JoinPath(dir, name.substr(0, slash)).c_str(), &parent) != 0 ||
          !S_ISDIR(parent.st_mode) || mkdir(path.c_str(), 0750) != 0) {
        continue;
      }
    }
    g_chown_ok = true;
    nftw(path.c_str(), ChownEntry, 16, FTW_PHYS);
    ok = ok && g_chown_ok;
  }
  return ok;
}

bool InstallService(const TSvcUnit& unit, const std::string& unit_dir, const std::string& exe_path,
                    const std::string& program_dir) {
  if (!WritableInUnit(exe_path) || !WritableInUnit(program_dir) || exe_path.empty() ||
      exe_path[0] != '/') {
    std::fprintf(stderr, "%s: the program path cannot be written into a unit: %s\n", unit.program,
                 exe_path.c_str());
    return false;
  }
  std::vector<std::string> outside;
  if (unit.outside_dirs != nullptr) {
    for (const std::string& d : unit.outside_dirs(program_dir)) {
      if (!WritableInUnit(d)) {
        std::fprintf(stderr, "%s: a directory of the settings cannot be written into a unit: %s\n", unit.program,
                     d.c_str());
        return false;
      }
      if (!IsWithin(d, program_dir)) outside.push_back(d);
    }
  }
  // Another directory is a staging area (a package, a test): the account
  // and the ownership belong to the machine the unit lands on.
  if (IsSystemDir(unit_dir)) {
    if (geteuid() == 0) {
      auto user = EnsureServiceUser(unit);
      if (!user) return false;
      if (!GiveDataToServiceUser(unit, program_dir, user->first, user->second)) return false;
      std::printf("%s: %s may write in %s and owns the data there\n", unit.program, kServiceUser,
                  program_dir.c_str());
    } else {
      std::printf("%s: not root: create the system user %s and give it the data in %s by hand (README)\n",
                  unit.program, kServiceUser, program_dir.c_str());
    }
  }
  const std::string path = JoinPath(unit_dir, unit.unit_name);
  struct stat st;
  const bool existed = stat(path.c_str(), &st) == 0;
  if (!WriteUnitFile(path, ServiceUnitText(unit, exe_path, program_dir, outside))) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", unit.program, path.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("%s: %s %s (runs %s in %s as %s)\n", unit.program, existed ? "replaced" : "wrote", path.c_str(),
              exe_path.c_str(), program_dir.c_str(), kServiceUser);
  for (const std::string& d : outside) {
    // Never changed from here: a shared directory (/var/log) given away
    // would hurt other services.
    std::printf("%s: the settings name %s: give it to %s yourself (chown -R %s: DIR)\n", unit.program,
                d.c_str(), kServiceUser, kServiceUser);
  }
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
