// Transports in the real server: a stand-in host (tests' ext_relay) logs in
// as a transport, and the test plays both the host and the users' clients.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The same password serves both accounts and every login below.
constexpr char kPassword[] = "secret12";
// kExt carries the host's connection-level traffic: login 0x0001/0x0002, parameters 0x0003,
// instance open 0x0004/0x0005 and close 0x0006.
constexpr uint16_t kExt = kBexExtCommon;
// kTp carries per-instance traffic. In every message of this family the tests send or read, field
// 1 is the instance id.
constexpr uint16_t kTp = kBexExtTransport;
// The item id stored in the users' lists and named by clients in field 0x1001 or field 1 of
// transport requests. The server must map it to kInstance and back.
constexpr uint32_t kItemId = 7;
// The instance id the host assigns in its 0x0005 answer in OpenInstance. The server then puts it
// in field 1 of kTp messages to the host.
constexpr uint32_t kInstance = 42;
// The host logs in with these 16 bytes. The same bytes are the stored item's kPropTransportType,
// the plugin test expects them in field 12, and the list test expects them at offset 4 of the
// transport list.
const std::string kUuid(16, 'x');

// The 0x0003 declaration: name texts in fields 1 and 16 to 18, u32 0 in field 20, field 21
// starting with the big-endian value 2 and followed by 36 zero bytes, and flags 23 to 26 set to 1.
// The manage test treats status 2 as declared here, and the list test looks for the "Test network"
// text.
std::string TransportParams() {
  TWtldBuilder b;
  b.Text(1, "Net").Text(16, "Test network").Text(17, "net").Text(18, "Net").U32(20, 0);
  b.Bytes(21, DWordToBytes(2) + std::string(36, '\0'));
  for (uint32_t caps_a : {23u, 24u, 25u, 26u}) b.U8(caps_a, 1);  // add, change, delete contacts; privacy 1
  return b.Data();
}

// A stored list holding one transport item of the test transport.
std::string ListWithTransport() {
  // Layout of the stored list: u32 item count 1, u16 kind kItemTransport, u32 item id, u32 0, u32
  // property length, then the properties. The "me@net" account reappears as field 2 of settings
  // requests and in the plugin fields.
  const std::string props = MakeStld(kPropTransportType, kUuid) + MakeStld(kPropTransportAccount, "me@net") +
                            MakeStld(kPropTransportName, "Net");
  return DWordToBytes(1) + WordToBytes(kItemTransport) + DWordToBytes(kItemId) + DWordToBytes(0) +
         DWordToBytes(static_cast<uint32_t>(props.size())) + props;
}

// Builds the contact list of a 0x0005 batch: a u16 count, then for each contact a u32 block length
// followed by account (1) and nick (2) as STLD fields. Two contacts give a count of 2 and two
// length-prefixed blocks.
std::string ContactList(std::initializer_list<std::pair<std::string_view, std::string_view>> contacts) {
  std::string list = WordToBytes(static_cast<uint16_t>(contacts.size()));
  for (const auto& [account, nick] : contacts) {
    const std::string block = MakeStld(1, account) + MakeStld(2, nick);
    list += DWordToBytes(static_cast<uint32_t>(block.size())) + block;
  }
  return list;
}

std::string ContactList(std::string_view account, std::string_view nick) { return ContactList({{account, nick}}); }

