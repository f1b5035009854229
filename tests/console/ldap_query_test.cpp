// The directory import without Qt: the country table, the cleaning and the
// import lines, and the query against a real slapd (paging, the accounts
// left out, the mapping, and the ways a connection fails).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/u_ado_conv.h"
#include "admin/u_dir_lines.h"
#include "admin/u_ldap_query.h"
#include "tests/console/ldap_slapd.h"
#include "tests/support/test_server.h"

namespace korvel::adm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each case pairs letters with the code CountryCodeFromLetters must return. Case does not matter
// ("de" and "De" both give 84), three-letter entries such as "XRI" exist, and input that is empty,
// one letter, unknown, too long or contains a space gives 0.
TEST(AdoConv, LettersToCode) {
  const struct {
    const char* letters;
    uint16_t code;
  } kCases[] = {{"AF", 1}, {"de", 84}, {"De", 84}, {"xri", 181}, {"XRI", 181}, {"ZM", 246}, {"us", 237},
                {"", 0},   {"XX", 0},  {"D", 0},   {"DEU", 0},   {"d e", 0}};
  for (const auto& c : kCases) EXPECT_EQ(CountryCodeFromLetters(c.letters), c.code) << c.letters;
}

// Walks every code from 1 to 246 and checks that each code with letters round-trips through
// CountryCodeFromLetters, so the two lookups agree.
TEST(AdoConv, EveryCodeWithLettersComesBack) {
  int with_letters = 0;
  for (uint16_t code = 1; code <= 246; ++code) {
    const std::string_view letters = CountryLetters(code);
    if (letters.empty()) continue;
    ++with_letters;
    EXPECT_EQ(CountryCodeFromLetters(letters), code) << letters;
  }
  // 246 codes, 19 of them without letters.
  EXPECT_EQ(with_letters, 227);
  // Codes outside 1..246 have no letters, and code 3 is one of the codes inside the range that
  // also returns an empty string.
  for (uint16_t code : {0, 247, 1000}) EXPECT_EQ(CountryLetters(code), "") << code;
  EXPECT_EQ(CountryLetters(3), "");
  EXPECT_EQ(CountryLetters(181), "XRI");
}

// CleanDirValue turns each line break into one space, with CRLF counting as one break, so "a\r\nb"
// gives "a b" while "a\n\nb" gives two spaces. It replaces ";" with "." because ";" separates
// import fields, and it trims the blanks around the value. Non-ASCII letters pass through
// unchanged.
TEST(DirLines, Cleaning) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"a\r\nb", "a b"},  {"a\rb", "a b"},   {"a\nb", "a b"}, {"a\n\nb", "a  b"},
                {"a;b;", "a.b."},   {"  x  ", "x"},    {"\r\n", ""},    {"x\r\n", "x"},
                {"Ünïcode; ok", "Ünïcode. ok"}};
  for (const auto& c : kCases) EXPECT_EQ(CleanDirValue(c.in), c.out) << c.in;
}

// Pins the field order of DirImportLine: account, an empty field, the email, first and last name,
// nick, the email again, then company through fax, three empty fields and the country code last.
// Each value is cleaned the same way CleanDirValue does it.
TEST(DirLines, FieldOrder) {
  TDirUser u;
  u.account = "alice";
  u.nick = "Ali";
  u.first_name = "Alice";
  u.last_name = "Archer";
  u.email = "alice@korvel.test";
  u.company = "Korvel; Inc";
  u.department = "Research";
  u.position = "Engineer";
  u.region = "Bavaria";
  u.city = "Munich";
  u.zip = "80331";
  u.address = "Main Street 1\r\nBuilding B; Floor 2";
  u.homepage = "https://a";
  u.home_phone = "1";
  u.work_phone = "2";
  u.cell_phone = "3";
  u.fax = "4";
  u.country = 84;
  EXPECT_EQ(DirImportLine(u),
            "alice;;alice@korvel.test;Alice;Archer;Ali;alice@korvel.test;Korvel. Inc;Research;Engineer;Bavaria;"
            "Munich;80331;Main Street 1 Building B. Floor 2;https://a;1;2;3;4;;;;84");
  // With only the account set, the line still has all 23 fields, and country 0 is written as an
  // empty last field rather than "0".
  TDirUser bare;
  bare.account = "bob";
  EXPECT_EQ(DirImportLine(bare), "bob;;;;;;;;;;;;;;;;;;;;;;");
}

// The scheme is matched without regard to case. ldaps defaults to port 636, a path after the port
// is ignored, and an IPv6 host loses its brackets.
TEST(LdapUrl, Parse) {
  TLdapUrl u;
  ASSERT_TRUE(ParseLdapUrl("ldaps://dc.example.com", u));
  EXPECT_TRUE(u.ldaps);
  EXPECT_EQ(u.host, "dc.example.com");
  EXPECT_EQ(u.port, 636);
  ASSERT_TRUE(ParseLdapUrl("LDAP://127.0.0.1:3890/dc=x", u));
  EXPECT_FALSE(u.ldaps);
  EXPECT_EQ(u.port, 3890);
  ASSERT_TRUE(ParseLdapUrl("ldap://[::1]:389", u));
  EXPECT_EQ(u.host, "::1");
  // These are rejected: an empty string, no scheme, another scheme, no host, port 0, a port above
  // 65535 and a non-numeric port.
  for (const char* bad : {"", "dc.example.com", "http://x", "ldap://", "ldap://x:0", "ldap://x:70000", "ldap://x:y"}) {
    EXPECT_FALSE(ParseLdapUrl(bad, u)) << bad;
  }
}

