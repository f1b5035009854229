/*
 * Checks the plain-text log in two layers: the pure helpers that name events, format a line, name
 * and head a day file and read a day back from a file name, and the TTarvoFileLog that queues
 * events and writes them into a temporary directory. Time comes only from an injected clock that
 * the fixture moves with SetLocal, so file names and line times are exact. A log must be started
 * on a directory before AddEvent counts. Flush waits, up to its timeout, for queued lines to reach
 * the files, and destruction writes what is still queued. The same writer turns to a new file at
 * the first line of a new day, and once SetKeepDays is given it deletes its own day files that are
 * older than the window.
 */
#include "core/u_tarvo_filelog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every header begins with these five lines; each kind then lists its own operations, with CRLF
// line ends throughout.
const char kCommonHeader[] =
    "# TARVO server log file\r\n"
    "#  Description: IP time operation\r\n"
    "#  Operations:\r\n"
    "#    C - connected,\r\n"
    "#    D - disconnected,\r\n";

// Only the time of day is set, because a formatted line shows just hours, minutes and seconds.
std::tm Tm(int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

class FileLogTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, hence the writable buffer. The trailing slash lets file
  // paths be built by plain concatenation. The default clock of 2024-03-05 14:03:22 is what the
  // expected names and line times use.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel_log_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
    SetLocal(2024, 3, 5, 14, 3, 22);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Moves the injected clock to a local date and time.
  void SetLocal(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With tm_isdst at -1, mktime works out daylight saving itself, so the stored instant is the
    // given local wall time.
    tm.tm_isdst = -1;
    now_.store(static_cast<int64_t>(mktime(&tm)));
  }
  // The lambda captures this and reads now_ on every call, so SetLocal moves the time of a log
  // that is already running. The atomic lets that read happen on another thread than SetLocal. A
  // log built with this clock must not outlive the fixture.
  TTarvoFileLog::TClock Clock() {
    return
        [this] { return std::chrono::system_clock::from_time_t(static_cast<time_t>(now_.load())); };
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  std::atomic<int64_t> now_{0};
};

// Known codes map to their operation letters and, for most, a name. 0, 56 and -1 lie outside the
// table and all give the same fallback text, while 55 is still known.
TEST(FileLogFormat, EventTexts) {
  const struct {
    int event;
    const char* text;
  } cases[] = {{1, "C"},
               {2, "D"},
               {3, "L LOGGED_IN"},
               {13, "C,E IP_BANNED"},
               {22, "L,E BAD_SRV_KEY"},
               {33, "A GET_CONNECTED_USERS_LIST"},
               {42, "D,E CON_TIMEOUT"},
               {43, "T"},
               {51, "L,E WIN_WRONG_PASS"},
               {52, "L,E THROTTLED"},
               {53, "C,E OUTPUT_STALLED"},
               {54, "S,W ADMIN_PORT_EXPOSED"},
               {0, "unknown log str type"},
               {55, "C,E WEB_ORIGIN_REFUSED"},
               {56, "unknown log str type"},
               {-1, "unknown log str type"}};
  for (const auto& c : cases) EXPECT_EQ(LogEventText(c.event), c.text) << c.event;
}

// With an empty detail the line ends right after the operation text, with no trailing space. An
// empty address still leaves the tab, and an unknown event still yields a line.
TEST(FileLogFormat, LineWithAndWithoutDetail) {
  EXPECT_EQ(FormatLogLine("127.0.0.21", Tm(14, 3, 22), kLogLoggedIn, "alice"),
            "127.0.0.21\t14:03:22 L LOGGED_IN alice");
  EXPECT_EQ(FormatLogLine("127.0.0.21", Tm(4, 5, 6), kLogConnected, ""), "127.0.0.21\t04:05:06 C");
  EXPECT_EQ(FormatLogLine("", Tm(23, 59, 59), 56, ""), "\t23:59:59 unknown log str type");
}

// A client-chosen name cannot make a line long: the detail and the address
// are cut, a UTF-8 character is never split, and a cut shows.
TEST(FileLogFormat, LongTextsAreCut) {
  // Everything that comes before the detail for this event, including the space that separates it.
  const std::string head = "\t00:00:00 H,E ACC_INVALID ";
  struct {
    std::string detail;
    std::string written;
  } cases[] = {
      {std::string(kMaxLogDetailLen, 'a'), std::string(kMaxLogDetailLen, 'a')},
      {std::string(kMaxLogDetailLen + 1, 'a'), std::string(kMaxLogDetailLen, 'a') + "..."},
      {std::string(100000, 'b'), std::string(kMaxLogDetailLen, 'b') + "..."},
      // A two-byte character that would straddle the limit goes whole.
      {std::string(kMaxLogDetailLen - 1, 'c') + "\xC3\xA9z", std::string(kMaxLogDetailLen - 1, 'c') + "..."},
  };
  // A detail of exactly kMaxLogDetailLen bytes stays whole; one byte more is cut to the limit and
  // marked with "...". In the last case the limit less one 'c' is followed by a two-byte character
  // that would end one byte past the limit, so both it and the z go, and only the c's remain
  // before the mark.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine("", Tm(0, 0, 0), kLogHelloAccInvalid, c.detail), head + c.written)
        << c.detail.size();
  }
  // The address has its own limit and its own mark, placed before the tab.
  const std::string address(1000, '1');
  EXPECT_EQ(FormatLogLine(address, Tm(0, 0, 0), kLogConnected, ""),
            std::string(kMaxLogAddressLen, '1') + "...\t00:00:00 C");
}