// SetUp only writes files and accounts; each test calls server_.Start itself, so a test can add
// files first, as the plugin test does with its P directory.
class Transports : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    server_.Set("BindAddress", "127.0.0.1");
    // The relay binary is copied in as the host program with execute permission. The T directory
    // holds a T.so that is not a real library, and relay_T.port names the port to which LogInHost
    // later connects as that host. The plugin test repeats the pattern with P.
    const std::string host = server_.Path("KrvExt32");
    fs::copy_file(KORVEL_EXT_RELAY, host, fs::copy_options::overwrite_existing);
    chmod(host.c_str(), 0755);
    const fs::path dir = fs::path(server_.Path("TarvoExt")) / "T";
    fs::create_directories(dir);
    std::ofstream(dir / "T.so") << "not a library";
    relay_port_ = TestServer::FreePort();
    std::ofstream(server_.Path("relay_T.port")) << relay_port_;

    // Both accounts get the same stored list, so both own a transport item with id kItemId. The
    // last test of the file relies on bob having it.
    TPreparedBase prepared(server_);
    ASSERT_TRUE(prepared.Bound());
    for (const char* name : {"alice", "bob"}) ASSERT_TRUE(prepared.AddAccount(name, kPassword));
    for (const char* name : {"alice", "bob"}) {
      TTarvoUserCL cl;
      cl.AccountName = TWideStr::FromUtf8(name);
      cl.CLData = TWideStr::FromBytes(ListWithTransport());
      // UpdateContactList must return 0; any other value stops SetUp.
      ASSERT_EQ(prepared.Base().UpdateContactList(name, cl), 0);
    }
  }

  // The host logs in as the transport and declares its parameters.
  void LogInHost(TTestClient& host) {
    // Order matters: wait until the server listens on the relay port, log in with kind 1 and
    // kUuid, then declare the parameters. The ping round trip makes sure the parameters are
    // handled before a user logs in and asks for an instance.
    ASSERT_TRUE(server_.WaitListening(relay_port_));
    ASSERT_TRUE(host.Connect(relay_port_));
    ASSERT_TRUE(host.Request(kExt, 0x0001, TWtldBuilder().U16(1, 1).Bytes(2, kUuid), 0x0002).Ok());
    ASSERT_TRUE(host.Send(kExt, 0x0003, TransportParams()));
    ASSERT_TRUE(host.Ping(5));
    TRecvResult pong = host.Receive();
    ASSERT_TRUE(pong.Ok() && pong->subtype == kCommonPong);
  }

  // Logs a user in and sets its client information with these capabilities.
  void LogInUser(TTestClient& c, const std::string& name, bool transports, std::initializer_list<uint16_t> more = {}) {
    // The capability list is u16 values: 1 always, 8 only when transports is set, then the extras,
    // such as 6 and 10 in the tests below. Field 2 "tester" and the eight 0x01 bytes of field 4
    // come back to the host in OpenInstance as field 2 and as the u64 0x0101010101010101.
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.HelloAndLogin(name, kPassword).Ok()) << name;
    std::string caps = WordToBytes(1);
    if (transports) caps += WordToBytes(8);
    for (uint16_t cap : more) caps += WordToBytes(cap);
    TReply own = c.Request(kBexPresence, kPresSetClientInfo,
                           TWtldBuilder().Bytes(1, caps).U16(2, 1).Text(3, "tester").Bytes(4, std::string(8, '\1')),
                           kPresOwnInfo);
    ASSERT_TRUE(own.expected) << name;
  }

  // The host logged in and alice logged in with presence active and the
  // instance of her item open (seen by her client).
  void StartWithOpenInstance(TTestClient& host, TTestClient& alice, std::initializer_list<uint16_t> more = {}) {
    // The host must be logged in before alice, so her login can raise the open request. The
    // instance-ready message reaches her only after she activates presence, which the
    // late-activation test shows.
    LogInHost(host);
    LogInUser(alice, "alice", true, more);
    ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
    OpenInstance(host);
    ASSERT_TRUE(alice.ReceiveUntil(kBexTransports, kTrInstanceReady).Ok());
  }

  // The instance for alice's item: opened by the host's answer.
  void OpenInstance(TTestClient& host) {
    // The server asks the host to open alice's item with 0x0004. The answer 0x0005 with result 0
    // names instance kInstance and passes the opaque options "OPTS", which the client later gets
    // in field 2 of kTrInstanceReady.
    TRecvResult open = host.ReceiveUntil(kExt, 0x0004);
    ASSERT_TRUE(open.Ok());
    EXPECT_EQ(open.Fields().Text(2), "tester");
    EXPECT_EQ(open.Fields().U64(3), 0x0101010101010101u);
    ASSERT_TRUE(host.Send(kExt, 0x0005, TWtldBuilder().U16(1, 0).U32(2, kInstance).Bytes(3, "OPTS")));
  }

  // Everything the host sent before this has been handled by the server.
  static void Sync(TTestClient& host) {
    // Ping id 6 marks the point: when its pong arrives, every earlier frame from this connection
    // has been processed.
    ASSERT_TRUE(host.Ping(6));
    ASSERT_TRUE(host.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  }

  uint16_t relay_port_ = 0;
};

