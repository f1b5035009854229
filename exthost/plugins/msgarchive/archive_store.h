// The writing side of the archive: one SQLite file in WAL mode, rows added
// in batches (one transaction each) and old rows removed in small batches.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "archive_record.h"
#include "archive_sql.h"

namespace korvel::archive {

class TArchiveStore {
 public:
  // Creates the file and its tables when missing. False with Error() set
  // when the file cannot be opened or is no archive.
  bool Open(const std::string& path);
  bool IsOpen() const { return db_.IsOpen(); }
  const std::string& Error() const { return db_.Error(); }

  // All records in one transaction: either every one is stored or none.
  bool Write(std::span<const TArchiveRecord> records);
  // Deletes at most max_rows of the oldest rows older than cutoff (Unix
  // seconds); the number deleted, or -1 on failure.
  int64_t DeleteOlderThan(int64_t cutoff, int64_t max_rows);

 private:
  TSqlDb db_;
  TSqlStmt insert_;
  TSqlStmt delete_old_;
};

}  // namespace korvel::archive
