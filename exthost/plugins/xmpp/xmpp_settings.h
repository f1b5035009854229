// What an account needs besides JID and password, from the settings text of
// the transport item ("key=value" lines or ';'-separated pairs) and from
// KrvXmpp.ini beside the library (section XMPP), the text winning:
//   server=HOST[:PORT]  where to connect instead of the JID's domain
//   cafile=PATH         extra CA certificates to trust (PEM)
// There is deliberately no key that turns certificate checks off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace krvxmpp {

struct TXmppSettings {
  std::string host;   // "" = the JID's domain (DNS SRV first)
  uint16_t port = 0;  // 0 = default
  std::string ca_file;
};

// Applies the pairs of text over settings; unknown keys are ignored. False
// (and settings unchanged) when a value is malformed.
bool ApplySettingsText(std::string_view text, TXmppSettings& settings);
// Reads section XMPP of an INI file; a missing file leaves the defaults.
TXmppSettings ReadSettingsFile(const std::string& path);

}  // namespace krvxmpp
