// Family 0x0004 over real sockets: every delivery rule as a table of
// (capabilities, privacy, online or not, kind) -> delivered, stored or
// dropped; the fields a recipient gets; the acknowledgement list; the
// anti-flood limits and their window; the offline queue with its limit,
// fetching, deletion and persistence across a restart; multiple messages;
// and the requests that close the connection.
//
// Nothing here waits for something not to happen: after a request the
// sender pings and gets its pong (the server has handled the request), then
// the recipient pings; whatever was delivered to it comes before its pong.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/prepared_base.h"
#include "tests/support/run_program.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

// The one password behind every account in this file: Prepare stores it, LogIn sends it, and
// register_account registers with it, so any account made here can log in.
constexpr char kPassword[] = "secret";
// Turns a disconnect reason into the 16-bit value that ExpectBye compares with the reason in the
// server's goodbye.
constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }
// The id that TransportItem writes into alice's stored list. RequestsThatCloseTheConnection names
// it in field 0x1001, and uses 12345 as an id that the list does not hold.
constexpr uint32_t kTransportItemId = 900;

// ---- accounts prepared in the user database before the server starts ------------

struct TContactSpec {
  std::string account;
  // The privacy value that the owner's list stores for this contact. DeliveryRules fills it from
  // TRule::privacy, so values 0 to 4 can all be tried.
  uint8_t privacy = kPrivacyNone;
  // Marks the contact as still waiting for authorisation. The "pending" contact of
  // RequestsThatCloseTheConnection uses it, and a key request to that contact is refused.
  bool not_authorised = false;
};

// Filled by position in most tests, for example {"alice", true, {{"bob"}}} for name, has_list and
// contacts. Prepare turns it into an account and, unless has_list is false, a stored list.
struct TAccountSpec {
  std::string name;
  // Without a stored list the account counts as never logged in.
  bool has_list = true;
  // Each entry becomes one contact in the stored list; its shown name is the same as its account
  // name.
  std::vector<TContactSpec> contacts = {};
  bool transport = false;  // the list also holds transport item kTransportItemId
};

// A transport item as a stored list holds it (type, account, shown name).
std::string TransportItem() {
  // Three sTLDs of types 0x1002, 0x1003 and 0x1004, concatenated in the order that the comment
  // above names them.
  std::string props = MakeStld(0x1002, std::string(16, '\x11')) + MakeStld(0x1003, "me@elsewhere") +
                      MakeStld(0x1004, "Elsewhere");
  // The record, in order: a 32-bit 1, the 16-bit kItemTransport, the 32-bit kTransportItemId, a
  // 32-bit 0, then the byte length of props and props itself. The length is computed from props,
  // so editing props keeps the two in step.
  return DWordToBytes(1) + WordToBytes(kItemTransport) + DWordToBytes(kTransportItemId) + DWordToBytes(0) +
         DWordToBytes(static_cast<uint32_t>(props.size())) + props;
}

// Writes the accounts into the user database through TPreparedBase. Messages::Start calls it
// before server_.Start, so the accounts are already there when the server comes up. Its ASSERTs
// return only from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void Prepare(const TestServer& server, const std::vector<TAccountSpec>& accounts) {
  TPreparedBase prepared(server);
  ASSERT_TRUE(prepared.Bound());
  TTarvoBase& base = prepared.Base();
  // Every list is built with the default server parameters, not with the values a test set through
  // server_.Set.
  const TServerParams params = DefaultServerParams();
  for (const TAccountSpec& a : accounts) {
    ASSERT_TRUE(prepared.AddAccount(a.name, kPassword));
    // With has_list false the account gets no UpdateContactList call at all. The rule "offline,
    // never logged in" depends on that.
    if (!a.has_list) continue;
    TTarvoCL list(params);
    // The transport item is loaded into the empty list before any contact is added to it.
    if (a.transport) list.Load(TransportItem());
    for (const TContactSpec& c : a.contacts) {
      list.AddContactIfMissing(TNewContact{.account = c.account, .name = c.account, .privacy = c.privacy,
                                           .not_authorised = c.not_authorised});
    }
    TTarvoUserCL cl;
    cl.AccountName = TWideStr::FromUtf8(a.name);
    // The serialized list bytes go into CLData as a wide string. A nonzero result from
    // UpdateContactList fails the test and names the account.
    cl.CLData = TWideStr::FromBytes(list.Serialize());
    ASSERT_EQ(base.UpdateContactList(a.name, cl), 0) << a.name;
  }
}

// ---- requests ------------------------------------------------------------------

std::string Caps(std::initializer_list<uint16_t> caps) {
  // Each capability becomes one 16-bit word, so Caps({1, 4}) is four bytes. An empty list gives an
  // empty string, and an empty string still announces "no capabilities" when LogIn sends it.
  std::string out;
  for (uint16_t c : caps) out += WordToBytes(c);
  return out;
}

std::string Message(std::string_view to, uint32_t id, uint32_t type, std::string_view data) {
  // Fields 1 to 4 hold the recipient, the message id, the type and the data. Tests add fields 5, 6
  // or 0x1001 by appending another builder's Data() to the result.
  return TWtldBuilder().Text(0x0001, to).U32(0x0002, id).U32(0x0003, type).Bytes(0x0004, data).Data();
}

std::string Recipients(std::initializer_list<std::string_view> names) {
  std::string out;
  // Each name becomes an sTLD of type 1. RequestsThatCloseTheConnection uses type 2 instead to get
  // a kBadWtld close.
  for (std::string_view n : names) out += MakeStld(0x0001, n);
  return out;
}

std::string Multiple(std::string_view recipients, std::string_view text) {
  // Field 1 carries the raw recipient list built by Recipients, and field 2 the text.
  return TWtldBuilder().Bytes(0x0001, recipients).Text(0x0002, text).Data();
}

// Pings and returns every BEX that came before the pong: all the server
// sent this client up to the moment it handled the ping.
std::vector<TTestBex> Drain(TTestClient& c) {
  // Static, so ids start at 0x5001 and never repeat within the test process. A pong left over from
  // an earlier Drain therefore cannot end this one.
  static uint32_t next_id = 0x5000;
  const uint32_t id = ++next_id;
  std::vector<TTestBex> got;
  EXPECT_TRUE(c.Ping(id));
  // The bound on the loop stops a server that keeps sending without ever answering the ping. A
  // failed Receive (closed or timed out) leaves the loop sooner and fails the test.
  for (int i = 0; i < 10000; ++i) {
    TRecvResult r = c.Receive();
    if (!r.Ok()) {
      ADD_FAILURE() << "no pong: " << (r.status == TRecvStatus::kClosed ? "closed" : "time-out");
      break;
    }
    // Only the pong to this ping ends the loop, and that pong is not returned. Pongs with other
    // ids are kept in got like any other BEX.
    if (r->Is(kBexCommon, kCommonPong) && r->request_id == id) break;
    got.push_back(r.bex);
  }
  return got;
}

