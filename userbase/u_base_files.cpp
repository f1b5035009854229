/*
 * Encodes and decodes the user base's table files and reads and writes them whole. A record is a
 * 4-byte big-endian length followed by fields, each an 8-byte header (type, length) and its value:
 * the Put* helpers build them between BeginRecord and EndRecord, and the Parse* functions walk
 * them back through TFieldCursor. TTableReader checks the 15-byte file header and then hands out
 * one record per Next, either from a file through a buffer that Fill refills or from an image
 * already in memory. TTableWriter must go through Begin, then Buffer appends with RecordsAdded,
 * then Commit. It streams the image to PATH.tmp, patches the record count into the header, fsyncs,
 * keeps the previous file as PATH.old and renames the new one into place.
 */
#include "userbase/u_base_files.h"

#include "core/u_file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/u_tarvo_utils.h"
#include "userbase/u_base_names.h"

namespace korvel {

namespace {

// Seven bytes that open every table file; Begin writes them and CheckHeader compares them, so the
// version sits at offset 7, the type at 9 and the count at 11.
constexpr char kMagic[7] = {'T', 'A', 'R', 'V', 'O', 'D', 'B'};
// Bulk I/O unit of the reader and the writer.
constexpr size_t kIoChunk = 1 << 20;

// A table image goes to disk in steps of this size while it is written, so
// that the closing fsync does not meet hundreds of MB of dirty pages at once:
// such a burst of writeback takes CPU and throttles every other writer on the
// machine, the server's journal included.
constexpr uint64_t kWritebackStep = uint64_t{8} << 20;

// ---- Field writers ---------------------------------------------------------

void PutHeader(std::string& out, uint32_t type, uint32_t len) {
  // Every field starts with this 8-byte header, type then value length, and its value follows
  // directly.
  char h[8];
  StoreU32BE(h, type);
  StoreU32BE(h + 4, len);
  out.append(h, sizeof h);
}

void PutU8(std::string& out, uint32_t type, uint8_t v) {
  PutHeader(out, type, 1);
  out.push_back(static_cast<char>(v));
}

void PutU16(std::string& out, uint32_t type, uint16_t v) {
  PutHeader(out, type, 2);
  char b[2];
  StoreU16BE(b, v);
  out.append(b, 2);
}

void PutU32(std::string& out, uint32_t type, uint32_t v) {
  PutHeader(out, type, 4);
  char b[4];
  StoreU32BE(b, v);
  out.append(b, 4);
}

void PutU64(std::string& out, uint32_t type, uint64_t v) {
  PutHeader(out, type, 8);
  char b[8];
  StoreU64BE(b, v);
  out.append(b, 8);
}

void PutDate(std::string& out, uint32_t type, double date) {
  // The signed wire value is stored as its 64-bit pattern; TakeDate casts it back to int64_t
  // before WireToDate.
  PutU64(out, type, static_cast<uint64_t>(DateToWire(date)));
}

void PutBytes(std::string& out, uint32_t type, std::string_view bytes) {
  PutHeader(out, type, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// A wide string written as UTF-8; nearly every text is ASCII, which is
// copied unit by unit without a temporary.
void PutText(std::string& out, uint32_t type, std::u16string_view text) {
  // The header goes in with length 0 and is patched once the UTF-8 size is known, because a
  // non-ASCII text's byte count differs from its unit count; `at` is kept since out may already
  // hold earlier records.
  const size_t at = out.size();
  PutHeader(out, type, 0);
  if (IsAscii16(text)) {
    const size_t start = out.size();
    out.resize(start + text.size());
    for (size_t i = 0; i < text.size(); ++i) out[start + i] = static_cast<char>(text[i]);
  } else {
    out += Utf16ToUtf8(text);
  }
  // For example, at = 100 and an ASCII text of 5 units leave out.size() at 113, so 113 - 100 - 8 =
  // 5 is stored at offset 104.
  StoreU32BE(&out[at + 4], static_cast<uint32_t>(out.size() - at - 8));
}

// A wide string that carries one byte per code unit, written as the bytes.
void PutUnits(std::string& out, uint32_t type, std::u16string_view units) {
  PutHeader(out, type, static_cast<uint32_t>(units.size()));
  const size_t start = out.size();
  out.resize(start + units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    // A unit above 0xFF does not fit in one byte and is written as '?', so the stored length is
    // always the unit count.
    out[start + i] = units[i] <= 0xFF ? static_cast<char>(units[i]) : '?';
  }
}

// Reserves the 4-byte length prefix and returns its offset; EndRecord must get that offset after
// the record's last field.
size_t BeginRecord(std::string& out) {
  const size_t at = out.size();
  out.append(4, '\0');
  return at;
}

void EndRecord(std::string& out, size_t at) {
  // The length excludes the prefix itself: a record holding one 5-byte text field stores 8 + 5 =
  // 13.
  StoreU32BE(&out[at], static_cast<uint32_t>(out.size() - at - 4));
}

// ---- Field reader ----------------------------------------------------------

// Walks the fields of one record; every step stays inside the record.
class TFieldCursor {
 public:
  // Keeps only a view, so the record's bytes must outlive the cursor.
  explicit TFieldCursor(std::string_view rec) : rec_(rec) {}

  bool Header(uint32_t& type, uint32_t& len) {
    // pos_ never passes rec_.size(), so the subtraction cannot wrap; fewer than 8 trailing bytes
    // end the walk and are ignored.
    if (rec_.size() - pos_ < 8) return false;
    type = LoadU32BE(rec_.data() + pos_);
    len = LoadU32BE(rec_.data() + pos_ + 4);
    pos_ += 8;
    return true;
  }
  // A fixed-width value takes its width whatever the stated length; too
  // few bytes left end the record.
  const char* Fixed(size_t width) {
    // A U16 field whose stated length is 4 consumes only 2 bytes, so the next header is read
    // starting at the other 2.
    if (rec_.size() - pos_ < width) return nullptr;
    const char* p = rec_.data() + pos_;
    pos_ += width;
    return p;
  }
  // A variable value takes the stated length; past the end of the record
  // it is empty and ends the record.
  bool Var(uint32_t len, std::string_view& v) {
    // Comparing len with what remains, rather than pos_ + len with the size, cannot overflow for a
    // huge stated length.
    if (len > rec_.size() - pos_) {
      v = {};
      return false;
    }
    v = rec_.substr(pos_, len);
    pos_ += len;
    return true;
  }

 private:
  std::string_view rec_;
  size_t pos_ = 0;
};

// Decoders of one field value; false ends the record.
bool TakeText(TFieldCursor& c, uint32_t len, TWideStr& f) {
  std::string_view v;
  const bool ok = c.Var(len, v);
  // f is assigned even when Var fails, and then from the empty view.
  f = TWideStr::FromUtf8(v);
  return ok;
}
bool TakeUnits(TFieldCursor& c, uint32_t len, TWideStr& f) {
  std::string_view v;
  const bool ok = c.Var(len, v);
  f = TWideStr::FromBytes(v);
  return ok;
}
bool TakeBlob(TFieldCursor& c, uint32_t len, TBlob& f) {
  std::string_view v;
  const bool ok = c.Var(len, v);
  f = TBlob(v);
  return ok;
}
bool TakeU8(TFieldCursor& c, uint8_t& f) {
  const char* p = c.Fixed(1);
  // When too few bytes remain, f keeps the value it had, which the Parse* functions set by
  // clearing first.
  if (p != nullptr) f = static_cast<uint8_t>(*p);
  return p != nullptr;
}
bool TakeU16(TFieldCursor& c, uint16_t& f) {
  const char* p = c.Fixed(2);
  if (p != nullptr) f = LoadU16BE(p);
  return p != nullptr;
}
bool TakeU32(TFieldCursor& c, uint32_t& f) {
  const char* p = c.Fixed(4);
  if (p != nullptr) f = LoadU32BE(p);
  return p != nullptr;
}
bool TakeU64(TFieldCursor& c, uint64_t& f) {
  const char* p = c.Fixed(8);
  if (p != nullptr) f = LoadU64BE(p);
  return p != nullptr;
}
bool TakeDate(TFieldCursor& c, double& f) {
  const char* p = c.Fixed(8);
  if (p != nullptr) f = WireToDate(static_cast<int64_t>(LoadU64BE(p)));
  return p != nullptr;
}
// Unknown field types are stepped over by their stated length, so fields this code does not know
// do not stop the record.
bool Skip(TFieldCursor& c, uint32_t len) {
  std::string_view v;
  return c.Var(len, v);
}


// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncDir(const std::string& path) {
  // Syncing the directory makes a rename in it durable; if the directory cannot be opened, nothing
  // is reported.
  const int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

// A copy of src at dst, flushed to disk; for file systems without hard links.
bool CopyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  // When dst did not open, the buffer stays empty and the loop below never runs.
  std::vector<char> buf(ok ? kIoChunk : 0);
  while (ok) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A read of 0 is the end of src and success; a negative read other than EINTR fails the
      // copy.
      ok = r == 0;
      break;
    }
    ok = WriteAllFd(out, std::string_view(buf.data(), static_cast<size_t>(r)));
  }
  if (ok) ok = ::fsync(out) == 0;
  // The result of close counts as well, since a delayed write error can first show there.
  if (out >= 0) ok = (::close(out) == 0) && ok;
  ::close(in);
  // A failed copy leaves no partial file at dst.
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

}  // namespace

// ---- Records ---------------------------------------------------------------

void AppendUserRecord(std::string& out, const TTarvoUser& u) {
  // Fields 1 to 4, 32 and 33 are always written; the rest only when non-zero or non-empty, which
  // ParseUserRecord's clearing turns back into the same zero or empty value.
  const size_t at = BeginRecord(out);
  PutText(out, 1, u.AccountName.view());
  PutText(out, 2, u.PasswordHash.view());
  PutText(out, 3, u.SecureEmail.view());
  PutDate(out, 4, u.RegDate);
  // Field 7 precedes field 5 here; order on disk does not matter, because parsing dispatches on
  // the type.
  if (u.Banned != 0) PutU8(out, 7, u.Banned);
  if (u.LastLoginDate != 0) PutDate(out, 5, u.LastLoginDate);
  if (!u.LastIP.empty()) PutText(out, 6, u.LastIP.view());
  if (u.BanDate != 0) PutDate(out, 8, u.BanDate);
  if (!u.BanReason.empty()) PutText(out, 9, u.BanReason.view());
  if (!u.Nick.empty()) PutText(out, 10, u.Nick.view());
  if (!u.FirstName.empty()) PutText(out, 11, u.FirstName.view());
  if (!u.LastName.empty()) PutText(out, 12, u.LastName.view());
  if (u.CountryCode != 0) PutU16(out, 13, u.CountryCode);
  if (!u.RegionState.empty()) PutText(out, 14, u.RegionState.view());
  if (!u.City.empty()) PutText(out, 15, u.City.view());
  if (!u.ZipCode.empty()) PutText(out, 16, u.ZipCode.view());
  if (!u.Address.empty()) PutText(out, 17, u.Address.view());
  if (u.LangCode != 0) PutU16(out, 18, u.LangCode);
  if (u.AddLangCode != 0) PutU16(out, 19, u.AddLangCode);
  if (u.Gender != 0) PutU8(out, 20, u.Gender);
  if (u.BirthDate != 0) PutDate(out, 21, u.BirthDate);
  if (!u.Homepage.empty()) PutText(out, 22, u.Homepage.view());
  if (!u.About.empty()) PutText(out, 23, u.About.view());
  if (!u.Interests.empty()) PutText(out, 24, u.Interests.view());
  if (!u.Email.empty()) PutText(out, 25, u.Email.view());
  if (!u.AddEmail.empty()) PutText(out, 26, u.AddEmail.view());
  if (!u.HomePhone.empty()) PutText(out, 27, u.HomePhone.view());
  if (!u.WorkPhone.empty()) PutText(out, 28, u.WorkPhone.view());
  if (!u.CellPhone.empty()) PutText(out, 29, u.CellPhone.view());
  if (!u.FaxNumber.empty()) PutText(out, 30, u.FaxNumber.view());
  if (!u.AvatarHash.empty()) PutUnits(out, 31, u.AvatarHash.view());
  PutU64(out, 32, u.LoginCount);
  PutU8(out, 33, u.HideOnlineInSearch);
  if (!u.Company.empty()) PutText(out, 34, u.Company.view());
  if (!u.Department.empty()) PutText(out, 35, u.Department.view());
  if (!u.Position.empty()) PutText(out, 36, u.Position.view());
  EndRecord(out, at);
}

namespace {

// Absent fields are zero or empty, Status offline. Resetting field by field
// costs nothing for the strings a previous Append moved out, where a fresh
// record assigned over u would free each of them.
void ClearUser(TTarvoUser& u) {
  // Covers the record's 25 string members; a string member missing from this list would keep the
  // previous record's value whenever its field is absent.
  for (TWideStr* s :
       {&u.AccountName, &u.PasswordHash, &u.SecureEmail, &u.LastIP,      &u.BanReason,
        &u.Nick,        &u.FirstName,    &u.LastName,    &u.RegionState, &u.City,
        &u.ZipCode,     &u.Address,      &u.Homepage,    &u.About,       &u.Interests,
        &u.Email,       &u.AddEmail,     &u.HomePhone,   &u.WorkPhone,   &u.CellPhone,
        &u.FaxNumber,   &u.AvatarHash,   &u.Company,     &u.Department,  &u.Position}) {
    s->reset();
  }
  u.RegDate = u.LastLoginDate = u.BanDate = u.BirthDate = 0;
  // Status is never stored in a record, so every parsed user comes out offline.
  u.Status = kStatusOffline;
  u.Banned = u.Gender = u.HideOnlineInSearch = 0;
  u.CountryCode = u.LangCode = u.AddLangCode = 0;
  u.LoginCount = 0;
}

}  // namespace

bool ParseUserRecord(std::string_view rec, TTarvoUser& u) {
  // Clearing first makes every absent field read as zero or empty rather than as the previous
  // record's value.
  ClearUser(u);
  TFieldCursor c(rec);
  uint32_t type;
  uint32_t len;
  bool ok = true;
  // The walk stops at the first field that runs past the record, keeping what was decoded before
  // it; a repeated field type leaves its last value.
  while (ok && c.Header(type, len)) {
    switch (type) {
      case 1: ok = TakeText(c, len, u.AccountName); break;
      case 2: ok = TakeText(c, len, u.PasswordHash); break;
      case 3: ok = TakeText(c, len, u.SecureEmail); break;
      case 4: ok = TakeDate(c, u.RegDate); break;
      case 5: ok = TakeDate(c, u.LastLoginDate); break;
      case 6: ok = TakeText(c, len, u.LastIP); break;
      case 7: ok = TakeU8(c, u.Banned); break;
      case 8: ok = TakeDate(c, u.BanDate); break;
      case 9: ok = TakeText(c, len, u.BanReason); break;
      case 10: ok = TakeText(c, len, u.Nick); break;
      case 11: ok = TakeText(c, len, u.FirstName); break;
      case 12: ok = TakeText(c, len, u.LastName); break;
      case 13: ok = TakeU16(c, u.CountryCode); break;
      case 14: ok = TakeText(c, len, u.RegionState); break;
      case 15: ok = TakeText(c, len, u.City); break;
      case 16: ok = TakeText(c, len, u.ZipCode); break;
      case 17: ok = TakeText(c, len, u.Address); break;
      case 18: ok = TakeU16(c, u.LangCode); break;
      case 19: ok = TakeU16(c, u.AddLangCode); break;
      case 20: ok = TakeU8(c, u.Gender); break;
      case 21: ok = TakeDate(c, u.BirthDate); break;
      case 22: ok = TakeText(c, len, u.Homepage); break;
      case 23: ok = TakeText(c, len, u.About); break;
      case 24: ok = TakeText(c, len, u.Interests); break;
      case 25: ok = TakeText(c, len, u.Email); break;
      case 26: ok = TakeText(c, len, u.AddEmail); break;
      case 27: ok = TakeText(c, len, u.HomePhone); break;
      case 28: ok = TakeText(c, len, u.WorkPhone); break;
      case 29: ok = TakeText(c, len, u.CellPhone); break;
      case 30: ok = TakeText(c, len, u.FaxNumber); break;
      case 31: ok = TakeUnits(c, len, u.AvatarHash); break;
      case 32: ok = TakeU64(c, u.LoginCount); break;
      case 33: ok = TakeU8(c, u.HideOnlineInSearch); break;
      case 34: ok = TakeText(c, len, u.Company); break;
      case 35: ok = TakeText(c, len, u.Department); break;
      case 36: ok = TakeText(c, len, u.Position); break;
      default: ok = Skip(c, len); break;
    }
  }
  // Success depends only on the account name, so a record cut short after its name still loads
  // with the fields read so far.
  return !u.AccountName.empty();
}

void AppendClRecord(std::string& out, const TClRecord& r) {
  const size_t at = BeginRecord(out);
  PutText(out, 0x1001, r.AccountName.view());
  PutBytes(out, 0x1002, r.CLData.view());
  PutBytes(out, 0x1003, r.GenCLStamp.view());
  PutU8(out, 0x1004, r.ClearCLOnLogin);
  PutU8(out, 0x1005, r.GenCLChanged);
  EndRecord(out, at);
}

bool ParseClRecord(std::string_view rec, TClRecord& r) {
  // r is reset to a default record, so absent fields take their default values.
  r = TClRecord{};
  TFieldCursor c(rec);
  uint32_t type;
  uint32_t len;
  bool ok = true;
  while (ok && c.Header(type, len)) {
    switch (type) {
      case 0x1001: ok = TakeText(c, len, r.AccountName); break;
      case 0x1002: ok = TakeBlob(c, len, r.CLData); break;
      case 0x1003: ok = TakeBlob(c, len, r.GenCLStamp); break;
      case 0x1004: ok = TakeU8(c, r.ClearCLOnLogin); break;
      case 0x1005: ok = TakeU8(c, r.GenCLChanged); break;
      default: ok = Skip(c, len); break;
    }
  }
  return !r.AccountName.empty();
}

// With fields = kOfflineMsgsFields (0xF000), the field types are 0xF001, 0xF002 and 0xF003; empty
// data writes no data field.
void AppendMsgsRecord(std::string& out, const TMsgsRecord& r, uint32_t fields) {
  const size_t at = BeginRecord(out);
  PutText(out, fields + 1, r.AccountName.view());
  PutU32(out, fields + 2, r.MsgCount);
  if (!r.Data.empty()) PutBytes(out, fields + 3, r.Data.view());
  EndRecord(out, at);
}

bool ParseMsgsRecord(std::string_view rec, TMsgsRecord& r, uint32_t fields) {
  r = TMsgsRecord{};
  TFieldCursor c(rec);
  uint32_t type;
  uint32_t len;
  bool ok = true;
  while (ok && c.Header(type, len)) {
    if (type == fields + 1) {
      ok = TakeText(c, len, r.AccountName);
    } else if (type == fields + 2) {
      // A count field repeated by growth overwrites the earlier one, so the last count wins.
      ok = TakeU32(c, r.MsgCount);
    } else if (type == fields + 3) {
      // Repeated data fields are appended entries (AppendMsgsGrowth).
      if (r.Data.empty()) {
        ok = TakeBlob(c, len, r.Data);
      } else {
        TBlob more;
        ok = TakeBlob(c, len, more);
        // Later data fields are joined after the earlier ones in field order, rebuilding the blob
        // from the joined copy.
        std::string joined(r.Data.view());
        joined.append(more.view());
        r.Data = TBlob(joined);
      }
    } else {
      ok = Skip(c, len);
    }
  }
  return !r.AccountName.empty();
}

void AppendMsgsGrowth(std::string& out, uint32_t count, std::string_view appended,
                      uint32_t fields) {
  // Writes no length prefix: these bytes extend a stored record, whose prefix has to grow by their
  // size for Next to hand them out as part of that record.
  PutU32(out, fields + 2, count);
  if (!appended.empty()) PutBytes(out, fields + 3, appended);
}

void AppendNameRecord(std::string& out, std::u16string_view name) {
  const size_t at = BeginRecord(out);
  PutText(out, 1, name);
  EndRecord(out, at);
}

bool ParseNameRecord(std::string_view rec, TWideStr& name) {
  // Cleared first, so a record without field 1 yields an empty name and false.
  name.reset();
  TFieldCursor c(rec);
  uint32_t type;
  uint32_t len;
  bool ok = true;
  while (ok && c.Header(type, len)) ok = type == 1 ? TakeText(c, len, name) : Skip(c, len);
  return !name.empty();
}

// ---- Reader ----------------------------------------------------------------

TTableReader::~TTableReader() {
  // Only OpenFile sets fd_; after OpenImage, data_ points into the caller's image, which must
  // outlive the reader.
  if (fd_ >= 0) ::close(fd_);
}

TTableState TTableReader::OpenFile(const std::string& path, TTableType type) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno != ENOENT) return TTableState::kDamaged;  // there, but not ours to read
    // A missing table starts empty; the file exists from now on, and its
    // first save gives it a header.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return TTableState::kFresh;
  }
  struct stat st;
  // A directory or device at the path counts as damaged rather than fresh.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return TTableState::kDamaged;
  unread_ = static_cast<uint64_t>(st.st_size);
  // The buffer starts at the file size clamped to between 64 bytes and kIoChunk: a 200-byte file
  // gets 200 bytes, a 5 MB file 1 MiB; Fill grows it for a larger record.
  buf_.resize(std::min<uint64_t>(kIoChunk, std::max<uint64_t>(unread_, 64)));
  data_ = buf_.data();
  return CheckHeader(type);
}

