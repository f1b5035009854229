/*
 * Maps between client update wTLDs and transport details wTLDs by fixed offsets: update 2 to 22
 * shift by 2 and 24 to 26 by 1, while hide-online 23 has no transport field. For example, update
 * 24 becomes 25 and 25 maps back to 24.
 */
#include "server/ext/u_ext_tp_details.h"

namespace korvel {

namespace {

constexpr uint32_t kUpdateAccount = 1;
constexpr uint32_t kUpdateFax = 22;
constexpr uint32_t kUpdateHideOnline = 23;
constexpr uint32_t kUpdatePosition = 26;

}  // namespace

uint32_t UpdateToTransportWtld(uint32_t t) {
  if (t == kUpdateAccount) return 3;
  if (t >= 2 && t <= kUpdateFax) return t + 2;
  if (t > kUpdateHideOnline && t <= kUpdatePosition) return t + 1;
  return 0;
}

uint32_t TransportToUpdateWtld(uint32_t t) {
  if (t == 3) return kUpdateAccount;
  if (t >= 4 && t <= kUpdateFax + 2) return t - 2;
  if (t > kUpdateFax + 2 && t <= kUpdatePosition + 1) return t - 1;
  return 0;
}

}  // namespace korvel
