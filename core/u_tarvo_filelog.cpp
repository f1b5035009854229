#include "core/u_tarvo_filelog.h"

#include "core/u_file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvel {

namespace {

constexpr std::array<std::string_view, 56> kEventTexts = {
    "unknown log str type",
    "C",
    "D",
    "L LOGGED_IN",
    "R REGISTERED",
    "H,E TOO_MANY_CLI",
    "H,E ACC_BANNED",
    "H,E WRONG_COOKIE",
    "H,E ACC_INVALID",
    "H,E SVC_TEMP_UNAVAIL",
    "L,E WRONG_PASS",
    "L,E ACC_INVALID",
    "L,E ACC_BANNED",
    "C,E IP_BANNED",
    "R,E BAD_SRV_KEY",
    "R,E REG_DISABLED",
    "R,E BAD_REQUEST",
    "R,E BAD_ACC_NAME",
    "R,E SVC_TEMP_UNAVAIL",
    "R,E ACC_EXISTS",
    "C,E AUTH_TIMEOUT",
    "C,E PING_TIMEOUT",
    "L,E BAD_SRV_KEY",
    "A SET_NEW_PARAMS",
    "A MSG_BROADCAST",
    "A DROP_CONNECTIONS",
    "A USER_ADD",
    "A USER_DEL",
    "A USER_UPD",
    "A USER_BAN",
    "A USER_UNBAN",
    "A USER_KICK",
    "A USER_DETAILS",
    "A GET_CONNECTED_USERS_LIST",
    "A GET_REGISTERED_USERS_LIST",
    "A,E USER_EXISTS",
    "A,E BAD_REQUEST",
    "A OPERATION_SUCCESS",
    "A,E SVC_TEMP_UNAVAIL",
    "A,E USER_NOT_FOUND",
    "A GET_LAST_REGISTERED_LIST",
    "A CLEAR_CL",
    "D,E CON_TIMEOUT",
    "T",
    "D,E WRONG_PARAM",
    "D,E TRAFFIC_LIMIT",
    "A EXTENSION_UPDATE",
    "A EXTENSIONS_REQUEST",
    "A GET_SRV_PARAMS",
    "R,E EMAIL_REQUIRED",
    "L,E SVC_UNAVAILABLE",
    "L,E WIN_WRONG_PASS",
    "L,E THROTTLED",
    "C,E OUTPUT_STALLED",
    "S,W ADMIN_PORT_EXPOSED",
    "C,E WEB_ORIGIN_REFUSED",
};

bool ValidKind(int kind) { return kind >= kLogMain && kind <= kLogFt; }

// Appends text with every control byte replaced, so untrusted text cannot
// end the line or add a column; beyond max bytes it is cut, without
// splitting a UTF-8 character, and marked with "...".
void AppendClean(std::string& out, std::string_view text, size_t max) {
  bool cut = false;
  if (text.size() > max) {
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x20 || b == 0x7F ? '?' : c);
  }
  if (cut) out += "...";
}

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}


}  // namespace

std::string_view LogEventText(int event) {
  if (event < 1 || event >= static_cast<int>(kEventTexts.size())) return kEventTexts[0];
  return kEventTexts[static_cast<size_t>(event)];
}

std::string LogFileHeader(int kind) {
  if (!ValidKind(kind)) return {};
  std::string h =
      "# TARVO server log file\r\n"
      "#  Description: IP time operation\r\n"
      "#  Operations:\r\n"
      "#    C - connected,\r\n"
      "#    D - disconnected,\r\n";
  switch (kind) {
    case kLogMain:
      h += "#    R - registered,\r\n"
           "#    H - server hello reply,\r\n"
           "#    L - server login reply,\r\n"
           "#    E - error reply.\r\n";
      break;
    case kLogAdmin:
      h += "#    L - server login reply,\r\n"
           "#    A - admin actions,\r\n"
           "#    E - error reply.\r\n";
      break;
    default:
      h += "#    T - transfered files bytes between accounts,\r\n"
           "#    E - error reply.\r\n";
      break;
  }
  h += "#\r\n";
  return h;
}

namespace {

constexpr std::string_view kPrefix[] = {"main_", "admin_", "ft_"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil): plain arithmetic, so no time zone can shift a file's day.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "yyyy-mm-dd" of a real date as its day number.
std::optional<int64_t> ParseLogDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return std::nullopt;
  const std::string_view ys = d.substr(0, 4), ms = d.substr(5, 2), ds = d.substr(8, 2);
  if (!AllDigits(ys) || !AllDigits(ms) || !AllDigits(ds)) return std::nullopt;
  const int64_t y = (ys[0] - '0') * 1000 + (ys[1] - '0') * 100 + (ys[2] - '0') * 10 + (ys[3] - '0');
  const unsigned m = static_cast<unsigned>((ms[0] - '0') * 10 + (ms[1] - '0'));
  const unsigned day = static_cast<unsigned>((ds[0] - '0') * 10 + (ds[1] - '0'));
  if (m < 1 || m > 12 || day < 1 || day > DaysInMonth(y, m)) return std::nullopt;
  return DaysFromCivil(y, m, day);
}

}  // namespace