TTableState TTableReader::OpenImage(std::string_view image, TTableType type) {
  // The image is not copied; all of its bytes count as available at once, and fd_ stays -1, so
  // Fill never reads.
  data_ = image.data();
  pos_ = 0;
  end_ = image.size();
  unread_ = image.size();
  return CheckHeader(type);
}

TTableState TTableReader::CheckHeader(TTableType type) {
  // An empty file is a fresh table, not a damaged one.
  if (unread_ == 0) return TTableState::kFresh;
  if (unread_ < kTableHeaderSize || !Fill(kTableHeaderSize)) return TTableState::kDamaged;
  const char* h = data_ + pos_;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return TTableState::kDamaged;
  // Any version up to kTableVersion is accepted; only a newer one is refused.
  if (LoadU16BE(h + 7) > kTableVersion) return TTableState::kDamaged;
  if (LoadU16BE(h + 9) != static_cast<uint16_t>(type)) return TTableState::kDamaged;
  count_ = LoadU32BE(h + 11);
  pos_ += kTableHeaderSize;
  unread_ -= kTableHeaderSize;
  return TTableState::kSound;
}

// For example, a header count of 1,000,000 with 130 bytes after the header gives 10.
size_t TTableReader::PlausibleCount() const {
  // The smallest record that survives loading holds a length and a named
  // field of one byte: 4 + 8 + 1 bytes.
  return static_cast<size_t>(std::min<uint64_t>(count_, unread_ / 13));
}

