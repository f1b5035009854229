// Account operations, users lists and broadcasts over the admin port of the
// real server, against logged-in and logged-off accounts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/admin_fixture.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Op = TAdminOperCode;

// Adds two helpers to the admin fixture: TryLogin logs in on the client port and returns a numeric
// result, and List collects the items that answer one users-list request.
class AdminAccounts : public AdminService {
 protected:
  // Logs in on the client port; the reply's code (0 when logged in).
  uint16_t TryLogin(TTestClient& c, const std::string& name, const std::string& password) {
    // A failed connect only marks the test failed; HelloAndLogin still runs, and its result is
    // still returned.
    EXPECT_TRUE(c.Connect(server_.Port()));
    TReply r = c.HelloAndLogin(name, password);
    // A failed reply that carries no code becomes 0xFFFF, so callers comparing against 0 still see
    // a failure.
    return r.Ok() ? 0 : r.code.value_or(0xFFFF);
  }

  // The users list items answering one request.
  std::vector<TWtldList> List(TTestClient& c, uint16_t kind, uint32_t start) {
    // Field 1 is the list kind and field 2 the start position; the request id 9 lets each item be
    // checked against this request.
    EXPECT_TRUE(c.Send(kBexAdmin, kAdmGetUsersList, TWtldBuilder().U16(1, kind).U32(2, start), 9));
    std::vector<TWtldList> items;
    // The bound of 101 only caps the loop; the real stops are a failed receive, an item not marked
    // 1 in field 1, or the hundredth item.
    for (int i = 0; i < 101; ++i) {
      TRecvResult r = c.ReceiveUntil(kBexAdmin, kAdmUsersListItem);
      if (!r.Ok()) break;
      EXPECT_EQ(r->request_id, 9u);
      items.push_back(r.Fields());
      // Mark 1 means more items follow. With 250 accounts, the first call stops at size 100, and
      // the third stops after 50 because its last item is marked 0.
      if (items.back().U16(1) != 1 || items.size() == 100) break;
    }
    // Empty when the very first receive fails.
    return items;
  }
};

// The account operations, lists and stored broadcasts on both libraries.
class AdminAccountsOnEachBase : public TOnEachBase<AdminAccounts> {};

