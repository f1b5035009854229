// The stored offline message entry and the 50-entry queue kept in an
// account's offline message record.
#include "server/contacts/u_offline_msgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "server/contacts/u_tarvo_cl.h"

namespace korvel {
namespace {

// Every test message goes to "bob" with type 1 unless a test changes the fields afterwards.
TCommonMsg Msg(std::string sender, uint32_t id, std::string data) {
  TCommonMsg m;
  m.Sender = std::move(sender);
  m.Recipient = "bob";
  m.MsgId = id;
  m.MsgType = 1;
  m.Data = std::move(data);
  return m;
}

// Collects each entry ForEachStoredEntry finds; the views point into blob, so blob must outlive
// the returned vector, as it does in each test.
std::vector<std::string_view> Entries(const std::string& blob, uint32_t count) {
  std::vector<std::string_view> out;
  ForEachStoredEntry(blob, count, [&](std::string_view f) { out.push_back(f); });
  return out;
}

// An entry is a 4-byte length followed by its wTLD fields, appended after whatever the string
// already holds, so the leading "x" must survive.
TEST(OfflineMsgsTest, EntryHoldsTheFieldsInOrderBehindItsCount) {
  TCommonMsg m = Msg("alice", 7, std::string("hi\0there", 8));
  m.MsgType = 3;
  m.Encrypted = true;
  m.EncType = 2;  // not kept
  m.AckRequested = true;  // not kept either: nobody can acknowledge a stored message
  // The stored time goes in as a date and comes out in wTLD 8 as the 8-byte wire value 1700000000,
  // so both conversions must agree.
  const double stored = WireToDate(1700000000);
  std::string out = "x";
  AppendStoredEntry(out, m, stored);

  std::string fields = MakeWtld(0x0001, "alice") + MakeWtld(0x0002, DWordToBytes(7)) +
                       MakeWtld(0x0003, DWordToBytes(3)) + MakeWtld(0x0004, std::string("hi\0there", 8)) +
                       MakeWtld(0x0006, {}) + MakeWtld(0x0007, {}) +
                       MakeWtld(0x0008, QWordToBytes(1700000000));
  // The length prefix counts only the field bytes, not its own 4.
  EXPECT_EQ(out, "x" + DWordToBytes(static_cast<uint32_t>(fields.size())) + fields);
}

TEST(OfflineMsgsTest, SystemAndMultipleMessagesCarryTheirMarks) {
  TCommonMsg sys = Msg("#", 1, "maintenance");
  sys.SystemMsg = true;
  sys.SystemMsgClass = 1;
  TCommonMsg copy = Msg("alice", 0xFFFFFFFF, "to all");
  copy.MultipleMsg = true;

  TTarvoOfflineMsgs rec;
  ASSERT_TRUE(AppendOfflineMessage(rec, sys, NowUtc()));
  ASSERT_TRUE(AppendOfflineMessage(rec, copy, NowUtc()));
  EXPECT_EQ(rec.MsgCount, 2u);
  // The record keeps its data in a wide string, turned back into bytes before the entries are
  // walked.
  const std::string blob = rec.Data.ToBytes();
  auto entries = Entries(blob, rec.MsgCount);
  ASSERT_EQ(entries.size(), 2u);

  auto a = ReadStoredEntry(entries[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Sender, "#");
  EXPECT_TRUE(a->SystemMsg);
  EXPECT_EQ(a->SystemMsgClass, 1);
  EXPECT_FALSE(a->MultipleMsg);
  // Both marks come back from the stored form: StoredMark is set, and StoredAt is not zero.
  EXPECT_TRUE(a->StoredMark);
  EXPECT_NE(a->StoredAt, 0);
  // A system message carries an empty wTLD 9 followed by wTLD 10 holding its class as one byte.
  EXPECT_NE(entries[0].find(MakeWtld(0x0009, {}) + MakeWtld(0x000A, ByteToBytes(1))), std::string::npos);

  auto b = ReadStoredEntry(entries[1]);
  ASSERT_TRUE(b);
  // The largest message id survives storage unchanged.
  EXPECT_EQ(b->MsgId, 0xFFFFFFFFu);
  EXPECT_EQ(b->Data, "to all");
  EXPECT_TRUE(b->MultipleMsg);
  EXPECT_FALSE(b->SystemMsg);
  EXPECT_FALSE(b->Encrypted);
}

TEST(OfflineMsgsTest, QueueTakesFiftyInArrivalOrderAndDropsTheRest) {
  TTarvoOfflineMsgs rec;
  rec.AccountName = TWideStr::FromUtf8("bob");
  // Bytes above 0x7F must survive the one-unit-per-byte form.
  const std::string payload("\xFF\x80\x00\x01 caf\xC3\xA9", 10);
  for (uint32_t id = 1; id <= kMaxOfflineMsgs; ++id) {
    ASSERT_TRUE(AppendOfflineMessage(rec, Msg("alice", id, payload + std::to_string(id)), NowUtc()));
  }
  const std::string before = rec.Data.ToBytes();
  // The 51st message is refused and the record, count and bytes both, is left as it was.
  EXPECT_FALSE(AppendOfflineMessage(rec, Msg("alice", 51, "late"), NowUtc()));
  EXPECT_EQ(rec.MsgCount, kMaxOfflineMsgs);
  EXPECT_EQ(rec.Data.ToBytes(), before) << "a full queue is left as it was";

  auto entries = Entries(before, rec.MsgCount);
  ASSERT_EQ(entries.size(), kMaxOfflineMsgs);
  for (uint32_t i = 0; i < kMaxOfflineMsgs; ++i) {
    auto m = ReadStoredEntry(entries[i]);
    ASSERT_TRUE(m) << i;
    // Entries come back in the order they were appended: entry i holds id i + 1.
    EXPECT_EQ(m->MsgId, i + 1);
    EXPECT_EQ(m->Data, payload + std::to_string(i + 1));
  }

  // Clearing empties count and data but keeps the account name, and afterwards appending works
  // again.
  ClearOfflineMessages(rec);
  EXPECT_EQ(rec.MsgCount, 0u);
  EXPECT_TRUE(rec.Data.empty());
  EXPECT_EQ(rec.AccountName.ToUtf8(), "bob") << "kept, so storing replaces the stored entry";
  EXPECT_TRUE(AppendOfflineMessage(rec, Msg("carol", 1, "again"), NowUtc()));
}

TEST(OfflineMsgsTest, DamagedDataIsReadOnlyAsFarAsItGoes) {
  std::string blob;
  AppendStoredEntry(blob, Msg("alice", 1, "one"), NowUtc());
  AppendStoredEntry(blob, Msg("alice", 2, "two"), NowUtc());
  // 4 plus the first entry's stored length is the byte offset where the second entry starts.
  const size_t first_len = 4 + LoadU32BE(blob.data());

  struct TCase {
    const char* what;
    std::string data;
    uint32_t count;
    size_t expected;
  } cases[] = {
      {"intact", blob, 2, 2},
      {"count says fewer", blob, 1, 1},
      {"count says more than there is", blob, 9, 2},
      {"second entry cut short", blob.substr(0, blob.size() - 3), 2, 1},
      {"count word cut short", blob.substr(0, first_len + 2), 2, 1},
      {"length beyond the end", DWordToBytes(0xFFFFFFF0) + "abc", 1, 0},
      {"empty", "", 5, 0},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Entries(c.data, c.count).size(), c.expected) << c.what;
  }
}

TEST(OfflineMsgsTest, EntryDecoderRefusesBrokenFields) {
  std::string good;
  AppendStoredEntry(good, Msg("alice", 1, "x"), NowUtc());
  // The decoder takes the fields alone, so the 4-byte length prefix is stripped.
  const std::string fields = good.substr(4);
  ASSERT_TRUE(ReadStoredEntry(fields));
  EXPECT_FALSE(ReadStoredEntry(fields.substr(0, fields.size() - 1))) << "cut inside a field";
  // The message id must be exactly 4 bytes; 3 bytes make the whole entry invalid.
  EXPECT_FALSE(ReadStoredEntry(MakeWtld(0x0001, "alice") + MakeWtld(0x0002, "abc") +
                               MakeWtld(0x0003, DWordToBytes(1)) + MakeWtld(0x0004, "x")))
      << "a message id of the wrong width";
  // Sender and id alone are not enough: an entry without its type and data is refused.
  EXPECT_FALSE(ReadStoredEntry(MakeWtld(0x0001, "alice") + MakeWtld(0x0002, DWordToBytes(1))))
      << "no type, no data";
}

// ---- the blocking check on stored lists ---------------------------------------

std::string Item(uint16_t type, uint32_t id, std::string props) {
  // One list item: type word, id, a zero word of 4 bytes, the length of the properties, then the
  // properties.
  return WordToBytes(type) + DWordToBytes(id) + DWordToBytes(0) + DWordToBytes(static_cast<uint32_t>(props.size())) +
         props;
}

// sTLD 2 is the account, 3 a display name, 4 a one-byte privacy value; 0x1001 with a transport id
// is added only when transport is not zero.
std::string ContactProps(std::string_view account, uint8_t privacy, uint32_t transport = 0) {
  std::string p = MakeStld(0x0002, account) + MakeStld(0x0003, "shown") +
                  MakeStld(0x0004, std::string(1, static_cast<char>(privacy)));
  if (transport != 0) p += MakeStld(0x1001, DWordToBytes(transport));
  return p;
}

// A list is its item count as 4 bytes followed by the items back to back.
std::string ListOf(const std::vector<std::string>& items) {
  std::string out = DWordToBytes(static_cast<uint32_t>(items.size()));
  for (const std::string& i : items) out += i;
  return out;
}

// The walk in place answers exactly what a loaded list answers.
TEST(OfflineMsgsTest, StoredListBlocksAsALoadedListDoes) {
  const TServerParams params = DefaultServerParams();
  TTarvoCL built(params);
  // Privacy values 0 to 4, one contact each; from the checks below, 3 and 4 block and 2 does not.
  for (uint8_t p = 0; p <= 4; ++p) {
    built.AddContactIfMissing(TNewContact{.account = "p" + std::to_string(p), .name = "x", .privacy = p});
  }
  const std::string group = Item(kItemGroup, 7, MakeStld(0x0001, "Friends"));
  struct TCase {
    const char* what;
    std::string list;
  } cases[] = {
      {"built by the list", built.Serialize()},
      {"first contact of an account answers", ListOf({Item(kItemContact, 1, ContactProps("ann", 3)),
                                                      Item(kItemContact, 2, ContactProps("ann", 0))})},
      {"a repeated id drops the later item", ListOf({group, Item(kItemContact, 7, ContactProps("ann", 4)),
                                                     Item(kItemContact, 8, ContactProps("ann", 0))})},
      {"id 0 and bad types do not count", ListOf({Item(kItemContact, 0, ContactProps("ann", 3)),
                                                  Item(9, 5, ContactProps("ann", 3)),
                                                  Item(kItemContact, 5, ContactProps("ann", 4))})},
      {"transport contacts are not accounts here", ListOf({Item(kItemContact, 1, ContactProps("ann", 3, 9)),
                                                           Item(kItemContact, 2, ContactProps("bob", 3, 9))})},
      {"names stored unfolded", ListOf({Item(kItemContact, 1, ContactProps(" ANN ", 4)),
                                        Item(kItemContact, 2, ContactProps("B\xC3\x96" "B", 3))})},
      {"cut short inside an item", ListOf({Item(kItemContact, 1, ContactProps("ann", 3))}) + WordToBytes(2)},
      {"count above the items", DWordToBytes(3) + Item(kItemContact, 1, ContactProps("ann", 3))},
      {"bytes after the last item", ListOf({Item(kItemContact, 1, ContactProps("ann", 3))}) + "junk"},
      {"no privacy property", ListOf({Item(kItemContact, 1, MakeStld(0x0002, "ann"))})},
      {"empty", ""},
  };
  // Keys absent from every list, such as "nobody", check that no entry matches by accident.
  const char* keys[] = {"p0", "p1", "p2", "p3", "p4", "ann", "bob", "b\xC3\xB6" "b", "nobody"};
  for (const TCase& c : cases) {
    // A fresh list per case, so nothing loaded from one case reaches the next.
    TTarvoCL loaded(params);
    loaded.Load(c.list);
    for (const char* key : keys) {
      // Both paths must agree for every key, the walk over the raw bytes and the loaded list's own
      // answer.
      EXPECT_EQ(StoredListBlocks(c.list, key), loaded.Blocks(key)) << c.what << ", key " << key;
    }
  }
  // The table must hold both answers.
  EXPECT_TRUE(StoredListBlocks(cases[0].list, "p3"));
  EXPECT_TRUE(StoredListBlocks(cases[0].list, "p4"));
  EXPECT_FALSE(StoredListBlocks(cases[0].list, "p2"));
  // cases[5] stores its names unfolded, so these two lines show the folding finds both blocked
  // contacts.
  EXPECT_TRUE(StoredListBlocks(cases[5].list, "ann"));
  EXPECT_TRUE(StoredListBlocks(cases[5].list, "b\xC3\xB6" "b"));
}

}  // namespace
}  // namespace korvel
