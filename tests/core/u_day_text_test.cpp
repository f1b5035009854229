// Calendar days as the tools show and take them.
#include "core/u_day_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/u_tarvo_utils.h"

namespace korvel {
namespace {

TEST(DayText, ShowsTheCalendarDayOfACount) {
  const struct {
    double date;
    const char* text;
  } cases[] = {
      {kUnixEpochDays, "1970-01-01"},
      {kUnixEpochDays + 0.99, "1970-01-01"},  // the time of day is dropped
      {1.0, "1899-12-31"},
      {-1.5, "1899-12-28"},                   // before the zero day: toward the past
      {45000.0, "2023-03-15"},
      {0.0, ""},                              // the empty date
      {2e7, ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DayText(c.date), c.text) << c.date;
}

TEST(DayText, ReadsOnlyWholeDaysThatExist) {
  const struct {
    const char* text;
    std::optional<double> date;
  } cases[] = {
      {"1970-01-01", kUnixEpochDays},
      {"2023-03-15", 45000.0},
      {"1899-12-30", 0.0},
      {"2024-02-29", 45351.0},
      {"2023-02-29", std::nullopt},  // no leap year
      {"2023-13-01", std::nullopt},
      {"2023-00-10", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2023-1-15", std::nullopt},
      {"2023/01/15", std::nullopt},
      {"2023-01-1x", std::nullopt},
      {" 2023-01-15", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDayText(c.text), c.date) << c.text;
  // Back and forth gives the same day.
  for (double d : {1.0, 25569.0, 45000.0, 2958465.0}) EXPECT_EQ(ParseDayText(DayText(d)), d);
}

}  // namespace
}  // namespace korvel
