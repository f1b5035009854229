// The user panel of the users page: one account's details with captions,
// and the operations on that account (password, secure e-mail, ban, kick,
// clear contact list, delete, edit one detail, add to candidates).
#pragma once

#include <QWidget>
#include <functional>

#include "console/u_console_host.h"
#include "core/u_base_types.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QGroupBox;

namespace korvel::adm {

using TSendOper = std::function<void(const admin::TUserOperRequest&)>;

class TframeUserPanel : public QWidget {
  Q_OBJECT

 public:
  TframeUserPanel(TConsoleHost& host, TSendOper send, QWidget* parent = nullptr);

  void ShowUser(const TTarvoUser& user);
  // The account shown (empty when the panel is closed).
  const QString& Account() const { return account_; }
  void Texts();

  // One line per details row: caption, tab, value; rows joined by CR LF.
  QString RowText(int row) const;
  QString AllRowsText() const;
  // The update field for a changed value of details row `row`, or false
  // when the value equals the shown one or the row cannot be edited.
  bool ChangedField(int row, const QString& value, admin::TParamValue& out) const;

 private:
  void BuildRows();
  void EditRow(QTreeWidgetItem* item);
  void SendSimple(TAdminOperCode op, std::vector<admin::TParamValue> fields = {},
                  std::optional<std::string> password = std::nullopt);
  void UpdateButtons();
  uint32_t HalfLimit(uint32_t wtld) const;

  TConsoleHost& host_;
  TSendOper send_;
  QString account_;
  TTarvoUser user_;
  QLabel* title_ = nullptr;
  QTreeWidget* details_ = nullptr;
  QPushButton* copy_row_ = nullptr;
  QPushButton* copy_all_ = nullptr;
  QGroupBox* pass_box_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* gen_password_ = nullptr;
  QPushButton* set_password_ = nullptr;
  QGroupBox* email_box_ = nullptr;
  QLineEdit* secure_email_ = nullptr;
  QPushButton* set_email_ = nullptr;
  QGroupBox* ban_box_ = nullptr;
  QLineEdit* ban_reason_ = nullptr;
  QPushButton* ban_ = nullptr;
  QPushButton* unban_ = nullptr;
  QPushButton* kick_ = nullptr;
  QPushButton* clear_cl_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* candidate_ = nullptr;
};

}  // namespace korvel::adm
