#include "core/u_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/u_file_utils.h"

namespace korvel {

TDirLock::~TDirLock() { Release(); }

bool TDirLock::Acquire(const std::string& dir, const std::string& name) {
  Release();
  error_.clear();
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  // Close-on-exec: a started child must not keep the directory locked
  // after the server is gone.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      std::string holder;
      ReadWholeFile(path, holder);
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      error_ = dir + " is in use by another process" + (holder.empty() ? "" : " (pid " + holder + ")");
    } else {
      error_ = "cannot lock " + path + ": " + std::strerror(err);
    }
    close(fd);
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || !WriteAllFd(fd, pid)) {
    // The lock is what matters; the id is only for the message of the next one.
  }
  fd_ = fd;
  return true;
}

void TDirLock::Release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace korvel
