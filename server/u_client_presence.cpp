// Family 0x0003 on a logged-in connection: client information, status,
// activation and the presence of contacts.
#include "core/u_tarvo_const.h"
#include "server/u_tarvo_client.h"

namespace korvel {

TBexOutcome TTarvoClient::HandlePresence(const TBexView&) {
  return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
}

}  // namespace korvel
