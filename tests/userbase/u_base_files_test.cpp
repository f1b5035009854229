// The table files: exact bytes, the tolerant loader, damaged files, the
// backup generation and the save timer.
#include "userbase/u_base_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include "core/u_tarvo_utils.h"
#include "tests/userbase/userbase_test_util.h"
#include "userbase/u_base_data.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::ReadFile;
using test::TScratchDir;
using test::W;
using test::WriteFile;

// Hand-made encodings, independent of the code under test.
std::string U32(uint32_t v) {
  // Big-endian, most significant byte first: U32(2) gives 00 00 00 02.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// A field is type, length and value, so Field(10, "B") is 4 + 4 + 1 = 9 bytes.
std::string Field(uint32_t type, const std::string& value) {
  return U32(type) + U32(static_cast<uint32_t>(value.size())) + value;
}
// The length prefix counts only the fields, not its own four bytes; this is why the parse at 329
// skips four bytes first.
std::string Rec(const std::string& fields) {
  return U32(static_cast<uint32_t>(fields.size())) + fields;
}
// Seven magic bytes, a two-byte version, a two-byte table type and a four-byte record count: 15
// bytes in all, big-endian.
std::string Header(uint16_t type, uint32_t count, uint16_t version = 1) {
  return std::string("TARVODB") + static_cast<char>(version >> 8) + static_cast<char>(version) +
         static_cast<char>(type >> 8) + static_cast<char>(type) + U32(count);
}
// Lets byte values such as 0x00 and 0xFF be written as plain ints.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Index t holds the table whose header type is t + 1, as the loop at 460 relies on.
const char* const kTables[] = {"tarvo_users.tvb", "tarvo_cls.tvb", "tarvo_offmsgs.tvb",
                               "tarvo_offauth.tvb"};

// Fields are written in ascending type order; 1, 2, 3, 4, 32 and 33 appear even when empty or
// zero, while zero-valued optional fields such as 5 are left out.
TEST(TableFiles, UserRecordBytes) {
  TTarvoUser u = MakeUser(u"bob", u"h");
  // Stored as whole seconds since the Unix epoch, so this date becomes the 8-byte value 1.
  u.RegDate = kUnixEpochDays + 1.0 / 86400;  // one second after the epoch
  u.Banned = 1;
  u.Nick = W(u"B");
  u.CountryCode = 0x0102;
  // The hash is stored as raw bytes, so the 0x00 and 0xFF bytes must come through unchanged.
  u.AvatarHash = TWideStr::FromBytes(Bytes({0x00, 0xFF}));
  u.LoginCount = 5;
  u.Status = 0;  // never stored
  const std::string want =
      Rec(Field(1, "bob") + Field(2, "h") + Field(3, "") +
          Field(4, Bytes({0, 0, 0, 0, 0, 0, 0, 1})) + Field(7, "\x01") + Field(10, "B") +
          Field(13, Bytes({1, 2})) + Field(31, Bytes({0x00, 0xFF})) +
          Field(32, Bytes({0, 0, 0, 0, 0, 0, 0, 5})) + Field(33, Bytes({0})));
  std::string got;
  AppendUserRecord(got, u);
  EXPECT_EQ(got, want);

  TTarvoUser back;
  ASSERT_TRUE(ParseUserRecord(std::string_view(got).substr(4), back));
  std::string again;
  AppendUserRecord(again, back);
  EXPECT_EQ(again, want);
  // Status is not stored, so a parsed record comes back offline.
  EXPECT_EQ(back.Status, kStatusOffline);
}

TEST(TableFiles, TextIsUtf8AndLaterFieldsFollowTheirOrder) {
  TTarvoUser u = MakeUser(u"zoë", u"h");
  u.LastLoginDate = kUnixEpochDays + 2.0 / 86400;
  u.LastIP = W(u"127.0.0.1");
  u.Position = W(u"Chef");
  u.HideOnlineInSearch = 1;
  std::string got;
  AppendUserRecord(got, u);
  // Text is written as UTF-8, so the ë in the name becomes the two bytes C3 AB.
  EXPECT_EQ(got, Rec(Field(1, "zo\xC3\xAB") + Field(2, "h") + Field(3, "") +
                     Field(4, std::string(8, '\0')) + Field(5, Bytes({0, 0, 0, 0, 0, 0, 0, 2})) +
                     Field(6, "127.0.0.1") + Field(32, std::string(8, '\0')) + Field(33, "\x01") +
                     Field(36, "Chef")));
}

TEST(TableFiles, ContactListAndMessageRecordBytes) {
  TClRecord cl;
  cl.AccountName = W(u"bob");
  cl.CLData = TBlob(Bytes({1, 2}));
  cl.ClearCLOnLogin = 1;
  std::string got;
  AppendClRecord(got, cl);
  // Fields 0x1003 and 0x1005 are written even though empty or zero.
  EXPECT_EQ(got, Rec(Field(0x1001, "bob") + Field(0x1002, Bytes({1, 2})) + Field(0x1003, "") +
                     Field(0x1004, "\x01") + Field(0x1005, Bytes({0}))));

  TMsgsRecord m;
  m.AccountName = W(u"bob");
  m.MsgCount = 2;
  got.clear();
  // The same record type is written with a different set of type numbers per table; MsgCount is
  // four bytes.
  AppendMsgsRecord(got, m, kOfflineAuthFields);  // no data: no data field
  EXPECT_EQ(got, Rec(Field(0xA001, "bob") + Field(0xA002, U32(2))));
  m.Data = TBlob("xy");
  got.clear();
  AppendMsgsRecord(got, m, kOfflineMsgsFields);
  EXPECT_EQ(got, Rec(Field(0xF001, "bob") + Field(0xF002, U32(2)) + Field(0xF003, "xy")));
}

TEST(TableFiles, SavedFileIsHeaderAndRecords) {
  TScratchDir dir;
  {
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    ASSERT_EQ(base.AddAccount(MakeUser(u"Bob", u"h")), 0);
    ASSERT_TRUE(base.SaveChanged());
  }
  std::string rec;
  AppendUserRecord(rec, MakeUser(u"bob", u"h"));
  // The account was added as "Bob" but the stored record matches "bob", so the name is lowered
  // before it is saved; the other tables still get a header with a count of 0.
  EXPECT_EQ(ReadFile(dir / "tarvo_users.tvb"), Header(1, 1) + rec);
  EXPECT_EQ(ReadFile(dir / "tarvo_cls.tvb"), Header(2, 0));
  EXPECT_EQ(ReadFile(dir / "tarvo_offmsgs.tvb"), Header(3, 0));
  EXPECT_EQ(ReadFile(dir / "tarvo_offauth.tvb"), Header(4, 0));
}

// An image far larger than the steps in which it is written back comes
// out whole: every byte in place, the count filled in, no temporary left.
TEST(TableFiles, LargeImageIsWrittenWhole) {
  TScratchDir dir;
  std::string records;
  TTableWriter w;
  ASSERT_TRUE(w.Begin(dir / "tarvo_offmsgs.tvb", TTableType::kOfflineMsgs));
  constexpr uint32_t kCount = 5000;
  for (uint32_t i = 0; i < kCount; ++i) {
    // 5000 records of 5 KiB: about 25 MiB, three steps and a tail.
    const std::string rec = Rec(Field(1, U32(i) + std::string(5112, static_cast<char>('a' + i % 26))));
    records += rec;
    w.Buffer() += rec;
    // The writer counts records only through RecordsAdded, and Commit puts that count into the
    // header.
    w.RecordsAdded(1);
  }
  ASSERT_TRUE(w.Commit()) << w.error();
  // EXPECT_TRUE on the comparison keeps gtest from printing two 25 MB strings on failure.
  EXPECT_TRUE(ReadFile(dir / "tarvo_offmsgs.tvb") == Header(3, kCount) + records);
  struct stat st;
  // A nonzero stat result means the temporary file no longer exists.
  EXPECT_NE(::stat((dir / "tarvo_offmsgs.tvb.tmp").c_str(), &st), 0);
}

TEST(TableFiles, ParserIsTolerant) {
  struct TCase {
    const char* what;
    std::string rec;
    bool kept;
    std::u16string nick;
    uint8_t banned;
  };
  const TCase cases[] = {
      // A 1-byte field stated as 4 bytes takes 1; the next header follows it.
      {"fixed width", U32(7) + U32(4) + "\x01" + Field(1, "bob"), true, u"", 1},
      {"unknown skipped", Field(99, "12345") + Field(1, "bob") + Field(10, "n"), true, u"n", 0},
      {"text past the end", Field(1, "bob") + U32(10) + U32(100) + "xy", true, u"", 0},
      {"last value wins", Field(10, "a") + Field(1, "bob") + Field(10, "b"), true, u"b", 0},
      {"short fixed value", Field(1, "bob") + U32(7) + U32(1), true, u"", 0},
      {"half a header", Field(1, "bob") + "\x00\x00\x00", true, u"", 0},
      {"no name", Field(10, "n"), false, u"n", 0},
      {"empty name", Field(1, "") + Field(10, "n"), false, u"n", 0},
      {"name past the end", U32(1) + U32(9) + "bob", false, u"", 0},
  };
  // Cases: an unknown type is skipped by its length; a text value longer than the record is
  // dropped and the record kept; a repeated type keeps its last value; a fixed value with no bytes
  // left stays 0; three trailing header bytes are ignored; a missing, empty or cut-off name
  // rejects the record.
  for (const TCase& c : cases) {
    TTarvoUser u;
    EXPECT_EQ(ParseUserRecord(c.rec, u), c.kept) << c.what;
    // Fields are filled in even when the record is then rejected, as the "no name" case shows.
    EXPECT_EQ(u.Nick.view(), c.nick) << c.what;
    EXPECT_EQ(u.Banned, c.banned) << c.what;
  }
}

TEST(TableFiles, DateForms) {
  const auto date_of = [](const std::string& value) {
    TTarvoUser u;
    ParseUserRecord(Field(1, "bob") + Field(4, value), u);
    return u.RegDate;
  };
  // Eight zero bytes give a date of 0.0, not the epoch.
  EXPECT_EQ(date_of(std::string(8, '\0')), 0.0);
  EXPECT_DOUBLE_EQ(date_of(Bytes({0, 0, 0, 0, 0, 0, 0, 1})), kUnixEpochDays + 1.0 / 86400);
  // Outside +-(2^32 - 1) the value is the bits of the day count.
  const uint64_t bits = std::bit_cast<uint64_t>(45000.5);
  // The bits of 45000.5 read as an integer fall far outside that range, so they are taken back as
  // the day count itself.
  std::string raw(8, '\0');
  StoreU64BE(raw.data(), bits);
  EXPECT_EQ(date_of(raw), 45000.5);
}

TEST(TableFiles, MissingTablesAreCreatedAndGetAHeaderAtTheFirstSave) {
  TScratchDir dir;
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  // Load creates each missing table as an empty file and marks the base changed, so the first save
  // writes the headers.
  for (const char* f : kTables) EXPECT_EQ(ReadFile(dir / f), "") << f;
  EXPECT_TRUE(base.HasUnsavedChanges());
  ASSERT_TRUE(base.SaveChanged());
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(ReadFile(dir / kTables[t]), Header(static_cast<uint16_t>(t + 1), 0)) << kTables[t];
    // The .old files read empty, since there was no earlier image to keep.
    EXPECT_EQ(ReadFile(dir / kTables[t] + ".old"), "") << kTables[t];
  }
  EXPECT_FALSE(base.HasUnsavedChanges());
}