bool TTableReader::Fill(size_t n) {
  if (Available() >= n) return true;
  // Without a file there are no more bytes than the image already holds.
  if (fd_ < 0) return false;
  const size_t have = Available();
  // The unread bytes move to the buffer's front, which invalidates views handed out earlier; this
  // is why Next's record lives only until the next call.
  std::memmove(buf_.data(), buf_.data() + pos_, have);
  pos_ = 0;
  end_ = have;
  // The buffer grows to hold at least n bytes for a record larger than it.
  if (buf_.size() < n) buf_.resize(n);
  // Reads until n bytes are present, taking as many as the buffer holds; a short file leaves end_
  // below n and returns false.
  while (end_ < n) {
    const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    end_ += static_cast<size_t>(r);
  }
  // data_ is re-pointed because a resize can move the buffer.
  data_ = buf_.data();
  return end_ >= n;
}

bool TTableReader::Next(std::string_view& rec) {
  // Reading stops after the header's count even if bytes remain; truncated_ stays set once set.
  if (read_ >= count_ || truncated_) return false;
  if (unread_ < 4 || !Fill(4)) {
    truncated_ = true;
    return false;
  }
  const uint32_t len = LoadU32BE(data_ + pos_);
  // The length is checked against what the file still holds before any
  // buffer grows for it.
  if (len > unread_ - 4 || !Fill(size_t{4} + len)) {
    truncated_ = true;
    return false;
  }
  rec = std::string_view(data_ + pos_ + 4, len);
  pos_ += size_t{4} + len;
  unread_ -= uint64_t{4} + len;
  ++read_;
  return true;
}

