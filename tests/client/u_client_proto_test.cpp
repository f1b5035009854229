// Decoding what the server sends to a client, and the request bodies built
// for it: the contact list, messages, authorisation traffic, presence.
#include "client/u_client_proto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/u_tarvo_utils.h"

namespace korvel::client {
namespace {

// The item layout used by the scripted tests, here taking the properties as a string_view.
std::string Item(uint16_t type, uint32_t id, uint32_t parent, std::string_view props) {
  return WordToBytes(type) + DWordToBytes(id) + DWordToBytes(parent) +
         DWordToBytes(static_cast<uint32_t>(props.size())) + std::string(props);
}

// The count is passed on its own, so a case can claim more or fewer items than follow.
std::string List(uint32_t count, const std::string& items) { return DWordToBytes(count) + items; }

TEST(ClientContactList, DecodesGroupsAndContactsWithTheirProperties) {
  const std::string serialized =
      List(3, Item(kItemGroup, 1, 0, GroupProperties("Friends")) +
                  Item(kItemContact, 2, 1, ContactProperties("bob", "Bob B.", 1)) +
                  Item(kItemContact, 3, 3, MakeStld(kPropAccount, "carol") + MakeStld(kPropPrivacy, ByteToBytes(3))));
  const auto items = ParseContactList(serialized);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Name(), "Friends");
  const TClItem& bob = (*items)[1];
  EXPECT_EQ(bob.parent, 1u);
  EXPECT_EQ(bob.Name(), "bob");
  EXPECT_EQ(bob.Text(kPropContactName), "Bob B.");
  EXPECT_EQ(bob.Privacy(), 1);
  EXPECT_TRUE(bob.Has(kPropNotAuthorised));
  EXPECT_EQ((*items)[2].parent, 0u) << "a self-parent means top level";
  EXPECT_FALSE((*items)[2].Has(kPropNotAuthorised));

  // The lookups ignore case: "FRIENDS" finds Friends and "Carol" finds carol. FindContact skips
  // group items.
  EXPECT_EQ(FindGroup(*items, "FRIENDS"), &(*items)[0]);
  EXPECT_EQ(FindContact(*items, "Carol"), &(*items)[2]);
  EXPECT_EQ(FindContact(*items, "Friends"), nullptr) << "groups are not contacts";
}

TEST(ClientContactList, RefusesBrokenSerializations) {
  const std::string group = Item(kItemGroup, 1, 0, GroupProperties("G"));
  struct TCase {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // No bytes at all mean an empty list, but 3 bytes are a cut count. The count must match the
  // items exactly, with nothing after the last one. A property claiming 50 bytes where one
  // follows, or a count of 0xFFFFFFFF with no items, are refused.
  const TCase cases[] = {
      {"no bytes: empty list", "", true},
      {"count 0", List(0, ""), true},
      {"count shorter than 4 bytes", std::string(3, '\0'), false},
      {"fewer items than counted", List(2, group), false},
      {"bytes after the last item", List(1, group + "x"), false},
      {"item header cut", List(1, group.substr(0, 10)), false},
      {"properties cut", List(1, group.substr(0, group.size() - 1)), false},
      {"sTLD running past its item",
       List(1, Item(kItemGroup, 1, 0, WordToBytes(kPropGroupName) + WordToBytes(50) + "G")), false},
      {"huge count, no items", List(0xFFFFFFFF, ""), false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ParseContactList(c.bytes).has_value(), c.ok) << c.name;
  }
}

TEST(ClientMessages, DecodesLiveAndStoredMessages) {
  std::string live = MessageRequest("alice", 77, kTextMessageType, "hi", /*ack_requested=*/true);
  // Field 6 with a 4-byte value marks the message encrypted with type 2.
  AppendWtld(live, 0x0006, DWordToBytes(2));
  auto m = ParseMessage(live);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->sender, "alice");
  EXPECT_EQ(m->id, 77u);
  EXPECT_EQ(m->data, "hi");
  EXPECT_TRUE(m->ack_requested);
  EXPECT_TRUE(m->encrypted);
  EXPECT_EQ(m->encryption_type, 2u);
  EXPECT_FALSE(m->stored);

  std::string stored = MessageRequest("#", 1, kTextMessageType, "maintenance", false);
  // In a stored message, fields 6, 7, 9 and 11 are empty marks, field 8 is the send time and field
  // 10 the system class. Field 0x7777 is unknown and is skipped, not refused.
  AppendWtld(stored, 0x0006, {});
  AppendWtld(stored, 0x0007, {});
  AppendWtld(stored, 0x0008, QWordToBytes(1700000000));
  AppendWtld(stored, 0x0009, {});
  AppendWtld(stored, 0x000A, ByteToBytes(2));
  AppendWtld(stored, 0x000B, {});
  AppendWtld(stored, 0x7777, "a field of a newer server");
  m = ParseMessage(stored);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->stored && m->system && m->multiple && m->encrypted);
  EXPECT_EQ(m->encryption_type, 0u) << "stored messages keep only the mark";
  EXPECT_EQ(m->stored_at, 1700000000);
  EXPECT_EQ(m->system_class, 2);