TEST(TableFiles, BackupHoldsThePreviousImage) {
  TScratchDir dir;
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  ASSERT_EQ(base.AddAccount(MakeUser(u"first")), 0);
  ASSERT_TRUE(base.SaveChanged());
  const std::string first = ReadFile(dir / "tarvo_users.tvb");
  ASSERT_EQ(base.AddAccount(MakeUser(u"second")), 0);
  ASSERT_TRUE(base.SaveChanged());
  // Each save moves the current image to .old before the new one takes its place.
  EXPECT_EQ(ReadFile(dir / "tarvo_users.tvb.old"), first);
  EXPECT_NE(ReadFile(dir / "tarvo_users.tvb"), first);
  // Neither the temporary for the table nor the one for the backup is left behind.
  EXPECT_FALSE(test::Exists(dir / "tarvo_users.tvb.tmp"));
  EXPECT_FALSE(test::Exists(dir / "tarvo_users.tvb.old.tmp"));
  // Only changed tables are rewritten.
  EXPECT_EQ(ReadFile(dir / "tarvo_cls.tvb.old"), "");
}

// Of three records, one has no name and one has an empty name; only "bob" is loaded, although the
// header counts 3.
TEST(TableFiles, DroppedRecordsAndUnknownFieldsLeaveAtTheNextSave) {
  TScratchDir dir;
  const std::string kept = Field(1, "bob") + Field(2, "h") + Field(77, "junk");
  WriteFile(dir / "tarvo_users.tvb",
            Header(1, 3) + Rec(Field(2, "orphan")) + Rec(kept) + Rec(Field(1, "") + Field(2, "h")));
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  EXPECT_EQ(base.AccountsCount(), 1u);
  // Banning with default info marks the users table changed without changing bob's values, so the
  // rewritten record equals a fresh one.
  ASSERT_EQ(base.BanAccount(u"bob", TBanInfo{}), 0);
  ASSERT_TRUE(base.SaveChanged());
  std::string rec;
  AppendUserRecord(rec, MakeUser(u"bob", u"h"));
  // Field 77 does not survive the rewrite, and the count is now 1.
  EXPECT_EQ(ReadFile(dir / "tarvo_users.tvb"), Header(1, 1) + rec);
}

