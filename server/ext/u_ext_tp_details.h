// The numbering of user details between a client's details update and the
// transport family: the transport's fields run from the account (3) to the
// position (27) without the hide-online flag that the client's form has.
#pragma once

#include <cstdint>

namespace korvel {

// The transport family's wTLD for a client update wTLD; 0: not sent.
uint32_t UpdateToTransportWtld(uint32_t update_type);
// The client update wTLD for a transport family details wTLD; 0: none.
uint32_t TransportToUpdateWtld(uint32_t transport_type);

}  // namespace korvel
