// The users-lists sub-page: logged-in users, all accounts and the last
// registered, 100 rows per answer with "Get next", and a row menu for the
// account operations.
#pragma once

#include <QWidget>

#include "console/f_user_panel.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace korvel::adm {

class TframeReqLists : public QWidget {
  Q_OBJECT

 public:
  enum TColumn { kAccount, kSecureEmail, kLastIp, kLoginCount, kNick, kFirstName, kLastName, kLastOnline, kClient,
                 kColumnCount };

  TframeReqLists(TConsoleHost& host, TSendOper send, QWidget* parent = nullptr);
  void Texts();

  // A new list of that kind from position 0 under a new request id.
  void RequestList(TAdminListKind kind);
  void GetNext();
  // The account was deleted: its row goes and the next row is selected.
  void RemoveAccount(const QString& account);
  // "account;secure e-mail;last address;login count;last online;client".
  QString RowText(const QTreeWidgetItem* item) const;
  QTreeWidget* List() const { return list_; }

 private:
  void OnItem(uint32_t request_id, const admin::TUserListItem& item);
  void ShowCount();
  void ShowMenu(const QPoint& pos);
  void SendFor(TAdminOperCode op, const QString& account);
  void AddCandidate(const QTreeWidgetItem* item);

  TConsoleHost& host_;
  TSendOper send_;
  QPushButton* connected_ = nullptr;
  QPushButton* all_ = nullptr;
  QPushButton* last_ = nullptr;
  QPushButton* next_ = nullptr;
  QLabel* count_ = nullptr;
  QTreeWidget* list_ = nullptr;

  TAdminListKind kind_ = TAdminListKind::kLoggedIn;
  uint32_t request_counter_ = 0;
  uint32_t request_id_ = 0;  // 0: no list in progress
  uint32_t page_items_ = 0;
  uint32_t last_position_ = 0;
};

}  // namespace korvel::adm
