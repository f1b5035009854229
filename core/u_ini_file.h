// The INI settings files of every program: sections in brackets, key=value
// lines, kept whole in memory so that a rewrite preserves the order, the
// spelling, comments and keys this program does not know.
//
// Files are stored as UTF-16LE with a byte-order mark and CR LF line ends.
// Reading also accepts UTF-16BE with a BOM and UTF-8 with or without one, so
// a file a person edited by hand still loads. Section and key names compare
// ASCII case-insensitively; values are trimmed of surrounding blanks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class TIniLoad {
  kLoaded,      // the file was read
  kMissing,     // no such file: the content is empty, every read gives its default
  kUnreadable,  // the file exists but cannot be read: the content is empty and
                // callers keep their previous state (and must not save over it)
};

class TIniFile {
 public:
  // Replaces the content with the file's. On kMissing and kUnreadable the
  // content is empty.
  TIniLoad Load(const std::string& path);
  // Replaces the content by parsing bytes in any accepted encoding.
  void LoadFromBytes(std::string_view bytes);

  // The whole file, every line ended by CR LF: UTF-8 (with its BOM if it
  // had one) when the content was read from UTF-8, otherwise BOM FF FE and
  // UTF-16LE, the form of new files.
  std::string SaveToBytes() const;
  // The content read had control characters other than tabs and line ends:
  // it is no text file.
  bool HasControlCharacters() const { return control_chars_; }
  // Writes a temporary file in the same directory, syncs it and renames it
  // over path, so a crash leaves either the old or the new file. An existing
  // file's permissions are kept and a symbolic link is written through.
  // A private file (one that holds a secret) is made readable by its owner
  // only, also when it existed with wider rights.
  bool Save(const std::string& path, bool private_file = false) const;

  void Clear();

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // Decimal with an optional sign, or hexadecimal after "0x". A value outside
  // the 32-bit range [-2^31, 2^32-1] or not a number gives def; within it the
  // low 32 bits are taken, so "-1" and "4294967295" are the same value.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  uint32_t ReadUInt32(std::string_view section, std::string_view key, uint32_t def) const;
  // The same syntax over the 64-bit range.
  int64_t ReadInt64(std::string_view section, std::string_view key, int64_t def) const;
  // Any integer but 0 is true; a value that is not a number gives def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Writing adds a missing section at the end and a missing key after the
  // last line of its section. Line breaks in names and values become spaces
  // (a value must never start a line of its own); invalid UTF-8 becomes
  // U+FFFD. A name that could not read back as itself (an empty key, one
  // with '=' or starting with '[' or ';', a section with ']') is ignored.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteUInt64(std::string_view section, std::string_view key, uint64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // 1 or 0

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> SectionNames() const;
  std::vector<std::string> KeyNames(std::string_view section) const;
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

  // Parses an integer as ReadInt64 does; false when text is not one.
  static bool ParseInt64(std::string_view text, int64_t& out);

 private:
  struct TLine {
    std::string text;   // the line as read or as last written (UTF-8)
    std::string key;    // empty unless this is a key=value line
    std::string value;  // trimmed
  };
  struct TSection {
    std::string name;
    std::string header;  // the "[name]" line as read
    std::vector<TLine> lines;
  };

  void ParseText(std::string_view utf8);
  const TSection* FindSection(std::string_view name) const;
  TSection* FindSection(std::string_view name);
  const TLine* FindKey(std::string_view section, std::string_view key) const;

  enum class TEncoding : uint8_t { kUtf16Le, kUtf8, kUtf8Bom };
  TEncoding encoding_ = TEncoding::kUtf16Le;
  bool control_chars_ = false;
  std::vector<TLine> preamble_;  // lines before the first section, kept as they are
  std::vector<TSection> sections_;
};

}  // namespace korvel
