// The events of the transport family: each is taken to the owner of the
// instance it names, converted into the message of the owner's client
// family. Events for instances, owners or items that are gone are dropped.
#include <array>

#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_params.h"
#include "server/ext/u_ext_tp_details.h"
#include "server/ext/u_ext_tp_merge.h"
#include "server/ext/u_ext_tp_presence.h"
#include "server/contacts/u_presence_rules.h"
#include "server/u_switchboard.h"
#include "server/session/u_tarvo_client.h"
#include "server/ext/u_tarvo_extman.h"

namespace korvel {

namespace {

// The fields of one event by number (those above 32 are never read).
class TEventFields {
 public:
  explicit TEventFields(std::string_view data) {
    TWtldCursor cursor(data);
    TWtldItem item;
    while (cursor.Next(item)) {
      if (item.type < value_.size()) {
        value_[item.type] = item.value;
        present_ |= uint64_t{1} << item.type;
      }
    }
  }
  bool Has(uint32_t n) const { return (present_ >> n) & 1u; }
  std::string_view Raw(uint32_t n) const { return value_[n]; }
  std::string Text(uint32_t n) const { return SanitizeUtf8(value_[n]); }
  // An integer field that is present and wide enough.
  bool U8(uint32_t n, uint8_t& out) const { return Has(n) && FrontU8(value_[n], out); }
  bool U16(uint32_t n, uint16_t& out) const { return Has(n) && FrontU16(value_[n], out); }
  bool U32(uint32_t n, uint32_t& out) const { return Has(n) && FrontU32(value_[n], out); }
  uint16_t U16Or(uint32_t n, uint16_t dflt) const {
    uint16_t v = dflt;
    return U16(n, v) ? v : dflt;
  }
  uint8_t ByteOr0(uint32_t n) const {
    uint8_t v = 0;
    return U8(n, v) ? v : 0;
  }
  uint64_t U64Or0(uint32_t n) const { return value_[n].size() >= 8 ? LoadU64BE(value_[n].data()) : 0; }

 private:
  std::array<std::string_view, 32> value_{};
  uint64_t present_ = 0;
};

// Where one event goes: the owner's connection and transport item.
struct TEventTarget {
  TTarvoClient& client;
  TTarvoItem& item;
  const TExtParamsTP& params;
  uint32_t request_id;
  std::string_view uuid;

