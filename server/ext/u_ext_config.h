// The per-extension configuration kept in TarvoExt/_ExtCfgs: UUIDHEX.ini
// (enabled, allow-list switch, a transport's proxy) and UUIDHEX.als (the
// accounts allowed to use it), and the allow list as it is held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/ext/u_ext_info.h"

namespace korvel {

inline constexpr size_t kMaxAllowListNames = 100;

// Account names sorted without regard to case, duplicates ignored, at most
// 100 after every load or replacement (the first 100 in sorted order stay).
class TExtAllowList {
 public:
  // Replaces the names with the lines of text (CR LF, LF or CR ends; blank
  // lines and surrounding blanks dropped).
  void Assign(std::string_view text);
  void Clear() { names_.clear(); }
  bool Contains(std::string_view account) const;
  const std::vector<std::string>& Names() const { return names_; }
  // Every name followed by CR LF.
  std::string Text() const;

 private:
  std::vector<std::string> names_;
};

struct TExtConfig {
  bool Enabled = false;
  bool UseAllowList = false;
  TExtAllowList AllowList;
  TExtProxyInfo Proxy;
};

// The 16 identifier bytes as 32 upper-case hexadecimal digits.
std::string ExtUuidHex(std::string_view uuid);

// Reads UUIDHEX.ini and UUIDHEX.als from dir (with trailing '/'). A missing
// ini gives the defaults (enabled, no allow list, no proxy); an existing one
// that cannot be read keeps cfg as it is and answers false. The proxy is
// read for transports only.
bool LoadExtConfig(const std::string& dir, std::string_view uuid, bool transport, TExtConfig& cfg);
// Writes both files (the allow list replaced whole); errors are ignored
// beyond the answer.
bool SaveExtConfig(const std::string& dir, std::string_view uuid, bool transport, const TExtConfig& cfg);

// The allow list file's bytes: BOM FF FE, UTF-16LE, CR LF after each name;
// and back (UTF-16 either order with BOM, or UTF-8).
std::string AllowListFileBytes(const TExtAllowList& list);
std::string AllowListFileText(std::string_view bytes);

}  // namespace korvel
