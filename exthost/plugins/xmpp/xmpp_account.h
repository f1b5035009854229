// One transport instance: one XMPP account of one Korvel user, on a
// libstrophe connection with a context of its own. Nothing runs in the
// background: the host's Tick drives the connection with a non-blocking
// xmpp_run_once, so every event reaches the host from inside one of its calls.
#pragma once

#include <strophe.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "korvel_ext.h"
#include "xmpp_proxy_relay.h"
#include "xmpp_settings.h"
#include "xmpp_stanza_map.h"

namespace krvxmpp {

// Transport states reported through StateChanged (the server counts 0 as online).
inline constexpr uint16_t kStateOnline = 0;
inline constexpr uint16_t kStateOffline = 1;
inline constexpr uint16_t kStateConnecting = 3;
inline constexpr uint16_t kStateError = 4;

// Manage codes.
inline constexpr uint16_t kManageLogin = 1;
inline constexpr uint16_t kManageStatus = 2;
inline constexpr uint16_t kManageLogout = 3;

class TXmppAccount final : public krvext::ExtensionTP {
 public:
  TXmppAccount(uint32_t instance_id, IEventsTP* events, TXmppSettings defaults);

  int32_t QueryInterface(const void*, void**) override { return -1; }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;

  void Tick() override;
  int32_t GetOptions(TExtOptionList* options) override;
  int32_t SetSettings(const TExtTranspSettings* settings) override;
  void Manage(const TExtTranspManage* manage) override;
  void ContactAdded(const TTranspContact* contact) override;
  void ContactUpdated(const TTranspContact* contact) override;
  void ContactDeleted(const TTranspContact* contact) override;
  void AuthRequest(const TExtAuthMsg* msg) override;
  void AuthReply(const TExtAuthMsg* msg) override;
  void AuthRevoke(const TExtAuthMsg* msg) override;
  void SendMsg(const TExtMsg* msg) override;
  void SendMsgAck(const TExtMsgAck*) override {}
  void SendNotif(const TExtNotif*) override {}
  void DetailsRequest(const TExtDetsReq* request) override;
  void Search(const TExtSrchReq* request) override;
  void UpdateDetails(const TExtUserDets* details) override;
  void SetAvatar(const TExtAvatarPic* picture) override;
  void OwnPresRequest(const uint32_t* req_id) override;
  void TranspRequest(const uint32_t* req_id) override;

 private:
  ~TXmppAccount();

  void Connect();
  // Creates the libstrophe connection and starts it (through the tunnel when
  // there is one); false after reporting state 4.
  bool OpenConnection();
  void PumpProxy();
  void Disconnect();
  void Teardown();
  void SetState(uint16_t state);
  void Log(const std::string& text) const;
  // The proxy the host has configured for this instance, if any.
  std::optional<TProxyTarget> ConfiguredProxy();
  // Starts the relay through the proxy; false (state 4 reported) on failure.
  bool StartRelay(TProxyTarget proxy);
  void SendStanza(xmpp_stanza_t* stanza);  // takes the stanza
  void ShowAllOffline();
  std::string NextId();

  // libstrophe callbacks; userdata is the account.
  static void OnConnection(xmpp_conn_t* conn, xmpp_conn_event_t event, int error, xmpp_stream_error_t* stream_error,
                           void* userdata);
  static int OnRosterResult(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* userdata);
  static int OnRosterPush(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* userdata);
  static int OnPresence(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* userdata);
  static int OnMessage(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* userdata);
  static void OnLibraryLog(void* userdata, xmpp_log_level_t level, const char* area, const char* msg);

  void HandleConnected();
  void HandleDisconnected(int error, bool stream_error);
  void HandleRoster(xmpp_stanza_t* iq, bool full);
  void HandlePresence(xmpp_stanza_t* stanza);
  void HandleMessage(xmpp_stanza_t* stanza);

  std::atomic<uint32_t> refs_{1};
  const uint32_t id_;
  IEventsTP* const events_;
  const TXmppSettings defaults_;

  std::string jid_;
  std::string password_;
  TXmppSettings settings_;

  xmpp_log_t log_{};
  xmpp_ctx_t* ctx_ = nullptr;
  xmpp_conn_t* conn_ = nullptr;
  std::unique_ptr<TXmppProxyRelay> relay_;  // only while a proxy is in use
  bool online_ = false;
  bool logout_requested_ = false;
  bool login_after_close_ = false;
  bool teardown_ = false;  // release the connection at the next Tick
  bool closing_ = false;   // the object is going away: callbacks do nothing
  uint16_t state_ = kStateOffline;
  uint32_t status_ = kStatusOnline;
  std::string status_text_;
  uint32_t next_stanza_id_ = 0;
  uint32_t next_msg_id_ = 0;

  std::map<std::string, TRosterEntry> roster_;                       // by bare JID
  std::map<std::string, std::map<std::string, uint32_t>> presence_;  // bare JID -> resource -> status
  std::set<std::string> asked_;  // our subscription requests without an answer yet
};

}  // namespace krvxmpp
