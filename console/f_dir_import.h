// The directory import panel of the new-user page: fetches the user accounts
// of an LDAP directory and hands them over as import lines.
#pragma once

#include <QStringList>
#include <QWidget>

namespace korvel::adm {

class TframeDirImport : public QWidget {
  Q_OBJECT

 public:
  explicit TframeDirImport(QWidget* parent = nullptr);
  // Re-read captions from the language.
  void Texts();

 signals:
  // The import lines of the accounts found (replace the import box with them).
  void LinesReady(const QStringList& lines);
  // The administrator closed the panel without importing.
  void Closed();
};

}  // namespace korvel::adm
