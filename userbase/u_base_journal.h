// The journal of the user base: an append-only file holding every change
// made through the library since the last table save. The tables are the
// checkpoint; at load the journal is replayed on top of them, so a change
// confirmed to the caller survives the death of the process (and, once
// synced, of the machine).
//
// File "tarvo_journal.NNNNNNNNNN.tvj" beside the tables, NNNNNNNNNN being its
// generation in ten or more decimal digits. All integers big-endian.
//   header  7 bytes "TARVOJL", 2-byte version (1)
//   records 4-byte body length L, 4-byte CRC-32C of the length bytes and the
//           body, then the body: a 1-byte operation followed by one table
//           record exactly as the table files hold it (4-byte length, wTLD
//           fields); a delete carries a record with only the account name.
// A record cut short or failing its checksum ends the journal: it and
// everything after it are ignored, and the file is cut there before anything
// new is appended.
//
// Puts replace the first entry whose name matches the record's, or append
// one when there is none; deletes remove the first match. Applied twice
// they give what applying them once gives, so replaying a journal over
// tables that already hold part of it (a save interrupted between two
// tables) ends in the same state. Appends, the one exception, only record
// the rare update that adds a second entry under a name already present.
//
// Generations: a table save starts a new file and writes the tables as they
// were at that moment; the older files are deleted, oldest first, only once
// every table of the save is on disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel {

enum class TJournalOp : uint8_t {
  kPutUser = 1,
  kDelAccount = 2,  // the account and its entries in the three other tables
  kPutCl = 3,
  kDelCl = 4,
  kPutOffMsgs = 5,
  kDelOffMsgs = 6,
  kPutOffAuth = 7,
  kDelOffAuth = 8,
  kAppendCl = 9,
  kAppendOffMsgs = 10,
  kAppendOffAuth = 11,
};

constexpr size_t kJournalHeaderSize = 9;
constexpr size_t kJournalRecordHead = 8;  // length and checksum
// Bodies beyond this are taken for damage when reading.
constexpr uint32_t kMaxJournalBody = 1u << 30;

std::string JournalHeader();
std::string JournalFileName(uint64_t generation);
bool ParseJournalFileName(std::string_view name, uint64_t& generation);
// The generations of the journal files in dir, ascending.
std::vector<uint64_t> ListJournals(const std::string& dir);

// Record framing, for the writer and for tests that build journals by hand:
// StartJournalRecord appends the head (filled in later) and the operation;
// the table record follows; FinishJournalRecord fills in the head of the
// record that starts at `at`.
void StartJournalRecord(std::string& out, TJournalOp op);
void FinishJournalRecord(std::string& out, size_t at);
// Splits a body into its operation and the table record's bytes (without
// their length prefix). False when the body is not one whole record.
bool SplitJournalBody(std::string_view body, TJournalOp& op, std::string_view& rec);

// Reads one journal file record by record.
class TJournalReader {
 public:
  TJournalReader() = default;
  TJournalReader(const TJournalReader&) = delete;
  TJournalReader& operator=(const TJournalReader&) = delete;
  ~TJournalReader();

  // False when the file cannot be read at all.
  bool Open(const std::string& path);
  // The body of the next sound record, valid while the reader lives. False
  // at the end of the file, or at a record that is cut short or fails its
  // checksum (then Damaged()).
  bool Next(std::string_view& body);
  bool Damaged() const { return damaged_; }
  // Offset just after the last sound record; 0 when the header is bad.
  uint64_t SoundEnd() const { return pos_; }
  uint64_t Size() const { return size_; }

 private:
  void* map_ = nullptr;  // the file mapped, or
  std::string copy_;     // read when it cannot be mapped
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool damaged_ = false;
};

// Appends records to the current journal file. One write(2) per record, so
// a record is in the file (and survives the death of the process) when
// Commit returns. A background thread fdatasync()s every file with records
// not yet synced at least once a second; with SetSyncEachChange(true) Commit
// syncs before it returns instead.
//
// All methods but the flusher's own work run on the owner's thread.
class TJournal {
 public:
  TJournal() = default;
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;
  ~TJournal();

  // Appends to generation `generation` in dir (with a trailing '/') from
  // offset `end`, cutting anything after it; a file shorter than a header is
  // started afresh. False when the file cannot be opened: Commit then tries
  // again, so a directory that becomes writable again is used again.
  bool Open(const std::string& dir, uint64_t generation, uint64_t end);
  bool IsOpen() const { return cur_ != nullptr; }
  uint64_t generation() const { return gen_; }
  std::string PathOf(uint64_t generation) const { return dir_ + JournalFileName(generation); }
  // Bytes of records in the current file.
  uint64_t RecordBytes() const { return end_ > kJournalHeaderSize ? end_ - kJournalHeaderSize : 0; }

  // Starts a record; append the table record to the returned buffer, then
  // call Commit. The buffer is reused, so steady appends allocate nothing.
  std::string& Begin(TJournalOp op);
  // Writes the record (and syncs it when asked to). False when it could not
  // be written: nothing of it is left in the file, last_error() tells why.
  bool Commit();
  int last_error() const { return error_; }

  // New changes go to a fresh file of the next generation; the current one
  // is synced by the flusher and closed. False (nothing changed) when the
  // new file cannot be made.
  bool Rotate();
  // Empties the current file after a save that holds all of it.
  void Reset();

  void SetSyncEachChange(bool on) { sync_each_ = on; }
  bool sync_each_change() const { return sync_each_; }
  // The error of a failed background sync since the last call, or 0.
  int TakeFlushError() { return flush_error_.exchange(0); }

  // Syncs what was written, stops the flusher and closes the files; a
  // current file without records is deleted when remove_if_empty.
  void Close(bool remove_if_empty);

  // Tests: later records go to fd (which the journal then owns), as if it
  // were the current file.
  void UseFdForTest(int fd);

 private:
  struct TFile {
    TFile() = default;
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    ~TFile();
    int fd = -1;
    std::string dir;
    std::atomic<uint64_t> written{0};    // records written; bumped by the owner
    uint64_t synced = 0;                 // `written` as of the last sync; the flusher's
    std::atomic<bool> new_entry{false};  // the directory entry may not be on disk yet
  };

  bool OpenCurrent();
  std::shared_ptr<TFile> CreateFile(uint64_t generation, uint64_t end);
  void Install(std::shared_ptr<TFile> f);
  void StartFlusher();
  void FlushLoop();
  static bool SyncFile(TFile& f);
  void SyncIfWritten(TFile& f);

  std::string dir_;
  uint64_t gen_ = 0;
  uint64_t end_ = 0;  // where the next record goes
  std::string buf_;
  int error_ = 0;
  bool sync_each_ = false;

  // cur_ changes only on the owner's thread and under mu_, so the owner
  // reads it without the lock; the flusher copies it under the lock.
  std::shared_ptr<TFile> cur_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<TFile>> retired_;  // replaced files still to sync
  bool stop_ = false;
  std::thread flusher_;
  std::atomic<int> flush_error_{0};
};

}  // namespace korvel
