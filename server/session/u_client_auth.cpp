// Authorisation messages on a logged-in connection: requests, replies and
// revocations its client sends (checked, counted against flooding and
// handed to the switchboard), the ones routed to it from other accounts,
// and the messages stored for it while it was offline.
#include "core/u_ext_const.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

constexpr uint16_t kAuthGranted = 1;
constexpr uint16_t kAuthDenied = 2;

TBexOutcome CloseWith(TDisconnectReason reason) {
  return TBexOutcome::Close(static_cast<uint16_t>(reason));
}

bool Blocking(const TTarvoItem& contact) {
  return contact.privacy == kPrivacyIgnore || contact.privacy == kPrivacyIgnoreOutside;
}

// The subtype a stored entry is sent as, from its kind byte; 0 for none.
uint16_t StoredSubtype(uint8_t kind) {
  switch (kind) {
    case 1: return kClAuthRequest;
    case 2: return kClAuthReply;
    case 3: return kClAuthRevoke;
    default: return 0;
  }
}

bool WellFormedWtlds(std::string_view fields) {
  TWtldCursor cur(fields);
  TWtldItem item;
  while (cur.Next(item)) {
  }
  return cur.Done();
}

}  // namespace

void TTarvoClient::AntiFloodTick() {
  if (!LoggedIn() || closing_) return;
  anti_flood_.Tick();
  details_counter_.Tick();
  change_counter_.Tick();
}

// ---- sent by this client ------------------------------------------------------

TBexOutcome TTarvoClient::ClAuthMessage(const TBexView& bex) {
  const bool is_reply = bex.subtype == kClAuthReply;
  // A request or revoke carries a reason text, a reply its code.
  static constexpr TWtldField kReasonFields[] = {
      TWtldField::Text(0x0001, 1).Required(),
      TWtldField::Text(0x0002),
      TWtldField::DWord(kTransportItemWtld),
  };
  static constexpr TWtldField kReplyFields[] = {
      TWtldField::Text(0x0001, 1).Required(),
      TWtldField::Word(0x0002).Required(),
      TWtldField::DWord(kTransportItemWtld),
  };
  static constexpr TWtldSpec kReasonSpec{kReasonFields};
  static constexpr TWtldSpec kReplySpec{kReplyFields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, is_reply ? kReplySpec : kReasonSpec, v); !r.Ok()) {
    return r.Outcome();
  }
  const TTarvoParams& p = env_.params.TarvoParams;
  if (v.Bytes(0).size() > p.MaxContactAccNameLen) return CloseWith(TDisconnectReason::kBadWtld);
  if (!is_reply && v.Bytes(1).size() > p.MaxAuthReasonLen) {
    return CloseWith(TDisconnectReason::kBadWtld);
  }
  if (is_reply && v.U16(1) != kAuthGranted && v.U16(1) != kAuthDenied) {
    return CloseWith(TDisconnectReason::kBadWtld);
  }
  const bool via_transport = v.Has(2);
  if (via_transport && !HasCapability(presence_.Caps, TCapability::kTransports)) {
    return CloseWith(TDisconnectReason::kNotAllowed);
  }

  const std::string target = v.Text(0);
  const std::string key = ClKey(target);
  if (!anti_flood_.Check(TFloodKind::kAuth, key, !env_.params.DisableAntiFlood)) {
    return CloseWith(TDisconnectReason::kFlooding);
  }

  if (via_transport) {
    const TTarvoItem* transport = cl_.FindItem(v.U32(2));
    if (!transport || transport->type != kItemTransport) {
      return CloseWith(TDisconnectReason::kBadWtld);
    }
    // The message belongs to the transport's instance.
    std::string f = MakeWtld(2, target);
    AppendWtld(f, 3, is_reply ? WordToBytes(v.U16(1)) : v.Text(1));
    if (!SendToTransport(*transport, TransportAuthSubtype(bex.subtype), 0, f)) return CloseWith(TDisconnectReason::kNotAllowed);
    return TBexOutcome::Continue();
  }

  // Authorisation switched off, or the server itself put the account in
  // the list: there is nothing to ask or grant.
  if (p.AutoRemoveAuth) return TBexOutcome::Continue();
  const TTarvoItem* contact = cl_.FindContactByKey(key);
  if (contact && contact->general) return TBexOutcome::Continue();
  // Only an owner still waiting for the account's consent has a reason to ask.
  if (bex.subtype == kClAuthRequest && !(contact && contact->not_authorised)) {
    return TBexOutcome::Continue();
  }

  TCommonMsg msg;
  msg.Sender = account_key_;
  msg.Recipient = key;
  msg.RequestId = bex.request_id;
  if (is_reply) {
    msg.Kind = v.U16(1);
  } else {
    msg.Text = v.Text(1);
  }
  env_.switchboard.RouteAuthMessage(bex.subtype, msg);
  return TBexOutcome::Continue();
}

