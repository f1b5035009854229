#include "core/u_tarvo_listener.h"

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

namespace korvel {

namespace {

// When every client reconnects at once (after a restart or a network blip)
// the queue of connections not yet accepted must hold them all, or the
// kernel drops their handshakes and they come back a second later. The
// kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 65535;

// Connections taken per completed accept: those that queued up meanwhile
// come in together instead of one per turn of the event loop, which
// matters when a turn ends with a database commit (a millisecond or more):
// one accept per turn would let in one new client per commit.
constexpr int kAcceptBurst = 64;

}  // namespace

struct TTarvoListener::TState {
  explicit TState(asio::io_context& io) : acceptor(io), backoff(io) {}
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer backoff;
  bool closed = false;
  // An accept or its back-off wait is outstanding: never arm a second one.
  bool armed = false;
};

std::string PeerAddressText(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

TTarvoListener::TTarvoListener(asio::io_context& io, TAcceptHandler on_accept)
    : io_(io), on_accept_(std::move(on_accept)) {}

TTarvoListener::~TTarvoListener() { Close(); }

bool TTarvoListener::Listen(const std::string& address, uint16_t port) {
  Close();
  last_error_.clear();
  asio::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    last_error_ = "\"" + address + "\" is not an IP address";
    return false;
  }
  auto state = std::make_shared<TState>(io_);
  asio::ip::tcp::endpoint ep(addr, port);
  state->acceptor.open(ep.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(ep, ec);
  if (!ec) state->acceptor.listen(kListenBacklog, ec);
  // For the bursts: a synchronous accept then answers would_block at once.
  if (!ec) state->acceptor.non_blocking(true, ec);
  if (ec) {
    last_error_ = ec.message();
    return false;
  }
  port_ = state->acceptor.local_endpoint(ec).port();
  state_ = std::move(state);
  Accept();
  return true;
}

bool TTarvoListener::Close() {
  if (!state_) return false;
  state_->closed = true;
  asio::error_code ec;
  state_->backoff.cancel();
  state_->acceptor.close(ec);
  state_.reset();
  port_ = 0;
  return true;
}

void TTarvoListener::Pause() { paused_ = true; }

void TTarvoListener::Resume() {
  if (!paused_) return;
  paused_ = false;
  if (state_ && !state_->armed) Accept();
}

void TTarvoListener::Accept() {
  std::shared_ptr<TState> state = state_;
  if (paused_ || state->armed) return;
  state->armed = true;
  state->acceptor.async_accept([this, state](const asio::error_code& ec, asio::ip::tcp::socket s) {
    if (state->closed) return;  // the listener may be gone; touch nothing of it
    state->armed = false;
    if (!ec) {
      on_accept_(std::move(s));  // may pause, or close, this listener
      // closed first: once it is set, this listener may be gone.
      for (int i = 1; i < kAcceptBurst && !state->closed && !paused_; ++i) {
        asio::error_code aec;
        asio::ip::tcp::socket next(io_);
        state->acceptor.accept(next, aec);
        // would_block: none waiting; a real failure the next accept meets again.
        if (aec) break;
        on_accept_(std::move(next));
      }
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
               ec == asio::error::no_memory) {
      // Out of descriptors: accepting again at once would spin on the same
      // error, so wait a little for connections to close.
      state->armed = true;
      state->backoff.expires_after(std::chrono::milliseconds(100));
      state->backoff.async_wait([this, state](const asio::error_code& wec) {
        if (state->closed) return;
        state->armed = false;
        if (!wec) Accept();
      });
      return;
    }
    if (!state->closed) Accept();
  });
}

}  // namespace korvel
