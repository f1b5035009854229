#include "core/u_tarvo_filelog.h"

#include "core/u_file_utils.h"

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

constexpr std::array<std::string_view, 54> kEventTexts = {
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

std::string LogFileName(int kind, const std::tm& local) {
  static constexpr std::string_view kPrefix[] = {"main_", "admin_", "ft_"};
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

  // Writer thread only.
  std::string dir;
  TTarvoFileLog::TClock clock;
  TOpenFile files[3];
};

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
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    while (!s->queue.empty()) {
      batch.swap(s->queue);
      lk.unlock();
      for (const TLogEntry& e : batch) AppendToFile(*s, e);
      const size_t n = batch.size();
      batch.clear();
      lk.lock();
      s->handled += n;
      s->progress.notify_all();
    }
    if (s->stop) break;  // the queue was drained after the stop was seen
    s->wake.wait_for(lk, std::chrono::milliseconds(50),
                     [&] { return s->stop || !s->queue.empty(); });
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
  started_.store(true, std::memory_order_release);
  return true;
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