// Client-chosen text must not start a forged line or column.
TEST(FileLogFormat, ControlCharactersCannotForgeLines) {
  // Each control byte becomes one '?'. CR and LF are replaced so no second line starts, the tab so
  // no extra column appears, and DEL and 0x01 as well. The real separator tab stays the only one.
  EXPECT_EQ(FormatLogLine("1.2.3.4\r\n", Tm(1, 2, 3), kLogLoggedIn,
                          "bob\r\n6.6.6.6\t00:00:00 L LOGGED_IN admin\x7f\x01"),
            "1.2.3.4??\t01:02:03 L LOGGED_IN bob??6.6.6.6?00:00:00 L LOGGED_IN admin??");
  // Multi-byte UTF-8 passes unchanged.
  EXPECT_EQ(FormatLogLine("a", Tm(0, 0, 0), kLogDisconnected, "j\xC3\xBCrgen"),
            "a\t00:00:00 D j\xC3\xBCrgen");
}

// tm_year counts from 1900 and tm_mon from zero, so this is 2024-03-05. Kind 4 has no file and
// gets an empty name.
TEST(FileLogFormat, FileNames) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  EXPECT_EQ(LogFileName(kLogMain, tm), "main_2024-03-05.log");
  EXPECT_EQ(LogFileName(kLogAdmin, tm), "admin_2024-03-05.log");
  EXPECT_EQ(LogFileName(kLogFt, tm), "ft_2024-03-05.log");
  EXPECT_EQ(LogFileName(4, tm), "");
}

