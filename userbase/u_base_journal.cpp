#include "userbase/u_base_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/u_file_utils.h"
#include "core/u_tarvo_utils.h"
#include "userbase/u_base_crc32c.h"

namespace korvel {

namespace {

constexpr char kMagic[7] = {'T', 'A', 'R', 'V', 'O', 'J', 'L'};
constexpr uint16_t kVersion = 1;
constexpr std::string_view kPrefix = "tarvo_journal.";
constexpr std::string_view kSuffix = ".tvj";
// At most this long between a write and the sync that makes it survive a
// power loss, in the default mode.
constexpr std::chrono::milliseconds kFlushInterval{1000};

uint32_t RecordCrc(const char* head, std::string_view body) {
  return Crc32cUpdate(Crc32cUpdate(0, head, 4), body.data(), body.size());
}

bool PwriteAll(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool SyncDir(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

// ---- Names and framing -----------------------------------------------------

std::string JournalHeader() {
  std::string h(kMagic, sizeof kMagic);
  char v[2];
  StoreU16BE(v, kVersion);
  h.append(v, 2);
  return h;
}

std::string JournalFileName(uint64_t generation) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "tarvo_journal.%010llu.tvj",
                static_cast<unsigned long long>(generation));
  return buf;
}

bool ParseJournalFileName(std::string_view name, uint64_t& generation) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.size() > 19) return false;  // keeps the value inside 64 bits
  uint64_t g = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    g = g * 10 + static_cast<uint64_t>(c - '0');
  }
  generation = g;
  return true;
}

std::vector<uint64_t> ListJournals(const std::string& dir) {
  std::vector<uint64_t> gens;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return gens;
  while (const dirent* e = ::readdir(d)) {
    uint64_t g;
    if (ParseJournalFileName(e->d_name, g)) gens.push_back(g);
  }
  ::closedir(d);
  std::sort(gens.begin(), gens.end());
  return gens;
}

void StartJournalRecord(std::string& out, TJournalOp op) {
  out.append(kJournalRecordHead, '\0');
  out.push_back(static_cast<char>(op));
}

void FinishJournalRecord(std::string& out, size_t at) {
  char* head = out.data() + at;
  const std::string_view body(head + kJournalRecordHead, out.size() - at - kJournalRecordHead);
  StoreU32BE(head, static_cast<uint32_t>(body.size()));
  StoreU32BE(head + 4, RecordCrc(head, body));
}

bool SplitJournalBody(std::string_view body, TJournalOp& op, std::string_view& rec) {
  if (body.size() < 5) return false;
  op = static_cast<TJournalOp>(static_cast<uint8_t>(body[0]));
  if (LoadU32BE(body.data() + 1) != body.size() - 5) return false;
  rec = body.substr(5);
  return true;
}

// ---- Reader ----------------------------------------------------------------

TJournalReader::~TJournalReader() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

bool TJournalReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size_ = static_cast<size_t>(st.st_size);
  if (size_ > 0) {
    // Mapped rather than read: a journal may be large, and replay walks it
    // once from front to back.
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      map_ = m;
      data_ = static_cast<const char*>(m);
    }
  }
  ::close(fd);
  if (size_ > 0 && map_ == nullptr) {
    if (!ReadWholeFile(path, copy_)) return false;
    size_ = copy_.size();
    data_ = copy_.data();
  }
  pos_ = 0;
  if (size_ == 0) return true;
  // A header that is short, foreign or of a later version makes the whole
  // file unusable here.
  if (size_ < kJournalHeaderSize || std::memcmp(data_, kMagic, sizeof kMagic) != 0 ||
      LoadU16BE(data_ + sizeof kMagic) > kVersion) {
    damaged_ = true;
    return true;
  }
  pos_ = kJournalHeaderSize;
  return true;
}

bool TJournalReader::Next(std::string_view& body) {
  if (damaged_ || pos_ >= size_) return false;
  const char* head = data_ + pos_;
  const size_t left = size_ - pos_;
  if (left < kJournalRecordHead) {
    damaged_ = true;
    return false;
  }
  const uint32_t len = LoadU32BE(head);
  if (len == 0 || len > kMaxJournalBody || len > left - kJournalRecordHead) {
    damaged_ = true;
    return false;
  }
  const std::string_view b(head + kJournalRecordHead, len);
  if (RecordCrc(head, b) != LoadU32BE(head + 4)) {
    damaged_ = true;
    return false;
  }
  body = b;
  pos_ += kJournalRecordHead + len;
  return true;
}

// ---- Writer ----------------------------------------------------------------

TJournal::TFile::~TFile() {
  if (fd >= 0) ::close(fd);
}

TJournal::~TJournal() { Close(false); }

bool TJournal::Open(const std::string& dir, uint64_t generation, uint64_t end) {
  dir_ = dir;
  gen_ = generation;
  end_ = end;
  return OpenCurrent();
}