TEST_F(Transports, InstanceOpensContactsAndMessagesFlowAndLogOffClosesIt) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  LogInHost(host);
  LogInUser(alice, "alice", true);
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  OpenInstance(host);

  // The ready message names the stored item id, not the instance id, and carries the host's
  // options unchanged.
  TRecvResult ready = alice.ReceiveUntil(kBexTransports, kTrInstanceReady);
  ASSERT_TRUE(ready.Ok());
  EXPECT_EQ(ready.Fields().U32(1), kItemId);
  EXPECT_EQ(ready.Fields().Text(2), "OPTS");

  // The contact list: a batch with the new contact.
  ASSERT_TRUE(host.Send(kTp, 0x0005, TWtldBuilder().U32(1, kInstance).Bytes(2, ContactList("bob@net", "Bob")).U8(3, 1)));
  // The batch opens with kClBatchBegin. Up to six item-changed messages are then read until one
  // mentions bob@net, and the batch must end with kClBatchEnd.
  ASSERT_TRUE(alice.ReceiveUntil(kBexContactList, kClBatchBegin).Ok());
  TRecvResult changed = alice.ReceiveUntil(kBexContactList, kClItemChanged);
  ASSERT_TRUE(changed.Ok());
  bool saw_contact = changed->data.find("bob@net") != std::string::npos;
  for (int i = 0; i < 5 && !saw_contact; ++i) {
    TRecvResult next = alice.ReceiveUntil(kBexContactList, kClItemChanged);
    ASSERT_TRUE(next.Ok());
    saw_contact = next->data.find("bob@net") != std::string::npos;
  }
  EXPECT_TRUE(saw_contact);
  ASSERT_TRUE(alice.ReceiveUntil(kBexContactList, kClBatchEnd).Ok());

  // The contact comes online; client type 0 reaches the client as 1.
  ASSERT_TRUE(host.Send(kTp, 0x000F, TWtldBuilder().U32(1, kInstance).Text(2, "bob@net").U32(3, 0).U16(7, 0)));
  // Field 0x1001 tags the event with the item it came through.
  TRecvResult online = alice.ReceiveUntil(kBexPresence, kPresContactOnline);
  ASSERT_TRUE(online.Ok());
  EXPECT_EQ(online.Fields().Text(1), "bob@net");
  EXPECT_EQ(online.Fields().U16(7), std::optional<uint16_t>(1));
  EXPECT_EQ(online.Fields().U32(0x1001), kItemId);

  // A message with id 0 is dropped; the next one arrives.
  for (uint32_t id : {0u, 9u}) {
    // Id 0 is sent first, so a first delivered message carrying id 9 shows the id-0 one was
    // dropped rather than delayed.
    ASSERT_TRUE(host.Send(kTp, 0x0010, TWtldBuilder().U32(1, kInstance).Text(2, "bob@net").U32(3, id).Text(4, "hello")));
  }
  TRecvResult msg = alice.ReceiveUntil(kBexMessages, kMsgDeliver);
  ASSERT_TRUE(msg.Ok());
  EXPECT_EQ(msg.Fields().U32(2), std::optional<uint32_t>(9));
  EXPECT_EQ(msg.Fields().Text(4), "hello");
  EXPECT_EQ(msg.Fields().U32(0x1001), kItemId);

  // And the other way.
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend,
                         TWtldBuilder().Text(1, "bob@net").U32(2, 5).U32(3, 1).Bytes(4, "hi").U32(0x1001, kItemId)));
  // The client's fields 1 to 4 reach the host as instance, contact, message id and text. The item
  // id in 0x1001 is replaced by the instance id.
  TRecvResult out = host.ReceiveUntil(kTp, 0x0010);
  ASSERT_TRUE(out.Ok());
  EXPECT_EQ(out.Fields().U32(1), kInstance);
  EXPECT_EQ(out.Fields().Text(2), "bob@net");
  EXPECT_EQ(out.Fields().U32(3), std::optional<uint32_t>(5));
  EXPECT_EQ(out.Fields().Text(4), "hi");

  // Settings go to the instance with the client's request id, and back.
  ASSERT_TRUE(alice.Send(kBexTransports, kTrSettings, TWtldBuilder().U32(1, kItemId).Text(3, "x"), 77));
  // The host sees the client's request id 77 and the item's stored account "me@net" in field 2.
  TRecvResult settings = host.ReceiveUntil(kTp, 0x0001);
  ASSERT_TRUE(settings.Ok());
  EXPECT_EQ(settings->request_id, 77u);
  EXPECT_EQ(settings.Fields().Text(2), "me@net");
  // The host answers with the same id 77, which the server hands back to alice on
  // kTrSettingsResult.
  ASSERT_TRUE(host.Send(kTp, 0x0002, TWtldBuilder().U32(1, kInstance).U16(2, 0), 77));
  TRecvResult result = alice.ReceiveUntil(kBexTransports, kTrSettingsResult);
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(result->request_id, 77u);
  EXPECT_EQ(result.Fields().U16(2), std::optional<uint16_t>(0));

  // A state report reaches the client as the manage result.
  ASSERT_TRUE(host.Send(kTp, 0x0004, TWtldBuilder().U32(1, kInstance).U16(2, 2)));
  TRecvResult state = alice.ReceiveUntil(kBexTransports, kTrManageResult);
  ASSERT_TRUE(state.Ok());
  EXPECT_EQ(state.Fields().U16(2), std::optional<uint16_t>(2));

  // Log-off closes the instance.
  alice.Close();
  // Closing alice's connection must make the server send 0x0006 for her instance.
  TRecvResult close = host.ReceiveUntil(kExt, 0x0006);
  ASSERT_TRUE(close.Ok());
  EXPECT_EQ(close.Fields().U32(1), kInstance);
}

