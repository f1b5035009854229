/*
 * Edits the server's general contact list, a tree of groups and contacts, plus two switches stored
 * as single-byte parameters. Fill loads the list into received_ and a working copy edited_. Every
 * successful add, rename, move, delete or clear changes only edited_, then Changed rebuilds the
 * tree and both group combos from it and tells the host. Tree drags do not move widget rows but
 * become Move calls on the list. Collect sends the list only when the digests of the two copies
 * differ. TakeResults makes received_ equal edited_ once the server accepts the list.
 */
#include "console/f_gen_cl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>
#include <map>

#include "console/core/u_bufaccs.h"
#include "console/u_apply.h"
#include "console/u_flow_layout.h"
#include "console/u_lang.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

constexpr uint32_t kGenClParam = kAdmParamGeneralCl;
constexpr uint32_t kClearUsersClParam = 56;
constexpr uint32_t kDisallowUpdParam = 57;
// Column 0 carries an item's id under this role and column 1 its type, under the same role.
constexpr int kIdRole = Qt::UserRole;

// A null item reads as id 0, the same value used for "top level" as a parent.
uint32_t ItemId(const QTreeWidgetItem* item) { return item ? item->data(0, kIdRole).toUInt() : 0; }

// A missing or empty parameter reads as off; otherwise its first byte decides.
bool ByteParam(const admin::TParamList& params, uint32_t wtld) {
  const admin::TParamValue* p = admin::FindParam(params, wtld);
  return p != nullptr && !p->wire.empty() && p->wire[0] != 0;
}

// A tree whose drops move items in the list instead of the widget's rows.
class TGenClTree : public QTreeWidget {
 public:
  TGenClTree(std::function<void(uint32_t, uint32_t)> move, QWidget* parent)
      : QTreeWidget(parent), move_(std::move(move)) {
    setDragDropMode(QAbstractItemView::InternalMove);
  }

 protected:
  // Ignoring the drop action while accepting the event keeps Qt from moving rows itself. The move
  // is made on the list instead, and the tree is then redrawn from it.
  void dropEvent(QDropEvent* event) override {
    const QTreeWidgetItem* dragged = currentItem();
    const QTreeWidgetItem* target = itemAt(event->position().toPoint());
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    if (dragged == nullptr || dragged == target) return;
    uint32_t parent = 0;
    if (target != nullptr) {
      // Dropping on a group nests the item in that group, dropping on a contact puts it in that
      // contact's group, and dropping on empty space (no target) makes it top level with parent 0.
      parent = target->data(1, kIdRole).toUInt() == kGenClGroup ? ItemId(target) : ItemId(target->parent());
    }
    const uint32_t id = ItemId(dragged);
    // The tree is rebuilt after the drop has finished with its items.
    QTimer::singleShot(0, this, [this, id, parent] { move_(id, parent); });
  }

 private:
  std::function<void(uint32_t, uint32_t)> move_;
};

}  // namespace

