// Family 0x0003 on a logged-in connection: client information, status,
// activation and the presence of contacts.
#include "core/u_ext_const.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/contacts/u_presence_rules.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

// Client codes share their range with the language codes of the details;
// anything outside it is taken as the default.
constexpr uint16_t kDefaultClientCode = 19;
// Client codes run from 1 to this value. SetClientInfo replaces 0 or anything higher with the
// default, so 80 becomes 19 while 40 is kept.
constexpr uint16_t kLastClientCode = 78;
// This is the highest client type accepted. SetClientInfo closes the connection with kBadWtld for
// a type of 4 or more.
constexpr uint16_t kLastClientType = 3;

}  // namespace

// An unknown subtype closes the connection instead of getting an answer, the same rule the message
// and transport families follow.
TBexOutcome TTarvoClient::HandlePresence(const TBexView& bex) {
  switch (bex.subtype) {
    case kPresParamsRequest: return PresenceParams(bex);
    case kPresSetClientInfo: return SetClientInfo(bex);
    case kPresSetStatus: return SetStatus(bex);
    case kPresActivate: return ActivatePresence(bex);
    case kPresInfoRequest: return RequestPresenceInfo(bex);
    case kPresTransportRequest: return TransportPresenceRequest(bex);
    default: return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
  }
}

