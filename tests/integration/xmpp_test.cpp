// The XMPP transport end to end: a local Prosody with two accounts, a
// Korvel server running the real extension host with KrvXmpp installed,
// a Korvel user who adds one XMPP account as a transport item, and a small
// XMPP client playing the other XMPP user. Presence and messages go both
// ways; the XMPP user logging off reaches the Korvel user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"
#include "tests/tools/xmpp_prosody.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using krvxmpp_test::TProsody;
using krvxmpp_test::TXmppPeer;

constexpr char kPassword[] = "secret12";
// KrvXmpp's identifier (exthost/plugins/xmpp/krv_xmpp.cpp).
const std::string kXmppUuid("\x6B\x72\x76\x58\x4D\x50\x50\x01\x9A\x3C\x47\x1E\xB2\x05\xD8\x61", 16);

class Xmpp : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    server_.Set("BindAddress", "127.0.0.1");
    ASSERT_TRUE(prosody_.Register("alice", "alice-pw"));
    ASSERT_TRUE(prosody_.Register("bob", "bob-pw"));
    // alice and bob already see each other on the XMPP side.
    ASSERT_TRUE(prosody_.WriteRoster("alice", {"bob"}));
    ASSERT_TRUE(prosody_.WriteRoster("bob", {"alice"}));
    ASSERT_TRUE(prosody_.Start());

    TPreparedBase prepared(server_);
    ASSERT_TRUE(prepared.Bound());
    ASSERT_TRUE(prepared.AddAccount("kuser", kPassword));
    ASSERT_TRUE(prepared.StoreContacts("kuser", {}));
    const fs::path dir = fs::path(server_.Dir()) / "TarvoExt" / "KrvXmpp";
    fs::create_directories(dir);
    fs::copy_file(KORVEL_XMPP_PLUGIN, dir / "KrvXmpp.so");
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- server log\n%s\n--- prosody log\n%s\n", server_.Log().c_str(),
                                   prosody_.Log().c_str());
  }

  // Logs in with capabilities 1 (messages) and 8 (transports) and activates presence.
  void LogInUser(TTestClient& c) {
    ASSERT_TRUE(c.Connect(server_.Port()));
    c.SetAutoPong(true);
    ASSERT_TRUE(c.HelloAndLogin("kuser", kPassword).Ok());
    TReply own = c.Request(kBexPresence, kPresSetClientInfo,
                           TWtldBuilder().Bytes(1, WordToBytes(1) + WordToBytes(8)).U16(2, 1).Text(3, "tester")
                               .Bytes(4, std::string(8, '\0')),
                           kPresOwnInfo);
    ASSERT_TRUE(own.expected);
    ASSERT_TRUE(c.Send(kBexPresence, kPresActivate));
  }

  // Asks for the transport list until the XMPP transport is in it (its host
  // has connected and declared itself), for at most about 15 s.
  bool WaitForTransport(TTestClient& c) {
    for (int i = 0; i < 30; ++i) {
      TReply r = c.Request(kBexTransports, kTrListRequest, {}, kTrList);
      if (!r.expected) return false;
      if (r.fields.Text(2).find(kXmppUuid) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  // Receives until a BEX of this kind satisfies match, skipping others; the
  // peer's connection keeps running meanwhile. At most about 15 s.
  TRecvResult Await(TTestClient& c, uint16_t type, uint16_t subtype, TXmppPeer* peer,
                    const std::function<bool(const TRecvResult&)>& match = nullptr) {
    for (int i = 0; i < 150; ++i) {
      if (peer) peer->Pump([] { return false; }, std::chrono::milliseconds(20));
      TRecvResult r = c.Receive(TMillis(80));
      if (r.status == TRecvStatus::kClosed) return r;
      if (r.Ok() && r->Is(type, subtype) && (!match || match(r))) return r;
    }
    return {};
  }

  TProsody prosody_;
};

TEST_F(Xmpp, KorvelAndXmppUsersSeeEachOtherAndChat) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient kuser;
  LogInUser(kuser);
  ASSERT_TRUE(WaitForTransport(kuser)) << "the XMPP transport did not connect";

  // The XMPP account becomes a transport item; its instance opens.
  const std::string props = MakeStld(kPropTransportType, kXmppUuid) + MakeStld(kPropTransportAccount, "alice@localhost") +
                            MakeStld(kPropTransportName, "XMPP");
  TReply added = kuser.Request(kBexContactList, kClAddItem,
                               TWtldBuilder().U16(1, kItemTransport).U32(2, 0).Bytes(3, props), kClAddReply);
  ASSERT_TRUE(added.Ok()) << "add result " << added.code.value_or(0xFFFF);
  const uint32_t item = added.fields.U32(2).value_or(0);
  ASSERT_NE(item, 0u);
  ASSERT_TRUE(Await(kuser, kBexTransports, kTrInstanceReady, nullptr).Ok());

  // Password and where the test's server is, then log in.
  TReply settings = kuser.Request(kBexTransports, kTrSettings,
                                  TWtldBuilder().U32(1, item).Text(2, Base64Encode("alice-pw"))
                                      .Text(3, prosody_.SettingsText()),
                                  kTrSettingsResult);
  ASSERT_TRUE(settings.expected);
  ASSERT_EQ(settings.fields.U16(2).value_or(0xFFFF), 0) << "settings refused";
  ASSERT_TRUE(kuser.Send(kBexTransports, kTrManage, TWtldBuilder().U32(1, item).U16(2, 1).U32(3, 0)));
  TRecvResult online = Await(kuser, kBexTransports, kTrManageResult, nullptr,
                             [](const TRecvResult& r) { return r.Fields().U16(2) == 0; });
  ASSERT_TRUE(online.Ok()) << "the XMPP account did not come online";

  // The XMPP user logs in: each side sees the other.
  TXmppPeer bob;
  ASSERT_TRUE(bob.Connect("bob@localhost/desk", "bob-pw", prosody_));
  TRecvResult bob_online = Await(kuser, kBexPresence, kPresContactOnline, &bob,
                                 [](const TRecvResult& r) { return r.Fields().Text(1) == "bob@localhost"; });
  ASSERT_TRUE(bob_online.Ok()) << "bob not seen online";
  ASSERT_TRUE(bob.Pump([&] { return !bob.available_from.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(bob.available_from[0].substr(0, 16), "alice@localhost/");

  // Korvel to XMPP.
  ASSERT_TRUE(kuser.Send(kBexMessages, kMsgSend,
                         TWtldBuilder().Text(1, "bob@localhost").U32(2, 1).U32(3, 1).Text(4, "hi bob")
                             .U32(kTransportItemWtld, item)));
  ASSERT_TRUE(bob.Pump([&] { return !bob.chats.empty(); }, std::chrono::seconds(10))) << "bob got no message";
  EXPECT_EQ(bob.chats[0].body, "hi bob");

  // XMPP to Korvel.
  bob.SendChat("alice@localhost", "hi korvel");
  TRecvResult msg = Await(kuser, kBexMessages, kMsgDeliver, &bob);
  ASSERT_TRUE(msg.Ok()) << "no message from bob";
  EXPECT_EQ(msg.Fields().Text(1), "bob@localhost");
  EXPECT_EQ(msg.Fields().Text(4), "hi korvel");

  // The XMPP user logs off.
  bob.Disconnect();
  TRecvResult gone = Await(kuser, kBexPresence, kPresContactOffline, nullptr,
                           [](const TRecvResult& r) { return r.Fields().Text(1) == "bob@localhost"; });
  EXPECT_TRUE(gone.Ok()) << "bob not seen offline";
}

}  // namespace
}  // namespace korvel
