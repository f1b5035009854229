/*
 * Shows and edits the settings of the transport extensions the server reports, and applies them on
 * their own rather than through the common Apply. Refresh asks the client for the list; OnList
 * parses the answer into entries_, refills the selector and keeps the earlier selection by uuid.
 * ShowSelected copies the chosen entry into the access and proxy controls. Every edit calls
 * EnableControls, which compares Settings(), built from the controls, with the selected entry to
 * decide whether Apply is offered. ApplyChanges sends an update built by ExtUpdateFields and keeps
 * the entry in pending_ until OnUpdateResult answers for the same uuid; a new login drops
 * pending_.
 */
#include "console/f_transp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "console/core/u_bufaccs.h"
#include "console/core/u_param_collect.h"
#include "console/u_box_width.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

// The server keeps at most this many names on an allow list.
constexpr int kMaxAllowNames = 100;

// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

template <typename W>
W* Named(W* w, const char* name) {
  w->setObjectName(name);
  return w;
}

}  // namespace

TframeTransp::TframeTransp(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {
  auto* top = new QHBoxLayout;
  auto* selector_label = new QLabel(this);
  selector_ = Named(new QComboBox(this), "comboTransport");
  selector_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  refresh_ = Named(new QPushButton(this), "btnTranspRefresh");
  top->addWidget(selector_label);
  top->addWidget(selector_, 1);
  top->addWidget(refresh_);
  // ShowSelected shows either none_ or details_, depending on whether an entry is selected.
  none_ = new QLabel(this);

  details_ = new QWidget(this);
  auto* info = new QGroupBox(details_);
  auto* info_form = new QFormLayout(info);
  uuid_ = Named(new QLabel(info), "lblTranspUuid");
  uuid_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text1_caption_ = new QLabel(info);
  text1_ = new QLabel(info);
  text1_->setWordWrap(true);
  text2_caption_ = new QLabel(info);
  text2_ = new QLabel(info);
  text2_->setWordWrap(true);
  instances_caption_ = new QLabel(info);
  instances_ = Named(new QLabel(info), "lblTranspInstances");
  info_form->addRow(uuid_);
  info_form->addRow(text1_caption_, text1_);
  info_form->addRow(text2_caption_, text2_);
  info_form->addRow(instances_caption_, instances_);

  auto* access = new QGroupBox(details_);
  auto* access_grid = new QGridLayout(access);
  enabled_ = Named(new QCheckBox(access), "chkTranspEnabled");
  use_allow_ = Named(new QCheckBox(access), "chkTranspUseAllowList");
  allow_ = Named(new QListWidget(access), "listAllow");
  allow_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  name_ = Named(new QComboBox(access), "comboAllowName");
  // Editable with NoInsert: typing a name never adds it to the candidate items; AddName reads the
  // typed text instead.
  name_->setEditable(true);
  name_->setInsertPolicy(QComboBox::NoInsert);
  add_ = Named(new QPushButton(access), "btnAllowAdd");
  remove_ = Named(new QPushButton(access), "btnAllowRemove");
  clear_ = Named(new QPushButton(access), "btnAllowClear");
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(add_);
  buttons->addWidget(remove_);
  buttons->addWidget(clear_);
  buttons->addStretch();
  access_grid->addWidget(enabled_, 0, 0, 1, 2);
  access_grid->addWidget(use_allow_, 1, 0, 1, 2);
  access_grid->addWidget(name_, 2, 0);
  access_grid->addWidget(allow_, 3, 0);
  access_grid->addLayout(buttons, 2, 1, 2, 1);

  auto* proxy = new QGroupBox(details_);
  auto* proxy_form = new QFormLayout(proxy);
  auto* type_label = new QLabel(proxy);
  proxy_type_ = Named(new QComboBox(proxy), "comboTranspProxyType");
  // Settings stores the selected index as proxy_type and ShowSelected selects by it, so the item
  // order is the value mapping; 0 is the "-" item.
  proxy_type_->addItems({"-", "HTTP", "SOCKS 4", "SOCKS 4A", "SOCKS 5"});
  auto* host_label = new QLabel(proxy);
  proxy_host_ = Named(new QLineEdit(proxy), "editTranspProxyHost");
  auto* port_label = new QLabel(proxy);
  proxy_port_ = Named(new QLineEdit(proxy), "editTranspProxyPort");
  proxy_port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), proxy_port_));
  // Sized for 65535, the largest TCP port number.
  FitNumberBox(proxy_port_, 65535);
  auto* user_label = new QLabel(proxy);
  proxy_user_ = Named(new QLineEdit(proxy), "editTranspProxyUser");
  auto* password_label = new QLabel(proxy);
  proxy_password_ = Named(new QLineEdit(proxy), "editTranspProxyPassword");
  proxy_password_->setEchoMode(QLineEdit::Password);
  proxy_form->addRow(type_label, proxy_type_);
  proxy_form->addRow(host_label, proxy_host_);
  proxy_form->addRow(port_label, proxy_port_);
  proxy_form->addRow(user_label, proxy_user_);
  proxy_form->addRow(password_label, proxy_password_);

  apply_ = Named(new QPushButton(details_), "btnTranspApply");
  auto* apply_row = new QHBoxLayout;
  apply_row->addStretch();
  apply_row->addWidget(apply_);

  auto* columns = new QHBoxLayout;
  columns->addWidget(access, 1);
  columns->addWidget(proxy, 1);
  auto* details_box = new QVBoxLayout(details_);
  details_box->setContentsMargins(0, 0, 0, 0);
  details_box->addWidget(info);
  details_box->addLayout(columns, 1);
  details_box->addLayout(apply_row);

  auto* page = new QVBoxLayout(this);
  page->addLayout(top);
  page->addWidget(none_);
  page->addWidget(details_, 1);

  TTarvoClient& client = host_.Client();
  connect(&client, &TTarvoClient::ExtensionList, this, &TframeTransp::OnList);
  connect(&client, &TTarvoClient::ExtensionUpdateResult, this, &TframeTransp::OnUpdateResult);
  // An update whose answer was lost with the connection is not waited for.
  connect(&client, &TTarvoClient::LoggedIn, this, [this] {
    pending_.reset();
    // Turns Apply back on, since pending_ was what held it off.
    EnableControls();
  });
  // Blocked while OnList rebuilds the list; OnList then calls ShowSelected itself once.
  connect(selector_, &QComboBox::currentIndexChanged, this, [this] { ShowSelected(); });
  connect(refresh_, &QPushButton::clicked, this, &TframeTransp::Refresh);
  connect(apply_, &QPushButton::clicked, this, [this] { ApplyChanges(); });
  connect(add_, &QPushButton::clicked, this, &TframeTransp::AddName);
  connect(remove_, &QPushButton::clicked, this, [this] {
    // Deleting a QListWidgetItem removes it from its list, so this drops every selected name.
    qDeleteAll(allow_->selectedItems());
    EnableControls();
  });
  connect(clear_, &QPushButton::clicked, this, [this] {
    allow_->clear();
    EnableControls();
  });
  for (QCheckBox* c : {enabled_, use_allow_}) connect(c, &QCheckBox::toggled, this, [this] { EnableControls(); });
  for (QLineEdit* e : {proxy_host_, proxy_port_, proxy_user_, proxy_password_}) {
    connect(e, &QLineEdit::textChanged, this, [this] { EnableControls(); });
  }
  // Only user edits are normalised; textEdited does not fire for the setText here or in
  // ShowSelected.
  connect(proxy_port_, &QLineEdit::textEdited, this, [this](const QString& text) {
    const QString normal = Q(NormalizeBoxNumber(text.toStdString()));
    if (normal != text) proxy_port_->setText(normal);
  });
  connect(proxy_type_, &QComboBox::currentIndexChanged, this, [this] { EnableControls(); });

  captions_.Label(selector_label, 700, "Transport");
  captions_.Button(refresh_, 701, "Refresh");
  captions_.Text(none_, 702, "No transport is connected to the server.");
  captions_.Group(info, 703, "About the transport");
  captions_.Label(text1_caption_, 704, "Description");
  captions_.Label(text2_caption_, 705, "More");
  captions_.Label(instances_caption_, 706, "Open instances");
  captions_.Group(access, 707, "Access");
  captions_.Button(enabled_, 708, "Enabled");
  captions_.Button(use_allow_, 709, "Only accounts on the allow list may use it");
  captions_.Hint(name_, 710, "Account name to add; the list offers the accounts picked on the users page");
  captions_.Button(add_, 711, "Add");
  captions_.Button(remove_, 712, "Remove");
  captions_.Button(clear_, 713, "Clear");
  captions_.Group(proxy, 714, "Proxy of the transport");
  captions_.Label(type_label, 715, "Proxy type");
  captions_.Label(host_label, 716, "Host");
  captions_.Label(port_label, 717, "Port");
  captions_.Label(user_label, 718, "User name");
  captions_.Label(password_label, 719, "Password");
  captions_.Button(apply_, 720, "Apply");
  // Called after every control exists, so all of them, the proxy password included, stay out of
  // the common Apply's change tracking.
  UntrackControls(this);
  Texts();
  // entries_ is still empty here, so this shows the no-transport label until a list arrives.
  ShowSelected();
}

