// The client side's socket: a TCP connection to a messaging server, plain or
// TLS, used blocking with a deadline on every wait. One thread drives it.
//
// It knows nothing of BEX; TTarvoClient frames on top of it. Name
// resolution goes through getaddrinfo and every address is tried in turn.
// Through a proxy (HTTP CONNECT, SOCKS 4, 4A or 5) the addresses tried are
// the proxy's, the tunnel is opened before the connect returns, and TLS
// runs inside the tunnel.
//
// TLS writes go through OpenSSL's socket BIO, which does not ask for
// MSG_NOSIGNAL: a program that may write to a closed TLS connection must
// ignore SIGPIPE (plain writes never raise it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/u_proxy_io.h"  // the kProxyErr* codes of LastErrorCode()
#include "client/u_proxy_settings.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace korvel::client {

using TMillis = std::chrono::milliseconds;
using TDeadline = std::chrono::steady_clock::time_point;

inline TDeadline DeadlineIn(TMillis timeout) { return std::chrono::steady_clock::now() + timeout; }

struct TSocketOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 7023;
  bool tls = false;
  // Verify the server's certificate chain and that it names host. Off only
  // on request: a self-signed test certificate is better trusted with ca_file.
  bool tls_verify = true;
  std::string ca_file;     // PEM certificates trusted besides the system's
  std::string source;      // numeric local address to bind first; "" = any
  TMillis timeout{10000};  // covers resolution, the TCP connect, the proxy and the handshake

  // The proxy to go through, read by PrepareProxy (u_proxy_settings.h):
  // type 0 none, 1 and 2 HTTP tunnel, 3 SOCKS 4, 4 SOCKS 4A, 5 SOCKS 5. An
  // empty host or a port that is not a non-zero number means no proxy.
  uint8_t proxy_type = 0;
  std::string proxy_host;
  std::string proxy_port;  // decimal text, as settings files keep it
  std::string proxy_user;
  std::string proxy_pass;  // never printed or logged

  void SetProxyPort(uint16_t p) { proxy_port = std::to_string(p); }
};

// Error codes beside LastError(). 0 to 2 are the connection layer's own;
// system errors are kSockErrSystem + errno; proxy failures are the
// kProxyErr* codes of u_proxy_io.h (20001 and up).
inline constexpr int kSockErrNone = -1;
inline constexpr int kSockErrNoHost = 0;        // "Set remote host address"
inline constexpr int kSockErrNoPort = 1;        // "Set remote port"
inline constexpr int kSockErrFailed = 2;        // "Connection failed": writing without a connection
inline constexpr int kSockErrResolve = 3;       // the name could not be resolved
inline constexpr int kSockErrTls = 4;           // TLS set-up, handshake or certificate
inline constexpr int kSockErrTimeout = 5;       // no connection within the time
inline constexpr int kSockErrSystem = 10000;

enum class TIoStatus : uint8_t {
  kOk,
  kTimeout,
  kClosed,  // the peer closed the connection in order
  kError,   // a socket or TLS error; LastError() says which
};

class TTarvoSocket {
 public:
  TTarvoSocket() = default;
  ~TTarvoSocket();
  TTarvoSocket(const TTarvoSocket&) = delete;
  TTarvoSocket& operator=(const TTarvoSocket&) = delete;

  // Closes any earlier connection first. False with LastError() set when no
  // address of the host could be reached within the time.
  bool Connect(const TSocketOptions& options);
  // Shuts the sending direction, then closes; nothing happens when closed.
  void Disconnect();
  bool Connected() const { return fd_ >= 0; }
  // The descriptor to poll for reading (-1 when closed). Data may also wait
  // inside TLS already decrypted: check HasBufferedInput() before polling.
  int Fd() const { return fd_; }
  bool HasBufferedInput() const;

  // Writes all bytes before the deadline.
  TIoStatus WriteAll(std::string_view bytes, TDeadline deadline);
  // Waits until bytes arrive or the deadline passes, then appends everything
  // that can be read without waiting more to out.
  TIoStatus ReadSome(std::string& out, TDeadline deadline);

  const std::string& LastError() const { return last_error_; }
  // The code of the last error (kSockErr*, kProxyErr*); kSockErrNone when
  // the last call succeeded or failed without an error (a time-out or an
  // orderly close on reading).
  int LastErrorCode() const { return last_code_; }
  // "host:port" of the connected server, for messages.
  const std::string& PeerText() const { return peer_text_; }

 private:
  // Resolves host and tries its addresses until one connects; what names
  // the peer in errors.
  bool ConnectHost(const std::string& host, uint16_t port, const TSocketOptions& o, TDeadline deadline,
                   const std::string& what);
  bool ConnectAddress(const void* addr, unsigned addr_len, int family, const TSocketOptions& o, TDeadline deadline,
                      const std::string& what);
  bool ConnectThroughProxy(const TSocketOptions& o, const TProxyPlan& plan, const std::string& host,
                           TDeadline deadline);
  bool TlsHandshake(const TSocketOptions& o, const std::string& host, TDeadline deadline);
  // Waits for the descriptor; false on time-out.
  bool WaitFd(short events, TDeadline deadline);
  TIoStatus Fail(std::string text, int code);
  bool Refuse(std::string text, int code);  // Fail for the bool-returning steps

  int fd_ = -1;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string last_error_;
  int last_code_ = kSockErrNone;
  std::string peer_text_;
};

}  // namespace korvel::client
