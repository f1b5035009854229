// Presence over real sockets: the request checks of family 0x0003,
// activation, the privacy matrix between a subject and its watchers, the
// fields a receiver's detail flags select, and the offline notices at
// disconnect.
//
// The accounts and their contact lists are written into the user database
// before the server starts, through the same library binding the server
// uses, so these tests do not depend on the contact-list requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

constexpr char kPassword[] = "secret";
constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }

struct TListedContact {
  std::string account;
  uint8_t privacy = kPrivacyNone;
  bool not_authorised = false;
};

struct TPreparedAccount {
  std::string name;
  std::vector<TListedContact> contacts;
};

// Adds the accounts and stores their lists, while the server is not running.
void Prepare(const TestServer& server, const std::vector<TPreparedAccount>& accounts) {
  TPreparedBase prepared(server);
  ASSERT_TRUE(prepared.Bound());
  for (const TPreparedAccount& a : accounts) {
    ASSERT_TRUE(prepared.AddAccount(a.name, kPassword));
    if (a.contacts.empty()) continue;
    std::vector<TNewContact> listed;
    for (const TListedContact& c : a.contacts) {
      listed.push_back(
          {.account = c.account, .name = c.account, .privacy = c.privacy, .not_authorised = c.not_authorised});
    }
    ASSERT_TRUE(prepared.StoreContacts(a.name, listed));
  }
}  // the binding is freed here and the library writes its tables

class Presence : public TServerTest {
 protected:

  void Start(const std::vector<TPreparedAccount>& accounts) {
    ASSERT_NO_FATAL_FAILURE(Prepare(server_, accounts));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  void LogIn(TTestClient& c, const std::string& name) { LogInAs(c, name, kPassword); }
};

// What a client received up to the answer of a ping sent now: everything
// the server sent it before it read the ping.
std::vector<TTestBex> Drain(TTestClient& c) {
  static uint32_t next_id = 0x5000;
  const uint32_t id = ++next_id;
  std::vector<TTestBex> got;
  if (!c.Ping(id)) return got;
  for (int i = 0; i < 1000; ++i) {
    TRecvResult r = c.Receive();
    if (!r.Ok()) {
      ADD_FAILURE() << "no pong";
      break;
    }
    if (r->Is(kBexCommon, kCommonPong) && r->request_id == id) break;
    got.push_back(r.bex);
  }
  return got;
}

// The presence BEX of a drained batch, in a form that compares easily:
// "on:<account>:<status>" or "off:<account>".
std::vector<std::string> Views(const std::vector<TTestBex>& batch) {
  std::vector<std::string> out;
  for (const TTestBex& b : batch) {
    TWtldList f = TWtldList::Parse(b.data);
    if (b.Is(kBexPresence, kPresContactOnline)) {
      EXPECT_EQ(b.request_id, 0u);
      out.push_back("on:" + f.Text(0x0001) + ":" + std::to_string(f.U32(0x0002).value_or(0xDEAD)));
    } else if (b.Is(kBexPresence, kPresContactOffline)) {
      EXPECT_EQ(b.request_id, 0u);
      out.push_back("off:" + f.Text(0x0001));
    } else {
      out.push_back("other:" + std::to_string(b.type) + "/" + std::to_string(b.subtype));
    }
  }
  return out;
}

std::string Status(uint32_t status) { return TWtldBuilder().U32(0x0001, status).Data(); }

std::string ClientInfo(std::string_view caps, uint32_t flags, std::string_view name = "kc",
                       std::string_view text1 = {}, std::string_view text3 = {}) {
  TWtldBuilder b;
  b.Bytes(0x0001, caps).U16(0x0002, 1).Text(0x0003, name).Bytes(0x0004, std::string(8, '\1'));
  if (!text1.empty()) b.Text(0x0006, text1);
  b.U32(0x0008, flags);
  if (!text3.empty()) b.Text(0x0009, text3);
  return b.Data();
}

// ---- Request checks ---------------------------------------------------------------

TEST_F(Presence, RequestsThatCloseTheConnection) {
  Start({{"alice", {}}});
  struct TCase {
    const char* what;
    uint16_t subtype;
    std::string data;
    uint16_t reason;
  };
  const TCase cases[] = {
      {"status 11", kPresSetStatus, Status(11), Reason(TDisconnectReason::kNotAllowed)},
      {"status 0xFFFF", kPresSetStatus, Status(0xFFFF), Reason(TDisconnectReason::kNotAllowed)},
      {"picture number and picture id", kPresSetStatus,
       TWtldBuilder().U32(0x0001, 0).U32(0x0003, 1).Bytes(0x0005, std::string(16, 'p')).Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"status without the status", kPresSetStatus, TWtldBuilder().Text(0x0002, "x").Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"capabilities of odd length", kPresSetClientInfo, ClientInfo(std::string(3, '\1'), 3),
       Reason(TDisconnectReason::kBadWtld)},
      {"client type 4", kPresSetClientInfo,
       TWtldBuilder().Bytes(0x0001, {}).U16(0x0002, 4).Text(0x0003, "k").Bytes(0x0004, std::string(8, '\0')).Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"client version of 7 bytes", kPresSetClientInfo,
       TWtldBuilder().Bytes(0x0001, {}).U16(0x0002, 1).Text(0x0003, "k").Bytes(0x0004, std::string(7, '\0')).Data(),
       Reason(TDisconnectReason::kBadWtld)},
      {"transport item without capability 8", kPresInfoRequest, TWtldBuilder().U32(0x1001, 1).Data(),
       Reason(TDisconnectReason::kNotAllowed)},
      {"transport request without capability 10", kPresTransportRequest,
       TWtldBuilder().U32(0x1001, 1).Data(), Reason(TDisconnectReason::kNotAllowed)},
      {"a server subtype", kPresContactOnline, "", Reason(TDisconnectReason::kBadSubtype)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestClient client;
    ASSERT_NO_FATAL_FAILURE(LogIn(client, "alice"));
    ASSERT_TRUE(client.Send(kBexPresence, c.subtype, c.data, 7));
    TCloseResult closed = client.ExpectClosed();
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, c.reason);
  }

  // Activation is allowed once.
  TTestClient twice;
  ASSERT_NO_FATAL_FAILURE(LogIn(twice, "alice"));
  ASSERT_TRUE(twice.Send(kBexPresence, kPresActivate));
  EXPECT_TRUE(Drain(twice).empty());
  ASSERT_TRUE(twice.Send(kBexPresence, kPresActivate));
  TCloseResult closed = twice.ExpectClosed();
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kNotAllowed));
}

