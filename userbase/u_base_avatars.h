// The avatar directory of the user base: one file per picture, named by the
// 32 hexadecimal digits of the picture's MD5, shared by several accounts and
// with the extension host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_wide_str.h"

namespace korvel {

// Largest picture file handed out; larger (and empty) files are removed.
constexpr uint64_t kMaxAvatarFileSize = 0x8000;

class TAvatarDir {
 public:
  // dir: the avatar directory, created when missing. When that fails the
  // avatars are unavailable.
  void Open(const std::string& dir);
  bool available() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }

  // Result codes of the user base: 0 read, 4 missing or unusable.
  uint16_t Get(std::u16string_view hash, TWideStr& data) const;
  // 0 stored (or already there), 3 unavailable or not writable.
  uint16_t Store(std::u16string_view hash, std::u16string_view data) const;
  // 0 once the directory is available; the file goes unless in use.
  uint16_t Delete(std::u16string_view hash, bool in_use) const;

 private:
  // The file of a hash, or empty when the hash cannot name a file of this
  // directory (empty, "." or "..", or holding '/' or NUL).
  std::string FileOf(std::u16string_view hash) const;

  std::string dir_;  // with a trailing '/'; empty when unavailable
};

}  // namespace korvel
