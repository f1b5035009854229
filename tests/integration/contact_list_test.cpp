// Family 0x0002 over real sockets: the parameters, the list and its hash,
// the result codes of adding, deleting and updating groups, contacts and
// notes, the requests that close the connection, the list kept across
// log-off and restart, and the general contact list merged at login.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/u_ini_file.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "server/u_tarvo_base.h"
#include "server/u_switchboard.h"
#include "server/contacts/u_tarvo_cl.h"
#include "server/u_tarvo_server.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/prepared_base.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

// Tests compare the server's answers with bytes built here. Group, Contact and Note produce runs
// of properties with MakeStld. Item puts type, id, parent and length in front of them, and List
// puts the item count in front of the items. ListOf can then be checked for exact equality, and
// HashOf against Md5 of the same bytes. Prepare writes accounts and stored lists into the user
// base. Each test sets its server_ options, calls Start, then logs in. RunCases plays a table of
// requests on one connection, so each row sees what earlier rows added or removed. Drain uses a
// ping as a fence to collect pushed presence and list messages.
constexpr char kPassword[] = "secret";
// Turns the enum into the word the BYE carries, so case tables can hold plain numbers to compare
// with TCloseResult::reason.
constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }

// ---- item properties and the serialized list, as the server writes them ----

std::string Group(std::string_view name) { return MakeStld(0x0001, name); }

// Properties go in the order 0x0002 account, 0x0003 shown name, 0x0004 one privacy byte, then
// 0x0005. The default is true because an add without 0x0005 is answered 7 in
// AddAnswersEveryResultCode.
std::string Contact(std::string_view account, std::string_view name, uint8_t privacy = 0,
                    bool not_authorised = true) {
  std::string p = MakeStld(0x0002, account) + MakeStld(0x0003, name) +
                  MakeStld(0x0004, std::string(1, static_cast<char>(privacy)));
  // 0x0005 is a flag with an empty value: only its presence carries meaning.
  if (not_authorised) p += MakeStld(0x0005, {});
  return p;
}

// 0x2003 is written only for non-empty text, so Note("memo") has two properties and matches a
// stored note that has no text.
std::string Note(std::string_view name, uint8_t type = 0, std::string_view text = {}) {
  std::string p = MakeStld(0x2001, name) + MakeStld(0x2002, std::string(1, static_cast<char>(type)));
  if (!text.empty()) p += MakeStld(0x2003, text);
  return p;
}

// An item record is a type word, an id dword, a parent dword and the dword length of the
// properties, then the properties, in the byte order WordToBytes and DWordToBytes use. Parent 0 is
// the top level.
std::string Item(uint16_t type, uint32_t id, uint32_t parent, const std::string& props) {
  return WordToBytes(type) + DWordToBytes(id) + DWordToBytes(parent) +
         DWordToBytes(static_cast<uint32_t>(props.size())) + props;
}

std::string List(const std::vector<std::string>& items) {
  std::string out = DWordToBytes(static_cast<uint32_t>(items.size()));
  for (const std::string& i : items) out += i;
  return out;
}

// ---- requests ----------------------------------------------------------------

TReply Add(TTestClient& c, uint16_t type, uint32_t parent, std::string_view props) {
  // The field widths matter: a type sent as 4 bytes, or a missing parent or properties field,
  // closes the connection instead of giving a result code (see
  // MalformedRequestsCloseWithTheirReason).
  return c.Request(kBexContactList, kClAddItem,
                   TWtldBuilder().U16(0x0001, type).U32(0x0002, parent).Bytes(0x0003, props),
                   kClAddReply);
}

TReply Delete(TTestClient& c, uint32_t id) {
  return c.Request(kBexContactList, kClDeleteItem, TWtldBuilder().U32(0x0001, id), kClDeleteReply);
}

// Parent and properties are each sent only when given. Leaving both out is answered 6 in
// DeleteAndUpdateAnswerEveryResultCode.
TReply Update(TTestClient& c, uint32_t id, std::optional<uint32_t> parent,
              std::optional<std::string> props) {
  TWtldBuilder b;
  b.U32(0x0001, id);
  if (parent) b.U32(0x0002, *parent);
  if (props) b.Bytes(0x0003, *props);
  return c.Request(kBexContactList, kClUpdateItem, b, kClUpdateReply);
}

// Field 0x0001 is read with Text but holds the raw serialized list, so it can be compared byte for
// byte with List(...). The reply must carry the id of this request.
std::string ListOf(TTestClient& c) {
  TReply r = c.Request(kBexContactList, kClListRequest, {}, kClList);
  EXPECT_TRUE(r.expected);
  EXPECT_EQ(r.bex.request_id, c.LastRequestId());
  return r.fields.Text(0x0001);
}

// Tests expect this to equal Md5 over the exact bytes ListOf returns.
std::string HashOf(TTestClient& c) {
  TReply r = c.Request(kBexContactList, kClHashRequest, {}, kClHash);
  EXPECT_TRUE(r.expected);
  return r.fields.Text(0x0001);
}

// ---- accounts prepared in the user database before the server starts -----------

