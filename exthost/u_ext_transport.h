// TExtTransport: the host's side of a transport library (its IEventsTP),
// and the proxy the transport should use, read from the extension's
// configuration file.
//
// The events that turn into transport-family messages to the server, and
// the server's requests to the instances, are not bridged yet: they are the
// stubs at the end of the class, ignored until that bridge arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/u_bex_framer.h"
#include "exthost/sdk/korvel_ext.h"
#include "exthost/u_ext_dll.h"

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

  TExtTransport(TExtDLL& library, TSend send) : library_(library), send_(std::move(send)) {}

  // Reads section Proxy of the configuration file when it exists (missing
  // keys give 0 and empty texts); a missing or unreadable file keeps the
  // values of the last read.
  void ReadProxy(const std::string& config_path);
  const TProxyCopy& Proxy() const { return proxy_; }

  // A transport-family message from the server.
  void OnServerMessage(const TBexView& bex);

  // IUnknown: the object lives as long as the host; nobody asks for others.
  int32_t QueryInterface(const void* iid, void** object) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

  void GetMoreInfo(uint32_t instance_id, TExtMoreInfo* info) override;
  void GetProxyInfo(uint32_t instance_id, TExtProxyInfo* proxy) override;

  // ---- Not bridged yet: each becomes a transport-family message. ----------
  void StateChanged(uint32_t, uint16_t) override {}
  void ContactList(uint32_t, uint32_t, const TExtContactList*) override {}
  void ContactsUpdated(uint32_t, const TExtContactList*) override {}
  void ContactsDeleted(uint32_t, const TExtContactList*) override {}
  void ShowNotice(uint32_t, const TExtShowNotifInfo*) override {}
  void AuthRequestIn(uint32_t, const TExtAuthMsg*) override {}
  void AuthReplyIn(uint32_t, const TExtAuthMsg*) override {}
  void AuthRevokeIn(uint32_t, const TExtAuthMsg*) override {}
  void ContactOnline(uint32_t, const TExtContactPres*) override {}
  void ContactOffline(uint32_t, const KrvStr*) override {}
  void MsgIn(uint32_t, const TExtMsg*) override {}
  void MsgAckIn(uint32_t, const TExtMsgAck*) override {}
  void NotifIn(uint32_t, const TExtNotif*) override {}
  void DetailsReply(uint32_t, const TExtUserDets*, uint16_t) override {}
  void SearchReply(uint32_t, const TExtSrchReply*, uint16_t) override {}
  void UpdateDetailsReply(uint32_t, const TExtReqResult*) override {}
  void SetAvatarReply(uint32_t, const TExtReqResult*) override {}
  int32_t AvatarCached(uint32_t, const KrvChar*) override { return 0; }
  void StoreAvatar(uint32_t, const TExtAvatarData*, TExtAvatarRes* result) override;
  void OwnAvatar(uint32_t, const KrvChar*) override {}
  void OwnPresReply(uint32_t, const TExtOwnPres*) override {}
  void MailNotice(uint32_t, const TExtMailNotif*) override {}
  void TranspReply(uint32_t, const TExtReqText*) override {}

 private:
  TExtDLL& library_;
  TSend send_;
  TProxyCopy proxy_;
};

}  // namespace korvel::exthost
