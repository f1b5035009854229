/*
 * Holds a test-side protocol client on a non-blocking TCP socket, optionally under OpenSSL TLS,
 * with every wait bounded by a steady-clock deadline through poll. Incoming bytes pass through an
 * optional layer_ Unwrap and then framer_, which queues whole BEX messages in inbox_; Receive
 * hands them out one at a time. Outgoing messages take the next sequence number, are framed by
 * AppendBex and wrapped by layer_. Protocol helpers build WTLD fields with TWtldBuilder, parse
 * replies with TWtldList and keep the hello's server key for the login proof. Close resets all
 * per-connection state, so one object can connect again.
 */
#include "tests/support/tarvo_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

using TClock = std::chrono::steady_clock;

// A write to a socket the server has just closed must fail, not kill the
// test program; OpenSSL writes without MSG_NOSIGNAL, so the signal goes.
void IgnoreSigpipe() {
  // call_once changes the handler just once per process, even when clients are made on several
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int RemainingMs(TClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<TMillis>(deadline - TClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Fills a sockaddr from a numeric address; false when it is not one.
bool MakeAddress(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  // Zeroing first leaves unused storage and fields such as sin6_flowinfo and sin6_scope_id at 0.
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // Only numeric addresses are accepted and IPv4 is tried first; a host name such as localhost
  // makes this return false.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

// ---- TWtldList ---------------------------------------------------------------

TWtldList TWtldList::Parse(std::string_view data) {
  // Each item is an 8-byte big-endian header, type then length, followed by that many bytes. For
  // example, 00000001 00000002 'hi' gives the item (1, "hi"). A short header, a length over
  // kMaxWtldLen or a length past the end sets broken_ and keeps the items read before it.
  TWtldList list;
  while (!data.empty()) {
    if (data.size() < 8) {
      list.broken_ = true;
      break;
    }
    const uint32_t type = LoadU32BE(data.data());
    const uint32_t len = LoadU32BE(data.data() + 4);
    // The size is at least 8 here, so the subtraction cannot wrap, and len is never added to
    // anything before this check.
    if (len > kMaxWtldLen || data.size() - 8 < len) {
      list.broken_ = true;
      break;
    }
    list.items_.emplace_back(type, std::string(data.substr(8, len)));
    data.remove_prefix(8 + size_t{len});
  }
  return list;
}

std::vector<uint32_t> TWtldList::Types() const {
  std::vector<uint32_t> types;
  for (const auto& [type, value] : items_) types.push_back(type);
  return types;
}

bool TWtldList::Has(uint32_t type) const { return Count(type) != 0; }

size_t TWtldList::Count(uint32_t type) const {
  size_t n = 0;
  // The comparison adds as 0 or 1.
  for (const auto& item : items_) n += item.first == type;
  return n;
}

std::optional<std::string> TWtldList::Get(uint32_t type) const {
  // Searching from the end makes the last duplicate win; for example, type-5 items "a" then "b"
  // give "b".
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->first == type) return it->second;
  }
  return std::nullopt;
}

std::string TWtldList::Text(uint32_t type) const { return Get(type).value_or(std::string()); }

std::optional<uint8_t> TWtldList::U8(uint32_t type) const {
  auto v = Get(type);
  // A value of the wrong width reads as absent rather than truncated or padded.
  if (!v || v->size() != 1) return std::nullopt;
  return static_cast<uint8_t>((*v)[0]);
}

std::optional<uint16_t> TWtldList::U16(uint32_t type) const {
  auto v = Get(type);
  if (!v || v->size() != 2) return std::nullopt;
  return LoadU16BE(v->data());
}

std::optional<uint32_t> TWtldList::U32(uint32_t type) const {
  auto v = Get(type);
  if (!v || v->size() != 4) return std::nullopt;
  return LoadU32BE(v->data());
}

std::optional<uint64_t> TWtldList::U64(uint32_t type) const {
  auto v = Get(type);
  if (!v || v->size() != 8) return std::nullopt;
  return LoadU64BE(v->data());
}

// ---- TWtldBuilder ------------------------------------------------------------

TWtldBuilder& TWtldBuilder::Bytes(uint32_t type, std::string_view value) {
  AppendWtld(data_, type, value);
  return *this;
}

TWtldBuilder& TWtldBuilder::U8(uint32_t type, uint8_t v) { return Bytes(type, ByteToBytes(v)); }
TWtldBuilder& TWtldBuilder::U16(uint32_t type, uint16_t v) { return Bytes(type, WordToBytes(v)); }
TWtldBuilder& TWtldBuilder::U32(uint32_t type, uint32_t v) { return Bytes(type, DWordToBytes(v)); }
TWtldBuilder& TWtldBuilder::U64(uint32_t type, uint64_t v) { return Bytes(type, QWordToBytes(v)); }

// The length is written as given and need not match value; for example, len 10 with a 3-byte value
// yields a field whose header disagrees with its bytes.
TWtldBuilder& TWtldBuilder::Header(uint32_t type, uint32_t len, std::string_view value) {
  data_ += DWordToBytes(type);
  data_ += DWordToBytes(len);
  data_ += value;
  return *this;
}

// ---- TTestClient: connection -------------------------------------------------

TTestClient::TTestClient() { IgnoreSigpipe(); }

// Close frees the SSL object first. The context is kept across reconnects and is freed only here.
TTestClient::~TTestClient() {
  Close();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

bool TTestClient::Connect(uint16_t port, TTransport transport, const TConnectOptions& options) {
  Close();
  // One deadline covers connect and the TLS handshake together.
  const auto deadline = TClock::now() + options.timeout;
  sockaddr_storage addr;
  socklen_t addr_len = 0;
  if (!MakeAddress(options.host, port, addr, addr_len)) return false;

  fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A non-empty source binds the local address, with port 0 meaning any port, before connect.
  if (!options.source.empty()) {
    sockaddr_storage local;
    socklen_t local_len = 0;
    if (!MakeAddress(options.source, 0, local, local_len) ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
      Close();
      return false;
    }
  }
  // A non-blocking connect usually fails with EINPROGRESS. Writability then means it finished, and
  // SO_ERROR tells success from refusal.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS || !WaitFd(POLLOUT, deadline)) {
      Close();
      return false;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
      Close();
      return false;
    }
  }
  if (transport == TTransport::kTls && !TlsHandshake(deadline)) {
    Close();
    return false;
  }
  return true;
}

bool TTestClient::TlsHandshake(TClock::time_point deadline) {
  // The context is created on the first handshake and reused by later ones.
  if (ssl_ctx_ == nullptr) {
    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (ssl_ctx_ == nullptr) return false;
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_NONE, nullptr);
    // A retried SSL_write may pass the rest of a buffer from a new address.
    SSL_CTX_set_mode(ssl_ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ssl_ = SSL_new(ssl_ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  // The callback counts session tickets and application-data records on this client for tests to
  // read.
  SSL_set_msg_callback(ssl_, &TTestClient::OnTlsMessage);
  SSL_set_msg_callback_arg(ssl_, this);
  // On the non-blocking socket, WANT_READ or WANT_WRITE waits for the socket until the deadline;
  // any other error ends the handshake.
  while (true) {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) return true;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFd(POLLIN, deadline)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
}

void TTestClient::OnTlsMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  // Every record read is announced by its 5-byte header; its outer type is
  // application data for everything after the handshake.
  if (write_p != 0 || len < 1) return;
  // Counts each NewSessionTicket handshake message received.
  if (content_type == SSL3_RT_HANDSHAKE && static_cast<const unsigned char*>(buf)[0] == SSL3_MT_NEWSESSION_TICKET) {
    ++static_cast<TTestClient*>(arg)->tls_tickets_;
  }
  if (content_type != SSL3_RT_HEADER) return;
  if (static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA) {
    ++static_cast<TTestClient*>(arg)->tls_records_;
  }
}

void TTestClient::Close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Clearing peer_closed_ lets ReadMore work on the next connection.
  peer_closed_ = false;
  tls_records_ = 0;
  framer_.Reset();
  inbox_.clear();
  skipped_.clear();
  // Sequence numbers and request ids restart for each connection, and a new hello is needed for a
  // new server key.
  next_out_ = 0;
  request_id_ = 0;
  hello_sent_ = false;
  server_key_.clear();
}

uint16_t TTestClient::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_storage local;
  socklen_t len = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  // Any family other than AF_INET is read as IPv6; Connect only makes AF_INET or AF_INET6 sockets.
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
}

