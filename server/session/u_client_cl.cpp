// Family 0x0002 on a logged-in connection: the contact list, its parameters,
// hash and item changes, and the events the list raises. Authorisation
// messages and the stored ones are in u_client_auth.cpp.
#include <optional>
#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

TBexOutcome CloseWith(TDisconnectReason reason) {
  return TBexOutcome::Close(static_cast<uint16_t>(reason));
}

std::string ResultWtld(uint16_t code) { return MakeWtld(0x0001, WordToBytes(code)); }

// A plain contact (not of a transport) is what the watch index follows.
bool Watchable(const TTarvoItem& item) {
  return item.type == kItemContact && item.transport_id == 0;
}

}  // namespace

TBexOutcome TTarvoClient::HandleContactList(const TBexView& bex) {
  switch (bex.subtype) {
    case kClParamsRequest:
      return ClParams(bex);
    case kClListRequest:
      if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
      Send(kBexContactList, kClList, true, bex.request_id, MakeWtld(0x0001, cl_.Data()));
      return TBexOutcome::Continue();
    case kClHashRequest:
      if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
      Send(kBexContactList, kClHash, true, bex.request_id, MakeWtld(0x0001, cl_.Hash()));
      return TBexOutcome::Continue();
    case kClAddItem:
      return ClAddItem(bex);
    case kClDeleteItem:
      return ClDeleteItem(bex);
    case kClUpdateItem:
      return ClUpdateItem(bex);
    case kClAuthRequest:
    case kClAuthReply:
    case kClAuthRevoke: {
      const TBexOutcome out = ClAuthMessage(bex);
      KeepList();  // a granted authorisation may change a flag of the list
      return out;
    }
    case kClStoredAuthRequest:
      return ClStoredAuths(bex);
    case kClStoredAuthDelete:
      return ClDeleteStoredAuths(bex);
    default:
      return CloseWith(TDisconnectReason::kBadSubtype);
  }
}

