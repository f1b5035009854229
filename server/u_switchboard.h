// TSwitchboard: how one connection (or the admin service, or the extension
// manager) asks the server to act on other connections. Every request is a
// synchronous call on the server's thread. The numbers are the names by
// which the rest of the design refers to the requests.
//
//   1225 login notice                  1241 drop connections
//   1226 kick account                  1242 ban state changed
//   1227-1229 route authorisation      1243 account data changed
//   1230 presence changed              1244 registration address check
//   1231 get presence as seen by       1245 write log line
//   1232 exchange presence             1246, 1247 set plain optional port
//   1233 route message                 1248 general contact list changed
//   1234-1237 route ack, notification, 1249 clear contact list of account
//             key request, key reply   1250-1252 route file transfer
//   1238 set plain port                1253 multiple message
//   1239 set admin port                1254 transport presence
//   1240 broadcast message             1255 set TLS port; 1256, 1257 TLS optional ports
//
// Requests that arrive with the contact lists, presence, messages, file
// transfer, transports and the admin service are added with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_base_types.h"
#include "core/u_tarvo_srv_types.h"

namespace korvel {

class TTarvoClient;
class TTarvoCL;
class TTarvoExtman;
class TTransportOwner;

// The listener moves of the switchboard (requests 1238, 1239, 1246, 1247,
// 1255, 1256, 1257, and the browser port's). Each answers false when the
// new port could not be opened; the old one is then open again.
class TListenerControl {
 public:
  virtual bool SetPlainPort(uint32_t port, bool stop_only) = 0;
  virtual bool SetTlsPort(uint32_t port, bool stop_only) = 0;
  virtual bool SetAdminPort(uint32_t port, bool stop_only) = 0;
  virtual bool SetPlainOptPort(int which, uint32_t port) = 0;
  virtual bool SetTlsOptPort(int which, uint32_t port) = 0;
  // Not numbered: the browser port, plain and over TLS, moved like a main
  // port (stop_only: just stops it).
  virtual bool SetWebPort(uint32_t port, bool stop_only) = 0;
  virtual bool SetWebTlsPort(uint32_t port, bool stop_only) = 0;

 protected:
  ~TListenerControl() = default;
};

class TSwitchboard : public TListenerControl {
 public:
  // 1225: counts the login, logs "L LOGGED_IN" and closes an older login of
  // the same account with reason 2 (its state saved) before the new one
  // goes on.
  virtual void LoginNotice(TTarvoClient& client, const std::string& account,
                           const std::string& address) = 0;
  // 1226: closes the account's logged-in connection with reason 3.
  virtual void KickAccount(const std::string& account) = 0;

  // The logged-in connection of an account (any letter case), or null.
  virtual TTarvoClient* FindLoggedIn(const std::string& account) = 0;

  // ---- contact lists and authorisation (u_server_cl.cpp) ----
  // 1227, 1228, 1229: an authorisation request, reply or revoke from
  // msg.Sender to msg.Recipient, delivered to the recipient's connection or
  // stored for it. kind: the family 0x0002 subtype (0x000D, 0x000E, 0x000F).
  virtual void RouteAuthMessage(uint16_t kind, const TCommonMsg& msg) = 0;
  // 1248: the general contact list changed: write "gencl.tvc" and, with
  // ClearUsersClOnGenUpd, flag every account's list.
  virtual void GeneralClChanged() = 0;
  // 1249: the account's list is cleared at its next login.
  virtual void ClearClOfAccount(const std::string& account) = 0;
  // The server's general contact list (the admin service edits it).
  virtual TTarvoCL& GeneralCl() = 0;
  // The extension manager (the admin service lists and updates extensions
  // through it); null in a server without one.
  virtual TTarvoExtman* Extman() = 0;

  // ---- presence (u_server_presence.cpp) ----
  // 1230: every connection that lists the subject re-evaluates what it
  // shows of it.
  virtual void PresenceChanged(TTarvoClient& subject) = 0;
  // 1231: requester asks about account; true (and contact online sent to
  // the requester, flushed when flush is set) when it may see it.
  virtual bool GetPresenceAsSeenBy(TTarvoClient& requester, const std::string& account,
                                   bool flush) = 0;
  // 1232: both logged in: the first account's presence is evaluated for the
  // second.
  virtual void ExchangePresence(const std::string& first, const std::string& second) = 0;

