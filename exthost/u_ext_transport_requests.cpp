// The server's requests to the transport instances, each turned into its
// library call on a freshly cleared working record.
#include <array>

#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "exthost/u_ext_transport.h"

namespace korvel::exthost {

namespace {

enum : uint16_t {
  kSettings = 0x0001,
  kSettingsReply = 0x0002,
  kManage = 0x0003,
  kContactAdded = 0x0008,
  kContactUpdated = 0x0009,
  kContactDeleted = 0x000A,
  kAuthRequest = 0x000C,
  kAuthReply = 0x000D,
  kAuthRevoke = 0x000E,
  kMsg = 0x0010,
  kMsgAck = 0x0011,
  kNotif = 0x0012,
  kDetailsRequest = 0x0013,
  kUpdateDetails = 0x0015,
  kSetAvatar = 0x0017,
  kOwnPresRequest = 0x001A,
  kSearch = 0x001C,
  kTranspRequest = 0x001F,
};

constexpr uint16_t kTransportFamily = 0x1001;
constexpr uint16_t kSettingsAccepted = 0;
constexpr uint16_t kSettingsRefused = 3;

// A C++ exception thrown inside the library counts as the call failing; it
// must never unwind through the host's loop.
template <typename F>
void Guarded(F&& call) {
  try {
    call();
  } catch (...) {
  }
}

}  // namespace

// The wTLDs of one request by number; numbers no request uses are skipped.
// Integers are read from the front of their value; a value too short for
// its integer counts as absent.
class TExtTransport::TFields {
 public:
  explicit TFields(std::string_view data) {
    TWtldCursor cursor(data);
    TWtldItem item;
    while (cursor.Next(item)) {
      if (item.type < values_.size()) {
        values_[item.type] = item.value;
        present_[item.type] = true;
      }
    }
  }
  bool Has(uint32_t n) const { return n < present_.size() && present_[n]; }
  std::string_view Bytes(uint32_t n) const { return Has(n) ? values_[n] : std::string_view(); }
  std::string Text(uint32_t n) const { return SanitizeUtf8(Bytes(n)); }
  uint8_t U8(uint32_t n) const { return Has(n) && Bytes(n).size() >= 1 ? static_cast<uint8_t>(Bytes(n)[0]) : 0; }
  uint16_t U16(uint32_t n) const { return Has(n) && Bytes(n).size() >= 2 ? LoadU16BE(Bytes(n).data()) : 0; }
  uint32_t U32(uint32_t n) const { return Has(n) && Bytes(n).size() >= 4 ? LoadU32BE(Bytes(n).data()) : 0; }
  int64_t I64(uint32_t n) const {
    return Has(n) && Bytes(n).size() >= 8 ? static_cast<int64_t>(LoadU64BE(Bytes(n).data())) : 0;
  }

