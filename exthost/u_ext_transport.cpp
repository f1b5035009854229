/*
 * Implements the transport bridge's setup, proxy reading and avatar callbacks. The constructor
 * stores the library, the shared TSrvParams and the send function, and passes the base directory
 * and size limit to the avatar cache with an empty UUID. Cache() sets that UUID from the library's
 * identity before handing the cache out, so every avatar call goes through it. The callbacks first
 * look the instance up in the library's table. They answer either by filling the caller's record
 * with new KrvStr texts or by sending an event through SendEvent, which puts the instance id
 * first.
 */
#include "exthost/u_ext_transport.h"

#include <cctype>

#include "core/u_ext_const.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_utils.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

namespace {

// Returns true for an empty string, so callers check the length separately.
bool IsHexText(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

TExtTransport::TExtTransport(TExtDLL& library, const TSrvParams& server, TSend send)
    : library_(library), server_(server), send_(std::move(send)),
      cache_(server.base_dir, server.max_avatar_size, std::string()) {}

void TExtTransport::ReadProxy(const std::string& config_path) {
  TIniFile ini;
  // A missing or unreadable file returns before any field is touched, so proxy_ keeps its earlier
  // values.
  if (ini.Load(config_path) != TIniLoad::kLoaded) return;
  // A missing key reads as its default.
  proxy_.type = static_cast<uint8_t>(ini.ReadInteger("Proxy", "ProxyType", 0));
  proxy_.host = ini.ReadString("Proxy", "ProxyHost", "");
  proxy_.port = ini.ReadInteger("Proxy", "ProxyPort", 0);
  proxy_.user = ini.ReadString("Proxy", "ProxyUser", "");
  std::string plain;
  // The password is stored as Base64; if decoding fails the password becomes empty rather than the
  // stored text.
  proxy_.pass = Base64Decode(ini.ReadString("Proxy", "ProxyPass", ""), plain) ? plain : std::string();
}

int32_t TExtTransport::QueryInterface(const void*, void** object) {
  if (object != nullptr) *object = nullptr;
  return -1;
}

void TExtTransport::GetMoreInfo(uint32_t instance_id, TExtMoreInfo* info) {
  if (info == nullptr) return;
  TMoreInfoCopy more;  // defaults for an id that is not open
  // An open instance has its more_info copied; otherwise the defaults of TMoreInfoCopy are
  // reported.
  if (const TExtItem* item = library_.FindInstance(instance_id)) more = item->more_info;
  info->ClientCode = more.client_code;
  info->ClientName = KrvFromUtf8(more.client_name);
  info->ClientVersion = more.client_version;
  info->ClientText1 = KrvFromUtf8(more.client_text1);
}

void TExtTransport::GetProxyInfo(uint32_t instance_id, TExtProxyInfo* proxy) {
  if (proxy == nullptr) return;
  TProxyCopy p;
  // Only an open instance is given the proxy; any other id gets zero and empty texts.
  if (IsOpen(instance_id)) p = proxy_;
  proxy->ProxyType = p.type;
  proxy->ProxyHost = KrvFromUtf8(p.host);
  proxy->ProxyPort = p.port;
  proxy->ProxyUser = KrvFromUtf8(p.user);
  proxy->ProxyPass = KrvFromUtf8(p.pass);
}

void TExtTransport::SendEvent(uint16_t subtype, uint32_t instance_id, std::string_view fields,
                              uint32_t request_id, bool flush) {
  // Every event starts with the instance id as wTLD kTpInstanceWtld, followed by the caller's
  // fields.
  std::string data = MakeWtld(kTpInstanceWtld, DWordToBytes(instance_id));
  data += fields;
  send_(kBexExtTransport, subtype, flush, request_id, data);
}

TExtAvatarCache& TExtTransport::Cache() {
  // The library is loaded after the bridge is made; its identity names the
  // cache directory.
  const TExtensionInfo& info = library_.Info();
  // The UUID is set again on each call because the library's identity is only known after it is
  // loaded.
  cache_.SetUuidHex(BytesToHex(std::string_view(reinterpret_cast<const char*>(info.ExtUUID), sizeof info.ExtUUID)));
  return cache_;
}

std::string TExtTransport::ConvertedHash(std::string_view key) {
  const std::string name = Cache().FindConverted(key);
  std::string bytes;
  // The cache's name for the converted picture must be hex that decodes to exactly 16 bytes;
  // anything else gives an empty result, which callers treat as having no picture.
  if (name.empty() || !HexToBytes(name, bytes) || bytes.size() != 16) return {};
  return bytes;
}

// ---- Avatars -----------------------------------------------------------------

int32_t TExtTransport::AvatarCached(uint32_t instance_id, const KrvChar* key) {
  // The key has no length prefix, so it is read as a NUL-terminated string.
  return IsOpen(instance_id) && Cache().IsCached(KrvZToUtf8(key)) ? 1 : 0;
}

void TExtTransport::StoreAvatar(uint32_t instance_id, const TExtAvatarData* data, TExtAvatarRes* result) {
  if (result == nullptr) return;
  // Failure values are set first, so every early return below reports Result 1 with a null Key.
  result->Result = 1;
  result->Key = nullptr;
  if (data == nullptr || !IsOpen(instance_id)) return;
  const std::string key = KrvToUtf8(data->Key);
  if (key.empty()) return;
  std::string_view bytes;
  // A null Data pointer or a zero Size passes an empty view to Store.
  if (data->Data != nullptr && data->Size > 0) {
    bytes = std::string_view(reinterpret_cast<const char*>(data->Data), data->Size);
  }
  const TAvatarStore stored = Cache().Store(key, bytes);
  if (!stored.ok) return;
  result->Result = 0;
  // A new KrvStr for the key under which the cache stored the picture; it is handed to the library
  // with the result.
  result->Key = KrvFromUtf8(stored.key);
}

void TExtTransport::OwnAvatar(uint32_t instance_id, const KrvChar* key) {
  if (!IsOpen(instance_id)) return;
  const std::string text = KrvZToUtf8(key);
  std::string hash;
  if (!text.empty()) {
    // A non-empty key must be 32 hex digits and have a converted picture, or nothing is sent; an
    // empty key sends wTLD 2 with no bytes.
    if (text.size() != 32 || !IsHexText(text)) return;
    hash = ConvertedHash(text);
    if (hash.empty()) return;
  }
  // wTLD 2 carries the 16 raw hash bytes, or nothing when the key was empty.
  SendEvent(kTpData, instance_id, MakeWtld(2, hash));
}

}  // namespace korvel::exthost
