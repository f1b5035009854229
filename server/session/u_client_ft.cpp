// Family 0x0007 on a logged-in connection: the signalling of file transfers.
// Offers, replies and controls are checked, counted against flooding like
// messages and handed to the switchboard (u_server_ft.cpp); the server
// itself answers only offers it refuses.
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

// Reply codes the server gives an offer itself.
constexpr uint16_t kReplyDisabled = 3;  // transfers, or the relay, switched off
constexpr uint16_t kReplyRefused = 4;   // no capability 7, or an offer to oneself
constexpr uint16_t kLastReplyCode = 4;
constexpr uint16_t kLastControlCode = 6;

// A text field trimmed of surrounding spaces; false when it is present but
// its trimmed length is outside 1..max_len.
bool TrimmedText(const TWtldValue& v, uint32_t max_len, std::string& out) {
  out = v.present ? Trim(SanitizeUtf8(v.bytes)) : std::string();
  return !v.present || (!out.empty() && out.size() <= max_len);
}

}  // namespace

TBexOutcome TTarvoClient::HandleFileTransfer(const TBexView& bex) {
  switch (bex.subtype) {
    case kFtParamsRequest: return FtParams(bex);
    case kFtRequest: return FtOffer(bex);
    case kFtReply: return FtReply(bex);
    case kFtControl: return FtControl(bex);
    default: return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
  }
}

