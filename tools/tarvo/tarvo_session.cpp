/*
 * Runs each tarvo command over one TTarvoClient connection that Open connects and logs in.
 * Requests go out through Ask, Exchange or SendAndSync, which turn a failed send, a timeout or an
 * ended connection into a TCmdResult through Lost. Events the client has queued are printed by
 * PrintQueuedEvents through ShowEvent, which also records contacts' statuses and avatar hashes and
 * acknowledges delivered messages that ask for it. AnnounceClient runs at most once successfully,
 * and StartPresence sets presence_started_, which List, SetStatus and GetAvatar consult. Every
 * output line goes through Print, so the before-print hook runs first.
 */
#include "tools/tarvo/tarvo_session.h"

#include <openssl/rand.h>

#include <ctime>

#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tools/tarvo/tarvo_format.h"

namespace korvel::tarvo {

namespace {

using client::TBex;
using client::TMillis;
using client::TWait;

// What tarvo can show: messages of every type (as text, or as hex when they
// are not text), both kinds of notification (type 1 is typing), and avatars (fetched and set
// by hash). Not encryption (4): tarvo could not decrypt, so the server
// should not send it encrypted messages.
const std::vector<uint16_t> kCapabilities = {
    static_cast<uint16_t>(TCapability::kMsgType1),   static_cast<uint16_t>(TCapability::kMsgType2),
    static_cast<uint16_t>(TCapability::kMsgType3),   static_cast<uint16_t>(TCapability::kNotifType1),
    static_cast<uint16_t>(TCapability::kAvatars),    static_cast<uint16_t>(TCapability::kNotifType2),
};
constexpr uint16_t kClientType = 1;
constexpr uint32_t kDetailFlags = 1;  // client names and versions of contacts

// Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, printed as "2 s"; 10000 ms
// gives "10 s".
std::string Seconds(TMillis t) { return std::to_string((t.count() + 999) / 1000) + " s"; }

}  // namespace

// ---- Plumbing --------------------------------------------------------------------

void TTarvoSession::Print(const std::string& line) {
  // The hook runs before every line, so the shell can leave its prompt first; when none is set
  // nothing happens.
  if (before_print_) before_print_();
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);  // a script or a test reads the output as it comes
}

// Turns a failed wait into an exit status. Queued events are printed first, so nothing received
// before the failure goes unseen. A timeout is a connection failure. On an ended connection, a BYE
// reason of bad type or bad subtype means not served, any other nonzero reason means refused, and
// reason 0 means the connection was lost.
TCmdResult TTarvoSession::Lost(TWait w, std::string_view what) {
  PrintQueuedEvents();
  if (w == TWait::kTimeout) {
    return {kExitConnection,
            "no answer from the server to " + std::string(what) + " within " + Seconds(settings_.timeout)};
  }
  const client::TEnd& end = client_.End();
  const uint16_t bye = end.bye_reason;
  if (bye == static_cast<uint16_t>(TDisconnectReason::kBadType) ||
      bye == static_cast<uint16_t>(TDisconnectReason::kBadSubtype)) {
    return {kExitNotServed, "the server does not serve " + std::string(what) + " (yet): " + end.text};
  }
  if (bye != 0) return {kExitRefused, "the server refused " + std::string(what) + ": " + end.text};
  return {kExitConnection, "connection lost during " + std::string(what) + ": " + end.text};
}

TCmdResult TTarvoSession::Ask(uint16_t type, uint16_t subtype, std::string_view data, uint16_t reply_subtype,
                              std::string_view what, TBex& reply) {
  // Send returns 0 when the request could not go out; that is handled like an ended connection.
  const uint32_t id = client_.Send(type, subtype, data);
  if (id == 0) return Lost(TWait::kEnded, what);
  // The reply is matched by request id, family and the expected reply subtype; reply holds it only
  // when the wait returns kOk.
  const TWait w = client_.AwaitReply(id, type, reply_subtype, settings_.timeout, &reply);
  if (w != TWait::kOk) return Lost(w, what);
  return {};
}

TCmdResult TTarvoSession::Exchange(uint16_t type, uint16_t subtype, std::string_view data, uint16_t reply_subtype,
                                   std::string_view what, uint16_t* code, uint32_t* item_id) {
  TBex reply;
  if (TCmdResult r = Ask(type, subtype, data, reply_subtype, what, reply); !r.Ok()) return r;
  TWtldFields f;
  // The result code (field 0x0001) must be present, and the item id (field 0x0002) is read only
  // when the caller passed somewhere to put it. Any parse failure is reported as a malformed reply
  // with the connection exit status.
  if (!f.Parse(reply.data) || !f.Int(0x0001, *code, true) || (item_id != nullptr && !f.Int(0x0002, *item_id))) {
    return {kExitConnection, "malformed reply to " + std::string(what)};
  }
  return {};
}

