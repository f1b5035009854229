#include "server/session/u_tarvo_client.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/u_peer_address.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_listener.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel {

namespace {

// Every plain connection reads into this one buffer: a connection waits for
// readability instead of keeping a read buffer of its own, so an idle
// connection costs almost nothing. Only the bytes of an unfinished BEX are
// copied into the connection's framer.
thread_local std::array<char, 65536> g_read_buffer;

// How long a connection may keep its output full (its client reads
// nothing) before it is closed: a minute, or PingPongSecs when that is
// shorter (a client silent that long is taken for gone anyway).
constexpr uint32_t kOutputStallSecs = 60;

// Before login a BEX carries a hello, a login or a registration: a few
// account names, a password and an e-mail address at most. A larger one
// would only make a connection that proved nothing hold a large buffer.
constexpr uint32_t kPreLoginMaxDataLen = 8192;
constexpr TBexRules kPreLoginRules{.max_data_len = kPreLoginMaxDataLen};

// A throttled login is answered this long after it came.
constexpr std::chrono::milliseconds kThrottledLoginDelay{2000};

// Keeps a connection alive across a call that may end in its own close.
using TSelf = std::shared_ptr<TTarvoClient>;

std::string Word(uint16_t v) { return WordToBytes(v); }

}  // namespace

TTarvoClient::TTarvoClient(TClientEnv& env, asio::ip::tcp::socket socket, TSslPtr tls, bool web)
    : TBexConnection(std::move(socket), kPreLoginRules), env_(env), ssl_(std::move(tls)), cl_(env.params, this, this) {
  if (web) web_ = std::make_unique<TWebLink>();
  asio::error_code ec;
  peer_address_ = PeerAddressText(socket_);
  address_key_ = korvel::PeerAddressKey(peer_address_);
  // Replies are small and already coalesced per write; Nagle would only
  // delay them.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
}

TTarvoClient::~TTarvoClient() = default;

void TTarvoClient::Start() { ArmRead(); }

// ---- socket ---------------------------------------------------------------

void TTarvoClient::ArmRead() {
  if (!socket_open_ || input_paused_ || read_armed_) return;
  read_armed_ = true;
  if (ssl_ && !tls_read_blocked_) {
    // TLS may hold records already taken from the socket, which no
    // readiness event would announce: read them first. Once a read wanted
    // more from the socket, what TLS holds is at most part of a record
    // (SSL_has_pending counts that too): only the socket can complete it,
    // and reading again before it does would spin.
    TSelf self = shared_from_this();
    asio::post(socket_.get_executor(), [self] {
      self->read_armed_ = false;
      if (self->socket_open_) self->ReadAvailable();
    });
    return;
  }
  WaitThenRead(asio::ip::tcp::socket::wait_read);
}

// Reads once the socket is ready for `wait` (a TLS read may first need the
// socket to take a message of TLS's own). read_armed_ is set by the caller.
void TTarvoClient::WaitThenRead(asio::socket_base::wait_type wait) {
  TSelf self = shared_from_this();
  socket_.async_wait(wait, [self](const asio::error_code& ec) {
    self->read_armed_ = false;
    if (!self->socket_open_) return;
    if (ec) {
      self->OnReadError();
      return;
    }
    self->ReadAvailable();
  });
}

void TTarvoClient::ReadAvailable() {
  if (ssl_) {
    ReadTls();
    return;
  }
  // A few reads per wake-up keep one busy peer from starving the others.
  for (int round = 0; round < 4 && socket_open_ && !input_paused_; ++round) {
    asio::error_code ec;
    size_t n = socket_.read_some(asio::buffer(g_read_buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      OnReadError();
      return;
    }
    if (web_) {
      OnWebData(g_read_buffer.data(), n);
    } else {
      OnData(g_read_buffer.data(), n);
    }
    if (n < g_read_buffer.size()) break;
  }
  ArmRead();
}

void TTarvoClient::ReadTls() {
  tls_read_blocked_ = false;
  // A record is at most 16 KiB: a few of them per turn, as for plain reads.
  for (int round = 0; round < 16 && socket_open_ && !input_paused_; ++round) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), g_read_buffer.data(), static_cast<int>(g_read_buffer.size()));
    if (n > 0) {
      if (web_) {
        OnWebData(g_read_buffer.data(), static_cast<size_t>(n));
      } else {
        OnData(g_read_buffer.data(), static_cast<size_t>(n));
      }
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), n);
    if (error == SSL_ERROR_WANT_READ) {
      tls_read_blocked_ = true;
      break;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      // A TLS message of its own must go out first: read again once the
      // socket takes it.
      if (read_armed_) return;
      read_armed_ = true;
      WaitThenRead(asio::ip::tcp::socket::wait_write);
      return;
    }
    ERR_clear_error();
    OnReadError();
    return;
  }
  ArmRead();
}

