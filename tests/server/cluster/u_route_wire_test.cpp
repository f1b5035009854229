/*
 * Tests the binary form of cluster route requests: a fixed envelope followed by a payload whose
 * type must match the envelope's kind. AllKinds builds one filled request per kind. Each test
 * encodes with AppendRouteRequest and reads back with ReadRouteRequest or ReadRouteEnvelope. The
 * tests check round trips, byte order, refusal of truncated or malformed input, and that a failed
 * read or write leaves its target untouched.
 */
#include "server/cluster/u_route_wire.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Every field set, each to a value of its own, so a swapped or skipped
// field shows.
TCommonMsg FullMsg(int seed) {
  // The seed changes Sender and RequestId, so the six message-kind cases in AllKinds each carry
  // distinct bytes.
  TCommonMsg m;
  m.Sender = "alice" + std::to_string(seed);
  m.Recipient = "bob";
  m.Text = "why not";
  m.RequestId = 0x01020304u + static_cast<uint32_t>(seed);
  m.Kind = 0xA1B2;
  m.MsgId = 0xFFFFFFFFu;
  m.MsgType = 7;
  // The explicit length of 10 is needed because the literal holds a NUL byte; without it the
  // string would stop at the first byte.
  m.Data = std::string("\0\x01\xFFpayload", 10);
  m.AckRequested = true;
  m.Encrypted = true;
  m.EncType = 3;
  m.NotifType = 11;
  m.NotifValue = 12;
  m.SystemMsg = true;
  m.SystemMsgClass = 200;
  m.MultipleMsg = true;
  return m;
}

TFileMsg FullFile() {
  TFileMsg f;
  f.Sender = "carol";
  f.Recipient = "dave";
  f.RequestId = 9;
  f.TransferId = 0x0102030405060708ull;
  f.ReplyCode = 0xBEEF;
  f.FileCount = 3;
  f.TotalSize = 1ull << 40;
  f.FileName = "report.pdf";
  f.Host1 = "127.0.0.1";
  f.Port1 = 5000;
  f.Host2 = "::1";
  f.Port2 = 5001;
  return f;
}

TStatusInfo FullStatus() {
  TStatusInfo s;
  s.AccountName = "erin";
  s.Status = 5;
  s.StatusName = "away";
  s.StatusPicNum = 6;
  s.StatusPicId = std::string(16, '\x07');
  s.StatusPicDesc = "coffee";
  s.Caps = "caps";
  s.ClientType = 2;
  s.ClientName = "tarvo";
  s.ClientVersion = std::string(8, '\x08');
  s.ClientCode = 78;
  s.OnlineSince = 45000.25;
  s.RegTime = 40000.5;
  s.AvatarHash = std::string(16, '\x09');
  s.Address = "127.0.0.2";
  s.ClientText3 = "t3";
  s.ClientText1 = "t1";
  s.ClientText2 = "t2";
  s.DetailFlags = 0x80000001u;
  s.TransportData = "td";
  s.TransportFlag = 1;
  s.TransportItemId = 42;
  return s;
}

// Every envelope byte differs (A0 B0 C0 D0, 11 22 33 44, 01 through 08), so a reversed or
// misplaced field changes the encoding.
TRouteRequest Req(TRouteKind kind, TRoutePayload payload) {
  TRouteRequest r;
  r.Env = {kind, 0xA0B0C0D0u, 0x11223344u, 0x0102030405060708ull};
  r.Payload = std::move(payload);
  return r;
}

