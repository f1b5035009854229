// The journal: its checksum and names, replay of every kind of change, and
// what happens to records cut short, damaged, or not writable at all.
#include "userbase/u_base_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/u_tarvo_utils.h"
#include "tests/userbase/userbase_test_util.h"
#include "userbase/u_base_crc32c.h"
#include "userbase/u_base_data.h"

namespace korvel {
namespace {

using test::Exists;
using test::MakeUser;
using test::ReadFile;
using test::TScratchDir;
using test::W;
using test::WriteFile;

constexpr const char* kTables[] = {"tarvo_users.tvb", "tarvo_cls.tvb", "tarvo_offmsgs.tvb",
                                   "tarvo_offauth.tvb"};
const std::string kJournal1 = "tarvo_journal.0000000001.tvj";

// The four table images once the base in dir is loaded and saved: the
// whole content, in list order.
std::string SavedImages(const std::string& dir) {
  TUserBase base(dir);
  if (base.Load() != 1 || !base.SaveChanged()) return "load or save failed";
  std::string all;
  for (const char* f : kTables) all += ReadFile(dir + f) + "|";
  return all;
}

TTarvoUserCL Cl(std::u16string_view name, std::string_view data) {
  TTarvoUserCL cl;
  cl.AccountName = W(name);
  cl.CLData = TWideStr::FromBytes(data);
  cl.GenCLStamp = TWideStr::FromBytes("st");
  cl.ClearCLOnLogin = 1;
  return cl;
}

TTarvoOfflineMsgs Msgs(std::u16string_view name, uint32_t count, std::string_view data) {
  TTarvoOfflineMsgs m;
  m.AccountName = W(name);
  m.MsgCount = count;
  m.Data = TWideStr::FromBytes(data);
  return m;
}

// A bitwise CRC-32C, the definition the table version must agree with.
uint32_t SlowCrc32c(std::string_view s) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

TEST(Journal, Crc32c) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);  // the published check value
  std::string s;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Crc32c(s), SlowCrc32c(s)) << i;
    EXPECT_EQ(Crc32cPortable(0, s.data(), s.size()), SlowCrc32c(s)) << i;
    // Continuing over two parts equals one pass over both.
    const size_t cut = s.size() / 3;
    EXPECT_EQ(Crc32cUpdate(Crc32cUpdate(0, s.data(), cut), s.data() + cut, s.size() - cut),
              Crc32c(s));
    s.push_back(static_cast<char>(i * 37 + 11));
  }
}

TEST(Journal, FileNames) {
  EXPECT_EQ(JournalFileName(1), kJournal1);
  EXPECT_EQ(JournalFileName(12345678901), "tarvo_journal.12345678901.tvj");
  struct TCase {
    const char* name;
    bool ok;
    uint64_t gen;
  };
  const TCase cases[] = {
      {"tarvo_journal.0000000001.tvj", true, 1},
      {"tarvo_journal.42.tvj", true, 42},
      {"tarvo_journal..tvj", false, 0},
      {"tarvo_journal.12a.tvj", false, 0},
      {"tarvo_journal.0000000001.tvj.bad", false, 0},
      {"tarvo_journal.99999999999999999999.tvj", false, 0},
      {"tarvo_users.tvb", false, 0},
  };
  for (const TCase& c : cases) {
    uint64_t g = 0;
    EXPECT_EQ(ParseJournalFileName(c.name, g), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(g, c.gen) << c.name;
    }
  }
  TScratchDir dir;
  for (const char* n : {"tarvo_journal.0000000010.tvj", "tarvo_journal.0000000002.tvj",
                        "tarvo_journal.0000000003.tvj.bad", "tarvo_users.tvb"}) {
    WriteFile(dir / n, "");
  }
  EXPECT_EQ(ListJournals(dir.path()), (std::vector<uint64_t>{2, 10}));
}

