/*
 * Builds the users-lists page. Each of the three buttons starts a list request under a fresh
 * request id, and OnItem takes the rows from the host client's UsersListItem signal one at a time,
 * drops those of any other id and fills the tree. An answer ends either with more rows left, which
 * enables Get next to ask again from the last position under the same id, or with none. The row
 * menu and a double-click send account operations through send_, copy rows in RowText form or add
 * accounts to the host's candidates. RemoveAccount lets the owner drop a deleted account's row.
 */
#include "console/f_req_lists.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/core/u_bufaccs.h"
#include "console/u_apply.h"
#include "console/u_flow_layout.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"

namespace korvel::adm {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QString ClientText(const admin::TUserListItem& item) {
  if (!item.client_name) return {};
  QString text = Q(*item.client_name);
  if (item.client_version) {
    const auto& v = *item.client_version;
    if (v[0] || v[1] || v[2] || v[3]) {
      text += QString(" (%1.%2.%3.%4)").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
    }
  }
  return text;
}

}  // namespace

TframeReqLists::TframeReqLists(TConsoleHost& host, TSendOper send, QWidget* parent)
    : QWidget(parent), host_(host), send_(std::move(send)) {
  auto* layout = new QVBoxLayout(this);
  // The buttons wrap on a narrow page rather than cutting their captions.
  auto* buttons = new TFlowLayout;
  connected_ = new QPushButton(this);
  connected_->setObjectName("btnListConnected");
  all_ = new QPushButton(this);
  all_->setObjectName("btnListAll");
  last_ = new QPushButton(this);
  last_->setObjectName("btnListLast");
  next_ = new QPushButton(this);
  next_->setObjectName("btnGetNext");
  next_->setEnabled(false);
  count_ = new QLabel(this);
  count_->setObjectName("lblRowCount");
  buttons->addWidget(connected_);
  buttons->addWidget(all_);
  buttons->addWidget(last_);
  buttons->addWidget(next_);
  buttons->addWidget(count_);
  layout->addLayout(buttons);

  list_ = new QTreeWidget(this);
  list_->setObjectName("listUsers");
  // Apply ignores the list, as it does the other query widgets.
  list_->setProperty(kNoTrackProperty, true);
  list_->setColumnCount(kColumnCount);
  list_->setRootIsDecorated(false);
  list_->setSortingEnabled(true);
  list_->sortByColumn(-1, Qt::AscendingOrder);  // arrival order until a header is clicked
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(list_, 1);

  connect(connected_, &QPushButton::clicked, this, [this] { RequestList(TAdminListKind::kLoggedIn); });
  connect(all_, &QPushButton::clicked, this, [this] { RequestList(TAdminListKind::kRegistered); });
  connect(last_, &QPushButton::clicked, this, [this] { RequestList(TAdminListKind::kLastRegistered); });
  connect(next_, &QPushButton::clicked, this, [this] { GetNext(); });
  connect(list_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) { ShowMenu(pos); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item) { SendFor(TAdminOperCode::kDetails, item->text(kAccount)); });
  // Every list item the client receives reaches OnItem, which does the filtering by id.
  connect(&host_.Client(), &TTarvoClient::UsersListItem, this,
          [this](uint32_t id, const admin::TUserListItem& item) { OnItem(id, item); });
  Texts();
  ShowCount();
}

void TframeReqLists::Texts() {
  connected_->setText(Tr(490, "Logged-in users"));
  all_->setText(Tr(491, "All users"));
  last_->setText(Tr(492, "Last registered"));
  next_->setText(Tr(493, "Get next"));
  list_->setHeaderLabels({Tr(494, "Account"), Tr(495, "Secure e-mail"), Tr(496, "Last address"),
                          Tr(497, "Logins"), Tr(498, "Nick"), Tr(499, "First name"), Tr(500, "Last name"),
                          Tr(501, "Last online"), Tr(502, "Client")});
  ShowCount();
}

void TframeReqLists::ShowCount() { count_->setText(Tr(503, "Rows") + ": " + QString::number(list_->topLevelItemCount())); }

void TframeReqLists::RequestList(TAdminListKind kind) {
  // The old rows go at once; any rows of the previous request that still arrive are dropped by
  // OnItem, since request_id_ changes here.
  list_->clear();
  next_->setEnabled(false);
  kind_ = kind;
  request_id_ = ++request_counter_;
  // When the counter reaches kImportUpdateRequestId, both restart at 1. So a list id never equals
  // that import id, and it is never 0, which keeps 0 meaning no list.
  if (request_id_ >= kImportUpdateRequestId) request_id_ = request_counter_ = 1;
  page_items_ = 0;
  last_position_ = 0;
  ShowCount();
  // Position 0 asks for the first page.
  host_.Client().RequestUsersList(kind, 0, request_id_);
}

void TframeReqLists::GetNext() {
  // 0 means no list was requested, or a bad answer stopped the list.
  if (request_id_ == 0) return;
  next_->setEnabled(false);
  page_items_ = 0;
  // It uses the same id as the first page, so OnItem keeps appending to the rows already shown.
  host_.Client().RequestUsersList(kind_, last_position_, request_id_);
}

