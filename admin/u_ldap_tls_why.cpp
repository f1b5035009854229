#include "admin/u_ldap_tls_why.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace korvel::adm {
namespace {

timeval Millis(int ms) {
  ms = std::max(ms, 1);
  return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Closes its descriptor on destruction; -1 means there is none.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) close(fd);
  }
};

// Tries each resolved address in turn until one connects within timeout_ms. The connect is
// non-blocking so that poll can bound it; the socket is then made blocking with send and receive
// time-outs, so later reads and the handshake cannot hang.
bool ConnectTcp(const TLdapUrl& url, int timeout_ms, TFd& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
    TFd fd;
    fd.fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd.fd < 0) continue;
    if (connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
      pollfd p{fd.fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (errno != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
          getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        continue;
      }
    }
    fcntl(fd.fd, F_SETFL, fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
    const timeval tv = Millis(timeout_ms);
    setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The swap hands the descriptor to out and leaves out's old value in the loop's TFd, which
    // closes it.
    std::swap(out.fd, fd.fd);
    ok = true;
  }
  freeaddrinfo(list);
  return ok;
}

// Returns false on end of stream, on an error or when the receive time-out fires.
bool ReadFully(int fd, unsigned char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The StartTLS extended request (message 1) and its answer, skipped whole.
bool StartTlsOnSocket(int fd) {
  static const char kOid[] = "1.3.6.1.4.1.1466.20037";
  std::string req = "\x30\x1d\x02\x01\x01\x77\x18\x80\x16";
  req += kOid;
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  // The answer's length follows BER rules. A second byte below 0x80 is the length itself (0x0c is
  // 12); otherwise its low bits count the length bytes that follow, at most 4, so 0x82 0x01 0x00
  // gives 256.
  unsigned char head[2];
  if (!ReadFully(fd, head, 2) || head[0] != 0x30) return false;
  size_t len = head[1];
  if (len & 0x80) {
    const size_t bytes = len & 0x7f;
    unsigned char more[4];
    if (bytes == 0 || bytes > 4 || !ReadFully(fd, more, bytes)) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | more[i];
  }
  // A body over 65536 bytes is refused. Otherwise the body is read and dropped, so the handshake
  // starts right after it.
  if (len > 65536) return false;
  std::string body(len, '\0');
  return ReadFully(fd, reinterpret_cast<unsigned char*>(body.data()), len);
}

}  // namespace

std::string TlsRefusal(const TLdapUrl& url, const TLdapOptions& o) {
  TFd fd;
  // Returns "" when the TCP connection or the StartTLS exchange fails.
  if (!ConnectTcp(url, o.network_timeout_ms, fd)) return {};
  if (!url.ldaps && !StartTlsOnSocket(fd.fd)) return {};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return {};
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // finish the handshake, then ask why
  if (!o.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), o.ca_file.c_str(), nullptr) != 1) {
      return "the CA file " + o.ca_file + " cannot be read";
    }
  } else {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return {};
  // in6_addr is large enough for either family. An IP literal is checked against the certificate's
  // IP addresses; a name is checked against its DNS names and also sent as SNI.
  in6_addr ip{};
  const bool numeric = inet_pton(AF_INET, url.host.c_str(), &ip) == 1 || inet_pton(AF_INET6, url.host.c_str(), &ip) == 1;
  if (numeric) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), url.host.c_str());
  } else {
    SSL_set1_host(ssl.get(), url.host.c_str());
    SSL_set_tlsext_host_name(ssl.get(), url.host.c_str());
  }
  SSL_set_fd(ssl.get(), fd.fd);
  ERR_clear_error();
  // A handshake that fails even without verification reports OpenSSL's first queued error;
  // ERR_clear_error above keeps older errors from being reported in its place.
  if (SSL_connect(ssl.get()) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::string("TLS handshake failed: ") + text;
  }
  // The verdict covers both the chain and the name set above. X509_V_OK returns ""; any other code
  // returns OpenSSL's text for it.
  const long verify = SSL_get_verify_result(ssl.get());
  SSL_shutdown(ssl.get());
  if (verify == X509_V_OK) return {};
  return X509_verify_cert_error_string(verify);
}

}  // namespace korvel::adm
