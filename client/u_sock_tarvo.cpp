/*
 * TTarvoSocket opens a TCP connection, directly or through a proxy tunnel, and optionally adds
 * TLS. After that it writes and reads with non-blocking calls bounded by deadlines. Connect uses
 * ConnectThroughProxy or ConnectHost, which tries each resolved address through ConnectAddress,
 * and then TlsHandshake when options ask for it. Every step shares fd_, ssl_ and one deadline.
 * Failures go through Fail or Refuse, which set last_error_ and last_code_. Disconnect runs at the
 * start of each Connect and in the destructor, and it keeps ssl_ctx_ for later connects.
 */
#include "client/u_sock_tarvo.h"

#include "client/u_proxy_tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::client {

namespace {

// The result is clamped at 0 so a passed deadline never becomes a negative timeout, which poll
// would treat as waiting forever.
int RemainingMs(TDeadline deadline) {
  const auto left = std::chrono::duration_cast<TMillis>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Takes the oldest queued error and clears the rest, so later texts do not show stale entries.
std::string OpenSslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Uses the same form as TRedirect::Where: "::1" with port 443 gives "[::1]:443".
std::string HostPortText(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Literal addresses get no SNI and are checked as IP addresses in the certificate.
bool IsNumericAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// The context is freed only here; Disconnect keeps it for reuse.
TTarvoSocket::~TTarvoSocket() {
  Disconnect();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

bool TTarvoSocket::Connect(const TSocketOptions& options) {
  // A socket object can be reconnected: the old connection is closed first and the error state
  // starts clean.
  Disconnect();
  last_error_.clear();
  last_code_ = kSockErrNone;
  const std::string host = TrimText(options.host);
  // peer_text_ is set before the checks so that every message, proxy messages included, names the
  // real target.
  peer_text_ = HostPortText(host, options.port);
  if (host.empty()) return Refuse("Set remote host address", kSockErrNoHost);
  if (options.port == 0) return Refuse("Set remote port", kSockErrNoPort);
  // One deadline covers connecting, any proxy handshake and TLS together.
  const TDeadline deadline = DeadlineIn(options.timeout);

  // A half-filled proxy setting yields an unused plan, which means a direct connect.
  const TProxyPlan plan = PrepareProxy(options.proxy_type, options.proxy_host, options.proxy_port,
                                       options.proxy_user, options.proxy_pass);
  const bool connected = plan.Used() ? ConnectThroughProxy(options, plan, host, deadline)
                                     : ConnectHost(host, options.port, options, deadline, peer_text_);
  if (!connected) return false;
  if (options.tls && !TlsHandshake(options, host, deadline)) {
    Disconnect();
    return false;
  }
  last_error_.clear();  // an address tried before may have failed
  last_code_ = kSockErrNone;
  return true;
}

bool TTarvoSocket::ConnectThroughProxy(const TSocketOptions& o, const TProxyPlan& plan, const std::string& host,
                                       TDeadline deadline) {
  const std::string what = std::string("the ") + ProxyKindText(plan.type) + " proxy " + HostPortText(plan.host, plan.port);
  // ProxyKindText returns "" for an unknown type, which marks it here.
  if (ProxyKindText(plan.type)[0] == '\0') {
    return Refuse("unknown proxy type " + std::to_string(plan.type), kProxyErrProtocol);
  }
  // A second round only when an HTTP proxy asked for Basic authentication:
  // it has usually closed the first connection after its 407.
  bool with_basic = false;
  for (int round = 0; round < 2; ++round) {
    // Each round opens a new connection to the proxy, and OpenProxyTunnel then asks the proxy for
    // host at the server's port.
    if (!ConnectHost(plan.host, plan.port, o, deadline, what)) return false;
    const TProxyResult r = OpenProxyTunnel(fd_, deadline, plan, host, o.port, with_basic);
    if (r.ok) return true;
    Disconnect();
    // Anything other than a first 407 that offers Basic ends the attempt. The proxy's text gets
    // the real target appended.
    if (!r.retry_with_basic || with_basic) return Refuse(r.text + " (reaching " + peer_text_ + ")", r.code);
    with_basic = true;
  }
  return Refuse("the HTTP proxy kept asking for authentication", kProxyErrAuth);
}

bool TTarvoSocket::ConnectHost(const std::string& host, uint16_t port, const TSocketOptions& o, TDeadline deadline,
                               const std::string& what) {
  addrinfo hints{};
  // Without a source address, ai_family stays 0 (AF_UNSPEC), so both IPv4 and IPv6 results are
  // tried.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (!o.source.empty()) {
    // The local address decides the family to connect with.
    in_addr a4;
    // Anything that is not an IPv4 literal is taken as IPv6; ConnectAddress then checks that it
    // really parses.
    hints.ai_family = inet_pton(AF_INET, o.source.c_str(), &a4) == 1 ? AF_INET : AF_INET6;
  }
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return Refuse("cannot resolve " + host + ": " + gai_strerror(rc), kSockErrResolve);
  bool connected = false;
  // Addresses are tried in resolver order until one connects. Each failure overwrites last_error_,
  // so the last failure's text is kept. All attempts share the deadline, so one slow address can
  // use it up.
  for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    connected = ConnectAddress(a->ai_addr, a->ai_addrlen, a->ai_family, o, deadline, what);
  }
  freeaddrinfo(found);
  return connected;
}

bool TTarvoSocket::ConnectAddress(const void* addr, unsigned addr_len, int family, const TSocketOptions& o,
                                  TDeadline deadline, const std::string& what) {
  // The socket is non-blocking, so connect returns EINPROGRESS and the wait is bounded by the
  // deadline through poll.
  fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Refuse(std::string("socket: ") + std::strerror(errno), kSockErrSystem + errno);
  // Requests are small and a person waits for each reply.
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!o.source.empty()) {
    sockaddr_storage local{};
    // local is zeroed, so its port is 0 and the system picks one.
    socklen_t local_len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
    if (family == AF_INET && inet_pton(AF_INET, o.source.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      local_len = sizeof *v4;
    } else if (family == AF_INET6 && inet_pton(AF_INET6, o.source.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      local_len = sizeof *v6;
    }
    // local_len stays 0 when the source address does not match this address's family.
    if (local_len == 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
      Fail("cannot use local address " + o.source, local_len == 0 ? kSockErrFailed : kSockErrSystem + errno);
      Disconnect();
      return false;
    }
  }
  if (connect(fd_, static_cast<const sockaddr*>(addr), addr_len) != 0) {
    if (errno != EINPROGRESS) {
      Fail("cannot connect to " + what + ": " + std::strerror(errno), kSockErrSystem + errno);
      Disconnect();
      return false;
    }
    // The socket becomes writable when the connect has finished, whether or not it succeeded;
    // SO_ERROR tells which.
    if (!WaitFd(POLLOUT, deadline)) {
      Fail("timed out connecting to " + what, kSockErrTimeout);
      Disconnect();
      return false;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
      const int e = err != 0 ? err : errno;
      Fail("cannot connect to " + what + ": " + std::strerror(e), kSockErrSystem + e);
      Disconnect();
      return false;
    }
  }
  return true;
}

bool TTarvoSocket::TlsHandshake(const TSocketOptions& o, const std::string& host, TDeadline deadline) {
  // The context is built once per object and kept across connects.
  if (ssl_ctx_ == nullptr) {
    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (ssl_ctx_ == nullptr) return Refuse(OpenSslErrorText(), kSockErrTls);
    SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
    // The server may close after its BYE without a TLS close notice; that
    // is an ordinary end of the connection here.
    SSL_CTX_set_options(ssl_ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Lets SSL_write be retried from a buffer at a different address; WriteAll retries with the
    // same remaining bytes.
    SSL_CTX_set_mode(ssl_ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  // Verification is set on each handshake because the options may differ between connects.
  SSL_CTX_set_verify(ssl_ctx_, o.tls_verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (o.tls_verify) {
    SSL_CTX_set_default_verify_paths(ssl_ctx_);
    if (!o.ca_file.empty() && SSL_CTX_load_verify_locations(ssl_ctx_, o.ca_file.c_str(), nullptr) != 1) {
      return Refuse("cannot read certificates from " + o.ca_file + ": " + OpenSslErrorText(), kSockErrTls);
    }
  }
  ssl_ = SSL_new(ssl_ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return Refuse(OpenSslErrorText(), kSockErrTls);
  const bool numeric = IsNumericAddress(host);
  // SNI carries only host names, never address literals.
  if (!numeric) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (o.tls_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // The certificate must match the host the caller gave, even when the connection runs through a
    // proxy.
    const int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) return Refuse("cannot check the certificate against " + host, kSockErrTls);
  }
  // The handshake is non-blocking: each WANT_READ or WANT_WRITE waits on the socket, then
  // SSL_connect resumes.
  for (;;) {
    const int r = SSL_connect(ssl_);
    if (r == 1) return true;
    const int err = SSL_get_error(ssl_, r);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      // A failed certificate check is reported as such, instead of as the generic error text
      // OpenSSL queued.
      const long verify = SSL_get_verify_result(ssl_);
      if (o.tls_verify && verify != X509_V_OK) {
        ERR_clear_error();
        return Refuse(std::string("TLS: the server's certificate is not trusted (") +
                      X509_verify_cert_error_string(verify) + ")", kSockErrTls);
      }
      return Refuse("TLS handshake with " + peer_text_ + " failed: " + OpenSslErrorText(), kSockErrTls);
    }
    if (!WaitFd(events, deadline)) return Refuse("timed out in the TLS handshake with " + peer_text_, kSockErrTls);
  }
}

void TTarvoSocket::Disconnect() {
  if (ssl_ != nullptr) {
    // A close notice is sent only when the handshake completed; the SSL object is freed either
    // way.
    if (fd_ >= 0 && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);  // one attempt; no waiting
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) {
    // Both handles are reset afterwards, so a second call does nothing.
    shutdown(fd_, SHUT_WR);
    close(fd_);
    fd_ = -1;
  }
}

// Decrypted bytes that OpenSSL holds do not show up in a poll on fd_, so callers must read them
// before waiting.
bool TTarvoSocket::HasBufferedInput() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

bool TTarvoSocket::WaitFd(short events, TDeadline deadline) {
  for (;;) {
    pollfd p{fd_, events, 0};
    // The remaining time is recomputed on each loop, so retrying after EINTR never extends the
    // deadline.
    const int r = poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;  // errors and hang-ups show up in the next read or write
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Fail and Refuse record the same error state; they differ only in what they return to their
// callers.
TIoStatus TTarvoSocket::Fail(std::string text, int code) {
  last_error_ = std::move(text);
  last_code_ = code;
  return TIoStatus::kError;
}

bool TTarvoSocket::Refuse(std::string text, int code) {
  last_error_ = std::move(text);
  last_code_ = code;
  return false;
}

TIoStatus TTarvoSocket::WriteAll(std::string_view bytes, TDeadline deadline) {
  // Writing without a connection records an error and still reports kClosed.
  if (fd_ < 0) {
    last_error_ = "Connection failed";
    last_code_ = kSockErrFailed;
    return TIoStatus::kClosed;
  }
  while (!bytes.empty()) {
    short wait_for = POLLOUT;
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      // TLS may need to read before it can write, so the wait is then for input.
      if (err == SSL_ERROR_WANT_READ) {
        wait_for = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return Fail("connection to " + peer_text_ + " failed while sending: " + OpenSslErrorText(), kSockErrTls);
      }
    } else {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the closed peer then shows up as
      // EPIPE in errno.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // A peer that went away gives kClosed without touching last_error_.
        if (errno == EPIPE || errno == ECONNRESET) return TIoStatus::kClosed;
        return Fail("connection to " + peer_text_ + " failed while sending: " + std::strerror(errno), kSockErrSystem + errno);
      }
    }
    // Only a would-block outcome reaches this line. A timeout returns kTimeout and leaves
    // last_error_ as it was.
    if (!WaitFd(wait_for, deadline)) return TIoStatus::kTimeout;
  }
  return TIoStatus::kOk;
}

TIoStatus TTarvoSocket::ReadSome(std::string& out, TDeadline deadline) {
  if (fd_ < 0) return TIoStatus::kClosed;
  // Data is appended to out and never replaces its contents.
  char buf[65536];
  size_t got = 0;
  short wait_for = POLLIN;
  // Bounded: each pass either takes bytes or ends the call; a peer that
  // keeps sending is read in chunks of at most 16 buffers per call.
  for (int pass = 0; pass < 16; ++pass) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      // A clean TLS close after some data still reports kOk, so that data is not lost.
      if (err == SSL_ERROR_ZERO_RETURN) return got > 0 ? TIoStatus::kOk : TIoStatus::kClosed;
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        wait_for = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      } else if (err == SSL_ERROR_SYSCALL && (errno == ECONNRESET || errno == 0)) {
        ERR_clear_error();
        return got > 0 ? TIoStatus::kOk : TIoStatus::kClosed;
      } else {
        if (got > 0) return TIoStatus::kOk;
        return Fail("connection to " + peer_text_ + " failed: " + OpenSslErrorText(), kSockErrTls);
      }
    } else {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        continue;
      }
      // A close after some data reports kOk; a later recv returns 0 again and then reports
      // kClosed.
      if (n == 0) return got > 0 ? TIoStatus::kOk : TIoStatus::kClosed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (got > 0) return TIoStatus::kOk;
        if (errno == ECONNRESET) return TIoStatus::kClosed;
        return Fail("connection to " + peer_text_ + " failed: " + std::strerror(errno), kSockErrSystem + errno);
      }
    }
    // Once something has arrived, the call returns instead of waiting. For example, 100 waiting
    // bytes give one read of 100, then would-block, then kOk.
    if (got > 0) return TIoStatus::kOk;
    // Waiting happens only while nothing has been read in this call.
    if (!WaitFd(wait_for, deadline)) return TIoStatus::kTimeout;
  }
  return TIoStatus::kOk;
}

}  // namespace korvel::client
