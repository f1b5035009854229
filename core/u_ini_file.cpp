#include "core/u_ini_file.h"

#include "core/u_file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"

namespace korvel {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Names compare like the Windows profile functions: ASCII letters without
// regard to case, every other character exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// A written text must stay on its line and be valid UTF-8, so that what is
// kept in memory is exactly what a reload of the saved file gives.
std::string CleanText(std::string_view s) {
  std::string out = SanitizeUtf8(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(TrimBlanks(out));
}

std::string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::u16string units(bytes.size() / 2, u'\0');  // an odd last byte is dropped
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < units.size(); ++i) {
    const unsigned lo = p[2 * i + (big_endian ? 1 : 0)];
    const unsigned hi = p[2 * i + (big_endian ? 0 : 1)];
    units[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  return Utf16ToUtf8(units);
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// The text of a file in any accepted encoding, as UTF-8.
std::string DecodeFile(std::string_view b) {
  auto starts = [&](std::string_view bom) { return b.substr(0, bom.size()) == bom; };
  if (starts("\xFF\xFE")) return DecodeUtf16(b.substr(2), false);
  if (starts("\xFE\xFF")) return DecodeUtf16(b.substr(2), true);
  if (starts("\xEF\xBB\xBF")) return SanitizeUtf8(b.substr(3));
  if (IsValidUtf8(b)) return std::string(b);
  // Neither a BOM nor valid UTF-8: an editor saved it in a legacy single-byte
  // encoding. ISO-8859-1 keeps every byte.
  return Latin1ToUtf8(b);
}

}  // namespace

// ---- Loading --------------------------------------------------------------

TIniLoad TIniFile::Load(const std::string& path) {
  Clear();
  // O_NONBLOCK so that a FIFO in the file's place cannot hang the reader.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? TIniLoad::kMissing : TIniLoad::kUnreadable;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return TIniLoad::kUnreadable;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return TIniLoad::kUnreadable;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  LoadFromBytes(bytes);
  return TIniLoad::kLoaded;
}

void TIniFile::LoadFromBytes(std::string_view bytes) {
  Clear();
  // An administrator's UTF-8 file is written back as UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding_ = TEncoding::kUtf8Bom;
  } else if (!bytes.empty() && !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF") &&
             IsValidUtf8(bytes)) {
    encoding_ = TEncoding::kUtf8;
  }
  const std::string text = DecodeFile(bytes);
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') {
      control_chars_ = true;
      break;
    }
  }
  ParseText(text);
}

void TIniFile::ParseText(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;

    const std::string_view body = TrimBlanks(line);
    if (!body.empty() && body.front() == '[') {
      size_t close_at = body.find(']');
      if (close_at == std::string_view::npos) close_at = body.size();
      sections_.push_back(TSection{std::string(TrimBlanks(body.substr(1, close_at - 1))), std::string(line), {}});
      continue;
    }
    TLine out{std::string(line), {}, {}};
    // Keys before the first section belong to no section; they are kept as
    // plain lines, like comments.
    if (!sections_.empty() && !body.empty() && body.front() != ';') {
      const size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        out.key = std::string(TrimBlanks(body.substr(0, eq)));
        out.value = std::string(TrimBlanks(body.substr(eq + 1)));
      }
    }
    (sections_.empty() ? preamble_ : sections_.back().lines).push_back(std::move(out));
  }
}

void TIniFile::Clear() {
  preamble_.clear();
  sections_.clear();
  encoding_ = TEncoding::kUtf16Le;
  control_chars_ = false;
}

// ---- Saving ---------------------------------------------------------------

std::string TIniFile::SaveToBytes() const {
  std::string text;
  auto add = [&text](const std::string& line) {
    text += line;
    text += "\r\n";
  };
  for (const TLine& l : preamble_) add(l.text);
  for (const TSection& s : sections_) {
    add(s.header);
    for (const TLine& l : s.lines) add(l.text);
  }
  if (encoding_ == TEncoding::kUtf8) return text;
  if (encoding_ == TEncoding::kUtf8Bom) return "\xEF\xBB\xBF" + text;
  const std::u16string units = Utf8ToUtf16(text);
  std::string out;
  out.resize(2 + units.size() * 2);
  out[0] = '\xFF';
  out[1] = '\xFE';
  for (size_t i = 0; i < units.size(); ++i) {
    out[2 + 2 * i] = static_cast<char>(units[i] & 0xFF);
    out[3 + 2 * i] = static_cast<char>(units[i] >> 8);
  }
  return out;
}

