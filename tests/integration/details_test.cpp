// Families 0x0005 and 0x0006 over real sockets: the details each kind of
// requester sees, the request counters, updates of the own details, the
// change of secure e-mail and password, the directory search with its
// paging, and avatars from setting to fetching and removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

// Prepare adds each account, reads it back and fills in a nick of "<name>-nick", fixed first and
// last names, a city and "<name>@secure.test" as secure e-mail. It then stores the listed contacts
// with their authorisation state, which decides how much of the owner's details a requester sees.
// Request helpers pair each subtype with the reply subtype to wait for. SetCaps announces
// capabilities, and tests show 6 gates avatars and 8 gates transport items. SearchAll follows a
// search answer across its messages up to the one marked last, and Settle uses a ping to drain
// pushed messages. Options are set on server_ before Start.
constexpr char kPassword[] = "secret";
// Turns the enum into the word a BYE carries, for comparison with TCloseResult::reason.
constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }

struct TAccount {
  std::string name;
  // Every account shares this city unless a test gives another. The search tests pick accounts by
  // it.
  std::string city = "Bergen";
  std::vector<std::string> authorised = {};      // contacts that authorised the owner
  std::vector<std::string> not_authorised = {};  // contacts still asked for authorisation
};

// GetAccount after AddAccount keeps whatever AddAccount stored in fields not set here.
// UpdateAccount then writes the changed record. ASSERT inside means callers wrap this in
// ASSERT_NO_FATAL_FAILURE.
void Prepare(const TestServer& server, const std::vector<TAccount>& accounts) {
  TPreparedBase prepared(server);
  ASSERT_TRUE(prepared.Bound());
  TTarvoBase& base = prepared.Base();
  for (const TAccount& a : accounts) {
    ASSERT_TRUE(prepared.AddAccount(a.name, kPassword));
    TTarvoUser u;
    ASSERT_EQ(base.GetAccount(a.name, u), 0);
    u.Nick = TWideStr::FromUtf8(a.name + "-nick");
    u.FirstName = TWideStr::FromUtf8("First");
    u.LastName = TWideStr::FromUtf8("Last");
    u.City = TWideStr::FromUtf8(a.city);
    u.SecureEmail = TWideStr::FromUtf8(a.name + "@secure.test");
    ASSERT_EQ(base.UpdateAccount(a.name, u), 0);
    // Accounts without contacts get no stored contacts at all.
    if (a.authorised.empty() && a.not_authorised.empty()) continue;
    std::vector<TNewContact> listed;
    for (const std::string& c : a.authorised) listed.push_back({.account = c, .name = c});
    // Entries from not_authorised carry the flag, so the owner sees them as still waiting for
    // authorisation.
    for (const std::string& c : a.not_authorised) listed.push_back({.account = c, .name = c, .not_authorised = true});
    ASSERT_TRUE(prepared.StoreContacts(a.name, listed));
  }
}

class Details : public TServerTest {
 protected:
  void Start(const std::vector<TAccount>& accounts) {
    ASSERT_NO_FATAL_FAILURE(Prepare(server_, accounts));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }
  void LogIn(TTestClient& c, const std::string& name) { LogInAs(c, name, kPassword); }
};

// The cases that read or change what the user base keeps, on both libraries.
class DetailsOnEachBase : public TOnEachBase<Details> {};

TReply AskDetails(TTestClient& c, std::string_view account) {
  return c.Request(kBexDetails, kDetRequest, TWtldBuilder().Text(0x0001, account), kDetReply);
}

TReply Update(TTestClient& c, const TWtldBuilder& fields) {
  return c.Request(kBexDetails, kDetUpdate, fields, kDetUpdateReply);
}

// The capability words are joined back to back, one WordToBytes each.
std::string Caps(std::initializer_list<uint16_t> caps) {
  std::string out;
  for (uint16_t c : caps) out += WordToBytes(c);
  return out;
}

// Announces capabilities; waits for the own presence information it brings.
void SetCaps(TTestClient& c, std::initializer_list<uint16_t> caps) {
  TWtldBuilder b;
  // Fields 2 to 4 are fixed values the server accepts as client information. Waiting for
  // kPresOwnInfo makes sure the capabilities are in force before the next request.
  b.Bytes(0x0001, Caps(caps)).U16(0x0002, 1).Text(0x0003, "kc").Bytes(0x0004, std::string(8, '\1'));
  ASSERT_TRUE(c.Request(kBexPresence, kPresSetClientInfo, b, kPresOwnInfo).expected);
}

