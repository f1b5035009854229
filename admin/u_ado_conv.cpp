/*
 * Converts between country letters and the protocol's numeric country codes using one fixed table,
 * where an entry's position gives its code. Lookup by letters is a linear scan that ignores case
 * in the input; lookup by code is a direct index.
 */
#include "admin/u_ado_conv.h"

#include <array>
#include <cctype>

namespace korvel::adm {
namespace {

// Index i holds the letters of code i + 1; "" where the code has none. Code
// 181 is the only three-letter entry.
constexpr std::array<std::string_view, 246> kLetters = {
    "AF", "AL", "", "DZ", "AS", "AD", "AO", "AG", "AZ", "AR", "AU", "AT",
    "BS", "BH", "BD", "AM", "BB", "BE", "BM", "BT", "BO", "BA", "BW", "",
    "BR", "BZ", "", "SB", "VG", "BN", "BG", "MM", "BI", "BY", "KH", "CM",
    "CA", "CV", "KY", "CF", "LK", "TD", "CL", "CN", "TW", "CX", "CC", "CO",
    "KM", "YT", "CG", "CD", "CK", "CR", "HR", "CU", "CY", "CZ", "BJ", "DK",
    "DM", "DO", "EC", "SV", "GQ", "ET", "ER", "EE", "FO", "FK", "", "FJ",
    "FI", "", "FR", "GF", "PF", "", "DJ", "GA", "GE", "GM", "", "DE",
    "GH", "GI", "KI", "GR", "GL", "GD", "GP", "GU", "GT", "GN", "GY", "HT",
    "", "VA", "HN", "HK", "HU", "IS", "IN", "ID", "IR", "IQ", "IE", "IL",
    "IT", "CI", "JM", "JP", "KZ", "JO", "KE", "KP", "KR", "KW", "KG", "LA",
    "LB", "LS", "LV", "LR", "LY", "LI", "LT", "LU", "MO", "MG", "MW", "MY",
    "MV", "ML", "MT", "MQ", "MR", "MU", "MX", "MC", "MN", "MD", "ME", "MS",
    "MA", "MZ", "OM", "NA", "NR", "NP", "NL", "AN", "AW", "NC", "VU", "NZ",
    "NI", "NE", "NG", "NU", "NF", "NO", "", "", "FM", "MH", "PW", "PK",
    "PA", "PG", "PY", "PE", "PH", "", "PL", "PT", "GW", "", "PR", "QA",
    "XRI", "RO", "RU", "RW", "", "SH", "KN", "AI", "LC", "", "PM", "VC",
    "SM", "ST", "SA", "SN", "RS", "SC", "SL", "SG", "SK", "VN", "SI", "SO",
    "ZA", "ZW", "ES", "", "SD", "SR", "", "SZ", "SE", "CH", "SY", "TJ",
    "TH", "TG", "TK", "TO", "TT", "AE", "TN", "TR", "TM", "TC", "TV", "UG",
    "UA", "MK", "EG", "GB", "", "", "", "TZ", "US", "VI", "BF", "UY",
    "UZ", "VE", "WF", "WS", "YE", "ZM"
};

// Only a is upper-cased, because b is always a table entry, which is already upper case. The
// lengths must match, so three letters never match a two-letter entry.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

}  // namespace

uint16_t CountryCodeFromLetters(std::string_view letters) {
  // Empty input returns 0 at once. The scan also skips the table's empty entries, so an empty
  // string could never match them anyway.
  if (letters.empty()) return 0;
  for (size_t i = 0; i < kLetters.size(); ++i) {
    // The first match wins, and the code is the index plus one: "af" upper-cases to "AF" at index
    // 0 and gives 1.
    if (!kLetters[i].empty() && SameLetters(letters, kLetters[i])) return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

std::string_view CountryLetters(uint16_t code) {
  // Valid codes run from 1 to kLetters.size(). 0 and anything larger give "", and code 3 gives the
  // empty entry stored at index 2.
  if (code == 0 || code > kLetters.size()) return {};
  return kLetters[code - 1];
}

}  // namespace korvel::adm
