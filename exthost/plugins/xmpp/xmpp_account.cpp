/*
 * Implements one XMPP account of one user. The host drives it through the TXmppAccount methods,
 * and libstrophe through static callbacks that recover the account from userdata. Connect opens
 * either a direct libstrophe connection or, when a proxy is configured, a local relay that Tick
 * pumps until its tunnel is ready and then hands to libstrophe. Tick runs libstrophe without
 * waiting and frees a finished connection once its callbacks have returned. After login the roster
 * is fetched before presence goes out, incoming stanzas become host events, and host requests
 * become stanzas sent only while online.
 */
#include "xmpp_account.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "xmpp_records.h"
#include "xmpp_text.h"

namespace krvxmpp {
namespace {

// libstrophe's socket for the connection being opened, so that the proxy
// tunnel can take its place. Instances all run on the host's thread.
thread_local int g_new_socket = -1;

// Records the socket descriptor libstrophe passes here, so OpenConnection can hand it to the
// relay.
int RememberSocket(xmpp_conn_t*, void* sock) {
  g_new_socket = *static_cast<int*>(sock);
  return 0;
}

// Refuses a certificate that does not verify: an XMPP account's password
// must never go to a server we cannot identify.
int RefuseUnverifiedCertificate(const xmpp_tlscert_t*, const char* const errormsg) {
  // The reason goes to stderr because this callback has no account through which to log.
  std::fprintf(stderr, "KrvXmpp: server certificate not trusted (%s); connection refused\n",
               errormsg ? errormsg : "no reason given");
  return 0;
}

}  // namespace

// Settings start as the file's defaults, and the library log handler carries this account so
// warnings go through Log.
TXmppAccount::TXmppAccount(uint32_t instance_id, IEventsTP* events, TXmppSettings defaults)
    : id_(instance_id), events_(events), defaults_(std::move(defaults)), settings_(defaults_) {
  log_.handler = &TXmppAccount::OnLibraryLog;
  log_.userdata = this;
}

TXmppAccount::~TXmppAccount() {
  // With closing_ set, every callback that Teardown may trigger returns without touching the
  // account being destroyed.
  closing_ = true;
  Teardown();
}

uint32_t TXmppAccount::Release() {
  const uint32_t left = --refs_;
  // Deletes itself on the last release, so the account must have been created with new.
  if (left == 0) delete this;
  return left;
}

// Lines are tagged with the instance id and the JID, which stays empty until settings are
// accepted.
void TXmppAccount::Log(const std::string& text) const {
  std::fprintf(stderr, "KrvXmpp[%u %s]: %s\n", id_, jid_.c_str(), text.c_str());
}

void TXmppAccount::OnLibraryLog(void* userdata, xmpp_log_level_t level, const char* area, const char* msg) {
  // Only warnings and more severe messages from libstrophe are logged.
  if (level < XMPP_LEVEL_WARN) return;
  static_cast<TXmppAccount*>(userdata)->Log(std::string(area ? area : "") + ": " + (msg ? msg : ""));
}

void TXmppAccount::SetState(uint16_t state) {
  state_ = state;
  events_->lpVtbl->StateChanged(events_, id_, state);
}

// Ids run krv1, krv2 and so on for each account.
std::string TXmppAccount::NextId() { return "krv" + std::to_string(++next_stanza_id_); }

void TXmppAccount::SendStanza(xmpp_stanza_t* stanza) {
  // The stanza is released whether or not it was sent, so callers hand over their reference and
  // must not use it afterwards.
  if (online_ && conn_ != nullptr) xmpp_send(conn_, stanza);
  xmpp_stanza_release(stanza);
}

// ---- Settings and lifecycle ------------------------------------------------

int32_t TXmppAccount::GetOptions(TExtOptionList*) { return 0; }

int32_t TXmppAccount::SetSettings(const TExtTranspSettings* s) {
  const std::string jid = krvext::ToUtf8(s->AccountName);
  const size_t at = jid.find('@');
  if (at == 0 || at == std::string::npos || at + 1 >= jid.size() || jid.find('/') < at) {
    Log("settings refused: account name is not a JID: " + jid);
    return 0;
  }
  // The text is applied over a fresh copy of the defaults, so options from an earlier text do not
  // linger, and nothing is stored unless the whole text parses.
  TXmppSettings next = defaults_;
  if (!ApplySettingsText(krvext::ToUtf8(s->Text), next)) {
    Log("settings refused: malformed settings text");
    return 0;
  }
  jid_ = jid;
  password_ = krvext::ToUtf8(s->Password);
  settings_ = next;
  return 1;  // used at the next login
}

std::optional<TProxyTarget> TXmppAccount::ConfiguredProxy() {
  TExtProxyInfo info{};
  events_->lpVtbl->GetProxyInfo(events_, id_, &info);
  auto proxy = ProxyFromInfo(info.ProxyType, krvext::ToUtf8(info.ProxyHost), info.ProxyPort,
                             krvext::ToUtf8(info.ProxyUser), krvext::ToUtf8(info.ProxyPass));
  // The host's strings are already copied into UTF-8 when the record is freed.
  KrvExtProxyInfoFree(&info);
  return proxy;
}

bool TXmppAccount::StartRelay(TProxyTarget proxy) {
  // No DNS SRV lookup through a proxy: the server (or the JID's domain) and
  // its port are asked for directly.
  proxy.host = settings_.host.empty() ? jid_.substr(jid_.find('@') + 1) : settings_.host;
  proxy.port = settings_.port != 0 ? settings_.port : 5222;
  relay_ = std::make_unique<TXmppProxyRelay>();
  std::string error;
  if (!relay_->Open(proxy, error)) {
    // On failure the relay is dropped, so a later Connect can try again.
    relay_.reset();
    Log("not connecting through the " + ProxyKindName(proxy.kind) + " proxy: " + error);
    SetState(kStateError);
    return false;
  }
  Log("connecting to " + proxy.host + ":" + std::to_string(proxy.port) + " through the " +
      ProxyKindName(proxy.kind) + " proxy " + proxy.proxy_host + ":" + std::to_string(proxy.proxy_port));
  return true;
}

void TXmppAccount::Connect() {
  if (teardown_) Teardown();    // the last connection ended; its Tick has not come yet
  // A relay still opening counts as connecting, so repeated logins never start a second tunnel.
  if (ctx_ != nullptr || relay_) return;  // already connecting or online
  if (jid_.empty() || password_.empty()) {
    Log("cannot log in: no account settings yet");
    SetState(kStateError);
    return;
  }
  // Cleared so the end of this connection is reported as a failure rather than as a requested
  // logout.
  logout_requested_ = false;
  // libstrophe cannot use a proxy itself: the tunnel is opened first, over
  // the next Ticks, and then handed to libstrophe, which still verifies the
  // certificate against the JID's domain, not the relay's address.
  const std::optional<TProxyTarget> proxy = ConfiguredProxy();
  if (proxy) {
    // Once the relay has started, PumpProxy opens the libstrophe connection when the tunnel is
    // ready.
    if (StartRelay(*proxy)) SetState(kStateConnecting);
    return;
  }
  if (OpenConnection()) SetState(kStateConnecting);
}

void TXmppAccount::PumpProxy() {
  // Called from Tick only while a relay exists and no libstrophe connection does.
  relay_->Pump();
  if (relay_->Failed()) {
    Log("proxy connection failed: " + relay_->Error());
    relay_.reset();
    SetState(kStateError);
    return;
  }
  // OpenConnection drops the relay after handing over its socket, so pumping stops there.
  if (relay_->Tunnelled()) OpenConnection();
}

bool TXmppAccount::OpenConnection() {
  ctx_ = xmpp_ctx_new(nullptr, &log_);
  // If the context cannot be made, conn_ stays null, and Teardown frees whatever part exists.
  conn_ = ctx_ ? xmpp_conn_new(ctx_) : nullptr;
  if (conn_ == nullptr) {
    Log("out of memory");
    Teardown();
    SetState(kStateError);
    return false;
  }
  xmpp_conn_set_jid(conn_, jid_.c_str());
  xmpp_conn_set_pass(conn_, password_.c_str());
  // TLS is required, and a certificate that does not verify refuses the connection.
  xmpp_conn_set_flags(conn_, XMPP_CONN_FLAG_MANDATORY_TLS);
  xmpp_conn_set_certfail_handler(conn_, &RefuseUnverifiedCertificate);
  if (!settings_.ca_file.empty()) {
    Log("trusting the CA certificates in " + settings_.ca_file + " as well as the system's");
    xmpp_conn_set_cafile(conn_, settings_.ca_file.c_str());
  }
  // A null host lets libstrophe find the server from the JID's domain.
  const char* host = settings_.host.empty() ? nullptr : settings_.host.c_str();
  uint16_t port = settings_.port;
  if (relay_) {
    // Through a proxy, libstrophe connects to the relay's local port, and the callback captures
    // the socket it made.
    host = "127.0.0.1";
    port = relay_->Port();
    xmpp_conn_set_sockopt_callback(conn_, &RememberSocket);
  }
  // Reset before connecting so a socket from an earlier attempt is never handed over. If the
  // callback has not run by the time xmpp_connect_client returns, the value stays -1 and the
  // attempt ends with an error.
  g_new_socket = -1;
  if (xmpp_connect_client(conn_, host, port, &TXmppAccount::OnConnection, this) != XMPP_EOK) {
    Log("cannot start the connection");
    Teardown();
    SetState(kStateError);
    return false;
  }
  if (relay_) {
    std::string error;
    const bool handed = g_new_socket >= 0 && relay_->HandOver(g_new_socket, error);
    // The relay goes away after the hand-over whether or not it worked, so Tick stops pumping it.
    relay_.reset();
    if (!handed) {
      Log("proxy connection failed: " + (error.empty() ? std::string("no socket to hand over") : error));
      Teardown();
      SetState(kStateError);
      return false;
    }
  }
  return true;
}

void TXmppAccount::Disconnect() {
  logout_requested_ = true;
  // A logout cancels a login that was waiting for the previous connection to close.
  login_after_close_ = false;
  relay_.reset();  // a tunnel still being opened
  if (conn_ == nullptr) {
    // Without a connection no callback will report the end, so the offline state is set here, and
    // only once.
    if (state_ != kStateOffline) SetState(kStateOffline);
    return;
  }
  xmpp_disconnect(conn_);  // OnConnection reports the end
}

void TXmppAccount::Teardown() {
  // The connection is released before the context it was made from is freed, and every flag is
  // cleared so Connect starts fresh.
  if (conn_ != nullptr) xmpp_conn_release(conn_);
  if (ctx_ != nullptr) xmpp_ctx_free(ctx_);
  conn_ = nullptr;
  ctx_ = nullptr;
  relay_.reset();
  online_ = false;
  teardown_ = false;
}

void TXmppAccount::Tick() {
  if (relay_ && conn_ == nullptr) PumpProxy();
  // A timeout of 0 makes libstrophe handle only what is ready, so the host's thread is not held.
  if (ctx_ != nullptr) xmpp_run_once(ctx_, 0);
  // Freeing here, after xmpp_run_once has returned, keeps the connection alive while its own
  // callbacks run.
  if (teardown_) Teardown();
  // A login asked for during closing starts once the old connection is gone.
  if (login_after_close_ && conn_ == nullptr) {
    login_after_close_ = false;
    Connect();
  }
}

void TXmppAccount::Manage(const TExtTranspManage* m) {
  switch (m->Code) {
    case kManageLogin:
    case kManageStatus:
      // The status is kept even while offline and goes out after the next roster arrives.
      status_ = m->Status;
      status_text_ = krvext::ToUtf8(m->StatusText);
      // While a requested logout is still closing the connection, a new login waits for Tick
      // instead of colliding with it.
      if (logout_requested_ && conn_ != nullptr && m->Code == kManageLogin) {
        login_after_close_ = true;  // still closing: log in again once it has ended
      } else if (online_) {
        SendStanza(BuildStatusPresence(ctx_, status_, status_text_));
      } else if (m->Code == kManageLogin) {
        Connect();
      }
      break;
    case kManageLogout:
      Disconnect();
      break;
    default:
      break;
  }
}

// ---- Connection events ---------------------------------------------------------

void TXmppAccount::OnConnection(xmpp_conn_t*, xmpp_conn_event_t event, int error, xmpp_stream_error_t* stream_error,
                                void* userdata) {
  auto* self = static_cast<TXmppAccount*>(userdata);
  // closing_ is set in the destructor, so events raised by its Teardown are ignored.
  if (self->closing_) return;
  if (event == XMPP_CONN_CONNECT) {
    self->HandleConnected();
  } else {
    // A stream error or a failed connection counts as failure, even after a requested logout.
    self->HandleDisconnected(error, stream_error != nullptr || event == XMPP_CONN_FAIL);
  }
}

void TXmppAccount::HandleConnected() {
  online_ = true;
  // Handlers are added before the roster request, so no push, presence or message that follows the
  // login is missed.
  xmpp_handler_add(conn_, &TXmppAccount::OnRosterPush, "jabber:iq:roster", "iq", "set", this);
  xmpp_handler_add(conn_, &TXmppAccount::OnPresence, nullptr, "presence", nullptr, this);
  xmpp_handler_add(conn_, &TXmppAccount::OnMessage, nullptr, "message", nullptr, this);
  const std::string id = NextId();
  // The one-off handler is tied to this request's id, so only its answer is treated as the full
  // roster.
  xmpp_id_handler_add(conn_, &TXmppAccount::OnRosterResult, id.c_str(), this);
  SendStanza(BuildRosterGet(ctx_, id.c_str()));
  SetState(kStateOnline);
  Log("logged in");
}

void TXmppAccount::HandleDisconnected(int error, bool failed) {
  const bool was_online = online_;
  online_ = false;
  // Freeing waits for Tick, since this runs inside libstrophe's callback.
  teardown_ = true;
  // Contacts shown online are reported offline and the roster is forgotten, because a new login
  // fetches both again.
  ShowAllOffline();
  roster_.clear();
  // A requested logout with a clean close goes quietly offline. The same logout ending in a stream
  // error is logged but still offline. An end nobody asked for is logged and reported as an error.
  if (logout_requested_ && !failed) {
    SetState(kStateOffline);
  } else {
    Log(std::string(was_online ? "connection lost" : "login failed") + " (error " + std::to_string(error) + ")");
    SetState(logout_requested_ ? kStateOffline : kStateError);
  }
}

void TXmppAccount::ShowAllOffline() {
  for (const auto& [bare, resources] : presence_) {
    // Only contacts with at least one resource online were shown online, so only they are reported
    // offline.
    if (resources.empty()) continue;
    TKrvText account(bare);
    KrvStr text = account.Get();
    events_->lpVtbl->ContactOffline(events_, id_, &text);
  }
  presence_.clear();
}

// ---- Roster ---------------------------------------------------------------------

int TXmppAccount::OnRosterResult(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  auto* self = static_cast<TXmppAccount*>(userdata);
  // Returning 0 removes the one-off id handler after its single answer.
  if (self->closing_) return 0;
  const char* type = xmpp_stanza_get_type(stanza);
  if (type != nullptr && std::string_view(type) == "result") {
    self->HandleRoster(stanza, true);
    // Presence after the roster, so that every answer finds its contact.
    self->SendStanza(BuildStatusPresence(self->ctx_, self->status_, self->status_text_));
  } else {
    self->Log("roster request refused by the server");
  }
  return 0;
}

int TXmppAccount::OnRosterPush(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  auto* self = static_cast<TXmppAccount*>(userdata);
  // Returning 1 keeps the handler for later pushes.
  if (self->closing_) return 1;
  // Only our own server may change our roster.
  const char* from = xmpp_stanza_get_from(stanza);
  // A push without a from is taken as coming from our server; a push from another bare JID is
  // ignored and gets no reply.
  if (from != nullptr && BareJid(from) != BareJid(self->jid_)) return 1;
  self->HandleRoster(stanza, false);
  const char* id = xmpp_stanza_get_id(stanza);
  // The push is acknowledged with a result carrying its id, or an empty id if it had none.
  xmpp_stanza_t* reply = xmpp_iq_new(self->ctx_, "result", id ? id : "");
  self->SendStanza(reply);
  return 1;
}

void TXmppAccount::HandleRoster(xmpp_stanza_t* iq, bool full) {
  std::vector<TContactFields> changed;
  std::vector<TContactFields> removed;
  // A full roster replaces the stored one, while a push changes only the entries it names.
  if (full) roster_.clear();
  for (const TRosterEntry& entry : ParseRoster(iq)) {
    const std::string bare = BareJid(entry.jid);
    // Removed entries go to the host through ContactsDeleted, and all others through ContactList.
    if (RosterRemoves(entry)) {
      roster_.erase(bare);
      removed.push_back(ContactFromRoster(entry));
      continue;
    }
    roster_[bare] = entry;
    changed.push_back(ContactFromRoster(entry));
  }
  // A full roster is reported even when empty, so the host can clear its list; a push without
  // changes sends no ContactList.
  if (full || !changed.empty()) {
    TContactListRecord list(changed);
    events_->lpVtbl->ContactList(events_, id_, full ? 1 : 0, list.Get());
  }
  if (!removed.empty()) {
    TContactListRecord list(removed);
    events_->lpVtbl->ContactsDeleted(events_, id_, list.Get());
  }
}

// ---- Presence -----------------------------------------------------------------

int TXmppAccount::OnPresence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  auto* self = static_cast<TXmppAccount*>(userdata);
  if (!self->closing_) self->HandlePresence(stanza);
  return 1;
}

