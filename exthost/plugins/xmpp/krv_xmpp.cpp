// KrvXmpp: a transport from Korvel to XMPP networks. Each instance is one
// XMPP account of one user (xmpp_account.h); this file holds the exports.
#include <dlfcn.h>
#include <strophe.h>

#include <new>
#include <string>

#include "korvel_ext.h"
#include "xmpp_account.h"
#include "xmpp_settings.h"

namespace {

// Built once and kept while the library is loaded, as the host expects.
struct TInfo {
  TExtParamsTP params{};
  TExtensionInfo info{};

  TInfo() {
    params.TranspName = KrvExtStrFromLatin1("XMPP");
    params.TranspCode = KrvExtStrFromLatin1("xmpp");
    params.TranspTitle = KrvExtStrFromLatin1("XMPP");
    params.TranspNote = KrvExtStrFromLatin1("Jabber/XMPP accounts: give the JID as account name");
    // Online (0) needs no entry; the rest are the statuses <show> can say.
    const uint32_t statuses[] = {3, 7, 8, 10};
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) params.StatusValues[i] = statuses[i];
    params.CapsA[2] = 1;  // contacts may be added,
    params.CapsA[3] = 1;  // changed
    params.CapsA[4] = 1;  // and deleted: they are the account's roster
    info.ExtType = KRV_EXT_TYPE_TRANSPORT;
    const uint8_t uuid[16] = {0x6B, 0x72, 0x76, 0x58, 0x4D, 0x50, 0x50, 0x01,
                              0x9A, 0x3C, 0x47, 0x1E, 0xB2, 0x05, 0xD8, 0x61};
    for (int i = 0; i < 16; ++i) info.ExtUUID[i] = uuid[i];
    info.InfoName = KrvExtStrFromLatin1("XMPP");
    info.InfoNote = KrvExtStrFromLatin1("Transport to XMPP networks (libstrophe)");
    info.Params = &params;
    info.NeedTimer = 1;
  }
};

// KrvXmpp.ini beside the library, read once per instance.
std::string SettingsFilePath() {
  Dl_info where{};
  if (dladdr(reinterpret_cast<void*>(&SettingsFilePath), &where) == 0 || where.dli_fname == nullptr) return {};
  std::string path = where.dli_fname;
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "KrvXmpp.ini";
}

}  // namespace

KRV_EXT_EXPORT const TExtensionInfo* GetExtensionInfo_v2(void) {
  static const TInfo info;
  return &info.info;
}

KRV_EXT_EXPORT int32_t CreateExtenInstanceTP_v3(IExtensionTP** instance, uint32_t instance_id, IEventsTP* events) {
  if (instance == nullptr || events == nullptr) return 1;
  static const bool initialised = (xmpp_initialize(), true);
  (void)initialised;
  auto* account = new (std::nothrow) krvxmpp::TXmppAccount(instance_id, events,
                                                           krvxmpp::ReadSettingsFile(SettingsFilePath()));
  if (account == nullptr) return 1;
  *instance = account->ToC();
  return 0;
}