// Every change through the interface, applied to a base that is then
// dropped without a save, comes back from the journal alone exactly as a
// save would have kept it; refused calls write nothing.
TEST(Journal, ReplaysEveryKindOfChange) {
  using TOp = std::function<uint16_t(TUserBase&)>;
  TTarvoUser full = MakeUser(u"Ann");
  full.Nick = W(u"Näckrös");
  full.AvatarHash = TWideStr::FromBytes(std::string("\x01\xFF\x80 0123456789ab", 16));
  full.RegDate = 45000.5;
  full.LoginCount = 7;
  full.HideOnlineInSearch = 1;
  TBanInfo ban;
  ban.Banned = 1;
  ban.BanDate = 45001.25;
  ban.BanReason = W(u"spam");
  struct TCase {
    const char* what;
    TOp op;
    uint16_t want;
  };
  const std::vector<TCase> ops = {
      {"add", [](TUserBase& b) { return b.AddAccount(MakeUser(u"Ann")); }, 0},
      {"add bob", [](TUserBase& b) { return b.AddAccount(MakeUser(u"bob")); }, 0},
      {"add carol", [](TUserBase& b) { return b.AddAccount(MakeUser(u"carol")); }, 0},
      {"add again", [](TUserBase& b) { return b.AddAccount(MakeUser(u"ANN")); }, 5},
      {"add no hash", [](TUserBase& b) { return b.AddAccount(MakeUser(u"x", u"")); }, 6},
      {"update data", [&](TUserBase& b) { return b.UpdAccountData(u"ann", full); }, 0},
      {"update missing", [&](TUserBase& b) { return b.UpdAccountData(u"zed", full); }, 4},
      {"ban", [&](TUserBase& b) { return b.BanAccount(u"BOB", ban); }, 0},
      {"status", [](TUserBase& b) { return b.UpdAccountStatus(u"bob", 0); }, 0},
      {"cl add", [](TUserBase& b) { return b.UpdAccountCL(u"ann", Cl(u"Ann", "one")); }, 0},
      {"cl replace", [](TUserBase& b) { return b.UpdAccountCL(u"ANN", Cl(u"x", "two")); }, 0},
      {"cl bob", [](TUserBase& b) { return b.UpdAccountCL(u"bob", Cl(u"bob", "b")); }, 0},
      // No entry for "nobody": added under the record's name, beside ann's.
      {"cl second ann", [](TUserBase& b) { return b.UpdAccountCL(u"nobody", Cl(u"ann", "3")); }, 0},
      {"cl no name", [](TUserBase& b) { return b.UpdAccountCL(u"nobody", Cl(u"", "")); }, 6},
      {"cl del", [](TUserBase& b) { return b.DelAccountCL(u"Ann"); }, 0},
      {"cl del missing", [](TUserBase& b) { return b.DelAccountCL(u"nobody"); }, 4},
      {"msgs",
       [](TUserBase& b) {
         return b.UpdMsgs(TMsgsTable::kOfflineMsgs, u"bob", Msgs(u"bob", 2, "mm"));
       },
       0},
      {"msgs carol",
       [](TUserBase& b) {
         return b.UpdMsgs(TMsgsTable::kOfflineMsgs, u"carol", Msgs(u"carol", 1, "c"));
       },
       0},
      {"msgs twice",
       [](TUserBase& b) { return b.UpdMsgs(TMsgsTable::kOfflineMsgs, u"x", Msgs(u"bob", 3, "d")); },
       0},
      {"msgs del", [](TUserBase& b) { return b.DelMsgs(TMsgsTable::kOfflineMsgs, u"carol"); }, 0},
      {"auth",
       [](TUserBase& b) {
         return b.UpdMsgs(TMsgsTable::kOfflineAuth, u"bob", Msgs(u"bob", 1, "a"));
       },
       0},
      {"auth carol",
       [](TUserBase& b) {
         return b.UpdMsgs(TMsgsTable::kOfflineAuth, u"carol", Msgs(u"Carol", 0, ""));
       },
       0},
      {"auth twice",
       [](TUserBase& b) {
         return b.UpdMsgs(TMsgsTable::kOfflineAuth, u"y", Msgs(u"carol", 4, "e"));
       },
       0},
      {"auth del", [](TUserBase& b) { return b.DelMsgs(TMsgsTable::kOfflineAuth, u"carol"); }, 0},
      {"auth del missing", [](TUserBase& b) { return b.DelMsgs(TMsgsTable::kOfflineAuth, u"ann"); },
       4},
      // bob's contact list, messages and authorisations go with him.
      {"delete", [](TUserBase& b) { return b.DelAccount(u"Bob"); }, 0},
      {"delete missing", [](TUserBase& b) { return b.DelAccount(u"bob"); }, 4},
      {"add back", [](TUserBase& b) { return b.AddAccount(MakeUser(u"bob", u"new")); }, 0},
  };

  TScratchDir replayed;
  TScratchDir saved;
  {
    TUserBase journaled(replayed.path());
    TUserBase reference(saved.path());
    ASSERT_EQ(journaled.Load(), 1);
    ASSERT_EQ(reference.Load(), 1);
    for (const TCase& c : ops) {
      const uint64_t before = journaled.journal().RecordBytes();
      EXPECT_EQ(c.op(journaled), c.want) << c.what;
      EXPECT_EQ(c.op(reference), c.want) << c.what;
      // One record per change; none for a refusal or a status.
      const bool logged = c.want == 0 && std::string(c.what) != "status";
      EXPECT_EQ(journaled.journal().RecordBytes() > before, logged) << c.what;
    }
    ASSERT_TRUE(reference.SaveChanged());
  }  // `journaled` ends as a killed process would: no save
  for (const char* f : kTables) EXPECT_EQ(ReadFile(replayed / f), "") << f;
  EXPECT_EQ(SavedImages(replayed.path()), SavedImages(saved.path()));
}

