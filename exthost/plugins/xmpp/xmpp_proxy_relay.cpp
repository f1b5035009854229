#include "xmpp_proxy_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace krvxmpp {
namespace {

// Each direction holds at most this much; a slow side stops the other from reading.
constexpr size_t kBufferLimit = 64 * 1024;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string ErrnoText(int e) { return std::strerror(e); }

}  // namespace

TXmppProxyRelay::~TXmppProxyRelay() { CloseAll(); }

void TXmppProxyRelay::CloseAll() {
  CloseFd(listener_);
  CloseFd(client_);
  CloseFd(proxy_);
}

// Only the first error is kept, so the step that failed first is the one reported.
void TXmppProxyRelay::Fail(const std::string& step) {
  if (error_.empty()) error_ = step;
  closed_ = true;
  CloseAll();
}

bool TXmppProxyRelay::Open(const TProxyTarget& target, std::string& error) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  // Binding port 0 lets the system choose a free port, which getsockname reads back for port_. The
  // backlog of 1 matches the one client that Pump accepts.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    error = "local relay: cannot listen on 127.0.0.1 (" + ErrnoText(errno) + ")";
    CloseAll();
    return false;
  }
  port_ = ntohs(local.sin_port);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(target.proxy_port);
  const int rc = getaddrinfo(target.proxy_host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = "proxy: cannot resolve " + target.proxy_host + " (" + gai_strerror(rc) + ")";
    CloseAll();
    return false;
  }
  proxy_ = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only the first resolved address is tried. EINPROGRESS means the connect is under way, and
  // ProxyConnected finishes it.
  const bool started = proxy_ >= 0 && (connect(proxy_, res->ai_addr, res->ai_addrlen) == 0 || errno == EINPROGRESS);
  const int saved = errno;
  freeaddrinfo(res);
  if (!started) {
    error = "proxy: cannot connect to " + target.proxy_host + ":" + service + " (" + ErrnoText(saved) + ")";
    CloseAll();
    return false;
  }
  handshake_ = std::make_unique<TProxyHandshake>(target);
  if (handshake_->Begin(to_proxy_) == TProxyHandshake::TStep::kFailed) {
    error = handshake_->Error();
    CloseAll();
    return false;
  }
  return true;
}

bool TXmppProxyRelay::ProxyConnected() {
  if (proxy_connected_) return true;
  // A zero-timeout poll: writable means the connect has ended, and SO_ERROR tells success from
  // failure.
  pollfd p{proxy_, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(proxy_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    Fail("proxy: cannot connect (" + ErrnoText(err) + ")");
    return false;
  }
  proxy_connected_ = true;
  return true;
}

// True when recv would block or the buffer reached kBufferLimit; false on end of stream or an
// error.
bool TXmppProxyRelay::ReadInto(int fd, std::string& buffer) {
  char chunk[16 * 1024];
  while (buffer.size() < kBufferLimit) {
    const size_t room = std::min(sizeof chunk, kBufferLimit - buffer.size());
    const ssize_t n = recv(fd, chunk, room, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // closed or failed
  }
  return true;
}

// True when all is sent or the rest waits in buffer because the socket would block. MSG_NOSIGNAL
// keeps a closed peer from raising SIGPIPE.
bool TXmppProxyRelay::WriteFrom(int fd, std::string& buffer) {
  while (!buffer.empty()) {
    const ssize_t n = send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (n > 0) {
      buffer.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// dup2 makes fd the proxy socket itself. Bytes already read for the client would then be lost, so
// a non-empty to_client_ is refused.
bool TXmppProxyRelay::HandOver(int fd, std::string& error) {
  if (!tunnel_ || closed_ || proxy_ < 0) {
    error = "local relay: the tunnel is not up";
    return false;
  }
  if (!to_client_.empty()) {
    error = "proxy: unexpected data from the server before the stream";
    return false;
  }
  if (dup2(proxy_, fd) < 0) {
    error = "local relay: cannot hand over the tunnel (" + ErrnoText(errno) + ")";
    return false;
  }
  closed_ = true;
  CloseAll();
  return true;
}

void TXmppProxyRelay::Pump() {
  if (closed_) return;
  if (client_ < 0) {
    client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_ >= 0) CloseFd(listener_);  // one connection only
  }
  if (!ProxyConnected()) return;

  if (!tunnel_) {
    if (!WriteFrom(proxy_, to_proxy_)) return Fail("proxy: handshake send failed (" + ErrnoText(errno) + ")");
    const bool open = ReadInto(proxy_, from_proxy_);
    const auto step = handshake_->Feed(from_proxy_, to_proxy_);
    if (step == TProxyHandshake::TStep::kFailed) return Fail(handshake_->Error());
    if (step == TProxyHandshake::TStep::kMore) {
      if (!open) return Fail("proxy: closed the connection during the handshake");
      if (!WriteFrom(proxy_, to_proxy_)) return Fail("proxy: handshake send failed (" + ErrnoText(errno) + ")");
      // Bytes the client sends during the handshake wait in early_ and go to the proxy only once
      // the tunnel is up.
      if (client_ >= 0 && !ReadInto(client_, early_)) return Fail("local relay: client left before the tunnel was up");
      return;
    }
    tunnel_ = true;
    to_client_ = std::move(from_proxy_);  // anything the server sent right behind the proxy's reply
    to_proxy_ = std::move(early_);
  }
  if (client_ < 0) return;

  // A full buffer skips reading and counts that side as open, so a slow reader holds back the
  // other side.
  const bool client_open = to_proxy_.size() >= kBufferLimit || ReadInto(client_, to_proxy_);
  const bool proxy_open = to_client_.size() >= kBufferLimit || ReadInto(proxy_, to_client_);
  if (!WriteFrom(proxy_, to_proxy_) || !WriteFrom(client_, to_client_)) {
    closed_ = true;
    CloseAll();
    return;
  }
  if (!client_open || !proxy_open) {
    // Pass on what is still buffered, as far as the other side takes it now, then end both.
    closed_ = true;
    CloseAll();
  }
}

}  // namespace krvxmpp
