// The request bodies and reply decoders of details, search, secure changes
// and avatars (families 0x0005 and 0x0006), checked against the server's own
// readers and writers of the details form where there is one.
#include "client/u_client_details.h"

#include <gtest/gtest.h>

#include <string>

#include "client/u_client_proto.h"
#include "core/u_tarvo_utils.h"

namespace korvel::client {
namespace {

// Shorthand for a 2-byte value, the width of a result code.
std::string Word(uint16_t v) { return WordToBytes(v); }

// The body tarvo builds is read back with ReadDetailsUpdate, the server's own reader, so both
// sides must agree on which fields are present.
TEST(ClientDetails, UpdateRequestCarriesOnlyTheMarkedDetailsAsTheServerReadsThem) {
  TDetailsUpdate upd;
  upd.Values.Nick = TWideStr::FromUtf8("Bobby");
  upd.Values.City = TWideStr::FromUtf8("");  // present and empty: clears the city
  upd.Values.CountryCode = 49;
  upd.Values.Gender = 2;
  upd.Values.BirthDate = 36526;  // 2000-01-01
  upd.Values.Company = TWideStr::FromUtf8("Acme");
  // Set but not marked in Present, so the field must not appear in what the server reads.
  upd.Values.FirstName = TWideStr::FromUtf8("not marked");
  for (TAccountField f : {TAccountField::kNick, TAccountField::kCity, TAccountField::kCountryCode,
                          TAccountField::kGender, TAccountField::kBirthDate, TAccountField::kCompany}) {
    // Each field's bit is at the position of its enum value.
    upd.Present |= uint64_t{1} << static_cast<unsigned>(f);
  }

  TDetailsUpdate read;
  ASSERT_EQ(ReadDetailsUpdate(DetailsUpdateRequest("bob", upd), read), TWireResult::kOk);
  EXPECT_EQ(read.Account, "bob");
  EXPECT_EQ(read.Present, upd.Present);
  EXPECT_EQ(read.Values.Nick.ToUtf8(), "Bobby");
  EXPECT_TRUE(read.Has(TAccountField::kCity));
  EXPECT_EQ(read.Values.CountryCode, 49);
  EXPECT_EQ(read.Values.Gender, 2);
  EXPECT_EQ(read.Values.BirthDate, 36526);
  EXPECT_EQ(read.Values.Company.ToUtf8(), "Acme");
  EXPECT_FALSE(read.Has(TAccountField::kFirstName));

  // Fields without an update form are never sent, even when marked.
  TDetailsUpdate secure;
  secure.Values.SecureEmail = TWideStr::FromUtf8("x@example.org");
  secure.Present = uint64_t{1} << static_cast<unsigned>(TAccountField::kSecureEmail);
  // SecureEmail is marked, yet the body holds only the account in field 1.
  EXPECT_EQ(DetailsUpdateRequest("bob", secure), MakeWtld(1, "bob"));
}

TEST(ClientDetails, DecodesDetailsRepliesOfEveryResult) {
  TTarvoUser bob;
  bob.AccountName = TWideStr::FromUtf8("bob");
  bob.Nick = TWideStr::FromUtf8("Bobby");
  bob.LangCode = 7;
  struct TCase {
    const char* name;
    std::string data;
    std::optional<uint16_t> result;  // nullopt: malformed
    std::string account;
  };
  // Only the first three cases decode. The rest fail: the result is missing, the result is one
  // byte wide instead of two, the language field 0x000C has the wrong width, or the body ends
  // inside field 2 after 15 bytes.
  const TCase cases[] = {
      {"found", MakeWtld(1, Word(0)) + AccountToDetailsWire(bob, TDetailsForm::kOther), 0, "bob"},
      {"not found", MakeWtld(1, Word(1)) + MakeWtld(2, "zed"), 1, "zed"},
      {"refused", MakeWtld(1, Word(2)) + MakeWtld(2, "zed"), 2, "zed"},
      {"no result", MakeWtld(2, "zed"), std::nullopt, ""},
      {"result of a wrong width", MakeWtld(1, ByteToBytes(0)), std::nullopt, ""},
      {"language of a wrong width", MakeWtld(1, Word(0)) + MakeWtld(0x000C, "x"), std::nullopt, ""},
      {"cut short", (MakeWtld(1, Word(0)) + MakeWtld(2, "bob")).substr(0, 15), std::nullopt, ""},
  };
  for (const TCase& c : cases) {
    const auto r = ParseDetailsReply(c.data);
    ASSERT_EQ(r.has_value(), c.result.has_value()) << c.name;
    // A malformed reply yields nullopt, and its other expectations do not apply.
    if (!r) continue;
    EXPECT_EQ(r->result, *c.result) << c.name;
    EXPECT_EQ(r->user.AccountName.ToUtf8(), c.account) << c.name;
  }
  // The found case also keeps the nick and language from the server's details form.
  const auto found = ParseDetailsReply(cases[0].data);
  EXPECT_EQ(found->user.Nick.ToUtf8(), "Bobby");
  EXPECT_EQ(found->user.LangCode, 7);
  EXPECT_EQ(DetailsResultText(2), "too many details requests; wait a minute");
  // A code without a text falls back to "unknown code N".
  EXPECT_EQ(DetailsResultText(9), "unknown code 9");
}

TEST(ClientDetails, ParsesTheParameters) {
  // Fields 1 to 3 are 4-byte limits, fields 4 and 5 are one-byte flags, and field 6 is the change
  // URL. max_field_len comes from field 2 and max_about_len from field 3.
  std::string data = MakeWtld(1, DWordToBytes(32)) + MakeWtld(2, DWordToBytes(64)) + MakeWtld(3, DWordToBytes(1024)) +
                     MakeWtld(4, ByteToBytes(0)) + MakeWtld(5, ByteToBytes(1)) + MakeWtld(6, "https://example.org/");
  const auto p = ParseDetailsParams(data);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->max_field_len, 64u);
  EXPECT_EQ(p->max_about_len, 1024u);
  EXPECT_FALSE(p->allow_change_secure_email);
  EXPECT_TRUE(p->allow_change_password);
  EXPECT_EQ(p->change_url, "https://example.org/");
  // A body with field 1 alone is rejected.
  EXPECT_FALSE(ParseDetailsParams(MakeWtld(1, DWordToBytes(32))).has_value()) << "limits missing";
}

TEST(ClientDetails, ChangeSecureRequestSendsOnlyWhatChanges) {
  TWtldFields f;  // views into the bodies, which must outlive it
  // With no new e-mail, field 3 is left out, and the new password goes in field 4.
  const std::string password = ChangeSecureRequest("bob", "old", std::nullopt, std::string("new"));
  ASSERT_TRUE(f.Parse(password));
  EXPECT_EQ(f.Text(1), "bob");
  EXPECT_EQ(f.Text(2), "old");
  EXPECT_FALSE(f.Has(3));
  EXPECT_EQ(f.Text(4), "new");
  // Parsing the new body replaces f's views. Both body strings still outlive f.
  const std::string email = ChangeSecureRequest("bob", "old", std::string("b@example.org"), std::nullopt);
  ASSERT_TRUE(f.Parse(email));
  EXPECT_EQ(f.Text(3), "b@example.org");
  EXPECT_FALSE(f.Has(4));
  EXPECT_EQ(ChangeSecureResultText(3), "the server does not allow this change");
}

TEST(ClientSearch, RequestHoldsTheGivenCriteriaInTheirWidths) {
  TSearchRequest req;
  req.Nick = TWideStr::FromUtf8("bo");
  req.Country = 0x0102;
  req.Gender = 1;
  req.MinAge = 20;
  req.MaxAge = 30;
  req.OnlineOnly = 1;
  // Only the criteria that are set appear, each at its own width: the country as a word, gender
  // and ages as single bytes, and OnlineOnly as the empty field 14.
  const std::string expected = MakeWtld(3, "bo") + MakeWtld(6, Word(0x0102)) + MakeWtld(9, ByteToBytes(1)) +
                               MakeWtld(10, ByteToBytes(20)) + MakeWtld(11, ByteToBytes(30)) + MakeWtld(14, "");
  EXPECT_EQ(SearchRequest(req), expected);
  TSearchRequest by_account;
  by_account.Account = TWideStr::FromUtf8("bob");
  // A search by account alone holds just field 1.
  EXPECT_EQ(SearchRequest(by_account), MakeWtld(1, "bob"));
}

TEST(ClientSearch, DecodesHitsTheEndAndRefusals) {
  const std::string hit = MakeWtld(1, Word(0)) + MakeWtld(2, "bob") + MakeWtld(3, "Bobby") + MakeWtld(4, "Bob") +
                          MakeWtld(5, "Builder") + MakeWtld(6, ByteToBytes(1)) + MakeWtld(7, ByteToBytes(33));
  struct TCase {
    const char* name;
    std::string data;
    bool ok;
    uint16_t result;
    bool last;
    uint32_t total;
    bool online;
  };
  // Field 8 (empty) marks online, field 9 (empty) marks the last reply, and field 10 is a 4-byte
  // total. Results 1 and 3 with the end mark still decode. A hit with no account, an age as a word
  // or a total as a word does not.
  const TCase cases[] = {
      {"hit", hit, true, 0, false, 0, false},
      {"last hit, online", hit + MakeWtld(8, "") + MakeWtld(9, "") + MakeWtld(10, DWordToBytes(42)), true, 0, true, 42,
       true},
      {"no hit", MakeWtld(1, Word(1)) + MakeWtld(9, ""), true, 1, true, 0, false},
      {"refused by the counter", MakeWtld(1, Word(3)) + MakeWtld(9, ""), true, 3, true, 0, false},
      {"hit without account", MakeWtld(1, Word(0)) + MakeWtld(9, ""), false, 0, false, 0, false},
      {"age of a wrong width", MakeWtld(1, Word(0)) + MakeWtld(2, "bob") + MakeWtld(7, Word(33)), false, 0, false, 0,
       false},
      {"total of a wrong width", hit + MakeWtld(9, "") + MakeWtld(10, Word(1)), false, 0, false, 0, false},
  };
  for (const TCase& c : cases) {
    const auto h = ParseSearchReply(c.data);
    ASSERT_EQ(h.has_value(), c.ok) << c.name;
    if (!h) continue;
    EXPECT_EQ(h->result, c.result) << c.name;
    EXPECT_EQ(h->last, c.last) << c.name;
    EXPECT_EQ(h->total, c.total) << c.name;
    EXPECT_EQ(h->online, c.online) << c.name;
  }
  const auto h = ParseSearchReply(hit);
  EXPECT_EQ(h->account, "bob");
  EXPECT_EQ(h->nick, "Bobby");
  EXPECT_EQ(h->first_name, "Bob");
  EXPECT_EQ(h->last_name, "Builder");
  EXPECT_EQ(h->gender, 1);
  EXPECT_EQ(h->age, 33);
}

TEST(ClientAvatars, SetRemoveAndFetchBodies) {
  // The 8-byte PNG signature followed by 100 filler bytes.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100, 'x');
  // Setting sends the MD5 in field 1 and the picture in field 2. Removing sends an empty field 1.
  EXPECT_EQ(SetAvatarRequest(png), MakeWtld(1, Md5(png)) + MakeWtld(2, png));
  EXPECT_EQ(RemoveAvatarRequest(), MakeWtld(1, ""));
  EXPECT_EQ(AvatarRequest(Md5(png)), MakeWtld(1, Md5(png)));
  EXPECT_EQ(SetAvatarResultText(7), "the picture is not a PNG file");
  EXPECT_EQ(SetAvatarResultText(5), "the picture is smaller than 64 bytes");

  const std::string hash = Md5(png);
  struct TCase {
    const char* name;
    std::string data;
    bool ok;
  };
  // A found reply needs both the hash and the picture, and a hash like "abc" is too short. A
  // not-found reply needs only the hash.
  const TCase cases[] = {
      {"found", MakeWtld(1, Word(0)) + MakeWtld(2, hash) + MakeWtld(3, png), true},
      {"not found", MakeWtld(1, Word(1)) + MakeWtld(2, hash), true},
      {"found without picture", MakeWtld(1, Word(0)) + MakeWtld(2, hash), false},
      {"found with a short hash", MakeWtld(1, Word(0)) + MakeWtld(2, "abc") + MakeWtld(3, png), false},
      {"no result", MakeWtld(2, hash), false},
  };
  for (const TCase& c : cases) EXPECT_EQ(ParseAvatarReply(c.data).has_value(), c.ok) << c.name;
  EXPECT_EQ(ParseAvatarReply(cases[0].data)->picture, png);

  auto params = ParseAvatarParams(MakeWtld(1, DWordToBytes(32768)) + MakeWtld(2, hash));
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->max_file_size, 32768u);
  EXPECT_EQ(params->own_hash, hash);
  // With a 5-byte hash the parameters are rejected.
  EXPECT_FALSE(ParseAvatarParams(MakeWtld(1, DWordToBytes(1)) + MakeWtld(2, "short")).has_value());
}

TEST(ClientAvatars, HashesAreTakenAsThirtyTwoHexDigits) {
  // Mixed case is accepted, and BytesToHex prints upper case. Only exactly 32 hex digits pass: 31
  // digits, a G or 34 digits fail.
  const std::string hex = "00112233445566778899aabbccddeeFF";
  const auto hash = ParseAvatarHash(hex);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(BytesToHex(*hash), "00112233445566778899AABBCCDDEEFF");
  for (const char* bad : {"", "bob", "00112233445566778899aabbccddeeF", "00112233445566778899aabbccddeeFG",
                          "00112233445566778899aabbccddeeFF00"}) {
    EXPECT_FALSE(ParseAvatarHash(bad).has_value()) << bad;
  }
}

TEST(ClientPresence, ContactOnlineCarriesTheAvatarHash) {
  const std::string hash(16, '\x5A');
  // Field 0x000C carries the contact's 16-byte avatar hash.
  const auto p = ParseContactOnline(MakeWtld(1, "bob") + MakeWtld(2, DWordToBytes(0)) + MakeWtld(7, Word(1)) +
                                    MakeWtld(0x000C, hash));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->avatar_hash, hash);
}

}  // namespace
}  // namespace korvel::client
