// ADM_MSG_BROADCAST (system messages and dropping every client) and the
// extension requests of the admin port.
#include <string>

#include "core/u_admin_params.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "core/u_wtld_reader.h"
#include "server/admin/u_tarvo_admcli.h"
#include "server/admin/u_tarvo_admin.h"
#include "server/ext/u_tarvo_extman.h"

namespace korvel {

namespace {
// The longest allow list an update may carry, in UTF-16 characters.
constexpr size_t kMaxAllowListChars = 65535;
}  // namespace

// Every path ends in one reply, the code word under wTLD 0x0001, except a reading failure that is
// not an Answer reaction, whose outcome is returned as is. Modes all and online need text and send
// it as a system message from "#". Drop-all needs no text and drops every connection. Any other
// mode is a bad request.
TBexOutcome TTarvoAdminClient::MsgBroadcast(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Word(kAdmBroadcastModeWtld),
      TWtldField::Bytes(kAdmBroadcastTextWtld, 0, kMaxBroadcastLen).OnError(TWtldReaction::Answer(kBroadcastTooLong)),
      TWtldField::Byte(kAdmBroadcastClassWtld),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<3> v;
  auto reply = [&](uint16_t code) {
    Send(kBexAdmin, kAdmMsgBroadcastReply, true, bex.request_id, MakeWtld(0x0001, WordToBytes(code)));
    return TBexOutcome::Continue();
  };
  // Only the text field has an Answer reaction: a text over kMaxBroadcastLen is answered with
  // kBroadcastTooLong and the connection goes on.
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) {
    return r.IsAnswer() ? reply(r.Value()) : r.Outcome();
  }
  const uint16_t mode = v.U16(0);
  const std::string_view text = v.Bytes(1);
  TSwitchboard& sb = owner_.Env().switchboard;
  switch (mode) {
    case kBroadcastAll:
    case kBroadcastOnline: {
      if (text.empty()) return reply(kBroadcastBadRequest);
      Log(kLogAdmMsgBroadcast);
      TCommonMsg msg;
      msg.Sender = "#";
      msg.MsgId = 1;
      msg.MsgType = 1;
      msg.Data.assign(text);
      msg.SystemMsg = true;
      // The class byte is passed on unchecked; Kind keeps the mode, so the switchboard gets all or
      // online as received.
      msg.SystemMsgClass = v.U8(2);
      msg.Kind = mode;
      sb.BroadcastMessage(msg);
      return reply(kBroadcastDone);
    }
    case kBroadcastDropAll:
      // Text sent with drop-all makes the request bad: nothing is dropped and nothing is logged.
      if (!text.empty()) return reply(kBroadcastBadRequest);
      Log(kLogAdmDropConnections);
      sb.DropConnections();
      return reply(kBroadcastDone);
    default:
      return reply(kBroadcastBadRequest);
  }
}

// May return null when the switchboard has no extension manager; every caller here checks.
TTarvoExtman* TTarvoAdminClient::Extman() { return owner_.Env().switchboard.Extman(); }

TBexOutcome TTarvoAdminClient::ExtensionsRequest(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {TWtldField::Word(0x0001).Required()};
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<1> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const uint16_t kind = v.U16(0);
  // An unknown kind closes the connection instead of answering, unlike a bad broadcast mode.
  if (kind != kExtKindTransport && kind != kExtKindPlugin) {
    return TBexOutcome::Close(kIncorrectWtldReason);
  }
  Log(kLogAdmExtensionsRequest);
  TTarvoExtman* extman = Extman();
  std::string reply = MakeWtld(0x0001, WordToBytes(kind));
  // Without an extension manager the reply still carries the kind and an empty list under 0x0002.
  AppendWtld(reply, 0x0002, extman != nullptr ? extman->ListExtensionsForAdmin(kind) : std::string());
  Send(kBexAdmin, kAdmExtensionsReply, true, bex.request_id, reply);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoAdminClient::ExtensionUpdate(const TBexView& bex) {
  // The uuid, when sent, must be exactly 16 bytes; every other field takes its reader's limits.
  static constexpr TWtldField kFields[] = {
      TWtldField::Bytes(0x0001, 16, 16), TWtldField::Byte(0x0002),   TWtldField::Byte(0x0003),
      TWtldField::Bytes(0x0004),         TWtldField::Byte(0x00A0),   TWtldField::Bytes(0x00A1),
      TWtldField::DWord(0x00A2),         TWtldField::Bytes(0x00A3),  TWtldField::Bytes(0x00A4),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<9> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  TTarvoExtman* extman = Extman();
  const std::string_view uuid = v.Bytes(0);
  bool applied = false;
  // A missing manager, an unknown uuid or an allow list over 65535 UTF-16 units gives
  // kExtUpdateRefused with no log line. Characters outside the Basic Multilingual Plane take two
  // units each, so the limit can be reached with fewer characters.
  if (extman != nullptr && extman->FindExtension(uuid) != nullptr &&
      Utf8ToUtf16(v.Bytes(3)).size() <= kMaxAllowListChars) {
    Log(kLogAdmExtensionUpdate);
    TExtAdminUpd update;
    update.ExtUUID.assign(uuid);
    update.Enabled = v.Bool(1);
    update.UseAllowList = v.Bool(2);
    update.AllowList = v.Text(3);
    update.Proxy.ProxyType = v.U8(4);
    update.Proxy.ProxyHost = v.Text(5);
    update.Proxy.ProxyPort = static_cast<int32_t>(v.U32(6));
    update.Proxy.ProxyUser = v.Text(7);
    update.Proxy.ProxyPass = v.Text(8);
    applied = extman->UpdateExtension(update);
  }
  // The reply repeats the uuid as received, whether or not the update was applied.
  std::string reply = MakeWtld(0x0001, uuid);
  AppendWtld(reply, 0x0002, WordToBytes(applied ? kExtUpdateApplied : kExtUpdateRefused));
  Send(kBexAdmin, kAdmExtensionUpdateReply, true, bex.request_id, reply);
  return TBexOutcome::Continue();
}

}  // namespace korvel
