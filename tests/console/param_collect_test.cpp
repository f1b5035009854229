/*
 * Checks the helpers that turn what the administrator typed into parameters to send. Each helper
 * compares the input with the list from Received(): only a real change sets send, and a value the
 * parameter cannot take sets reset instead. Numbers go on the wire as DWordToBytes, switches as a
 * single byte and texts trimmed. TakeParamResults then folds the server's per-parameter results
 * back into the list that is shown.
 */
#include "console/core/u_param_collect.h"

#include <gtest/gtest.h>

#include "core/u_tarvo_utils.h"

namespace korvel::adm {
namespace {

// The received list every case is checked against. For 2 it holds 7023, so the box text "7023" is
// no change and is not sent, while " 7100 " is trimmed, differs and goes out.
admin::TParamList Received() {
  return {NumberParam(2, 7023),  NumberParam(43, 7030), NumberParam(44, 0),    NumberParam(65, 0),
          NumberParam(66, 7031), NumberParam(9, 300),   NumberParam(10, 500),  NumberParam(16, 100),
          NumberParam(6, 1),     NumberParam(30, 0),    TextParam(31, " http://a/ "), TextParam(37, "/var/log"),
          NumberParam(71, 7080), NumberParam(72, 7443), NumberParam(74, 30)};
}

// reset is expected where the text gives no usable value for a parameter that cannot be off. For
// example, 4294967296 is one above the 32-bit maximum, so for 9 it is reset rather than sent.
TEST(ParamCollect, NumberBoxes) {
  struct Case {
    uint32_t wtld;
    const char* text;
    bool send;
    uint32_t value;
    bool reset;
  } cases[] = {
      // Optional ports: empty or not a number is 0, the port off.
      {43, "", true, 0, false},
      {43, "x", true, 0, false},
      {44, "", false, 0, false},
      {66, "7040", true, 7040, false},
      // The main port and the other values: 0 or no number is not sent.
      {2, "", false, 0, true},
      {2, "0", false, 0, true},
      {2, "7023", false, 0, false},
      {2, " 7100 ", true, 7100, false},
      {16, "0", false, 0, true},
      {9, "4294967296", false, 0, true},
      {9, "4294967295", true, 4294967295u, false},
      // Maximum clients takes 0 as a value.
      {10, "0", true, 0, false},
      {10, "500", false, 0, false},
      // The browser ports are off when empty; no pings is 0.
      {71, "", true, 0, false},
      {72, "x", true, 0, false},
      {74, "0", true, 0, false},
      {74, "", false, 0, true},
  };
  for (const Case& c : cases) {
    const TCollected got = CollectNumber(Received(), c.wtld, c.text);
    const std::string label = std::to_string(c.wtld) + " '" + c.text + "'";
    EXPECT_EQ(got.send, c.send) << label;
    EXPECT_EQ(got.reset, c.reset) << label;
    // value is only checked when send is set; a case that is not sent leaves it unspecified.
    if (c.send) {
      EXPECT_EQ(got.value.wtld, c.wtld) << label;
      EXPECT_EQ(got.value.wire, DWordToBytes(c.value)) << label;
    }
  }
}

TEST(ParamCollect, CheckBoxesByStateInOneByte) {
  // 6 is received as 1, so ticking it again is no change. Unticking sends one zero byte, not a
  // DWord.
  EXPECT_FALSE(CollectFlag(Received(), 6, true).send);
  const TCollected off = CollectFlag(Received(), 6, false);
  ASSERT_TRUE(off.send);
  EXPECT_EQ(off.value.wire, std::string(1, '\0'));
  const TCollected on = CollectFlag(Received(), 30, true);
  ASSERT_TRUE(on.send);
  EXPECT_EQ(on.value.wire, std::string(1, '\1'));
}

TEST(ParamCollect, TextsComparedTrimmedAndSentTrimmed) {
  EXPECT_FALSE(CollectText(Received(), 31, "http://a/").send);
  EXPECT_FALSE(CollectText(Received(), 37, "  /var/log\t").send);
  const TCollected changed = CollectText(Received(), 31, " http://b/ ");
  ASSERT_TRUE(changed.send);
  EXPECT_EQ(changed.value.wire, "http://b/");
  // Blanks alone trim to an empty text. That differs from "/var/log", so the clear is sent as "".
  const TCollected cleared = CollectText(Received(), 37, "   ");
  ASSERT_TRUE(cleared.send);
  EXPECT_EQ(cleared.value.wire, "");
}

TEST(ParamCollect, BoxTextNormalisedToItsDecimalValue) {
  struct Case {
    const char* text;
    const char* normal;
  } cases[] = {{"007", "7"}, {"0", "0"}, {"", ""}, {"12a", ""}, {"4294967295", "4294967295"}, {"4294967296", ""}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeBoxNumber(c.text), c.normal) << c.text;
}

TEST(ParamCollect, ReceivedValuesAsBoxesShowThem) {
  // ReceivedText gives the stored text untrimmed, and "" for a parameter not in the list, as with
  // 50.
  EXPECT_EQ(ReceivedText(Received(), 2), "7023");
  EXPECT_EQ(ReceivedText(Received(), 31), " http://a/ ");
  EXPECT_EQ(ReceivedText(Received(), 50), "");
  EXPECT_TRUE(ReceivedFlag(Received(), 6));
  EXPECT_FALSE(ReceivedFlag(Received(), 30));
}

TEST(ParamCollect, ResultsOfOwnParametersOnly) {
  const admin::TParamList sent = {NumberParam(2, 7100), NumberParam(3, 7200), NumberParam(16, 50)};
  const std::vector<admin::TParamResult> results = {{16, 1}, {2, 0}, {3, 1}};
  admin::TParamList shown = {NumberParam(2, 7023), NumberParam(3, 7024)};
  // Only 2 and 3 are this page's, so the result for 16 is ignored. 2 was accepted and its shown
  // value becomes the sent 7100; 3 was refused and keeps 7024. The return counts the refusals
  // among the page's own parameters: here 1.
  EXPECT_EQ(TakeParamResults(results, sent, {2, 3}, shown), 1);
  EXPECT_EQ(ReceivedText(shown, 2), "7100");
  EXPECT_EQ(ReceivedText(shown, 3), "7024");
  // A result for a parameter this page did not send does not count.
  EXPECT_EQ(TakeParamResults({{9, 1}}, sent, {9}, shown), 0);
}

}  // namespace
}  // namespace korvel::adm