TEST(TableFiles, OlderVersionIsRead) {
  TScratchDir dir;
  // Version 0 is older than the version 1 the writer uses and is still loaded.
  WriteFile(dir / "tarvo_cls.tvb", Header(2, 1, 0) + Rec(Field(0x1001, "bob")));
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  TTarvoUserCL cl;
  EXPECT_EQ(base.GetAccountCL(u"bob", cl), 0);
}

// Every damaged form of a table leaves the whole base refusing adds and
// never rewriting any file.
TEST(TableFiles, DamagedFilesAreNeverRewritten) {
  // Other cases keep this valid users table, so the only damage is in the file under test.
  const std::string good = Header(1, 1) + Rec(Field(1, "bob") + Field(2, "h"));
  struct TCase {
    std::string what;
    const char* file;
    std::string bytes;
  };
  std::vector<TCase> cases;
  const std::string header = Header(1, 0);
  // Every header prefix from 1 byte up to one short of a whole header.
  for (size_t n = 1; n < kTableHeaderSize; ++n) {
    cases.push_back({std::to_string(n) + " bytes", "tarvo_users.tvb", header.substr(0, n)});
  }
  cases.push_back({"wrong magic", "tarvo_users.tvb", "TARVODX" + header.substr(7)});
  // A version newer than 1 counts as damage.
  cases.push_back({"version 2", "tarvo_users.tvb", Header(1, 0, 2)});
  cases.push_back({"wrong file type", "tarvo_users.tvb", Header(2, 0)});
  // A users-type header in the contact-list file counts as damage.
  cases.push_back({"contact lists damaged", "tarvo_cls.tvb", Header(1, 0)});
  cases.push_back({"authorisations damaged", "tarvo_offauth.tvb", "TARVO"});
  cases.push_back({"record past the end", "tarvo_offmsgs.tvb",
                   Header(3, 2) + Rec(Field(0xF001, "bob")) + U32(50) + "short"});
  cases.push_back({"fewer records than counted", "tarvo_offmsgs.tvb",
                   Header(3, 2) + Rec(Field(0xF001, "bob"))});

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TScratchDir dir;
    // The other tables are missing and get created, so only the file under test is damaged.
    if (std::string(c.file) != "tarvo_users.tvb") WriteFile(dir / "tarvo_users.tvb", good);
    WriteFile(dir / c.file, c.bytes);
    {
      TUserBase base(dir.path());
      // Load returns 2 for damage, against 1 for a clean load.
      EXPECT_EQ(base.Load(), 2);
      EXPECT_TRUE(base.damaged());
      TTarvoUserCL cl;
      cl.AccountName = W(u"new");
      TTarvoOfflineMsgs m;
      m.AccountName = W(u"new");
      // Adds to any of the four tables give 3 while the base is damaged.
      EXPECT_EQ(base.AddAccount(MakeUser(u"new")), 3);
      EXPECT_EQ(base.UpdAccountCL(u"new", cl), 3);
      EXPECT_EQ(base.UpdMsgs(TMsgsTable::kOfflineMsgs, u"new", m), 3);
      EXPECT_EQ(base.UpdMsgs(TMsgsTable::kOfflineAuth, u"new", m), 3);
      // What was loaded still serves reads and updates.
      if (std::string(c.file) != "tarvo_users.tvb") {
        // Bob is loaded only when the users table is intact; updating him still succeeds.
        EXPECT_EQ(base.BanAccount(u"bob", TBanInfo{}), 0);
      }
      EXPECT_FALSE(base.SaveChanged());
      // Even a tick an hour ahead must not start a save.
      base.Tick(TUserBase::TClock::now() + std::chrono::hours(1));
    }
    EXPECT_EQ(ReadFile(dir / c.file), c.bytes);
    if (std::string(c.file) != "tarvo_users.tvb") {
      EXPECT_EQ(ReadFile(dir / "tarvo_users.tvb"), good);
    }
    // No backup is made, so nothing was renamed either.
    for (const char* f : kTables) EXPECT_FALSE(test::Exists(dir / f + ".old")) << f;
  }
}

