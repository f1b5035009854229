// Switchboard requests of the transports.
#include "server/u_tarvo_server_impl.h"

namespace korvel {

// Sends the ready notice only to a logged-in owner with presence activated; in any other case
// nothing is sent or kept.
void TTarvoServer::TImpl::TransportReady(const std::string& owner, uint32_t item_id, std::string_view options) {
  TTarvoClient* c = FindLoggedIn(owner);
  if (c != nullptr && c->PresenceActivated()) c->SendTransportReady(item_id, options, true);
}

// Returns the same connection FindLoggedIn finds, seen through its TTransportOwner base.
TTransportOwner* TTarvoServer::TImpl::FindTransportOwner(const std::string& account) {
  return FindLoggedIn(account);
}

}  // namespace korvel
