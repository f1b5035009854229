// The country table of the directory import: a directory's "c" attribute
// (two letters, ISO 3166) to the protocol's country code 1 to 246.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::adm {

// The protocol's code of the letters, compared without case; 0 when the
// letters are not in the table (or empty).
uint16_t CountryCodeFromLetters(std::string_view letters);
// The upper-case letters of a code; "" for 0, codes without letters and
// codes out of range.
std::string_view CountryLetters(uint16_t code);

}  // namespace korvel::adm