// Fixture over the shared slapd. SetUp stops each test at once with the server's start error,
// instead of letting it turn into connection failures.
class LdapQuery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(slapd().Error().empty()) << slapd().Error(); }
  static TSlapd& slapd() { return TSlapd::Shared(); }

  // StartTLS on the plain port, checked against the test CA, bound as the admin.
  static TLdapOptions Options(const char* base) {
    TLdapOptions o;
    o.url = slapd().Url();
    o.bind_dn = TSlapd::kAdminDn;
    o.password = TSlapd::kAdminPassword;
    o.base_dn = base;
    o.ca_file = slapd().CaFile();
    o.network_timeout_ms = 5000;
    o.search_timeout_ms = 10000;
    return o;
  }

  // Reduces a result to its account names, in the order the query returned them, for ElementsAre
  // checks.
  static std::vector<std::string> Accounts(const TLdapResult& r) {
    std::vector<std::string> out;
    for (const TDirUser& u : r.users) out.push_back(u.account);
    return out;
  }
};

// Five entries are stored under ou=People but only three come back. "disabled" is counted in
// r.disabled, while the computer account is dropped without a count or a problem line.
TEST_F(LdapQuery, EnabledUsersSortedAndMapped) {
  const TLdapResult r = RunLdapQuery(Options(TSlapd::kPeople));
  ASSERT_TRUE(r.Ok()) << r.error;
  // Case does not matter for the order; the disabled account and the computer are gone.
  EXPECT_THAT(Accounts(r), ElementsAre("alice", "bob", "Carol"));
  EXPECT_EQ(r.disabled, 1u);
  EXPECT_TRUE(r.problems.empty());
  const TDirUser& a = r.users[0];
  EXPECT_EQ(a.nick, "Ali");
  EXPECT_EQ(a.first_name, "Alice");
  EXPECT_EQ(a.last_name, "Archer");
  EXPECT_EQ(a.email, "alice@korvel.test");
  EXPECT_EQ(a.country, 84);  // "de"
  EXPECT_EQ(a.region, "Bavaria");
  EXPECT_EQ(a.city, "Munich");
  EXPECT_EQ(a.zip, "80331");
  // The mapped value keeps its CRLF and ";" (the LDIF stored it as base64). Cleaning happens only
  // when DirImportLines builds the lines.
  EXPECT_EQ(a.address, "Main Street 1\r\nBuilding B; Floor 2");
  EXPECT_EQ(a.homepage, "https://alice.korvel.test");
  EXPECT_EQ(a.home_phone, "+49 89 1");
  EXPECT_EQ(a.work_phone, "+49 89 2");
  EXPECT_EQ(a.cell_phone, "+49 170 3");
  EXPECT_EQ(a.fax, "+49 89 4");
  EXPECT_EQ(a.company, "Korvel; Inc");
  EXPECT_EQ(a.department, "Research");
  EXPECT_EQ(a.position, "Engineer");
  EXPECT_EQ(r.users[2].country, 0);  // "XX" is no country
  const std::vector<std::string> lines = DirImportLines(r.users);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "alice;;alice@korvel.test;Alice;Archer;Ali;alice@korvel.test;Korvel. Inc;Research;Engineer;Bavaria;"
            "Munich;80331;Main Street 1 Building B. Floor 2;https://alice.korvel.test;+49 89 1;+49 89 2;+49 170 3;"
            "+49 89 4;;;;84");
  // Carol has only sn, mail and an unknown country. Her line therefore fills the last name and
  // both email fields and leaves the first name, nick and country empty.
  EXPECT_EQ(lines[2], "Carol;;carol@korvel.test;;Carol;;carol@korvel.test;;;;;;;;;;;;;;;;");
}

TEST_F(LdapQuery, PagesBringMoreThanTheSizeLimit) {
  // Page sizes below the server's limit, and above it (the server refuses
  // such pages; the query asks again with smaller ones).
  for (int page_size : {40, 500}) {
    TLdapOptions o = Options(TSlapd::kBulk);
    o.page_size = page_size;
    const TLdapResult r = RunLdapQuery(o);
    ASSERT_TRUE(r.Ok()) << r.error;
    // The server allows 50 entries per search and there are 120, so getting all of them means the
    // query followed the paging cookie over at least three pages.
    ASSERT_EQ(r.users.size(), static_cast<size_t>(TSlapd::kBulkCount)) << page_size;
    // The bulk entries were added from bulk120 down, so these checks show the result is sorted and
    // not in server order.
    EXPECT_EQ(r.users.front().account, "bulk001");
    EXPECT_EQ(r.users.back().account, "bulk120");
    EXPECT_TRUE(std::is_sorted(r.users.begin(), r.users.end(),
                               [](const TDirUser& a, const TDirUser& b) { return a.account < b.account; }));
  }
}

