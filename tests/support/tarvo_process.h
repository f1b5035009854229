// Runs the command-line client `tarvo` for a test: as a child process with
// its own environment (no TARVO_* variables of the caller's), standard input
// from a string, and standard output and error captured. Every wait is
// bounded; a child still running at the end is killed (by its pid only).
//
//   TTarvoProcess listener;
//   listener.Start(tool, {"--account", "bob", "listen", "--seconds", "20"}, {"TARVO_PASSWORD=pw"});
//   listener.WaitForOutput("listening as bob");
//   ...
//   TTarvoRun r = TTarvoProcess::Run(tool, {"--account", "alice", "list"}, env);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct TTarvoRun {
  int exit = -1;    // exit status; -1 when it did not exit by itself in time
  std::string out;  // standard output
  std::string err;  // standard error
  std::string All() const { return out + err; }
};

class TTarvoProcess {
 public:
  TTarvoProcess() = default;
  ~TTarvoProcess();
  TTarvoProcess(const TTarvoProcess&) = delete;
  TTarvoProcess& operator=(const TTarvoProcess&) = delete;

  // env: "NAME=value" entries added to the environment. input is written to
  // the child's standard input, which is then closed.
  bool Start(const std::string& tool, const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::string_view input = {});
  // Reads output until text appears in standard output or error; false when
  // the time ran out or the child ended without printing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the end; kills the child when the time runs out.
  TTarvoRun Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a signal to the child (SIGTERM to end a listener).
  void Signal(int signo);
  std::string Output() const { return out_ + err_; }

  // Start, then Wait.
  static TTarvoRun Run(const std::string& tool, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::string_view input = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  // Reads what is available (waiting up to wait); false once both outputs ended.
  bool Pump(std::chrono::milliseconds wait);
  void Reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string input_;
  std::string out_;
  std::string err_;
  int exit_ = -1;
};

}  // namespace korvel
