/*
 * Tests TTarvoCL, a contact list of groups, contacts, transports and notes kept as a serialized
 * byte string with an MD5 hash over it. The builders write sTLD property blocks and whole lists by
 * hand (a big-endian item count, then per item a type word, id, parent, block length and block),
 * and Dump renders a list as short text for comparison. The tests cover reading and repairing
 * stored bytes, id allocation, the hash, every result code of AddItem, DeleteItem and UpdateItem,
 * batched server-side changes and their notices through TClEvents, presence lookups, the merge of
 * the general list at login, and saving and loading the general list file.
 */
#include "server/contacts/u_tarvo_cl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// ---- Builders ------------------------------------------------------------------

std::string P(uint16_t type, std::string_view value) { return MakeStld(type, value); }
// A single-byte value, the width of the privacy and note type properties.
std::string Byte(uint8_t v) { return std::string(1, static_cast<char>(v)); }

std::string GroupP(std::string_view name) { return P(kPropGroupName, name); }
// Emits account, name, privacy and the empty not-authorised flag in the order the list writes
// them, so items built here serialize back to the same bytes.
std::string ContactP(std::string_view account, std::string_view name, uint8_t privacy = 0,
                     bool not_authorised = true) {
  return P(kPropAccount, account) + P(kPropContactName, name) + P(kPropPrivacy, Byte(privacy)) +
         (not_authorised ? P(kPropNotAuthorised, "") : "");
}
// A note needs both a name and a type byte; a name alone is refused with 7.
std::string NoteP(std::string_view name, uint8_t type = 0) {
  return P(kPropNoteName, name) + P(kPropNoteType, Byte(type));
}
// The only transport type TFakeTransports accepts.
const std::string kKnownUuid = "0123456789ABCDEF";
// Type, account and shown name; dropping the shown name on update gives 6.
std::string TransportP(std::string_view account, std::string_view name,
                       std::string_view uuid = kKnownUuid) {
  return P(kPropTransportType, uuid) + P(kPropTransportAccount, account) + P(kPropTransportName, name);
}
// Ties a contact to the transport item with this id; the id travels as four bytes.
std::string Tid(uint32_t id) { return P(kPropTransportId, DWordToBytes(id)); }
// Empty property marking an item as taken from the general list; Dump shows it as +g.
const std::string kGeneral = P(kPropGeneral, "");

// One item as it sits in the serialized form; props is its raw sTLD block.
struct TRaw {
  uint16_t type;
  uint32_t id;
  uint32_t parent;
  std::string props;
};

// A serialized list written by hand.
std::string ListBytes(const std::vector<TRaw>& items) {
  // The count comes first, in the same byte order as the item fields, as the expected bytes of the
  // first form test show.
  std::string out = DWordToBytes(static_cast<uint32_t>(items.size()));
  for (const TRaw& r : items) {
    // The length field covers only the property block, not the 14-byte header before it.
    out += WordToBytes(r.type) + DWordToBytes(r.id) + DWordToBytes(r.parent) +
           DWordToBytes(static_cast<uint32_t>(r.props.size())) + r.props;
  }
  return out;
}

// "C4@1:bob+g+n+p2": type, id, parent, key (a transport's account), general,
// not authorised, privacy.
std::string Dump(const TTarvoCL& cl) {
  std::string out;
  for (const auto& it : cl.Items()) {
    if (!out.empty()) out += ' ';
    // Item types 1 to 4 become G, C, T and N; type 0 would show as a question mark.
    out += "?GCTN"[it->type];
    out += std::to_string(it->id) + '@' + std::to_string(it->parent) + ':';
    // Other items show their key, the folded name or account, so "Loop" appears as loop.
    out += it->type == kItemTransport ? std::string(it->Text(kPropTransportAccount)) : it->key;
    if (it->general) out += "+g";
    if (it->not_authorised) out += "+n";
    if (it->privacy) out += "+p" + std::to_string(it->privacy);
  }
  return out;
}

// Builds the record as the database keeps it; the two login flags are stored as 0 or 1.
TTarvoUserCL Stored(const std::string& cl_data, const std::string& stamp, bool clear = false,
                    bool gen_changed = false) {
  TTarvoUserCL r;
  r.AccountName = TWideStr::FromUtf8("owner");
  r.CLData = TWideStr::FromBytes(cl_data);
  r.GenCLStamp = TWideStr::FromBytes(stamp);
  r.ClearCLOnLogin = clear ? 1 : 0;
  r.GenCLChanged = gen_changed ? 1 : 0;
  return r;
}

// Knows one transport type; no transport runs.
class TFakeTransports : public TClTransports {
 public:
  // Only the type named by kKnownUuid is known, so any other transport type is refused.
  bool KnownType(std::string_view uuid) const override { return uuid == kKnownUuid; }
};

// Keeps every callback so tests can check what was published, which contacts became ready and what
// was announced.
class TRecorder : public TClEvents {
 public:
  // Receives the whole serialized list each time the list publishes itself.
  void ListChanged(std::string_view serialized) override { lists.emplace_back(serialized); }
  void ContactReady(TTarvoItem& contact) override { ready.push_back(contact.id); }
  void Notice(uint16_t subtype, std::string_view data) override {
    notices.push_back(subtype);
    notice_data.emplace_back(data);
  }
  void Flush() override { ++flushes; }

  std::vector<std::string> lists;
  std::vector<uint32_t> ready;
  std::vector<uint16_t> notices;
  std::vector<std::string> notice_data;
  int flushes = 0;
};

// ---- Serialized form -------------------------------------------------------------

