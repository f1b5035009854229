// The times korvel-archive reads and prints: Unix seconds or ISO 8601 in,
// UTC ISO 8601 out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::archive {

enum class TDayEdge { kStart, kEnd };

// Accepts Unix seconds ("1714560000") or ISO 8601: "2024-05-01",
// "2024-05-01T12:30", "2024-05-01 12:30:15", each optionally followed by
// "Z" or an offset "+02:00" / "-0530" (none means UTC). A date without a
// time is the start of that day, or its last second for TDayEdge::kEnd
// (so --until 2024-05-01 includes the whole day). nullopt when malformed.
std::optional<int64_t> ParseArchiveTime(std::string_view text, TDayEdge edge = TDayEdge::kStart);

// "2024-05-01 12:30:15" (UTC), or "2024-05-01T12:30:15Z" when iso is set.
std::string FormatArchiveTime(int64_t unix_seconds, bool iso = false);

}  // namespace korvel::archive