std::optional<int64_t> OwnLogFileDay(std::string_view name, const std::vector<int>& own_kinds) {
  constexpr std::string_view kExt = ".log";
  for (int kind : own_kinds) {
    if (!ValidKind(kind)) continue;
    const std::string_view prefix = kPrefix[kind - 1];
    if (name.size() != prefix.size() + 10 + kExt.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(kExt)) continue;
    return ParseLogDate(name.substr(prefix.size(), 10));
  }
  return std::nullopt;
}

int64_t LocalDayNumber(const std::tm& local) {
  return DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday));
}

std::string LogFileName(int kind, const std::tm& local) {
  if (!ValidKind(kind)) return {};
  char date[32];
  std::snprintf(date, sizeof(date), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  std::string name(kPrefix[kind - 1]);
  name += date;
  name += ".log";
  return name;
}

std::string FormatLogLine(std::string_view address, const std::tm& local, int event,
                          std::string_view detail) {
  const std::string_view text = LogEventText(event);
  std::string line;
  line.reserve(std::min(address.size(), kMaxLogAddressLen) + 10 + text.size() + 1 +
               std::min(detail.size(), kMaxLogDetailLen) + 3);
  AppendClean(line, address, kMaxLogAddressLen);
  line.push_back('\t');
  AppendTwoDigits(line, local.tm_hour);
  line.push_back(':');
  AppendTwoDigits(line, local.tm_min);
  line.push_back(':');
  AppendTwoDigits(line, local.tm_sec);
  line.push_back(' ');
  line += text;
  if (!detail.empty()) {
    line.push_back(' ');
    AppendClean(line, detail, kMaxLogDetailLen);
  }
  return line;
}

// ---- TLogThread -------------------------------------------------------------

namespace {

struct TLogEntry {
  int kind;
  std::string line;
};

struct TOpenFile {
  int fd = -1;
  std::string path;

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    path.clear();
  }
};

// Everything the writer touches. Owned jointly by the writer and its
// TLogThread, so a writer left running after a timed-out stop never reaches
// freed memory.
struct TLogShared {
  std::mutex mu;
  std::condition_variable wake;      // to the writer: new lines or stop
  std::condition_variable progress;  // from the writer: lines handled, finished
  std::vector<TLogEntry> queue;
  uint64_t queued = 0;   // lines ever queued
  uint64_t handled = 0;  // lines ever taken off the queue and written (or lost)
  bool stop = false;
  bool finished = false;

  // Pruning asked for (under mu); gen grows with every change.
  uint32_t keep_days = 0;
  std::vector<int> keep_kinds;
  uint64_t keep_gen = 0;

  // Writer thread only.
  std::string dir;
  TTarvoFileLog::TClock clock;
  TOpenFile files[3];
  int64_t pruned_day = INT64_MIN;  // the local date of the last pruning
  uint64_t pruned_gen = 0;
};

// Deletes the own day files dated more than keep_days days before today.
// Runs on the writer, so no reporting thread ever waits for the directory.
void PruneDayFiles(const std::string& dir, int64_t today, uint32_t keep_days, const std::vector<int>& kinds) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const std::optional<int64_t> day = OwnLogFileDay(name, kinds);
    if (!day || today - *day <= static_cast<int64_t>(keep_days)) continue;
    // Only a file this log could have made: never a directory or a link
    // that happens to carry such a name.
    const std::string path = dir + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// Prunes when the date or the setting changed since the last time.
void MaybePrune(TLogShared& s, uint32_t keep_days, const std::vector<int>& kinds, uint64_t gen) {
  if (keep_days == 0 || kinds.empty()) return;
  const int64_t today = LocalDayNumber(LocalTime(s.clock()));
  if (today == s.pruned_day && gen == s.pruned_gen) return;
  s.pruned_day = today;
  s.pruned_gen = gen;
  PruneDayFiles(s.dir, today, keep_days, kinds);
}

void AppendToFile(TLogShared& s, const TLogEntry& e) {
  if (e.line.empty() || !ValidKind(e.kind)) return;
  const std::string path = s.dir + LogFileName(e.kind, LocalTime(s.clock()));
  TOpenFile& f = s.files[e.kind - 1];

  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    f.Close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) {
      WriteAllFd(fd, LogFileHeader(e.kind));
      ::close(fd);
    }
  }
  // The day changed but today's file was already there (made by someone
  // else): still leave yesterday's file.
  if (f.fd >= 0 && f.path != path) f.Close();
  if (f.fd < 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;  // line lost; the next line tries again
    f.fd = fd;
    f.path = path;
  }
  std::string buf;
  buf.reserve(e.line.size() + 2);
  buf += e.line;
  buf += "\r\n";
  WriteAllFd(f.fd, buf);  // a failed write loses the line
}

