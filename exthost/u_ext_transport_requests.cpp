// The server's requests to the transport instances, each turned into its
// library call on a freshly cleared working record.
#include "core/u_ext_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "exthost/u_ext_transport.h"

namespace korvel::exthost {

namespace {

// A C++ exception thrown inside the library counts as the call failing; it
// must never unwind through the host's loop.
template <typename F>
void Guarded(F&& call) {
  // Every exception is swallowed; the caller's fallback value, such as accepted in OnSettings,
  // stays as it was.
  try {
    call();
  } catch (...) {
  }
}

}  // namespace

void TExtTransport::OnServerMessage(const TBexView& bex) {
  // Integers are read from the front of their values; a value too short
  // for its integer reads as 0.
  const TWtldFields f(bex.data, TWtldWidth::kAtLeast);
  // The instance id is read once, and the same field reader is handed to every handler.
  const uint32_t id = f.U32(kTpInstanceWtld);
  const TExtItem* item = library_.FindInstance(id);
  // tp is null when no instance with that id is open.
  IExtensionTP* tp = item != nullptr ? item->instance : nullptr;
  // Settings are handled before the null check so that the server always gets a result, which is a
  // refusal when there is no instance.
  if (bex.subtype == kTpSettings) {
    OnSettings(bex, f, tp);
    return;
  }
  // Every other request for an id that is not open is dropped without a reply.
  if (tp == nullptr) return;
  switch (bex.subtype) {
    case kTpManage: OnManage(f, tp); break;
    case kTpContactAdded:
    case kTpContactUpdated:
    case kTpContactDeleted: OnContact(bex.subtype, f, tp); break;
    case kTpAuthRequest:
    case kTpAuthReply:
    case kTpAuthRevoke: OnAuth(bex.subtype, f, tp); break;
    case kTpMsg: OnMsg(f, tp); break;
    case kTpMsgAck: OnMsgAck(f, tp); break;
    case kTpNotif: OnNotif(f, tp); break;
    case kTpDetailsRequest: OnDetailsRequest(bex.request_id, f, tp); break;
    case kTpUpdateDetails: OnUpdateDetails(bex.request_id, f, tp); break;
    case kTpSetAvatar: OnSetAvatar(bex.request_id, f, tp); break;
    case kTpOwnPresRequest:
      // The library receives a pointer, so the id is kept in a member; it stays valid after the
      // call until the next request of the same kind overwrites it.
      own_pres_request_id_ = bex.request_id;
      Guarded([&] { tp->lpVtbl->OwnPresRequest(tp, &own_pres_request_id_); });
      break;
    case kTpSearch: OnSearch(bex.request_id, f, tp); break;
    case kTpTranspRequest:
      // Same pattern as the own-presence request: the member holds the id the library's pointer
      // refers to.
      transp_request_id_ = bex.request_id;
      Guarded([&] { tp->lpVtbl->TranspRequest(tp, &transp_request_id_); });
      break;
    default: break;
  }
}

void TExtTransport::OnSettings(const TBexView& bex, const TWtldFields& f, IExtensionTP* tp) {
  // Clear frees the texts of the previous settings request; options_ is emptied because
  // DecodeOptions only appends.
  TExtTranspSettings& s = settings_.Clear();
  options_.clear();
  s.AccountName = settings_.Text(f.Text(2));
  // The client sends the password as Base64 of its UTF-8; the library wants it plain.
  std::string password;
  // When the Base64 does not decode, Password stays null from Clear.
  if (Base64Decode(f.Raw(3), password)) s.Password = settings_.Text(SanitizeUtf8(password));
  s.Text = settings_.Text(f.Text(4));
  s.Value = f.U32(5);
  DecodeOptions(f.Raw(6));
  // accepted stays 0, which means refused, when there is no instance or the call throws.
  int32_t accepted = 0;
  if (tp != nullptr) Guarded([&] { accepted = tp->lpVtbl->SetSettings(tp, settings_.Ptr()); });
  // The reply echoes the id exactly as it was read, even when no instance is open.
  std::string reply = MakeWtld(kTpInstanceWtld, DWordToBytes(f.U32(kTpInstanceWtld)));
  AppendWtld(reply, 2, WordToBytes(accepted != 0 ? kTpSettingsAccepted : kTpSettingsRefused));
  send_(kBexExtTransport, kTpSettingsResult, true, bex.request_id, reply);
}

void TExtTransport::DecodeOptions(std::string_view list) {
  // u16 header, u16 count, then per option a u16 block length and the block
  // (u16 id, byte kind, u32 value, u16 + name, u16 + text). Decoding stops
  // at the first block that does not fit; what came before is kept.
  TExtTranspSettings& s = settings_.Get();
  // Fewer than 4 bytes or a count of 0 leaves Options zeroed from Clear.
  if (list.size() < 4 || LoadU16BE(list.data() + 2) == 0) return;
  const uint16_t header = LoadU16BE(list.data());
  const uint16_t count = LoadU16BE(list.data() + 2);
  std::string_view rest = list.substr(4);
  // Stops after count blocks or when fewer than 2 bytes remain for the next length.
  for (uint16_t i = 0; i < count && rest.size() >= 2; ++i) {
    const size_t block_len = LoadU16BE(rest.data());
    // A block that runs past the end of the list stops decoding.
    if (rest.size() < 2 + block_len) break;
    std::string_view block = rest.substr(2, block_len);
    rest.remove_prefix(2 + block_len);
    // 9 bytes are the minimum: 2 for the id, 1 for the kind, 4 for the value and 2 for the name
    // length.
    if (block.size() < 9) break;
    TExtOption o{};
    o.Id = LoadU16BE(block.data());
    o.Kind = static_cast<uint8_t>(block[2]);
    o.Value = LoadU32BE(block.data() + 3);
    block.remove_prefix(7);
    const size_t name_len = LoadU16BE(block.data());
    // The name must fit together with the 2 bytes of the text length that follows it.
    if (block.size() < 2 + name_len + 2) break;
    // Option texts are owned by settings_ and are freed at the next settings request.
    o.Name = settings_.Text(SanitizeUtf8(block.substr(2, name_len)));
    block.remove_prefix(2 + name_len);
    const size_t text_len = LoadU16BE(block.data());
    if (block.size() < 2 + text_len) break;
    o.Text = settings_.Text(SanitizeUtf8(block.substr(2, text_len)));
    // Records are copied into options_; the array pointer is taken only after the loop, because
    // push_back may move the storage.
    options_.push_back(o);
  }
  s.Options.Header = header;
  // Count is the number of options actually decoded, which can be below the count sent when a
  // block stopped decoding.
  s.Options.Count = static_cast<uint16_t>(options_.size());
  s.Options.Options = options_.empty() ? nullptr : options_.data();
}

void TExtTransport::OnManage(const TWtldFields& f, IExtensionTP* tp) {
  TExtTranspManage& m = manage_.Clear();
  m.Code = f.U16(2);
  m.Status = f.U32(3);
  m.StatusPic = f.U32(4);
  m.StatusText = manage_.Text(f.Text(5));
  Guarded([&] { tp->lpVtbl->Manage(tp, manage_.Ptr()); });
}

void TExtTransport::OnContact(uint16_t subtype, const TWtldFields& f, IExtensionTP* tp) {
  TTranspContact& c = contact_.Clear();
  c.Account = contact_.Text(f.Text(2));
  c.Nick = contact_.Text(f.Text(3));
  c.Group = contact_.Text(f.Text(4));
  c.PrivacyType = f.U8(5);
  c.AuthFlag = f.Has(6) ? 1 : 0;
  const auto* vt = tp->lpVtbl;
  // Only the three contact subtypes reach this method; any subtype other than added or updated
  // selects ContactDeleted.
  auto call = subtype == kTpContactAdded     ? vt->ContactAdded
              : subtype == kTpContactUpdated ? vt->ContactUpdated
                                           : vt->ContactDeleted;
  Guarded([&] { call(tp, contact_.Ptr()); });
}

void TExtTransport::OnAuth(uint16_t subtype, const TWtldFields& f, IExtensionTP* tp) {
  TExtAuthMsg& a = auth_.Clear();
  a.Account = auth_.Text(f.Text(2));
  // A reply carries its code as a 16-bit value at wTLD 3, while a request or revoke carries its
  // reason text there.
  if (subtype == kTpAuthReply) {
    a.ReplyCode = f.U16(3);
  } else {
    a.Reason = auth_.Text(f.Text(3));
  }
  const auto* vt = tp->lpVtbl;
  auto call = subtype == kTpAuthRequest ? vt->AuthRequest : subtype == kTpAuthReply ? vt->AuthReply : vt->AuthRevoke;
  Guarded([&] { call(tp, auth_.Ptr()); });
}

void TExtTransport::OnMsg(const TWtldFields& f, IExtensionTP* tp) {
  TExtMsg& m = msg_.Clear();
  m.Account = msg_.Text(f.Text(2));
  m.MsgId = f.U32(3);
  m.Text = msg_.Text(f.Text(4));
  m.AckRequest = f.U8(5);
  Guarded([&] { tp->lpVtbl->SendMsg(tp, msg_.Ptr()); });
}

void TExtTransport::OnMsgAck(const TWtldFields& f, IExtensionTP* tp) {
  TExtMsgAck& a = ack_.Clear();
  a.Account = ack_.Text(f.Text(2));
  a.MsgId = f.U32(3);
  Guarded([&] { tp->lpVtbl->SendMsgAck(tp, ack_.Ptr()); });
}

void TExtTransport::OnNotif(const TWtldFields& f, IExtensionTP* tp) {
  TExtNotif& n = notif_.Clear();
  n.Account = notif_.Text(f.Text(2));
  n.NotifType = f.U32(3);
  n.NotifValue = f.U32(4);
  Guarded([&] { tp->lpVtbl->SendNotif(tp, notif_.Ptr()); });
}

void TExtTransport::OnDetailsRequest(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp) {
  TExtDetsReq& r = details_request_.Clear();
  r.Account = details_request_.Text(f.Text(2));
  // The request id from the BEX header goes into the record, so the library can return it with its
  // DetailsReply.
  r.ReqId = request_id;
  Guarded([&] { tp->lpVtbl->DetailsRequest(tp, details_request_.Ptr()); });
}

void TExtTransport::OnUpdateDetails(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp) {
  auto& w = details_;
  TExtUserDets& d = w.Clear();
  // Field numbers match the ones DetailsReply sends: the account at wTLD 3 and the details at wTLD
  // 4 to 27.
  d.Account = w.Text(f.Text(3));
  d.ReqId = request_id;
  d.Nick = w.Text(f.Text(4));
  d.FirstName = w.Text(f.Text(5));
  d.LastName = w.Text(f.Text(6));
  d.CountryCode = f.U16(7);
  d.RegionState = w.Text(f.Text(8));
  d.City = w.Text(f.Text(9));
  d.ZipCode = w.Text(f.Text(10));
  d.Address = w.Text(f.Text(11));
  d.LangCode = f.U16(12);
  d.AddLangCode = f.U16(13);
  d.Gender = f.U8(14);
  d.BirthDate = f.I64(15);
  d.Homepage = w.Text(f.Text(16));
  d.About = w.Text(f.Text(17));
  d.Interests = w.Text(f.Text(18));
  d.Email = w.Text(f.Text(19));
  d.AddEmail = w.Text(f.Text(20));
  d.HomePhone = w.Text(f.Text(21));
  d.WorkPhone = w.Text(f.Text(22));
  d.CellPhone = w.Text(f.Text(23));
  d.FaxNumber = w.Text(f.Text(24));
  d.Company = w.Text(f.Text(25));
  d.Department = w.Text(f.Text(26));
  d.Position = w.Text(f.Text(27));
  Guarded([&] { tp->lpVtbl->UpdateDetails(tp, w.Ptr()); });
}

void TExtTransport::OnSetAvatar(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp) {
  TExtAvatarPic& a = avatar_.Clear();
  // When wTLD 2 is absent or empty, Data, Size and Hash stay null and zero from Clear.
  const std::string_view bytes = f.Raw(2);
  if (!bytes.empty()) {
    // Points into the request: valid for the call, as the record is.
    a.Data = reinterpret_cast<const uint8_t*>(bytes.data());
    a.Size = static_cast<uint32_t>(bytes.size());
    // The hash is the MD5 of the picture bytes, in hex.
    a.Hash = avatar_.Text(Md5Hex(bytes));
  }
  a.ReqId = request_id;
  Guarded([&] { tp->lpVtbl->SetAvatar(tp, avatar_.Ptr()); });
}

void TExtTransport::OnSearch(uint32_t request_id, const TWtldFields& f, IExtensionTP* tp) {
  auto& w = search_;
  TExtSrchReq& s = w.Clear();
  s.ReqId = request_id;
  s.Account = w.Text(f.Text(2));
  s.Email = w.Text(f.Text(3));
  s.Nick = w.Text(f.Text(4));
  s.FirstName = w.Text(f.Text(5));
  s.LastName = w.Text(f.Text(6));
  s.CountryCode = f.U16(7);
  s.City = w.Text(f.Text(8));
  s.LangCode = f.U16(9);
  s.Gender = f.U8(10);
  s.MinAge = f.U8(11);
  s.MaxAge = f.U8(12);
  s.Zodiac = f.U8(13);
  s.Interests = w.Text(f.Text(14));
  // Online-only is set by the mere presence of wTLD 15.
  s.OnlineOnly = f.Has(15) ? 1 : 0;
  Guarded([&] { tp->lpVtbl->Search(tp, w.Ptr()); });
}

}  // namespace korvel::exthost