TEST_F(Transports, ActivatingLateShowsTheTransportContactsOnlineThenAsTheLiveUpdateDid) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  LogInHost(host);
  LogInUser(alice, "alice", true);  // opens the instance; presence not activated yet
  OpenInstance(host);
  // Presence is not active yet, so these events are only stored. Sync then makes sure all of them
  // are handled before alice activates.
  ASSERT_TRUE(host.Send(kTp, 0x0005, TWtldBuilder().U32(1, kInstance)
                                         .Bytes(2, ContactList({{"bob@net", "Bob"}, {"carol@net", "Carol"}}))
                                         .U8(3, 1)));
  const std::string bob_online = TWtldBuilder()
                                     .U32(1, kInstance).Text(2, "bob@net").U32(3, 2).Text(4, "away")
                                     .U32(5, 3).Text(6, "pic").U16(7, 2).Text(8, "BobClient")
                                     .Text(10, "10.1.2.3").Text(11, "t1").Text(12, "t2")
                                     .Bytes(15, std::string(16, 'a')).U8(16, 1).Bytes(17, "TD")
                                     .Data();
  ASSERT_TRUE(host.Send(kTp, 0x000F, bob_online));
  // Carol came and went: nothing of her is kept.
  ASSERT_TRUE(host.Send(kTp, 0x000F, TWtldBuilder().U32(1, kInstance).Text(2, "carol@net").U32(3, 0)));
  ASSERT_TRUE(host.Send(kTp, 0x000F, TWtldBuilder().U32(1, kInstance).Text(2, "carol@net").U32(3, kStatusOffline)));
  Sync(host);

  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  std::vector<TTestBex> online;
  bool ready = false;
  // After activation, up to 50 frames are read until instance-ready. Any contact-offline frame
  // fails, so carol's online-then-offline pair must leave no trace. Exactly one online message,
  // bob's, must be replayed.
  for (int i = 0; i < 50 && !ready; ++i) {
    TRecvResult r = alice.Receive();
    ASSERT_TRUE(r.Ok());
    ASSERT_FALSE(r->Is(kBexPresence, kPresContactOffline));
    if (r->Is(kBexPresence, kPresContactOnline)) online.push_back(r.bex);
    ready = r->Is(kBexTransports, kTrInstanceReady);
  }
  ASSERT_TRUE(ready);
  ASSERT_EQ(online.size(), 1u);
  const TWtldList late = TWtldList::Parse(online[0].data);
  EXPECT_EQ(late.Text(1), "bob@net");
  EXPECT_EQ(late.U32(0x1001), kItemId);

  // The same event now, live: the client sees the very same message.
  ASSERT_TRUE(host.Send(kTp, 0x000F, bob_online));
  TRecvResult live = alice.ReceiveUntil(kBexPresence, kPresContactOnline);
  ASSERT_TRUE(live.Ok());
  EXPECT_EQ(live->data, online[0].data);
}

// Requests naming the transport item reach its instance: the fields after
// the instance id, and the client's request id where the request has one.
TEST_F(Transports, ClientRequestsReachTheInstance) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenInstance(host, alice, {6, 10}));  // avatars, transport requests

  struct TCase {
    const char* what;
    uint16_t type, subtype;
    std::string data;
    uint16_t to;                 // the transport family's request
    uint32_t request_id;         // the one it carries
    uint32_t field;              // a field it must carry ...
    std::string value;           // ... with this value
  };
  const TCase cases[] = {
      {"details", kBexDetails, kDetRequest, TWtldBuilder().Text(1, "bob@net").U32(0x1001, kItemId).Data(), 0x0013, 31,
       2, "bob@net"},
      {"search by account", kBexDetails, kDetSearch, TWtldBuilder().Text(1, "bob@net").U32(0x1001, kItemId).Data(),
       0x001C, 32, 2, "bob@net"},
      {"search by nick", kBexDetails, kDetSearch,
       TWtldBuilder().Text(3, "Bo").U16(6, 49).U32(0x1001, kItemId).Data(), 0x001C, 33, 7, WordToBytes(49)},
      {"update details", kBexDetails, kDetUpdate,
       TWtldBuilder().Text(1, "me@net").Text(2, "Nicky").U32(0x1001, kItemId).Data(), 0x0015, 34, 4, "Nicky"},
      {"remove avatar", kBexAvatars, kAvSet, TWtldBuilder().Bytes(1, "").U32(0x1001, kItemId).Data(), 0x0017, 35, 2,
       ""},
      {"own presence", kBexPresence, kPresInfoRequest, TWtldBuilder().U32(0x1001, kItemId).Data(), 0x001A, 36, 1,
       DWordToBytes(kInstance)},
      {"auth request", kBexContactList, kClAuthRequest,
       TWtldBuilder().Text(1, "bob@net").Text(2, "let me").U32(0x1001, kItemId).Data(), 0x000C, 0, 3, "let me"},
      {"auth reply", kBexContactList, kClAuthReply,
       TWtldBuilder().Text(1, "carol@net").U16(2, 2).U32(0x1001, kItemId).Data(), 0x000D, 0, 3, WordToBytes(2)},
      {"auth revoke", kBexContactList, kClAuthRevoke,
       TWtldBuilder().Text(1, "dave@net").Text(2, "bye").U32(0x1001, kItemId).Data(), 0x000E, 0, 2, "dave@net"},
      {"transport request", kBexPresence, kPresTransportRequest, TWtldBuilder().U32(0x1001, kItemId).Data(), 0x001F,
       40, 1, DWordToBytes(kInstance)},
  };
  for (const TCase& c : cases) {
    // Request ids follow the array index: 31 for the first case, up to 40 for the tenth. The three
    // auth cases expect 0 at the host, so their client id is not passed on, while the others
    // expect it.
    ASSERT_TRUE(alice.Send(c.type, c.subtype, c.data, static_cast<uint32_t>(31 + (&c - cases)))) << c.what;
    TRecvResult got = host.ReceiveUntil(kTp, c.to);
    ASSERT_TRUE(got.Ok()) << c.what;
    EXPECT_EQ(got->request_id, c.request_id) << c.what;
    EXPECT_EQ(got.Fields().U32(1), std::optional<uint32_t>(kInstance)) << c.what;
    // Get compares raw field bytes: the search-by-nick case expects the u16 49 from the client's
    // field 6 in field 7, and the own-presence case expects the instance id in field 1.
    EXPECT_EQ(got.Fields().Get(c.field), std::optional<std::string>(c.value)) << c.what;
  }
}

