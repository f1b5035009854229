/*
 * Reads a plugin's EXT_PARAMS: its info texts and one byte saying whether it wants routed
 * messages.
 */
#include "server/ext/u_tarvo_extpg.h"

#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_params.h"

namespace korvel {

namespace {
constexpr uint32_t kWantMessagesWtld = 16;
}

bool TTarvoExtPG::AcceptParams(std::string_view uuid, std::string_view data) {
  info_.ExtType = kExtTypePlugin;
  info_.ExtUUID.assign(uuid);
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    if (ReadInfoText(item.type, item.value, info_)) continue;
    // Any other field number is skipped; a want-messages field too short for its byte fails the
    // whole declaration.
    if (item.type == kWantMessagesWtld && !FrontU8(item.value, want_messages_)) return false;
  }
  if (!cursor.Done()) return false;
  return !IsBlank(info_.InfoName);
}

}  // namespace korvel
