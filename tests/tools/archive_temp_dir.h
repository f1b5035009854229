// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace korvel::archive {

class TArchiveTempDir {
 public:
  TArchiveTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel_archive_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TArchiveTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TArchiveTempDir(const TArchiveTempDir&) = delete;
  TArchiveTempDir& operator=(const TArchiveTempDir&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace korvel::archive
