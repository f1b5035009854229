#include "ftserver/u_korvel_svc_ft.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/u_console_log.h"
#include "core/u_program_dir.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_timer.h"
#include "ftserver/u_tarvo_ftserver.h"

namespace korvel {
namespace {

// LogsDir as the settings give it (a relative one is taken from the program
// directory, the service's working directory).
std::vector<std::string> FtLogsDir(const std::string& program_dir) {
  TIniFile ini;
  ini.Load(JoinPath(program_dir, kFtIniName));
  const std::string d = ini.ReadString(kFtSection, "LogsDir", "");
  if (d.empty()) return {};
  return {d[0] == '/' ? d : JoinPath(program_dir, d)};
}

}  // namespace

const TSvcUnit kKorvelSvcFTUnit{
    .program = "KrvFtSrv32",
    .unit_name = kFtServiceUnitName,
    .description = "File transfer support service for instant messaging service",
    .what = "Without arguments the file-transfer relay server runs in the foreground\n"
            "until it receives SIGTERM or SIGINT. Its settings (\"KorvelFtc.ini\") and\n"
            "logs live beside the program.",
    .data_entries = {kFtIniName, "TarvoLogs"},
    .outside_dirs = FtLogsDir,
};

TKorvelSvcFT::TKorvelSvcFT(asio::io_context& io, std::string program_dir, std::string marker)
    : io_(io),
      program_dir_(std::move(program_dir)),
      marker_(std::move(marker)),
      start_timer_(std::make_unique<TSimpleTimer>(io)),
      signals_(io) {
  start_timer_->SetEnabled(false);
  start_timer_->SetInterval(1000);
  start_timer_->SetOnTimer([this](TSimpleTimer&) { OnStartTimer(); });
}

TKorvelSvcFT::~TKorvelSvcFT() {
  start_timer_.reset();
  server_.reset();
}

void TKorvelSvcFT::Start() {
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.async_wait([this](const std::error_code& ec, int) {
    if (!ec) Stop();
  });
  start_timer_->SetEnabled(true);
}

void TKorvelSvcFT::OnStartTimer() {
  start_timer_->SetEnabled(false);
  if (server_ || stopped_) return;
  // Every failure inside is a result, not an exception: the server runs,
  // possibly without listening or logging, as its settings allow.
  server_ = std::make_unique<TTarvoFtServer>(io_, program_dir_, marker_);
  if (!server_->StartError().empty()) {
    // Already reported; ending with an error before READY=1 lets systemd
    // restart the relay instead of keeping one that serves nobody.
    server_.reset();
    exit_code_ = 1;
    ConsoleLine("KrvFtSrv32", "not started");
    Stop();
    return;
  }
  std::printf("%s\n", server_->Describe().c_str());
  std::fflush(stdout);
  ConsoleLine("KrvFtSrv32", "started");
  sd_notify(0, "READY=1");
}

void TKorvelSvcFT::Stop() {
  if (stopped_) return;
  stopped_ = true;
  sd_notify(0, "STOPPING=1");
  start_timer_->SetEnabled(false);
  // The signals stay registered until the program ends, so a second SIGTERM
  // cannot kill it before the daily total is written.
  signals_.cancel();
  if (server_) {
    std::printf("KrvFtSrv32: stopping\n");
    std::fflush(stdout);
    server_->Stop();
    server_.reset();
  }
  io_.stop();
}

int RunKorvelSvcFT(const std::string& program_dir, const std::string& marker) {
  asio::io_context io(1);
  int exit_code = 0;
  {
    TKorvelSvcFT svc(io, program_dir, marker);
    svc.Start();
    std::printf("KrvFtSrv32: program directory %s\n", program_dir.c_str());
    std::fflush(stdout);
    io.run();
    exit_code = svc.ExitCode();
  }
  std::printf("KrvFtSrv32: stopped\n");
  ConsoleLine("KrvFtSrv32", exit_code == 0 ? "stopped" : "stopped with an error");
  return exit_code;
}

}  // namespace korvel