TEST_F(FileLogTest, EachKindGetsItsFileWithExactHeader) {
  const struct {
    int kind;
    const char* file;
    std::string header;
  } cases[] = {
      {kLogMain, "main_2024-03-05.log",
       std::string(kCommonHeader) + "#    R - registered,\r\n"
                                    "#    H - server hello reply,\r\n"
                                    "#    L - server login reply,\r\n"
                                    "#    E - error reply.\r\n"
                                    "#\r\n"},
      {kLogAdmin, "admin_2024-03-05.log",
       std::string(kCommonHeader) + "#    L - server login reply,\r\n"
                                    "#    A - admin actions,\r\n"
                                    "#    E - error reply.\r\n"
                                    "#\r\n"},
      {kLogFt, "ft_2024-03-05.log",
       std::string(kCommonHeader) + "#    T - transfered files bytes between accounts,\r\n"
                                    "#    E - error reply.\r\n"
                                    "#\r\n"},
  };
  // Two events per kind go to three separate files. Each file is made new today and so opens with
  // its header.
  TTarvoFileLog log(Clock());
  ASSERT_TRUE(log.Start(dir_));
  for (const auto& c : cases) {
    log.AddEvent(c.kind, kLogConnected, "", "127.0.0.1");
    log.AddEvent(c.kind, kLogDisconnected, "bob", "127.0.0.1");
  }
  // Reading before Flush returns true could see a partial file.
  ASSERT_TRUE(log.Flush(10s));
  for (const auto& c : cases) {
    EXPECT_EQ(LogFileHeader(c.kind), c.header);
    // Both lines carry the fixed 14:03:22, and only the event with a detail has a space and a name
    // after its letter.
    EXPECT_EQ(Read(c.file), c.header + "127.0.0.1\t14:03:22 C\r\n127.0.0.1\t14:03:22 D bob\r\n")
        << c.file;
  }
}

TEST_F(FileLogTest, DropsEventsWhenNotStartedDisabledOrUnknownKind) {
  {
    TTarvoFileLog log(Clock());
    log.AddEvent(kLogMain, kLogConnected, "", "1.1.1.1");  // not started
    // An empty directory is refused, and a second Start on a running log fails as well.
    EXPECT_FALSE(log.Start(""));
    ASSERT_TRUE(log.Start(dir_));
    EXPECT_FALSE(log.Start(dir_));
    // A disabled kind and the kinds 0 and 4 write nothing and create no file.
    log.SetKindEnabled(kLogAdmin, false);
    EXPECT_FALSE(log.KindEnabled(kLogAdmin));
    log.AddEvent(kLogAdmin, kLogConnected, "", "2.2.2.2");
    log.AddEvent(0, kLogConnected, "", "3.3.3.3");
    log.AddEvent(4, kLogConnected, "", "4.4.4.4");
    // There is no Flush here: leaving the scope destroys the log, which writes this queued line.
    log.AddEvent(kLogMain, kLogConnected, "", "5.5.5.5");
  }
  // Only the main file may exist, holding just its header and the one line.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_EQ(e.path().filename(), "main_2024-03-05.log");
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(Read("main_2024-03-05.log"), LogFileHeader(kLogMain) + "5.5.5.5\t14:03:22 C\r\n");
}

TEST_F(FileLogTest, RotatesAtFirstLineAfterMidnight) {
  TTarvoFileLog log(Clock());
  ASSERT_TRUE(log.Start(dir_));
  // The clock moves after Start to two seconds before midnight, so the first line lands in the
  // 03-05 file.
  SetLocal(2024, 3, 5, 23, 59, 58);
  log.AddEvent(kLogMain, kLogConnected, "", "1.1.1.1");
  ASSERT_TRUE(log.Flush(10s));
  const std::string old_day = Read("main_2024-03-05.log");
  EXPECT_EQ(old_day, LogFileHeader(kLogMain) + "1.1.1.1\t23:59:58 C\r\n");

  // The first line after midnight opens the 03-06 file with a fresh header, because the day is
  // taken from the clock for each line. The old file stays byte for byte.
  SetLocal(2024, 3, 6, 0, 0, 1);
  log.AddEvent(kLogMain, kLogLoggedIn, "bob", "1.1.1.1");
  log.AddEvent(kLogMain, kLogDisconnected, "bob", "1.1.1.1");
  ASSERT_TRUE(log.Flush(10s));
  EXPECT_EQ(Read("main_2024-03-06.log"), LogFileHeader(kLogMain) +
                                             "1.1.1.1\t00:00:01 L LOGGED_IN bob\r\n"
                                             "1.1.1.1\t00:00:01 D bob\r\n");
  EXPECT_EQ(Read("main_2024-03-05.log"), old_day);
}