TEST(TableFiles, TruncatedTableKeepsTheRecordsBeforeTheBreak) {
  TScratchDir dir;
  // The second record states 1000 bytes but has one; Load reports damage yet keeps bob.
  WriteFile(dir / "tarvo_users.tvb", Header(1, 3) + Rec(Field(1, "bob")) + U32(1000) + "x");
  TUserBase base(dir.path());
  EXPECT_EQ(base.Load(), 2);
  TTarvoUser u;
  EXPECT_EQ(base.GetAccountData(u"bob", u), 0);
}

TEST(TableFiles, TimerSavesFiveMinutesAfterTheFirstChange) {
  TScratchDir dir;
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  ASSERT_TRUE(base.SaveChanged());
  EXPECT_FALSE(base.HasUnsavedChanges());
  // The exact moment of the change lies between these two clock readings, so a tick before
  // before_change plus the period is surely early and one at after_change plus the period is
  // surely due.
  const auto before_change = TUserBase::TClock::now();
  ASSERT_EQ(base.AddAccount(MakeUser(u"alice")), 0);
  const auto after_change = TUserBase::TClock::now();
  const std::string saved = ReadFile(dir / "tarvo_users.tvb");

  // A change after this tick still counts from the first change, not from its own time.
  base.Tick(after_change + std::chrono::seconds(10));
  ASSERT_EQ(base.AddAccount(MakeUser(u"bob")), 0);  // a later change does not restart the wait
  base.Tick(before_change + TUserBase::kSavePeriod - std::chrono::milliseconds(1));
  EXPECT_EQ(ReadFile(dir / "tarvo_users.tvb"), saved);
  EXPECT_TRUE(base.HasUnsavedChanges());

  base.Tick(after_change + TUserBase::kSavePeriod);
  // The tick starts the save and returns without waiting; FinishSave waits for it.
  EXPECT_TRUE(base.SaveRunning());  // in the background
  base.FinishSave();
  EXPECT_FALSE(base.HasUnsavedChanges());
  TUserBase check(dir.path());
  ASSERT_EQ(check.Load(), 1);
  EXPECT_EQ(check.AccountsCount(), 2u);
  // Only the users table had changed.
  EXPECT_EQ(ReadFile(dir / "tarvo_cls.tvb.old"), "");
}

