// TTarvoClient: the server's object for one accepted client connection, on
// a plain or a TLS port. It frames BEX, runs the connection's state machine
// (connected, hello done, logged in, closing), authenticates the account,
// hands a registration to its handler, loads the account's state at login
// and saves it once at log-off, answers pings, pings idle clients and keeps
// the authentication and pong clocks.
//
// Two other classes share the name: korvel::client::TTarvoClient, the client
// library's connection to a client port, and korvel::adm::TTarvoClient, the
// console's admin connection. This one is korvel::TTarvoClient, server side.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/u_base_types.h"
#include "core/u_bex_connection.h"
#include "core/u_bex_framer.h"
#include "core/u_tarvo_params.h"
#include "server/session/u_anti_flood.h"
#include "server/session/u_key_rate.h"
#include "server/session/u_login_throttle.h"
#include "server/session/u_request_counter.h"
#include "server/u_switchboard.h"
#include "core/u_tarvo_srv_types.h"
#include "server/u_tarvo_base.h"
#include "server/ext/u_ext_instances.h"
#include "server/ext/u_ext_tp_owner.h"
#include "server/contacts/u_tarvo_cl.h"
#include "server/u_tls_handshake_pool.h"
#include "server/contacts/u_watch_index.h"
#include "server/session/u_winad_check.h"
#include "server/web/u_web_link.h"

