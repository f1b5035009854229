// A load worker: one process, one epoll loop, a slice of the accounts, each
// with its own connection. The coordinator drives it through a control
// socket, one command per line, and the worker answers each phase with one
// line of counters:
//
//   register  -> "register ok=N failed=N existed=N start=NS end=NS [cause.X=N ...]"
//   login     -> "login ok=N failed=N existed=0 start=NS end=NS redirects=N [cause.X=N ...]"
//   storm     -> as login, every connection at once; a refused or failed
//                attempt is retried with backoff ("retry.X=N"), and
//                "worst=NS" is the longest login from its first attempt
// Logins also add "lat.B=N": N logins took a time of bucket B (load_latency.h).
//   drop      -> closes every connection (TLS sessions are kept) -> "drop"
// With TLS the login and register answers add "tls=N resumed=N" (handshakes).
//   report    -> "report held=N lost=N [lost.X=N ...]"
//   quit      -> closes every connection and ends the process
//
// Times are CLOCK_MONOTONIC nanoseconds, comparable across the workers.
// Every loop is bounded: the connections by the slice, the waiting by the
// per-handshake time-out and the run's deadline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "tools/load/load_connection.h"

namespace korvel {

class TLoadWorker;

// What a scenario adds to the connection machinery (contact lists, presence
// churn, message routing). The base scenario only logs in and holds.
class TLoadScenario {
 public:
  virtual ~TLoadScenario() = default;
  virtual void OnLoggedIn(TLoadWorker&, TLoadConnection&) {}
  // A BEX of a logged-in connection other than ping and BYE.
  virtual void OnBex(TLoadWorker&, TLoadConnection&, const TBexView&) {}
  // A command the worker does not know; true when the scenario took it (it
  // answers with TLoadWorker::Answer once done).
  virtual bool OnCommand(TLoadWorker&, std::string_view) { return false; }
  // Once per turn of the loop, at least every 50 ms.
  virtual void OnTick(TLoadWorker&, int64_t /*now_ns*/) {}
  // When the scenario next wants a turn (CLOCK_MONOTONIC ns), for sending at
  // a set rate; without it the loop sleeps up to 50 ms while nothing arrives.
  virtual int64_t NextTurnNs(int64_t /*now_ns*/) const { return INT64_MAX; }
};

// The counters of one phase.
struct TLoadTally {
  uint32_t ok = 0;
  uint32_t failed = 0;
  uint32_t existed = 0;  // registrations of accounts that were already there
  int64_t start_ns = 0;
  int64_t end_ns = 0;    // the last outcome
  uint32_t tls = 0;      // TLS handshakes completed
  uint32_t resumed = 0;  // of them, resumed sessions
  uint32_t redirects = 0;  // hello and login redirects followed
  int64_t worst_ns = 0;  // storm: the longest login from its first attempt
  std::map<std::string, uint32_t> causes;
  std::map<std::string, uint32_t> retries;  // storm: attempts retried, by cause
  std::map<int, uint32_t> latency;  // logins by time from the first connect (load_latency.h)
};

class TLoadWorker {
 public:
  // Accounts first_account .. first_account + count - 1; control_fd is this
  // worker's end of the control socket.
  TLoadWorker(const TLoadSettings& settings, uint32_t first_account, uint32_t count, int control_fd,
              std::unique_ptr<TLoadScenario> scenario);
  ~TLoadWorker();
  TLoadWorker(const TLoadWorker&) = delete;
  TLoadWorker& operator=(const TLoadWorker&) = delete;

  // Serves commands until "quit", the coordinator going away, or the
  // deadline. Returns the process exit code.
  int Run();

  // ---- For scenarios -------------------------------------------------------

  // Queues a BEX on a connection and writes it.
  void Send(TLoadConnection& c, uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data);
  void Answer(std::string_view line);
  uint32_t Count() const { return count_; }
  TLoadConnection& Connection(uint32_t slot) { return conns_[slot]; }
  const TLoadAccount& Account(uint32_t slot) const { return accounts_[slot]; }
  uint32_t LoggedIn() const { return logged_in_; }
  const TLoadSettings& Settings() const { return settings_; }
  static int64_t NowNs();

 private:
  enum class TPhase : uint8_t { kNone, kRegister, kLogin, kStorm };

  void OnControl();
  void Command(std::string_view line);
  void BeginPhase(TPhase phase);
  void StartMore(int64_t now);
  // redirected: the next hop of the same login (its redirect count and
  // cookie stay), to the address the last redirect named.
  void StartConnection(uint32_t slot, int64_t now, bool redirected = false);
  void StartRetries(int64_t now);
  // Storm: a failed attempt is retried later with a growing pause.
  bool ScheduleRetry(TLoadConnection& c, const std::string& cause, int64_t now);
  void TlsHandshake(TLoadConnection& c);
  // The connection (TLS included) is up: the hello, or with --ws the upgrade.
  void Connected(TLoadConnection& c);
  // Bytes read on a --ws connection: the upgrade's answer, then frames.
  // False when the connection was finished.
  bool FeedWs(TLoadConnection& c, char* data, size_t len);
  void OnEvent(uint64_t tag, uint32_t events);
  void Read(TLoadConnection& c, bool drain);
  // Writes what the framer has queued; false when the socket failed.
  bool Flush(TLoadConnection& c);
  TBexOutcome OnBex(TLoadConnection& c, const TBexView& bex);
  // Counts a final event of a connection and closes its socket.
  void Finish(TLoadConnection& c, TLoadEvent event);
  void Sweep(int64_t now);
  void CheckPhaseDone();
  // The login times of the phase as "lat.B=N" counters.
  std::string LatencyText() const;
  void AbortPhase();
  void CloseAll();
  uint32_t SourceAddress(uint32_t slot, bool registration) const;

  TLoadSettings settings_;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  int control_fd_ = -1;
  int epoll_fd_ = -1;
  SSL_CTX* tls_ctx_ = nullptr;
  TLoadRandom rng_;       // --ws: keys and masks, seeded once per worker process
  std::string ws_host_;   // --ws: the Host of the upgrade request
  std::vector<uint32_t> retry_slots_;  // storm: slots waiting to try again
  std::unique_ptr<TLoadScenario> scenario_;
  std::vector<TLoadAccount> accounts_;
  std::unique_ptr<TLoadConnection[]> conns_;
  std::string control_in_;
  // One receive buffer for all connections: each keeps only what is left of
  // an incomplete BEX, in its framer.
  std::vector<char> read_buf_ = std::vector<char>(65536);

  TPhase phase_ = TPhase::kNone;
  TLoadTally tally_;
  uint32_t next_ = 0;        // next slot the phase starts
  uint32_t in_flight_ = 0;   // sockets in a handshake
  uint32_t logged_in_ = 0;
  uint32_t lost_ = 0;
  std::map<std::string, uint32_t> lost_causes_;
  TLoadEvent pending_ = TLoadEvent::kNone;  // a final event raised inside the framer's sink
  bool quit_ = false;
  int64_t last_sweep_ns_ = 0;
};

}  // namespace korvel
