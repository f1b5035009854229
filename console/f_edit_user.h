// The edit-existing-user sub-page: finds an account by name and opens the
// user panel with its details.
#pragma once

#include <QWidget>

#include "console/f_user_panel.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvel::adm {

class TframeEditUser : public QWidget {
  Q_OBJECT

 public:
  TframeEditUser(TSendOper send, QWidget* parent = nullptr);
  void Texts();

 private:
  TSendOper send_;
  QLabel* label_ = nullptr;
  QLineEdit* account_ = nullptr;
  QPushButton* find_ = nullptr;
};

}  // namespace korvel::adm
