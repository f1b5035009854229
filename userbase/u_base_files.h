// The table files of the user base: the container (magic "TARVODB",
// version, file type, record count, length-prefixed records of wTLD fields,
// all big-endian), the record codecs of the four tables, a tolerant reader
// and a crash-safe writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_base_types.h"
#include "userbase/u_base_records.h"

namespace korvel {

enum class TTableType : uint16_t {
  kUsers = 1,
  kContactLists = 2,
  kOfflineMsgs = 3,
  kOfflineAuth = 4,
};

constexpr size_t kTableHeaderSize = 15;
constexpr uint16_t kTableVersion = 1;

// Field types of the two message tables: base + 1 name, + 2 count, + 3 data.
constexpr uint32_t kOfflineMsgsFields = 0xF000;
constexpr uint32_t kOfflineAuthFields = 0xA000;

// ---- Records ---------------------------------------------------------------
// Append* add one record with its 4-byte length prefix to out. Parse* read
// the bytes of one record (without the prefix) into a fresh record; fixed
// widths are taken whatever the stated length, unknown fields skipped, and
// nothing outside `rec` is read. They return false for a record without an
// account name, which the loader drops.

void AppendUserRecord(std::string& out, const TTarvoUser& u);
bool ParseUserRecord(std::string_view rec, TTarvoUser& u);

void AppendClRecord(std::string& out, const TClRecord& r);
bool ParseClRecord(std::string_view rec, TClRecord& r);

void AppendMsgsRecord(std::string& out, const TMsgsRecord& r, uint32_t fields);
bool ParseMsgsRecord(std::string_view rec, TMsgsRecord& r, uint32_t fields);
// The fields a stored message record (without its length) grows by when
// entries are appended to it in place: the new count, then the appended
// entries' bytes. ParseMsgsRecord takes the last count and joins the data
// fields in order, so record + growth reads as the record with the entries
// appended.
void AppendMsgsGrowth(std::string& out, uint32_t count, std::string_view appended,
                      uint32_t fields);

// A record holding only an account name (field type 1, text), for journal
// records that name an entry to delete.
void AppendNameRecord(std::string& out, std::u16string_view name);
bool ParseNameRecord(std::string_view rec, TWideStr& name);

// ---- Reading ---------------------------------------------------------------

enum class TTableState {
  kSound,    // header checked; the records follow
  kFresh,    // missing (now created empty) or empty: the table starts empty, to be saved
  kDamaged,  // unreadable, too short, or a header that fails its checks
};

// Reads a table file (or an image in memory) record by record through one
// bulk buffer. A record length that runs past the end of the file, or a
// count larger than the records present, ends the reading with Truncated().
class TTableReader {
 public:
  TTableReader() = default;
  TTableReader(const TTableReader&) = delete;
  TTableReader& operator=(const TTableReader&) = delete;
  ~TTableReader();

  TTableState OpenFile(const std::string& path, TTableType type);
  TTableState OpenImage(std::string_view image, TTableType type);

  // The record count of the header, and a bound on how many records the
  // file can hold, for reserving memory.
  uint32_t Count() const { return count_; }
  size_t PlausibleCount() const;

  // The next record's bytes, valid until the next call. False after the
  // last record or when the file ends early.
  bool Next(std::string_view& rec);
  bool Truncated() const { return truncated_; }

 private:
  TTableState CheckHeader(TTableType type);
  bool Fill(size_t n);
  size_t Available() const { return end_ - pos_; }

  int fd_ = -1;
  std::vector<char> buf_;
  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t unread_ = 0;  // bytes of the file after pos_
  uint32_t count_ = 0;
  uint32_t read_ = 0;
  bool truncated_ = false;
};

// ---- Writing ---------------------------------------------------------------

// Writes a table image crash-safely. The image goes to PATH.tmp, is flushed
// to disk, and then replaces PATH by rename, so PATH always holds either
// the previous complete image or the new one. Just before, PATH.old is
// replaced (also by rename) with a hard link to the previous image, so that
// after a completed save PATH.old holds the previous image. An abandoned
// writer removes its temporary file.
class TTableWriter {
 public:
  TTableWriter() = default;
  TTableWriter(const TTableWriter&) = delete;
  TTableWriter& operator=(const TTableWriter&) = delete;
  ~TTableWriter();

  bool Begin(const std::string& path, TTableType type);
  // Append whole records here (Append*Record), then call RecordsAdded.
  std::string& Buffer() { return buf_; }
  void RecordsAdded(uint32_t n);
  // Completes the image and puts it in place; false leaves PATH as it was.
  bool Commit();
  // The errno of the step that failed (Begin or Commit), for reports.
  int error() const { return error_; }

 private:
  bool FlushBuffer();
  void StartWriteback();
  void Abandon();

  std::string path_;
  std::string tmp_path_;
  int fd_ = -1;
  std::string buf_;
  uint32_t count_ = 0;
  bool failed_ = false;
  int error_ = 0;
  // Bytes written; written back from started_ on; waited for below waited_.
  uint64_t written_ = 0, started_ = 0, waited_ = 0;
};

}  // namespace korvel
