#include "server/web/u_web_gate.h"

#include <string_view>
#include <vector>

#include "core/u_address_list.h"
#include "core/u_http_head.h"
#include "core/u_tarvo_params.h"
#include "core/u_ws_frame.h"
#include "server/web/u_forwarded_for.h"
#include "server/web/u_web_files.h"
#include "server/web/u_web_origin.h"

namespace korvel {

namespace {

TWebAnswer Respond(std::string bytes, bool close) {
  TWebAnswer a;
  a.bytes = std::move(bytes);
  a.close = close;
  return a;
}

// A refusal of the upgrade: the page's script sees only a failed
// connection, so the text is for whoever reads the exchange.
TWebAnswer Refuse(int status, std::string_view why, std::string_view extra = {}) {
  return Respond(WebTextResponse(status, why, false, extra), true);
}

// A key is 16 random bytes in Base64: 24 characters ending in "==".
bool ValidWebSocketKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/';
    if (!b64) return false;
  }
  return true;
}

std::string_view PathOf(std::string_view target) {
  const size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

TWebAnswer Upgrade(const THttpRequest& r, const TWebRequestContext& c, const TServerParams& params) {
  if (r.method != "GET") return Refuse(405, "The WebSocket is opened with GET.\n", "Allow: GET\r\n");
  if (r.http_major != 1 || r.http_minor < 1) return Refuse(400, "The WebSocket needs HTTP/1.1.\n");
  const std::string* upgrade = r.Header("upgrade");
  const std::string* connection = r.Header("connection");
  if (upgrade == nullptr || !HttpHasToken(*upgrade, "websocket") || connection == nullptr ||
      !HttpHasToken(*connection, "upgrade")) {
    return Refuse(426, "This address takes WebSocket connections only.\n",
                  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  }
  const std::string* version = r.Header("sec-websocket-version");
  if (version == nullptr || *version != "13") {
    return Refuse(426, "WebSocket version 13 is spoken here.\n", "Sec-WebSocket-Version: 13\r\n");
  }
  const std::string* key = r.Header("sec-websocket-key");
  if (key == nullptr || r.HeaderCount("sec-websocket-key") != 1 || !ValidWebSocketKey(*key)) {
    return Refuse(400, "Sec-WebSocket-Key is missing or malformed.\n");
  }
  bool tarvo = false;
  for (const auto& [name, value] : r.headers) {
    if (name == "sec-websocket-protocol" && HttpHasToken(value, kWebSubprotocol)) tarvo = true;
  }
  if (!tarvo) return Refuse(400, "The WebSocket subprotocol \"tarvo\" is required.\n");
  if (r.has_body) return Refuse(400, "An upgrade request has no body.\n");
  // Browsers always send Origin; other programs need not, and cannot be
  // made to act for a visitor of some other site.
  if (const std::string* origin = r.Header("origin"); origin != nullptr) {
    const std::string* host = r.Header("host");
    // A node of several also takes the pages of its fellow nodes: their web
    // client sends its users here when this is their home.
    const bool fellow = params.WebOrigins.empty() && !params.ClusterWebOrigins.empty() && host != nullptr &&
                        WebOriginAllowed(*origin, params.ClusterWebOrigins, *host, c.tls, c.local_port);
    if (host == nullptr ||
        (!fellow && !WebOriginAllowed(*origin, params.WebOrigins, *host, c.tls, c.local_port))) {
      TWebAnswer a = Refuse(403, "Pages of this origin may not connect here.\n");
      a.origin_refused = true;
      a.origin = *origin;
      return a;
    }
  }
  TWebAnswer a;
  a.kind = TWebAnswer::TKind::kUpgrade;
  // No Sec-WebSocket-Extensions: compression is declined (it would cost
  // hundreds of kilobytes per session).
  a.bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + WsAcceptKey(*key) + "\r\nSec-WebSocket-Protocol: " + kWebSubprotocol +
            "\r\n\r\n";
  std::vector<TAddressRange> trusted;
  ParseAddressList(params.TrustedProxies, trusted, nullptr);
  a.client_address = ForwardedClient(c.peer_address, r, trusted);
  return a;
}

}  // namespace

TWebAnswer AnswerWebRequest(const THttpRequest& request, const TWebRequestContext& context,
                            const TServerParams& params, const TWebFiles* files) {
  if (PathOf(request.target) == kWebSocketPath) return Upgrade(request, context, params);
  if (request.has_body) return Respond(WebTextResponse(400, "No request here has a body.\n", false), true);
  const bool keep_alive = request.keep_alive && context.requests_before + 1 < kWebRequestsPerConnection;
  if (files == nullptr) return Respond(WebTextResponse(404, "Not found.\n", keep_alive), !keep_alive);
  return Respond(files->Answer(request, keep_alive), !keep_alive);
}

std::string WebHeadError(bool too_large) {
  return too_large ? WebTextResponse(431, "The request head is too large.\n", false)
                   : WebTextResponse(400, "Not an HTTP/1.x request.\n", false);
}

}  // namespace korvel