// Events reach the owner's client as the messages of its own families, with
// the transport's request id and the item.
TEST_F(Transports, InstanceEventsReachTheOwner) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenInstance(host, alice, {10}));  // mail notices

  const uint64_t date = 1700000000;
  struct TCase {
    const char* what;
    uint16_t event;
    TWtldBuilder fields;  // after the instance id
    uint16_t type, subtype;
    std::vector<std::pair<uint32_t, std::optional<std::string>>> expect;  // nullopt: must be absent
  };
  const std::optional<std::string> none;
  const std::string empty;
  // A missing result field gets a default per event: 1 for details and for update, 3 for avatars.
  // In search replies the host's flags 10 and 9 come out one lower, as 9 and 8, and its u32 11 and
  // 12 as 10 and 11, with a 0 in 12 leaving field 11 out. A failed search also gets field 9.
  const TCase cases[] = {
      {"details found", 0x0014, TWtldBuilder().U16(2, 0).Text(3, "bob@net").Text(4, "Bobby"), kBexDetails, kDetReply,
       {{1, WordToBytes(0)}}},
      {"details failed", 0x0014, TWtldBuilder().U16(2, 2).Text(3, "bob@net"), kBexDetails, kDetReply,
       {{1, WordToBytes(2)}, {2, std::string("bob@net")}}},
      {"details result missing", 0x0014, TWtldBuilder().Text(3, "bob@net"), kBexDetails, kDetReply,
       {{1, WordToBytes(1)}}},
      {"search hit, last", 0x001D,
       TWtldBuilder().U16(2, 0).Text(3, "bob@net").Text(4, "Bob").Text(5, "B").Text(6, "Ob").U8(7, 1).U8(8, 30)
           .Flag(10).U32(11, 4).U32(12, 9),
       kBexDetails, kDetSearchReply,
       {{1, WordToBytes(0)}, {2, std::string("bob@net")}, {5, std::string("Ob")}, {6, ByteToBytes(1)},
        {7, ByteToBytes(30)}, {8, none}, {9, empty}, {10, DWordToBytes(4)}, {11, DWordToBytes(9)}}},
      {"search hit, more to come", 0x001D, TWtldBuilder().U16(2, 0).Text(3, "bob@net").Flag(9).U32(12, 0),
       kBexDetails, kDetSearchReply, {{1, WordToBytes(0)}, {8, empty}, {9, none}, {11, none}}},
      {"search failed", 0x001D, TWtldBuilder().U16(2, 4), kBexDetails, kDetSearchReply,
       {{1, WordToBytes(4)}, {2, none}, {9, empty}}},
      {"update reply", 0x0016, TWtldBuilder().U16(2, 0), kBexDetails, kDetUpdateReply, {{1, WordToBytes(0)}}},
      {"update reply without result", 0x0016, TWtldBuilder(), kBexDetails, kDetUpdateReply, {{1, WordToBytes(1)}}},
      {"avatar reply", 0x0018, TWtldBuilder().U16(2, 0), kBexAvatars, kAvSetReply, {{1, WordToBytes(0)}}},
      {"avatar reply without result", 0x0018, TWtldBuilder(), kBexAvatars, kAvSetReply, {{1, WordToBytes(3)}}},
      {"own presence", 0x001B, TWtldBuilder().U64(3, date).Text(5, "10.0.0.9"), kBexPresence, kPresOwnInfo,
       {{1, std::string("me@net")}, {0x0064, none}}},
      {"mail notice", 0x001E,
       TWtldBuilder().U32(2, 3).U8(3, 1).Text(4, "a").Text(5, "b").Text(6, "c").Text(7, "d").Text(8, "e").Text(9, "f"),
       kBexPresence, kPresMailNotice,
       {{1, DWordToBytes(3)}, {2, ByteToBytes(1)}, {3, std::string("a")}, {8, std::string("f")}}},
      {"text notice", 0x0020, TWtldBuilder().Text(2, "note"), kBexPresence, kPresTextNotice,
       {{1, std::string("note")}}},
      {"auth request, offline", 0x000C, TWtldBuilder().Text(2, "bob@net").Text(3, "hi").U8(4, 1).U64(5, date),
       kBexContactList, kClAuthRequest,
       {{1, std::string("bob@net")}, {2, std::string("hi")}, {3, empty}, {4, QWordToBytes(date)}}},
      {"auth reply", 0x000D, TWtldBuilder().Text(2, "bob@net").U16(3, 1), kBexContactList, kClAuthReply,
       {{1, std::string("bob@net")}, {2, WordToBytes(1)}, {3, none}}},
      {"auth revoke, dated but not offline", 0x000E, TWtldBuilder().Text(2, "bob@net").Text(3, "no").U64(5, date),
       kBexContactList, kClAuthRevoke, {{2, std::string("no")}, {3, none}, {4, none}}},
  };
  // The host's request ids run from 61 for the first case upward, and each must reach alice
  // unchanged.
  uint32_t request_id = 60;
  for (const TCase& c : cases) {
    ++request_id;
    TWtldBuilder b;
    b.U32(1, kInstance);
    ASSERT_TRUE(host.Send(kTp, c.event, b.Data() + c.fields.Data(), request_id)) << c.what;
    // Receive rather than ReceiveUntil: the very next frame alice gets must be the translated
    // event, so no other frame may come before it.
    TRecvResult got = alice.Receive();
    ASSERT_TRUE(got.Ok()) << c.what;
    ASSERT_TRUE(got->Is(c.type, c.subtype)) << c.what << ": " << got->type << "/" << got->subtype;
    EXPECT_EQ(got->request_id, request_id) << c.what;
    const TWtldList f = got.Fields();
    EXPECT_EQ(f.U32(0x1001), std::optional<uint32_t>(kItemId)) << c.what;
    for (const auto& [n, value] : c.expect) EXPECT_EQ(f.Get(n), value) << c.what << ", field " << n;
  }
}