TEST(TarvoClForm, WritesPropertiesInTableOrderThenExtras) {
  // The extra 0x8001 is sent before the group name, yet the name is stored first.
  const TServerParams params = DefaultServerParams();
  TTarvoCL cl(params);
  ASSERT_EQ(cl.AddItem(kItemGroup, 0, P(0x8001, "x") + GroupP("Friends")).code, 0);
  // Sent out of order, with two extras: stored in table order, extras as received.
  const std::string sent = P(0x9000, "e1") + P(kPropNotAuthorised, "") + P(kPropPrivacy, Byte(1)) +
                           P(kPropContactName, "Bob") + P(0x8000, "e2") + P(kPropAccount, " Bob ");
  // The account " Bob " is stored trimmed and lower-cased as bob, as the expected bytes show.
  const TAddItemResult r = cl.AddItem(kItemContact, 1, sent);
  ASSERT_EQ(r.code, 0);
  // One item exists, so counting starts at 2, which is free.
  EXPECT_EQ(r.id, 2u);

  const std::string group = P(kPropGroupName, "Friends") + P(0x8001, "x");
  const std::string contact = P(kPropAccount, "bob") + P(kPropContactName, "Bob") +
                              P(kPropPrivacy, Byte(1)) + P(kPropNotAuthorised, "") +
                              P(0x9000, "e1") + P(0x8000, "e2");
  // Count 2; group type 1, id 1, parent 0; contact type 2, id 2, parent 1, each followed by its
  // block length and block.
  const std::string expected =
      std::string("\x00\x00\x00\x02", 4) +
      std::string("\x00\x01" "\x00\x00\x00\x01" "\x00\x00\x00\x00", 10) + DWordToBytes(group.size()) + group +
      std::string("\x00\x02" "\x00\x00\x00\x02" "\x00\x00\x00\x01", 10) + DWordToBytes(contact.size()) + contact;
  EXPECT_EQ(cl.Serialize(), expected);
  EXPECT_EQ(cl.Data(), expected);
  // Hash is the MD5 of Data, not of some other form of the list.
  EXPECT_EQ(cl.Hash(), Md5(expected));
  // DataLength counts only the property block.
  EXPECT_EQ(cl.FindItem(2)->DataLength(), contact.size());
}

TEST(TarvoClForm, ReadingKeepsUnknownSTldsVerbatim) {
  const TServerParams params = DefaultServerParams();
  // Known properties first, then an unknown type, a known type of the wrong
  // width and an extra: already in written order, so the bytes come back.
  const std::string bytes = ListBytes({
      {kItemContact, 1, 0,
       ContactP("amy", "Amy", 2) + P(0x0777, "??") + P(kPropPrivacy, "\x01\x02") + P(0xFFFF, "z")},
      {kItemNote, 2, 0, NoteP("n", 3) + P(kPropNoteDate, std::string(8, '\x01')) + P(0x0000, "")},
  });
  TTarvoCL cl(params);
  ASSERT_EQ(cl.Load(bytes), TClRead::kOk);
  EXPECT_EQ(cl.Serialize(), bytes);
  EXPECT_EQ(cl.Data(), bytes);
  EXPECT_EQ(cl.Hash(), Md5(bytes));
  const TTarvoItem* amy = cl.FindItem(1);
  // The two-byte privacy copy is kept as bytes but does not set the privacy field, and Prop finds
  // the first, valid copy.
  EXPECT_EQ(amy->privacy, 2);  // the malformed copy does not count
  EXPECT_EQ(amy->Prop(kPropPrivacy), Byte(2));
  EXPECT_EQ(amy->Prop(0x0777), "??");

  // Out of order: the known property moves to the front, the rest keeps its order.
  const std::string scrambled = ListBytes({{kItemGroup, 1, 0, P(0x0777, "u") + P(0x8000, "e") + GroupP("G")}});
  ASSERT_EQ(cl.Load(scrambled), TClRead::kOk);
  // Serialize writes the known property first, while Data keeps the stored bytes, so the two may
  // differ after a clean load.
  EXPECT_EQ(cl.Serialize(), ListBytes({{kItemGroup, 1, 0, GroupP("G") + P(0x0777, "u") + P(0x8000, "e")}}));
  EXPECT_EQ(cl.Data(), scrambled);  // the hash stays that of the stored bytes
}

// A group naming itself as parent is read as top level, while the contact below it keeps parent 5.
TEST(TarvoClForm, ParentEqualToOwnIdIsTopLevel) {
  const TServerParams params = DefaultServerParams();
  TTarvoCL cl(params);
  ASSERT_EQ(cl.Load(ListBytes({{kItemGroup, 5, 5, GroupP("Loop")}, {kItemContact, 6, 5, ContactP("a", "A")}})),
            TClRead::kOk);
  EXPECT_EQ(Dump(cl), "G5@0:loop C6@5:a+n");
  // The group still counts as the parent of its contact, so deletion is refused with 3.
  EXPECT_EQ(cl.DeleteItem(5), 3);  // it still holds its contact
}

TEST(TarvoClForm, DamagedInput) {
  const TServerParams params = DefaultServerParams();
  // One list is reused; each Load replaces the earlier content, as the repaired cases show by
  // holding none of the previous items.
  TTarvoCL cl(params);
  const std::string good = ListBytes({{kItemGroup, 1, 0, GroupP("G")}, {kItemNote, 2, 0, NoteP("N")}});
  struct Case {
    const char* name;
    std::string bytes;
    TClRead read;
    const char* dump;
  } cases[] = {
      {"empty", "", TClRead::kUnreadable, ""},
      {"ends inside an item", good.substr(0, good.size() - 1), TClRead::kUnreadable, ""},
      {"count beyond the items", std::string("\x00\x00\x00\x03", 4) + good.substr(4), TClRead::kUnreadable, ""},
      {"huge count", std::string("\xFF\xFF\xFF\xFF", 4), TClRead::kUnreadable, ""},
      {"bytes after the last item", good + "x", TClRead::kRepaired, "G1@0:g N2@0:n"},
      {"invalid type, id 0, repeated id",
       ListBytes({{7, 1, 0, ""}, {kItemGroup, 0, 0, GroupP("Z")}, {kItemGroup, 3, 0, GroupP("G")},
                  {kItemNote, 3, 0, NoteP("N")}}),
       TClRead::kRepaired, "G3@0:g"},
      {"property block ends inside an sTLD", ListBytes({{kItemGroup, 1, 0, GroupP("G") + "\x80\x00\x00\x09xy"}}),
       TClRead::kRepaired, "G1@0:g"},
  };
  // Unreadable input leaves an empty list; repaired input keeps the items that could be read,
  // dropping invalid types, id 0 and the later item with a repeated id, or a truncated trailing
  // sTLD.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cl.Load(c.bytes), c.read);
    EXPECT_EQ(Dump(cl), c.dump);
    // Whatever was damaged, what the list hands out is a clean list.
    if (c.read != TClRead::kOk) {
      // After repair, Data is rewritten from the items rather than kept as the damaged bytes.
      EXPECT_EQ(cl.Data(), cl.Serialize());
    }
    EXPECT_EQ(cl.Hash(), Md5(cl.Data()));
  }
}

// ---- Ids and hash ------------------------------------------------------------------

