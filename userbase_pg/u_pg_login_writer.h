// Login bookkeeping (LastLoginDate, LastIP, LoginCount) written behind the
// server's back: a login must not wait for a commit, and losing the last
// second of these counters in a crash loses nothing a user was promised.
// A thread of its own, on a connection of its own (libpq connections are
// not shared between threads), writes the latest record of each account at
// most kFlushEvery after it was queued, all of a batch in one transaction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "userbase_pg/u_pg_conn.h"

namespace korvel {

class TPgLoginWriter {
 public:
  static constexpr std::chrono::milliseconds kFlushEvery{250};

  TPgLoginWriter(std::string conninfo, std::string password, uint32_t statement_timeout_ms);
  TPgLoginWriter(const TPgLoginWriter&) = delete;
  TPgLoginWriter& operator=(const TPgLoginWriter&) = delete;
  // Writes what is queued (as far as PostgreSQL lets it) and stops.
  ~TPgLoginWriter();

  // The whole record of an account row; a later one replaces it.
  void Queue(int64_t row, std::string record);
  // Before the record of row is written (or deleted) another way: waits for
  // a batch in flight and drops the queued record, so that an older record
  // can never land after the newer write.
  void Forget(int64_t row);
  size_t pending();

 private:
  void Run();
  void Flush();

  TPgConn conn_;
  std::mutex mu_;  // queue_ and stop_
  std::condition_variable cv_;
  std::unordered_map<int64_t, std::string> queue_;
  bool stop_ = false;
  std::mutex flight_mu_;  // held while a batch is being written
  std::thread thread_;
};

}  // namespace korvel
