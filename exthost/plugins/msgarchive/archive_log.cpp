/*
 * Appends one timestamped line per call, opening and closing the file each time, so no handle
 * stays open between events.
 */
#include "archive_log.h"

#include <cstdio>
#include <ctime>

namespace korvel::archive {

void TArchiveLog::Line(const std::string& text) const {
  FILE* f = std::fopen(path_.c_str(), "a");
  // If the file cannot be opened, the line is lost and the caller is not told.
  if (f == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(f, "%s %s\n", stamp, text.c_str());
  std::fclose(f);
}

}  // namespace korvel::archive