TCmdResult TTarvoSession::SendAndSync(uint16_t type, uint16_t subtype, std::string_view data, std::string_view what) {
  if (client_.Send(type, subtype, data) == 0) return Lost(TWait::kEnded, what);
  // Such requests have no reply; the ping behind them shows that the server
  // took them rather than closing the connection.
  const TWait w = client_.Sync(settings_.timeout);
  if (w != TWait::kOk) return Lost(w, what);
  return {};
}

// Ids start at a random value from 1 to 0x7FFFFFFF and then count up by one per message.
uint32_t TTarvoSession::NextMessageId() {
  if (next_message_id_ == 0) {
    // Random start: ids of separate runs should not repeat for the recipient,
    // and should not be guessable by anyone else; from the system's
    // cryptographic source like every id tarvo makes up.
    uint32_t r = 0;
    // If the random source fails, the current time in seconds is used as the start instead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = static_cast<uint32_t>(time(nullptr));
    // r % 0x7FFFFFFF lies in 0 to 0x7FFFFFFE, so the first id is 1 to 0x7FFFFFFF; for example r =
    // 0x7FFFFFFF gives 1.
    next_message_id_ = 1 + r % 0x7FFFFFFF;
  }
  // The id handed out is the value before the increment. After 0xFFFFFFFD has been returned, the
  // counter reaches 0xFFFFFFFE and wraps to 1, so 0, 0xFFFFFFFE and 0xFFFFFFFF are never returned.
  const uint32_t id = next_message_id_++;
  // 0 is invalid and 0xFFFFFFFF marks copies of multiple messages.
  if (next_message_id_ >= 0xFFFFFFFE) next_message_id_ = 1;
  return id;
}

// ---- Events -----------------------------------------------------------------------

void TTarvoSession::ShowEvent(const TBex& bex) {
  // Side effects come before formatting and happen even when FormatEvent decides the event is not
  // worth a line.
  if (bex.Is(kBexMessages, kMsgDeliver)) {
    const auto m = client::ParseMessage(bex.data);
    // The sender asked to know that the message arrived; it has been shown.
    if (m && m->ack_requested && !m->stored) {
      client_.Send(kBexMessages, kMsgAck, client::AckRequest(m->sender, m->id));
    }
  } else if (bex.Is(kBexPresence, kPresContactOnline)) {
    if (const auto p = client::ParseContactOnline(bex.data)) {
      // Keys are lower-cased, so any spelling of an account finds the same entry. The avatar hash
      // is replaced on every online notice, even when it is empty.
      statuses_[LowerCase(p->account)] = p->status;
      avatars_[LowerCase(p->account)] = p->avatar_hash;
    }
  } else if (bex.Is(kBexPresence, kPresContactOffline)) {
    // A contact going offline keeps its last avatar hash; only its status changes.
    if (const auto who = client::ParseContactOffline(bex.data)) statuses_[LowerCase(*who)] = kStatusOffline;
  }
  const std::string line = FormatEvent(bex);
  // Events FormatEvent returns as empty are not printed at all, not even their timestamp.
  if (!line.empty()) Print(Timestamp() + line);
}

void TTarvoSession::PrintQueuedEvents() {
  // Bounded by what has been received: showing an event sends at most an
  // acknowledgement and reads nothing.
  while (auto bex = client_.PopEvent()) ShowEvent(*bex);
}

// Only an ended connection is a failure here; a timeout with nothing received is success. A BYE
// with a reason gives the refused status, a plain loss the connection status.
TCmdResult TTarvoSession::PumpEvents(TMillis timeout) {
  const TWait w = client_.Pump(timeout);
  PrintQueuedEvents();
  if (w != TWait::kEnded) return {};
  const client::TEnd& end = client_.End();
  return {end.bye_reason != 0 ? kExitRefused : kExitConnection, end.text};
}

// ---- Account -------------------------------------------------------------------------

