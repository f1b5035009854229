/*
 * Wraps SQLite in three owners. TSqlDb holds the connection and the last error text. TSqlStmt
 * holds one prepared statement and writes its failures into the TSqlDb it was prepared on.
 * TSqlTransaction brackets work on a TSqlDb between BEGIN IMMEDIATE and COMMIT or ROLLBACK. A
 * statement must be prepared after its database is open, and Reset comes before binding values for
 * a fresh run.
 */
#include "archive_sql.h"

#include <sqlite3.h>

namespace korvel::archive {

TSqlDb::~TSqlDb() { Close(); }

bool TSqlDb::Open(const std::string& path, TMode mode) {
  // Opening again first closes any connection already held, so one object never owns two handles.
  Close();
  const int flags = mode == TMode::kReadOnly ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, carrying the detailed message;
    // without one only the generic text for the code is available, and the failed handle is closed
    // either way.
    error_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  // A reader meeting a checkpoint or a writer meeting a reader waits a
  // little instead of failing at once.
  sqlite3_busy_timeout(db_, 2000);
  return true;
}

void TSqlDb::Close() {
  // close_v2 lets statements that are still prepared be finalized later.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool TSqlDb::Exec(const char* sql) {
  char* message = nullptr;
  // SQLite's own message is copied into error_ before its allocation is freed; without one the
  // connection's current message is used.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error_ = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

int64_t TSqlDb::Changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

TSqlStmt::~TSqlStmt() { sqlite3_finalize(stmt_); }

bool TSqlStmt::Prepare(TSqlDb& db, std::string_view sql) {
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  db_ = &db;
  // The statement is prepared for repeated use, and the database is remembered so Step can record
  // its errors there.
  if (sqlite3_prepare_v3(db.Handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                         nullptr) != SQLITE_OK) {
    db.SetError(sqlite3_errmsg(db.Handle()));
    stmt_ = nullptr;
    return false;
  }
  return true;
}

void TSqlStmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void TSqlStmt::Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void TSqlStmt::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void TSqlStmt::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

bool TSqlStmt::Bind(const char* name, int64_t value) {
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  // Index 0 means the statement has no parameter of that name, and nothing is bound.
  if (index == 0) return false;
  Bind(index, value);
  return true;
}

bool TSqlStmt::Bind(const char* name, std::string_view text) {
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  if (index == 0) return false;
  Bind(index, text);
  return true;
}

TSqlStmt::TStep TSqlStmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return TStep::kRow;
  if (rc == SQLITE_DONE) return TStep::kDone;
  // Only a failing step updates the database's message; kRow and kDone leave the previous text in
  // place.
  if (db_ != nullptr) db_->SetError(sqlite3_errmsg(db_->Handle()));
  return TStep::kError;
}

int64_t TSqlStmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string TSqlStmt::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Read after sqlite3_column_text so the byte count matches the text form; a NULL column reads as
  // an empty string.
  const int n = sqlite3_column_bytes(stmt_, column);
  return p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

bool TSqlStmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy timeout,
// rather than at the first write.
TSqlTransaction::TSqlTransaction(TSqlDb& db) : db_(db) { begun_ = db_.Exec("BEGIN IMMEDIATE"); }

TSqlTransaction::~TSqlTransaction() {
  if (begun_ && !done_) {
    const std::string keep = db_.Error();  // the reason of the failure, not of the rollback
    db_.Exec("ROLLBACK");
    db_.SetError(keep);
  }
}

bool TSqlTransaction::Commit() {
  if (!begun_ || done_) return false;
  // A failed COMMIT leaves done_ false, so the destructor still rolls back.
  done_ = db_.Exec("COMMIT");
  return done_;
}

}  // namespace korvel::archive
