#include "userbase_pg/u_pg_conn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

namespace korvel {

TPgParams& TPgParams::Text(std::string v) {
  values_.push_back(std::move(v));
  formats_.push_back(0);
  Refresh();
  return *this;
}

TPgParams& TPgParams::Bytes(std::string v) {
  values_.push_back(std::move(v));
  formats_.push_back(1);
  Refresh();
  return *this;
}

// The pointers are taken again after every addition: the vector of values
// may have moved its strings.
void TPgParams::Refresh() {
  ptrs_.clear();
  lengths_.clear();
  for (const std::string& v : values_) {
    ptrs_.push_back(v.c_str());
    lengths_.push_back(static_cast<int>(v.size()));
  }
}

TPgResult& TPgResult::operator=(TPgResult&& o) noexcept {
  if (this != &o) {
    if (r_ != nullptr) PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

TPgResult::~TPgResult() {
  if (r_ != nullptr) PQclear(r_);
}

bool TPgResult::ok() const {
  if (r_ == nullptr) return false;
  const ExecStatusType s = PQresultStatus(r_);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

bool TPgResult::duplicate() const {
  if (r_ == nullptr) return false;
  const char* state = PQresultErrorField(r_, PG_DIAG_SQLSTATE);
  return state != nullptr && std::strcmp(state, "23505") == 0;
}

int TPgResult::rows() const { return r_ == nullptr ? 0 : PQntuples(r_); }

bool TPgResult::null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

std::string_view TPgResult::bytes(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

int64_t TPgResult::int8(int row, int col) const {
  const std::string_view b = bytes(row, col);
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;  // binary int8: big-endian
  return static_cast<int64_t>(v);
}

std::string TPgResult::error() const {
  if (r_ == nullptr) return "no result";
  std::string e = PQresultErrorMessage(r_);
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

TPgConn::~TPgConn() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void TPgConn::Configure(std::string conninfo, std::string password, uint32_t timeout_ms) {
  conninfo_ = std::move(conninfo);
  password_ = std::move(password);
  timeout_ms_ = timeout_ms;
}

bool TPgConn::Ensure(TClock::time_point now) {
  if (conn_ != nullptr) return true;
  if (down_ && now < next_try_) return false;
  const std::string options = "-c statement_timeout=" + std::to_string(timeout_ms_);
  // The connection string is expanded as libpq's "dbname"; the password,
  // the timeout and the options come after it and so take precedence.
  const char* keys[] = {"dbname", "connect_timeout", "options", "password", nullptr};
  const char* values[] = {conninfo_.c_str(), "2", options.c_str(),
                          password_.empty() ? nullptr : password_.c_str(), nullptr};
  if (password_.empty()) keys[3] = nullptr;
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    std::string why = c == nullptr ? "out of memory" : PQerrorMessage(c);
    if (c != nullptr) PQfinish(c);
    Drop(std::move(why));
    next_try_ = now + retry_;
    retry_ = std::min(retry_ * 2, kMaxRetry);
    return false;
  }
  // Notices ("already exists, skipping") would reach the server's stderr
  // through libpq's default processor; they tell its operator nothing.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  conn_ = c;
  down_ = false;
  retry_ = kFirstRetry;
  problem_.clear();
  return true;
}

void TPgConn::Drop(std::string why) {
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  problem_ = std::move(why);
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  prepared_.clear();  // they went with the connection
  if (!down_) {
    down_ = true;
    ++outages_;
  }
}

TPgResult TPgConn::Exec(const char* sql, const TPgParams& params) {
  if (!Ensure()) return TPgResult();
  TPgResult r(PQexecParams(conn_, sql, params.size(), nullptr, params.values(), params.lengths(),
                           params.formats(), 1));
  if (!r.ok()) Failed(r);
  return r;
}

TPgResult TPgConn::ExecPrepared(const char* name, const char* sql, const TPgParams& params) {
  if (!Ensure()) return TPgResult();
  if (prepared_.count(name) == 0) {
    TPgResult p(PQprepare(conn_, name, sql, params.size(), nullptr));
    if (!p.ok()) {
      Failed(p);
      return p;
    }
    prepared_.insert(name);
  }
  TPgResult r(PQexecPrepared(conn_, name, params.size(), params.values(), params.lengths(),
                             params.formats(), 1));
  if (!r.ok()) Failed(r);
  return r;
}

// The simple query protocol: a migration is several statements in one text.
bool TPgConn::Command(const char* sql) {
  if (!Ensure()) return false;
  TPgResult r(PQexec(conn_, sql));
  if (r.ok()) return true;
  Failed(r);
  return false;
}

// A statement failed: when the connection went with it, it is dropped and
// tried again after the backoff.
void TPgConn::Failed(const TPgResult& r) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    Drop(r.error());
    next_try_ = TClock::now() + retry_;
  } else {
    problem_ = r.error();
  }
}

}  // namespace korvel