// Today's file may already exist (made by another writer in the directory):
// the kind must still leave yesterday's open file for it.
TEST_F(FileLogTest, RotatesIntoAnExistingFileOfTheNewDay) {
  TTarvoFileLog log(Clock());
  ASSERT_TRUE(log.Start(dir_));
  SetLocal(2024, 3, 5, 23, 59, 58);
  log.AddEvent(kLogFt, kLogConnected, "", "1.1.1.1");
  ASSERT_TRUE(log.Flush(10s));
  // The file of the new day exists before the rotation, so the log does not create it.
  std::ofstream(dir_ + "ft_2024-03-06.log", std::ios::binary) << "kept\r\n";

  SetLocal(2024, 3, 6, 0, 0, 1);
  log.AddEvent(kLogFt, kLogTransferred, "a b 10", "1.1.1.1");
  ASSERT_TRUE(log.Flush(10s));
  // The log appends after the existing content and adds no header, since it did not create the
  // file; yesterday's file gets nothing more.
  EXPECT_EQ(Read("ft_2024-03-06.log"), "kept\r\n1.1.1.1\t00:00:01 T a b 10\r\n");
  EXPECT_EQ(Read("ft_2024-03-05.log"), LogFileHeader(kLogFt) + "1.1.1.1\t23:59:58 C\r\n");
}

TEST_F(FileLogTest, DestroyWritesWhatIsQueued) {
  constexpr int kLines = 2000;
  {
    TTarvoFileLog log(Clock());
    ASSERT_TRUE(log.Start(dir_));
    // 2000 lines are queued with no Flush; the destructor must write every one, in the order
    // given.
    for (int i = 0; i < kLines; ++i)
      log.AddEvent(kLogAdmin, kLogAdmUserAdd, std::to_string(i), "::1");
  }
  const std::string text = Read("admin_2024-03-05.log");
  std::string expected = LogFileHeader(kLogAdmin);
  for (int i = 0; i < kLines; ++i)
    expected += "::1\t14:03:22 A USER_ADD " + std::to_string(i) + "\r\n";
  EXPECT_EQ(text, expected);
}

// A writer stuck on its file (here a FIFO nobody reads) must not hold up the
// shutdown; when it is released later it finishes without touching the
// destroyed log.
TEST_F(FileLogTest, StuckWriterDoesNotBlockDestroy) {
  // A FIFO sits under today's main file name. Opening it for writing blocks until a reader comes,
  // so the writer stalls.
  const std::string fifo = dir_ + "main_2024-03-05.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    // The second argument bounds how long shutdown waits for the writer; 50 ms keeps the test
    // quick.
    TTarvoFileLog log(Clock(), 50ms);
    ASSERT_TRUE(log.Start(dir_));
    log.AddEvent(kLogMain, kLogConnected, "", "9.9.9.9");
    // The queued line cannot be written while the writer is blocked, so the flush times out and
    // returns false.
    EXPECT_FALSE(log.Flush(50ms));
  }  // returns after about 50 ms although the writer is blocked
  // Opening the read end lets the blocked open on the write end complete, and the writer then
  // writes its line.
  const int fd = open(fifo.c_str(), O_RDONLY);  // releases the writer
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd);  // EOF: the writer closed its file on the way out
  // There is no header, because the FIFO already existed and so is not a new file to the writer.
  EXPECT_EQ(got, "9.9.9.9\t14:03:22 C\r\n");
}

// ---- pruning (LogKeepDays) ------------------------------------------------------

