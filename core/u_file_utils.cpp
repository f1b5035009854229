/*
 * Reads files whole and replaces them crash-safely through POSIX descriptors. WriteFileAtomically
 * chains the other helpers: CreateTempBeside opens an exclusive temporary file next to the target,
 * WriteAllFd fills it, fsync and rename put it in place, and SyncDirectoryOf makes the rename
 * durable.
 */
#include "core/u_file_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace korvel {

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      // A failed read leaves out empty, never partial.
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops what was written and loops for the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int CreateTempBeside(const std::string& target, std::string& temp_path, mode_t mode) {
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".%d-%lx-%u.tmp", static_cast<int>(getpid()),
             static_cast<unsigned long>(ts.tv_nsec), attempt);
    temp_path = target + suffix;
    const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name clash tries a new suffix; any other open failure returns -1 at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", "d/a" gives "d".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  std::string temp;
  const int fd = CreateTempBeside(path, temp, mode);
  if (fd < 0) return false;
  bool ok = WriteAllFd(fd, data);
  ok = ok && fsync(fd) == 0;
  // close runs even after a failed write or sync, so the descriptor is never left open.
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // errno survives unlink, so the caller sees why the write, sync, close or rename failed.
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}

}  // namespace korvel