TframeGenCL::TframeGenCL(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {
  // The editing panel stands beside the tree when both fit and below it on
  // a narrow page.
  auto* layout = new TFlowLayout(this);
  layout->SetPanels(true);
  auto* left = new QVBoxLayout;
  tree_ = Untracked(new TGenClTree([this](uint32_t id, uint32_t p) { MoveItem(id, p); }, this), "treeGenCL");
  tree_->setHeaderHidden(true);
  digest_ = new QLineEdit(this);
  digest_->setObjectName("editGenClDigest");
  // Always hidden. Rebuild keeps the hex digest of the edited list in it.
  digest_->hide();
  clear_users_cl_ = new QCheckBox(this);
  clear_users_cl_->setObjectName("chkClearUsersCl");
  disallow_upd_ = new QCheckBox(this);
  disallow_upd_->setObjectName("chkDisallowUpdGenCL");
  left->addWidget(tree_, 1);
  left->addWidget(clear_users_cl_);
  left->addWidget(disallow_upd_);
  layout->AddLayout(left);

  auto* right = new QVBoxLayout;
  group_box_ = new QGroupBox(this);
  auto* g = new QGridLayout(group_box_);
  group_name_label_ = new QLabel(group_box_);
  group_parent_label_ = new QLabel(group_box_);
  group_name_ = Untracked(new QLineEdit(group_box_), "editGroupName");
  group_parent_ = Untracked(new QComboBox(group_box_), "comboGroupParent");
  add_group_ = Untracked(new QPushButton(group_box_), "btnAddGroup");
  g->addWidget(group_name_label_, 0, 0);
  g->addWidget(group_name_, 0, 1);
  g->addWidget(group_parent_label_, 1, 0);
  g->addWidget(group_parent_, 1, 1);
  g->addWidget(add_group_, 2, 1, Qt::AlignRight);
  right->addWidget(group_box_);

  contact_box_ = new QGroupBox(this);
  auto* c = new QGridLayout(contact_box_);
  account_label_ = new QLabel(contact_box_);
  contact_name_label_ = new QLabel(contact_box_);
  contact_group_label_ = new QLabel(contact_box_);
  account_ = Untracked(new QLineEdit(contact_box_), "editContactAccount");
  contact_name_ = Untracked(new QLineEdit(contact_box_), "editContactName");
  contact_group_ = Untracked(new QComboBox(contact_box_), "comboContactGroup");
  add_contact_ = Untracked(new QPushButton(contact_box_), "btnAddContact");
  c->addWidget(account_label_, 0, 0);
  c->addWidget(account_, 0, 1);
  c->addWidget(contact_name_label_, 1, 0);
  c->addWidget(contact_name_, 1, 1);
  c->addWidget(contact_group_label_, 2, 0);
  c->addWidget(contact_group_, 2, 1);
  c->addWidget(add_contact_, 3, 1, Qt::AlignRight);
  right->addWidget(contact_box_);

  add_candidates_ = Untracked(new QPushButton(this), "btnAddCandidates");
  edit_ = Untracked(new QPushButton(this), "btnEditItem");
  delete_ = Untracked(new QPushButton(this), "btnDeleteChecked");
  clear_ = Untracked(new QPushButton(this), "btnClearList");
  for (QPushButton* b : {add_candidates_, edit_, delete_, clear_}) right->addWidget(b);
  right->addStretch();
  layout->AddLayout(right);

  connect(add_group_, &QPushButton::clicked, this, [this] { AddGroup(); });
  connect(add_contact_, &QPushButton::clicked, this, [this] { AddContact(); });
  connect(add_candidates_, &QPushButton::clicked, this, [this] { AddCandidates(); });
  connect(edit_, &QPushButton::clicked, this, [this] { EditSelected(); });
  connect(delete_, &QPushButton::clicked, this, [this] { DeleteChecked(); });
  connect(clear_, &QPushButton::clicked, this, [this] { ClearList(); });
  // The switches notify the host directly; they do not touch the tree, so no rebuild is needed.
  connect(clear_users_cl_, &QCheckBox::toggled, this, [this] { host_.ControlsChanged(); });
  connect(disallow_upd_, &QCheckBox::toggled, this, [this] { host_.ControlsChanged(); });
  // Selecting an item shows it in the fields, ready for editing.
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // Items that are not in the edited list, such as a null current item, leave the fields as they
    // were.
    const TGenClItem* it = edited_.Find(ItemId(item));
    if (it == nullptr) return;
    if (it->type == kGenClGroup) {
      group_name_->setText(QString::fromStdString(it->Name()));
      // An unknown parent gives findData -1, which clamps to row 0, the top-level entry.
      group_parent_->setCurrentIndex(std::max(0, group_parent_->findData(it->parent)));
    } else if (it->type == kGenClContact) {
      account_->setText(QString::fromStdString(it->Account()));
      contact_name_->setText(QString::fromStdString(it->Name()));
      contact_group_->setCurrentIndex(std::max(0, contact_group_->findData(it->parent)));
    }
  });
  Texts();
  Rebuild();
}

void TframeGenCL::Texts() {
  group_box_->setTitle(Tr(510, "Group"));
  group_name_label_->setText(Tr(511, "Name") + ":");
  group_parent_label_->setText(Tr(512, "Parent group") + ":");
  add_group_->setText(Tr(513, "Add group"));
  contact_box_->setTitle(Tr(514, "Contact"));
  account_label_->setText(Tr(515, "Account") + ":");
  contact_name_label_->setText(Tr(511, "Name") + ":");
  contact_group_label_->setText(Tr(510, "Group") + ":");
  add_contact_->setText(Tr(516, "Add contact"));
  add_candidates_->setText(Tr(517, "Add all candidates"));
  edit_->setText(Tr(518, "Change selected"));
  delete_->setText(Tr(519, "Delete checked"));
  clear_->setText(Tr(520, "Clear the list"));
  clear_users_cl_->setText(Tr(521, "Replace the users' own contacts when the general list changes"));
  disallow_upd_->setText(Tr(522, "Users may not change general contacts"));
  // Rebuilds so the combos' "(top level)" row takes the new language.
  Rebuild();
}

