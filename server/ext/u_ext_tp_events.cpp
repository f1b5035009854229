// The events of the transport family: each is taken to the owner of the
// instance it names, converted into the message of the owner's client
// family. Events for instances, owners or items that are gone are dropped.
#include <array>

#include "core/u_ext_const.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_params.h"
#include "server/ext/u_ext_tp_details.h"
#include "server/ext/u_ext_tp_merge.h"
#include "server/ext/u_ext_tp_presence.h"
#include "server/contacts/u_presence_rules.h"
#include "server/ext/u_ext_tp_owner.h"
#include "server/ext/u_tarvo_extman.h"
#include "server/u_switchboard.h"

namespace korvel {

namespace {

// Where one event goes: the owner's connection and transport item.
struct TEventTarget {
  // References into the owner's state and the transport's parameters; a target lives only while
  // one event is handled.
  TTransportOwner& owner;
  TTarvoItem& item;
  const TExtParamsTP& params;
  uint32_t request_id;
  std::string_view uuid;

  // A message that would not fit a BEX is not sent at all.
  void Send(uint16_t type, uint16_t subtype, std::string_view data) const {
    // Each message carries the event's own request id.
    if (data.size() <= kMaxBexDataLen) owner.SendToOwner(type, subtype, request_id, data);
  }
  void SendWithItem(uint16_t type, uint16_t subtype, std::string data) const {
    // The data is taken by value so the transport item's id can be appended as the last wTLD,
    // naming which of the owner's transport items the event belongs to.
    AppendWtld(data, kTransportItemWtld, DWordToBytes(item.id));
    Send(type, subtype, data);
  }
};

// Auth events need a non-blank account in wTLD 2. A reply must carry 1 or 2 in wTLD 3 and is
// dropped otherwise, while a request or revoke passes wTLD 3 on as text.
void AuthEvent(const TEventTarget& t, const TWtldFields& f, uint16_t kind) {
  const std::string account = f.Text(2);
  if (IsBlank(account)) return;
  std::string d = MakeWtld(1, account);
  if (kind == kClAuthReply) {
    uint16_t reply = 0;
    if (!f.Int(3, reply, /*required=*/true) || (reply != 1 && reply != 2)) return;
    AppendWtld(d, 2, WordToBytes(reply));
  } else {
    AppendWtld(d, 2, f.Text(3));
  }
  const uint64_t date = f.U64(5);
  // The date goes out only when the flag in wTLD 4 is set and the date in wTLD 5 is nonzero. The
  // client then gets an empty wTLD 3 as the marker and the 64-bit date in wTLD 4.
  if (f.U8(4) != 0 && date != 0) {
    AppendWtld(d, 3, {});
    AppendWtld(d, 4, QWordToBytes(date));
  }
  t.SendWithItem(kBexContactList, kind, std::move(d));
}

void PresenceEvent(const TEventTarget& t, std::string_view data) {
  TStatusInfo s;
  if (!ReadTransportPresence(data, t.params, t.item.id, s)) return;
  // Presence only counts for a contact listed under this transport item. Its status is stored and
  // kept even when nothing is sent below.
  TTarvoItem* contact = t.owner.OwnerList().FindContact(s.AccountName, t.item.id);
  if (contact == nullptr) return;
  contact->presence_status = s.Status;
  t.owner.KeepContactPresence(contact->id, s);
  // A contact ignored outside the list gives its owner no presence.
  if (!t.owner.OwnerPresenceActivated() || contact->privacy == kPrivacyIgnoreOutside) return;
  // An offline notice names the account and the transport item. An online one is built from the
  // status with the owner's detail flags and is sent without the item wTLD.
  if (s.Status == kStatusOffline) {
    t.SendWithItem(kBexPresence, kPresContactOffline, ContactOfflineData(s.AccountName));
  } else {
    t.Send(kBexPresence, kPresContactOnline, ContactOnlineData(s, t.owner.OwnerPresence().DetailFlags));
  }
}

void MessageEvent(const TEventTarget& t, const TWtldFields& f, TTarvoExtman& extman) {
  uint32_t msg_id = 0;
  const std::string account = f.Text(2);
  // A message needs a non-blank account, a nonzero id and a text wTLD; the text may be empty,
  // since only its presence is checked.
  if (IsBlank(account) || !f.Int(3, msg_id, /*required=*/true) || msg_id == 0 || !f.Has(4)) return;
  const std::string text = f.Text(4);
  const bool ack = f.U8(5) != 0;
  std::string d = MakeWtld(1, account);
  AppendWtld(d, 2, DWordToBytes(msg_id));
  AppendWtld(d, 3, DWordToBytes(1));
  AppendWtld(d, 4, text);
  if (ack) AppendWtld(d, 5, {});
  const uint64_t date = f.U64(7);
  if (f.U8(6) != 0 && date != 0) {
    AppendWtld(d, 7, {});
    AppendWtld(d, 8, QWordToBytes(date));
  }
  t.SendWithItem(kBexMessages, kMsgDeliver, std::move(d));

  // Plugins hear of the message after the client, with the transport account as recipient. A
  // sender not listed under this item counts as offline.
  const TTarvoItem* contact = t.owner.OwnerList().FindContact(account, t.item.id);
  TCommonMsg m;
  m.Sender = account;
  m.Recipient = std::string(t.item.Text(kPropTransportAccount));
  m.MsgType = 1;
  m.MsgId = msg_id;
  m.Data = text;
  m.AckRequested = ack;
  const bool offline = contact == nullptr || contact->presence_status == kStatusOffline;
  extman.NotifyPlugins(m, offline, t.uuid, t.owner.OwnerKey(), true);
}

void DetailsEvent(const TEventTarget& t, const TWtldFields& f, std::string_view data) {
  // With IntOr's fallback of 1, a reply lacking wTLD 2 is passed on as a failure carrying the text
  // of wTLD 3.
  const uint16_t result = f.IntOr<uint16_t>(2, 1);
  std::string d = MakeWtld(1, WordToBytes(result));
  if (result != 0) {
    AppendWtld(d, 2, f.Text(3));
    t.SendWithItem(kBexDetails, kDetReply, std::move(d));
    return;
  }
  std::string update;
  TWtldCursor cursor(data);
  TWtldItem item;
  // Each transport wTLD is renumbered to its client update number. Those without one are left out,
  // among them the instance id in 1 and the result in 2.
  while (cursor.Next(item)) {
    if (const uint32_t type = TransportToUpdateWtld(item.type)) AppendWtld(update, type, item.value);
  }
  TDetailsUpdate upd;
  // If the renumbered fields don't parse as a details update, no reply at all is sent, not even
  // the result.
  if (ReadDetailsUpdate(update, upd) != TWireResult::kOk) return;
  TTarvoUser user;
  // The update is applied to an empty user, so only the fields the transport sent appear in the
  // kOther form.
  ApplyDetailsUpdate(upd, user);
  user.AccountName = TWideStr::FromUtf8(SanitizeUtf8(upd.Account.value_or(std::string())));
  AppendDetailsWire(d, user, TDetailsForm::kOther);
  t.SendWithItem(kBexDetails, kDetReply, std::move(d));
}

void SearchEvent(const TEventTarget& t, const TWtldFields& f) {
  const uint16_t result = f.IntOr<uint16_t>(2, 1);
  std::string d = MakeWtld(1, WordToBytes(result));
  if (result != 0) {
    AppendWtld(d, 9, {});
  } else {
    // Transport texts 3 to 6 become client wTLDs 2 to 5, and bytes 7 and 8 become 6 and 7. A
    // present wTLD 9 becomes an empty 8, and a present 10 becomes an empty 9 followed by the
    // 32-bit value of 11 as 10. A nonzero 12 becomes 11.
    for (uint32_t n = 3; n <= 6; ++n) AppendWtld(d, n - 1, f.Text(n));
    AppendWtld(d, 6, ByteToBytes(f.U8(7)));
    AppendWtld(d, 7, ByteToBytes(f.U8(8)));
    if (f.Has(9)) AppendWtld(d, 8, {});
    if (f.Has(10)) {
      AppendWtld(d, 9, {});
      AppendWtld(d, 10, DWordToBytes(f.U32(11)));
    }
    if (const uint32_t extra = f.U32(12); extra != 0) AppendWtld(d, 11, DWordToBytes(extra));
  }
  t.SendWithItem(kBexDetails, kDetSearchReply, std::move(d));
}

void OwnPresenceEvent(const TEventTarget& t, const TWtldFields& f) {
  TOwnPresInfo info;
  info.AccountName = std::string(t.item.Text(kPropTransportAccount));
  info.RegTime = WireToDate(f.I64(2));
  info.OnlineSince = WireToDate(f.I64(3));
  info.PrevLoginTime = WireToDate(f.I64(4));
  info.Address = f.Text(5);
  info.PrevAddress = f.Text(6);
  info.ExtValue = f.U16(7);
  info.ExtText = f.Text(8);
  // The reply is built as a normal own-presence message with an empty status, then every wTLD
  // except 0x0064 is copied over in order.
  std::string d = OwnPresenceData(info, TStatusInfo{});
  // The transport account has no client information of its own.
  TWtldCursor cursor(d);
  TWtldItem item;
  std::string kept;
  while (cursor.Next(item)) {
    if (item.type != 0x0064) AppendWtld(kept, item.type, item.value);
  }
  t.SendWithItem(kBexPresence, kPresOwnInfo, std::move(kept));
}

void MailEvent(const TEventTarget& t, const TWtldFields& f) {
  if (!HasCapability(t.owner.OwnerPresence().Caps, TCapability::kMailNotices)) return;
  std::string d = MakeWtld(1, DWordToBytes(f.U32(2)));
  AppendWtld(d, 2, ByteToBytes(f.U8(3)));
  // The count from wTLD 2 and the byte from 3 become client wTLDs 1 and 2, and texts 4 to 9 become
  // 3 to 8.
  for (uint32_t n = 4; n <= 9; ++n) AppendWtld(d, n - 1, f.Text(n));
  t.SendWithItem(kBexPresence, kPresMailNotice, std::move(d));
}

}  // namespace

// Returns false only for an oversized contact-list block or an unknown subtype. Every other event
// returns true, including one dropped for a missing instance, owner or item.
bool TTarvoExtman::TransportEvent(TTarvoExtenClient& from, const TBexView& bex) {
  const TWtldFields f(bex.data, TWtldWidth::kAtLeast);
  // A contact list is judged before anything else: an oversized block
  // closes the connection whoever the list was for.
  std::vector<TTpContact> list;
  TTpListRead list_read = TTpListRead::kMalformed;
  if (bex.subtype == kTpContactList || bex.subtype == kTpContactsUpdated || bex.subtype == kTpContactsDeleted) {
    list_read = ReadTransportList(f.Raw(2), list);
    if (list_read == TTpListRead::kOversized) return false;
  }

  uint32_t instance_id = 0;
  if (!f.Int(kTpInstanceWtld, instance_id, /*required=*/true) || switchboard_ == nullptr) return true;
  const TExtenObj* e = instances_.FindById(from.ExtUUID(), instance_id);
  if (e == nullptr) return true;
  TTransportOwner* owner = switchboard_->FindTransportOwner(e->Owner);
  if (owner == nullptr || !owner->TakesTransportEvents()) return true;
  TTarvoCL& cl = owner->OwnerList();
  TTarvoItem* item = cl.FindItem(e->ItemId);
  // The item must still exist, be a transport item and name this extension's UUID as its type, so
  // an event never lands on an item that has changed since the instance opened.
  if (item == nullptr || item->type != kItemTransport || item->Text(kPropTransportType) != from.ExtUUID()) {
    return true;
  }
  const TExtParamsTP& params = from.Transport().Params();
  const TEventTarget t{*owner, *item, params, bex.request_id, from.ExtUUID()};
  const uint32_t item_id = item->id;

  switch (bex.subtype) {
    case kTpSettingsResult: {
      uint16_t code = 0;
      if (!f.Int(2, code, /*required=*/true)) return true;
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, WordToBytes(code));
      t.Send(kBexTransports, kTrSettingsResult, d);
      return true;
    }
    case kTpState: {
      uint16_t state = 0;
      if (!f.Int(2, state, /*required=*/true)) return true;
      // The item's own status follows the transport state, and the raw state is passed on to the
      // client.
      item->presence_status = TransportItemStatus(state);
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, WordToBytes(state));
      t.Send(kBexTransports, kTrManageResult, d);
      return true;
    }
    case kTpContactList: {
      const bool full = f.U8(3) != 0;
      // A full list goes on to the merge whatever the read gave; an incremental one does so only
      // when read completely.
      if (list_read != TTpListRead::kOk && !full) return true;
      // For example, title "Net" and account "bob" give the group "Net bob".
      const std::string group = DefaultTransportGroup(params.TranspTitle, item->Text(kPropTransportAccount));
      MergeTransportList(cl, item_id, group, std::move(list), full);
      return true;
    }
    case kTpContactsUpdated:
      if (list_read == TTpListRead::kOk) UpdateTransportList(cl, item_id, list);
      return true;
    case kTpContactsDeleted:
      if (list_read == TTpListRead::kOk) DeleteTransportList(cl, item_id, list);
      return true;
    case kTpShowNotice: {
      const std::string text = f.Text(5);
      // A notice with blank text in wTLD 5 is dropped; wTLDs 2 to 4 pass on as client 2 to 4.
      if (IsBlank(text)) return true;
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, ByteToBytes(f.U8(2)));
      AppendWtld(d, 3, ByteToBytes(f.U8(3)));
      AppendWtld(d, 4, f.Text(4));
      AppendWtld(d, 5, text);
      t.Send(kBexTransports, kTrNotice, d);
      return true;
    }
    case kTpAuthRequest: AuthEvent(t, f, kClAuthRequest); return true;
    case kTpAuthReply: AuthEvent(t, f, kClAuthReply); return true;
    case kTpAuthRevoke: AuthEvent(t, f, kClAuthRevoke); return true;
    case kTpContactPresence: PresenceEvent(t, bex.data); return true;
    case kTpMsg: MessageEvent(t, f, *this); return true;
    case kTpMsgAck: {
      uint32_t msg_id = 0;
      if (!f.Has(2) || !f.Int(3, msg_id, /*required=*/true)) return true;
      std::string d = MakeWtld(1, f.Text(2));
      AppendWtld(d, 2, DWordToBytes(msg_id));
      t.SendWithItem(kBexMessages, kMsgAck, std::move(d));
      return true;
    }
    case kTpNotif: {
      const uint32_t type = f.U32(3), value = f.U32(4);
      const std::string account = f.Text(2);
      if (account.empty() || type == 0 || value == 0) return true;
      std::string d = MakeWtld(1, account);
      AppendWtld(d, 2, DWordToBytes(type));
      AppendWtld(d, 3, DWordToBytes(value));
      t.SendWithItem(kBexMessages, kMsgNotification, std::move(d));
      return true;
    }
    case kTpDetailsReply: DetailsEvent(t, f, bex.data); return true;
    case kTpUpdateDetailsReply:
      // A missing result falls back to 1 for a details update and to 3 for an avatar change.
      t.SendWithItem(kBexDetails, kDetUpdateReply, MakeWtld(1, WordToBytes(f.IntOr<uint16_t>(2, 1))));
      return true;
    case kTpSetAvatarReply:
      t.SendWithItem(kBexAvatars, kAvSetReply, MakeWtld(1, WordToBytes(f.IntOr<uint16_t>(2, 3))));
      return true;
    case kTpData: {
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, f.Raw(2));
      t.Send(kBexTransports, kTrData, d);
      return true;
    }
    case kTpOwnPresReply: OwnPresenceEvent(t, f); return true;
    case kTpSearchReply: SearchEvent(t, f); return true;
    case kTpMailNotice: MailEvent(t, f); return true;
    case kTpTranspReply: t.SendWithItem(kBexPresence, kPresTextNotice, MakeWtld(1, f.Text(2))); return true;
    default: return false;
  }
}

}  // namespace korvel
