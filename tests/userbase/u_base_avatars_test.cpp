// Avatar pictures: the size limit on reading, storing once per hash, and
// deleting only pictures that no other account shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/userbase/userbase_test_util.h"
#include "userbase/u_base_data.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::ReadFile;
using test::TScratchDir;
using test::W;
using test::WriteFile;

constexpr char16_t kHash[] = u"00112233445566778899AABBCCDDEEFF";
// The length 16 is passed explicitly because the bytes start with a zero; the pointer-only
// constructor would stop at it and give an empty string.
const std::string kDigest =
    std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);

class AvatarTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(base_.Load(), 1); }

  // The file name is the 32 characters of kHash, each narrowed from char16_t to char, placed under
  // the Avatars directory of the scratch base.
  std::string File() const { return dir_ / "Avatars/" + std::string(kHash, kHash + 32); }

  // Returns the code from GetUserAvatar and copies the picture out of Data only when bytes is
  // given; in these tests 0 means the picture was read and 4 means there is no usable picture.
  uint16_t Get(std::u16string_view hash, std::string* bytes = nullptr) {
    TUserAvatar a;
    a.Hash = TWideStr(hash);
    const uint16_t res = base_.GetUserAvatar(a);
    if (bytes != nullptr) *bytes = a.Data.ToBytes();
    return res;
  }
  // A nonzero del asks for deletion instead of storing; the result is SaveUserAvatar's code, and 3
  // means the picture could not be stored.
  uint16_t Save(std::u16string_view hash, const std::string& bytes, uint8_t del = 0) {
    TUserAvatar a;
    a.Hash = TWideStr(hash);
    a.Data = TWideStr::FromBytes(bytes);
    a.Delete = del;
    return base_.SaveUserAvatar(a);
  }
  // Gives a new account the 16-byte digest as its avatar, so the deletion test can make the kHash
  // picture count as shown by that account.
  void AddHolder(std::u16string_view name) {
    TTarvoUser u = MakeUser(name);
    u.AvatarHash = TWideStr::FromBytes(kDigest);
    ASSERT_EQ(base_.AddAccount(u), 0);
  }

  TScratchDir dir_;
  // base_ is declared after dir_, and members initialize in declaration order, so the directory
  // exists before the base takes its path.
  TUserBase base_{dir_.path()};
};

TEST_F(AvatarTest, SizeLimitOnReading) {
  struct TCase {
    size_t size;
    uint16_t want;
    bool kept;
  };
  // 0x8000 (32768) bytes is the largest size read back; one byte more, or an empty file, gives 4
  // and the file is removed.
  for (const TCase c :
       {TCase{1, 0, true}, TCase{0x8000, 0, true}, TCase{0x8001, 4, false}, TCase{0, 4, false}}) {
    std::string bytes(c.size, '\0');
    // Multiples of 7 make the content vary, so a partial or shifted read fails the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    WriteFile(File(), bytes);
    std::string got;
    EXPECT_EQ(Get(kHash, &got), c.want) << c.size;
    if (c.want == 0) {
      EXPECT_EQ(got, bytes) << c.size;
    }
    EXPECT_EQ(test::Exists(File()), c.kept) << c.size;
  }
  // The last case removed the file, so this read finds nothing.
  EXPECT_EQ(Get(kHash), 4);  // missing
}

TEST_F(AvatarTest, StoredOnceWithEveryByteValue) {
  std::string picture;
  for (int i = 0; i < 256; ++i) picture.push_back(static_cast<char>(i));
  EXPECT_EQ(Save(kHash, picture), 0);
  EXPECT_EQ(ReadFile(File()), picture);
  // Same hash, same picture: the file is not written again.
  EXPECT_EQ(Save(kHash, "different"), 0);
  EXPECT_EQ(ReadFile(File()), picture);
  std::string got;
  EXPECT_EQ(Get(kHash, &got), 0);
  EXPECT_EQ(got, picture);
}

TEST_F(AvatarTest, SharedPictureIsKeptOnDelete) {
  ASSERT_EQ(Save(kHash, "png"), 0);
  AddHolder(u"me");
  ASSERT_EQ(base_.AddAccount(MakeUser(u"between")), 0);
  AddHolder(u"other");  // anywhere in the table
  // With both "me" and "other" holding the digest, deletion returns 0 but leaves the file in
  // place.
  EXPECT_EQ(Save(kHash, "", 1), 0);
  EXPECT_TRUE(test::Exists(File()));

  ASSERT_EQ(base_.DelAccount(u"other"), 0);
  // Once "other" is gone only "me" holds the digest, and deletion now removes the file, so a
  // single holder does not keep it.
  EXPECT_EQ(Save(kHash, "", 1), 0);
  EXPECT_FALSE(test::Exists(File()));
  EXPECT_EQ(Save(kHash, "", 1), 0);  // already gone: still 0
}

TEST_F(AvatarTest, HashCannotLeaveTheDirectory) {
  ASSERT_EQ(base_.AddAccount(MakeUser(u"alice")), 0);
  ASSERT_TRUE(base_.SaveChanged());
  const std::string table = ReadFile(dir_ / "tarvo_users.tvb");
  // Hashes containing ".." reach nothing outside Avatars: reads give 4, deletion reports 0 without
  // touching the table, and storing gives 3 and creates no file.
  EXPECT_EQ(Get(u"../tarvo_users.tvb"), 4);
  EXPECT_EQ(Save(u"../tarvo_users.tvb", "", 1), 0);
  EXPECT_EQ(Save(u"../evil", "x"), 3);
  EXPECT_EQ(Get(u".."), 4);
  EXPECT_EQ(ReadFile(dir_ / "tarvo_users.tvb"), table);
  EXPECT_FALSE(test::Exists(dir_ / "evil"));
}

TEST(AvatarDir, UnavailableWhenItCannotBeCreated) {
  TScratchDir dir;
  // A plain file named Avatars keeps the directory from being created.
  WriteFile(dir / "Avatars", "a file in the way");
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);  // the tables are unaffected
  TUserAvatar a;
  a.Hash = W(kHash);
  // Without the directory, reads give 4, and both storing and deleting give 3.
  EXPECT_EQ(base.GetUserAvatar(a), 4);
  EXPECT_EQ(base.SaveUserAvatar(a), 3);
  a.Delete = 1;
  EXPECT_EQ(base.SaveUserAvatar(a), 3);
}

}  // namespace
}  // namespace korvel
