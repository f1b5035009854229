// The language of the console's texts. A language file is UTF-8 text in
// "Langs/" beside the program: one "id=text" line per text, "\n" in a text
// for a line break, id 1 the language's display name. The loaded language is
// process-wide, like the window it labels.
#pragma once

#include <QString>
#include <QStringList>

namespace korvel::adm {

// The text of that id in the loaded language; the English fallback given at
// the call site when the file lacks it, so no label is ever empty.
QString Tr(int id, const char* fallback);

// Loads "Langs/<file>" beside the program (or the path given); false when it
// cannot be read.
bool LoadLanguage(const QString& file_name);
// Display names (id 1) and file names of every language file present.
struct TLangEntry {
  QString file_name;
  QString display_name;
};
QList<TLangEntry> ListLanguages();

}  // namespace korvel::adm