// ---- details ------------------------------------------------------------------------

TEST_P(DetailsOnEachBase, EachRequesterSeesItsForm) {
  Start({{"alice", "Bergen", {"bob"}, {"carol"}}, {"bob"}, {"carol"}, {"dave"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));

  struct TCase {
    const char* account;
    std::vector<uint32_t> types;  // after the result word
  };
  // The fields an authorised contact gets, after the result word.
  const std::vector<uint32_t> full = {0x0002, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A,
                                      0x000B, 0x000C, 0x000D, 0x000E, 0x000F, 0x0010, 0x0011, 0x0012,
                                      0x0013, 0x0014, 0x0015, 0x0016, 0x0017, 0x0018, 0x001A, 0x001B, 0x001C};
  std::vector<uint32_t> own = full;
  // The own account gets two more fields right after the account name: 0x0003 with the secure
  // e-mail and 0x0019.
  own.insert(own.begin() + 1, {0x0003, 0x0019});
  const std::vector<uint32_t> limited = {0x0002, 0x0004, 0x0005, 0x0006};
  const TCase cases[] = {
      {"alice", own},        // own account, with secure e-mail and the search flag
      {"BOB", full},         // authorised contact, any letter case
      {"carol", limited},    // still waiting for authorisation
      {"dave", limited},     // stranger
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.account);
    TReply r = AskDetails(alice, c.account);
    ASSERT_TRUE(r.Ok());
    std::vector<uint32_t> types = r.fields.Types();
    // The first field is always the result word 0x0001. It is stripped so the remaining field list
    // can be compared.
    ASSERT_EQ(types.front(), 0x0001u);
    types.erase(types.begin());
    EXPECT_EQ(types, c.types);
    // The account is echoed lower-cased whatever case was asked, and the nick follows from
    // Prepare's "<name>-nick".
    EXPECT_EQ(r.fields.Text(0x0002), LowerCase(c.account));
    EXPECT_EQ(r.fields.Text(0x0004), LowerCase(c.account) + "-nick");
  }
  TReply own_reply = AskDetails(alice, "alice");
  EXPECT_EQ(own_reply.fields.Text(0x0003), "alice@secure.test");

  // An unknown account gives result 1 with only the lower-cased name echoed.
  TReply missing = AskDetails(alice, "Nobody");
  ASSERT_TRUE(missing.expected);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.fields.Types(), (std::vector<uint32_t>{0x0001, 0x0002}));
  EXPECT_EQ(missing.fields.Text(0x0002), "nobody");
}