TEST(TarvoClIds, FirstFreeFromCountPlusOneWithWrap) {
  // FirstFreeId counts upward from its start, skipping taken ids; with nothing taken the start
  // itself is returned.
  EXPECT_EQ(FirstFreeId(4, [](uint32_t) { return false; }), 4u);
  EXPECT_EQ(FirstFreeId(3, [](uint32_t id) { return id == 3 || id == 4; }), 5u);
  // From 0xFFFFFFFE both top ids are taken, so it wraps past 0 to 1, which is taken, and gives 2.
  EXPECT_EQ(FirstFreeId(0xFFFFFFFE, [](uint32_t id) { return id >= 0xFFFFFFFE || id == 1; }), 2u);
  // Id 0 is never handed out, so a start of 0 yields 1.
  EXPECT_EQ(FirstFreeId(0, [](uint32_t) { return false; }), 1u);

  const TServerParams params = DefaultServerParams();
  TTarvoCL cl(params);
  // Two items: counting starts at 3, which is taken.
  ASSERT_EQ(cl.Load(ListBytes({{kItemGroup, 1, 0, GroupP("A")}, {kItemGroup, 3, 0, GroupP("B")}})), TClRead::kOk);
  // Two items make the start 3, which is taken, so the next id is 4.
  EXPECT_EQ(cl.AddItem(kItemGroup, 0, GroupP("C")).id, 4u);
  // Three items, ids far above: counting starts at 4, which is free.
  ASSERT_EQ(cl.Load(ListBytes({{kItemGroup, 7, 0, GroupP("A")}, {kItemGroup, 8, 0, GroupP("B")},
                               {kItemGroup, 0xFFFFFFFF, 0, GroupP("C")}})),
            TClRead::kOk);
  // Three items make the start 4, which is free; the higher ids 7, 8 and 0xFFFFFFFF do not matter.
  EXPECT_EQ(cl.AddItem(kItemGroup, 0, GroupP("D")).id, 4u);
}

TEST(TarvoClHash, FollowsContent) {
  const TServerParams params = DefaultServerParams();
  TTarvoCL cl(params);
  // An empty list serializes as a zero count of four bytes, so its hash is the MD5 of those.
  EXPECT_EQ(cl.Hash(), Md5(std::string(4, '\0')));
  const std::string empty_hash = cl.Hash();
  ASSERT_EQ(cl.AddItem(kItemGroup, 0, GroupP("A")).code, 0);
  const std::string one = cl.Hash();
  EXPECT_NE(one, empty_hash);
  EXPECT_EQ(one, Md5(cl.Data()));
  ASSERT_EQ(cl.UpdateItem(1, std::nullopt, GroupP("B")).code, 0);
  EXPECT_NE(cl.Hash(), one);
  ASSERT_EQ(cl.DeleteItem(1), 0);
  // Deleting the only item brings back the empty hash: the hash follows content alone, not
  // history.
  EXPECT_EQ(cl.Hash(), empty_hash);
  // A refused change leaves it.
  EXPECT_EQ(cl.DeleteItem(1), 1);
  EXPECT_EQ(cl.Hash(), empty_hash);
}

// ---- Result codes --------------------------------------------------------------------

// 1 Friends > 2 Work; 3 alice (in Friends, not authorised); 4 gen (general);
// 5 note Todo; 6 transport; 7 x@net of that transport; 8 empty group.
std::string BaseList() {
  // Ids used by the code cases below: 1 holds 2 and 3, 6 is the transport of 7, and 8 is the only
  // childless group.
  return ListBytes({
      {kItemGroup, 1, 0, GroupP("Friends")},
      {kItemGroup, 2, 1, GroupP("Work")},
      {kItemContact, 3, 1, ContactP("alice", "Alice")},
      {kItemContact, 4, 0, ContactP("gen", "Gen", 0, false) + kGeneral},
      {kItemNote, 5, 0, NoteP("Todo")},
      {kItemTransport, 6, 0, TransportP("me@net", "Net")},
      {kItemContact, 7, 0, ContactP("x@net", "X", 0, false) + Tid(6)},
      {kItemGroup, 8, 0, GroupP("Empty")},
  });
}

using TTweak = void (*)(TServerParams&);

// One row per operation; id means the parent for an add and the target item otherwise, and the
// has_ flags stand for absent optionals.
struct TCodeCase {
  const char* name;
  TClOp op;
  uint16_t type;         // add
  uint32_t id;           // add: parent; delete, update: item
  bool has_parent;       // update
  uint32_t parent;       // update
  bool has_props;        // update
  std::string props;     // add, update
  uint16_t expected;
  TTweak tweak = nullptr;
};

// Add always passes properties and never a parent to update.
TCodeCase Add(const char* name, uint16_t type, uint32_t parent, std::string props, uint16_t expected,
              TTweak tweak = nullptr) {
  return {name, TClOp::kAdd, type, parent, false, 0, true, std::move(props), expected, tweak};
}
TCodeCase Del(const char* name, uint32_t id, uint16_t expected) {
  return {name, TClOp::kDelete, 0, id, false, 0, false, "", expected};
}
// An absent optional becomes a false has_ flag so the switch below passes std::nullopt again.
TCodeCase Upd(const char* name, uint32_t id, std::optional<uint32_t> parent, std::optional<std::string> props,
              uint16_t expected, TTweak tweak = nullptr) {
  return {name, TClOp::kUpdate, 0, id, parent.has_value(), parent.value_or(0), props.has_value(),
          props.value_or(""), expected, tweak};
}