TEST(FileLogFormat, OwnFileDays) {
  const std::vector<int> server = {kLogMain, kLogAdmin};
  // Day numbers count days since 1970-01-01, so the second of January is day 1.
  ASSERT_TRUE(OwnLogFileDay("main_1970-01-02.log", server));
  EXPECT_EQ(*OwnLogFileDay("main_1970-01-02.log", server), 1);
  EXPECT_EQ(*OwnLogFileDay("admin_2000-03-01.log", server) - *OwnLogFileDay("admin_2000-02-28.log", server), 2)
      << "2000 is a leap year";
  EXPECT_EQ(*OwnLogFileDay("main_2100-03-01.log", server) - *OwnLogFileDay("main_2100-02-28.log", server), 1)
      << "2100 is not";
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  EXPECT_EQ(LocalDayNumber(tm), *OwnLogFileDay("main_2024-03-05.log", server));
  // A file belongs to an owner only if its prefix is one of the given kinds. ft_ is not the
  // server's, and the kinds 0 and 4 own no prefix at all.
  EXPECT_FALSE(OwnLogFileDay("ft_2024-03-05.log", server));
  EXPECT_FALSE(OwnLogFileDay("main_2024-03-05.log", {kLogFt}));
  EXPECT_FALSE(OwnLogFileDay("main_2024-03-05.log", {0, 4}));
}

// The kind of directory entry to create under a day-file name.
enum class TEntry { kFile, kDir, kLink };

// Which day files each program deletes with LogKeepDays=7 on 2024-03-05
// (local), the messaging server owning main_ and admin_, the relay ft_.
// Everything not named exactly as the owner writes its files stays.
TEST_F(FileLogTest, KeepDaysDeletesOnlyOwnOldDayFiles) {
  // From 2024-02-26 to 2024-03-05 is 3 days to the end of February, which has 29 days in 2024,
  // plus 5, making 8 days: older than 7, so the file is deleted. 02-27 is exactly 7 days old and
  // kept. Dates to come, names with any other spelling, and directories or links under an own name
  // are never touched.
  const struct {
    const char* name;
    TEntry entry;
    bool by_server;  // deleted by the messaging server's log
    bool by_relay;   // deleted by the relay's
  } cases[] = {
      // Own files: older than 7 days go, the rest stay.
      {"main_2024-02-26.log", TEntry::kFile, true, false},   // 8 days (2024 is a leap year)
      {"admin_2023-12-31.log", TEntry::kFile, true, false},  // last year
      {"main_2024-02-27.log", TEntry::kFile, false, false},  // 7 days: kept
      {"admin_2024-03-04.log", TEntry::kFile, false, false},
      {"main_2024-03-05.log", TEntry::kFile, false, false},  // today
      {"main_2024-03-09.log", TEntry::kFile, false, false},  // a date to come
      {"ft_2024-01-01.log", TEntry::kFile, false, true},     // the other program's kind
      {"ft_2024-02-27.log", TEntry::kFile, false, false},
      // Near misses: never written by a log, so never deleted.
      {"main_2020-01-01.log.gz", TEntry::kFile, false, false},
      {"main_2020-01-01.log~", TEntry::kFile, false, false},
      {"main_2020-01-01.log.1", TEntry::kFile, false, false},
      {"Main_2020-01-01.log", TEntry::kFile, false, false},
      {"main_2020-01-01.LOG", TEntry::kFile, false, false},
      {"xmain_2020-01-01.log", TEntry::kFile, false, false},
      {"main-2020-01-01.log", TEntry::kFile, false, false},
      {"main_2020-1-01.log", TEntry::kFile, false, false},
      {"main_20200101.log", TEntry::kFile, false, false},
      {"main_2020-01-0a.log", TEntry::kFile, false, false},
      {"main_2020-13-01.log", TEntry::kFile, false, false},
      {"main_2023-02-29.log", TEntry::kFile, false, false},  // no such day
      {"main_2020-00-10.log", TEntry::kFile, false, false},
      {"main_+020-01-01.log", TEntry::kFile, false, false},
      {"main_.log", TEntry::kFile, false, false},
      {"ft_2020-01-01.log.bak", TEntry::kFile, false, false},
      {"notes.txt", TEntry::kFile, false, false},
      // Own names on something a log never makes.
      {"admin_2020-01-01.log", TEntry::kDir, false, false},
      {"main_2020-01-01.log", TEntry::kLink, false, false},
      {"ft_2020-01-01.log", TEntry::kLink, false, false},
  };
  // Each pass starts from a fresh directory, since the first pass deletes files the second one
  // needs.
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay" : "messaging server");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // This file is the target of the links. Reading it at the end shows that no link was followed
    // to delete its target.
    std::ofstream(dir_ + "precious.txt") << "x";
    for (const auto& c : cases) {
      switch (c.entry) {
        case TEntry::kFile: std::ofstream(dir_ + c.name) << "old\r\n"; break;
        case TEntry::kDir: fs::create_directory(dir_ + c.name); break;
        case TEntry::kLink: fs::create_symlink(dir_ + "precious.txt", dir_ + c.name); break;
      }
    }
    TTarvoFileLog log(Clock());
    const int kind = relay ? kLogFt : kLogMain;
    // The server sets the days before the start, the relay also on a re-read.
    if (!relay) log.SetKeepDays(7, {kLogMain, kLogAdmin});
    ASSERT_TRUE(log.Start(dir_));
    if (relay) log.SetKeepDays(7, {kLogFt});
    // Pruning comes before the lines written after it was asked for.
    log.AddEvent(kind, kLogConnected, "", "1.1.1.1");
    ASSERT_TRUE(log.Flush(10s));
    for (const auto& c : cases) {
      const bool deleted = relay ? c.by_relay : c.by_server;
      // symlink_status looks at the entry itself, so a link counts as present whatever its target.
      EXPECT_EQ(fs::exists(fs::symlink_status(dir_ + c.name)), !deleted) << c.name;
    }
    EXPECT_EQ(Read("precious.txt"), "x");

    // At the change of date the window moves along.
    SetLocal(2024, 3, 6, 0, 0, 1);
    log.AddEvent(kind, kLogConnected, "", "1.1.1.1");
    ASSERT_TRUE(log.Flush(10s));
    EXPECT_EQ(fs::exists(dir_ + "main_2024-02-27.log"), relay) << "8 days old now";
    EXPECT_EQ(fs::exists(dir_ + "ft_2024-02-27.log"), !relay);
    EXPECT_TRUE(fs::exists(dir_ + "admin_2024-03-04.log"));
    // Puts the clock back for the next pass, which expects 2024-03-05 again.
    SetLocal(2024, 3, 5, 14, 3, 22);
  }
}

