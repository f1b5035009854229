/*
 * Parses a transport's EXT_PARAMS into its info texts, its TExtParamsTP and the resource fields,
 * and refuses the declaration when a field is malformed or a required text is blank. It also
 * judges the shape of the transport family's events: the subtype must be an event and the fields
 * must run to the end.
 */
#include "server/ext/u_tarvo_exttp.h"

#include "core/u_ext_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_params.h"

namespace korvel {

// Maps the scattered wTLD numbers 22..44 onto the 23 CapsA slots, one slot each: 30 gives 30-23+2
// = 9, 43 gives 43-41+19 = 21, 38 gives 18.
int CapsAIndex(uint32_t wtld) {
  if (wtld == 22) return 0;
  if (wtld == 39) return 1;
  if (wtld >= 23 && wtld <= 37) return static_cast<int>(wtld - 23 + 2);
  if (wtld == 40) return 17;
  if (wtld == 38) return 18;
  if (wtld >= 41 && wtld <= 44) return static_cast<int>(wtld - 41 + 19);
  return -1;
}

bool TTarvoExtTP::AcceptParams(std::string_view uuid, std::string_view data) {
  info_.ExtType = kExtTypeTransport;
  info_.ExtUUID.assign(uuid);
  TExtParamsTP& p = params_;
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    const std::string_view v = item.value;
    // ReadInfoText takes the field numbers it recognises first, so those numbers never reach the
    // switch.
    if (ReadInfoText(item.type, v, info_)) continue;
    bool ok = true;
    switch (item.type) {
      case 16: p.TranspName = SanitizeUtf8(v); break;
      case 17: p.TranspCode = SanitizeUtf8(v); break;
      case 18: p.TranspTitle = SanitizeUtf8(v); break;
      case 19: p.TranspNote = SanitizeUtf8(v); break;
      case 20: ok = FrontU32(v, p.TranspParam); break;
      case 21:
        // Ten big-endian four-byte values need 40 bytes; a longer value's extra bytes are ignored,
        // a shorter one fails the declaration.
        ok = v.size() >= 40;
        for (size_t i = 0; ok && i < p.StatusValues.size(); ++i) p.StatusValues[i] = LoadU32BE(v.data() + i * 4);
        break;
      case 128: ok = FrontU32(v, res_.ResVersion); break;
      case 129: res_.StatusPics = SanitizeUtf8(v); break;
      case 130: res_.AdditStatusPics = SanitizeUtf8(v); break;
      case 131: res_.CustomStatusPics = SanitizeUtf8(v); break;
      default:
        if (const int a = CapsAIndex(item.type); a >= 0) {
          ok = FrontU8(v, p.CapsA[static_cast<size_t>(a)]);
        } else if (item.type >= kTpCapsBWtld && item.type < kTpCapsBWtld + p.CapsB.size()) {
          ok = FrontU8(v, p.CapsB[item.type - kTpCapsBWtld]);
          if (item.type == kTpCapsBWtld) p.CapsBReceived = true;
        } else if (item.type >= kTpCapsCWtld && item.type < kTpCapsCWtld + p.CapsC.size()) {
          ok = FrontU8(v, p.CapsC[item.type - kTpCapsCWtld]);
          if (item.type == kTpCapsCWtld) p.CapsCReceived = true;
        }
        break;
    }
    if (!ok) return false;
  }
  // A field cut off before its declared length leaves the cursor short of the end.
  if (!cursor.Done()) return false;
  return !IsBlank(info_.InfoName) && !IsBlank(p.TranspName) && !IsBlank(p.TranspCode) &&
         p.TranspCode.find(' ') == std::string::npos && !IsBlank(p.TranspTitle);
}

bool IsTransportEvent(uint16_t subtype) {
  switch (subtype) {
    case kTpSettingsResult: case kTpState: case kTpContactList: case kTpContactsUpdated:
    case kTpContactsDeleted: case kTpShowNotice: case kTpAuthRequest: case kTpAuthReply:
    case kTpAuthRevoke: case kTpContactPresence: case kTpMsg: case kTpMsgAck: case kTpNotif:
    case kTpDetailsReply: case kTpUpdateDetailsReply: case kTpSetAvatarReply: case kTpData:
    case kTpOwnPresReply: case kTpSearchReply: case kTpMailNotice: case kTpTranspReply:
      return true;
    default:
      return false;
  }
}

bool TTarvoExtTP::HandlePacket(const TBexView& bex) const {
  // The manager acts on the event; here only its shape is judged: an event
  // the family does not have, or fields that break off, end the connection.
  if (!IsTransportEvent(bex.subtype)) return false;
  // The fields are walked only to reach the end; their values are not kept.
  TWtldCursor cursor(bex.data);
  TWtldItem item;
  while (cursor.Next(item)) {
  }
  return cursor.Done();
}

}  // namespace korvel