TEST_F(Transports, MailNoticesNeedTheCapability) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenInstance(host, alice));  // no capability 10
  // Without capability 10 the mail notice must be dropped. The text notice sent after it must
  // therefore be the next frame alice receives.
  ASSERT_TRUE(host.Send(kTp, 0x001E, TWtldBuilder().U32(1, kInstance).U32(2, 1).U8(3, 0)));
  ASSERT_TRUE(host.Send(kTp, 0x0020, TWtldBuilder().U32(1, kInstance).Text(2, "marker")));
  TRecvResult next = alice.Receive();
  ASSERT_TRUE(next.Ok());
  EXPECT_TRUE(next->Is(kBexPresence, kPresTextNotice));
}

// A plugin host beside the transport sees the transport's messages both
// ways, with the owner and the transport's identifier.
TEST_F(Transports, PluginsSeeTransportMessagesBothWays) {
  // The P directory and relay_P.port must exist before Start, so the server also launches this
  // plugin host.
  const fs::path dir = fs::path(server_.Path("TarvoExt")) / "P";
  fs::create_directories(dir);
  std::ofstream(dir / "P.so") << "not a library";
  const uint16_t plugin_port = TestServer::FreePort();
  std::ofstream(server_.Path("relay_P.port")) << plugin_port;
  ASSERT_TRUE(server_.Start()) << server_.Output();

  TTestClient plugin, host, alice;
  ASSERT_TRUE(server_.WaitListening(plugin_port));
  ASSERT_TRUE(plugin.Connect(plugin_port));
  // Logs in with kind 2, unlike the transport host's 1, and its own 16-byte identifier. The 0x0003
  // declaration sets flag 16, and Sync ensures it is handled before any transport traffic.
  ASSERT_TRUE(plugin.Request(kExt, 0x0001, TWtldBuilder().U16(1, 2).Bytes(2, std::string(16, 'p')), 0x0002).Ok());
  ASSERT_TRUE(plugin.Send(kExt, 0x0003, TWtldBuilder().Text(1, "Watcher").Text(2, "").Text(3, "").Text(4, "").U8(16, 1)));
  Sync(plugin);
  ASSERT_NO_FATAL_FAILURE(StartWithOpenInstance(host, alice));
  ASSERT_TRUE(host.Send(kTp, 0x0005, TWtldBuilder().U32(1, kInstance).Bytes(2, ContactList("bob@net", "Bob")).U8(3, 1)));
  ASSERT_TRUE(host.Send(kTp, 0x000F, TWtldBuilder().U32(1, kInstance).Text(2, "bob@net").U32(3, 0)));
  ASSERT_TRUE(alice.ReceiveUntil(kBexPresence, kPresContactOnline).Ok());

  struct TCase {
    const char* what;
    bool incoming;  // from the transport contact
    const char* contact;
    bool ack;
    bool offline;  // not in the list or not online
  };
  // Ack and offline are opposite in every case: bob is in the list and online, zed is neither.
  const TCase cases[] = {
      {"to an online contact", false, "bob@net", true, false},
      {"to a stranger", false, "zed@net", false, true},
      {"from an online contact", true, "bob@net", true, false},
      {"from a stranger", true, "zed@net", false, true},
  };
  // Message ids run 21 to 24. The plugin sees the field 3 value, which is 1 in every case.
  uint32_t msg_id = 20;
  for (const TCase& c : cases) {
    ++msg_id;
    // An incoming ack is a u8 field 5 from the host, while an outgoing ack is a bare flag 5 from
    // the client. The plugin must see field 5 present for both.
    if (c.incoming) {
      TWtldBuilder b;
      b.U32(1, kInstance).Text(2, c.contact).U32(3, msg_id).Text(4, c.what);
      if (c.ack) b.U8(5, 1);
      ASSERT_TRUE(host.Send(kTp, 0x0010, b.Data())) << c.what;
    } else {
      TWtldBuilder b;
      b.Text(1, c.contact).U32(2, msg_id).U32(3, 1).Bytes(4, c.what).U32(0x1001, kItemId);
      if (c.ack) b.Flag(5);
      ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, b.Data())) << c.what;
    }
    TRecvResult seen = plugin.ReceiveUntil(kBexExtPlugin, 0x0001);
    ASSERT_TRUE(seen.Ok()) << c.what;
    const TWtldList f = seen.Fields();
    // Sender and receiver swap with direction: for an outgoing message the owner's transport
    // account "me@net" is field 1, for an incoming one field 2. Field 11 names the owning user,
    // alice.
    EXPECT_EQ(f.Text(1), c.incoming ? c.contact : "me@net") << c.what;
    EXPECT_EQ(f.Text(2), c.incoming ? "me@net" : c.contact) << c.what;
    EXPECT_EQ(f.U32(3), std::optional<uint32_t>(1)) << c.what;
    EXPECT_EQ(f.Text(4), c.what);
    EXPECT_EQ(f.Has(5), c.ack) << c.what;
    EXPECT_EQ(f.Has(10), c.offline) << c.what;
    EXPECT_EQ(f.Text(11), "alice") << c.what;
    EXPECT_EQ(f.Get(12), std::optional<std::string>(kUuid)) << c.what;
  }
}

