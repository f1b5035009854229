// Authorisation requests, replies and revocations over real sockets: when
// the sender's message is passed on, what an online recipient gets and in
// which order, the flags changed in the recipient's list, the messages
// stored for an offline account (their format, the limit of 50, delivery
// and deletion), AutoRemoveAuth and the anti-flood limit of kind 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/prepared_base.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

constexpr char kPassword[] = "secret";
// Turns a disconnect reason into the 16-bit value that TCloseResult::reason is compared against.
constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }
// Reply codes go in field 2 of an authorisation reply; Drain shows them as numbers, so a denial
// from alice reads "reply:alice:2".
constexpr uint16_t kGrant = 1;
constexpr uint16_t kDeny = 2;

// One contact to put into an account's stored list. Tests fill it by position, so {"bob", 0, true}
// means account bob, privacy 0 and not yet authorised.
struct TListed {
  std::string account;
  uint8_t privacy = kPrivacyNone;
  bool not_authorised = false;
};

// Tests initialise it by position, and the defaults let them stop early. For example {"bob",
// {{"alice", 0, true}}, true, entry, 1} sets name, contacts, stored_list, auths and auth_count in
// that order.
struct TPrepared {
  std::string name = {};
  std::vector<TListed> contacts = {};
  bool stored_list = true;    // false: the account has no contact-list record
  std::string auths = {};     // stored authorisation entries
  uint32_t auth_count = 0;
  std::string extra_items = {};  // serialized items appended to the list
};

// Writes the accounts straight into the base while the server is stopped. The ASSERTs inside only
// leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE, as Start does.
void Prepare(const TestServer& server, const std::vector<TPrepared>& accounts) {
  TPreparedBase prepared(server);
  ASSERT_TRUE(prepared.Bound());
  TTarvoBase& base = prepared.Base();
  const TServerParams params = DefaultServerParams();
  for (const TPrepared& a : accounts) {
    ASSERT_TRUE(prepared.AddAccount(a.name, kPassword));
    if (a.stored_list) {
      // A fresh list is built for each account. Every AddContactIfMissing call has to return
      // nonzero, or preparation fails for that account.
      TTarvoCL list(params);
      for (const TListed& c : a.contacts) {
        ASSERT_NE(list.AddContactIfMissing({.account = c.account, .name = c.account,
                                            .privacy = c.privacy, .not_authorised = c.not_authorised}),
                  0u);
      }
      TTarvoUserCL record = list.StoredRecord(a.name);
      // The leading big-endian word of the list data is raised by exactly one before the raw bytes
      // are appended. extra_items therefore has to hold a single item, as in
      // TransportItemIdNeedsATransportItem, where a list holding bob goes from 1 to 2.
      if (!a.extra_items.empty()) {
        std::string bytes = list.Data();
        StoreU32BE(bytes.data(), LoadU32BE(bytes.data()) + 1);
        record.CLData = TWideStr::FromBytes(bytes + a.extra_items);
      }
      // The stamp of the empty general list: nothing is merged at login.
      TTarvoCL general(params);
      record.GenCLStamp = TWideStr::FromBytes(general.Hash());
      ASSERT_EQ(base.UpdateContactList(a.name, record), 0) << a.name;
    }
    // Stored authorisation entries are written only when a count is given. auths holds each entry
    // as a 4-byte big-endian length followed by the entry, the layout StoredEntryFormat checks.
    if (a.auth_count != 0) {
      TTarvoOfflineMsgs q;
      q.AccountName = TWideStr::FromUtf8(a.name);
      q.MsgCount = a.auth_count;
      q.Data = TWideStr::FromBytes(a.auths);
      ASSERT_EQ(base.UpdateOfflineAuths(a.name, q), 0) << a.name;
    }
  }
}