void TXmppAccount::HandlePresence(xmpp_stanza_t* stanza) {
  const TPresenceFields p = ParsePresence(stanza);
  const std::string bare = BareJid(p.from);
  // Presence without a sender, or from any resource of our own account, is ignored.
  if (bare.empty() || bare == BareJid(jid_)) return;
  switch (p.kind) {
    case TPresenceKind::kAvailable: {
      // Presence from someone outside the roster is not shown.
      if (roster_.count(bare) == 0) return;
      const uint32_t status = StatusFromShow(p.show);
      // Statuses are kept per resource, so a contact online from two clients stays online until
      // both have left.
      presence_[bare][ResourceOf(p.from)] = status;
      TPresenceRecord record(bare, status, p.status);
      events_->lpVtbl->ContactOnline(events_, id_, record.Get());
      break;
    }
    case TPresenceKind::kUnavailable: {
      auto it = presence_.find(bare);
      if (it == presence_.end()) return;
      it->second.erase(ResourceOf(p.from));
      if (!it->second.empty()) {
        // Another resource is still there: show its status.
        TPresenceRecord record(bare, it->second.begin()->second, "");
        events_->lpVtbl->ContactOnline(events_, id_, record.Get());
        return;
      }
      // With the last resource gone, the contact leaves presence_ and is shown offline.
      presence_.erase(it);
      TKrvText account(bare);
      KrvStr text = account.Get();
      events_->lpVtbl->ContactOffline(events_, id_, &text);
      break;
    }
    case TPresenceKind::kSubscribe: {
      // An incoming subscription request carries the presence's status text and code 0.
      TAuthRecord record(bare, p.status, 0);
      events_->lpVtbl->AuthRequestIn(events_, id_, record.Get());
      break;
    }
    case TPresenceKind::kSubscribed: {
      // A grant also ends any request of ours still waiting in asked_.
      asked_.erase(bare);
      TAuthRecord record(bare, "", kAuthGranted);
      events_->lpVtbl->AuthReplyIn(events_, id_, record.Get());
      break;
    }
    case TPresenceKind::kUnsubscribed: {
      // An answer to our request is a refusal; otherwise a granted
      // subscription was taken back.
      TAuthRecord record(bare, p.status, kAuthDenied);
      if (asked_.erase(bare) > 0) {
        events_->lpVtbl->AuthReplyIn(events_, id_, record.Get());
      } else {
        events_->lpVtbl->AuthRevokeIn(events_, id_, record.Get());
      }
      break;
    }
    case TPresenceKind::kUnsubscribe:
    // Requests to unsubscribe and other kinds of presence produce no event.
    case TPresenceKind::kOther:
      break;
  }
}

