#include "core/u_day_text.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// Two to four digits of text as a number within [min, max].
std::optional<unsigned> Digits(std::string_view text, unsigned min, unsigned max) {
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (text.empty() || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::string DayText(double date) {
  // Beyond ten million days (27 000 years) no day was ever entered, and
  // the calendar types below would overflow.
  if (date == 0.0 || !std::isfinite(date) || std::fabs(date) > 1e7) return "";
  using namespace std::chrono;
  const sys_days day{days{static_cast<int64_t>(std::floor(date - kUnixEpochDays))}};
  const year_month_day ymd{day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

std::optional<double> ParseDayText(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = Digits(text.substr(0, 4), 1, 9999);
  const auto m = Digits(text.substr(5, 2), 1, 12);
  const auto d = Digits(text.substr(8, 2), 1, 31);
  if (!y || !m || !d) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{static_cast<int>(*y)}, month{*m}, day{*d}};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<double>(sys_days{ymd}.time_since_epoch().count()) + kUnixEpochDays;
}

}  // namespace korvel
