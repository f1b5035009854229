/*
 * Tests EditDistanceNoCase, which counts single-letter insertions, deletions and substitutions
 * between two names ignoring case, and ClosestName, which returns the known name nearest a typed
 * one, or "" when none is near enough.
 */
#include "core/u_key_suggest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(KeySuggest, EditDistanceIgnoresCase) {
  struct TCase {
    const char* a;
    const char* b;
    size_t distance;
  };
  // A swapped pair, as in "Mian", costs two substitutions. An empty side costs the other side's
  // length.
  const TCase cases[] = {
      {"BindAddress", "BindAddress", 0}, {"bindaddress", "BindAddress", 0}, {"BindAdress", "BindAddress", 1},
      {"BindAddres", "BindAddress", 1},  {"BindAddrss", "BindAddress", 1},  {"PortMian", "PortMain", 2},
      {"", "Port", 4},                   {"Port", "", 4},                   {"abc", "xyz", 3},
  };
  for (const TCase& c : cases) EXPECT_EQ(EditDistanceNoCase(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(KeySuggest, ClosestNameOnlyWhenPlausible) {
  const std::vector<std::string> known = {"BindAddress", "AdminBindAddress", "PortMain", "PortAdmin",
                                          "MaxClientsCount"};
  struct TCase {
    const char* typed;
    const char* suggested;  // "" when none
  };
  // "Colour" is near no name, and "Port" is too far from PortMain. Empty input and an empty list
  // give "".
  const TCase cases[] = {
      {"BindAdress", "BindAddress"},
      {"bindadress", "BindAddress"},
      {"AdminBindAdress", "AdminBindAddress"},
      {"PortMian", "PortMain"},
      {"MaxClientCount", "MaxClientsCount"},
      {"Colour", ""},
      {"Port", ""},  // four letters short of PortMain
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(ClosestName(c.typed, known), c.suggested) << c.typed;
  EXPECT_EQ(ClosestName("BindAdress", {}), "");
}

}  // namespace
}  // namespace korvel
