// The switchboard requests of contact lists and authorisation.
#include "server/u_tarvo_server_impl.h"

namespace korvel {

void TTarvoServer::TImpl::RouteAuthMessage(uint16_t, const TCommonMsg&) {}

void TTarvoServer::TImpl::GeneralClChanged() {}

void TTarvoServer::TImpl::ClearClOfAccount(const std::string&) {}

}  // namespace korvel