// Keeps only the family-0x0004 BEXs of the given subtype, in the order they came.
std::vector<TTestBex> OfKind(const std::vector<TTestBex>& all, uint16_t subtype) {
  std::vector<TTestBex> out;
  for (const TTestBex& b : all) {
    if (b.Is(kBexMessages, subtype)) out.push_back(b);
  }
  return out;
}

struct TFetched {
  std::vector<TTestBex> entries;
  // Set only when kMsgOfflineEnd arrived; stays false if the loop ran out, timed out or the
  // connection closed.
  bool ended = false;
  uint32_t request_id = 0;
};

// Sends an offline request with the fixed request id 0x777 and collects every kMsgDeliver until
// kMsgOfflineEnd. Other BEXs are skipped. Two hundred receives cover a full queue of fifty.
TFetched Fetch(TTestClient& c) {
  TFetched f;
  EXPECT_TRUE(c.Send(kBexMessages, kMsgOfflineRequest, {}, 0x777));
  for (int i = 0; i < 200; ++i) {
    TRecvResult r = c.Receive();
    if (!r.Ok()) break;
    if (r->Is(kBexMessages, kMsgOfflineEnd)) {
      f.ended = true;
      f.request_id = r->request_id;
      EXPECT_TRUE(r->data.empty());
      break;
    }
    if (r->Is(kBexMessages, kMsgDeliver)) {
      // Stored messages come back under the id of the fetch request, not the id their sender used.
      EXPECT_EQ(r->request_id, 0x777u);
      f.entries.push_back(r.bex);
    }
  }
  return f;
}

class Messages : public TServerTest {
 protected:
  // Builds the accounts first and starts the server only after that. The message from Start's
  // failure carries the server's output.
  void Start(const std::vector<TAccountSpec>& accounts) {
    ASSERT_NO_FATAL_FAILURE(Prepare(server_, accounts));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  // Static and given the server explicitly; the member overload below passes server_. Without caps
  // the client sends no client info at all. With caps, even an empty string, it sends
  // kPresSetClientInfo with the capabilities in field 1 and waits for kPresOwnInfo.
  static void LogIn(TestServer& server, TTestClient& c, const std::string& name,
                    std::optional<std::string> caps = std::nullopt) {
    ASSERT_TRUE(c.Connect(server.Port()));
    TReply r = c.HelloAndLogin(name, kPassword);
    ASSERT_TRUE(r.Ok()) << name << " code " << r.code.value_or(0);
    if (!caps) return;
    TReply own = c.Request(kBexPresence, kPresSetClientInfo,
                           TWtldBuilder().Bytes(0x0001, *caps).U16(0x0002, 1).Text(0x0003, "test")
                               .Bytes(0x0004, std::string(8, '\0')),
                           kPresOwnInfo);
    ASSERT_TRUE(own.expected) << name;
  }
  void LogIn(TTestClient& c, const std::string& name, std::optional<std::string> caps = std::nullopt) {
    LogIn(server_, c, name, std::move(caps));
  }

  // Passes only if the server closed the connection after a goodbye that carries this reason. The
  // what text labels each failure with the case that caused it.
  static void ExpectBye(TTestClient& c, uint16_t reason, const std::string& what = {}) {
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed) << what;
    EXPECT_TRUE(closed.bye) << what;
    EXPECT_EQ(closed.reason, reason) << what;
  }
};

// The cases that store offline messages or read stored lists, on both libraries.
class MessagesOnEachBase : public TOnEachBase<Messages> {};

// ---- the delivery rules ------------------------------------------------------------

enum class TKind { kType1, kType2, kType3, kEncrypted, kMultiple, kNotif1, kNotif2, kNotif3, kKeyRequest, kKeyReply };
// kStored is checked after the offline recipient logs in and fetches; kDropped means nothing
// arrives either live or in the queue.
enum class TOutcome { kDelivered, kStored, kDropped };
// Privacy value meaning that the recipient's list has no entry for alice at all.
constexpr int kNotListed = -1;

// One row of the table. Row i is recipient r<i>. It logs in with caps if online is true, and its
// list holds alice with the given privacy unless privacy is kNotListed.
struct TRule {
  const char* what;
  std::string caps;   // of an online recipient
  int privacy;        // of the sender in the recipient's list; kNotListed: not there
  bool online;
  TKind kind;
  TOutcome expected;
  bool has_list = true;  // offline recipients: has logged in before
};

// Returns the request body and sets the subtype to send through the reference. kEncrypted adds
// field 6 with value 1. Notifications put the type 1 to 3 in field 2 and the value 5 in field 3.
std::string RequestFor(TKind kind, const std::string& to, uint16_t& subtype) {
  switch (kind) {
    case TKind::kType1: subtype = kMsgSend; return Message(to, 11, 1, "one");
    case TKind::kType2: subtype = kMsgSend; return Message(to, 12, 2, "two");
    case TKind::kType3: subtype = kMsgSend; return Message(to, 13, 3, "three");
    case TKind::kEncrypted:
      subtype = kMsgSend;
      return Message(to, 14, 1, "secret") + TWtldBuilder().U32(0x0006, 1).Data();
    case TKind::kMultiple: subtype = kMsgMultiple; return Multiple(Recipients({to}), "to many");
    case TKind::kNotif1:
    case TKind::kNotif2:
    case TKind::kNotif3: {
      subtype = kMsgNotification;
      // The kind picks the notification type: kNotif1 gives 1, kNotif2 gives 2, kNotif3 gives 3.
      const uint32_t type = kind == TKind::kNotif1 ? 1 : kind == TKind::kNotif2 ? 2 : 3;
      return TWtldBuilder().Text(0x0001, to).U32(0x0002, type).U32(0x0003, 5).Data();
    }
    case TKind::kKeyRequest: subtype = kMsgKeyRequest; return TWtldBuilder().Text(0x0001, to).Data();
    case TKind::kKeyReply:
      subtype = kMsgKeyReply;
      return TWtldBuilder().Text(0x0001, to).U32(0x0002, 1).Bytes(0x0003, "KEY").Data();
  }
  // Reached only for a value outside the enumerators, since every enumerator returns inside the
  // switch.
  return {};
}

// The subtype that reaches the recipient. Notifications and key messages keep their own subtype;
// sends and multiple-message copies both arrive as kMsgDeliver.
uint16_t DeliveredSubtype(TKind kind) {
  switch (kind) {
    case TKind::kNotif1:
    case TKind::kNotif2:
    case TKind::kNotif3: return kMsgNotification;
    case TKind::kKeyRequest: return kMsgKeyRequest;
    case TKind::kKeyReply: return kMsgKeyReply;
    default: return kMsgDeliver;
  }
}

