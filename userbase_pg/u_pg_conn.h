// One libpq connection of the PostgreSQL user base: statements with
// parameters only (never text spliced into SQL), results as values, and
// re-connection with backoff after the server went away.
//
// Not thread-safe: one thread uses a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace korvel {

// The statement timeout of a connection of a background thread (leases,
// sessions): its rounds must fail well within a lease, whatever the host's
// own statement timeout is (0 means none there).
inline uint32_t BackgroundTimeoutMs(uint32_t host_timeout_ms) {
  constexpr uint32_t kMax = 2000;
  return host_timeout_ms == 0 || host_timeout_ms > kMax ? kMax : host_timeout_ms;
}

// A statement's parameters. Text parameters go as zero-terminated text;
// byte parameters go in binary format, so that NUL bytes and any byte
// value reach the server unchanged.
class TPgParams {
 public:
  TPgParams& Text(std::string v);
  TPgParams& Bytes(std::string v);
  TPgParams& Int(int64_t v) { return Text(std::to_string(v)); }

  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return ptrs_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void Refresh();

  std::vector<std::string> values_;
  std::vector<const char*> ptrs_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A statement's result; frees itself.
class TPgResult {
 public:
  TPgResult() = default;
  explicit TPgResult(pg_result* r) : r_(r) {}
  TPgResult(TPgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  TPgResult& operator=(TPgResult&& o) noexcept;
  TPgResult(const TPgResult&) = delete;
  TPgResult& operator=(const TPgResult&) = delete;
  ~TPgResult();

  // The statement ran (a command or rows).
  bool ok() const;
  // Unique-key violation (SQLSTATE 23505).
  bool duplicate() const;
  int rows() const;
  bool null(int row, int col) const;
  // Columns of a result asked for in binary format.
  std::string_view bytes(int row, int col) const;
  int64_t int8(int row, int col) const;
  std::string error() const;

 private:
  pg_result* r_ = nullptr;
};

class TPgConn {
 public:
  using TClock = std::chrono::steady_clock;
  // Re-connection waits start here and double up to the maximum, so a
  // server that is down costs a failed attempt now and then, not at every
  // call on the protocol thread.
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kMaxRetry{4000};

  TPgConn() = default;
  TPgConn(const TPgConn&) = delete;
  TPgConn& operator=(const TPgConn&) = delete;
  ~TPgConn();

  // conninfo: a libpq connection string without the password; password
  // (may be empty: libpq's own PGPASSFILE and .pgpass still apply) is
  // handed to libpq apart, never part of any text that is logged.
  // statement_timeout_ms bounds every statement (0: none).
  void Configure(std::string conninfo, std::string password, uint32_t statement_timeout_ms);

  // Connects now when not connected and the backoff allows it.
  bool Ensure(TClock::time_point now = TClock::now());
  bool connected() const { return conn_ != nullptr; }
  // The last connection or statement problem (no secrets: libpq's
  // messages name the host and user, never the password).
  const std::string& problem() const { return problem_; }
  // Times the connection was lost (or could not be made) since start.
  uint32_t outages() const { return outages_; }

  // Runs one statement; binary results. A failure caused by a lost
  // connection drops it, so the next call tries again after the backoff.
  TPgResult Exec(const char* sql, const TPgParams& params = TPgParams());
  // As Exec, for a statement run often: parsed and planned once per
  // connection under `name` (a constant of the caller, one per text).
  TPgResult ExecPrepared(const char* name, const char* sql, const TPgParams& params);
  // Statements without parameters and results (BEGIN, COMMIT, a migration).
  bool Command(const char* sql);

 private:
  void Drop(std::string why);
  void Failed(const TPgResult& r);

  std::string conninfo_;
  std::string password_;
  uint32_t timeout_ms_ = 0;
  pg_conn* conn_ = nullptr;
  std::set<std::string> prepared_;  // on conn_
  std::string problem_;
  uint32_t outages_ = 0;
  bool down_ = false;  // an outage is in progress (counted once)
  TClock::time_point next_try_{};
  std::chrono::milliseconds retry_ = kFirstRetry;
};

}  // namespace korvel