TEST_F(Presence, ParametersAndOwnInformation) {
  Start({{"alice", {}}});
  TTestClient c;
  ASSERT_NO_FATAL_FAILURE(LogIn(c, "Alice"));

  TReply params = c.Request(kBexPresence, kPresParamsRequest, {}, kPresParams);
  ASSERT_TRUE(params.expected);
  EXPECT_EQ(params.bex.request_id, c.LastRequestId());
  EXPECT_EQ(params.fields.Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(params.fields.U32(0x0005), 0u);  // clients' addresses are not shown

  // Set client information answers with the own information; the
  // capabilities come back normalised in the counted block.
  const std::string caps("\x00\x02\x00\x01\x00\x02\x00\x00", 8);
  TReply own = c.Request(kBexPresence, kPresSetClientInfo, ClientInfo(caps, 3, "kc", "t1", "t3"), kPresOwnInfo);
  ASSERT_TRUE(own.expected);
  EXPECT_EQ(own.bex.request_id, c.LastRequestId());
  EXPECT_EQ(own.fields.Text(0x0001), "Alice");
  EXPECT_TRUE(own.fields.Has(0x0002));
  EXPECT_TRUE(own.fields.Has(0x0003));
  EXPECT_FALSE(own.fields.Has(0x0004));  // the first login has no previous one
  EXPECT_EQ(own.fields.Text(0x0005), "127.0.0.1");
  const std::string block = own.fields.Text(0x0064);
  ASSERT_GE(block.size(), 4u);
  EXPECT_EQ(LoadU32BE(block.data()), block.size() - 4);
  TWtldList info = TWtldList::Parse(std::string_view(block).substr(4));
  EXPECT_EQ(info.Text(0x0001), std::string("\x00\x01\x00\x02", 4));
  EXPECT_EQ(info.U16(0x0002), 1);
  EXPECT_EQ(info.Text(0x0003), "kc");
  EXPECT_EQ(info.U16(0x0005), 19);  // the default code stays
  EXPECT_EQ(info.Text(0x0006), "t1");
  EXPECT_EQ(info.U32(0x0008), 3u);
  EXPECT_EQ(info.Text(0x0009), "t3");

  // Request presence information without an item: the same answer.
  TReply again = c.Request(kBexPresence, kPresInfoRequest, {}, kPresOwnInfo);
  ASSERT_TRUE(again.expected);
  EXPECT_EQ(again.fields.Text(0x0064), block);
}

// ---- The privacy matrix ----------------------------------------------------------

// The subject lists observer pN with privacy N (p5 it does not list at all);
// every observer lists the subject, authorised. "wait" lists it without
// authorisation and must never hear of it.
TEST_F(Presence, PrivacyMatrix) {
  std::vector<TListedContact> subject_list;
  for (int p = 0; p <= 4; ++p) subject_list.push_back({"p" + std::to_string(p), static_cast<uint8_t>(p)});
  std::vector<TPreparedAccount> accounts = {{"subject", subject_list}};
  for (int p = 0; p <= 5; ++p) accounts.push_back({"p" + std::to_string(p), {{"subject"}}});
  accounts.push_back({"wait", {{"subject", kPrivacyNone, /*not_authorised=*/true}}});
  Start(accounts);

  constexpr int kObservers = 7;  // p0..p5, wait
  const std::string names[kObservers] = {"p0", "p1", "p2", "p3", "p4", "p5", "wait"};
  TTestClient observers[kObservers];
  for (int i = 0; i < kObservers; ++i) {
    ASSERT_NO_FATAL_FAILURE(LogIn(observers[i], names[i]));
    ASSERT_TRUE(observers[i].Send(kBexPresence, kPresActivate));
    // The subject is not online yet: nothing to see.
    EXPECT_TRUE(Drain(observers[i]).empty()) << names[i];
  }

  TTestClient subject;
  ASSERT_NO_FATAL_FAILURE(LogIn(subject, "subject"));
  ASSERT_TRUE(subject.Send(kBexPresence, kPresActivate));
  // The subject sees the observers it lists, in list order, except the one
  // it ignores outside the list.
  EXPECT_EQ(Views(Drain(subject)),
            (std::vector<std::string>{"on:p0:0", "on:p1:0", "on:p2:0", "on:p3:0"}));

  // What each observer is shown: 'o' online with the status, '-' offline.
  struct TStep {
    uint32_t status;
    const char* seen;  // p0 p1 p2 p3 p4 p5 (wait is never told anything)
  };
  const TStep steps[] = {
      {kStatusOnline, "oo---o"},
      {kStatusInvisible, "-o----"},
      {kStatusInvisibleForAll, "------"},
      {kStatusAway, "oo---o"},
      {kStatusInvisible, "-o----"},
      {kStatusOnline, "oo---o"},
  };
  bool shown[kObservers] = {};
  bool first = true;
  for (const TStep& step : steps) {
    SCOPED_TRACE(testing::Message() << "status " << step.status);
    // The activation announced status 0; later steps set it.
    if (!first) {
      ASSERT_TRUE(subject.Send(kBexPresence, kPresSetStatus, Status(step.status)));
    }
    first = false;
    EXPECT_TRUE(Drain(subject).empty());  // the fan-out is done when the subject's ping is answered
    for (int i = 0; i < kObservers; ++i) {
      const bool online = i < 6 && step.seen[i] == 'o';
      std::vector<std::string> want;
      if (online) {
        want.push_back("on:subject:" + std::to_string(step.status));
      } else if (shown[i]) {
        want.push_back("off:subject");  // told once; no repeat while offline
      }
      shown[i] = online;
      EXPECT_EQ(Views(Drain(observers[i])), want) << names[i];
    }
  }

  // The subject goes: those that saw it online are told, the rest hear
  // nothing. The close reaches the server on its own time, so wait for the
  // notices first; they all go out in one step.
  subject.Close();
  for (int i = 0; i < kObservers; ++i) {
    if (!shown[i]) continue;
    TRecvResult r = observers[i].ReceiveUntil(kBexPresence, kPresContactOffline);
    ASSERT_TRUE(r.Ok()) << names[i];
    EXPECT_EQ(r.Fields().Text(0x0001), "subject");
    EXPECT_TRUE(observers[i].Skipped().empty()) << names[i];
  }
  for (int i = 0; i < kObservers; ++i) EXPECT_TRUE(Drain(observers[i]).empty()) << names[i];
}

// A subject that logs in after its watchers is announced at its activation,
// not before; and a watcher that has not activated hears nothing.
TEST_F(Presence, NothingBeforeActivation) {
  Start({{"alice", {{"bob"}}}, {"bob", {{"alice"}}}});
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
  ASSERT_TRUE(bob.Send(kBexPresence, kPresActivate));
  // Alice is logged in but not activated: bob sees her with the record
  // login left (status 0), and alice is told nothing of bob.
  EXPECT_EQ(Views(Drain(bob)), (std::vector<std::string>{"on:alice:0"}));
  EXPECT_TRUE(Drain(alice).empty());
  ASSERT_TRUE(alice.Send(kBexPresence, kPresSetStatus, Status(kStatusAway)));
  EXPECT_TRUE(Drain(alice).empty());
  EXPECT_TRUE(Drain(bob).empty());  // not announced before activation

  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  EXPECT_EQ(Views(Drain(alice)), (std::vector<std::string>{"on:bob:0"}));
  EXPECT_EQ(Views(Drain(bob)), (std::vector<std::string>{"on:alice:7"}));

  // A new login of alice replaces the old one: bob sees her go, and come
  // back when the new connection activates.
  TTestClient alice2;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice2, "alice"));
  EXPECT_EQ(Views(Drain(bob)), (std::vector<std::string>{"off:alice"}));
  ASSERT_TRUE(alice2.Send(kBexPresence, kPresActivate));
  EXPECT_EQ(Views(Drain(alice2)), (std::vector<std::string>{"on:bob:0"}));
  EXPECT_EQ(Views(Drain(bob)), (std::vector<std::string>{"on:alice:0"}));
}

