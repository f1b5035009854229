// The background table save: a forked child writes the tables from its
// copy-on-write image of the parent's memory while the parent goes on at
// once, as in-memory databases do. The child reports through a pipe and
// _exit()s; the parent collects the report later without blocking.
//
// The host has other threads (a log writer, the journal flusher), so the
// child may only do what is safe after fork in a multithreaded process:
// malloc (glibc resets its locks in the child), system calls, and code
// that takes no lock another thread could have held. It never returns into
// the caller, never runs atexit handlers or flushes the parent's stdio
// buffers, and dies with its parent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace korvel {

// What the child tells the parent. Plain bytes through a pipe, well under
// PIPE_BUF, so it arrives whole or not at all.
struct TSnapshotReport {
  uint32_t ok = 0;    // 1: the work succeeded
  int32_t error = 0;  // errno of the failed step; the signal when kDied
  int32_t step = 0;   // what failed: the work's own numbers, or kDied
  uint32_t pad = 0;
  uint64_t value = 0;                      // a result of the work
  static constexpr int32_t kDied = -1;     // ended without a report (error: its signal, or 0)
  static constexpr int32_t kNoChild = -2;  // could not be started (error: errno)
};

class TSnapshotProcess {
 public:
  using TClock = std::chrono::steady_clock;
  using TWork = std::function<TSnapshotReport()>;

  TSnapshotProcess() = default;
  TSnapshotProcess(const TSnapshotProcess&) = delete;
  TSnapshotProcess& operator=(const TSnapshotProcess&) = delete;
  // Waits for a running child (bounded), so no child outlives its owner.
  ~TSnapshotProcess();

  // Forks a child that runs work in the copy of this process and reports
  // its result. False (errno set) when no child could be made or one runs.
  bool Start(const TWork& work);
  bool Running() const { return pid_ > 0; }
  TClock::time_point started() const { return started_; }

  // Without blocking: true once the child has ended; its report in out.
  bool Poll(TSnapshotReport& out);
  // Blocks until the child has ended, at most `limit`; past that it is
  // killed. The report (kDied when killed).
  TSnapshotReport Wait(std::chrono::milliseconds limit);
  // Kills the running child (by its pid) and collects it.
  TSnapshotReport Kill();

 private:
  // Reads what the child wrote; true at end of file (the child is gone).
  bool Drain();
  TSnapshotReport Reap();

  pid_t pid_ = -1;
  int pipe_ = -1;
  TClock::time_point started_{};
  TSnapshotReport report_;
  size_t got_ = 0;
};

}  // namespace korvel
