/*
 * Loads and saves one extension's settings as two files named by the hex form of its identifier:
 * an ini file for the switches and a transport's proxy, and a UTF-16LE file for the allow list.
 * TExtAllowList turns free text into a sorted, case-folded, de-duplicated list of at most
 * kMaxAllowListNames names, and the file-byte helpers convert between that text and the stored
 * bytes. LoadExtConfig fills the list through AllowListFileText and Assign. SaveExtConfig writes
 * it back through Text and AllowListFileBytes.
 */
#include "server/ext/u_ext_config.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/u_file_utils.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"

namespace korvel {

namespace {

constexpr char kExtSection[] = "Extension";
constexpr char kProxySection[] = "Proxy";

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// ---- allow list ---------------------------------------------------------------

void TExtAllowList::Assign(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> keyed;  // (folded, as given)
  size_t pos = 0;
  // The loop runs once more after the last line end, so trailing text with no line end is still
  // read; empty text or a final newline gives one empty name, which is dropped. A CR LF pair
  // yields an empty piece between CR and LF, also dropped.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string name = Trim(SanitizeUtf8(text.substr(pos, end - pos)));
    if (!name.empty()) keyed.emplace_back(LowerCase(name), std::move(name));
    pos = end + 1;
  }
  // A stable sort keeps the first spelling of a name that comes twice.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the stable sort, equal folded keys sit together in input order, so unique keeps the
  // first spelling given.
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  // Truncation comes after sorting, so the names kept are the first 100 in folded order, not the
  // first 100 given.
  if (keyed.size() > kMaxAllowListNames) keyed.resize(kMaxAllowListNames);
  names_.clear();
  for (auto& k : keyed) names_.push_back(std::move(k.second));
}

bool TExtAllowList::Contains(std::string_view account) const {
  const std::string key = LowerCase(account);
  // Each stored name is folded again on every call; the comparison is exact after lower-casing,
  // with no trimming of account.
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& n) { return LowerCase(n) == key; });
}

std::string TExtAllowList::Text() const {
  std::string out;
  for (const std::string& n : names_) {
    out += n;
    out += "\r\n";
  }
  return out;
}

std::string AllowListFileBytes(const TExtAllowList& list) {
  const std::u16string wide = Utf8ToUtf16(list.Text());
  std::string out = "\xFF\xFE";
  out.reserve(2 + wide.size() * 2);
  for (char16_t c : wide) {
    // Each UTF-16 unit is written low byte first, matching the FF FE mark.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::string AllowListFileText(std::string_view bytes) {
  const bool le = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  const bool be = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
  if (!le && !be) {
    // With no UTF-16 mark, a UTF-8 mark is skipped and the rest is taken as UTF-8.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return SanitizeUtf8(bytes);
  }
  std::u16string wide;
  // Starts after the two-byte mark; an odd final byte is ignored. For example, FF FE 41 00 gives
  // lo 0x41 and hi 0, that is "A".
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[le ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(bytes[le ? i + 1 : i]);
    wide.push_back(static_cast<char16_t>(lo | hi << 8));
  }
  return Utf16ToUtf8(wide);
}

// ---- files ----------------------------------------------------------------------

std::string ExtUuidHex(std::string_view uuid) { return BytesToHex(uuid); }

bool LoadExtConfig(const std::string& dir, std::string_view uuid, bool transport, TExtConfig& cfg) {
  const std::string base = dir + ExtUuidHex(uuid);
  TIniFile ini;
  // An unreadable file returns before anything is assigned, leaving cfg untouched; a missing file
  // falls through to the defaults below.
  if (ini.Load(base + ".ini") == TIniLoad::kUnreadable) return false;
  cfg.Enabled = ini.ReadBool(kExtSection, "Enabled", true);
  cfg.UseAllowList = ini.ReadBool(kExtSection, "UseAllowList", false);
  if (transport) {
    TExtProxyInfo& p = cfg.Proxy;
    p.ProxyType = static_cast<uint8_t>(ini.ReadInteger(kProxySection, "ProxyType", 0));
    p.ProxyHost = ini.ReadString(kProxySection, "ProxyHost", "");
    p.ProxyPort = ini.ReadInteger(kProxySection, "ProxyPort", 0);
    p.ProxyUser = ini.ReadString(kProxySection, "ProxyUser", "");
    std::string pass;
    // A password that is not valid Base64 becomes empty.
    p.ProxyPass = Base64Decode(ini.ReadString(kProxySection, "ProxyPass", ""), pass) ? SanitizeUtf8(pass) : "";
  }
  // Cleared first so that a missing or unreadable .als leaves an empty list rather than the
  // previous one.
  cfg.AllowList.Clear();
  std::string bytes;
  if (FileExists(base + ".als") && ReadWholeFile(base + ".als", bytes)) {
    cfg.AllowList.Assign(AllowListFileText(bytes));
  }
  return true;
}

bool SaveExtConfig(const std::string& dir, std::string_view uuid, bool transport, const TExtConfig& cfg) {
  const std::string base = dir + ExtUuidHex(uuid);
  TIniFile ini;
  // Keys this server does not know stay; an unreadable file is replaced.
  ini.Load(base + ".ini");
  ini.WriteBool(kExtSection, "Enabled", cfg.Enabled);
  ini.WriteBool(kExtSection, "UseAllowList", cfg.UseAllowList);
  if (transport) {
    const TExtProxyInfo& p = cfg.Proxy;
    ini.WriteInteger(kProxySection, "ProxyType", p.ProxyType);
    ini.WriteString(kProxySection, "ProxyHost", p.ProxyHost);
    ini.WriteInteger(kProxySection, "ProxyPort", p.ProxyPort);
    ini.WriteString(kProxySection, "ProxyUser", p.ProxyUser);
    ini.WriteString(kProxySection, "ProxyPass", Base64Encode(p.ProxyPass));
  }
  // The proxy password is in the file: readable by the server's user only.
  bool ok = ini.Save(base + ".ini", true);
  // The old allow-list file is removed before the new one is written.
  unlink((base + ".als").c_str());
  // The write comes before && ok so that it runs even when the ini save failed; the answer is
  // false if either write failed.
  ok = WriteFileAtomically(base + ".als", AllowListFileBytes(cfg.AllowList)) && ok;
  return ok;
}

}  // namespace korvel
