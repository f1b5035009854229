// Timed run of the user base at production size: build, save and load a
// base of N accounts (each with a contact list, two stored offline messages
// and an empty authorisation entry), GetAccountAuth lookups by name through
// the exported function, memory per account, in total and per table, the
// cost of a change (journaled) and how long the caller waits when the
// periodic save starts.
//
//   userbase_bench [accounts=1000000] [scratch dir=/tmp]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/u_base_api.h"
#include "core/u_tarvo_utils.h"
#include "userbase/u_base_data.h"
#include "userbase/u_base_files.h"
#include "userbase/u_base_table.h"

using namespace korvel;

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point since) {
  return std::chrono::duration<double>(TClock::now() - since).count();
}

// Heap bytes in use and resident set size, in bytes.
size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }
size_t Rss() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::u16string Name(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%07zu", i);
  return Utf8ToUtf16(buf);
}

TTarvoUser MakeAccount(size_t i) {
  TTarvoUser u;
  const std::u16string name = Name(i);
  u.AccountName = TWideStr(name);
  u.PasswordHash = TWideStr(u"q83vEjRWeJCrze8SNFZ4kA==");
  u.SecureEmail = TWideStr(name + u"@example.org");
  u.RegDate = 45000.25 + static_cast<double>(i % 1000);
  u.LastLoginDate = 45500.5;
  u.LastIP = TWideStr(u"192.0.2.17");
  u.Nick = TWideStr(u"Nick" + name.substr(4));
  u.CountryCode = static_cast<uint16_t>(i % 250);
  u.LoginCount = i % 977;
  return u;
}