TEST_F(Details, StrangersAndSearchesShareTheDetailsCounter) {
  Start({{"alice", "Bergen", {"bob"}}, {"bob"}, {"dave"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  // 20 strangers' details and one search use up the window's 21.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(AskDetails(alice, "dave").code, 0) << i;
  TReply search = alice.Request(kBexDetails, kDetSearch, TWtldBuilder().Text(0x0001, "dave"), kDetSearchReply);
  ASSERT_EQ(search.code, 0);
  // An authorised contact is never counted nor refused.
  EXPECT_EQ(AskDetails(alice, "bob").code, 0);
  TReply refused = AskDetails(alice, "dave");
  // Details refused for the counter are answered 2 and still echo the account.
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.fields.Text(0x0002), "dave");
  TReply refused_search =
      alice.Request(kBexDetails, kDetSearch, TWtldBuilder().Text(0x0001, "dave"), kDetSearchReply);
  // A refused search is answered 3 and carries 0x0009, the field that marks the last message of a
  // search answer.
  EXPECT_EQ(refused_search.code, 3);
  EXPECT_TRUE(refused_search.fields.Has(0x0009));
  // Even after refusals, an authorised contact's details are answered.
  EXPECT_EQ(AskDetails(alice, "bob").code, 0);
}

TEST_P(DetailsOnEachBase, UpdateChangesOnlyWhatIsSent) {
  Start({{"alice"}, {"dave"}});
  TTestClient alice, dave;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(LogIn(dave, "dave"));

  // Update numbering: nick 0x0002, city 0x0007.
  EXPECT_EQ(Update(alice, TWtldBuilder().Text(0x0001, "Alice").Text(0x0002, "Ally")).code, 0);
  TReply own = AskDetails(alice, "alice");
  EXPECT_EQ(own.fields.Text(0x0004), "Ally");
  EXPECT_EQ(own.fields.Text(0x0005), "First");
  EXPECT_EQ(own.fields.Text(0x0009), "Bergen");
  EXPECT_EQ(own.fields.Text(0x0003), "alice@secure.test");
  // Written to the user base: others read it from there.
  EXPECT_EQ(AskDetails(dave, "alice").fields.Text(0x0004), "Ally");

  // Updating another account is answered 1 and leaves dave's record unchanged.
  EXPECT_EQ(Update(alice, TWtldBuilder().Text(0x0001, "dave").Text(0x0002, "Mallory")).code, 1);
  EXPECT_EQ(AskDetails(dave, "dave").fields.Text(0x0004), "dave-nick");

  // Eleven changes per window; the first update and the refused one count.
  for (int i = 2; i < 11; ++i) {
    ASSERT_EQ(Update(alice, TWtldBuilder().Text(0x0001, "alice").Text(0x0007, "Oslo")).code, 0) << i;
  }
  // The two updates above and the nine from the loop use up the window's eleven, so this twelfth
  // is answered 2 and the city stays Oslo.
  EXPECT_EQ(Update(alice, TWtldBuilder().Text(0x0001, "alice").Text(0x0007, "Rome")).code, 2);
  EXPECT_EQ(AskDetails(alice, "alice").fields.Text(0x0009), "Oslo");
}

TEST_F(Details, MalformedRequestsClose) {
  // A limit of 8 makes the 9-character nick and the 9-character search text one over.
  server_.Set("MaxDetailsFieldLen", 8);
  Start({{"alice"}});
  struct TCase {
    const char* what;
    uint16_t subtype;
    std::string data;
    uint16_t reason;
  };
  const TCase cases[] = {
      {"details of a blank account", kDetRequest, TWtldBuilder().Text(0x0001, "  ").Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"details without an account", kDetRequest, "", Reason(TDisconnectReason::kBadWtld)},
      {"update without an account", kDetUpdate, TWtldBuilder().Text(0x0002, "x").Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"update with a field over its limit", kDetUpdate,
       TWtldBuilder().Text(0x0001, "alice").Text(0x0002, "123456789").Data(), Reason(TDisconnectReason::kBadWtld)},
      {"update with a byte field of two bytes", kDetUpdate,
       TWtldBuilder().Text(0x0001, "alice").U16(0x000C, 1).Data(), Reason(TDisconnectReason::kBadWtld)},
      {"update with a field past the position", kDetUpdate,
       TWtldBuilder().Text(0x0001, "alice").Text(0x001B, "x").Data(), Reason(TDisconnectReason::kBadWtld)},
      {"transport item without capability 8", kDetRequest,
       TWtldBuilder().Text(0x0001, "bob").U32(0x1001, 1).Data(), Reason(TDisconnectReason::kNotAllowed)},
      {"search text over its limit", kDetSearch, TWtldBuilder().Text(0x0003, "123456789").Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"parameters with data", kDetParamsRequest, TWtldBuilder().U8(0x0001, 1).Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"unknown subtype", 0x000B, "", Reason(TDisconnectReason::kBadSubtype)},
  };
  // Each case gets a fresh connection, since every one of them is closed.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestClient alice;
    ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
    ASSERT_TRUE(alice.Send(kBexDetails, c.subtype, c.data, 7));
    TCloseResult closed = alice.ExpectClosed();
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, c.reason);
  }
}