// What a client received until the answer to a ping sent now, in a short
// form: "req:<sender>:<reason>", "reply:<sender>:<code>",
// "revoke:<sender>:<reason>", "item:<op>:<id>:<flag>", "on:<account>",
// "off:<account>", "end", or "<type>/<subtype>".
std::vector<std::string> Drain(TTestClient& c) {
  // The counter is shared by all calls, so each Drain pings with a new id starting at 0x7001. A
  // late pong from an earlier call then cannot end this one.
  static uint32_t next_id = 0x7000;
  const uint32_t id = ++next_id;
  std::vector<std::string> got;
  // On a lost connection the empty result would still equal TSeen{}, so ADD_FAILURE is what makes
  // the test fail.
  if (!c.Ping(id)) {
    ADD_FAILURE() << "connection lost";
    return got;
  }
  // Collection stops at 1000 frames even if no matching pong has come.
  for (int i = 0; i < 1000; ++i) {
    TRecvResult r = c.Receive();
    if (!r.Ok()) {
      ADD_FAILURE() << "no pong";
      break;
    }
    // A pong with any other request id falls through and is recorded as "<type>/<subtype>".
    if (r->Is(kBexCommon, kCommonPong) && r->request_id == id) break;
    TWtldList f = r.Fields();
    if (r->Is(kBexContactList, kClAuthRequest)) {
      got.push_back("req:" + f.Text(1) + ":" + f.Text(2));
    } else if (r->Is(kBexContactList, kClAuthReply)) {
      // A reply without field 2 shows up as code 0.
      got.push_back("reply:" + f.Text(1) + ":" + std::to_string(f.U16(2).value_or(0)));
    } else if (r->Is(kBexContactList, kClAuthRevoke)) {
      got.push_back("revoke:" + f.Text(1) + ":" + f.Text(2));
    } else if (r->Is(kBexContactList, kClItemChanged)) {
      // Item-change notices must be unsolicited, so they carry request id 0.
      EXPECT_EQ(r->request_id, 0u);
      TTarvoItem item;
      // The not-authorised flag lives inside the item's encoded properties (field 5), so they are
      // decoded. The op comes from field 1 and the item id from field 3, giving entries such as
      // "item:3:1:na".
      item.props = f.Text(5);
      DecodeItem(item);
      got.push_back("item:" + std::to_string(f.U16(1).value_or(0)) + ":" +
                    std::to_string(f.U32(3).value_or(0)) + ":" + (item.not_authorised ? "na" : "auth"));
    } else if (r->Is(kBexPresence, kPresContactOnline)) {
      got.push_back("on:" + f.Text(1));
    } else if (r->Is(kBexPresence, kPresContactOffline)) {
      got.push_back("off:" + f.Text(1));
    } else if (r->Is(kBexContactList, kClStoredAuthEnd)) {
      got.push_back("end");
    } else {
      got.push_back(std::to_string(r->type) + "/" + std::to_string(r->subtype));
    }
  }
  return got;
}

using TSeen = std::vector<std::string>;

// Also used for revocations, which carry the same two text fields: target in field 1 and reason in
// field 2.
std::string Request(std::string_view target, std::string_view reason) {
  return TWtldBuilder().Text(1, target).Text(2, reason).Data();
}
std::string Reply(std::string_view target, uint16_t code) {
  return TWtldBuilder().Text(1, target).U16(2, code).Data();
}

// The not-authorised flag of the list's contact for account.
std::optional<bool> FlagOf(TTestClient& c, std::string_view account) {
  // Fetches the whole list from the server and decodes it locally with default parameters. A
  // missing contact gives nullopt, so EXPECT_EQ(..., false) fails both when the flag is set and
  // when the contact is absent.
  TReply r = c.Request(kBexContactList, kClListRequest, {}, kClList);
  EXPECT_TRUE(r.expected);
  const TServerParams params = DefaultServerParams();
  TTarvoCL list(params);
  list.Load(r.fields.Text(1));
  const TTarvoItem* item = list.FindContact(account);
  if (!item) return std::nullopt;
  return item->not_authorised;
}

uint32_t StoredCount(TTestClient& c) {
  TReply r = c.Request(kBexContactList, kClParamsRequest, {}, kClParams);
  EXPECT_TRUE(r.expected);
  // The stored-message count is field 9 of the parameters reply. 0xDEAD stands in when the field
  // is missing, so an absent field can never pass as 0 or 50.
  return r.fields.U32(9).value_or(0xDEAD);
}

class AuthMessages : public TServerTest {
 protected:

