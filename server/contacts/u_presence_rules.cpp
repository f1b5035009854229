/*
 * Decides what presence an observer or requester gets from privacy types and statuses alone, and
 * encodes the wTLD payloads for contact online and for the own presence information.
 * EvaluatePresence first asks whether the observer's own contact takes part in presence, then
 * applies the subject's privacy type and status; MaySeePresence applies the same table without
 * that first gate. AppendContactOnline writes its fields in a fixed order, and the receiver's
 * detail flags add the optional client fields. The Put helpers write integers and dates directly
 * into the output buffer, and PutText leaves out empty text altogether.
 */
#include "server/contacts/u_presence_rules.h"

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// Integer fields written straight into the buffer: contact online is built
// once per fan-out and receiver flags, but own presence and tests build many.
void PutWord(std::string& out, uint32_t type, uint16_t v) {
  // A 16-bit value goes out as two big-endian bytes, for example 0x0102 as the bytes 01 02.
  char b[2];
  StoreU16BE(b, v);
  AppendWtld(out, type, std::string_view(b, 2));
}
// The day-count date is converted by DateToWire, and the result is written as 8 big-endian bytes.
void PutDate(std::string& out, uint32_t type, double date) {
  char b[8];
  StoreU64BE(b, static_cast<uint64_t>(DateToWire(date)));
  AppendWtld(out, type, std::string_view(b, 8));
}
// Empty text writes no field at all, so a reader must treat a missing field the same as an empty
// one.
void PutText(std::string& out, uint32_t type, std::string_view text) {
  if (!text.empty()) AppendWtld(out, type, text);
}

}  // namespace

TPresenceView EvaluatePresence(const TTarvoItem* observer_item, uint8_t subject_privacy,
                               uint32_t status) {
  // With no contact for the subject, or a contact that does not receive presence, the result is
  // kNothing and the observer's current view is left as it is.
  if (observer_item == nullptr || !ReceivesPresenceOf(*observer_item)) return TPresenceView::kNothing;
  const bool invisible = status == kStatusInvisible;
  const bool invisible_for_all = status == kStatusInvisibleForAll;
  // Example: a subject with privacy none who is invisible is shown as offline. On the visible list
  // the same status shows as online, and only invisible-for-all hides the subject there.
  switch (subject_privacy) {
    case kPrivacyNone:
      return invisible || invisible_for_all ? TPresenceView::kOffline : TPresenceView::kOnline;
    case kPrivacyVisible:
      return invisible_for_all ? TPresenceView::kOffline : TPresenceView::kOnline;
    case kPrivacyInvisible:
    case kPrivacyIgnore:
    case kPrivacyIgnoreOutside:
      return TPresenceView::kOffline;
    // Privacy values outside the known set change nothing rather than forcing a view.
    default:
      return TPresenceView::kNothing;
  }
}

bool MaySeePresence(uint8_t subject_privacy, uint32_t status) {
  // Invisible-for-all wins over every privacy type, including the visible list.
  if (status == kStatusInvisibleForAll) return false;
  switch (subject_privacy) {
    case kPrivacyNone: return status != kStatusInvisible;
    case kPrivacyVisible: return true;
    default: return false;  // invisible list, ignored, or a value no list can hold
  }
}

void AppendContactOnline(const TStatusInfo& s, uint32_t flags, std::string& out) {
  AppendWtld(out, 0x0001, s.AccountName);
  AppendDWordWtld(out, 0x0002, s.Status);
  PutText(out, 0x0003, s.StatusName);
  // The picture description 0x0005 goes out only together with a nonzero picture number. It is
  // written a second time when a picture id is also present.
  if (s.StatusPicNum != 0) {
    AppendDWordWtld(out, 0x0004, s.StatusPicNum);
    AppendWtld(out, 0x0005, s.StatusPicDesc);
  }
  PutText(out, 0x0006, s.Caps);
  // The client type is always written, even when it is zero.
  PutWord(out, 0x0007, s.ClientType);
  if (flags & kDetailClientName) {
    PutText(out, 0x0008, s.ClientName);
    // A version without a client name is left out.
    if (!s.ClientName.empty()) PutText(out, 0x0009, s.ClientVersion);
  }
  if (s.OnlineSince != 0) PutDate(out, 0x000A, s.OnlineSince);
  if (s.RegTime != 0) PutDate(out, 0x000B, s.RegTime);
  // An avatar hash is sent only when it is exactly 16 bytes long; any other length is dropped
  // silently.
  if (s.AvatarHash.size() == 16) AppendWtld(out, 0x000C, s.AvatarHash);
  PutText(out, 0x000D, s.Address);
  if (!s.StatusPicId.empty()) {
    AppendWtld(out, 0x000E, s.StatusPicId);
    AppendWtld(out, 0x0005, s.StatusPicDesc);
  }
  if (flags & kDetailClientText1) PutText(out, 0x000F, s.ClientText1);
  if (flags & kDetailClientText2) PutText(out, 0x0010, s.ClientText2);
  // The transport flag is written as a one-byte field, and only when it is nonzero.
  if (s.TransportFlag != 0) AppendWtld(out, 0x0011, std::string_view(reinterpret_cast<const char*>(&s.TransportFlag), 1));
  if (flags & kDetailTransportData) PutText(out, 0x0012, s.TransportData);
  PutText(out, 0x0013, s.ClientText3);
  if (s.TransportItemId != 0) AppendDWordWtld(out, 0x1001, s.TransportItemId);
}

std::string ContactOnlineData(const TStatusInfo& subject, uint32_t receiver_flags) {
  std::string out;
  AppendContactOnline(subject, receiver_flags, out);
  return out;
}

std::string ContactOfflineData(std::string_view account) { return MakeWtld(0x0001, account); }

std::string OwnPresenceData(const TOwnPresInfo& info, const TStatusInfo& own) {
  std::string out = MakeWtld(0x0001, info.AccountName);
  PutDate(out, 0x0002, info.RegTime);
  PutDate(out, 0x0003, info.OnlineSince);
  if (info.PrevLoginTime != 0) PutDate(out, 0x0004, info.PrevLoginTime);
  PutText(out, 0x0005, info.Address);
  PutText(out, 0x0006, info.PrevAddress);
  // A zero extension value is left out, unlike the two dates above, which are written even when
  // they are zero.
  if (info.ExtValue != 0) PutWord(out, 0x0007, info.ExtValue);
  PutText(out, 0x0008, info.ExtText);

  // The client information as the client set it, as one counted block.
  std::string block;
  PutText(block, 0x0001, own.Caps);
  PutWord(block, 0x0002, own.ClientType);
  PutText(block, 0x0003, own.ClientName);
  PutText(block, 0x0004, own.ClientVersion);
  if (own.ClientCode != 0) PutWord(block, 0x0005, own.ClientCode);
  PutText(block, 0x0006, own.ClientText1);
  PutText(block, 0x0007, own.ClientText2);
  if (own.DetailFlags != 0) AppendDWordWtld(block, 0x0008, own.DetailFlags);
  PutText(block, 0x0009, own.ClientText3);
  // The block is wrapped as a 4-byte big-endian length followed by the block bytes. For example, a
  // 20-byte block becomes a 24-byte value for field 0x0064.
  std::string counted(4, '\0');
  StoreU32BE(counted.data(), static_cast<uint32_t>(block.size()));
  counted += block;
  AppendWtld(out, 0x0064, counted);
  return out;
}

}  // namespace korvel