// The request takes no data. The five limits are read from the current settings on each request,
// so a client that asks again sees any change made at run time. The reply is flushed at once.
TBexOutcome TTarvoClient::PresenceParams(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  const TTarvoParams& p = env_.params.TarvoParams;
  std::string data = MakeWtld(0x0001, DWordToBytes(p.MaxStatusNameLen));
  AppendWtld(data, 0x0002, DWordToBytes(p.MaxStatusPicDescLen));
  AppendWtld(data, 0x0003, DWordToBytes(p.MaxClientNameLen));
  AppendWtld(data, 0x0004, DWordToBytes(p.MaxCapsCount));
  AppendWtld(data, 0x0005, DWordToBytes(p.PresenceFlags));
  Send(kBexPresence, kPresParams, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

// The table has only fixed limits, so it is static, and the client name's length is checked
// afterwards against the run-time setting. The version must be exactly eight bytes, which MoreInfo
// relies on to read it as one big-endian 64-bit number.
TBexOutcome TTarvoClient::SetClientInfo(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Bytes(0x0001).Required(),    // capabilities
      TWtldField::Word(0x0002).Required(),     // client type
      TWtldField::Text(0x0003).Required(),     // client name
      TWtldField::Bytes(0x0004, 8, 8).Required(),  // client version
      TWtldField::Word(0x0005),                // client code
      TWtldField::Text(0x0006, 0, 128),        // client text 1
      TWtldField::Text(0x0007, 0, 512),        // client text 2
      TWtldField::DWord(0x0008),               // presence detail flags
      TWtldField::Text(0x0009, 0, 255),        // client text 3
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<9> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const TTarvoParams& p = env_.params.TarvoParams;
  // Capabilities take two bytes each. Six bytes give 3 entries and pass if MaxCapsCount is at
  // least 3, while 7 bytes close the connection.
  const std::string_view caps = v.Bytes(0);
  if (caps.size() % 2 != 0 || caps.size() / 2 > p.MaxCapsCount || v.U16(1) > kLastClientType ||
      v.Bytes(2).size() > p.MaxClientNameLen) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }

  // Fields the request leaves out keep what the record holds.
  presence_.Caps = NormalizeCapabilities(caps);
  // The four required fields always overwrite the record; the optional ones below change only when
  // present.
  presence_.ClientType = v.U16(1);
  presence_.ClientName = v.Text(2);
  presence_.ClientVersion = std::string(v.Bytes(3));
  if (v.Has(4)) {
    const uint16_t code = v.U16(4);
    presence_.ClientCode = code == 0 || code > kLastClientCode ? kDefaultClientCode : code;
  }
  if (v.Has(5)) presence_.ClientText1 = v.Text(5);
  if (v.Has(6)) presence_.ClientText2 = v.Text(6);
  if (v.Has(7)) presence_.DetailFlags = v.U32(7);
  if (v.Has(8)) presence_.ClientText3 = v.Text(8);

  // The requester gets its own record first. Others hear of the change only after activation;
  // before that, ActivatePresence announces it. StartTransports comes last because it reads the
  // capabilities just stored, and it does nothing once transports have started.
  SendOwnPresenceInfo(bex.request_id);
  if (activated_) AnnouncePresence();
  StartTransports();
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::SetStatus(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::DWord(0x0001).Required(),  // status
      TWtldField::Text(0x0002),              // status name
      TWtldField::DWord(0x0003),             // status picture number
      TWtldField::Text(0x0004),              // status picture description
      TWtldField::Bytes(0x0005, 16, 16),     // status picture id
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<5> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const uint32_t status = v.U32(0);
  // A status the client may not set closes the connection with kNotAllowed before any field is
  // stored.
  if (!IsStatusAllowedFromClient(status)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  const TTarvoParams& p = env_.params.TarvoParams;
  // A request that carries both a picture number and a picture id is refused.
  if ((v.Has(2) && v.Has(4)) || v.Bytes(1).size() > p.MaxStatusNameLen ||
      v.Bytes(3).size() > p.MaxStatusPicDescLen) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }

  // Unlike SetClientInfo, every status field is replaced: an absent optional field clears whatever
  // an earlier status carried.
  presence_.Status = status;
  presence_.StatusName = v.Has(1) ? v.Text(1) : std::string();
  presence_.StatusPicNum = v.Has(2) ? v.U32(2) : 0;
  presence_.StatusPicDesc = v.Has(3) ? v.Text(3) : std::string();
  presence_.StatusPicId = v.Has(4) ? std::string(v.Bytes(4)) : std::string();
  if (activated_) AnnouncePresence();
  return TBexOutcome::Continue();
}

// Activation is allowed once per connection; a second request closes it with kNotAllowed.
TBexOutcome TTarvoClient::ActivatePresence(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  if (activated_) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  activated_ = true;
  // The contacts first, then the others learn of this one: a client sees
  // its list fill before its own announcement goes out.
  cl_.ForEachContact([this](TTarvoItem& item) {
    // Contacts that ReceivesPresenceOf rejects are skipped, so no presence of theirs reaches this
    // client.
    if (ReceivesPresenceOf(item)) env_.switchboard.GetPresenceAsSeenBy(*this, item.key, false);
  });
  // Kept transport-contact presence follows the regular contacts, and the flush sends the whole
  // list before the announcement queues anything.
  SendKeptTransportPresence();
  Flush();
  AnnouncePresence();
  // Ready notices for instances that are already open go out after the announcement.
  SendOpenTransports();
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::RequestPresenceInfo(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {TWtldField::DWord(0x1001)};
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<1> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  // Without the transport item field, the request is for this account's own record.
  if (!v.Has(0)) {
    SendOwnPresenceInfo(bex.request_id);
    return TBexOutcome::Continue();
  }
  // Asking a transport item for its own presence needs the transports capability. The item id is
  // then checked by ForwardToTransport.
  if (!HasCapability(presence_.Caps, TCapability::kTransports)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  return ForwardToTransport(v.U32(0), kTpOwnPresRequest, bex.request_id, {});
}

TBexOutcome TTarvoClient::TransportPresenceRequest(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {TWtldField::DWord(0x1001).Required()};
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<1> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  // This request is gated by the mail-notices capability, not the transports one.
  if (!HasCapability(presence_.Caps, TCapability::kMailNotices)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  return ForwardToTransport(v.U32(0), kTpTranspRequest, bex.request_id, {});
}

// Combines the account and connection details with the presence record into one reply, which is
// flushed and carries the given request id.
void TTarvoClient::SendOwnPresenceInfo(uint32_t request_id) {
  TOwnPresInfo info;
  info.AccountName = account_;
  info.RegTime = user_.RegDate;
  info.OnlineSince = presence_.OnlineSince;
  info.PrevLoginTime = prev_login_date_;
  info.Address = peer_address_;
  info.PrevAddress = prev_address_;
  Send(kBexPresence, kPresOwnInfo, true, request_id, OwnPresenceData(info, presence_));
}

// The status is copied to the user record and to the base before the switchboard tells the others.
void TTarvoClient::AnnouncePresence() {
  user_.Status = presence_.Status;
  env_.base.SetStatus(account_key_, presence_.Status);  // a failure is not reported
  // The avatar hash goes out only for clients that declared avatar support. Otherwise it is
  // cleared, so no earlier hash is announced.
  if (HasCapability(presence_.Caps, TCapability::kAvatars)) {
    presence_.AvatarHash = user_.AvatarHash.ToBytes();
  } else {
    presence_.AvatarHash.clear();
  }
  env_.switchboard.PresenceChanged(*this);
}

}  // namespace korvel
