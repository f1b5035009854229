/*
 * Turns server answers into output for the admin tool: padded text lines for a person and JSON
 * objects for scripts. Network texts go through SafeText or EscapedText before they are printed,
 * while JSON values get SanitizeUtf8 only, because the JSON writer escapes control characters
 * itself. Times arrive either as Unix seconds or as day counts; day counts pass through
 * DayCountToUnix first, and both then share one UTC strftime helper. Parameters are rendered by
 * looking up their definition by number, with hexadecimal for unknown ones, and user lists are
 * laid out in columns sized by their widest cell.
 */
#include "admin/admin_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/u_day_text.h"
#include "core/u_tarvo_utils.h"

namespace korvel::admin {

namespace {

// Code points, for lining up columns (wide characters count as one).
size_t Width(std::string_view utf8) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point adds
  // one: "é" is C3 A9 and counts 1, not 2.
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Joins only the non-empty parts with single spaces, so {"", "Smith"} gives "Smith" with no
// leading space, and all-empty parts give "".
std::string Joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " ";
    out += p;
  }
  return out;
}

// Zero means "no date" and gives "". So does a time gmtime_r cannot break down, or a result that
// does not fit the 64-byte buffer, because strftime then returns 0. The output is always UTC.
std::string DateTimeText(int64_t unix_seconds, const char* format) {
  if (unix_seconds == 0) return "";
  const time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return "";
  char text[64];
  if (std::strftime(text, sizeof text, format, &parts) == 0) return "";
  return text;
}

}  // namespace

