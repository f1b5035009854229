/*
 * Tests the wire forms of an account record, written as a run of wTLD fields. Each field is a
 * 4-byte big-endian type, a 4-byte big-endian length, then the value. The admin form numbers
 * fields 0x02 to 0x25 and carries dates as 64-bit Unix seconds. The client details form comes in
 * own, other and limited variants. An update request uses the details numbering minus two, plus
 * type 1 for the account name and 0x1001 for a transport item. Readers reject a malformed input
 * whole and then leave the target record unchanged.
 */
#include "core/u_tarvo_srv_types.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/u_tarvo_utils.h"

namespace korvel {
namespace {

using Fields = std::vector<std::pair<uint32_t, std::string>>;

// The wTLD list of w; fails the test on a malformed list.
Fields Split(std::string_view w) {
  // A header is 8 bytes, so w.size() is at least 8 at the length check and w.size() - 8 cannot
  // wrap.
  Fields out;
  while (!w.empty()) {
    if (w.size() < 8) {
      ADD_FAILURE() << "cut header";
      break;
    }
    uint32_t type = LoadU32BE(w.data());
    uint32_t len = LoadU32BE(w.data() + 4);
    if (len > w.size() - 8) {
      ADD_FAILURE() << "cut value";
      break;
    }
    out.emplace_back(type, std::string(w.substr(8, len)));
    w.remove_prefix(8 + len);
  }
  return out;
}

std::vector<uint32_t> Types(const Fields& f) {
  std::vector<uint32_t> t;
  for (const auto& [type, value] : f) t.push_back(type);
  return t;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> r;
  // The range includes both ends, so Range(0x02, 0x25) has 36 entries.
  for (uint32_t t = first; t <= last; ++t) r.push_back(t);
  return r;
}

// Wire form of a signed 64-bit value, built from its unsigned bit pattern.
std::string I64(int64_t v) { return QWordToBytes(static_cast<uint64_t>(v)); }

// One field of the account as both forms number it, with its expected wire value.
struct Expect {
  uint32_t details;  // reply numbering; 0 = not in the details form
  uint32_t admin;
  std::string value;
};

constexpr double kOldBirth = -30000.5;                   // 1817: outside the Unix-seconds range
constexpr double kLastLogin = kUnixEpochDays - 365;      // 1969-01-01
constexpr double kRegDate = kUnixEpochDays + 19000.25;   // 2022, 06:00

TTarvoUser MakeUser() {
  TTarvoUser u;
  u.AccountName = TWideStr::FromUtf8("jürgen");
  u.PasswordHash = TWideStr::FromUtf8("AAAAAAAAAAAAAAAAAAAAAA==");
  u.SecureEmail = TWideStr::FromUtf8("sec@ex.org");
  u.RegDate = kRegDate;
  u.Status = 0x80000001;
  u.LastLoginDate = kLastLogin;
  u.LastIP = TWideStr::FromUtf8("127.0.0.1");
  u.Banned = 1;
  u.BanDate = 0;  // empty
  u.BanReason = TWideStr::FromUtf8("спам");
  u.Nick = TWideStr::FromUtf8("ニック");
  u.FirstName = TWideStr::FromUtf8("Zoë");
  u.LastName = TWideStr::FromUtf8("Ørsted");
  u.CountryCode = 0x0131;
  u.RegionState = TWideStr::FromUtf8("Région");
  u.City = TWideStr::FromUtf8("Kraków");
  u.ZipCode = TWideStr::FromUtf8("30-001");
  u.Address = TWideStr::FromUtf8("ul. Długa 1");
  u.LangCode = 7;
  u.AddLangCode = 0xFF01;
  u.Gender = 2;
  u.BirthDate = kOldBirth;
  u.Homepage = TWideStr::FromUtf8("http://ex.org/~j");
  u.About = TWideStr::FromUtf8("😀 about");
  u.Interests = TWideStr::FromUtf8("chess");
  u.Email = TWideStr::FromUtf8("j@ex.org");
  u.AddEmail = TWideStr::FromUtf8("k@ex.org");
  u.HomePhone = TWideStr::FromUtf8("+1 1");
  u.WorkPhone = TWideStr::FromUtf8("+1 2");
  u.CellPhone = TWideStr::FromUtf8("+1 3");
  u.FaxNumber = TWideStr::FromUtf8("+1 4");
  u.AvatarHash = TWideStr::FromBytes(std::string(16, '\xAB'));
  u.LoginCount = 0x0102030405060708ULL;
  u.HideOnlineInSearch = 1;
  u.Company = TWideStr::FromUtf8("Acme GmbH & Co");
  u.Department = TWideStr::FromUtf8("R&D");
  u.Position = TWideStr::FromUtf8("Chef");
  return u;
}

// MakeUser's fields in admin order, written out independently of the code.
std::vector<Expect> Expected() {
  // Dates are checked by worked numbers. RegDate is 19000 and a quarter days past the epoch, so
  // the quarter gives 6 * 3600 seconds and the total is 1641621600. LastLoginDate, 365 days
  // before, gives -31536000. BanDate 0 goes out as 0, not as a converted date. The old birth
  // date's expected value comes from DateToWire itself, so only its place in the form is checked.
  return {
      {0x02, 0x02, "jürgen"},
      {0x03, 0x03, "sec@ex.org"},
      {0x04, 0x04, "ニック"},
      {0x05, 0x05, "Zoë"},
      {0x06, 0x06, "Ørsted"},
      {0x07, 0x07, std::string("\x01\x31", 2)},
      {0x08, 0x08, "Région"},
      {0x09, 0x09, "Kraków"},
      {0x0A, 0x0A, "30-001"},
      {0x0B, 0x0B, "ul. Długa 1"},
      {0x0C, 0x0C, std::string("\x00\x07", 2)},
      {0x0D, 0x0D, std::string("\xFF\x01", 2)},
      {0x0E, 0x0E, std::string("\x02", 1)},
      {0x0F, 0x0F, I64(DateToWire(kOldBirth))},
      {0x10, 0x10, "http://ex.org/~j"},
      {0x11, 0x11, "😀 about"},
      {0x12, 0x12, "chess"},
      {0x13, 0x13, "j@ex.org"},
      {0x14, 0x14, "k@ex.org"},
      {0x15, 0x15, "+1 1"},
      {0x16, 0x16, "+1 2"},
      {0x17, 0x17, "+1 3"},
      {0x18, 0x18, "+1 4"},
      {0, 0x19, "AAAAAAAAAAAAAAAAAAAAAA=="},
      {0, 0x1A, I64((19000 * 86400) + 6 * 3600)},
      {0, 0x1B, std::string("\x80\x00\x00\x01", 4)},
      {0, 0x1C, I64(-365 * 86400)},
      {0, 0x1D, "127.0.0.1"},
      {0, 0x1E, std::string("\x01", 1)},
      {0, 0x1F, I64(0)},
      {0, 0x20, "спам"},
      {0, 0x21, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {0x19, 0x22, std::string("\x01", 1)},
      {0x1A, 0x23, "Acme GmbH & Co"},
      {0x1B, 0x24, "R&D"},
      {0x1C, 0x25, "Chef"},
  };
}

// Looks up a value by details number. Fields absent from the details form have details 0, which no
// real reply type uses.
std::string DetailsValue(uint32_t type) {
  for (const auto& e : Expected()) {
    if (e.details == type) return e.value;
  }
  ADD_FAILURE() << "no details type " << type;
  return {};
}

// Both users agree on every field of the admin form.
void ExpectSameAccount(const TTarvoUser& a, const TTarvoUser& b) {
  // Besides the admin wire, the date doubles are compared directly, since equal wire seconds need
  // not mean equal day values.
  EXPECT_EQ(Split(AccountToAdminWire(a)), Split(AccountToAdminWire(b)));
  EXPECT_EQ(a.BirthDate, b.BirthDate);
  EXPECT_EQ(a.RegDate, b.RegDate);
  EXPECT_EQ(a.LastLoginDate, b.LastLoginDate);
  EXPECT_EQ(a.BanDate, b.BanDate);
}

// ---- Admin form -------------------------------------------------------------

TEST(AccountAdminWire, EveryFieldInOrderWithItsEncoding) {
  // Checks every admin field in order with its encoding: small integers are big-endian, e.g.
  // CountryCode 0x0131 becomes bytes 01 31 and Status takes 4 bytes.
  Fields got = Split(AccountToAdminWire(MakeUser()));
  Fields want;
  for (const auto& e : Expected()) want.emplace_back(e.admin, e.value);
  EXPECT_EQ(got, want);  // 0x0002..0x0025, no avatar hash
}

TEST(AccountAdminWire, EmptyFieldsAreStillWritten) {
  // A default record still writes all 36 fields; index type - 2 works because the first type is
  // 0x02.
  Fields got = Split(AccountToAdminWire(TTarvoUser{}));
  EXPECT_EQ(Types(got), Range(0x02, 0x25));
  ASSERT_EQ(got.size(), 36u);
  EXPECT_EQ(got[0x20 - 2], (std::pair<uint32_t, std::string>{0x20, ""}));  // empty ban reason
  EXPECT_EQ(got[0x1B - 2].second, std::string("\x00\x00\xFF\xFF", 4));  // offline
  EXPECT_EQ(got[0x1F - 2].second, I64(0));                              // no ban date
}

// Fields outside the admin form, here AvatarHash set to "keep", survive reading into an existing
// record.
TEST(AccountAdminWire, RoundTripKeepsFieldsOutsideTheForm) {
  const TTarvoUser orig = MakeUser();
  TTarvoUser back;
  back.AvatarHash = TWideStr::FromBytes("keep");
  // A result word before the form and unknown types are skipped.
  std::string wire = MakeWtld(1, WordToBytes(0)) + AccountToAdminWire(orig) + MakeWtld(0x26, "x") +
                     MakeWtld(0x1001, "");
  ASSERT_EQ(AdminWireToAccount(wire, back), TWireResult::kOk);
  ExpectSameAccount(back, orig);
  EXPECT_EQ(back.Nick.ToUtf8(), "ニック");
  EXPECT_EQ(back.BirthDate, kOldBirth);
  EXPECT_EQ(back.LoginCount, orig.LoginCount);
  EXPECT_EQ(back.AvatarHash.ToBytes(), "keep");
}

// Each bad tail follows a valid nick field, so an unchanged nick shows the read is all or nothing.
// Wrong sizes and cut fields give kBadField, while a length above kMaxWtldLen gives kBrokenStream.
TEST(AccountAdminWire, MalformedInputIsAnErrorAndChangesNothing) {
  const std::string good = AccountToAdminWire(MakeUser());
  std::string oversize = MakeWtld(0x04, "n");
  // Only the length word is patched; no bytes are added.
  StoreU32BE(oversize.data() + 4, kMaxWtldLen + 1);
  struct Case {
    const char* what;
    std::string wire;
    TWireResult want;
  };
  const Case cases[] = {
      {"status of 3 bytes", MakeWtld(0x1B, "abc"), TWireResult::kBadField},
      {"date of 4 bytes", MakeWtld(0x1A, "abcd"), TWireResult::kBadField},
      {"login count of 7 bytes", MakeWtld(0x21, "1234567"), TWireResult::kBadField},
      {"empty byte field", MakeWtld(0x1E, ""), TWireResult::kBadField},
      {"word of 3 bytes", MakeWtld(0x07, "abc"), TWireResult::kBadField},
      {"cut header", MakeWtld(0x05, "n") + std::string(5, '\0'), TWireResult::kBadField},
      {"value past the end", MakeWtld(0x04, "nick").substr(0, 10), TWireResult::kBadField},
      {"length above the limit", oversize, TWireResult::kBrokenStream},
      {"huge length at the end", std::string("\x00\x00\x00\x04\xFF\xFF\xFF\xFF", 8),
       TWireResult::kBrokenStream},
  };
  for (const auto& c : cases) {
    TTarvoUser u;
    u.Nick = TWideStr::FromUtf8("before");
    EXPECT_EQ(AdminWireToAccount(MakeWtld(0x04, "after") + c.wire, u), c.want) << c.what;
    EXPECT_EQ(u.Nick.ToUtf8(), "before") << c.what;
  }

  // Every cut of a valid form is read to its end without overrun: whole
  // fields are fine, anything else is malformed.
  size_t boundary = 0;
  // boundary holds the end of the next whole field. A cut exactly there reads as kOk and boundary
  // moves on by 8 plus that field's length. Any other cut, inside a header or a value, must be
  // kBadField.
  for (size_t n = 0; n <= good.size(); ++n) {
    TTarvoUser u;
    TWireResult r = AdminWireToAccount(std::string_view(good).substr(0, n), u);
    if (n == boundary) {
      EXPECT_EQ(r, TWireResult::kOk) << n;
      if (n < good.size()) boundary += 8 + LoadU32BE(good.data() + n + 4);
    } else {
      EXPECT_EQ(r, TWireResult::kBadField) << n;
    }
  }
}

// ---- Client details form ----------------------------------------------------

TEST(AccountDetailsWire, FieldOrderPerForm) {
  // The other form has the name, 0x04 to 0x18 and 0x1A to 0x1C. The own form also carries 0x03 and
  // 0x19 right after the name, so it is not in numeric order.
  const TTarvoUser u = MakeUser();
  std::vector<uint32_t> other = {0x02};
  for (uint32_t t : Range(0x04, 0x18)) other.push_back(t);
  for (uint32_t t : Range(0x1A, 0x1C)) other.push_back(t);
  std::vector<uint32_t> own = other;
  own.insert(own.begin() + 1, {0x03, 0x19});

  Fields got = Split(AccountToDetailsWire(u, TDetailsForm::kOwn));
  EXPECT_EQ(Types(got), own);
  for (const auto& [type, value] : got) EXPECT_EQ(value, DetailsValue(type)) << type;
  EXPECT_EQ(Types(Split(AccountToDetailsWire(u, TDetailsForm::kOther))), other);
}

// A limited reader gets only the account name, nick, first and last name.
TEST(AccountDetailsWire, StrangerSeesExactlyFourFields) {
  const std::string want = MakeWtld(0x02, "jürgen") + MakeWtld(0x04, "ニック") +
                           MakeWtld(0x05, "Zoë") + MakeWtld(0x06, "Ørsted");
  EXPECT_EQ(AccountToDetailsWire(MakeUser(), TDetailsForm::kLimited), want);
}

TEST(AccountDetailsWire, ClientReadsTheReply) {
  const TTarvoUser orig = MakeUser();
  TTarvoUser own;
  ASSERT_EQ(DetailsWireToAccount(MakeWtld(1, WordToBytes(0)) +
                                     AccountToDetailsWire(orig, TDetailsForm::kOwn),
                                 own),
            TWireResult::kOk);
  // Own-form round trip gives identical bytes. The password hash is not part of the details form
  // and stays empty.
  EXPECT_EQ(AccountToDetailsWire(own, TDetailsForm::kOwn),
            AccountToDetailsWire(orig, TDetailsForm::kOwn));
  EXPECT_EQ(own.BirthDate, kOldBirth);
  EXPECT_EQ(own.SecureEmail.ToUtf8(), "sec@ex.org");
  EXPECT_TRUE(own.PasswordHash.empty());  // not in the details form

  TTarvoUser contact;
  contact.SecureEmail = TWideStr::FromUtf8("kept");
  ASSERT_EQ(DetailsWireToAccount(AccountToDetailsWire(orig, TDetailsForm::kOther), contact),
            TWireResult::kOk);
  // The other form carries neither SecureEmail nor the hide flag, so the existing email stays and
  // the flag remains 0.
  EXPECT_EQ(contact.SecureEmail.ToUtf8(), "kept");
  EXPECT_EQ(contact.HideOnlineInSearch, 0);
  EXPECT_EQ(contact.About.ToUtf8(), "😀 about");

  TTarvoUser bad;
  bad.Nick = TWideStr::FromUtf8("before");
  // A 2-byte gender fails the whole reply, and the earlier nick field is not applied.
  EXPECT_EQ(DetailsWireToAccount(MakeWtld(0x04, "n") + MakeWtld(0x0E, "ab"), bad),
            TWireResult::kBadField);
  EXPECT_EQ(bad.Nick.ToUtf8(), "before");
}

// ---- Details update request -------------------------------------------------

TEST(DetailsUpdate, MappingIsTheReplyNumberingLessTwo) {
  using F = TAccountField;
  // Update type t names the field whose details number is t + 2, e.g. 2 for the nick at 0x04.
  // Types 0, 1, 27, 28 and 0x1001 map to no field; 1 and 0x1001 are read separately by
  // ReadDetailsUpdate.
  const std::vector<std::pair<uint32_t, F>> table = {
      {2, F::kNick},         {3, F::kFirstName},   {4, F::kLastName},
      {5, F::kCountryCode},  {6, F::kRegionState}, {7, F::kCity},
      {8, F::kZipCode},      {9, F::kAddress},     {10, F::kLangCode},
      {11, F::kAddLangCode}, {12, F::kGender},     {13, F::kBirthDate},
      {14, F::kHomepage},    {15, F::kAbout},      {16, F::kInterests},
      {17, F::kEmail},       {18, F::kAddEmail},   {19, F::kHomePhone},
      {20, F::kWorkPhone},   {21, F::kCellPhone},  {22, F::kFaxNumber},
      {23, F::kHideOnlineInSearch}, {24, F::kCompany}, {25, F::kDepartment},
      {26, F::kPosition},
  };
  for (const auto& [type, field] : table) EXPECT_EQ(DetailsUpdateField(type), field) << type;
  for (uint32_t type : {0u, 1u, 27u, 28u, 0x1001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(DetailsUpdateField(type), std::nullopt) << type;
  }
}

TEST(DetailsUpdate, OnlySentFieldsAreApplied) {
  // Type 1 gives Account and 0x1001 a 32-bit TransportItem of 77. Type 2 appears twice and the
  // later value is kept. The About, birth date, hide flag and position fields are the update
  // numbers 0x0F, 0x0D, 0x17 and 0x1A.
  std::string req = MakeWtld(1, "JÜRGEN") + MakeWtld(2, "first") + MakeWtld(0x0F, "ab") +
                    MakeWtld(0x0D, I64(-365 * 86400)) + MakeWtld(0x17, std::string(1, '\0')) +
                    MakeWtld(0x1001, DWordToBytes(77)) + MakeWtld(2, "новый") +  // last one wins
                    MakeWtld(0x1A, "");
  TDetailsUpdate upd;
  ASSERT_EQ(ReadDetailsUpdate(req, upd), TWireResult::kOk);
  EXPECT_EQ(upd.Account, "JÜRGEN");
  EXPECT_EQ(upd.TransportItem, 77u);
  // TextLen holds byte lengths: 10 for the kept nick in UTF-8 and 2 for "ab". TextsWithin then
  // checks the nick and the About text against separate limits.
  EXPECT_EQ(upd.TextLen[static_cast<size_t>(TAccountField::kNick)], 10u);
  EXPECT_EQ(upd.TextLen[static_cast<size_t>(TAccountField::kAbout)], 2u);
  EXPECT_TRUE(upd.TextsWithin(10, 2));
  EXPECT_FALSE(upd.TextsWithin(9, 2));  // the nick
  EXPECT_FALSE(upd.TextsWithin(10, 1));  // the about text has its own limit

  TTarvoUser u = MakeUser();
  // Only the sent fields change. The birth seconds of -365 days map back to kLastLogin, the hide
  // flag becomes 0, the empty position clears the field, and AvatarHash is untouched.
  ApplyDetailsUpdate(upd, u);
  TTarvoUser want = MakeUser();
  want.Nick = TWideStr::FromUtf8("новый");
  want.About = TWideStr::FromUtf8("ab");
  want.BirthDate = kLastLogin;
  want.HideOnlineInSearch = 0;
  want.Position = TWideStr();
  ExpectSameAccount(u, want);
  EXPECT_EQ(u.AvatarHash, want.AvatarHash);
}

TEST(DetailsUpdate, BadRequests) {
  std::string oversize = MakeWtld(2, "n");
  StoreU32BE(oversize.data() + 4, kMaxWtldLen + 1);
  struct Case {
    const char* what;
    std::string wire;
    TWireResult want;
  };
  // Unlike the admin reader, an update rejects a type with no field, such as 0x1B. Fixed sizes
  // apply: country 2 bytes, gender 1, birth date 8, item id 4.
  const Case cases[] = {
      {"reply type of position", MakeWtld(0x1B, "x"), TWireResult::kBadField},
      {"country of 1 byte", MakeWtld(5, "x"), TWireResult::kBadField},
      {"gender of 2 bytes", MakeWtld(12, "xy"), TWireResult::kBadField},
      {"birth date of 4 bytes", MakeWtld(13, "abcd"), TWireResult::kBadField},
      {"item id of 2 bytes", MakeWtld(0x1001, "ab"), TWireResult::kBadField},
      {"cut value", MakeWtld(2, "nick").substr(0, 9), TWireResult::kBadField},
      {"length above the limit", oversize, TWireResult::kBrokenStream},
  };
  for (const auto& c : cases) {
    TDetailsUpdate upd;
    EXPECT_EQ(ReadDetailsUpdate(MakeWtld(1, "a") + c.wire, upd), c.want) << c.what;
  }
  TDetailsUpdate empty;
  // An empty request is valid and sets nothing: no account and Present of 0.
  EXPECT_EQ(ReadDetailsUpdate("", empty), TWireResult::kOk);
  EXPECT_FALSE(empty.Account.has_value());
  EXPECT_EQ(empty.Present, 0u);
}

}  // namespace
}  // namespace korvel
