/*
 * Finds installed extension libraries and runs one host process per library with posix_spawn,
 * keeping each started process in hosts_. ReapEnded polls those processes without blocking and
 * drops the ones that ended. StopAll and the destructor end what is left, first with SIGTERM and
 * then with SIGKILL. Only pids recorded by Start are ever signalled or waited for.
 */
#include "server/ext/u_ext_hosts.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/u_tarvo_utils.h"

extern char** environ;

namespace korvel {

namespace {

bool IsFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file or directory counts.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SleepMs(long ms) {
  // Splits milliseconds into seconds and nanoseconds, for example 1500 into 1 s and 500000000 ns.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

std::vector<std::string> FindInstalledExtensions(const std::string& ext_dir) {
  std::vector<std::string> out;
  DIR* d = opendir(ext_dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The configuration directory is skipped by comparing both names lower-cased.
    if (name == "." || name == ".." || LowerCase(name) == LowerCase(kExtCfgDirName)) continue;
    const std::string sub = ext_dir + "/" + name;
    if (IsDir(sub) && IsFile(sub + "/" + name + ".so")) out.push_back(name + ".so");
  }
  closedir(d);
  return out;
}

TExtHosts::~TExtHosts() { StopAll(2000); }

bool TExtHosts::Start(const std::string& host_path, const std::string& library, uint16_t port,
                      const std::string& work_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The host gets none of the server's sockets or files, whatever flags
  // they were opened with; its signals start from their defaults.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The file actions run in order: descriptor 0 is reopened on /dev/null, every descriptor from 3
  // up is closed, and the working directory is changed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string port_text = std::to_string(port);
  // Copies give posix_spawn the non-const char pointers its argv needs.
  std::string arg0 = host_path, arg1 = library, arg2 = port_text;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, host_path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  hosts_.push_back(TExtHost{pid, host_path, library});
  ++started_;
  return true;
}

std::vector<TExtHost> TExtHosts::ReapEnded() {
  std::vector<TExtHost> ended;
  for (size_t i = 0; i < hosts_.size();) {
    int status = 0;
    const pid_t r = waitpid(hosts_[i].ProcessId, &status, WNOHANG);
    // ECHILD means the pid is no longer a child of this process, so the host is dropped as ended
    // too.
    if (r == hosts_[i].ProcessId || (r < 0 && errno == ECHILD)) {
      ended.push_back(hosts_[i]);
      // i is not advanced after erase, so the next host, now at i, is checked.
      hosts_.erase(hosts_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return ended;
}

void TExtHosts::StopAll(int grace_ms) {
  ReapEnded();
  if (hosts_.empty()) return;
  for (const TExtHost& h : hosts_) kill(h.ProcessId, SIGTERM);
  // Polls every 20 ms, about 100 times for a grace of 2000 ms, stopping early once every host is
  // reaped.
  for (int waited = 0; waited < grace_ms && !hosts_.empty(); waited += 20) {
    SleepMs(20);
    ReapEnded();
  }
  for (const TExtHost& h : hosts_) {
    kill(h.ProcessId, SIGKILL);
    // The blocking wait reaps each host killed here, so none is left unreaped before hosts_ is
    // cleared.
    waitpid(h.ProcessId, nullptr, 0);
  }
  hosts_.clear();
}

std::vector<pid_t> TExtHosts::Pids() const {
  std::vector<pid_t> out;
  for (const TExtHost& h : hosts_) out.push_back(h.ProcessId);
  return out;
}

}  // namespace korvel
