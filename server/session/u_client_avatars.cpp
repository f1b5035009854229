// Family 0x0006 on a logged-in connection: avatar pictures fetched by their
// MD5 hash, and the own avatar set or removed. The pictures live in the
// user base's avatar store under the hash in hexadecimal; the account keeps
// the 16 hash bytes, which its contacts see in its presence.
#include <algorithm>

#include "core/u_ext_const.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

// Avatar reply results.
constexpr uint16_t kAvatarFound = 0;
constexpr uint16_t kAvatarNotFound = 1;
constexpr uint16_t kAvatarNoCapability = 2;

// Set avatar results.
constexpr uint16_t kSetDone = 0;
constexpr uint16_t kSetWrongHash = 1;
constexpr uint16_t kSetNoCapability = 2;
constexpr uint16_t kSetStoreFailed = 3;
constexpr uint16_t kSetTooLarge = 4;
constexpr uint16_t kSetTooSmall = 5;
constexpr uint16_t kSetNotPng = 7;

constexpr size_t kHashLen = 16;
// The user base hands out no picture larger than this (and removes one that
// is), so a larger one must not be accepted either.
constexpr uint32_t kAvatarStoreLimit = 32768;
constexpr size_t kMinPictureLen = 64;
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);

std::string ResultWtld(uint16_t result) { return MakeWtld(0x0001, WordToBytes(result)); }

// The one size limit of setting, fetching and announcing a picture.
uint32_t AvatarSizeLimit(const TServerParams& p) {
  return std::min(p.TarvoParams.MaxAvatarFileSize, kAvatarStoreLimit);
}

}  // namespace

TBexOutcome TTarvoClient::HandleAvatars(const TBexView& bex) {
  switch (bex.subtype) {
    case kAvParamsRequest: return AvatarParams(bex);
    case kAvRequest: return AvatarRequest(bex);
    case kAvSet: return AvatarSet(bex);
    default: return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
  }
}

TBexOutcome TTarvoClient::AvatarParams(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  std::string data = MakeWtld(0x0001, DWordToBytes(AvatarSizeLimit(env_.params)));
  const std::string hash = user_.AvatarHash.ToBytes();
  if (hash.size() == kHashLen) AppendWtld(data, 0x0002, hash);
  Send(kBexAvatars, kAvParams, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::AvatarRequest(const TBexView& bex) {
  if (!HasCapability(presence_.Caps, TCapability::kAvatars)) {
    Send(kBexAvatars, kAvReply, true, bex.request_id, ResultWtld(kAvatarNoCapability));
    return TBexOutcome::Continue();
  }
  static constexpr TWtldField kFields[] = {
      TWtldField::Bytes(0x0001, kHashLen, kHashLen).Required(),
      TWtldField::DWord(kTransportItemWtld),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<2> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const std::string_view hash = v.Bytes(0);

  // Only a picture whose bytes still hash to the name it is stored under.
  TUserAvatar avatar;
  avatar.Hash = TWideStr::FromUtf8(BytesToHex(hash));
  std::string picture;
  if (env_.base.GetAvatar(avatar) == 0) picture = avatar.Data.ToBytes();
  const bool found = !picture.empty() && picture.size() <= AvatarSizeLimit(env_.params) && Md5(picture) == hash;

  std::string data = ResultWtld(found ? kAvatarFound : kAvatarNotFound);
  AppendWtld(data, 0x0002, hash);
  if (found) AppendWtld(data, 0x0003, picture);
  if (v.Has(1)) AppendWtld(data, kTransportItemWtld, v.Bytes(1));
  Send(kBexAvatars, kAvReply, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::AvatarSet(const TBexView& bex) {
  auto reply = [&](uint16_t result) {
    Send(kBexAvatars, kAvSetReply, true, bex.request_id, ResultWtld(result));
    return TBexOutcome::Continue();
  };
  if (!HasCapability(presence_.Caps, TCapability::kAvatars)) return reply(kSetNoCapability);
  static constexpr TWtldField kFields[] = {
      TWtldField::Bytes(0x0001, 0, kHashLen),  // the hash; empty removes the avatar
      TWtldField::Bytes(0x0002, 1),            // the picture file
      TWtldField::DWord(kTransportItemWtld),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const std::string_view hash = v.Bytes(0);
  const std::string_view picture = v.Bytes(1);
  const bool removal = v.Has(0) && hash.empty();
  if (!v.Has(0) || (!removal && hash.size() != kHashLen) || (!removal && !v.Has(1))) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }
  if (v.Has(1)) {
    if (picture.size() > AvatarSizeLimit(env_.params)) return reply(kSetTooLarge);
    if (!removal && picture.size() < kMinPictureLen) return reply(kSetTooSmall);
    if (!picture.starts_with(kPngSignature) || picture.size() == kPngSignature.size()) {
      return reply(kSetNotPng);
    }
    if (!removal && Md5(picture) != hash) return reply(kSetWrongHash);
  }
  // The transport's instance sets the avatar on the other network.
  if (v.Has(2)) return ForwardToTransport(v.U32(2), kTpSetAvatar, bex.request_id, MakeWtld(2, removal ? std::string_view() : picture));

  const std::string current = user_.AvatarHash.ToBytes();
  if (removal && current.empty()) return reply(kSetDone);
  // Each change may write a file: an account gets a few per window, across
  // its connections.
  if (!env_.avatar_changes.Allow(account_key_)) return reply(kSetStoreFailed);
  if (!removal) {
    TUserAvatar stored;
    stored.Hash = TWideStr::FromUtf8(BytesToHex(hash));
    stored.Data = TWideStr::FromBytes(picture);
    if (env_.base.SaveAvatar(stored) != 0) return reply(kSetStoreFailed);
  }
  // The picture given up goes unless another account uses it. The store
  // tells that by counting the accounts that hold the hash, this one
  // included, so it is asked before the account lets go of it; should the
  // account then not be written, the picture is put back.
  TUserAvatar old;
  std::string old_picture;
  const bool drop_old = !current.empty() && current != hash;
  if (drop_old) {
    old.Hash = TWideStr::FromUtf8(BytesToHex(current));
    if (env_.base.GetAvatar(old) == 0) old_picture = old.Data.ToBytes();
    old.Data = TWideStr();
    old.Delete = 1;
    if (env_.base.SaveAvatar(old) != 0 && removal) return reply(kSetStoreFailed);
  }
  TTarvoUser changed = user_;
  changed.AvatarHash = removal ? TWideStr() : TWideStr::FromBytes(hash);
  if (env_.base.UpdateAccount(account_key_, changed) != 0) {
    if (drop_old && !old_picture.empty()) {
      old.Data = TWideStr::FromBytes(old_picture);
      old.Delete = 0;
      env_.base.SaveAvatar(old);
    }
    return reply(kSetStoreFailed);
  }
  user_ = std::move(changed);
  reply(kSetDone);
  // Contacts learn the new hash from the presence.
  if (activated_) AnnouncePresence();
  return TBexOutcome::Continue();
}

}  // namespace korvel