struct TPrepared {
  std::string name = {};
  std::string list = {};  // serialized; empty: no stored contact-list record
  // Stored as ClearCLOnLogin = 1. At the next login the list is emptied before the general list is
  // merged in, as the "cleared" account shows.
  bool clear_on_login = false;
  // Stored as GenCLChanged = 1. At the next login the account's own contacts give way to the
  // general ones, as the "replaced" account shows.
  bool gen_changed = false;
};

// ASSERT inside a void function only returns from it, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE. A contact-list record is written only for accounts with a non-empty
// list.
void Prepare(const TestServer& server, const std::vector<TPrepared>& accounts) {
  TPreparedBase prepared(server);
  ASSERT_TRUE(prepared.Bound());
  TTarvoBase& base = prepared.Base();
  for (const TPrepared& a : accounts) {
    ASSERT_TRUE(prepared.AddAccount(a.name, kPassword));
    if (a.list.empty()) continue;
    TTarvoUserCL cl;
    cl.AccountName = TWideStr::FromUtf8(a.name);
    // The list goes in as raw bytes through FromBytes, not as UTF-8 text.
    cl.CLData = TWideStr::FromBytes(a.list);
    cl.ClearCLOnLogin = a.clear_on_login ? 1 : 0;
    cl.GenCLChanged = a.gen_changed ? 1 : 0;
    ASSERT_EQ(base.UpdateContactList(a.name, cl), 0) << a.name;
  }
}

class ContactList : public TServerTest {
 protected:

