// The relay connection's pure parts: reading and building relay messages,
// the daily traffic limit and the log texts.
#include "ftserver/u_tarvo_ftclient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/u_tarvo_filelog.h"
#include "tests/support/tarvo_test_client.h"

namespace korvel {
namespace {

// Every byte differs, so a cookie read with the wrong byte order or width cannot compare equal.
constexpr uint64_t kCookie = 0x0102030405060708;

// Builds the two leading fields every relay message here carries (text 1 is the account, U64 2 is
// the cookie) and returns the builder so callers can chain more fields.
TWtldBuilder Head(std::string_view account = "alice", uint64_t cookie = kCookie) {
  TWtldBuilder b;
  b.Text(1, account).U64(2, cookie);
  return b;
}

TEST(RelayMsg, DecodeAcceptsAndRefuses) {
  // The cases show these three limits: account up to 8 bytes ("12345678" passes, "123456789" does
  // not), offer name up to 5 ("a.txt" passes, "ab.txt" does not) and path up to 6 ("/tmp/x"
  // passes, "/tmp/xy" does not).
  const TRelayLimits limits{8, 5, 6};
  struct {
    const char* name;
    uint16_t subtype;
    std::string data;
    bool ok;
  } cases[] = {
      {"hello", kFtRelayHello, Head().Data(), true},
      {"hello, account at the limit", kFtRelayHello, Head("12345678").Data(), true},
      {"hello, account over the limit", kFtRelayHello, Head("123456789").Data(), false},
      {"hello, empty account", kFtRelayHello, Head("").Data(), false},
      {"cookie of 4 bytes", kFtRelayHello, TWtldBuilder().Text(1, "a").U32(2, 7).Data(), false},
      {"unknown field skipped", kFtRelayHello, Head().Text(9, "x").Data(), true},
      {"field cut short", kFtRelayHello, Head().Header(3, 10, "abc").Data(), false},
      {"abort", kFtRelayAbort, Head().U16(3, 4).Data(), true},
      {"abort, code of 1 byte", kFtRelayAbort, Head().U8(3, 4).Data(), false},
      {"offer", kFtRelayOffer, Head().U64(3, 9).Text(4, "a.txt").Text(5, "/tmp/x").Data(), true},
      {"offer without path", kFtRelayOffer, Head().U64(3, 9).Text(4, "a.txt").Data(), true},
      {"offer, empty name", kFtRelayOffer, Head().U64(3, 9).Text(4, "").Data(), false},
      {"offer, name over the limit", kFtRelayOffer, Head().U64(3, 9).Text(4, "ab.txt").Data(), false},
      {"offer, path over the limit", kFtRelayOffer, Head().Text(4, "a").Text(5, "/tmp/xy").Data(), false},
      {"position", kFtRelayPosition, Head().U64(3, 77).Data(), true},
      {"data of 2048 bytes", kFtRelayData, Head().U8(3, 1).U8(4, 2).Bytes(5, std::string(2048, 'd')).Data(), true},
      {"data of 2049 bytes", kFtRelayData, Head().U8(3, 1).U8(4, 2).Bytes(5, std::string(2049, 'd')).Data(), false},
      {"unknown subtype", 0x0106, Head().Data(), false},
      {"signalling subtype", 0x0003, Head().Data(), false},
  };
  // Only acceptance is checked; data of 2048 bytes passes and 2049 fails under these same limits,
  // so that cap is not one of the three.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeRelayMsg(c.subtype, c.data, limits).has_value(), c.ok) << c.name;
  }
}

// What a client sends comes out with the sender's identity and every value
// in its place; an empty path is left out.
TEST(RelayMsg, RoundTrip) {
  // Default limits, so every case must decode.
  const TRelayLimits limits;
  struct {
    uint16_t subtype;
    std::string data;
    // The expected number of fields after encoding; an offer without a path encodes to 4 fields,
    // not 5.
    size_t fields_out;
  } cases[] = {
      {kFtRelayAbort, Head().U16(3, 5).Data(), 3},
      {kFtRelayOffer, Head().U64(3, 1ull << 40).Text(4, "f").Text(5, "p").Data(), 5},
      {kFtRelayOffer, Head().U64(3, 1).Text(4, "f").Data(), 4},
      {kFtRelayPosition, Head().U64(3, 12345).Data(), 3},
      {kFtRelayData, Head().U8(3, 0xFE).U8(4, 0x01).Bytes(5, std::string("\0\1\2", 3)).Data(), 5},
  };
  for (const auto& c : cases) {
    auto m = DecodeRelayMsg(c.subtype, c.data, limits);
    ASSERT_TRUE(m) << c.subtype;
    // Encoding writes the given account in place of the one decoded, while the cookie passes
    // through unchanged.
    const std::string out = EncodeRelayMsg(*m, "bob");
    TWtldList fields = TWtldList::Parse(out);
    EXPECT_EQ(fields.Size(), c.fields_out) << c.subtype;
    EXPECT_EQ(fields.Text(1), "bob");
    EXPECT_EQ(fields.U64(2), kCookie);
    auto again = DecodeRelayMsg(c.subtype, out, limits);
    ASSERT_TRUE(again) << c.subtype;
    // The account is copied back because the encoding replaced it; every other value must survive
    // the round trip.
    again->account = m->account;
    EXPECT_EQ(*again, *m) << c.subtype;
  }
}

// The limit is in MiB and 0 means none. Worked case: kMiB-10 today + 5 sent + 6 offered = kMiB+1,
// which is over 1 MiB; a total equal to the limit, such as 4*kMiB against 4, is not over it.
TEST(RelayTraffic, Limit) {
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct {
    uint64_t today, sent, offered;
    uint32_t limit;
    bool exceeds;
  } cases[] = {
      {0, 0, kMax, 0, false},  // no limit
      {0, 0, kMiB, 1, false},
      {0, 0, kMiB + 1, 1, true},
      {kMiB - 10, 0, 10, 1, false},
      {kMiB - 10, 5, 6, 1, true},
      {0, 4 * kMiB, 0, 4, false},
      {0xFFFFFFFFull * kMiB, 0, 0, 0xFFFFFFFF, false},  // the largest limit fits
      // Sums that would wrap around past 2^64 must not slip under the limit.
      {1, 0, kMax, 1, true},
      {kMiB, kMax, 1, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExceedsTrafficLimit(c.today, c.sent, c.offered, c.limit), c.exceeds)
        << c.today << " + " << c.sent << " + " << c.offered << " vs " << c.limit << " MiB";
  }
}

// A nonzero first size is printed with "->"; when it is 0, the second size is printed with "<-";
// both 0 give no text.
TEST(RelayLog, Texts) {
  EXPECT_EQ(TransferLogDetail(4096, 10, "alice", "bob"), "4096 alice -> bob");
  EXPECT_EQ(TransferLogDetail(0, 2048, "bob", "alice"), "2048 bob <- alice");
  EXPECT_EQ(TransferLogDetail(0, 0, "carol", ""), std::nullopt);

  // Reasons 1, 2, 5 and 6 add an error name after "D"; 0, 7 and 0xFFFF give plain "D".
  struct {
    uint16_t reason;
    std::string_view text;
  } cases[] = {{0, "D"}, {1, "D,E CON_TIMEOUT"}, {2, "D,E WRONG_PARAM"}, {5, "D,E WRONG_PARAM"},
               {6, "D,E TRAFFIC_LIMIT"}, {7, "D"}, {0xFFFF, "D"}};
  for (const auto& c : cases) EXPECT_EQ(LogEventText(CloseLogEvent(c.reason)), c.text) << c.reason;
}

}  // namespace
}  // namespace korvel