  // The base has to be prepared before the server starts, because the server reads the accounts
  // prepared in it.
  void Start(const std::vector<TPrepared>& accounts) {
    ASSERT_NO_FATAL_FAILURE(Prepare(server_, accounts));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  void LogIn(TTestClient& c, const std::string& name) { LogInAs(c, name, kPassword); }

  // Sent without waiting for an answer; a following Drain collects whatever the activation
  // produces.
  void Activate(TTestClient& c) {
    ASSERT_TRUE(c.Send(kBexPresence, kPresActivate));
  }
};

// The cases that store requests or change stored lists, on both libraries.
class AuthMessagesOnEachBase : public TOnEachBase<AuthMessages> {};

TEST_F(AuthMessages, RequestIsPassedOnOnlyWhileTheSenderWaits) {
  // alice lists bob and erin as not authorised. carol's entry for bob is already authorised, dave
  // has no entry for bob, and erin ignores alice.
  Start({
      {"alice", {{"bob", 0, true}, {"erin", 0, true}}},
      {"bob"},
      {"carol", {{"bob", 0, false}}},  // already authorised by bob
      {"dave"},                        // does not list bob
      {"erin", {{"alice", kPrivacyIgnore}}},
  });
  TTestClient alice, bob, carol, dave, erin;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  LogIn(carol, "carol");
  LogIn(dave, "dave");
  LogIn(erin, "erin");

  // The target is given as "BOB" yet still reaches bob, and bob sees alice's request id 42.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("BOB", "please"), 42));
  TRecvResult got = bob.ReceiveUntil(kBexContactList, kClAuthRequest);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got->request_id, 42u) << "the sender's request id";
  EXPECT_EQ(got.Fields().Types(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(got.Fields().Text(1), "alice");
  EXPECT_EQ(got.Fields().Text(2), "please");
  EXPECT_EQ(Drain(alice), TSeen{}) << "the sender gets no answer";

  // carol and dave send requests too, but nothing reaches bob: only a sender whose entry for bob
  // is not authorised is passed on.
  ASSERT_TRUE(carol.Send(kBexContactList, kClAuthRequest, Request("bob", "again"), 1));
  ASSERT_TRUE(dave.Send(kBexContactList, kClAuthRequest, Request("bob", "who?"), 1));
  EXPECT_EQ(Drain(carol), TSeen{});
  EXPECT_EQ(Drain(dave), TSeen{});
  EXPECT_EQ(Drain(bob), TSeen{});

  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("erin", "hi"), 2));
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(erin), TSeen{}) << "erin ignores alice";
}

TEST_P(AuthMessagesOnEachBase, GrantClearsTheFlagAndShowsTheSender) {
  Start({
      {"alice"},
      {"bob", {{"alice", 0, true}}},
      {"carol", {{"alice", 0, true}}},
      {"dave", {{"alice", kPrivacyIgnore, true}}},
      {"erin"},
  });
  TTestClient alice, bob, carol, dave, erin;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  LogIn(carol, "carol");
  LogIn(dave, "dave");
  LogIn(erin, "erin");
  Activate(bob);
  // bob's entry for alice is not authorised, so activation shows no presence for her.
  EXPECT_EQ(Drain(bob), TSeen{}) << "alice is not shown while bob waits for her";

  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("bob", kGrant), 7));
  // The order is fixed: first the item change with five fields, then the reply with alice's
  // request id 7, then alice's presence.
  TRecvResult notice = bob.Receive();
  ASSERT_TRUE(notice.Ok());
  ASSERT_TRUE(notice->Is(kBexContactList, kClItemChanged));
  EXPECT_EQ(notice.Fields().Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  TRecvResult reply = bob.Receive();
  ASSERT_TRUE(reply.Ok());
  ASSERT_TRUE(reply->Is(kBexContactList, kClAuthReply));
  EXPECT_EQ(reply->request_id, 7u);
  EXPECT_EQ(Drain(bob), (TSeen{"on:alice"})) << "then alice's presence";
  EXPECT_EQ(FlagOf(bob, "alice"), false);

  // The flag is already clear, so the second grant reaches no one.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("bob", kGrant), 8));
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(bob), TSeen{}) << "a grant without the flag is not sent";

  // A denial is passed on to carol but leaves her flag set. dave ignores alice, and erin has no
  // entry for alice, so neither gets anything.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("carol", kDeny), 9));
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("dave", kDeny), 9));
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("erin", kGrant), 9));
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(carol), (TSeen{"reply:alice:2"}));
  EXPECT_EQ(FlagOf(carol, "alice"), true) << "a denial changes nothing";
  EXPECT_EQ(Drain(dave), TSeen{}) << "dave ignores alice";
  EXPECT_EQ(Drain(erin), TSeen{}) << "erin does not list alice";
}

