#include "exthost/u_ext_avatar_cache.h"

#include <sys/stat.h>

#include <cctype>

#include "core/u_file_utils.h"
#include "core/u_ini_file.h"
#include "core/u_program_dir.h"
#include "core/u_tarvo_utils.h"
#include "exthost/u_ext_image.h"

namespace korvel::exthost {

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDir(const std::string& path) { return IsDir(path) || mkdir(path.c_str(), 0777) == 0; }

// Size of a regular file, -1 when there is none.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsHexName(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool TExtAvatarCache::IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string TExtAvatarCache::UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string TExtAvatarCache::AvatarsDir() const { return JoinPath(base_dir_, "Avatars"); }

std::string TExtAvatarCache::KeyDir() const { return JoinPath(AvatarsDir(), uuid_hex_); }

TAvatarStore TExtAvatarCache::Store(std::string_view key, std::string_view bytes) {
  TAvatarStore result;
  if (base_dir_.empty() || uuid_hex_.empty() || !IsPlainFileName(key)) return result;
  const std::string upper = UpperAscii(key);
  const std::string key_dir = KeyDir();
  std::string name;
  // Each step needs the one before; a failure keeps what was reached.
  if (!bytes.empty() && MakeDir(AvatarsDir()) && MakeDir(key_dir) &&
      WriteFileAtomically(JoinPath(key_dir, upper), bytes)) {
    std::string png;
    if (ConvertAvatar(bytes, png)) {
      name = Md5Hex(png);
      const std::string target = JoinPath(AvatarsDir(), name);
      // Same name, same bytes: an existing file is already right.
      if (FileSize(target) >= 0 || WriteFileAtomically(target, png)) {
        result.ok = true;
        result.key = upper;
      }
    }
  }
  // The index is rewritten whatever happened, so a stale name never lingers.
  TIniFile index;
  index.WriteString("Avatar", "png", name);
  index.Save(JoinPath(key_dir, upper + ".ini"));
  return result;
}

std::string TExtAvatarCache::FindConverted(std::string_view key) const {
  if (base_dir_.empty() || uuid_hex_.empty() || !IsPlainFileName(key)) return {};
  TIniFile index;
  if (index.Load(JoinPath(KeyDir(), UpperAscii(key) + ".ini")) != TIniLoad::kLoaded) return {};
  // The name is ours, but the file is not locked away: take only the shape we write.
  const std::string name = UpperAscii(index.ReadString("Avatar", "png", ""));
  if (!IsHexName(name)) return {};
  const int64_t size = FileSize(JoinPath(AvatarsDir(), name));
  if (size < 0 || static_cast<uint64_t>(size) > max_size_) return {};
  return name;
}

bool TExtAvatarCache::IsCached(std::string_view key) const {
  if (base_dir_.empty() || uuid_hex_.empty() || !IsPlainFileName(key)) return false;
  return FileSize(JoinPath(KeyDir(), UpperAscii(key))) >= 0;
}

}  // namespace korvel::exthost
