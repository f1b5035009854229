// The switchboard requests of file transfer: offers, replies and controls
// pass from one logged-in client to another. The files themselves never
// reach this server; nothing is stored for an account that is not online.
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/u_tarvo_server_impl.h"

namespace korvel {

namespace {

// A message of family 0x0007 as the receiving client gets it: the other
// account and the transfer id lead every kind.
std::string& Begin(std::string& out, const TFileMsg& m) {
  out.clear();
  AppendWtld(out, 0x0001, m.Sender);
  AppendWtld(out, 0x0002, QWordToBytes(m.TransferId));
  return out;
}

}  // namespace

TTarvoClient* TTarvoServer::TImpl::FileMsgRecipient(const TFileMsg& msg) {
  // Both names arrive as account keys (the sending connection folds them).
  TTarvoClient* to = MessageRecipient(msg.Recipient);
  if (to == nullptr || to->ContactList().Blocks(msg.Sender)) return nullptr;
  return to;
}

void TTarvoServer::TImpl::RouteFileOffer(const TFileMsg& msg) {
  if (router && router->Forward(LowerCase(msg.Recipient), TRouteKind::kFileOffer, msg)) return;
  TTarvoClient* to = FileMsgRecipient(msg);
  if (to == nullptr) return;
  std::string& out = Begin(msg_wire, msg);
  AppendWtld(out, 0x0003, DWordToBytes(msg.FileCount));
  AppendWtld(out, 0x0004, QWordToBytes(msg.TotalSize));
  AppendWtld(out, 0x0005, msg.FileName);
  if (!msg.Host1.empty()) {
    AppendWtld(out, 0x0006, msg.Host1);
    AppendWtld(out, 0x0007, DWordToBytes(msg.Port1));
  }
  if (!msg.Host2.empty()) {
    AppendWtld(out, 0x0008, msg.Host2);
    AppendWtld(out, 0x0009, DWordToBytes(msg.Port2));
  }
  to->Send(kBexFileTransfer, kFtRequest, true, msg.RequestId, out);
}

void TTarvoServer::TImpl::RouteFileReply(const TFileMsg& msg) {
  if (router && router->Forward(LowerCase(msg.Recipient), TRouteKind::kFileReply, msg)) return;
  TTarvoClient* to = FileMsgRecipient(msg);
  if (to == nullptr) return;
  std::string& out = Begin(msg_wire, msg);
  AppendWtld(out, 0x0003, WordToBytes(msg.ReplyCode));
  if (!msg.Host1.empty()) {
    AppendWtld(out, 0x0004, msg.Host1);
    AppendWtld(out, 0x0005, DWordToBytes(msg.Port1));
  }
  to->Send(kBexFileTransfer, kFtReply, true, msg.RequestId, out);
}

void TTarvoServer::TImpl::RouteFileControl(const TFileMsg& msg) {
  if (router && router->Forward(LowerCase(msg.Recipient), TRouteKind::kFileControl, msg)) return;
  TTarvoClient* to = FileMsgRecipient(msg);
  if (to == nullptr) return;
  std::string& out = Begin(msg_wire, msg);
  AppendWtld(out, 0x0003, WordToBytes(msg.ReplyCode));
  to->Send(kBexFileTransfer, kFtControl, true, msg.RequestId, out);
}

}  // namespace korvel