TEST(TarvoClCodes, EveryResultOfAddDeleteAndUpdate) {
  // 513 characters, long enough for a group name to be refused with 3.
  const std::string long_name(513, 'g');
  // Four extras are refused (8 on add, 7 on update), while the form test shows two are accepted.
  const std::string four_extras = P(0x8000, "") + P(0x8001, "") + P(0x8002, "") + P(0x8003, "");
  const TCodeCase cases[] = {
      Add("group", kItemGroup, 0, GroupP("Family"), 0),
      Add("contact in a group", kItemContact, 1, ContactP("bob", "Bob", 3), 0),
      Add("privacy 4 at top level", kItemContact, 0, ContactP("bob", "Bob", 4), 0),
      Add("same account as a transport's contact", kItemContact, 0, ContactP("x@net", "X"), 0),
      Add("note with blank text", kItemNote, 0, NoteP("Other") + P(kPropNoteText, "  "), 0),
      Add("type 0", 0, 0, GroupP("A"), 1),
      Add("type 5", 5, 0, GroupP("A"), 1),
      Add("parent is a contact", kItemGroup, 3, GroupP("A"), 2),
      Add("parent missing", kItemGroup, 99, GroupP("A"), 2),
      Add("privacy 4 below a group", kItemContact, 1, ContactP("bob", "Bob", 4), 2),
      Add("group name too long", kItemGroup, 0, GroupP(long_name), 3),
      Add("contact name too long", kItemContact, 0, ContactP("bob", std::string(513, 'n')), 3),
      Add("account too long", kItemContact, 0, ContactP(std::string(256, 'a'), "B"), 3),
      Add("note text too long", kItemNote, 0, NoteP("N") + P(kPropNoteText, std::string(1025, 't')), 3),
      Add("blank group name", kItemGroup, 0, GroupP(" \t "), 4),
      Add("blank account", kItemContact, 0, ContactP("  ", "B"), 4),
      Add("blank contact name", kItemContact, 0, ContactP("bob", " "), 4),
      Add("blank note name", kItemNote, 0, NoteP("  "), 4),
      Add("blank transport account", kItemTransport, 0, TransportP(" ", "N"), 4),
      Add("group name in other case", kItemGroup, 0, GroupP("FRIENDS"), 5),
      Add("account in other case", kItemContact, 0, ContactP(" ALICE ", "A"), 5),
      Add("note name in other case", kItemNote, 0, NoteP(" todo"), 5),
      Add("groups at their limit", kItemGroup, 0, GroupP("A"), 6,
          [](TServerParams& p) { p.TarvoParams.MaxGroupsCount = 3; }),
      Add("transports at their limit", kItemTransport, 0, TransportP("a", "b"), 6,
          [](TServerParams& p) { p.TarvoParams.MaxTranspCountPerAcc = 1; }),
      Add("contact without 0x0005", kItemContact, 0, ContactP("bob", "Bob", 0, false), 7),
      Add("no properties", kItemGroup, 0, "", 7),
      Add("only an extra", kItemGroup, 0, P(0x8000, "x"), 7),
      Add("note without type", kItemNote, 0, P(kPropNoteName, "N"), 7),
      Add("privacy 5", kItemContact, 0, ContactP("bob", "Bob", 5), 8),
      Add("privacy two bytes", kItemContact, 0, ContactP("bob", "Bob") + P(kPropPrivacy, "\0\0"), 8),
      Add("unknown type below 0x8000", kItemGroup, 0, GroupP("A") + P(0x0777, ""), 8),
      Add("0x0000 on a contact", kItemContact, 0, ContactP("bob", "Bob") + P(0x0000, ""), 8),
      Add("0x0001 on a contact", kItemContact, 0, ContactP("bob", "Bob") + GroupP("G"), 8),
      Add("0x0006 on a contact", kItemContact, 0, ContactP("bob", "Bob") + kGeneral, 8),
      Add("0x0006 on a note", kItemNote, 0, NoteP("N") + kGeneral, 8),
      Add("flag with a value", kItemContact, 0, ContactP("bob", "Bob", 0, false) + P(kPropNotAuthorised, "x"), 8),
      Add("transport id 0", kItemContact, 0, ContactP("bob", "Bob") + Tid(0), 8),
      Add("four extras", kItemGroup, 0, GroupP("A") + four_extras, 8),
      Add("extra of 1025 bytes", kItemGroup, 0, GroupP("A") + P(0x8000, std::string(1025, 'e')), 8),
      Add("note hash of 15 bytes", kItemNote, 0, NoteP("N") + P(kPropNoteHash, std::string(15, 'h')), 8),
      Add("broken sTLD list", kItemGroup, 0, GroupP("A") + "\x80", 8),
      Add("unknown transport type", kItemTransport, 0, TransportP("a", "b", "FEDCBA9876543210"), 8),
      Add("contact of a transport not running", kItemContact, 0, ContactP("y@net", "Y") + Tid(6), 9),
      Add("contact of a missing transport", kItemContact, 0, ContactP("y@net", "Y") + Tid(99), 9),
      Add("transport id naming a group", kItemContact, 0, ContactP("y@net", "Y") + Tid(1), 9),
      Add("transport before transports started", kItemTransport, 0, TransportP("a", "b"), 9),

      Del("note", 5, 0),
      Del("empty group", 8, 0),
      Del("transport with its contacts", 6, 0),
      Del("missing", 99, 1),
      Del("general contact", 4, 2),
      Del("contact of a transport not running", 7, 2),
      Del("group with children", 1, 3),

      Upd("rename group", 1, std::nullopt, GroupP("Pals"), 0),
      Upd("rename group in other case", 1, std::nullopt, GroupP("FRIENDS"), 0),
      Upd("move contact to top", 3, 0, std::nullopt, 0),
      Upd("move group", 2, 8, std::nullopt, 0),
      Upd("contact name and privacy", 3, std::nullopt, ContactP("ALICE", "Ally", 2), 0),
      Upd("transport's shown name", 6, std::nullopt, TransportP("me@net", "Other"), 0),
      Upd("missing", 99, std::nullopt, GroupP("A"), 1),
      Upd("group into its own child", 1, 2, std::nullopt, 2),
      Upd("parent is a contact", 3, 4, std::nullopt, 2),
      Upd("parent missing", 3, 77, std::nullopt, 2),
      Upd("privacy 4 below a group", 3, std::nullopt, ContactP("alice", "A", 4), 2),
      Upd("general contact moved into a group", 4, 1, std::nullopt, 0),
      Upd("group name too long", 1, std::nullopt, GroupP(long_name), 3),
      Upd("blank contact name", 3, std::nullopt, ContactP("alice", "  "), 4),
      Upd("account changed", 3, std::nullopt, ContactP("alicia", "A"), 4),
      Upd("group name taken", 2, std::nullopt, GroupP("friends"), 5),
      Upd("nothing given", 3, std::nullopt, std::nullopt, 6),
      Upd("own parent", 1, 1, std::nullopt, 6),
      Upd("empty properties", 1, std::nullopt, "", 6),
      Upd("contact without privacy", 3, std::nullopt,
          P(kPropAccount, "alice") + P(kPropContactName, "A") + P(kPropNotAuthorised, ""), 6),
      Upd("transport without shown name", 6, std::nullopt,
          P(kPropTransportType, kKnownUuid) + P(kPropTransportAccount, "me@net"), 6),
      Upd("privacy 9", 3, std::nullopt, ContactP("alice", "A", 9), 7),
      Upd("0x0001 on a contact", 3, std::nullopt, ContactP("alice", "A") + GroupP("G"), 7),
      Upd("0x0000 on a contact", 3, std::nullopt, ContactP("alice", "A") + P(0x0000, ""), 7),
      Upd("blank group name", 1, std::nullopt, GroupP("   "), 7),
      Upd("other transport id", 7, std::nullopt, ContactP("x@net", "X", 0, false) + Tid(5), 7),
      Upd("four extras", 5, std::nullopt, NoteP("Todo") + four_extras, 7),
      Upd("not-authorised flag dropped", 3, std::nullopt, ContactP("alice", "A", 0, false), 8),
      Upd("general flag dropped", 4, std::nullopt, ContactP("gen", "G", 0, false), 8),
      Upd("general flag added", 3, std::nullopt, ContactP("alice", "A") + kGeneral, 8),
      Upd("transport id added", 3, std::nullopt, ContactP("alice", "A") + Tid(6), 8),
      Upd("transport id dropped", 7, std::nullopt, ContactP("x@net", "X", 0, false), 8),
      Upd("general contact to privacy 4", 4, std::nullopt, ContactP("gen", "G", 4, false) + kGeneral, 8),
      Upd("general contact while DisallowUpdGenCL", 4, std::nullopt, ContactP("gen", "G", 0, false) + kGeneral, 8,
          [](TServerParams& p) { p.DisallowUpdGenCL = true; }),
      Upd("transport account changed", 6, std::nullopt, TransportP("you@net", "Net"), 8),
      Upd("contact of a transport not running", 7, std::nullopt, ContactP("x@net", "X2", 0, false) + Tid(6), 9),
  };
  // Indexed by operation (add 0, delete 1, update 2) and expected code, to prove each code is
  // reached.
  bool seen[3][10] = {};
  for (const TCodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TServerParams params = DefaultServerParams();
    if (c.tweak) c.tweak(params);
    TFakeTransports transports;
    // Each case gets a fresh list loaded from BaseList, with its tweaked params and transports
    // knowing one type.
    TTarvoCL cl(params, nullptr, &transports);
    ASSERT_EQ(cl.Load(BaseList()), TClRead::kOk);
    const std::string before = cl.Data();
    // 0xFFFF matches no expected code, so an unhandled operation fails the check.
    uint16_t got = 0xFFFF;
    switch (c.op) {
      case TClOp::kAdd: got = cl.AddItem(c.type, c.id, c.props).code; break;
      case TClOp::kDelete: got = cl.DeleteItem(c.id); break;
      case TClOp::kUpdate:
        got = cl.UpdateItem(c.id, c.has_parent ? std::optional<uint32_t>(c.parent) : std::nullopt,
                            c.has_props ? std::optional<std::string_view>(c.props) : std::nullopt)
                  .code;
        break;
    }
    EXPECT_EQ(got, c.expected);
    // A refusal changes nothing; a success is published.
    if (c.expected != 0) {
      EXPECT_EQ(cl.Data(), before);
    } else {
      EXPECT_NE(cl.Data(), before);
      // A success republishes the list, so Data is its fresh serialization.
      EXPECT_EQ(cl.Data(), cl.Serialize());
    }
    // The cast follows the enum's order, which the checks below assume.
    seen[static_cast<int>(c.op)][c.expected] = true;
  }
  // Every code of the result table is exercised.
  for (int code = 0; code <= 9; ++code) {
    EXPECT_TRUE(seen[0][code]) << "add " << code;
    EXPECT_TRUE(seen[2][code]) << "update " << code;
  }
  // Delete has only codes 0 to 3 in its table.
  for (int code = 0; code <= 3; ++code) EXPECT_TRUE(seen[1][code]) << "delete " << code;
}