void TTarvoClient::OnReadError() {
  // The peer closed or the socket failed: nothing more can be delivered,
  // so there is no point in a BYE.
  CloseSocketNow();
}

void TTarvoClient::OnData(const char* data, size_t len) {
  if (closing_) return;  // received data are discarded once closing
  AfterParse(framer_.Feed(data, len, [this](const TBexView& bex) { return OnBex(bex); }));
}

TBexOutcome TTarvoClient::OnBex(const TBexView& bex) {
  TBexOutcome o = Dispatch(bex);
  if (o.IsClose()) {
    Close(o.reason, true);
    return TBexOutcome::Continue();
  }
  // A client that asks faster than it reads the answers is not read any
  // further until they have drained: its requests wait in its own socket,
  // not in the server's memory.
  if (o.IsPause() || fetch_.active || OutputFull()) return TBexOutcome::Pause();
  return TBexOutcome::Continue();
}

void TTarvoClient::AfterParse(TBexOutcome out) {
  if (out.IsClose()) {
    Close(out.reason, true);
  } else if (out.IsPause()) {
    input_paused_ = true;
    // A throttled login ends the connection: what came after it is never read.
    if (login_delayed_) framer_.DiscardInput();
  }
  PumpWrite();
  MaybeResume();
}

void TTarvoClient::MaybeResume() {
  if (!input_paused_ || login_delayed_ || closing_ || resume_posted_ || !socket_open_) return;
  if (framer_.OutputBytes() > env_.params.MaxSendQueue / 2) return;
  // Its own event, so that requests are never handled inside a write
  // completion further up the stack.
  resume_posted_ = true;
  TSelf self = shared_from_this();
  asio::post(socket_.get_executor(), [self] {
    self->resume_posted_ = false;
    self->ResumeInput();
  });
}

void TTarvoClient::ResumeInput() {
  if (!socket_open_ || closing_ || !input_paused_ || login_delayed_) return;
  if (fetch_.active && !ContinueFetch()) {
    PumpWrite();
    return;  // the rest goes once this part is written
  }
  input_paused_ = false;
  stalled_secs_ = 0;
  AfterParse(framer_.Resume([this](const TBexView& bex) { return OnBex(bex); }));
  ArmRead();
}

// TLS writes go out from an event of their own, so that what the current
// event queues is coalesced into one write, as on a plain port.
void TTarvoClient::StartTlsWrite(std::string_view bytes) {
  tls_out_ = bytes;
  tls_written_ = 0;
  TSelf self = shared_from_this();
  asio::post(socket_.get_executor(), [self] { self->ContinueTlsWrite(); });
}

void TTarvoClient::ContinueTlsWrite() {
  if (!socket_open_) return;
  while (!tls_out_.empty()) {
    const size_t left = tls_out_.size() - tls_written_;
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), tls_out_.data() + tls_written_, static_cast<int>(std::min<size_t>(left, 1 << 20)));
    if (n > 0) {
      tls_written_ += static_cast<size_t>(n);
      if (tls_written_ == tls_out_.size()) {
        tls_out_ = {};
        OnWriteDone({});  // takes the next write, if any
        return;
      }
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), n);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      TSelf self = shared_from_this();
      socket_.async_wait(error == SSL_ERROR_WANT_WRITE ? asio::ip::tcp::socket::wait_write
                                                       : asio::ip::tcp::socket::wait_read,
                         [self](const asio::error_code& ec) {
                           if (!self->socket_open_) return;
                           if (ec) {
                             self->OnWriteDone(ec);
                             return;
                           }
                           self->ContinueTlsWrite();
                         });
      return;
    }
    ERR_clear_error();
    OnWriteDone(asio::error::broken_pipe);
    return;
  }
}

