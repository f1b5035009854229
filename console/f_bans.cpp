/*
 * Edits the ban list, which is held as the text of a single parameter (kAdmParamBanList) and shown
 * one entry per row. Fill shows the received text split by BanListEntries. Collect sends the list
 * joined by BanListText, but only when it differs from the received list in the same normalized
 * form. TakeResults keeps the applied text in shown_ and redraws the list. The entry panel edits
 * either row editing_ or, when editing_ is -1, a new entry. AcceptEntry checks the input with
 * CheckBanEntry, and every change to the list tells the host through ControlsChanged.
 */
#include "console/f_bans.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "console/core/u_ban_entry.h"
#include "console/core/u_param_collect.h"
#include "console/u_lang.h"
#include "core/u_admin_params.h"

namespace korvel::adm {

namespace {

constexpr uint32_t kBanListParam = kAdmParamBanList;

// Returns the widget so that it can be created and named in one expression.
template <typename W>
W* Named(W* w, const char* name) {
  w->setObjectName(name);
  return w;
}

}  // namespace

TframeBans::TframeBans(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {
  list_ = Named(new QListWidget(this), "listBans");
  add_ = Named(new QPushButton(this), "btnBanAdd");
  edit_ = Named(new QPushButton(this), "btnBanEdit");
  remove_ = Named(new QPushButton(this), "btnBanRemove");
  clear_ = Named(new QPushButton(this), "btnBanClear");
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {add_, edit_, remove_, clear_}) buttons->addWidget(b);
  buttons->addStretch();

  panel_ = Named(new QGroupBox(this), "panelBanEntry");
  single_form_ = Named(new QRadioButton(panel_), "radioBanSingle");
  range_form_ = Named(new QRadioButton(panel_), "radioBanRange");
  single_row_ = new QWidget(panel_);
  auto* single_box = new QHBoxLayout(single_row_);
  single_box->setContentsMargins(0, 0, 0, 0);
  auto* single_label = new QLabel(single_row_);
  single_ = Named(new QLineEdit(single_row_), "editBanSingle");
  single_box->addWidget(single_label);
  single_box->addWidget(single_, 1);
  range_row_ = new QWidget(panel_);
  auto* range_box = new QHBoxLayout(range_row_);
  range_box->setContentsMargins(0, 0, 0, 0);
  auto* first_label = new QLabel(range_row_);
  first_ = Named(new QLineEdit(range_row_), "editBanFirst");
  auto* last_label = new QLabel(range_row_);
  last_ = Named(new QLineEdit(range_row_), "editBanLast");
  range_box->addWidget(first_label);
  range_box->addWidget(first_, 1);
  range_box->addWidget(last_label);
  range_box->addWidget(last_, 1);
  ok_ = Named(new QPushButton(panel_), "btnBanOk");
  cancel_ = Named(new QPushButton(panel_), "btnBanCancel");
  ok_->setDefault(true);
  auto* forms = new QHBoxLayout;
  forms->addWidget(single_form_);
  forms->addWidget(range_form_);
  forms->addStretch();
  auto* panel_buttons = new QHBoxLayout;
  panel_buttons->addStretch();
  panel_buttons->addWidget(ok_);
  panel_buttons->addWidget(cancel_);
  auto* panel_box = new QVBoxLayout(panel_);
  panel_box->addLayout(forms);
  panel_box->addWidget(single_row_);
  panel_box->addWidget(range_row_);
  panel_box->addLayout(panel_buttons);
  panel_->hide();
  UntrackControls(panel_);

  auto* top = new QHBoxLayout;
  top->addWidget(list_, 1);
  top->addLayout(buttons);
  auto* page = new QVBoxLayout(this);
  page->addLayout(top, 1);
  page->addWidget(panel_);

  // -1 opens the panel for a new entry.
  connect(add_, &QPushButton::clicked, this, [this] { OpenPanel(-1); });
  connect(edit_, &QPushButton::clicked, this, [this] {
    if (list_->currentRow() >= 0) OpenPanel(list_->currentRow());
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { OpenPanel(list_->currentRow()); });
  connect(remove_, &QPushButton::clicked, this, [this] {
    const int row = list_->currentRow();
    if (row < 0) return;
    // takeItem only detaches the item from the list, so it has to be deleted here.
    delete list_->takeItem(row);
    // Closing the panel keeps editing_ from pointing at a row that was removed or has moved.
    ClosePanel();
    EnableButtons();
    host_.ControlsChanged();
  });
  connect(clear_, &QPushButton::clicked, this, [this] {
    list_->clear();
    ClosePanel();
    EnableButtons();
    host_.ControlsChanged();
  });
  connect(list_, &QListWidget::currentRowChanged, this, [this] { EnableButtons(); });
  // toggled fires on both buttons; only the one turned on acts, so SetRange runs once per switch.
  connect(single_form_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) SetRange(false);
  });
  connect(range_form_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) SetRange(true);
  });
  connect(ok_, &QPushButton::clicked, this, &TframeBans::AcceptEntry);
  connect(cancel_, &QPushButton::clicked, this, &TframeBans::ClosePanel);
  // Return in any of the address boxes accepts the entry, just as OK does.
  for (QLineEdit* e : {single_, first_, last_}) connect(e, &QLineEdit::returnPressed, this, &TframeBans::AcceptEntry);

  captions_.Button(add_, 770, "Add");
  captions_.Button(edit_, 771, "Edit");
  captions_.Button(remove_, 772, "Remove");
  captions_.Button(clear_, 773, "Clear");
  // The title depends on editing_, which is why OpenPanel applies the captions again.
  captions_.Custom([this] {
    panel_->setTitle(editing_ < 0 ? Tr(774, "New entry") : Tr(775, "Edit entry"));
  });
  captions_.Button(single_form_, 776, "Single address");
  captions_.Button(range_form_, 777, "Range of addresses");
  captions_.Label(single_label, 778, "Address");
  captions_.Hint(single_, 779, "Four parts such as 10.0.*.*; any part but the first may be \"*\"");
  captions_.Label(first_label, 780, "From");
  captions_.Label(last_label, 781, "To");
  captions_.Button(ok_, 782, "OK");
  captions_.Button(cancel_, 783, "Cancel");
  Texts();
  EnableButtons();
}