  // The id is field 2: without it, or with it only two bytes wide, the message is refused.
  const std::string no_id = MakeWtld(0x0001, "a") + MakeWtld(0x0003, DWordToBytes(1)) + MakeWtld(0x0004, "x");
  EXPECT_FALSE(ParseMessage(no_id).has_value());
  EXPECT_FALSE(ParseMessage(no_id + MakeWtld(0x0002, WordToBytes(1))).has_value()) << "id of the wrong width";
  EXPECT_FALSE(ParseMessage(live.substr(0, live.size() - 2)).has_value()) << "cut inside a field";
}

TEST(ClientAuthorisation, DecodesRequestsRepliesAndRevocations) {
  // Subtype 0x000D is a request, 0x000E a reply and 0x000F a revocation. 0x0010 is not an
  // authorisation message.
  auto a = ParseAuthMessage(0x000D, AuthRequest("bob", "it's me"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, TAuthMessage::TKind::kRequest);
  EXPECT_EQ(a->sender, "bob");
  EXPECT_EQ(a->reason, "it's me");
  EXPECT_FALSE(a->stored);

  const std::string stored_grant = AuthReply("carol", true) + MakeWtld(0x0003, {}) + MakeWtld(0x0004, QWordToBytes(5));
  a = ParseAuthMessage(0x000E, stored_grant);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->reply_code, kAuthGranted);
  EXPECT_TRUE(a->stored);
  EXPECT_EQ(a->stored_at, 5);

  // A revocation decodes from the same body shape as a request.
  EXPECT_EQ(ParseAuthMessage(0x000F, AuthRequest("d", ""))->kind, TAuthMessage::TKind::kRevoke);
  EXPECT_FALSE(ParseAuthMessage(0x000E, MakeWtld(0x0001, "carol")).has_value()) << "a reply needs its code";
  EXPECT_FALSE(ParseAuthMessage(0x0010, AuthRequest("d", "")).has_value());
}

TEST(ClientPresence, DecodesContactOnlineAndBuildsRequests) {
  std::string online = MakeWtld(0x0001, "bob") + MakeWtld(0x0002, DWordToBytes(7)) + MakeWtld(0x0003, "lunch") +
                       MakeWtld(0x0007, WordToBytes(1)) + MakeWtld(0x0008, "tarvo");
  auto p = ParseContactOnline(online);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->account, "bob");
  EXPECT_EQ(p->status, 7u);
  EXPECT_EQ(p->status_name, "lunch");
  EXPECT_EQ(p->client_name, "tarvo");
  // A contact-online notice without field 2 is refused.
  EXPECT_FALSE(ParseContactOnline(MakeWtld(0x0001, "bob")).has_value()) << "status is required";

  TWtldFields f;
  // The capabilities {1, 5} go into field 1 as consecutive words, giving the 4 bytes checked
  // below.
  const std::string info = ClientInfoRequest({1, 5}, 1, "tarvo", std::string(8, '\0'), 1);
  ASSERT_TRUE(f.Parse(info));
  EXPECT_EQ(f.Bytes(0x0001), std::string("\0\1\0\5", 4));
  uint16_t type = 0;
  EXPECT_TRUE(f.Int(0x0002, type, true));
  EXPECT_EQ(type, 1);
  EXPECT_FALSE(f.Int(0x0004, type)) << "an 8-byte field is no word";
  // With no status text, only the status in field 1 is sent.
  EXPECT_EQ(StatusRequest(7, {}), MakeWtld(0x0001, DWordToBytes(7)));
}

TEST(ClientDates, BothWireFormsGiveUnixSeconds) {
  // Plain second counts, including negative ones, come back unchanged.
  EXPECT_EQ(WireToUnix(0), 0);
  EXPECT_EQ(WireToUnix(1700000000), 1700000000);
  EXPECT_EQ(WireToUnix(-86400), -86400);
  // The other form: the bits of a day count (here 2 January 1970).
  const double days = kUnixEpochDays + 1.0;
  int64_t bits;
  static_assert(sizeof bits == sizeof days);
  // memcpy copies the double's bits into an integer, so WireToUnix receives them exactly as they
  // would arrive on the wire.
  std::memcpy(&bits, &days, sizeof bits);
  EXPECT_EQ(WireToUnix(bits), 86400);
}

TEST(ClientCodes, EveryResultHasItsText) {
  EXPECT_EQ(LoginErrorText(4), "wrong password");
  EXPECT_EQ(HelloErrorText(1), "account not found");
  EXPECT_EQ(RegisterResultText(0), "account created");
  EXPECT_EQ(AddItemResultText(5), "a like item already exists");
  // A code without a text falls back to "unknown code N".
  EXPECT_EQ(LoginErrorText(9), "unknown code 9");
}

}  // namespace
}  // namespace korvel::client
