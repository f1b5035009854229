// The framing core of a client-side protocol connection, driven by a
// single-threaded poll loop: connect, send queue with sequence numbers,
// receive buffer and BEX parsing, and the end of the connection told to the
// owner once. The extension host builds its connection on it; the console
// will too. (TTarvoClient in u_tarvo_client.h is the tools' blocking client.)
//
// The core trusts the server: it checks neither the marker, nor the
// sequence, nor a maximum length of what it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/u_sock_tarvo.h"
#include "core/u_bex_framer.h"

namespace korvel::client {

// Error codes the core itself reports (the socket's errno otherwise).
enum TProtoError : int {
  kProtoNoHost = 0,      // "Set remote host address"
  kProtoNoPort = 1,      // "Set remote port"
  kProtoSendFailed = 2,  // "Connection failed"
};

class TTarvoProto {
 public:
  enum class TState : uint8_t { kIdle = 0, kConnecting = 1, kLoggedIn = 2 };

  // The owner's handlers; each may be left empty.
  struct THandlers {
    std::function<void()> on_connected;                   // send the first message here
    std::function<void(const TBexView&)> on_packet;       // every parsed BEX, in order
    std::function<void(int, const std::string&)> on_ended;  // once per connection
  };

  TTarvoProto();
  ~TTarvoProto();
  TTarvoProto(const TTarvoProto&) = delete;
  TTarvoProto& operator=(const TTarvoProto&) = delete;

  void SetHandlers(THandlers handlers) { handlers_ = std::move(handlers); }

  // Drops any earlier connection, resets the queue, the buffer and the
  // sequence, then connects. Host and port are text as the owner has them;
  // an empty host or a port that is empty, not a number or 0 ends the
  // connection at once with codes 0 and 1. True when connected (the
  // connected handler has then run).
  bool Connect(std::string_view host, std::string_view port);
  // Appends one BEX with the next sequence number; with flush set and no
  // write in progress everything queued leaves in one write.
  void SendBex(uint16_t type, uint16_t subtype, bool flush, uint32_t request_id, std::string_view data);
  // Closes without telling the owner; state idle.
  void Disconnect();

  // For the poll loop: the descriptor to wait on for reading (-1 when not
  // connected) and the call when it is readable (or hung up).
  int Fd() const { return socket_.Fd(); }
  void OnReadable();

  TState State() const { return state_; }
  void SetLoggedIn() { state_ = TState::kLoggedIn; }
  uint32_t NextSequence() const { return framer_.NextOutSequence(); }
  // Code and text of the error that ended the last connection.
  int LastErrorCode() const { return error_code_; }
  const std::string& LastErrorText() const { return error_text_; }

  // Writes give up after this long (a server that stops reading).
  void SetIoTimeout(TMillis timeout) { io_timeout_ = timeout; }

 private:
  void Flush();
  // The error path of the socket: record it, tell the owner once, close.
  void Fail(int code, const std::string& text);
  void Ended(const std::string& text);

  THandlers handlers_;
  TTarvoSocket socket_;
  TBexFramer framer_{kClientSideRules};
  TState state_ = TState::kIdle;
  bool ended_ = true;  // nothing to tell before the first connect
  int error_code_ = 0;
  std::string error_text_;
  TMillis io_timeout_{10000};
};

}  // namespace korvel::client
