// A process that applies changes and is killed with SIGKILL at a random
// moment (often in the middle of a background save) loses none of the
// changes it confirmed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/u_tarvo_utils.h"
#include "tests/userbase/userbase_test_util.h"
#include "userbase/u_base_data.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TScratchDir;
using test::W;

// Change number s of an endless stream, on account "u<s / 6>": a
// registration, its contact list, an offline message, the list again, an
// update or a delete of the account, and messages again.
struct TChange {
  enum TKind { kAdd, kCl, kMsgs, kUpdate, kDelete } kind;
  std::u16string account;
  std::string data;
};

TChange ChangeAt(uint64_t s) {
  const uint64_t n = s / 6;
  TChange c;
  c.account = u"u" + Utf8ToUtf16(std::to_string(n));
  c.data = "v" + std::to_string(s);
  switch (s % 6) {
    case 0: c.kind = TChange::kAdd; break;
    case 1: c.kind = TChange::kCl; break;
    case 2: c.kind = TChange::kMsgs; break;
    case 3: c.kind = TChange::kCl; break;
    case 4: c.kind = n % 4 == 0 ? TChange::kDelete : TChange::kUpdate; break;
    default: c.kind = TChange::kMsgs; break;
  }
  return c;
}

uint16_t Apply(TUserBase& base, const TChange& c) {
  switch (c.kind) {
    case TChange::kAdd: return base.AddAccount(MakeUser(c.account));
    case TChange::kCl: {
      TTarvoUserCL cl;
      cl.AccountName = W(c.account);
      cl.CLData = TWideStr::FromBytes(c.data);
      return base.UpdAccountCL(c.account, cl);
    }
    case TChange::kMsgs: {
      TTarvoOfflineMsgs m;
      m.AccountName = W(c.account);
      m.MsgCount = 1;
      m.Data = TWideStr::FromBytes(c.data);
      return base.UpdMsgs(TMsgsTable::kOfflineMsgs, c.account, m);
    }
    case TChange::kUpdate: {
      TTarvoUser u = MakeUser(c.account);
      u.Nick = TWideStr::FromBytes(c.data);
      return base.UpdAccountData(c.account, u);
    }
    case TChange::kDelete: return base.DelAccount(c.account);
  }
  return 3;
}

// What the base should hold after the first n changes: per account its
// nick (or absent), contact list and messages.
struct TModel {
  std::map<std::u16string, std::string> users, cls, msgs;
  void Apply(const TChange& c) {
    switch (c.kind) {
      case TChange::kAdd: users[c.account] = ""; break;
      case TChange::kCl: cls[c.account] = c.data; break;
      case TChange::kMsgs: msgs[c.account] = c.data; break;
      case TChange::kUpdate: users[c.account] = c.data; break;
      case TChange::kDelete:
        users.erase(c.account);
        cls.erase(c.account);
        msgs.erase(c.account);
        break;
    }
  }
  bool operator==(const TModel&) const = default;
};

TModel ModelAfter(uint64_t n) {
  TModel m;
  for (uint64_t s = 0; s < n; ++s) m.Apply(ChangeAt(s));
  return m;
}

// The same view of a loaded base, over the accounts the stream can name.
TModel Read(TUserBase& base, uint64_t n) {
  TModel m;
  for (uint64_t k = 0; k <= n / 6 + 1; ++k) {
    const std::u16string a = u"u" + Utf8ToUtf16(std::to_string(k));
    TTarvoUser u;
    if (base.GetAccountData(a, u) == 0) m.users[a] = TWideStr(u.Nick).ToBytes();
    TTarvoUserCL cl;
    if (base.GetAccountCL(a, cl) == 0) m.cls[a] = cl.CLData.ToBytes();
    TTarvoOfflineMsgs msgs;
    if (base.GetMsgs(TMsgsTable::kOfflineMsgs, a, msgs) == 0) m.msgs[a] = msgs.Data.ToBytes();
  }
  return m;
}

// The child: applies changes from `first` on, reporting the number of each
// confirmed one through `out`; a background save is started every 40
// changes, so kills fall during saves too. Never returns.
[[noreturn]] void Worker(const std::string& dir, uint64_t first, int out) {
  ::setpgid(0, 0);  // the test kills this process and its save children together
  TUserBase base(dir);
  if (base.Load() != 1) ::_exit(10);
  const auto far = TUserBase::TClock::now() + std::chrono::hours(1);
  for (uint64_t s = first; s < first + 100000; ++s) {
    if (Apply(base, ChangeAt(s)) != 0) ::_exit(11);
    const uint64_t done = s + 1;
    if (::write(out, &done, sizeof done) != sizeof done) ::_exit(12);
    if (s % 40 == 0) base.Tick(far);
  }
  ::_exit(0);
}

TEST(KilledProcess, LosesNoConfirmedChange) {
  // Save children of a killed worker become ours, so the test can wait for
  // every one of them before it looks at the files.
  struct TSubreaper {
    TSubreaper() { ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~TSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    bool ok;
  } subreaper;
  ASSERT_TRUE(subreaper.ok);
  TScratchDir dir;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delay_us(0, 100000);
  uint64_t applied = 0;  // changes in the base before the round
  int kills_after_progress = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      Worker(dir.path(), applied, p[1]);
    }
    ::setpgid(pid, pid);  // as the child does: whichever comes first
    ::close(p[1]);
    // Kill at a random moment after the first confirmation, reading the
    // confirmations meanwhile so the worker never waits for the pipe.
    uint64_t confirmed = applied;
    const auto read_confirmations = [&] {
      uint64_t v[512];
      const ssize_t n = ::read(p[0], v, sizeof v);
      if (n >= static_cast<ssize_t>(sizeof v[0])) confirmed = v[n / sizeof v[0] - 1];
      return n;
    };
    pollfd pf{p[0], POLLIN, 0};
    const bool started = ::poll(&pf, 1, 20000) == 1;
    const auto kill_at =
        std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(rng));
    while (started && std::chrono::steady_clock::now() < kill_at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          kill_at - std::chrono::steady_clock::now());
      if (::poll(&pf, 1, static_cast<int>(left.count()) + 1) == 1 && read_confirmations() <= 0) {
        break;
      }
    }
    ::kill(-pid, SIGKILL);
    // The rest of what it confirmed; the pipe ends with it.
    for (int i = 0; i < 100000 && read_confirmations() > 0; ++i) {
    }
    ::close(p[0]);
    // The worker and any save child it left (bounded wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      int status;
      const pid_t r = ::waitpid(-pid, &status, WNOHANG);
      if (r < 0) break;  // none left in its group
      if (r == 0) {
        if (std::chrono::steady_clock::now() > deadline) break;
        ::kill(-pid, SIGKILL);
        ::usleep(1000);
      }
    }
    int status;
    ::waitpid(pid, &status, 0);  // gone already, unless the loop gave up
    ASSERT_TRUE(started);

    TUserBase check(dir.path());
    ASSERT_EQ(check.Load(), 1);
    const TModel got = Read(check, confirmed + 1);
    // The change under way when the kill came may or may not be there.
    if (got == ModelAfter(confirmed)) {
      applied = confirmed;
    } else {
      ASSERT_TRUE(got == ModelAfter(confirmed + 1)) << "confirmed " << confirmed;
      applied = confirmed + 1;
    }
    if (confirmed > 0) ++kills_after_progress;
  }
  EXPECT_GT(applied, 100u);
  EXPECT_EQ(kills_after_progress, 20);
}

}  // namespace
}  // namespace korvel
