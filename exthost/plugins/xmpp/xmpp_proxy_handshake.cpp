/*
 * Builds and reads the bytes a proxy expects before it relays a TCP stream to the XMPP server.
 * ProxyFromInfo turns the host's numeric type, host and port into a TProxyTarget.
 * TProxyHandshake::Begin writes the first request and sets the stage. Each Feed call then consumes
 * what has arrived of the proxy's reply and appends any next request, until kDone or kFailed. An
 * incomplete reply is left in place with kMore, so the caller appends more bytes and calls Feed
 * again.
 */
#include "xmpp_proxy_handshake.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace krvxmpp {
namespace {

// An HTTP reply header still without its blank line past this size fails instead of buffering
// without end.
constexpr size_t kMaxHttpReply = 16 * 1024;

std::string Base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Network byte order, high byte first: 5222 (0x1466) becomes 0x14 0x66.
void PutPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

// SOCKS 4 carries only an IPv4 address, so the name is resolved here.
bool ResolveIpv4(const std::string& host, in_addr& addr) {
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

}  // namespace

std::optional<TProxyTarget> ProxyFromInfo(uint8_t type, const std::string& host, int32_t port,
                                          const std::string& user, const std::string& pass) {
  // A host of only blanks counts as empty, and the name is trimmed at the substr below. A port
  // outside 1..65535 or an unknown type gives nullopt.
  const size_t first = host.find_first_not_of(" \t");
  if (first == std::string::npos || port <= 0 || port > 0xFFFF) return std::nullopt;
  TProxyTarget t;
  switch (type) {
    case 1:
    case 2: t.kind = TProxyKind::kHttp; break;
    case 3: t.kind = TProxyKind::kSocks4; break;
    case 4: t.kind = TProxyKind::kSocks4a; break;
    case 5: t.kind = TProxyKind::kSocks5; break;
    default: return std::nullopt;
  }
  t.proxy_host = host.substr(first, host.find_last_not_of(" \t") - first + 1);
  t.proxy_port = static_cast<uint16_t>(port);
  t.user = user;
  t.pass = pass;
  return t;
}

std::string ProxyKindName(TProxyKind kind) {
  switch (kind) {
    case TProxyKind::kHttp: return "HTTP";
    case TProxyKind::kSocks4: return "SOCKS 4";
    case TProxyKind::kSocks4a: return "SOCKS 4A";
    case TProxyKind::kSocks5: return "SOCKS 5";
  }
  return "?";
}

TProxyHandshake::TStep TProxyHandshake::Fail(std::string text) {
  error_ = std::move(text);
  return TStep::kFailed;
}

TProxyHandshake::TStep TProxyHandshake::Begin(std::string& out) {
  // The name must fit the one-byte length that Socks5Connect sends; the same limit applies to
  // every kind.
  if (t_.host.empty() || t_.host.size() > 255) return Fail("the server name cannot be sent to the proxy");
  const bool credentials = !t_.user.empty() || !t_.pass.empty();
  switch (t_.kind) {
    case TProxyKind::kSocks5:
      // Version 5, then the offered methods: 0 (none), and also 2 (user/password) when either
      // credential is set.
      out += credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
      stage_ = TStage::kSocks5Method;
      return TStep::kMore;
    case TProxyKind::kSocks4:
    case TProxyKind::kSocks4a: {
      in_addr addr{};
      const bool by_name = t_.kind == TProxyKind::kSocks4a;
      if (by_name) {
        addr.s_addr = htonl(1);  // 0.0.0.x: the proxy resolves the name that follows
      } else if (!ResolveIpv4(t_.host, addr)) {
        return Fail("cannot resolve " + t_.host + " to an IPv4 address for SOCKS 4");
      }
      // CONNECT: version 4, command 1, port, the four address bytes already in network order, then
      // the user id ended by a zero. 4A appends the server name, also zero-ended.
      out += std::string("\x04\x01", 2);
      PutPort(out, t_.port);
      out.append(reinterpret_cast<const char*>(&addr.s_addr), 4);
      out += t_.user;
      out += '\0';
      if (by_name) {
        out += t_.host;
        out += '\0';
      }
      stage_ = TStage::kSocks4Reply;
      return TStep::kMore;
    }
    case TProxyKind::kHttp: {
      // A host containing ':' is an IPv6 literal and gets brackets, so "::1" with port 5222 gives
      // "[::1]:5222".
      const std::string where = (t_.host.find(':') != std::string::npos ? "[" + t_.host + "]" : t_.host) + ":" +
                                std::to_string(t_.port);
      out += "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
      if (credentials) out += "Proxy-Authorization: Basic " + Base64(t_.user + ":" + t_.pass) + "\r\n";
      out += "\r\n";
      stage_ = TStage::kHttpReply;
      return TStep::kMore;
    }
  }
  return Fail("unknown proxy type");
}

// The address type is 1 for an IPv4 literal, 4 for IPv6, or 3 with a length byte and the name.
std::string TProxyHandshake::Socks5Connect() const {
  std::string out("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, t_.host.c_str(), &v4) == 1) {
    out += '\x01';
    out.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, t_.host.c_str(), &v6) == 1) {
    out += '\x04';
    out.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    out += '\x03';  // the proxy resolves the name
    out += static_cast<char>(t_.host.size());
    out += t_.host;
  }
  PutPort(out, t_.port);
  return out;
}

