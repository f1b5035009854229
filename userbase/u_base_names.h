// Account-name keys of the user base tables and the case-insensitive text
// tests of the search. Names and texts are UTF-16 as they cross the library
// boundary. Case-insensitive equality is full Unicode case folding (the same
// rule as SameTextNoCase); lower-casing is LowerCase (root locale). Both take
// an ASCII path without ICU, since nearly every name is ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_wide_str.h"

namespace korvel {

bool IsAscii16(std::u16string_view s);

// The name as stored: lower-cased.
TWideStr LowerName(std::u16string_view name);
// The lower-cased text as UTF-16 (the interests keyword and texts).
std::u16string LowerText(std::u16string_view text);

// Full case folding of s into out (out is overwritten, its capacity reused).
void FoldInto(std::u16string_view s, std::u16string& out);

// The hash-index key of a name: its folding and a hash of the folding.
struct TNameKey {
  std::u16string folded;
  uint32_t hash = 0;
};
void MakeNameKey(std::u16string_view name, TNameKey& key);
uint32_t HashFolded(std::u16string_view folded);

// Whether text equals, ignoring case, the text whose folding is `folded`.
bool EqualsFolded(std::u16string_view text, std::u16string_view folded);

// Whether `lowered` (already lower-cased) occurs in the lower-cased text.
bool ContainsLowered(std::u16string_view text, std::u16string_view lowered);

}  // namespace korvel