std::shared_ptr<TJournal::TFile> TJournal::CreateFile(uint64_t generation, uint64_t end) {
  const int fd = ::open(PathOf(generation).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = errno;
    return nullptr;
  }
  auto f = std::make_shared<TFile>();
  f->fd = fd;
  f->dir = dir_;
  // Whether or not this open created the name, one directory sync before
  // the first record counts costs nothing worth saving.
  f->new_entry = true;
  // Anything after `end` is the unsound tail of a crash or a record that
  // failed; a file without a whole header starts again.
  bool ok;
  if (end < kJournalHeaderSize) {
    ok = ::ftruncate(fd, 0) == 0 && PwriteAll(fd, JournalHeader(), 0);
  } else {
    ok = ::ftruncate(fd, static_cast<off_t>(end)) == 0;
  }
  if (!ok) {
    error_ = errno;
    return nullptr;
  }
  return f;
}

void TJournal::Install(std::shared_ptr<TFile> f) {
  {
    std::lock_guard lock(mu_);
    if (cur_ != nullptr) retired_.push_back(std::move(cur_));
    cur_ = std::move(f);
  }
  StartFlusher();
}

bool TJournal::OpenCurrent() {
  std::shared_ptr<TFile> f = CreateFile(gen_, end_);
  if (f == nullptr) return false;
  if (end_ < kJournalHeaderSize) end_ = kJournalHeaderSize;
  Install(std::move(f));
  return true;
}

void TJournal::StartFlusher() {
  if (flusher_.joinable()) return;
  try {
    flusher_ = std::thread(&TJournal::FlushLoop, this);
  } catch (const std::system_error&) {
    // Without the thread nobody would sync in the background: every
    // change is synced before it is confirmed instead.
    sync_each_ = true;
  }
}

std::string& TJournal::Begin(TJournalOp op) {
  buf_.clear();
  StartJournalRecord(buf_, op);
  return buf_;
}

bool TJournal::Commit() {
  if (cur_ == nullptr && !OpenCurrent()) return false;
  FinishJournalRecord(buf_, 0);
  TFile& f = *cur_;
  bool ok = PwriteAll(f.fd, buf_, end_);
  if (ok && sync_each_) ok = SyncFile(f);
  if (!ok) {
    error_ = errno;
    // A partial record would end the journal at replay and hide every
    // later one: cut it off. Should that fail too, the next record is
    // written over it, at the same offset.
    if (::ftruncate(f.fd, static_cast<off_t>(end_)) != 0) {
      // Nothing more to do; the offset alone keeps the file sound.
    }
    return false;
  }
  end_ += buf_.size();
  f.written.fetch_add(1, std::memory_order_release);
  return true;
}

bool TJournal::Rotate() {
  std::shared_ptr<TFile> f = CreateFile(gen_ + 1, 0);
  if (f == nullptr) {
    ::unlink(PathOf(gen_ + 1).c_str());
    return false;
  }
  ++gen_;
  end_ = kJournalHeaderSize;
  Install(std::move(f));
  return true;
}

void TJournal::Reset() {
  if (cur_ == nullptr) return;
  // Should the cut fail, the records stay and are merely replayed again
  // over tables that already hold them.
  if (::ftruncate(cur_->fd, kJournalHeaderSize) == 0) end_ = kJournalHeaderSize;
}

bool TJournal::SyncFile(TFile& f) {
  if (f.new_entry.exchange(false) && !SyncDir(f.dir)) {
    f.new_entry = true;
    return false;
  }
  return ::fdatasync(f.fd) == 0;
}

void TJournal::SyncIfWritten(TFile& f) {
  const uint64_t w = f.written.load(std::memory_order_acquire);
  if (w == f.synced) return;
  if (SyncFile(f)) {
    f.synced = w;
  } else {
    flush_error_ = errno != 0 ? errno : EIO;
  }
}

void TJournal::FlushLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, kFlushInterval, [this] { return stop_; });
    const bool stopping = stop_;
    std::vector<std::shared_ptr<TFile>> retired;
    retired.swap(retired_);
    std::shared_ptr<TFile> cur = cur_;
    lock.unlock();
    // Older files first: their records come first at replay.
    for (const auto& f : retired) SyncIfWritten(*f);
    retired.clear();  // closes them
    if (cur != nullptr) SyncIfWritten(*cur);
    cur.reset();
    lock.lock();
    if (stopping) return;
  }
}

void TJournal::Close(bool remove_if_empty) {
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    flusher_.join();  // its last round syncs everything written
  } else {
    for (const auto& f : retired_) SyncIfWritten(*f);
    if (cur_ != nullptr) SyncIfWritten(*cur_);
  }
  std::lock_guard lock(mu_);
  retired_.clear();
  if (cur_ != nullptr && remove_if_empty && end_ <= kJournalHeaderSize) {
    ::unlink(PathOf(gen_).c_str());
    SyncDir(dir_);
  }
  cur_.reset();
  stop_ = false;
}

void TJournal::UseFdForTest(int fd) {
  auto f = std::make_shared<TFile>();
  f->fd = fd;
  f->dir = dir_;
  end_ = 0;
  Install(std::move(f));
}

}  // namespace korvel