TEST_P(MessagesOnEachBase, DeliveryRules) {
  const std::string c1 = Caps({1});
  const TRule rules[] = {
      // Messages to a logged-in recipient: capability for the type, blocking, encryption.
      {"type 1 with capability 1", c1, kNotListed, true, TKind::kType1, TOutcome::kDelivered},
      {"type 1 without capabilities", "", kNotListed, true, TKind::kType1, TOutcome::kDropped},
      {"type 2 with capability 1 only", c1, kNotListed, true, TKind::kType2, TOutcome::kDropped},
      {"type 2 with capability 2", Caps({2}), kNotListed, true, TKind::kType2, TOutcome::kDelivered},
      {"type 3 with capability 3", Caps({3}), kNotListed, true, TKind::kType3, TOutcome::kDelivered},
      {"type 3 with capabilities 1 and 2", Caps({1, 2}), kNotListed, true, TKind::kType3, TOutcome::kDropped},
      {"listed, privacy 0", c1, 0, true, TKind::kType1, TOutcome::kDelivered},
      {"visible list (1)", c1, 1, true, TKind::kType1, TOutcome::kDelivered},
      {"invisible list (2)", c1, 2, true, TKind::kType1, TOutcome::kDelivered},
      {"ignored (3)", c1, 3, true, TKind::kType1, TOutcome::kDropped},
      {"ignored outside the list (4)", c1, 4, true, TKind::kType1, TOutcome::kDropped},
      {"encrypted without capability 4", c1, kNotListed, true, TKind::kEncrypted, TOutcome::kDropped},
      {"encrypted with capability 4", Caps({1, 4}), kNotListed, true, TKind::kEncrypted, TOutcome::kDelivered},
      {"multiple-message copy", c1, kNotListed, true, TKind::kMultiple, TOutcome::kDelivered},
      {"multiple-message copy without capability 1", Caps({2}), kNotListed, true, TKind::kMultiple,
       TOutcome::kDropped},
      {"multiple-message copy, ignored", c1, 3, true, TKind::kMultiple, TOutcome::kDropped},
      // Messages to an account that is not logged in: stored unless blocked; one that has never
      // logged in has no stored list, which is an empty one.
      {"offline, type 1", "", kNotListed, false, TKind::kType1, TOutcome::kStored},
      {"offline, type 2 (no capability needed)", "", kNotListed, false, TKind::kType2, TOutcome::kStored},
      {"offline, encrypted", "", 0, false, TKind::kEncrypted, TOutcome::kStored},
      {"offline, listed with privacy 2", "", 2, false, TKind::kType1, TOutcome::kStored},
      {"offline, ignored (3)", "", 3, false, TKind::kType1, TOutcome::kDropped},
      {"offline, ignored outside the list (4)", "", 4, false, TKind::kType1, TOutcome::kDropped},
      {"offline, never logged in", "", kNotListed, false, TKind::kType1, TOutcome::kStored, false},
      {"offline, multiple-message copy", "", kNotListed, false, TKind::kMultiple, TOutcome::kStored},
      {"offline, multiple-message copy, ignored", "", 4, false, TKind::kMultiple, TOutcome::kDropped},
      // Notifications: type 1 needs capability 5; type 2 capability 9 and the sender listed.
      {"notification 1 with capability 5", Caps({5}), kNotListed, true, TKind::kNotif1, TOutcome::kDelivered},
      {"notification 1 without capability 5", Caps({1, 9}), kNotListed, true, TKind::kNotif1,
       TOutcome::kDropped},
      {"notification 1, ignored", Caps({5}), 3, true, TKind::kNotif1, TOutcome::kDropped},
      {"notification 2, listed, capability 9", Caps({9}), 0, true, TKind::kNotif2, TOutcome::kDelivered},
      {"notification 2, not listed", Caps({9}), kNotListed, true, TKind::kNotif2, TOutcome::kDropped},
      {"notification 2, listed, without capability 9", Caps({5}), 0, true, TKind::kNotif2,
       TOutcome::kDropped},
      {"notification 3", Caps({5, 9}), 0, true, TKind::kNotif3, TOutcome::kDropped},
      {"notification, offline", "", 0, false, TKind::kNotif1, TOutcome::kDropped},
      // Keys: capability 4, not blocked, never stored.
      {"key request with capability 4", Caps({4}), kNotListed, true, TKind::kKeyRequest, TOutcome::kDelivered},
      {"key request without capability 4", c1, kNotListed, true, TKind::kKeyRequest, TOutcome::kDropped},
      {"key request, ignored", Caps({4}), 4, true, TKind::kKeyRequest, TOutcome::kDropped},
      {"key request, offline", "", 0, false, TKind::kKeyRequest, TOutcome::kDropped},
      {"key reply with capability 4", Caps({4}), 0, true, TKind::kKeyReply, TOutcome::kDelivered},
      {"key reply without capability 4", c1, 0, true, TKind::kKeyReply, TOutcome::kDropped},
      {"key reply, ignored", Caps({1, 4}), 3, true, TKind::kKeyReply, TOutcome::kDropped},
      {"key reply, offline", "", 0, false, TKind::kKeyReply, TOutcome::kDropped},
  };
  // One recipient account per rule, named "r" followed by the row's index.
  const size_t n = std::size(rules);

  // alice lists every recipient as an authorised contact (keys go only to those).
  std::vector<TAccountSpec> accounts;
  TAccountSpec alice{"alice"};
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "r" + std::to_string(i);
    // Every recipient is an authorised contact of alice, so key requests pass the contact check
    // and only the rule's own conditions decide the outcome.
    alice.contacts.push_back({name});
    TAccountSpec r{name, rules[i].has_list};
    // For example, row 9, "ignored (3)", gives r9 a list that holds alice with privacy 3.
    if (rules[i].privacy != kNotListed) r.contacts.push_back({"alice", static_cast<uint8_t>(rules[i].privacy)});
    accounts.push_back(r);
  }
  accounts.push_back(alice);
  Start(accounts);

  TTestClient sender;
  LogIn(sender, "alice");
  // Stays null for rows whose recipient is offline; those rows are checked later, by fetching.
  std::vector<std::unique_ptr<TTestClient>> online(n);
  for (size_t i = 0; i < n; ++i) {
    if (!rules[i].online) continue;
    online[i] = std::make_unique<TTestClient>();
    // LogIn asserts inside a helper, so the wrapper stops the whole test when a recipient fails to
    // log in.
    ASSERT_NO_FATAL_FAILURE(LogIn(*online[i], "r" + std::to_string(i), rules[i].caps));
  }

  for (size_t i = 0; i < n; ++i) {
    const TRule& rule = rules[i];
    SCOPED_TRACE(rule.what);
    const std::string to = "r" + std::to_string(i);
    uint16_t subtype = 0;
    const std::string data = RequestFor(rule.kind, to, subtype);
    // The request id is 1000 plus the row index, so each delivery can be traced back to its row.
    ASSERT_TRUE(sender.Send(kBexMessages, subtype, data, 1000 + static_cast<uint32_t>(i)));
    // Draining the sender first proves the server has handled the request before the recipient
    // drains. It also checks that no delivery came back to the sender itself.
    EXPECT_TRUE(OfKind(Drain(sender), kMsgDeliver).empty());
    if (!rule.online) continue;
    const std::vector<TTestBex> got = OfKind(Drain(*online[i]), DeliveredSubtype(rule.kind));
    // Exactly one delivery of the expected subtype for kDelivered, and none otherwise; a kStored
    // row is never online.
    EXPECT_EQ(got.size(), rule.expected == TOutcome::kDelivered ? 1u : 0u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].request_id, 1000 + i) << "the sender's request id";
      // Field 1 of a delivery holds the sender's name, not the recipient's.
      EXPECT_EQ(TWtldList::Parse(got[0].data).Text(0x0001), "alice");
    }
  }
  // Alice's connection closes before any offline recipient logs in.
  sender.Close();

  // What was kept for the accounts that were not logged in.
  for (size_t i = 0; i < n; ++i) {
    const TRule& rule = rules[i];
    if (rule.online) continue;
    SCOPED_TRACE(rule.what);
    TTestClient r;
    // For a row with has_list false, this is the account's first login.
    ASSERT_NO_FATAL_FAILURE(LogIn(r, "r" + std::to_string(i)));
    TFetched f = Fetch(r);
    EXPECT_TRUE(f.ended);
    // An ASSERT, so entries[0] is only read when one entry is there.
    ASSERT_EQ(f.entries.size(), rule.expected == TOutcome::kStored ? 1u : 0u);
    if (f.entries.empty()) continue;
    TWtldList e = TWtldList::Parse(f.entries[0].data);
    EXPECT_EQ(e.Text(0x0001), "alice");
    // Field 7 marks the entry as a stored one, and field 8 holds a 64-bit value.
    EXPECT_TRUE(e.Has(0x0007));
    EXPECT_TRUE(e.U64(0x0008).has_value());
    // Field 6 is present only for the encrypted row, and the next line checks that it carries no
    // value.
    EXPECT_EQ(e.Has(0x0006), rule.kind == TKind::kEncrypted);
    EXPECT_EQ(e.Get(0x0006).value_or(""), "") << "the encryption type is not kept";
    // Field 0x000B appears only on a stored multiple-message copy.
    EXPECT_EQ(e.Has(0x000B), rule.kind == TKind::kMultiple);
  }
}

