// The address a connection through a reverse proxy counts as. Bans,
// per-address limits, the login throttle and LastIP must see the person's
// address, not the proxy's; but X-Forwarded-For is only a claim, believed
// from the proxies the administrator named (TrustedProxies) and from nobody
// else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/u_address_list.h"

namespace korvel {

struct THttpRequest;

// peer: the address the connection came from. When it is one of trusted,
// the X-Forwarded-For entries (all such headers, in order) are read from
// the right, skipping trusted proxies: the first other address is the
// client. A malformed entry ends the walk there (what lies left of it is
// not vouched for); with none found the peer stays.
std::string ForwardedClient(const std::string& peer, const THttpRequest& request,
                            const std::vector<TAddressRange>& trusted);

}  // namespace korvel
