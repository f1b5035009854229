// The new-user sub-page: add one account, or import many from lines of
// "account;password;secure e-mail;..." (typed, loaded from a file or
// fetched from a directory).
#pragma once

#include <QStringList>
#include <QWidget>

#include "console/core/u_import_line.h"
#include "console/f_user_panel.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QGroupBox;

namespace korvel::adm {

class TframeDirImport;

class TframeNewUser : public QWidget {
  Q_OBJECT

 public:
  TframeNewUser(TConsoleHost& host, TSendOper send, QWidget* parent = nullptr);
  void Texts();

  bool ImportRunning() const { return running_; }
  // The reply to one of the import's requests (its own request ids).
  void ImportResult(int code, uint32_t request_id);
  // The connection is gone: the run ends where it is.
  void AbortImport();

 private:
  void UpdateAdd();
  void ImportClicked();
  void StartImport();
  // Sends the add of the next valid line, or ends the run.
  void SendNext();
  void FinishImport();
  void LoadFile();

  TConsoleHost& host_;
  TSendOper send_;
  QGroupBox* add_box_ = nullptr;
  QLabel* account_label_ = nullptr;
  QLabel* password_label_ = nullptr;
  QLabel* email_label_ = nullptr;
  QLineEdit* account_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* generate_ = nullptr;
  QLineEdit* secure_email_ = nullptr;
  QPushButton* add_ = nullptr;
  QGroupBox* import_box_ = nullptr;
  QLabel* import_hint_ = nullptr;
  QPlainTextEdit* import_ = nullptr;
  QPlainTextEdit* results_ = nullptr;
  QPushButton* load_ = nullptr;
  QPushButton* directory_ = nullptr;
  QPushButton* import_button_ = nullptr;
  TframeDirImport* dir_import_ = nullptr;

  // The run: lines of the box, the next one, the line in progress.
  QStringList lines_;
  int next_ = 0;
  TImportLine current_;
  bool running_ = false;
  bool showing_results_ = false;
};

}  // namespace korvel::adm
