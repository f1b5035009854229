// SOCKS handshakes: version 4 (the destination resolved here, IPv4 only),
// 4A (the name sent to the proxy) and 5 (RFC 1928, with no authentication
// or user name and password, RFC 1929). The message encoders and reply
// decoders are separate functions so that each can be checked on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/u_proxy_io.h"

namespace korvel::client {

// ---- SOCKS 4 and 4A ----------------------------------------------------------

// CONNECT to ip:port. A non-empty name makes it a 4A request: the address
// is then 0.0.0.1 and the proxy resolves the name. Neither user nor name
// may hold a zero byte.
std::string EncodeSocks4Connect(const std::array<uint8_t, 4>& ip, uint16_t port, std::string_view user,
                                std::string_view name = {});
// The 8-byte reply; kind is "SOCKS 4" or "SOCKS 4A" for the texts.
TProxyResult DecodeSocks4Reply(std::string_view reply, const char* kind);

// ---- SOCKS 5 -----------------------------------------------------------------

inline constexpr uint8_t kSocks5NoAuth = 0x00;
inline constexpr uint8_t kSocks5Password = 0x02;

// The method offer: no authentication, and user name and password as well
// when offer_password.
std::string EncodeSocks5Greeting(bool offer_password);
// The 2-byte method choice; method receives the chosen method.
TProxyResult DecodeSocks5Choice(std::string_view reply, bool offered_password, uint8_t& method);
// The RFC 1929 request; std::nullopt when user is empty or either text is
// longer than 255 bytes.
std::optional<std::string> EncodeSocks5Password(std::string_view user, std::string_view pass);
TProxyResult DecodeSocks5PasswordReply(std::string_view reply);
// CONNECT: an IPv4 or IPv6 literal goes as an address, anything else as a
// domain name of at most 255 bytes (std::nullopt when longer or empty).
std::optional<std::string> EncodeSocks5Connect(std::string_view host, uint16_t port);
// The first two bytes of the reply: version and reply code.
TProxyResult DecodeSocks5Status(std::string_view reply);
// Bytes 3 to 5 (reserved, address type, first address byte): how many
// bytes of the bound address and port are still to come.
TProxyResult DecodeSocks5AddressStart(std::string_view bytes, size_t& rest);

// ---- Whole handshakes on a connected socket -----------------------------------

// SOCKS 4 (name_at_proxy false) or 4A (true); user goes as the user id.
TProxyResult Socks4Handshake(TProxyIo& io, const std::string& host, uint16_t port, const std::string& user,
                             bool name_at_proxy);
// SOCKS 5; user name and password are offered when either is not empty.
TProxyResult Socks5Handshake(TProxyIo& io, const std::string& host, uint16_t port, const std::string& user,
                             const std::string& pass);

}  // namespace korvel::client