// A journal of three changes, as written by a base.
struct TThreeChanges {
  std::string bytes;         // the whole file
  std::vector<size_t> ends;  // where the header and each record end
};

TThreeChanges WriteThreeChanges() {
  TScratchDir dir;
  {
    TUserBase base(dir.path());
    EXPECT_EQ(base.Load(), 1);
    EXPECT_EQ(base.AddAccount(MakeUser(u"a")), 0);
    EXPECT_EQ(base.UpdAccountCL(u"a", Cl(u"a", "list")), 0);
    EXPECT_EQ(base.AddAccount(MakeUser(u"c")), 0);
  }
  TThreeChanges j;
  j.bytes = ReadFile(dir / kJournal1);
  size_t pos = kJournalHeaderSize;
  j.ends.push_back(pos);
  while (pos + kJournalRecordHead <= j.bytes.size()) {
    pos += kJournalRecordHead + LoadU32BE(j.bytes.data() + pos);
    j.ends.push_back(pos);
  }
  EXPECT_EQ(j.ends.size(), 4u);
  EXPECT_EQ(j.ends.back(), j.bytes.size());
  return j;
}

// What a base loaded from this journal alone holds: "a", "a's list", "c"
// as letters present.
std::string Present(TUserBase& base) {
  std::string got;
  TTarvoUser u;
  TTarvoUserCL cl;
  if (base.GetAccountData(u"a", u) == 0) got += "a";
  if (base.GetAccountCL(u"a", cl) == 0) got += "l";
  if (base.GetAccountData(u"c", u) == 0) got += "c";
  return got;
}

// A crash in the middle of a write leaves any prefix of the file. Replay
// keeps the whole records before the cut and drops the cut one, and the
// file is cut back at load, so the next change follows the last whole
// record.
TEST(Journal, RecordCutAtEveryByte) {
  const TThreeChanges j = WriteThreeChanges();
  const std::string kAfter[] = {"", "a", "al", "alc"};
  for (size_t cut = 0; cut <= j.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    size_t whole = 0;
    while (whole + 1 < j.ends.size() && j.ends[whole + 1] <= cut) ++whole;
    TScratchDir dir;
    WriteFile(dir / kJournal1, j.bytes.substr(0, cut));
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    EXPECT_EQ(Present(base), kAfter[whole]);
    EXPECT_EQ(ReadFile(dir / kJournal1), j.bytes.substr(0, j.ends[whole]));
    // Once per record is enough to see a change follow the sound part
    // (each costs a sync of the file).
    if (cut != j.ends[whole] + 5) continue;
    ASSERT_EQ(base.AddAccount(MakeUser(u"z")), 0);
    TJournalReader reader;
    ASSERT_TRUE(reader.Open(dir / kJournal1));
    std::string_view body;
    size_t records = 0;
    while (reader.Next(body)) ++records;
    EXPECT_FALSE(reader.Damaged());
    EXPECT_EQ(records, whole + 1);
  }
}