void WriterLoop(const std::shared_ptr<TLogShared>& s) {
  std::vector<TLogEntry> batch;
  std::vector<int> keep_kinds;
  uint64_t copied_gen = 0;
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    const uint32_t keep_days = s->keep_days;
    const uint64_t keep_gen = s->keep_gen;
    if (keep_gen != copied_gen) {
      keep_kinds = s->keep_kinds;
      copied_gen = keep_gen;
    }
    batch.swap(s->queue);
    lk.unlock();
    // Before the lines: a line written after a change of date (or of the
    // setting) finds the old files gone.
    MaybePrune(*s, keep_days, keep_kinds, keep_gen);
    for (const TLogEntry& e : batch) AppendToFile(*s, e);
    const size_t n = batch.size();
    batch.clear();
    lk.lock();
    if (n > 0) {
      s->handled += n;
      s->progress.notify_all();
      continue;  // more may have come meanwhile
    }
    if (s->stop) break;  // the queue was drained after the stop was seen
    s->wake.wait_for(lk, std::chrono::milliseconds(50),
                     [&] { return s->stop || !s->queue.empty() || s->keep_gen != keep_gen; });
  }
  for (TOpenFile& f : s->files) f.Close();
  s->finished = true;
  s->progress.notify_all();
}

}  // namespace

class TLogThread {
 public:
  TLogThread(std::string dir, TTarvoFileLog::TClock clock) : s_(std::make_shared<TLogShared>()) {
    s_->dir = std::move(dir);
    s_->clock = std::move(clock);
    thread_ = std::thread([s = s_] { WriterLoop(s); });
  }

  ~TLogThread() { Stop(std::chrono::milliseconds(0)); }

  void Push(int kind, std::string line) {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->queue.push_back(TLogEntry{kind, std::move(line)});
      ++s_->queued;
    }
    s_->wake.notify_one();
  }

  void SetKeep(uint32_t days, std::vector<int> kinds) {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->keep_days = days;
      s_->keep_kinds = std::move(kinds);
      ++s_->keep_gen;
    }
    s_->wake.notify_one();
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(s_->mu);
    const uint64_t target = s_->queued;
    return s_->progress.wait_for(lk, timeout, [&] {
      return s_->handled >= target || s_->finished;
    }) && s_->handled >= target;
  }

  // Asks the writer to drain and end; joins it when it ends within `wait`,
  // else lets it finish on its own.
  void Stop(std::chrono::milliseconds wait) {
    if (!thread_.joinable()) return;
    bool done;
    {
      std::unique_lock<std::mutex> lk(s_->mu);
      s_->stop = true;
      s_->wake.notify_one();
      done = s_->progress.wait_for(lk, wait, [&] { return s_->finished; });
    }
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  std::shared_ptr<TLogShared> s_;
  std::thread thread_;
};

// ---- TTarvoFileLog ------------------------------------------------------------

TTarvoFileLog::TTarvoFileLog(TClock clock, std::chrono::milliseconds stop_wait)
    : clock_(clock ? std::move(clock) : TClock(&std::chrono::system_clock::now)),
      stop_wait_(stop_wait) {}

TTarvoFileLog::~TTarvoFileLog() {
  started_.store(false, std::memory_order_release);
  if (thread_) thread_->Stop(stop_wait_);
}

bool TTarvoFileLog::Start(const std::string& dir) {
  if (dir.empty() || thread_) return false;
  dir_ = dir;
  if (dir_.back() != '/') dir_.push_back('/');
  thread_ = std::make_unique<TLogThread>(dir_, clock_);
  thread_->SetKeep(keep_days_, keep_kinds_);
  started_.store(true, std::memory_order_release);
  return true;
}

void TTarvoFileLog::SetKeepDays(uint32_t days, std::vector<int> own_kinds) {
  keep_days_ = days;
  keep_kinds_ = std::move(own_kinds);
  if (thread_) thread_->SetKeep(keep_days_, keep_kinds_);
}

void TTarvoFileLog::SetKindEnabled(int kind, bool enabled) {
  if (ValidKind(kind)) kind_enabled_[kind - 1].store(enabled, std::memory_order_relaxed);
}

bool TTarvoFileLog::KindEnabled(int kind) const {
  return ValidKind(kind) && kind_enabled_[kind - 1].load(std::memory_order_relaxed);
}

void TTarvoFileLog::AddEvent(int kind, int event, std::string_view detail,
                             std::string_view address) {
  if (!started_.load(std::memory_order_acquire) || !KindEnabled(kind)) return;
  thread_->Push(kind, FormatLogLine(address, LocalTime(clock_()), event, detail));
}

bool TTarvoFileLog::Flush(std::chrono::milliseconds timeout) {
  if (!started_.load(std::memory_order_acquire)) return false;
  return thread_->Flush(timeout);
}

}  // namespace korvel