// Oper returns the operation's result code. Here 0 is success, 1 a bad request, 2 an unknown
// account, 3 an existing one and 4 an over-long value.
TEST_P(AdminAccountsOnEachBase, AddShowAndRefusals) {
  ASSERT_TRUE(StartServer());
  TTestClient a;
  Admin(a);
  // The name and email are stored lower-cased, as details fields 2 and 3 show later; the display
  // name in field 6 keeps its case.
  EXPECT_EQ(Oper(a, Op::kAdd, "Alice", TWtldBuilder().Text(3, "pw1").Text(4, "Alice@Example.org").Text(6, "Al")), 0);
  // This differs from the account just added only in case, so it is refused as existing.
  EXPECT_EQ(Oper(a, Op::kAdd, "ALICE", TWtldBuilder().Text(3, "pw")), 3);
  EXPECT_EQ(Oper(a, Op::kAdd, "bob"), 1);                               // no password
  EXPECT_EQ(Oper(a, Op::kAdd, "bob", TWtldBuilder().Text(3, "")), 1);   // an empty one
  // Over-long values give 4, unlike malformed ones, which give 1; the account name here has 256
  // characters and field 6 below has 513.
  EXPECT_EQ(Oper(a, Op::kAdd, std::string(256, 'b'), TWtldBuilder().Text(3, "pw")), 4);
  EXPECT_EQ(Oper(a, Op::kAdd, "bob", TWtldBuilder().Text(3, "pw").Text(6, std::string(513, 'n'))), 4);
  EXPECT_EQ(Oper(a, Op::kAdd, "bob", TWtldBuilder().Text(3, "pw").U8(9, 1)), 1);  // country of one byte
  // Both an unknown operation code and kNone are bad requests.
  EXPECT_EQ(Oper(a, static_cast<Op>(9), "alice"), 1);
  EXPECT_EQ(Oper(a, Op::kNone, "alice"), 1);
  // Ask sends a raw operation 7 with no account name in field 2; the reply still comes, with 1 in
  // field 1.
  TWtldList no_account = Ask(a, kAdmUserOper, TWtldBuilder().U16(1, 7), kAdmUserOperReply);
  EXPECT_EQ(no_account.U16(1), 1);

  TWtldList details;
  // The details reply holds fields 1 to 37, each once and in order.
  EXPECT_EQ(Oper(a, Op::kDetails, "alice", {}, &details), 0);
  std::vector<uint32_t> types;
  for (uint32_t t = 1; t <= 37; ++t) types.push_back(t);
  EXPECT_EQ(details.Types(), types);
  EXPECT_EQ(details.Text(2), "alice");
  EXPECT_EQ(details.Text(3), "alice@example.org");
  EXPECT_EQ(details.Text(4), "Al");
  // Field 25 is the Base64 of a hash over the lower-cased name and the password, so the login of
  // "Alice" is stored under "alice".
  EXPECT_EQ(details.Text(25), Base64Encode(PasswordHash("alice", "pw1")));
  EXPECT_EQ(details.Text(29), "127.0.0.1");
  // Field 26 is only checked to be set, not for a particular value.
  EXPECT_NE(details.U64(26).value_or(0), 0u);
  // Details of a missing account give 2.
  EXPECT_EQ(Oper(a, Op::kDetails, "nobody"), 2);

  TTestClient alice;
  // The mixed-case add still logs in as "alice" with its password.
  EXPECT_EQ(TryLogin(alice, "alice", "pw1"), 0);

  // The log writer is a thread of its own: wait for the last line of these.
  EXPECT_TRUE(server_.WaitForLog("A,E USER_NOT_FOUND nobody", std::chrono::seconds(10), "admin"));
  // The log is read once, after its last expected line has appeared, so every earlier line is
  // already in it.
  const std::string log = server_.Log("admin");
  EXPECT_NE(log.find("A USER_ADD alice"), std::string::npos);
  EXPECT_NE(log.find("A OPERATION_SUCCESS alice"), std::string::npos);
  // Refused operations carry the E mark next to A.
  EXPECT_NE(log.find("A,E USER_EXISTS alice"), std::string::npos);
  EXPECT_NE(log.find("A,E BAD_REQUEST bob"), std::string::npos);
  EXPECT_NE(log.find("A,E USER_NOT_FOUND nobody"), std::string::npos);
  // A refused field is not logged; neither is the password, nor its hash.
  EXPECT_EQ(log.find(std::string(256, 'b')), std::string::npos);
  // Neither the plain password nor its Base64 hash from field 25 may show up in the admin log.
  EXPECT_EQ(log.find("pw1"), std::string::npos);
  EXPECT_EQ(log.find(details.Text(25)), std::string::npos);
}

