/*
 * Finds the client behind trusted proxies by reading X-Forwarded-For entries from the nearest hop
 * backwards.
 */
#include "server/web/u_forwarded_for.h"

#include "core/u_http_head.h"
#include "core/u_settings_list.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// "[v6]" and "[v6]:port" lose their brackets, "v4:port" its port.
std::string BareAddress(std::string_view entry) {
  const std::string trimmed = Trim(entry);
  std::string_view s = trimmed;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(s.substr(1, close - 1));
  }
  const size_t colon = s.find(':');
  // One colon means a v4 address with a port; two or more mean a bare v6 address, which is kept
  // whole.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    return std::string(s.substr(0, colon));
  }
  return std::string(s);
}

}  // namespace

std::string ForwardedClient(const std::string& peer, const THttpRequest& request,
                            const std::vector<TAddressRange>& trusted) {
  // A peer that is not a trusted proxy is the client itself, and its header is ignored.
  if (trusted.empty() || !AddressListContains(trusted, peer)) return peer;
  std::vector<std::string_view> entries;
  for (const auto& [name, value] : request.headers) {
    if (name != "x-forwarded-for") continue;
    std::string_view v = value;
    size_t pos = 0;
    // For "a,", the loop yields "a" and then "", and the empty entry ends the walk below.
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string_view::npos) comma = v.size();
      entries.push_back(v.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string address = BareAddress(*it);
    if (address.empty() || !IsIpAddress(address)) break;
    if (!AddressListContains(trusted, address)) return address;
  }
  return peer;
}

}  // namespace korvel