// Redraws everything from edited_. The first pass makes one item per entry, keyed by id; the
// second attaches each item. The combos keep their chosen group, and the hidden digest is
// refreshed.
void TframeGenCL::Rebuild() {
  tree_->clear();
  std::map<uint32_t, QTreeWidgetItem*> shown;
  for (const TGenClItem& it : edited_.Items()) {
    auto* item = new QTreeWidgetItem;
    const QString name = QString::fromStdString(it.Name());
    item->setText(0, it.type == kGenClContact ? name + " (" + QString::fromStdString(it.Account()) + ")" : name);
    item->setData(0, kIdRole, it.id);
    item->setData(1, kIdRole, it.type);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    shown[it.id] = item;
  }
  for (const TGenClItem& it : edited_.Items()) {
    // A parent that is missing, no group, or part of a loop: top level.
    bool nested = false;
    uint32_t up = it.parent;
    // Walks up the parent chain. nested ends true only if the walk reaches 0 through groups alone.
    // For contact C in group G1 inside top-level G2: G1 leads to G2, G2 leads to 0, so C goes
    // under G1. A chain that hits a contact, a missing id or C itself breaks off as top level. A
    // loop not through C runs out of steps, capped at one more than the list size.
    for (size_t steps = 0; up != 0 && steps <= edited_.Items().size(); ++steps) {
      const TGenClItem* p = edited_.Find(up);
      if (p == nullptr || p->type != kGenClGroup || p->id == it.id) break;
      up = p->parent;
      nested = up == 0;
    }
    if (nested) {
      // The parent's item exists, since the walk found that id in the list.
      shown[it.parent]->addChild(shown[it.id]);
    } else {
      tree_->addTopLevelItem(shown[it.id]);
    }
  }
  tree_->expandAll();

  for (QComboBox* box : {group_parent_, contact_group_}) {
    const uint32_t keep = ComboGroup(box);
    box->clear();
    box->addItem(Tr(523, "(top level)"), 0u);
    for (const TGenClItem& it : edited_.Items()) {
      if (it.type == kGenClGroup) box->addItem(QString::fromStdString(it.Name()), it.id);
    }
    // A kept group that is gone gives -1 from findData, which falls back to the top-level row.
    box->setCurrentIndex(std::max(0, box->findData(keep)));
  }
  digest_->setText(QString::fromStdString(BytesToHex(edited_.Digest())));
}

// With no current row, the result is 0, top level.
uint32_t TframeGenCL::ComboGroup(const QComboBox* box) const {
  return box->currentIndex() < 0 ? 0 : box->currentData().toUInt();
}

void TframeGenCL::Changed() {
  Rebuild();
  host_.ControlsChanged();
}

// Returns true only for kOk. Any code other than kExists or kBlank gets the general "cannot go
// there" message.
bool TframeGenCL::Report(TGenClResult result) {
  switch (result) {
    case TGenClResult::kOk:
      return true;
    case TGenClResult::kExists:
      host_.ShowMessage(Tr(191, "Already exists"));
      break;
    case TGenClResult::kBlank:
      host_.ShowMessage(Tr(524, "Enter a name"));
      break;
    default:
      host_.ShowMessage(Tr(525, "This item cannot go there"));
      break;
  }
  return false;
}

void TframeGenCL::AddGroup() {
  if (Report(edited_.AddGroup(group_name_->text().toStdString(), ComboGroup(group_parent_)))) {
    group_name_->clear();
    Changed();
  }
}

void TframeGenCL::AddContact() {
  if (Report(edited_.AddContact(account_->text().toStdString(), contact_name_->text().toStdString(),
                                ComboGroup(contact_group_)))) {
    account_->clear();
    contact_name_->clear();
    Changed();
  }
}