// The account is prepared in the base before the server starts, then is logged in while it is
// updated, banned, kicked and deleted.
TEST_P(AdminAccountsOnEachBase, UpdateBanKickAndDeleteALoggedInUser) {
  {
    // The block ends the TPreparedBase before StartServer runs.
    TPreparedBase base(server_);
    ASSERT_TRUE(base.AddAccount("carol", "old"));
  }
  ASSERT_TRUE(StartServer());
  TTestClient a;
  Admin(a);
  TTestClient carol;
  ASSERT_EQ(TryLogin(carol, "carol", "old"), 0);

  // An update with no detail fields is a bad request, and field 5 on its own does not count as a
  // detail.
  EXPECT_EQ(Oper(a, Op::kUpdate, "carol"), 1);                                  // nothing to change
  EXPECT_EQ(Oper(a, Op::kUpdate, "carol", TWtldBuilder().Text(5, "why")), 1);   // a ban reason is no detail
  EXPECT_EQ(Oper(a, Op::kUpdate, "nobody", TWtldBuilder().Text(6, "x")), 2);
  // Display name and password change in one update.
  EXPECT_EQ(Oper(a, Op::kUpdate, "carol", TWtldBuilder().Text(6, "Caz").Text(3, "new")), 0);

  EXPECT_EQ(Oper(a, Op::kBan, "carol", TWtldBuilder().Text(5, "spam")), 0);
  // Banning does not close the session; its end stores the account with
  // the new details and the ban, not the copy it logged in with.
  EXPECT_TRUE(carol.Ping(3));
  // The pong shows the banned session is still served.
  EXPECT_TRUE(carol.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  carol.Close();
  // Details are read only after the session end is logged, so they show what that end stored.
  ASSERT_TRUE(server_.WaitForLog(" D carol", 5s));
  TWtldList details;
  EXPECT_EQ(Oper(a, Op::kDetails, "carol", {}, &details), 0);
  EXPECT_EQ(details.Text(4), "Caz");
  // Field 30 holds the ban flag and field 32 its reason.
  EXPECT_EQ(details.U8(30), 1);
  EXPECT_EQ(details.Text(32), "spam");
  EXPECT_EQ(details.Text(25), Base64Encode(PasswordHash("carol", "new")));

  TTestClient refused;
  // The ban refuses login even with the new password.
  EXPECT_NE(TryLogin(refused, "carol", "new"), 0);
  EXPECT_EQ(Oper(a, Op::kUnban, "carol"), 0);
  TTestClient old_password;
  // After the unban, only the new password works, so the update reached the stored account.
  EXPECT_NE(TryLogin(old_password, "carol", "old"), 0);
  TTestClient back;
  ASSERT_EQ(TryLogin(back, "carol", "new"), 0);

  // A kick closes the session with BYE reason 3; kicking an account that is not logged in still
  // reports 0.
  EXPECT_EQ(Oper(a, Op::kKick, "carol"), 0);
  TCloseResult kicked = back.ExpectClosed();
  EXPECT_TRUE(kicked.bye);
  EXPECT_EQ(kicked.reason, 3);
  EXPECT_EQ(Oper(a, Op::kKick, "carol"), 0);  // not logged in: still done
  // Clearing the contact list needs an existing account.
  EXPECT_EQ(Oper(a, Op::kClearCl, "carol"), 0);
  EXPECT_EQ(Oper(a, Op::kClearCl, "nobody"), 2);

  TTestClient last;
  ASSERT_EQ(TryLogin(last, "carol", "new"), 0);
  // A delete also closes the live session with reason 3; after it, details and a second delete
  // both give 2.
  EXPECT_EQ(Oper(a, Op::kDelete, "carol"), 0);
  EXPECT_EQ(last.ExpectClosed().reason, 3);
  EXPECT_EQ(Oper(a, Op::kDetails, "carol"), 2);
  EXPECT_EQ(Oper(a, Op::kDelete, "carol"), 2);
  TTestClient gone;
  EXPECT_NE(TryLogin(gone, "carol", "new"), 0);
  EXPECT_TRUE(server_.WaitForLog("A USER_DEL carol", 5s, "admin"));
}

// The 250 accounts are named user1000 to user1249, added in that order.
TEST_P(AdminAccountsOnEachBase, UsersListsComeInPagesOfAHundred) {
  {
    TPreparedBase base(server_);
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(base.AddAccount("user" + std::to_string(1000 + i), "pw"));
  }
  ASSERT_TRUE(StartServer());
  TTestClient a;
  Admin(a);

  std::vector<std::string> names;
  uint32_t start = 0;
  std::vector<size_t> pages;
  // The four passes only bound the loop. The accounts fit in three pages, and the last of them
  // ends with mark 0.
  for (int page = 0; page < 4; ++page) {
    std::vector<TWtldList> items = List(a, 2, start);
    ASSERT_FALSE(items.empty());
    pages.push_back(items.size());
    for (const TWtldList& item : items) names.push_back(item.Text(3));
    // The last item's field 2 is where the next request starts. The name count and its two ends
    // show the pages join without gap or repeat.
    start = items.back().U32(2).value_or(0);
    if (items.back().U16(1) == 0) break;
  }
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
  ASSERT_EQ(names.size(), 250u);
  EXPECT_EQ(names.front(), "user1000");
  EXPECT_EQ(names.back(), "user1249");

  // Newest first; each item carries the account's fields.
  std::vector<TWtldList> newest = List(a, 3, 0);
  // Kind 3 starts with the newest account; its items carry fields 1 to 10, and a full page still
  // ends with mark 1.
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front().Text(3), "user1249");
  EXPECT_EQ(newest.front().Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(newest.back().U16(1), 1);

  // Nobody is logged in: one item, no more, at the position asked for.
  std::vector<TWtldList> online = List(a, 1, 0);
  // With nobody online, kind 1 gives a single item: mark 0, position 0, and no account name in
  // field 3.
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].U16(1), 0);
  EXPECT_EQ(online[0].U32(2), 0u);
  EXPECT_FALSE(online[0].Has(3));
  // Past the end of the accounts, the same.
  std::vector<TWtldList> past = List(a, 2, 250);
  ASSERT_EQ(past.size(), 1u);
  // A start past the end is echoed back unchanged in field 2.
  EXPECT_EQ(past[0].U32(2), 250u);

  TTestClient user;
  ASSERT_EQ(TryLogin(user, "user1007", "pw"), 0);
  // The client info set here (name "probe", eight bytes in field 4) comes back as fields 11 and 12
  // of the online item.
  ASSERT_TRUE(user.Request(kBexPresence, kPresSetClientInfo,
                           TWtldBuilder().Bytes(1, std::string("\x00\x01", 2)).U16(2, 1).Text(3, "probe")
                               .Bytes(4, std::string("\x00\x01\x00\x02\x00\x03\x00\x04", 8)),
                           kPresOwnInfo).expected);
  online = List(a, 1, 0);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].Text(3), "user1007");
  EXPECT_EQ(online[0].U16(1), 0);
  EXPECT_EQ(online[0].Text(11), "probe");
  EXPECT_EQ(online[0].Get(12)->size(), 8u);

  // An unknown kind: one item holding only the mark 2.
  std::vector<TWtldList> bad = List(a, 7, 0);
  ASSERT_EQ(bad.size(), 1u);
  // An unknown kind gets only field 1, set to 2.
  EXPECT_EQ(bad[0].Types(), std::vector<uint32_t>{1});
  EXPECT_EQ(bad[0].U16(1), 2);
  // Each list kind leaves its own log line.
  EXPECT_TRUE(server_.WaitForLog("A GET_REGISTERED_USERS_LIST", 5s, "admin"));
  EXPECT_TRUE(server_.WaitForLog("A GET_LAST_REGISTERED_LIST", 5s, "admin"));
  EXPECT_TRUE(server_.WaitForLog("A GET_CONNECTED_USERS_LIST", 5s, "admin"));
}