// ---- Detail flags ----------------------------------------------------------------

TEST_F(Presence, ReceiverDetailFlagsSelectTheFields) {
  Start({{"alice", {{"bob"}}}, {"bob", {{"alice"}}}});
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
  ASSERT_TRUE(bob.Request(kBexPresence, kPresSetClientInfo, ClientInfo({}, 0), kPresOwnInfo).expected);
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  ASSERT_TRUE(bob.Send(kBexPresence, kPresActivate));
  Drain(bob);  // bob's activation is done, and with it the notice to alice
  Drain(alice);

  // Alice describes herself while activated: bob, with flags 0, gets
  // neither name, version nor text 1, but text 3.
  ASSERT_TRUE(alice.Request(kBexPresence, kPresSetClientInfo,
                            ClientInfo(std::string("\x00\x06", 2), 3, "kc", "t1", "t3"), kPresOwnInfo)
                  .expected);
  std::vector<TTestBex> got = Drain(bob);
  ASSERT_EQ(got.size(), 1u);
  TWtldList f = TWtldList::Parse(got[0].data);
  EXPECT_EQ(f.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0006, 0x0007, 0x000A, 0x000B, 0x0013}));
  EXPECT_EQ(f.Text(0x0013), "t3");

  // With flags 3 bob gets name, version and text 1 as well; a status with
  // a name and a picture comes with them.
  ASSERT_TRUE(bob.Request(kBexPresence, kPresSetClientInfo, ClientInfo({}, 3), kPresOwnInfo).expected);
  ASSERT_TRUE(alice.Send(kBexPresence, kPresSetStatus,
                         TWtldBuilder().U32(0x0001, kStatusDnd).Text(0x0002, "busy").U32(0x0003, 4).Text(0x0004, "desk").Data()));
  got = Drain(bob);
  ASSERT_EQ(got.size(), 1u);
  f = TWtldList::Parse(got[0].data);
  EXPECT_EQ(f.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008,
                                              0x0009, 0x000A, 0x000B, 0x000F, 0x0013}));
  EXPECT_EQ(f.Text(0x0003), "busy");
  EXPECT_EQ(f.U32(0x0004), 4u);
  EXPECT_EQ(f.Text(0x0005), "desk");
  EXPECT_EQ(f.Text(0x0008), "kc");

  // A new status clears the name and the picture of the old one.
  ASSERT_TRUE(alice.Send(kBexPresence, kPresSetStatus, Status(kStatusOnline)));
  got = Drain(bob);
  ASSERT_EQ(got.size(), 1u);
  f = TWtldList::Parse(got[0].data);
  EXPECT_FALSE(f.Has(0x0003));
  EXPECT_FALSE(f.Has(0x0004));
  EXPECT_FALSE(f.Has(0x0005));
}

