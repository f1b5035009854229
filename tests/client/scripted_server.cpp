/*
 * Implements a scripted loopback server for client tests. The constructor binds a kernel-chosen
 * loopback port and starts one thread, which polls for connections and serves them one at a time.
 * Serve frames incoming bytes with kClientPortRules, records each BEX under the mutex and passes
 * it to the test's handler, which replies through Send and may end the connection with Drop.
 * conn_fd_, next_out_ and drop_ are reset by Serve and changed by the handler on that same thread.
 * Destruction sets stop_, which every poll loop checks at least every 100 ms, then joins the
 * thread.
 */
#include "tests/client/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::client_test {

namespace {

using TClock = std::chrono::steady_clock;
// Bounds both the accept loop and each connection, so the thread ends after a minute even if the
// test never destroys the server.
constexpr auto kLifetime = std::chrono::seconds(60);

// Repeats short sends and EINTR or EAGAIN until every byte is out or five seconds pass; any other
// send error gives false. MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in
// the test process.
bool WriteAll(int fd, std::string_view bytes) {
  const auto deadline = TClock::now() + std::chrono::seconds(5);
  while (!bytes.empty() && TClock::now() < deadline) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return bytes.empty();
}

}  // namespace

TScriptedServer::TScriptedServer(THandler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Any failing step leaves port_ at 0 and starts no thread, so the destructor has nothing to
  // join.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;  // Port() stays 0 and the test fails on it
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TScriptedServer::~TScriptedServer() {
  // stop_ is set before the join because Run and Serve leave their loops only on stop_ or their
  // deadlines; listen_fd_ is closed after the join so the thread never polls a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void TScriptedServer::Run() {
  const auto end = TClock::now() + kLifetime;
  while (!stop_ && TClock::now() < end) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Serve runs on this thread, so a second client waits in the listen backlog until the current
    // connection ends.
    Serve(fd);
    close(fd);
  }
}

void TScriptedServer::Serve(int fd) {
  conn_fd_ = fd;
  // Each connection starts its outgoing sequence at 0 with a fresh framer and clears a drop left
  // by the previous connection.
  next_out_ = 0;
  drop_ = false;
  TBexFramer framer(kClientPortRules);
  const auto end = TClock::now() + kLifetime;
  char buf[65536];
  while (!stop_ && !drop_ && TClock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const TBexOutcome out = framer.Feed(buf, static_cast<size_t>(n), [&](const TBexView& v) {
      TSeenBex bex{v.sequence, v.type, v.subtype, v.request_id, std::string(v.data)};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(bex);
      }
      handler_(*this, bex);
      // Close(0) after the handler dropped keeps the framer from handing later BEXes of the same
      // read to the handler.
      return drop_ ? TBexOutcome::Close(0) : TBexOutcome::Continue();
    });
    // A Close the handler did not ask for means the framing rules refused the input, so it counts
    // as a fault; a Close caused by a drop does not.
    if (out.IsClose() && !drop_) {
      ++framing_faults_;
      break;
    }
  }
  // Read until the client closes too, so that closing here sends no reset
  // that could destroy what the client has not read yet.
  shutdown(fd, SHUT_WR);
  const auto drain_end = TClock::now() + std::chrono::seconds(2);
  while (!stop_ && TClock::now() < drain_end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  // Back to -1 so a Send after the connection ended finds none and does nothing.
  conn_fd_ = -1;
}

void TScriptedServer::Send(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) {
  if (conn_fd_ < 0 || drop_) return;
  std::string bytes;
  // The sequence number is taken before the write, so it advances even when the write fails; a
  // failed write marks the connection dropped, later Sends are ignored and Serve stops reading.
  AppendBex(bytes, next_out_++, type, subtype, request_id, data);
  if (!WriteAll(conn_fd_, bytes)) drop_ = true;
}

void TScriptedServer::Bye(uint16_t reason) {
  Send(kBexCommon, kCommonBye, 0, MakeWtld(0x0001, WordToBytes(reason)));
  Drop();
}

void TScriptedServer::Drop() {
  // Only the write side is shut, so what was sent still reaches the client; Serve then leaves its
  // loop on drop_ and drains before closing.
  if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_WR);
  drop_ = true;
}

bool TScriptedServer::ServeLogin(const TSeenBex& bex) {
  if (bex.type != kBexCommon) return false;
  switch (bex.subtype) {
    case kCommonHello:
      Send(kBexCommon, kCommonHelloReply, bex.request_id, MakeWtld(0x0002, std::string(32, 'A')));
      return true;
    case kCommonLogin:
      Send(kBexCommon, kCommonLoginReply, bex.request_id, MakeWtld(0x0003, DWordToBytes(kMaxBexDataLen)));
      return true;
    case kCommonPing:
      Send(kBexCommon, kCommonPong, bex.request_id);
      return true;
    case kCommonPong:
      return true;
    default:
      return false;
  }
}

bool TScriptedServer::RedirectHello(const TSeenBex& bex, std::string_view host, uint32_t port) {
  if (!bex.Is(kBexCommon, kCommonHello)) return false;
  // Host and port go as two fields of the hello reply, and the connection is closed so the client
  // has to reach the named node.
  Send(kBexCommon, kCommonHelloReply, bex.request_id, MakeWtld(0x0003, host) + MakeWtld(0x0004, DWordToBytes(port)));
  Drop();
  return true;
}

bool TScriptedServer::RedirectLogin(const TSeenBex& bex, std::string_view host, uint32_t port,
                                    std::string_view cookie) {
  // A hello gets ServeLogin's key reply so the client goes on to log in; only the login is
  // redirected.
  if (bex.Is(kBexCommon, kCommonHello)) return ServeLogin(bex);
  if (!bex.Is(kBexCommon, kCommonLogin)) return false;
  Send(kBexCommon, kCommonLoginReply, bex.request_id,
       MakeWtld(0x0004, host) + MakeWtld(0x0005, DWordToBytes(port)) + MakeWtld(0x0006, cookie));
  Drop();
  return true;
}

bool TScriptedServer::AcceptCookie(const TSeenBex& bex, std::string_view cookie) {
  if (!bex.Is(kBexCommon, kCommonHello)) return false;
  const TWtldFields f(bex.data, TWtldWidth::kExact);
  if (!f.Has(0x0002)) return false;
  // A hello without field 0x0002 returns false and is left to the handler; a wrong cookie gets a
  // hello reply carrying WordToBytes(4) and the connection is closed.
  if (f.Raw(0x0002) != cookie) {
    Send(kBexCommon, kCommonHelloReply, bex.request_id, MakeWtld(0x0001, WordToBytes(4)));
    Drop();
    return true;
  }
  // A matching cookie skips the login step: the login reply answers the hello directly.
  Send(kBexCommon, kCommonLoginReply, bex.request_id, MakeWtld(0x0003, DWordToBytes(kMaxBexDataLen)));
  return true;
}

std::vector<TSeenBex> TScriptedServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, since the server thread may append while the test reads.
  return received_;
}

}  // namespace korvel::client_test