// Accounts made by registration and by the admin port have no stored
// contact list until their first log-off; what reaches them before their
// first login waits for it. A name that is no account keeps nothing, so
// whoever registers it later finds an empty mailbox.
TEST_P(MessagesOnEachBase, FirstLoginFindsWhatCameBefore) {
  // StartAdmin opens the admin port, and the client waits for it to listen before connecting.
  // Anti-flood is off, so it cannot affect the three sends below.
  server_.Set("BindAddress", "127.0.0.1");
  server_.Set("StartAdmin", 1);
  server_.Set("DisableAntiFlood", 1);
  Start({{"alice"}});
  ASSERT_TRUE(server_.WaitListening(server_.AdminPort()));

  // Registers through a registration hello. value_or(99) turns a reply without a code into a
  // failure.
  auto register_account = [&](const std::string& name) {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.RegistrationHello().expected);
    EXPECT_EQ(c.Register(name, kPassword, name + "@example.org").code.value_or(99), 0) << name;
  };
  ASSERT_NO_FATAL_FAILURE(register_account("ivan"));
  {
    TTestClient admin;
    ASSERT_TRUE(admin.Connect(server_.AdminPort()));
    // The admin key is read from adminkey.txt in the server's directory and sent in field 1 of the
    // admin login.
    const std::string key = TestServer::ReadFile(server_.Path("adminkey.txt"));
    ASSERT_TRUE(admin.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, key), kAdmLoginReply).Ok());
    // A user operation with code kAdd, the name and the password; field 1 of the reply is 0 when
    // the account was added.
    TReply added = admin.Request(kBexAdmin, kAdmUserOper,
                                 TWtldBuilder()
                                     .U16(1, static_cast<uint16_t>(TAdminOperCode::kAdd))
                                     .Text(2, "olga")
                                     .Text(3, kPassword),
                                 kAdmUserOperReply);
    ASSERT_TRUE(added.expected);
    ASSERT_EQ(added.fields.U16(1), 0u) << "olga added";
  }

  TTestClient alice;
  LogIn(alice, "alice");
  const char* const recipients[] = {"ivan", "olga", "nobody"};
  uint32_t id = 1;
  for (const char* to : recipients) {
    // Message ids 1 to 3 go with request ids 101 to 103. Each text names its recipient, so each
    // fetch shows that it got its own message.
    ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message(to, id, 1, std::string("first to ") + to), 100 + id));
    ++id;
  }
  // Not even "nobody", which was no account when the message was sent, gets a reply or an error.
  EXPECT_TRUE(Drain(alice).empty()) << "the sender is told nothing either way";
  alice.Close();

  // "nobody" is registered only after the message was sent, so its mailbox must be empty.
  ASSERT_NO_FATAL_FAILURE(register_account("nobody"));
  for (const char* name : recipients) {
    SCOPED_TRACE(name);
    TTestClient r;
    ASSERT_NO_FATAL_FAILURE(LogIn(r, name));
    const TFetched f = Fetch(r);
    EXPECT_TRUE(f.ended);
    if (std::string(name) == "nobody") {
      EXPECT_TRUE(f.entries.empty()) << "nothing was kept under a name that was no account";
      continue;
    }
    ASSERT_EQ(f.entries.size(), 1u);
    const TWtldList e = TWtldList::Parse(f.entries[0].data);
    EXPECT_EQ(e.Text(0x0001), "alice");
    EXPECT_EQ(e.Text(0x0004), std::string("first to ") + name);
    EXPECT_TRUE(e.Has(0x0007)) << "marked as stored";
  }
}