void TTarvoClient::OnWriteFailed() {
  Close(static_cast<uint16_t>(TDisconnectReason::kBadSequence), true);
  CloseSocketNow();
}

void TTarvoClient::BeforeSocketClose() {
  if (delay_timer_) delay_timer_->cancel();
  if (ssl_) {
    // A close_notify when the socket takes it at once; never waited for.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

void TTarvoClient::OnSocketClosed(bool was_closing) {
  if (!was_closing) env_.switchboard.ClientDisconnecting(*this);
  SaveState();
  UnwatchContacts();
  env_.switchboard.ClientClosed(*this);  // last: the server lets go of this connection
}

void TTarvoClient::Close(uint16_t reason, bool save) {
  if (closing_) return;
  if (web_) {
    // Before the upgrade there is no BEX session to say BYE to.
    if (!web_->Upgraded()) {
      reason = 0;
    } else {
      QueueWebClose(reason);
    }
  }
  if (!BeginClose(reason)) return;
  env_.switchboard.ClientDisconnecting(*this);
  if (save) SaveState();
}

// ---- clocks ---------------------------------------------------------------

void TTarvoClient::Tick() {
  if (!socket_open_ || TickClosing()) return;
  if (web_ && !closing_) WebTick();
  if (!closing_ && input_paused_ && !login_delayed_ && framer_.OutputBytes() > env_.params.MaxSendQueue / 2) {
    // Its client takes nothing: waiting longer only keeps the memory.
    if (++stalled_secs_ >= std::max<uint32_t>(1, std::min(kOutputStallSecs, env_.params.PingPongSecs))) {
      Log(kLogOutputStalled, LoggedIn() ? account_ : std::string());
      Close(0, true);
      CloseSocketNow();
      return;
    }
  } else {
    stalled_secs_ = 0;
  }
  const TServerParams& p = env_.params;
  if (state_ == TClientState::kLoggedIn) {
    TickKeepAlive(p.PingPongSecs, [this] {
      Log(kLogPingTimeout, "");
      Close(static_cast<uint16_t>(TDisconnectReason::kTimeout), true);
    });
    return;
  }
  TickAuth(p.AuthTimeout, [this] {
    Log(kLogAuthTimeout, "");
    Close(static_cast<uint16_t>(TDisconnectReason::kTimeout), true);
  });
}

// ---- dispatch -------------------------------------------------------------

TBexOutcome TTarvoClient::Dispatch(const TBexView& bex) {
  if (closing_) return TBexOutcome::Continue();
  if (state_ != TClientState::kLoggedIn && bex.type != kBexCommon) {
    return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadStep));
  }
  keep_alive_.Heard();
  if (bex.type == kBexCommon) return HandleCommon(bex);
  return HandleFamily(bex);
}

TBexOutcome TTarvoClient::HandleCommon(const TBexView& bex) {
  switch (bex.subtype) {
    case kCommonHello: return HandleHello(bex);
    case kCommonLogin: return HandleLogin(bex);
    case kCommonPing: return HandlePing(bex);
    case kCommonPong: return HandlePong(bex);
    case kCommonRegister: return HandleRegister(bex);
    default: return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
  }
}

TBexOutcome TTarvoClient::HandlePing(const TBexView& bex) {
  if (state_ != TClientState::kLoggedIn) {
    return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadStep));
  }
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  Send(kBexCommon, kCommonPong, true, bex.request_id, {});
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::HandlePong(const TBexView& bex) {
  if (!keep_alive_.PingOutstanding()) {
    return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadStep));
  }
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  keep_alive_.TakePong();
  return TBexOutcome::Continue();
}

// ---- hello and login --------------------------------------------------------

std::string TTarvoClient::MakeServerKey() {
  // The numbers come from the system's cryptographic source: a key that can
  // be foreseen lets a captured login proof be played again. 64 random bits
  // per number leave no bias worth the name.
  uint64_t random[3];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random), sizeof random) != 1) return {};
  std::string digits;
  const uint32_t bounds[3] = {100000001u, 100000002u, 100000003u};
  for (int i = 0; i < 3; ++i) digits += std::to_string(random[i] % bounds[i]);
  OPENSSL_cleanse(random, sizeof random);
  return Md5Hex(digits);
}