TCmdResult TTarvoSession::Register(std::string_view account, std::string_view password, std::string_view email,
                                   std::string_view admin_key) {
  // Register connects by itself, so it does not need Open first.
  if (!client_.Connect(settings_.socket)) return {kExitConnection, client_.End().text};
  const client::TRegisterOutcome r = client_.Register(account, password, email, admin_key, settings_.timeout);
  if (!r.answered) return {kExitConnection, "registration failed: " + r.message};
  if (!r.Ok()) return {kExitRefused, "registration refused: " + r.message};
  Print("registered account " + SafeText(account));
  return {};
}

TCmdResult TTarvoSession::Open(std::string_view account, std::string_view password) {
  // Both are stored before connecting, so Account() and ChangePassword (which sends password_ as
  // the current password) see them even when the login then fails.
  account_ = std::string(account);
  password_ = std::string(password);
  if (!client_.Connect(settings_.socket)) return {kExitConnection, client_.End().text};
  const client::TLoginOutcome r = client_.Login(account, password, settings_.timeout);
  // Redirects the login followed are written only when a log stream is set; their target is passed
  // through SafeText like any network text.
  if (settings_.log != nullptr) {
    for (const client::TRedirect& hop : r.redirects) {
      std::fprintf(settings_.log, "tarvo: the server redirected the %s to %s%s\n",
                   hop.kind == client::TRedirect::TKind::kHello ? "hello" : "login", SafeText(hop.Where()).c_str(),
                   hop.cookie.empty() ? "" : " with a cookie");
    }
  }
  if (r.Ok()) return {};
  // A nonzero code means the server answered with a refusal. Code 0 without success means there
  // was no answer or the connection broke.
  const bool refused = r.code != 0;
  return {refused ? kExitRefused : kExitConnection, "login as " + SafeText(account) + " failed: " + r.message};
}

// ---- Presence --------------------------------------------------------------------------

TCmdResult TTarvoSession::AnnounceClient() {
  // Only success is remembered, so the client information goes out once per session, and a failed
  // attempt is repeated on the next call.
  if (client_announced_) return {};
  const std::string info =
      client::ClientInfoRequest(kCapabilities, kClientType, "tarvo", VersionToWire(kServerVersion), kDetailFlags);
  TBex reply;
  TCmdResult r = Ask(kBexPresence, kPresSetClientInfo, info, kPresOwnInfo, "setting the client information", reply);
  client_announced_ = r.Ok();
  return r;
}

TCmdResult TTarvoSession::StartPresence(std::optional<uint32_t> status, std::string_view status_name) {
  if (TCmdResult r = AnnounceClient(); !r.Ok()) return r;
  if (status) {
    // Before activation: contacts see the status at once, not Online first.
    if (client_.Send(kBexPresence, kPresSetStatus, client::StatusRequest(*status, status_name)) == 0) {
      return Lost(TWait::kEnded, "setting the status");
    }
  }
  TCmdResult r = SendAndSync(kBexPresence, kPresActivate, {}, "activating presence");
  if (!r.Ok()) return r;
  // Set only after the server took the activation; SetStatus and GetAvatar check it so that
  // presence is not activated twice.
  presence_started_ = true;
  PrintQueuedEvents();
  return {};
}

TCmdResult TTarvoSession::SetStatus(uint32_t status, std::string_view status_name) {
  // Once presence runs, a status change is a single synced request. Before that, StartPresence
  // sends the status ahead of the activation.
  TCmdResult r = presence_started_ ? SendAndSync(kBexPresence, kPresSetStatus,
                                                 client::StatusRequest(status, status_name), "setting the status")
                                   : StartPresence(status, status_name);
  if (!r.Ok()) return r;
  PrintQueuedEvents();
  Print("status set to " + StatusText(status) + (status_name.empty() ? "" : ": " + SafeText(status_name)));
  return {};
}

// ---- Stored messages ---------------------------------------------------------------------

