// Account registration over the client port: one register request after a
// registration-mode hello, answered with a result code; the connection is
// closed after every answer.
#include <openssl/crypto.h>

#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

// Compares without an early exit, so the time taken does not tell how much
// of a guessed key was right.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TBexOutcome TTarvoClient::HandleRegister(const TBexView& bex) {
  if (state_ != TClientState::kHelloRegistration) {
    return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadStep));
  }
  const TServerParams& p = env_.params;
  constexpr TWtldReaction kBadRequest =
      TWtldReaction::Answer(static_cast<uint16_t>(TRegisterResult::kBadRequest));
  const TWtldField fields[] = {
      TWtldField::Text(0x0001, 1, p.MaxAccNameLen).OnError(kBadRequest),
      TWtldField::Text(0x0002, 1, 1024).OnError(kBadRequest),
      TWtldField::Text(0x0003, 0, 1024).OnError(kBadRequest),
      TWtldField::Bytes(0x0004),
  };
  const TWtldSpec spec{fields};
  TWtldValues<4> v;
  const uint32_t rid = bex.request_id;

  auto reply = [&](TRegisterResult code) {
    ReplyRegister(rid, code);
    return TBexOutcome::Continue();
  };
  // One register request per connection: a second one while the first
  // waits for its commit is a step out of order.
  if (register_pending_) {
    return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadStep));
  }

  TWtldResult r = ReadWtlds(bex.data, spec, v);
  if (r.IsClose()) return r.Outcome();
  if (r.IsAnswer()) {
    Log(kLogRegBadRequest, "");
    return reply(TRegisterResult::kBadRequest);
  }

  TRegOper op;
  op.AccountName = Trim(v.Text(0));
  op.Password = v.Text(1);
  op.SecureEmail = Trim(v.Text(2));
  op.AdminKey = std::string(v.Bytes(3));

  bool privileged = false;
  if (!Trim(op.AdminKey).empty()) {
    if (!SameKey(op.AdminKey, p.CurAdminKey)) {
      Log(kLogRegBadSrvKey, op.AccountName);
      return reply(TRegisterResult::kWrongAdminKey);
    }
    privileged = true;
  }
  if (!privileged && !p.RegistrationEnabled) {
    Log(kLogRegDisabled, op.AccountName);
    return reply(TRegisterResult::kDisabled);
  }
  if (p.RegSecEmailRequired && (op.SecureEmail.empty() || !IsValidEmail(op.SecureEmail))) {
    Log(kLogRegEmailRequired, op.AccountName);
    return reply(TRegisterResult::kSecureEmailRequired);
  }
  if (op.AccountName.empty() || op.Password.empty() ||
      (!p.RegSecEmailRequired && !op.SecureEmail.empty() && !IsValidEmail(op.SecureEmail))) {
    Log(kLogRegBadRequest, op.AccountName);
    return reply(TRegisterResult::kBadRequest);
  }
  TAccountNameRules rules{p.RegAllowedChars, p.RegDisallowedFirst, p.RegDisallowedLast,
                          p.RegMinAccNameLen};
  if (!IsValidAccountName(op.AccountName, rules)) {
    Log(kLogRegBadAccName, op.AccountName);
    return reply(TRegisterResult::kBadName);
  }
  if (!privileged && env_.switchboard.RegistrationAddressCheck(peer_address_, true)) {
    Log(kLogRegSvcTempUnavail, op.AccountName);
    return reply(TRegisterResult::kUnavailable);
  }

  TTarvoUser user;
  user.AccountName = TWideStr::FromUtf8(LowerCase(op.AccountName));
  user.PasswordHash = TWideStr::FromUtf8(Base64Encode(PasswordHash(op.AccountName, op.Password)));
  user.SecureEmail = TWideStr::FromUtf8(op.SecureEmail);
  user.RegDate = NowUtc();
  user.Status = kStatusOffline;
  user.LastIP = TWideStr::FromUtf8(peer_address_);
  OPENSSL_cleanse(op.Password.data(), op.Password.size());

  // Answered once the account is committed: at once with a library that
  // adds accounts one by one, at the end of this turn of the loop (with the
  // other registrations of the turn) with one that takes them together.
  register_pending_ = true;
  env_.base.AddAccountSoon(user, [self = shared_from_this(), rid,
                                  name = std::move(op.AccountName)](uint16_t res) {
    self->register_pending_ = false;
    self->FinishRegister(rid, name, res);
  });
  return TBexOutcome::Continue();
}

void TTarvoClient::FinishRegister(uint32_t rid, const std::string& name, uint16_t res) {
  switch (res) {
    case 0:
      Log(kLogRegistered, name);
      // Counted for the address even when the client left meanwhile: the
      // account exists.
      env_.switchboard.RegistrationAddressCheck(peer_address_, false);
      return ReplyRegister(rid, TRegisterResult::kCreated);
    case 5:
      Log(kLogRegAccExists, name);
      return ReplyRegister(rid, TRegisterResult::kExists);
    default:
      Log(kLogRegSvcTempUnavail, name);
      return ReplyRegister(rid, TRegisterResult::kUnavailable);
  }
}

void TTarvoClient::ReplyRegister(uint32_t rid, TRegisterResult code) {
  // A client that left before a deferred answer hears nothing.
  if (!SocketOpen() || Closing()) return;
  const TServerParams& p = env_.params;
  std::string data = MakeWtld(0x0001, WordToBytes(static_cast<uint16_t>(code)));
  if (code == TRegisterResult::kBadName) {
    AppendWtld(data, 0x0002, p.RegAllowedChars);
    AppendWtld(data, 0x0003, p.RegDisallowedFirst);
    AppendWtld(data, 0x0004, p.RegDisallowedLast);
    AppendWtld(data, 0x0005, DWordToBytes(p.RegMinAccNameLen));
  }
  Send(kBexCommon, kCommonRegisterReply, true, rid, data);
  Close(0, false);
}

}  // namespace korvel
