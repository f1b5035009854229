// What the browser port answers to one complete request head: a static
// file (or a refusal) over HTTP, or the WebSocket upgrade at "/tarvo".
// Pure: no socket, no clock, so every variant of the handshake is tested
// without a server.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

struct THttpRequest;
struct TServerParams;
class TWebFiles;

// The WebSocket subprotocol the port speaks, and where.
inline constexpr char kWebSubprotocol[] = "tarvo";
inline constexpr char kWebSocketPath[] = "/tarvo";
// Requests one kept-alive connection may carry before it is closed.
inline constexpr uint32_t kWebRequestsPerConnection = 100;

struct TWebRequestContext {
  bool tls = false;
  uint16_t local_port = 0;      // the port the request came in on
  std::string peer_address;     // the connection's own peer
  uint32_t requests_before = 0; // served earlier on this connection
};

struct TWebAnswer {
  enum class TKind : uint8_t { kResponse, kUpgrade };
  TKind kind = TKind::kResponse;
  std::string bytes;   // the response to write
  bool close = false;  // kResponse: close once it is written
  // kUpgrade: the address the session counts as (X-Forwarded-For from a
  // trusted proxy, else the peer).
  std::string client_address;
  // Refused for its Origin (the server logs that); the origin as sent.
  bool origin_refused = false;
  std::string origin;
};

TWebAnswer AnswerWebRequest(const THttpRequest& request, const TWebRequestContext& context,
                            const TServerParams& params, const TWebFiles* files);

// The answer to a head that could not be read: too large (431) or not
// HTTP/1.x (400); the connection closes after it.
std::string WebHeadError(bool too_large);

}  // namespace korvel