void TTarvoClient::ReplyHelloError(uint32_t request_id, uint16_t code) {
  Send(kBexCommon, kCommonHelloReply, true, request_id, MakeWtld(0x0001, Word(code)));
  Close(0, false);
}

void TTarvoClient::ReplyLoginError(uint32_t request_id, uint16_t code) {
  std::string data = MakeWtld(0x0001, Word(code));
  if (code == static_cast<uint16_t>(TLoginError::kWrongPassword) &&
      !Trim(env_.params.PassReminderURL).empty()) {
    AppendWtld(data, 0x0007, env_.params.PassReminderURL);
  }
  Send(kBexCommon, kCommonLoginReply, true, request_id, data);
  Close(0, false);
}

void TTarvoClient::Log(int event, const std::string& detail) {
  env_.switchboard.WriteLogLine(kLogMain, event, detail, peer_address_);
}

TBexOutcome TTarvoClient::HandleHello(const TBexView& bex) {
  if (state_ != TClientState::kConnected) {
    return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadStep));
  }
  if (env_.switchboard.TooManyClients()) {
    Log(kLogHelloTooManyCli, "");
    ReplyHelloError(bex.request_id, static_cast<uint16_t>(THelloError::kTooManyClients));
    return TBexOutcome::Continue();
  }
  static constexpr TWtldField kFields[] = {
      TWtldField::Text(0x0001),
      TWtldField::Bytes(0x0002),
      TWtldField::Flag(0x0003),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const bool registration = v.Has(2);
  if (registration && (v.Has(0) || v.Has(1))) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }

  if (registration) {
    state_ = TClientState::kHelloRegistration;
    std::string data = MakeWtld(0x0005, ByteToBytes(env_.params.RegistrationEnabled ? 1 : 0));
    if (!Trim(env_.params.RegistrationURL).empty()) {
      AppendWtld(data, 0x0006, env_.params.RegistrationURL);
    }
    Send(kBexCommon, kCommonHelloReply, true, bex.request_id, data);
    return TBexOutcome::Continue();
  }

  if (v.Bytes(0).empty()) {
    ReplyHelloError(bex.request_id, static_cast<uint16_t>(THelloError::kAccountNotFound));
    return TBexOutcome::Continue();
  }
  // No account can have a longer name: it is not looked up, and only its
  // beginning reaches the log.
  if (v.Bytes(0).size() > env_.params.MaxAccNameLen) {
    Log(kLogHelloAccInvalid, std::string(v.Bytes(0).substr(0, kMaxLogDetailLen + 1)));
    ReplyHelloError(bex.request_id, static_cast<uint16_t>(THelloError::kAccountNotFound));
    return TBexOutcome::Continue();
  }
  account_ = v.Text(0);
  account_key_ = LowerCase(account_);

  TLoginLookup found = env_.base.GetLoginData(account_, auth_);
  if (env_.params.WinDomainAuth && found == TLoginLookup::kNotFound) {
    // Domain users need no stored account before their first login; the
    // hash is a placeholder until login computes it from the password.
    auth_ = TTarvoAuth{};
    auth_.AccountName = TWideStr::FromUtf8(account_);
    auth_.PasswordHash = TWideStr::FromUtf8("ZEPHYRKLU");
    found = TLoginLookup::kFound;
  }
  if (found != TLoginLookup::kFound) {
    bool missing = found == TLoginLookup::kNotFound;
    Log(missing ? kLogHelloAccInvalid : kLogHelloSvcTempUnavail, account_);
    ReplyHelloError(bex.request_id,
                    static_cast<uint16_t>(missing ? THelloError::kAccountNotFound
                                                  : THelloError::kServiceUnavailable));
    return TBexOutcome::Continue();
  }
  if (auth_.Banned != 0) {
    Log(kLogHelloAccBanned, account_);
    ReplyHelloError(bex.request_id, static_cast<uint16_t>(THelloError::kBanned));
    return TBexOutcome::Continue();
  }
  // With several nodes, the account is served by its home alone, on the
  // port of the kind this client came in on; the node's own view decides,
  // as it also routes by it. Alone, the user base's redirect fields do.
  std::string redirect_host;
  uint32_t redirect_port = 0;
  bool redirect = false;
  switch (env_.switchboard.AccountHome(account_key_, IsTls(), IsWeb(), redirect_host, redirect_port)) {
    case TSwitchboard::THomeAnswer::kAlone:
      if (auth_.RedirectOnHello != 0) {
        redirect = true;
        redirect_host = auth_.HelloRedirectHost.ToUtf8();
        redirect_port = auth_.HelloRedirectPort;
      }
      break;
    case TSwitchboard::THomeAnswer::kHere:
      break;
    case TSwitchboard::THomeAnswer::kElsewhere:
      if (redirect_port == 0 || redirect_host.empty()) {
        // Its home offers no port of this kind: nowhere to send the client.
        Log(kLogHelloSvcTempUnavail, account_);
        ReplyHelloError(bex.request_id, static_cast<uint16_t>(THelloError::kServiceUnavailable));
        return TBexOutcome::Continue();
      }
      redirect = true;
      break;
  }
  if (redirect) {
    std::string data = MakeWtld(0x0003, redirect_host);
    AppendWtld(data, 0x0004, DWordToBytes(redirect_port));
    Send(kBexCommon, kCommonHelloReply, true, bex.request_id, data);
    Close(0, false);
    return TBexOutcome::Continue();
  }
  if (auth_.RedirectOnLogin != 0 || auth_.Cookie.empty()) {
    server_key_ = MakeServerKey();
    if (server_key_.empty()) {
      Log(kLogHelloSvcTempUnavail, account_);
      ReplyHelloError(bex.request_id, static_cast<uint16_t>(THelloError::kServiceUnavailable));
      return TBexOutcome::Continue();
    }
    std::string data = env_.params.WinDomainAuth ? MakeWtld(0x0007, {})
                                                 : MakeWtld(0x0002, server_key_);
    state_ = TClientState::kHelloNormal;
    Send(kBexCommon, kCommonHelloReply, true, bex.request_id, data);
    return TBexOutcome::Continue();
  }
  // A redirected client presents the cookie it was given and is let in
  // without a password.
  if (Md5(auth_.Cookie.ToBytes()) != Md5(v.Bytes(1))) {
    Log(kLogHelloWrongCookie, account_);
    ReplyHelloError(bex.request_id, static_cast<uint16_t>(THelloError::kWrongCookie));
    return TBexOutcome::Continue();
  }
  CompleteLogin(bex.request_id);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoClient::HandleLogin(const TBexView& bex) {
  if (state_ != TClientState::kHelloNormal) {
    return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadStep));
  }
  static constexpr TWtldField kFields[] = {
      TWtldField::Text(0x0001),
      TWtldField::Bytes(0x0002),
      TWtldField::Text(0x0003),
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<3> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const uint32_t rid = bex.request_id;
  const std::string name = v.Text(0);

  if (name.empty() || !SameTextNoCase(name, auth_.AccountName.ToUtf8()) ||
      auth_.PasswordHash.empty()) {
    Log(kLogLoginAccInvalid, name);
    ReplyLoginError(rid, static_cast<uint16_t>(TLoginError::kAccountInvalid));
    return TBexOutcome::Continue();
  }
  // Too many failures from this place: the proof is not even looked at.
  switch (env_.throttle.Attempt(account_key_, address_key_)) {
    case TLoginThrottle::TVerdict::kAllowed:
      break;
    case TLoginThrottle::TVerdict::kThrottledFirst:
      Log(kLogLoginThrottled, account_);
      [[fallthrough]];
    case TLoginThrottle::TVerdict::kThrottled:
      DelayLoginRefusal(rid);
      return TBexOutcome::Pause();
  }

  std::string proof(v.Bytes(1));
  std::string stored_hash;
  if (v.Has(2)) {
    if (!env_.params.WinDomainAuth) {
      Log(kLogLoginSvcUnavailable, account_);
      ReplyLoginError(rid, static_cast<uint16_t>(TLoginError::kServiceUnavailable));
      return TBexOutcome::Continue();
    }
    std::string password;
    Base64Decode(v.Bytes(2), password);
    auth_.PasswordHash = TWideStr::FromUtf8(Base64Encode(PasswordHash(name, password)));
    bool accepted = CheckDomainCredentials(name, password, env_.domain_auth);
    OPENSSL_cleanse(password.data(), password.size());
    if (!accepted) {
      env_.throttle.Failed(account_key_, address_key_);
      Log(kLogLoginWinWrongPass, account_);
      ReplyLoginError(rid, static_cast<uint16_t>(TLoginError::kWrongPassword));
      return TBexOutcome::Continue();
    }
    Base64Decode(auth_.PasswordHash.ToUtf8(), stored_hash);
    proof = Md5(stored_hash + server_key_);
  } else if (env_.params.WinDomainAuth) {
    Log(kLogLoginSvcUnavailable, account_);
    ReplyLoginError(rid, static_cast<uint16_t>(TLoginError::kServiceUnavailable));
    return TBexOutcome::Continue();
  }

  if (proof.size() != 16) {
    env_.throttle.Failed(account_key_, address_key_);
    Log(kLogLoginWrongPass, account_);
    ReplyLoginError(rid, static_cast<uint16_t>(TLoginError::kWrongPassword));
    return TBexOutcome::Continue();
  }
  if (auth_.Banned != 0) {
    Log(kLogLoginAccBanned, account_);
    ReplyLoginError(rid, static_cast<uint16_t>(TLoginError::kBanned));
    return TBexOutcome::Continue();
  }
  // A stored hash that is not the Base64 of 16 bytes matches no password:
  // taken as it decodes, it would accept a proof anyone can compute.
  bool hash_usable = !stored_hash.empty();
  if (!hash_usable) {
    hash_usable = Base64Decode(auth_.PasswordHash.ToUtf8(), stored_hash) && stored_hash.size() == 16;
  }
  std::string expected = Md5(stored_hash + server_key_);
  // Constant time, so the comparison tells an attacker nothing byte by byte.
  if (!hash_usable || expected.size() != 16 || CRYPTO_memcmp(expected.data(), proof.data(), 16) != 0) {
    env_.throttle.Failed(account_key_, address_key_);
    Log(kLogLoginWrongPass, account_);
    ReplyLoginError(rid, static_cast<uint16_t>(TLoginError::kWrongPassword));
    return TBexOutcome::Continue();
  }
  env_.throttle.Succeeded(account_key_, address_key_);
  if (auth_.RedirectOnLogin != 0) {
    std::string data = MakeWtld(0x0004, auth_.LoginRedirectHost.ToUtf8());
    AppendWtld(data, 0x0005, DWordToBytes(auth_.LoginRedirectPort));
    AppendWtld(data, 0x0006, auth_.Cookie.ToBytes());
    Send(kBexCommon, kCommonLoginReply, true, rid, data);
    Close(0, false);
    return TBexOutcome::Continue();
  }
  CompleteLogin(rid);
  return TBexOutcome::Continue();
}