// ---- Messages ---------------------------------------------------------------------

int TXmppAccount::OnMessage(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  auto* self = static_cast<TXmppAccount*>(userdata);
  if (!self->closing_) self->HandleMessage(stanza);
  return 1;
}

void TXmppAccount::HandleMessage(xmpp_stanza_t* stanza) {
  const TMessageFields m = ParseMessage(stanza);
  // An error message is one of ours that bounced; it is logged, not shown.
  if (m.type == "error") {
    Log("message to " + BareJid(m.from) + " bounced");
    return;
  }
  if (!IsPersonalText(m)) return;
  // After wrapping past its largest value, the counter goes to 1.
  if (++next_msg_id_ == 0) next_msg_id_ = 1;  // id 0 would be dropped
  TMsgRecord record(BareJid(m.from), next_msg_id_, m.body);
  events_->lpVtbl->MsgIn(events_, id_, record.Get());
}

void TXmppAccount::SendMsg(const TExtMsg* msg) {
  // A message sent while offline is dropped with a log line, and the host is not told.
  if (!online_) {
    Log("message not sent: not logged in");
    return;
  }
  const std::string id = NextId();
  SendStanza(BuildChat(ctx_, krvext::ToUtf8(msg->Account), krvext::ToUtf8(msg->Text), id.c_str()));
}

