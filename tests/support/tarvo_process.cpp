/*
 * Spawns a child with posix_spawn and puts its standard input, output and error on three pipes,
 * all driven from one thread. Pump polls whichever ends are still open, feeds pending input
 * without blocking and appends output to two buffers. WaitForOutput and Wait loop on Pump against
 * a steady-clock deadline. Reap collects the exit status, and Wait or the destructor kills a child
 * that is still running. A closed end is set to -1, which is how Pump knows what to poll.
 */
#include "tests/support/tarvo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace korvel {

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Milliseconds left for poll, clamped at 0, so a passed deadline polls without waiting.
int RemainingMs(TClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - TClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TTarvoProcess::~TTarvoProcess() {
  if (pid_ > 0) {
    // SIGKILL followed by a blocking waitpid, so the child is collected before the object goes.
    kill(pid_, SIGKILL);
    Reap(true);
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(in_fd_);
}

bool TTarvoProcess::Start(const std::string& tool, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::string_view input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // The caller's own keys and passwords must not leak into a test.
    if (std::strncmp(*e, "TARVO_", 6) != 0 && std::strncmp(*e, "KORVEL_ADMIN_KEY=", 17) != 0 &&
        std::strncmp(*e, "KORVEL_NEW_PASSWORD=", 20) != 0) {
      env_strings.emplace_back(*e);
    }
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{tool};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with an empty signal mask, so a signal blocked in the test program, such as
  // the SIGTERM sent by Signal, still reaches it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, tool.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends so that each output pipe reports end of file once the child
  // closes its copy. Without this, Pump would never read 0 and never stop.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    CloseFd(in_fd_);
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    return false;
  }
  // With a non-blocking input end, a write larger than the pipe can take returns a partial count
  // instead of stalling the loop that must also drain output.
  fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  input_ = std::string(input);
  if (input_.empty()) CloseFd(in_fd_);
  return true;
}

bool TTarvoProcess::Pump(milliseconds wait) {
  pollfd fds[3];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
  if (n == 0) return false;
  // A timeout or a failed poll counts as "still going"; the caller's deadline bounds the loop.
  if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == in_fd_) {
      // Writes as much of the remaining input as the pipe takes; the rest stays in input_ for the
      // next round.
      const ssize_t w = write(in_fd_, input_.data(), input_.size());
      if (w > 0) input_.erase(0, static_cast<size_t>(w));
      // Closing after the last byte gives the child end of file. A hard write error, such as a
      // child that exited, also closes this end.
      if (input_.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) CloseFd(in_fd_);
      continue;
    }
    char buf[4096];
    const ssize_t r = read(fds[i].fd, buf, sizeof buf);
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    if (r > 0) {
      sink.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      CloseFd(fds[i].fd == out_fd_ ? out_fd_ : err_fd_);
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool TTarvoProcess::WaitForOutput(std::string_view text, milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  while (true) {
    if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    if (TClock::now() >= deadline) return false;
    if (!Pump(milliseconds(std::min(100, RemainingMs(deadline))))) {
      // Both outputs have ended, and the final read may have brought the text, so it is checked
      // once more.
      return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    }
  }
}

void TTarvoProcess::Reap(bool block) {
  if (pid_ <= 0) return;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, leaving pid_ set.
  const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
}

TTarvoRun TTarvoProcess::Wait(milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  // Drains output until both streams end or the time runs out. The child may still be running
  // after its outputs close.
  while (TClock::now() < deadline && Pump(milliseconds(std::min(100, RemainingMs(deadline))))) {
  }
  while (pid_ > 0 && TClock::now() < deadline) {
    Reap(false);
    if (pid_ > 0) std::this_thread::sleep_for(milliseconds(20));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(true);
    // A killed child reports -1, whatever Reap stored.
    exit_ = -1;
  }
  // Whatever is left in the pipes after the end.
  for (int i = 0; i < 50 && Pump(milliseconds(0)); ++i) {
  }
  CloseFd(in_fd_);
  return TTarvoRun{exit_, out_, err_};
}

void TTarvoProcess::Signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

TTarvoRun TTarvoProcess::Run(const std::string& tool, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, std::string_view input, milliseconds timeout) {
  TTarvoProcess p;
  if (!p.Start(tool, args, env, input)) return TTarvoRun{-1, "", "cannot start " + tool};
  return p.Wait(timeout);
}

}  // namespace korvel
