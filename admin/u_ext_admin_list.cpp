/*
 * Reads the extension manager's admin list into entries and builds the fields of an extension
 * settings update. The list is a 4-byte big-endian count followed, for each entry, by a 16-byte
 * id, a 4-byte big-endian length and that many bytes of typed fields. The allow list travels as
 * one text of CR LF separated names; it is split when read and joined when written.
 */
#include "admin/u_ext_admin_list.h"

#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::adm {

namespace {

constexpr size_t kUuidLen = 16;

// Text fields accept any value. Numbers and flags must have their exact width (4 bytes or 1 byte),
// or the whole entry fails. Unknown types are skipped, and a later field of the same type
// overwrites an earlier one.
bool ReadEntryFields(std::string_view fields, TExtAdminEntry& e) {
  TStldCursor cur(fields);
  TStldItem item;
  while (cur.Next(item)) {
    const std::string_view v = item.value;
    switch (item.type) {
      case 1: e.name = std::string(v); break;
      case 2: e.note = std::string(v); break;
      case 3: e.text1 = std::string(v); break;
      case 4: e.text2 = std::string(v); break;
      case 5:
        if (v.size() != 4) return false;
        e.instances = LoadU32BE(v.data());
        break;
      case 6:
      case 7:
      case 160:
        if (v.size() != 1) return false;
        if (item.type == 6) e.settings.enabled = v[0] != 0;
        if (item.type == 7) e.settings.use_allow_list = v[0] != 0;
        if (item.type == 160) e.settings.proxy_type = static_cast<uint8_t>(v[0]);
        break;
      case 8: e.settings.allow_list = AllowListLines(v); break;
      case 161: e.settings.proxy_host = std::string(v); break;
      case 162:
        if (v.size() != 4) return false;
        e.settings.proxy_port = LoadU32BE(v.data());
        break;
      case 163: e.settings.proxy_user = std::string(v); break;
      case 164: e.settings.proxy_password = std::string(v); break;
      default: break;
    }
  }
  // Returns the cursor's Done rather than true, so the cursor's own verdict on the whole field
  // block decides the result.
  return cur.Done();
}

}  // namespace

std::optional<std::vector<TExtAdminEntry>> ParseExtAdminList(std::string_view bytes) {
  std::vector<TExtAdminEntry> list;
  // An empty answer is an empty list, not a failure. One to three bytes cannot hold the count, so
  // they fail.
  if (bytes.empty()) return list;
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t count = LoadU32BE(bytes.data());
  bytes.remove_prefix(4);
  for (uint32_t i = 0; i < count; ++i) {
    // The id and length must both be present before the length is used, and the fields are read
    // only once the buffer holds all of them. Bytes after the counted entries are ignored.
    if (bytes.size() < kUuidLen + 4) return std::nullopt;
    TExtAdminEntry e;
    e.uuid = std::string(bytes.substr(0, kUuidLen));
    const uint32_t len = LoadU32BE(bytes.data() + kUuidLen);
    bytes.remove_prefix(kUuidLen + 4);
    if (bytes.size() < len) return std::nullopt;
    if (!ReadEntryFields(bytes.substr(0, len), e)) return std::nullopt;
    bytes.remove_prefix(len);
    list.push_back(std::move(e));
  }
  return list;
}

// CR and LF each end a name, so "a\r\nb" yields an empty piece between them. That piece, like any
// blank or all-space line, is dropped, giving {"a", "b"}. When start equals the size the loop runs
// once more, so empty text ends with no names.
std::vector<std::string> AllowListLines(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string name = Trim(text.substr(start, end - start));
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

// Joins the names with CR LF and no trailing separator. AllowListLines splits this back into the
// same names as long as none holds a line break or outer spaces.
std::string AllowListText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) {
    if (!text.empty()) text += "\r\n";
    text += n;
  }
  return text;
}

// The update numbers its first fields its own way: 1 is the id, 2 and 3 the flags, 4 the allow
// list. Fields 160 to 164 keep the list's numbers. Flags go as one byte and the port as four.
std::string ExtUpdateFields(std::string_view uuid, const TExtSettings& s) {
  std::string out;
  AppendWtld(out, 1, uuid);
  AppendWtld(out, 2, ByteToBytes(s.enabled ? 1 : 0));
  AppendWtld(out, 3, ByteToBytes(s.use_allow_list ? 1 : 0));
  AppendWtld(out, 4, AllowListText(s.allow_list));
  AppendWtld(out, 160, ByteToBytes(s.proxy_type));
  AppendWtld(out, 161, s.proxy_host);
  AppendWtld(out, 162, DWordToBytes(s.proxy_port));
  AppendWtld(out, 163, s.proxy_user);
  AppendWtld(out, 164, s.proxy_password);
  return out;
}

}  // namespace korvel::adm
