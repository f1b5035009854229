/*
 * Checks ParseExtAdminList and ExtUpdateFields on hand-built bytes. TransportEntry writes one
 * entry as typed fields with AppendStld. List frames the entries as a 4-byte count, then for each
 * entry a 16-byte identifier, a 4-byte length and the entry bytes. The parser returns an empty
 * optional for broken input, and ExtUpdateFields turns an identifier and TExtSettings into a field
 * stream that TWtldCursor reads back.
 */
#include "admin/u_ext_admin_list.h"

#include <gtest/gtest.h>

#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::adm {
namespace {

// Two distinct 16-byte identifiers, the width the list framing gives each entry's identifier.
const std::string kUuidA(16, '\xA1');
const std::string kUuidB = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16);

// A transport entry in the server's admin list layout.
std::string TransportEntry(const std::string& name, const std::string& pass) {
  std::string e;
  AppendStld(e, 1, name);
  AppendStld(e, 2, "beta");
  AppendStld(e, 3, "Bridges to Foo");
  AppendStld(e, 4, "");
  AppendStld(e, 5, DWordToBytes(3));
  AppendStld(e, 6, ByteToBytes(1));
  AppendStld(e, 7, ByteToBytes(0));
  AppendStld(e, 8, "alice\r\nbob\r\n");
  // No entry member maps to this type, so ParsesTransportEntries passes only if unknown fields are
  // skipped rather than failing the entry.
  AppendStld(e, 99, "field of a newer server");
  AppendStld(e, 160, ByteToBytes(4));
  AppendStld(e, 161, "proxy.local");
  AppendStld(e, 162, DWordToBytes(1080));
  AppendStld(e, 163, "pu");
  AppendStld(e, 164, pass);
  return e;
}

std::string List(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = DWordToBytes(static_cast<uint32_t>(entries.size()));
  for (const auto& [uuid, entry] : entries) out += uuid + DWordToBytes(static_cast<uint32_t>(entry.size())) + entry;
  return out;
}

TEST(ExtAdminList, ParsesTransportEntries) {
  const auto list = ParseExtAdminList(List({{kUuidA, TransportEntry("Foo", "secret")}, {kUuidB, ""}}));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  const TExtAdminEntry& a = (*list)[0];
  EXPECT_EQ(a.uuid, kUuidA);
  EXPECT_EQ(a.name, "Foo");
  EXPECT_EQ(a.note, "beta");
  EXPECT_EQ(a.text1, "Bridges to Foo");
  EXPECT_EQ(a.instances, 3u);
  EXPECT_TRUE(a.settings.enabled);
  EXPECT_FALSE(a.settings.use_allow_list);
  // The allow list arrives as CRLF-terminated lines, and the trailing break yields no empty third
  // item.
  EXPECT_EQ(a.settings.allow_list, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(a.settings.proxy_type, 4);
  EXPECT_EQ(a.settings.proxy_host, "proxy.local");
  EXPECT_EQ(a.settings.proxy_port, 1080u);
  EXPECT_EQ(a.settings.proxy_user, "pu");
  EXPECT_EQ(a.settings.proxy_password, "secret");
  EXPECT_EQ((*list)[1].uuid, kUuidB);
  // An entry of zero bytes still parses, giving an entry with only its identifier set.
  EXPECT_TRUE((*list)[1].name.empty());
}

TEST(ExtAdminList, EmptyBytesAreAnEmptyListAndBrokenBytesFail) {
  const auto empty = ParseExtAdminList("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::string good = List({{kUuidA, TransportEntry("Foo", "x")}});
  std::string bad_width = TransportEntry("Foo", "x");
  // A second type-6 field two bytes wide; a one-byte flag of any other width makes the whole list
  // fail.
  AppendStld(bad_width, 6, "\x01\x01");
  // The count takes 4 bytes, so cutting at 10 bytes stops 6 bytes into the 16-byte identifier.
  const std::vector<std::string> broken = {
      good.substr(0, good.size() - 1),                     // cut inside the last field
      good.substr(0, 10),                                  // cut inside the identifier
      std::string(2, '\0'),                                // cut inside the count
      DWordToBytes(2) + good.substr(4),                    // one entry short of its count
      List({{kUuidA, bad_width}}),                         // a byte field of two bytes
  };
  // Streams the index so a failure names which broken input was accepted.
  for (size_t i = 0; i < broken.size(); ++i) EXPECT_FALSE(ParseExtAdminList(broken[i]).has_value()) << i;
}

TEST(ExtAdminList, UpdateCarriesEveryField) {
  TExtSettings s;
  s.enabled = true;
  s.use_allow_list = true;
  s.allow_list = {"alice", "bob"};
  s.proxy_type = 2;
  s.proxy_host = "h";
  s.proxy_port = 3128;
  s.proxy_user = "u";
  s.proxy_password = "p";
  // The update layout numbers fields differently from the list: the identifier is 1, the two flags
  // are 2 and 3, and the allow list is 4, joined by CRLF with no trailing break. The proxy fields
  // keep types 160 to 164.
  const std::string fields = ExtUpdateFields(kUuidA, s);
  std::vector<std::pair<uint32_t, std::string>> got;
  TWtldCursor cur(fields);
  TWtldItem item;
  while (cur.Next(item)) got.emplace_back(item.type, std::string(item.value));
  // Done is checked after Next returns false, so trailing bytes that form no whole item fail the
  // test.
  ASSERT_TRUE(cur.Done());
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {1, kUuidA}, {2, "\x01"}, {3, "\x01"}, {4, "alice\r\nbob"}, {160, "\x02"},
      {161, "h"},  {162, DWordToBytes(3128)}, {163, "u"}, {164, "p"}};
  EXPECT_EQ(got, expected);
}

TEST(ExtAdminList, ThePasswordAloneMakesTheSettingsDiffer) {
  const auto list = ParseExtAdminList(List({{kUuidA, TransportEntry("Foo", "old")}}));
  ASSERT_TRUE(list.has_value());
  TExtSettings changed = list->front().settings;
  // A copy compares equal first, so the later inequality comes from the password alone.
  EXPECT_TRUE(changed == list->front().settings);
  changed.proxy_password = "new";
  EXPECT_FALSE(changed == list->front().settings);
}

}  // namespace
}  // namespace korvel::adm