TEST_P(AuthMessagesOnEachBase, RevokeSetsTheFlagAndHidesTheSender) {
  Start({{"alice"}, {"bob", {{"alice", 0, false}}}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  Activate(bob);
  EXPECT_EQ(Drain(bob), (TSeen{"on:alice"}));

  // The order is fixed: item change with op 3 for item 1, now not authorised, then the offline
  // presence, then the revocation itself.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRevoke, Request("bob", "bye"), 3));
  EXPECT_EQ(Drain(bob), (TSeen{"item:3:1:na", "off:alice", "revoke:alice:bye"}));
  EXPECT_EQ(FlagOf(bob, "alice"), true);

  // A second revocation finds the flag already set and passes nothing on.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRevoke, Request("bob", "bye"), 4));
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(bob), TSeen{}) << "already not authorised";
}

TEST_P(AuthMessagesOnEachBase, OfflineAccountGetsItsMessagesAfterLogin) {
  Start({
      {"alice", {{"bob", 0, true}}},
      {"bob", {{"alice", 0, true}}},
      {"carol", {{"alice", 0, false}}},
      {"dave", {{"alice", kPrivacyIgnore, true}}},
  });
  {
    // Everyone else is offline, so alice's four messages are handled for offline accounts.
    TTestClient alice;
    LogIn(alice, "alice");
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("bob", "r1"), 1));
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("bob", kGrant), 2));
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRevoke, Request("carol", "r3"), 3));
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("dave", kGrant), 4));
    EXPECT_EQ(Drain(alice), TSeen{});
  }
  // Taken after the messages were stored; the stored dates must lie within 60 wire units of it.
  const double before = NowUtc();
  {
    TTestClient bob;
    LogIn(bob, "bob");
    EXPECT_EQ(FlagOf(bob, "alice"), false) << "the grant cleared the flag in the stored list";
    // bob keeps two entries: the request and the grant.
    EXPECT_EQ(StoredCount(bob), 2u);
    // All three answers to a stored-message request carry its id 77. The end marker comes last and
    // has no data.
    ASSERT_TRUE(bob.Send(kBexContactList, kClStoredAuthRequest, {}, 77));
    std::vector<TTestBex> got;
    for (int i = 0; i < 3; ++i) {
      TRecvResult r = bob.Receive();
      ASSERT_TRUE(r.Ok());
      EXPECT_EQ(r->request_id, 77u) << "the request id of the stored request";
      got.push_back(r.bex);
    }
    ASSERT_TRUE(got[0].Is(kBexContactList, kClAuthRequest));
    ASSERT_TRUE(got[1].Is(kBexContactList, kClAuthReply));
    ASSERT_TRUE(got[2].Is(kBexContactList, kClStoredAuthEnd));
    EXPECT_TRUE(got[2].data.empty());
    TWtldList req = TWtldList::Parse(got[0].data);
    EXPECT_EQ(req.Types(), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(req.Text(1), "alice");
    EXPECT_EQ(req.Text(2), "r1");
    EXPECT_EQ(req.Text(3), "");
    const int64_t stored_at = static_cast<int64_t>(req.U64(4).value_or(0));
    EXPECT_LE(std::llabs(stored_at - DateToWire(before)), 60) << "stored a moment ago";
    TWtldList rep = TWtldList::Parse(got[1].data);
    EXPECT_EQ(rep.Types(), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(rep.U16(2), kGrant);

    // Reading the stored messages does not remove them; only the delete request does, and it gets
    // no reply.
    ASSERT_TRUE(bob.Send(kBexContactList, kClStoredAuthRequest, {}, 78));
    EXPECT_EQ(Drain(bob), (TSeen{"req:alice:r1", "reply:alice:1", "end"})) << "kept until deleted";
    ASSERT_TRUE(bob.Send(kBexContactList, kClStoredAuthDelete, {}, 79));
    EXPECT_EQ(Drain(bob), TSeen{}) << "no reply to the deletion";
    EXPECT_EQ(StoredCount(bob), 0u);
    ASSERT_TRUE(bob.Send(kBexContactList, kClStoredAuthRequest, {}, 80));
    EXPECT_EQ(Drain(bob), (TSeen{"end"}));
  }
  {
    // A new login still sees 0, so the deletion was saved to the base and not only to the session.
    TTestClient bob;
    LogIn(bob, "bob");
    EXPECT_EQ(StoredCount(bob), 0u) << "the deletion was written back";
  }
  {
    TTestClient carol;
    LogIn(carol, "carol");
    EXPECT_EQ(FlagOf(carol, "alice"), true) << "the revocation set the flag";
    ASSERT_TRUE(carol.Send(kBexContactList, kClStoredAuthRequest, {}, 5));
    EXPECT_EQ(Drain(carol), (TSeen{"revoke:alice:r3", "end"}));
  }
  // dave ignores alice: the grant clears his flag but stores no message.
  TTestClient dave;
  LogIn(dave, "dave");
  EXPECT_EQ(FlagOf(dave, "alice"), false) << "the flag changes even for an ignored sender";
  EXPECT_EQ(StoredCount(dave), 0u) << "but nothing is stored";
}

TEST_P(AuthMessagesOnEachBase, StoredEntryFormat) {
  // bob has no contact-list record, and ghost is not an account at all.
  Start({{"alice", {{"bob", 0, true}, {"ghost", 0, true}}}, {"bob", {}, /*stored_list=*/false}});
  const double before = NowUtc();
  {
    TTestClient alice;
    LogIn(alice, "alice");
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("bob", "why"), 1));
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("bob", kDeny), 2));
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("ghost", "boo"), 3));
    EXPECT_EQ(Drain(alice), TSeen{});
  }
  // The server is stopped first so the base can be opened directly and its contents read.
  ASSERT_TRUE(server_.Stop());
  TPreparedBase stored(server_);  // what the server's library kept
  TTarvoBase& base = stored.Base();
  TTarvoOfflineMsgs q;
  ASSERT_EQ(base.GetOfflineAuths("bob", q), 0) << "stored without a contact-list record";
  EXPECT_EQ(q.MsgCount, 2u);
  const std::string data = q.Data.ToBytes();
  ASSERT_GE(data.size(), 4u);
  // Each entry is a 4-byte big-endian length followed by a kind byte (1 request, 2 reply) and WTLD
  // fields 1 to 4, where field 4 holds an 8-byte date.
  const uint32_t first_len = LoadU32BE(data.data());
  ASSERT_LE(4 + first_len, data.size());
  const std::string first = data.substr(4, first_len);
  // Minimum size: 1 kind byte, an 8-byte header plus 5 for "alice", 8 plus 3 for "why", 8 for the
  // empty field 3, and 8 plus 8 for the date.
  ASSERT_GE(first.size(), 1u + 8 + 5 + 8 + 3 + 8 + 8 + 8);
  const std::string date = first.substr(first.size() - 8);
  EXPECT_EQ(first, std::string(1, '\x01') + MakeWtld(1, "alice") + MakeWtld(2, "why") + MakeWtld(3, "") +
                       MakeWtld(4, date));
  EXPECT_LE(std::llabs(static_cast<int64_t>(LoadU64BE(date.data())) - DateToWire(before)), 60);
  // The second entry starts after the first entry and its own 4-byte length. It runs to the end of
  // the data, so there are exactly two entries.
  const std::string second = data.substr(4 + first_len + 4);
  EXPECT_EQ(LoadU32BE(data.data() + 4 + first_len), second.size());
  // The date bytes are cut off, leaving the header of field 4: type 4 and length 8.
  EXPECT_EQ(second.substr(0, second.size() - 8),
            std::string(1, '\x02') + MakeWtld(1, "alice") + MakeWtld(2, WordToBytes(kDeny)) + MakeWtld(3, "") +
                std::string("\0\0\0\x04\0\0\0\x08", 8));
  TTarvoOfflineMsgs none;
  // No entry is kept for ghost, and the lookup returns 4.
  EXPECT_EQ(base.GetOfflineAuths("ghost", none), 4) << "nothing is kept for an account that does not exist";
}

