/*
 * Reads the archive's INI settings. The file's bytes are decoded from UTF-16LE or UTF-8 into UTF-8
 * text. The text is then scanned line by line for the [Archive] section, and its RetentionDays and
 * DatabasePath keys fill a TArchiveSettings that otherwise keeps its defaults. ArchivePath then
 * turns those settings into the database file's location, using JoinArchivePath for relative
 * names.
 */
#include "archive_settings.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "korvel_ext.h"

namespace korvel::archive {
namespace {

// With the UTF-16LE byte order mark, each following byte pair is read low byte first, so "41 00"
// becomes 'A', and a last odd byte is dropped; anything else is taken as UTF-8, loses its UTF-8
// byte order mark if present, and is returned unchanged.
std::string Decode(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::basic_string<KrvChar> wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      wide += static_cast<KrvChar>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return krvext::ToUtf8(wide.data(), wide.size());
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

// Strips spaces and tabs on both ends and a carriage return at the end, so lines ending in CRLF
// compare like lines ending in LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Case-insensitive for ASCII letters only: "retentiondays" matches "RetentionDays", while any
// other byte must match exactly.
bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

TArchiveSettings ParseArchiveSettings(std::string_view file_bytes) {
  TArchiveSettings s;
  const std::string text = Decode(file_bytes);
  std::string_view rest = text;
  bool in_section = false;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // Every section header resets the state, so keys count only while the latest header names
      // Archive in any case; a header without ']' also ends the section.
      in_section = close != std::string_view::npos && SameAscii(Trim(line.substr(1, close - 1)), "Archive");
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (SameAscii(key, "RetentionDays")) {
      uint32_t days = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
      // The whole value must be digits that fit in 32 bits: "30" gives 30, while "30d", "-1" or an
      // empty value leave the previous value; a key repeated later in the section wins.
      if (ec == std::errc() && end == value.data() + value.size()) s.retention_days = days;
    } else if (SameAscii(key, "DatabasePath")) {
      s.database_path = std::string(value);
    }
  }
  return s;
}

TArchiveSettings LoadArchiveSettings(const std::string& ini_path) {
  std::ifstream in(ini_path, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseArchiveSettings(bytes);
}

std::string JoinArchivePath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string ArchivePath(const TArchiveSettings& settings, const std::string& ini_dir, const std::string& base_dir) {
  if (!settings.database_path.empty()) {
    if (settings.database_path.front() == '/') return settings.database_path;
    return JoinArchivePath(ini_dir, settings.database_path);
  }
  return JoinArchivePath(base_dir, kArchiveFileName);
}

}  // namespace korvel::archive