// Sanitizing first makes every multi-byte sequence valid, so the byte scan below can rely on 0xC2
// being a lead byte followed by exactly one continuation byte.
std::string SafeText(std::string_view bytes) {
  const std::string text = SanitizeUtf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL become "?", which keeps escape sequences from reaching the terminal.
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += '?';  // C1 controls, U+0080 to U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Unlike SafeText, this keeps the value on one line and unambiguous: a backslash is doubled, so a
// literal "\n" in the text cannot be mistaken for an escaped line end. Only bytes below 0x20 and
// 0x7F are escaped; multi-byte characters pass through unchanged.
std::string EscapedText(std::string_view bytes) {
  const std::string text = SanitizeUtf8(bytes);
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Other C0 controls and DEL become \x with two uppercase hex digits; for example, byte
        // 0x1B gives "\x1B".
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string UtcDateTimeText(int64_t unix_seconds) {
  const std::string t = DateTimeText(unix_seconds, "%Y-%m-%d %H:%M:%S");
  // The suffix is added only when there is a date, so 0 still gives "".
  return t.empty() ? t : t + " UTC";
}

std::string IsoDateTime(int64_t unix_seconds) { return DateTimeText(unix_seconds, "%Y-%m-%dT%H:%M:%SZ"); }

// Zero and non-finite counts give 0, the same "no date" value that the text helpers print as "".
// Otherwise the count is shifted by kUnixEpochDays and scaled to seconds, with the fraction as the
// time of day: kUnixEpochDays + 1.5 gives 129600, which is 1970-01-02 12:00:00 UTC.
int64_t DayCountToUnix(double days) {
  if (days == 0.0 || !std::isfinite(days)) return 0;
  const double seconds = (days - kUnixEpochDays) * 86400.0;
  // Far outside any calendar worth printing.
  if (seconds > 1e15 || seconds < -1e15) return 0;
  // Rounding to the nearest second absorbs the binary error of the fractional day, which is seldom
  // an exact multiple of 1/86400.
  return static_cast<int64_t>(std::llround(seconds));
}

// ---- Parameters --------------------------------------------------------------------------

std::string ParamName(uint32_t wtld) {
  // Unknown numbers still get a printable, distinct name; for example, 77 becomes "wTLD77".
  const TAdminParamDef* def = FindAdminParam(wtld);
  return def != nullptr ? AdminParamName(*def) : "wTLD" + std::to_string(wtld);
}

// Splits at every CR and at every LF, trims each piece and drops empty ones, so "a\r\n\r\nb "
// yields {"a", "b"} and an empty text yields no lines. Because start may equal size, a last line
// without a line end is kept; start then becomes size + 1, which ends the loop.
std::vector<std::string> BanListLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string ParamLine(const TParamValue& p) {
  const TAdminParamDef* def = FindAdminParam(p.wtld);
  const std::string name = ParamName(p.wtld);
  // With no definition, the kind and so the decoding are unknown, and the raw bytes are shown as
  // hexadecimal.
  if (def == nullptr) return name + "=" + BytesToHex(p.wire);
  switch (def->kind) {
    case TAdminParamKind::kByte:
    case TAdminParamKind::kDWord:
      return name + "=" + AdminParamToText(*def, p.wire);
    case TAdminParamKind::kText:
      // The ban list is normalised before escaping: CR LF pairs, blank lines and surrounding
      // spaces vanish. Entries are rejoined with a single "\n", which EscapedText then shows as
      // the two characters backslash and n.
      if (def->home == TAdminParamHome::kBanList) {
        std::string joined;
        for (const std::string& line : BanListLines(p.wire)) joined += (joined.empty() ? "" : "\n") + line;
        return name + "=" + EscapedText(joined);
      }
      return name + "=" + EscapedText(p.wire);
    case TAdminParamKind::kBytes:
      // Bytes parameters show only their length, which keeps large blobs off the terminal.
      return name + "=(" + std::to_string(p.wire.size()) + " bytes)";
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return name + "=?";
}

// A value of the wrong width for its kind becomes 0 rather than failing the whole object. Keys
// appear in the order received; a repeated number assigns to the same key, which keeps its first
// position and takes the last value.
TJson ParamsJson(const TParamList& params) {
  TJson out = TJson::object();
  for (const TParamValue& p : params) {
    const TAdminParamDef* def = FindAdminParam(p.wtld);
    const std::string name = ParamName(p.wtld);
    if (def == nullptr) {
      out[name] = BytesToHex(p.wire);
      continue;
    }
    switch (def->kind) {
      case TAdminParamKind::kByte:
        out[name] = p.wire.size() == 1 ? static_cast<unsigned char>(p.wire[0]) : 0;
        break;
      case TAdminParamKind::kDWord:
        // DWord values are read big-endian, matching the width check done when the list was
        // parsed.
        out[name] = p.wire.size() == 4 ? LoadU32BE(p.wire.data()) : 0;
        break;
      case TAdminParamKind::kText:
        out[name] = SanitizeUtf8(p.wire);
        break;
      case TAdminParamKind::kBytes:
        out[name] = BytesToHex(p.wire);
        break;
    }
  }
  return out;
}

// ---- Accounts ----------------------------------------------------------------------------

std::string FormatAccount(const TTarvoUser& u) {
  // The line helper always prints. The text and number helpers print only non-empty strings and
  // non-zero numbers, so the account's state lines are always present and the personal details
  // appear only when set.
  std::string out;
  auto line = [&out](const char* label, const std::string& value) { out += std::string(label) + ": " + value + "\n"; };
  auto text = [&](const char* label, const TWideStr& value) {
    if (!value.empty()) line(label, SafeText(value.ToUtf8()));
  };
  auto number = [&](const char* label, uint32_t value) {
    if (value != 0) line(label, std::to_string(value));
  };
  line("Account", SafeText(u.AccountName.ToUtf8()));
  line("Password hash", SafeText(u.PasswordHash.ToUtf8()));
  line("Registered", UtcDateTimeText(DayCountToUnix(u.RegDate)));
  // An unset last login converts to 0 and then to "", which is shown as "never".
  const std::string last_login = UtcDateTimeText(DayCountToUnix(u.LastLoginDate));
  line("Last login", last_login.empty() ? "never" : last_login);
  line("Last IP", SafeText(u.LastIP.ToUtf8()));
  line("Login count", std::to_string(u.LoginCount));
  line("Banned", u.Banned != 0 ? "yes" : "no");
  if (u.BanDate != 0) line("Ban date", UtcDateTimeText(DayCountToUnix(u.BanDate)));
  text("Ban reason", u.BanReason);
  text("Secure e-mail", u.SecureEmail);
  // A status equal to kStatusOffline or to 0 is left out, so this line appears only for another
  // status.
  if (u.Status != kStatusOffline && u.Status != 0) line("Status", std::to_string(u.Status));
  text("Nick", u.Nick);
  text("First name", u.FirstName);
  text("Last name", u.LastName);
  number("Country", u.CountryCode);
  text("Region", u.RegionState);
  text("City", u.City);
  text("ZIP code", u.ZipCode);
  text("Address", u.Address);
  number("Language", u.LangCode);
  number("Second language", u.AddLangCode);
  number("Gender", u.Gender);
  // The birth date is printed by DayText as a plain date, with no time of day and no UTC suffix.
  if (u.BirthDate != 0) line("Birth date", DayText(u.BirthDate));
  text("Homepage", u.Homepage);
  text("About", u.About);
  text("Interests", u.Interests);
  text("E-mail", u.Email);
  text("Second e-mail", u.AddEmail);
  text("Home phone", u.HomePhone);
  text("Work phone", u.WorkPhone);
  text("Cell phone", u.CellPhone);
  text("Fax", u.FaxNumber);
  text("Company", u.Company);
  text("Department", u.Department);
  text("Position", u.Position);
  if (u.HideOnlineInSearch != 0) line("Hidden in search", "yes");
  return out;
}

std::string VersionText(const std::array<uint16_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

// Builds every row, the heading included, as a vector of cells first, because the column widths
// depend on all cells; padding comes only afterwards. Ban columns are added only when records
// holds exactly one record per user, matched by index, so records[i] must belong to users[i].
std::string FormatUsers(const std::vector<TUserListItem>& users, bool with_client,
                        const std::vector<TTarvoUser>* records) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> heading = {"ACCOUNT", "NICK", "NAME", "LAST IP", "LAST LOGIN"};
  if (with_client) heading.push_back("CLIENT");
  // Only a server that is one of several names nodes.
  const bool with_node = std::any_of(users.begin(), users.end(),
                                     [](const TUserListItem& u) { return u.node.has_value(); });
  if (with_node) heading.push_back("NODE");
  const bool bans = records != nullptr && records->size() == users.size();
  if (bans) {
    heading.push_back("BANNED SINCE");
    heading.push_back("REASON");
  }
  rows.push_back(heading);
  for (size_t i = 0; i < users.size(); ++i) {
    const TUserListItem& u = users[i];
    std::vector<std::string> row = {SafeText(u.account), SafeText(u.nick),
                                    SafeText(Joined({u.first_name, u.last_name})), SafeText(u.last_ip),
                                    u.last_login == 0 ? "never" : UtcDateTimeText(u.last_login)};
    if (with_client) {
      row.push_back(SafeText(Joined({u.client_name.value_or(""), u.client_version ? VersionText(*u.client_version)
                                                                                   : std::string()})));
    }
    if (with_node) row.push_back(u.node ? std::to_string(*u.node) : std::string());
    if (bans) {
      const TTarvoUser& r = (*records)[i];
      row.push_back(UtcDateTimeText(DayCountToUnix(r.BanDate)));
      row.push_back(SafeText(r.BanReason.ToUtf8()));
    }
    rows.push_back(std::move(row));
  }
  // Widths are measured in code points on the raw cells, before empty cells are shown as "-".
  std::vector<size_t> widths(heading.size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string cell = row[c].empty() ? "-" : row[c];
      line += cell;
      // Each cell except the last is padded to its column width plus two spaces. Example: width 7
      // and cell "alice" give 7 + 2 - 5 = 4 spaces. The min keeps the subtraction from wrapping
      // when a "-" (width 1) stands in a column whose cells are all empty (width 0); it then gets
      // 2 spaces.
      if (c + 1 < row.size()) line += std::string(widths[c] + 2 - std::min(widths[c], Width(cell)), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Missing dates become JSON null rather than "", so scripts can test for their absence. The ban
// fields appear only when a record is given.
TJson UserJson(const TUserListItem& u, const TTarvoUser* record) {
  TJson j = TJson::object();
  j["account"] = SanitizeUtf8(u.account);
  j["position"] = u.position;
  j["nick"] = SanitizeUtf8(u.nick);
  j["first_name"] = SanitizeUtf8(u.first_name);
  j["last_name"] = SanitizeUtf8(u.last_name);
  j["secure_email"] = SanitizeUtf8(u.secure_email);
  j["last_ip"] = SanitizeUtf8(u.last_ip);
  j["last_login"] = u.last_login == 0 ? TJson(nullptr) : TJson(IsoDateTime(u.last_login));
  j["login_count"] = u.login_count;
  if (u.client_name) j["client_name"] = SanitizeUtf8(*u.client_name);
  if (u.client_version) j["client_version"] = VersionText(*u.client_version);
  if (u.node) j["node"] = *u.node;
  if (record != nullptr) {
    j["banned"] = record->Banned != 0;
    const int64_t since = DayCountToUnix(record->BanDate);
    j["ban_date"] = since == 0 ? TJson(nullptr) : TJson(IsoDateTime(since));
    j["ban_reason"] = SanitizeUtf8(record->BanReason.ToUtf8());
  }
  return j;
}

// ---- Extensions --------------------------------------------------------------------------

namespace {

// Maps the proxy type byte of a transport's settings to a name; any code above 4 shows as
// "unknown".
const char* ProxyTypeText(uint8_t type) {
  switch (type) {
    case 0: return "none";
    case 1: return "HTTP";
    case 2: return "SOCKS 4";
    case 3: return "SOCKS 4A";
    case 4: return "SOCKS 5";
    default: return "unknown";
  }
}

}  // namespace

// When transports is false, each block has only the name, the identifier, "state: connected" and
// any note and texts. Transports add their enable switch, the size of the allow list when it is
// on, the instance count and the proxy. The proxy host and port are printed only for a proxy type
// other than 0.
std::string FormatExtensions(const std::vector<adm::TExtAdminEntry>& list, bool transports) {
  std::string out;
  for (const adm::TExtAdminEntry& e : list) {
    const adm::TExtSettings& st = e.settings;
    // A server that lists plugins by identifier only gives no name.
    out += (e.name.empty() ? std::string("(no name given)") : SafeText(e.name)) + "\n";
    out += "  id: " + BytesToHex(e.uuid) + "\n";
    if (!transports) {
      // A plugin has no switches: listed means connected and at work.
      out += "  state: connected\n";
    } else {
      out += std::string("  state: ") + (st.enabled ? "enabled" : "disabled") + "\n";
      out += "  allow list: " +
             (st.use_allow_list ? "on, " + std::to_string(st.allow_list.size()) + " accounts" : std::string("off")) +
             "\n";
      out += "  instances: " + std::to_string(e.instances) + "\n";
      out += std::string("  proxy: ") + ProxyTypeText(st.proxy_type);
      if (st.proxy_type != 0) out += " " + SafeText(st.proxy_host) + ":" + std::to_string(st.proxy_port);
      out += "\n";
    }
    if (!e.note.empty()) out += "  note: " + SafeText(e.note) + "\n";
    if (!e.text1.empty()) out += "  " + SafeText(e.text1) + "\n";
    if (!e.text2.empty()) out += "  " + SafeText(e.text2) + "\n";
  }
  return out;
}

}  // namespace korvel::admin
