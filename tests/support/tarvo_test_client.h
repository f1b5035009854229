// A small blocking client of the client port for the integration tests.
//
// Every call that waits takes a time-out, so a test never hangs on a server
// that misbehaves. Sending is deliberately unchecked: a test may send a wrong
// sequence number, a malformed field or raw bytes to see how the server
// reacts. Receiving keeps every BEX in order and tells a time-out from a
// closed connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/u_bex_framer.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace korvel {

using TMillis = std::chrono::milliseconds;
inline constexpr TMillis kTestWait{5000};

// One received BEX with its own copy of the data.
struct TTestBex {
  uint32_t sequence = 0;
  uint16_t type = 0;
  uint16_t subtype = 0;
  uint32_t request_id = 0;
  std::string data;

  bool Is(uint16_t t, uint16_t s) const { return type == t && subtype == s; }
};

// The wTLD fields of a block, in the order they came.
class TWtldList {
 public:
  static TWtldList Parse(std::string_view data);

  // The data ended inside a field, or a length was above 131072.
  bool Broken() const { return broken_; }
  const std::vector<std::pair<uint32_t, std::string>>& Items() const { return items_; }
  std::vector<uint32_t> Types() const;
  size_t Size() const { return items_.size(); }
  bool Has(uint32_t type) const;
  size_t Count(uint32_t type) const;

  // The value of the last field of that type.
  std::optional<std::string> Get(uint32_t type) const;
  // Get() or "" when absent.
  std::string Text(uint32_t type) const;
  // The value as a big-endian integer, only when the field has exactly that width.
  std::optional<uint8_t> U8(uint32_t type) const;
  std::optional<uint16_t> U16(uint32_t type) const;
  std::optional<uint32_t> U32(uint32_t type) const;
  std::optional<uint64_t> U64(uint32_t type) const;

 private:
  std::vector<std::pair<uint32_t, std::string>> items_;
  bool broken_ = false;
};

// Builds the data of a request, the fields in the order added.
class TWtldBuilder {
 public:
  TWtldBuilder& Bytes(uint32_t type, std::string_view value);
  TWtldBuilder& Text(uint32_t type, std::string_view utf8) { return Bytes(type, utf8); }
  TWtldBuilder& Flag(uint32_t type) { return Bytes(type, {}); }
  TWtldBuilder& U8(uint32_t type, uint8_t v);
  TWtldBuilder& U16(uint32_t type, uint16_t v);
  TWtldBuilder& U32(uint32_t type, uint32_t v);
  TWtldBuilder& U64(uint32_t type, uint64_t v);
  // A field header announcing len bytes, followed by whatever value is given
  // (to send broken fields on purpose).
  TWtldBuilder& Header(uint32_t type, uint32_t len, std::string_view value = {});

  const std::string& Data() const { return data_; }
  operator std::string_view() const { return data_; }

 private:
  std::string data_;
};

enum class TRecvStatus { kOk, kTimeout, kClosed };

struct TRecvResult {
  TRecvStatus status = TRecvStatus::kTimeout;
  TTestBex bex;  // valid when status is kOk

  bool Ok() const { return status == TRecvStatus::kOk; }
  explicit operator bool() const { return Ok(); }
  const TTestBex* operator->() const { return &bex; }
  TWtldList Fields() const { return TWtldList::Parse(bex.data); }
};

// The answer to hello, login or register.
struct TReply {
  TRecvStatus status = TRecvStatus::kTimeout;
  TTestBex bex;                   // what came next (valid when status is kOk)
  TWtldList fields;               // its wTLD fields
  bool expected = false;          // bex is of the awaited family and subtype
  std::optional<uint16_t> code;   // wTLD 0x0001 as a word, when present

  // The awaited reply came and carries no error (code absent or 0).
  bool Ok() const { return status == TRecvStatus::kOk && expected && code.value_or(0) == 0; }
};

// What ExpectClosed() saw.
struct TCloseResult {
  bool closed = false;          // the peer closed within the time
  bool bye = false;             // a BYE came before the close
  uint16_t reason = 0;          // the BYE's reason; 0 without BYE
  std::vector<TTestBex> other;  // BEX other than BYE that came before the close
};

enum class TTransport { kPlain, kTls };

// What lies between the socket and the BEX stream when that is not bare
// bytes: the browser port's WebSocket framing (ws_test_client.h).
class TTestClientLayer {
 public:
  virtual ~TTestClientLayer() = default;
  // The bytes written for one BEX.
  virtual std::string Wrap(std::string_view bex) = 0;
  // Bytes read from the socket (the layer may change them in place);
  // appends the BEX bytes they carry to out.
  virtual void Unwrap(char* data, size_t len, std::string& out) = 0;
};

struct TConnectOptions {
  std::string host = "127.0.0.1";  // numeric IPv4 or IPv6 address
  std::string source;              // local address to bind first ("" = any), e.g. "127.0.0.7"
  TMillis timeout = kTestWait;     // covers the TCP connect and the TLS handshake
};

class TTestClient {
 public:
  TTestClient();
  ~TTestClient();
  TTestClient(const TTestClient&) = delete;
  TTestClient& operator=(const TTestClient&) = delete;

  // ---- Connection ---------------------------------------------------------

  // TLS does not verify the server's certificate (tests use a throw-away one).
  bool Connect(uint16_t port, TTransport transport = TTransport::kPlain,
               const TConnectOptions& options = {});
  bool Connected() const { return fd_ >= 0; }
  // Closes our side at once; queued received BEX are dropped.
  void Close();
  // The local port of the connection (0 when not connected).
  uint16_t LocalPort() const;

