// The byte exchange of a proxy handshake: exact reads and whole writes on
// the connected socket to the proxy, each bounded by the connect deadline.
// Reads never take a byte past what was asked for, so nothing the server
// sends right after the tunnel opens is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::client {

// Error codes of proxy failures, beside the socket's own (u_sock_tarvo.h).
inline constexpr int kProxyErrProtocol = 20001;  // a reply the protocol does not allow
inline constexpr int kProxyErrRefused = 20002;   // the proxy would not open the tunnel
inline constexpr int kProxyErrAuth = 20003;      // authentication missing, refused or unsupported
inline constexpr int kProxyErrTimeout = 20004;   // no complete reply before the deadline
inline constexpr int kProxyErrClosed = 20005;    // the proxy closed in the middle of the handshake
inline constexpr int kProxyErrAddress = 20006;   // the destination cannot be expressed (SOCKS 4)
inline constexpr int kProxyErrIo = 20007;        // a socket error while talking to the proxy

struct TProxyResult {
  bool ok = true;
  int code = 0;
  std::string text;
  // HTTP only: the proxy asked for Basic authentication and credentials
  // are at hand; connect again and send them.
  bool retry_with_basic = false;

  static TProxyResult Fail(int code, std::string text) { return TProxyResult{false, code, std::move(text), false}; }
};

class TProxyIo {
 public:
  using TDeadline = std::chrono::steady_clock::time_point;

  // The descriptor stays the caller's. what names the proxy in errors.
  TProxyIo(int fd, TDeadline deadline, std::string what) : fd_(fd), deadline_(deadline), what_(std::move(what)) {}

  bool Write(std::string_view bytes);
  // Appends exactly n bytes to out.
  bool ReadExact(size_t n, std::string& out);
  // Appends bytes to out up to and including the first "\r\n\r\n"; fails
  // when max bytes came without it.
  bool ReadHead(std::string& out, size_t max);

  // Why the last call failed.
  const TProxyResult& Failure() const { return failure_; }
  const std::string& What() const { return what_; }

 private:
  bool Wait(short events);
  bool Fail(int code, std::string text);

  int fd_;
  TDeadline deadline_;
  std::string what_;
  TProxyResult failure_;
};

}  // namespace korvel::client
