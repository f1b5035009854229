// TKeepAlive: the two clocks of a server-side connection, counted in the
// owner's one-second ticks. The authentication clock runs from accept until
// the peer has proved who it is; the idle clock counts silence, asks for a
// ping once it reaches its limit and reports a time-out when as long again
// passes without the pong.
//
// It only counts and decides; the connection sends the ping and closes
// (TBexConnection::TickKeepAlive and TickAuth).
#pragma once

#include <cstdint>

namespace korvel {

class TKeepAlive {
 public:
  enum class TStep : uint8_t {
    kWait,      // nothing to do this second
    kPing,      // send a ping (request id 0, no data); the pong clock runs
    kTimedOut,  // the pong did not come (reported every tick from now on)
  };

  // A BEX was accepted from the peer: the silence starts again.
  void Heard() { idle_ = 1; }

  // One second of the idle clock. limit: seconds of silence before the ping,
  // and again before giving up on the pong.
  TStep Tick(uint32_t limit);

  // One second of the authentication clock: true once `limit` seconds have
  // passed since accept (and on every tick after that).
  bool AuthTick(uint32_t limit);

  // A pong arrived. False when no ping was outstanding, which the peer had
  // no business answering.
  bool TakePong();

  bool PingOutstanding() const { return ping_outstanding_; }
  bool PongReceived() const { return pong_received_; }
  uint32_t IdleSecs() const { return idle_; }

 private:
  uint32_t age_ = 1;   // seconds since accept; only counted before login
  uint32_t idle_ = 1;  // seconds since the last accepted BEX or the last ping
  bool ping_outstanding_ = false;
  bool pong_received_ = false;
};

}  // namespace korvel
