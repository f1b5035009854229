// The library's events, each turned into its transport-family message.
#include "exthost/u_ext_transport.h"

#include "core/u_ext_const.h"
#include "core/u_tarvo_utils.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

namespace {

// Texts in a contact block are clipped to at most this many bytes (65535).
constexpr size_t kMaxStld = 0xFFFF;

// A fields list under construction.
class TOut {
 public:
  // Each adder appends one wTLD and returns *this, so fields chain in call order; a null text
  // becomes an empty value.
  TOut& Text(uint32_t type, const KrvChar* s) { return Raw(type, KrvToUtf8(s)); }
  TOut& U8(uint32_t type, uint8_t v) { return Raw(type, ByteToBytes(v)); }
  TOut& U16(uint32_t type, uint16_t v) { return Raw(type, WordToBytes(v)); }
  TOut& U32(uint32_t type, uint32_t v) { return Raw(type, DWordToBytes(v)); }
  // A signed value is sent as its 64-bit two's-complement bit pattern, so -1 goes out with all 64
  // bits set.
  TOut& I64(uint32_t type, int64_t v) { return Raw(type, QWordToBytes(static_cast<uint64_t>(v))); }
  // An empty wTLD whose presence alone is the flag.
  TOut& Empty(uint32_t type) { return Raw(type, {}); }
  TOut& Raw(uint32_t type, std::string_view v) {
    AppendWtld(data_, type, v);
    return *this;
  }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

// UTF-8 cut to fit an sTLD, never inside a character.
std::string_view ClipUtf8(std::string_view s, size_t max) {
  // Starting at index max, the loop walks back over continuation bytes (10xxxxxx). With four ASCII
  // bytes followed by a 3-byte character and max 5, s[5] is a continuation byte, s[4] is the lead
  // byte, and the cut keeps the first four bytes.
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// u16 count, then per contact a u32 length and its block of sTLDs.
std::string EncodeContactList(const TExtContactList* list) {
  // A null list or a null Contacts array gives count 0, and the output is just two zero bytes.
  const uint16_t count = list != nullptr && list->Contacts != nullptr ? list->Count : 0;
  std::string out = WordToBytes(count);
  for (uint16_t i = 0; i < count; ++i) {
    // Relies on Contacts holding at least Count entries.
    const TTranspContact& c = list->Contacts[i];
    std::string block;
    AppendStld(block, 1, ClipUtf8(KrvToUtf8(c.Account), kMaxStld));
    AppendStld(block, 2, ClipUtf8(KrvToUtf8(c.Nick), kMaxStld));
    AppendStld(block, 3, ClipUtf8(KrvToUtf8(c.Group), kMaxStld));
    AppendStld(block, 4, ByteToBytes(c.PrivacyType));
    // AuthFlag is sent as the presence of an empty sTLD 5, not as a value.
    if (c.AuthFlag != 0) AppendStld(block, 5, {});
    // The length prefix lets a reader skip a contact block without parsing its sTLDs.
    out += DWordToBytes(static_cast<uint32_t>(block.size()));
    out += block;
  }
  return out;
}

// Offline authorisation messages carry their flag and date only together.
void AppendAuthTail(TOut& out, const TExtAuthMsg& msg) {
  // Both values must be nonzero; if only one is set, neither is sent.
  if (msg.OfflineFlag != 0 && msg.Date != 0) out.U8(4, msg.OfflineFlag).I64(5, msg.Date);
}

// One code unit per byte, as the server keeps transport data.
std::string ToLatin1(const KrvChar* s) {
  std::string out;
  // Code units above 0xFF become '?', so U+0410 is sent as a single '?', not as UTF-8.
  for (uint32_t i = 0, n = KrvExtStrLen(s); i < n; ++i) out += static_cast<char>(s[i] <= 0xFF ? s[i] : '?');
  return out;
}

}  // namespace

void TExtTransport::StateChanged(uint32_t id, uint16_t state) {
  if (!IsOpen(id)) return;
  SendEvent(kTpState, id, TOut().U16(2, state).Data());
}

void TExtTransport::ContactList(uint32_t id, uint32_t full, const TExtContactList* list) {
  if (!IsOpen(id)) return;
  // full is reduced to 1 or 0 before it is sent.
  SendEvent(kTpContactList, id, TOut().Raw(2, EncodeContactList(list)).U8(3, full != 0 ? 1 : 0).Data());
}

void TExtTransport::ContactsUpdated(uint32_t id, const TExtContactList* list) {
  if (!IsOpen(id)) return;
  SendEvent(kTpContactsUpdated, id, TOut().Raw(2, EncodeContactList(list)).Data());
}

void TExtTransport::ContactsDeleted(uint32_t id, const TExtContactList* list) {
  if (!IsOpen(id)) return;
  SendEvent(kTpContactsDeleted, id, TOut().Raw(2, EncodeContactList(list)).Data());
}

void TExtTransport::ShowNotice(uint32_t id, const TExtShowNotifInfo* n) {
  if (!IsOpen(id) || n == nullptr) return;
  // A null notice is dropped, as are the other null records below.
  SendEvent(kTpShowNotice, id, TOut().U8(2, n->Value1).U8(3, n->Value2).Text(4, n->Title).Text(5, n->Text).Data());
}

void TExtTransport::AuthRequestIn(uint32_t id, const TExtAuthMsg* m) {
  if (!IsOpen(id) || m == nullptr) return;
  TOut out;
  out.Text(2, m->Account).Text(3, m->Reason);
  AppendAuthTail(out, *m);
  SendEvent(kTpAuthRequest, id, out.Data());
}

void TExtTransport::AuthReplyIn(uint32_t id, const TExtAuthMsg* m) {
  if (!IsOpen(id) || m == nullptr) return;
  TOut out;
  out.Text(2, m->Account).U16(3, m->ReplyCode);
  AppendAuthTail(out, *m);
  SendEvent(kTpAuthReply, id, out.Data());
}

void TExtTransport::AuthRevokeIn(uint32_t id, const TExtAuthMsg* m) {
  if (!IsOpen(id) || m == nullptr) return;
  TOut out;
  out.Text(2, m->Account).Text(3, m->Reason);
  AppendAuthTail(out, *m);
  SendEvent(kTpAuthRevoke, id, out.Data());
}

void TExtTransport::ContactOnline(uint32_t id, const TExtContactPres* p) {
  if (!IsOpen(id) || p == nullptr) return;
  std::string version;
  // Each ClientVersion part is written as two bytes, in array order.
  for (uint16_t part : p->ClientVersion) version += WordToBytes(part);
  // Only a hexadecimal key can name a converted picture.
  const std::string key = KrvToUtf8(p->AvatarKey);
  std::string hash;
  // Only a key made entirely of hex digits is looked up; the length is not checked here because
  // ConvertedHash rejects any name that does not decode to 16 bytes.
  if (!key.empty() && key.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos) {
    hash = ConvertedHash(key);
  }
  TOut out;
  out.Text(2, p->Account).U32(3, p->Status).Text(4, p->StatusName).U32(5, p->StatusPic)
      .Text(6, p->StatusPicDesc).U16(7, p->ClientType).Text(8, p->ClientName).Raw(9, version)
      .Text(10, p->Address).Text(11, p->ClientText1).Text(12, p->ClientText2).I64(13, p->OnlineSince)
      .I64(14, p->RegTime).Raw(15, hash);
  if (p->TranspFlag != 0) out.U8(16, p->TranspFlag);
  // TranspData is sent only when it is longer than two code units; a null text has length 0 and is
  // skipped.
  if (KrvExtStrLen(p->TranspData) > 2) out.Raw(17, ToLatin1(p->TranspData));
  SendEvent(kTpContactPresence, id, out.Data());
}

void TExtTransport::ContactOffline(uint32_t id, const KrvStr* account) {
  if (!IsOpen(id)) return;
  SendEvent(kTpContactPresence, id,
            TOut().Text(2, account != nullptr ? *account : nullptr).U32(3, kStatusOffline).Data());
}

void TExtTransport::MsgIn(uint32_t id, const TExtMsg* m) {
  if (!IsOpen(id) || m == nullptr) return;
  TOut out;
  out.Text(2, m->Account).U32(3, m->MsgId).Text(4, m->Text).U8(5, m->AckRequest);
  // The date is sent only when both Dated and Date are nonzero, and then both are sent.
  if (m->Dated != 0 && m->Date != 0) out.U8(6, m->Dated).I64(7, m->Date);
  SendEvent(kTpMsg, id, out.Data());
}

void TExtTransport::MsgAckIn(uint32_t id, const TExtMsgAck* a) {
  if (!IsOpen(id) || a == nullptr) return;
  SendEvent(kTpMsgAck, id, TOut().Text(2, a->Account).U32(3, a->MsgId).Data());
}

void TExtTransport::NotifIn(uint32_t id, const TExtNotif* n) {
  if (!IsOpen(id) || n == nullptr) return;
  SendEvent(kTpNotif, id, TOut().Text(2, n->Account).U32(3, n->NotifType).U32(4, n->NotifValue).Data());
}

void TExtTransport::DetailsReply(uint32_t id, const TExtUserDets* d, uint16_t result) {
  if (!IsOpen(id)) return;
  TOut out;
  out.U16(2, result);
  // Without a details record the reply carries only the result, with request id 0.
  if (d == nullptr) {
    SendEvent(kTpDetailsReply, id, out.Data());
    return;
  }
  out.Text(3, d->Account);
  // Full details go out only for result 0; a failed lookup sends only the result and the account.
  if (result == 0) {
    out.Text(4, d->Nick).Text(5, d->FirstName).Text(6, d->LastName).U16(7, d->CountryCode)
        .Text(8, d->RegionState).Text(9, d->City).Text(10, d->ZipCode).Text(11, d->Address)
        .U16(12, d->LangCode).U16(13, d->AddLangCode).U8(14, d->Gender).I64(15, d->BirthDate)
        .Text(16, d->Homepage).Text(17, d->About).Text(18, d->Interests).Text(19, d->Email)
        .Text(20, d->AddEmail).Text(21, d->HomePhone).Text(22, d->WorkPhone).Text(23, d->CellPhone)
        .Text(24, d->FaxNumber).Text(25, d->Company).Text(26, d->Department).Text(27, d->Position);
  }
  // The reply carries the library's ReqId as its request id, so the server can match it to its
  // request.
  SendEvent(kTpDetailsReply, id, out.Data(), d->ReqId);
}

void TExtTransport::SearchReply(uint32_t id, const TExtSrchReply* r, uint16_t result) {
  if (!IsOpen(id)) return;
  TOut out;
  out.U16(2, result);
  // wTLD 10 is the last-hit marker, and the default flush in this branch sends the reply at once.
  if (result != 0 || r == nullptr) {
    // A failed search is its own last hit: wTLD 10 ends the replies.
    out.Empty(10);
    // Without a reply record the request id is 0.
    SendEvent(kTpSearchReply, id, out.Data(), r != nullptr ? r->ReqId : 0);
    return;
  }
  out.Text(3, r->Account).Text(4, r->Nick).Text(5, r->FirstName).Text(6, r->LastName).U8(7, r->Gender)
      .U8(8, r->Age);
  if (r->Online != 0) out.Empty(9);
  // The total is sent only with the last hit.
  if (r->Last != 0) out.Empty(10).U32(11, r->Total);
  if (r->Value != 0) out.U32(12, r->Value);
  // Hits wait in the queue until the last one, which sends them all.
  SendEvent(kTpSearchReply, id, out.Data(), r->ReqId, r->Last != 0);
}

void TExtTransport::UpdateDetailsReply(uint32_t id, const TExtReqResult* r) {
  if (!IsOpen(id) || r == nullptr) return;
  // The request id comes from the library's record, not from any state kept here.
  SendEvent(kTpUpdateDetailsReply, id, TOut().U16(2, r->Result).Data(), r->ReqId);
}

void TExtTransport::SetAvatarReply(uint32_t id, const TExtReqResult* r) {
  if (!IsOpen(id) || r == nullptr) return;
  SendEvent(kTpSetAvatarReply, id, TOut().U16(2, r->Result).Data(), r->ReqId);
}

void TExtTransport::OwnPresReply(uint32_t id, const TExtOwnPres* p) {
  if (!IsOpen(id) || p == nullptr) return;
  // RegTime, OnlineSince and PrevLogin are all sent as signed 64-bit values, with ReqId as the
  // request id.
  SendEvent(kTpOwnPresReply, id,
            TOut().I64(2, p->RegTime).I64(3, p->OnlineSince).I64(4, p->PrevLogin).Text(5, p->Address)
                .Text(6, p->PrevAddress).U16(7, p->Value).Text(8, p->Text).Data(),
            p->ReqId);
}

void TExtTransport::MailNotice(uint32_t id, const TExtMailNotif* n) {
  if (!IsOpen(id) || n == nullptr) return;
  // Value goes as 32 bits and Flag as 8 bits, then the six texts as wTLD 4 to 9.
  SendEvent(kTpMailNotice, id,
            TOut().U32(2, n->Value).U8(3, n->Flag).Text(4, n->Text1).Text(5, n->Text2).Text(6, n->Text3)
                .Text(7, n->Text4).Text(8, n->Text5).Text(9, n->Text6).Data());
}

void TExtTransport::TranspReply(uint32_t id, const TExtReqText* r) {
  if (!IsOpen(id) || r == nullptr) return;
  // The reply's text is the only field, and ReqId is echoed as the request id.
  SendEvent(kTpTranspReply, id, TOut().Text(2, r->Text).Data(), r->ReqId);
}

}  // namespace korvel::exthost
