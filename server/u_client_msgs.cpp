// Family 0x0004 on a logged-in connection: instant messages, notifications,
// encryption keys and stored offline messages.
#include "core/u_tarvo_const.h"
#include "server/u_tarvo_client.h"

namespace korvel {

TBexOutcome TTarvoClient::HandleMessages(const TBexView&) {
  return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
}

}  // namespace korvel
