// The users page (accounts): two counters and six actions, each opening a
// sub-page with a link back, and the user panel beside them. It sends the
// account operations and routes their replies.
#pragma once

#include <QWidget>

#include "console/u_console_host.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace korvel::adm {

class TframeUserPanel;
class TframeNewUser;
class TframeEditUser;
class TframeSendMsg;
class TframeReqLists;
class TframeGenCL;

class TframeUsers : public QWidget, public TParamPage {
  Q_OBJECT

 public:
  TframeUsers(TConsoleHost& host, QWidget* parent = nullptr);

  void Fill(const admin::TParamList& received) override;
  void Collect(const admin::TParamList& received, admin::TParamList& out) override;
  int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) override;
  void Texts() override;

  // Sends one account operation (request id = operation code) and remembers
  // its account as the current one.
  void SendOper(const admin::TUserOperRequest& request);
  // The connection is gone: the user panel closes.
  void ConnectionClosed();

  // The general contact list sub-page is open (the window shows its Apply bar then).
  bool GenClOpen() const;

  TframeUserPanel* UserPanel() const { return panel_; }
  TframeNewUser* NewUserPage() const { return new_user_; }
  TframeReqLists* ListsPage() const { return lists_; }
  TframeGenCL* GenClPage() const { return gen_cl_; }
  TframeSendMsg* SendMsgPage() const { return send_msg_; }

 signals:
  // A sub-page was opened or the actions view came back.
  void SubPageChanged();

 private:
  QWidget* Wrap(QWidget* page, QPushButton*& back);
  void ShowSub(int index);
  void OnOperResult(int code, uint32_t request_id, const admin::TUserOperReply& reply);
  void ClosePanel();
  void Drop();
  void ApplyWideView();

  TConsoleHost& host_;
  QString current_account_;
  QStackedWidget* stack_ = nullptr;
  QLabel* online_label_ = nullptr;
  QLabel* registered_label_ = nullptr;
  QLineEdit* online_ = nullptr;
  QLineEdit* registered_ = nullptr;
  QPushButton* act_new_ = nullptr;
  QPushButton* act_edit_ = nullptr;
  QPushButton* act_msg_ = nullptr;
  QPushButton* act_drop_ = nullptr;
  QPushButton* act_lists_ = nullptr;
  QPushButton* act_gen_cl_ = nullptr;
  QPushButton* wide_view_ = nullptr;
  QList<QPushButton*> backs_;
  TframeUserPanel* panel_ = nullptr;
  TframeNewUser* new_user_ = nullptr;
  TframeEditUser* edit_user_ = nullptr;
  TframeSendMsg* send_msg_ = nullptr;
  TframeReqLists* lists_ = nullptr;
  TframeGenCL* gen_cl_ = nullptr;
};

}  // namespace korvel::adm
