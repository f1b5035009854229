// TExtTransport: the bridge between the server's transport family (BEX type
// 0x1001) and a transport library. Server requests become calls on the
// right instance; the library's events (this class is its IEventsTP) become
// messages to the server; pictures the library hands over go through the
// avatar cache. Also keeps the proxy the transport should use, read from the
// extension's configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_bex_framer.h"
#include "core/u_wtld_reader.h"
#include "exthost/sdk/korvel_ext.h"
#include "exthost/u_ext_avatar_cache.h"
#include "exthost/u_ext_dll.h"
#include "exthost/u_ext_plugin.h"
#include "exthost/u_ext_transport_records.h"

namespace korvel::exthost {

struct TProxyCopy {
  uint8_t type = 0;
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string pass;  // plain
};

class TExtTransport final : public krvext::EventsTP {
 public:
  // Sends one BEX to the server (type, subtype, flush, request id, data).
  using TSend = std::function<void(uint16_t, uint16_t, bool, uint32_t, std::string_view)>;

  // server: the values of the hello reply (base directory, avatar size
  // limit), filled in later and read at each use.
  TExtTransport(TExtDLL& library, const TSrvParams& server, TSend send);

  // Reads section Proxy of the configuration file when it exists (missing
  // keys give 0 and empty texts); a missing or unreadable file keeps the
  // values of the last read.
  void ReadProxy(const std::string& config_path);
  const TProxyCopy& Proxy() const { return proxy_; }

  // A transport-family message from the server: a request to one instance.
  // Unknown subtypes and ids that are not open are dropped (a settings
  // request is still answered, with code 3).
  void OnServerMessage(const TBexView& bex);

  // IUnknown: the object lives as long as the host; nobody asks for others.
  int32_t QueryInterface(const void* iid, void** object) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

  // ---- IEventsTP. Events for an id that is not open are ignored. ----------
  void GetMoreInfo(uint32_t instance_id, TExtMoreInfo* info) override;
  void GetProxyInfo(uint32_t instance_id, TExtProxyInfo* proxy) override;
  void StateChanged(uint32_t instance_id, uint16_t state) override;
  void ContactList(uint32_t instance_id, uint32_t full, const TExtContactList* list) override;
  void ContactsUpdated(uint32_t instance_id, const TExtContactList* list) override;
  void ContactsDeleted(uint32_t instance_id, const TExtContactList* list) override;
  void ShowNotice(uint32_t instance_id, const TExtShowNotifInfo* notice) override;
  void AuthRequestIn(uint32_t instance_id, const TExtAuthMsg* msg) override;
  void AuthReplyIn(uint32_t instance_id, const TExtAuthMsg* msg) override;
  void AuthRevokeIn(uint32_t instance_id, const TExtAuthMsg* msg) override;
  void ContactOnline(uint32_t instance_id, const TExtContactPres* presence) override;
  void ContactOffline(uint32_t instance_id, const KrvStr* account) override;
  void MsgIn(uint32_t instance_id, const TExtMsg* msg) override;
  void MsgAckIn(uint32_t instance_id, const TExtMsgAck* ack) override;
  void NotifIn(uint32_t instance_id, const TExtNotif* notif) override;
  void DetailsReply(uint32_t instance_id, const TExtUserDets* details, uint16_t result) override;
  void SearchReply(uint32_t instance_id, const TExtSrchReply* reply, uint16_t result) override;
  void UpdateDetailsReply(uint32_t instance_id, const TExtReqResult* result) override;
  void SetAvatarReply(uint32_t instance_id, const TExtReqResult* result) override;
  int32_t AvatarCached(uint32_t instance_id, const KrvChar* key) override;
  void StoreAvatar(uint32_t instance_id, const TExtAvatarData* data, TExtAvatarRes* result) override;
  void OwnAvatar(uint32_t instance_id, const KrvChar* key) override;
  void OwnPresReply(uint32_t instance_id, const TExtOwnPres* presence) override;
  void MailNotice(uint32_t instance_id, const TExtMailNotif* notice) override;
  void TranspReply(uint32_t instance_id, const TExtReqText* reply) override;

  // The options handed to the library with the last settings request.
  const TExtOptionList& LastOptions() const { return settings_.Get().Options; }

 private:

  bool IsOpen(uint32_t instance_id) const { return library_.FindInstance(instance_id) != nullptr; }
  // Sends a transport-family event of instance_id (wTLD 1 put in front).
  void SendEvent(uint16_t subtype, uint32_t instance_id, std::string_view fields, uint32_t request_id = 0,
                 bool flush = true);
  TExtAvatarCache& Cache();
  // The 16 raw bytes of the converted picture of key, empty when none.
  std::string ConvertedHash(std::string_view key);

  // Requests, one per kind.
  void OnSettings(const TBexView& bex, const TWtldFields& f, IExtensionTP* tp);
  void DecodeOptions(std::string_view list);
  void OnManage(const TWtldFields& f, IExtensionTP* tp);
  void OnContact(uint16_t subtype, const TWtldFields& f, IExtensionTP* tp);
  void OnAuth(uint16_t subtype, const TWtldFields& f, IExtensionTP* tp);
  void OnMsg(const TWtldFields& f, IExtensionTP* tp);
  void OnMsgAck(const TWtldFields& f, IExtensionTP* tp);
  void OnNotif(const TWtldFields& f, IExtensionTP* tp);
  void OnDetailsRequest(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp);
  void OnUpdateDetails(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp);
  void OnSetAvatar(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp);
  void OnSearch(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp);

  TExtDLL& library_;
  const TSrvParams& server_;
  TSend send_;
  TProxyCopy proxy_;
  TExtAvatarCache cache_;

  TWorkRecord<TExtTranspSettings> settings_;
  std::vector<TExtOption> options_;  // settings_'s option records
  TWorkRecord<TExtTranspManage> manage_;
  TWorkRecord<TTranspContact> contact_;
  TWorkRecord<TExtAuthMsg> auth_;
  TWorkRecord<TExtMsg> msg_;
  TWorkRecord<TExtMsgAck> ack_;
  TWorkRecord<TExtNotif> notif_;
  TWorkRecord<TExtDetsReq> details_request_;
  TWorkRecord<TExtUserDets> details_;
  TWorkRecord<TExtAvatarPic> avatar_;
  TWorkRecord<TExtSrchReq> search_;
  uint32_t own_pres_request_id_ = 0;
  uint32_t transp_request_id_ = 0;
};

}  // namespace korvel::exthost
