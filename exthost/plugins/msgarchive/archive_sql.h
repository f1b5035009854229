// A thin owner of an SQLite connection and of prepared statements: results
// are values (bool plus the library's message), never exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvel::archive {

class TSqlDb {
 public:
  enum class TMode { kReadWriteCreate, kReadOnly };

  TSqlDb() = default;
  ~TSqlDb();
  TSqlDb(const TSqlDb&) = delete;
  TSqlDb& operator=(const TSqlDb&) = delete;

  bool Open(const std::string& path, TMode mode);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  // Runs statements that take no parameters (schema, pragmas, BEGIN/COMMIT).
  bool Exec(const char* sql);
  const std::string& Error() const { return error_; }
  void SetError(std::string text) { error_ = std::move(text); }
  sqlite3* Handle() const { return db_; }
  int64_t Changes() const;

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

class TSqlStmt {
 public:
  TSqlStmt() = default;
  ~TSqlStmt();
  TSqlStmt(const TSqlStmt&) = delete;
  TSqlStmt& operator=(const TSqlStmt&) = delete;

  bool Prepare(TSqlDb& db, std::string_view sql);
  bool Ready() const { return stmt_ != nullptr; }
  void Reset();  // clears the bindings too

  // Bind by 1-based index or by ":name"; false when the name is unknown.
  void Bind(int index, int64_t value);
  void Bind(int index, std::string_view text);
  void BindNull(int index);
  bool Bind(const char* name, int64_t value);
  bool Bind(const char* name, std::string_view text);

  enum class TStep { kRow, kDone, kError };
  TStep Step();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  TSqlDb* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless Commit() succeeded.
class TSqlTransaction {
 public:
  explicit TSqlTransaction(TSqlDb& db);
  ~TSqlTransaction();
  TSqlTransaction(const TSqlTransaction&) = delete;
  TSqlTransaction& operator=(const TSqlTransaction&) = delete;

  bool Begun() const { return begun_; }
  bool Commit();

 private:
  TSqlDb& db_;
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace korvel::archive
