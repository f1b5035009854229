/*
 * Tests ParseImportLine, which splits a semicolon-separated line into account, password and secure
 * e-mail, then turns detail fields 4 to 23 into typed values keyed by wire type. A line needs an
 * account and at least two separators, and an empty password is generated. AddRequest carries the
 * first three fields and UpdateRequest carries the details. ParseImportBirthDate and
 * GeneratePassword are covered as well.
 */
#include "console/core/u_import_line.h"

#include <gtest/gtest.h>

#include "console/core/u_password_gen.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {
namespace {

// Returns the first detail of the given wire type, or nullptr when the parser dropped it or never
// produced it.
const admin::TParamValue* Detail(const TImportLine& line, uint32_t wtld) {
  for (const auto& f : line.details) {
    if (f.wtld == wtld) return &f;
  }
  return nullptr;
}

TEST(ImportLine, ValidityAndFirstThreeFields) {
  struct Case {
    const char* line;
    bool valid;
    const char* account;
    const char* password;  // nullptr: generated
    const char* secure_email;
  } cases[] = {
      {"alice;secret", false, "", "", ""},                    // one separator
      {"alice", false, "", "", ""},
      {";pw;a@b.cc", false, "", "", ""},                      // no account
      {"   ", false, "", "", ""},
      {"alice;;", true, "alice", nullptr, ""},                // two separators: generated password
      {" alice ; pw ; a@b.cc ", true, "alice", "pw", "a@b.cc"},  // trimmed, final ";" added
      {"bob;pw;not-an-email;", true, "bob", "pw", ""},        // bad secure e-mail dropped
      {"bob;pw;x@y;", true, "bob", "pw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TImportLine line = ParseImportLine(c.line);
    EXPECT_EQ(line.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(line.account, c.account);
    EXPECT_EQ(line.secure_email, c.secure_email);
    if (c.password) {
      EXPECT_EQ(line.password, c.password);
      EXPECT_FALSE(line.password_generated);
    } else {
      EXPECT_EQ(line.password.size(), kGeneratedPasswordLen);
      EXPECT_TRUE(line.password_generated);
    }
    // A line with nothing past the third field needs no update request.
    EXPECT_FALSE(line.NeedsUpdate());
  }
}

TEST(ImportLine, AddRequestCarriesAccountPasswordAndSecureEmail) {
  // The account keeps its case, and the secure e-mail travels as wire type 4 in the add request.
  const admin::TUserOperRequest r = ParseImportLine("Alice;pw;a@b.cc").AddRequest();
  EXPECT_EQ(r.op, TAdminOperCode::kAdd);
  EXPECT_EQ(r.account, "Alice");
  ASSERT_TRUE(r.password.has_value());
  EXPECT_EQ(*r.password, "pw");
  ASSERT_EQ(r.fields.size(), 1u);
  EXPECT_EQ(r.fields[0].wtld, 4u);
  EXPECT_EQ(r.fields[0].wire, "a@b.cc");
}

TEST(ImportLine, DetailFieldsMapToUpdateFields) {
  // Twenty-three fields with an empty third, so all twenty details from field 4 to field 23 are
  // kept.
  const TImportLine line = ParseImportLine(
      "acc;pw;;First;Last;Nick;m@x.org;Co;Dep;Pos;Reg;City;Zip;Addr;http://h;HP;WP;CP;Fax;About;"
      "05.03.1980;2;84");
  ASSERT_TRUE(line.valid);
  ASSERT_EQ(line.details.size(), 20u);
  // Dates go out as 8-byte seconds since 1970: 05.03.1980 is 3716 days, and 3716 times 86400 gives
  // 321062400. Gender is one byte and country two.
  struct Case {
    uint32_t wtld;
    std::string wire;
  } cases[] = {
      {7, "First"}, {8, "Last"},  {6, "Nick"},      {21, "m@x.org"}, {28, "Co"}, {29, "Dep"},
      {30, "Pos"},  {10, "Reg"},  {11, "City"},     {12, "Zip"},     {13, "Addr"}, {18, "http://h"},
      {23, "HP"},   {24, "WP"},   {25, "CP"},       {26, "Fax"},     {19, "About"},
      {17, QWordToBytes(321062400)},  // 1980-03-05 00:00 UTC
      {16, ByteToBytes(2)},     {9, WordToBytes(84)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wtld);
    const admin::TParamValue* f = Detail(line, c.wtld);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->wire, c.wire);
  }
  const admin::TUserOperRequest up = line.UpdateRequest();
  EXPECT_EQ(up.op, TAdminOperCode::kUpdate);
  EXPECT_EQ(up.account, "acc");
  // The update carries the details only; the password goes with the add request.
  EXPECT_FALSE(up.password.has_value());
  EXPECT_EQ(up.fields.size(), 20u);
}

TEST(ImportLine, ThirtyFieldsKeepTheFirstTwentyThree) {
  std::string text = "acc;pw;;";
  // Builds fields 4 to 30, with field 22 a gender, field 23 a country and field 21 left empty.
  for (int i = 4; i <= 30; ++i) {
    if (i == 22) {
      text += "1;";
    } else if (i == 23) {
      text += "12;";
    } else if (i != 21) {
      text += "f" + std::to_string(i) + ";";
    } else {
      text += ";";  // no birth date
    }
  }
  const TImportLine line = ParseImportLine(text);
  ASSERT_TRUE(line.valid);
  EXPECT_EQ(line.details.size(), 19u);  // 4..23 without the empty birth date
  for (const auto& f : line.details) {
    // Fields past 23 are cut, so their texts appear in no detail.
    EXPECT_NE(f.wire, "f24");
    EXPECT_NE(f.wire, "f30");
  }
  ASSERT_NE(Detail(line, 9), nullptr);
  EXPECT_EQ(Detail(line, 9)->wire, WordToBytes(12));
}

// A 9-character date, a day that does not exist, or a year before 1900 drops the birth date.
// Gender outside 0 to 2 and country outside 0 to 246 become 0, yet both are still sent in each
// case here.
TEST(ImportLine, BirthDateGenderAndCountryRanges) {
  struct Case {
    const char* tail;  // fields 21;22;23
    bool has_birth;
    uint8_t gender;
    uint16_t country;
  } cases[] = {
      {"1.02.1980;1;1", false, 1, 1},       // 9 characters
      {"31.02.2000;0;246", false, 0, 246},  // no such day
      {"29.02.2000;2;0", true, 2, 0},       // leap year
      {"29.02.1900;3;247", false, 0, 0},    // 1900 is no leap year; out-of-range gender and country
      {"01.01.1899;-1;x", false, 0, 0},
      {"31.12.9999;a;-5", true, 0, 0},
      {"01.13.2000;1;1", false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    // Empty fields up to field 20 put the tail at fields 21 to 23.
    const TImportLine line = ParseImportLine(std::string("a;p;;;;;;;;;;;;;;;;;;;") + c.tail);
    ASSERT_TRUE(line.valid);
    EXPECT_EQ(Detail(line, 17) != nullptr, c.has_birth);
    ASSERT_NE(Detail(line, 16), nullptr);
    EXPECT_EQ(Detail(line, 16)->wire, ByteToBytes(c.gender));
    ASSERT_NE(Detail(line, 9), nullptr);
    EXPECT_EQ(Detail(line, 9)->wire, WordToBytes(c.country));
  }
}

TEST(ImportLine, BirthDateIsTheCalendarDay) {
  EXPECT_EQ(ParseImportBirthDate("01.01.1970"), kUnixEpochDays);
  EXPECT_EQ(ParseImportBirthDate("30.12.1899"), 0);  // year below 1900
  // 1 January 1900 counts as 2.0, so day zero would be 30.12.1899. That date is refused for its
  // year and returns 0, like any malformed date.
  EXPECT_EQ(ParseImportBirthDate("01.01.1900"), 2.0);
  // Trailing characters after the date make it fail.
  EXPECT_EQ(ParseImportBirthDate("1.1.1970xx"), 0);
}

TEST(PasswordGen, SixteenCharactersOfTheAlphabet) {
  const std::string alphabet = kPasswordAlphabet;
  // Look-alike letters are kept out of the alphabet.
  EXPECT_EQ(alphabet.find('l'), std::string::npos);
  EXPECT_EQ(alphabet.find('I'), std::string::npos);
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    const std::string pw = GeneratePassword();
    ASSERT_EQ(pw.size(), kGeneratedPasswordLen);
    for (char c : pw) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << pw;
      if (seen.find(c) == std::string::npos) seen += c;
    }
  }
  // 3200 draws from 60 characters: every one turns up (a miss has odds far below 1e-15).
  EXPECT_EQ(seen.size(), alphabet.size());
  // Two draws differ, so the output is not fixed.
  EXPECT_NE(GeneratePassword(), GeneratePassword());
}

}  // namespace
}  // namespace korvel::adm