 private:
  std::array<std::string_view, 32> values_{};
  std::array<bool, 32> present_{};
};

void TExtTransport::OnServerMessage(const TBexView& bex) {
  const TFields f(bex.data);
  const uint32_t id = f.U32(1);
  const TExtItem* item = library_.FindInstance(id);
  IExtensionTP* tp = item != nullptr ? item->instance : nullptr;
  if (bex.subtype == kSettings) {
    OnSettings(bex, f, tp);
    return;
  }
  if (tp == nullptr) return;
  switch (bex.subtype) {
    case kManage: OnManage(f, tp); break;
    case kContactAdded:
    case kContactUpdated:
    case kContactDeleted: OnContact(bex.subtype, f, tp); break;
    case kAuthRequest:
    case kAuthReply:
    case kAuthRevoke: OnAuth(bex.subtype, f, tp); break;
    case kMsg: OnMsg(f, tp); break;
    case kMsgAck: OnMsgAck(f, tp); break;
    case kNotif: OnNotif(f, tp); break;
    case kDetailsRequest: OnDetailsRequest(bex.request_id, f, tp); break;
    case kUpdateDetails: OnUpdateDetails(bex.request_id, f, tp); break;
    case kSetAvatar: OnSetAvatar(bex.request_id, f, tp); break;
    case kOwnPresRequest:
      own_pres_request_id_ = bex.request_id;
      Guarded([&] { tp->lpVtbl->OwnPresRequest(tp, &own_pres_request_id_); });
      break;
    case kSearch: OnSearch(bex.request_id, f, tp); break;
    case kTranspRequest:
      transp_request_id_ = bex.request_id;
      Guarded([&] { tp->lpVtbl->TranspRequest(tp, &transp_request_id_); });
      break;
    default: break;
  }
}

void TExtTransport::OnSettings(const TBexView& bex, const TFields& f, IExtensionTP* tp) {
  TExtTranspSettings& s = settings_.Clear();
  options_.clear();
  s.AccountName = settings_.Text(f.Text(2));
  // The client sends the password as Base64 of its UTF-8; the library wants it plain.
  std::string password;
  if (Base64Decode(f.Bytes(3), password)) s.Password = settings_.Text(SanitizeUtf8(password));
  s.Text = settings_.Text(f.Text(4));
  s.Value = f.U32(5);
  DecodeOptions(f.Bytes(6));
  int32_t accepted = 0;
  if (tp != nullptr) Guarded([&] { accepted = tp->lpVtbl->SetSettings(tp, settings_.Ptr()); });
  std::string reply = MakeWtld(1, DWordToBytes(f.U32(1)));
  AppendWtld(reply, 2, WordToBytes(accepted != 0 ? kSettingsAccepted : kSettingsRefused));
  send_(kTransportFamily, kSettingsReply, true, bex.request_id, reply);
}

void TExtTransport::DecodeOptions(std::string_view list) {
  // u16 header, u16 count, then per option a u16 block length and the block
  // (u16 id, byte kind, u32 value, u16 + name, u16 + text). Decoding stops
  // at the first block that does not fit; what came before is kept.
  TExtTranspSettings& s = settings_.Get();
  if (list.size() < 4 || LoadU16BE(list.data() + 2) == 0) return;
  const uint16_t header = LoadU16BE(list.data());
  const uint16_t count = LoadU16BE(list.data() + 2);
  std::string_view rest = list.substr(4);
  for (uint16_t i = 0; i < count && rest.size() >= 2; ++i) {
    const size_t block_len = LoadU16BE(rest.data());
    if (rest.size() < 2 + block_len) break;
    std::string_view block = rest.substr(2, block_len);
    rest.remove_prefix(2 + block_len);
    if (block.size() < 9) break;
    TExtOption o{};
    o.Id = LoadU16BE(block.data());
    o.Kind = static_cast<uint8_t>(block[2]);
    o.Value = LoadU32BE(block.data() + 3);
    block.remove_prefix(7);
    const size_t name_len = LoadU16BE(block.data());
    if (block.size() < 2 + name_len + 2) break;
    o.Name = settings_.Text(SanitizeUtf8(block.substr(2, name_len)));
    block.remove_prefix(2 + name_len);
    const size_t text_len = LoadU16BE(block.data());
    if (block.size() < 2 + text_len) break;
    o.Text = settings_.Text(SanitizeUtf8(block.substr(2, text_len)));
    options_.push_back(o);
  }
  s.Options.Header = header;
  s.Options.Count = static_cast<uint16_t>(options_.size());
  s.Options.Options = options_.empty() ? nullptr : options_.data();
}

void TExtTransport::OnManage(const TFields& f, IExtensionTP* tp) {
  TExtTranspManage& m = manage_.Clear();
  m.Code = f.U16(2);
  m.Status = f.U32(3);
  m.StatusPic = f.U32(4);
  m.StatusText = manage_.Text(f.Text(5));
  Guarded([&] { tp->lpVtbl->Manage(tp, manage_.Ptr()); });
}

void TExtTransport::OnContact(uint16_t subtype, const TFields& f, IExtensionTP* tp) {
  TTranspContact& c = contact_.Clear();
  c.Account = contact_.Text(f.Text(2));
  c.Nick = contact_.Text(f.Text(3));
  c.Group = contact_.Text(f.Text(4));
  c.PrivacyType = f.U8(5);
  c.AuthFlag = f.Has(6) ? 1 : 0;
  const auto* vt = tp->lpVtbl;
  auto call = subtype == kContactAdded     ? vt->ContactAdded
              : subtype == kContactUpdated ? vt->ContactUpdated
                                           : vt->ContactDeleted;
  Guarded([&] { call(tp, contact_.Ptr()); });
}

void TExtTransport::OnAuth(uint16_t subtype, const TFields& f, IExtensionTP* tp) {
  TExtAuthMsg& a = auth_.Clear();
  a.Account = auth_.Text(f.Text(2));
  if (subtype == kAuthReply) {
    a.ReplyCode = f.U16(3);
  } else {
    a.Reason = auth_.Text(f.Text(3));
  }
  const auto* vt = tp->lpVtbl;
  auto call = subtype == kAuthRequest ? vt->AuthRequest : subtype == kAuthReply ? vt->AuthReply : vt->AuthRevoke;
  Guarded([&] { call(tp, auth_.Ptr()); });
}

void TExtTransport::OnMsg(const TFields& f, IExtensionTP* tp) {
  TExtMsg& m = msg_.Clear();
  m.Account = msg_.Text(f.Text(2));
  m.MsgId = f.U32(3);
  m.Text = msg_.Text(f.Text(4));
  m.AckRequest = f.U8(5);
  Guarded([&] { tp->lpVtbl->SendMsg(tp, msg_.Ptr()); });
}

void TExtTransport::OnMsgAck(const TFields& f, IExtensionTP* tp) {
  TExtMsgAck& a = ack_.Clear();
  a.Account = ack_.Text(f.Text(2));
  a.MsgId = f.U32(3);
  Guarded([&] { tp->lpVtbl->SendMsgAck(tp, ack_.Ptr()); });
}

void TExtTransport::OnNotif(const TFields& f, IExtensionTP* tp) {
  TExtNotif& n = notif_.Clear();
  n.Account = notif_.Text(f.Text(2));
  n.NotifType = f.U32(3);
  n.NotifValue = f.U32(4);
  Guarded([&] { tp->lpVtbl->SendNotif(tp, notif_.Ptr()); });
}

void TExtTransport::OnDetailsRequest(uint32_t request_id, const TFields& f, IExtensionTP* tp) {
  TExtDetsReq& r = details_request_.Clear();
  r.Account = details_request_.Text(f.Text(2));
  r.ReqId = request_id;
  Guarded([&] { tp->lpVtbl->DetailsRequest(tp, details_request_.Ptr()); });
}

void TExtTransport::OnUpdateDetails(uint32_t request_id, const TFields& f, IExtensionTP* tp) {
  auto& w = details_;
  TExtUserDets& d = w.Clear();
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

void TExtTransport::OnSetAvatar(uint32_t request_id, const TFields& f, IExtensionTP* tp) {
  TExtAvatarPic& a = avatar_.Clear();
  const std::string_view bytes = f.Bytes(2);
  if (!bytes.empty()) {
    // Points into the request: valid for the call, as the record is.
    a.Data = reinterpret_cast<const uint8_t*>(bytes.data());
    a.Size = static_cast<uint32_t>(bytes.size());
    a.Hash = avatar_.Text(Md5Hex(bytes));
  }
  a.ReqId = request_id;
  Guarded([&] { tp->lpVtbl->SetAvatar(tp, avatar_.Ptr()); });
}

void TExtTransport::OnSearch(uint32_t request_id, const TFields& f, IExtensionTP* tp) {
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
  s.OnlineOnly = f.Has(15) ? 1 : 0;
  Guarded([&] { tp->lpVtbl->Search(tp, w.Ptr()); });
}

}  // namespace korvel::exthost
