// The background save: a forked copy writes the tables while the base goes
// on; journal generations keep every change across a save and across a
// death at any step of one; a failed save is kept, shown and tried again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tests/userbase/userbase_test_util.h"
#include "userbase/u_base_data.h"
#include "userbase/u_base_journal.h"
#include "userbase/u_base_snapshot.h"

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

std::string Gen(uint64_t g) { return JournalFileName(g); }

std::string Images(const std::string& dir, const char* suffix = "") {
  std::string all;
  for (const char* f : kTables) all += ReadFile(dir + f + suffix) + "|";
  return all;
}

// The whole content of the base in dir, as the table images a save of it
// writes.
std::string Content(const std::string& dir) {
  TUserBase base(dir);
  if (base.Load() != 1 || !base.SaveChanged()) return "load or save failed";
  return Images(dir);
}

TTarvoUserCL Cl(std::u16string_view name, std::string_view data) {
  TTarvoUserCL cl;
  cl.AccountName = W(name);
  cl.CLData = TWideStr::FromBytes(data);
  return cl;
}

TTarvoOfflineMsgs Msgs(std::u16string_view name, std::string_view data) {
  TTarvoOfflineMsgs m;
  m.AccountName = W(name);
  m.MsgCount = 1;
  m.Data = TWideStr::FromBytes(data);
  return m;
}

// Ticks at `now` until the running save is collected; bounded, since the
// child's pace is not the test's.
void CollectByTicks(TUserBase& base, TUserBase::TClock::time_point now) {
  for (int i = 0; i < 4000 && base.SaveRunning(); ++i) {
    base.Tick(now);
    if (base.SaveRunning()) ::usleep(5000);
  }
  if (base.SaveRunning()) base.FinishSave();
}

// A base of a few accounts with entries in every table.
void Fill(TUserBase& b) {
  for (std::u16string n : {u"ann", u"bob", u"cy", u"dee"}) {
    ASSERT_EQ(b.AddAccount(MakeUser(n)), 0);
    ASSERT_EQ(b.UpdAccountCL(n, Cl(n, "list of " + Utf16ToUtf8(n))), 0);
    ASSERT_EQ(b.UpdMsgs(TMsgsTable::kOfflineMsgs, n, Msgs(n, "m")), 0);
    ASSERT_EQ(b.UpdMsgs(TMsgsTable::kOfflineAuth, n, Msgs(n, "a")), 0);
  }
}

// Changes that touch the same names again, so that replaying them over
// tables that already hold them must not go wrong: updates, a delete of an
// account with entries in every table, a name deleted and added back.
void ChangesX(TUserBase& b) {
  TTarvoUser u = MakeUser(u"ann", u"x-pass");
  ASSERT_EQ(b.UpdAccountData(u"ann", u), 0);
  ASSERT_EQ(b.UpdAccountCL(u"bob", Cl(u"bob", "x list")), 0);
  ASSERT_EQ(b.DelAccount(u"cy"), 0);
  ASSERT_EQ(b.DelMsgs(TMsgsTable::kOfflineAuth, u"dee"), 0);
  ASSERT_EQ(b.AddAccount(MakeUser(u"eve")), 0);
  ASSERT_EQ(b.DelAccount(u"dee"), 0);
  ASSERT_EQ(b.AddAccount(MakeUser(u"dee", u"second")), 0);
}

void ChangesY(TUserBase& b) {
  TTarvoUser u = MakeUser(u"ann", u"y-pass");
  ASSERT_EQ(b.UpdAccountData(u"ann", u), 0);
  ASSERT_EQ(b.DelAccountCL(u"bob"), 0);
  ASSERT_EQ(b.AddAccount(MakeUser(u"cy", u"back")), 0);
  ASSERT_EQ(b.DelAccount(u"eve"), 0);
  ASSERT_EQ(b.UpdMsgs(TMsgsTable::kOfflineMsgs, u"dee", Msgs(u"dee", "y")), 0);
}