// ---- The load tool's presence scenario --------------------------------------------

// Runs korvel-load to its end (its own --duration bounds it).
std::pair<int, std::string> RunLoadTool(const std::string& args) {
  return RunProgram(std::string(KORVEL_LOAD_TOOL) + " " + args + " --duration 60");
}

// A small run of the scenario the fan-out figures come from: the lists are
// prepared offline, every watcher of user 0 hears each probe, and the
// churn's notices all arrive.
TEST(PresenceLoad, PreparesListsAndMeasuresFanOut) {
  using ::testing::HasSubstr;
  TestServer server;
  ASSERT_TRUE(server.Ready());
  server.Set("BindAddress", "127.0.0.1");
  const std::string shape = " --connections 40 --opt min=5 --opt max=10 --opt watchers=25";
  auto [code, out] = RunLoadTool("presence-prepare" + shape + " --opt dir=" + server.Dir());
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("prepared: 40 accounts added, 0 existed, 0 failed"));
  EXPECT_THAT(out, HasSubstr("load000000 is listed by 25 users"));
  ASSERT_TRUE(server.Start()) << server.Output();

  std::tie(code, out) = RunLoadTool("presence" + shape + " --port " + std::to_string(server.Port()) +
                                    " --opt repeat=3 --opt rates=20 --opt seconds=1");
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("login: 40 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("probe 3: status 7 of load000000 told to 25 of 25 watchers"));
  EXPECT_THAT(out, HasSubstr("fan-out: one status change to 25 online watchers"));
  EXPECT_THAT(out, HasSubstr("churn 20/s: 20 changes in 1 s"));
  EXPECT_THAT(out, HasSubstr("result: ok"));
}

}  // namespace
}  // namespace korvel