  // server_.Set calls must come before this, since the options are applied at server_.Start().
  void Start(const std::vector<TPrepared>& accounts) {
    ASSERT_NO_FATAL_FAILURE(Prepare(server_, accounts));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  void LogIn(TTestClient& c, const std::string& name) { LogInAs(c, name, kPassword); }
};

// The cases whose lists and flags the user base stores, on both libraries.
class ContactListOnEachBase : public TOnEachBase<ContactList> {};

TEST_F(ContactList, ParametersCarryTheLimits) {
  server_.Set("MaxGroupsCount", 7);
  server_.Set("MaxNoteTextLen", 99);
  Start({{"ann"}});
  TTestClient c;
  LogIn(c, "ann");
  TReply r = c.Request(kBexContactList, kClParamsRequest, {}, kClParams);
  ASSERT_TRUE(r.expected);
  EXPECT_EQ(r.bex.request_id, c.LastRequestId());
  // Exactly thirteen fields, numbered 1 to 13 in ascending order.
  EXPECT_EQ(r.fields.Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  const std::pair<uint32_t, uint32_t> dwords[] = {
      {1, 7}, {2, 512}, {3, 8000}, {4, 255}, {5, 512}, {6, 2048}, {7, 3},
      {8, 1024}, {9, 0}, {11, 1000}, {12, 255}, {13, 99},
  };
  for (const auto& [type, value] : dwords) {
    EXPECT_EQ(r.fields.U32(type), std::optional<uint32_t>(value)) << "wTLD " << type;
  }
  EXPECT_EQ(r.fields.U8(10), std::optional<uint8_t>(0)) << "AutoRemoveAuth";
}

TEST_P(ContactListOnEachBase, ListAndHashFollowEveryChange) {
  Start({{"ann"}});
  TTestClient c;
  LogIn(c, "ann");
  // A new account with no stored record answers with an empty list and the hash of those four
  // bytes.
  EXPECT_EQ(ListOf(c), List({}));
  EXPECT_EQ(HashOf(c), Md5(List({})));

  TReply g = Add(c, kItemGroup, 0, Group("Friends"));
  ASSERT_EQ(g.code, 0);
  EXPECT_EQ(g.bex.request_id, c.LastRequestId());
  EXPECT_EQ(g.fields.U32(2), 1u) << "the first free id from count + 1";
  // The account is kept trimmed and lower-cased; properties in table order.
  TReply k = Add(c, kItemContact, 1, Contact(" Bob ", "Bobby", 1));
  ASSERT_EQ(k.code, 0);
  EXPECT_EQ(k.fields.U32(2), 2u);
  // Property 0x8001 is not one the server knows, but it is kept and returned unchanged. An unknown
  // property below 0x8000 is answered 8 instead (see AddAnswersEveryResultCode).
  TReply n = Add(c, kItemNote, 0, Note("memo", 2, "text") + MakeStld(0x8001, "x"));
  ASSERT_EQ(n.code, 0);
  EXPECT_EQ(n.fields.U32(2), 3u);

  // Items come back in the order they were added, with the contact's account trimmed and
  // lower-cased from " Bob " to "bob", and the note's unknown property still in place.
  std::string expected = List({Item(1, 1, 0, Group("Friends")), Item(2, 2, 1, Contact("bob", "Bobby", 1)),
                               Item(4, 3, 0, Note("memo", 2, "text") + MakeStld(0x8001, "x"))});
  EXPECT_EQ(ListOf(c), expected);
  EXPECT_EQ(HashOf(c), Md5(expected));

  ASSERT_EQ(Delete(c, 2).code, 0);
  // Two items left: counting from 3 finds the note, so the next id is 4.
  TReply again = Add(c, kItemContact, 0, Contact("carol", "C"));
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.fields.U32(2), 4u);
  // Updating a group's name keeps its place in the list. The contact added after the note is
  // listed after it, even though its type is lower.
  ASSERT_EQ(Update(c, 1, std::nullopt, Group("Pals")).code, 0);
  expected = List({Item(1, 1, 0, Group("Pals")), Item(4, 3, 0, Note("memo", 2, "text") + MakeStld(0x8001, "x")),
                   Item(2, 4, 0, Contact("carol", "C"))});
  EXPECT_EQ(ListOf(c), expected);
  EXPECT_EQ(HashOf(c), Md5(expected));
}

// One row of a result table: op selects Add, Delete or Update, and only the fields that helper
// reads matter. parent and props are optional so update rows can leave them out.
struct TResultCase {
  const char* name;
  int op;  // 0 add, 1 delete, 2 update
  uint16_t type = 0;
  uint32_t id = 0;      // delete, update
  std::optional<uint32_t> parent;
  std::optional<std::string> props;
  uint16_t code = 0;
};

// Add dereferences parent and props, so add rows always fill both, even with an empty property
// string.
TResultCase AddCase(const char* name, uint16_t type, uint32_t parent, std::string props, uint16_t code) {
  return {name, 0, type, 0, parent, std::move(props), code};
}
TResultCase DeleteCase(const char* name, uint32_t id, uint16_t code) {
  return {name, 1, 0, id, std::nullopt, std::nullopt, code};
}
TResultCase UpdateCase(const char* name, uint32_t id, std::optional<uint32_t> parent,
                       std::optional<std::string> props, uint16_t code) {
  return {name, 2, 0, id, parent, std::move(props), code};
}

// All rows share one connection and one list, so their order matters. For example, "second group"
// must succeed before "third group over the limit" can hit the cap.
void RunCases(TTestClient& c, const std::vector<TResultCase>& cases) {
  for (const TResultCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // For op 0 the optionals are dereferenced, which holds only for rows made by AddCase.
    TReply r = tc.op == 0   ? Add(c, tc.type, *tc.parent, *tc.props)
               : tc.op == 1 ? Delete(c, tc.id)
                            : Update(c, tc.id, tc.parent, tc.props);
    // Every row here must be answered with a result code. A malformed request would close the
    // connection instead.
    ASSERT_TRUE(r.expected) << "connection lost";
    EXPECT_EQ(r.code, tc.code);
    // Field 2 carries the new item's id, so it appears only when an add succeeds.
    EXPECT_EQ(r.fields.Has(2), tc.op == 0 && tc.code == 0) << "an id only for an added item";
  }
}

TEST_P(ContactListOnEachBase, AddAnswersEveryResultCode) {
  // With every cap at 2 and one group, one contact and one note stored, exactly one more of each
  // fits and the next is answered 6.
  server_.Set("MaxGroupsCount", 2);
  server_.Set("MaxContactsCount", 2);
  server_.Set("MaxNotesCount", 2);
  server_.Set("MaxGroupNameLen", 8);
  server_.Set("MaxNoteTextLen", 4);
  // Stored: group Friends (1) holding contact bob (2), note memo (3). (The
  // first login merges the general list, which removes empty groups.)
  Start({{"ann", List({Item(1, 1, 0, Group("Friends")), Item(2, 2, 1, Contact("bob", "Bob")),
                       Item(4, 3, 0, Note("memo"))})}});
  TTestClient c;
  LogIn(c, "ann");
  const std::string x(1, '\0');
  // Codes as this table shows them for an add: 1 for the type, 2 for the parent, 3 for a length, 4
  // for a blank name, 5 for a duplicate compared without letter case, 6 for a full list, 7 for a
  // missing required property, 8 for a malformed or disallowed property, 9 for a transport that is
  // not in the list. Rows without a cap come first, so they run while the list is still at its
  // stored size.
  RunCases(c, {
      AddCase("invalid type", 9, 0, Group("G"), 1),
      AddCase("type 0", 0, 0, Group("G"), 1),
      AddCase("parent is a contact", kItemContact, 2, Contact("c1", "C"), 2),
      AddCase("parent missing", kItemContact, 99, Contact("c1", "C"), 2),
      AddCase("privacy 4 below a group", kItemContact, 1, Contact("c1", "C", 4), 2),
      AddCase("group name too long", kItemGroup, 0, Group("123456789"), 3),
      AddCase("note text too long", kItemNote, 0, Note("n2", 0, "12345"), 3),
      AddCase("group name blank", kItemGroup, 0, Group("  "), 4),
      AddCase("contact name blank", kItemContact, 0, Contact("c1", " "), 4),
      AddCase("group exists in other letter case", kItemGroup, 0, Group("FRIENDS"), 5),
      AddCase("contact exists", kItemContact, 0, Contact("BOB", "again"), 5),
      AddCase("contact without the not-authorised flag", kItemContact, 0, Contact("c1", "C", 0, false), 7),
      AddCase("no properties", kItemContact, 0, "", 7),
      AddCase("privacy of 2 bytes", kItemContact, 0,
              MakeStld(2, "c1") + MakeStld(3, "C") + MakeStld(4, "\x00\x00") + MakeStld(5, ""), 8),
      AddCase("unknown property below 0x8000", kItemContact, 0, Contact("c1", "C") + MakeStld(0x0100, "?"), 8),
      AddCase("general flag from a client", kItemContact, 0, Contact("c1", "C") + MakeStld(0x0006, ""), 8),
      AddCase("group name on a contact", kItemContact, 0, Contact("c1", "C") + MakeStld(0x0001, "g"), 8),
      AddCase("unknown transport type", kItemTransport, 0,
              MakeStld(0x1002, std::string(16, 'u')) + MakeStld(0x1003, "me") + MakeStld(0x1004, "Me"), 8),
      AddCase("contact of a missing transport", kItemContact, 0,
              Contact("c1", "C") + MakeStld(0x1001, DWordToBytes(2)), 9),
      AddCase("second group", kItemGroup, 0, Group("Work"), 0),
      AddCase("third group over the limit", kItemGroup, 0, Group("Home"), 6),
      AddCase("second contact", kItemContact, 1, Contact("carol", "Carol"), 0),
      AddCase("third contact over the limit", kItemContact, 0, Contact("dave", "Dave"), 6),
      AddCase("note name exists", kItemNote, 0, Note("Memo"), 5),
      AddCase("second note", kItemNote, 0, Note("other", 4, "1234"), 0),
      AddCase("third note over the limit", kItemNote, 0, Note("third"), 6),
  });
}

TEST_P(ContactListOnEachBase, DeleteAndUpdateAnswerEveryResultCode) {
  // Groups A (1) holding B (2) holding contact bob (3); group C (4) holding
  // note memo (6); contact carol (5) at top level.
  Start({{"ann", List({Item(1, 1, 0, Group("A")), Item(1, 2, 1, Group("B")),
                       Item(2, 3, 2, Contact("bob", "Bob")), Item(1, 4, 0, Group("C")),
                       Item(2, 5, 0, Contact("carol", "Carol", 0, false)), Item(4, 6, 4, Note("memo"))})}});
  TTestClient c;
  LogIn(c, "ann");
  // Update codes as this table shows them: 1 for no such item, 2 for a parent that is a contact or
  // lies in the group's own subtree, 3 for a length, 4 for a changed account, 5 for another item's
  // name, 6 for nothing to change or a missing required property, 7 for a blank name, 8 for a
  // change to the not-authorised flag. Renaming a note to its own name in other letter case is not
  // a duplicate.
  RunCases(c, {
      DeleteCase("no such item", 99, 1),
      DeleteCase("group not empty", 2, 3),
      UpdateCase("nothing to change", 3, std::nullopt, std::nullopt, 6),
      UpdateCase("own parent", 4, 4, std::nullopt, 6),
      UpdateCase("no such item", 99, 0, std::nullopt, 1),
      UpdateCase("parent is a contact", 5, 3, std::nullopt, 2),
      UpdateCase("group into its own subtree", 1, 2, std::nullopt, 2),
      UpdateCase("privacy 4 below a group", 3, std::nullopt, Contact("bob", "Bob", 4), 2),
      UpdateCase("group name too long", 4, std::nullopt, Group(std::string(513, 'g')), 3),
      UpdateCase("contact account changed", 3, std::nullopt, Contact("bill", "Bob"), 4),
      UpdateCase("group name of another group", 4, std::nullopt, Group("a"), 5),
      UpdateCase("note name of itself in other case", 6, std::nullopt, Note("MEMO"), 0),
      UpdateCase("contact without its name", 3, std::nullopt,
                 MakeStld(2, "bob") + MakeStld(4, std::string(1, '\0')) + MakeStld(5, ""), 6),
      UpdateCase("blank group name", 4, std::nullopt, Group(" "), 7),
      UpdateCase("not-authorised flag dropped", 3, std::nullopt, Contact("bob", "Bob", 0, false), 8),
      UpdateCase("not-authorised flag added", 5, std::nullopt, Contact("carol", "Carol", 0, true), 8),
      UpdateCase("contact renamed", 3, std::nullopt, Contact("bob", "Robert", 2), 0),
      UpdateCase("contact moved to the top", 3, 0, std::nullopt, 0),
      UpdateCase("group moved into a sibling", 4, 1, std::nullopt, 0),
      DeleteCase("now empty group", 2, 0),
      DeleteCase("contact", 3, 0),
      DeleteCase("contact again", 3, 1),
      DeleteCase("note", 6, 0),
  });
  // B and bob were deleted, memo was deleted after them, and C was moved under A (parent 1). Each
  // remaining item keeps its place.
  EXPECT_EQ(ListOf(c), List({Item(1, 1, 0, Group("A")), Item(1, 4, 1, Group("C")),
                             Item(2, 5, 0, Contact("carol", "Carol", 0, false))}));
}

struct TCloseCase {
  const char* name;
  uint16_t subtype;
  std::string data;
  uint16_t reason;
};

// Each case needs its own connection because every one of them ends it. With MaxAuthReasonLen at
// 10, an 11-character reason is one over.
TEST_F(ContactList, MalformedRequestsCloseWithTheirReason) {
  server_.Set("MaxAuthReasonLen", 10);
  Start({{"ann", List({Item(2, 1, 0, Contact("bob", "Bob"))})}});
  const uint16_t k9 = Reason(TDisconnectReason::kBadWtld);
  // The last four rows send subtypes the server sends itself, or one it does not handle; a client
  // sending them is closed with kBadSubtype.
  const TCloseCase cases[] = {
      {"parameters with data", kClParamsRequest, MakeWtld(1, ""), k9},
      {"list request with data", kClListRequest, "x", k9},
      {"hash request with data", kClHashRequest, MakeWtld(1, "x"), k9},
      {"add without parent", kClAddItem, TWtldBuilder().U16(1, 1).Bytes(3, Group("g")).Data(), k9},
      {"add without properties", kClAddItem, TWtldBuilder().U16(1, 1).U32(2, 0).Data(), k9},
      {"add with a type of 4 bytes", kClAddItem,
       TWtldBuilder().U32(1, 1).U32(2, 0).Bytes(3, Group("g")).Data(), k9},
      {"add with an unknown field", kClAddItem,
       TWtldBuilder().U16(1, 1).U32(2, 0).Bytes(3, Group("g")).U32(0x1001, 1).Data(), k9},
      {"delete without id", kClDeleteItem, "", k9},
      {"delete with an id of 2 bytes", kClDeleteItem, TWtldBuilder().U16(1, 1).Data(), k9},
      {"update without id", kClUpdateItem, TWtldBuilder().U32(2, 0).Data(), k9},
      {"update with a parent of 2 bytes", kClUpdateItem, TWtldBuilder().U32(1, 1).U16(2, 0).Data(), k9},
      {"request without target", kClAuthRequest, TWtldBuilder().Text(2, "hi").Data(), k9},
      {"request with an empty target", kClAuthRequest, TWtldBuilder().Text(1, "").Text(2, "hi").Data(), k9},
      {"request target too long", kClAuthRequest, TWtldBuilder().Text(1, std::string(256, 'b')).Data(), k9},
      {"request reason too long", kClAuthRequest,
       TWtldBuilder().Text(1, "bob").Text(2, std::string(11, 'r')).Data(), k9},
      {"revoke reason too long", kClAuthRevoke,
       TWtldBuilder().Text(1, "bob").Text(2, std::string(11, 'r')).Data(), k9},
      {"reply without code", kClAuthReply, TWtldBuilder().Text(1, "bob").Data(), k9},
      {"reply code 3", kClAuthReply, TWtldBuilder().Text(1, "bob").U16(2, 3).Data(), k9},
      {"reply code 0", kClAuthReply, TWtldBuilder().Text(1, "bob").U16(2, 0).Data(), k9},
      {"request with a transport id of 2 bytes", kClAuthRequest,
       TWtldBuilder().Text(1, "bob").U16(0x1001, 1).Data(), k9},
      {"stored request with data", kClStoredAuthRequest, MakeWtld(1, ""), k9},
      {"stored delete with data", kClStoredAuthDelete, "z", k9},
      {"request with a transport id, no capability 8", kClAuthRequest,
       TWtldBuilder().Text(1, "bob").Text(2, "hi").U32(0x1001, 1).Data(), Reason(TDisconnectReason::kNotAllowed)},
      {"reply with a transport id, no capability 8", kClAuthReply,
       TWtldBuilder().Text(1, "bob").U16(2, 1).U32(0x1001, 1).Data(), Reason(TDisconnectReason::kNotAllowed)},
      {"server subtype 0x0002", kClParams, "", Reason(TDisconnectReason::kBadSubtype)},
      {"server subtype 0x0011", kClStoredAuthEnd, "", Reason(TDisconnectReason::kBadSubtype)},
      {"server subtype 0x0013", kClItemChanged, "", Reason(TDisconnectReason::kBadSubtype)},
      {"unknown subtype 0x0016", 0x0016, "", Reason(TDisconnectReason::kBadSubtype)},
  };
  for (const TCloseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TTestClient c;
    LogIn(c, "ann");
    // Request id 5 is arbitrary. Nothing is read before ExpectClosed, so it must see the BYE with
    // its reason and no other message.
    ASSERT_TRUE(c.Send(kBexContactList, tc.subtype, tc.data, 5));
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, tc.reason);
    EXPECT_TRUE(closed.other.empty()) << "no reply before the BYE";
  }
}