TEST_P(AuthMessagesOnEachBase, TheFiftyFirstStoredMessageIsDropped) {
  // With anti-flood off, alice can send 51 requests without being closed.
  server_.Set("DisableAntiFlood", 1);
  Start({{"alice", {{"bob", 0, true}}}, {"bob"}});
  {
    TTestClient alice;
    LogIn(alice, "alice");
    for (int i = 0; i < 51; ++i) {
      ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("bob", "n" + std::to_string(i)), i + 1));
    }
    EXPECT_EQ(Drain(alice), TSeen{}) << "not closed for flooding";
  }
  TTestClient bob;
  LogIn(bob, "bob");
  // Only the first 50 are kept, oldest first; n50 is dropped.
  EXPECT_EQ(StoredCount(bob), 50u);
  ASSERT_TRUE(bob.Send(kBexContactList, kClStoredAuthRequest, {}, 9));
  TSeen expected;
  for (int i = 0; i < 50; ++i) expected.push_back("req:alice:n" + std::to_string(i));
  expected.push_back("end");
  EXPECT_EQ(Drain(bob), expected);
}

TEST_F(AuthMessages, FourthMessageToOneAccountWithinTheWindowIsFlooding) {
  Start({{"alice", {{"bob", 0, true}, {"carol", 0, true}}}, {"bob"}, {"carol"}, {"dave"}});
  TTestClient alice, bob, dave;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  LogIn(dave, "dave");
  // Three requests to bob are allowed. The revocation to carol counts separately and does not
  // trigger flooding.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("bob", "x"), 1));
  }
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRevoke, Request("carol", "y"), 1));
  EXPECT_EQ(Drain(alice), TSeen{}) << "other accounts count apart";
  EXPECT_EQ(Drain(bob), (TSeen{"req:alice:x", "req:alice:x", "req:alice:x"}));
  // The fourth message of any kind to bob closes alice. "BOB" counts as the same account, and the
  // reply is not passed on.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("BOB", kDeny), 1));
  TCloseResult closed = alice.ExpectClosed();
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kFlooding));
  EXPECT_EQ(Drain(bob), TSeen{}) << "the fourth is dropped";

  // Requests that are not passed on count as well.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dave.Send(kBexContactList, kClAuthRequest, Request("bob", "z"), 1));
  }
  EXPECT_EQ(Drain(dave), TSeen{});
  ASSERT_TRUE(dave.Send(kBexContactList, kClAuthRequest, Request("bob", "z"), 1));
  closed = dave.ExpectClosed();
  EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kFlooding));
}