// With capability 8 announced, a transport item is read. Alice's list is empty, so id 1 names no
// transport and the request closes with kBadWtld, not kNotAllowed.
TEST_F(Details, TransportItemsWithoutAnInstance) {
  Start({{"alice"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SetCaps(alice, {8}));
  // Item 1 does not exist: not a transport of the list.
  ASSERT_TRUE(alice.Send(kBexDetails, kDetRequest, TWtldBuilder().Text(0x0001, "x").U32(0x1001, 1), 3));
  EXPECT_EQ(alice.ExpectClosed().reason, Reason(TDisconnectReason::kBadWtld));
}

TEST_F(Details, Parameters) {
  server_.Set("SecureEmailPassChangeURL", "https://127.0.0.1/change");
  server_.Set("AllowChangeSecEmail", 1);
  Start({{"alice"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  TReply r = alice.Request(kBexDetails, kDetParamsRequest, {}, kDetParams);
  ASSERT_TRUE(r.expected);
  // Exactly six fields, numbered 1 to 6.
  EXPECT_EQ(r.fields.Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.fields.U32(0x0001), 255u);
  EXPECT_EQ(r.fields.U32(0x0003), 2048u);
  EXPECT_EQ(r.fields.U8(0x0004), 1);
  EXPECT_EQ(r.fields.U8(0x0005), 1);
  // The URL set above is returned unchanged in field 6.
  EXPECT_EQ(r.fields.Text(0x0006), "https://127.0.0.1/change");
}

// ---- secure e-mail and password ------------------------------------------------------

TEST_P(DetailsOnEachBase, ChangeSecureEmailAndPassword) {
  server_.Set("AllowChangeSecEmail", 0);
  Start({{"alice"}, {"bob"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  struct TCase {
    const char* what;
    TWtldBuilder fields;
    uint16_t result;
  };
  // Field 1 names the account, 2 holds the current password, 3 a new secure e-mail, 4 a new
  // password. Refusals are answered 1, and an e-mail change while AllowChangeSecEmail is 0 is
  // answered 3. The last row shows the account name is matched without letter case.
  const TCase cases[] = {
      {"someone else's account", TWtldBuilder().Text(1, "bob").Text(2, kPassword).Text(4, "new"), 1},
      {"wrong current password", TWtldBuilder().Text(1, "alice").Text(2, "guess").Text(4, "new"), 1},
      {"empty current password", TWtldBuilder().Text(1, "alice").Text(2, "").Text(4, "new"), 1},
      {"nothing new", TWtldBuilder().Text(1, "alice").Text(2, kPassword), 1},
      {"e-mail not allowed", TWtldBuilder().Text(1, "alice").Text(2, kPassword).Text(3, "a@b.test"), 3},
      {"empty new password", TWtldBuilder().Text(1, "alice").Text(2, kPassword).Text(4, ""), 1},
      {"new password", TWtldBuilder().Text(1, "Alice").Text(2, kPassword).Text(4, "n3w pass"), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TReply r = alice.Request(kBexDetails, kDetChangeSecure, c.fields, kDetChangeSecureReply);
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.code, c.result);
  }
  // New connections prove the change was stored: the old password is refused and the one with a
  // space is accepted.
  alice.Close();

  TTestClient again;
  ASSERT_TRUE(again.Connect(server_.Port()));
  EXPECT_FALSE(again.HelloAndLogin("alice", kPassword).Ok());
  TTestClient fresh;
  ASSERT_TRUE(fresh.Connect(server_.Port()));
  EXPECT_TRUE(fresh.HelloAndLogin("alice", "n3w pass").Ok());
}

TEST_P(DetailsOnEachBase, ChangeSecureEmailWhenAllowed) {
  server_.Set("AllowChangeSecEmail", 1);
  server_.Set("AllowChangePassword", 0);
  Start({{"alice"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  auto change = [&](const TWtldBuilder& b) {
    return alice.Request(kBexDetails, kDetChangeSecure, b, kDetChangeSecureReply).code;
  };
  // With AllowChangePassword at 0, a password change is answered 3.
  EXPECT_EQ(change(TWtldBuilder().Text(1, "alice").Text(2, kPassword).Text(4, "new")), 3);
  // A value that is not an e-mail address is answered 1 and changes nothing.
  EXPECT_EQ(change(TWtldBuilder().Text(1, "alice").Text(2, kPassword).Text(3, "not an address")), 1);
  EXPECT_EQ(change(TWtldBuilder().Text(1, "alice").Text(2, kPassword).Text(3, "alice@new.test")), 0);
  EXPECT_EQ(AskDetails(alice, "alice").fields.Text(0x0003), "alice@new.test");
}

// ---- search -------------------------------------------------------------------------

TReply Search(TTestClient& c, const TWtldBuilder& fields) {
  return c.Request(kBexDetails, kDetSearch, fields, kDetSearchReply);
}

// Every hit of one search answer: the account names, and the total the last
// hit reports.
struct THits {
  std::vector<std::string> accounts;
  uint32_t total = 0;
  uint16_t result = 0xFFFF;
};

// Each message of a successful answer carries one hit, with the account in 0x0002. The one that
// also has 0x0009 is the last and gives the total in 0x000A. Up to 100 messages are read, and each
// must carry the id of this search.
THits SearchAll(TTestClient& c, const TWtldBuilder& fields) {
  THits out;
  TReply r = Search(c, fields);
  EXPECT_TRUE(r.expected);
  out.result = r.code.value_or(0xFFFF);
  // A non-zero result ends the answer with a single message that carries the last-message marker.
  if (out.result != 0) {
    EXPECT_TRUE(r.fields.Has(0x0009));
    return out;
  }
  TWtldList f = r.fields;
  for (int i = 0; i < 100; ++i) {
    out.accounts.push_back(f.Text(0x0002));
    if (f.Has(0x0009)) {
      out.total = f.U32(0x000A).value_or(0);
      break;
    }
    TRecvResult next = c.Receive();
    if (!next.Ok() || !next->Is(kBexDetails, kDetSearchReply)) {
      ADD_FAILURE() << "search answer cut short";
      break;
    }
    EXPECT_EQ(next->request_id, c.LastRequestId());
    f = next.Fields();
  }
  return out;
}

TEST_P(DetailsOnEachBase, SearchPagesThroughMoreThanThirtyHits) {
  std::vector<TAccount> accounts = {{"alice"}};
  // 35 accounts, user100 to user134, all in Oslo, so the hits run past one page of 30.
  for (int i = 0; i < 35; ++i) accounts.push_back({"user" + std::to_string(100 + i), "Oslo"});
  Start(accounts);
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));

  const TWtldBuilder by_city = TWtldBuilder().Text(0x0007, "oslo");
  // The criterion "oslo" matches the stored "Oslo", so city matching ignores letter case.
  THits first = SearchAll(alice, by_city);
  ASSERT_EQ(first.accounts.size(), 30u);
  EXPECT_EQ(first.total, 35u);
  EXPECT_EQ(first.accounts.front(), "user100");
  // The same criteria again continue from hit 31, which is user130, and report the same total of
  // 35.
  THits second = SearchAll(alice, by_city);
  ASSERT_EQ(second.accounts.size(), 5u);
  EXPECT_EQ(second.accounts.front(), "user130");
  EXPECT_EQ(second.total, 35u);

  // Another criterion starts from the beginning again.
  THits other = SearchAll(alice, TWtldBuilder().Text(0x0007, "oslo").Text(0x0005, "Last"));
  ASSERT_EQ(other.accounts.size(), 30u);
  EXPECT_EQ(other.accounts.front(), "user100");

  THits none = SearchAll(alice, TWtldBuilder().Text(0x0007, "Paris"));
  // No hit is answered 1.
  EXPECT_EQ(none.result, 1);
}

TEST_P(DetailsOnEachBase, SearchRequestsThatAreRefused) {
  Start({{"alice"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  struct TCase {
    const char* what;
    TWtldBuilder fields;
  };
  // Every row is refused with 2: an account search takes no other criteria, an age range needs
  // both ends with the maximum at or above the minimum, and age 0 is refused.
  const TCase cases[] = {
      {"blank account", TWtldBuilder().Text(0x0001, " ")},
      {"not an e-mail", TWtldBuilder().Text(0x0002, "nobody")},
      {"account and e-mail", TWtldBuilder().Text(0x0001, "alice").Text(0x0002, "a@b.test")},
      {"account and criteria", TWtldBuilder().Text(0x0001, "alice").Text(0x0003, "x")},
      {"minimum age only", TWtldBuilder().U8(0x000A, 30)},
      {"maximum below minimum", TWtldBuilder().U8(0x000A, 30).U8(0x000B, 20)},
      {"zero age", TWtldBuilder().U8(0x000A, 0).U8(0x000B, 20)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TReply r = Search(alice, c.fields);
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.fields.Has(0x0009));
  }
  // An account search is matched without letter case and finds exactly one account.
  THits found = SearchAll(alice, TWtldBuilder().Text(0x0001, "ALICE"));
  EXPECT_EQ(found.accounts, (std::vector<std::string>{"alice"}));
  EXPECT_EQ(found.total, 1u);
}

TEST_P(DetailsOnEachBase, SearchReportsWhoIsOnline) {
  Start({{"alice"}, {"bob", "Oslo"}, {"carol", "Oslo"}});
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
  ASSERT_TRUE(bob.Send(kBexPresence, kPresActivate));
  // The ping and pong make sure the server has handled bob's activation before alice searches.
  ASSERT_TRUE(bob.Ping(99));
  ASSERT_TRUE(bob.ReceiveUntil(kBexCommon, kCommonPong).Ok());

  // Flag 0x000E narrows the hits to bob, the only Oslo account that is online. carol is also in
  // Oslo but not logged in.
  TReply r = Search(alice, TWtldBuilder().Text(0x0007, "Oslo").Flag(0x000E));
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.fields.Text(0x0002), "bob");
  EXPECT_TRUE(r.fields.Has(0x0008));
  EXPECT_EQ(r.fields.U32(0x000A), 1u);
  // In a search hit the nick sits at 0x0003, not at 0x0004 as in the details reply.
  EXPECT_EQ(r.fields.Text(0x0003), "bob-nick");
}

// ---- avatars -------------------------------------------------------------------------

std::string Png(size_t size, char fill = 'p') {
  // The eight-byte PNG signature, then fill bytes up to size.
  std::string p("\x89PNG\r\n\x1A\n", 8);
  p.resize(size, fill);
  return p;
}

TReply SetAvatar(TTestClient& c, std::string_view hash, std::string_view picture) {
  return c.Request(kBexAvatars, kAvSet, TWtldBuilder().Bytes(0x0001, hash).Bytes(0x0002, picture), kAvSetReply);
}

TReply RemoveAvatar(TTestClient& c) {
  // An empty hash with no picture field asks for removal.
  return c.Request(kBexAvatars, kAvSet, TWtldBuilder().Bytes(0x0001, ""), kAvSetReply);
}

TReply FetchAvatar(TTestClient& c, std::string_view hash) {
  return c.Request(kBexAvatars, kAvRequest, TWtldBuilder().Bytes(0x0001, hash), kAvReply);
}

// Takes whatever the server sent c before it read a ping sent now.
void Settle(TTestClient& c) {
  // Everything received before the pong with id 0x7777 is discarded.
  ASSERT_TRUE(c.Ping(0x7777));
  ASSERT_TRUE(c.ReceiveUntil(kBexCommon, kCommonPong).Ok());
}

TEST_P(DetailsOnEachBase, AvatarChecks) {
  server_.Set("MaxAvatarFileSize", 1000);
  Start({{"alice"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  // Without capability 6 nothing is read.
  EXPECT_EQ(SetAvatar(alice, "junk", "").code, 2);
  // Without capability 6, a fetch is answered 2 even with no fields.
  EXPECT_EQ(alice.Request(kBexAvatars, kAvRequest, {}, kAvReply).code, 2);
  ASSERT_NO_FATAL_FAILURE(SetCaps(alice, {6}));

  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(100, 'j');
  struct TCase {
    const char* what;
    std::string hash, picture;
    uint16_t result;
  };
  // 63 bytes is answered 5 and 64 is accepted, so 64 is the smallest accepted size. 1001 exceeds
  // MaxAvatarFileSize of 1000 and gets 4, a JPEG is answered 7, and a hash that does not match the
  // picture gets 1.
  const TCase cases[] = {
      {"63 bytes", Md5(Png(63)), Png(63), 5},
      {"larger than the setting", Md5(Png(1001)), Png(1001), 4},
      {"a JPEG with its right hash", Md5(jpeg), jpeg, 7},
      {"the hash of another picture", Md5(Png(100, 'q')), Png(100), 1},
      {"64 bytes", Md5(Png(64)), Png(64), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TReply r = SetAvatar(alice, c.hash, c.picture);
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.code, c.result);
  }
  TReply params = alice.Request(kBexAvatars, kAvParamsRequest, {}, kAvParams);
  EXPECT_EQ(params.fields.U32(0x0001), 1000u);
  // The parameters report the limit and the hash of the one picture accepted.
  EXPECT_EQ(params.fields.Get(0x0002), Md5(Png(64)));
}

TEST_F(Details, AvatarRequestsThatClose) {
  Start({{"alice"}});
  struct TCase {
    const char* what;
    TWtldBuilder fields;
  };
  const TCase cases[] = {
      {"neither hash nor removal", TWtldBuilder().Bytes(0x0002, Png(100))},
      {"hash without picture", TWtldBuilder().Bytes(0x0001, Md5(Png(100)))},
      {"hash of 15 bytes", TWtldBuilder().Bytes(0x0001, std::string(15, 'h')).Bytes(0x0002, Png(100))},
      {"empty picture", TWtldBuilder().Bytes(0x0001, Md5(Png(100))).Bytes(0x0002, "")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestClient alice;
    ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
    // Capability 6 must be announced, or the set request is answered 2 instead of being read.
    ASSERT_NO_FATAL_FAILURE(SetCaps(alice, {6}));
    ASSERT_TRUE(alice.Send(kBexAvatars, kAvSet, c.fields, 5));
    EXPECT_EQ(alice.ExpectClosed().reason, Reason(TDisconnectReason::kBadWtld));
  }
}

TEST_P(DetailsOnEachBase, AvatarFromSettingToFetchingAndRemoval) {
  Start({{"alice", "Bergen", {"bob"}}, {"bob", "Bergen", {"alice"}}, {"carol"}});
  TTestClient alice, bob, carol;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
  ASSERT_NO_FATAL_FAILURE(LogIn(carol, "carol"));
  ASSERT_NO_FATAL_FAILURE(SetCaps(alice, {6}));
  ASSERT_NO_FATAL_FAILURE(SetCaps(bob, {6}));
  ASSERT_NO_FATAL_FAILURE(SetCaps(carol, {6}));
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  ASSERT_TRUE(bob.Send(kBexPresence, kPresActivate));
  // Bob lists alice as authorised, so her activation reaches him.
  ASSERT_TRUE(bob.ReceiveUntil(kBexPresence, kPresContactOnline).Ok());  // alice
  ASSERT_NO_FATAL_FAILURE(Settle(alice));  // bob's presence

  // Removing when there is none changes nothing.
  EXPECT_EQ(RemoveAvatar(alice).code, 0);

  const std::string picture = Png(200);
  const std::string hash = Md5(picture);
  ASSERT_EQ(SetAvatar(alice, hash, picture).code, 0);
  // Bob sees the new hash in alice's presence.
  TRecvResult online = bob.ReceiveUntil(kBexPresence, kPresContactOnline);
  ASSERT_TRUE(online.Ok());
  EXPECT_EQ(online.Fields().Get(0x000C), hash);

  // Anybody may fetch it by its hash; the transport item is echoed last.
  TReply got = carol.Request(kBexAvatars, kAvRequest, TWtldBuilder().Bytes(0x0001, hash).U32(0x1001, 9), kAvReply);
  ASSERT_EQ(got.code, 0);
  // The reply carries result, hash and picture, with the transport item echoed after them.
  EXPECT_EQ(got.fields.Types(), (std::vector<uint32_t>{1, 2, 3, 0x1001}));
  EXPECT_EQ(got.fields.Get(0x0003), picture);
  TReply unknown = FetchAvatar(carol, Md5("x"));
  EXPECT_EQ(unknown.code, 1);
  // An unknown hash is answered 1 with only the result and the hash.
  EXPECT_EQ(unknown.fields.Types(), (std::vector<uint32_t>{1, 2}));

  // Carol uses the same picture; alice's removal keeps it for her.
  ASSERT_EQ(SetAvatar(carol, hash, picture).code, 0);
  ASSERT_EQ(RemoveAvatar(alice).code, 0);
  // After removal, alice's parameters no longer carry field 0x0002.
  EXPECT_FALSE(alice.Request(kBexAvatars, kAvParamsRequest, {}, kAvParams).fields.Has(0x0002));
  TRecvResult removed = bob.ReceiveUntil(kBexPresence, kPresContactOnline);
  ASSERT_TRUE(removed.Ok());
  EXPECT_FALSE(removed.Fields().Has(0x000C));
  // The picture stays fetchable because carol still uses it.
  EXPECT_EQ(FetchAvatar(bob, hash).code, 0);
  // Once the last user removes it, it is gone.
  ASSERT_EQ(RemoveAvatar(carol).code, 0);
  EXPECT_EQ(FetchAvatar(bob, hash).code, 1);
}

// Each TEST_P of DetailsOnEachBase runs once for each user base EachUserBase yields.
INSTANTIATE_TEST_SUITE_P(Bases, DetailsOnEachBase, EachUserBase(), UserBaseParamName);

}  // namespace
}  // namespace korvel