TBexOutcome TTarvoClient::FtParams(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  const TFileTransferParams& p = env_.params.TarvoParams.FileTransfer;
  std::string data = MakeWtld(0x0001, DWordToBytes(p.MaxAccNameLen));
  AppendWtld(data, 0x0002, DWordToBytes(p.MaxHostIPLen));
  AppendWtld(data, 0x0003, DWordToBytes(p.MaxFileNameLen));
  AppendWtld(data, 0x0004, DWordToBytes(p.MaxFilePathLen));
  AppendWtld(data, 0x0005, ByteToBytes(p.FileTransferEnabled ? 1 : 0));
  if (p.FileTransferEnabled) {
    const bool relay = p.FTProxiedEnabled && !Trim(p.FTProxyHost).empty() && p.FTProxyPort != 0;
    AppendWtld(data, 0x0006, ByteToBytes(relay ? 1 : 0));
    if (relay) {
      AppendWtld(data, 0x0007, p.FTProxyHost);
      AppendWtld(data, 0x0008, DWordToBytes(p.FTProxyPort));
    }
  }
  Send(kBexFileTransfer, kFtParams, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::FtOffer(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Text(0x0001).Required(),   // 0 recipient
      TWtldField::QWord(0x0002).Required(),  // 1 transfer id
      TWtldField::DWord(0x0003).Required(),  // 2 file count
      TWtldField::QWord(0x0004),             // 3 total size
      TWtldField::Text(0x0005).Required(),   // 4 file name
      TWtldField::Text(0x0006),              // 5 direct host
      TWtldField::DWord(0x0007),             // 6 direct port
      TWtldField::Text(0x0008),              // 7 relay host
      TWtldField::DWord(0x0009),             // 8 relay port
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<9> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const TFileTransferParams& p = env_.params.TarvoParams.FileTransfer;
  TFileMsg& m = file_msg_;
  if (!TrimmedText(v[0], p.MaxAccNameLen, m.Recipient) || !TrimmedText(v[4], p.MaxFileNameLen, m.FileName) ||
      !TrimmedText(v[5], p.MaxHostIPLen, m.Host1) || !TrimmedText(v[7], p.MaxHostIPLen, m.Host2) ||
      v.U64(1) == 0 || v.U32(2) == 0 || (!v.Has(5) && !v.Has(7)) || (!v.Has(6) && !v.Has(8)) ||
      (v.Has(5) && !v.Has(6)) || (v.Has(7) && !v.Has(8))) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }
  m.Recipient = LowerCase(m.Recipient);
  if (!anti_flood_.Check(TFloodKind::kMessage, m.Recipient, !env_.params.DisableAntiFlood)) {
    return TBexOutcome::Close(TDisconnectReason::kFlooding);
  }
  auto refuse = [&](uint16_t code) {
    std::string data = MakeWtld(0x0001, m.Recipient);
    AppendWtld(data, 0x0002, QWordToBytes(v.U64(1)));
    AppendWtld(data, 0x0003, WordToBytes(code));
    Send(kBexFileTransfer, kFtReply, true, bex.request_id, data);
    return TBexOutcome::Continue();
  };
  if (!HasCapability(presence_.Caps, TCapability::kFileTransfer) || m.Recipient == account_key_) {
    return refuse(kReplyRefused);
  }
  if (!p.FileTransferEnabled || (!p.FTProxiedEnabled && v.Has(7))) return refuse(kReplyDisabled);

  m.Sender = account_key_;
  m.RequestId = bex.request_id;
  m.TransferId = v.U64(1);
  m.ReplyCode = 0;
  m.FileCount = v.U32(2);
  m.TotalSize = v.U64(3);
  // A host is passed on with its port; a port without a host goes nowhere.
  m.Port1 = v.Has(5) ? v.U32(6) : 0;
  m.Port2 = v.Has(7) ? v.U32(8) : 0;
  env_.switchboard.RouteFileOffer(m);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::FtReply(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Text(0x0001).Required(),   // the offering account
      TWtldField::QWord(0x0002).Required(),  // transfer id
      TWtldField::Word(0x0003).Required(),   // reply code
      TWtldField::Text(0x0004),              // host
      TWtldField::DWord(0x0005),             // port
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<5> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const TFileTransferParams& p = env_.params.TarvoParams.FileTransfer;
  TFileMsg& m = file_msg_;
  if (!TrimmedText(v[0], p.MaxAccNameLen, m.Recipient) || !TrimmedText(v[3], p.MaxHostIPLen, m.Host1) ||
      v.U64(1) == 0 || v.U16(2) == 0 || v.U16(2) > kLastReplyCode || v.Has(3) != v.Has(4)) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }
  return RouteFileMsg(bex, v.U64(1), v.U16(2), v.U32(4), &TSwitchboard::RouteFileReply);
}

TBexOutcome TTarvoClient::FtControl(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Text(0x0001).Required(),   // the other account
      TWtldField::QWord(0x0002).Required(),  // transfer id
      TWtldField::Word(0x0003).Required(),   // control code
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  TFileMsg& m = file_msg_;
  if (!TrimmedText(v[0], env_.params.TarvoParams.FileTransfer.MaxAccNameLen, m.Recipient) ||
      v.U64(1) == 0 || v.U16(2) == 0 || v.U16(2) > kLastControlCode) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }
  m.Host1.clear();
  return RouteFileMsg(bex, v.U64(1), v.U16(2), 0, &TSwitchboard::RouteFileControl);
}

// The common tail of a reply and a control: file_msg_ holds the recipient
// (and the reply's host) as read.
TBexOutcome TTarvoClient::RouteFileMsg(const TBexView& bex, uint64_t transfer_id, uint16_t code,
                                       uint32_t port, void (TSwitchboard::*route)(const TFileMsg&)) {
  TFileMsg& m = file_msg_;
  m.Recipient = LowerCase(m.Recipient);
  if (!anti_flood_.Check(TFloodKind::kMessage, m.Recipient, !env_.params.DisableAntiFlood)) {
    return TBexOutcome::Close(TDisconnectReason::kFlooding);
  }
  m.Sender = account_key_;
  m.RequestId = bex.request_id;
  m.TransferId = transfer_id;
  m.ReplyCode = code;
  m.FileCount = 0;
  m.TotalSize = 0;
  m.FileName.clear();
  m.Port1 = port;
  m.Host2.clear();
  m.Port2 = 0;
  (env_.switchboard.*route)(m);
  return TBexOutcome::Continue();
}

}  // namespace korvel