TEST_F(AuthMessages, NoFloodingWithAntiFloodDisabled) {
  server_.Set("DisableAntiFlood", 1);
  Start({{"alice", {{"bob", 0, true}}}, {"bob"}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  // With anti-flood off, all ten requests reach bob.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("bob", "x"), 1));
  }
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(bob), TSeen(10, "req:alice:x"));
}

TEST_P(AuthMessagesOnEachBase, AutoRemoveAuthSwitchesAuthorisationOff) {
  server_.Set("AutoRemoveAuth", 1);
  // A stored request from carol with a fixed date, written as bob's one stored entry.
  const std::string entry = std::string(1, '\x01') + MakeWtld(1, "carol") + MakeWtld(2, "old") +
                            MakeWtld(3, "") + MakeWtld(4, QWordToBytes(1700000000));
  Start({
      {"alice", {{"bob", 0, true}}},
      {"bob", {{"alice", 0, true}}, true, DWordToBytes(static_cast<uint32_t>(entry.size())) + entry, 1},
  });
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  // With AutoRemoveAuth set, bob's not-authorised flags are cleared at login.
  EXPECT_EQ(FlagOf(bob, "alice"), false) << "flags are dropped at login";
  ASSERT_TRUE(bob.Send(kBexContactList, kClStoredAuthRequest, {}, 1));
  EXPECT_EQ(Drain(bob), (TSeen{"req:carol:old", "end"})) << "kept until the parameters are asked";
  // Asking for the parameters empties the stored entries: field 9 reads 0 and field 10 reads 1.
  TReply params = bob.Request(kBexContactList, kClParamsRequest, {}, kClParams);
  EXPECT_EQ(params.fields.U32(9), 0u);
  EXPECT_EQ(params.fields.U8(10), 1);
  ASSERT_TRUE(bob.Send(kBexContactList, kClStoredAuthRequest, {}, 2));
  EXPECT_EQ(Drain(bob), (TSeen{"end"}));

  // After that, alice's request and revocation to bob are not passed on.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest, Request("bob", "x"), 1));
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRevoke, Request("bob", "x"), 1));
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(bob), TSeen{}) << "nothing is passed on";
}

