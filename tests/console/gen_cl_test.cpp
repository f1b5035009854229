/*
 * Exercises TGenCL, a tree of groups, contacts and notes keyed by id, with a parent id where 0 is
 * the top. Load reads the form Item builds: a 4-byte count, then for each item a 2-byte type, the
 * id, the parent, a 4-byte property length and the typed properties. Serialize writes it back byte
 * for byte, and Digest is the MD5 of those bytes. Edits return TGenClResult codes, and lookups by
 * name ignore case.
 */
#include "console/core/u_gen_cl.h"

#include <gtest/gtest.h>

#include "core/u_tarvo_utils.h"

namespace korvel::adm {
namespace {

// One item in the serialized form.
std::string Item(uint16_t type, uint32_t id, uint32_t parent, const std::string& props) {
  return WordToBytes(type) + DWordToBytes(id) + DWordToBytes(parent) + DWordToBytes(static_cast<uint32_t>(props.size())) +
         props;
}

TEST(GenCL, ReadsAndWritesTheSerializedFormUnchanged) {
  // A group, a contact inside it with an extra property, and a note the
  // editor does not touch.
  const std::string bytes =
      DWordToBytes(3) + Item(1, 5, 0, MakeStld(1, "Staff")) +
      Item(2, 9, 5, MakeStld(2, "ann") + MakeStld(3, "Ann") + MakeStld(4, std::string(1, '\0')) + MakeStld(0x8001, "x")) +
      Item(4, 11, 0, MakeStld(0x2001, "memo") + MakeStld(0x2002, std::string(1, '\1')));
  TGenCL cl;
  ASSERT_TRUE(cl.Load(bytes));
  ASSERT_EQ(cl.Items().size(), 3u);
  EXPECT_EQ(cl.Serialize(), bytes);
  EXPECT_EQ(cl.Digest(), Md5(bytes));
  // Finds the contact by its account with case ignored; the contact sits under group 5.
  EXPECT_EQ(cl.FindContact("ANN")->parent, 5u);
  EXPECT_EQ(cl.FindGroup("staff")->id, 5u);

  // Renaming keeps the extra property after the known ones.
  ASSERT_EQ(cl.RenameContact(9, "Ann B"), TGenClResult::kOk);
  TGenCL again;
  ASSERT_TRUE(again.Load(cl.Serialize()));
  EXPECT_EQ(again.FindContact("ann")->Name(), "Ann B");
  ASSERT_NE(again.FindContact("ann")->Prop(0x8001), nullptr);
  // Renaming rewrites the name property, but the unknown 0x8001 property stays last, after the
  // known ones.
  EXPECT_EQ(again.FindContact("ann")->props.back().type, 0x8001);
}

TEST(GenCL, CutListsAreRefused) {
  const std::string whole = DWordToBytes(1) + Item(1, 1, 0, MakeStld(1, "G"));
  TGenCL cl;
  EXPECT_TRUE(cl.Load(""));
  // A list one byte short fails, and after the refusal the list is empty.
  EXPECT_FALSE(cl.Load(whole.substr(0, whole.size() - 1)));
  EXPECT_TRUE(cl.Empty());
  // A count of 2 followed by only one item is refused as well.
  EXPECT_FALSE(cl.Load(DWordToBytes(2) + Item(1, 1, 0, MakeStld(1, "G"))));
}

TEST(GenCL, EditsRefuseDuplicatesBlanksAndLoops) {
  TGenCL cl;
  uint32_t top = 0, sub = 0, c = 0;
  ASSERT_EQ(cl.AddGroup("Top", 0, &top), TGenClResult::kOk);
  ASSERT_EQ(cl.AddGroup("Sub", top, &sub), TGenClResult::kOk);
  // The account is trimmed and lower-cased, giving bob.
  ASSERT_EQ(cl.AddContact(" Bob ", "", sub, &c), TGenClResult::kOk);
  EXPECT_EQ(cl.Find(c)->Account(), "bob");
  EXPECT_EQ(cl.Find(c)->Name(), "bob");  // a blank name shows the account

  // The calls run in order inside the braced list, so each case sees the edits before it. Renaming
  // Sub to SUB only changes the case of its own name, so it returns kOk.
  struct Case {
    const char* what;
    TGenClResult got;
    TGenClResult expected;
  } cases[] = {
      {"group in other case", cl.AddGroup("TOP", 0), TGenClResult::kExists},
      {"blank group", cl.AddGroup("  ", 0), TGenClResult::kBlank},
      {"contact twice", cl.AddContact("BOB", "B", 0), TGenClResult::kExists},
      {"parent is a contact", cl.AddContact("eve", "Eve", c), TGenClResult::kBadParent},
      {"group into its own subgroup", cl.Move(top, sub), TGenClResult::kBadParent},
      {"group into itself", cl.Move(top, top), TGenClResult::kBadParent},
      {"rename to another group's name", cl.RenameGroup(sub, "top"), TGenClResult::kExists},
      {"rename in other case", cl.RenameGroup(sub, "SUB"), TGenClResult::kOk},
      {"contact to the top", cl.Move(c, 0), TGenClResult::kOk},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.expected) << k.what;
}

TEST(GenCL, DeletingAGroupTakesWhatItHolds) {
  TGenCL cl;
  uint32_t top = 0, sub = 0, keep = 0;
  ASSERT_EQ(cl.AddGroup("Top", 0, &top), TGenClResult::kOk);
  ASSERT_EQ(cl.AddGroup("Sub", top, &sub), TGenClResult::kOk);
  ASSERT_EQ(cl.AddContact("a", "A", sub), TGenClResult::kOk);
  ASSERT_EQ(cl.AddContact("b", "B", 0, &keep), TGenClResult::kOk);
  // Deleting Top also removes Sub and the contact in it, leaving only the top-level contact.
  cl.Delete({top});
  ASSERT_EQ(cl.Items().size(), 1u);
  EXPECT_EQ(cl.Items()[0].id, keep);
  // New ids count up from the item count and skip those in use.
  uint32_t id = 0;
  ASSERT_EQ(cl.AddGroup("New", 0, &id), TGenClResult::kOk);
  // The new id neither reuses keep's id nor takes 0, the top-level parent.
  EXPECT_NE(id, keep);
  EXPECT_NE(id, 0u);
}

}  // namespace
}  // namespace korvel::adm