TEST(BackgroundSave, WritesWhatASaveOnTheCallersThreadWrites) {
  TScratchDir sync_dir;
  TScratchDir bg_dir;
  TUserBase sync(sync_dir.path());
  TUserBase bg(bg_dir.path());
  ASSERT_EQ(sync.Load(), 1);
  ASSERT_EQ(bg.Load(), 1);
  for (TUserBase* b : {&sync, &bg}) {
    Fill(*b);
    ChangesX(*b);
  }
  ASSERT_TRUE(sync.SaveChanged());
  ASSERT_TRUE(bg.StartSave());
  EXPECT_TRUE(bg.HasUnsavedChanges());
  EXPECT_FALSE(bg.StartSave());  // one at a time
  // The base goes on while the copy is written; the change is not in it.
  ASSERT_EQ(bg.AddAccount(MakeUser(u"late")), 0);
  bg.FinishSave();
  EXPECT_EQ(Images(bg_dir.path()), Images(sync_dir.path()));
  EXPECT_TRUE(bg.SaveStatus().healthy);
  // The journal of the saved changes is gone; the late change has its own.
  EXPECT_FALSE(Exists(bg_dir / Gen(1)));
  EXPECT_TRUE(Exists(bg_dir / Gen(2)));
  EXPECT_TRUE(bg.HasUnsavedChanges());

  // A second round: both saves again, the backups agree too.
  ASSERT_EQ(sync.AddAccount(MakeUser(u"late")), 0);
  ASSERT_TRUE(sync.SaveChanged());
  ASSERT_TRUE(bg.StartSave());
  bg.FinishSave();
  EXPECT_EQ(Images(bg_dir.path()), Images(sync_dir.path()));
  EXPECT_EQ(Images(bg_dir.path(), ".old"), Images(sync_dir.path(), ".old"));
  EXPECT_FALSE(Exists(bg_dir / Gen(2)));
  EXPECT_FALSE(bg.HasUnsavedChanges());
}

TEST(BackgroundSave, TickStartsItAndCollectsIt) {
  TScratchDir dir;
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  ASSERT_TRUE(base.SaveChanged());
  const auto t0 = TUserBase::TClock::now();
  ASSERT_EQ(base.AddAccount(MakeUser(u"ann")), 0);
  base.Tick(t0 + TUserBase::kSavePeriod + std::chrono::seconds(1));
  ASSERT_TRUE(base.SaveRunning());
  CollectByTicks(base, t0 + TUserBase::kSavePeriod + std::chrono::seconds(2));
  EXPECT_FALSE(base.HasUnsavedChanges());
  EXPECT_TRUE(base.SaveStatus().healthy);
  TUserBase check(dir.path());
  ASSERT_EQ(check.Load(), 1);
  EXPECT_EQ(check.AccountsCount(), 1u);
}

