/*
 * Helpers for reading EXT_PARAMS. The info texts are stored only after UTF-8 sanitising, and
 * integers are read big-endian from the front of a value, with any bytes after them ignored.
 */
#include "server/ext/u_ext_params.h"

#include "core/u_tarvo_utils.h"

namespace korvel {

bool ReadInfoText(uint32_t wtld, std::string_view value, TExtensionInfo& info) {
  switch (wtld) {
    case 1: info.InfoName = SanitizeUtf8(value); return true;
    case 2: info.InfoNote = SanitizeUtf8(value); return true;
    case 3: info.InfoText1 = SanitizeUtf8(value); return true;
    case 4: info.InfoText2 = SanitizeUtf8(value); return true;
    default: return false;
  }
}

bool FrontU8(std::string_view value, uint8_t& out) {
  if (value.empty()) return false;
  out = static_cast<uint8_t>(value[0]);
  return true;
}

bool FrontU16(std::string_view value, uint16_t& out) {
  if (value.size() < 2) return false;
  // A 3-byte value still succeeds, with its last byte unused.
  out = LoadU16BE(value.data());
  return true;
}

bool FrontU32(std::string_view value, uint32_t& out) {
  if (value.size() < 4) return false;
  out = LoadU32BE(value.data());
  return true;
}

bool IsBlank(std::string_view text) { return Trim(text).empty(); }

}  // namespace korvel
