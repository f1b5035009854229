// One client connection of the load tool and its protocol state machine:
// connect, hello, login (or registration hello and register), then logged in
// answering pings. A node that is not the account's home redirects the login
// (at hello, or after it with a cookie); the worker then connects to the
// named loopback address and the same login goes on there. The worker (load_worker.h) owns the socket and the event
// loop; this class only turns received BEX into queued BEX and outcomes, so
// the scenarios of later load tests reuse it unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/u_bex_framer.h"
#include "tools/load/load_ws.h"

namespace korvel {

// Settings every worker shares.
struct TLoadSettings {
  uint32_t server_ip = 0x7F000001;  // host byte order; always inside 127.0.0.0/8
  uint16_t port = 7023;
  uint32_t host_count = 20;         // login sources cycle over 127.0.0.1 .. 127.0.0.host_count
  uint32_t reg_per_address = 2;     // registrations per source address without an admin key
  std::string prefix = "load";
  std::string password = "LoadPass1";
  std::string email_domain = "korvel.test";
  std::string admin_key;            // privileged registration: no per-address limit
  uint32_t concurrency = 256;       // handshakes in flight per worker
  uint32_t op_timeout_ms = 15000;   // per handshake
  int64_t deadline_ns = 0;          // CLOCK_MONOTONIC end of the whole run
  // TLS on every connection (the port given is a TLS port); with resume,
  // a reconnecting connection offers the session of its previous one.
  bool tls = false;
  bool tls_resume = false;
  // The port given is the browser port: every connection upgrades to a
  // WebSocket first and then carries its BEX in binary messages.
  bool ws = false;
  // --ports: the nodes of one service; each account's first hop goes to one
  // of them in turn (redirects then take it home). Empty: port alone.
  std::vector<uint16_t> ports;

  // The port an account's login starts at.
  uint16_t FirstPort(uint32_t account) const {
    return ports.empty() ? port : ports[account % ports.size()];
  }
};

// The account of a connection, prepared once before the run.
struct TLoadAccount {
  std::string name;                 // prefix + six or more digits
  std::array<char, 16> hash{};      // PasswordHash(name, password)
};

std::string LoadAccountName(std::string_view prefix, uint32_t index);

// Where a redirect in a hello reply (at_login false) or in a login reply
// sends the login: a loopback IPv4 address and port (the tool connects
// nowhere else), and a login redirect's cookie. nullptr when it can be
// followed, otherwise the cause ("redirect_unusable", "redirect_not_loopback").
const char* ReadLoadRedirect(std::string_view data, bool at_login, uint32_t& ip, uint16_t& port, std::string& cookie);

// Why a connection did not reach its goal, or why a held one was lost.
struct TLoadCause {
  const char* what = "";
  int64_t code = -1;          // an error code or reason where there is one
  bool hex = false;           // code is a family and subtype, shown as 8 hex digits
  const char* step = nullptr; // the handshake step it happened in, where that matters
  std::string Text() const;
};

enum class TLoadStep : uint8_t {
  kIdle,          // no socket
  kConnecting,
  kTlsHandshake,
  kWsUpgrade,     // the upgrade request is out, the server's 101 awaited
  kHelloSent,
  kLoginSent,
  kLoggedIn,
  kRegHelloSent,
  kRegisterSent,
  kRegistered,    // the account exists (created or already there); the server closes next
};

// "connect", "tls", "ws_upgrade", "hello", "login", "logged_in", "reg_hello", "register", "registered".
const char* LoadStepName(TLoadStep step);

// What a step of the state machine means for the worker's counters.
enum class TLoadEvent : uint8_t {
  kNone,        // keep going
  kLoggedIn,    // login succeeded
  kRegistered,  // the register reply said created or exists; wait for the close
  kDone,        // the server closed after the register reply: the registration is complete
  kFailed,      // the handshake failed (cause set); close the socket
  kLost,        // a logged-in connection was closed or said BYE (cause set); close the socket
  kOther,       // a logged-in BEX the state machine does not handle: the scenario's
  kRedirect,    // the login goes on at redirect_ip:redirect_port; close and connect there
};

class TLoadConnection {
 public:
  TLoadConnection() = default;
  ~TLoadConnection();
  TLoadConnection(const TLoadConnection&) = delete;
  TLoadConnection& operator=(const TLoadConnection&) = delete;

  // A fresh connection attempt for the account; the socket is the worker's.
  void Begin(uint32_t account, bool registration);
  // TCP is up: queues the first hello.
  void OnConnected(const TLoadAccount& account);
  // A BEX from the server. May queue BEX (take them with framer.TakeWrite()).
  TLoadEvent OnBex(const TBexView& bex, const TLoadAccount& account, const TLoadSettings& settings);
  // The server closed the connection (or the socket failed).
  TLoadEvent OnClosed();
  // The socket is gone: ready for the next Begin(). A TLS session to
  // resume is kept.
  void Reset();
  // Keeps the session of the TLS connection for the next one.
  void KeepSession();

  bool InHandshake() const { return step != TLoadStep::kIdle && step != TLoadStep::kLoggedIn; }

  int fd = -1;
  uint32_t generation = 0;  // tells events of an old socket from those of the new one
  uint32_t account = 0;     // index in the worker's accounts
  TLoadStep step = TLoadStep::kIdle;
  bool registration = false;         // the goal is a new account, not a login
  bool registered_existing = false;  // the register reply said "exists"
  int64_t deadline_ns = 0;           // when the handshake times out
  TLoadCause cause;
  TBexFramer framer{kClientSideRules};
  std::string_view writing;  // bytes of the write under way (from framer.TakeWrite())
  uint32_t written = 0;      // how many of them the socket took
  SSL* ssl = nullptr;              // on a TLS connection
  SSL_SESSION* session = nullptr;  // of the previous TLS connection, to resume
  std::unique_ptr<TLoadWs> ws;     // with --ws; none on the plain path
  int64_t first_start_ns = 0;      // storm: the first attempt of this login
  int64_t retry_at_ns = 0;         // storm: when the next attempt starts (0: none)
  uint32_t attempts = 0;           // storm: attempts so far
  // Redirects of the login under way (Begin clears them); the address is
  // the last redirect's (port 0: the settings' server).
  uint32_t redirects = 0;
  uint32_t redirect_ip = 0;
  uint16_t redirect_port = 0;
  std::string cookie;  // of a login redirect, presented by the next hello

 private:
  // A redirect in a hello reply (at_login false) or a login reply: kRedirect
  // with the address taken, or kFailed with the cause.
  TLoadEvent Redirect(std::string_view data, bool at_login);
  // A login reply, also the one that answers a hello with a cookie.
  TLoadEvent LoginReply(const TBexView& bex);
};

}  // namespace korvel