TEST_F(FileLogTest, KeepDaysZeroKeepsEveryFile) {
  std::ofstream(dir_ + "main_1999-01-01.log") << "old\r\n";
  std::ofstream(dir_ + "ft_1999-01-01.log") << "old\r\n";
  TTarvoFileLog log(Clock());
  // Zero keeps every file, however old.
  log.SetKeepDays(0, {kLogMain, kLogAdmin, kLogFt});
  ASSERT_TRUE(log.Start(dir_));
  log.AddEvent(kLogMain, kLogConnected, "", "1.1.1.1");
  ASSERT_TRUE(log.Flush(10s));
  EXPECT_TRUE(fs::exists(dir_ + "main_1999-01-01.log"));
  EXPECT_TRUE(fs::exists(dir_ + "ft_1999-01-01.log"));
  // Switched on later, the old files go.
  log.SetKeepDays(30, {kLogMain});
  log.AddEvent(kLogMain, kLogConnected, "", "1.1.1.1");
  ASSERT_TRUE(log.Flush(10s));
  // main is in the new list, and 1999 is far past 30 days. ft is not in the list, so its old file
  // stays.
  EXPECT_FALSE(fs::exists(dir_ + "main_1999-01-01.log"));
  EXPECT_TRUE(fs::exists(dir_ + "ft_1999-01-01.log"));
}

}  // namespace
}  // namespace korvel