void TframeTransp::Texts() { captions_.Apply(); }

// The candidates can change on the users page while this page is hidden, so they are rebuilt each
// time it is shown.
void TframeTransp::showEvent(QShowEvent* event) {
  FillCandidates();
  QWidget::showEvent(event);
}

void TframeTransp::FillCandidates() {
  // The typed text is saved and put back, because clear() also empties the editable line.
  const QString typed = name_->currentText();
  name_->clear();
  for (const TBufAcc& a : host_.Candidates().Entries()) name_->addItem(Q(a.Text()), Q(a.account));
  // An index of -1 keeps any candidate from being picked by itself.
  name_->setCurrentIndex(-1);
  name_->setEditText(typed);
}

void TframeTransp::Refresh() { host_.Client().RequestExtensions(0); }

void TframeTransp::OnList(int kind, const QByteArray& list) {
  // Lists of other extension kinds arrive through the same signal and are ignored.
  if (kind != kExtKindTransport) return;
  std::optional<std::vector<TExtAdminEntry>> parsed = ParseExtAdminList(list.toStdString());
  const int at = selector_->currentIndex();
  // The uuid of the current selection is read before entries_ is replaced. For example, if the
  // second entry was selected and comes first in the new list, select ends up 0.
  const std::string keep = at >= 0 && at < static_cast<int>(entries_.size()) ? entries_[at].uuid : std::string();
  // A list that fails to parse is treated as empty, which shows the no-transport label.
  entries_ = parsed ? std::move(*parsed) : std::vector<TExtAdminEntry>();
  // Blocking signals keeps clear and addItem from running ShowSelected on a half-built list.
  const QSignalBlocker block(selector_);
  selector_->clear();
  int select = entries_.empty() ? -1 : 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const TExtAdminEntry& e = entries_[i];
    // An entry with a note shows as its name followed by the note in brackets.
    selector_->addItem(e.note.empty() ? Q(e.name) : Q(e.name + " (" + e.note + ")"));
    if (e.uuid == keep) select = static_cast<int>(i);
  }
  selector_->setCurrentIndex(select);
  ShowSelected();
}