// Three connections show that a list survives a plain disconnect, and that changes made while
// still logged in survive a server stop.
TEST_P(ContactListOnEachBase, ListIsKeptAcrossLogOffAndRestart) {
  Start({{"ann"}});
  std::string list;
  {
    TTestClient c;
    LogIn(c, "ann");
    ASSERT_EQ(Add(c, kItemGroup, 0, Group("Friends")).code, 0);
    ASSERT_EQ(Add(c, kItemContact, 1, Contact("bob", "Bob")).code, 0);
    ASSERT_EQ(Add(c, kItemNote, 0, Note("memo", 1, "remember")).code, 0);
    list = ListOf(c);
  }  // the socket closes: the server writes the list back
  {
    TTestClient c;
    LogIn(c, "ann");
    EXPECT_EQ(ListOf(c), list);
    EXPECT_EQ(HashOf(c), Md5(list));
    ASSERT_EQ(Delete(c, 3).code, 0);
    list = ListOf(c);
    // Still logged in when the server stops: its shutdown saves the list.
    ASSERT_TRUE(server_.Stop());
  }
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient c;
  LogIn(c, "ann");
  EXPECT_EQ(ListOf(c), list);
  EXPECT_EQ(list, List({Item(1, 1, 0, Group("Friends")), Item(2, 2, 1, Contact("bob", "Bob"))}));
}