// ---- Contacts and subscriptions -------------------------------------------------

void TXmppAccount::ContactAdded(const TTranspContact* contact) {
  if (!online_) return;
  // roster_ and the host learn of the change only through the server's roster push, handled by
  // OnRosterPush.
  SendStanza(BuildRosterSet(ctx_, NextId().c_str(), ContactFromRecord(*contact), false));
}

// An update sends the same roster set as an add.
void TXmppAccount::ContactUpdated(const TTranspContact* contact) { ContactAdded(contact); }

void TXmppAccount::ContactDeleted(const TTranspContact* contact) {
  if (!online_) return;
  // The same roster set as an add, with its remove flag set.
  SendStanza(BuildRosterSet(ctx_, NextId().c_str(), ContactFromRecord(*contact), true));
}

void TXmppAccount::AuthRequest(const TExtAuthMsg* msg) {
  if (!online_) return;
  const std::string bare = BareJid(krvext::ToUtf8(msg->Account));
  // Remembered so a later unsubscribed presence from this contact counts as a refusal rather than
  // a revocation.
  asked_.insert(bare);
  SendStanza(BuildPresenceTo(ctx_, TPresenceKind::kSubscribe, bare, krvext::ToUtf8(msg->Reason)));
}

void TXmppAccount::AuthReply(const TExtAuthMsg* msg) {
  if (!online_) return;
  // Any reply code other than kAuthGranted is sent as a refusal.
  const TPresenceKind kind = msg->ReplyCode == kAuthGranted ? TPresenceKind::kSubscribed : TPresenceKind::kUnsubscribed;
  SendStanza(BuildPresenceTo(ctx_, kind, krvext::ToUtf8(msg->Account), ""));
}

