// The client side of a connection to the messaging server's client port:
// the framing core (TBexFramer with the client side's rules over a
// TTarvoSocket), requests awaited by their request id, a queue of the BEX
// nobody awaited (messages, presence, authorisation traffic), automatic
// answers to the server's pings, and hello, login and registration.
//
// It lives in namespace korvel::client because the server has a connection
// class of the same name in namespace korvel; with the namespace a program
// may link both libraries (a test driving server and client in one process)
// without two definitions of one class.
//
// Blocking with deadlines, single-threaded: every call that waits takes a
// time-out, and between calls nothing happens. A program that must watch
// other descriptors (a terminal, say) polls Fd() itself and calls Pump(0)
// when it is readable. Events are queued for PopEvent()/NextEvent(), or
// handed to the event handler instead when one is set.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/u_redirect.h"
#include "client/u_sock_tarvo.h"
#include "core/u_bex_framer.h"

namespace korvel::client {

// One received BEX with its own copy of the data.
struct TBex {
  uint32_t sequence = 0;
  uint16_t type = 0;
  uint16_t subtype = 0;
  uint32_t request_id = 0;
  std::string data;

  bool Is(uint16_t t, uint16_t s) const { return type == t && subtype == s; }
};

enum class TWait : uint8_t {
  kOk,
  kTimeout,
  kEnded,  // the connection is gone; End() says why
};

// Why the connection ended.
struct TEnd {
  bool ended = false;
  uint16_t bye_reason = 0;  // reason of the server's BYE; 0 when none came
  std::string text;         // readable cause
};

struct TLoginOutcome {
  enum class TStage : uint8_t { kConnection, kHello, kLogin, kDone };
  TStage stage = TStage::kConnection;  // where it stopped; kDone when logged in
  uint16_t code = 0;                   // error code of the hello or login reply
  std::string message;                 // readable cause when not logged in
  // The redirects followed, in order (a refused one last, when the hop
  // limit stopped the login); the connection is to the last one's node.
  std::vector<TRedirect> redirects;

  bool Ok() const { return stage == TStage::kDone; }
};

struct TRegisterOutcome {
  bool answered = false;  // a register reply came
  uint16_t code = 0;      // its result code (0: account created)
  std::string message;    // readable result, with the naming rules for code 3

  bool Ok() const { return answered && code == 0; }
};

// The client library's connection to a client port. Two other classes
// share the name: korvel::TTarvoClient, the server's object for an accepted
// client, and korvel::adm::TTarvoClient, the console's admin connection.
class TTarvoClient {
 public:
  using TMatch = std::function<bool(const TBex&)>;
  using TEventHandler = std::function<void(const TBex&)>;

  TTarvoClient() = default;
  TTarvoClient(const TTarvoClient&) = delete;
  TTarvoClient& operator=(const TTarvoClient&) = delete;

  // ---- Connection --------------------------------------------------------

  // A fresh connection: framing state, queues and request ids start over.
  // False with End().text set when it could not be made.
  bool Connect(const TSocketOptions& options);
  void Disconnect();
  bool Connected() const { return socket_.Connected() && !end_.ended; }
  const TEnd& End() const { return end_; }
  // For polling alongside other descriptors; -1 when closed.
  int Fd() const { return socket_.Fd(); }
  // Time allowed for one write (the connect time-out of the options).
  TMillis WriteTimeout() const { return write_timeout_; }

  // ---- Sending -------------------------------------------------------------

  // Sends with a new request id (counting from 1) and returns it; 0 when the
  // connection is gone.
  uint32_t Send(uint16_t type, uint16_t subtype, std::string_view data);
  bool SendWithId(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data);

  // ---- Receiving -----------------------------------------------------------

  // Waits for the first BEX that match accepts (none when match is empty:
  // then it waits for the end or the time); every other BEX received
  // meanwhile becomes an event. Server pings are answered and BYE ends the
  // connection on the way.
  TWait Await(const TMatch& match, TMillis timeout, TBex* out);
  TWait AwaitReply(uint32_t request_id, uint16_t type, uint16_t subtype, TMillis timeout, TBex* out);
  // A burst answering one request: the BEX that item accepts, up to the one
  // that end accepts (given back in end_bex when not null).
  TWait Collect(const TMatch& item, const TMatch& end, TMillis timeout, std::vector<TBex>* items,
                TBex* end_bex = nullptr);
  // A round trip through a ping: everything sent before has been handled by
  // the server when this returns kOk (requests without a reply included).
  // Only after login.
  TWait Sync(TMillis timeout);
  // Reads what arrives within the time-out and turns it into events; returns
  // as soon as something arrived. kOk also when nothing came.
  TWait Pump(TMillis timeout);

  // The oldest queued event.
  std::optional<TBex> PopEvent();
  // Waits for an event.
  TWait NextEvent(TMillis timeout, TBex* out);
  // From now on events go to the handler instead of the queue (queued ones
  // stay queued). The handler runs inside the waiting calls; it may send but
  // must not wait.
  void SetEventHandler(TEventHandler handler) { handler_ = std::move(handler); }

  // ---- Session -------------------------------------------------------------

  // Hello and login on a connected socket. With a key the proof is sent
  // (MD5 of PasswordHash(account, password) followed by the key text); when
  // the server asks for a domain login the password goes Base64-encoded.
  // Redirects are followed (at most kMaxRedirects) over a new connection
  // made with the options of the last Connect(): TLS, its checks and the
  // proxy stay as they were; a login redirect's cookie goes in the next
  // hello, which the server may answer with the login reply at once.
  TLoginOutcome Login(std::string_view account, std::string_view password, TMillis timeout);
  bool LoggedIn() const { return logged_in_ && Connected(); }
  // Largest data length the server accepts, from the login reply.
  uint32_t MaxDataLen() const { return max_data_len_; }

  // Registration hello and register on a connected socket. The server
  // closes the connection after its reply, whatever the result.
  TRegisterOutcome Register(std::string_view account, std::string_view password, std::string_view email,
                            std::string_view admin_key, TMillis timeout);

 private:
  // Takes one parsed BEX: pings and BYE are handled here (true: consumed).
  bool HandleControl(const TBex& bex);
  // One hello (with the cookie when not empty) and, when the server asks,
  // one login. kRedirected with `next` filled when the server sends the
  // account elsewhere.
  enum class TAttempt : uint8_t { kDone, kStopped, kRedirected };
  TAttempt LoginOnce(std::string_view account, std::string_view password, std::string_view cookie, TMillis timeout,
                     TLoginOutcome& r, TRedirect& next);
  void Deliver(TBex bex);
  // Reads once until the deadline; kOk when bytes came (and were parsed).
  TWait ReadMore(TDeadline deadline);
  bool WriteQueued();
  void Finish(std::string text, uint16_t bye_reason = 0);

  TTarvoSocket socket_;
  TSocketOptions options_;  // of the last Connect(), for following redirects
  TBexFramer framer_{kClientSideRules};
  TMillis write_timeout_{10000};
  std::deque<TBex> inbox_;   // parsed, not yet looked at
  std::deque<TBex> events_;  // looked at, awaited by nobody
  TEventHandler handler_;
  TEnd end_;
  uint32_t next_request_id_ = 1;
  bool logged_in_ = false;
  uint32_t max_data_len_ = 0;
};

}  // namespace korvel::client