TEST_F(Messages, RecipientGetsEveryFieldOfWhatWasSent) {
  // alice and bob each list the other with privacy none.
  Start({{"alice", true, {{"bob"}}}, {"bob", true, {{"alice"}}}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  // Capabilities 1, 4, 5 and 9 cover type-1 messages, encryption, key exchange and both
  // notification types that can be delivered.
  LogIn(bob, "bob", Caps({1, 4, 5, 9}));

  // Eight bytes with an embedded NUL and 0xFF. The explicit length keeps the constructor from
  // stopping at the NUL.
  const std::string data("bin\0ary\xFF", 8);
  // The recipient's name is taken in any letter case.
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend,
                         Message("BoB", 77, 1, data) + TWtldBuilder().Flag(0x0005).U32(0x0006, 2).Data(), 41));
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgNotification,
                         TWtldBuilder().Text(0x0001, "bob").U32(0x0002, 2).U32(0x0003, 9), 42));
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgKeyRequest, TWtldBuilder().Text(0x0001, "bob"), 43));
  // A type-0 key reply carries no key, while the type-2 reply below carries "K2".
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgKeyReply, TWtldBuilder().Text(0x0001, "bob").U32(0x0002, 0), 44));
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgKeyReply,
                         TWtldBuilder().Text(0x0001, "bob").U32(0x0002, 2).Bytes(0x0003, "K2"), 45));
  // Draining alice first means all five requests were handled before bob's ping.
  Drain(alice);
  const std::vector<TTestBex> got = Drain(bob);
  // Exactly five, in the order they were sent.
  ASSERT_EQ(got.size(), 5u);

  EXPECT_TRUE(got[0].Is(kBexMessages, kMsgDeliver));
  EXPECT_EQ(got[0].request_id, 41u);
  TWtldList m = TWtldList::Parse(got[0].data);
  // Field 5 is a flag with an empty value, and field 6 keeps the encryption type 2 that was sent.
  EXPECT_EQ(m.Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m.Text(0x0001), "alice");
  EXPECT_EQ(m.U32(0x0002), 77u);
  EXPECT_EQ(m.U32(0x0003), 1u);
  EXPECT_EQ(m.Text(0x0004), data);
  EXPECT_EQ(m.Text(0x0005), "");
  EXPECT_EQ(m.U32(0x0006), 2u);

  EXPECT_TRUE(got[1].Is(kBexMessages, kMsgNotification));
  EXPECT_EQ(got[1].request_id, 42u);
  TWtldList n = TWtldList::Parse(got[1].data);
  EXPECT_EQ(n.Types(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(n.U32(0x0002), 2u);
  EXPECT_EQ(n.U32(0x0003), 9u);

  EXPECT_TRUE(got[2].Is(kBexMessages, kMsgKeyRequest));
  EXPECT_EQ(TWtldList::Parse(got[2].data).Types(), (std::vector<uint32_t>{1}));

  EXPECT_TRUE(got[3].Is(kBexMessages, kMsgKeyReply));
  TWtldList k0 = TWtldList::Parse(got[3].data);
  EXPECT_EQ(k0.Types(), (std::vector<uint32_t>{1, 2})) << "type 0 carries no key";
  EXPECT_EQ(k0.U32(0x0002), 0u);
  TWtldList k2 = TWtldList::Parse(got[4].data);
  EXPECT_EQ(k2.Types(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(k2.Text(0x0003), "K2");
}

// ---- acknowledgements ------------------------------------------------------------------

TEST_F(Messages, AcknowledgementsPassOncePerRememberedMessage) {
  // Anti-flood is off because bob gets more than fifty messages from alice; the anti-flood test
  // shows a limit of twelve per target.
  server_.Set("DisableAntiFlood", 1);
  // alice's list holds carol with kPrivacyIgnore, which the last part of the test relies on.
  Start({{"alice", true, {{"carol", kPrivacyIgnore}}}, {"bob"}, {"carol"}});
  TTestClient alice, bob, carol;
  LogIn(alice, "alice");
  LogIn(bob, "bob", Caps({1}));
  LogIn(carol, "carol", Caps({1}));
  auto ack = [](TTestClient& c, std::string_view to, uint32_t id) {
    // The request id is 500 plus the acknowledged id, so the ack for message 5 reaches alice with
    // id 505.
    ASSERT_TRUE(c.Send(kBexMessages, kMsgAck, TWtldBuilder().Text(0x0001, to).U32(0x0002, id), 500 + id));
  };
  auto send = [&](uint32_t id, bool want_ack) {
    std::string d = Message("bob", id, 1, "m");
    // Field 5 is the flag that asks for an acknowledgement.
    if (want_ack) d += TWtldBuilder().Flag(0x0005).Data();
    ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, d));
  };
  auto acks_of_alice = [&] {
    // Bob is drained first so his acknowledgements are handled before alice drains.
    Drain(bob);
    return OfKind(Drain(alice), kMsgAck);
  };

  send(5, true);
  send(6, false);
  Drain(alice);
  // Both messages are delivered, but only the first carries the flag.
  std::vector<TTestBex> got = OfKind(Drain(bob), kMsgDeliver);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(TWtldList::Parse(got[0].data).Has(0x0005));
  EXPECT_FALSE(TWtldList::Parse(got[1].data).Has(0x0005));

  ack(bob, "alice", 5);
  std::vector<TTestBex> acks = acks_of_alice();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].request_id, 505u) << "the acknowledging request's id";
  TWtldList a = TWtldList::Parse(acks[0].data);
  EXPECT_EQ(a.Types(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(a.Text(0x0001), "bob");
  EXPECT_EQ(a.U32(0x0002), 5u);

  ack(bob, "alice", 5);  // already acknowledged
  ack(bob, "alice", 6);  // never asked for
  ack(bob, "alice", 7);  // never sent
  EXPECT_TRUE(acks_of_alice().empty());

  // The list holds the 50 latest requests: the 51st forgets the oldest.
  for (uint32_t id = 100; id <= 150; ++id) send(id, true);
  // That loop sent ids 100 to 150, which is 51 requests, so id 100 and the earlier id 5 are no
  // longer remembered. Of the three acks below, only 101 and 150 pass.
  Drain(alice);
  EXPECT_EQ(OfKind(Drain(bob), kMsgDeliver).size(), 51u);
  ack(bob, "alice", 100);
  ack(bob, "ALICE", 101);  // the name is taken in any letter case
  ack(bob, "alice", 150);
  acks = acks_of_alice();
  ASSERT_EQ(acks.size(), 2u);
  // Acknowledgements reach alice in the order bob sent them.
  EXPECT_EQ(TWtldList::Parse(acks[0].data).U32(0x0002), 101u);
  EXPECT_EQ(TWtldList::Parse(acks[1].data).U32(0x0002), 150u);

  // An acknowledgement from an account the sender ignores is dropped.
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message("carol", 9, 1, "m") + TWtldBuilder().Flag(0x0005).Data()));
  // Carol got the message because alice is not in carol's list. Alice ignoring carol blocks only
  // carol's answer.
  Drain(alice);
  ASSERT_EQ(OfKind(Drain(carol), kMsgDeliver).size(), 1u);
  ack(carol, "alice", 9);
  Drain(carol);
  EXPECT_TRUE(OfKind(Drain(alice), kMsgAck).empty());
}

