// Texts the account pages share: result texts of user operations and the
// country and language names of the details editors.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <cstdint>

namespace korvel::adm {

inline constexpr int kCountryCount = 246;
inline constexpr int kLanguageCount = 78;

// "done", "bad request", ... for a user operation's result code.
QString UserOperResultText(int code);
// Name of a country code 1..246 or a language code 1..78; empty for 0 and
// for codes outside the range.
QString CountryName(int code);
QString LanguageName(int code);
// (name, code) of every country or language, sorted by name.
QList<QPair<QString, int>> SortedCountries();
QList<QPair<QString, int>> SortedLanguages();

}  // namespace korvel::adm
