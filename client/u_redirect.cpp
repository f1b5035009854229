/*
 * Reads a redirect out of the fields of a hello or login reply into a TRedirect. One shared Read
 * does the work for both; they differ only in field numbers, and a login redirect also carries a
 * cookie. TRedirect::Where and TooManyRedirectsText format the target for messages.
 */
#include "client/u_redirect.h"

#include <cstdint>

#include "core/u_tarvo_utils.h"

namespace korvel::client {

namespace {

TRedirectRead Read(const TWtldFields& f, TRedirect::TKind kind, uint32_t host_field, uint32_t port_field,
                   TRedirect& out, std::string& error) {
  // Without a host field the reply is not a redirect, and out is left as it was.
  if (!f.Has(host_field)) return TRedirectRead::kNone;
  // out is reset so that a cookie from an earlier hop cannot carry over into this one.
  out = TRedirect{};
  out.kind = kind;
  out.host = Trim(f.Text(host_field));
  uint32_t port = 0;
  const bool port_ok = f.Int(port_field, port, true);
  if (out.host.empty()) {
    error = "the server sent a redirect without a host";
    return TRedirectRead::kBad;
  }
  // Port 0 would make the next connect fail with a less helpful text.
  if (!port_ok || port == 0 || port > UINT16_MAX) {
    error = "the server sent a redirect to " + out.host + " without a usable port (" + std::to_string(port) + ")";
    return TRedirectRead::kBad;
  }
  out.port = static_cast<uint16_t>(port);
  return TRedirectRead::kOk;
}

}  // namespace

std::string TRedirect::Where() const {
  // Any colon marks an IPv6 host: "::1" with port 443 gives "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

TRedirectRead ReadHelloRedirect(const TWtldFields& f, TRedirect& out, std::string& error) {
  return Read(f, TRedirect::TKind::kHello, 0x0003, 0x0004, out, error);
}

TRedirectRead ReadLoginRedirect(const TWtldFields& f, TRedirect& out, std::string& error) {
  const TRedirectRead r = Read(f, TRedirect::TKind::kLogin, 0x0004, 0x0005, out, error);
  // The cookie is taken only from a usable redirect.
  if (r == TRedirectRead::kOk) out.cookie = f.Bytes(0x0006);
  return r;
}

std::string TooManyRedirectsText(const TRedirect& last) {
  return "too many redirects (more than " + std::to_string(kMaxRedirects) + "); the last one to " + last.Where();
}

}  // namespace korvel::client
