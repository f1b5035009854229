// The switchboard requests of presence, and the offline notices when a
// connection goes.
#include "server/u_tarvo_server_impl.h"

namespace korvel {

void TTarvoServer::TImpl::ClientDisconnecting(TTarvoClient&) {}

void TTarvoServer::TImpl::PresenceChanged(TTarvoClient&) {}

bool TTarvoServer::TImpl::GetPresenceAsSeenBy(TTarvoClient&, const std::string&, bool) {
  return false;
}

void TTarvoServer::TImpl::ExchangePresence(const std::string&, const std::string&) {}

}  // namespace korvel
