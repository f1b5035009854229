// TTarvoExtPG: the plugin side of one extension connection. A plugin only
// declares itself (name texts and whether it wants the messages); it may
// never send a packet of the plugin family.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/u_bex_framer.h"
#include "server/ext/u_ext_info.h"

namespace korvel {

class TTarvoExtPG {
 public:
  // EXT_PARAMS of a plugin: false when the connection must close (a
  // malformed or oversized field, a blank name).
  bool AcceptParams(std::string_view uuid, std::string_view data);
  // Any packet of the plugin family from a host closes its connection.
  bool HandlePacket(const TBexView&) { return false; }

  const TExtensionInfo& Info() const { return info_; }
  uint8_t WantMessages() const { return want_messages_; }

 private:
  TExtensionInfo info_;
  uint8_t want_messages_ = 0;
};

}  // namespace korvel