// Two accounts: dave is logged in during the broadcasts, while erin logs in only afterwards.
TEST_P(AdminAccountsOnEachBase, BroadcastsReachOnlineAndStoreForOffline) {
  {
    TPreparedBase base(server_);
    ASSERT_TRUE(base.AddAccount("dave", "pw"));
    ASSERT_TRUE(base.AddAccount("erin", "pw"));
  }
  ASSERT_TRUE(StartServer());
  TTestClient a;
  Admin(a);
  TTestClient dave;
  ASSERT_EQ(TryLogin(dave, "dave", "pw"), 0);
  // The helper sends mode, text and class, and returns reply field 1, or 0xFFFF when it is
  // missing.
  auto broadcast = [&](uint16_t mode, std::string_view text, uint8_t cls = 0) {
    return Ask(a, kAdmMsgBroadcast, TWtldBuilder().U16(1, mode).Text(2, text).U8(3, cls), kAdmMsgBroadcastReply)
        .U16(1)
        .value_or(0xFFFF);
  };
  // Mode 2 reaches logged-in users only. The delivery comes from "#", with the text in field 4 and
  // the class in field 10.
  EXPECT_EQ(broadcast(2, "online only", 1), 0);
  TRecvResult m = dave.ReceiveUntil(kBexMessages, kMsgDeliver);
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(m.Fields().Text(1), "#");
  EXPECT_EQ(m.Fields().Text(4), "online only");
  EXPECT_TRUE(m.Fields().Has(9));
  EXPECT_EQ(m.Fields().U8(10), 1);
  // Mode 1 is delivered to dave now and stored for erin, as the offline check below shows.
  EXPECT_EQ(broadcast(1, "for everyone"), 0);
  ASSERT_TRUE(dave.ReceiveUntil(kBexMessages, kMsgDeliver).Ok());

  // Empty text and an unknown mode give 1; 2049 characters give 2; mode 3 refuses a non-empty
  // text.
  EXPECT_EQ(broadcast(1, ""), 1);
  EXPECT_EQ(broadcast(1, std::string(2049, 'x')), 2);
  EXPECT_EQ(broadcast(9, "x"), 1);
  EXPECT_EQ(broadcast(3, "not empty"), 1);
  // The refused broadcasts leave dave's connection open.
  EXPECT_TRUE(dave.Ping(4));
  EXPECT_TRUE(dave.ReceiveUntil(kBexCommon, kCommonPong).Ok());

  // Erin was away: the first broadcast is stored for her, the second is not.
  TTestClient erin;
  ASSERT_EQ(TryLogin(erin, "erin", "pw"), 0);
  // The offline request has id 5. Up to ten frames are read until the end marker, and only
  // deliveries are collected.
  ASSERT_TRUE(erin.Send(kBexMessages, kMsgOfflineRequest, {}, 5));
  std::vector<std::string> stored;
  for (int i = 0; i < 10; ++i) {
    TRecvResult r = erin.Receive();
    if (!r.Ok() || r->Is(kBexMessages, kMsgOfflineEnd)) break;
    if (r->Is(kBexMessages, kMsgDeliver)) stored.push_back(r.Fields().Text(4));
  }
  EXPECT_EQ(stored, std::vector<std::string>{"for everyone"});

  // Mode 3 with an empty text drops each client connection with BYE reason 1.
  EXPECT_EQ(broadcast(3, ""), 0);
  for (TTestClient* c : {&dave, &erin}) {
    TCloseResult dropped = c->ExpectClosed();
    EXPECT_TRUE(dropped.bye);
    EXPECT_EQ(dropped.reason, 1);
  }
  EXPECT_TRUE(a.Ping(6));  // the console is not a client connection
  EXPECT_TRUE(a.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  EXPECT_TRUE(server_.WaitForLog("A MSG_BROADCAST", 5s, "admin"));
  EXPECT_TRUE(server_.WaitForLog("A DROP_CONNECTIONS", 5s, "admin"));
}

// This runs once, not per user base: both extension kinds are listed with an empty field 2.
TEST_F(AdminAccounts, ExtensionsAreListedEmptyAndUpdatesRefused) {
  ASSERT_TRUE(StartServer());
  TTestClient a;
  Admin(a);
  for (uint16_t kind : {kExtKindTransport, kExtKindPlugin}) {
    TWtldList r = Ask(a, kAdmExtensionsRequest, TWtldBuilder().U16(1, kind), kAdmExtensionsReply);
    EXPECT_EQ(r.U16(1), kind);
    EXPECT_EQ(r.Get(2), std::string());
  }
  // A 16-byte id is accepted as input and echoed back, but the update is refused; the
  // malformed-request test shows 15 bytes closes the connection.
  const std::string id(16, '\x5A');
  TWtldList r = Ask(a, kAdmExtensionUpdate, TWtldBuilder().Bytes(1, id).U8(2, 1).Text(4, "alice"),
                    kAdmExtensionUpdateReply);
  EXPECT_EQ(r.Get(1), id);
  EXPECT_EQ(r.U16(2), kExtUpdateRefused);
}

// The suite is instantiated once for each user base from EachUserBase, and each run is named by
// UserBaseParamName.
INSTANTIATE_TEST_SUITE_P(Bases, AdminAccountsOnEachBase, EachUserBase(), UserBaseParamName);

}  // namespace
}  // namespace korvel
