// TExtAvatarCache: pictures of the other network's contacts, kept where the
// server's avatar store finds them.
//
//   BASE/Avatars/UUIDHEX/KEY      the bytes as the transport delivered them
//   BASE/Avatars/UUIDHEX/KEY.ini  [Avatar] png=NAME, the converted picture
//   BASE/Avatars/NAME             the converted PNG; NAME = MD5 hex of it
//
// Keys come from a transport and become file names, so only plain names are
// taken: nothing that could leave the directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::exthost {

struct TAvatarStore {
  bool ok = false;
  std::string key;  // the key as stored (upper case) when ok
};

class TExtAvatarCache {
 public:
  // base_dir and max_size are read at each use: they arrive with the
  // server's hello reply, after the cache is made.
  TExtAvatarCache(const std::string& base_dir, const uint32_t& max_size, std::string uuid_hex)
      : base_dir_(base_dir), max_size_(max_size), uuid_hex_(std::move(uuid_hex)) {}

  void SetUuidHex(std::string uuid_hex) { uuid_hex_ = std::move(uuid_hex); }

  // Keeps the bytes under key, converts them and records the converted
  // picture's name in the key's index (empty when conversion failed). A key
  // that is not a plain file name, or no base directory, stores nothing.
  TAvatarStore Store(std::string_view key, std::string_view bytes);
  // The converted picture's name for key, or empty when there is none, it is
  // missing or larger than the server's avatar size limit.
  std::string FindConverted(std::string_view key) const;
  // The original bytes of key are in the cache.
  bool IsCached(std::string_view key) const;

  // Not empty, no '/' or '\\', no "..", not ".", no NUL.
  static bool IsPlainFileName(std::string_view name);
  static std::string UpperAscii(std::string_view s);

  std::string AvatarsDir() const;

 private:
  std::string KeyDir() const;

  const std::string& base_dir_;
  const uint32_t& max_size_;
  std::string uuid_hex_;
};

}  // namespace korvel::exthost