// A damaged byte anywhere in a record (its length, its checksum or its
// body) ends the journal before that record; a later generation is set
// aside, since its changes would follow a gap.
TEST(Journal, DamagedRecordEndsTheJournal) {
  const TThreeChanges j = WriteThreeChanges();
  const size_t second = j.ends[1];
  const size_t positions[] = {second,     second + 3, second + 4,   second + 7,
                              second + 8, second + 9, j.ends[2] - 1};
  for (size_t at : positions) {
    SCOPED_TRACE("byte " + std::to_string(at));
    TScratchDir dir;
    std::string bytes = j.bytes;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    WriteFile(dir / kJournal1, bytes);
    const std::string later = "tarvo_journal.0000000002.tvj";
    WriteFile(dir / later, j.bytes);
    {
      TUserBase base(dir.path());
      ASSERT_EQ(base.Load(), 1);
      EXPECT_EQ(Present(base), "a");
      EXPECT_EQ(base.journal().generation(), 1u);
    }
    EXPECT_EQ(ReadFile(dir / kJournal1), j.bytes.substr(0, second));
    EXPECT_FALSE(Exists(dir / later));
    EXPECT_EQ(ReadFile(dir / later + ".bad"), j.bytes);
  }
  // A file that is not a journal at all holds nothing.
  TScratchDir dir;
  WriteFile(dir / kJournal1, "TARVODB" + j.bytes.substr(7));
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  EXPECT_EQ(Present(base), "");
}

// The load says what it replayed: per file, in total, and where a damaged
// record cut the journal, so that the host can report a recovery.
TEST(Journal, LoadReportsWhatItReplayed) {
  const TThreeChanges j = WriteThreeChanges();
  const std::string later = "tarvo_journal.0000000002.tvj";
  const std::string third = "tarvo_journal.0000000003.tvj";
  struct TCase {
    const char* what;
    bool damage;  // a byte of the second record of the first file flipped
    bool more;    // two later files holding the same three records
    uint32_t records;
    std::string text;
  };
  const size_t second = j.ends[1];
  const std::string dropped = std::to_string(j.bytes.size() - second);
  const TCase cases[] = {
      {"nothing to replay", false, false, 0, ""},
      {"three files", false, true, 9,
       kJournal1 + " (3 records), " + later + " (3 records), " + third + " (3 records)"},
      {"cut at damage", true, true, 1,
       kJournal1 + " (1 record); cut at a damaged record at byte " + std::to_string(second) + " of " + kJournal1 +
           " (" + dropped + " bytes dropped); 2 later files set aside as .bad"},
      {"cut, nothing later", true, false, 1,
       kJournal1 + " (1 record); cut at a damaged record at byte " + std::to_string(second) + " of " + kJournal1 +
           " (" + dropped + " bytes dropped)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TScratchDir dir;
    if (c.records > 0 || c.damage) {
      std::string bytes = j.bytes;
      if (c.damage) bytes[second + 9] = static_cast<char>(bytes[second + 9] ^ 0x20);
      WriteFile(dir / kJournal1, bytes);
    }
    if (c.more) {
      WriteFile(dir / later, j.bytes);
      WriteFile(dir / third, j.bytes);
    }
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    const TUserBase::TReplayReport& r = base.replay_report();
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.cut, c.damage);
    EXPECT_EQ(TUserBase::ReplayReportText(r), c.text);
  }
}