// The files of a base that died at each step of a save; whatever the step,
// loading gives every change.
TEST(BackgroundSave, DeathAtAnyStepOfASaveLosesNothing) {
  // Before: tables at a first save plus journal 1 (X). After: tables of a
  // save that holds X, journal 2 (Y), journal 1 deleted.
  TScratchDir live;
  std::string tables_before[4];
  std::string journal1;
  {
    TUserBase base(live.path());
    ASSERT_EQ(base.Load(), 1);
    Fill(base);
    ASSERT_TRUE(base.SaveChanged());
    for (int t = 0; t < 4; ++t) tables_before[t] = ReadFile(live / kTables[t]);
    ChangesX(base);
    journal1 = ReadFile(live / Gen(1));
    ASSERT_TRUE(base.StartSave());
    ChangesY(base);
    base.FinishSave();
    ASSERT_TRUE(base.SaveStatus().healthy);
  }  // dies without a save of its own
  ASSERT_FALSE(Exists(live / Gen(1)));
  const std::string journal2 = ReadFile(live / Gen(2));
  std::string tables_after[4];
  for (int t = 0; t < 4; ++t) tables_after[t] = ReadFile(live / kTables[t]);
  for (int t = 0; t < 4; ++t) ASSERT_NE(tables_before[t], tables_after[t]) << kTables[t];

  TScratchDir reference;
  {
    TUserBase base(reference.path());
    ASSERT_EQ(base.Load(), 1);
    Fill(base);
    ChangesX(base);
    ChangesY(base);
    ASSERT_TRUE(base.SaveChanged());
  }
  const std::string want = Images(reference.path());

  struct TStep {
    const char* what;
    int tables_written;  // in save order: users, contact lists, messages, authorisations
    bool journal1_there;
  };
  const TStep steps[] = {
      {"before any table", 0, true},  {"after the users table", 1, true},
      {"after two tables", 2, true},  {"after three tables", 3, true},
      {"after every table", 4, true}, {"after the old journal went", 4, false},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.what);
    TScratchDir dir;
    for (int t = 0; t < 4; ++t) {
      WriteFile(dir / kTables[t], t < s.tables_written ? tables_after[t] : tables_before[t]);
    }
    if (s.journal1_there) WriteFile(dir / Gen(1), journal1);
    WriteFile(dir / Gen(2), journal2);
    EXPECT_EQ(Content(dir.path()), want);
  }
}

// A failed background save keeps its journal and its tables' changes, says
// why, and is tried again soon; the retry deletes the journal.
TEST(BackgroundSave, FailureIsShownKeptAndRetried) {
  TScratchDir dir;
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  ASSERT_TRUE(base.SaveChanged());
  const std::string before = Images(dir.path());
  ASSERT_EQ(base.AddAccount(MakeUser(u"ann")), 0);
  // A directory in the way of the temporary file makes the save fail.
  const std::string blocker = dir / "tarvo_users.tvb.tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  const auto failed_at = TUserBase::TClock::now() + TUserBase::kSavePeriod;
  base.Tick(failed_at);
  ASSERT_TRUE(base.SaveRunning());
  CollectByTicks(base, failed_at);
  TUserBase::TSaveStatus st = base.SaveStatus();
  EXPECT_FALSE(st.healthy);
  EXPECT_EQ(st.failures, 1u);
  EXPECT_NE(st.problem.find("tarvo_users.tvb"), std::string::npos) << st.problem;
  EXPECT_EQ(Images(dir.path()), before);
  EXPECT_TRUE(Exists(dir / Gen(1)));
  EXPECT_TRUE(base.HasUnsavedChanges());
  {
    // Meanwhile a restart would find the change in the journal.
    TUserBase other(dir.path());
    ASSERT_EQ(other.Load(), 1);
    EXPECT_EQ(other.AccountsCount(), 1u);
  }

  // Not a whole period later, but after the retry delay.
  base.Tick(failed_at + TUserBase::kRetryDelay / 2);
  EXPECT_FALSE(base.SaveRunning());
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  base.Tick(failed_at + TUserBase::kRetryDelay);
  ASSERT_TRUE(base.SaveRunning());
  base.FinishSave();
  st = base.SaveStatus();
  EXPECT_TRUE(st.healthy) << st.problem;
  EXPECT_EQ(st.failures, 0u);
  EXPECT_EQ(st.problem, "");
  // The journals of both tries are gone; the retry's own one is there.
  EXPECT_FALSE(Exists(dir / Gen(1)));
  EXPECT_FALSE(Exists(dir / Gen(2)));
  EXPECT_TRUE(Exists(dir / Gen(3)));
  EXPECT_NE(Images(dir.path()), before);
}

// A clean stop leaves complete tables and no journal at all.
TEST(BackgroundSave, CloseLeavesNoJournal) {
  TScratchDir dir;
  {
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    Fill(base);
    ASSERT_TRUE(base.StartSave());
    ChangesX(base);
    base.Close();  // waits for the running save, then saves the rest
  }
  EXPECT_TRUE(ListJournals(dir.path()).empty());
  TScratchDir reference;
  {
    TUserBase base(reference.path());
    ASSERT_EQ(base.Load(), 1);
    Fill(base);
    ChangesX(base);
    ASSERT_TRUE(base.SaveChanged());
  }
  EXPECT_EQ(Images(dir.path()), Images(reference.path()));
}

