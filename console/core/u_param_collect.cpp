/*
 * Carries the console rules that compare each settings control with its received parameter.
 * Received values are looked up by wTLD and read as numbers when their wire is 4 bytes
 * (big-endian) or 1 byte. The width of a value to send comes from FindAdminParam, and an unknown
 * parameter counts as text. Each Collect function decides whether to send the control's value,
 * leave it or reset the box. After the server answers, TakeParamResults copies the accepted values
 * into the shown list.
 */
#include "console/core/u_param_collect.h"

#include <algorithm>

#include "core/u_admin_params.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

// A wTLD missing from the table is taken as text, so NumberParam sends it in 4 bytes.
TAdminParamKind KindOf(uint32_t wtld) {
  const TAdminParamDef* def = FindAdminParam(wtld);
  return def != nullptr ? def->kind : TAdminParamKind::kText;
}

// A wire of any other width gives nullopt, which callers treat as 0.
std::optional<uint32_t> ReceivedNumber(const admin::TParamList& received, uint32_t wtld) {
  const admin::TParamValue* p = admin::FindParam(received, wtld);
  if (p == nullptr) return std::nullopt;
  if (p->wire.size() == 4) return LoadU32BE(p->wire.data());
  if (p->wire.size() == 1) return static_cast<uint8_t>(p->wire[0]);
  return std::nullopt;
}

}  // namespace

TNumberRule NumberRuleOf(uint32_t wtld) {
  switch (wtld) {
    case 10:
    case 74:  // WebPingSecs: 0, no pings
      return TNumberRule::kZeroAllowed;
    case 43:
    case 44:
    case 65:
    case 66:
    case 71:  // PortWeb
    case 72:  // PortWebSSL
      return TNumberRule::kOptionalPort;
    default:
      return TNumberRule::kNonZero;
  }
}

uint32_t MaxBoxValue(uint32_t wtld) {
  switch (wtld) {
    case 2:   // PortMain
    case 3:   // PortAdmin
    case 43:  // PortMainOpt1
    case 44:  // PortMainOpt2
    case 49:  // FTProxyPort
    case 64:  // PortMainSSL
    case 65:  // PortMainOpt1SSL
    case 66:  // PortMainOpt2SSL
    case 71:  // PortWeb
    case 72:  // PortWebSSL
      return 65535;
    default:
      return 0xFFFFFFFFu;
  }
}

// Only decimal digits are accepted, with no sign or spaces; leading zeros are allowed. The 64-bit
// total is checked after each digit, so "4294967296" is refused without overflowing.
std::optional<uint32_t> ParseBoxNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// "007" becomes "7", and "abc" becomes an empty string.
std::string NormalizeBoxNumber(std::string_view text) {
  const std::optional<uint32_t> v = ParseBoxNumber(text);
  return v ? std::to_string(*v) : std::string();
}

// A numeric parameter whose wire is neither 4 bytes nor 1 byte is shown as empty.
std::string ReceivedText(const admin::TParamList& received, uint32_t wtld) {
  const admin::TParamValue* p = admin::FindParam(received, wtld);
  if (p == nullptr) return {};
  const TAdminParamKind kind = KindOf(wtld);
  if (kind == TAdminParamKind::kDWord || kind == TAdminParamKind::kByte) {
    const std::optional<uint32_t> v = ReceivedNumber(received, wtld);
    return v ? std::to_string(*v) : std::string();
  }
  return p->wire;
}

bool ReceivedFlag(const admin::TParamList& received, uint32_t wtld) {
  return ReceivedNumber(received, wtld).value_or(0) != 0;
}

admin::TParamValue NumberParam(uint32_t wtld, uint32_t value) {
  if (KindOf(wtld) == TAdminParamKind::kByte) return {wtld, ByteToBytes(static_cast<uint8_t>(value))};
  return {wtld, DWordToBytes(value)};
}

admin::TParamValue TextParam(uint32_t wtld, std::string_view text) { return {wtld, std::string(text)}; }

// For a port (kOptionalPort), "" counts as 0: it is sent if the received port was non-zero and
// ignored if it was 0. Under kNonZero, "0" or "x" resets the box. A value equal to the received
// one, with a missing parameter counting as 0, is not sent.
TCollected CollectNumber(const admin::TParamList& received, uint32_t wtld, std::string_view text) {
  TCollected c;
  const TNumberRule rule = NumberRuleOf(wtld);
  std::optional<uint32_t> v = ParseBoxNumber(Trim(text));
  if (!v && rule == TNumberRule::kOptionalPort) v = 0;
  if (!v || (*v == 0 && rule == TNumberRule::kNonZero)) {
    c.reset = true;
    return c;
  }
  if (ReceivedNumber(received, wtld).value_or(0) == *v) return c;
  c.send = true;
  c.value = NumberParam(wtld, *v);
  return c;
}

TCollected CollectFlag(const admin::TParamList& received, uint32_t wtld, bool checked) {
  TCollected c;
  if (ReceivedFlag(received, wtld) == checked) return c;
  c.send = true;
  c.value = NumberParam(wtld, checked ? 1 : 0);
  return c;
}

// Both sides are trimmed, so a change in spaces alone sends nothing, and the value sent is the
// trimmed text.
TCollected CollectText(const admin::TParamList& received, uint32_t wtld, std::string_view text) {
  TCollected c;
  const std::string now = Trim(text);
  if (Trim(ReceivedText(received, wtld)) == now) return c;
  c.send = true;
  c.value = TextParam(wtld, now);
  return c;
}

// Only the first entry with the same wTLD is replaced, and the list keeps its order.
void SetParam(admin::TParamList& list, const admin::TParamValue& value) {
  for (admin::TParamValue& p : list) {
    if (p.wtld == value.wtld) {
      p.wire = value.wire;
      return;
    }
  }
  list.push_back(value);
}

// Results for wTLDs outside `wtlds`, or for parameters that were not sent, are ignored and are not
// counted as refused.
int TakeParamResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent,
                     const std::vector<uint32_t>& wtlds, admin::TParamList& shown) {
  int refused = 0;
  for (const admin::TParamResult& r : results) {
    if (std::find(wtlds.begin(), wtlds.end(), r.wtld) == wtlds.end()) continue;
    const admin::TParamValue* s = admin::FindParam(sent, r.wtld);
    if (s == nullptr) continue;
    if (r.result == 0) {
      SetParam(shown, *s);
    } else {
      ++refused;
    }
  }
  return refused;
}

}  // namespace korvel::adm
