// The switchboard requests of messages: a message goes to its recipient's
// logged-in connection or into the recipient's stored offline messages;
// acknowledgements, notifications and keys reach logged-in accounts only;
// a multiple message is routed copy by copy; the administrator's broadcast
// visits every account of the user base.
//
// Routing is on the hot path of the server: a lower-case name is looked up
// as it is, and the delivery is encoded into one reused buffer.
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/contacts/u_offline_msgs.h"
#include "server/u_tarvo_server_impl.h"

namespace korvel {

namespace {

// Library result of a getter that found no entry.
constexpr uint16_t kBaseNotFound = 4;
// StoreOfflineMsgs: the record already held the cap.
constexpr uint16_t kBaseFull = 7;
constexpr uint32_t kMultipleMsgId = 0xFFFFFFFF;
constexpr uint32_t kMultipleMsgType = 1;

// The key of an account name: the name itself when it is one already (no
// copy; names from the connections are), else its folded form, kept in buf.
const std::string& KeyOf(const std::string& name, std::string& buf) {
  if (LooksLikeKey(name)) return name;
  buf = LowerCase(SanitizeUtf8(name));
  return buf;
}

TCapability CapabilityFor(uint32_t msg_type) {
  switch (msg_type) {
    case 2: return TCapability::kMsgType2;
    case 3: return TCapability::kMsgType3;
    default: return TCapability::kMsgType1;
  }
}

// S 0x0007 as a recipient gets it.
void EncodeDelivery(std::string& out, const TCommonMsg& m) {
  out.clear();
  AppendWtld(out, 0x0001, m.Sender);
  AppendDWordWtld(out, 0x0002, m.MsgId);
  AppendDWordWtld(out, 0x0003, m.MsgType);
  AppendWtld(out, 0x0004, m.Data);
  if (m.AckRequested) AppendWtld(out, 0x0005, {});
  if (m.Encrypted) AppendDWordWtld(out, 0x0006, m.EncType);
  if (m.SystemMsg) {
    AppendWtld(out, 0x0009, {});
    const char cls = static_cast<char>(m.SystemMsgClass);
    AppendWtld(out, 0x000A, std::string_view(&cls, 1));
  }
  if (m.MultipleMsg) AppendWtld(out, 0x000B, {});
}

}  // namespace

TTarvoClient* TTarvoServer::TImpl::MessageRecipient(const std::string& key) {
  auto it = logged_in.find(key);
  if (it == logged_in.end()) return nullptr;
  TTarvoClient* c = it->second;
  // A closing connection has written its state back already: what reaches
  // its account now is stored, where the next login finds it, instead of
  // being queued on a socket that is going away.
  if (!c->LoggedIn() || c->Closing()) return nullptr;
  return c;
}

void TTarvoServer::TImpl::DeliverMessage(TTarvoClient& to, const TCommonMsg& msg) {
  EncodeDelivery(msg_wire, msg);
  if (msg.AckRequested) to.RememberAck(KeyOf(msg.Sender, msg_sender), msg.MsgId);
  to.Send(kBexMessages, kMsgDeliver, true, msg.RequestId, msg_wire);
}

void TTarvoServer::TImpl::StoreOfflineMessage(const std::string& key, const TCommonMsg& msg,
                                              bool broadcast) {
  // A full mailbox drops the message whatever else holds; knowing it spares
  // copying the account's list and whole mailbox for every such message.
  if (full_mailboxes.count(key) != 0) return;
  if (!broadcast) {
    TTarvoUserCL stored;
    const uint16_t got_list = base->GetContactList(key, stored);
    if (got_list == 0) {
      if (!msg.SystemMsg && StoredListBlocks(stored.CLData.ToBytes(), KeyOf(msg.Sender, msg_sender))) return;
    } else if (got_list != kBaseNotFound || !AccountExists(key)) {
      // A list is stored at the first log-off, so an account that has never
      // logged in has none; its list is empty and blocks nobody. A name that
      // is no account gets nothing, silently: entries kept under a free name
      // would wait for whoever registers it next, and the sender must not
      // learn which names exist.
      return;
    }
  }
  // A library that appends entries itself is handed this one entry, with
  // the others of this turn, instead of the whole record read and written
  // back; it keeps the cap, and a full record fills full_mailboxes.
  std::string entry;
  AppendStoredEntry(entry, msg, NowUtc());
  if (base->StoreOfflineSoon(key, std::move(entry), kMaxOfflineMsgs,
                             [this, key](uint16_t res, uint32_t count) {
                               // A login since the flush may empty the record:
                               // it cleared the mark, which must stay cleared.
                               if ((res == kBaseFull || (res == 0 && count >= kMaxOfflineMsgs)) &&
                                   logged_in.count(key) == 0) {
                                 full_mailboxes.insert(key);
                               }
                             })) {
    if (!broadcast) extman->NotifyPlugins(msg, true);
    return;
  }
  TTarvoOfflineMsgs record;
  const uint16_t got = base->GetOfflineMessages(key, record);
  if (got == kBaseNotFound) {
    record = TTarvoOfflineMsgs{};
    record.AccountName = TWideStr::FromUtf8(key);
  } else if (got != 0) {
    // The record exists but cannot be read: it is not overwritten, but the
    // plugins still see the message (not a broadcast's).
    if (!broadcast) extman->NotifyPlugins(msg, true);
    return;
  }
  // With 50 stored the message is dropped; the sender is not told.
  if (!AppendOfflineMessage(record, msg, NowUtc())) {
    if (record.MsgCount >= kMaxOfflineMsgs) full_mailboxes.insert(key);
    return;
  }
  if (base->UpdateOfflineMessages(key, record) == 0 && record.MsgCount >= kMaxOfflineMsgs) {
    full_mailboxes.insert(key);
  }
  if (!broadcast) extman->NotifyPlugins(msg, true);
}

bool TTarvoServer::TImpl::AccountExists(const std::string& key) {
  // The login record is the smallest an account has; asked only when no
  // list is stored, so the usual offline path pays nothing for it.
  TTarvoAuth auth;
  return base->GetLoginData(key, auth) == TLoginLookup::kFound;
}

// ---- 1233 -----------------------------------------------------------------------

void TTarvoServer::TImpl::RouteMessage(const TCommonMsg& msg) {
  const std::string& key = KeyOf(msg.Recipient, msg_key);
  if (router && router->Forward(key, TRouteKind::kMessage, msg)) return;
  TTarvoClient* to = MessageRecipient(key);
  if (to == nullptr) {
    StoreOfflineMessage(key, msg, false);
    return;
  }
  const std::string& caps = to->Presence().Caps;
  // A client that does not take this message type never sees it.
  if (!HasCapability(caps, CapabilityFor(msg.MsgType))) return;
  if (!msg.SystemMsg && to->ContactList().Blocks(KeyOf(msg.Sender, msg_sender))) return;
  if (msg.Encrypted && !HasCapability(caps, TCapability::kEncryption)) return;
  DeliverMessage(*to, msg);
  extman->NotifyPlugins(msg, false);
}

// ---- 1234 to 1237 ---------------------------------------------------------------------

void TTarvoServer::TImpl::RouteMsgAck(const TCommonMsg& msg) {
  const std::string& key = KeyOf(msg.Recipient, msg_key);
  if (router && router->Forward(key, TRouteKind::kMsgAck, msg)) return;
  TTarvoClient* to = MessageRecipient(key);
  if (to == nullptr || to->ContactList().Blocks(KeyOf(msg.Sender, msg_sender))) return;
  msg_wire.clear();
  AppendWtld(msg_wire, 0x0001, msg.Sender);
  AppendDWordWtld(msg_wire, 0x0002, msg.MsgId);
  to->Send(kBexMessages, kMsgAck, true, msg.RequestId, msg_wire);
}

void TTarvoServer::TImpl::RouteNotification(const TCommonMsg& msg) {
  const std::string& key = KeyOf(msg.Recipient, msg_key);
  if (router && router->Forward(key, TRouteKind::kNotification, msg)) return;
  TTarvoClient* to = MessageRecipient(key);
  if (to == nullptr) return;
  const std::string& sender = KeyOf(msg.Sender, msg_sender);
  const TTarvoCL& list = to->ContactList();
  if (list.Blocks(sender)) return;
  const std::string& caps = to->Presence().Caps;
  switch (msg.NotifType) {
    case 1:
      if (!HasCapability(caps, TCapability::kNotifType1)) return;
      break;
    case 2:
      // Only from accounts the recipient lists.
      if (!HasCapability(caps, TCapability::kNotifType2) || list.FindContactByKey(sender) == nullptr) {
        return;
      }
      break;
    default:
      return;
  }
  msg_wire.clear();
  AppendWtld(msg_wire, 0x0001, msg.Sender);
  AppendDWordWtld(msg_wire, 0x0002, msg.NotifType);
  AppendDWordWtld(msg_wire, 0x0003, msg.NotifValue);
  to->Send(kBexMessages, kMsgNotification, true, msg.RequestId, msg_wire);
}

void TTarvoServer::TImpl::RouteKeyRequest(const TCommonMsg& msg) {
  const std::string& key = KeyOf(msg.Recipient, msg_key);
  if (router && router->Forward(key, TRouteKind::kKeyRequest, msg)) return;
  TTarvoClient* to = MessageRecipient(key);
  if (to == nullptr || !HasCapability(to->Presence().Caps, TCapability::kEncryption) ||
      to->ContactList().Blocks(KeyOf(msg.Sender, msg_sender))) {
    return;
  }
  msg_wire.clear();
  AppendWtld(msg_wire, 0x0001, msg.Sender);
  to->Send(kBexMessages, kMsgKeyRequest, true, msg.RequestId, msg_wire);
}

void TTarvoServer::TImpl::RouteKeyReply(const TCommonMsg& msg) {
  const std::string& key = KeyOf(msg.Recipient, msg_key);
  if (router && router->Forward(key, TRouteKind::kKeyReply, msg)) return;
  TTarvoClient* to = MessageRecipient(key);
  if (to == nullptr || !HasCapability(to->Presence().Caps, TCapability::kEncryption) ||
      to->ContactList().Blocks(KeyOf(msg.Sender, msg_sender))) {
    return;
  }
  msg_wire.clear();
  AppendWtld(msg_wire, 0x0001, msg.Sender);
  AppendDWordWtld(msg_wire, 0x0002, msg.MsgType);
  if (msg.MsgType != 0) AppendWtld(msg_wire, 0x0003, msg.Data);
  to->Send(kBexMessages, kMsgKeyReply, true, msg.RequestId, msg_wire);
}

// ---- 1253 -------------------------------------------------------------------------------

void TTarvoServer::TImpl::MultipleMessage(const TMultipleMsg& msg) {
  TCommonMsg& copy = msg_copy;
  copy = TCommonMsg{};
  copy.Sender = msg.Sender;
  copy.RequestId = msg.RequestId;
  copy.MsgId = kMultipleMsgId;
  copy.MsgType = kMultipleMsgType;
  copy.Data = msg.Text;
  copy.MultipleMsg = true;
  for (const std::string& recipient : msg.Recipients) {
    copy.Recipient = recipient;
    RouteMessage(copy);
  }
}

// ---- 1240 -------------------------------------------------------------------------------

void TTarvoServer::TImpl::BroadcastMessage(const TCommonMsg& msg) {
  TCommonMsg m = msg;
  m.SystemMsg = true;
  m.AckRequested = false;  // nobody could acknowledge "#"
  const bool store = msg.Kind == 1;
  // Every node delivers to its own logins and stores for the accounts homed
  // on it; the one the administrator asked tells the others.
  if (router && !router->CarryingOut()) router->ToAll(TRouteKind::kBroadcast, msg);
  // The library's records stay where they are until an account is added
  // or deleted, which neither delivering nor storing does.
  uint32_t index = 0;
  TTarvoUser* user = nullptr;
  while (base->Enumerate(index, user, false) && user != nullptr) {
    const std::string account = user->AccountName.ToUtf8();
    const std::string& key = KeyOf(account, msg_key);
    if (TTarvoClient* to = MessageRecipient(key)) {
      DeliverMessage(*to, m);
    } else if (store && cluster_view.AtHome(key)) {
      StoreOfflineMessage(key, m, true);
    }
  }
}

}  // namespace korvel