TEST(TarvoClCodes, DefaultLimitOfGroups) {
  const TServerParams params = DefaultServerParams();
  std::vector<TRaw> groups;
  // 4000 groups, ids 1 to 4000, each with a distinct name so no name clash is refused.
  for (uint32_t id = 1; id <= 4000; ++id) groups.push_back({kItemGroup, id, 0, GroupP("g" + std::to_string(id))});
  TTarvoCL cl(params);
  ASSERT_EQ(cl.Load(ListBytes(groups)), TClRead::kOk);
  // With the default limit a further group gets 6, while a contact is still accepted.
  EXPECT_EQ(cl.AddItem(kItemGroup, 0, GroupP("one more")).code, 6);
  EXPECT_EQ(cl.AddItem(kItemContact, 0, ContactP("bob", "Bob")).code, 0);
}

// ---- What successful changes do ---------------------------------------------------------

TEST(TarvoClChanges, AddNormalisesAndTellsTheOwner) {
  // params stays mutable because the test changes it after the list is built and expects the list
  // to see the change.
  TServerParams params = DefaultServerParams();
  TRecorder rec;
  TTarvoCL cl(params, &rec);
  const TAddItemResult bob = cl.AddItem(kItemContact, 0, ContactP("  Bob ", "Bob"));
  ASSERT_EQ(bob.code, 0);
  // Text returns the stored account trimmed and lower-cased.
  EXPECT_EQ(cl.FindItem(bob.id)->Text(kPropAccount), "bob");
  EXPECT_TRUE(cl.FindItem(bob.id)->not_authorised);
  EXPECT_TRUE(rec.ready.empty());  // waits for authorisation
  ASSERT_EQ(rec.lists.size(), 1u);
  // The published bytes are exactly Data.
  EXPECT_EQ(rec.lists.back(), cl.Data());

  const TAddItemResult note = cl.AddItem(kItemNote, 0, NoteP("  Plan ") + P(kPropNoteText, " \r\n"));
  ASSERT_EQ(note.code, 0);
  EXPECT_EQ(cl.FindItem(note.id)->props, NoteP("Plan"));  // trimmed; blank text dropped

  // With authorisation off a new contact is authorised and its presence asked for.
  params.TarvoParams.AutoRemoveAuth = true;
  const TAddItemResult amy = cl.AddItem(kItemContact, 0, ContactP("amy", "Amy"));
  ASSERT_EQ(amy.code, 0);
  // With AutoRemoveAuth the flag property is dropped, and the contact is reported ready at once.
  EXPECT_FALSE(cl.FindItem(amy.id)->not_authorised);
  EXPECT_FALSE(cl.FindItem(amy.id)->Has(kPropNotAuthorised));
  EXPECT_EQ(rec.ready, std::vector<uint32_t>{amy.id});
  EXPECT_TRUE(rec.notices.empty());  // a client's own changes are answered, not announced
}

