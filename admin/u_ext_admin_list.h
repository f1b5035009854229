// The extensions as the server lists them for the administrator, and the
// update the console's transports page sends back. The list is the
// extension manager's admin list: a 32-bit count, then per extension its
// 16-byte identifier, a 32-bit length and that many bytes of sTLD fields
// (a plugin's carry no proxy and no instance count; an older server's carry
// nothing at all).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::adm {

// What the administrator may change of one transport.
struct TExtSettings {
  bool enabled = false;
  bool use_allow_list = false;
  std::vector<std::string> allow_list;
  uint8_t proxy_type = 0;  // 0 none, 1 HTTP, 2 SOCKS 4, 3 SOCKS 4A, 4 SOCKS 5
  std::string proxy_host;
  uint32_t proxy_port = 0;
  std::string proxy_user;
  std::string proxy_password;
  friend bool operator==(const TExtSettings&, const TExtSettings&) = default;
};

struct TExtAdminEntry {
  std::string uuid;  // 16 raw bytes
  std::string name;
  std::string note;
  std::string text1;
  std::string text2;
  uint32_t instances = 0;
  TExtSettings settings;
};

// Null when the bytes are cut short or a field has a wrong width; an empty
// list for empty bytes (no extension of the kind is connected). Fields of
// unknown types are skipped.
std::optional<std::vector<TExtAdminEntry>> ParseExtAdminList(std::string_view bytes);

// The allow list as its lines (empty lines left out) and back (CR LF
// between names).
std::vector<std::string> AllowListLines(std::string_view text);
std::string AllowListText(const std::vector<std::string>& names);

// The fields of ADM_EXTENSION_UPDATE: wTLD 1 identifier, 2 enabled, 3 use
// allow list, 4 allow list, 160 proxy type, 161 host, 162 port, 163 user,
// 164 password.
std::string ExtUpdateFields(std::string_view uuid, const TExtSettings& settings);

}  // namespace korvel::adm