// ---- Writer ----------------------------------------------------------------

TTableWriter::~TTableWriter() { Abandon(); }

void TTableWriter::Abandon() {
  // Only an open writer, between Begin and Commit, has a temporary file to remove; Commit sets fd_
  // to -1, so destruction after it removes nothing.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_path_.c_str());
  }
}

bool TTableWriter::Begin(const std::string& path, TTableType type) {
  path_ = path;
  tmp_path_ = path + ".tmp";
  error_ = 0;
  fd_ = ::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  buf_.clear();
  // RecordsAdded flushes only once the buffer has reached kIoChunk, so the last records appended
  // can carry it past that size; the extra quarter leaves room for them.
  buf_.reserve(kIoChunk + (kIoChunk >> 2));
  buf_.append(kMagic, sizeof kMagic);
  char h[8];
  // Header after the magic: version at 7, type at 9, count at 11, 15 bytes in all
  // (kTableHeaderSize).
  StoreU16BE(h, kTableVersion);
  StoreU16BE(h + 2, static_cast<uint16_t>(type));
  StoreU32BE(h + 4, 0);  // the count is filled in at Commit
  buf_.append(h, sizeof h);
  count_ = 0;
  failed_ = false;
  written_ = 0;
  started_ = 0;
  waited_ = 0;
  return true;
}