TEST(TarvoClChanges, UpdateReportsPrivacyChangesAndMovesKeys) {
  const TServerParams params = DefaultServerParams();
  TFakeTransports transports;
  TTarvoCL cl(params, nullptr, &transports);
  ASSERT_EQ(cl.Load(BaseList()), TClRead::kOk);
  // privacy_changed is true only when the value differs: 0 to 0 and a pure move report false, 0 to
  // 1 reports true.
  EXPECT_FALSE(cl.UpdateItem(3, std::nullopt, ContactP("alice", "Ally", 0)).privacy_changed);
  EXPECT_TRUE(cl.UpdateItem(3, std::nullopt, ContactP("alice", "Ally", 1)).privacy_changed);
  EXPECT_FALSE(cl.UpdateItem(3, 0, std::nullopt).privacy_changed);
  // Lookup by account ignores case; the privacy is the one set by the second update.
  EXPECT_EQ(cl.FindContact("Alice")->privacy, kPrivacyVisible);
  EXPECT_EQ(cl.FindContact("Alice")->parent, 0u);

  ASSERT_EQ(cl.UpdateItem(1, std::nullopt, GroupP("Pals")).code, 0);
  // Renaming moves the group's lookup key, so the new name finds it in any case and the old one no
  // longer does.
  EXPECT_EQ(cl.FindGroup("PALS")->id, 1u);
  EXPECT_EQ(cl.FindGroup("Friends"), nullptr);
  EXPECT_EQ(cl.AddItem(kItemGroup, 0, GroupP("Friends")).code, 0);  // the old name is free again

  // Deleting a transport takes its contacts along.
  ASSERT_EQ(cl.DeleteItem(6), 0);
  EXPECT_EQ(cl.FindItem(7), nullptr);
  // Both the transport's contact item and its lookup by account and transport id are gone.
  EXPECT_EQ(cl.FindContact("x@net", 6), nullptr);
}

// ---- Server-side changes ------------------------------------------------------------------

TEST(TarvoClServer, BatchAnnouncesEachChangeAndPublishesOnce) {
  const TServerParams params = DefaultServerParams();
  TRecorder rec;
  TTarvoCL cl(params, &rec);
  // Inside a batch each change is announced at once but the list is published only at EndBatch.
  cl.BeginBatch();
  const uint32_t g = cl.AddGroupIfMissing("Net people", 0);
  // A name match ignoring case returns the existing id and adds nothing.
  EXPECT_EQ(cl.AddGroupIfMissing("NET PEOPLE", 0), g);  // no second group, no notice
  const uint32_t c = cl.AddContactIfMissing({.account = "Zed", .name = "Zed", .not_authorised = true, .parent = g});
  // The account folds to the same key, so the existing contact is returned.
  EXPECT_EQ(cl.AddContactIfMissing({.account = "zed", .name = "Other"}), c);
  EXPECT_TRUE(cl.ChangeContact(c, {.not_authorised = false}));
  EXPECT_TRUE(rec.lists.empty());  // deferred to the end of the batch
  EXPECT_TRUE(cl.DeleteContact(c));
  // The contact's deletion left the group empty, so exactly that one group is removed.
  EXPECT_EQ(cl.RemoveEmptyGroups(), 1u);
  cl.EndBatch();

  // Five item notices: group added, contact added, flag cleared, contact deleted, group removed,
  // bracketed by the batch marks.
  EXPECT_EQ(rec.notices, (std::vector<uint16_t>{kClBatchBegin, kClItemChanged, kClItemChanged, kClItemChanged,
                                                kClItemChanged, kClItemChanged, kClBatchEnd}));
  EXPECT_EQ(rec.flushes, 1);
  ASSERT_EQ(rec.lists.size(), 1u);
  // Everything added was removed again, so the single published list holds only a zero count.
  EXPECT_EQ(rec.lists[0], std::string(4, '\0'));

  // The contact's notices: added, updated (flag cleared), deleted.
  const std::string added_props = P(kPropAccount, "zed") + P(kPropContactName, "Zed") +
                                  P(kPropPrivacy, Byte(0)) + P(kPropNotAuthorised, "");
  // Item notices are wTLDs: 1 action, 2 item type, 3 id, 4 parent, 5 property block; index 2
  // follows the batch begin and the group's notice.
  const std::string added = MakeWtld(1, WordToBytes(1)) + MakeWtld(2, WordToBytes(kItemContact)) +
                            MakeWtld(3, DWordToBytes(c)) + MakeWtld(4, DWordToBytes(g)) + MakeWtld(5, added_props);
  EXPECT_EQ(rec.notice_data[2], added);
  // Clearing the flag removes its property, so the updated block lacks the not-authorised entry.
  const std::string updated_props = P(kPropAccount, "zed") + P(kPropContactName, "Zed") + P(kPropPrivacy, Byte(0));
  EXPECT_EQ(rec.notice_data[3], MakeWtld(1, WordToBytes(3)) + MakeWtld(2, WordToBytes(kItemContact)) +
                                    MakeWtld(3, DWordToBytes(c)) + MakeWtld(4, DWordToBytes(g)) +
                                    MakeWtld(5, updated_props));
  // The deletion notice starts with action 2.
  EXPECT_EQ(rec.notice_data[4].substr(0, 10), MakeWtld(1, WordToBytes(2)));

  // Outside a batch every change is published at once.
  cl.AddContactIfMissing({.account = "amy", .name = "Amy"});
  // A change outside a batch publishes the list and sends one notice with no batch marks, giving 8
  // in all.
  EXPECT_EQ(rec.lists.size(), 2u);
  EXPECT_EQ(rec.notices.size(), 8u);
}