  // ---- Sending (false when the connection is gone or the write timed out) --

  // With the next automatic sequence number (0, 1, 2, ...).
  bool Send(uint16_t type, uint16_t subtype, std::string_view data = {}, uint32_t request_id = 0);
  // With the given sequence number; the automatic counter does not move.
  bool SendWithSequence(uint32_t sequence, uint16_t type, uint16_t subtype,
                        std::string_view data = {}, uint32_t request_id = 0);
  // Bytes as they are, past any layer.
  bool SendRaw(std::string_view bytes);
  uint32_t NextSequence() const { return next_out_; }
  void SetNextSequence(uint32_t sequence) { next_out_ = sequence; }
  // Request id of the last request sent by the helpers below (they count from 1).
  uint32_t LastRequestId() const { return request_id_; }

  // ---- Receiving --------------------------------------------------------

  // The next BEX, in order. kClosed once the peer has closed and every BEX
  // it sent before has been taken.
  TRecvResult Receive(TMillis timeout = kTestWait);
  // Skips BEX of other kinds (kept in Skipped()) until one of this kind.
  TRecvResult ReceiveUntil(uint16_t type, uint16_t subtype, TMillis timeout = kTestWait);
  const std::vector<TTestBex>& Skipped() const { return skipped_; }
  // When on, Receive answers a server ping with a pong and goes on waiting.
  void SetAutoPong(bool on) { auto_pong_ = on; }
  // Reads until the peer closes: whether it did, and whether a BYE came first.
  TCloseResult ExpectClosed(TMillis timeout = kTestWait);
  // Reads (keeping what comes) until done() holds; false when the peer
  // closed or the time ran out first.
  bool ReadUntil(const std::function<bool()>& done, TMillis timeout = kTestWait);
  bool PeerClosed() const { return peer_closed_; }
  // TLS records of application data taken from the socket since the
  // connection was made or the count reset: how the server's writes were cut
  // into records (handshake records are not counted; TLS 1.3 session
  // tickets are).
  size_t TlsRecordsReceived() const { return tls_records_; }
  // TLS 1.3 session tickets received since the connection was made.
  size_t TlsTicketsReceived() const { return tls_tickets_; }
  void ResetTlsRecords() { tls_records_ = 0; }

  // ---- Protocol helpers --------------------------------------------------

  // Hello with an account name; remembers the server key of the reply.
  TReply Hello(std::string_view account, TMillis timeout = kTestWait);
  // Hello with the registration flag (the reply carries the registration settings).
  TReply RegistrationHello(TMillis timeout = kTestWait);
  // Login with the proof made from the password and the key of the last hello.
  TReply Login(std::string_view account, std::string_view password, TMillis timeout = kTestWait);
  // Login with a given proof (wrong lengths, wrong bytes).
  TReply LoginWithProof(std::string_view account, std::string_view proof, TMillis timeout = kTestWait);
  // Login with the password itself (field 0x0003, Base64), for domain logins.
  TReply LoginWithPassword(std::string_view account, std::string_view password,
                           TMillis timeout = kTestWait);
  // Hello, then Login when the hello gave a key; the reply of whichever came last.
  TReply HelloAndLogin(std::string_view account, std::string_view password, TMillis timeout = kTestWait);
  // Register; sends the registration hello first unless a hello was already
  // sent on this connection. A failed hello is returned as it came.
  TReply Register(std::string_view name, std::string_view password, std::string_view email,
                  std::string_view admin_key = {}, TMillis timeout = kTestWait);
  // Sends a request with a fresh request id and waits for the next BEX,
  // expected to be (type, reply_subtype).
  TReply Request(uint16_t type, uint16_t subtype, std::string_view data, uint16_t reply_subtype,
                 TMillis timeout = kTestWait);
  // The next BEX as a reply expected to be (type, subtype).
  TReply AwaitReply(uint16_t type, uint16_t subtype, TMillis timeout = kTestWait);
  bool Ping(uint32_t request_id = 0);
  bool Pong(uint32_t request_id = 0);

  const std::string& ServerKey() const { return server_key_; }
  // MD5(PasswordHash(account, password) + server key): what the server expects.
  static std::string LoginProof(std::string_view account, std::string_view password,
                                std::string_view server_key);

 protected:
  // Not owned; null for bare BEX.
  void SetLayer(TTestClientLayer* layer) { layer_ = layer; }

 private:
  // Appends what the socket has to the inbox; false on time-out or close.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  bool WriteAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  bool WaitFd(short events, std::chrono::steady_clock::time_point deadline);
  bool TlsHandshake(std::chrono::steady_clock::time_point deadline);
  void Feed(char* p, size_t n);

  // Counts the records read, from OpenSSL's message callback.
  static void OnTlsMessage(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                           void* arg);

  int fd_ = -1;
  size_t tls_records_ = 0;
  size_t tls_tickets_ = 0;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool peer_closed_ = false;
  TBexFramer framer_{kClientSideRules};
  std::deque<TTestBex> inbox_;
  std::vector<TTestBex> skipped_;
  uint32_t next_out_ = 0;
  uint32_t request_id_ = 0;
  bool hello_sent_ = false;
  bool auto_pong_ = false;
  std::string server_key_;
  TTestClientLayer* layer_ = nullptr;
};

}  // namespace korvel