void TTarvoClient::DelayLoginRefusal(uint32_t request_id) {
  login_delayed_ = true;
  if (!delay_timer_) delay_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  delay_timer_->expires_after(kThrottledLoginDelay);
  TSelf self = shared_from_this();
  delay_timer_->async_wait([self, request_id](const asio::error_code& ec) {
    if (ec || !self->socket_open_ || self->closing_) return;
    self->ReplyLoginError(request_id, static_cast<uint16_t>(TLoginError::kWrongPassword));
  });
}

void TTarvoClient::CompleteLogin(uint32_t request_id) {
  TSelf self = shared_from_this();  // the login notice may close other connections
  env_.switchboard.LoginNotice(*this, account_, peer_address_);
  if (closing_) return;

  TLoginLookup loaded = env_.base.GetAccountForLogin(account_, user_);
  if (env_.params.WinDomainAuth) {
    if (loaded == TLoginLookup::kNotFound && !auth_.PasswordHash.empty()) {
      TTarvoUser fresh;
      fresh.AccountName = TWideStr::FromUtf8(account_key_);
      fresh.PasswordHash = auth_.PasswordHash;
      fresh.RegDate = NowUtc();
      fresh.Status = kStatusOffline;
      fresh.LastIP = TWideStr::FromUtf8(peer_address_);
      if (env_.base.AddAccount(fresh) == 0) {
        user_ = std::move(fresh);
        loaded = TLoginLookup::kFound;
      }
    } else if (loaded == TLoginLookup::kFound) {
      // The stored hash follows the domain password.
      user_.PasswordHash = auth_.PasswordHash;
    }
  }
  if (loaded != TLoginLookup::kFound) {
    ReplyLoginError(request_id, static_cast<uint16_t>(loaded == TLoginLookup::kNotFound
                                                          ? TLoginError::kAccountInvalid
                                                          : TLoginError::kServiceUnavailable));
    return;
  }
  if (user_.Banned != 0) {
    ReplyLoginError(request_id, static_cast<uint16_t>(TLoginError::kBanned));
    return;
  }

  prev_login_date_ = user_.LastLoginDate;
  prev_address_ = user_.LastIP.ToUtf8();
  user_.LastLoginDate = NowUtc();
  user_.LastIP = TWideStr::FromUtf8(peer_address_);
  ++user_.LoginCount;
  env_.base.UpdateAccount(account_key_, user_);

  // A record without an entry stays empty; writing it back at log-off then
  // stores nothing (the library refuses a record without a name).
  env_.base.GetContactList(account_key_, cl_record_);
  cl_.LoadAtLogin(cl_record_, env_.general_cl);
  env_.base.GetOfflineMessages(account_key_, offline_msgs_);
  env_.base.GetOfflineAuths(account_key_, offline_auths_);

  presence_ = TStatusInfo{};
  presence_.AccountName = account_;
  presence_.Status = kStatusOnline;
  presence_.ClientType = 1;
  presence_.ClientCode = 19;
  presence_.DetailFlags = 3;
  presence_.OnlineSince = user_.LastLoginDate;
  presence_.RegTime = user_.RegDate;
  if (env_.params.ShowClientsIPs) presence_.Address = peer_address_;

  state_ = TClientState::kLoggedIn;
  framer_.SetRules(kClientPortRules);
  WatchContacts();
  SendLoginSuccess(request_id);
}

