/*
 * Computes a case-insensitive edit distance over one rolling row, then returns the known name
 * nearest the typed one, but only within max(2, a quarter of its length) edits.
 */
#include "core/u_key_suggest.h"

#include <algorithm>
#include <vector>

namespace korvel {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t EditDistanceNoCase(std::string_view a, std::string_view b) {
  // One row of the classic table is enough: keys are short.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Before row[0] changes, diagonal holds the previous row's cell at j-1, which substitution
    // needs.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t change = diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string ClosestName(std::string_view typed, std::span<const std::string> known) {
  const std::string* best = nullptr;
  size_t best_distance = 0;
  for (const std::string& k : known) {
    const size_t d = EditDistanceNoCase(typed, k);
    // Only a strictly smaller distance replaces the best, so on a tie the earlier name wins.
    if (best == nullptr || d < best_distance) {
      best = &k;
      best_distance = d;
    }
  }
  if (best == nullptr) return {};
  // A 12-letter name allows 3 edits; a 5-letter one allows 2, since 5/4 is 1.
  const size_t allowed = std::max<size_t>(2, best->size() / 4);
  return best_distance <= allowed ? *best : std::string();
}

}  // namespace korvel