bool TTableWriter::FlushBuffer() {
  // After a failure, later flushes discard their bytes and keep returning false; error_ keeps the
  // first failure's errno.
  if (!failed_ && !WriteAllFd(fd_, buf_)) {
    failed_ = true;
    error_ = errno;
  }
  if (!failed_) written_ += buf_.size();
  buf_.clear();
  // Writeback starts once 8 MiB have been written since the last step.
  if (!failed_ && written_ - started_ >= kWritebackStep) StartWriteback();
  return !failed_;
}

// Starts writing back what was written since the last step and waits for
// the step before it: at most two steps are dirty at a time. Failures show
// at the closing fsync, which reports them.
void TTableWriter::StartWriteback() {
  ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                    SYNC_FILE_RANGE_WRITE);
  // The first step has nothing to wait for; with steps at 8 and 16 MiB, the second starts writing
  // back 8 to 16 MiB and waits for 0 to 8 MiB.
  if (started_ > waited_) {
    ::sync_file_range(fd_, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    waited_ = started_;
  }
  started_ = written_;
}

void TTableWriter::RecordsAdded(uint32_t n) {
  // count_ becomes the header's record count, so n must be the number of records just appended.
  count_ += n;
  if (buf_.size() >= kIoChunk) FlushBuffer();
}

