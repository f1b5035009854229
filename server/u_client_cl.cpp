// Family 0x0002 on a logged-in connection: the contact list, authorisation
// messages and stored authorisations.
#include "core/u_tarvo_const.h"
#include "server/u_tarvo_client.h"

namespace korvel {

TBexOutcome TTarvoClient::HandleContactList(const TBexView&) {
  return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
}

void TTarvoClient::ListChanged(std::string_view) {}

void TTarvoClient::ContactReady(TTarvoItem&) {}

void TTarvoClient::Notice(uint16_t subtype, std::string_view data) {
  Send(kBexContactList, subtype, false, 0, data);
}

void TTarvoClient::Flush() {
  framer_.Flush();
  PumpWrite();
}

}  // namespace korvel
