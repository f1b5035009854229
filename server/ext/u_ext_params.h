// Reading the fields every extension declares in EXT_PARAMS (wTLDs 1 to 4,
// the TExtensionInfo texts) and the integer fields of the extension port,
// which are read from the front of a value that may be longer.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/ext/u_ext_info.h"

namespace korvel {

// wTLDs 1 to 4 into the info texts; true when the number was one of them.
bool ReadInfoText(uint32_t wtld, std::string_view value, TExtensionInfo& info);

// The integer at the front of value; false when value is shorter.
bool FrontU8(std::string_view value, uint8_t& out);
bool FrontU16(std::string_view value, uint16_t& out);
bool FrontU32(std::string_view value, uint32_t& out);

// Blank: empty or only spaces and control characters.
bool IsBlank(std::string_view text);

}  // namespace korvel
