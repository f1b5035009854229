// The service wrapper: its systemd unit, its command line, and the real
// program's install, uninstall and early stop.
#include "server/u_korvel_svc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/u_tarvo_const.h"

// Declared here so posix_spawnp can pass the test's own environment to each child.
extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns a fresh directory under the system temp path and removes it with all its contents when
// destroyed; path() is empty if mkdtemp failed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvel-svc-") {
    // mkdtemp needs a template ending in XXXXXX and rewrites those characters in place, which is
    // why the buffer of tmpl is passed.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    // Skipped when creation failed, so an empty path never reaches remove_all.
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads in binary mode so that a written unit is compared byte for byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A started child whose standard output and error come through one pipe.
class Child {
 public:
  // False when the program could not be started (errno-style code in err).
  bool Start(const std::vector<std::string>& args, int* err = nullptr) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of every spawned program; the dup2 copies on
    // descriptors 1 and 2 lose that flag, so only they reach the child.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and error share one write end, so output() holds both streams in the order the child
    // wrote them.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // posix_spawnp wants mutable char pointers, so the const arguments are copied first and their
    // buffers used.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The p variant searches PATH, which lets tests name systemd-analyze without a directory;
    // failure comes back as the return code, not in errno.
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end: otherwise the read end never reaches end-of-file and
    // ReadSome would only stop at the deadline.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      if (err) *err = rc;
      return false;
    }
    out_fd_ = fds[0];
    return true;
  }

  // Kills and reaps any child that Wait did not collect, so a failed assertion leaves no running
  // program or zombie behind.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }

  // Reads output until it contains text or the child closes its output; the
  // bound only keeps a broken program from hanging the test.
  bool ReadUntil(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // The search covers all output gathered so far, so text split across two reads is still found.
    while (output_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Meant for use between Start and Wait, while pid_ still names the running child.
  void Signal(int sig) { kill(pid_, sig); }

  // The wait status, after reading all output; -1 if the child did not end.
  int Wait() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Drains output to end-of-file first, so the child never blocks on a full pipe while the test
    // waits for it to exit.
    while (ReadSome(deadline)) {
    }
    int status = 0;
    // Polls with WNOHANG every 10 ms instead of blocking in waitpid, so the same 60-second
    // deadline also bounds the wait.
    while (Clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Cleared so the destructor neither kills nor waits for a child that has already been
        // reaped.
        pid_ = -1;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  // One poll and at most one read; false at the deadline, on poll timeout or error, and at
  // end-of-file, after which the descriptor is closed and later calls return false at once.
  bool ReadSome(Clock::time_point deadline) {
    if (out_fd_ < 0) return false;
    // The time left becomes poll's timeout: with 1500 ms to the deadline, poll waits at most 1500
    // ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    // Zero means every write end is closed, so the child and any program holding its output are
    // done.
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
};

struct RunResult {
  int status = -1;  // wait status, -1 when it could not run or did not end
  std::string output;
};

// Start, drain and reap in one call; status stays -1 when the program could not be started.
RunResult RunProgram(const std::vector<std::string>& args) {
  Child child;
  RunResult r;
  if (!child.Start(args)) return r;
  r.status = child.Wait();
  r.output = child.output();
  return r;
}

// -1 is tested first because it marks a child that never ran or never ended; a child killed by a
// signal is not a normal exit and gives false.
bool ExitedWith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A copy of the build's bin/ in a fresh directory, as an installation.
class ProgramCopy {
 public:
  // The whole directory of the built server is copied into a named subdirectory of a fresh temp
  // directory, so tests can install, delete or chown files without touching the build. dir_ ends
  // in a slash so exe() and callers can append names directly.
  explicit ProgramCopy(const std::string& subdir) {
    dir_ = tmp_.path() + "/" + subdir + "/";
    const fs::path bin = fs::path(KORVEL_SERVER_EXE).parent_path();
    fs::create_directories(dir_);
    // Because dir_ already exists, the recursive copy puts bin's contents inside it rather than a
    // bin directory.
    fs::copy(bin, dir_, fs::copy_options::recursive);
  }
  const std::string& dir() const { return dir_; }
  std::string exe() const { return dir_ + fs::path(KORVEL_SERVER_EXE).filename().string(); }

 private:
  // Declared before dir_, so the temp directory exists when the constructor builds dir_ from it,
  // and it removes the copy when the object goes.
  TempDir tmp_;
  std::string dir_;
};

// Immediate children only, by name; a set makes the comparisons independent of directory order.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// With no extra writable paths, the program directory is the only ReadWritePaths entry, and its
// trailing slash is dropped in both WorkingDirectory and ReadWritePaths.
TEST(KorvelSvcUnit, ExactText) {
  EXPECT_EQ(ServiceUnitText("/opt/korvel/KorvelSrv32", "/opt/korvel/"),
            "[Unit]\n"
            "Description=Instant messaging service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/korvel/KorvelSrv32\n"
            "WorkingDirectory=/opt/korvel\n"
            "Restart=on-failure\n"
            "User=korvel\n"
            "Group=korvel\n"
            "UMask=0027\n"
            "# Domain logins (WinDomainAuth) through pam_unix need its setgid helper,\n"
            "# which this sandbox stops: see the README (running as a service).\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=/opt/korvel\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "PrivateMounts=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=\n"
            "AmbientCapabilities=\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "RemoveIPC=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged @resources\n"
            "SystemCallErrorNumber=EPERM\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The service must be able to write its directory and those its settings
// name elsewhere; a home directory cannot be hidden when one of them is
// inside it.
TEST(KorvelSvcUnit, WritablePathsAndHomes) {
  // Extra writable paths get systemd's "-" prefix, which lets a missing path be ignored. A path
  // with a space is quoted, with the prefix inside the quotes. A program or data path under /home
  // or /root turns ProtectHome to read-only, while /homework is not inside /home and keeps
  // ProtectHome=yes.
  struct {
    const char* exe;
    const char* dir;
    std::vector<std::string> writable;
    std::vector<std::string> lines;
  } cases[] = {
      {"/opt/k/K", "/opt/k/", {"/var/lib/korvel/", "/var/log/k v"},
       {"ReadWritePaths=/opt/k", "ReadWritePaths=-/var/lib/korvel", "ReadWritePaths=\"-/var/log/k v\"",
        "ProtectHome=yes"}},
      {"/home/ann/k/K", "/home/ann/k/", {}, {"ReadWritePaths=/home/ann/k", "ProtectHome=read-only"}},
      {"/root/k/K", "/root/k", {}, {"ProtectHome=read-only"}},
      {"/opt/k/K", "/opt/k/", {"/home/ann/db"}, {"ReadWritePaths=-/home/ann/db", "ProtectHome=read-only"}},
      {"/opt/k/K", "/opt/k/", {"/homework/db"}, {"ProtectHome=yes", "PrivateTmp=yes"}},
  };
  for (const auto& c : cases) {
    const std::string text = ServiceUnitText(c.exe, c.dir, c.writable);
    for (const std::string& line : c.lines) {
      // The newlines on both sides make each expectation match a whole line, so "ProtectHome=yes"
      // cannot match part of a longer line.
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
  }
  // A private /tmp would hide a program or data directory inside the real one.
  for (const auto& [dir, writable] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/tmp/k/", {}}, {"/var/tmp/k/", {}}, {"/opt/k/", {"/tmp/db"}}}) {
    const std::string text = ServiceUnitText(dir + "K", dir, writable);
    EXPECT_EQ(text.find("PrivateTmp"), std::string::npos) << text;
  }
}

TEST(KorvelSvcUnit, PathsSurviveSystemdParsing) {
  // Spaces force quoting in ExecStart and ReadWritePaths, but WorkingDirectory stays unquoted. %
  // is doubled because systemd treats it as a specifier. Inside quotes, a quote and a backslash
  // are escaped with a backslash. $ passes unchanged, and "/" keeps its slash.
  struct {
    const char* exe;
    const char* dir;
    const char* exec_line;
    const char* dir_line;
    const char* rw_line;
  } cases[] = {
      {"/a b/K", "/a b/", "ExecStart=\"/a b/K\"", "WorkingDirectory=/a b", "ReadWritePaths=\"/a b\""},
      {"/x%n/K", "/x%n/", "ExecStart=/x%%n/K", "WorkingDirectory=/x%%n", "ReadWritePaths=/x%%n"},
      {"/q\"\\/K", "/q\"\\/", "ExecStart=\"/q\\\"\\\\/K\"", "WorkingDirectory=/q\"\\",
       "ReadWritePaths=\"/q\\\"\\\\\""},
      {"/d$HOME/K", "/d$HOME/", "ExecStart=/d$HOME/K", "WorkingDirectory=/d$HOME", "ReadWritePaths=/d$HOME"},
      {"/K", "/", "ExecStart=/K", "WorkingDirectory=/", "ReadWritePaths=/"},
  };
  for (const auto& c : cases) {
    const std::string text = ServiceUnitText(c.exe, c.dir);
    EXPECT_NE(text.find(std::string("\n") + c.exec_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\n") + c.dir_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\n") + c.rw_line + "\n"), std::string::npos) << text;
  }
}

TEST(KorvelSvcArgs, Parses) {
  using A = TSvcArgs::TAction;
  // For invalid cases, unit_dir holds an expected part of the error message; the empty one for
  // --install=1 matches any message, so that case only requires a failure with some text.
  struct {
    std::vector<std::string> args;
    bool valid;
    A action;
    std::string unit_dir;  // or, when not valid, a part of the reason
  } cases[] = {
      {{}, true, A::kRun, kSystemUnitDir},
      {{"--install"}, true, A::kInstall, kSystemUnitDir},
      {{"--uninstall"}, true, A::kUninstall, kSystemUnitDir},
      {{"--install", "--unit-dir", "/tmp/u"}, true, A::kInstall, "/tmp/u"},
      {{"--unit-dir", "/tmp/u", "--uninstall"}, true, A::kUninstall, "/tmp/u"},
      {{"--install", "--unit-dir=/tmp/u"}, true, A::kInstall, "/tmp/u"},
      {{"--help"}, true, A::kHelp, kSystemUnitDir},
      {{"-h"}, true, A::kHelp, kSystemUnitDir},
      {{"--version"}, true, A::kVersion, kSystemUnitDir},
      {{"--check-config"}, true, A::kCheckConfig, kSystemUnitDir},
      {{"--bogus"}, false, A::kRun, "unknown option --bogus"},
      {{"--install", "--bogus=1"}, false, A::kRun, "unknown option --bogus=1"},
      {{"-x"}, false, A::kRun, "unknown option -x"},
      {{"install"}, false, A::kRun, "unexpected argument install"},
      {{"--install", "--uninstall"}, false, A::kRun, "cannot go together"},
      {{"--check-config", "--version"}, false, A::kRun, "cannot go together"},
      {{"--install", "--install"}, false, A::kRun, "twice"},
      {{"--install=1"}, false, A::kRun, ""},
      {{"--install", "--unit-dir"}, false, A::kRun, "--unit-dir"},
      {{"--install", "--unit-dir", ""}, false, A::kRun, "--unit-dir"},
      {{"--install", "--unit-dir", "/a", "--unit-dir", "/b"}, false, A::kRun, "twice"},
      {{"--unit-dir", "/tmp/u"}, false, A::kRun, "--unit-dir goes only with"},
      {{"--check-config", "--unit-dir", "/tmp/u"}, false, A::kRun, "--unit-dir goes only with"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The arguments joined with spaces name the failing case in each message.
    for (const auto& a : c.args) joined += a + " ";
    std::string error;
    auto parsed = ParseSvcArgs(c.args, &error);
    // Each action may be given only once and never with another action; --unit-dir needs a
    // non-empty value, may appear once, and only goes with --install or --uninstall.
    ASSERT_EQ(parsed.has_value(), c.valid) << joined;
    if (!parsed) {
      EXPECT_FALSE(error.empty()) << joined;
      EXPECT_NE(error.find(c.unit_dir), std::string::npos) << joined << ": " << error;
      continue;
    }
    EXPECT_EQ(parsed->action, c.action) << joined;
    EXPECT_EQ(parsed->unit_dir, c.unit_dir) << joined;
  }
}

TEST(KorvelSvcProgram, CommandLine) {
  ProgramCopy copy("prog");
  RunResult help = RunProgram({copy.exe(), "--help"});
  EXPECT_TRUE(ExitedWith(help.status, 0));
  EXPECT_NE(help.output.find("--install"), std::string::npos) << help.output;

  RunResult bad = RunProgram({copy.exe(), "--bogus"});
  // An unknown option exits with status 2 and prints exactly these two lines, the second pointing
  // to --help.
  EXPECT_TRUE(ExitedWith(bad.status, 2));
  EXPECT_EQ(bad.output, "KorvelSrv32: unknown option --bogus\nTry 'KorvelSrv32 --help'.\n");

  RunResult version = RunProgram({copy.exe(), "--version"});
  EXPECT_TRUE(ExitedWith(version.status, 0));
  EXPECT_EQ(version.output, std::string("KorvelSrv32 ") + kServerVersionText + "\n");
  // None of the three runs may leave a file in the program directory: the copy still matches the
  // build's bin.
  EXPECT_EQ(Entries(copy.dir()), Entries(fs::path(KORVEL_SERVER_EXE).parent_path().string()));
}

// A directory name that needs quoting and escaping in the unit.
TEST(KorvelSvcProgram, InstallAndUninstall) {
  // The space, % and $ in the directory name put the unit quoting through a real install.
  ProgramCopy copy("korvel 1%n$x");
  TempDir units("korvel-units-");
  const std::string unit = units.path() + "/" + kServiceUnitName;

  RunResult first = RunProgram({copy.exe(), "--install", "--unit-dir", units.path()});
  ASSERT_TRUE(ExitedWith(first.status, 0)) << first.output;
  EXPECT_NE(first.output.find(unit), std::string::npos) << first.output;
  EXPECT_EQ(ReadFile(unit), ServiceUnitText(copy.exe(), copy.dir()));
  // Masking with perms::all drops the special bits, leaving 0644: only the owner may write the
  // unit.
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // A second install succeeds and replaces the unit, so the directory still holds that one file.
  RunResult again = RunProgram({copy.exe(), "--install", "--unit-dir", units.path()});
  EXPECT_TRUE(ExitedWith(again.status, 0)) << again.output;
  EXPECT_EQ(Entries(units.path()), std::set<std::string>{kServiceUnitName});

  // What "systemctl enable" would have made goes with the unit.
  const std::string wants_dir = units.path() + "/multi-user.target.wants";
  fs::create_directories(wants_dir);
  // The link is made the way an enable would make it, so uninstall is checked for removing it too.
  fs::create_symlink(unit, wants_dir + "/" + kServiceUnitName);

  RunResult removed = RunProgram({copy.exe(), "--uninstall", "--unit-dir", units.path()});
  EXPECT_TRUE(ExitedWith(removed.status, 0)) << removed.output;
  EXPECT_NE(removed.output.find(unit), std::string::npos) << removed.output;
  EXPECT_FALSE(fs::exists(unit));
  // The link is removed but the wants directory itself stays, empty.
  EXPECT_TRUE(fs::is_empty(wants_dir));

  RunResult absent = RunProgram({copy.exe(), "--uninstall", "--unit-dir", units.path()});
  // Uninstalling when no unit is present is a failure with a message, not a silent success.
  EXPECT_FALSE(ExitedWith(absent.status, 0)) << absent.output;
  EXPECT_NE(absent.output.find("not installed"), std::string::npos) << absent.output;

  // A missing unit directory is not created: install fails and the only entry left is the wants
  // directory from above.
  RunResult nodir = RunProgram({copy.exe(), "--install", "--unit-dir", units.path() + "/missing"});
  EXPECT_FALSE(ExitedWith(nodir.status, 0)) << nodir.output;
  EXPECT_TRUE(Entries(units.path()) == std::set<std::string>{"multi-user.target.wants"});
}

TEST(KorvelSvcProgram, WrittenUnitPassesSystemdAnalyze) {
  ProgramCopy copy("korvel 2%n$x");
  TempDir units("korvel-units-");
  // A unit known to be sound tells whether systemd-analyze can run here.
  const std::string control = units.path() + "/korvel-control.service";
  // A minimal unit that should pass tells apart a bad written unit from a host where
  // systemd-analyze cannot work, for example without systemd, so the test skips rather than fails
  // there.
  std::ofstream(control) << "[Service]\nType=simple\nExecStart=/bin/true\n";
  int err = 0;
  Child probe;
  if (!probe.Start({"systemd-analyze", "verify", control}, &err)) {
    GTEST_SKIP() << "systemd-analyze is not available";
  }
  // Start was already done on probe, so its wait status and output are collected directly instead
  // of through RunProgram.
  RunResult ctl{probe.Wait(), probe.output()};
  if (!ExitedWith(ctl.status, 0)) GTEST_SKIP() << "systemd-analyze cannot run here: " << ctl.output;
  fs::remove(control);

  RunResult install = RunProgram({copy.exe(), "--install", "--unit-dir", units.path()});
  ASSERT_TRUE(ExitedWith(install.status, 0)) << install.output;
  const std::string unit = units.path() + "/" + kServiceUnitName;
  RunResult verify = RunProgram({"systemd-analyze", "verify", unit});
  EXPECT_TRUE(ExitedWith(verify.status, 0)) << verify.output;
  // Even with exit status 0, any message naming the unit counts as a complaint about it.
  EXPECT_EQ(verify.output.find(kServiceUnitName), std::string::npos) << verify.output;

  // The check does look at ExecStart: a unit whose program is gone fails.
  fs::remove(copy.exe());
  RunResult gone = RunProgram({"systemd-analyze", "verify", unit});
  EXPECT_FALSE(ExitedWith(gone.status, 0)) << gone.output;
}

// The sandbox is part of the unit's job: losing a piece of it must show.
// The bound sits just above today's exposure (systemd-analyze's 0 to 100).
TEST(KorvelSvcProgram, WrittenUnitIsSandboxed) {
  TempDir units("korvel-units-");
  const std::string control = units.path() + "/korvel-control.service";
  std::ofstream(control) << "[Service]\nType=simple\nExecStart=/bin/true\n";
  Child probe;
  // --offline=yes analyses the unit file alone without a running systemd.
  if (!probe.Start({"systemd-analyze", "security", "--offline=yes", control})) {
    GTEST_SKIP() << "systemd-analyze is not available";
  }
  RunResult ctl{probe.Wait(), probe.output()};
  if (!ExitedWith(ctl.status, 0)) GTEST_SKIP() << "no offline security analysis here: " << ctl.output;
  fs::remove(control);

  ProgramCopy copy("prog");
  RunResult install = RunProgram({copy.exe(), "--install", "--unit-dir", units.path()});
  ASSERT_TRUE(ExitedWith(install.status, 0)) << install.output;
  const std::string unit = units.path() + "/" + kServiceUnitName;
  // With --threshold=20, systemd-analyze exits non-zero when the unit's overall exposure score is
  // above 20.
  RunResult good = RunProgram({"systemd-analyze", "security", "--offline=yes", "--threshold=20", unit});
  EXPECT_TRUE(ExitedWith(good.status, 0)) << good.output;

  // The same check fails a unit without its sandbox.
  std::ofstream(unit, std::ios::trunc) << "[Service]\nType=notify\nExecStart=" << copy.exe() << "\n";
  RunResult bare = RunProgram({"systemd-analyze", "security", "--offline=yes", "--threshold=20", unit});
  EXPECT_FALSE(ExitedWith(bare.status, 0)) << bare.output;
}

// What the service writes becomes the service user's; the programs stay
// their owner's, and a link is changed itself, never what it points to.
TEST(KorvelSvcInstall, GivesOnlyTheDataToTheServiceUser) {
  // chown to another user needs root, so other users skip the test.
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir outside("korvel-outside-");
  ProgramCopy copy("prog");
  const std::string d = copy.dir();
  const uid_t uid = 65534;  // nobody
  const gid_t gid = 65534;
  // Builds the data a server would have: settings, a database tree with a nested file, the SSL
  // directory, and a link from the data to a file outside the installation.
  std::ofstream(d + "KorvelSrv.ini") << "[Server]\n";
  fs::create_directories(d + "TarvoDB/Avatars");
  std::ofstream(d + "TarvoDB/tarvo_users.tvb") << "x";
  std::ofstream(d + "TarvoDB/Avatars/a.png") << "x";
  fs::create_directories(d + "TarvoSsl");
  const std::string foreign = outside.path() + "/foreign";
  std::ofstream(foreign) << "x";
  fs::create_symlink(foreign, d + "TarvoDB/link");
  // The program directory's owner is recorded to show it does not change.
  struct stat before {};
  ASSERT_EQ(stat(d.c_str(), &before), 0);

  ASSERT_TRUE(GiveDataToServiceUser(kKorvelSvcUnit, d, uid, gid));

  auto owner = [](const std::string& path) {
    struct stat st {};
    // lstat reads the link's own owner, not its target's, which the check on foreign needs.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_uid, st.st_gid);
  };
  const auto service = std::make_pair(uid, gid);
  // TarvoSsl/Certif was never created here, so it has to be made by GiveDataToServiceUser and
  // given to the service user, while TarvoSsl itself stays root's and no TarvoExt appears.
  for (const char* data : {"KorvelSrv.ini", "TarvoDB", "TarvoDB/tarvo_users.tvb", "TarvoDB/Avatars",
                           "TarvoDB/Avatars/a.png", "TarvoDB/link", "TarvoSsl/Certif"}) {
    EXPECT_EQ(owner(d + data), service) << data;
  }
  // The link's target outside the installation keeps the owner it was created with, root.
  EXPECT_EQ(owner(foreign), std::make_pair(uid_t{0}, gid_t{0}));
  EXPECT_EQ(owner(copy.exe()).first, uid_t{0});
  EXPECT_EQ(owner(d + "KrvBase32.so").first, uid_t{0});
  EXPECT_EQ(owner(d + "TarvoSsl").first, uid_t{0});
  EXPECT_FALSE(fs::exists(d + "TarvoExt"));

  struct stat after {};
  ASSERT_EQ(stat(d.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // Only the group goes to the service: with group rwx the service can create files here, and the
  // sticky bit then stops it from removing or renaming entries it does not own, such as the
  // programs.
  EXPECT_EQ(after.st_gid, gid);
  EXPECT_EQ(after.st_mode & (S_ISVTX | S_IRWXG), static_cast<mode_t>(S_ISVTX | S_IRWXG));
}

// A stop within the first second ends the program cleanly before the server
// exists: nothing is created beside it.
TEST(KorvelSvcProgram, StopBeforeServerStartExitsCleanly) {
  // Both stop signals must give the same clean exit.
  for (int sig : {SIGTERM, SIGINT}) {
    // A fresh copy each round, so nothing left by the first signal can affect the second.
    ProgramCopy copy("prog");
    const std::set<std::string> before = Entries(copy.dir());
    Child child;
    ASSERT_TRUE(child.Start({copy.exe()}));
    // The line comes after the signal handlers are in place, so the signal
    // cannot kill the program; sending it at once keeps well inside the
    // second.
    ASSERT_TRUE(child.ReadUntil("program directory")) << child.output();
    child.Signal(sig);
    // Wait drains all output first, so the output in the message is complete if the exit was not
    // clean.
    const int status = child.Wait();
    EXPECT_TRUE(ExitedWith(status, 0)) << "signal " << sig << ": " << child.output();
    EXPECT_FALSE(fs::exists(copy.dir() + "TarvoDB"));
    // Comparing the full listing catches any file, not only TarvoDB, created before the stop.
    EXPECT_EQ(Entries(copy.dir()), before);
  }
}

}  // namespace
}  // namespace korvel