// ---- anti-flood ---------------------------------------------------------------------

TEST_F(Messages, AntiFloodLimitsEachKindPerTarget) {
  // Limits per target: 12 messages, 28 notifications and 3 key requests. Bob's capabilities 1, 4
  // and 5 let every kind through.
  Start({{"alice", true, {{"bob"}, {"carol"}}}, {"bob"}, {"carol"}});
  TTestClient bob;
  LogIn(bob, "bob", Caps({1, 4, 5}));
  struct TCase {
    const char* what;
    uint16_t subtype;
    std::string request;
    uint32_t limit;
  } cases[] = {
      {"messages", kMsgSend, Message("bob", 1, 1, "m"), 12},
      {"notifications", kMsgNotification, TWtldBuilder().Text(0x0001, "bob").U32(0x0002, 1).U32(0x0003, 1).Data(), 28},
      {"key requests", kMsgKeyRequest, TWtldBuilder().Text(0x0001, "bob").Data(), 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestClient alice;
    // A new connection each round, because the round before it ended with a flooding close.
    LogIn(alice, "alice");
    // Exactly the limit passes. For messages, 12 go through and the next one below is the 13th.
    for (uint32_t i = 0; i < c.limit; ++i) ASSERT_TRUE(alice.Send(kBexMessages, c.subtype, c.request));
    // Another target has an allowance of its own.
    ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message("carol", 1, 1, "m")));
    // The drain proves the connection is still open after the limit and the message to carol.
    Drain(alice);
    ASSERT_TRUE(alice.Send(kBexMessages, c.subtype, c.request));
    ExpectBye(alice, Reason(TDisconnectReason::kFlooding));
  }
  // Absorbs bob's deliveries; their count is not checked.
  Drain(bob);

  // Key requests and key replies share one allowance.
  TTestClient alice;
  LogIn(alice, "alice");
  const std::string reply = TWtldBuilder().Text(0x0001, "carol").U32(0x0002, 0).Data();
  const std::string request = TWtldBuilder().Text(0x0001, "carol").Data();
  // One request and two replies to carol use up the shared allowance of three, so the fourth key
  // request is refused. Carol is not logged in, so these are dropped but still counted.
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgKeyRequest, request));
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgKeyReply, reply));
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgKeyReply, reply));
  Drain(alice);
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgKeyRequest, request));
  ExpectBye(alice, Reason(TDisconnectReason::kFlooding));
}

TEST_F(Messages, AntiFloodWindowStartsAfreshAndCanBeSwitchedOff) {
  // Anti-flood stays on here, so twelve messages to bob is the limit.
  Start({{"alice"}, {"bob"}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob", Caps({1}));
  for (uint32_t i = 1; i <= 12; ++i) ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message("bob", i, 1, "m")));
  Drain(alice);
  // The table is emptied every ten seconds of the connection's life.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  // Twelve more, which only pass because the window was emptied; there are 24 in all.
  for (uint32_t i = 13; i <= 24; ++i) ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message("bob", i, 1, "m")));
  alice.SetAutoPong(true);
  Drain(alice);
  bob.SetAutoPong(true);
  EXPECT_EQ(OfKind(Drain(bob), kMsgDeliver).size(), 24u);
  alice.Close();
  bob.Close();
  // Stopped so that DisableAntiFlood takes effect on the next start.
  ASSERT_TRUE(server_.Stop());

  server_.Set("DisableAntiFlood", 1);
  ASSERT_TRUE(server_.Start());
  TTestClient alice2, bob2;
  LogIn(alice2, "alice");
  LogIn(bob2, "bob", Caps({1}));
  // Forty messages, well past the limit of twelve that applies when anti-flood is on.
  for (uint32_t i = 1; i <= 40; ++i) ASSERT_TRUE(alice2.Send(kBexMessages, kMsgSend, Message("bob", i, 1, "m")));
  Drain(alice2);
  EXPECT_EQ(OfKind(Drain(bob2), kMsgDeliver).size(), 40u);
}

// ---- the offline queue -----------------------------------------------------------------

TEST_P(MessagesOnEachBase, OfflineQueueKeepsFiftyAcrossARestartUntilDeleted) {
  // Anti-flood is off because 51 messages go to bob. Bob is offline and has a stored list, so each
  // message is stored.
  server_.Set("DisableAntiFlood", 1);
  Start({{"alice"}, {"bob"}});
  {
    TTestClient alice;
    LogIn(alice, "alice");
    for (uint32_t id = 1; id <= 51; ++id) {
      ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message("bob", id, 1, "offline " + std::to_string(id))));
    }
    Drain(alice);
  }
  ASSERT_TRUE(server_.Stop());
  // The queue is read only after this restart, so it must have been kept across it.
  ASSERT_TRUE(server_.Start());

  TTestClient bob;
  LogIn(bob, "bob");
  // Field 3 of the parameters reply is the number of stored messages.
  TReply params = bob.Request(kBexMessages, kMsgParamsRequest, {}, kMsgParams);
  ASSERT_TRUE(params.expected);
  EXPECT_EQ(params.fields.U32(0x0003), 50u) << "the number of stored messages";

  for (int round = 0; round < 2; ++round) {  // fetching keeps them
    SCOPED_TRACE(round);
    TFetched f = Fetch(bob);
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(f.request_id, 0x777u);
    ASSERT_EQ(f.entries.size(), 50u) << "the 51st was dropped";
    for (uint32_t i = 0; i < 50; ++i) {
      TWtldList e = TWtldList::Parse(f.entries[i].data);
      // Stored entries carry fields 1 to 4 plus 7 and 8, in that order, and no 5 or 6.
      EXPECT_EQ(e.Types(), (std::vector<uint32_t>{1, 2, 3, 4, 7, 8}));
      EXPECT_EQ(e.Text(0x0001), "alice");
      // Kept in sending order: entry i holds message id i + 1.
      EXPECT_EQ(e.U32(0x0002), i + 1);
      EXPECT_EQ(e.Text(0x0004), "offline " + std::to_string(i + 1));
    }
  }

  // A message while logged in is delivered, not stored.
  TTestClient alice;
  LogIn(alice, "alice");
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message("bob", 99, 1, "live")));
  Drain(alice);

  // The deletion request carries no data.
  ASSERT_TRUE(bob.Send(kBexMessages, kMsgOfflineDelete));
  EXPECT_TRUE(OfKind(Drain(bob), kMsgOfflineEnd).empty()) << "deletion has no reply";
  // Empty afterwards, which also shows that the "live" message was never stored.
  EXPECT_TRUE(Fetch(bob).entries.empty());
  bob.Close();
  // Waits for the server's log of bob's log-off before sending again, so the deletion is already
  // stored.
  ASSERT_TRUE(server_.WaitForLog("D bob"));

  // The deletion was stored at log-off.
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Message("bob", 100, 1, "after")));
  Drain(alice);
  TTestClient bob2;
  LogIn(bob2, "bob");
  TFetched f = Fetch(bob2);
  // Only "after" is left, so none of the fifty deleted messages came back.
  ASSERT_EQ(f.entries.size(), 1u);
  EXPECT_EQ(TWtldList::Parse(f.entries[0].data).U32(0x0002), 100u);
}

