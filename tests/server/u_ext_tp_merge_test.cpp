// The contact lists a transport reports, merged into the owner's list.
#include "server/ext/u_ext_tp_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {
namespace {

// Merges target kItem; kOtherItem owns carol, so tests can check that another item's contacts are
// left alone.
constexpr uint32_t kItem = 1;
constexpr uint32_t kOtherItem = 2;

// Records the notices the owner would be sent.
struct TNotices : TClEvents {
  // Notice subtypes in the order sent, so the tests can check that a batch begins and ends around
  // the changes.
  std::vector<uint16_t> subtypes;
  int flushes = 0;
  void ListChanged(std::string_view) override {}
  void ContactReady(TTarvoItem&) override {}
  void Notice(uint16_t subtype, std::string_view) override { subtypes.push_back(subtype); }
  void Flush() override { ++flushes; }
};

std::string Stld(uint16_t t, std::string_view v) { return MakeStld(t, v); }

// Two transport items, one contact of the other item, one own group.
std::string StartList() {
  // An item is a 16-bit type, then a 32-bit id, a 32-bit parent and a 32-bit property length,
  // followed by the properties.
  auto item = [](uint16_t type, uint32_t id, uint32_t parent, const std::string& props) {
    return WordToBytes(type) + DWordToBytes(id) + DWordToBytes(parent) + DWordToBytes(static_cast<uint32_t>(props.size())) +
           props;
  };
  const std::string uuid = "0123456789ABCDEF";
  // The leading count must match the three items that follow.
  std::string out = DWordToBytes(3);
  out += item(kItemTransport, kItem, 0,
              Stld(kPropTransportType, uuid) + Stld(kPropTransportAccount, "me") + Stld(kPropTransportName, "X"));
  out += item(kItemTransport, kOtherItem, 0,
              Stld(kPropTransportType, uuid) + Stld(kPropTransportAccount, "me2") + Stld(kPropTransportName, "Y"));
  out += item(kItemContact, 3, 0,
              Stld(kPropAccount, "carol") + Stld(kPropContactName, "Carol") + Stld(kPropPrivacy, std::string(1, '\0')) +
                  Stld(kPropTransportId, DWordToBytes(kOtherItem)));
  return out;
}

struct TFixture {
  TServerParams params;
  TNotices notices;
  TTarvoCL cl{params, &notices};
  TFixture() { cl.Load(StartList()); }
  const TTarvoItem* Contact(std::string_view account, uint32_t item = kItem) { return cl.FindContact(account, item); }
  std::string ParentName(const TTarvoItem* c) {
    // A missing contact or parent gives an empty name, so the comparison fails instead of
    // crashing.
    const TTarvoItem* g = c ? cl.FindItem(c->parent) : nullptr;
    return g ? std::string(g->Text(kPropGroupName)) : std::string();
  }
};

// Builds a reported contact; blank nick and group and privacy 0 are the defaults.
TTpContact C(std::string account, std::string nick = "", std::string group = "", uint8_t privacy = 0, bool auth = false) {
  return TTpContact{std::move(account), std::move(nick), std::move(group), privacy, auth};
}

TEST(ExtTpList, ReadsBlocksAndJudgesTheShape) {
  // Tags 1 to 5 fill account, nick, group, privacy and the auth flag; tag 5 sets the flag even
  // with an empty value, and tag 9 is skipped.
  std::string block = Stld(1, "alice") + Stld(2, "Al") + Stld(3, "Friends") + Stld(4, std::string(1, '\2')) +
                      Stld(5, "") + Stld(9, "skipped");
  // A 16-bit block count, then each block as a 32-bit length and its bytes.
  std::string one = WordToBytes(1) + DWordToBytes(static_cast<uint32_t>(block.size())) + block;
  std::vector<TTpContact> out;
  ASSERT_EQ(ReadTransportList(one, out), TTpListRead::kOk);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Account, "alice");
  EXPECT_EQ(out[0].Nick, "Al");
  EXPECT_EQ(out[0].Group, "Friends");
  EXPECT_EQ(out[0].PrivacyType, 2);
  EXPECT_TRUE(out[0].AuthFlag);

  struct TCase {
    const char* name;
    std::string data;
    TTpListRead expect;
  };
  const TCase cases[] = {
      {"count 0", WordToBytes(0), TTpListRead::kMalformed},
      {"two announced, one sent", WordToBytes(2) + one.substr(2), TTpListRead::kMalformed},
      {"block cut short", one.substr(0, one.size() - 1), TTpListRead::kMalformed},
      {"oversized block", WordToBytes(1) + DWordToBytes(0x20001), TTpListRead::kOversized},
  };
  for (const TCase& c : cases) EXPECT_EQ(ReadTransportList(c.data, out), c.expect) << c.name;
}

