// The service life of KrvFtSrv32: runs the relay server in the foreground
// under systemd (or a terminal) until SIGTERM or SIGINT.
#pragma once

#include <memory>
#include <string>

// After a standard header: Asio decides how it allocates from the standard
// library's configuration macros, and every file must decide alike.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "core/u_ft_marker.h"
#include "core/u_svc_unit.h"

namespace korvel {

class TTarvoFtServer;
class TSimpleTimer;

inline constexpr char kFtServiceUnitName[] = "KorvelSvcFT.service";
// How the file-transfer server appears to systemd and on its command line.
extern const TSvcUnit kKorvelSvcFTUnit;

// The environment variable that names another re-read marker than
// "/KorvelSrvFTReadINI" (tests run several servers side by side).
inline constexpr char kFtMarkerEnv[] = "KORVEL_FT_READ_MARKER";

// Owns the server: creates it at the first tick of a 1-second timer after
// Start() (so that the service reports itself started at once and the
// sockets open afterwards) and frees it on Stop().
class TKorvelSvcFT {
 public:
  TKorvelSvcFT(asio::io_context& io, std::string program_dir, std::string marker = kFtReadMarkerName);
  ~TKorvelSvcFT();
  TKorvelSvcFT(const TKorvelSvcFT&) = delete;
  TKorvelSvcFT& operator=(const TKorvelSvcFT&) = delete;

  // Arms the start timer and the stop signals.
  void Start();
  // Stops and frees the server, or cancels its creation; lets the
  // io_context end. Idempotent.
  void Stop();
  bool HasServer() const { return server_ != nullptr; }
  // 0 after a normal stop, 1 when the relay could not start.
  int ExitCode() const { return exit_code_; }

 private:
  void OnStartTimer();

  asio::io_context& io_;
  const std::string program_dir_;
  const std::string marker_;
  std::unique_ptr<TSimpleTimer> start_timer_;
  asio::signal_set signals_;
  std::unique_ptr<TTarvoFtServer> server_;
  bool stopped_ = false;
  int exit_code_ = 0;
};

// Runs the service until SIGTERM or SIGINT; the exit code.
int RunKorvelSvcFT(const std::string& program_dir, const std::string& marker);

}  // namespace korvel