// Edge values are included: an empty watch pair, an offline push with a default status, an empty
// watch list, non-ASCII text and both node-status variants.
std::vector<TRouteRequest> AllKinds() {
  TBanInfo ban;
  ban.Banned = 1;
  ban.BanDate = 46000.75;
  ban.BanReason = TWideStr(std::u16string_view(u"spam \u00e9\u4e2d"));
  TPresencePush on{"w1", "x1", true, FullStatus()};
  TPresencePush off{"w2", "x2", false, {}};
  const TRouteWatches watches{{{"w1", "x1"}, {"w2", "x2"}, {"", ""}}};
  return {
      Req(TRouteKind::kMessage, FullMsg(1)),
      Req(TRouteKind::kMsgAck, FullMsg(2)),
      Req(TRouteKind::kNotification, FullMsg(3)),
      Req(TRouteKind::kKeyRequest, FullMsg(4)),
      Req(TRouteKind::kKeyReply, FullMsg(5)),
      Req(TRouteKind::kBroadcast, FullMsg(6)),
      Req(TRouteKind::kAuth, TRouteAuth{0x000E, FullMsg(7)}),
      Req(TRouteKind::kFileOffer, FullFile()),
      Req(TRouteKind::kFileReply, FullFile()),
      Req(TRouteKind::kFileControl, FullFile()),
      Req(TRouteKind::kKickAccount, TRouteAccount{"frank"}),
      Req(TRouteKind::kPresenceWatch, watches),
      Req(TRouteKind::kPresenceUnwatch, TRouteWatches{{{"w3", "x3"}}}),
      Req(TRouteKind::kPresencePush, TRoutePushes{{on, off}}),
      Req(TRouteKind::kPresenceSyncRequest, TRouteWatches{}),
      Req(TRouteKind::kBanChanged, TRouteBan{"gina", ban}),
      Req(TRouteKind::kAccountDataChanged, TRouteAccount{"hank"}),
      Req(TRouteKind::kGeneralClChanged, TRouteNone{}),
      Req(TRouteKind::kClearCl, TRouteAccount{"ivy"}),
      Req(TRouteKind::kDropConnections, TRouteNone{}),
      Req(TRouteKind::kParamChanged, TRouteParam{117, "MaxClients=10"}),
      Req(TRouteKind::kDelivered, TRouteDelivered{0xFFFFFFFFFFFFFFFFull}),
      Req(TRouteKind::kNodeStatus, TRouteNodeStatus{true, {1, 2, 0xFFFFFFFFu}}),
      Req(TRouteKind::kNodeStatus, TRouteNodeStatus{false, {}}),
  };
}

// EXPECT is used here rather than ASSERT because ASSERT cannot be used in a function that returns
// a value; a failure still names the kind.
std::string Encode(const TRouteRequest& r) {
  std::string out;
  EXPECT_EQ(AppendRouteRequest(out, r), TRouteWireError::kOk) << RouteKindName(r.Env.Kind);
  return out;
}

TEST(RouteWire, TableCoversEveryKind) {
  std::set<int> kinds;
  for (const TRouteRequest& r : AllKinds()) kinds.insert(static_cast<int>(r.Env.Kind));
  // The loop starts at 1 because kind 0 is refused as unknown (see BadBytesAreRefused). kCount is
  // one past the last kind. Every kind in between must appear in AllKinds and have a name other
  // than "?".
  for (int k = 1; k < static_cast<int>(TRouteKind::kCount); ++k) {
    EXPECT_TRUE(kinds.count(k)) << "kind " << k << " has no round-trip case";
    EXPECT_STRNE(RouteKindName(static_cast<TRouteKind>(k)), "?") << k;
  }
}

TEST(RouteWire, EveryKindReadsBackEqual) {
  for (const TRouteRequest& r : AllKinds()) {
    SCOPED_TRACE(RouteKindName(r.Env.Kind));
    const std::string bytes = Encode(r);
    TRouteRequest back;
    ASSERT_EQ(ReadRouteRequest(bytes, back), TRouteWireError::kOk);
    EXPECT_TRUE(back == r);
    // Re-encoding the decoded request must give the same bytes, so the encoding of a value is
    // unique.
    EXPECT_EQ(Encode(back), bytes);
    TRouteEnvelope env;
    // ReadRouteEnvelope reads only the header and must agree with the full read.
    ASSERT_EQ(ReadRouteEnvelope(bytes, env), TRouteWireError::kOk);
    EXPECT_TRUE(env == r.Env);
  }
}

TEST(RouteWire, EnvelopeIsLittleEndian) {
  const std::string bytes = Encode(Req(TRouteKind::kGeneralClChanged, TRouteNone{}));
  // The 17 bytes are a single leading byte followed by the two 32-bit fields and the 64-bit field
  // from Req, each with its lowest byte first.
  const std::string expected("\x12"
                             "\xD0\xC0\xB0\xA0"
                             "\x44\x33\x22\x11"
                             "\x08\x07\x06\x05\x04\x03\x02\x01",
                             kRouteEnvelopeSize);
  EXPECT_EQ(bytes, expected);
}

