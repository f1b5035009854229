// Family 0x0007 over real sockets: the transfer parameters under each
// setting, offers, replies and controls passed between two clients, the
// offers the server refuses itself, blocking, and the malformed requests
// that close the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/u_ini_file.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

// Both accounts in every test of this file log in with this password.
constexpr char kPassword[] = "secret";
// Converts a disconnect reason to the plain 16-bit value that ExpectClosed reports, so the
// EXPECT_EQ checks compare like types.
constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }
// Every offer built by Offer carries this nonzero id, and the server's own refusals echo it back
// in field 2; an id of 0 closes the connection instead (see MalformedRequestsClose).
constexpr uint64_t kTransferId = 0x0102030405060708ull;

// Each test writes its file-transfer settings into ft_ before Start, which saves them beside the
// server so they are in place when it starts.
class FileTransfer : public TServerTest {
 protected:
  // Settings of the file-transfer part, in "KorvelFtc.ini".
  void SetFt(std::string_view key, std::string_view value) { ft_.WriteString(kFtSection, key, value); }

  // alice and bob; bob's list may block alice.
  void Start(bool bob_blocks_alice = false) {
    {
      // The prepared base lives only inside this block, so its accounts and contacts are stored
      // and it is released before the server starts.
      TPreparedBase prepared(server_);
      ASSERT_TRUE(prepared.Bound());
      for (const char* name : {"alice", "bob"}) ASSERT_TRUE(prepared.AddAccount(name, kPassword));
      if (bob_blocks_alice) {
        // Bob's contact entry for alice carries kPrivacyIgnore;
        // BlockedOrOfflineRecipientsGetNothing relies on this entry to drop alice's offers and
        // controls to bob.
        ASSERT_TRUE(prepared.StoreContacts("bob", {{.account = "alice", .name = "alice", .privacy = kPrivacyIgnore}}));
      }
    }
    // The settings are saved even when none were set, so the server always finds its file-transfer
    // settings file.
    ASSERT_TRUE(ft_.Save(server_.Dir() + "/" + kFtIniName));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  // Logs in and announces the capabilities.
  void Join(TTestClient& c, const std::string& name, std::string_view caps = std::string("\x00\x07", 2)) {
    // The default caps are the two bytes 0x00 0x07, which announce capability 7; passing {}
    // announces none, as the "no capability 7" case needs.
    ASSERT_NO_FATAL_FAILURE(LogInAs(c, name, kPassword));
    TWtldBuilder b;
    b.Bytes(0x0001, caps).U16(0x0002, 1).Text(0x0003, "kc").Bytes(0x0004, std::string(8, '\1'));
    // The join is only complete once the server answers with kPresOwnInfo, so later offers never
    // race the client-info update.
    ASSERT_TRUE(c.Request(kBexPresence, kPresSetClientInfo, b, kPresOwnInfo).expected);
  }

  TIniFile ft_;
};

// Builds fields 1 to 5 only; callers add a direct host and port (6, 7) or a relay host and port
// (8, 9), and an offer with neither closes the connection.
TWtldBuilder Offer(std::string_view to) {
  return TWtldBuilder()
      .Text(0x0001, to)
      .U64(0x0002, kTransferId)
      .U32(0x0003, 2)
      .U64(0x0004, 5000)
      .Text(0x0005, "notes.txt");
}

// Whatever reached c before a ping sent now is answered.
std::vector<TTestBex> Drain(TTestClient& c) {
  // An empty result also comes back when the ping cannot be sent, so an empty check passes in that
  // case too.
  std::vector<TTestBex> got;
  if (!c.Ping(0x7777)) return got;
  // At most 100 messages are kept, and a failed receive ends the loop early, so a closed
  // connection also yields what arrived so far.
  for (int i = 0; i < 100; ++i) {
    TRecvResult r = c.Receive();
    if (!r.Ok() || r->Is(kBexCommon, kCommonPong)) break;
    got.push_back(r.bex);
  }
  return got;
}

TEST_F(FileTransfer, ParametersFollowTheSettings) {
  struct TCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<uint32_t> types;
    uint8_t relay;
  };
  // The relay fields appear only when relaying is on with both a host and a nonzero port: then
  // fields 7 and 8 are added and field 6 is 1; with transfers off, field 6 is left out even though
  // relaying is on.
  const TCase cases[] = {
      {"defaults", {}, {1, 2, 3, 4, 5, 6}, 0},
      {"relay on", {{"FTProxiedEnabled", "1"}, {"FTProxyHost", "127.0.0.9"}, {"FTProxyPort", "7125"}},
       {1, 2, 3, 4, 5, 6, 7, 8}, 1},
      {"relay on without a host", {{"FTProxiedEnabled", "1"}}, {1, 2, 3, 4, 5, 6}, 0},
      {"relay on with port 0", {{"FTProxiedEnabled", "1"}, {"FTProxyHost", "127.0.0.9"}, {"FTProxyPort", "0"}},
       {1, 2, 3, 4, 5, 6}, 0},
      {"transfers off", {{"FileTransferEnabled", "0"}, {"FTProxiedEnabled", "1"}}, {1, 2, 3, 4, 5}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server per case, because the settings are written before it starts.
    TestServer server;
    TIniFile ft;
    for (const auto& [k, val] : c.settings) ft.WriteString(kFtSection, k, val);
    ASSERT_TRUE(ft.Save(server.Dir() + "/" + kFtIniName));
    {
      TPreparedBase prepared(server);
      ASSERT_TRUE(prepared.AddAccount("alice", kPassword));
    }
    ASSERT_TRUE(server.Start());
    TTestClient alice;
    ASSERT_TRUE(alice.Connect(server.Port()));
    ASSERT_TRUE(alice.HelloAndLogin("alice", kPassword).Ok());
    TReply r = alice.Request(kBexFileTransfer, kFtParamsRequest, {}, kFtParams);
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.fields.Types(), c.types);
    // Field 3 is 255 in every case, transfers off included.
    EXPECT_EQ(r.fields.U32(0x0003), 255u);
    // Field 6 is checked only when present, because the "transfers off" reply leaves it out.
    if (r.fields.Has(6)) {
      EXPECT_EQ(r.fields.U8(0x0006), c.relay);
    }
    if (c.relay) {
      EXPECT_EQ(r.fields.Text(0x0007), "127.0.0.9");
      EXPECT_EQ(r.fields.U32(0x0008), 7125u);
    }
  }
}