TEST(ExtTpMerge, NewContactsGoToTheDefaultGroupOrOutsideForPrivacy4) {
  TFixture f;
  // Returns true when the list changed; a contact with privacy 4 goes to parent 0 instead of the
  // default group "XMPP me".
  ASSERT_TRUE(MergeTransportList(f.cl, kItem, "XMPP me", {C("alice", "Al"), C("bob", "", "", 4)}, false));
  EXPECT_EQ(f.ParentName(f.Contact("alice")), "XMPP me");
  ASSERT_NE(f.Contact("bob"), nullptr);
  EXPECT_EQ(f.Contact("bob")->parent, 0u);
  EXPECT_EQ(f.notices.subtypes.front(), kClBatchBegin);
  EXPECT_EQ(f.notices.subtypes.back(), kClBatchEnd);
  // At least one flush must follow so the owner actually receives the notices.
  EXPECT_GE(f.notices.flushes, 1);
}

TEST(ExtTpMerge, NamedGroupsAreCreatedInsideTheDefaultGroupUnderAFreeName) {
  TFixture f;
  // "Work" exists outside the default group: the transport's one is "Work1",
  // and every later contact naming "work" follows it there.
  f.cl.AddGroupIfMissing("Work", 0);
  // "Work" and "WORK" name the same group, so both contacts land in Work1.
  ASSERT_TRUE(MergeTransportList(f.cl, kItem, "XMPP me", {C("a", "", "Work"), C("b", "", "WORK"), C("c", "", "Home")},
                                 false));
  EXPECT_EQ(f.ParentName(f.Contact("a")), "Work1");
  EXPECT_EQ(f.ParentName(f.Contact("b")), "Work1");
  EXPECT_EQ(f.ParentName(f.Contact("c")), "Home");
  const TTarvoItem* work1 = f.cl.FindGroup("Work1");
  ASSERT_NE(work1, nullptr);
  // The new group sits inside the transport's default group.
  EXPECT_EQ(work1->parent, f.cl.FindGroup("XMPP me")->id);
}

TEST(ExtTpMerge, FullListRemovesMissingContactsOfThisItemOnly) {
  TFixture f;
  MergeTransportList(f.cl, kItem, "XMPP me", {C("alice"), C("bob")}, false);
  // With the last argument true the list is complete: bob, missing from it, is removed, ALICE
  // matches alice ignoring case, and carol of the other item stays.
  ASSERT_TRUE(MergeTransportList(f.cl, kItem, "XMPP me", {C("ALICE")}, true));
  EXPECT_NE(f.Contact("alice"), nullptr);
  EXPECT_EQ(f.Contact("bob"), nullptr);
  EXPECT_NE(f.Contact("carol", kOtherItem), nullptr);
}

TEST(ExtTpMerge, SameListAgainChangesNothingAndSendsNoBatch) {
  TFixture f;
  MergeTransportList(f.cl, kItem, "XMPP me", {C("alice", "Al")}, false);
  f.notices.subtypes.clear();
  // A merge that changes nothing returns false and sends no batch notices at all.
  EXPECT_FALSE(MergeTransportList(f.cl, kItem, "XMPP me", {C("alice", "Al")}, true));
  EXPECT_FALSE(MergeTransportList(f.cl, kItem, "XMPP me", {C("alice", "")}, false));  // blank nick keeps the old
  EXPECT_TRUE(f.notices.subtypes.empty());
}

TEST(ExtTpMerge, ExistingContactsAreUpdated) {
  TFixture f;
  MergeTransportList(f.cl, kItem, "XMPP me", {C("alice", "Al")}, false);
  // An update only changes contacts that exist: alice gets the new nick, privacy 4 moves her to
  // parent 0, and nobody is not added.
  ASSERT_TRUE(UpdateTransportList(f.cl, kItem, {C("alice", "al", "", 4, true), C("nobody", "N")}));
  const TTarvoItem* a = f.Contact("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Text(kPropContactName), "al");  // nicks compare case-sensitively
  EXPECT_EQ(a->privacy, 4);
  EXPECT_TRUE(a->not_authorised);
  EXPECT_EQ(a->parent, 0u);
  EXPECT_EQ(f.Contact("nobody"), nullptr);
  // The update leaves the emptied default group; a delete removes empty groups.
  EXPECT_NE(f.cl.FindGroup("XMPP me"), nullptr);
  // Deleting alice leaves the default group empty, and the delete then removes it.
  ASSERT_TRUE(DeleteTransportList(f.cl, kItem, {C("alice")}));
  EXPECT_EQ(f.Contact("alice"), nullptr);
  EXPECT_EQ(f.cl.FindGroup("XMPP me"), nullptr);
}

TEST(ExtTpMerge, DefaultGroupName) {
  // The default group name is the transport name and account joined by a space, or the name alone
  // when the account is empty.
  EXPECT_EQ(DefaultTransportGroup("XMPP", "me@host"), "XMPP me@host");
  EXPECT_EQ(DefaultTransportGroup("XMPP", ""), "XMPP");
}

}  // namespace
}  // namespace korvel
