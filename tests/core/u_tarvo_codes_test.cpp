/*
 * Pins the fixed tables and pure helpers of the protocol codes: the text for each disconnect
 * reason and status, which statuses a client may set, how a capability list is normalized and
 * searched, the login family table, the anti-flood limit of each kind and the wire form of the
 * server version. Every check calls a free function or reads a constant, so the tests share no
 * state and may run in any order.
 */
#include "core/u_tarvo_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(TarvoCodes, DisconnectReasonTexts) {
  // Reasons 1 to 11 have their own text; 0, 12 and the top of the 16-bit range all fall back to
  // UNKNOWN.
  const std::vector<std::pair<uint16_t, std::string>> cases = {
      {0, "UNKNOWN"},  // never sent in a BYE
      {1, "Server shutdown"},
      {2, "New login"},
      {3, "Account kicked"},
      {4, "Incorrect bex sequence"},
      {5, "Incorrect bex type"},
      {6, "Incorrect bex sub"},
      {7, "Incorrect bex step"},
      {8, "Authentication or pong timeout"},
      {9, "Incorrect wTLD"},
      {10, "Not allowed"},
      {11, "Flooding"},
      {12, "UNKNOWN"},
      {0xFFFF, "UNKNOWN"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(DisconnectReasonText(reason), text) << reason;
  // The enum overload must give the same text as its number.
  EXPECT_EQ(DisconnectReasonText(TDisconnectReason::kFlooding), "Flooding");
}

TEST(TarvoCodes, StatusTextsAndClientCheck) {
  struct Case {
    uint32_t status;
    std::string text;
    bool from_client;
  };
  // Statuses 0 to 10 are allowed from a client. Any value with the top bit set reads as Developer
  // with eight upper-case hex digits and is allowed too. Values from 11 up to 0x7FFFFFFF, 0xFFFF
  // among them, are refused.
  const Case cases[] = {
      {0, "Online", true},
      {1, "Invisible", true},
      {2, "Invisible for all", true},
      {3, "FFC", true},
      {4, "At home", true},
      {5, "At work", true},
      {6, "Lunch", true},
      {7, "Away", true},
      {8, "N/A", true},
      {9, "Occupied", true},
      {10, "DND", true},
      {11, "Unknown, 0x0000000B", false},
      {0xFFFF, "Offline", false},  // only the server sets it
      {0x7FFFFFFF, "Unknown, 0x7FFFFFFF", false},
      {0x80000000, "Developer, 0x80000000", true},
      {0x8ABCDEF0, "Developer, 0x8ABCDEF0", true},
      {0xFFFFFFFF, "Developer, 0xFFFFFFFF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusText(c.status), c.text) << c.status;
    EXPECT_EQ(IsStatusAllowedFromClient(c.status), c.from_client) << c.status;
  }
}

TEST(TarvoCodes, Capabilities) {
  // The sent list holds the two-byte words 2, 1, 2 and 0. Normalizing sorts them, drops the
  // duplicate and the zero, and keeps 1 and 2, which the lookups below confirm.
  const std::string sent("\x00\x02\x00\x01\x00\x02\x00\x00", 8);
  const std::string stored = NormalizeCapabilities(sent);
  EXPECT_EQ(stored, std::string("\x00\x01\x00\x02", 4));
  EXPECT_TRUE(HasCapability(stored, 1));
  EXPECT_TRUE(HasCapability(stored, TCapability::kMsgType2));
  EXPECT_FALSE(HasCapability(stored, 0));
  EXPECT_FALSE(HasCapability(stored, 3));
  EXPECT_FALSE(HasCapability("", 1));

  // Every value of a long list is found by the binary search, and nothing else.
  std::string words;
  // v runs 300, 297, ... 3, which is 100 words or 200 bytes. The stray byte after them is dropped,
  // so the size stays 200. The scan of 0..301 expects a hit only for the multiples of 3 from 3 to
  // 300.
  for (uint16_t v = 300; v > 0; v -= 3) words += WordToBytes(v);
  const std::string many = NormalizeCapabilities(words + "\x01");  // odd byte ignored
  EXPECT_EQ(many.size(), 200u);
  for (uint16_t v = 0; v <= 301; ++v) EXPECT_EQ(HasCapability(many, v), v > 0 && v % 3 == 0) << v;
}

TEST(TarvoCodes, LoginAnnouncementAndLimits) {
  const std::vector<std::vector<uint16_t>> expected = {
      {0x0002, 21, 3}, {0x0003, 12, 5}, {0x0004, 12, 2}, {0x0005, 10, 1},
      {0x0006, 6, 1},  {0x0007, 5, 1},  {0x0008, 9, 2},
  };
  std::vector<std::vector<uint16_t>> got;
  // Only the three numeric fields of each entry are compared, in table order.
  for (const auto& f : kLoginFamilies) got.push_back({f.family, f.last_sub, f.descriptor_n});
  EXPECT_EQ(got, expected);

  EXPECT_EQ(AntiFloodLimit(TFloodKind::kAuth), 3u);
  EXPECT_EQ(AntiFloodLimit(TFloodKind::kMessage), 12u);
  EXPECT_EQ(AntiFloodLimit(TFloodKind::kNotification), 28u);
  EXPECT_EQ(AntiFloodLimit(TFloodKind::kKey), 3u);
  // A kind outside the enum gives a limit of 0.
  EXPECT_EQ(AntiFloodLimit(static_cast<TFloodKind>(5)), 0u);

  // Pins the eight bytes that VersionToWire makes from kServerVersion.
  EXPECT_EQ(VersionToWire(kServerVersion), std::string("\x00\x01\x00\x00\x00\x30\x00\x01", 8));
}

}  // namespace
}  // namespace korvel