  // A message that would not fit a BEX is not sent at all.
  void Send(uint16_t type, uint16_t subtype, std::string_view data) const {
    if (data.size() <= kMaxBexDataLen) client.Send(type, subtype, true, request_id, data);
  }
  void SendWithItem(uint16_t type, uint16_t subtype, std::string data) const {
    AppendWtld(data, kTransportItemWtld, DWordToBytes(item.id));
    Send(type, subtype, data);
  }
};

void AuthEvent(const TEventTarget& t, const TEventFields& f, uint16_t kind) {
  const std::string account = f.Text(2);
  if (IsBlank(account)) return;
  std::string d = MakeWtld(1, account);
  if (kind == kClAuthReply) {
    uint16_t reply = 0;
    if (!f.U16(3, reply) || (reply != 1 && reply != 2)) return;
    AppendWtld(d, 2, WordToBytes(reply));
  } else {
    AppendWtld(d, 2, f.Text(3));
  }
  const uint64_t date = f.U64Or0(5);
  if (f.ByteOr0(4) != 0 && date != 0) {
    AppendWtld(d, 3, {});
    AppendWtld(d, 4, QWordToBytes(date));
  }
  t.SendWithItem(kBexContactList, kind, std::move(d));
}

void PresenceEvent(const TEventTarget& t, std::string_view data) {
  TStatusInfo s;
  if (!ReadTransportPresence(data, t.params, t.item.id, s)) return;
  TTarvoItem* contact = t.client.ContactList().FindContact(s.AccountName, t.item.id);
  if (contact == nullptr) return;
  contact->presence_status = s.Status;
  t.client.KeepTransportPresence(contact->id, s);
  // A contact ignored outside the list gives its owner no presence.
  if (!t.client.PresenceActivated() || contact->privacy == kPrivacyIgnoreOutside) return;
  if (s.Status == kStatusOffline) {
    t.SendWithItem(kBexPresence, kPresContactOffline, ContactOfflineData(s.AccountName));
  } else {
    t.Send(kBexPresence, kPresContactOnline, ContactOnlineData(s, t.client.Presence().DetailFlags));
  }
}

void MessageEvent(const TEventTarget& t, const TEventFields& f, TTarvoExtman& extman) {
  uint32_t msg_id = 0;
  const std::string account = f.Text(2);
  if (IsBlank(account) || !f.U32(3, msg_id) || msg_id == 0 || !f.Has(4)) return;
  const std::string text = f.Text(4);
  const bool ack = f.ByteOr0(5) != 0;
  std::string d = MakeWtld(1, account);
  AppendWtld(d, 2, DWordToBytes(msg_id));
  AppendWtld(d, 3, DWordToBytes(1));
  AppendWtld(d, 4, text);
  if (ack) AppendWtld(d, 5, {});
  const uint64_t date = f.U64Or0(7);
  if (f.ByteOr0(6) != 0 && date != 0) {
    AppendWtld(d, 7, {});
    AppendWtld(d, 8, QWordToBytes(date));
  }
  t.SendWithItem(kBexMessages, kMsgDeliver, std::move(d));

  const TTarvoItem* contact = t.client.ContactList().FindContact(account, t.item.id);
  TCommonMsg m;
  m.Sender = account;
  m.Recipient = std::string(t.item.Text(kPropTransportAccount));
  m.MsgType = 1;
  m.MsgId = msg_id;
  m.Data = text;
  m.AckRequested = ack;
  const bool offline = contact == nullptr || contact->presence_status == kStatusOffline;
  extman.NotifyPlugins(m, offline, t.uuid, t.client.AccountKey(), true);
}

void DetailsEvent(const TEventTarget& t, const TEventFields& f, std::string_view data) {
  const uint16_t result = f.U16Or(2, 1);
  std::string d = MakeWtld(1, WordToBytes(result));
  if (result != 0) {
    AppendWtld(d, 2, f.Text(3));
    t.SendWithItem(kBexDetails, kDetReply, std::move(d));
    return;
  }
  std::string update;
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    if (const uint32_t type = TransportToUpdateWtld(item.type)) AppendWtld(update, type, item.value);
  }
  TDetailsUpdate upd;
  if (ReadDetailsUpdate(update, upd) != TWireResult::kOk) return;
  TTarvoUser user;
  ApplyDetailsUpdate(upd, user);
  user.AccountName = TWideStr::FromUtf8(SanitizeUtf8(upd.Account.value_or(std::string())));
  AppendDetailsWire(d, user, TDetailsForm::kOther);
  t.SendWithItem(kBexDetails, kDetReply, std::move(d));
}

void SearchEvent(const TEventTarget& t, const TEventFields& f) {
  const uint16_t result = f.U16Or(2, 1);
  std::string d = MakeWtld(1, WordToBytes(result));
  if (result != 0) {
    AppendWtld(d, 9, {});
  } else {
    for (uint32_t n = 3; n <= 6; ++n) AppendWtld(d, n - 1, f.Text(n));
    AppendWtld(d, 6, ByteToBytes(f.ByteOr0(7)));
    AppendWtld(d, 7, ByteToBytes(f.ByteOr0(8)));
    if (f.Has(9)) AppendWtld(d, 8, {});
    uint32_t total = 0;
    if (f.Has(10)) {
      AppendWtld(d, 9, {});
      f.U32(11, total);
      AppendWtld(d, 10, DWordToBytes(total));
    }
    uint32_t extra = 0;
    if (f.U32(12, extra) && extra != 0) AppendWtld(d, 11, DWordToBytes(extra));
  }
  t.SendWithItem(kBexDetails, kDetSearchReply, std::move(d));
}

void OwnPresenceEvent(const TEventTarget& t, const TEventFields& f) {
  TOwnPresInfo info;
  info.AccountName = std::string(t.item.Text(kPropTransportAccount));
  info.RegTime = WireToDate(static_cast<int64_t>(f.U64Or0(2)));
  info.OnlineSince = WireToDate(static_cast<int64_t>(f.U64Or0(3)));
  info.PrevLoginTime = WireToDate(static_cast<int64_t>(f.U64Or0(4)));
  info.Address = f.Text(5);
  info.PrevAddress = f.Text(6);
  info.ExtValue = f.U16Or(7, 0);
  info.ExtText = f.Text(8);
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

void MailEvent(const TEventTarget& t, const TEventFields& f) {
  if (!HasCapability(t.client.Presence().Caps, TCapability::kMailNotices)) return;
  uint32_t count = 0;
  f.U32(2, count);
  std::string d = MakeWtld(1, DWordToBytes(count));
  AppendWtld(d, 2, ByteToBytes(f.ByteOr0(3)));
  for (uint32_t n = 4; n <= 9; ++n) AppendWtld(d, n - 1, f.Text(n));
  t.SendWithItem(kBexPresence, kPresMailNotice, std::move(d));
}

}  // namespace

bool TTarvoExtman::TransportEvent(TTarvoExtenClient& from, const TBexView& bex) {
  const TEventFields f(bex.data);
  // A contact list is judged before anything else: an oversized block
  // closes the connection whoever the list was for.
  std::vector<TTpContact> list;
  TTpListRead list_read = TTpListRead::kMalformed;
  if (bex.subtype >= 0x0005 && bex.subtype <= 0x0007) {
    list_read = ReadTransportList(f.Raw(2), list);
    if (list_read == TTpListRead::kOversized) return false;
  }

  uint32_t instance_id = 0;
  if (!f.U32(1, instance_id) || switchboard_ == nullptr) return true;
  const TExtenObj* e = instances_.FindById(from.ExtUUID(), instance_id);
  if (e == nullptr) return true;
  TTarvoClient* owner = switchboard_->FindLoggedIn(e->Owner);
  if (owner == nullptr || !owner->LoggedIn() || owner->Closing()) return true;
  TTarvoCL& cl = owner->ContactList();
  TTarvoItem* item = cl.FindItem(e->ItemId);
  if (item == nullptr || item->type != kItemTransport || item->Text(kPropTransportType) != from.ExtUUID()) {
    return true;
  }
  const TExtParamsTP& params = from.Transport().Params();
  const TEventTarget t{*owner, *item, params, bex.request_id, from.ExtUUID()};
  const uint32_t item_id = item->id;

  switch (bex.subtype) {
    case 0x0002: {
      uint16_t code = 0;
      if (!f.U16(2, code)) return true;
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, WordToBytes(code));
      t.Send(kBexTransports, kTrSettingsResult, d);
      return true;
    }
    case 0x0004: {
      uint16_t state = 0;
      if (!f.U16(2, state)) return true;
      item->presence_status = TransportItemStatus(state);
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, WordToBytes(state));
      t.Send(kBexTransports, kTrManageResult, d);
      return true;
    }
    case 0x0005: {
      const bool full = f.ByteOr0(3) != 0;
      if (list_read != TTpListRead::kOk && !full) return true;
      const std::string group = DefaultTransportGroup(params.TranspTitle, item->Text(kPropTransportAccount));
      MergeTransportList(cl, item_id, group, std::move(list), full);
      return true;
    }
    case 0x0006:
      if (list_read == TTpListRead::kOk) UpdateTransportList(cl, item_id, list);
      return true;
    case 0x0007:
      if (list_read == TTpListRead::kOk) DeleteTransportList(cl, item_id, list);
      return true;
    case 0x000B: {
      const std::string text = f.Text(5);
      if (IsBlank(text)) return true;
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, ByteToBytes(f.ByteOr0(2)));
      AppendWtld(d, 3, ByteToBytes(f.ByteOr0(3)));
      AppendWtld(d, 4, f.Text(4));
      AppendWtld(d, 5, text);
      t.Send(kBexTransports, kTrNotice, d);
      return true;
    }
    case 0x000C: AuthEvent(t, f, kClAuthRequest); return true;
    case 0x000D: AuthEvent(t, f, kClAuthReply); return true;
    case 0x000E: AuthEvent(t, f, kClAuthRevoke); return true;
    case 0x000F: PresenceEvent(t, bex.data); return true;
    case 0x0010: MessageEvent(t, f, *this); return true;
    case 0x0011: {
      uint32_t msg_id = 0;
      if (!f.Has(2) || !f.U32(3, msg_id)) return true;
      std::string d = MakeWtld(1, f.Text(2));
      AppendWtld(d, 2, DWordToBytes(msg_id));
      t.SendWithItem(kBexMessages, kMsgAck, std::move(d));
      return true;
    }
    case 0x0012: {
      uint32_t type = 0, value = 0;
      const std::string account = f.Text(2);
      if (account.empty() || !f.U32(3, type) || !f.U32(4, value) || type == 0 || value == 0) return true;
      std::string d = MakeWtld(1, account);
      AppendWtld(d, 2, DWordToBytes(type));
      AppendWtld(d, 3, DWordToBytes(value));
      t.SendWithItem(kBexMessages, kMsgNotification, std::move(d));
      return true;
    }
    case 0x0014: DetailsEvent(t, f, bex.data); return true;
    case 0x0016: t.SendWithItem(kBexDetails, kDetUpdateReply, MakeWtld(1, WordToBytes(f.U16Or(2, 1)))); return true;
    case 0x0018: t.SendWithItem(kBexAvatars, kAvSetReply, MakeWtld(1, WordToBytes(f.U16Or(2, 3)))); return true;
    case 0x0019: {
      std::string d = MakeWtld(1, DWordToBytes(item_id));
      AppendWtld(d, 2, f.Raw(2));
      t.Send(kBexTransports, kTrData, d);
      return true;
    }
    case 0x001B: OwnPresenceEvent(t, f); return true;
    case 0x001D: SearchEvent(t, f); return true;
    case 0x001E: MailEvent(t, f); return true;
    case 0x0020: t.SendWithItem(kBexPresence, kPresTextNotice, MakeWtld(1, f.Text(2))); return true;
    default: return false;
  }
}

}  // namespace korvel