TEST_F(Transports, EventsForUnknownInstancesAndMalformedOnesAreDropped) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenInstance(host, alice));
  // None of these reaches alice: unknown instance, no text, no account.
  ASSERT_TRUE(host.Send(kTp, 0x0010, TWtldBuilder().U32(1, 99).Text(2, "bob@net").U32(3, 1).Text(4, "lost")));
  ASSERT_TRUE(host.Send(kTp, 0x0010, TWtldBuilder().U32(1, kInstance).Text(2, "bob@net").U32(3, 2)));
  ASSERT_TRUE(host.Send(kTp, 0x000C, TWtldBuilder().U32(1, kInstance).Text(2, " ").Text(3, "why")));
  // The marker is sent last, so if it is the first frame alice gets, none of the three reached
  // her.
  ASSERT_TRUE(host.Send(kTp, 0x0020, TWtldBuilder().U32(1, kInstance).Text(2, "marker")));
  TRecvResult marker = alice.Receive();
  ASSERT_TRUE(marker.Ok());
  EXPECT_TRUE(marker->Is(kBexPresence, kPresTextNotice));
  EXPECT_EQ(marker.Fields().Text(1), "marker");

  // A subtype the family does not have closes the extension connection.
  ASSERT_TRUE(host.Send(kTp, 0x0003, TWtldBuilder().U32(1, kInstance)));
  EXPECT_TRUE(host.ExpectClosed().closed);
  // Alice stays, and her item finds no instance any more.
  TReply r = alice.Request(kBexTransports, kTrSettings, TWtldBuilder().U32(1, kItemId), kTrSettingsResult);
  // Result code 2 is the same code as for an item that never had an instance in the next test.
  ASSERT_TRUE(r.expected);
  EXPECT_EQ(r.fields.U16(2), std::optional<uint16_t>(2));
}

TEST_F(Transports, RequestsWithoutAnOpenInstance) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  struct TCase {
    const char* what;
    bool transports;   // the client announced capability 8
    uint32_t item;     // named in the settings request
    uint16_t code;     // the settings result
  };
  // Each case logs alice in afresh and closes her again, so results do not carry over between
  // cases. No host ever logs in during this test.
  const TCase cases[] = {
      {"never opened (no transport connected)", true, kItemId, 2},
      {"transports not started", false, kItemId, 3},
      {"not a transport item", true, 12345, 1},
  };
  for (const TCase& c : cases) {
    TTestClient alice;
    LogInUser(alice, "alice", c.transports);
    TReply r = alice.Request(kBexTransports, kTrSettings, TWtldBuilder().U32(1, c.item), kTrSettingsResult);
    ASSERT_TRUE(r.expected) << c.what;
    EXPECT_EQ(r.fields.U32(1), c.item) << c.what;
    EXPECT_EQ(r.fields.U16(2), c.code) << c.what;
    alice.Close();
  }
  // A message to a transport contact without an instance: reason 10.
  TTestClient alice;
  LogInUser(alice, "alice", true);
  // Sending to a transport contact with no instance ends the session with a BYE of reason 10.
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend,
                         TWtldBuilder().Text(1, "bob@net").U32(2, 5).U32(3, 1).Bytes(4, "hi").U32(0x1001, kItemId)));
  TCloseResult closed = alice.ExpectClosed();
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, 10);
}

TEST_F(Transports, AFailedOpenIsForgottenAndTheNextReplyGoesToTheNextOwner) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice, bob;
  LogInHost(host);
  // Alice logs in first, and the host must see her open request before bob logs in, so the two
  // 0x0004 requests arrive in a known order.
  for (TTestClient* c : {&alice, &bob}) {
    LogInUser(*c, c == &alice ? "alice" : "bob", true);
    ASSERT_TRUE(c->Send(kBexPresence, kPresActivate));
    ASSERT_TRUE(host.ReceiveUntil(kExt, 0x0004).Ok());
  }
  // The first answer fails (result 1, no instance) and the second succeeds with instance 50.
  // Answers are matched to requests in order, so the failure is alice's and instance 50 is bob's.
  ASSERT_TRUE(host.Send(kExt, 0x0005, TWtldBuilder().U16(1, 1)));
  ASSERT_TRUE(host.Send(kExt, 0x0005, TWtldBuilder().U16(1, 0).U32(2, 50)));
  TRecvResult ready = bob.ReceiveUntil(kBexTransports, kTrInstanceReady);
  ASSERT_TRUE(ready.Ok());
  EXPECT_EQ(ready.Fields().U32(1), kItemId);
  EXPECT_FALSE(ready.Fields().Has(2));  // no option list
  // Alice got nothing before her answer: her item has no open instance.
  TReply r = alice.Request(kBexTransports, kTrSettings, TWtldBuilder().U32(1, kItemId), kTrSettingsResult);
  ASSERT_TRUE(r.expected);
  EXPECT_EQ(r.fields.U16(2), std::optional<uint16_t>(2));
}

