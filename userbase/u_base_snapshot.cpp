#include "userbase/u_base_snapshot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvel {

namespace {

// The child's report channel, after the child moved it there.
constexpr int kReportFd = 3;

// Closes every descriptor from `from` up. The child must not keep the
// parent's sockets alive: a client the server hung up on would otherwise
// see no end of its connection until the save is over, and a listener
// could not be bound again meanwhile.
void CloseFrom(int from) {
  if (::close_range(static_cast<unsigned>(from), ~0u, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd) ::close(fd);
}

[[noreturn]] void RunChild(int report, pid_t parent, const TSnapshotProcess::TWork& work) {
  // A save that outlives a crashed server could race its restart.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(2);
  // The host's handlers (a stop request, say) mean nothing here: a stop of
  // the service ends the child like any process, and the parent saves in
  // its own stop path.
  static constexpr int kDefaults[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,
                                      SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE};
  sigset_t unblock;
  ::sigemptyset(&unblock);
  for (int sig : kDefaults) {
    ::signal(sig, SIG_DFL);
    ::sigaddset(&unblock, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  if (report != kReportFd && ::dup2(report, kReportFd) < 0) ::_exit(3);
  CloseFrom(kReportFd + 1);
  // The server's thread matters more than the copy's progress.
  if (::nice(10) < 0) {
    // Unchanged priority is fine.
  }
  const TSnapshotReport r = work();
  const char* p = reinterpret_cast<const char*>(&r);
  size_t left = sizeof r;
  while (left > 0) {
    const ssize_t n = ::write(kReportFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(r.ok != 0 ? 0 : 1);
}

}  // namespace

TSnapshotProcess::~TSnapshotProcess() {
  // Bounded like any wait for a child: a hung one is killed.
  if (Running()) Wait(std::chrono::minutes(10));
}

bool TSnapshotProcess::Start(const TWork& work) {
  if (Running()) {
    errno = EBUSY;
    return false;
  }
  int p[2];
  // Close-on-exec: a process the host spawns meanwhile must not hold the
  // write end, or the end of the child would never show.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    ::close(p[0]);
    ::close(p[1]);
    errno = saved;
    return false;
  }
  if (pid == 0) {
    ::close(p[0]);
    RunChild(p[1], parent, work);
  }
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  pid_ = pid;
  pipe_ = p[0];
  started_ = TClock::now();
  report_ = TSnapshotReport{};
  got_ = 0;
  return true;
}

bool TSnapshotProcess::Drain() {
  char* dst = reinterpret_cast<char*>(&report_);
  char extra[64];
  for (;;) {
    // Anything beyond the report is not expected; it is read and dropped.
    const bool full = got_ >= sizeof report_;
    const ssize_t n = full ? ::read(pipe_, extra, sizeof extra)
                           : ::read(pipe_, dst + got_, sizeof report_ - got_);
    if (n > 0) {
      if (!full) got_ += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a broken pipe ends it too
  }
}

TSnapshotReport TSnapshotProcess::Reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  TSnapshotReport out;
  if (got_ == sizeof report_) {
    out = report_;
  } else {
    out.step = TSnapshotReport::kDied;
    // When the host reaps children itself (r < 0), the status is unknown.
    out.error = (r == pid_ && WIFSIGNALED(status)) ? WTERMSIG(status) : 0;
  }
  ::close(pipe_);
  pipe_ = -1;
  pid_ = -1;
  return out;
}

bool TSnapshotProcess::Poll(TSnapshotReport& out) {
  if (!Running() || !Drain()) return false;
  out = Reap();
  return true;
}

TSnapshotReport TSnapshotProcess::Wait(std::chrono::milliseconds limit) {
  if (!Running()) return TSnapshotReport{};
  const auto deadline = TClock::now() + limit;
  while (!Drain()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return Kill();
    pollfd p{pipe_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
  return Reap();
}

TSnapshotReport TSnapshotProcess::Kill() {
  if (!Running()) return TSnapshotReport{};
  ::kill(pid_, SIGKILL);
  got_ = 0;  // whatever it said, it did not finish
  return Reap();
}

}  // namespace korvel
