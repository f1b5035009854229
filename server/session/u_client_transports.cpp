// Family 0x0008 on a logged-in connection, and everything else the
// connection does for its transport items: opening and closing their
// instances, the list's questions to the transports, and sending requests
// that name a transport item to its instance.
#include <set>

#include "core/u_ext_const.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/contacts/u_presence_rules.h"
#include "server/session/u_tarvo_client.h"
#include "server/ext/u_tarvo_extman.h"

namespace korvel {

namespace {

// These are the result codes TrSettings answers with instead of closing: 1 when the id is not a
// transport item, 2 when forwarding fails, and 3 before transports have started.
constexpr uint16_t kSettingsNotTransport = 1;
constexpr uint16_t kSettingsNotOpen = 2;
constexpr uint16_t kSettingsNotStarted = 3;
// TrManage answers with this code only when transports have not started; its other failures close
// the connection.
constexpr uint16_t kManageNotStarted = 5;
// This is the upper length, in bytes, of the two text fields of a settings request.
constexpr uint32_t kMaxSettingsText = 1024;

// A null item, as FindItem returns for an unknown id, counts as not a transport.
bool IsTransportItem(const TTarvoItem* item) { return item != nullptr && item->type == kItemTransport; }

// The transport-type property holds the extension's UUID, which every extension-manager call here
// is keyed on.
std::string_view UuidOf(const TTarvoItem& item) { return item.Text(kPropTransportType); }

// CapsA bytes the server reads for contacts of a transport.
constexpr size_t kCapsAddContact = 2;
constexpr size_t kCapsChangeContact = 3;
constexpr size_t kCapsDeleteContact = 4;
// Privacy type n, from 1 to 4, reads CapsA[5 + n - 1], so type 3 checks byte 7.
constexpr size_t kCapsPrivacyFirst = 5;  // privacy types 1 to 4

}  // namespace

// An unknown subtype closes the connection.
TBexOutcome TTarvoClient::HandleTransports(const TBexView& bex) {
  switch (bex.subtype) {
    case kTrListRequest: return TrListRequest(bex);
    case kTrSettings: return TrSettings(bex);
    case kTrManage: return TrManage(bex);
    default: return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
  }
}

// The per-account limit is always sent. The list field follows only when the limit is above zero,
// and it is empty when there is no extension manager.
TBexOutcome TTarvoClient::TrListRequest(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  const uint32_t max = env_.params.TarvoParams.MaxTranspCountPerAcc;
  std::string data = MakeWtld(1, DWordToBytes(max));
  if (max > 0) {
    TTarvoExtman* extman = env_.switchboard.Extman();
    AppendWtld(data, 2, extman != nullptr ? extman->TransportsForAccount(account_key_) : std::string());
  }
  Send(kBexTransports, kTrList, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

// Failures here are reported with a result code and the connection stays open. A successful
// forward gets no reply from this method.
TBexOutcome TTarvoClient::TrSettings(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::DWord(1).Required(),
      TWtldField::Bytes(2, 0, kMaxSettingsText),
      TWtldField::Text(3, 0, kMaxSettingsText),
      TWtldField::DWord(4),
      TWtldField::Bytes(5, 2),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<5> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const uint32_t item_id = v.U32(0);
  // Builds and flushes the result for the requested item id with the given code.
  auto reply = [&](uint16_t code) {
    std::string d = MakeWtld(1, DWordToBytes(item_id));
    AppendWtld(d, 2, WordToBytes(code));
    Send(kBexTransports, kTrSettingsResult, true, bex.request_id, d);
    return TBexOutcome::Continue();
  };
  const TTarvoItem* item = cl_.FindItem(item_id);
  if (!IsTransportItem(item)) return reply(kSettingsNotTransport);
  if (!cl_.TransportsStarted()) return reply(kSettingsNotStarted);
  std::string f = MakeWtld(2, item->Text(kPropTransportAccount));
  AppendWtld(f, 3, v.Bytes(1));
  AppendWtld(f, 4, v.Text(2));
  AppendWtld(f, 5, DWordToBytes(v.U32(3)));
  AppendWtld(f, 6, v.Bytes(4));
  // A forward that fails, including one with no extension manager, is answered with code 2.
  if (!SendToTransport(*item, kTpSettings, bex.request_id, f)) return reply(kSettingsNotOpen);
  return TBexOutcome::Continue();
}

// The table is built per request because the text limit is a run-time setting.
TBexOutcome TTarvoClient::TrManage(const TBexView& bex) {
  const TWtldField fields[] = {
      TWtldField::DWord(1).Required(),
      TWtldField::Word(2).Required(),
      TWtldField::DWord(3),
      TWtldField::DWord(4),
      TWtldField::Text(5, 0, env_.params.TarvoParams.MaxStatusPicDescLen),
  };
  const TWtldSpec spec{fields};
  TWtldValues<5> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();
  const uint32_t item_id = v.U32(0);
  const uint16_t code = v.U16(1);
  const TTarvoItem* item = cl_.FindItem(item_id);
  // Codes 1 to 3 are valid, and codes 1 and 2 must carry a status in field 3. An unknown item or
  // any other code closes the connection with kBadWtld.
  const bool sets_status = code == 1 || code == 2;
  if (code == 0 || code > 3 || (sets_status && !v.Has(2)) || !IsTransportItem(item)) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }
  // Before transports start, the request is answered with code 5 instead of closing the
  // connection.
  if (!cl_.TransportsStarted()) {
    std::string d = MakeWtld(1, DWordToBytes(item_id));
    AppendWtld(d, 2, WordToBytes(kManageNotStarted));
    Send(kBexTransports, kTrManageResult, true, bex.request_id, d);
    return TBexOutcome::Continue();
  }
  const uint32_t status = v.U32(2);
  // A nonzero status must be one the transport lists. With StatusValues {1, 2, 5}, status 5 passes
  // and 4 closes with kNotAllowed. Status 0 is not checked, and a transport without parameters
  // supports no status.
  if (sets_status && status != 0) {
    TTarvoExtman* extman = env_.switchboard.Extman();
    const TExtParamsTP* p = extman != nullptr ? extman->TransportParams(UuidOf(*item)) : nullptr;
    bool supported = false;
    for (size_t i = 0; p != nullptr && i < p->StatusValues.size(); ++i) supported |= p->StatusValues[i] == status;
    if (!supported) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  }
  std::string f = MakeWtld(2, WordToBytes(code));
  AppendWtld(f, 3, DWordToBytes(status));
  AppendWtld(f, 4, DWordToBytes(v.U32(3)));
  AppendWtld(f, 5, v.Text(4));
  // The forward uses request id 0, not the client's request id.
  if (!SendToTransport(*item, kTpManage, 0, f)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  return TBexOutcome::Continue();
}

// The options field appears only when it is non-empty, and the notice carries request id 0.
// Callers pass flush as false to let a batch share one write.
void TTarvoClient::SendTransportReady(uint32_t item_id, std::string_view options, bool flush) {
  std::string d = MakeWtld(1, DWordToBytes(item_id));
  if (!options.empty()) AppendWtld(d, 2, options);
  Send(kBexTransports, kTrInstanceReady, flush, 0, d);
}

// ---- forwarding ------------------------------------------------------------------

bool TTarvoClient::SendToTransport(const TTarvoItem& item, uint16_t subtype, uint32_t request_id,
                                   std::string_view fields) {
  // Returns false when the item is not a transport, when there is no extension manager, or when
  // the manager refuses the forward.
  TTarvoExtman* extman = env_.switchboard.Extman();
  return IsTransportItem(&item) && extman != nullptr &&
         extman->Forward(UuidOf(item), account_key_, item.id, subtype, request_id, fields);
}

// An id that is unknown or not a transport closes with kBadWtld; a refused forward closes with
// kNotAllowed.
TBexOutcome TTarvoClient::ForwardToTransport(uint32_t item_id, uint16_t subtype, uint32_t request_id,
                                             std::string_view fields) {
  const TTarvoItem* item = cl_.FindItem(item_id);
  if (!IsTransportItem(item)) return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  if (!SendToTransport(*item, subtype, request_id, fields)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  return TBexOutcome::Continue();
}

// The message goes to the instance first, and plugins are told only when that forward succeeded.
TBexOutcome TTarvoClient::SendMessageToTransport(const TBexView&, uint32_t item_id, std::string_view account,
                                                 uint32_t msg_id, std::string_view text, bool ack) {
  std::string f = MakeWtld(2, account);
  AppendWtld(f, 3, DWordToBytes(msg_id));
  AppendWtld(f, 4, SanitizeUtf8(text));
  AppendWtld(f, 5, ByteToBytes(ack ? 1 : 0));
  const TBexOutcome out = ForwardToTransport(item_id, kTpMsg, 0, f);
  if (out.kind != TBexOutcome::TKind::kContinue) return out;
  // ForwardToTransport succeeded, so the item exists and is a transport, and the extension manager
  // exists. Both the item lookup and the Extman call below rely on that.
  const TTarvoItem* item = cl_.FindItem(item_id);
  const TTarvoItem* contact = cl_.FindContact(account, item_id);
  TCommonMsg m;
  // The sender is the transport account stored on the item, not this server account.
  m.Sender = std::string(item->Text(kPropTransportAccount));
  m.Recipient = std::string(account);
  m.MsgType = 1;
  m.MsgId = msg_id;
  m.Data.assign(text);
  m.AckRequested = ack;
  // A contact missing from the list counts as offline.
  const bool offline = contact == nullptr || contact->presence_status == kStatusOffline;
  env_.switchboard.Extman()->NotifyPlugins(m, offline, UuidOf(*item), account_key_, true);
  return out;
}

// ---- instances -------------------------------------------------------------------

TExtMoreInfo TTarvoClient::MoreInfo() const {
  // The version is read as a big-endian 64-bit number only when it is eight bytes long; before
  // SetClientInfo it is empty and gives 0.
  TExtMoreInfo m;
  m.ClientCode = presence_.ClientCode;
  m.ClientName = presence_.ClientName;
  m.ClientVersion = presence_.ClientVersion.size() == 8 ? LoadU64BE(presence_.ClientVersion.data()) : 0;
  m.ClientText1 = presence_.ClientText1;
  return m;
}

// This runs once: the started flag is set even when there is no extension manager, so a later call
// does nothing. Items without a full-length UUID or without a transport account are skipped.
void TTarvoClient::StartTransports() {
  TTarvoExtman* extman = env_.switchboard.Extman();
  if (cl_.TransportsStarted() || !HasCapability(presence_.Caps, TCapability::kTransports)) return;
  cl_.SetTransportsStarted(true);
  if (extman == nullptr) return;
  const TExtMoreInfo more = MoreInfo();
  std::set<std::string> accepted;
  for (const auto& it : cl_.Items()) {
    if (it->type != kItemTransport || UuidOf(*it).size() != kExtUuidLen || it->Text(kPropTransportAccount).empty()) {
      continue;
    }
    if (extman->OpenInstance(UuidOf(*it), it->id, account_key_, false, more)) accepted.emplace(UuidOf(*it));
  }
  // Each extension that accepted an instance is flushed once, even when several items share it.
  for (const std::string& uuid : accepted) extman->FlushExtension(uuid);
}

void TTarvoClient::StopTransports() {
  TTarvoExtman* extman = env_.switchboard.Extman();
  // Without an extension manager, the started flag stays set.
  if (!cl_.TransportsStarted() || extman == nullptr) return;
  cl_.SetTransportsStarted(false);
  std::set<std::string> told;
  for (const auto& it : cl_.Items()) {
    if (it->type == kItemTransport && extman->CloseInstance(UuidOf(*it), account_key_, false, it->id)) {
      told.emplace(UuidOf(*it));
    }
  }
  // Each extension whose instance was closed is flushed once.
  for (const std::string& uuid : told) extman->FlushExtension(uuid);
}

// Each open instance is reported unflushed, and the batch goes out in a single flush.
void TTarvoClient::SendOpenTransports() {
  TTarvoExtman* extman = env_.switchboard.Extman();
  if (extman == nullptr || !HasCapability(presence_.Caps, TCapability::kTransports)) return;
  bool sent = false;
  for (const auto& it : cl_.Items()) {
    if (it->type != kItemTransport) continue;
    if (const TExtenObj* e = extman->OpenedInstance(UuidOf(*it), account_key_, it->id)) {
      SendTransportReady(it->id, e->Options, false);
      sent = true;
    }
  }
  if (sent) Flush();
}

// The entry is kept for SendKeptTransportPresence at activation. An offline status drops it; any
// other status adds or overwrites it.
void TTarvoClient::KeepContactPresence(uint32_t contact_id, const TStatusInfo& presence) {
  if (presence.Status == kStatusOffline) {
    transport_presence_.erase(contact_id);
  } else {
    transport_presence_[contact_id] = presence;
  }
}

void TTarvoClient::SendKeptTransportPresence() {
  bool sent = false;
  for (auto it = transport_presence_.begin(); it != transport_presence_.end();) {
    const TStatusInfo& s = it->second;
    const TTarvoItem* contact = cl_.FindItem(it->first);
    // The contact may have been deleted (or its id reused) since: only the
    // same account of the same transport item counts.
    if (contact == nullptr || contact->type != kItemContact || contact->transport_id != s.TransportItemId ||
        contact->key != ClKey(s.AccountName) || contact->presence_status == kStatusOffline) {
      it = transport_presence_.erase(it);
      continue;
    }
    // A contact under kPrivacyIgnoreOutside keeps its entry but gets nothing sent.
    if (contact->privacy != kPrivacyIgnoreOutside) {
      std::string d = ContactOnlineData(s, presence_.DetailFlags);
      // Data over the frame limit is not sent, but the entry stays.
      if (d.size() <= kMaxBexDataLen) {
        Send(kBexPresence, kPresContactOnline, false, 0, d);
        sent = true;
      }
    }
    ++it;
  }
  if (sent) Flush();
}

// ---- TClTransports ---------------------------------------------------------------

bool TTarvoClient::KnownType(std::string_view ext_uuid) const {
  // A type counts as known only while its transport extension is online.
  TTarvoExtman* extman = env_.switchboard.Extman();
  return extman != nullptr && extman->IsExtensionOnline(kExtTypeTransport, ext_uuid);
}

// Requires the transports capability and fewer transport items than the limit. With a limit of 3,
// a list holding 3 transport items refuses a fourth.
bool TTarvoClient::MayAddTransport() const {
  return HasCapability(presence_.Caps, TCapability::kTransports) &&
         cl_.CountOf(kItemTransport) < env_.params.TarvoParams.MaxTranspCountPerAcc;
}

// No instance is opened for an item without a transport account, the same rule StartTransports
// applies.
bool TTarvoClient::OpenTransport(const TTarvoItem& transport) {
  TTarvoExtman* extman = env_.switchboard.Extman();
  return extman != nullptr && !transport.Text(kPropTransportAccount).empty() &&
         extman->OpenInstance(UuidOf(transport), transport.id, account_key_, true, MoreInfo());
}

// Nothing happens without an extension manager, and the result of CloseInstance is not used.
void TTarvoClient::CloseTransport(const TTarvoItem& transport) {
  if (TTarvoExtman* extman = env_.switchboard.Extman()) {
    extman->CloseInstance(UuidOf(transport), account_key_, true, transport.id);
  }
}

// Each change must be allowed by the transport's CapsA byte for that operation. Adding or updating
// a contact with privacy type 1 to 4 also needs the byte for that privacy type. False means
// nothing was sent.
bool TTarvoClient::ContactChange(TItemOp op, const TTarvoItem& transport, const TTranspContact& contact) {
  TTarvoExtman* extman = env_.switchboard.Extman();
  const TExtParamsTP* p = extman != nullptr ? extman->TransportParams(UuidOf(transport)) : nullptr;
  if (p == nullptr) return false;
  const size_t allowed = op == TItemOp::kAdded ? kCapsAddContact
                         : op == TItemOp::kUpdated ? kCapsChangeContact
                                                   : kCapsDeleteContact;
  if (p->CapsA[allowed] == 0) return false;
  if (contact.PrivacyType >= 1 && contact.PrivacyType <= 4 && op != TItemOp::kDeleted &&
      p->CapsA[kCapsPrivacyFirst + contact.PrivacyType - 1] == 0) {
    return false;
  }
  std::string f = MakeWtld(2, contact.Account);
  AppendWtld(f, 3, contact.Nick);
  AppendWtld(f, 4, contact.Group);
  AppendWtld(f, 5, ByteToBytes(contact.PrivacyType));
  // Field 6 is sent empty, as a flag, when AuthFlag is nonzero.
  if (contact.AuthFlag != 0) AppendWtld(f, 6, {});
  const uint16_t subtype = op == TItemOp::kAdded     ? kTpContactAdded
                               : op == TItemOp::kUpdated ? kTpContactUpdated
                                                         : kTpContactDeleted;
  return SendToTransport(transport, subtype, 0, f);
}

}  // namespace korvel
