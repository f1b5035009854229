// The plugin's own log: one line per event worth an administrator's
// attention (opened, failing, dropping), appended to KrvArchive.log.
#pragma once

#include <string>

namespace korvel::archive {

class TArchiveLog {
 public:
  explicit TArchiveLog(std::string path) : path_(std::move(path)) {}
  // Appends "YYYY-MM-DD HH:MM:SS text" (UTC); a failing write is ignored.
  void Line(const std::string& text) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvel::archive
