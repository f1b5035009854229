// TTarvoServer: the messaging server. One instance per process, created by
// the service wrapper on the thread that runs the io_context; everything it
// owns runs on that thread, so nothing here takes a lock.
#pragma once

#include <memory>
#include <string>

#include <asio/io_context.hpp>

namespace korvel {

class TSwitchboard;

class TTarvoServer {
 public:
  // program_dir: where the settings, data and logs live (with trailing '/').
  TTarvoServer(asio::io_context& io, const std::string& program_dir);
  // Runs the whole shutdown: BYE reason 1 to every connection with its
  // state saved, general contact list written, user base freed, log drained.
  ~TTarvoServer();
  TTarvoServer(const TTarvoServer&) = delete;
  TTarvoServer& operator=(const TTarvoServer&) = delete;

  // First half of a stop: the timer and the listeners stop and every
  // connection gets BYE reason 1 with its state saved. The owner then lets
  // the loop run until ConnectionsClosed() (or a short while) so the BYEs
  // leave, and destroys the server. The destructor calls it when needed.
  void Shutdown();
  bool ConnectionsClosed() const;

  // Why the server cannot run (data directory, settings, no client port),
  // already reported on stderr; empty when it runs. The owner ends the
  // process with an error instead of announcing it ready.
  const std::string& StartError() const;

  // The version, the directories and every listening address and port,
  // for the start-up banner.
  std::string Describe() const;

  // Ports the listeners actually use (0 when closed); tests ask for port 0
  // in the settings and read the real one here.
  uint16_t PlainPort() const;
  uint16_t TlsPort() const;
  uint16_t AdminPort() const;

  // The switchboard, for the admin service, the extension manager and tests.
  TSwitchboard& Switchboard();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace korvel
