// A transport contact's presence (event 0x000F of the transport family) as
// the server shows it to the owner, and the transport item's own status
// after a state report (event 0x0004).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_tarvo_srv_types.h"
#include "server/ext/u_tarvo_exttp.h"

namespace korvel {

// The capability list the transport's online contacts announce (stored
// form, u16 words).
std::string TransportContactCaps(const TExtParamsTP& params);

// Reads the event's fields after wTLD 1 into out (account, status and the
// rest); false when the account is missing or blank. Client type 0 or above
// 3 becomes 1; fixed-width fields of another width are left out.
bool ReadTransportPresence(std::string_view data, const TExtParamsTP& params, uint32_t item_id, TStatusInfo& out);

// The status of the transport item after a state report: Online for 0 and 2.
uint32_t TransportItemStatus(uint16_t state);

}  // namespace korvel
