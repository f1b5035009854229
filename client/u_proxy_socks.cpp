/*
 * Builds and reads the bytes of SOCKS 4, 4A and 5 handshakes and runs them over a TProxyIo on a
 * socket already connected to the proxy. Each Socks*Handshake encodes its requests before sending
 * anything, so bad input fails with the socket untouched. It then alternates io.Write and
 * io.ReadExact, with one decoder per reply. A failed read or write ends the handshake with
 * whatever io.Failure reports. Decoders return a TProxyResult whose code sorts failures into
 * protocol, refusal, authentication and address errors.
 */
#include "client/u_proxy_socks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace korvel::client {

namespace {

// Formats a method byte for messages: 0x80 gives "0x80" and 5 gives "0x05".
std::string Hex2(uint8_t b) {
  static const char* digits = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// Writes the port big-endian, as SOCKS requires: 1080 (0x0438) becomes the bytes 0x04, 0x38.
void PutPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

// Reads the byte as unsigned, so values above 127 compare and print as 0 to 255.
uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Texts for the SOCKS 4 reply codes other than 90, which means granted.
const char* Socks4CodeText(uint8_t code) {
  switch (code) {
    case 91:
      return "request rejected or failed";
    case 92:
      return "the proxy could not reach an identd on this host";
    case 93:
      return "the identd did not confirm the user id";
    default:
      return "unknown reply code";
  }
}

// Texts for the SOCKS 5 reply codes 1 to 8; code 0 is success and is handled by the caller.
const char* Socks5CodeText(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by the proxy's rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused by the destination";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// The IPv4 address of host, a literal or the first one the resolver gives.
bool ResolveIpv4(const std::string& host, std::array<uint8_t, 4>& ip, std::string& error) {
  in_addr a{};
  // A literal address skips the resolver. Otherwise only IPv4 results are requested, because a
  // SOCKS 4 request has room for nothing else.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      // The resolver's own text is added only for errors other than "no such name" or "no data",
      // since the main text already says that.
      error = "SOCKS 4 needs an IPv4 address and " + host + " has none" +
              (rc != 0 && rc != EAI_NONAME && rc != EAI_NODATA ? std::string(" (") + gai_strerror(rc) + ")" : "");
      if (found != nullptr) freeaddrinfo(found);
      return false;
    }
    // Only the first result is used; the AF_INET hint makes ai_addr a sockaddr_in.
    a = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  std::memcpy(ip.data(), &a.s_addr, 4);  // already in network order
  return true;
}

TProxyResult IoFailure(const TProxyIo& io) { return io.Failure(); }

}  // namespace

// ---- SOCKS 4 and 4A ----------------------------------------------------------

std::string EncodeSocks4Connect(const std::array<uint8_t, 4>& ip, uint16_t port, std::string_view user,
                                std::string_view name) {
  std::string out;
  // Version 4 and command 1 (CONNECT), then the port and address, then the user id ended by a zero
  // byte.
  out += '\x04';
  out += '\x01';
  PutPort(out, port);
  if (name.empty()) {
    out.append(reinterpret_cast<const char*>(ip.data()), 4);
  } else {
    out.append("\0\0\0\x01", 4);
  }
  out += user;
  out += '\0';
  if (!name.empty()) {
    out += name;
    out += '\0';
  }
  return out;
}

TProxyResult DecodeSocks4Reply(std::string_view reply, const char* kind) {
  const std::string who = std::string("the ") + kind + " proxy";
  // The reply is version, code, a 2-byte port and a 4-byte address; only the first two bytes are
  // checked.
  if (reply.size() != 8) return TProxyResult::Fail(kProxyErrProtocol, who + " sent a reply of the wrong size");
  if (Byte(reply, 0) != 0) {
    return TProxyResult::Fail(kProxyErrProtocol,
                              who + " answered with reply version " + std::to_string(Byte(reply, 0)) + ", not 0");
  }
  const uint8_t code = Byte(reply, 1);
  // Code 90 means granted; an empty TProxyResult is success.
  if (code == 90) return {};
  return TProxyResult::Fail(kProxyErrRefused, who + " refused the connection (reply code " + std::to_string(code) +
                                                  ": " + Socks4CodeText(code) + ")");
}

TProxyResult Socks4Handshake(TProxyIo& io, const std::string& host, uint16_t port, const std::string& user,
                             bool name_at_proxy) {
  const char* kind = name_at_proxy ? "SOCKS 4A" : "SOCKS 4";
  // Zero bytes end fields in the request, so one inside user or host would shift what the proxy
  // reads.
  if (user.find('\0') != std::string::npos || host.find('\0') != std::string::npos) {
    return TProxyResult::Fail(kProxyErrAddress, std::string("a ") + kind + " request cannot carry a zero byte");
  }
  std::array<uint8_t, 4> ip{};
  in_addr literal{};
  const bool is_ipv4 = inet_pton(AF_INET, host.c_str(), &literal) == 1;
  std::string request;
  if (name_at_proxy && !is_ipv4) {
    request = EncodeSocks4Connect(ip, port, user, host);
  } else {
    std::string error;
    if (!ResolveIpv4(host, ip, error)) return TProxyResult::Fail(kProxyErrAddress, error);
    request = EncodeSocks4Connect(ip, port, user);
  }
  std::string reply;
  // The SOCKS 4 reply always has 8 bytes, so exactly that many are read.
  if (!io.Write(request) || !io.ReadExact(8, reply)) return IoFailure(io);
  return DecodeSocks4Reply(reply, kind);
}

// ---- SOCKS 5 -----------------------------------------------------------------

std::string EncodeSocks5Greeting(bool offer_password) {
  // Version 5, then the number of methods, then the methods: 0x00 alone, or 0x00 and 0x02.
  if (offer_password) return std::string("\x05\x02\x00\x02", 4);
  return std::string("\x05\x01\x00", 3);
}

TProxyResult DecodeSocks5Choice(std::string_view reply, bool offered_password, uint8_t& method) {
  if (reply.size() != 2) return TProxyResult::Fail(kProxyErrProtocol, "the SOCKS 5 proxy sent a method reply of the wrong size");
  if (Byte(reply, 0) != 5) {
    return TProxyResult::Fail(kProxyErrProtocol, "the SOCKS 5 proxy answered with version " +
                                                     std::to_string(Byte(reply, 0)) + ", not 5");
  }
  method = Byte(reply, 1);
  // No authentication is always acceptable; user name and password only when they were offered.
  if (method == kSocks5NoAuth || (offered_password && method == kSocks5Password)) return {};
  // 0xFF means no offered method is acceptable. The text depends on whether credentials were
  // offered, so a user who gave none is told to give them.
  if (method == 0xFF) {
    return TProxyResult::Fail(kProxyErrAuth, offered_password
                                                 ? "the SOCKS 5 proxy accepts none of the offered authentication methods"
                                                 : "the SOCKS 5 proxy wants authentication; give a proxy user and password");
  }
  return TProxyResult::Fail(kProxyErrProtocol,
                            "the SOCKS 5 proxy chose authentication method " + Hex2(method) + ", which was not offered");
}

std::optional<std::string> EncodeSocks5Password(std::string_view user, std::string_view pass) {
  // Each length travels in one byte, so 255 is the limit, and an empty user name cannot be sent.
  if (user.empty() || user.size() > 255 || pass.size() > 255) return std::nullopt;
  std::string out;
  // Sub-negotiation version 1, then the user and password, each with a length byte. For example
  // "bob" and "pw" give 01 03 b o b 02 p w.
  out += '\x01';
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(pass.size());
  out += pass;
  return out;
}

TProxyResult DecodeSocks5PasswordReply(std::string_view reply) {
  if (reply.size() != 2) return TProxyResult::Fail(kProxyErrProtocol, "the SOCKS 5 proxy sent an authentication reply of the wrong size");
  if (Byte(reply, 0) != 1) {
    return TProxyResult::Fail(kProxyErrProtocol, "the SOCKS 5 proxy answered the authentication with version " +
                                                     std::to_string(Byte(reply, 0)) + ", not 1");
  }
  if (Byte(reply, 1) != 0) {
    return TProxyResult::Fail(kProxyErrAuth, "the SOCKS 5 proxy refused the user name and password (status " +
                                                 std::to_string(Byte(reply, 1)) + ")");
  }
  return {};
}

std::optional<std::string> EncodeSocks5Connect(std::string_view host, uint16_t port) {
  // Version 5, command 1 (CONNECT), reserved 0, then the address type.
  std::string out("\x05\x01\x00", 3);
  const std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  // inet_pton leaves the address in network order, which is what goes on the wire.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    out += '\x01';
    out.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    out += '\x04';
    out.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    // A name goes as type 3 with a one-byte length: "example.org" becomes 03 0b followed by its 11
    // bytes.
    if (host.empty() || host.size() > 255) return std::nullopt;
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  PutPort(out, port);
  return out;
}

TProxyResult DecodeSocks5Status(std::string_view reply) {
  if (reply.size() != 2) return TProxyResult::Fail(kProxyErrProtocol, "the SOCKS 5 proxy sent a reply of the wrong size");
  if (Byte(reply, 0) != 5) {
    return TProxyResult::Fail(kProxyErrProtocol, "the SOCKS 5 proxy answered the request with version " +
                                                     std::to_string(Byte(reply, 0)) + ", not 5");
  }
  const uint8_t code = Byte(reply, 1);
  if (code == 0) return {};
  return TProxyResult::Fail(kProxyErrRefused, "the SOCKS 5 proxy refused the connection (reply code " +
                                                  std::to_string(code) + ": " + Socks5CodeText(code) + ")");
}

TProxyResult DecodeSocks5AddressStart(std::string_view bytes, size_t& rest) {
  if (bytes.size() != 3) return TProxyResult::Fail(kProxyErrProtocol, "the SOCKS 5 proxy sent a reply of the wrong size");
  // bytes holds the reserved byte, the address type and the first address byte. rest counts the
  // address bytes after that first one, plus the 2-byte port. IPv4 gives 3 + 2 = 5 and IPv6 gives
  // 15 + 2 = 17. For a name, byte 2 is its length, so a length of 11 gives 11 + 2 = 13.
  switch (Byte(bytes, 1)) {
    case 1:
      rest = 3 + 2;
      return {};
    case 4:
      rest = 15 + 2;
      return {};
    case 3:
      rest = static_cast<size_t>(Byte(bytes, 2)) + 2;
      return {};
    default:
      return TProxyResult::Fail(kProxyErrProtocol,
                                "the SOCKS 5 proxy replied with address type " + std::to_string(Byte(bytes, 1)));
  }
}

TProxyResult Socks5Handshake(TProxyIo& io, const std::string& host, uint16_t port, const std::string& user,
                             const std::string& pass) {
  // Either credential turns on user/password authentication, so a missing user name is reported as
  // an error instead of the proxy being tried without one.
  const bool with_password = !user.empty() || !pass.empty();
  std::optional<std::string> login;
  if (with_password) {
    login = EncodeSocks5Password(user, pass);
    // Both the login and the CONNECT request are encoded before anything is written. Bad
    // credentials or an overlong name therefore fail without touching the socket.
    if (!login) {
      return TProxyResult::Fail(kProxyErrAuth, "SOCKS 5 needs a proxy user name, and user name and password of at most 255 bytes each");
    }
  }
  const auto request = EncodeSocks5Connect(host, port);
  if (!request) return TProxyResult::Fail(kProxyErrAddress, "the server's name is too long for SOCKS 5");

  std::string reply;
  if (!io.Write(EncodeSocks5Greeting(with_password)) || !io.ReadExact(2, reply)) return IoFailure(io);
  uint8_t method = 0;
  if (TProxyResult r = DecodeSocks5Choice(reply, with_password, method); !r.ok) return r;
  // DecodeSocks5Choice accepts 0x02 only when it was offered, and in that case login holds a
  // value.
  if (method == kSocks5Password) {
    reply.clear();
    if (!io.Write(*login) || !io.ReadExact(2, reply)) return IoFailure(io);
    if (TProxyResult r = DecodeSocks5PasswordReply(reply); !r.ok) return r;
  }
  // Each decoder checks for an exact size, so reply is emptied before the next read.
  reply.clear();
  if (!io.Write(*request) || !io.ReadExact(2, reply)) return IoFailure(io);
  if (TProxyResult r = DecodeSocks5Status(reply); !r.ok) return r;
  reply.clear();
  size_t rest = 0;
  // The rest of the reply has a variable length. Three bytes are read first to learn it, then the
  // remainder is drained so the socket starts at the server's own bytes.
  if (!io.ReadExact(3, reply)) return IoFailure(io);
  if (TProxyResult r = DecodeSocks5AddressStart(reply, rest); !r.ok) return r;
  reply.clear();
  if (!io.ReadExact(rest, reply)) return IoFailure(io);  // the bound address is of no use here
  return {};
}

}  // namespace korvel::client
