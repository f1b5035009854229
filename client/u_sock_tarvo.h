// The client side's socket: a TCP connection to a messaging server, plain or
// TLS, used blocking with a deadline on every wait. One thread drives it.
//
// It knows nothing of BEX; TTarvoClient frames on top of it. Name
// resolution goes through getaddrinfo and every address is tried in turn.
// Proxies are not supported yet.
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
  TMillis timeout{10000};  // covers resolution, the TCP connect and the handshake
};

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
  // "host:port" of the connected server, for messages.
  const std::string& PeerText() const { return peer_text_; }

 private:
  bool ConnectAddress(const void* addr, unsigned addr_len, int family, const TSocketOptions& o, TDeadline deadline);
  bool TlsHandshake(const TSocketOptions& o, TDeadline deadline);
  // Waits for the descriptor; false on time-out.
  bool WaitFd(short events, TDeadline deadline);
  TIoStatus Fail(std::string text);
  bool Refuse(std::string text);  // Fail for the bool-returning steps

  int fd_ = -1;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string last_error_;
  std::string peer_text_;
};

}  // namespace korvel::client
