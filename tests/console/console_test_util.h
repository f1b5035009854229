// Helpers of the console tests: bounded waits that keep Qt's event loop
// running, and a scripted admin server on 127.0.0.1 that the test drives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "console/u_tarvo_proto.h"
#include "core/u_bex_framer.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/test_server.h"

namespace korvel::adm::test {

// Runs the event loop until pred holds or the time is up (10 s by default).
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for a while (for "nothing more happens" checks).
inline void Pump(int ms) {
  WaitUntil([] { return false; }, ms);
}

// The admin key a test server wrote at its first start.
inline QString AdminKeyOf(const TestServer& server) {
  return QString::fromStdString(TestServer::ReadFile(server.Path("adminkey.txt"))).trimmed();
}

// Logs the client in at the server's admin port on 127.0.0.1; false when
// it is not logged in within ms.
inline bool LogInToAdmin(TTarvoClient& client, const TestServer& server, int ms = 10000) {
  QSignalSpy logged_in(&client, &TTarvoClient::LoggedIn);
  TConnectOptions options;
  options.host = "127.0.0.1";
  options.port = QString::number(server.AdminPort());
  options.key = AdminKeyOf(server);
  client.Connect(options);
  return logged_in.wait(ms);
}

// One scripted server connection after another: accepts, reads the
// client's BEX, writes what the test says. Every wait pumps Qt's events so
// the client under test keeps running on the same thread.
class TFakeAdminServer {
 public:
  TFakeAdminServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TFakeAdminServer() {
    CloseClient();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  TFakeAdminServer(const TFakeAdminServer&) = delete;
  TFakeAdminServer& operator=(const TFakeAdminServer&) = delete;

  uint16_t Port() const { return port_; }
  // Stops reading on its side: the receive buffer is made small.
  void SetSmallReceiveBuffer() {
    const int size = 4096;
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  bool Accept(int ms = 10000) {
    CloseClient();
    return WaitUntil(
        [this] {
          pollfd p{listen_fd_, POLLIN, 0};
          if (poll(&p, 1, 0) <= 0) return false;
          fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          return fd_ >= 0;
        },
        ms);
  }
  // A connection is waiting to be accepted.
  bool Pending() const {
    pollfd p{listen_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // The next BEX from the client, or false on time-out or close.
  bool Receive(TBexView& out, std::string& data, int ms = 10000) {
    bool got = false;
    WaitUntil(
        [&] {
          if (TakeParsed(out, data)) return got = true;
          return !ReadMore();
        },
        ms);
    return got;
  }
  // The client closed the connection (bytes still arriving are dropped).
  bool WaitClosed(int ms = 10000) {
    return WaitUntil([this] { return !ReadMore(); }, ms) && closed_;
  }

  void Send(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) {
    std::string bex;
    AppendBex(bex, seq_++, type, subtype, request_id, data);
    SendRaw(bex);
  }
  void SendRaw(std::string_view bytes) {
    if (fd_ >= 0) (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void CloseClient() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = false;
    parsed_.clear();
    framer_.Reset();
    seq_ = 0;
  }

 private:
  // Reads what is there; false once the peer closed.
  bool ReadMore() {
    if (fd_ < 0) return false;
    char buf[65536];
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        framer_.Feed(std::string_view(buf, static_cast<size_t>(n)), [this](const TBexView& b) {
          parsed_.push_back({b.type, b.subtype, b.request_id, std::string(b.data)});
          return TBexOutcome::Continue();
        });
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
        return false;
      }
      break;
    }
    return true;
  }
  bool TakeParsed(TBexView& out, std::string& data) {
    if (parsed_.empty()) return false;
    out.type = parsed_.front().type;
    out.subtype = parsed_.front().subtype;
    out.request_id = parsed_.front().request_id;
    data = parsed_.front().data;
    out.data = data;
    parsed_.erase(parsed_.begin());
    return true;
  }

  struct TParsed {
    uint16_t type;
    uint16_t subtype;
    uint32_t request_id;
    std::string data;
  };
  int listen_fd_ = -1;
  int fd_ = -1;
  bool closed_ = false;
  uint16_t port_ = 0;
  uint32_t seq_ = 0;
  TBexFramer framer_{kClientSideRules};
  std::vector<TParsed> parsed_;
};

}  // namespace korvel::adm::test