void TframeTransp::ShowSelected() {
  const int at = selector_->currentIndex();
  const bool have = at >= 0 && at < static_cast<int>(entries_.size());
  none_->setVisible(!have);
  details_->setVisible(have);
  if (!have) return;
  // Also refreshes the candidates, so the name box offers the current picks.
  FillCandidates();
  const TExtAdminEntry& e = entries_[at];
  uuid_->setText("UUID: " + Q(BytesToHex(e.uuid)));
  text1_->setText(Q(e.text1));
  text2_->setText(Q(e.text2));
  text2_caption_->setVisible(!e.text2.empty());
  text2_->setVisible(!e.text2.empty());
  instances_->setText(QString::number(e.instances));
  const TExtSettings& s = e.settings;
  enabled_->setChecked(s.enabled);
  use_allow_->setChecked(s.use_allow_list);
  allow_->clear();
  for (const std::string& n : s.allow_list) allow_->addItem(Q(n));
  // A proxy type past the last item falls back to 0, the "-" item. For example, 7 with five items
  // shows "-".
  proxy_type_->setCurrentIndex(s.proxy_type < proxy_type_->count() ? s.proxy_type : 0);
  proxy_host_->setText(Q(s.proxy_host));
  // Port 0 is shown as an empty box.
  proxy_port_->setText(s.proxy_port == 0 ? QString() : QString::number(s.proxy_port));
  proxy_user_->setText(Q(s.proxy_user));
  proxy_password_->setText(Q(s.proxy_password));
  EnableControls();
}