namespace korvel {

class TWebFiles;

// Avatar changes (sets and removals) one account may make per window,
// whatever connections it uses: each may write a picture file.
inline constexpr uint32_t kAvatarChangesPerWindow = 10;
inline constexpr uint32_t kAvatarChangeWindowSecs = 600;

// What every connection shares with the server. Owned by the server; lives
// longer than any connection.
struct TClientEnv {
  TServerParams& params;
  TTarvoBase& base;
  TSwitchboard& switchboard;
  TDomainAuthOptions domain_auth;
  const TTarvoCL& general_cl;  // merged into each list at login
  TWatchIndex& watchers;       // who lists whom, kept by the connections
  TLoginThrottle& throttle;    // failed logins per address and per account
  TKeyedRate& avatar_changes;  // per account key
  const TWebFiles* web_files = nullptr;  // the browser port's static files
};

enum class TClientState : uint8_t {
  kConnected,
  kHelloNormal,
  kHelloRegistration,
  kLoggedIn,
  kClosing,
};

// The extension manager sees a connection only as a TTransportOwner (the
// owner of transport items); the private bases serve its own contact list.
class TTarvoClient : public TBexConnection<TTarvoClient>,
                     public TTransportOwner,
                     private TClEvents,
                     private TClTransports {
 public:
  // tls: on a TLS port, the connection's TLS object with its handshake
  // complete (TTlsHandshakePool); null on a plain port. web: accepted on
  // the browser port (HTTP first, then TARVO over WebSocket).
  TTarvoClient(TClientEnv& env, asio::ip::tcp::socket socket, TSslPtr tls, bool web = false);
  ~TTarvoClient();
  TTarvoClient(const TTarvoClient&) = delete;
  TTarvoClient& operator=(const TTarvoClient&) = delete;

  // Starts reading.
  void Start();

  // Closes with a disconnect reason (0: no BYE) once the output is written.
  // With save set the account's state is stored. Does nothing once closing.
  // (Send and CloseSocketNow come from TBexConnection.)
  void Close(uint16_t reason, bool save);

  // One second passed (the server's timer): keep-alive and authentication.
  void Tick();

  // ---- contact list and authorisation (u_client_cl.cpp, u_client_auth.cpp) ----
  // One second passed: the anti-flood window and the request counters' windows
  // of a logged-in connection.
  void AntiFloodTick();
  // An authorisation request, reply or revoke (kind: the family 0x0002
  // subtype) from another account, routed to this logged-in connection.
  void DeliverAuthMessage(uint16_t kind, const TCommonMsg& msg);

  // ---- messages (u_client_msgs.cpp) ----
  // A message asking for an acknowledgement was delivered to this
  // connection: its (sender, message id) may be acknowledged once. Holds
  // the 50 latest; the oldest is forgotten.
  void RememberAck(std::string_view sender_key, uint32_t msg_id);
  // This connection's stored offline messages (loaded at login, stored at
  // log-off).
  const TTarvoOfflineMsgs& OfflineMessages() const { return offline_msgs_; }

  // ---- transports (u_client_transports.cpp) ----
  // The instance for a transport item opened: 0x0008/0x0003.
  void SendTransportReady(uint32_t item_id, std::string_view options, bool flush);

  TClientState State() const { return state_; }
  bool LoggedIn() const { return state_ == TClientState::kLoggedIn; }
  bool IsTls() const { return ssl_ != nullptr; }
  // Came in on the browser port (still HTTP, or upgraded to WebSocket).
  bool IsWeb() const { return web_ != nullptr; }
  // The WebSocket decoder's output (u_client_web.cpp): payload bytes of a
  // binary message, its end, a control frame. False stops the decoder.
  void WsPayload(char* data, size_t len);
  bool WsMessageEnd();
  bool WsControl(TWsOpcode op, std::string_view payload);
  // The account named in hello (as the client wrote it), and its key form.
  const std::string& AccountName() const { return account_; }
  const std::string& AccountKey() const { return account_key_; }
  const std::string& PeerAddress() const { return peer_address_; }
  // What per-address limits count the peer as (an IPv6 /64 is one).
  const std::string& PeerAddressKey() const { return address_key_; }
  // Reading is paused until the client has taken its queued answers.
  bool InputPaused() const { return input_paused_; }

  TTarvoUser& Account() { return user_; }
  TTarvoUserCL& ContactListRecord() { return cl_record_; }
  TTarvoCL& ContactList() { return cl_; }
  const TTarvoCL& ContactList() const { return cl_; }
  TStatusInfo& Presence() { return presence_; }
  const TStatusInfo& Presence() const { return presence_; }
  bool PresenceActivated() const { return activated_; }

  // Kept by the server: position in its connection registry, and whether
  // the login notice counted this connection among the logged-in ones.
  size_t registry_index = 0;
  bool login_counted = false;
  // Its place in the server's admission gate until it logs in (0: none).
  uint64_t admission_ticket = 0;

 private:
  friend class TBexConnection<TTarvoClient>;

  // ---- socket -------------------------------------------------------------
  void ArmRead();
  void WaitThenRead(asio::socket_base::wait_type wait);
  void ReadAvailable();
  void ReadTls();
  // TLS writes: the bytes of one write, pushed through SSL_write as the
  // socket takes them.
  void StartTlsWrite(std::string_view bytes);
  void ContinueTlsWrite();
  void OnData(const char* data, size_t len);
  // ---- browser port (u_client_web.cpp) ----
  // Bytes read on the browser port: a request head, or WebSocket frames.
  void OnWebData(char* data, size_t len);
  void OnHttpData(char* data, size_t len);
  void OnWsData(char* data, size_t len);
  // Closes with a WebSocket close code, silently at the BEX level.
  void CloseWeb(uint16_t code);
  // The WebSocket close frame follows what is queued (before Close).
  void QueueWebClose(uint16_t reason);
  // WebPingSecs: a WebSocket ping now and then for proxies that cut quiet
  // connections.
  void WebTick();
  // One parsed BEX, and what the parse loop does after it.
  TBexOutcome OnBex(const TBexView& bex);
  void AfterParse(TBexOutcome out);
  // The output passed MaxSendQueue: no further request is read until it
  // has drained to half of that.
  bool OutputFull() const { return framer_.OutputBytes() > env_.params.MaxSendQueue; }
  void MaybeResume();
  void ResumeInput();
  void OnReadError();
  // TBexConnection hooks. StartWrite is inline so that the plain write
  // stays inside the pump, as on the per-message path it always was.
  void StartWrite(std::string_view bytes) {
    if (ssl_) {
      StartTlsWrite(bytes);
    } else {
      WritePlain(bytes);
    }
  }
  void OnWriteFailed();
  void OnWritten() { MaybeResume(); }
  void BeforeSocketClose();
  void OnSocketClosed(bool was_closing);

  // ---- dispatch -------------------------------------------------------------
  TBexOutcome Dispatch(const TBexView& bex);
  TBexOutcome HandleCommon(const TBexView& bex);
  TBexOutcome HandleHello(const TBexView& bex);
  TBexOutcome HandleLogin(const TBexView& bex);
  TBexOutcome HandleRegister(const TBexView& bex);
  // The outcome of a registration's add (the library's code), answered.
  void FinishRegister(uint32_t rid, const std::string& name, uint16_t res);
  void ReplyRegister(uint32_t rid, TRegisterResult code);
  TBexOutcome HandlePing(const TBexView& bex);
  TBexOutcome HandlePong(const TBexView& bex);
  // Families served after login, each in a file of its own.
  TBexOutcome HandleFamily(const TBexView& bex);
  TBexOutcome HandleContactList(const TBexView& bex);  // u_client_cl.cpp
  TBexOutcome HandlePresence(const TBexView& bex);     // u_client_presence.cpp
  TBexOutcome HandleMessages(const TBexView& bex);     // u_client_msgs.cpp
  TBexOutcome HandleDetails(const TBexView& bex);      // u_client_details.cpp
  TBexOutcome HandleAvatars(const TBexView& bex);      // u_client_avatars.cpp
  TBexOutcome HandleFileTransfer(const TBexView& bex); // u_client_ft.cpp
  TBexOutcome HandleTransports(const TBexView& bex);  // u_client_transports.cpp

  // ---- transports (u_client_transports.cpp) ---------------------------------------
  // A request naming a transport item goes to the item's instance with
  // fields after the instance id: reason 9 when the item is not a transport
  // item of this list, reason 10 when its instance is not open.
  TBexOutcome ForwardToTransport(uint32_t item_id, uint16_t subtype, uint32_t request_id, std::string_view fields);
  // The item's instance when it is a transport item of this list and open.
  bool SendToTransport(const TTarvoItem& item, uint16_t subtype, uint32_t request_id, std::string_view fields);
  // A message to a transport contact; the plugins see it once it went.
  TBexOutcome SendMessageToTransport(const TBexView& bex, uint32_t item_id, std::string_view account,
                                     uint32_t msg_id, std::string_view text, bool ack);
  TBexOutcome TrListRequest(const TBexView& bex);
  TBexOutcome TrSettings(const TBexView& bex);
  TBexOutcome TrManage(const TBexView& bex);
  // The first client information with capability 8 opens the instances of
  // the list's transport items; log-off closes them.
  void StartTransports();
  void StopTransports();
  // After activation: 0x0008/0x0003 for each open instance.
  void SendOpenTransports();
  // The kept presence of every transport contact still online (activation).
  void SendKeptTransportPresence();
  TExtMoreInfo MoreInfo() const;
  // TClTransports: the list asks the transports through these.
  bool KnownType(std::string_view ext_uuid) const override;
  bool MayAddTransport() const override;
  bool OpenTransport(const TTarvoItem& transport) override;
  void CloseTransport(const TTarvoItem& transport) override;
  bool ContactChange(TItemOp op, const TTarvoItem& transport, const TTranspContact& contact) override;
  // TTransportOwner: what the extension manager sees of this connection.
  bool TakesTransportEvents() const override { return LoggedIn() && !closing_; }
  const std::string& OwnerKey() const override { return account_key_; }
  TTarvoCL& OwnerList() override { return cl_; }
  const TStatusInfo& OwnerPresence() const override { return presence_; }
  bool OwnerPresenceActivated() const override { return activated_; }
  // Kept while the contact is online, so that activating presence later can
  // show it as the live update would have.
  void KeepContactPresence(uint32_t contact_id, const TStatusInfo& presence) override;
  void SendToOwner(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) override {
    Send(type, subtype, true, request_id, data);
  }

  // ---- details and search (u_client_details.cpp) ---------------------------------
  TBexOutcome DetailsParams(const TBexView& bex);
  TBexOutcome DetailsRequest(const TBexView& bex);
  TBexOutcome DetailsUpdate(const TBexView& bex);
  TBexOutcome DetailsSearch(const TBexView& bex);
  TBexOutcome DetailsChangeSecure(const TBexView& bex);

  // ---- file transfer signalling (u_client_ft.cpp) ------------------------------------
  TBexOutcome FtParams(const TBexView& bex);
  TBexOutcome FtOffer(const TBexView& bex);
  TBexOutcome FtReply(const TBexView& bex);
  TBexOutcome FtControl(const TBexView& bex);
  TBexOutcome RouteFileMsg(const TBexView& bex, uint64_t transfer_id, uint16_t code, uint32_t port,
                           void (TSwitchboard::*route)(const TFileMsg&));

  // ---- avatars (u_client_avatars.cpp) ---------------------------------------------
  TBexOutcome AvatarParams(const TBexView& bex);
  TBexOutcome AvatarRequest(const TBexView& bex);
  TBexOutcome AvatarSet(const TBexView& bex);

  // ---- messages (u_client_msgs.cpp) ----------------------------------------------
  TBexOutcome MsgParams(const TBexView& bex);
  TBexOutcome MsgFetchOffline(const TBexView& bex);
  // Sends stored messages of the fetch in progress until the output is
  // full; true once the fetch is complete (its end marker sent).
  bool ContinueFetch();
  TBexOutcome MsgDeleteOffline(const TBexView& bex);
  TBexOutcome MsgSend(const TBexView& bex);
  TBexOutcome MsgAck(const TBexView& bex);
  TBexOutcome MsgNotification(const TBexView& bex);
  TBexOutcome MsgKeyRequest(const TBexView& bex);
  TBexOutcome MsgKeyReply(const TBexView& bex);
  TBexOutcome MsgMultiple(const TBexView& bex);
  // The pair was remembered: forgets it and answers true.
  bool TakeAck(std::string_view sender_key, uint32_t msg_id);

  // ---- contact list (u_client_cl.cpp) ----------------------------------------
  // TClEvents: the list reports its changes here.
  void ListChanged(std::string_view serialized) override;
  void ContactReady(TTarvoItem& contact) override;
  void Notice(uint16_t subtype, std::string_view data) override;
  void Flush() override;
  // Writes the list to the user base when a request changed it; false when
  // the user base could not keep it.
  bool KeepList();

  // ---- contact list and authorisation (u_client_cl.cpp, u_client_auth.cpp) ----
  TBexOutcome ClParams(const TBexView& bex);
  TBexOutcome ClAddItem(const TBexView& bex);
  TBexOutcome ClDeleteItem(const TBexView& bex);
  TBexOutcome ClUpdateItem(const TBexView& bex);
  TBexOutcome ClAuthMessage(const TBexView& bex);
  TBexOutcome ClStoredAuths(const TBexView& bex);
  TBexOutcome ClDeleteStoredAuths(const TBexView& bex);
  // Asks the presence of the contacts ContactReady reported during a request.
  void AskReadyContacts();

  // ---- presence (u_client_presence.cpp) ------------------------------------------
  TBexOutcome PresenceParams(const TBexView& bex);
  TBexOutcome SetClientInfo(const TBexView& bex);
  TBexOutcome SetStatus(const TBexView& bex);
  TBexOutcome ActivatePresence(const TBexView& bex);
  TBexOutcome RequestPresenceInfo(const TBexView& bex);
  TBexOutcome TransportPresenceRequest(const TBexView& bex);
  void SendOwnPresenceInfo(uint32_t request_id);
  // Tells the user base and every connection that lists this account.
  void AnnouncePresence();

  // ---- watching (u_tarvo_client.cpp) -------------------------------------------
  // Registers every plain contact of the list in the server's watch index
  // (at login), or removes them all (when the connection goes).
  void WatchContacts();
  void UnwatchContacts();

  // ---- login ----------------------------------------------------------------
  std::string MakeServerKey();
  // A throttled login: answered as a wrong password after a delay, without
  // looking at its proof; nothing after it is read.
  void DelayLoginRefusal(uint32_t request_id);
  void ReplyHelloError(uint32_t request_id, uint16_t code);
  void ReplyLoginError(uint32_t request_id, uint16_t code);
  void CompleteLogin(uint32_t request_id);
  void SendLoginSuccess(uint32_t request_id);
  void SaveState();
  void Log(int event, const std::string& detail);

  TClientEnv& env_;
  // TLS works on the descriptor directly, reading into the shared buffer:
  // with its record buffers released while idle, an idle TLS connection
  // costs little more than a plain one.
  TSslPtr ssl_;
  bool tls_read_blocked_ = false;  // the last read wanted more from the socket
  std::string_view tls_out_;  // the write under way (from the framer)
  size_t tls_written_ = 0;
  std::string peer_address_;
  std::string address_key_;
  // Browser port only: the HTTP phase and the WebSocket state.
  std::unique_ptr<TWebLink> web_;

  // Input paused: no read is armed and the framer keeps what it has not
  // parsed yet.
  bool input_paused_ = false;
  bool read_armed_ = false;
  bool resume_posted_ = false;
  uint32_t stalled_secs_ = 0;  // seconds paused with the output full
  bool login_delayed_ = false;
  std::unique_ptr<asio::steady_timer> delay_timer_;  // made for a throttled login only

  TClientState state_ = TClientState::kConnected;
  bool state_saved_ = false;
  bool register_pending_ = false;  // a registration waits for its commit

  std::string account_;      // as given in hello
  std::string account_key_;  // lower-cased, the key of the server's account index
  std::string server_key_;
  TTarvoAuth auth_;
  TTarvoUser user_;
  TTarvoUserCL cl_record_;
  TTarvoOfflineMsgs offline_msgs_;
  // The fetch of stored messages in progress: it goes out as the client
  // reads, so a full mailbox is never queued whole.
  struct TOfflineFetch {
    bool active = false;
    uint32_t request_id = 0;
    size_t pos = 0;     // unit offset of the next entry in offline_msgs_.Data
    uint32_t left = 0;  // entries still to send
  } fetch_;
  TTarvoOfflineMsgs offline_auths_;
  TTarvoCL cl_;
  bool watching_ = false;
  bool cl_changed_ = false;  // since the list was last written
  TStatusInfo presence_;
  std::map<uint32_t, TStatusInfo> transport_presence_;  // by contact item id; online ones only
  bool activated_ = false;
  // Contact list and authorisation: the anti-flood counters, and contacts
  // whose presence is asked for once the request that added them is answered.
  TAntiFloodTable anti_flood_;
  std::vector<std::string> ready_contacts_;
  // Messages: the acknowledgement list (oldest first), and the records of
  // the request being handled, reused so a message costs no allocation.
  std::vector<TAckItem> acks_;
  TCommonMsg msg_;
  TMultipleMsg multi_msg_;
  TFileMsg file_msg_;
  // Details and search: the request counters, and the last search's key
  // with the user base's cursor after it.
  TRequestCounter details_counter_{kDetailsRequestsPerWindow};
  TRequestCounter change_counter_{kChangeRequestsPerWindow};
  std::string last_search_key_;
  uint32_t last_search_cursor_ = 0;
  double prev_login_date_ = 0;
  std::string prev_address_;
};

}  // namespace korvel
