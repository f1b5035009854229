// The service wrapper of KorvelSrv32: runs the server in the foreground
// under systemd (or a terminal) and installs or removes its systemd unit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// After a standard header: Asio decides how it allocates from the standard
// library's configuration macros, and every file must decide alike.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "core/u_svc_unit.h"

namespace korvel {

class TTarvoServer;
class TSimpleTimer;

inline constexpr char kServiceUnitName[] = "KorvelSvc.service";
// How the messaging server appears to systemd and on its command line.
extern const TSvcUnit kKorvelSvcUnit;

// The messaging server's forms of the shared unit operations.
inline std::string ServiceUnitText(const std::string& exe_path, const std::string& program_dir,
                                   const std::vector<std::string>& writable_dirs = {}) {
  return ServiceUnitText(kKorvelSvcUnit, exe_path, program_dir, writable_dirs);
}
inline std::string SvcUsage(const std::string& program) { return SvcUsage(kKorvelSvcUnit, program); }
inline bool InstallService(const std::string& unit_dir, const std::string& exe_path,
                           const std::string& program_dir) {
  return InstallService(kKorvelSvcUnit, unit_dir, exe_path, program_dir);
}
inline bool UninstallService(const std::string& unit_dir) { return UninstallService(kKorvelSvcUnit, unit_dir); }

// The service object: owns the server, creates it about a second after
// Start() so that a stop right after start never waits for the user base,
// logs and listeners, and frees it on Stop(). Lives on the thread that runs
// io; SIGTERM and SIGINT stop it.
class TKorvelSvc {
 public:
  TKorvelSvc(asio::io_context& io, std::string program_dir);
  ~TKorvelSvc();
  TKorvelSvc(const TKorvelSvc&) = delete;
  TKorvelSvc& operator=(const TKorvelSvc&) = delete;

  // Arms the start timer and the stop signals.
  void Start();
  // Frees the server (its destructor runs the whole shutdown) or cancels its
  // pending creation, and lets the io_context stop. Idempotent.
  void Stop();

  bool HasServer() const { return server_ != nullptr; }
  bool Stopped() const { return stopped_; }
  // 0 after a normal stop, 1 when the server could not be created.
  int ExitCode() const { return exit_code_; }

 private:
  void OnStartTimer();
  void WaitForDrain();

  // How long connections may take to receive their BYE at a stop.
  static constexpr std::chrono::milliseconds kDrainWait{2000};

  asio::io_context& io_;
  const std::string program_dir_;
  std::unique_ptr<TSimpleTimer> start_timer_;
  asio::signal_set signals_;
  std::unique_ptr<TTarvoServer> server_;
  asio::steady_timer drain_timer_;
  std::chrono::steady_clock::time_point drain_deadline_{};
  bool stopped_ = false;
  int exit_code_ = 0;
};

// Runs the server in the foreground until SIGTERM or SIGINT; the exit code.
int RunKorvelSvc(const std::string& program_dir);

}  // namespace korvel
