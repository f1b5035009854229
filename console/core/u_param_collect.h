// The rules by which the settings pages turn their controls into server
// parameters for the common Apply: what a box's text means, when a value is
// sent, and when the box goes back to the received value. Each parameter
// goes out in its wire width from the admin parameter table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_proto.h"

namespace korvel::adm {

// How a numeric box treats 0 and an empty text.
enum class TNumberRule {
  kNonZero,       // 0 is not sent and the box is reset
  kZeroAllowed,   // 0 is a value like any other (maximum clients)
  kOptionalPort,  // empty or not a number counts as 0: the port is off
};
// The rule of a numeric parameter.
TNumberRule NumberRuleOf(uint32_t wtld);

// The largest value a numeric box of that parameter holds (a port or any
// other 32-bit number); the box is made wide enough to show it whole.
uint32_t MaxBoxValue(uint32_t wtld);

// The decimal value of a box's text; null when it is not a number that fits
// in 32 bits.
std::optional<uint32_t> ParseBoxNumber(std::string_view text);
// What a numeric box shows after an edit: the decimal form of its value,
// empty when the text is not a number.
std::string NormalizeBoxNumber(std::string_view text);

// The received value as a box shows it: a number in decimal, a text as it
// is; empty when the parameter was not received.
std::string ReceivedText(const admin::TParamList& received, uint32_t wtld);
bool ReceivedFlag(const admin::TParamList& received, uint32_t wtld);

// What collecting one control gives. A parameter that was not received
// compares as 0, off or empty.
struct TCollected {
  bool send = false;         // `value` goes into the request
  bool reset = false;        // the box goes back to the received value
  admin::TParamValue value;  // when send
};
TCollected CollectNumber(const admin::TParamList& received, uint32_t wtld, std::string_view text);
TCollected CollectFlag(const admin::TParamList& received, uint32_t wtld, bool checked);
TCollected CollectText(const admin::TParamList& received, uint32_t wtld, std::string_view text);

// The wire form of a value of that parameter (width from the table).
admin::TParamValue NumberParam(uint32_t wtld, uint32_t value);
admin::TParamValue TextParam(uint32_t wtld, std::string_view text);

// Puts value into list, replacing an earlier value of the same parameter.
void SetParam(admin::TParamList& list, const admin::TParamValue& value);

// After an Apply: the parameters of `wtlds` that were sent; those applied
// (result 0) become received values in `shown`; the number refused.
int TakeParamResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent,
                     const std::vector<uint32_t>& wtlds, admin::TParamList& shown);

}  // namespace korvel::adm
