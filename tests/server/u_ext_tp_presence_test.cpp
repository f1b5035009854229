// A transport contact's presence and the transport item's state.
#include "server/ext/u_ext_tp_presence.h"

#include <gtest/gtest.h>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/contacts/u_presence_rules.h"

namespace korvel {
namespace {

// Wraps MakeWtld so each test can write the presence as a chain of type-and-value wTLDs, the form
// ReadTransportPresence parses.
std::string W(uint32_t t, std::string_view v) { return MakeWtld(t, v); }

// Only client types 1 to 3 pass through unchanged; every other value, including 0, 4 and 0xFFFF,
// is shown as 1.
TEST(ExtTpPresence, ClientTypeIsOneToThree) {
  const TExtParamsTP params;
  const struct {
    uint16_t sent;
    uint16_t shown;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {0xFFFF, 1}};
  for (const auto& c : cases) {
    TStatusInfo s;
    // Account (wTLD 2) and status (wTLD 3) are given each time so only wTLD 7 varies; the 9 is the
    // transport item id, which comes back as TransportItemId.
    ASSERT_TRUE(ReadTransportPresence(W(2, "bob") + W(3, DWordToBytes(0)) + W(7, WordToBytes(c.sent)), params, 9, s));
    EXPECT_EQ(s.ClientType, c.shown) << c.sent;
    // And so the client reads it in wTLD 7 of contact online.
    EXPECT_NE(ContactOnlineData(s, 0).find(W(7, WordToBytes(c.shown))), std::string::npos);
  }
}

TEST(ExtTpPresence, FieldsAndTheServersCapabilityList) {
  TExtParamsTP params;
  // The contact's Caps list comes from the server's params, not from the presence: with CapsA[12]
  // set it is words 1 and 5, and with CapsA[16] set instead it is words 1 and 6.
  params.CapsA[12] = 1;
  const std::string hash(16, 'h');
  TStatusInfo s;
  // wTLD 99 is unknown and must be skipped without failing the read; wTLD 16 carries a single
  // byte, read as TransportFlag.
  ASSERT_TRUE(ReadTransportPresence(W(2, "bob") + W(3, DWordToBytes(2)) + W(4, "away") + W(8, "Psi") +
                                        W(9, std::string(8, 'v')) + W(15, hash) + W(16, std::string(1, '\7')) +
                                        W(17, "data") + W(99, "skipped"),
                                    params, 9, s));
  EXPECT_EQ(s.AccountName, "bob");
  EXPECT_EQ(s.Status, 2u);
  EXPECT_EQ(s.StatusName, "away");
  EXPECT_EQ(s.ClientName, "Psi");
  EXPECT_EQ(s.ClientVersion, std::string(8, 'v'));
  EXPECT_EQ(s.AvatarHash, hash);
  EXPECT_EQ(s.TransportFlag, 7);
  EXPECT_EQ(s.TransportData, "data");
  EXPECT_EQ(s.TransportItemId, 9u);
  EXPECT_EQ(s.Caps, WordToBytes(1) + WordToBytes(5));

  params.CapsA[12] = 0;
  params.CapsA[16] = 1;
  EXPECT_EQ(TransportContactCaps(params), WordToBytes(1) + WordToBytes(6));
}

TEST(ExtTpPresence, MissingOrBlankAccountIsRefusedAndBadWidthsLeftOut) {
  const TExtParamsTP params;
  TStatusInfo s;
  EXPECT_FALSE(ReadTransportPresence(W(3, DWordToBytes(0)), params, 9, s));
  // An account of only spaces counts as blank, and the read fails just as it does with no wTLD 2
  // at all.
  EXPECT_FALSE(ReadTransportPresence(W(2, "  "), params, 9, s));
  // ClientVersion and AvatarHash need exactly 8 and 16 bytes, as in the previous test; the 5-byte
  // "short" values are dropped but the read still succeeds.
  ASSERT_TRUE(ReadTransportPresence(W(2, "bob") + W(9, "short") + W(15, "short"), params, 9, s));
  EXPECT_TRUE(s.ClientVersion.empty());
  EXPECT_TRUE(s.AvatarHash.empty());
  EXPECT_EQ(s.Status, kStatusOffline);  // no status: offline
}

TEST(ExtTpState, OnlineForStatesZeroAndTwo) {
  const struct {
    uint16_t state;
    uint32_t status;
  } cases[] = {{0, kStatusOnline}, {1, kStatusOffline}, {2, kStatusOnline}, {3, kStatusOffline}, {0xFFFF, kStatusOffline}};
  // Only states 0 and 2 give online; 1, 3 and anything larger, up to 0xFFFF, give offline.
  for (const auto& c : cases) EXPECT_EQ(TransportItemStatus(c.state), c.status) << c.state;
}

}  // namespace
}  // namespace korvel