bool TTestClient::WaitFd(short events, TClock::time_point deadline) {
  while (true) {
    pollfd p{fd_, events, 0};
    // On EINTR the loop polls again with the remaining time recomputed.
    const int r = poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;  // errors and hang-ups show up in the next read or write
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// ---- TTestClient: bytes --------------------------------------------------------

bool TTestClient::WriteAll(std::string_view bytes, TClock::time_point deadline) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // After a WANT_ result the retry passes the same unwritten bytes, because bytes is advanced
      // only on success.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(POLLOUT, deadline)) return false;
      } else if (err == SSL_ERROR_WANT_READ) {
        if (!WaitFd(POLLIN, deadline)) return false;
      } else {
        return false;
      }
    } else {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on the plain path.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFd(POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
  }
  return true;
}

// framer_ copies each finished message into inbox_, so no queued message points into unwrapped or
// buf after the call.
void TTestClient::Feed(char* p, size_t n) {
  std::string unwrapped;
  if (layer_ != nullptr) {
    layer_->Unwrap(p, n, unwrapped);
    p = unwrapped.data();
    n = unwrapped.size();
  }
  framer_.Feed(p, n, [this](const TBexView& b) {
    inbox_.push_back(TTestBex{b.sequence, b.type, b.subtype, b.request_id, std::string(b.data)});
    return TBexOutcome::Continue();
  });
}