TEST(TarvoClServer, DeletesTheContactsOfATransport) {
  const TServerParams params = DefaultServerParams();
  TRecorder rec;
  TTarvoCL cl(params, &rec);
  ASSERT_EQ(cl.Load(BaseList()), TClRead::kOk);
  // Added with transport id 6 beside the existing x@net of that transport.
  cl.AddContactIfMissing({.account = "y@net", .name = "Y", .transport_id = 6});
  cl.AddContactIfMissing({.account = "x@net", .name = "X"});  // same account, this server
  rec.notices.clear();
  // Both contacts of transport 6 go, each with its own notice; the plain x@net stays.
  EXPECT_EQ(cl.DeleteTransportContacts(6), 2u);
  EXPECT_EQ(rec.notices.size(), 2u);
  EXPECT_EQ(cl.FindContact("x@net", 6), nullptr);
  ASSERT_NE(cl.FindContact("x@net"), nullptr);
  EXPECT_EQ(cl.FindContact("x@net")->transport_id, 0u);
}

// ---- Presence lookups -----------------------------------------------------------------------

TEST(TarvoClPresence, ContactsByFoldedAccountInListOrder) {
  const TServerParams params = DefaultServerParams();
  TTarvoCL cl(params);
  // Carol and dan are authorised, eve is not; fay belongs to transport 4.
  ASSERT_EQ(cl.Load(ListBytes({
                {kItemContact, 1, 0, ContactP("Carol", "C", kPrivacyVisible, false)},
                {kItemContact, 2, 0, ContactP("dan", "D", kPrivacyIgnore, false)},
                {kItemContact, 3, 0, ContactP("eve", "E", kPrivacyIgnoreOutside)},
                {kItemTransport, 4, 0, TransportP("t", "T")},
                {kItemContact, 5, 0, ContactP("fay", "F") + Tid(4)},
            })),
            TClRead::kOk);
  // The lookup key is the folded account, so "Carol" is found as carol.
  const TTarvoItem* carol = cl.FindContactByKey("carol");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(carol->privacy, kPrivacyVisible);
  EXPECT_FALSE(carol->not_authorised);
  // A contact starts offline until presence is reported.
  EXPECT_EQ(carol->presence_status, kStatusOffline);
  EXPECT_TRUE(cl.FindContactByKey("eve")->not_authorised);
  EXPECT_EQ(cl.FindContactByKey("fay"), nullptr);  // a transport's contact is not an account here
  EXPECT_FALSE(cl.Blocks("carol"));
  // Both ignore privacies block; an unknown account does not.
  EXPECT_TRUE(cl.Blocks("dan"));
  EXPECT_TRUE(cl.Blocks("eve"));
  EXPECT_FALSE(cl.Blocks("nobody"));

  std::vector<uint32_t> order;
  cl.ForEachContact([&](TTarvoItem& c) { order.push_back(c.id); });
  // Contacts are visited in list order and a transport's contact is included, while the transport
  // item is skipped.
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 5}));
}

// ---- Load at login ----------------------------------------------------------------------------

std::string GeneralList() {
  // A two-level group chain Company > Staff with boss inside, hr at top level and one note.
  return ListBytes({
      {kItemGroup, 10, 0, GroupP("Company")},
      {kItemGroup, 11, 10, GroupP("Staff")},
      {kItemContact, 12, 11, ContactP("boss", "The Boss", 1, false)},
      {kItemContact, 13, 0, ContactP("hr", "HR", 0, false)},
      {kItemNote, 14, 0, NoteP("Rules")},
  });
}

// One login case: the stored list, whether its stamp is current, the stored flags, a params tweak,
// the expected dump and whether LoadAtLogin reports a change.
struct TMergeCase {
  const char* name;
  std::string own;
  bool stamp_current;  // GenCLStamp already holds the general list's hash
  bool clear = false;
  bool gen_changed = false;
  TTweak tweak = nullptr;
  const char* expected;
  bool changed = true;
};

