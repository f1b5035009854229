#include "server/u_korvel_svc.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/u_console_log.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_timer.h"
#include "server/u_tarvo_server.h"

namespace korvel {

TKorvelSvc::TKorvelSvc(asio::io_context& io, std::string program_dir)
    : io_(io),
      program_dir_(std::move(program_dir)),
      start_timer_(std::make_unique<TSimpleTimer>(io)),
      signals_(io),
      drain_timer_(io) {
  // Created disabled; Start() arms it.
  start_timer_->SetEnabled(false);
  start_timer_->SetInterval(1000);
  start_timer_->SetOnTimer([this](TSimpleTimer&) { OnStartTimer(); });
}

TKorvelSvc::~TKorvelSvc() {
  start_timer_.reset();
  server_.reset();
}

void TKorvelSvc::Start() {
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.async_wait([this](const std::error_code& ec, int) {
    if (!ec) Stop();
  });
  start_timer_->SetEnabled(true);
}

void TKorvelSvc::OnStartTimer() {
  start_timer_->SetEnabled(false);
  if (server_ || stopped_) return;
  // The timer would swallow a failure and leave a process that serves
  // nothing; ending with an error lets systemd restart it.
  bool failed = true;
  try {
    server_ = std::make_unique<TTarvoServer>(io_, program_dir_);
    failed = false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KorvelSrv32: the server could not start: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "KorvelSrv32: the server could not start\n");
  }
  if (!failed && !server_->StartError().empty()) {
    // Already reported; a server that cannot keep data or serves nobody
    // ends with an error before it is announced ready, so systemd restarts it.
    server_.reset();
    failed = true;
  }
  if (failed) {
    exit_code_ = 1;
    ConsoleLine("KorvelSrv32", "not started");
    Stop();
    return;
  }
  const std::string banner = server_->Describe();
  std::printf("%s%s", banner.c_str(), !banner.empty() && banner.back() != '\n' ? "\n" : "");
  std::fflush(stdout);
  ConsoleLine("KorvelSrv32", std::string("started, version ") + kServerVersionText);
  sd_notify(0, "READY=1");
}

void TKorvelSvc::Stop() {
  if (stopped_) return;
  stopped_ = true;
  sd_notify(0, "STOPPING=1");
  start_timer_->SetEnabled(false);
  // The signals stay registered (only the wait ends) until the program
  // ends, so a second SIGTERM during shutdown cannot kill it before the data
  // is saved.
  signals_.cancel();
  if (!server_) {
    io_.stop();
    return;
  }
  std::printf("KorvelSrv32: stopping\n");
  std::fflush(stdout);
  // Every connection gets its BYE first; the loop keeps running a moment so
  // the BYEs leave before the sockets close and the server is freed.
  server_->Shutdown();
  drain_deadline_ = std::chrono::steady_clock::now() + kDrainWait;
  WaitForDrain();
}

void TKorvelSvc::WaitForDrain() {
  if (server_->ConnectionsClosed() || std::chrono::steady_clock::now() >= drain_deadline_) {
    server_.reset();
    io_.stop();
    return;
  }
  drain_timer_.expires_after(std::chrono::milliseconds(20));
  drain_timer_.async_wait([this](const std::error_code& ec) {
    if (!ec) WaitForDrain();
  });
}

int RunKorvelSvc(const std::string& program_dir) {
  asio::io_context io(1);
  int exit_code;
  {
    TKorvelSvc svc(io, program_dir);
    svc.Start();
    std::printf("KorvelSrv32: program directory %s\n", program_dir.c_str());
    std::fflush(stdout);
    io.run();
    // Let the connections the shutdown closed finish their aborted waits,
    // but never let a forgotten wait hold the exit.
    io.restart();
    io.run_for(std::chrono::seconds(2));
    exit_code = svc.ExitCode();
  }
  std::printf("KorvelSrv32: stopped\n");
  ConsoleLine("KorvelSrv32", exit_code == 0 ? "stopped" : "stopped with an error");
  return exit_code;
}

}  // namespace korvel