// ---- multiple messages --------------------------------------------------------------------

TEST_P(MessagesOnEachBase, MultipleMessageToThirtyOneAccounts) {
  Start({{"alice"}, {"bob"}, {"carol"}});
  TTestClient alice, bob;
  LogIn(alice, "alice");
  LogIn(bob, "bob", Caps({1}));

  std::string list = Recipients({"bob", "carol"});
  // bob, carol and 29 more names make 31 recipients. The next test shows that 32 closes the
  // connection.
  for (int i = 0; i < 29; ++i) list += MakeStld(0x0001, "nobody" + std::to_string(i));
  // No anti-flood count: more than twelve in a row to the same accounts.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(alice.Send(kBexMessages, kMsgMultiple, Multiple(list, "hello all"), 70 + i));
  // Thirteen copies went to bob, one past the limit of twelve messages, and the connection stayed
  // open.
  Drain(alice);

  const std::vector<TTestBex> got = OfKind(Drain(bob), kMsgDeliver);
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got[0].request_id, 70u);
  TWtldList m = TWtldList::Parse(got[0].data);
  EXPECT_EQ(m.Types(), (std::vector<uint32_t>{1, 2, 3, 4, 11}));
  EXPECT_EQ(m.Text(0x0001), "alice");
  // A multiple-message copy carries message id 0xFFFFFFFF and type 1, plus field 11.
  EXPECT_EQ(m.U32(0x0002), 0xFFFFFFFFu);
  EXPECT_EQ(m.U32(0x0003), 1u);
  EXPECT_EQ(m.Text(0x0004), "hello all");

  TTestClient carol;
  LogIn(carol, "carol");
  TFetched f = Fetch(carol);
  // Carol was offline, so all thirteen copies were stored for her.
  ASSERT_EQ(f.entries.size(), 13u);
  EXPECT_TRUE(TWtldList::Parse(f.entries[0].data).Has(0x000B));
}

TEST_F(Messages, RequestsThatCloseTheConnection) {
  // With a limit of 10, data of 11 bytes is one byte over.
  server_.Set("MaxMsgDataLen", 10);
  // alice's list holds bob, "pending" waiting for authorisation, and the transport item. Carol is
  // an account but not in that list, which makes her the stranger.
  Start({{"alice", true, {{"bob"}, {"pending", kPrivacyNone, true}}, true}, {"bob"}, {"pending"}});
  const uint16_t kBad = Reason(TDisconnectReason::kBadWtld);
  const uint16_t kRefused = Reason(TDisconnectReason::kNotAllowed);
  std::string names32;
  // 32 recipients, one more than the 31 accepted above.
  for (int i = 0; i < 32; ++i) names32 += MakeStld(0x0001, "n" + std::to_string(i));
  struct TCase {
    const char* what;
    uint16_t subtype;
    std::string data;
    uint16_t reason;
    bool transports = false;  // the client announces capability 8 first
  } cases[] = {
      {"parameters with data", kMsgParamsRequest, "x", kBad},
      {"fetch with data", kMsgOfflineRequest, TWtldBuilder().U32(1, 1).Data(), kBad},
      {"unknown subtype", 0x000D, "", Reason(TDisconnectReason::kBadSubtype)},
      {"a server subtype", kMsgOfflineEnd, "", Reason(TDisconnectReason::kBadSubtype)},
      {"message id 0", kMsgSend, Message("bob", 0, 1, "m"), kBad},
      {"no recipient", kMsgSend, TWtldBuilder().U32(2, 1).U32(3, 1).Bytes(4, "m").Data(), kBad},
      {"empty recipient", kMsgSend, Message("", 1, 1, "m"), kBad},
      {"recipient of 256 bytes", kMsgSend, Message(std::string(256, 'b'), 1, 1, "m"), kBad},
      {"no data", kMsgSend, TWtldBuilder().Text(1, "bob").U32(2, 1).U32(3, 1).Data(), kBad},
      {"empty data", kMsgSend, Message("bob", 1, 1, ""), kBad},
      {"data over MaxMsgDataLen", kMsgSend, Message("bob", 1, 1, std::string(11, 'd')), kBad},
      {"message id of 2 bytes", kMsgSend, TWtldBuilder().Text(1, "bob").U16(2, 1).U32(3, 1).Bytes(4, "m").Data(), kBad},
      {"acknowledgement flag with a value", kMsgSend, Message("bob", 1, 1, "m") + TWtldBuilder().U8(5, 1).Data(), kBad},
      {"unknown field", kMsgSend, Message("bob", 1, 1, "m") + TWtldBuilder().U32(7, 1).Data(), kBad},
      {"no message type", kMsgSend, TWtldBuilder().Text(1, "bob").U32(2, 1).Bytes(4, "m").Data(), kRefused},
      {"message type 4", kMsgSend, Message("bob", 1, 4, "m"), kRefused},
      {"encryption type 3", kMsgSend, Message("bob", 1, 1, "m") + TWtldBuilder().U32(6, 3).Data(), kRefused},
      {"transport item without capability 8", kMsgSend,
       Message("bob", 1, 1, "m") + TWtldBuilder().U32(0x1001, kTransportItemId).Data(), kRefused},
      {"transport item not in the list", kMsgSend,
       Message("bob", 1, 1, "m") + TWtldBuilder().U32(0x1001, 12345).Data(), kBad, true},
      {"transport without a running instance", kMsgSend,
       Message("bob", 1, 1, "m") + TWtldBuilder().U32(0x1001, kTransportItemId).Data(), kRefused, true},
      {"acknowledgement with id 0", kMsgAck, TWtldBuilder().Text(1, "bob").U32(2, 0).Data(), kBad},
      {"acknowledgement via a transport", kMsgAck,
       TWtldBuilder().Text(1, "bob").U32(2, 1).U32(0x1001, kTransportItemId).Data(), kRefused, true},
      {"notification type 0", kMsgNotification, TWtldBuilder().Text(1, "bob").U32(2, 0).U32(3, 1).Data(), kBad},
      {"notification value 0", kMsgNotification, TWtldBuilder().Text(1, "bob").U32(2, 1).U32(3, 0).Data(), kBad},
      {"notification without a value", kMsgNotification, TWtldBuilder().Text(1, "bob").U32(2, 1).Data(), kBad},
      {"key request to a stranger", kMsgKeyRequest, TWtldBuilder().Text(1, "carol").Data(), kRefused},
      {"key request to a contact waiting for authorisation", kMsgKeyRequest,
       TWtldBuilder().Text(1, "pending").Data(), kRefused},
      {"key request via a transport", kMsgKeyRequest, TWtldBuilder().Text(1, "bob").U32(0x1001, 1).Data(), kBad},
      {"key type 3", kMsgKeyReply, TWtldBuilder().Text(1, "bob").U32(2, 3).Bytes(3, "k").Data(), kBad},
      {"key type 0 with a key", kMsgKeyReply, TWtldBuilder().Text(1, "bob").U32(2, 0).Bytes(3, "k").Data(), kBad},
      {"key type 1 without a key", kMsgKeyReply, TWtldBuilder().Text(1, "bob").U32(2, 1).Data(), kBad},
      {"32 recipients", kMsgMultiple, Multiple(names32, "t"), kBad},
      {"a repeated recipient", kMsgMultiple, Multiple(Recipients({"bob", "carol", "bob"}), "t"), kBad},
      {"a recipient repeated in another case", kMsgMultiple, Multiple(Recipients({"bob", "BOB"}), "t"), kBad},
      {"an empty recipient", kMsgMultiple, Multiple(Recipients({"bob", ""}), "t"), kBad},
      {"a recipient sTLD of type 2", kMsgMultiple, Multiple(MakeStld(0x0002, "bob"), "t"), kBad},
      {"a broken recipient list", kMsgMultiple, Multiple(Recipients({"bob"}) + std::string("\x00\x01\x00", 3), "t"), kBad},
      {"no recipients", kMsgMultiple, Multiple("", "t"), kBad},
      {"an empty text", kMsgMultiple, Multiple(Recipients({"bob"}), ""), kBad},
      {"a text over MaxMsgDataLen", kMsgMultiple, Multiple(Recipients({"bob"}), std::string(11, 't')), kBad},
  };
  // Each case closes the connection, so each one logs alice in afresh.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestClient alice;
    // Cases with transports set announce capability 8 before sending.
    ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice", c.transports ? std::optional(Caps({8})) : std::nullopt));
    ASSERT_TRUE(alice.Send(kBexMessages, c.subtype, c.data));
    ExpectBye(alice, c.reason, c.what);
  }
}

