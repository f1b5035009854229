// TBexConnection: the lifecycle every server-side BEX connection shares (the
// client, admin and extension connections of the messaging server and the
// relay connections of the file-transfer server): the socket and the framer,
// the write pump, the close that waits for the output to drain, the abort,
// the one notice that the socket closed, and the keep-alive clocks.
//
// The connection derives from TBexConnection<itself> (and is owned through a
// shared_ptr: every pending operation holds one). What differs between the
// connections are hooks the derived class may declare, found at compile time
// so the pump costs no virtual call and no allocation beyond the write
// itself:
//
//   void OnSocketClosed(bool was_closing)  required. The socket has closed
//       (once per connection); was_closing tells whether a close had been
//       decided before. Runs last: it may release the connection.
//   void StartWrite(std::string_view bytes)  default WritePlain(). Hands the
//       bytes to the transport; the completion calls OnWriteDone().
//   void OnWriteFailed()     default CloseSocketNow().
//   void OnWritten()         after a completed write has been followed up.
//   void OnOutputDrained()   nothing is queued or being written.
//   void BeforeSocketClose() the socket is about to close (TLS, timers).
//
// Reading stays with each connection: the ports read differently (a shared
// buffer on readiness, TLS, pauses for back-pressure).
//
// Everything runs on the thread of the socket's io_context; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "core/u_bex_framer.h"
#include "core/u_keep_alive.h"
#include "core/u_tarvo_const.h"

namespace korvel {

// How long a closing connection may take to get its last bytes out before
// its socket is closed anyway: a peer that never reads must not pin it.
inline constexpr uint32_t kClosingGraceSecs = 10;

template <typename Derived>
class TBexConnection : public std::enable_shared_from_this<Derived> {
 public:
  TBexConnection(const TBexConnection&) = delete;
  TBexConnection& operator=(const TBexConnection&) = delete;

  // Queues one BEX (nothing once closing); with flush set everything queued
  // leaves in one write.
  void Send(uint16_t type, uint16_t subtype, bool flush, uint32_t request_id, std::string_view data) {
    framer_.Queue(type, subtype, flush, request_id, data);
    if (flush) PumpWrite();
  }

  // Closes the socket now, without waiting for queued output. The first
  // call raises OnSocketClosed; later ones do nothing.
  void CloseSocketNow() {
    if (!socket_open_) return;
    socket_open_ = false;
    const bool was_closing = closing_;
    closing_ = true;
    framer_.Close(0);
    Self().BeforeSocketClose();
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    Self().OnSocketClosed(was_closing);
  }

  bool SocketOpen() const { return socket_open_; }
  bool Closing() const { return closing_; }
  const TKeepAlive& KeepAlive() const { return keep_alive_; }

 protected:
  TBexConnection(asio::ip::tcp::socket socket, const TBexRules& rules)
      : socket_(std::move(socket)), framer_(rules) {}
  ~TBexConnection() = default;

  // Decides the close: with a reason a BYE is queued where the port sends
  // one, and everything queued is flushed; the socket closes once that has
  // been written (or after kClosingGraceSecs, see TickClosing). False, doing
  // nothing, when the close was decided before.
  bool BeginClose(uint16_t reason) {
    if (closing_) return false;
    closing_ = true;
    framer_.Close(reason);  // a no-op when the parse loop closed the framer
    // What was queued without a flush leaves too: nothing else would send it.
    framer_.Flush();
    PumpWrite();
    return true;
  }

  // Hands the next write to the transport, or finishes a close once the
  // output has drained.
  void PumpWrite() {
    if (!socket_open_) return;
    const std::string_view bytes = framer_.TakeWrite();
    if (!bytes.empty()) {
      Self().StartWrite(bytes);
      return;
    }
    if (!framer_.OutputDrained()) return;  // a write is still under way
    Self().OnOutputDrained();
    MaybeFinishClose();
  }

  // The transport finished the write StartWrite began.
  void OnWriteDone(const asio::error_code& ec) {
    if (!socket_open_) return;
    if (ec) {
      Self().OnWriteFailed();
      return;
    }
    framer_.WriteCompleted();
    PumpWrite();
    Self().OnWritten();
  }

  // The plain transport: one write of the whole buffer.
  void WritePlain(std::string_view bytes) {
    asio::async_write(socket_, asio::buffer(bytes),
                      [self = this->shared_from_this()](const asio::error_code& ec, size_t) {
                        self->OnWriteDone(ec);
                      });
  }

  // One second of a closing connection: true when the grace ran out and the
  // socket was closed (the caller must not touch the connection any more).
  bool TickClosing() {
    if (!closing_ || !socket_open_) return false;
    if (++closing_secs_ < kClosingGraceSecs) return false;
    CloseSocketNow();
    return true;
  }

  // One second of the idle clock: pings after limit seconds of silence; when
  // the pong is overdue a closing connection is closed at once, any other
  // gets on_timeout() (which decides how it closes).
  template <typename OnTimeout>
  void TickKeepAlive(uint32_t limit, OnTimeout&& on_timeout) {
    switch (keep_alive_.Tick(limit)) {
      case TKeepAlive::TStep::kWait:
        break;
      case TKeepAlive::TStep::kPing:
        Send(kBexCommon, kCommonPing, true, 0, {});
        break;
      case TKeepAlive::TStep::kTimedOut:
        TimedOut(on_timeout);
        break;
    }
  }

  // One second of the authentication clock, with the same time-out rule.
  template <typename OnTimeout>
  void TickAuth(uint32_t limit, OnTimeout&& on_timeout) {
    if (keep_alive_.AuthTick(limit)) TimedOut(on_timeout);
  }

  // Default hooks; a derived class declares its own to replace one.
  void StartWrite(std::string_view bytes) { WritePlain(bytes); }
  void OnWriteFailed() { CloseSocketNow(); }
  void OnWritten() {}
  void OnOutputDrained() {}
  void BeforeSocketClose() {}

  asio::ip::tcp::socket socket_;
  TBexFramer framer_;
  TKeepAlive keep_alive_;
  bool socket_open_ = true;
  bool closing_ = false;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  void MaybeFinishClose() {
    if (!closing_ || !socket_open_ || close_posted_) return;
    // After the current event, so that no caller further up the stack sees
    // the connection vanish under it.
    close_posted_ = true;
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->CloseSocketNow(); });
  }

  template <typename OnTimeout>
  void TimedOut(OnTimeout& on_timeout) {
    if (closing_) {
      CloseSocketNow();
    } else {
      on_timeout();
    }
  }

  bool close_posted_ = false;
  uint32_t closing_secs_ = 0;
};

}  // namespace korvel