bool TTestClient::ReadMore(TClock::time_point deadline) {
  // Once the peer has closed, no more reads are tried, but messages already queued stay in inbox_.
  if (fd_ < 0 || peer_closed_) return false;
  char buf[16384];
  while (true) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        // Returns after one chunk, which may hold no whole message, one, or several.
        Feed(buf, static_cast<size_t>(n));
        return true;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) {
        if (!WaitFd(POLLIN, deadline)) return false;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(POLLOUT, deadline)) return false;
      } else {
        // close_notify, a bare FIN or a reset: the peer is gone either way.
        peer_closed_ = true;
        return false;
      }
    } else {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        Feed(buf, static_cast<size_t>(n));
        return true;
      }
      // n == 0 is an orderly close; any error other than EAGAIN or EINTR is treated the same way.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFd(POLLIN, deadline)) return false;
      } else {
        peer_closed_ = true;
        return false;
      }
    }
  }
}

// ---- TTestClient: BEX ----------------------------------------------------------

bool TTestClient::Send(uint16_t type, uint16_t subtype, std::string_view data, uint32_t request_id) {
  // Post-increment, so the first message of a connection carries sequence 0.
  return SendWithSequence(next_out_++, type, subtype, data, request_id);
}

bool TTestClient::SendWithSequence(uint32_t sequence, uint16_t type, uint16_t subtype,
                                   std::string_view data, uint32_t request_id) {
  std::string bytes;
  AppendBex(bytes, sequence, type, subtype, request_id, data);
  // SendWithSequence can send any sequence number, such as a repeated or skipped one, without
  // moving next_out_.
  return SendRaw(layer_ != nullptr ? layer_->Wrap(bytes) : bytes);
}

// Each raw send is bounded by kTestWait from now.
bool TTestClient::SendRaw(std::string_view bytes) { return WriteAll(bytes, TClock::now() + kTestWait); }

TRecvResult TTestClient::Receive(TMillis timeout) {
  const auto deadline = TClock::now() + timeout;
  while (true) {
    while (!inbox_.empty()) {
      TRecvResult r{TRecvStatus::kOk, std::move(inbox_.front())};
      inbox_.pop_front();
      // With auto_pong_, a ping is answered with its own request id and is not returned, so a test
      // waiting for other messages never sees it.
      if (auto_pong_ && r.bex.Is(kBexCommon, kCommonPing)) {
        Pong(r.bex.request_id);
        continue;
      }
      return r;
    }
    if (!ReadMore(deadline)) {
      if (!inbox_.empty()) continue;
      TRecvResult none;
      // Closed when the peer ended the stream or there is no socket; otherwise the deadline
      // passed.
      none.status = peer_closed_ || fd_ < 0 ? TRecvStatus::kClosed : TRecvStatus::kTimeout;
      return none;
    }
  }
}

TRecvResult TTestClient::ReceiveUntil(uint16_t type, uint16_t subtype, TMillis timeout) {
  const auto deadline = TClock::now() + timeout;
  while (true) {
    // Each Receive gets only the time left, so the whole search is bounded by timeout.
    TRecvResult r = Receive(TMillis(RemainingMs(deadline)));
    if (!r.Ok() || r.bex.Is(type, subtype)) return r;
    // Messages passed over are kept in skipped_ in arrival order.
    skipped_.push_back(std::move(r.bex));
  }
}

// Reads until the connection ends or the time runs out. A Bye is noted with its reason field
// 0x0001, or 0 when that field is missing. Any other message goes to other. On a timeout, closed
// stays false.
TCloseResult TTestClient::ExpectClosed(TMillis timeout) {
  const auto deadline = TClock::now() + timeout;
  TCloseResult result;
  while (true) {
    TRecvResult r = Receive(TMillis(RemainingMs(deadline)));
    if (r.status == TRecvStatus::kClosed) {
      result.closed = true;
      return result;
    }
    if (r.status == TRecvStatus::kTimeout) return result;
    if (r.bex.Is(kBexCommon, kCommonBye)) {
      result.bye = true;
      result.reason = r.Fields().U16(0x0001).value_or(0);
    } else {
      result.other.push_back(std::move(r.bex));
    }
  }
}

