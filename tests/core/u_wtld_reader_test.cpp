/*
 * Tests the readers of wTLD data, a run of items that each have a 4-byte big-endian type, a 4-byte
 * big-endian length and that many value bytes; it also tests the 2-byte form read by TStldCursor.
 * ReadWtlds checks data against a TWtldSpec table and fills TWtldValues, indexed by field
 * position. It returns a TWtldResult that is a success, a close with a reason, or an answer with a
 * code, and names the failing field's index when there is one. TWtldCursor walks items one by one
 * and keeps its fault, while TWtldFields looks items up by type with exact or at-least integer
 * widths. Lengths over 131072 give Close(0) in every reader tested here.
 */
#include "core/u_wtld_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvel {

// Readable failure messages.
void PrintTo(const TWtldResult& r, std::ostream* os) {
  *os << "{kind " << static_cast<int>(r.Kind()) << ", value " << r.Value() << ", field " << r.Field() << "}";
}

namespace {

// Example: W(1, "ab") is 00 00 00 01, then 00 00 00 02, then 'a' and 'b'.
std::string W(uint32_t type, std::string_view value) {
  std::string s(8, '\0');
  StoreU32BE(&s[0], type);
  StoreU32BE(&s[4], static_cast<uint32_t>(value.size()));
  s.append(value);
  return s;
}

// A wTLD header announcing len bytes, followed by `have` of them.
std::string WHead(uint32_t type, uint32_t len, size_t have) {
  std::string s(8, '\0');
  StoreU32BE(&s[0], type);
  StoreU32BE(&s[4], len);
  // `have` may be smaller than len, giving a value cut short, and len may exceed the readers'
  // limit.
  s.append(have, 'v');
  return s;
}

// Big-endian: Word(0x1234) is the bytes 0x12, 0x34.
std::string Word(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// Results name fields by their index here, not their type: the DWord of type 7 is field 6. Text(2,
// 1, 5) takes 1 to 5 bytes, Bytes(4, 0, 3) takes up to 3, and a Flag must be empty. In these cases
// field faults close with reason 9, unless the field sets its own reaction, as fields 3 and 5 do.
constexpr TWtldField kFields[] = {
    TWtldField::Word(1).Required(),
    TWtldField::Text(2, 1, 5),
    TWtldField::Flag(3),
    TWtldField::Bytes(4, 0, 3).OnError(TWtldReaction::Answer(4)),
    TWtldField::QWord(5),
    TWtldField::Byte(6).OnError(TWtldReaction::Close(10)),
    TWtldField::DWord(7),
};
constexpr TWtldSpec kSpec{kFields};

constexpr TWtldResult kOk{};
// A field of -1 means the result names no field, as for unknown types and broken items.
constexpr TWtldResult Close(uint16_t reason, int field = -1) { return TWtldResult::Close(reason, field); }
constexpr TWtldResult Answer(uint16_t code, int field) { return TWtldResult::Answer(code, field); }

TEST(WtldReader, OutcomeOfEachKindOfInput) {
  const std::string word = W(1, Word(7));
  struct TCase {
    const char* name;
    std::string data;
    TWtldResult want;
  };
  // A missing required field 0 gives Close(9, 0), even on empty data. A length of exactly 131072
  // is accepted and then judged by field 1's 5-byte limit, while 131073 closes with reason 0
  // before any field check. A broken header or value and an unknown type name no field. A fault
  // stops reading before the required-field check, so W(9, "") reports the unknown type rather
  // than the missing field 0.
  const TCase cases[] = {
      {"required field alone", word, kOk},
      {"every field", word + W(2, "abc") + W(3, "") + W(4, "xyz") + W(5, std::string(8, '\1')) + W(6, "\1") +
                          W(7, "abcd"),
       kOk},
      {"fields in any order", W(3, "") + word, kOk},
      {"missing required field", W(2, "abc"), Close(9, 0)},
      {"empty data with a required field", "", Close(9, 0)},
      {"unknown type", word + W(8, ""), Close(9)},
      {"word of three bytes", W(1, "abc"), Close(9, 0)},
      {"word of one byte", W(1, "a"), Close(9, 0)},
      {"dword of eight bytes", word + W(7, "abcdefgh"), Close(9, 6)},
      {"text over its limit", word + W(2, "abcdef"), Close(9, 1)},
      {"text under its limit", word + W(2, ""), Close(9, 1)},
      {"flag with a value", word + W(3, "x"), Close(9, 2)},
      {"limit answered with an error code", word + W(4, "wxyz"), Answer(4, 3)},
      {"width fault closing with reason 10", word + W(6, "ab"), Close(10, 5)},
      {"wTLD length over 131072 closes silently", word + WHead(2, 131073, 10), Close(0)},
      {"131072 is a valid length, judged by its field", word + WHead(2, 131072, 131072), Close(9, 1)},
      {"data ending inside a wTLD header", word + std::string("\0\0\0\2\0", 5), Close(9)},
      {"value cut short", word + WHead(2, 4, 2), Close(9)},
      {"fault stops reading before a missing field counts", W(9, ""), Close(9)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Seven slots, one for each entry of kFields.
    TWtldValues<7> v;
    EXPECT_EQ(ReadWtlds(c.data, kSpec, v), c.want);
  }
}

TEST(WtldReader, ValuesAreDecodedAndTheLastDuplicateWins) {
  // Types 1 and 2 are sent twice, and the later values (0xBEEF and "new") must win. Type 4 is
  // never sent.
  const std::string data = W(1, Word(1)) + W(2, "old") + W(5, std::string("\x80\0\0\0\0\0\0\x01", 8)) +
                           W(6, "\1") + W(7, "\x12\x34\x56\x78") + W(2, "new") + W(1, Word(0xBEEF)) + W(3, "");
  TWtldValues<7> v;
  ASSERT_TRUE(ReadWtlds(data, kSpec, v).Ok());
  EXPECT_EQ(v.U16(0), 0xBEEF);
  EXPECT_EQ(v.Bytes(1), "new");
  EXPECT_TRUE(v.Has(2));
  // Index 3 is the Bytes field of type 4, which the data lacks.
  EXPECT_FALSE(v.Has(3));
  EXPECT_EQ(v.U64(4), 0x8000000000000001u);
  // The same eight bytes read as signed have the top bit set, so they are negative.
  EXPECT_LT(v.I64(4), 0);
  // Slot 5 is the Byte field of type 6, which holds 1.
  EXPECT_TRUE(v.Bool(5));
  EXPECT_EQ(v.U32(6), 0x12345678u);
  // Views point into the data: nothing was copied.
  EXPECT_GE(v.Bytes(1).data(), data.data());
  EXPECT_LT(v.Bytes(1).data(), data.data() + data.size());

  // A second read starts from a clean table.
  const std::string only_word = W(1, Word(2));
  ASSERT_TRUE(ReadWtlds(only_word, kSpec, v).Ok());
  // Slots 1 and 4 held "new" and a 64-bit value after the first read, and both must be cleared.
  EXPECT_FALSE(v.Has(1));
  EXPECT_EQ(v.U64(4), 0u);
}

TEST(WtldReader, RequestWithoutFields) {
  constexpr TWtldSpec none{};
  TWtldValues<1> v;
  // With no fields, empty data is the only input accepted. Any byte, even an item header with a
  // length far over the limit, closes with reason 9 and not 0.
  EXPECT_TRUE(ReadWtlds("", none, v).Ok());
  EXPECT_EQ(ReadWtlds("x", none, v), Close(9));
  // Even a header with an oversized length: the request takes no data at all.
  const std::string oversized = WHead(1, 0x7FFFFFFF, 0);
  EXPECT_EQ(ReadWtlds(oversized, none, v), Close(9));
  // ExpectNoData gives the same verdict in its own result type.
  EXPECT_TRUE(ExpectNoData("").Ok());
  EXPECT_EQ(ExpectNoData(std::string_view("\0", 1)).Outcome(), TBexOutcome::Close(9));
}

TEST(WtldReader, PortRulesForUnknownFieldsAndLongIntegers) {
  static constexpr TWtldField kRelay[] = {TWtldField::Text(1, 1, 16).Required(), TWtldField::QWord(2)};
  // Skip() lets the unknown types 7 and 9 pass while the known field is still read.
  constexpr TWtldSpec kSkipUnknown{kRelay, TWtldReaction::Skip()};
  TWtldValues<2> v;
  const std::string with_unknown = W(7, "zz") + W(1, "bob") + W(9, "");
  EXPECT_TRUE(ReadWtlds(with_unknown, kSkipUnknown, v).Ok());
  EXPECT_EQ(v.Bytes(0), "bob");
  // Skipping still refuses a broken stream.
  const std::string broken = W(1, "bob") + WHead(7, 131073, 0);
  // Skipping an unknown item does not lift the length limit: 131073 still closes with reason 0.
  EXPECT_EQ(ReadWtlds(broken, kSkipUnknown, v), Close(0));

  static constexpr TWtldField kExt[] = {TWtldField::Word(1), TWtldField::DWord(2)};
  // With long integers, a value longer than its width is read from the front: "\0\2xyz" gives 2
  // and "\1\2\3\4\5" gives 0x01020304. Shorter values still fail.
  constexpr TWtldSpec kLong{kExt, TWtldReaction::Close(9), /*long_integers=*/true};
  const std::string longer = W(1, std::string("\0\2xyz", 5)) + W(2, "\1\2\3\4\5");
  ASSERT_TRUE(ReadWtlds(longer, kLong, v).Ok());
  EXPECT_EQ(v.U16(0), 2u);
  EXPECT_EQ(v.U32(1), 0x01020304u);
  const std::string shorter = W(1, "\1");
  EXPECT_EQ(ReadWtlds(shorter, kLong, v), Close(9, 0));
}

TEST(WtldReader, TextIsSanitised) {
  static constexpr TWtldField kText[] = {TWtldField::Text(1)};
  constexpr TWtldSpec spec{kText};
  TWtldValues<1> v;
  const std::string invalid = W(1, "a\xff");
  ASSERT_TRUE(ReadWtlds(invalid, spec, v).Ok());
  // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD, and the valid byte before
  // it stays.
  EXPECT_EQ(v.Text(0), "a\xef\xbf\xbd");
}

TEST(WtldCursor, WalksAndReportsFaults) {
  std::vector<uint32_t> types;
  const std::string three = W(1, "a") + W(2, "") + W(3, "bc");
  TWtldCursor ok(three);
  // Next fills `it` and returns true once per item, in data order.
  for (TWtldItem it; ok.Next(it);) types.push_back(it.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3}));
  // Done is true here because the data ended cleanly on an item boundary.
  EXPECT_TRUE(ok.Done());

  const std::string cut_short = W(1, "a") + WHead(2, 3, 1);
  TWtldCursor cut(cut_short);
  TWtldItem it;
  EXPECT_TRUE(cut.Next(it));
  // The second item announces 3 bytes but carries 1, so Next fails, Done stays false and the fault
  // is Close(9).
  EXPECT_FALSE(cut.Next(it));
  EXPECT_FALSE(cut.Done());
  EXPECT_EQ(cut.Fault(), Close(9));
  EXPECT_FALSE(cut.Next(it));  // stays stopped

  const std::string oversized = WHead(2, 131073, 0);
  TWtldCursor huge(oversized);
  EXPECT_FALSE(huge.Next(it));
  // The oversized length fails at the header with reason 0, before any value is needed.
  EXPECT_EQ(huge.Fault(), Close(0));
}

// What a TWtldFields makes of one field that is looked up by type.
struct TFieldsCase {
  const char* what;
  std::string data;
  bool parsed;              // Parse() is true
  bool has;                 // Has(type)
  std::string raw;          // Raw(type)
  bool exact_int;           // Int<uint16_t>(type, out) under the exact width
  bool long_int;            // ... under the at-least width
  uint16_t value;           // out after a successful Int
};

TEST(WtldFields, EdgeCasesOfOneField) {
  constexpr uint32_t kType = 7;
  // All cases share type 7 and the sentinel 0xEEEE, which Int must leave untouched on failure. An
  // optional field that is absent counts as a success with out unchanged, so "absent" expects true
  // and 0xEEEE. The exact width needs precisely two bytes, while the at-least width takes two or
  // more and reads from the front, so "abc" gives 0x6162. A later copy replaces an earlier one
  // even when its width is wrong. A stream broken after the field keeps it while Parse returns
  // false, but an item that is itself broken is not recorded.
  const TFieldsCase cases[] = {
      {"absent", W(1, "x"), true, false, "", true, true, 0xEEEE},
      {"a word", W(kType, Word(0x1234)), true, true, Word(0x1234), true, true, 0x1234},
      {"zero length", W(kType, ""), true, true, "", false, false, 0xEEEE},
      {"too short", W(kType, "\x01"), true, true, "\x01", false, false, 0xEEEE},
      {"longer than a word", W(kType, Word(0x0102) + "zz"), true, true, "\x01\x02zz", false, true, 0x0102},
      {"sent twice: the last wins", W(kType, Word(1)) + W(2, "-") + W(kType, Word(2)), true, true, Word(2), true,
       true, 2},
      {"a later copy of the wrong width", W(kType, Word(1)) + W(kType, "abc"), true, true, "abc", false, true,
       0x6162},
      {"truncated after it: kept", W(kType, Word(5)) + WHead(9, 4, 2), false, true, Word(5), true, true, 5},
      {"truncated itself", WHead(kType, 4, 3), false, false, "", true, true, 0xEEEE},
      {"header cut short", W(1, "a") + std::string(5, '\0'), false, false, "", true, true, 0xEEEE},
      {"a high type", W(0x1001, "x") + W(kType, Word(3)), true, true, Word(3), true, true, 3},
  };
  for (const TFieldsCase& c : cases) {
    // Each case runs under both widths, and only the Int results differ between them.
    for (const TWtldWidth width : {TWtldWidth::kExact, TWtldWidth::kAtLeast}) {
      TWtldFields f(width);
      EXPECT_EQ(f.Parse(c.data), c.parsed) << c.what;
      EXPECT_EQ(f.Has(kType), c.has) << c.what;
      EXPECT_EQ(f.Raw(kType), c.raw) << c.what;
      uint16_t out = 0xEEEE;
      const bool want = width == TWtldWidth::kExact ? c.exact_int : c.long_int;
      EXPECT_EQ(f.Int(kType, out), want) << c.what;
      EXPECT_EQ(out, want ? c.value : 0xEEEE) << c.what;
      // Required: absence fails too; the fallback stands in for any failure.
      EXPECT_EQ(f.Int(kType, out, /*required=*/true), want && c.has) << c.what;
      // IntOr returns the fallback on absence and on any width failure.
      EXPECT_EQ(f.IntOr<uint16_t>(kType, 0xABCD), want && c.has ? c.value : 0xABCD) << c.what;
    }
  }
}

TEST(WtldFields, LooksUpEveryTypeAndTellsTheFault) {
  // Types 0, 63, 64, 0x1001 and 0xFFFFFFFF cover both sides of 63/64 and the top of the 32-bit
  // range. 0x1001 is sent twice, and the last copy wins.
  const std::string data = W(0, "zero") + W(63, "last of the table") + W(64, "first of the list") +
                           W(0x1001, "a") + W(0xFFFFFFFF, "top") + W(0x1001, "b") + W(5, "\xff");
  const TWtldFields f(data, TWtldWidth::kExact);
  EXPECT_TRUE(f.Fault().Ok());
  EXPECT_EQ(f.Raw(0), "zero");
  EXPECT_EQ(f.Raw(63), "last of the table");
  EXPECT_EQ(f.Raw(64), "first of the list");
  EXPECT_EQ(f.Raw(0x1001), "b");
  EXPECT_EQ(f.Raw(0xFFFFFFFF), "top");
  EXPECT_FALSE(f.Has(1));
  EXPECT_FALSE(f.Has(65));
  // Get returns null for an absent type.
  EXPECT_EQ(f.Get(62), nullptr);
  // 0xFF alone is not valid UTF-8 and comes back as U+FFFD, while an absent type reads as empty
  // text.
  EXPECT_EQ(f.Text(5), "\xef\xbf\xbd");
  EXPECT_EQ(f.Text(6), "");
  EXPECT_EQ(f.U32(0x1001), 0u) << "one byte is no dword";

  // A new Parse forgets the fields read before.
  TWtldFields again;
  ASSERT_TRUE(again.Parse(data));
  const std::string other = W(2, "x");
  // Parse replaces all earlier fields, so types 0 and 0x1001 from the first data are gone.
  ASSERT_TRUE(again.Parse(other));
  EXPECT_FALSE(again.Has(0));
  EXPECT_FALSE(again.Has(0x1001));
  EXPECT_TRUE(again.Has(2));

  const std::string cut = W(1, "a") + WHead(2, 3, 1);
  EXPECT_FALSE(again.Parse(cut));
  // A value cut short gives Close(9), and a length over 131072 gives Close(0).
  EXPECT_EQ(again.Fault(), Close(9));
  const std::string huge = W(1, "a") + WHead(2, 131073, 0);
  EXPECT_FALSE(again.Parse(huge));
  EXPECT_EQ(again.Fault(), Close(0));
  EXPECT_TRUE(again.Has(1)) << "the fields before the break are kept";
  // Empty data parses cleanly and clears both the fault and the fields.
  EXPECT_TRUE(again.Parse(""));
  EXPECT_TRUE(again.Fault().Ok());
  EXPECT_FALSE(again.Has(1));
}

TEST(WtldFields, IntegersOfEveryWidth) {
  // Values of 1, 2, 4 and 8 bytes are keyed by their width. Each has its high bit set, so a signed
  // read would show.
  const std::string data = W(1, "\x81") + W(2, Word(0x8182)) + W(4, "\x81\x82\x83\x84") +
                           W(8, std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
  const TWtldFields f(data, TWtldWidth::kExact);
  EXPECT_EQ(f.U8(1), 0x81);
  EXPECT_EQ(f.U16(2), 0x8182);
  EXPECT_EQ(f.U32(4), 0x81828384u);
  EXPECT_EQ(f.U64(8), 0xFFFFFFFFFFFFFFFEull);
  // 0xFF…FE read as two's complement is -2.
  EXPECT_EQ(f.I64(8), -2);
  EXPECT_EQ(f.U16(1), 0) << "exact width: a byte is no word";
  const TWtldFields wide(data, TWtldWidth::kAtLeast);
  // The at-least width reads the first bytes of a longer value: the first byte of the 8-byte item
  // is 0xFF, and the first two of the 4-byte one are 0x8182. The 2-byte value is too short for a
  // dword and gives 0.
  EXPECT_EQ(wide.U8(8), 0xFF) << "read from the front";
  EXPECT_EQ(wide.U16(4), 0x8182);
  EXPECT_EQ(wide.U32(2), 0u) << "shorter than a dword";
}

TEST(StldCursor, WalksAndStopsAtTheEndOfItsData) {
  // Items here are a 2-byte big-endian type and length followed by the value.
  auto S = [](uint16_t type, std::string_view v) {
    std::string s(4, '\0');
    StoreU16BE(&s[0], type);
    StoreU16BE(&s[2], static_cast<uint16_t>(v.size()));
    return s.append(v);
  };
  std::vector<std::string> names;
  const std::string three = S(1, "alice") + S(1, "") + S(1, "bob");
  TStldCursor list(three);
  // Empty values are items too and keep their place.
  for (TStldItem it; list.Next(it);) names.emplace_back(it.value);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "", "bob"}));
  EXPECT_TRUE(list.Done());

  // Two broken tails each follow one good item, which is still returned before Broken() turns
  // true. The first is a header announcing 5 bytes with only 3 of them, and the second is a header
  // cut short at 3 bytes.
  for (std::string broken : {S(1, "alice").substr(0, 7), std::string("\0\1\0", 3)}) {
    const std::string data = S(1, "x") + broken;
    TStldCursor c(data);
    TStldItem it;
    EXPECT_TRUE(c.Next(it));
    EXPECT_FALSE(c.Next(it));
    EXPECT_TRUE(c.Broken());
  }
  TStldItem it;
  // Empty data yields no item and counts as done.
  EXPECT_FALSE(TStldCursor("").Next(it));
  EXPECT_TRUE(TStldCursor("").Done());
}

}  // namespace
}  // namespace korvel
