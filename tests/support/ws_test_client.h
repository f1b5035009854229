// The test client on the browser port: HTTP requests before the upgrade,
// the upgrade itself, then the same BEX helpers as TTestClient with every
// BEX in a masked binary message of its own, as a page sends them.
//
//   TWsTestClient ws;
//   ASSERT_TRUE(ws.Connect(web_port));
//   ASSERT_EQ(ws.Upgrade(TWsTestClient::UpgradeHead(web_port)), 101);
//   ws.HelloAndLogin("alice", "secret");
//
// The server's frames are read with the codec's client-side decoder and
// checked as a page would: each binary message must hold exactly one whole
// BEX (MessagesWhole()). Control frames are kept in order; the server's
// pings are not answered (nothing requires it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/u_ws_frame.h"
#include "tests/support/tarvo_test_client.h"

namespace korvel {

// One HTTP response as read from the wire.
struct THttpReply {
  int status = 0;       // 0: none came
  std::string head;     // status line and headers, with the blank line
  std::string body;     // Content-Length bytes of it
  bool closed = false;  // the server closed the connection after it

  // The value of a header (name in any case), or "".
  std::string Header(std::string_view name) const;
};

struct TWsControl {
  TWsOpcode op;
  std::string payload;
};

class TWsTestClient : public TTestClient, private TTestClientLayer {
 public:
  TWsTestClient();

  // Connects (plain or TLS) and forgets the state of an earlier connection.
  bool Connect(uint16_t port, TTransport transport = TTransport::kPlain, const TConnectOptions& options = {});

  // A browser's upgrade request to 127.0.0.1:port from the port's own page,
  // each of changes replacing the header of that name (an empty value drops
  // it; a new name is added at the end).
  static std::string UpgradeHead(uint16_t port, const std::vector<std::pair<std::string, std::string>>& changes = {},
                                 std::string_view request_line = "GET /tarvo HTTP/1.1", bool tls = false);

  // Sends the head and reads the response's head. On 101 the answer must
  // name the subprotocol and carry the right Sec-WebSocket-Accept (else the
  // result is 0), and from then on BEX travel in frames. The status, or 0
  // when none came.
  int Upgrade(const std::string& head, TMillis timeout = kTestWait);
  // Connect and an upgrade from the port's own page; true on 101.
  bool Open(uint16_t port, TTransport transport = TTransport::kPlain, const TConnectOptions& options = {});
  const std::string& ResponseHead() const { return response_head_; }

  // Sends raw request bytes and reads one response before the upgrade.
  THttpReply Http(std::string_view request, TMillis timeout = kTestWait);
  // Reads the next response (of a request sent earlier, pipelined).
  THttpReply NextHttp(TMillis timeout = kTestWait);

  // A client frame: masked with a fixed key (the server must unmask it).
  static std::string Frame(TWsOpcode op, bool fin, std::string_view payload);
  // A frame as a server writes it: not masked.
  static std::string UnmaskedFrame(TWsOpcode op, bool fin, std::string_view payload);
  // A whole BEX as the test client numbers it (the sequence counter moves).
  std::string NextBex(uint16_t type, uint16_t subtype, std::string_view data = {}, uint32_t request_id = 0);

  // ---- what the server sent besides BEX ------------------------------------

  const std::vector<TWsControl>& Controls() const { return controls_; }
  size_t Count(TWsOpcode op) const;
  // Reads until a control frame of that kind comes (one that came earlier
  // counts); true when one did.
  bool WaitFor(TWsOpcode op, TMillis timeout = kTestWait);
  // The code of the server's close frame (1005 when it had none).
  std::optional<uint16_t> CloseCode() const { return close_code_; }
  // BEX that came before the close frame.
  size_t BexBeforeClose() const { return bex_before_close_; }
  // Every binary message so far held exactly one whole BEX, and the frames
  // were valid for a client to receive.
  bool MessagesWhole() const { return messages_whole_ && decode_error_ == 0; }

 private:
  std::string Wrap(std::string_view bex) override { return Frame(TWsOpcode::kBinary, true, bex); }
  void Unwrap(char* data, size_t len, std::string& out) override;
  // Takes one complete response from raw_, if there is one.
  bool TakeResponse(THttpReply& reply);

  // The decoder's sink.
  friend struct TWsClientSink;
  void OnData(const char* p, size_t n) { message_.append(p, n); }
  bool OnMessageEnd();
  bool OnControl(TWsOpcode op, std::string_view payload);

  bool upgraded_ = false;
  std::string key_;            // of the last upgrade request
  std::string raw_;            // bytes read before the upgrade, not yet taken
  std::string response_head_;  // of the upgrade
  std::optional<TWsDecoder> decoder_;  // made anew for each connection
  std::string message_;        // the binary message being received
  std::string* out_ = nullptr; // where whole BEX go during Unwrap
  std::vector<TWsControl> controls_;
  std::optional<uint16_t> close_code_;
  size_t bex_count_ = 0;
  size_t bex_before_close_ = 0;
  bool messages_whole_ = true;
  uint16_t decode_error_ = 0;
};

// ---- shared by the browser port's tests ----------------------------------------

// The address column of the main log's login line of an account, or "".
std::string LoginAddress(const std::string& log, std::string_view account);
// A type-1 message's request (to, id, text), asking for an acknowledgement.
std::string TextMessage(std::string_view to, uint32_t id, std::string_view text);
// Announces capabilities 1 (messages) and 6 (avatars); fails the test
// when the server does not answer.
void SetWebTestCaps(TTestClient& c);

}  // namespace korvel
