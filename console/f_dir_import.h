// The directory import panel of the new-user page: fetches the user accounts
// of an LDAP directory and hands them over as import lines.
#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace korvel::adm {

class TAdsImport;
struct TLdapResult;

class TframeDirImport : public QWidget {
  Q_OBJECT

 public:
  explicit TframeDirImport(QWidget* parent = nullptr);
  // Re-read captions from the language.
  void Texts();

  // Shows the accounts the directory had but the import left out; a
  // message box unless a test put its own function here.
  std::function<void(const QString&)> inform;

 signals:
  // The import lines of the accounts found (replace the import box with them).
  void LinesReady(const QStringList& lines);
  // The administrator closed the panel without importing.
  void Closed();

 private:
  void Get();
  void Finished(const TLdapResult& result);
  void UpdateGet();
  void SetBusy(bool busy);
  void ChooseCaFile();

  TAdsImport* import_ = nullptr;
  QLabel* lbl_caption_ = nullptr;
  QLabel* lbl_url_ = nullptr;
  QLabel* lbl_base_ = nullptr;
  QLabel* lbl_bind_ = nullptr;
  QLabel* lbl_password_ = nullptr;
  QLabel* lbl_ca_ = nullptr;
  QLabel* lbl_hint_ = nullptr;
  QLineEdit* edit_url_ = nullptr;
  QLineEdit* edit_base_ = nullptr;
  QLineEdit* edit_bind_ = nullptr;
  QLineEdit* edit_password_ = nullptr;
  QLineEdit* edit_ca_ = nullptr;
  QToolButton* btn_ca_ = nullptr;
  QCheckBox* chk_verify_ = nullptr;
  QPushButton* btn_get_ = nullptr;
  QPushButton* btn_close_ = nullptr;
  QLabel* lbl_state_ = nullptr;
};

}  // namespace korvel::adm