TEST_F(FileTransfer, OfferReplyAndControlPassBetweenClients) {
  Start();
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(Join(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(Join(bob, "bob"));

  // The recipient " Bob " is padded and capitalised, yet bob receives the offer, so the server
  // trims and matches the name case-insensitively; request id 41 should reach bob unchanged.
  ASSERT_TRUE(alice.Send(kBexFileTransfer, kFtRequest,
                         Offer(" Bob ").Text(0x0006, "127.0.0.5").U32(0x0007, 4000), 41));
  TRecvResult offer = bob.ReceiveUntil(kBexFileTransfer, kFtRequest);
  ASSERT_TRUE(offer.Ok());
  EXPECT_EQ(offer->request_id, 41u);
  TWtldList f = offer.Fields();
  // All seven fields pass through in order, but field 1 now names the sender, alice, instead of
  // the recipient.
  EXPECT_EQ(f.Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(f.Text(0x0001), "alice");
  EXPECT_EQ(f.U64(0x0002), kTransferId);
  EXPECT_EQ(f.U32(0x0003), 2u);
  EXPECT_EQ(f.U64(0x0004), 5000u);
  EXPECT_EQ(f.Text(0x0005), "notes.txt");
  EXPECT_EQ(f.Text(0x0006), "127.0.0.5");
  EXPECT_EQ(f.U32(0x0007), 4000u);

  // Reply code 1 carries its own host and port in fields 4 and 5, which a reply must pair (see
  // "reply host without port").
  ASSERT_TRUE(bob.Send(kBexFileTransfer, kFtReply,
                       TWtldBuilder().Text(1, "alice").U64(2, kTransferId).U16(3, 1).Text(4, "127.0.0.6").U32(5, 4001),
                       42));
  TRecvResult reply = alice.ReceiveUntil(kBexFileTransfer, kFtReply);
  ASSERT_TRUE(reply.Ok());
  EXPECT_EQ(reply->request_id, 42u);
  // As with the offer, field 1 of the reply arrives rewritten to the sender, bob.
  EXPECT_EQ(reply.Fields().Types(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(reply.Fields().Text(0x0001), "bob");
  EXPECT_EQ(reply.Fields().U16(0x0003), 1);
  EXPECT_EQ(reply.Fields().Text(0x0004), "127.0.0.6");

  // Control code 6 is passed on; code 7 closes the connection (see "control code 7").
  ASSERT_TRUE(alice.Send(kBexFileTransfer, kFtControl,
                         TWtldBuilder().Text(1, "bob").U64(2, kTransferId).U16(3, 6), 43));
  TRecvResult control = bob.ReceiveUntil(kBexFileTransfer, kFtControl);
  ASSERT_TRUE(control.Ok());
  EXPECT_EQ(control.Fields().Types(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(control.Fields().U16(0x0003), 6);
}

TEST_F(FileTransfer, OffersTheServerAnswersItself) {
  Start();
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(Join(alice, "alice"));
  // Bob announces no capabilities, so his offers are the ones refused for lacking capability 7.
  ASSERT_NO_FATAL_FAILURE(Join(bob, "bob", {}));  // without capability 7
  struct TCase {
    const char* what;
    TTestClient* from;
    TWtldBuilder offer;
    uint16_t code;
  };
  // Code 3 answers a relay offer while the defaults leave relaying off; code 4 answers an offer to
  // the sender's own account, matched case-insensitively ("ALICE"), and an offer from a sender
  // without capability 7.
  const TCase cases[] = {
      {"relay while the relay is off", &alice, Offer("bob").Text(0x0008, "127.0.0.7").U32(0x0009, 7025), 3},
      {"own account", &alice, Offer("ALICE").Text(0x0006, "127.0.0.5").U32(0x0007, 1), 4},
      {"no capability 7", &bob, Offer("alice").Text(0x0006, "127.0.0.5").U32(0x0007, 1), 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TReply r = c.from->Request(kBexFileTransfer, kFtRequest, c.offer, kFtReply);
    ASSERT_TRUE(r.expected);
    // The refusal carries the request id of the offer it answers.
    EXPECT_EQ(r.bex.request_id, c.from->LastRequestId());
    // A refusal holds only the recipient, the echoed transfer id and the code.
    EXPECT_EQ(r.fields.Types(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(r.fields.U64(0x0002), kTransferId);
    EXPECT_EQ(r.fields.U16(0x0003), c.code);
  }
  // Nobody else heard of them.
  EXPECT_TRUE(Drain(bob).empty());
  EXPECT_TRUE(Drain(alice).empty());
}

TEST_F(FileTransfer, DisabledTransfersAreRefused) {
  SetFt("FileTransferEnabled", "0");
  Start();
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(Join(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(Join(bob, "bob"));
  TReply r = alice.Request(kBexFileTransfer, kFtRequest, Offer("bob").Text(6, "127.0.0.5").U32(7, 1), kFtReply);
  // With transfers off, the refusal uses code 3 and names the recipient in field 1.
  EXPECT_EQ(r.fields.U16(0x0003), 3);
  EXPECT_EQ(r.fields.Text(0x0001), "bob");
  EXPECT_TRUE(Drain(bob).empty());
}

TEST_F(FileTransfer, BlockedOrOfflineRecipientsGetNothing) {
  Start(/*bob_blocks_alice=*/true);
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(Join(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(Join(bob, "bob"));
  ASSERT_TRUE(alice.Send(kBexFileTransfer, kFtRequest, Offer("bob").Text(6, "127.0.0.5").U32(7, 1)));
  ASSERT_TRUE(alice.Send(kBexFileTransfer, kFtControl, TWtldBuilder().Text(1, "bob").U64(2, 9).U16(3, 1)));
  // Unlike the refusals in OffersTheServerAnswersItself, a blocked offer or control gets no reply
  // at all; the sender hears nothing.
  EXPECT_TRUE(Drain(alice).empty());
  EXPECT_TRUE(Drain(bob).empty());
  // Bob may still answer alice; and an offline account is not stored for.
  ASSERT_TRUE(bob.Send(kBexFileTransfer, kFtReply, TWtldBuilder().Text(1, "alice").U64(2, 9).U16(3, 2)));
  EXPECT_EQ(alice.ReceiveUntil(kBexFileTransfer, kFtReply).Fields().U16(3), 2);
  // Carol has no account, so the offer is dropped and bob gets no reply.
  ASSERT_TRUE(bob.Send(kBexFileTransfer, kFtRequest, Offer("carol").Text(6, "127.0.0.5").U32(7, 1)));
  EXPECT_TRUE(Drain(bob).empty());
}

TEST_F(FileTransfer, MalformedRequestsClose) {
  Start();
  // Fields 6 and 7 of a valid direct offer, appended to the cases that build fields 1 to 5 by
  // hand, so each case breaks exactly one rule.
  const std::string direct = TWtldBuilder().Text(6, "127.0.0.5").U32(7, 1).Data();
  struct TCase {
    const char* what;
    uint16_t subtype;
    std::string data;
  };
  // In the host cases the port sits under the wrong type: port 9 beside direct host 6, and port 7
  // beside relay host 8. The name case shows 256 bytes closing the connection, while the short
  // names used elsewhere pass.
  const TCase cases[] = {
      {"direct host without port", kFtRequest, Offer("bob").Text(6, "127.0.0.5").U32(9, 1).Data()},
      {"no host", kFtRequest, Offer("bob").U32(7, 1).Data()},
      {"relay host without port", kFtRequest, (Offer("bob").Text(8, "127.0.0.5").U32(7, 1)).Data()},
      {"transfer id 0", kFtRequest,
       TWtldBuilder().Text(1, "bob").U64(2, 0).U32(3, 1).Text(5, "f").Data() + direct},
      {"no files", kFtRequest, TWtldBuilder().Text(1, "bob").U64(2, 1).U32(3, 0).Text(5, "f").Data() + direct},
      {"blank recipient", kFtRequest, Offer("   ").Data() + direct},
      {"file name of 256 bytes", kFtRequest,
       TWtldBuilder().Text(1, "bob").U64(2, 1).U32(3, 1).Text(5, std::string(256, 'f')).Data() + direct},
      {"reply code 5", kFtReply, TWtldBuilder().Text(1, "bob").U64(2, 1).U16(3, 5).Data()},
      {"reply host without port", kFtReply, TWtldBuilder().Text(1, "bob").U64(2, 1).U16(3, 1).Text(4, "h").Data()},
      {"control code 7", kFtControl, TWtldBuilder().Text(1, "bob").U64(2, 1).U16(3, 7).Data()},
      {"control without code", kFtControl, TWtldBuilder().Text(1, "bob").U64(2, 1).Data()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new client per case, since each case ends with its connection closed while the fixture's
    // server keeps running.
    TTestClient alice;
    ASSERT_NO_FATAL_FAILURE(Join(alice, "alice"));
    ASSERT_TRUE(alice.Send(kBexFileTransfer, c.subtype, c.data, 5));
    // Every case closes with kBadWtld, whichever subtype carried the defect.
    EXPECT_EQ(alice.ExpectClosed().reason, Reason(TDisconnectReason::kBadWtld));
  }
}

TEST_F(FileTransfer, OffersCountAgainstFlooding) {
  Start();
  TTestClient alice, bob;
  ASSERT_NO_FATAL_FAILURE(Join(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(Join(bob, "bob"));
  // Twelve offers pass without a reply to alice.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(alice.Send(kBexFileTransfer, kFtRequest, Offer("bob").Text(6, "127.0.0.5").U32(7, 1)));
  }
  // The Drain call pings between the twelfth and thirteenth offers and still sees no message.
  EXPECT_EQ(Drain(alice).size(), 0u);
  ASSERT_TRUE(alice.Send(kBexFileTransfer, kFtRequest, Offer("bob").Text(6, "127.0.0.5").U32(7, 1)));
  // The thirteenth offer is the one that closes with kFlooding.
  EXPECT_EQ(alice.ExpectClosed().reason, Reason(TDisconnectReason::kFlooding));
}

}  // namespace
}  // namespace korvel
