#include "userbase/u_base_avatars.h"

#include "core/u_file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel {

namespace {

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}


}  // namespace

void TAvatarDir::Open(const std::string& dir) {
  dir_.clear();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  dir_ = dir;
  if (dir_.back() != '/') dir_.push_back('/');
}

std::string TAvatarDir::FileOf(std::u16string_view hash) const {
  // The hash becomes a file name inside the directory and must not lead
  // anywhere else.
  if (hash.empty() || hash == u"." || hash == u"..") return {};
  std::string name = Utf16ToUtf8(hash);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
  return dir_ + name;
}

uint16_t TAvatarDir::Get(std::u16string_view hash, TWideStr& data) const {
  if (!available()) return 4;
  const std::string path = FileOf(hash);
  if (path.empty()) return 4;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 4;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 4;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0 || size > kMaxAvatarFileSize) {
    // An empty or oversized picture is of no use to anyone: remove it.
    ::close(fd);
    ::unlink(path.c_str());
    return 4;
  }
  std::string bytes(size, '\0');
  const bool ok = ReadAll(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (!ok) return 4;
  data = TWideStr::FromBytes(bytes);
  return 0;
}

uint16_t TAvatarDir::Store(std::u16string_view hash, std::u16string_view data) const {
  if (!available()) return 3;
  const std::string path = FileOf(hash);
  if (path.empty()) return 3;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return 0;  // same hash, same picture
  std::string bytes(data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    bytes[i] = data[i] <= 0xFF ? static_cast<char>(data[i]) : '?';
  }
  // Written aside and renamed into place, so the name never shows a
  // partial picture: a short file would be kept forever, since an existing
  // file is never rewritten.
  return WriteFileAtomically(path, bytes, 0644) ? 0 : 3;
}

uint16_t TAvatarDir::Delete(std::u16string_view hash, bool in_use) const {
  if (!available()) return 3;
  const std::string path = FileOf(hash);
  // The directory is synced so a deleted picture stays deleted after a
  // power loss, as a stored one stays stored.
  if (!in_use && !path.empty() && ::unlink(path.c_str()) == 0) SyncDirectoryOf(path);
  return 0;
}

}  // namespace korvel