TCmdResult TTarvoSession::FetchStored(bool keep) {
  // Replies are told apart from other traffic by this request's id. Collect gathers the
  // authorisation requests, replies and revocations until the stored-authorisation end marker
  // arrives.
  const uint32_t auth_id = client_.Send(kBexContactList, kClStoredAuthRequest, {});
  std::vector<TBex> auths;
  TWait w = client_.Collect(
      [auth_id](const TBex& b) {
        return b.request_id == auth_id && b.type == kBexContactList &&
               (b.subtype == kClAuthRequest || b.subtype == kClAuthReply || b.subtype == kClAuthRevoke);
      },
      [auth_id](const TBex& b) { return b.request_id == auth_id && b.Is(kBexContactList, kClStoredAuthEnd); },
      settings_.timeout, &auths);
  if (w != TWait::kOk) return Lost(w, "the request for stored authorisation messages");
  for (const TBex& b : auths) ShowEvent(b);
  // Deletion is requested only when something was shown and keep is not set, so an empty store
  // costs no extra round trip.
  if (!auths.empty() && !keep) {
    TCmdResult r = SendAndSync(kBexContactList, kClStoredAuthDelete, {}, "deleting stored authorisation messages");
    if (!r.Ok()) return r;
  }

  // Offline messages are fetched only after the authorisation phase is finished, using the same
  // collect pattern.
  const uint32_t msg_id = client_.Send(kBexMessages, kMsgOfflineRequest, {});
  std::vector<TBex> messages;
  w = client_.Collect([msg_id](const TBex& b) { return b.request_id == msg_id && b.Is(kBexMessages, kMsgDeliver); },
                      [msg_id](const TBex& b) { return b.request_id == msg_id && b.Is(kBexMessages, kMsgOfflineEnd); },
                      settings_.timeout, &messages);
  if (w != TWait::kOk) return Lost(w, "the request for offline messages");
  // ShowEvent also acknowledges delivered messages that ask for it, unless they are marked stored.
  for (const TBex& b : messages) ShowEvent(b);
  if (!messages.empty() && !keep) {
    TCmdResult r = SendAndSync(kBexMessages, kMsgOfflineDelete, {}, "deleting offline messages");
    if (!r.Ok()) return r;
  }
  PrintQueuedEvents();
  return {};
}

// ---- Contact list ---------------------------------------------------------------------------

std::optional<std::vector<client::TClItem>> TTarvoSession::FetchList(TCmdResult& result) {
  // The whole list comes in one reply, with the encoded items in field 0x0001.
  const uint32_t id = client_.Send(kBexContactList, kClListRequest, {});
  TBex reply;
  const TWait w = client_.AwaitReply(id, kBexContactList, kClList, settings_.timeout, &reply);
  if (w != TWait::kOk) {
    result = Lost(w, "the contact list request");
    return std::nullopt;
  }
  TWtldFields f;
  std::optional<std::vector<client::TClItem>> items;
  if (f.Parse(reply.data)) {
    const std::string_view* list = f.Get(0x0001);
    // A reply without field 0x0001 is handed to the parser as empty data.
    items = client::ParseContactList(list == nullptr ? std::string_view() : *list);
  }
  // result is written only on failure; on success the caller's value is left as it was.
  if (!items) result = {kExitConnection, "the server sent a malformed contact list"};
  return items;
}

TCmdResult TTarvoSession::List() {
  TCmdResult r;
  const auto items = FetchList(r);
  if (!items) return r;
  PrintQueuedEvents();
  // Statuses decorate contacts only after presence has started, because statuses_ is filled from
  // presence events.
  std::string text = FormatContactList(*items, presence_started_ ? &statuses_ : nullptr);
  // Print adds its own newline, so a trailing one from the formatter is dropped.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  Print(text);
  return {};
}

// Groups are added under parent 0. Exchange fills id with the new item id from field 0x0002, and a
// nonzero code is reported with the server's reason text.
TCmdResult TTarvoSession::AddGroupItem(std::string_view name, uint32_t* id) {
  uint16_t code = 0;
  TCmdResult r = Exchange(kBexContactList, kClAddItem,
                          client::AddItemRequest(kItemGroup, 0, client::GroupProperties(name)), kClAddReply,
                          "adding a group", &code, id);
  if (!r.Ok()) return r;
  if (code != 0) return {kExitRefused, "cannot add group " + SafeText(name) + ": " + client::AddItemResultText(code)};
  Print("added group " + SafeText(name));
  return {};
}

TCmdResult TTarvoSession::AddGroup(std::string_view name) {
  uint32_t id = 0;
  TCmdResult r = AddGroupItem(name, &id);
  PrintQueuedEvents();
  return r;
}

