// A date as a calendar day, "yyyy-mm-dd", and back: how the command-line
// tools show and take the dates that have no time of day (a birth date).
// UTC, whatever the local time zone, so that a day written out reads back
// as the same day.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The calendar day of a day count (the fraction, the time of day, is
// dropped); "" for the empty date 0 and for a count beyond ten million days.
std::string DayText(double date);

// "yyyy-mm-dd" (exactly, years 1 to 9999, a day that exists) as the day
// count of its midnight; nullopt for anything else.
std::optional<double> ParseDayText(std::string_view text);

}  // namespace korvel
