// One server per data directory: an exclusive lock on a file inside the
// directory, held for the life of the process. The kernel releases it when
// the process ends in any way, so a crash never leaves a stale lock.
#pragma once

#include <string>

namespace korvel {

class TDirLock {
 public:
  TDirLock() = default;
  ~TDirLock();
  TDirLock(const TDirLock&) = delete;
  TDirLock& operator=(const TDirLock&) = delete;

  // Takes the lock file name in dir (created when missing) and writes this
  // process's id into it. False, with the reason in Error(), when another
  // process holds it or the file cannot be made.
  bool Acquire(const std::string& dir, const std::string& name);
  bool Held() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }
  void Release();

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace korvel
