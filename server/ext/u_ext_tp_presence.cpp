/*
 * Turns a transport's presence event into the TStatusInfo the server shows the owner, and maps a
 * transport item's state report to Online or Offline. ReadTransportPresence first resets the
 * record to an offline client of type 1, then overwrites fields from whichever wTLDs arrive, and
 * last fills in the capabilities from the transport's parameters and the item id. A sparse event
 * therefore still yields a complete record.
 */
#include "server/ext/u_ext_tp_presence.h"

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_params.h"

namespace korvel {

namespace {

constexpr uint16_t kLastClientType = 3;

// Values shorter than eight bytes give date 0. Longer values use only their first eight bytes,
// which are read big-endian and passed to WireToDate.
double DateField(std::string_view v) {
  if (v.size() < 8) return 0;
  return WireToDate(static_cast<int64_t>(LoadU64BE(v.data())));
}

}  // namespace

std::string TransportContactCaps(const TExtParamsTP& params) {
  // Every contact announces word 1. Words 5 and 6 are added only when the matching CapsA bytes are
  // non-zero, so the list holds one to three words.
  std::string caps = WordToBytes(1);
  if (params.CapsA[12] != 0) caps += WordToBytes(5);
  if (params.CapsA[16] != 0) caps += WordToBytes(6);
  return caps;
}

bool ReadTransportPresence(std::string_view data, const TExtParamsTP& params, uint32_t item_id, TStatusInfo& out) {
  // The reset means nothing from an earlier use of out survives. Fields the event omits keep these
  // defaults.
  out = TStatusInfo{};
  out.Status = kStatusOffline;
  out.ClientType = 1;
  TWtldCursor cursor(data);
  TWtldItem item;
  // Unknown types are skipped, and a repeated type overwrites the earlier value. The loop stops
  // wherever Next fails, and the result does not check whether all data was consumed.
  while (cursor.Next(item)) {
    const std::string_view v = item.value;
    switch (item.type) {
      case 2: out.AccountName = SanitizeUtf8(v); break;
      case 3: FrontU32(v, out.Status); break;
      case 4: out.StatusName = SanitizeUtf8(v); break;
      case 5: FrontU32(v, out.StatusPicNum); break;
      case 6: out.StatusPicDesc = SanitizeUtf8(v); break;
      case 7: {
        uint16_t t = 0;
        FrontU16(v, t);
        // For example, 0 or 4 becomes 1, while 2 is kept.
        out.ClientType = t == 0 || t > kLastClientType ? 1 : t;
        break;
      }
      case 8: out.ClientName = SanitizeUtf8(v); break;
      case 9:
        if (v.size() == 8) out.ClientVersion.assign(v);
        break;
      case 10: out.Address = SanitizeUtf8(v); break;
      case 11: out.ClientText1 = SanitizeUtf8(v); break;
      case 12: out.ClientText2 = SanitizeUtf8(v); break;
      case 13: out.OnlineSince = DateField(v); break;
      case 14: out.RegTime = DateField(v); break;
      case 15:
        if (v.size() == 16) out.AvatarHash.assign(v);
        break;
      case 16: FrontU8(v, out.TransportFlag); break;
      case 17: out.TransportData.assign(v); break;
      default: break;
    }
  }
  out.Caps = TransportContactCaps(params);
  out.TransportItemId = item_id;
  return !IsBlank(out.AccountName);
}

uint32_t TransportItemStatus(uint16_t state) {
  return state == 0 || state == 2 ? kStatusOnline : kStatusOffline;
}

}  // namespace korvel
