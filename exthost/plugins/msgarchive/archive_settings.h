// The plugin's settings file KrvArchive.ini beside the library:
//
//   [Archive]
//   RetentionDays=0          ; days to keep messages, 0 = forever
//   DatabasePath=            ; empty: KrvArchive.sqlite in the server's data directory
//
// Written by a person, so UTF-8 (with or without BOM) and UTF-16LE with a
// BOM (the form the suite's other INI files have) are both read. A missing
// or unreadable file leaves the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::archive {

inline constexpr const char* kArchiveFileName = "KrvArchive.sqlite";
inline constexpr const char* kArchiveIniName = "KrvArchive.ini";

struct TArchiveSettings {
  uint32_t retention_days = 0;
  std::string database_path;  // as written; empty = the default place
};

TArchiveSettings ParseArchiveSettings(std::string_view file_bytes);
TArchiveSettings LoadArchiveSettings(const std::string& ini_path);

// Where the archive lives: DatabasePath when set (a relative one is taken
// from the directory of the settings file), else KrvArchive.sqlite in the
// server's data directory.
// dir + "/" + name with exactly one slash; name alone when dir is empty.
std::string JoinArchivePath(const std::string& dir, const std::string& name);

std::string ArchivePath(const TArchiveSettings& settings, const std::string& ini_dir, const std::string& base_dir);

}  // namespace korvel::archive