void TframeTransp::AddName() {
  QString name = name_->currentText().trimmed();
  // A picked candidate shows "account*display name"; the list takes the account.
  const int found = name_->findText(name);
  if (found >= 0) name = name_->itemData(found).toString();
  // Empty names are ignored, and so is any name once the list holds kMaxAllowNames entries.
  if (name.isEmpty() || allow_->count() >= kMaxAllowNames) return;
  for (int i = 0; i < allow_->count(); ++i) {
    // Duplicates are checked case-insensitively, so "Ann" is not added when "ann" is already
    // listed.
    if (allow_->item(i)->text().compare(name, Qt::CaseInsensitive) == 0) return;
  }
  allow_->addItem(name);
  name_->setEditText(QString());
  EnableControls();
}

TExtSettings TframeTransp::Settings() const {
  TExtSettings s;
  s.enabled = enabled_->isChecked();
  s.use_allow_list = use_allow_->isChecked();
  for (int i = 0; i < allow_->count(); ++i) s.allow_list.push_back(allow_->item(i)->text().toStdString());
  // currentIndex is -1 when no item is chosen; max raises it to 0.
  s.proxy_type = static_cast<uint8_t>(std::max(0, proxy_type_->currentIndex()));
  s.proxy_host = Trim(proxy_host_->text().toStdString());
  // A box ParseBoxNumber cannot read becomes port 0.
  s.proxy_port = ParseBoxNumber(proxy_port_->text().toStdString()).value_or(0);
  s.proxy_user = proxy_user_->text().toStdString();
  s.proxy_password = proxy_password_->text().toStdString();
  return s;
}

void TframeTransp::EnableControls() {
  // Apply stays off while an update is pending or while nothing differs from the selected entry.
  apply_->setEnabled(!pending_ && ChangedFields().has_value());
  remove_->setEnabled(allow_->count() > 0);
  clear_->setEnabled(allow_->count() > 0);
}

std::optional<std::string> TframeTransp::ChangedFields() const {
  const int at = selector_->currentIndex();
  // With nothing selected there is no change to send.
  if (at < 0 || at >= static_cast<int>(entries_.size())) return std::nullopt;
  const TExtSettings now = Settings();
  if (now == entries_[at].settings) return std::nullopt;
  // Built from the selected entry's uuid and the current settings.
  return ExtUpdateFields(entries_[at].uuid, now);
}

bool TframeTransp::ApplyChanges() {
  if (pending_) return false;
  const std::optional<std::string> fields = ChangedFields();
  if (!fields) return false;
  // The index is valid here because ChangedFields returned a value. The copy carries the settings
  // as sent, so a success can store them without reading the controls again.
  pending_ = entries_[selector_->currentIndex()];
  pending_->settings = Settings();
  // This BeginRequest pairs with the EndRequest in OnUpdateResult.
  host_.BeginRequest(Tr(107, "Applying"));
  host_.Client().UpdateExtension(*fields);
  EnableControls();
  return true;
}

void TframeTransp::OnUpdateResult(const QByteArray& identifier, int code) {
  // An answer for another uuid, or one arriving with nothing pending, is not for this page's
  // request and is dropped.
  if (!pending_ || identifier.toStdString() != pending_->uuid) return;
  // Copied before the reset, since pending_ is cleared before the host and the list are updated.
  const TExtAdminEntry sent = *pending_;
  pending_.reset();
  host_.EndRequest();
  // Only on success are the sent settings stored in each entry with that uuid. Otherwise entries_
  // keeps the old settings.
  if (code == kExtUpdateApplied) {
    for (TExtAdminEntry& e : entries_) {
      if (e.uuid == sent.uuid) e.settings = sent.settings;
    }
  }
  host_.ShowResult(code == kExtUpdateApplied ? Tr(115, "Done") : Tr(140, "Some parameters were refused"));
  // Shows the selected entry again from entries_, replacing the controls' contents. After a
  // refusal this puts the old settings back; after success the controls match entries_ and Apply
  // turns off.
  ShowSelected();
}

}  // namespace korvel::adm
