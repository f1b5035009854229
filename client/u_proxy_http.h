// The HTTP tunnel: CONNECT host:port, first without credentials; when the
// proxy answers 407 offering Basic and credentials are at hand the caller
// connects again and repeats the request with them (the proxy usually
// closes after a 407). Other authentication schemes are not spoken.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/u_proxy_io.h"

namespace korvel::client {

// The request; with_basic adds Proxy-Authorization for user and pass.
std::string EncodeHttpConnect(std::string_view host, uint16_t port, bool with_basic, std::string_view user,
                              std::string_view pass);

struct THttpReplyHead {
  int status = 0;
  std::string reason;
  std::vector<std::string> auth_schemes;  // of Proxy-Authenticate, as written
};

// The reply head through its empty line; std::nullopt when the status line
// is not "HTTP/1.x NNN ...".
std::optional<THttpReplyHead> ParseHttpReplyHead(std::string_view head);

// What the reply means for the tunnel: ok, retry_with_basic, or a failure.
TProxyResult JudgeHttpReply(const THttpReplyHead& head, bool sent_basic, bool have_credentials);

// One request and its reply on a connected socket.
TProxyResult HttpConnectHandshake(TProxyIo& io, const std::string& host, uint16_t port, bool with_basic,
                                  const std::string& user, const std::string& pass);

}  // namespace korvel::client