TCmdResult TTarvoSession::AddContact(std::string_view account, std::string_view group, std::string_view shown_name,
                                     std::string_view reason) {
  TCmdResult r;
  const auto items = FetchList(r);
  if (!items) return r;
  bool ask = true;
  // An existing contact is asked again only while it still carries kPropNotAuthorised.
  if (const client::TClItem* existing = client::FindContact(*items, account)) {
    ask = existing->Has(kPropNotAuthorised);
    Print(SafeText(account) + " is already in the contact list" + (ask ? "" : " and has authorised you"));
  } else {
    uint32_t parent = 0;
    if (!group.empty()) {
      if (const client::TClItem* g = client::FindGroup(*items, group)) {
        parent = g->id;
      } else {
        // A group that is not found is created first, and its new id becomes the contact's parent.
        // The parent stays 0 when no group is given.
        r = AddGroupItem(group, &parent);
        if (!r.Ok()) return r;
      }
    }
    uint16_t code = 0;
    const std::string props =
        client::ContactProperties(account, shown_name.empty() ? account : shown_name, /*privacy=*/0);
    r = Exchange(kBexContactList, kClAddItem, client::AddItemRequest(kItemContact, parent, props), kClAddReply,
                 "adding a contact", &code);
    if (!r.Ok()) return r;
    if (code != 0) {
      return {kExitRefused, "cannot add contact " + SafeText(account) + ": " + client::AddItemResultText(code)};
    }
    Print("added contact " + SafeText(account) + (group.empty() ? "" : " to group " + SafeText(group)));
  }
  if (ask) {
    // The authorisation request has no reply, so it is only synced.
    r = SendAndSync(kBexContactList, kClAuthRequest, client::AuthRequest(account, reason), "the authorisation request");
    if (!r.Ok()) return r;
    Print("asked " + SafeText(account) + " for authorisation");
  }
  PrintQueuedEvents();
  return {};
}

TCmdResult TTarvoSession::Answer(std::string_view account, bool grant) {
  TCmdResult r =
      SendAndSync(kBexContactList, kClAuthReply, client::AuthReply(account, grant), "the authorisation reply");
  if (!r.Ok()) return r;
  PrintQueuedEvents();
  Print(std::string(grant ? "granted" : "denied") + " authorisation to " + SafeText(account));
  return {};
}

// ---- Messages ----------------------------------------------------------------------------------

TCmdResult TTarvoSession::SendText(std::string_view account, std::string_view text, TMillis ack_wait) {
  // Every call takes a new id, even when the send then fails.
  const uint32_t id = NextMessageId();
  // Any positive ack_wait both asks the recipient for an acknowledgement and sets how long to wait
  // for it.
  const bool ack = ack_wait.count() > 0;
  const std::string request = client::MessageRequest(account, id, client::kTextMessageType, text, ack);
  if (!ack) {
    TCmdResult r = SendAndSync(kBexMessages, kMsgSend, request, "sending a message");
    if (!r.Ok()) return r;
    PrintQueuedEvents();
    Print("sent message " + std::to_string(id) + " to " + SafeText(account));
    return {};
  }
  // The acknowledgement may come back before any ping would: wait for it
  // directly, everything else meanwhile stays queued.
  if (client_.Send(kBexMessages, kMsgSend, request) == 0) return Lost(TWait::kEnded, "sending a message");
  Print("sent message " + std::to_string(id) + " to " + SafeText(account));
  const std::string who(account);
  // Matches an acknowledgement carrying this message's id from this account, with the account
  // compared without regard to case. The null last argument means the matching event itself is not
  // kept.
  const TWait w = client_.Await(
      [&](const TBex& b) {
        if (!b.Is(kBexMessages, kMsgAck)) return false;
        const auto a = client::ParseAck(b.data);
        return a && a->id == id && SameTextNoCase(a->account, who);
      },
      ack_wait, nullptr);
  // Only an ended connection counts as lost. A timeout is reported as a refusal after the queued
  // events, because the message itself did go out.
  if (w == TWait::kEnded) return Lost(w, "sending a message");
  PrintQueuedEvents();
  if (w == TWait::kTimeout) {
    return {kExitRefused, "no acknowledgement from " + SafeText(account) + " within " + Seconds(ack_wait) +
                              " (offline, or its client does not acknowledge)"};
  }
  Print(SafeText(account) + " acknowledged message " + std::to_string(id));
  return {};
}

TCmdResult TTarvoSession::SendTyping(std::string_view account, bool typing) {
  const std::string request = client::NotificationRequest(
      account, client::kTypingNotification, typing ? client::kTypingStarted : client::kTypingStopped);
  TCmdResult r = SendAndSync(kBexMessages, kMsgNotification, request, "the typing notification");
  if (!r.Ok()) return r;
  PrintQueuedEvents();
  Print("told " + SafeText(account) + (typing ? " that you are typing" : " that you stopped typing"));
  return {};
}

}  // namespace korvel::tarvo