// Presence BEX and contact-list replies a client received until the answer
// to a ping sent now: "on:<account>:<status>", "off:<account>",
// "cl:<subtype>:<result>".
std::vector<std::string> Drain(TTestClient& c) {
  // The static counter gives each call its own ping id from 0x6001 upward, so a pong left over
  // from an earlier Drain cannot end this one.
  static uint32_t next_id = 0x6000;
  const uint32_t id = ++next_id;
  std::vector<std::string> got;
  // A one-entry marker instead of an empty vector keeps a lost connection from passing as "nothing
  // received".
  if (!c.Ping(id)) return {"lost"};
  // The loop is bounded so a server that never answers the ping makes the test fail instead of
  // hanging.
  for (int i = 0; i < 1000; ++i) {
    TRecvResult r = c.Receive();
    if (!r.Ok()) return {"no pong"};
    if (r->Is(kBexCommon, kCommonPong) && r->request_id == id) break;
    TWtldList f = r.Fields();
    if (r->Is(kBexPresence, kPresContactOnline)) {
      // 0xDEAD stands in when the status field is absent, so a missing field shows up in the
      // compared strings.
      got.push_back("on:" + f.Text(1) + ":" + std::to_string(f.U32(2).value_or(0xDEAD)));
    } else if (r->Is(kBexPresence, kPresContactOffline)) {
      got.push_back("off:" + f.Text(1));
    } else if (r->type == kBexContactList) {
      // For list messages the result word in field 1 is recorded, again with 0xDEAD when it is
      // absent.
      got.push_back("cl:" + std::to_string(r->subtype) + ":" + std::to_string(f.U16(1).value_or(0xDEAD)));
    } else {
      got.push_back(std::to_string(r->type) + "/" + std::to_string(r->subtype));
    }
  }
  return got;
}