bool TTableWriter::Commit() {
  // Without a successful Begin, or after a Commit, there is nothing to complete.
  if (fd_ < 0) return false;
  char n[4];
  StoreU32BE(n, count_);
  // The count goes in at offset 11 only after the last flush; pwrite leaves the file offset where
  // it is.
  bool ok = FlushBuffer() && ::pwrite(fd_, n, sizeof n, 11) == static_cast<ssize_t>(sizeof n) &&
            ::fsync(fd_) == 0;
  // Errors from earlier steps keep their errno; EIO stands in when errno is 0.
  if (!ok && error_ == 0) error_ = errno != 0 ? errno : EIO;
  if (::close(fd_) != 0 && ok) {
    ok = false;
    error_ = errno;
  }
  // fd_ is cleared before any return, so the destructor's Abandon does not unlink a renamed file.
  fd_ = -1;
  if (!ok) {
    ::unlink(tmp_path_.c_str());
    return false;
  }
  // Keep the previous image as the backup: a hard link to it replaces the
  // old backup in one rename, and PATH itself is never absent. A failed
  // backup does not stop the save; the new image matters more.
  const std::string old_path = path_ + ".old";
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    const std::string link_path = old_path + ".tmp";
    ::unlink(link_path.c_str());
    // link fails on a file system without hard links, and a copy stands in for it.
    if (::link(path_.c_str(), link_path.c_str()) == 0 || CopyFile(path_, link_path)) {
      if (::rename(link_path.c_str(), old_path.c_str()) != 0) ::unlink(link_path.c_str());
    }
  } else {
    ::unlink(old_path.c_str());  // no previous image, so no backup of one
  }
  // If this rename fails, PATH keeps the previous image and the temporary file is removed, while
  // PATH.old may already have been replaced.
  if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
    ::unlink(tmp_path_.c_str());
    return false;
  }
  // The directory sync makes the rename of PATH durable.
  SyncDir(path_);
  return true;
}

}  // namespace korvel
