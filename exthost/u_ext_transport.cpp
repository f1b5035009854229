#include "exthost/u_ext_transport.h"

#include "core/u_ini_file.h"
#include "core/u_tarvo_utils.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

void TExtTransport::ReadProxy(const std::string& config_path) {
  TIniFile ini;
  if (ini.Load(config_path) != TIniLoad::kLoaded) return;
  // A missing key reads as its default.
  proxy_.type = static_cast<uint8_t>(ini.ReadInteger("Proxy", "ProxyType", 0));
  proxy_.host = ini.ReadString("Proxy", "ProxyHost", "");
  proxy_.port = ini.ReadInteger("Proxy", "ProxyPort", 0);
  proxy_.user = ini.ReadString("Proxy", "ProxyUser", "");
  std::string plain;
  proxy_.pass = Base64Decode(ini.ReadString("Proxy", "ProxyPass", ""), plain) ? plain : std::string();
}

void TExtTransport::OnServerMessage(const TBexView&) {
  // The server's requests to the instances are bridged in a later step.
}

int32_t TExtTransport::QueryInterface(const void*, void** object) {
  if (object != nullptr) *object = nullptr;
  return -1;
}

void TExtTransport::GetMoreInfo(uint32_t instance_id, TExtMoreInfo* info) {
  if (info == nullptr) return;
  TMoreInfoCopy more;  // defaults for an id that is not open
  if (const TExtItem* item = library_.FindInstance(instance_id)) more = item->more_info;
  info->ClientCode = more.client_code;
  info->ClientName = KrvFromUtf8(more.client_name);
  info->ClientVersion = more.client_version;
  info->ClientText1 = KrvFromUtf8(more.client_text1);
}

void TExtTransport::GetProxyInfo(uint32_t instance_id, TExtProxyInfo* proxy) {
  if (proxy == nullptr) return;
  TProxyCopy p;
  if (library_.FindInstance(instance_id) != nullptr) p = proxy_;
  proxy->ProxyType = p.type;
  proxy->ProxyHost = KrvFromUtf8(p.host);
  proxy->ProxyPort = p.port;
  proxy->ProxyUser = KrvFromUtf8(p.user);
  proxy->ProxyPass = KrvFromUtf8(p.pass);
}

void TExtTransport::StoreAvatar(uint32_t, const TExtAvatarData*, TExtAvatarRes* result) {
  // Until the avatar cache arrives every picture is refused.
  if (result == nullptr) return;
  result->Result = 1;
  result->Key = nullptr;
}

}  // namespace korvel::exthost
