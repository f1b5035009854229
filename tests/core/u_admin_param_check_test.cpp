/*
 * Tests CheckAdminParam, which judges a proposed value for the parameter named by a wTLD number (a
 * number `num` and a byte string `bytes`) against a context of ports and limits, and
 * ParamRefusalText, which turns that verdict into the message korvel-admin prints. One table gives
 * values that must be refused, each with its refusal kind and exact wording. The other gives
 * values that must pass with an empty message. Both tables use the same context from Ports(), so a
 * port clash only counts against the ports set there.
 */
#include "core/u_admin_param_check.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// The fixed context every case is judged against. A port set to 0 here (PortMainOpt1,
// PortMainOpt1SSL) is switched off, so it can never clash. PortAdminSSLInUse is the field behind
// the "PortAdminSSL's" wording. MaxAccNameLen 20 is why 35=30 is refused and 35=20 passes.
TParamCheckContext Ports() {
  return {.PortMain = 7023,
          .PortAdmin = 7024,
          .PortMainSSL = 7033,
          .PortMainOpt1 = 0,
          .PortMainOpt2 = 7044,
          .PortMainOpt1SSL = 0,
          .PortMainOpt2SSL = 0,
          .PortAdminSSLInUse = 7034,
          .MaxAccNameLen = 20,
          .PortWeb = 7080,
          .PortWebSSL = 7443};
}

// The rule that refuses a value, and the words korvel-admin prints for it.
TEST(AdminParamCheck, RefusalsAndTheirWords) {
  // One refusal case. The parameter's wTLD number and the value under test (number or bytes,
  // whichever the rule reads), then the refusal kind and the text expected back.
  const struct {
    uint32_t wtld;
    uint32_t num;
    std::string bytes;
    TParamRefusal refusal;
    const char* text;
  } cases[] = {
      {2, 70000, "", TParamRefusal::kOutOfRange, "must be 1 to 65535"},
      {2, 0, "", TParamRefusal::kOutOfRange, "must be 1 to 65535"},
      {2, 7024, "", TParamRefusal::kPortTaken, "port 7024 is already PortAdmin's"},
      {3, 7044, "", TParamRefusal::kPortTaken, "port 7044 is already PortMainOpt2's"},
      {64, 7034, "", TParamRefusal::kPortTaken, "port 7034 is already PortAdminSSL's"},
      {43, 70000, "", TParamRefusal::kOutOfRange, "must be at most 65535"},
      {43, 7023, "", TParamRefusal::kPortTaken, "port 7023 is already PortMain's"},
      {13, 0, "", TParamRefusal::kOutOfRange, "must be at least 3"},
      {9, 9, "", TParamRefusal::kOutOfRange, "must be at least 10"},
      {15, 1025, "", TParamRefusal::kOutOfRange, "must be 1 to 1024"},
      {16, 0, "", TParamRefusal::kOutOfRange, "must be at least 1"},
      {28, 32769, "", TParamRefusal::kOutOfRange, "must be at most 32768"},
      {35, 30, "", TParamRefusal::kAboveMaxNameLen, "must not be above MaxAccNameLen (20)"},
      {1, 0, "", TParamRefusal::kEmpty, "must not be empty"},
      {29, 0, std::string(68001, 'a'), TParamRefusal::kTooLong, "the list is longer than 68000 characters"},
      {70, 0, "localhost", TParamRefusal::kNotAnAddress, "must be an IP address, or empty for every address"},
      {70, 0, "127.0.0.1:7024", TParamRefusal::kNotAnAddress, "must be an IP address, or empty for every address"},
      // The browser ports are ports like the others, both ways round.
      {71, 65536, "", TParamRefusal::kOutOfRange, "must be at most 65535"},
      {71, 7023, "", TParamRefusal::kPortTaken, "port 7023 is already PortMain's"},
      {72, 7080, "", TParamRefusal::kPortTaken, "port 7080 is already PortWeb's"},
      {72, 7034, "", TParamRefusal::kPortTaken, "port 7034 is already PortAdminSSL's"},
      {2, 7443, "", TParamRefusal::kPortTaken, "port 7443 is already PortWebSSL's"},
      {43, 7080, "", TParamRefusal::kPortTaken, "port 7080 is already PortWeb's"},
      {74, 3601, "", TParamRefusal::kOutOfRange, "must be at most 3600"},
      {73, 0, "https://chat.example.org/", TParamRefusal::kBadEntry,
       "\"https://chat.example.org/\" has a path: an origin ends after the port"},
      {73, 0, "https://a.example, ftp://b.example", TParamRefusal::kBadEntry,
       "\"ftp://b.example\" does not start with http:// or https://"},
      {75, 0, "10.0.0.0/8, proxy.local", TParamRefusal::kBadEntry,
       "\"proxy.local\" is not an IP address or a network such as 10.0.0.0/8"},
      {75, 0, "10.0.0.0/40", TParamRefusal::kBadEntry,
       "\"10.0.0.0/40\" is not an IP address or a network such as 10.0.0.0/8"},
  };
  // Each case is checked twice from the one verdict: first the refusal kind, then the words built
  // from it. A wrong message fails even when the kind is right.
  for (const auto& c : cases) {
    const TParamCheck check = CheckAdminParam(c.wtld, c.num, c.bytes, Ports());
    EXPECT_EQ(check.refusal, c.refusal) << c.wtld << "=" << c.num;
    EXPECT_EQ(ParamRefusalText(c.wtld, c.num, check), c.text) << c.wtld << "=" << c.num;
  }
}

// Values that must pass. A port equal to the one its own parameter already holds (2=7023 while
// PortMain is 7023) is no clash. 0 switches an optional port off, and an empty list means every
// address or same-origin only.
TEST(AdminParamCheck, AcceptedValues) {
  const struct {
    uint32_t wtld;
    uint32_t num;
    std::string bytes;
  } cases[] = {
      {2, 7023, ""},  // its own port
      {2, 65535, ""},
      {43, 0, ""},    // an optional port switched off
      {44, 0, ""},
      {13, 3, ""},
      {35, 20, ""},
      {1, 0, "/var/lib/korvel"},  // whether it exists is the server's to say
      {29, 0, std::string(68000, 'a')},
      {10, 0, ""},    // no rule
      {70, 0, "127.0.0.2"},
      {70, 0, "::1"},
      {70, 0, ""},    // every address
      {71, 0, ""},    // the browser port off
      {72, 0, ""},
      {71, 7080, ""},  // its own port
      {72, 8443, ""},
      {74, 0, ""},
      {74, 3600, ""},
      {73, 0, ""},    // same-origin pages only
      {73, 0, "https://chat.example.org, http://10.0.0.7:8080"},
      {75, 0, ""},
      {75, 0, "10.0.0.5, 10.1.0.0/16, 2001:db8::/32, ::ffff:192.0.2.1"},
  };
  for (const auto& c : cases) {
    const TParamCheck check = CheckAdminParam(c.wtld, c.num, c.bytes, Ports());
    // When a value is wrongly refused, the refusal text is printed so the failure shows which rule
    // fired.
    EXPECT_TRUE(check.Ok()) << c.wtld << "=" << c.num << ": " << ParamRefusalText(c.wtld, c.num, check);
    // An accepted check must produce no message at all.
    EXPECT_EQ(ParamRefusalText(c.wtld, c.num, check), "");
  }
}

}  // namespace
}  // namespace korvel