// A damaged base saves nothing, so its journal is where its confirmed
// changes live: they come back at the next load, damaged or repaired.
TEST(BackgroundSave, DamagedBaseKeepsItsChangesInTheJournal) {
  TScratchDir dir;
  {
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    ASSERT_EQ(base.AddAccount(MakeUser(u"ann")), 0);
    ASSERT_TRUE(base.SaveChanged());
  }
  const std::string good_cls = ReadFile(dir / "tarvo_cls.tvb");
  WriteFile(dir / "tarvo_cls.tvb", "TARVO");
  for (int round = 0; round < 2; ++round) {
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 2);
    TTarvoUser u = MakeUser(u"ann", round == 0 ? u"first" : u"second");
    TTarvoUser got;
    if (round == 1) {
      ASSERT_EQ(base.GetAccountData(u"ann", got), 0);
      EXPECT_EQ(got.PasswordHash.view(), u"first");
    }
    ASSERT_EQ(base.UpdAccountData(u"ann", u), 0);
    EXPECT_FALSE(base.StartSave());
    EXPECT_FALSE(base.SaveStatus().healthy);
    base.Close();
    EXPECT_EQ(ReadFile(dir / "tarvo_cls.tvb"), "TARVO");
  }
  WriteFile(dir / "tarvo_cls.tvb", good_cls);
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  TTarvoUser got;
  ASSERT_EQ(base.GetAccountData(u"ann", got), 0);
  EXPECT_EQ(got.PasswordHash.view(), u"second");
}

TEST(SnapshotProcess, ReportsOutcomes) {
  struct TCase {
    const char* what;
    TSnapshotProcess::TWork work;
    uint32_t ok;
    int32_t step;
    int32_t error;
  };
  const TCase cases[] = {
      {"success",
       [] {
         TSnapshotReport r;
         r.ok = 1;
         r.value = 42;
         return r;
       },
       1, 0, 0},
      {"failure",
       [] {
         TSnapshotReport r;
         r.step = 3;
         r.error = 28;
         return r;
       },
       0, 3, 28},
      {"dies",
       []() -> TSnapshotReport {
         ::raise(SIGKILL);
         return {};
       },
       0, TSnapshotReport::kDied, SIGKILL},
  };
  for (const TCase& c : cases) {
    TSnapshotProcess p;
    ASSERT_TRUE(p.Start(c.work)) << c.what;
    const TSnapshotReport r = p.Wait(std::chrono::seconds(60));
    EXPECT_FALSE(p.Running()) << c.what;
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.step, c.step) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    if (c.ok != 0) {
      EXPECT_EQ(r.value, 42u);
    }
  }
  // A child that takes too long is killed.
  TSnapshotProcess p;
  ASSERT_TRUE(p.Start([]() -> TSnapshotReport {
    for (int i = 0; i < 600; ++i) ::sleep(1);
    return {};
  }));
  const TSnapshotReport r = p.Wait(std::chrono::milliseconds(1));
  EXPECT_EQ(r.step, TSnapshotReport::kDied);
  EXPECT_EQ(r.error, SIGKILL);
}

// The child keeps none of the parent's descriptors but its report channel.
TEST(SnapshotProcess, ChildHoldsNoDescriptorsOfTheParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TSnapshotProcess p;
  const int probe = fds[1];
  ASSERT_TRUE(p.Start([probe] {
    TSnapshotReport r;
    r.ok = ::fcntl(probe, F_GETFD) < 0 && ::fcntl(3, F_GETFD) >= 0;
    return r;
  }));
  ::close(fds[1]);
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)).ok, 1u);
  ::close(fds[0]);
}

}  // namespace
}  // namespace korvel
