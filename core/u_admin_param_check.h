// The value rules of the parameters an administrator may set: ranges, ports
// that must differ from every other listener's, the ban list's length. Pure
// functions over the values in force, so the server applies them and
// korvel-admin explains a refusal with the very same rule (the protocol's
// answer is only "refused").
//
// Not here: what only the server can know (whether a directory exists,
// whether a listener could open its port or load its certificate).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// The values a check compares with: those in force when it runs, including
// parameters applied earlier in the same request.
struct TParamCheckContext {
  uint32_t PortMain = 0;
  uint32_t PortAdmin = 0;
  uint32_t PortMainSSL = 0;
  uint32_t PortMainOpt1 = 0;
  uint32_t PortMainOpt2 = 0;
  uint32_t PortMainOpt1SSL = 0;
  uint32_t PortMainOpt2SSL = 0;
  // The TLS admin port while it is switched on, else 0: no parameter of its
  // own, but it takes a port all the same.
  uint32_t PortAdminSSLInUse = 0;
  uint32_t MaxAccNameLen = 0;
  uint32_t PortWeb = 0;
  uint32_t PortWebSSL = 0;
};

enum class TParamRefusal : uint8_t {
  kNone,
  kOutOfRange,       // outside [low, high]
  kPortTaken,        // another listener setting has it (taken_by)
  kAboveMaxNameLen,  // RegMinAccNameLen above MaxAccNameLen (high)
  kEmpty,            // a directory given as ""
  kTooLong,          // the ban list over its 68000 characters (high)
  kNotAnAddress,     // AdminBindAddress neither an IP address nor empty
  kBadEntry,         // an entry of a list (WebOrigins, TrustedProxies) is malformed (entry)
};

struct TParamCheck {
  TParamRefusal refusal = TParamRefusal::kNone;
  uint32_t low = 0;
  uint32_t high = 0;
  // kPortTaken: the parameter number that holds the port; 0 for the TLS
  // admin port.
  uint32_t taken_by = 0;
  // kBadEntry: what is wrong with which entry.
  std::string entry = {};

  bool Ok() const { return refusal == TParamRefusal::kNone; }
};

// Checks one parameter value: num for bytes and 32-bit values, bytes for
// texts. Parameters without a rule pass.
TParamCheck CheckAdminParam(uint32_t wtld, uint32_t num, std::string_view bytes, const TParamCheckContext& ctx);

// Why, for a person: "must be 1 to 65535", "port 7024 is PortAdmin's", ...
// Empty for kNone.
std::string ParamRefusalText(uint32_t wtld, uint32_t num, const TParamCheck& check);

// The ban list text fits its limit of 68000 UTF-16 code units.
bool BanListFits(std::string_view utf8);

}  // namespace korvel
