// Family 0x0004 on a logged-in connection: instant messages, acknowledgements,
// notifications, encryption keys, multiple messages and the stored offline
// messages. Each request is checked here, counted against flooding and
// handed to the switchboard, which delivers or stores it (u_server_msgs.cpp).
#include <algorithm>

#include "core/u_ext_const.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/contacts/u_offline_msgs.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

constexpr uint32_t kLastMsgType = 3;
constexpr uint32_t kLastEncType = 2;
constexpr uint32_t kLastKeyType = 2;
constexpr uint16_t kRecipientStld = 0x0001;

// Account names come lower-cased from well-behaved clients; only a name
// with an upper-case or non-ASCII letter pays for the full case mapping.
void AssignKey(std::string& out, std::string_view name) {
  if (LooksLikeKey(name)) {
    out.assign(name);
  } else {
    out = LowerCase(SanitizeUtf8(name));
  }
}

// Readies the scratch record for a request: the recipient (set by the
// caller) and the buffers' capacity stay, every other field starts empty.
void ResetMsg(TCommonMsg& m, const std::string& sender, uint32_t request_id) {
  m.Sender = sender;
  m.Text.clear();
  m.RequestId = request_id;
  m.Kind = 0;
  m.MsgId = 0;
  m.MsgType = 0;
  m.Data.clear();
  m.AckRequested = false;
  m.Encrypted = false;
  m.EncType = 0;
  m.NotifType = 0;
  m.NotifValue = 0;
  m.SystemMsg = false;
  m.SystemMsgClass = 0;
  m.MultipleMsg = false;
}

}  // namespace

TBexOutcome TTarvoClient::HandleMessages(const TBexView& bex) {
  switch (bex.subtype) {
    case kMsgParamsRequest: return MsgParams(bex);
    case kMsgOfflineRequest: return MsgFetchOffline(bex);
    case kMsgOfflineDelete: return MsgDeleteOffline(bex);
    case kMsgSend: return MsgSend(bex);
    case kMsgAck: return MsgAck(bex);
    case kMsgNotification: return MsgNotification(bex);
    case kMsgKeyRequest: return MsgKeyRequest(bex);
    case kMsgKeyReply: return MsgKeyReply(bex);
    case kMsgMultiple: return MsgMultiple(bex);
    default: return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
  }
}

// ---- parameters and stored messages ----------------------------------------------

