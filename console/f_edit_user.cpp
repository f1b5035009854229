/*
 * Gives a single row, the account box and a Find button, for looking up an existing user. Find is
 * enabled only while the box holds non-blank text. A click or Enter builds a details request for
 * the trimmed name and passes it to the send function given at construction. The page itself does
 * not handle the reply.
 */
#include "console/f_edit_user.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/u_apply.h"
#include "console/u_lang.h"

namespace korvel::adm {

TframeEditUser::TframeEditUser(TSendOper send, QWidget* parent) : QWidget(parent), send_(std::move(send)) {
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  label_ = new QLabel(this);
  account_ = new QLineEdit(this);
  account_->setObjectName("editFindAccount");
  account_->setProperty(kNoTrackProperty, true);
  find_ = new QPushButton(this);
  find_->setObjectName("btnFind");
  find_->setEnabled(false);
  row->addWidget(label_);
  row->addWidget(account_, 1);
  row->addWidget(find_);
  layout->addLayout(row);
  layout->addStretch();

  connect(account_, &QLineEdit::textChanged, this,
          [this](const QString& text) { find_->setEnabled(!text.trimmed().isEmpty()); });
  // Enter reaches this even while Find is disabled, so the blank check is repeated here.
  const auto find = [this] {
    if (account_->text().trimmed().isEmpty()) return;
    admin::TUserOperRequest r;
    r.op = TAdminOperCode::kDetails;
    r.account = account_->text().trimmed().toStdString();
    send_(r);
  };
  connect(find_, &QPushButton::clicked, this, find);
  connect(account_, &QLineEdit::returnPressed, this, find);
  Texts();
}

void TframeEditUser::Texts() {
  label_->setText(Tr(470, "Account") + ":");
  find_->setText(Tr(471, "Find"));
}

}  // namespace korvel::adm