TEST_F(Transports, AddedItemsOpenTheirInstanceAndDeletedOnesCloseIt) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenInstance(host, alice));

  const std::string props = MakeStld(kPropTransportType, kUuid) + MakeStld(kPropTransportAccount, "second@net") +
                            MakeStld(kPropTransportName, "Second");
  // Adding a transport item makes the server ask the host to open it. The host answers with
  // instance 60, and the add reply must report result 0 with the new item id in field 2.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAddItem,
                         TWtldBuilder().U16(1, kItemTransport).U32(2, 0).Bytes(3, props)));
  TRecvResult open = host.ReceiveUntil(kExt, 0x0004);
  ASSERT_TRUE(open.Ok());
  ASSERT_TRUE(host.Send(kExt, 0x0005, TWtldBuilder().U16(1, 0).U32(2, 60)));
  TRecvResult added = alice.ReceiveUntil(kBexContactList, kClAddReply);
  ASSERT_TRUE(added.Ok());
  ASSERT_EQ(added.Fields().U16(1), std::optional<uint16_t>(0));
  const uint32_t item = added.Fields().U32(2).value_or(0);
  TRecvResult ready = alice.ReceiveUntil(kBexTransports, kTrInstanceReady);
  ASSERT_TRUE(ready.Ok());
  EXPECT_EQ(ready.Fields().U32(1), item);

  // A contact added to the new item is asked of its instance.
  const std::string contact = MakeStld(kPropAccount, "dave@net") + MakeStld(kPropContactName, "Dave") +
                              MakeStld(kPropPrivacy, std::string(1, '\0')) + MakeStld(kPropNotAuthorised, "") +
                              MakeStld(kPropTransportId, DWordToBytes(item));
  // A contact whose kPropTransportId names the new item must be passed to instance 60 as 0x0008
  // with its account, and the add must still succeed.
  ASSERT_TRUE(alice.Send(kBexContactList, kClAddItem, TWtldBuilder().U16(1, kItemContact).U32(2, 0).Bytes(3, contact)));
  TRecvResult asked = host.ReceiveUntil(kTp, 0x0008);
  ASSERT_TRUE(asked.Ok());
  EXPECT_EQ(asked.Fields().U32(1), std::optional<uint32_t>(60));
  EXPECT_EQ(asked.Fields().Text(2), "dave@net");
  EXPECT_EQ(alice.ReceiveUntil(kBexContactList, kClAddReply).Fields().U16(1), std::optional<uint16_t>(0));

  // Deleting the transport item must make the server close its instance 60 with 0x0006.
  ASSERT_TRUE(alice.Send(kBexContactList, kClDeleteItem, TWtldBuilder().U32(1, item)));
  TRecvResult close = host.ReceiveUntil(kExt, 0x0006);
  ASSERT_TRUE(close.Ok());
  EXPECT_EQ(close.Fields().U32(1), std::optional<uint32_t>(60));
}

TEST_F(Transports, ManageGoesToTheInstanceOnlyWithASupportedStatus) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenInstance(host, alice));
  // Status 0 and the declared status 2 are forwarded; 5 is not supported.
  for (uint32_t status : {0u, 2u}) {
    ASSERT_TRUE(alice.Send(kBexTransports, kTrManage, TWtldBuilder().U32(1, kItemId).U16(2, 1).U32(3, status)));
    TRecvResult manage = host.ReceiveUntil(kTp, 0x0003);
    ASSERT_TRUE(manage.Ok()) << status;
    EXPECT_EQ(manage.Fields().U32(1), std::optional<uint32_t>(kInstance));
    EXPECT_EQ(manage.Fields().U32(3), std::optional<uint32_t>(status));
  }
  // Status 5 is not accepted: instead of forwarding it, the server ends alice's session with a BYE
  // of reason 10.
  ASSERT_TRUE(alice.Send(kBexTransports, kTrManage, TWtldBuilder().U32(1, kItemId).U16(2, 1).U32(3, 5)));
  TCloseResult closed = alice.ExpectClosed();
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, 10);
}

TEST_F(Transports, TheTransportListHonoursTheLimit) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  LogInHost(host);
  LogInUser(alice, "alice", true);
  // The list request expects 5 in field 1. Field 2 must hold at least 24 bytes: a u32 count of 1,
  // the 16-byte kUuid at offset 4, and somewhere the declared "Test network" text.
  TReply r = alice.Request(kBexTransports, kTrListRequest, {}, kTrList);
  ASSERT_TRUE(r.expected);
  EXPECT_EQ(r.fields.U32(1), std::optional<uint32_t>(5));
  const std::string list = r.fields.Get(2).value_or("");
  ASSERT_GE(list.size(), 24u);
  EXPECT_EQ(LoadU32BE(list.data()), 1u);
  EXPECT_EQ(list.substr(4, 16), kUuid);
  EXPECT_NE(list.find("Test network"), std::string::npos);
}

}  // namespace
}  // namespace korvel