// About 300 bytes of contact list and two stored messages of 60 bytes.
TTarvoUserCL MakeCl(size_t i) {
  TTarvoUserCL cl;
  cl.AccountName = TWideStr(Name(i));
  std::string bytes(300, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((i + k) * 31);
  cl.CLData = TWideStr::FromBytes(bytes);
  cl.GenCLStamp = TWideStr::FromBytes("stamp");
  return cl;
}

TTarvoOfflineMsgs MakeMsgs(size_t i, uint32_t count) {
  TTarvoOfflineMsgs m;
  m.AccountName = TWideStr(Name(i));
  m.MsgCount = count;
  m.Data = TWideStr::FromBytes(std::string(60 * count, 'm'));
  return m;
}

size_t FileSize(const std::string& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// Loads one table file into a bare table, to tell the memory of each table.
template <class Rec, class Parse>
void MeasureTable(const char* what, const std::string& path, TTableType type, size_t n,
                  Parse parse) {
  const size_t heap0 = HeapInUse();
  TBaseTable<Rec> table;
  TTableReader reader;
  if (reader.OpenFile(path, type) != TTableState::kSound) return;
  table.Reserve(reader.PlausibleCount());
  std::string_view rec;
  Rec r;
  while (reader.Next(rec)) {
    if (parse(rec, r)) table.Append(std::move(r));
  }
  std::printf("  %-38s %7.1f bytes/account\n", what,
              static_cast<double>(HeapInUse() - heap0) / static_cast<double>(n));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string parent = argc > 2 ? argv[2] : "/tmp";
  std::string dir = parent + "/userbase_bench.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  dir += "/";
  std::printf("user base of %zu accounts in %s\n", n, dir.c_str());

  // Build and save.
  {
    TUserBase base(dir);
    base.Load();
    const auto t0 = TClock::now();
    for (size_t i = 0; i < n; ++i) {
      base.AddAccount(MakeAccount(i));
      base.UpdAccountCL(Name(i), MakeCl(i));
      base.UpdMsgs(TMsgsTable::kOfflineMsgs, Name(i), MakeMsgs(i, 2));
      base.UpdMsgs(TMsgsTable::kOfflineAuth, Name(i), MakeMsgs(i, 0));
    }
    std::printf("build (4 adds per account)   %7.2f s\n", Seconds(t0));
    const auto t1 = TClock::now();
    base.SaveChanged();
    std::printf("save                         %7.2f s\n", Seconds(t1));
  }
  size_t total_file = 0;
  for (const char* f :
       {"tarvo_users.tvb", "tarvo_cls.tvb", "tarvo_offmsgs.tvb", "tarvo_offauth.tvb"}) {
    const size_t s = FileSize(dir + f);
    total_file += s;
    std::printf("  %-20s %8.1f MB\n", f, static_cast<double>(s) / 1e6);
  }
  std::printf("  all tables           %8.1f MB\n", static_cast<double>(total_file) / 1e6);

  // Load, save and free on their own: every table changed once.
  {
    const auto t0 = TClock::now();
    auto base = std::make_unique<TUserBase>(dir);
    base->Load();
    std::printf("load (TUserBase)             %7.2f s\n", Seconds(t0));
    TTarvoOfflineMsgs m;
    m.AccountName = TWideStr(u"x");
    base->BanAccount(Name(0), TBanInfo{});
    base->UpdAccountCL(Name(0), MakeCl(0));
    base->UpdMsgs(TMsgsTable::kOfflineMsgs, Name(0), m);
    base->UpdMsgs(TMsgsTable::kOfflineAuth, Name(0), m);
    const auto t1 = TClock::now();
    base->SaveChanged();
    std::printf("save of a loaded base        %7.2f s\n", Seconds(t1));
    const auto t2 = TClock::now();
    base.reset();
    std::printf("free                         %7.2f s\n", Seconds(t2));
  }

  // Load through the exports, as the server does, and look names up.
  {
    const size_t heap0 = HeapInUse();
    const size_t rss0 = Rss();
    const std::u16string wdir = Utf8ToUtf16(dir);
    uint16_t res = 0;
    const auto t0 = TClock::now();
    LoadUserBase(wdir.c_str(), &res);
    const double load_s = Seconds(t0);
    std::printf("load                         %7.2f s (result %u)\n", load_s, res);
    std::printf("memory per account           %7.1f bytes heap, %7.1f bytes RSS\n",
                static_cast<double>(HeapInUse() - heap0) / static_cast<double>(n),
                static_cast<double>(Rss() - rss0) / static_cast<double>(n));

    constexpr size_t kLookups = 2000000;
    std::vector<std::u16string> names;
    names.reserve(1 << 16);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < (1 << 16); ++i) names.push_back(Name(rng() % n));
    TTarvoAuth auth;
    size_t found = 0;
    const auto t1 = TClock::now();
    for (size_t i = 0; i < kLookups; ++i) {
      GetAccountAuth(names[i & 0xFFFF].c_str(), &auth, &res);
      found += res == 0;
    }
    const double lookup_s = Seconds(t1);
    std::printf("GetAccountAuth               %7.2f M lookups/s (%zu of %zu found)\n",
                static_cast<double>(kLookups) / lookup_s / 1e6, found, kLookups);
    // The accounts a running server touches at a time (the logged-in ones)
    // are far fewer than all of them.
    std::vector<std::u16string> active;
    for (size_t i = 0; i < 10000; ++i) active.push_back(Name(rng() % n));
    const auto t4 = TClock::now();
    for (size_t i = 0; i < kLookups; ++i)
      GetAccountAuth(active[i % active.size()].c_str(), &auth, &res);
    std::printf("GetAccountAuth, 10000 active %7.2f M lookups/s\n",
                static_cast<double>(kLookups) / Seconds(t4) / 1e6);
    const auto t2 = TClock::now();
    for (size_t i = 0; i < kLookups; ++i) {
      const std::u16string missing = u"x" + names[i & 0xFFFF];
      GetAccountAuth(missing.c_str(), &auth, &res);
    }
    std::printf("GetAccountAuth, not found    %7.2f M lookups/s\n",
                static_cast<double>(kLookups) / Seconds(t2) / 1e6);

    TBanInfo ban;  // every table dirty again, for a second save through FreeUserBase
    BanAccount(u"user0000000", &ban, &res);
    const auto t3 = TClock::now();
    FreeUserBase();
    std::printf("save of the users table + free %5.2f s\n", Seconds(t3));
  }

  // Memory of each table on its own, and of contact lists kept as the
  // boundary records (one code unit per byte) instead of bytes.
  std::printf("per table:\n");
  MeasureTable<TTarvoUser>("users (TTarvoUser records)", dir + "tarvo_users.tvb",
                           TTableType::kUsers, n,
                           [](std::string_view r, TTarvoUser& u) { return ParseUserRecord(r, u); });
  MeasureTable<TClRecord>("contact lists (bytes)", dir + "tarvo_cls.tvb", TTableType::kContactLists,
                          n, [](std::string_view r, TClRecord& c) { return ParseClRecord(r, c); });
  MeasureTable<TMsgsRecord>(
      "offline messages (bytes)", dir + "tarvo_offmsgs.tvb", TTableType::kOfflineMsgs, n,
      [](std::string_view r, TMsgsRecord& m) { return ParseMsgsRecord(r, m, kOfflineMsgsFields); });
  {
    const size_t heap0 = HeapInUse();
    std::vector<TTarvoUserCL> wide;
    wide.reserve(n);
    TTableReader reader;
    reader.OpenFile(dir + "tarvo_cls.tvb", TTableType::kContactLists);
    std::string_view rec;
    TClRecord r;
    while (reader.Next(rec)) {
      if (!ParseClRecord(rec, r)) continue;
      TTarvoUserCL cl;
      CopyOut(r, cl);
      wide.push_back(std::move(cl));
    }
    std::printf("  %-38s %7.1f bytes/account (no index)\n", "contact lists as TTarvoUserCL",
                static_cast<double>(HeapInUse() - heap0) / static_cast<double>(n));
  }

  // Changes and saves on a loaded base: what the server's thread pays.
  {
    TUserBase base(dir);
    base.Load();
    std::mt19937_64 rng(7);
    constexpr size_t kOps = 200000;
    const auto t0 = TClock::now();
    for (size_t i = 0; i < kOps; ++i) base.AddAccount(MakeAccount(n + i));
    std::printf("AddAccount                   %7.2f us per change\n",
                Seconds(t0) * 1e6 / static_cast<double>(kOps));
    std::vector<TTarvoUserCL> lists;
    for (size_t i = 0; i < 1024; ++i) lists.push_back(MakeCl(rng() % n));
    const auto t1 = TClock::now();
    for (size_t i = 0; i < kOps; ++i) {
      const TTarvoUserCL& cl = lists[i & 1023];
      base.UpdAccountCL(cl.AccountName.view(), cl);
    }
    std::printf("UpdAccountCL (300 bytes)     %7.2f us per change\n",
                Seconds(t1) * 1e6 / static_cast<double>(kOps));
    constexpr size_t kSyncedOps = 2000;
    base.SetJournalSync(true);
    const auto t2 = TClock::now();
    for (size_t i = 0; i < kSyncedOps; ++i) {
      const TTarvoUserCL& cl = lists[i & 1023];
      base.UpdAccountCL(cl.AccountName.view(), cl);
    }
    std::printf("UpdAccountCL, synced each    %7.2f us per change\n",
                Seconds(t2) * 1e6 / static_cast<double>(kSyncedOps));
    base.SetJournalSync(false);

    // Every table changed, as after five minutes of a busy server.
    const auto dirty_all = [&] {
      TTarvoOfflineMsgs m;
      m.AccountName = TWideStr(Name(1));
      base.BanAccount(Name(1), TBanInfo{});
      base.UpdAccountCL(Name(1), MakeCl(1));
      base.UpdMsgs(TMsgsTable::kOfflineMsgs, Name(1), m);
      base.UpdMsgs(TMsgsTable::kOfflineAuth, Name(1), m);
    };
    dirty_all();
    const auto t3 = TClock::now();
    base.StartSave();
    const double started = Seconds(t3);
    // The server goes on meanwhile; its changes touch pages the copy shares.
    const auto t4 = TClock::now();
    size_t during = 0;
    while (base.SaveRunning() && during < 2000000) {
      const TTarvoUserCL& cl = lists[during & 1023];
      base.UpdAccountCL(cl.AccountName.view(), cl);
      if (++during % 1000 == 0) base.Tick(TClock::now());
    }
    base.FinishSave();
    const double background = Seconds(t4);
    std::printf(
        "save started in background   %7.4f s caller blocked (%.2f s until written, %zu"
        " changes meanwhile, %.2f us each)\n",
        started, background, during,
        during == 0 ? 0.0 : background * 1e6 / static_cast<double>(during));
    dirty_all();
    const auto t5 = TClock::now();
    base.SaveChanged();
    std::printf("save on the caller's thread  %7.2f s caller blocked\n", Seconds(t5));
  }

  std::filesystem::remove_all(dir);
  return 0;
}