void TframeBans::Texts() { captions_.Apply(); }

std::vector<std::string> TframeBans::Entries() const {
  std::vector<std::string> entries;
  for (int i = 0; i < list_->count(); ++i) entries.push_back(list_->item(i)->text().toStdString());
  return entries;
}

void TframeBans::ShowEntries(const std::vector<std::string>& entries) {
  list_->clear();
  for (const std::string& e : entries) list_->addItem(QString::fromStdString(e));
  EnableButtons();
}

// shown_ keeps the received text for TakeResults. Closing the panel drops any edit that was not
// finished.
void TframeBans::Fill(const admin::TParamList& received) {
  shown_ = ReceivedText(received, kBanListParam);
  ClosePanel();
  ShowEntries(BanListEntries(shown_));
}

// The received text is normalized the same way before the comparison, so a difference in its
// formatting alone is not sent.
void TframeBans::Collect(const admin::TParamList& received, admin::TParamList& out) {
  const std::string now = BanListText(Entries());
  if (now == BanListText(BanListEntries(ReceivedText(received, kBanListParam)))) return;
  SetParam(out, TextParam(kBanListParam, now));
}

// This returns 0 when the ban list was not sent. shown_ is wrapped in a one-item list so that
// TakeParamResults overwrites it only on acceptance. When the list is refused, the page goes back
// to the last applied entries.
int TframeBans::TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) {
  const admin::TParamValue* s = admin::FindParam(sent, kBanListParam);
  if (s == nullptr) return 0;
  admin::TParamList shown = {TextParam(kBanListParam, shown_)};
  const int refused = TakeParamResults(results, sent, {kBanListParam}, shown);
  shown_ = shown.front().wire;
  ShowEntries(BanListEntries(shown_));
  return refused;
}

void TframeBans::OpenPanel(int editing) {
  editing_ = editing;
  TBanEntryInput input;
  // A row out of range opens a blank panel, the same as a new entry.
  if (editing >= 0 && editing < list_->count()) input = SplitBanEntry(list_->item(editing)->text().toStdString());
  single_->setText(QString::fromStdString(input.single));
  first_->setText(QString::fromStdString(input.first));
  last_->setText(QString::fromStdString(input.last));
  {
    // Blocking the signals keeps SetRange from running, which would move text between the boxes
    // that were just loaded.
    const QSignalBlocker b1(single_form_);
    const QSignalBlocker b2(range_form_);
    single_form_->setChecked(!input.range);
    range_form_->setChecked(input.range);
  }
  single_row_->setVisible(!input.range);
  range_row_->setVisible(input.range);
  captions_.Apply();
  panel_->show();
  (input.range ? first_ : single_)->setFocus();
}

void TframeBans::ClosePanel() {
  panel_->hide();
  editing_ = -1;
}

// With single "10.0.*.*", switching to a range moves it into an empty "From" box and clears the
// single box. Switching back clears both range boxes.
void TframeBans::SetRange(bool range) {
  // The typed address goes with the switch: the single box and the start of
  // the range are the same address.
  if (range) {
    if (first_->text().isEmpty()) first_->setText(single_->text());
    single_->clear();
  } else {
    if (single_->text().isEmpty()) single_->setText(first_->text());
    first_->clear();
    last_->clear();
  }
  single_row_->setVisible(!range);
  range_row_->setVisible(range);
}

// After an error the panel stays open with the typed text, so it can be corrected.
void TframeBans::AcceptEntry() {
  TBanEntryInput input;
  input.range = range_form_->isChecked();
  input.single = single_->text().toStdString();
  input.first = first_->text().toStdString();
  input.last = last_->text().toStdString();
  std::string entry;
  switch (CheckBanEntry(input, Entries(), editing_, entry)) {
    case TBanEntryError::kBadAddress:
      host_.ShowMessage(Tr(233, "The address is not valid."));
      return;
    case TBanEntryError::kRangeReversed:
      host_.ShowMessage(Tr(234, "The start of the range must be below its end."));
      return;
    case TBanEntryError::kDuplicate:
      host_.ShowMessage(Tr(191, "The entry is already in the list."));
      return;
    case TBanEntryError::kNone:
      break;
  }
  const QString text = QString::fromStdString(entry);
  // An edited entry is replaced in place; a new one is appended. Either way the row is selected.
  if (editing_ >= 0 && editing_ < list_->count()) {
    list_->item(editing_)->setText(text);
    list_->setCurrentRow(editing_);
  } else {
    list_->addItem(text);
    list_->setCurrentRow(list_->count() - 1);
  }
  ClosePanel();
  EnableButtons();
  host_.ControlsChanged();
}

// Edit and Remove need a selected row; Clear needs at least one entry.
void TframeBans::EnableButtons() {
  const bool selected = list_->currentRow() >= 0;
  edit_->setEnabled(selected);
  remove_->setEnabled(selected);
  clear_->setEnabled(list_->count() > 0);
}

}  // namespace korvel::adm
