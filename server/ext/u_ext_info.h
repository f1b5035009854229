// The records that describe an extension on the server side: what it
// declares about itself, its proxy, and the administrator's update of it.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

inline constexpr uint16_t kExtTypeTransport = 1;
inline constexpr uint16_t kExtTypePlugin = 2;
inline constexpr size_t kExtUuidLen = 16;

// The identity an extension declares in EXT_PARAMS (texts UTF-8).
struct TExtensionInfo {
  uint16_t ExtType = 0;
  std::string ExtUUID;  // 16 raw bytes
  std::string InfoName;
  std::string InfoNote;
  std::string InfoText1;
  std::string InfoText2;
  bool NeedTimer = false;
};

// A transport's proxy for its own outgoing connections.
struct TExtProxyInfo {
  uint8_t ProxyType = 0;  // 0 none, 1 HTTP, 2 SOCKS 4, 3 SOCKS 4A, 4 SOCKS 5
  std::string ProxyHost;
  int32_t ProxyPort = 0;
  std::string ProxyUser;
  std::string ProxyPass;  // plain in memory
  friend bool operator==(const TExtProxyInfo&, const TExtProxyInfo&) = default;
};

// The administrator's new settings for one extension.
struct TExtAdminUpd {
  std::string ExtUUID;  // 16 raw bytes
  bool Enabled = false;
  bool UseAllowList = false;
  std::string AllowList;  // one account name per line
  TExtProxyInfo Proxy;    // transports only
};

}  // namespace korvel
