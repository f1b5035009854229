// TTransportOwner: what the extension manager needs of the logged-in
// connection of a user whose transport items report events: the owner's
// contact list and presence, and a way to its client. The client connection
// implements it; the extension room sees nothing else of the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_tarvo_srv_types.h"

namespace korvel {

class TTarvoCL;

class TTransportOwner {
 public:
  // Logged in and not closing: the owner takes what its transports report.
  virtual bool TakesTransportEvents() const = 0;
  // The owner's account key.
  virtual const std::string& OwnerKey() const = 0;
  // The owner's contact list: the transport items and their contacts.
  virtual TTarvoCL& OwnerList() = 0;
  // The owner's own presence: its client's capabilities and detail flags.
  virtual const TStatusInfo& OwnerPresence() const = 0;
  // The owner's client has activated presence (it is shown contacts' presence).
  virtual bool OwnerPresenceActivated() const = 0;
  // A transport contact's latest presence, kept for when presence is
  // activated later.
  virtual void KeepContactPresence(uint32_t contact_id, const TStatusInfo& presence) = 0;
  // One BEX to the owner's client, written at once.
  virtual void SendToOwner(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) = 0;

 protected:
  ~TTransportOwner() = default;
};

}  // namespace korvel
