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
    std::string data = MakeWtld(0x0001, WordToBytes(static_cast<uint16_t>(code)));
    if (code == TRegisterResult::kBadName) {
      AppendWtld(data, 0x0002, p.RegAllowedChars);
      AppendWtld(data, 0x0003, p.RegDisallowedFirst);
      AppendWtld(data, 0x0004, p.RegDisallowedLast);
      AppendWtld(data, 0x0005, DWordToBytes(p.RegMinAccNameLen));
    }
    Send(kBexCommon, kCommonRegisterReply, true, rid, data);
    Close(0, false);
    return TBexOutcome::Continue();
  };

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

  switch (env_.base.AddAccount(user)) {
    case 0:
      Log(kLogRegistered, op.AccountName);
      env_.switchboard.RegistrationAddressCheck(peer_address_, false);
      return reply(TRegisterResult::kCreated);
    case 5:
      Log(kLogRegAccExists, op.AccountName);
      return reply(TRegisterResult::kExists);
    default:
      Log(kLogRegSvcTempUnavail, op.AccountName);
      return reply(TRegisterResult::kUnavailable);
  }
}

}  // namespace korvel
