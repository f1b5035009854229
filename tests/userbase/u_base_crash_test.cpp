// A process killed in the middle of saving never leaves a broken table: the
// table file is always one complete image, old or new.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "tests/userbase/userbase_test_util.h"
#include "userbase/u_base_data.h"
#include "userbase/u_base_files.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TScratchDir;

constexpr int kAccounts = 2000;

std::u16string Num(int i) {
  std::u16string s;
  for (char c : std::to_string(i)) s.push_back(static_cast<char16_t>(c));
  return s;
}

// Saves in a loop until killed; every image differs from the one before in
// its record count and in one account's ban reason. Writes a byte to
// `ready` once loaded.
[[noreturn]] void SaveForever(const std::string& dir, int ready) {
  TUserBase base(dir);
  base.Load();
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(1);
  for (int i = 0;; ++i) {
    TBanInfo ban;
    ban.BanReason = TWideStr(u"round " + Num(i));
    base.BanAccount(u"user0", ban);
    if (base.AccountsCount() > kAccounts) {
      base.DelAccount(u"extra");
    } else {
      base.AddAccount(MakeUser(u"extra"));
    }
    base.SaveChanged();
  }
}

// The file holds a whole image: a sound header and exactly its records.
bool IsWholeImage(const std::string& path, uint32_t& count) {
  TTableReader r;
  if (r.OpenFile(path, TTableType::kUsers) != TTableState::kSound) return false;
  std::string_view rec;
  uint32_t n = 0;
  while (r.Next(rec)) ++n;
  count = r.Count();
  return !r.Truncated() && n == count;
}

TEST(CrashSafety, KilledSavesLeaveAWholeTable) {
  TScratchDir dir;
  {
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    for (int i = 0; i < kAccounts; ++i) {
      TTarvoUser u = MakeUser(u"user" + Num(i), u"0123456789abcdefghijklm=");
      u.About = TWideStr(std::u16string(100, u'x'));
      ASSERT_EQ(base.AddAccount(u), 0);
    }
    ASSERT_TRUE(base.SaveChanged());
  }
  const std::string table = dir / "tarvo_users.tvb";

  // Kill moments spread over about three saves, however fast this build is.
  std::chrono::microseconds save_time{};
  {
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    ASSERT_EQ(base.BanAccount(u"user0", TBanInfo{}), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(base.SaveChanged());
    save_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> delay_us(0, 3 * save_time.count() + 1000);

  std::u16string last_reason;
  int images_seen = 0;
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      SaveForever(dir.path(), ready[1]);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    const bool loaded = ::poll(&p, 1, 20000) == 1;
    ::close(ready[0]);
    if (loaded) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(loaded) << "round " << round;

    uint32_t count = 0;
    ASSERT_TRUE(IsWholeImage(table, count)) << "round " << round;
    EXPECT_TRUE(count == kAccounts || count == kAccounts + 1) << "round " << round;
    ASSERT_TRUE(IsWholeImage(table + ".old", count)) << "round " << round;
    TUserBase check(dir.path());
    ASSERT_EQ(check.Load(), 1) << "round " << round;
    TTarvoUser u;
    ASSERT_EQ(check.GetAccountData(u"user0", u), 0);
    if (u.BanReason.view() != last_reason) ++images_seen;
    last_reason = u.BanReason.view();
  }
  // The kills fell both before and after completed saves.
  EXPECT_GT(images_seen, 10);
}

}  // namespace
}  // namespace korvel
