// Language files: the built English file holds every id the console's
// sources ask for, no fragment repeats another's id, and lookups fall back.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "console/u_lang.h"

namespace korvel::adm {
namespace {

// The built English language file in the binary directory; the source directory is scanned for
// fragments and Tr calls.
const QString kEnglish = QStringLiteral(KORVEL_BIN_DIR "/Langs/English.tvn");
const QString kSources = QStringLiteral(KORVEL_CONSOLE_SOURCE_DIR);

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Collects the integer before '=' on each line. Lines without '=', with '=' first, or with a
// non-numeric key are skipped, and duplicates are kept so the caller can spot them.
std::vector<int> IdsOf(const QByteArray& text) {
  std::vector<int> ids;
  for (const QByteArray& line : text.split('\n')) {
    const int eq = line.indexOf('=');
    bool ok = false;
    const int id = eq > 0 ? line.left(eq).trimmed().toInt(&ok) : 0;
    if (ok) ids.push_back(id);
  }
  return ids;
}

TEST(Lang, NoIdIsDefinedTwiceAcrossTheFragments) {
  const QDir langs(kSources + QStringLiteral("/langs"));
  // Only english_ fragments in the langs folder are checked.
  const QStringList parts = langs.entryList({QStringLiteral("english_*.tvn")}, QDir::Files);
  ASSERT_FALSE(parts.isEmpty());
  std::map<int, QString> owner;
  for (const QString& part : parts) {
    const QByteArray text = ReadAll(langs.filePath(part));
    EXPECT_TRUE(text.isEmpty() || text.endsWith('\n')) << part.toStdString() << " must end with a line break";
    for (const int id : IdsOf(text)) {
      // emplace fails on a repeat, and the iterator then points at the fragment that defined the
      // id first.
      const auto [it, fresh] = owner.emplace(id, part);
      EXPECT_TRUE(fresh) << "id " << id << " in " << part.toStdString() << " and " << it->second.toStdString();
    }
  }
}

TEST(Lang, EveryIdTheSourcesUseIsInTheBuiltFile) {
  const QByteArray built = ReadAll(kEnglish);
  // An empty read means the file was not built or not found.
  ASSERT_FALSE(built.isEmpty()) << kEnglish.toStdString();
  const std::vector<int> ids = IdsOf(built);
  const std::set<int> defined(ids.begin(), ids.end());
  // Only calls whose first argument is a literal number are counted, so ids passed through
  // variables are not checked.
  const QRegularExpression call(QStringLiteral("\\bTr\\(\\s*(\\d+)\\s*,"));
  const QDir src(kSources);
  int calls = 0;
  for (const QString& name : src.entryList({QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files)) {
    const QString text = QString::fromUtf8(ReadAll(src.filePath(name)));
    for (auto it = call.globalMatch(text); it.hasNext();) {
      const int id = it.next().captured(1).toInt();
      ++calls;
      EXPECT_TRUE(defined.count(id)) << "Tr(" << id << ") in " << name.toStdString();
    }
  }
  EXPECT_GT(calls, 40);  // the scan found the console's texts at all
}

TEST(Lang, LookupUsesTheFileThenTheFallback) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("Test.tvn"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The file holds a BOM, both CRLF and LF endings, an escaped backslash-n that becomes a line
  // break, a line with no '=' and an empty value that falls back to the given text.
  f.write("\xEF\xBB\xBF" "1=Testish\r\n2=Zwei Wörter\r\n237=line one\\nline two\nbroken line\n9=\n");
  f.close();
  ASSERT_TRUE(LoadLanguage(path));
  EXPECT_EQ(Tr(1, "x"), QStringLiteral("Testish"));
  EXPECT_EQ(Tr(2, "x"), QStringLiteral("Zwei Wörter"));
  EXPECT_EQ(Tr(237, "x"), QStringLiteral("line one\nline two"));
  EXPECT_EQ(Tr(9, "Connect"), QStringLiteral("Connect"));  // empty in the file
  EXPECT_EQ(Tr(4000, "Fallback"), QStringLiteral("Fallback"));
  EXPECT_FALSE(LoadLanguage(dir.filePath(QStringLiteral("Missing.tvn"))));
  EXPECT_EQ(Tr(1, "x"), QStringLiteral("Testish"));  // a failed load keeps the language
  ASSERT_TRUE(LoadLanguage(kEnglish));
  // Loading the built file replaces the test language, and its id 1 reads English.
  EXPECT_EQ(Tr(1, "x"), QStringLiteral("English"));
}

}  // namespace
}  // namespace korvel::adm
