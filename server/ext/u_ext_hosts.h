// The installed extensions and their host processes: which libraries the
// extension directory holds, and one KrvExt32 process per library, watched
// and reaped by the manager and stopped with the server. Only the
// processes started here are ever signalled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

inline constexpr char kExtDirName[] = "TarvoExt";
inline constexpr char kExtCfgDirName[] = "_ExtCfgs";
inline constexpr char kExtHostName[] = "KrvExt32";

// The library file names ("NAME.so") of ext_dir's subdirectories NAME that
// hold NAME/NAME.so, in directory order; "_ExtCfgs" in any letter case is
// never one.
std::vector<std::string> FindInstalledExtensions(const std::string& ext_dir);

// One started host (TExtension).
struct TExtHost {
  pid_t ProcessId = 0;
  std::string HostPath;
  std::string Library;
};

class TExtHosts {
 public:
  TExtHosts() = default;
  ~TExtHosts();  // stops what still runs
  TExtHosts(const TExtHosts&) = delete;
  TExtHosts& operator=(const TExtHosts&) = delete;

  // Starts host_path with the arguments library and port, in work_dir, with
  // no descriptor of this process but 0 (/dev/null), 1 and 2. False when
  // the process could not be started.
  bool Start(const std::string& host_path, const std::string& library, uint16_t port,
             const std::string& work_dir);

  // Reaps the hosts that ended and drops them; returns them (for a log line).
  std::vector<TExtHost> ReapEnded();
  // SIGTERM to every running host, a wait of at most grace_ms, SIGKILL to
  // what still runs; all of them reaped.
  void StopAll(int grace_ms);

  const std::vector<TExtHost>& Running() const { return hosts_; }
  std::vector<pid_t> Pids() const;
  size_t StartedCount() const { return started_; }

 private:
  std::vector<TExtHost> hosts_;
  size_t started_ = 0;
};

}  // namespace korvel
