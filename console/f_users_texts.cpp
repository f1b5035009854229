/*
 * Builds display texts from the language table. A user operation's result code maps to a fixed
 * text. Country and language codes map to text ids offset from a base, and fall back to the code's
 * digits when the language gives an empty text. The sorted lists pair each code from 1 to the
 * count with its name, ordered for the current locale.
 */
#include "console/f_users_texts.h"

#include <algorithm>

#include "console/u_lang.h"

namespace korvel::adm {

namespace {

constexpr int kCountryTextBase = 4000;
constexpr int kLanguageTextBase = 5000;

QList<QPair<QString, int>> Sorted(int count, QString (*name)(int)) {
  QList<QPair<QString, int>> out;
  for (int code = 1; code <= count; ++code) out.push_back({name(code), code});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return QString::localeAwareCompare(a.first, b.first) < 0;
  });
  return out;
}

}  // namespace

QString UserOperResultText(int code) {
  switch (code) {
    case 0: return Tr(115, "Done");
    case 1: return Tr(116, "Bad request");
    case 2: return Tr(118, "Not found");
    case 3: return Tr(119, "Already exists");
    case 4: return Tr(117, "Too long");
    default: return Tr(120, "Service temporarily unavailable");
  }
}

QString CountryName(int code) {
  if (code < 1 || code > kCountryCount) return {};
  // Code 12 reads text 4012; if that text is empty, the name shown is "12".
  const QString name = Tr(kCountryTextBase + code, "");
  return name.isEmpty() ? QString::number(code) : name;
}

QString LanguageName(int code) {
  if (code < 1 || code > kLanguageCount) return {};
  const QString name = Tr(kLanguageTextBase + code, "");
  return name.isEmpty() ? QString::number(code) : name;
}

QList<QPair<QString, int>> SortedCountries() { return Sorted(kCountryCount, CountryName); }
QList<QPair<QString, int>> SortedLanguages() { return Sorted(kLanguageCount, LanguageName); }

}  // namespace korvel::adm