void TXmppAccount::AuthRevoke(const TExtAuthMsg* msg) {
  if (!online_) return;
  SendStanza(BuildPresenceTo(ctx_, TPresenceKind::kUnsubscribed, krvext::ToUtf8(msg->Account),
                             krvext::ToUtf8(msg->Reason)));
}

// ---- Requests XMPP has no plain counterpart for: answered at once --------------

void TXmppAccount::DetailsRequest(const TExtDetsReq* request) {
  TExtUserDets details{};
  details.Account = request->Account;
  details.ReqId = request->ReqId;
  // Answered at once with empty details that echo only the account and the request id.
  events_->lpVtbl->DetailsReply(events_, id_, &details, 1);
}

void TXmppAccount::Search(const TExtSrchReq* request) {
  TExtSrchReply reply{};
  reply.ReqId = request->ReqId;
  // An empty reply marked as the last one, so the host's search ends at once.
  reply.Last = 1;
  events_->lpVtbl->SearchReply(events_, id_, &reply, 1);
}

void TXmppAccount::UpdateDetails(const TExtUserDets* details) {
  // Answered at once with the fixed result code shown and the request's id.
  TExtReqResult result{1, details->ReqId};
  events_->lpVtbl->UpdateDetailsReply(events_, id_, &result);
}

void TXmppAccount::SetAvatar(const TExtAvatarPic* picture) {
  TExtReqResult result{3, picture->ReqId};
  events_->lpVtbl->SetAvatarReply(events_, id_, &result);
}

void TXmppAccount::OwnPresRequest(const uint32_t* req_id) {
  TExtOwnPres presence{};
  // Answered at once with an empty record that carries only the request id.
  presence.ReqId = *req_id;
  events_->lpVtbl->OwnPresReply(events_, id_, &presence);
}

void TXmppAccount::TranspRequest(const uint32_t* req_id) {
  TKrvText text(jid_);
  TExtReqText reply{*req_id, text.Get()};
  // The reply's text is the account's JID.
  events_->lpVtbl->TranspReply(events_, id_, &reply);
}

}  // namespace krvxmpp
