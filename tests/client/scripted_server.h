// A stand-in for the messaging server in the client side's tests: it
// listens on a free loopback port, frames what a client sends with the
// server's rules (so a wrong sequence number shows up), and answers through
// a handler the test writes. It serves the replies the real server may not
// serve yet, and unusual ones the real server never sends.
//
// The handler runs on the server's own thread for every BEX received; it
// answers with Send() and may drop the connection with Drop(). Connections
// are served one after another. Everything is bounded: the thread ends at
// destruction or after 60 seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/u_bex_framer.h"

namespace korvel::client_test {

struct TSeenBex {
  uint32_t sequence = 0;
  uint16_t type = 0;
  uint16_t subtype = 0;
  uint32_t request_id = 0;
  std::string data;
  bool Is(uint16_t t, uint16_t s) const { return type == t && subtype == s; }
};

class TScriptedServer {
 public:
  using THandler = std::function<void(TScriptedServer&, const TSeenBex&)>;

  explicit TScriptedServer(THandler handler);
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  uint16_t Port() const { return port_; }

  // ---- From the handler -----------------------------------------------------

  // Queues one BEX with the connection's next sequence number and writes it.
  void Send(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data = {});
  // Writes a BYE with the reason, then closes.
  void Bye(uint16_t reason);
  // Closes the current connection (after what was sent).
  void Drop();

  // Answers hello with a key, login with success (any proof) and ping with
  // pong; true when the BEX was one of these.
  bool ServeLogin(const TSeenBex& bex);
  // A node that is not the account's home: answers hello with a redirect to
  // host:port and closes. True when the BEX was a hello.
  bool RedirectHello(const TSeenBex& bex, std::string_view host, uint32_t port);
  // A node that checks the password and hands out a cookie: a key for hello,
  // then a login redirect to host:port with the cookie, and closes. True
  // when the BEX was a hello or a login.
  bool RedirectLogin(const TSeenBex& bex, std::string_view host, uint32_t port, std::string_view cookie);
  // The home of a login redirect: a hello that presents the cookie gets the
  // login reply at once, one with another cookie error 4. True when the BEX
  // was a hello with a cookie.
  bool AcceptCookie(const TSeenBex& bex, std::string_view cookie);

  // ---- From the test --------------------------------------------------------

  // Everything received so far, over all connections, in order.
  std::vector<TSeenBex> Received() const;
  // The connections the framing rules refused (a wrong sequence, say).
  int FramingFaults() const { return framing_faults_.load(); }

 private:
  void Run();
  void Serve(int fd);

  THandler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int conn_fd_ = -1;  // the connection being served (server thread only)
  uint32_t next_out_ = 0;
  bool drop_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> framing_faults_{0};
  mutable std::mutex mutex_;
  std::vector<TSeenBex> received_;
  std::thread thread_;
};

}  // namespace korvel::client_test
