// The known name closest to a misspelt one, for "did you mean ...?" hints
// on settings keys an administrator typed by hand.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvel {

// Edit distance (insertions, deletions, substitutions) between a and b,
// ASCII letters compared without regard to case.
size_t EditDistanceNoCase(std::string_view a, std::string_view b);

// The name of known nearest to typed, or "" when none is near enough to be
// a plausible typing error (more than a quarter of its letters, and at
// least two, would have to change).
std::string ClosestName(std::string_view typed, std::span<const std::string> known);

}  // namespace korvel