TEST_F(AuthMessages, MessagesAboutGeneralContactsAreIgnored) {
  const TServerParams params = DefaultServerParams();
  // bob is written to the general list file before the server starts. alice has no stored list of
  // her own.
  TTarvoCL general(params);
  general.AddContactIfMissing({.account = "bob", .name = "Bob"});
  ASSERT_TRUE(SaveGeneralList(server_.Path("gencl.tvc"), general));
  Start({{"alice", {}, /*stored_list=*/false}, {"bob", {{"alice", 0, false}}}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  // Messages to bob about alice are not passed on, and bob's flag stays clear.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRevoke, Request("bob", "x"), 1));
  ASSERT_TRUE(alice.Send(kBexContactList, kClAuthReply, Reply("bob", kDeny), 1));
  EXPECT_EQ(Drain(alice), TSeen{});
  EXPECT_EQ(Drain(bob), TSeen{});
  EXPECT_EQ(FlagOf(bob, "alice"), false);
}

TEST_F(AuthMessages, TransportItemIdNeedsATransportItem) {
  // A transport item with id 7 is appended to alice's list as extra_items. Its layout is the kind
  // word, the id, a zero word, the data length and then the STLD fields.
  const std::string transport = MakeStld(0x1002, std::string(16, 't')) + MakeStld(0x1003, "me") +
                                MakeStld(0x1004, "Me");
  const std::string item = WordToBytes(kItemTransport) + DWordToBytes(7) + DWordToBytes(0) +
                           DWordToBytes(static_cast<uint32_t>(transport.size())) + transport;
  Start({{"alice", {{"bob", 0, true}}, true, {}, 0, item}, {"bob"}});
  struct TCase {
    uint32_t id;
    uint16_t reason;
  } const cases[] = {
      {1, Reason(TDisconnectReason::kBadWtld)},     // the contact bob
      {99, Reason(TDisconnectReason::kBadWtld)},    // no item
      {7, Reason(TDisconnectReason::kNotAllowed)},  // a transport item, but no instance runs
  };
  // Each case logs in again, because every case ends with the connection closed. The client info
  // has to be set before the request carries an item id in field 0x1001.
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.id);
    TTestClient alice;
    LogIn(alice, "alice");
    TWtldBuilder info;
    info.Bytes(0x0001, WordToBytes(8)).U16(0x0002, 1).Text(0x0003, "k").Bytes(0x0004, std::string(8, '\0'));
    ASSERT_TRUE(alice.Request(kBexPresence, kPresSetClientInfo, info, kPresOwnInfo).expected);
    ASSERT_TRUE(alice.Send(kBexContactList, kClAuthRequest,
                           TWtldBuilder().Text(1, "bob").Text(2, "x").U32(0x1001, tc.id).Data(), 1));
    TCloseResult closed = alice.ExpectClosed();
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, tc.reason);
  }
}

// Runs each TEST_P test once per user base from EachUserBase, named by UserBaseParamName.
INSTANTIATE_TEST_SUITE_P(Bases, AuthMessagesOnEachBase, EachUserBase(), UserBaseParamName);

}  // namespace
}  // namespace korvel