using TSeen = std::vector<std::string>;

bool SetStatus(TTestClient& c, uint32_t status) {
  // Request id 1. No reply is awaited; effects are observed through Drain.
  return c.Send(kBexPresence, kPresSetStatus, TWtldBuilder().U32(1, status), 1);
}

TEST_F(ContactList, ContactsAddedAndDeletedByTheClientAreWatched) {
  // Authorisation off, so an added contact is authorised at once.
  server_.Set("AutoRemoveAuth", 1);
  Start({{"alice"}, {"bob"}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  ASSERT_TRUE(bob.Send(kBexPresence, kPresActivate));
  // Bob lists nobody yet, so activating alice sends him nothing.
  EXPECT_EQ(Drain(bob), TSeen{});

  // Sent with Send rather than Add so the reply stays in the stream and Drain can show it comes
  // before alice's presence.
  ASSERT_TRUE(bob.Send(kBexContactList, kClAddItem,
                       TWtldBuilder().U16(1, kItemContact).U32(2, 0).Bytes(3, Contact("alice", "Alice")), 1));
  EXPECT_EQ(Drain(bob), (TSeen{"cl:8:0", "on:alice:0"})) << "the reply, then the new contact's presence";
  ASSERT_TRUE(SetStatus(alice, kStatusAway));
  EXPECT_EQ(Drain(bob), (TSeen{"on:alice:7"}));

  // Bob's only item is alice at id 1.
  ASSERT_EQ(Delete(bob, 1).code, 0);
  ASSERT_TRUE(SetStatus(alice, kStatusNa));
  // Alice does not list bob, so she is told nothing either way.
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(bob), TSeen{}) << "no longer listed, no longer told";
}

TEST_F(ContactList, PrivacyChangeIsWorkedOutAgain) {
  // Both accounts list each other as authorised (not_authorised false), so each sees the other
  // once both are active.
  Start({{"alice", List({Item(2, 1, 0, Contact("bob", "Bob", 0, false))})},
         {"bob", List({Item(2, 1, 0, Contact("alice", "Alice", 0, false))})}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  ASSERT_TRUE(bob.Send(kBexPresence, kPresActivate));
  EXPECT_EQ(Drain(bob), (TSeen{"on:alice:0"}));
  Drain(alice);  // bob, once or twice (seen before and after his activation)

  // alice puts bob on her invisible list: bob no longer sees her.
  ASSERT_EQ(Update(alice, 1, std::nullopt, Contact("bob", "Bob", kPrivacyInvisible, false)).code, 0);
  EXPECT_EQ(Drain(bob), (TSeen{"off:alice"}));
  ASSERT_EQ(Update(alice, 1, std::nullopt, Contact("bob", "Bobby", kPrivacyNone, false)).code, 0);
  EXPECT_EQ(Drain(bob), (TSeen{"on:alice:0"}));
  // A change of the shown name alone changes nothing for bob.
  ASSERT_EQ(Update(alice, 1, std::nullopt, Contact("bob", "B", kPrivacyNone, false)).code, 0);
  EXPECT_EQ(Drain(bob), TSeen{});
  EXPECT_EQ(Drain(alice), TSeen{}) << "alice's own view of bob did not change";

  // Type 4: alice stops receiving bob's presence; leaving it shows him again.
  ASSERT_EQ(Update(alice, 1, std::nullopt, Contact("bob", "B", kPrivacyIgnoreOutside, false)).code, 0);
  EXPECT_EQ(Drain(bob), (TSeen{"off:alice"}));
  ASSERT_TRUE(SetStatus(bob, kStatusAway));
  // While bob is under type 4, his status change does not reach alice.
  EXPECT_EQ(Drain(alice), TSeen{});
  ASSERT_EQ(Update(alice, 1, std::nullopt, Contact("bob", "B", kPrivacyNone, false)).code, 0);
  // Leaving type 4 sends bob's current status right away, not only the next change.
  EXPECT_EQ(Drain(alice), (TSeen{"on:bob:7"}));
  EXPECT_EQ(Drain(bob), (TSeen{"on:alice:0"}));
}

// The general list used below: group Staff (1) holding boss (2).
void WriteGeneralList(const std::string& path) {
  // Built with the default parameters through TTarvoCL. Staff's id is taken from AddGroupIfMissing
  // so boss is placed under it. ASSERT in a void function needs ASSERT_NO_FATAL_FAILURE at the
  // call.
  const TServerParams params = DefaultServerParams();
  TTarvoCL general(params);
  const uint32_t staff = general.AddGroupIfMissing("Staff", 0);
  general.AddContactIfMissing({.account = "boss", .name = "The Boss", .parent = staff});
  ASSERT_TRUE(SaveGeneralList(path, general));
}

std::string GeneralContact(std::string_view account, std::string_view name) {
  // Same as Contact with privacy 0 and no not-authorised flag, plus the empty 0x0006 flag that
  // marks a general contact. A client may not send 0x0006 on add (code 8).
  return MakeStld(0x0002, account) + MakeStld(0x0003, name) + MakeStld(0x0004, std::string(1, '\0')) +
         MakeStld(0x0006, {});
}

TEST_P(ContactListOnEachBase, GeneralListIsMergedAtLogin) {
  ASSERT_NO_FATAL_FAILURE(WriteGeneralList(server_.Path("gencl.tvc")));
  // Four accounts cover the merge paths: no stored list, an own group matching by name, the clear
  // flag, and the general-changed flag.
  const std::string pal = Contact("pal", "Pal", 0, false);
  Start({
      {"newbie"},
      // An own group of the same name in other letter case takes the contact.
      {"veteran", List({Item(1, 1, 0, Group("STAFF")), Item(2, 2, 1, pal), Item(1, 3, 0, Group("Empty"))})},
      {"cleared", List({Item(2, 1, 0, pal)}), /*clear_on_login=*/true},
      {"replaced", List({Item(1, 5, 0, Group("Mine")), Item(2, 6, 5, pal)}), false, /*gen_changed=*/true},
  });
  // What an account with an empty list ends up with: Staff at id 1 and boss under it at id 2, as
  // written by WriteGeneralList.
  const std::string copied = List({Item(1, 1, 0, Group("Staff")), Item(2, 2, 1, GeneralContact("boss", "The Boss"))});
  {
    TTestClient c;
    LogIn(c, "newbie");
    EXPECT_EQ(ListOf(c), copied) << "an empty list takes the general list with its ids";
    EXPECT_EQ(Delete(c, 2).code, 2) << "general contacts cannot be deleted";
    EXPECT_EQ(Update(c, 2, std::nullopt, Contact("boss", "B", 0, false)).code, 8)
        << "the general flag must stay";
    // Keeping 0x0006 lets the shown name change.
    EXPECT_EQ(Update(c, 2, std::nullopt, GeneralContact("boss", "Chief")).code, 0);
  }
  {
    TTestClient c;
    LogIn(c, "veteran");
    // The emptied group goes; boss joins the matching group with a new id.
    EXPECT_EQ(ListOf(c), List({Item(1, 1, 0, Group("STAFF")), Item(2, 2, 1, pal),
                               Item(2, 4, 1, GeneralContact("boss", "The Boss"))}));
  }
  {
    TTestClient c;
    LogIn(c, "cleared");
    EXPECT_EQ(ListOf(c), copied) << "emptied first, then merged like a new list";
  }
  {
    TTestClient c;
    LogIn(c, "replaced");
    // Own contacts are replaced by the general ones; the empty own group goes.
    EXPECT_EQ(ListOf(c), List({Item(1, 2, 0, Group("Staff")), Item(2, 3, 2, GeneralContact("boss", "The Boss"))}));
  }
  // A second login merges nothing more: the list is the one stored.
  TTestClient c;
  LogIn(c, "veteran");
  // The veteran's list equals the one after the first login, so the general contact was not added
  // a second time.
  const std::string after = ListOf(c);
  EXPECT_EQ(after, List({Item(1, 1, 0, Group("STAFF")), Item(2, 2, 1, pal),
                         Item(2, 4, 1, GeneralContact("boss", "The Boss"))}));
}

TEST_F(ContactList, GeneralListFileSurvivesTheServer) {
  ASSERT_NO_FATAL_FAILURE(WriteGeneralList(server_.Path("gencl.tvc")));
  // The file's bytes are read before the server runs, to compare with what it leaves behind.
  const std::string before = TestServer::ReadFile(server_.Path("gencl.tvc"));
  Start({{"ann"}});
  ASSERT_TRUE(server_.Stop());
  EXPECT_EQ(TestServer::ReadFile(server_.Path("gencl.tvc")), before) << "written back unchanged at shutdown";
}

// The two requests the admin service makes about stored lists, made here on
// a server run in this process (the service itself comes later): the
// general list replaced with ClearUsersClOnGenUpd on, and one account's
// list cleared. Accounts online get the flags on their connection, the
// others in their stored record; the next login acts on them.
TEST_F(ContactList, GeneralListChangeAndClearFlagStoredAndOnlineLists) {
  ASSERT_NO_FATAL_FAILURE(WriteGeneralList(server_.Path("gencl.tvc")));
  const std::string pal = Contact("pal", "Pal", 0, false);
  const std::string memo = Item(4, 2, 0, Note("memo"));
  // pal at id 1 and the note memo at id 2, given to all four accounts.
  const std::string own = List({Item(2, 1, 0, pal), memo});
  const TServerParams defaults = DefaultServerParams();
  TTarvoCL replacement(defaults);
  replacement.AddContactIfMissing({.account = "chief", .name = "Chief"});
  // ann and bob stay offline, so their flags go to their stored records. dora and eve log in
  // below, so theirs are set on the connections.
  ASSERT_NO_FATAL_FAILURE(Prepare(server_, {{"ann", own}, {"bob", own}, {"dora", own}, {"eve", own}}));
  {
    // The in-process server reads this ini from server_.Dir(). It binds to server_'s port with the
    // admin service off and ClearUsersClOnGenUpd on.
    TIniFile ini;
    ini.WriteString("Server", "BindAddress", "127.0.0.1");
    ini.WriteString("Server", "PortMain", std::to_string(server_.Port()));
    ini.WriteString("Server", "StartAdmin", "0");
    ini.WriteString("Server", "ClearUsersClOnGenUpd", "1");
    ASSERT_TRUE(ini.Save(server_.Path("KorvelSrv.ini")));
    asio::io_context io;
    // The work guard keeps io.run() from returning before any work is queued.
    auto work = asio::make_work_guard(io);
    auto server = std::make_unique<TTarvoServer>(io, server_.Dir() + "/");
    std::thread loop([&io] { io.run(); });
    TTestClient dora, eve;
    ASSERT_TRUE(dora.Connect(server->PlainPort()));
    ASSERT_TRUE(dora.HelloAndLogin("dora", kPassword).Ok());
    ASSERT_TRUE(eve.Connect(server->PlainPort()));
    ASSERT_TRUE(eve.HelloAndLogin("eve", kPassword).Ok());
    std::promise<void> done;
    // The switchboard calls are posted to the io thread so they run on the server's own loop. The
    // promise tells the test thread they are done, and is waited on for at most five seconds.
    asio::post(io, [&] {
      TSwitchboard& sb = server->Switchboard();
      sb.GeneralCl().Load(replacement.Data());
      sb.GeneralClChanged();
      sb.ClearClOfAccount("ANN");
      sb.ClearClOfAccount("eve");
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(TestServer::ReadFile(server_.Path("gencl.tvc")), replacement.Data()) << "written at once";
    // The loop is stopped and joined before the server is destroyed, so destruction does not race
    // the io thread.
    io.stop();
    loop.join();
    server.reset();  // dora and eve are saved with the flags on their connections
  }
  // A normal server started on the same files acts on the stored flags at each login.
  ASSERT_TRUE(server_.Start()) << server_.Output();
  const std::string chief_only = List({Item(2, 1, 0, GeneralContact("chief", "Chief"))});
  for (const char* name : {"ann", "eve"}) {
    TTestClient c;
    LogIn(c, name);
    EXPECT_EQ(ListOf(c), chief_only) << name << ": cleared, then given the general list";
  }
  {
    TTestClient c;
    LogIn(c, "bob");
    // bob was not cleared, only flagged for the general change. pal goes, memo stays at id 2, and
    // chief takes id 3.
    EXPECT_EQ(ListOf(c), List({memo, Item(2, 3, 0, GeneralContact("chief", "Chief"))}))
        << "pal replaced by the general contacts, the note kept";
  }
  // dora's login to the first server merged Staff (3) and boss (4) in; the
  // replacement drops her contacts, chief takes the first free id from 3
  // and the emptied group goes.
  TTestClient dora;
  LogIn(dora, "dora");
  EXPECT_EQ(ListOf(dora), List({memo, Item(2, 4, 0, GeneralContact("chief", "Chief"))}));
}

// Each TEST_P of ContactListOnEachBase runs once for each user base EachUserBase yields, named by
// UserBaseParamName.
INSTANTIATE_TEST_SUITE_P(Bases, ContactListOnEachBase, EachUserBase(), UserBaseParamName);

}  // namespace
}  // namespace korvel