TBexOutcome TTarvoClient::ClParams(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  const TTarvoParams& p = env_.params.TarvoParams;
  // With authorisation switched off nothing stored can matter any more.
  if (p.AutoRemoveAuth) {
    offline_auths_.MsgCount = 0;
    offline_auths_.Data = TWideStr();
  }
  std::string data;
  data.reserve(13 * 12);
  AppendWtld(data, 0x0001, DWordToBytes(p.MaxGroupsCount));
  AppendWtld(data, 0x0002, DWordToBytes(p.MaxGroupNameLen));
  AppendWtld(data, 0x0003, DWordToBytes(p.MaxContactsCount));
  AppendWtld(data, 0x0004, DWordToBytes(p.MaxContactAccNameLen));
  AppendWtld(data, 0x0005, DWordToBytes(p.MaxContactNameLen));
  AppendWtld(data, 0x0006, DWordToBytes(p.MaxAuthReasonLen));
  AppendWtld(data, 0x0007, DWordToBytes(p.ExtPropsPerItem));
  AppendWtld(data, 0x0008, DWordToBytes(p.ExtPropSize));
  AppendWtld(data, 0x0009, DWordToBytes(offline_auths_.MsgCount));
  AppendWtld(data, 0x000A, ByteToBytes(p.AutoRemoveAuth ? 1 : 0));
  AppendWtld(data, 0x000B, DWordToBytes(p.MaxNotesCount));
  AppendWtld(data, 0x000C, DWordToBytes(p.MaxNoteNameLen));
  AppendWtld(data, 0x000D, DWordToBytes(p.MaxNoteTextLen));
  Send(kBexContactList, kClParams, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::ClAddItem(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Word(0x0001),
      TWtldField::DWord(0x0002).Required(),
      TWtldField::Bytes(0x0003).Required(),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();

  // Without a type the item has type 0, which the list answers as invalid.
  const TAddItemResult res = cl_.AddItem(v.U16(0), v.U32(1), v.Bytes(2));
  // Kept before it is confirmed; a change the user base cannot keep is
  // never answered as done.
  if (!KeepList()) return CloseWith(TDisconnectReason::kServerShutdown);
  std::string data = ResultWtld(res.code);
  if (res.code == 0) {
    AppendWtld(data, 0x0002, DWordToBytes(res.id));
    const TTarvoItem* item = cl_.FindItem(res.id);
    if (watching_ && item && Watchable(*item)) env_.watchers.Add(item->key, this);
  }
  Send(kBexContactList, kClAddReply, false, bex.request_id, data);
  AskReadyContacts();
  Flush();
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::ClDeleteItem(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {TWtldField::DWord(0x0001).Required()};
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<1> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();

  std::string watched_key;
  if (const TTarvoItem* item = cl_.FindItem(v.U32(0)); item && Watchable(*item)) {
    watched_key = item->key;
  }
  const uint16_t code = cl_.DeleteItem(v.U32(0));
  if (!KeepList()) return CloseWith(TDisconnectReason::kServerShutdown);
  // Another contact of the same account may remain (a stored list can hold
  // duplicates): only the last one stops the watching.
  if (code == 0 && watching_ && !watched_key.empty() && !cl_.FindContactByKey(watched_key)) {
    env_.watchers.Remove(watched_key, this);
  }
  Send(kBexContactList, kClDeleteReply, true, bex.request_id, ResultWtld(code));
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::ClUpdateItem(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::DWord(0x0001).Required(),
      TWtldField::DWord(0x0002),
      TWtldField::Bytes(0x0003),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();

  std::optional<uint32_t> parent;
  if (v.Has(1)) parent = v.U32(1);
  std::optional<std::string_view> props;
  if (v.Has(2)) props = v.Bytes(2);
  const TTarvoItem* before = cl_.FindItem(v.U32(0));
  const uint8_t old_privacy = before ? before->privacy : kPrivacyNone;
  const TUpdateItemResult res = cl_.UpdateItem(v.U32(0), parent, props);
  if (!KeepList()) return CloseWith(TDisconnectReason::kServerShutdown);
  Send(kBexContactList, kClUpdateReply, false, bex.request_id, ResultWtld(res.code));
  if (res.privacy_changed) {
    if (const TTarvoItem* item = cl_.FindItem(v.U32(0))) {
      const std::string other = item->key;
      // What the contact sees of the owner follows this privacy type; what
      // the owner sees of the contact only when type 4 is left or entered.
      env_.switchboard.ExchangePresence(account_key_, other);
      if (old_privacy == kPrivacyIgnoreOutside || item->privacy == kPrivacyIgnoreOutside) {
        env_.switchboard.ExchangePresence(other, account_key_);
      }
    }
  }
  Flush();
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::ClDeleteStoredAuths(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  offline_auths_.MsgCount = 0;
  offline_auths_.Data = TWideStr();
  env_.base.UpdateOfflineAuths(account_key_, offline_auths_);
  return TBexOutcome::Continue();
}

// ---- events of the list ----------------------------------------------------

void TTarvoClient::ListChanged(std::string_view) {
  // Written to the user base once the request that changed it is done
  // (KeepList), not for every item of a batch.
  cl_changed_ = true;
}

bool TTarvoClient::KeepList() {
  if (!cl_changed_) return true;
  cl_changed_ = false;
  // The other nodes judge this account's presence by its privacy types.
  env_.switchboard.SessionChanged(account_key_);
  return env_.base.UpdateContactList(account_key_, cl_.StoredRecord(account_key_)) == 0;
}

void TTarvoClient::ContactReady(TTarvoItem& contact) {
  // Asked once the request that added the contact has been answered, so
  // the client learns the item before it learns the item's presence.
  if (activated_) ready_contacts_.push_back(contact.key);
}

void TTarvoClient::AskReadyContacts() {
  if (ready_contacts_.empty()) return;
  std::vector<std::string> keys;
  keys.swap(ready_contacts_);
  for (const std::string& key : keys) {
    env_.switchboard.GetPresenceAsSeenBy(*this, key, false);
  }
}

void TTarvoClient::Notice(uint16_t subtype, std::string_view data) {
  Send(kBexContactList, subtype, false, 0, data);
}

void TTarvoClient::Flush() {
  framer_.Flush();
  PumpWrite();
}

}  // namespace korvel