TProxyHandshake::TStep TProxyHandshake::Feed(std::string& in, std::string& out) {
  // Loops because the method and login stages only queue a request and then break, so the next
  // stage runs on the bytes still in in. A stage returns kMore before erasing anything while its
  // reply is incomplete.
  for (;;) {
    switch (stage_) {
      // Also reached if Feed is called before Begin, since stage_ starts as kDone.
      case TStage::kDone:
        return TStep::kDone;
      case TStage::kSocks5Method: {
        if (in.size() < 2) return TStep::kMore;
        const auto version = static_cast<uint8_t>(in[0]), method = static_cast<uint8_t>(in[1]);
        in.erase(0, 2);
        if (version != 5) return Fail("SOCKS 5 greeting: not a SOCKS 5 reply");
        if (method == 0) {
          out += Socks5Connect();
          stage_ = TStage::kSocks5Connect;
        } else if (method == 2 && (!t_.user.empty() || !t_.pass.empty())) {
          if (t_.user.size() > 255 || t_.pass.size() > 255) return Fail("SOCKS 5 login: user or password too long");
          out += '\x01';
          out += static_cast<char>(t_.user.size());
          out += t_.user;
          out += static_cast<char>(t_.pass.size());
          out += t_.pass;
          stage_ = TStage::kSocks5Auth;
        } else {
          return Fail("SOCKS 5 greeting: the proxy accepts none of our authentication methods");
        }
        break;
      }
      case TStage::kSocks5Auth: {
        if (in.size() < 2) return TStep::kMore;
        const auto status = static_cast<uint8_t>(in[1]);
        in.erase(0, 2);
        if (status != 0) return Fail("SOCKS 5 login: user name or password refused");
        out += Socks5Connect();
        stage_ = TStage::kSocks5Connect;
        break;
      }
      case TStage::kSocks5Connect: {
        if (in.size() < 5) return TStep::kMore;
        const auto version = static_cast<uint8_t>(in[0]), reply = static_cast<uint8_t>(in[1]);
        if (version != 5) return Fail("SOCKS 5 connect: not a SOCKS 5 reply");
        if (reply != 0) return Fail("SOCKS 5 connect: refused by the proxy (code " + std::to_string(reply) + ")");
        size_t length = 0;
        // The reply is the 4-byte header, the address and a 2-byte port. An 11-byte name gives 5 +
        // 11 + 2 = 18. The five-byte check above makes in[4] readable.
        switch (static_cast<uint8_t>(in[3])) {
          case 1: length = 4 + 4 + 2; break;
          case 3: length = 5 + static_cast<uint8_t>(in[4]) + 2; break;
          case 4: length = 4 + 16 + 2; break;
          default: return Fail("SOCKS 5 connect: unknown address type in the reply");
        }
        if (in.size() < length) return TStep::kMore;
        in.erase(0, length);
        stage_ = TStage::kDone;
        return TStep::kDone;
      }
      case TStage::kSocks4Reply: {
        if (in.size() < 8) return TStep::kMore;
        const auto reply = static_cast<uint8_t>(in[1]);
        in.erase(0, 8);
        // 0x5A is the SOCKS 4 code for a granted request.
        if (reply != 0x5A) return Fail("SOCKS 4 connect: refused by the proxy (code " + std::to_string(reply) + ")");
        stage_ = TStage::kDone;
        return TStep::kDone;
      }
      case TStage::kHttpReply: {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (in.size() > kMaxHttpReply) return Fail("HTTP CONNECT: reply header too long");
          return TStep::kMore;
        }
        const std::string status = in.substr(0, in.find("\r\n"));
        in.erase(0, end + 4);
        // "HTTP/1.x 200 ..."
        const size_t space = status.find(' ');
        // Needs "HTTP/" at the start and "200" after the first space. "HTTP/1.1 200 Connection
        // established" passes; any other status fails, with the status line cut to 80 characters
        // in the error.
        if (status.rfind("HTTP/", 0) != 0 || space == std::string::npos || status.compare(space + 1, 3, "200") != 0)
          return Fail("HTTP CONNECT: refused by the proxy (" + status.substr(0, 80) + ")");
        stage_ = TStage::kDone;
        return TStep::kDone;
      }
    }
  }
}

}  // namespace krvxmpp