// ---- routed to this client --------------------------------------------------

void TTarvoClient::DeliverAuthMessage(uint16_t kind, const TCommonMsg& msg) {
  if (!LoggedIn() || closing_) return;
  const std::string sender_key = ClKey(msg.Sender);
  TTarvoItem* contact = cl_.FindContactByKey(sender_key);
  std::string data = MakeWtld(0x0001, msg.Sender);

  if (kind == kClAuthRequest) {
    if (contact && Blocking(*contact)) return;
    AppendWtld(data, 0x0002, msg.Text);
    Send(kBexContactList, kClAuthRequest, true, msg.RequestId, data);
    return;
  }
  // A reply or revocation concerns the sender as one of this list's contacts.
  if (!contact) return;
  const uint32_t id = contact->id;

  if (kind == kClAuthReply) {
    AppendWtld(data, 0x0002, WordToBytes(msg.Kind));
    if (msg.Kind != kAuthGranted) {
      if (!Blocking(*contact)) Send(kBexContactList, kClAuthReply, true, msg.RequestId, data);
      return;
    }
    // A grant for a contact that is already authorised tells nothing new.
    if (!contact->not_authorised) return;
    TContactChange change;
    change.not_authorised = false;
    cl_.ChangeContact(id, change);  // queues the item-changed notice
    Send(kBexContactList, kClAuthReply, false, msg.RequestId, data);
    if (activated_) env_.switchboard.GetPresenceAsSeenBy(*this, sender_key, false);
    Flush();
    return;
  }

  if (kind != kClAuthRevoke || contact->not_authorised) return;
  TContactChange change;
  change.not_authorised = true;
  cl_.ChangeContact(id, change);  // queues the item-changed notice
  // A contact waiting for authorisation is never shown online.
  if (TTarvoItem* item = cl_.FindItem(id); item && item->presence_status != kStatusOffline) {
    item->presence_status = kStatusOffline;
    if (activated_) {
      Send(kBexPresence, kPresContactOffline, false, 0, MakeWtld(0x0001, item->Text(kPropAccount)));
    }
  }
  AppendWtld(data, 0x0002, msg.Text);
  Send(kBexContactList, kClAuthRevoke, true, msg.RequestId, data);
}

// ---- stored while offline -----------------------------------------------------

TBexOutcome TTarvoClient::ClStoredAuths(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  // Entry: u32 length of the rest, kind byte, then the wTLD fields as they
  // are sent. The record comes from disk: a broken entry ends the walk, an
  // entry of an unknown kind or with broken fields is skipped.
  const std::string blob = offline_auths_.Data.ToBytes();
  std::string_view rest = blob;
  for (uint32_t i = 0; i < offline_auths_.MsgCount && rest.size() >= 4; ++i) {
    const uint32_t len = LoadU32BE(rest.data());
    if (len == 0 || len > rest.size() - 4) break;
    const std::string_view entry = rest.substr(4, len);
    rest.remove_prefix(4 + static_cast<size_t>(len));
    const uint16_t subtype = StoredSubtype(static_cast<uint8_t>(entry[0]));
    const std::string_view fields = entry.substr(1);
    if (subtype == 0 || !WellFormedWtlds(fields)) continue;
    Send(kBexContactList, subtype, false, bex.request_id, fields);
  }
  Send(kBexContactList, kClStoredAuthEnd, true, bex.request_id, {});
  return TBexOutcome::Continue();
}

}  // namespace korvel
