// An IEventsTP that records what a transport instance reports, for the
// XMPP transport's tests.
#pragma once

#include <string>
#include <vector>

#include "korvel_ext.h"
#include "xmpp_text.h"

namespace krvxmpp_test {

class TRecordingEvents final : public krvext::EventsTP {
 public:
  struct TContact {
    std::string account;
    uint8_t auth_flag;
  };
  struct TText {
    std::string account;
    std::string text;
    uint32_t value;
  };

  int32_t QueryInterface(const void*, void**) override { return -1; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  void GetMoreInfo(uint32_t, TExtMoreInfo*) override {}
  void GetProxyInfo(uint32_t, TExtProxyInfo* proxy) override {
    proxy->ProxyType = proxy_type;
    proxy->ProxyHost = KrvExtStrFromLatin1("127.0.0.1");
    proxy->ProxyPort = proxy_port;
    proxy->ProxyUser = KrvExtStrFromLatin1(proxy_user.c_str());
    proxy->ProxyPass = KrvExtStrFromLatin1(proxy_pass.c_str());
  }
  void StateChanged(uint32_t, uint16_t state) override { states.push_back(state); }
  void ContactList(uint32_t, uint32_t full, const TExtContactList* list) override {
    if (full) ++full_lists;
    for (uint16_t i = 0; i < list->Count; ++i)
      contacts.push_back({krvext::ToUtf8(list->Contacts[i].Account), list->Contacts[i].AuthFlag});
  }
  void ContactsUpdated(uint32_t, const TExtContactList*) override {}
  void ContactsDeleted(uint32_t, const TExtContactList* list) override {
    for (uint16_t i = 0; i < list->Count; ++i) deleted.push_back(krvext::ToUtf8(list->Contacts[i].Account));
  }
  void ShowNotice(uint32_t, const TExtShowNotifInfo*) override {}
  void AuthRequestIn(uint32_t, const TExtAuthMsg* m) override { auth_requests.push_back(Auth(m)); }
  void AuthReplyIn(uint32_t, const TExtAuthMsg* m) override { auth_replies.push_back(Auth(m)); }
  void AuthRevokeIn(uint32_t, const TExtAuthMsg* m) override { auth_revokes.push_back(Auth(m)); }
  void ContactOnline(uint32_t, const TExtContactPres* p) override {
    online.push_back({krvext::ToUtf8(p->Account), krvext::ToUtf8(p->StatusPicDesc), p->Status});
  }
  void ContactOffline(uint32_t, const KrvStr* account) override { offline.push_back(krvext::ToUtf8(*account)); }
  void MsgIn(uint32_t, const TExtMsg* m) override {
    messages.push_back({krvext::ToUtf8(m->Account), krvext::ToUtf8(m->Text), m->MsgId});
  }
  void MsgAckIn(uint32_t, const TExtMsgAck*) override {}
  void NotifIn(uint32_t, const TExtNotif*) override {}
  void DetailsReply(uint32_t, const TExtUserDets*, uint16_t result) override { details_result = result; }
  void SearchReply(uint32_t, const TExtSrchReply*, uint16_t) override {}
  void UpdateDetailsReply(uint32_t, const TExtReqResult*) override {}
  void SetAvatarReply(uint32_t, const TExtReqResult*) override {}
  int32_t AvatarCached(uint32_t, const KrvChar*) override { return 0; }
  void StoreAvatar(uint32_t, const TExtAvatarData*, TExtAvatarRes*) override {}
  void OwnAvatar(uint32_t, const KrvChar*) override {}
  void OwnPresReply(uint32_t, const TExtOwnPres*) override {}
  void MailNotice(uint32_t, const TExtMailNotif*) override {}
  void TranspReply(uint32_t, const TExtReqText*) override {}

  uint8_t proxy_type = 0;
  int32_t proxy_port = 1080;
  std::string proxy_user, proxy_pass;
  std::vector<uint16_t> states;
  int full_lists = 0;
  std::vector<TContact> contacts;
  std::vector<std::string> deleted;
  std::vector<TText> online;
  std::vector<std::string> offline;
  std::vector<TText> messages;
  std::vector<TText> auth_requests, auth_replies, auth_revokes;
  int details_result = -1;

 private:
  static TText Auth(const TExtAuthMsg* m) {
    return {krvext::ToUtf8(m->Account), krvext::ToUtf8(m->Reason), m->ReplyCode};
  }
};

}  // namespace krvxmpp_test