void TTarvoClient::WatchContacts() {
  if (watching_) return;
  watching_ = true;
  cl_.ForEachContact([this](TTarvoItem& item) {
    if (item.transport_id == 0) env_.watchers.Add(item.key, this);
  });
}

void TTarvoClient::UnwatchContacts() {
  if (!watching_) return;
  watching_ = false;
  cl_.ForEachContact([this](TTarvoItem& item) {
    if (item.transport_id == 0) env_.watchers.Remove(item.key, this);
  });
}

void TTarvoClient::SendLoginSuccess(uint32_t request_id) {
  std::string families;
  std::string descriptors;
  for (const TFamilyAnnounce& f : kLoginFamilies) {
    families += Word(f.family);
    families += Word(f.last_sub);
    descriptors += Word(f.family);
    descriptors += Word(1);
    descriptors += Word(1);
    descriptors += Word(f.descriptor_n);
  }
  std::string data = MakeWtld(0x0002, families);
  AppendWtld(data, 0x0003, DWordToBytes(kMaxBexDataLen));
  AppendWtld(data, 0x0008, descriptors);
  Send(kBexCommon, kCommonLoginReply, true, request_id, data);
}

void TTarvoClient::SaveState() {
  if (state_saved_ || state_ != TClientState::kLoggedIn) return;
  state_saved_ = true;
  StopTransports();
  cl_record_ = cl_.StoredRecord(account_key_);
  user_.Status = kStatusOffline;
  env_.base.UpdateAccount(account_key_, user_);
  env_.base.UpdateContactList(account_key_, cl_record_);
  env_.base.UpdateOfflineMessages(account_key_, offline_msgs_);
  env_.base.UpdateOfflineAuths(account_key_, offline_auths_);
}

// ---- families served after login ---------------------------------------------

TBexOutcome TTarvoClient::HandleFamily(const TBexView& bex) {
  switch (bex.type) {
    case kBexContactList: return HandleContactList(bex);
    case kBexPresence: return HandlePresence(bex);
    case kBexMessages: return HandleMessages(bex);
    case kBexDetails: return HandleDetails(bex);
    case kBexAvatars: return HandleAvatars(bex);
    case kBexFileTransfer: return HandleFileTransfer(bex);
    case kBexTransports: return HandleTransports(bex);
    default:
      return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadType));
  }
}

}  // namespace korvel