bool TIniFile::Save(const std::string& path, bool private_file) const {
  std::string target = path;
  struct stat st {};
  bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // Replace the file the link names, not the link.
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      free(real);
    }
    exists = stat(target.c_str(), &st) == 0;
  }

  std::string temp;
  const int fd = CreateTempBeside(target, temp);
  if (fd < 0) return false;
  bool ok = WriteAllFd(fd, SaveToBytes());
  if (ok && (exists || private_file)) {
    // The settings file may hold a secret (the admin key): keep the access
    // an administrator gave it, or narrow it to the owner for a private
    // file. Ownership can only be kept when privileged.
    ok = fchmod(fd, private_file ? 0600 : st.st_mode & 07777) == 0;
    if (ok && exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not privileged: the file becomes ours, with the same mode.
      }
    }
  }
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  SyncDirectoryOf(target);
  return true;
}

// ---- Lookup ---------------------------------------------------------------

const TIniFile::TSection* TIniFile::FindSection(std::string_view name) const {
  for (const TSection& s : sections_) {
    if (SameName(s.name, name)) return &s;
  }
  return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(std::string_view name) {
  return const_cast<TSection*>(std::as_const(*this).FindSection(name));
}

// The first occurrence wins for both sections and keys, as with the Windows
// profile functions.
const TIniFile::TLine* TIniFile::FindKey(std::string_view section, std::string_view key) const {
  const TSection* s = FindSection(section);
  if (s == nullptr || key.empty()) return nullptr;
  for (const TLine& l : s->lines) {
    if (!l.key.empty() && SameName(l.key, key)) return &l;
  }
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) != nullptr;
}

std::vector<std::string> TIniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const TSection& s : sections_) {
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameName(n, s.name);
    if (!seen) names.push_back(s.name);
  }
  return names;
}

std::vector<std::string> TIniFile::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  const TSection* s = FindSection(section);
  if (s == nullptr) return names;
  for (const TLine& l : s->lines) {
    if (l.key.empty()) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameName(n, l.key);
    if (!seen) names.push_back(l.key);
  }
  return names;
}

// ---- Reading values -------------------------------------------------------

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  const TLine* l = FindKey(section, key);
  return l != nullptr ? l->value : std::string(def);
}

bool TIniFile::ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int64_t TIniFile::ReadInt64(std::string_view section, std::string_view key, int64_t def) const {
  const TLine* l = FindKey(section, key);
  int64_t v = 0;
  return (l != nullptr && ParseInt64(l->value, v)) ? v : def;
}

uint32_t TIniFile::ReadUInt32(std::string_view section, std::string_view key, uint32_t def) const {
  const TLine* l = FindKey(section, key);
  int64_t v = 0;
  if (l == nullptr || !ParseInt64(l->value, v)) return def;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<uint32_t>::max()) return def;
  return static_cast<uint32_t>(v);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  return static_cast<int32_t>(ReadUInt32(section, key, static_cast<uint32_t>(def)));
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadUInt32(section, key, def ? 1 : 0) != 0;
}

// ---- Writing values -------------------------------------------------------

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string sec_name = CleanText(section);
  const std::string key_name = CleanText(key);
  // Names that would not read back as this section and key are refused:
  // such a write could only land under another name.
  if (sec_name.find(']') != std::string::npos || key_name.empty() ||
      key_name.find('=') != std::string::npos || key_name.front() == '[' ||
      key_name.front() == ';') {
    return;
  }
  std::string val = CleanText(value);

  TSection* s = FindSection(sec_name);
  if (s == nullptr) {
    // Sections of a file are set apart by a blank line.
    std::vector<TLine>& last = sections_.empty() ? preamble_ : sections_.back().lines;
    const bool has_content = !preamble_.empty() || !sections_.empty();
    if (has_content && (last.empty() || !TrimBlanks(last.back().text).empty())) {
      last.push_back(TLine{});
    }
    sections_.push_back(TSection{sec_name, "[" + sec_name + "]", {}});
    s = &sections_.back();
  }
  for (TLine& l : s->lines) {
    if (!l.key.empty() && SameName(l.key, key_name)) {
      l.text = l.key + "=" + val;
      l.value = std::move(val);
      return;
    }
  }
  // After the last non-blank line, so the blank line before the next
  // section stays where it is.
  size_t at = s->lines.size();
  while (at > 0 && TrimBlanks(s->lines[at - 1].text).empty()) --at;
  std::string text = key_name + "=" + val;
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at),
                  TLine{std::move(text), key_name, std::move(val)});
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteUInt64(std::string_view section, std::string_view key, uint64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  TSection* s = FindSection(section);
  if (s == nullptr) return;
  // Every occurrence, so that a later duplicate does not surface instead.
  std::erase_if(s->lines, [key](const TLine& l) { return !l.key.empty() && SameName(l.key, key); });
}

void TIniFile::EraseSection(std::string_view section) {
  for (auto it = sections_.begin(); it != sections_.end();) {
    it = SameName(it->name, section) ? sections_.erase(it) : it + 1;
  }
}

}  // namespace korvel
