/*
 * Converts archive times between text and Unix seconds. ParseArchiveTime walks the text with one
 * position that Digits and Expect advance only when they match. It checks the date with ValidDate,
 * fills a std::tm and converts it as UTC with timegm, then subtracts any offset. FormatArchiveTime
 * goes back with gmtime_r and strftime.
 */
#include "tools/archive/archive_time.h"

#include <charconv>
#include <ctime>

namespace korvel::archive {
namespace {

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // A short input fails before any byte is read, and pos moves only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // Gregorian rule: 2000 and 2024 are leap years and 1900 is not, so "1900-02-29" is refused.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

std::optional<int64_t> ParseArchiveTime(std::string_view s, TDayEdge edge) {
  if (s.empty()) return std::nullopt;
  // An all-digit text is Unix seconds, so "2024" is the second 2024, not a year. A value too large
  // for int64_t makes from_chars report an error, and the result is nullopt.
  if (s.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  }
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, d) || !ValidDate(y, mo, d)) {
    return std::nullopt;
  }
  bool has_time = false;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    ++pos;
    if (!Digits(s, pos, 2, h) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mi)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, pos, 2, sec)) return std::nullopt;
    }
    // Omitted seconds stay 0, so "12:30" means 12:30:00.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    has_time = true;
  }
  int offset = 0;  // seconds east of UTC
  // "Z" counts only as the very last character. Anything still unread after an offset, or any
  // other trailing character, leaves pos short of the end and the text is malformed.
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!Digits(s, pos, 2, oh)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (!Digits(s, pos, 2, om) || oh > 23 || om > 59) return std::nullopt;
      // "+02:00" gives 7200, which is subtracted below, so "2024-05-01T12:00+02:00" is 10:00 UTC;
      // "-0530" gives -19800 and is effectively added. An offset after a bare date is accepted
      // too.
      offset = sign * (oh * 3600 + om * 60);
    }
    if (pos != s.size()) return std::nullopt;
  }
  std::tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  int64_t t = static_cast<int64_t>(timegm(&tm)) - offset;
  // Only a bare date moves to its last second, 86399 after midnight, which is 23:59:59.
  if (!has_time && edge == TDayEdge::kEnd) t += 86400 - 1;
  return t;
}

std::string FormatArchiveTime(int64_t unix_seconds, bool iso) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm {};
  // When the time cannot be broken down, the plain number is printed instead.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char buf[40];
  std::strftime(buf, sizeof buf, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace korvel::archive
