/*
 * Runs one client connection from a poll loop. Connect checks the host and port text and opens the
 * socket. SendBex queues frames in the framer, and Flush writes them synchronously. OnReadable
 * feeds ready bytes to the framer, which passes each parsed BEX to the owner. Every failure goes
 * through Fail and Ended, whose ended_ flag lets the end handler run once per connection.
 */
#include "client/u_tarvo_proto.h"

#include <cerrno>
#include <charconv>

namespace korvel::client {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A TCP port from its decimal text; 0 when it is none.
uint16_t ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 16 bits. "7024" gives 7024, while "", "7024x", "70000"
  // and "0" all give 0, which Connect reports as no port.
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return 0;
  return static_cast<uint16_t>(value);
}

}  // namespace

TTarvoProto::TTarvoProto() = default;
TTarvoProto::~TTarvoProto() = default;

bool TTarvoProto::Connect(std::string_view host, std::string_view port) {
  Disconnect();
  ended_ = false;
  error_code_ = 0;
  error_text_.clear();
  framer_.Reset();
  state_ = TState::kConnecting;

  const std::string_view h = Trim(host);
  const std::string_view p = Trim(port);
  if (h.empty()) {
    Fail(kProtoNoHost, "Set remote host address");
    return false;
  }
  const uint16_t number = ParsePort(p);
  if (number == 0) {
    Fail(kProtoNoPort, "Set remote port");
    return false;
  }
  TSocketOptions options;
  options.host = std::string(h);
  options.port = number;
  options.timeout = io_timeout_;
  if (!socket_.Connect(options)) {
    Fail(errno != 0 ? errno : kProtoSendFailed, socket_.LastError());
    return false;
  }
  // The handler may send here, and a failed write ends the connection through Fail. So the result
  // is read back from the socket instead of being assumed true.
  if (handlers_.on_connected) handlers_.on_connected();
  return socket_.Connected();
}

void TTarvoProto::SendBex(uint16_t type, uint16_t subtype, bool flush, uint32_t request_id,
                          std::string_view data) {
  framer_.Queue(type, subtype, /*flush=*/false, request_id, data);
  if (flush) Flush();
}

void TTarvoProto::Flush() {
  framer_.Flush();
  // Writing is synchronous, so "data sent" follows the write at once and
  // what was queued meanwhile goes out in the next round.
  for (std::string_view bytes = framer_.TakeWrite(); !bytes.empty(); bytes = framer_.TakeWrite()) {
    if (!socket_.Connected()) {
      Fail(kProtoSendFailed, "Connection failed");
      return;
    }
    const TIoStatus status = socket_.WriteAll(bytes, DeadlineIn(io_timeout_));
    if (status != TIoStatus::kOk) {
      Fail(kProtoSendFailed, "Connection failed");
      return;
    }
    framer_.WriteCompleted();
  }
}

void TTarvoProto::Disconnect() {
  state_ = TState::kIdle;
  socket_.Disconnect();
}

void TTarvoProto::OnReadable() {
  if (!socket_.Connected()) return;
  std::string bytes;
  const TIoStatus status = socket_.ReadSome(bytes, DeadlineIn(TMillis(0)));
  // Bytes are parsed before the status is looked at, so data that arrived with a close or error
  // still reaches on_packet before on_ended, unless the owner disconnects in its handler.
  if (!bytes.empty()) {
    framer_.Feed(bytes, [this](const TBexView& bex) {
      if (handlers_.on_packet) handlers_.on_packet(bex);
      // The owner may have ended the connection from inside its handler.
      return socket_.Connected() ? TBexOutcome::Continue() : TBexOutcome::Pause();
    });
  }
  if (status == TIoStatus::kClosed) {
    Ended("");
  } else if (status == TIoStatus::kError) {
    Fail(errno, socket_.LastError());
  }
}

void TTarvoProto::Fail(int code, const std::string& text) {
  error_code_ = code;
  error_text_ = text;
  Ended(text);
}

void TTarvoProto::Ended(const std::string& text) {
  Disconnect();
  // Disconnect runs before the check, so every call closes the socket. Only the first call after
  // Connect reaches on_ended, which always gets code 0; the code itself is kept for LastErrorCode.
  if (ended_) return;
  ended_ = true;
  if (handlers_.on_ended) handlers_.on_ended(0, text);
}

}  // namespace korvel::client
