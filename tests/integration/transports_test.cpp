// Transports in the real server: a stand-in host (tests' ext_relay) logs in
// as a transport, and the test plays both the host and the users' clients.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "secret12";
constexpr uint16_t kExt = kBexExtCommon;
constexpr uint16_t kTp = kBexExtTransport;
constexpr uint32_t kItemId = 7;
constexpr uint32_t kInstance = 42;
const std::string kUuid(16, 'x');

std::string TransportParams() {
  TWtldBuilder b;
  b.Text(1, "Net").Text(16, "Test network").Text(17, "net").Text(18, "Net").U32(20, 0);
  b.Bytes(21, DWordToBytes(2) + std::string(36, '\0'));
  for (uint32_t caps_a : {23u, 24u, 25u, 26u}) b.U8(caps_a, 1);  // add, change, delete contacts; privacy 1
  return b.Data();
}

// A stored list holding one transport item of the test transport.
std::string ListWithTransport() {
  const std::string props = MakeStld(kPropTransportType, kUuid) + MakeStld(kPropTransportAccount, "me@net") +
                            MakeStld(kPropTransportName, "Net");
  return DWordToBytes(1) + WordToBytes(kItemTransport) + DWordToBytes(kItemId) + DWordToBytes(0) +
         DWordToBytes(static_cast<uint32_t>(props.size())) + props;
}

std::string ContactList(std::string_view account, std::string_view nick) {
  const std::string block = MakeStld(1, account) + MakeStld(2, nick);
  return WordToBytes(1) + DWordToBytes(static_cast<uint32_t>(block.size())) + block;
}

