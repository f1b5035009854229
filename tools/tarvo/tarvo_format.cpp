/*
 * Turns client data into terminal text and parses command-line values into requests. Text from
 * contacts or the server goes through SafeText before it is printed, which replaces control
 * characters. FormatEvent routes each incoming packet by type and subtype to a parser and then to
 * a formatter for that kind. A packet that fails to parse gives a "malformed" line, and one with
 * no formatter gives a hex summary. One table of detail specs drives both FormatDetails and
 * SetDetailOption; it ties each label and option name to a field number and a record member.
 */
#include "tools/tarvo/tarvo_format.h"

#include <cstdio>
#include <ctime>
#include <set>

#include "core/u_day_text.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel::tarvo {

namespace {

// Pairs a normalised spelling with its status code. ParseStatus compares its stripped, lower-cased
// input against name, so several spellings can share one code.
struct TStatusName {
  const char* name;
  uint32_t status;
};
// Normalised spellings (lower case, no "-", "_" or spaces).
constexpr TStatusName kStatusNames[] = {
    {"online", kStatusOnline},
    {"invisible", kStatusInvisible},
    {"invisibleall", kStatusInvisibleForAll},
    {"invisibleforall", kStatusInvisibleForAll},
    {"ffc", kStatusFfc},
    {"freeforchat", kStatusFfc},
    {"home", kStatusAtHome},
    {"athome", kStatusAtHome},
    {"work", kStatusAtWork},
    {"atwork", kStatusAtWork},
    {"lunch", kStatusLunch},
    {"away", kStatusAway},
    {"na", kStatusNa},
    {"n/a", kStatusNa},
    {"notavailable", kStatusNa},
    {"occupied", kStatusOccupied},
    {"busy", kStatusOccupied},
    {"dnd", kStatusDnd},
    {"donotdisturb", kStatusDnd},
};

std::string Quoted(std::string_view text) { return "\"" + SafeText(text) + "\""; }

// Zero means no time is known and gives an empty string, which Joined then drops from a note list.
std::string SentAt(int64_t unix_seconds) {
  return unix_seconds == 0 ? std::string() : "sent " + client::LocalDateTimeText(unix_seconds);
}

// Skips empty parts, so notes that came out empty leave no stray separators; for example {"a", "",
// "b"} gives "a, b".
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Word used by FormatItemChange; any type not listed prints as "item".
std::string ItemTypeText(uint16_t type) {
  switch (type) {
    case kItemGroup:
      return "group";
    case kItemContact:
      return "contact";
    case kItemTransport:
      return "transport";
    case kItemNote:
      return "note";
    default:
      return "item";
  }
}

// Builds one line for a contact-list item. A contact line is its account, then its display name,
// then a parenthesised list of notes. A null statuses adds no status note, and so does an account
// missing from the map.
std::string ItemLine(const client::TClItem& item, const std::map<std::string, uint32_t>* statuses) {
  switch (item.type) {
    case kItemGroup:
      return SafeText(item.Text(kPropGroupName)) + "/";
    case kItemContact: {
      const std::string account = item.Text(kPropAccount);
      std::string line = SafeText(account);
      const std::string shown = item.Text(kPropContactName);
      // The display name is added only when it adds something, so an account that is its own name
      // is not printed twice.
      if (!shown.empty() && shown != account) line += " " + Quoted(shown);
      std::vector<std::string> notes;
      if (item.Has(kPropNotAuthorised)) notes.push_back("waiting for authorisation");
      if (item.Privacy() != 0) notes.push_back(PrivacyText(item.Privacy()));
      if (item.Has(kPropGeneral)) notes.push_back("from the general list");
      if (item.TransportId() != 0) notes.push_back("via transport #" + std::to_string(item.TransportId()));
      if (statuses != nullptr) {
        // The lookup uses the lower-cased account, so the map's keys must be lower case or they
        // will never match.
        const auto it = statuses->find(LowerCase(account));
        if (it != statuses->end()) notes.push_back(it->second == kStatusOffline ? "offline" : StatusText(it->second));
      }
      const std::string extra = Joined(notes);
      return extra.empty() ? line : line + " (" + extra + ")";
    }
    case kItemTransport:
      return "transport " + SafeText(item.Text(kPropTransportAccount)) + " " +
             Quoted(item.Text(kPropTransportName)) + " #" + std::to_string(item.id);
    case kItemNote:
      return "note " + Quoted(item.Text(kPropNoteName));
    default:
      return "item #" + std::to_string(item.id) + " of type " + std::to_string(item.type);
  }
}

// Shows the total size and the hex of at most the first 32 bytes; a 40-byte payload gives "[40
// bytes: ...hex of 32 bytes......]".
std::string HexPreview(std::string_view bytes) {
  constexpr size_t kShown = 32;
  std::string hex = BytesToHex(bytes.substr(0, kShown));
  if (bytes.size() > kShown) hex += "...";
  return "[" + std::to_string(bytes.size()) + " bytes: " + hex + "]";
}

// A decimal number from min to max.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t min, uint32_t max) {
  // Ten digits at most keep the value below 10^10, so stoull can neither overflow nor meet a
  // non-digit and throw. The range is checked on the 64-bit value before it is narrowed.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const uint64_t v = std::stoull(std::string(text));
  if (v < min || v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

using F = TAccountField;

// One detail of the details form: how it is labelled, the set-details
// option that changes it (nullptr: none), and where the record keeps it.
// Exactly one of the members is set; the order is the form's.
struct TDetailSpec {
  const char* label;
  const char* option;
  F field;
  // Which of the four member pointers is non-null decides how FormatDetails shows the value and
  // how SetDetailOption parses it.
  TWideStr TTarvoUser::*text = nullptr;
  uint16_t TTarvoUser::*word = nullptr;
  uint8_t TTarvoUser::*byte = nullptr;
  double TTarvoUser::*date = nullptr;
};
// Each of these builders fills exactly one member pointer, which keeps the one-member rule of
// TDetailSpec.
constexpr TDetailSpec Text(const char* label, const char* option, F field, TWideStr TTarvoUser::*m) {
  return {label, option, field, m, nullptr, nullptr, nullptr};
}
constexpr TDetailSpec Word(const char* label, const char* option, F field, uint16_t TTarvoUser::*m) {
  return {label, option, field, nullptr, m, nullptr, nullptr};
}
constexpr TDetailSpec Byte(const char* label, const char* option, F field, uint8_t TTarvoUser::*m) {
  return {label, option, field, nullptr, nullptr, m, nullptr};
}
constexpr TDetailSpec Date(const char* label, const char* option, F field, double TTarvoUser::*m) {
  return {label, option, field, nullptr, nullptr, nullptr, m};
}

using U = TTarvoUser;
// The secure e-mail and the hiding flag come only with the own details;
// tarvo shows them but does not change them.
const TDetailSpec kDetails[] = {
    Text("Account", nullptr, F::kAccountName, &U::AccountName),
    Text("Secure e-mail", nullptr, F::kSecureEmail, &U::SecureEmail),
    Byte("Hidden in search", nullptr, F::kHideOnlineInSearch, &U::HideOnlineInSearch),
    Text("Nick", "nick", F::kNick, &U::Nick),
    Text("First name", "first-name", F::kFirstName, &U::FirstName),
    Text("Last name", "last-name", F::kLastName, &U::LastName),
    Word("Country", "country", F::kCountryCode, &U::CountryCode),
    Text("Region", "region", F::kRegionState, &U::RegionState),
    Text("City", "city", F::kCity, &U::City),
    Text("ZIP code", "zip", F::kZipCode, &U::ZipCode),
    Text("Address", "address", F::kAddress, &U::Address),
    Word("Language", "language", F::kLangCode, &U::LangCode),
    Word("Second language", "language2", F::kAddLangCode, &U::AddLangCode),
    Byte("Gender", "gender", F::kGender, &U::Gender),
    Date("Birth date", "birth-date", F::kBirthDate, &U::BirthDate),
    Text("Homepage", "homepage", F::kHomepage, &U::Homepage),
    Text("About", "about", F::kAbout, &U::About),
    Text("Interests", "interests", F::kInterests, &U::Interests),
    Text("E-mail", "email", F::kEmail, &U::Email),
    Text("Second e-mail", "email2", F::kAddEmail, &U::AddEmail),
    Text("Home phone", "home-phone", F::kHomePhone, &U::HomePhone),
    Text("Work phone", "work-phone", F::kWorkPhone, &U::WorkPhone),
    Text("Cell phone", "cell-phone", F::kCellPhone, &U::CellPhone),
    Text("Fax", "fax", F::kFaxNumber, &U::FaxNumber),
    Text("Company", "company", F::kCompany, &U::Company),
    Text("Department", "department", F::kDepartment, &U::Department),
    Text("Position", "position", F::kPosition, &U::Position),
};

// Matches the option name exactly, by a linear scan. Specs with a null option can never be found,
// so IsDetailOption and SetDetailOption reject their fields.
const TDetailSpec* FindDetailOption(std::string_view name) {
  for (const TDetailSpec& d : kDetails) {
    if (d.option != nullptr && name == d.option) return &d;
  }
  return nullptr;
}

// Names that IsSearchOption accepts. Each one has a branch in SetSearchOption; a name added here
// without a branch there gets the "unknown search option" error.
constexpr const char* kSearchOptions[] = {"email", "nick",    "first-name", "last-name", "country",   "city", "language",
                                          "gender", "min-age", "max-age",    "zodiac",    "interests", "online"};

}  // namespace

// Runs SanitizeUtf8 first and then works byte by byte. Tabs are kept, other C0 controls and DEL
// become '?', and each newline is followed by indent. The indent keeps multi-line values lined up
// under their label; FormatDetails passes two spaces.
std::string SafeText(std::string_view bytes, std::string_view indent) {
  const std::string text = SanitizeUtf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += '\n';
      out += indent;
    } else if (c == '\t') {
      out += c;
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += '?';  // U+0080..U+009F: C1 controls, some terminals act on them
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Drops '-', '_' and spaces and lower-cases ASCII letters, so "Invisible-For-All" becomes
// "invisibleforall" and maps to kStatusInvisibleForAll. Input that matches no name is read as a
// decimal number or as 0x-prefixed hex.
std::optional<uint32_t> ParseStatus(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c == '-' || c == '_' || c == ' ') continue;
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (const TStatusName& s : kStatusNames) {
    if (key == s.name) return s.status;
  }
  // Input made only of separators leaves an empty key, which is rejected here.
  if (key.empty()) return std::nullopt;
  // At least one character must follow "0x". A bare "0x" is treated as decimal and fails at the
  // 'x'.
  const bool hex = key.size() > 2 && key[0] == '0' && key[1] == 'x';
  const std::string digits = hex ? key.substr(2) : key;
  // Eight hex digits or ten decimal digits keep v far below 2^64 while it builds up. Ten decimal
  // digits can still pass 32 bits, for example "4294967296", and the check below catches that.
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Must be kept in step with kStatusNames by hand. Each name listed here parses, because
// ParseStatus drops the dashes; "invisible-all" becomes "invisibleall".
std::string StatusNamesHelp() {
  return "online, invisible, invisible-all, ffc, home, work, lunch, away, na, occupied, dnd";
}

// Zero gives an empty string, which Joined leaves out. Values above 4 print as a bare number.
std::string PrivacyText(uint8_t privacy) {
  switch (privacy) {
    case 0:
      return "";
    case 1:
      return "on your visible list";
    case 2:
      return "on your invisible list";
    case 3:
      return "ignored";
    case 4:
      return "ignored, outside the list";
    default:
      return "privacy " + std::to_string(privacy);
  }
}

// Prints groups depth first, indenting two spaces per level. The groups set holds every group id,
// so a parent that is not a group counts as missing.
std::string FormatContactList(const std::vector<client::TClItem>& items,
                              const std::map<std::string, uint32_t>* statuses) {
  if (items.empty()) return "(the contact list is empty)\n";
  std::set<uint32_t> groups;
  for (const client::TClItem& item : items) {
    if (item.type == kItemGroup) groups.insert(item.id);
  }
  std::string out;
  std::set<uint32_t> shown;  // a broken parent chain must not print forever
  // Depth-first from the top level; an item whose parent is missing counts
  // as top level so that nothing the server sent is hidden.
  auto print = [&](auto&& self, uint32_t parent, int depth) -> void {
    for (const client::TClItem& item : items) {
      // An item is top level when its parent is 0 or is not a group id in this list.
      const bool top = item.parent == 0 || groups.count(item.parent) == 0;
      // Depth 0 takes only top-level items, and deeper levels take only the children of parent.
      if ((depth == 0) != top || (depth > 0 && item.parent != parent)) continue;
      // An id is printed once, even when two items share it or a parent chain loops.
      if (!shown.insert(item.id).second) continue;
      out += std::string(2 * static_cast<size_t>(depth), ' ') + ItemLine(item, statuses) + "\n";
      // The cap stops recursion at depth 32. For example, group 1 with parent 2 and group 2 with
      // parent 1 are never top level and never reached, so the loop below prints them flat at
      // column 0. Items below the cap are printed there too.
      if (item.type == kItemGroup && depth < 32) self(self, item.id, depth + 1);
    }
  };
  print(print, 0, 0);
  for (const client::TClItem& item : items) {  // groups that hold each other
    if (shown.insert(item.id).second) out += ItemLine(item, statuses) + "\n";
  }
  return out;
}

// Builds a header line with parenthesised notes, then the body. Encrypted data is never shown.
// Text-type messages and any valid UTF-8 go through SafeText; other payloads get a hex preview.
std::string FormatMessage(const client::TMessage& m) {
  std::string line =
      m.system ? "system message" : std::string(m.stored ? "offline " : "") + "message from " + SafeText(m.sender);
  std::vector<std::string> notes;
  if (m.system) notes.push_back("class " + std::to_string(m.system_class));
  if (m.type != client::kTextMessageType) notes.push_back("type " + std::to_string(m.type));
  if (m.multiple) notes.push_back("sent to several");
  // A stored message with no send time gives an empty note, which Joined drops.
  if (m.stored) notes.push_back(SentAt(m.stored_at));
  const std::string extra = Joined(notes);
  if (!extra.empty()) line += " (" + extra + ")";
  line += ": ";
  if (m.encrypted) {
    line += "[encrypted; tarvo cannot show it]";
  } else if (m.type == client::kTextMessageType || IsValidUtf8(m.data)) {
    line += SafeText(m.data);
  } else {
    line += HexPreview(m.data);
  }
  return line;
}

// Only typing started and typing stopped are given words; every other type and value is printed as
// its numbers.
std::string FormatNotification(const client::TNotification& n) {
  if (n.type == client::kTypingNotification && n.value == client::kTypingStarted) {
    return SafeText(n.sender) + " is typing...";
  }
  if (n.type == client::kTypingNotification && n.value == client::kTypingStopped) {
    return SafeText(n.sender) + " stopped typing";
  }
  // Other types and values mean something only to the clients that use them.
  return "notification from " + SafeText(n.sender) + ": type " + std::to_string(n.type) + ", value " +
         std::to_string(n.value);
}

std::string FormatPresence(const client::TPresence& p) {
  std::string line = SafeText(p.account) + " is " + StatusText(p.status);
  if (!p.status_name.empty()) line += ": " + SafeText(p.status_name);
  // The hash is what avatar-get takes to fetch the picture.
  if (!p.avatar_hash.empty()) line += " [avatar " + BytesToHex(p.avatar_hash) + "]";
  return line;
}

// A request line tells the user which grant and deny commands answer it. A reply code other than
// granted or denied is printed as a number.
std::string FormatAuth(const client::TAuthMessage& a) {
  const std::string who = SafeText(a.sender);
  std::string line;
  switch (a.kind) {
    case client::TAuthMessage::TKind::kRequest:
      line = who + " asks for your authorisation";
      if (!a.reason.empty()) line += ": " + Quoted(a.reason);
      line += " (answer with: grant " + who + " / deny " + who + ")";
      break;
    case client::TAuthMessage::TKind::kReply:
      line = who + (a.reply_code == client::kAuthGranted ? " granted your authorisation request"
                    : a.reply_code == client::kAuthDenied
                        ? " denied your authorisation request"
                        : " answered your authorisation request with code " + std::to_string(a.reply_code));
      break;
    case client::TAuthMessage::TKind::kRevoke:
      line = who + " revoked your authorisation";
      if (!a.reason.empty()) line += ": " + Quoted(a.reason);
      break;
  }
  if (a.stored) line += " [" + SentAt(a.stored_at) + "]";
  return line;
}

std::string FormatItemChange(const client::TItemChange& c) {
  static constexpr const char* kOps[] = {"changed", "added", "deleted", "updated"};
  // An operation past the end of kOps falls back to "changed"; for example operation 7 prints
  // "changed".
  const char* op = c.operation < std::size(kOps) ? kOps[c.operation] : kOps[0];
  std::string name = c.item.Name();
  // An item with an empty name is shown by its id instead, as "#" and the number.
  return std::string("contact list: ") + op + " " + ItemTypeText(c.item.type) + " " +
         (name.empty() ? "#" + std::to_string(c.item.id) : SafeText(name));
}

// An empty result means the packet has nothing to show, such as own-info and batch markers. A
// known packet that fails to parse gives "malformed packet" with type and subtype in decimal.
// Unknown packets fall through to the hex summary at the end.
std::string FormatEvent(const client::TBex& bex) {
  auto malformed = [&] { return "malformed packet " + std::to_string(bex.type) + "/" + std::to_string(bex.subtype); };
  switch (bex.type) {
    case kBexMessages:
      switch (bex.subtype) {
        case kMsgDeliver: {
          auto m = client::ParseMessage(bex.data);
          return m ? FormatMessage(*m) : malformed();
        }
        case kMsgAck: {
          auto a = client::ParseAck(bex.data);
          return a ? SafeText(a->account) + " acknowledged message " + std::to_string(a->id) : malformed();
        }
        case kMsgNotification: {
          auto n = client::ParseNotification(bex.data);
          return n ? FormatNotification(*n) : malformed();
        }
        case kMsgKeyRequest:
        // Both key packets carry only a sender to show, so they share one parser and differ only
        // in the verb.
        case kMsgKeyReply: {
          auto who = client::ParseKeySender(bex.data);
          if (!who) return malformed();
          return SafeText(*who) +
                 (bex.subtype == kMsgKeyRequest ? " asks for an encryption key" : " sent an encryption key") +
                 " (tarvo does not encrypt)";
        }
        default:
          break;
      }
      break;
    case kBexPresence:
      switch (bex.subtype) {
        case kPresContactOnline: {
          auto p = client::ParseContactOnline(bex.data);
          return p ? FormatPresence(*p) : malformed();
        }
        case kPresContactOffline: {
          auto who = client::ParseContactOffline(bex.data);
          return who ? SafeText(*who) + " is offline" : malformed();
        }
        case kPresOwnInfo:
          return "";
        case kPresMailNotice:
          return "mail notice from a transport";
        case kPresTextNotice:
          return "text notice from a transport";
        default:
          break;
      }
      break;
    case kBexContactList:
      switch (bex.subtype) {
        case kClAuthRequest:
        case kClAuthReply:
        case kClAuthRevoke: {
          auto a = client::ParseAuthMessage(bex.subtype, bex.data);
          return a ? FormatAuth(*a) : malformed();
        }
        case kClItemChanged: {
          auto c = client::ParseItemChanged(bex.data);
          return c ? FormatItemChange(*c) : malformed();
        }
        case kClBatchBegin:
        case kClBatchEnd:
          return "";
        default:
          break;
      }
      break;
    default:
      break;
  }
  char text[96];
  // snprintf truncates to the 96-byte buffer rather than writing past it.
  std::snprintf(text, sizeof text, "packet 0x%04X/0x%04X (%zu bytes)", bex.type, bex.subtype, bex.data.size());
  return text;
}

// ---- Details and search ------------------------------------------------------

std::string FormatDetails(const TTarvoUser& user) {
  // Shows a text field when it is non-empty, a word or byte when it is nonzero, and a date
  // whenever DayText returns text. Fields with no value print no line. Text values keep a
  // two-space indent after each newline.
  std::string out;
  for (const TDetailSpec& d : kDetails) {
    std::string value;
    if (d.text != nullptr) value = SafeText((user.*d.text).ToUtf8(), "  ");
    if (d.word != nullptr && user.*d.word != 0) value = std::to_string(user.*d.word);
    if (d.byte != nullptr && user.*d.byte != 0) value = std::to_string(user.*d.byte);
    if (d.date != nullptr) value = DayText(user.*d.date);
    // Any nonzero hiding flag is printed as "yes" rather than as its number.
    if (d.field == F::kHideOnlineInSearch && !value.empty()) value = "yes";
    if (!value.empty()) out += std::string(d.label) + ": " + value + "\n";
  }
  return out;
}

bool IsDetailOption(std::string_view name) { return FindDetailOption(name) != nullptr; }

// Returns an error message, or nullopt on success. The value goes into upd.Values, and the field's
// number becomes a bit in Present, so that number must stay below 64. TextLen records the UTF-8
// byte length for text fields and 0 for others.
std::optional<std::string> SetDetailOption(std::string_view name, std::string_view value, TDetailsUpdate& upd) {
  const TDetailSpec* d = FindDetailOption(name);
  if (d == nullptr) return "unknown detail --" + std::string(name);
  const std::string bad = "--" + std::string(name) + " ";
  TTarvoUser& u = upd.Values;
  uint32_t text_len = 0;
  if (d->text != nullptr) {
    if (!IsValidUtf8(value)) return bad + "is not UTF-8 text";
    u.*d->text = TWideStr::FromUtf8(value);
    // This is the byte length of the UTF-8 input, not the wide length; "Zoë" gives 4.
    text_len = static_cast<uint32_t>(value.size());
  } else if (d->word != nullptr || d->byte != nullptr) {
    const uint32_t max = d->word != nullptr ? 0xFFFF : 0xFF;
    const auto n = ParseNumber(value, 0, max);
    if (!n) return bad + "needs a number from 0 to " + std::to_string(max);
    if (d->word != nullptr) u.*d->word = static_cast<uint16_t>(*n);
    if (d->byte != nullptr) u.*d->byte = static_cast<uint8_t>(*n);
  } else {
    // An empty value clears the date and is stored as 0.0.
    const auto date = value.empty() ? std::optional<double>(0.0) : ParseDayText(value);
    if (!date) return bad + "needs a date YYYY-MM-DD (or \"\" for none)";
    u.*d->date = *date;
  }
  const auto i = static_cast<unsigned>(d->field);
  upd.Present |= uint64_t{1} << i;
  upd.TextLen[i] = text_len;
  return std::nullopt;
}

bool IsSearchOption(std::string_view name) {
  for (const char* o : kSearchOptions) {
    if (name == o) return true;
  }
  return false;
}

// Text options need a non-empty UTF-8 value. "online" ignores its value. Numeric options start at
// 1, unlike SetDetailOption, which accepts 0. Country and language go up to 65535, zodiac up to
// 12, and the rest up to 255.
std::optional<std::string> SetSearchOption(std::string_view name, std::string_view value, TSearchRequest& req) {
  const std::string bad = "--" + std::string(name) + " ";
  auto number = [&](uint32_t max) -> std::optional<uint32_t> { return ParseNumber(value, 1, max); };
  auto range = [&](uint32_t max) { return bad + "needs a number from 1 to " + std::to_string(max); };
  struct TText {
    const char* name;
    TWideStr TSearchRequest::*member;
  };
  static constexpr TText kTexts[] = {
      {"email", &TSearchRequest::Email},         {"nick", &TSearchRequest::Nick},
      {"first-name", &TSearchRequest::FirstName}, {"last-name", &TSearchRequest::LastName},
      {"city", &TSearchRequest::City},           {"interests", &TSearchRequest::Interests},
  };
  for (const TText& t : kTexts) {
    if (name != t.name) continue;
    if (value.empty() || !IsValidUtf8(value)) return bad + "needs a UTF-8 text";
    req.*t.member = TWideStr::FromUtf8(value);
    return std::nullopt;
  }
  if (name == "online") {
    req.OnlineOnly = 1;
    return std::nullopt;
  }
  if (name == "country" || name == "language") {
    const auto n = number(0xFFFF);
    if (!n) return range(0xFFFF);
    (name == "country" ? req.Country : req.Language) = static_cast<uint16_t>(*n);
    return std::nullopt;
  }
  // An unknown name also reaches this point. It gets the unknown-option message only if its value
  // parses as a number; otherwise it gets a range error.
  const uint32_t max = name == "zodiac" ? 12 : 0xFF;
  const auto n = number(max);
  if (!n) return range(max);
  // The narrowing cast cannot lose bits, because max here is at most 255.
  const auto v = static_cast<uint8_t>(*n);
  if (name == "gender") {
    req.Gender = v;
  } else if (name == "min-age") {
    req.MinAge = v;
  } else if (name == "max-age") {
    req.MaxAge = v;
  } else if (name == "zodiac") {
    req.Zodiac = v;
  } else {
    return "unknown search option --" + std::string(name);
  }
  return std::nullopt;
}

// Prints the account, the nick in quotes, and " - " with the first and last names, which are
// joined by a space only when both are present. Notes follow for a nonzero age, a nonzero gender
// and online.
std::string FormatSearchHit(const client::TSearchHit& hit) {
  std::string line = SafeText(hit.account);
  if (!hit.nick.empty()) line += " " + Quoted(hit.nick);
  std::string names = SafeText(hit.first_name);
  if (!hit.last_name.empty()) names += (names.empty() ? "" : " ") + SafeText(hit.last_name);
  if (!names.empty()) line += " - " + names;
  std::vector<std::string> notes;
  if (hit.age != 0) notes.push_back("age " + std::to_string(hit.age));
  if (hit.gender != 0) notes.push_back("gender " + std::to_string(hit.gender));
  if (hit.online) notes.push_back("online");
  const std::string extra = Joined(notes);
  return extra.empty() ? line : line + " (" + extra + ")";
}

// Local time of the current moment, in brackets with a trailing space, ready to go in front of a
// printed line.
std::string Timestamp() { return "[" + LocalTimeText(static_cast<int64_t>(std::time(nullptr))) + "] "; }

}  // namespace korvel::tarvo
