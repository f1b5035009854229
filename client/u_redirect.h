// A redirect from the messaging server: a node that does not serve an
// account sends its client to the node that does, either at hello (host and
// port) or after a checked login (host, port and a single-use cookie that
// the next hello presents instead of a password). Every client program reads
// it here, so the checks and the hop limit are the same everywhere.
#pragma once

#include <cstdint>
#include <string>

#include "core/u_wtld_reader.h"

namespace korvel::client {

// Hops one login follows; the next redirect is an error, so that two nodes
// that disagree about an account's home cannot keep a client going round.
inline constexpr uint32_t kMaxRedirects = 3;

struct TRedirect {
  enum class TKind : uint8_t { kHello, kLogin };
  TKind kind = TKind::kHello;
  std::string host;
  uint16_t port = 0;
  std::string cookie;  // login redirects: presented by the next hello

  // "host:port", an IPv6 address in brackets.
  std::string Where() const;
};

enum class TRedirectRead : uint8_t {
  kNone,  // the reply is not a redirect
  kOk,
  kBad,   // a redirect nobody can follow; the error text says why
};

// From a hello reply (0x0003 host, 0x0004 port).
TRedirectRead ReadHelloRedirect(const TWtldFields& f, TRedirect& out, std::string& error);
// From a login reply (0x0004 host, 0x0005 port, 0x0006 cookie).
TRedirectRead ReadLoginRedirect(const TWtldFields& f, TRedirect& out, std::string& error);

// "too many redirects (more than 3); the last one to WHERE".
std::string TooManyRedirectsText(const TRedirect& last);

}  // namespace korvel::client