TEST(TarvoClLogin, LoadMergesTheGeneralList) {
  // Copied into an empty list, every item keeps its general id and gains +g, the note included.
  const char* kFullCopy = "G10@0:company G11@10:staff C12@11:boss+g+p1 C13@0:hr+g N14@0:rules+g";
  const TMergeCase cases[] = {
      {.name = "empty own list copies with ids", .own = "", .stamp_current = false, .expected = kFullCopy},
      {.name = "non-empty list adds under a copied group chain",
       .own = ListBytes({{kItemContact, 1, 0, ContactP("pal", "Pal")}}),
       .stamp_current = false,
       .expected = "C1@0:pal+n G2@0:company G3@2:staff C4@3:boss+g+p1 C5@0:hr+g"},
      {.name = "chain matched by name, unused copies removed",
       .own = ListBytes({{kItemGroup, 1, 0, GroupP("STAFF")}, {kItemContact, 2, 1, ContactP("pal", "Pal")}}),
       .stamp_current = false,
       .expected = "G1@0:staff C2@1:pal+n C4@1:boss+g+p1 C5@0:hr+g"},
      {.name = "empty groups removed repeatedly",
       .own = ListBytes({{kItemGroup, 1, 0, GroupP("A")}, {kItemGroup, 2, 1, GroupP("B")},
                         {kItemGroup, 3, 0, GroupP("Keep")}, {kItemContact, 4, 3, ContactP("pal", "Pal")}}),
       .stamp_current = false,
       .expected = "G3@0:keep C4@3:pal+n G5@0:company G6@5:staff C7@6:boss+g+p1 C8@0:hr+g"},
      {.name = "no merge when the stamp is current",
       .own = ListBytes({{kItemGroup, 1, 0, GroupP("Empty")}, {kItemContact, 2, 0, ContactP("pal", "Pal")}}),
       .stamp_current = true,
       .expected = "G1@0:empty C2@0:pal+n",
       .changed = false},
      {.name = "ClearCLOnLogin empties the list first",
       .own = ListBytes({{kItemContact, 1, 0, ContactP("pal", "Pal")}}),
       .stamp_current = true,
       .clear = true,
       .expected = kFullCopy},
      {.name = "GenCLChanged replaces own contacts and reshapes groups",
       .own = ListBytes({{kItemGroup, 1, 0, GroupP("Staff")}, {kItemContact, 2, 1, ContactP("pal", "Pal")},
                         {kItemTransport, 3, 0, TransportP("me@net", "Net")},
                         {kItemContact, 4, 0, ContactP("x@net", "X") + Tid(3)}}),
       .stamp_current = true,
       .gen_changed = true,
       .expected = "G1@5:staff T3@0:me@net C4@0:x@net+n G5@0:company C6@1:boss+g+p1 C7@0:hr+g"},
      {.name = "GenCLChanged on an own list of contacts only copies with ids",
       .own = ListBytes({{kItemContact, 1, 0, ContactP("pal", "Pal")}}),
       .stamp_current = true,
       .gen_changed = true,
       .expected = kFullCopy},
      {.name = "AutoRemoveAuth authorises own contacts",
       .own = ListBytes({{kItemContact, 1, 0, ContactP("pal", "Pal")},
                         {kItemTransport, 2, 0, TransportP("me@net", "Net")},
                         {kItemContact, 3, 0, ContactP("x@net", "X") + Tid(2)}}),
       .stamp_current = true,
       .tweak = [](TServerParams& p) { p.TarvoParams.AutoRemoveAuth = true; },
       .expected = "C1@0:pal T2@0:me@net C3@0:x@net+n"},
      {.name = "DisallowUpdGenCL strips privacy and flag of general contacts",
       .own = ListBytes({{kItemContact, 1, 0, ContactP("boss", "B", 1, true) + kGeneral},
                         {kItemContact, 2, 0, ContactP("pal", "Pal", 2)}}),
       .stamp_current = true,
       .tweak = [](TServerParams& p) { p.DisallowUpdGenCL = true; },
       .expected = "C1@0:boss+g C2@0:pal+n+p2"},
      {.name = "merge drops general contacts gone and adopts own ones now general",
       .own = ListBytes({{kItemContact, 1, 0, ContactP("old", "Old", 0, false) + kGeneral},
                         {kItemContact, 2, 0, ContactP("HR", "Human", 2)},
                         {kItemContact, 3, 0, ContactP("pal", "Pal")}}),
       .stamp_current = false,
       .expected = "C2@0:hr+g C3@0:pal+n G4@0:company G5@4:staff C6@5:boss+g+p1"},
  };
  for (const TMergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TServerParams params = DefaultServerParams();
    if (c.tweak) c.tweak(params);
    TTarvoCL general(params);
    ASSERT_EQ(general.Load(GeneralList()), TClRead::kOk);
    TRecorder rec;
    TTarvoCL cl(params, &rec);
    // The stored stamp matches the general hash only when stamp_current is set.
    const std::string stamp = c.stamp_current ? general.Hash() : std::string();
    // LoadAtLogin returns whether the list changed.
    EXPECT_EQ(cl.LoadAtLogin(Stored(c.own, stamp, c.clear, c.gen_changed), general), c.changed);
    EXPECT_EQ(Dump(cl), c.expected);
    if (c.changed) {
      ASSERT_EQ(rec.lists.size(), 1u);
      EXPECT_EQ(rec.lists[0], cl.Data());
      EXPECT_EQ(cl.Data(), cl.Serialize());
    } else {
      EXPECT_TRUE(rec.lists.empty());
      // An unchanged list keeps the stored bytes exactly.
      EXPECT_EQ(cl.Data(), c.own);
    }
    EXPECT_EQ(cl.Hash(), Md5(cl.Data()));
    // Login merges are published but never announced as item notices.
    EXPECT_TRUE(rec.notices.empty());

    // The record written back carries the general hash as stamp and clears both login flags.
    const TTarvoUserCL back = cl.StoredRecord("owner");
    EXPECT_EQ(back.CLData.ToBytes(), cl.Data());
    EXPECT_EQ(back.GenCLStamp.ToBytes(), general.Hash());
    EXPECT_EQ(back.ClearCLOnLogin, 0);
    EXPECT_EQ(back.GenCLChanged, 0);

    // Logging in again with what was written back changes nothing.
    TTarvoCL again(params);
    // A second login with that record finds the stamp current and nothing to change.
    EXPECT_FALSE(again.LoadAtLogin(back, general));
    EXPECT_EQ(Dump(again), c.expected);
  }
}

TEST(TarvoClLogin, GeneralPropertiesReplaceOwnAndFlagsSurvive) {
  const TServerParams params = DefaultServerParams();
  TTarvoCL general(params);
  ASSERT_EQ(general.Load(GeneralList()), TClRead::kOk);
  TTarvoCL cl(params);
  cl.LoadAtLogin(Stored(ListBytes({{kItemContact, 7, 0, ContactP("HR", "Human", 2) + P(0x8000, "mine")}}), ""),
                 general);
  // General properties replace the own ones entirely, dropping the own extra and privacy 2.
  EXPECT_EQ(cl.FindItem(7)->props, ContactP("hr", "HR", 0, false) + kGeneral);

  // Flags set by the administrator while online travel with the record.
  cl.SetGenChanged(true);
  cl.SetClearOnLogin(true);
  const TTarvoUserCL back = cl.StoredRecord("owner");
  EXPECT_EQ(back.GenCLChanged, 1);
  EXPECT_EQ(back.ClearCLOnLogin, 1);
  EXPECT_EQ(back.AccountName.ToUtf8(), "owner");
}

// ---- gencl.tvc ----------------------------------------------------------------------------------

TEST(TarvoClGeneralFile, SavesAndLoads) {
  std::string tmpl = (fs::temp_directory_path() / "korvel-cl-XXXXXX").string();
  // mkdtemp rewrites the template in place and returns the new directory.
  const fs::path dir = mkdtemp(tmpl.data());
  const std::string path = (dir / kGeneralListFileName).string();
  const TServerParams params = DefaultServerParams();

  TTarvoCL missing(params);
  // A missing file reads as unreadable and leaves the list empty.
  EXPECT_EQ(LoadGeneralList(path, missing), TClRead::kUnreadable);
  EXPECT_EQ(missing.Size(), 0u);

  TTarvoCL general(params);
  ASSERT_EQ(general.Load(GeneralList()), TClRead::kOk);
  ASSERT_TRUE(SaveGeneralList(path, general));
  ASSERT_EQ(general.AddItem(kItemGroup, 0, GroupP("Later")).code, 0);
  // The second save replaces the file, so the loaded list holds the later group.
  ASSERT_TRUE(SaveGeneralList(path, general));  // replaces the file

  TTarvoCL loaded(params);
  EXPECT_EQ(LoadGeneralList(path, loaded), TClRead::kOk);
  EXPECT_EQ(loaded.Data(), general.Data());
  EXPECT_EQ(loaded.Hash(), general.Hash());
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  // The only entry is the list file, so saving leaves no temporary file.
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  // Saving into a directory that does not exist fails.
  EXPECT_FALSE(SaveGeneralList((dir / "no" / "such" / "gencl.tvc").string(), general));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
