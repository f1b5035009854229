// A throw-away NATS broker for tests and benchmarks: Debian's nats-server on
// 127.0.0.1 and a free port, no cluster and no monitoring port, its output
// in a temporary directory. Stopped by its pid at the end, also when the
// test failed; it also goes when the test program dies, so no broker
// outlives a crashed test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korvel::test {

class TNatsTestServer {
 public:
  TNatsTestServer() = default;
  TNatsTestServer(const TNatsTestServer&) = delete;
  TNatsTestServer& operator=(const TNatsTestServer&) = delete;
  ~TNatsTestServer();

  // Picks a free port and starts the broker; false with problem() when it
  // cannot run or does not accept within seconds.
  bool Start();
  // Stops the broker (SIGTERM, then SIGKILL after a bounded wait) and
  // reaps it; the port is kept for Restart.
  bool Stop();
  // Starts it again on the same port, for outage tests.
  bool Restart();
  bool running() const { return pid_ > 0; }

  uint16_t port() const { return port_; }
  // nats://127.0.0.1:<port>
  std::string Url() const;
  const std::string& problem() const { return problem_; }
  // What the broker printed (for a failing test's message).
  std::string Log() const;

 private:
  bool Launch();
  bool Fail(std::string why);

  std::string dir_;  // with a trailing '/'
  uint16_t port_ = 0;
  pid_t pid_ = 0;
  std::string problem_;
};

}  // namespace korvel::test