TEST(RouteWire, EveryCutShortIsRefused) {
  // Each prefix of each kind: refused, never read past its end (the
  // sanitizer build watches the reads).
  for (const TRouteRequest& r : AllKinds()) {
    const std::string bytes = Encode(r);
    for (size_t len = 0; len < bytes.size(); ++len) {
      // A cut inside a text or list leaves a length prefix that claims more than remains, so
      // kTooLong is accepted as well as kShort.
      const std::string cut = bytes.substr(0, len);  // own buffer: an overread is caught
      // The request is prefilled with a sentinel so the test can check that a refused read leaves
      // its output unchanged.
      TRouteRequest back = Req(TRouteKind::kKickAccount, TRouteAccount{"untouched"});
      const TRouteWireError e = ReadRouteRequest(cut, back);
      EXPECT_TRUE(e == TRouteWireError::kShort || e == TRouteWireError::kTooLong)
          << RouteKindName(r.Env.Kind) << " cut at " << len << ": " << RouteWireErrorText(e);
      EXPECT_EQ(std::get<TRouteAccount>(back.Payload).Account, "untouched");
    }
  }
}

TEST(RouteWire, BadBytesAreRefused) {
  const std::string msg = Encode(Req(TRouteKind::kMessage, FullMsg(1)));
  const std::string watch = Encode(Req(TRouteKind::kPresenceWatch, TRouteWatches{{{"a", "b"}}}));
  // Offset of the AckRequested flag: envelope, three texts, four numbers, data.
  const TCommonMsg m = FullMsg(1);
  // For FullMsg(1) this is 17 + (4+6) + (4+3) + (4+7) + 14 + (4+10) = 73.
  const size_t ack_at = kRouteEnvelopeSize + 4 + m.Sender.size() + 4 + m.Recipient.size() + 4 +
                        m.Text.size() + 4 + 2 + 4 + 4 + 4 + m.Data.size();
  struct Case {
    const char* Name;
    std::string Bytes;
    TRouteWireError Want;
  };
  // Each case starts from a valid encoding and changes one thing, so the expected error can come
  // only from that change.
  std::vector<Case> cases = {
      {"kind 0", std::string(1, '\0') + msg.substr(1), TRouteWireError::kUnknownKind},
      {"kind past the last", std::string(1, static_cast<char>(TRouteKind::kCount)) + msg.substr(1),
       TRouteWireError::kUnknownKind},
      {"trailing byte", msg + "x", TRouteWireError::kTrailing},
      {"bool 2", msg.substr(0, ack_at) + "\x02" + msg.substr(ack_at + 1), TRouteWireError::kBadValue},
      {"text longer than the data",
       msg.substr(0, kRouteEnvelopeSize) + "\xFF\xFF\xFF\x7F" + msg.substr(kRouteEnvelopeSize + 4),
       TRouteWireError::kTooLong},
      {"list count beyond the data",
       watch.substr(0, kRouteEnvelopeSize) + "\xFF\xFF\xFF\xFF" + watch.substr(kRouteEnvelopeSize + 4),
       TRouteWireError::kTooLong},
      {"empty", "", TRouteWireError::kShort},
  };
  for (const Case& c : cases) {
    TRouteRequest back;
    EXPECT_EQ(ReadRouteRequest(c.Bytes, back), c.Want) << c.Name;
  }
  // The flag really is where the case above puts it.
  std::string flipped = msg;
  // Setting the byte to 0 must decode as a false AckRequested. This confirms the offset used in
  // the "bool 2" case.
  flipped[ack_at] = '\0';
  TRouteRequest back;
  ASSERT_EQ(ReadRouteRequest(flipped, back), TRouteWireError::kOk);
  EXPECT_FALSE(std::get<TCommonMsg>(back.Payload).AckRequested);
}

// A refused write must leave the existing contents of out, "keep", untouched. A kind of kCount is
// refused as having no matching payload.
TEST(RouteWire, PayloadOfAnotherKindIsNotWritten) {
  std::string out = "keep";
  EXPECT_EQ(AppendRouteRequest(out, Req(TRouteKind::kMessage, TFileMsg{})),
            TRouteWireError::kWrongPayload);
  EXPECT_EQ(AppendRouteRequest(out, Req(TRouteKind::kCount, TRouteNone{})),
            TRouteWireError::kWrongPayload);
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace korvel
