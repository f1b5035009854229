// TTarvoListener: one listening TCP port. Accepted sockets are handed to the
// owner (a server), which creates the connection object; the messaging
// server's optional ports hand their sockets to the same owner as its main
// port does, so a client there behaves exactly like one on the main port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

namespace korvel {

// The peer of an accepted socket as text, an IPv4 peer of a dual-stack
// listener in its IPv4 form, so that it is named, banned and counted as
// IPv4; "" when the socket has no peer any more.
std::string PeerAddressText(const asio::ip::tcp::socket& socket);

class TTarvoListener {
 public:
  using TAcceptHandler = std::function<void(asio::ip::tcp::socket)>;

  TTarvoListener(asio::io_context& io, TAcceptHandler on_accept);
  ~TTarvoListener();
  TTarvoListener(const TTarvoListener&) = delete;
  TTarvoListener& operator=(const TTarvoListener&) = delete;

  // Binds to address:port and listens; false (and closed) on any error,
  // whose reason LastError() then gives.
  bool Listen(const std::string& address, uint16_t port);
  const std::string& LastError() const { return last_error_; }
  // True when it was open.
  bool Close();
  bool IsOpen() const { return state_ != nullptr; }
  // Stops taking connections off the kernel's queue, which holds them (up
  // to the listen backlog) until Resume; an accept already under way still
  // hands its socket over. Both may be called at any time, open or not.
  void Pause();
  void Resume();
  bool Paused() const { return paused_; }
  uint16_t Port() const { return port_; }

 private:
  struct TState;
  void Accept();

  asio::io_context& io_;
  TAcceptHandler on_accept_;
  // Shared with pending accepts so that closing or destroying the listener
  // while an accept is outstanding never touches a freed object.
  std::shared_ptr<TState> state_;
  uint16_t port_ = 0;
  // Kept across Close and Listen, so that a port moved while paused stays paused.
  bool paused_ = false;
  std::string last_error_;
};

}  // namespace korvel