void TframeReqLists::OnItem(uint32_t request_id, const admin::TUserListItem& item) {
  if (request_id == 0 || request_id != request_id_) return;  // a list asked for earlier
  // A value of more above 1 is treated as a bad answer. The list stops and the id goes back to 0,
  // so later items and Get next are ignored; rows already shown stay.
  if (item.more > 1) {
    host_.ShowResult(Tr(116, "Bad request"));
    request_id_ = 0;
    next_->setEnabled(false);
    return;
  }
  ++page_items_;
  // Every item, with or without an account, counts toward the page and moves the position Get next
  // starts from.
  last_position_ = item.position;
  if (item.has_account) {
    auto* row = new QTreeWidgetItem;
    row->setText(kAccount, Q(item.account));
    row->setText(kSecureEmail, Q(item.secure_email));
    row->setText(kLastIp, Q(item.last_ip));
    // The count is stored as a number rather than text, so sorting by this column is numeric.
    row->setData(kLoginCount, Qt::DisplayRole, QVariant::fromValue<qulonglong>(item.login_count));
    row->setText(kNick, Q(item.nick));
    row->setText(kFirstName, Q(item.first_name));
    row->setText(kLastName, Q(item.last_name));
    // A value of 0 means no login, and the cell stays empty.
    if (item.last_login != 0) {
      row->setText(kLastOnline, QDateTime::fromSecsSinceEpoch(item.last_login).toString("yyyy-MM-dd HH:mm:ss"));
    }
    row->setText(kClient, ClientText(item));
    list_->addTopLevelItem(row);
  }
  // Get next is offered only when the server says more rows follow and this answer filled a whole
  // page; with more == 1 after fewer than kUsersListPage items, it stays off.
  next_->setEnabled(item.more == 1 && page_items_ == kUsersListPage);
  ShowCount();
}

QString TframeReqLists::RowText(const QTreeWidgetItem* item) const {
  return QStringList{item->text(kAccount), item->text(kSecureEmail), item->text(kLastIp), item->text(kLoginCount),
                     item->text(kLastOnline), item->text(kClient)}
      .join(';');
}

void TframeReqLists::RemoveAccount(const QString& account) {
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    // Matching ignores case, and only the first matching row is removed.
    if (list_->topLevelItem(i)->text(kAccount).compare(account, Qt::CaseInsensitive) != 0) continue;
    delete list_->takeTopLevelItem(i);
    // The row that moved into the deleted one's place is selected, or else the new last row. With
    // 5 rows, deleting index 4 selects min(4, 3) = 3; an emptied list selects nothing.
    const int next = std::min(i, list_->topLevelItemCount() - 1);
    if (next >= 0) list_->setCurrentItem(list_->topLevelItem(next));
    break;
  }
  ShowCount();
}

void TframeReqLists::SendFor(TAdminOperCode op, const QString& account) {
  admin::TUserOperRequest r;
  r.op = op;
  r.account = account.toStdString();
  send_(r);
}

void TframeReqLists::AddCandidate(const QTreeWidgetItem* item) {
  const std::string account = item->text(kAccount).toStdString();
  host_.Candidates().Add(account, TBufAccs::DisplayName(account, item->text(kNick).toStdString(),
                                                        item->text(kFirstName).toStdString(),
                                                        item->text(kLastName).toStdString()));
}

void TframeReqLists::ShowMenu(const QPoint& pos) {
  // A right-click on empty space opens no menu.
  QTreeWidgetItem* item = list_->itemAt(pos);
  if (item == nullptr) return;
  list_->setCurrentItem(item);
  const QString account = item->text(kAccount);
  QMenu menu(this);
  menu.addAction(Tr(504, "Details"), this, [this, account] { SendFor(TAdminOperCode::kDetails, account); });
  menu.addAction(Tr(452, "Delete"), this, [this, account] {
    // Delete asks first; if the user declines, nothing is sent.
    if (host_.Confirm(Tr(54, "Delete account") + ": " + account + ". " +
                      Tr(157, "All data of the account will be lost") + ". " + Tr(125, "Continue?"))) {
      SendFor(TAdminOperCode::kDelete, account);
    }
  });
  menu.addSeparator();
  menu.addAction(Tr(440, "Copy row"), this, [this, item] { QApplication::clipboard()->setText(RowText(item)); });
  menu.addAction(Tr(441, "Copy all"), this, [this] {
    QStringList rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) rows << RowText(list_->topLevelItem(i));
    // Rows are joined with CRLF.
    QApplication::clipboard()->setText(rows.join("\r\n"));
  });
  menu.addSeparator();
  menu.addAction(Tr(442, "Add to candidates"), this, [this, item] { AddCandidate(item); });
  menu.addAction(Tr(505, "Add all to candidates"), this, [this] {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) AddCandidate(list_->topLevelItem(i));
  });
  // exec blocks until the menu closes, so any chosen action runs while menu and item are still in
  // scope.
  menu.exec(list_->viewport()->mapToGlobal(pos));
}

}  // namespace korvel::adm