bool TTestClient::ReadUntil(const std::function<bool()>& done, TMillis timeout) {
  const auto deadline = TClock::now() + timeout;
  while (!done()) {
    // When reading fails, done is checked once more, since the last chunk may have satisfied it.
    if (!ReadMore(deadline)) return done();
  }
  return true;
}

// ---- TTestClient: protocol helpers ---------------------------------------------

TReply TTestClient::AwaitReply(uint16_t type, uint16_t subtype, TMillis timeout) {
  // Takes the next message whatever it is. expected tells whether it is the reply asked for, so an
  // unexpected message is reported rather than skipped.
  TRecvResult r = Receive(timeout);
  TReply reply;
  reply.status = r.status;
  if (!r.Ok()) return reply;
  reply.expected = r.bex.Is(type, subtype);
  reply.fields = TWtldList::Parse(r.bex.data);
  // Field 0x0001, read as a 2-byte value, is the result code; when it is absent or has another
  // width, the code stays empty.
  reply.code = reply.fields.U16(0x0001);
  reply.bex = std::move(r.bex);
  return reply;
}

TReply TTestClient::Request(uint16_t type, uint16_t subtype, std::string_view data,
                            uint16_t reply_subtype, TMillis timeout) {
  // Pre-increment, so the first request of a connection carries id 1.
  if (!Send(type, subtype, data, ++request_id_)) {
    TReply failed;
    // A failed send is reported as a closed connection.
    failed.status = TRecvStatus::kClosed;
    return failed;
  }
  // The reply is matched by type and reply_subtype only; its request id is not compared.
  return AwaitReply(type, reply_subtype, timeout);
}

TReply TTestClient::Hello(std::string_view account, TMillis timeout) {
  hello_sent_ = true;
  TReply reply = Request(kBexCommon, kCommonHello, TWtldBuilder().Text(0x0001, account),
                         kCommonHelloReply, timeout);
  // Field 0x0002 of the hello reply is the key that Login mixes into the proof; an unexpected
  // reply leaves the stored key as it was.
  if (reply.expected) server_key_ = reply.fields.Text(0x0002);
  return reply;
}

TReply TTestClient::RegistrationHello(TMillis timeout) {
  hello_sent_ = true;
  return Request(kBexCommon, kCommonHello, TWtldBuilder().Flag(0x0003), kCommonHelloReply, timeout);
}

std::string TTestClient::LoginProof(std::string_view account, std::string_view password,
                                    std::string_view server_key) {
  // The proof is MD5 over PasswordHash(account, password) followed by the server key bytes.
  std::string input = PasswordHash(account, password);
  input += server_key;
  return Md5(input);
}

TReply TTestClient::Login(std::string_view account, std::string_view password, TMillis timeout) {
  return LoginWithProof(account, LoginProof(account, password, server_key_), timeout);
}

TReply TTestClient::LoginWithProof(std::string_view account, std::string_view proof, TMillis timeout) {
  return Request(kBexCommon, kCommonLogin, TWtldBuilder().Text(0x0001, account).Bytes(0x0002, proof),
                 kCommonLoginReply, timeout);
}

TReply TTestClient::LoginWithPassword(std::string_view account, std::string_view password,
                                      TMillis timeout) {
  // Sends the password itself, Base64-encoded, in field 0x0003 instead of a proof.
  return Request(kBexCommon, kCommonLogin,
                 TWtldBuilder().Text(0x0001, account).Text(0x0003, Base64Encode(password)),
                 kCommonLoginReply, timeout);
}

TReply TTestClient::HelloAndLogin(std::string_view account, std::string_view password, TMillis timeout) {
  TReply hello = Hello(account, timeout);
  // Stops after the hello when it failed or brought no key, and returns the hello reply for the
  // test to inspect.
  if (!hello.Ok() || server_key_.empty()) return hello;
  return Login(account, password, timeout);
}

TReply TTestClient::Register(std::string_view name, std::string_view password, std::string_view email,
                             std::string_view admin_key, TMillis timeout) {
  // A registration hello goes out only when no hello was sent on this connection.
  if (!hello_sent_) {
    TReply hello = RegistrationHello(timeout);
    if (!hello.Ok()) return hello;
  }
  TWtldBuilder fields;
  fields.Text(0x0001, name).Text(0x0002, password).Text(0x0003, email);
  // Field 0x0004 is sent only when an admin key is given.
  if (!admin_key.empty()) fields.Text(0x0004, admin_key);
  return Request(kBexCommon, kCommonRegister, fields, kCommonRegisterReply, timeout);
}

bool TTestClient::Ping(uint32_t request_id) { return Send(kBexCommon, kCommonPing, {}, request_id); }
bool TTestClient::Pong(uint32_t request_id) { return Send(kBexCommon, kCommonPong, {}, request_id); }

}  // namespace korvel