  // ---- messages (u_server_msgs.cpp) ----
  // 1233: a message from msg.Sender to msg.Recipient (account names,
  // lower-cased): delivered to the recipient's logged-in connection, or
  // stored for an account that is not logged in.
  virtual void RouteMessage(const TCommonMsg& msg) = 0;
  // 1234, 1235, 1236, 1237: an acknowledgement (msg.Sender acknowledges
  // msg.MsgId to msg.Recipient), a notification, a key request or a key
  // reply: delivered to a logged-in recipient under its conditions; nothing
  // is stored for one that is not logged in.
  virtual void RouteMsgAck(const TCommonMsg& msg) = 0;
  virtual void RouteNotification(const TCommonMsg& msg) = 0;
  virtual void RouteKeyRequest(const TCommonMsg& msg) = 0;
  virtual void RouteKeyReply(const TCommonMsg& msg) = 0;
  // 1253: one copy of the text to each recipient, in order, routed as a
  // message (id 0xFFFFFFFF, type 1, multiple-message flag).
  virtual void MultipleMessage(const TMultipleMsg& msg) = 0;
  // 1240: the administrator's system message to every account of the user
  // base; kind 1 is also stored for accounts that are not logged in, kind 2
  // reaches logged-in accounts only.
  virtual void BroadcastMessage(const TCommonMsg& msg) = 0;

  // ---- transports (u_server_transports.cpp) ----
  // 1254: the owner's instance for a transport item opened; a logged-in
  // owner that has activated presence is sent 0x0008/0x0003 (flushed).
  virtual void TransportReady(const std::string& owner, uint32_t item_id, std::string_view options) = 0;
  // The logged-in connection of an account (any letter case) as the owner
  // of transport items, or null: what the extension manager sees of it.
  virtual TTransportOwner* FindTransportOwner(const std::string& account) = 0;

  // ---- file transfer (u_server_ft.cpp) ----
  // 1250, 1251, 1252: a transfer offer, reply or control from msg.Sender to
  // msg.Recipient (account names, lower-cased), sent to the recipient's
  // logged-in connection unless its list blocks the sender. Nothing is kept
  // for an account that is not logged in.
  virtual void RouteFileOffer(const TFileMsg& msg) = 0;
  virtual void RouteFileReply(const TFileMsg& msg) = 0;
  virtual void RouteFileControl(const TFileMsg& msg) = 0;

  // 1238, 1239, 1255: moves the main port of a listener family or the
  // admin listener (stop_only: just stops it). Falls back to the
  // configured port and answers false when the new port cannot listen.
  // 1246, 1247, 1256, 1257: moves optional port 1 or 2 of a family.
  // (Declared by TListenerControl.)
  // 1241: every connection gets BYE reason 1 with its state saved.
  virtual void DropConnections() = 0;
  // 1242: the logged-in connection of the account takes the ban fields.
  virtual void BanStateChanged(const std::string& account, const TBanInfo& ban) = 0;
  // 1243: the logged-in connection of the account takes the record.
  virtual void AccountDataChanged(const TTarvoUser& user) = 0;
  // 1244: check_only: true when the address has reached its limit;
  // otherwise counts one registration (and answers false).
  // The ban list bans that address (a browser session's forwarded client).
  virtual bool AddressBanned(const std::string& address) = 0;
  virtual bool RegistrationAddressCheck(const std::string& address, bool check_only) = 0;
  // 1245: one event log line (kind 1 main, 2 admin), subject to LogMain/LogAdmin.
  virtual void WriteLogLine(int kind, int event, const std::string& account,
                            const std::string& address) = 0;

  // Not numbered: the logged-in connections one by one for the admin's
  // users list. position is where to look from, and is moved past the
  // connection returned; null when none is left.
  virtual TTarvoClient* NextLoggedIn(uint32_t& position) = 0;

  // Not numbered: where an account is served when several servers are one
  // service. kAlone: this server is not part of one (the user base's own
  // redirect fields decide); kHere: its home is this node; kElsewhere: host
  // and port (of the kind the client came in on; 0 when the home offers
  // none) name its home.
  enum class THomeAnswer : uint8_t { kAlone, kHere, kElsewhere };
  virtual THomeAnswer AccountHome(const std::string& key, bool tls, bool web, std::string& host,
                                  uint32_t& port) = 0;

  // Not numbered: the admin service changed the account's stored record
  // (update, ban, delete) through this node; when its home is another node,
  // that node reads it again.
  virtual void AccountWritten(const std::string& account) = 0;

  // Not numbered: queries every connection is given when it is created.
  virtual bool TooManyClients() const = 0;
  // The connection is closing (BYE sent or socket gone): its contacts learn
  // that it went offline.
  virtual void ClientDisconnecting(TTarvoClient& client) = 0;
  // The socket of a connection closed; the server forgets the connection.
  virtual void ClientClosed(TTarvoClient& client) = 0;

  // Not numbered: what the other nodes of a service know of this login
  // (its status, its contacts' privacy types) changed; written behind.
  virtual void SessionChanged(const std::string& /*account_key*/) {}

 protected:
  ~TSwitchboard() = default;
};

}  // namespace korvel
