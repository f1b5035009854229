// The reading side of the archive (korvel-archive): opens the file read-only
// and answers filtered queries. Every value from the caller is bound as a
// parameter; the statement text is put together from fixed pieces only.
#pragma once

#include <string>
#include <vector>

#include "archive_record.h"
#include "archive_sql.h"

namespace korvel::archive {

class TArchiveReader {
 public:
  // False with Error() set when the file is missing or no archive.
  bool Open(const std::string& path);
  const std::string& Error() const { return db_.Error(); }

  // The newest query.limit matches, returned oldest first. False on a
  // database error.
  bool Find(const TArchiveQuery& query, std::vector<TArchiveRecord>& out);
  // Rows in the archive; -1 on error.
  int64_t Count();

 private:
  TSqlDb db_;
};

// A full-text query that matches texts holding every word of text, each
// word taken literally (quotes and operators lose their meaning).
std::string LiteralFtsQuery(const std::string& text);

}  // namespace korvel::archive