TEST(TableFiles, FailedSaveKeepsThePreviousImageAndRetries) {
  TScratchDir dir;
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  ASSERT_EQ(base.AddAccount(MakeUser(u"alice")), 0);
  ASSERT_TRUE(base.SaveChanged());
  const std::string image = ReadFile(dir / "tarvo_users.tvb");
  ASSERT_EQ(base.AddAccount(MakeUser(u"bob")), 0);
  // A directory in the way of the temporary file makes the save fail.
  ASSERT_EQ(::mkdir((dir / "tarvo_users.tvb.tmp").c_str(), 0700), 0);
  // The save fails because the temporary file cannot be created; the table keeps its old image and
  // the changes stay pending.
  EXPECT_FALSE(base.SaveChanged());
  EXPECT_EQ(ReadFile(dir / "tarvo_users.tvb"), image);
  EXPECT_TRUE(base.HasUnsavedChanges());
  ASSERT_EQ(::rmdir((dir / "tarvo_users.tvb.tmp").c_str()), 0);
  // With the directory gone the next save succeeds and writes both accounts.
  EXPECT_TRUE(base.SaveChanged());
  TUserBase check(dir.path());
  ASSERT_EQ(check.Load(), 1);
  EXPECT_EQ(check.AccountsCount(), 2u);
}

TEST(TableFiles, ImageReaderNeverLeavesTheImage) {
  // The header counts 3 records but the image holds only 2.
  const std::string image = Header(2, 3) + Rec(Field(0x1001, "a")) + Rec(Field(0x1001, "b"));
  TTableReader r;
  ASSERT_EQ(r.OpenImage(image, TTableType::kContactLists), TTableState::kSound);
  std::string_view rec;
  int n = 0;
  while (r.Next(rec)) ++n;
  EXPECT_EQ(n, 2);
  // Next stops at the end of the image and reports truncation instead of reading past it.
  EXPECT_TRUE(r.Truncated());
  TTableReader empty;
  // An empty image counts as a fresh table, not as damage.
  EXPECT_EQ(empty.OpenImage("", TTableType::kUsers), TTableState::kFresh);
}

}  // namespace
}  // namespace korvel