class Transports : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    server_.Set("BindAddress", "127.0.0.1");
    const std::string host = server_.Path("KrvExt32");
    fs::copy_file(KORVEL_EXT_RELAY, host, fs::copy_options::overwrite_existing);
    chmod(host.c_str(), 0755);
    const fs::path dir = fs::path(server_.Path("TarvoExt")) / "T";
    fs::create_directories(dir);
    std::ofstream(dir / "T.so") << "not a library";
    relay_port_ = TestServer::FreePort();
    std::ofstream(server_.Path("relay_T.port")) << relay_port_;

    TPreparedBase prepared(server_);
    ASSERT_TRUE(prepared.Bound());
    for (const char* name : {"alice", "bob"}) ASSERT_TRUE(prepared.AddAccount(name, kPassword));
    for (const char* name : {"alice", "bob"}) {
      TTarvoUserCL cl;
      cl.AccountName = TWideStr::FromUtf8(name);
      cl.CLData = TWideStr::FromBytes(ListWithTransport());
      ASSERT_EQ(prepared.Base().UpdateContactList(name, cl), 0);
    }
  }

  // The host logs in as the transport and declares its parameters.
  void LogInHost(TTestClient& host) {
    ASSERT_TRUE(server_.WaitListening(relay_port_));
    ASSERT_TRUE(host.Connect(relay_port_));
    ASSERT_TRUE(host.Request(kExt, 0x0001, TWtldBuilder().U16(1, 1).Bytes(2, kUuid), 0x0002).Ok());
    ASSERT_TRUE(host.Send(kExt, 0x0003, TransportParams()));
    ASSERT_TRUE(host.Ping(5));
    TRecvResult pong = host.Receive();
    ASSERT_TRUE(pong.Ok() && pong->subtype == kCommonPong);
  }

  // Logs a user in and sets its client information with these capabilities.
  void LogInUser(TTestClient& c, const std::string& name, bool transports) {
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.HelloAndLogin(name, kPassword).Ok()) << name;
    std::string caps = WordToBytes(1);
    if (transports) caps += WordToBytes(8);
    TReply own = c.Request(kBexPresence, kPresSetClientInfo,
                           TWtldBuilder().Bytes(1, caps).U16(2, 1).Text(3, "tester").Bytes(4, std::string(8, '\1')),
                           kPresOwnInfo);
    ASSERT_TRUE(own.expected) << name;
  }

  // The instance for alice's item: opened by the host's answer.
  void OpenInstance(TTestClient& host) {
    TRecvResult open = host.ReceiveUntil(kExt, 0x0004);
    ASSERT_TRUE(open.Ok());
    EXPECT_EQ(open.Fields().Text(2), "tester");
    EXPECT_EQ(open.Fields().U64(3), 0x0101010101010101u);
    ASSERT_TRUE(host.Send(kExt, 0x0005, TWtldBuilder().U16(1, 0).U32(2, kInstance).Bytes(3, "OPTS")));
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

  TRecvResult ready = alice.ReceiveUntil(kBexTransports, kTrInstanceReady);
  ASSERT_TRUE(ready.Ok());
  EXPECT_EQ(ready.Fields().U32(1), kItemId);
  EXPECT_EQ(ready.Fields().Text(2), "OPTS");

  // The contact list: a batch with the new contact.
  ASSERT_TRUE(host.Send(kTp, 0x0005, TWtldBuilder().U32(1, kInstance).Bytes(2, ContactList("bob@net", "Bob")).U8(3, 1)));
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
  TRecvResult online = alice.ReceiveUntil(kBexPresence, kPresContactOnline);
  ASSERT_TRUE(online.Ok());
  EXPECT_EQ(online.Fields().Text(1), "bob@net");
  EXPECT_EQ(online.Fields().U16(7), std::optional<uint16_t>(1));
  EXPECT_EQ(online.Fields().U32(0x1001), kItemId);

  // A message with id 0 is dropped; the next one arrives.
  for (uint32_t id : {0u, 9u}) {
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
  TRecvResult out = host.ReceiveUntil(kTp, 0x0010);
  ASSERT_TRUE(out.Ok());
  EXPECT_EQ(out.Fields().U32(1), kInstance);
  EXPECT_EQ(out.Fields().Text(2), "bob@net");
  EXPECT_EQ(out.Fields().U32(3), std::optional<uint32_t>(5));
  EXPECT_EQ(out.Fields().Text(4), "hi");

  // Settings go to the instance with the client's request id, and back.
  ASSERT_TRUE(alice.Send(kBexTransports, kTrSettings, TWtldBuilder().U32(1, kItemId).Text(3, "x"), 77));
  TRecvResult settings = host.ReceiveUntil(kTp, 0x0001);
  ASSERT_TRUE(settings.Ok());
  EXPECT_EQ(settings->request_id, 77u);
  EXPECT_EQ(settings.Fields().Text(2), "me@net");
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
  TRecvResult close = host.ReceiveUntil(kExt, 0x0006);
  ASSERT_TRUE(close.Ok());
  EXPECT_EQ(close.Fields().U32(1), kInstance);
}

TEST_F(Transports, EventsForUnknownInstancesAndMalformedOnesAreDropped) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  LogInHost(host);
  LogInUser(alice, "alice", true);
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  OpenInstance(host);
  ASSERT_TRUE(alice.ReceiveUntil(kBexTransports, kTrInstanceReady).Ok());
  // None of these reaches alice: unknown instance, no text, no account.
  ASSERT_TRUE(host.Send(kTp, 0x0010, TWtldBuilder().U32(1, 99).Text(2, "bob@net").U32(3, 1).Text(4, "lost")));
  ASSERT_TRUE(host.Send(kTp, 0x0010, TWtldBuilder().U32(1, kInstance).Text(2, "bob@net").U32(3, 2)));
  ASSERT_TRUE(host.Send(kTp, 0x000C, TWtldBuilder().U32(1, kInstance).Text(2, " ").Text(3, "why")));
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
  for (TTestClient* c : {&alice, &bob}) {
    LogInUser(*c, c == &alice ? "alice" : "bob", true);
    ASSERT_TRUE(c->Send(kBexPresence, kPresActivate));
    ASSERT_TRUE(host.ReceiveUntil(kExt, 0x0004).Ok());
  }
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
  LogInHost(host);
  LogInUser(alice, "alice", true);
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  OpenInstance(host);
  ASSERT_TRUE(alice.ReceiveUntil(kBexTransports, kTrInstanceReady).Ok());

  const std::string props = MakeStld(kPropTransportType, kUuid) + MakeStld(kPropTransportAccount, "second@net") +
                            MakeStld(kPropTransportName, "Second");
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
  ASSERT_TRUE(alice.Send(kBexContactList, kClAddItem, TWtldBuilder().U16(1, kItemContact).U32(2, 0).Bytes(3, contact)));
  TRecvResult asked = host.ReceiveUntil(kTp, 0x0008);
  ASSERT_TRUE(asked.Ok());
  EXPECT_EQ(asked.Fields().U32(1), std::optional<uint32_t>(60));
  EXPECT_EQ(asked.Fields().Text(2), "dave@net");
  EXPECT_EQ(alice.ReceiveUntil(kBexContactList, kClAddReply).Fields().U16(1), std::optional<uint16_t>(0));

  ASSERT_TRUE(alice.Send(kBexContactList, kClDeleteItem, TWtldBuilder().U32(1, item)));
  TRecvResult close = host.ReceiveUntil(kExt, 0x0006);
  ASSERT_TRUE(close.Ok());
  EXPECT_EQ(close.Fields().U32(1), std::optional<uint32_t>(60));
}

TEST_F(Transports, ManageGoesToTheInstanceOnlyWithASupportedStatus) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host, alice;
  LogInHost(host);
  LogInUser(alice, "alice", true);
  ASSERT_TRUE(alice.Send(kBexPresence, kPresActivate));
  OpenInstance(host);
  ASSERT_TRUE(alice.ReceiveUntil(kBexTransports, kTrInstanceReady).Ok());
  // Status 0 and the declared status 2 are forwarded; 5 is not supported.
  for (uint32_t status : {0u, 2u}) {
    ASSERT_TRUE(alice.Send(kBexTransports, kTrManage, TWtldBuilder().U32(1, kItemId).U16(2, 1).U32(3, status)));
    TRecvResult manage = host.ReceiveUntil(kTp, 0x0003);
    ASSERT_TRUE(manage.Ok()) << status;
    EXPECT_EQ(manage.Fields().U32(1), std::optional<uint32_t>(kInstance));
    EXPECT_EQ(manage.Fields().U32(3), std::optional<uint32_t>(status));
  }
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