// An empty base makes the query find the naming context itself and search the whole tree, which
// brings in all three OUs.
TEST_F(LdapQuery, WholeDirectoryFromItsNamingContext) {
  TLdapOptions o = Options("");
  const TLdapResult r = RunLdapQuery(o);
  ASSERT_TRUE(r.Ok()) << r.error;
  // People 3, Bulk 120, Odd 1 (big is left out).
  EXPECT_EQ(r.users.size(), 3u + TSlapd::kBulkCount + 1u);
  EXPECT_THAT(r.problems, ElementsAre("big: title is longer than 1024 bytes"));
}

// The 1500-byte title on "big" is over the 1024-byte limit. That account is left out and named in
// problems, while the query itself still succeeds.
TEST_F(LdapQuery, OversizedValueLeavesTheAccountOutAndSaysSo) {
  const TLdapResult r = RunLdapQuery(Options(TSlapd::kOdd));
  ASSERT_TRUE(r.Ok()) << r.error;
  EXPECT_THAT(Accounts(r), ElementsAre("fine"));
  EXPECT_THAT(r.problems, ElementsAre("big: title is longer than 1024 bytes"));
}

// Each row chooses the URL, whether the CA file is given, certificate checking, StartTLS and
// permission for plain LDAP. An empty error means the query must succeed with the three People
// accounts.
TEST_F(LdapQuery, TlsChoices) {
  struct TCase {
    const char* what;
    bool ldaps;
    bool with_ca;
    bool verify;
    bool starttls;
    bool allow_plain;
    const char* error;  // "" = works
  };
  const TCase kCases[] = {
      {"StartTLS with the CA", false, true, true, true, false, ""},
      {"ldaps with the CA", true, true, true, true, false, ""},
      {"StartTLS, CA unknown", false, false, true, true, false, "certificate refused: "},
      {"ldaps, CA unknown", true, false, true, true, false, "certificate refused: "},
      {"ldaps, check off", true, false, false, true, false, ""},
      {"plain, not allowed", false, true, true, false, false, "plain LDAP would send the password in clear"},
      {"plain on loopback, allowed", false, true, true, false, true, ""},
  };
  for (const TCase& c : kCases) {
    TLdapOptions o = Options(TSlapd::kPeople);
    o.url = c.ldaps ? slapd().TlsUrl() : slapd().Url();
    // Without the CA file the self-made test CA is unknown, so a checking connection must refuse
    // the server certificate.
    if (!c.with_ca) o.ca_file.clear();
    o.verify = c.verify;
    o.starttls = c.starttls;
    o.allow_plain = c.allow_plain;
    const TLdapResult r = RunLdapQuery(o);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.Ok()) << c.what << ": " << r.error;
      EXPECT_EQ(r.users.size(), 3u) << c.what;
    } else {
      // Only the prefix is compared, because the rest of the message comes from the TLS library.
      EXPECT_THAT(r.error, StartsWith(c.error)) << c.what;
      EXPECT_TRUE(r.users.empty()) << c.what;
    }
  }
}

// Each failure must come back as a readable r.error with no users. The unreachable case uses a
// port from FreePort that nothing listens on, and its expected message shows that the connect
// failure is reported from the StartTLS step.
TEST_F(LdapQuery, FailuresSayWhat) {
  struct TCase {
    const char* what;
    std::string url;
    std::string password;
    std::string base;
    const char* error;
  };
  const uint16_t nobody = TestServer::FreePort();
  const TCase kCases[] = {
      {"wrong password", slapd().Url(), "wrong", TSlapd::kPeople, "the directory refused the bind DN or password"},
      {"nobody listens", "ldap://127.0.0.1:" + std::to_string(nobody), TSlapd::kAdminPassword, TSlapd::kPeople,
       "StartTLS with 127.0.0.1: Can't contact LDAP server"},
      {"not a URL", "dc.example.com", TSlapd::kAdminPassword, TSlapd::kPeople, "not an LDAP URL"},
      {"no such base", slapd().Url(), TSlapd::kAdminPassword, "ou=Nobody,dc=korvel,dc=test",
       "searching ou=Nobody,dc=korvel,dc=test: No such object"},
  };
  for (const TCase& c : kCases) {
    TLdapOptions o = Options(c.base.c_str());
    o.url = c.url;
    o.password = c.password;
    const TLdapResult r = RunLdapQuery(o);
    EXPECT_THAT(r.error, StartsWith(c.error)) << c.what;
    EXPECT_TRUE(r.users.empty()) << c.what;
  }
}

// The stop flag is already set before the call, so the query ends with the error "stopped" and
// returns no users.
TEST_F(LdapQuery, StopEndsTheQuery) {
  std::atomic<bool> stop{true};
  const TLdapResult r = RunLdapQuery(Options(TSlapd::kBulk), &stop);
  EXPECT_EQ(r.error, "stopped");
  EXPECT_TRUE(r.users.empty());
}

}  // namespace
}  // namespace korvel::adm
