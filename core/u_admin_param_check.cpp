/*
 * Checks one administrator parameter value against its rule and turns a refusal into a sentence
 * for a person. CheckAdminParam switches on the wTLD number and sends each value to a range test,
 * to Range followed by PortFree for listener ports, to the origin or address list parser, or to
 * BanListFits. The TParamCheck it returns carries only the fields its refusal kind uses (low and
 * high, taken_by or entry). ParamRefusalText reads those fields back, so it must be given the same
 * wtld and num the check saw. Nothing is kept between calls.
 */
#include "core/u_admin_param_check.h"

#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "core/u_address_list.h"
#include "core/u_admin_params.h"
#include "core/u_settings_list.h"
#include "core/u_tarvo_params.h"
#include "core/u_web_origins.h"

namespace korvel {

namespace {

constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kMaxNameLen = 1024;
// Counted in UTF-16 code units, the unit BanListFits measures, not in UTF-8 bytes.
constexpr size_t kMaxBanListUnits = 68000;

// Inclusive at both ends: Range(0, 1, 65535) refuses with low 1 and high 65535, which
// ParamRefusalText words as "must be 1 to 65535".
TParamCheck Range(uint32_t num, uint32_t low, uint32_t high) {
  if (num >= low && num <= high) return {};
  return {.refusal = TParamRefusal::kOutOfRange, .low = low, .high = high};
}

// The other listener setting that has the port, if any.
TParamCheck PortFree(uint32_t wtld, uint32_t port, const TParamCheckContext& c) {
  // Each pair is a parameter number and the port it holds now. The TLS admin port is filed under
  // 0, which no parameter has, so it is never skipped as the one being set, and ParamRefusalText
  // names it PortAdminSSL.
  const std::pair<uint32_t, uint32_t> ports[] = {
      {2, c.PortMain},         {3, c.PortAdmin},        {64, c.PortMainSSL},      {43, c.PortMainOpt1},
      {44, c.PortMainOpt2},    {65, c.PortMainOpt1SSL}, {66, c.PortMainOpt2SSL},  {0, c.PortAdminSSLInUse},
      {71, c.PortWeb},         {72, c.PortWebSSL},
  };
  // Skipping the parameter's own entry lets a port be set again to the value it already has. Only
  // the first clash found is reported.
  for (const auto& [other, value] : ports) {
    if (other != wtld && value == port) return {.refusal = TParamRefusal::kPortTaken, .taken_by = other};
  }
  return {};
}

}  // namespace

TParamCheck CheckAdminParam(uint32_t wtld, uint32_t num, std::string_view bytes, const TParamCheckContext& ctx) {
  switch (wtld) {
    case 1:
    case 37:
      if (bytes.empty()) return {.refusal = TParamRefusal::kEmpty};
      return {};
    // Main ports: 1 to 65535. Optional ports and the browser ports: 0 switches them off.
    case 2:
    case 3:
    case 64:
      if (TParamCheck c = Range(num, 1, kMaxPort); !c.Ok()) return c;
      return PortFree(wtld, num, ctx);
    case 43:
    case 44:
    case 65:
    case 66:
    case 71:
    case 72:
      if (TParamCheck c = Range(num, 0, kMaxPort); !c.Ok()) return c;
      // Port 0 means off and is not compared, so several switched-off listeners can all hold 0
      // without clashing.
      return num == 0 ? TParamCheck{} : PortFree(wtld, num, ctx);
    case 9: return Range(num, 10, UINT32_MAX);
    case 13: return Range(num, 3, UINT32_MAX);
    case 14: return Range(num, 10, UINT32_MAX);
    case 15: return Range(num, 1, kMaxNameLen);
    case 16:
    case 17:
    case 18:
    case 19:
    case 21:
    case 24:
    case 61:
    case 62: return Range(num, 1, UINT32_MAX);
    case 25: return Range(num, 32, UINT32_MAX);
    case 28: return Range(num, 0, 32768);
    case 74: return Range(num, 0, kMaxWebPingSecs);
    // Only the text is measured here; num plays no part.
    case kAdmParamBanList:
      if (BanListFits(bytes)) return {};
      return {.refusal = TParamRefusal::kTooLong, .high = static_cast<uint32_t>(kMaxBanListUnits)};
    case 35:
      if (TParamCheck c = Range(num, 1, kMaxNameLen); !c.Ok()) return c;
      // ctx.MaxAccNameLen already holds a MaxAccNameLen applied earlier in the same request, so
      // both may be raised together.
      if (num > ctx.MaxAccNameLen) return {.refusal = TParamRefusal::kAboveMaxNameLen, .high = ctx.MaxAccNameLen};
      return {};
    // An address literal the admin listener can bind, or "" for every address.
    case 70:
      if (bytes.empty() || IsIpAddress(std::string(bytes))) return {};
      return {.refusal = TParamRefusal::kNotAnAddress};
    case 73: {
      std::vector<std::string> origins;
      std::string why;
      // The parsed list itself is discarded; only the verdict is kept, together with why, which
      // names the bad entry.
      if (ParseOriginList(bytes, origins, &why)) return {};
      return {.refusal = TParamRefusal::kBadEntry, .entry = why};
    }
    case 75: {
      std::vector<TAddressRange> ranges;
      std::string why;
      if (ParseAddressList(bytes, ranges, &why)) return {};
      return {.refusal = TParamRefusal::kBadEntry, .entry = why};
    }
    default: return {};
  }
}

std::string ParamRefusalText(uint32_t wtld, uint32_t num, const TParamCheck& check) {
  switch (check.refusal) {
    case TParamRefusal::kNone: return {};
    case TParamRefusal::kOutOfRange:
      // A high of UINT32_MAX means there is no upper bound, and a low of 0 no lower one.
      // Range(num, 0, 32768) for wTLD 28 therefore reads "must be at most 32768".
      if (check.high == UINT32_MAX) return "must be at least " + std::to_string(check.low);
      if (check.low == 0) return "must be at most " + std::to_string(check.high);
      return "must be " + std::to_string(check.low) + " to " + std::to_string(check.high);
    case TParamRefusal::kPortTaken: {
      const TAdminParamDef* other = FindAdminParam(check.taken_by);
      // taken_by 0 stands for the TLS admin port, which has no table entry, so FindAdminParam
      // gives null for it.
      const std::string owner = other != nullptr ? AdminParamName(*other) : std::string("PortAdminSSL");
      return "port " + std::to_string(num) + " is already " + owner + "'s";
    }
    case TParamRefusal::kAboveMaxNameLen:
      return "must not be above MaxAccNameLen (" + std::to_string(check.high) + ")";
    case TParamRefusal::kEmpty: return "must not be empty";
    case TParamRefusal::kTooLong:
      // Only the ban list yields kTooLong here.
      return wtld == kAdmParamBanList ? "the list is longer than " + std::to_string(check.high) + " characters"
                                  : "too long";
    case TParamRefusal::kNotAnAddress: return "must be an IP address, or empty for every address";
    case TParamRefusal::kBadEntry: return check.entry;
  }
  // Reached only for a refusal value outside the enum.
  return {};
}

bool BanListFits(std::string_view utf8) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // length() counts UTF-16 code units, so a character outside the Basic Multilingual Plane counts
  // as two.
  return static_cast<size_t>(text.length()) <= kMaxBanListUnits;
}

}  // namespace korvel
