// The send-system-message sub-page: a broadcast to the logged-in users or
// to every account, kept in "sysmsg.txt" beside the program between runs.
#pragma once

#include <QString>
#include <QWidget>

#include "console/u_console_host.h"

class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;

namespace korvel::adm {

// How long the send button stays disabled after a send.
inline constexpr int kSendPauseMs = 2000;

class TframeSendMsg : public QWidget {
  Q_OBJECT

 public:
  TframeSendMsg(TConsoleHost& host, QWidget* parent = nullptr);
  void Texts();
  // Loads the text box from the message file (called when the page opens).
  void Opened();
  // The file the text is kept in; "sysmsg.txt" beside the program.
  void SetMessageFile(const QString& path) { file_ = path; }

 private:
  void UpdateSend();
  void Send();

  TConsoleHost& host_;
  QString file_;
  QPlainTextEdit* text_ = nullptr;
  QRadioButton* online_ = nullptr;
  QRadioButton* all_ = nullptr;
  QCheckBox* centered_ = nullptr;
  QPushButton* send_ = nullptr;
  QTimer* pause_ = nullptr;
};

}  // namespace korvel::adm
