/*
 * Turns one import line into a TImportLine that the console sends as two admin requests. The line
 * is trimmed and split on ";", then cut or padded to exactly kImportFieldCount fields. The first
 * three fields fill the account, the password (generated when empty) and the secure e-mail. Each
 * non-empty field from 4 on goes through kDetailFields into an update field, and birth date,
 * gender and country are turned into binary wire values. AddRequest and UpdateRequest then build
 * the add and update requests from the parsed result.
 */
#include "console/core/u_import_line.h"

#include <array>
#include <charconv>

#include "console/core/u_password_gen.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

// What each of the fields 4 to 23 becomes in the update request.
enum class TKind : uint8_t { kText, kBirthDate, kGender, kCountry };
// The wTLD a field is sent under, and how its text is converted.
struct TFieldMap {
  uint32_t wtld;
  TKind kind;
};
// Entry i stands for fields[i + 3] of the line, so the order here must follow the line's field
// order; there are kImportFieldCount - 3 = 20 entries.
constexpr std::array<TFieldMap, kImportFieldCount - 3> kDetailFields{{
    {7, TKind::kText},        // first name
    {8, TKind::kText},        // last name
    {6, TKind::kText},        // nick
    {21, TKind::kText},       // e-mail
    {28, TKind::kText},       // company
    {29, TKind::kText},       // department
    {30, TKind::kText},       // position
    {10, TKind::kText},       // region or state
    {11, TKind::kText},       // city
    {12, TKind::kText},       // zip code
    {13, TKind::kText},       // address
    {18, TKind::kText},       // homepage
    {23, TKind::kText},       // home phone
    {24, TKind::kText},       // work phone
    {25, TKind::kText},       // cell phone
    {26, TKind::kText},       // fax number
    {19, TKind::kText},       // about
    {17, TKind::kBirthDate},  // birth date
    {16, TKind::kGender},     // gender
    {9, TKind::kCountry},     // country code
}};

// Succeeds only when from_chars uses up the whole text: "12a" and "" fail. A leading "-" is
// accepted, so callers must check the range themselves.
bool ParseNumber(std::string_view text, int& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1 to 12. ParseImportBirthDate checks the month before it calls this, so the
// kDays index stays in range.
int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int y, int m, int d) {
  // Counting from March puts the leap day at the end of the year. Tracing 1970-01-01 gives y=1969,
  // era=4, yoe=369, doy=306, doe=135080, so 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Only text that ends with ";" becomes a field: "a;b" yields just ["a"]. The caller appends a
// final ";" so that the last field is kept.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ';') continue;
    fields.push_back(Trim(line.substr(start, i - start)));
    start = i + 1;
  }
  return fields;  // the part after the final ";" is empty by construction
}

}  // namespace

// Returns 0 on any failure, which callers read as "no date". A 29.02.1900 is refused because 1900
// is not a leap year. The day count since 1970 is shifted by kUnixEpochDays.
double ParseImportBirthDate(std::string_view text) {
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return 0;
  int d = 0, m = 0, y = 0;
  if (!ParseNumber(text.substr(0, 2), d) || !ParseNumber(text.substr(3, 2), m) || !ParseNumber(text.substr(6, 4), y)) {
    return 0;
  }
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return 0;
  return kUnixEpochDays + static_cast<double>(DaysFromCivil(y, m, d));
}

// With fewer than two ";" the line stays invalid. That count also ensures the line is not empty
// before back() is called. For "bob;;" the split gives ["bob", ""], which is padded to 23 fields,
// and the password is then generated.
TImportLine ParseImportLine(std::string_view raw) {
  TImportLine out;
  std::string line = Trim(raw);
  size_t separators = 0;
  for (char c : line) separators += c == ';';
  if (separators < 2) return out;
  if (line.back() != ';') line.push_back(';');
  std::vector<std::string> fields = SplitFields(line);
  if (fields.size() > kImportFieldCount) fields.resize(kImportFieldCount);
  fields.resize(kImportFieldCount);
  // Without an account the line is invalid, whatever the other fields hold.
  if (fields[0].empty()) return out;

  out.valid = true;
  out.account = fields[0];
  out.password = fields[1];
  if (out.password.empty()) {
    out.password = GeneratePassword();
    out.password_generated = true;
  }
  // A value that is not an e-mail address is dropped, yet AddRequest still sends the field, empty.
  if (IsValidEmail(fields[2])) out.secure_email = fields[2];

  for (size_t i = 0; i < kDetailFields.size(); ++i) {
    const std::string& text = fields[i + 3];
    // Empty fields are skipped, so the update carries only the values the line gives.
    if (text.empty()) continue;
    const TFieldMap& f = kDetailFields[i];
    int n = 0;
    switch (f.kind) {
      case TKind::kText:
        out.details.push_back({f.wtld, text});
        break;
      // A bad date is left out, while a bad gender or country is sent as 0.
      case TKind::kBirthDate:
        if (const double date = ParseImportBirthDate(text); date != 0) {
          out.details.push_back({f.wtld, QWordToBytes(static_cast<uint64_t>(DateToWire(date)))});
        }
        break;
      case TKind::kGender:
        if (!ParseNumber(text, n) || n < 0 || n > 2) n = 0;
        out.details.push_back({f.wtld, ByteToBytes(static_cast<uint8_t>(n))});
        break;
      case TKind::kCountry:
        if (!ParseNumber(text, n) || n < 0 || n > 246) n = 0;
        out.details.push_back({f.wtld, WordToBytes(static_cast<uint16_t>(n))});
        break;
    }
  }
  return out;
}

// The secure e-mail field is always sent, even when it is empty.
admin::TUserOperRequest TImportLine::AddRequest() const {
  admin::TUserOperRequest r;
  r.op = TAdminOperCode::kAdd;
  r.account = account;
  r.password = password;
  r.fields.push_back({kAdmOperSecureEmailWtld, secure_email});
  return r;
}

// Send this only after the add, and only when NeedsUpdate() is true.
admin::TUserOperRequest TImportLine::UpdateRequest() const {
  admin::TUserOperRequest r;
  r.op = TAdminOperCode::kUpdate;
  r.account = account;
  r.fields = details;
  return r;
}

}  // namespace korvel::adm