// Each add result is ignored, so accounts already in the list are skipped without a message.
// Changed runs even when nothing was added.
void TframeGenCL::AddCandidates() {
  const uint32_t group = ComboGroup(contact_group_);
  for (const TBufAcc& acc : host_.Candidates().Entries()) {
    edited_.AddContact(acc.account, acc.display_name, group);  // listed ones stay as they are
  }
  Changed();
}

// For a group or contact, rename first, then move to the combo's group. A refused rename stops
// before the move. If the move is refused, the new name stays in edited_ but Changed is not
// called.
void TframeGenCL::EditSelected() {
  const TGenClItem* it = edited_.Find(ItemId(tree_->currentItem()));
  if (it == nullptr) return;
  const uint32_t id = it->id;
  if (it->type == kGenClGroup) {
    if (!Report(edited_.RenameGroup(id, group_name_->text().toStdString()))) return;
    if (!Report(edited_.Move(id, ComboGroup(group_parent_)))) return;
  } else if (it->type == kGenClContact) {
    if (!Report(edited_.RenameContact(id, contact_name_->text().toStdString()))) return;
    if (!Report(edited_.Move(id, ComboGroup(contact_group_)))) return;
  }
  Changed();
}

void TframeGenCL::MoveItem(uint32_t id, uint32_t parent) {
  if (Report(edited_.Move(id, parent))) Changed();
}

void TframeGenCL::DeleteChecked() {
  std::vector<uint32_t> ids;
  // The checked filter visits every level of the tree, so checked items inside groups are
  // included.
  for (QTreeWidgetItemIterator it(tree_, QTreeWidgetItemIterator::Checked); *it; ++it) ids.push_back(ItemId(*it));
  if (ids.empty()) return;
  if (!host_.Confirm(Tr(526, "Delete the checked items?") + "\n" + Tr(125, "Continue?"))) return;
  edited_.Delete(ids);
  Changed();
}

void TframeGenCL::ClearList() {
  // An empty list returns before any confirmation is asked.
  if (edited_.Empty()) return;
  if (!host_.Confirm(Tr(527, "Clear the general contact list?") + "\n" + Tr(125, "Continue?"))) return;
  edited_.Clear();
  Changed();
}

void TframeGenCL::Fill(const admin::TParamList& received) {
  const admin::TParamValue* list = admin::FindParam(received, kGenClParam);
  // A missing parameter loads from an empty view.
  received_.Load(list ? std::string_view(list->wire) : std::string_view());
  edited_ = received_;
  // The blockers last until the function returns, so setting the switches does not report a change
  // to the host.
  const QSignalBlocker b1(clear_users_cl_);
  const QSignalBlocker b2(disallow_upd_);
  clear_users_cl_->setChecked(ByteParam(received, kClearUsersClParam));
  disallow_upd_->setChecked(ByteParam(received, kDisallowUpdParam));
  Rebuild();
}

void TframeGenCL::Collect(const admin::TParamList& received, admin::TParamList& out) {
  // Compared by digest, so any change that alters the digest resends the whole serialized list.
  if (edited_.Digest() != received_.Digest()) out.push_back({kGenClParam, edited_.Serialize()});
  const auto put_switch = [&](uint32_t wtld, const QCheckBox* box) {
    if (admin::FindParam(received, wtld) == nullptr) return;  // the server does not know it
    // Sent only when the box differs from what the server reported, as one byte: 1 for on, 0 for
    // off.
    if (box->isChecked() != ByteParam(received, wtld)) out.push_back({wtld, ByteToBytes(box->isChecked() ? 1 : 0)});
  };
  put_switch(kClearUsersClParam, clear_users_cl_);
  put_switch(kDisallowUpdParam, disallow_upd_);
}

// Counts refusals only for this page's three parameters that were actually sent. A nonzero result
// counts as refused. An accepted list becomes the new received_, so an unchanged page no longer
// differs from it.
int TframeGenCL::TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) {
  int refused = 0;
  for (const admin::TParamResult& r : results) {
    if (r.wtld != kGenClParam && r.wtld != kClearUsersClParam && r.wtld != kDisallowUpdParam) continue;
    if (admin::FindParam(sent, r.wtld) == nullptr) continue;
    if (r.result != 0) {
      ++refused;
    } else if (r.wtld == kGenClParam) {
      received_ = edited_;
    }
  }
  return refused;
}

}  // namespace korvel::adm
