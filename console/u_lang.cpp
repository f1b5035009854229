// Language files: "Langs/<name>.tvn" beside the program, UTF-8 "id=text"
// lines. Unknown or malformed lines are skipped so that a hand-edited file
// still loads.
#include "console/u_lang.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include "core/u_program_dir.h"

namespace korvel::adm {

namespace {

// A function-local static, so the table exists on first use and is shared by Tr and LoadLanguage;
// until a language loads it is empty and Tr returns every fallback.
QHash<int, QString>& Texts() {
  static QHash<int, QString> texts;
  return texts;
}

QString LangDir() { return QString::fromStdString(JoinPath(ProgramDir(), "Langs")); }

// Parses a language file; false when it cannot be read.
bool ReadLanguage(const QString& path, QHash<int, QString>& out) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  out.clear();
  // Each '\n' piece is one line; the '\r' chop lets files saved with CRLF endings parse the same.
  for (QByteArray line : bytes.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.startsWith("\xEF\xBB\xBF")) line.remove(0, 3);
    const int eq = line.indexOf('=');
    // No '=' (-1) or an empty id ("=x", 0) skips the line.
    if (eq <= 0) continue;
    bool ok = false;
    const int id = line.left(eq).trimmed().toInt(&ok);
    // "12=Hello" stores "Hello" under 12; a repeated id replaces the earlier text, so the last
    // line wins.
    if (!ok || id < 0 || id > 0xFFFF) continue;
    QString text = QString::fromUtf8(line.mid(eq + 1));
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    // Texts are cut to 2048 characters.
    out.insert(id, text.left(2048));
  }
  return true;
}

QString ResolvePath(const QString& file_name) {
  // A name containing '/' is used as a path as given; any other name is looked up under Langs.
  return file_name.contains('/') ? file_name : LangDir() + '/' + file_name;
}

}  // namespace

QString Tr(int id, const char* fallback) {
  const auto it = Texts().constFind(id);
  // An empty text in the file counts as missing, so the fallback is shown.
  if (it != Texts().constEnd() && !it->isEmpty()) return *it;
  return QString::fromUtf8(fallback);
}

bool LoadLanguage(const QString& file_name) {
  if (file_name.isEmpty()) return false;
  QHash<int, QString> texts;
  if (!ReadLanguage(ResolvePath(file_name), texts)) return false;
  // The table is swapped only after a successful read, so a failed load keeps the current
  // language.
  Texts() = std::move(texts);
  return true;
}

QList<TLangEntry> ListLanguages() {
  QList<TLangEntry> out;
  const QDir dir(LangDir());
  for (const QString& name : dir.entryList({"*.tvn"}, QDir::Files, QDir::Name)) {
    QHash<int, QString> texts;
    if (!ReadLanguage(dir.filePath(name), texts)) continue;
    // With no id 1 text, "de.tvn" is listed as "de"; unreadable files are left out.
    const QString display = texts.value(1);
    out.push_back({name, display.isEmpty() ? QFileInfo(name).completeBaseName() : display});
  }
  return out;
}

}  // namespace korvel::adm