TBexOutcome TTarvoClient::MsgParams(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  const TTarvoParams& p = env_.params.TarvoParams;
  std::string data = MakeWtld(0x0001, DWordToBytes(p.MaxMsgAccNameLen));
  AppendWtld(data, 0x0002, DWordToBytes(p.MaxMsgDataLen));
  AppendWtld(data, 0x0003, DWordToBytes(offline_msgs_.MsgCount));
  AppendWtld(data, 0x0004, ByteToBytes(p.FastMultipleMsgs ? 1 : 0));
  Send(kBexMessages, kMsgParams, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::MsgFetchOffline(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  // The entries stay stored until the client deletes them. They are queued
  // without flush and the end marker flushes them, so a mailbox that fits
  // the send queue leaves in one write; a larger one goes out as the client
  // reads (no further request is read meanwhile, so the record cannot
  // change under the fetch).
  fetch_ = TOfflineFetch{true, bex.request_id, 0, offline_msgs_.MsgCount};
  if (!ContinueFetch()) PumpWrite();
  return TBexOutcome::Continue();
}

bool TTarvoClient::ContinueFetch() {
  std::string fields;
  const std::u16string_view data = offline_msgs_.Data.view();
  while (fetch_.left > 0 && !OutputFull()) {
    if (!NextStoredEntry(data, fetch_.pos, fields)) {
      fetch_.left = 0;
      break;
    }
    --fetch_.left;
    Send(kBexMessages, kMsgDeliver, false, fetch_.request_id, fields);
  }
  if (fetch_.left > 0) {
    framer_.Flush();
    return false;
  }
  fetch_.active = false;
  Send(kBexMessages, kMsgOfflineEnd, true, fetch_.request_id, {});
  return true;
}

TBexOutcome TTarvoClient::MsgDeleteOffline(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  ClearOfflineMessages(offline_msgs_);
  // Kept at once: a crash must not bring deleted messages back.
  env_.base.UpdateOfflineMessages(account_key_, offline_msgs_);
  return TBexOutcome::Continue();
}

// ---- messages -------------------------------------------------------------------

TBexOutcome TTarvoClient::MsgSend(const TBexView& bex) {
  const TTarvoParams& p = env_.params.TarvoParams;
  // The limits are settings the administrator may change at run time, so
  // the table is built per request (it is a few words on the stack).
  const TWtldField fields[] = {
      TWtldField::Text(0x0001, 1, p.MaxMsgAccNameLen).Required(),  // recipient
      TWtldField::DWord(0x0002).Required(),                          // message id
      TWtldField::DWord(0x0003),                                     // message type
      TWtldField::Bytes(0x0004, 1, p.MaxMsgDataLen).Required(),      // data
      TWtldField::Flag(0x0005),                                      // acknowledgement request
      TWtldField::DWord(0x0006),                                     // encryption type
      TWtldField::DWord(kTransportItemWtld),
  };
  const TWtldSpec spec{fields};
  TWtldValues<7> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();
  if (v.U32(1) == 0) return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  const bool via_transport = v.Has(6);
  if (via_transport && !HasCapability(presence_.Caps, TCapability::kTransports)) {
    return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  }
  const uint32_t type = v.U32(2);
  if (type == 0 || type > kLastMsgType) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  if (v.Has(5) && (v.U32(5) == 0 || v.U32(5) > kLastEncType)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);

  TCommonMsg& m = msg_;
  AssignKey(m.Recipient, v.Bytes(0));
  if (!anti_flood_.Check(TFloodKind::kMessage, m.Recipient, !env_.params.DisableAntiFlood)) {
    return TBexOutcome::Close(TDisconnectReason::kFlooding);
  }
  if (via_transport) return SendMessageToTransport(bex, v.U32(6), v.Text(0), v.U32(1), v.Bytes(3), v.Has(4));

  ResetMsg(m, account_key_, bex.request_id);
  m.MsgId = v.U32(1);
  m.MsgType = type;
  m.Data.assign(v.Bytes(3));
  m.AckRequested = v.Has(4);
  m.Encrypted = v.Has(5);
  m.EncType = v.Has(5) ? v.U32(5) : 0;
  env_.switchboard.RouteMessage(m);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::MsgAck(const TBexView& bex) {
  const TWtldField fields[] = {
      TWtldField::Text(0x0001, 1, env_.params.TarvoParams.MaxMsgAccNameLen).Required(),
      TWtldField::DWord(0x0002).Required(),
      TWtldField::DWord(kTransportItemWtld),
  };
  const TWtldSpec spec{fields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();
  if (v.U32(1) == 0) return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  if (v.Has(2)) {
    if (!HasCapability(presence_.Caps, TCapability::kTransports)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
    std::string f = MakeWtld(2, v.Text(0));
    AppendWtld(f, 3, DWordToBytes(v.U32(1)));
    return ForwardToTransport(v.U32(2), kTpMsgAck, 0, f);
  }
  TCommonMsg& m = msg_;
  AssignKey(m.Recipient, v.Bytes(0));
  // Only a message that asked for it, and only once.
  if (!TakeAck(m.Recipient, v.U32(1))) return TBexOutcome::Continue();
  ResetMsg(m, account_key_, bex.request_id);
  m.MsgId = v.U32(1);
  env_.switchboard.RouteMsgAck(m);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::MsgNotification(const TBexView& bex) {
  const TWtldField fields[] = {
      TWtldField::Text(0x0001, 1, env_.params.TarvoParams.MaxMsgAccNameLen).Required(),
      TWtldField::DWord(0x0002).Required(),  // notification type
      TWtldField::DWord(0x0003).Required(),  // notification value
      TWtldField::DWord(kTransportItemWtld),
  };
  const TWtldSpec spec{fields};
  TWtldValues<4> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();
  if (v.U32(1) == 0 || v.U32(2) == 0) return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  const bool via_transport = v.Has(3);
  if (via_transport && !HasCapability(presence_.Caps, TCapability::kTransports)) {
    return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  }
  TCommonMsg& m = msg_;
  AssignKey(m.Recipient, v.Bytes(0));
  if (!anti_flood_.Check(TFloodKind::kNotification, m.Recipient, !env_.params.DisableAntiFlood)) {
    return TBexOutcome::Close(TDisconnectReason::kFlooding);
  }
  if (via_transport) {
    std::string f = MakeWtld(2, v.Text(0));
    AppendWtld(f, 3, DWordToBytes(v.U32(1)));
    AppendWtld(f, 4, DWordToBytes(v.U32(2)));
    return ForwardToTransport(v.U32(3), kTpNotif, 0, f);
  }
  ResetMsg(m, account_key_, bex.request_id);
  m.NotifType = v.U32(1);
  m.NotifValue = v.U32(2);
  env_.switchboard.RouteNotification(m);
  return TBexOutcome::Continue();
}

// ---- encryption keys ------------------------------------------------------------------

TBexOutcome TTarvoClient::MsgKeyRequest(const TBexView& bex) {
  const TWtldField fields[] = {
      TWtldField::Text(0x0001, 1, env_.params.TarvoParams.MaxMsgAccNameLen).Required(),
  };
  const TWtldSpec spec{fields};
  TWtldValues<1> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();
  TCommonMsg& m = msg_;
  AssignKey(m.Recipient, v.Bytes(0));
  if (!anti_flood_.Check(TFloodKind::kKey, m.Recipient, !env_.params.DisableAntiFlood)) {
    return TBexOutcome::Close(TDisconnectReason::kFlooding);
  }
  // Keys are asked only of contacts that have authorised this account.
  const TTarvoItem* contact = cl_.FindContactByKey(m.Recipient);
  if (contact == nullptr || contact->not_authorised) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  ResetMsg(m, account_key_, bex.request_id);
  env_.switchboard.RouteKeyRequest(m);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::MsgKeyReply(const TBexView& bex) {
  const TWtldField fields[] = {
      TWtldField::Text(0x0001, 1, env_.params.TarvoParams.MaxMsgAccNameLen).Required(),
      TWtldField::DWord(0x0002),    // key type
      TWtldField::Bytes(0x0003, 1),  // key data
  };
  const TWtldSpec spec{fields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();
  const uint32_t key_type = v.U32(1);
  // Type 0 says "no key" and carries none; types 1 and 2 carry one.
  if (key_type > kLastKeyType || (key_type == 0) == v.Has(2)) return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  TCommonMsg& m = msg_;
  AssignKey(m.Recipient, v.Bytes(0));
  if (!anti_flood_.Check(TFloodKind::kKey, m.Recipient, !env_.params.DisableAntiFlood)) {
    return TBexOutcome::Close(TDisconnectReason::kFlooding);
  }
  if (cl_.FindContactByKey(m.Recipient) == nullptr) return TBexOutcome::Continue();
  ResetMsg(m, account_key_, bex.request_id);
  m.MsgType = key_type;
  m.Data.assign(v.Bytes(2));
  env_.switchboard.RouteKeyReply(m);
  return TBexOutcome::Continue();
}

// ---- multiple messages ------------------------------------------------------------------

TBexOutcome TTarvoClient::MsgMultiple(const TBexView& bex) {
  const TTarvoParams& p = env_.params.TarvoParams;
  if (!p.FastMultipleMsgs) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  const TWtldField fields[] = {
      TWtldField::Bytes(0x0001, 1).Required(),                     // recipients (sTLD list)
      TWtldField::Text(0x0002, 1, p.MaxMsgDataLen).Required(),     // text
  };
  const TWtldSpec spec{fields};
  TWtldValues<2> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();

  TMultipleMsg& mm = multi_msg_;
  mm.Recipients.clear();
  TStldCursor cursor(v.Bytes(0));
  TStldItem item;
  std::string key;
  while (cursor.Next(item)) {
    if (item.type != kRecipientStld || item.value.empty() || item.value.size() > p.MaxMsgAccNameLen ||
        mm.Recipients.size() == kMaxMultipleRecipients) {
      return TBexOutcome::Close(TDisconnectReason::kBadWtld);
    }
    AssignKey(key, item.value);
    // At most 31 names: a scan is cheaper than a set.
    if (std::find(mm.Recipients.begin(), mm.Recipients.end(), key) != mm.Recipients.end()) {
      return TBexOutcome::Close(TDisconnectReason::kBadWtld);
    }
    mm.Recipients.push_back(key);
  }
  if (!cursor.Done() || mm.Recipients.empty()) return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  mm.Text = v.Text(1);
  mm.Sender = account_key_;
  mm.RequestId = bex.request_id;
  env_.switchboard.MultipleMessage(mm);
  return TBexOutcome::Continue();
}

// ---- acknowledgement list ------------------------------------------------------------------

void TTarvoClient::RememberAck(std::string_view sender_key, uint32_t msg_id) {
  if (acks_.size() >= kMaxAckItems) acks_.erase(acks_.begin());
  acks_.push_back(TAckItem{std::string(sender_key), msg_id});
}

bool TTarvoClient::TakeAck(std::string_view sender_key, uint32_t msg_id) {
  for (auto it = acks_.begin(); it != acks_.end(); ++it) {
    if (it->MsgId == msg_id && it->AccountName == sender_key) {
      acks_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace korvel