TEST_F(Messages, ParametersAndSwitchedOffMultipleMessages) {
  server_.Set("MaxMsgDataLen", 1000);
  server_.Set("MaxAccNameLen", 40);
  // Multiple messages are switched off; the last step of this test shows that they are then
  // refused.
  server_.Set("FastMultipleMsgs", 0);
  Start({{"alice"}});
  TTestClient alice;
  LogIn(alice, "alice");
  TReply r = alice.Request(kBexMessages, kMsgParamsRequest, {}, kMsgParams);
  ASSERT_TRUE(r.expected);
  // The reply carries the id of the request it answers.
  EXPECT_EQ(r.bex.request_id, alice.LastRequestId());
  EXPECT_EQ(r.fields.Types(), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.fields.U32(0x0001), 40u);
  EXPECT_EQ(r.fields.U32(0x0002), 1000u);
  // No messages are stored for alice.
  EXPECT_EQ(r.fields.U32(0x0003), 0u);
  EXPECT_EQ(r.fields.U8(0x0004), 0);

  ASSERT_TRUE(alice.Send(kBexMessages, kMsgMultiple, Multiple(Recipients({"bob"}), "t")));
  ExpectBye(alice, Reason(TDisconnectReason::kNotAllowed));
}

// ---- the load tool's message scenarios ------------------------------------------------------

std::pair<int, std::string> RunLoadTool(const std::string& args) {
  // Appends --duration 60 after the given arguments and returns the exit code and the output.
  return RunProgram(std::string(KORVEL_LOAD_TOOL) + " " + args + " --duration 60");
}

TEST(MessagesLoad, RoutesEveryMessageOnceInOrder) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  server.Set("CurAdminKey", "load-admin-key");
  server.Set("DisableAntiFlood", 1);
  ASSERT_TRUE(server.Start()) << server.Output();
  // 20 users with 3 contacts each give the 60 list entries that the setup line reports. The rates
  // 2000 and 0 appear as "rate 2000" and "rate max".
  auto [code, out] = RunLoadTool("messages --connections 20 --admin-key load-admin-key --port " +
                                 std::to_string(server.Port()) +
                                 " --opt register=1 --opt contacts=3 --opt rates=2000,0 --opt seconds=1");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("setup: 20 users, 3 contacts each, 60 added to the lists"), std::string::npos) << out;
  EXPECT_NE(out.find("rate 2000: sent"), std::string::npos) << out;
  EXPECT_NE(out.find("rate max: sent"), std::string::npos) << out;
  EXPECT_NE(out.find("lost 0, duplicated 0, out of order 0, misrouted 0"), std::string::npos) << out;
  EXPECT_NE(out.find("result: ok"), std::string::npos) << out;
}

// A thousand offline messages kept by either user base library.
class OfflineLoad : public TServerTest {};
// Runs the test below once for each user base, through the instantiation at the end of the file.
class OfflineLoadOnEachBase : public TOnEachBase<OfflineLoad> {};

TEST_P(OfflineLoadOnEachBase, StoresFiftyForEachOfflineAccountWithinTheFloodLimits) {
  TestServer& server = server_;
  server.Set("BindAddress", "127.0.0.1");
  server.Set("CurAdminKey", "load-admin-key");
  ASSERT_TRUE(server.Start()) << server.Output();
  // 25 connections, 5 of them senders: 20 recipients times 50 messages gives the 1000 stored
  // messages that are expected.
  auto [code, out] = RunLoadTool("offline --connections 25 --admin-key load-admin-key --host 127.0.0.1 --port " +
                                 std::to_string(server.Port()) + " --opt register=1 --opt senders=5 --opt settle=1");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("store: 1000 messages"), std::string::npos) << out;
  EXPECT_NE(out.find("fetch: 20 of 20 recipients got all 50 messages once and in order"), std::string::npos) << out;
}

// Each test of the suite runs once for each base from EachUserBase, named by UserBaseParamName.
INSTANTIATE_TEST_SUITE_P(Bases, MessagesOnEachBase, EachUserBase(), UserBaseParamName);
INSTANTIATE_TEST_SUITE_P(Bases, OfflineLoadOnEachBase, EachUserBase(), UserBaseParamName);

}  // namespace
}  // namespace korvel