// When the journal cannot take a record, the change is refused with 3 and
// not made, and the status tells why; once it can again, changes go
// through and the status clears.
TEST(Journal, FailedWriteRefusesTheChange) {
  struct TSink {
    const char* what;
    std::function<int(const std::string& dir)> open;
    const char* problem;
  };
  const TSink sinks[] = {
      {"full disk", [](const std::string&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "No space left on device"},
      {"read-only",
       [](const std::string& d) { return ::open((d + kJournal1).c_str(), O_RDONLY | O_CLOEXEC); },
       "Bad file descriptor"},
  };
  using TOp = std::function<uint16_t(TUserBase&)>;
  TBanInfo ban;
  ban.Banned = 1;
  TTarvoUser changed = MakeUser(u"ann", u"other");
  const std::pair<const char*, TOp> ops[] = {
      {"add", [](TUserBase& b) { return b.AddAccount(MakeUser(u"new")); }},
      {"update", [&](TUserBase& b) { return b.UpdAccountData(u"ann", changed); }},
      {"ban", [&](TUserBase& b) { return b.BanAccount(u"ann", ban); }},
      {"delete", [](TUserBase& b) { return b.DelAccount(u"ann"); }},
      {"cl", [](TUserBase& b) { return b.UpdAccountCL(u"ann", Cl(u"ann", "new")); }},
      {"cl add", [](TUserBase& b) { return b.UpdAccountCL(u"new", Cl(u"new", "new")); }},
      {"cl del", [](TUserBase& b) { return b.DelAccountCL(u"ann"); }},
      {"msgs",
       [](TUserBase& b) {
         return b.UpdMsgs(TMsgsTable::kOfflineMsgs, u"ann", Msgs(u"ann", 9, "x"));
       }},
      {"msgs del", [](TUserBase& b) { return b.DelMsgs(TMsgsTable::kOfflineMsgs, u"ann"); }},
      {"auth",
       [](TUserBase& b) {
         return b.UpdMsgs(TMsgsTable::kOfflineAuth, u"ann", Msgs(u"ann", 9, "x"));
       }},
      {"auth del", [](TUserBase& b) { return b.DelMsgs(TMsgsTable::kOfflineAuth, u"ann"); }},
  };
  for (const TSink& sink : sinks) {
    SCOPED_TRACE(sink.what);
    TScratchDir dir;
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    ASSERT_EQ(base.AddAccount(MakeUser(u"ann")), 0);
    ASSERT_EQ(base.UpdAccountCL(u"ann", Cl(u"ann", "old")), 0);
    ASSERT_EQ(base.UpdMsgs(TMsgsTable::kOfflineMsgs, u"ann", Msgs(u"ann", 1, "m")), 0);
    ASSERT_EQ(base.UpdMsgs(TMsgsTable::kOfflineAuth, u"ann", Msgs(u"ann", 1, "a")), 0);
    ASSERT_TRUE(base.SaveChanged());
    const std::string before = SavedImages(dir.path());
    EXPECT_TRUE(base.SaveStatus().healthy);

    const int fd = sink.open(dir.path());
    ASSERT_GE(fd, 0);
    base.journal().UseFdForTest(fd);
    for (const auto& [what, op] : ops) EXPECT_EQ(op(base), 3) << what;
    const TUserBase::TSaveStatus status = base.SaveStatus();
    EXPECT_FALSE(status.healthy);
    EXPECT_NE(status.problem.find(sink.problem), std::string::npos) << status.problem;
    // Nothing was applied: a save now writes what was there before.
    EXPECT_FALSE(base.HasUnsavedChanges());
    TTarvoUser u;
    ASSERT_EQ(base.GetAccountData(u"ann", u), 0);
    EXPECT_EQ(u.PasswordHash.view(), u"hash");
    EXPECT_EQ(u.Banned, 0);
    EXPECT_EQ(base.GetAccountData(u"new", u), 4);

    // Writable again (a fresh file): changes go through.
    ASSERT_TRUE(base.journal().Rotate());
    EXPECT_EQ(base.DelAccount(u"ann"), 0);
    EXPECT_TRUE(base.SaveStatus().healthy);
    EXPECT_NE(SavedImages(dir.path()), before);
  }
}

// The same files, written by a base that syncs every change.
TEST(Journal, SyncEachChangeWritesTheSameJournal) {
  std::string files[2];
  for (int each = 0; each < 2; ++each) {
    TScratchDir dir;
    {
      TUserBase base(dir.path());
      base.SetJournalSync(each == 1);
      ASSERT_EQ(base.Load(), 1);
      ASSERT_EQ(base.AddAccount(MakeUser(u"ann")), 0);
      ASSERT_EQ(base.UpdAccountCL(u"ann", Cl(u"ann", "l")), 0);
      ASSERT_EQ(base.DelAccount(u"ann"), 0);
    }
    files[each] = ReadFile(dir / kJournal1);
  }
  EXPECT_GT(files[0].size(), kJournalHeaderSize);
  EXPECT_EQ(files[0], files[1]);
}

}  // namespace
}  // namespace korvel
