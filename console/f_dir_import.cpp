/*
 * Collects an LDAP directory's address, base DN, bind details and certificate settings, then runs
 * the fetch through TAdsImport without blocking the page. Get starts the import and SetBusy locks
 * the inputs. The Finished slot unlocks them and either shows a status line or converts the
 * accounts with DirImportLines, hides the panel and emits LinesReady. UpdateGet keeps the Get
 * button enabled only while no import runs and the URL box is not blank. Accounts the directory
 * had but the import left out are reported through the inform function.
 */
#include "console/f_dir_import.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "admin/u_dir_lines.h"
#include "console/u_ado_ad.h"
#include "console/u_lang.h"

namespace korvel::adm {
namespace {

// Limits of the panel's boxes: names and DNs, and the password.
constexpr int kMaxFieldLen = 1024;
constexpr int kMaxPasswordLen = 2048;
// Left-out accounts listed by name in the message; the rest are counted.
constexpr int kMaxListed = 20;

// Trimmed box text as std::string, used for every field except the password.
std::string Utf8(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

}  // namespace

// The import object is a child of the panel, so it goes away with the panel.
TframeDirImport::TframeDirImport(QWidget* parent) : QWidget(parent), import_(new TAdsImport(this)) {
  lbl_caption_ = new QLabel(this);
  QFont bold = lbl_caption_->font();
  bold.setBold(true);
  lbl_caption_->setFont(bold);

  edit_url_ = new QLineEdit(this);
  edit_url_->setObjectName("editDirUrl");
  edit_url_->setPlaceholderText("ldaps://dc.example.com");
  edit_base_ = new QLineEdit(this);
  edit_base_->setObjectName("editDirBase");
  edit_base_->setPlaceholderText("DC=example,DC=com");
  edit_bind_ = new QLineEdit(this);
  edit_bind_->setObjectName("editDirBindDn");
  edit_password_ = new QLineEdit(this);
  edit_password_->setObjectName("editDirPassword");
  edit_password_->setEchoMode(QLineEdit::Password);
  edit_ca_ = new QLineEdit(this);
  edit_ca_->setObjectName("editDirCaFile");
  // Caps typed input: 1024 characters for URL, DNs and CA path, 2048 for the password.
  for (QLineEdit* e : {edit_url_, edit_base_, edit_bind_, edit_ca_}) e->setMaxLength(kMaxFieldLen);
  edit_password_->setMaxLength(kMaxPasswordLen);
  btn_ca_ = new QToolButton(this);
  btn_ca_->setText("...");
  chk_verify_ = new QCheckBox(this);
  chk_verify_->setObjectName("chkDirVerify");
  // Certificate checking starts switched on; the administrator has to clear it on purpose.
  chk_verify_->setChecked(true);

  lbl_url_ = new QLabel(this);
  lbl_base_ = new QLabel(this);
  lbl_bind_ = new QLabel(this);
  lbl_password_ = new QLabel(this);
  lbl_ca_ = new QLabel(this);
  lbl_hint_ = new QLabel(this);
  lbl_hint_->setWordWrap(true);
  lbl_state_ = new QLabel(this);
  lbl_state_->setObjectName("lblDirState");
  lbl_state_->setWordWrap(true);
  // Selectable so an error message shown here can be copied.
  lbl_state_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  btn_get_ = new QPushButton(this);
  btn_get_->setObjectName("btnDirGet");
  btn_close_ = new QPushButton(this);
  btn_close_->setObjectName("btnDirClose");

  auto* ca_row = new QHBoxLayout;
  ca_row->addWidget(edit_ca_, 1);
  ca_row->addWidget(btn_ca_);
  auto* form = new QFormLayout;
  form->addRow(lbl_url_, edit_url_);
  form->addRow(lbl_base_, edit_base_);
  form->addRow(lbl_bind_, edit_bind_);
  form->addRow(lbl_password_, edit_password_);
  form->addRow(lbl_ca_, ca_row);
  form->addRow(QString(), chk_verify_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_get_);
  buttons->addWidget(btn_close_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbl_caption_);
  layout->addWidget(lbl_hint_);
  layout->addLayout(form);
  layout->addWidget(lbl_state_);
  layout->addLayout(buttons);

  // The default reporter, a message box titled like the panel. A later assignment to inform
  // replaces it.
  inform = [this](const QString& text) { QMessageBox::information(this, Tr(800, "Import from a directory"), text); };

  connect(edit_url_, &QLineEdit::textChanged, this, &TframeDirImport::UpdateGet);
  connect(btn_get_, &QPushButton::clicked, this, &TframeDirImport::Get);
  connect(btn_close_, &QPushButton::clicked, this, [this] {
    hide();
    emit Closed();
  });
  connect(btn_ca_, &QToolButton::clicked, this, &TframeDirImport::ChooseCaFile);
  // The import reports back by signal. This slot is the only place the panel leaves its busy
  // state.
  connect(import_, &TAdsImport::Finished, this, &TframeDirImport::Finished);
  Texts();
  // Run once at the end so Get starts disabled while the URL box is empty.
  UpdateGet();
}

void TframeDirImport::Texts() {
  lbl_caption_->setText(Tr(800, "Import from a directory"));
  lbl_hint_->setText(Tr(801, "ldap:// secures the connection with StartTLS, ldaps:// uses TLS from the start."));
  lbl_url_->setText(Tr(802, "Directory URL:"));
  lbl_base_->setText(Tr(803, "Base DN:"));
  lbl_bind_->setText(Tr(804, "Bind DN or user:"));
  lbl_password_->setText(Tr(805, "Password:"));
  lbl_ca_->setText(Tr(806, "CA certificate file:"));
  btn_ca_->setToolTip(Tr(807, "Choose the CA certificate file"));
  chk_verify_->setText(Tr(808, "Check the server's certificate"));
  btn_get_->setText(Tr(809, "Get"));
  btn_close_->setText(Tr(810, "Close"));
}

// Get is enabled only when no import is running and the URL has non-blank text. It is called on
// every URL edit and from SetBusy.
void TframeDirImport::UpdateGet() { btn_get_->setEnabled(!import_->Running() && !edit_url_->text().trimmed().isEmpty()); }

// Get is not in the list. Its state comes from UpdateGet, which also checks whether the import
// runs. Close stays usable throughout.
void TframeDirImport::SetBusy(bool busy) {
  for (QWidget* w : std::initializer_list<QWidget*>{edit_url_, edit_base_, edit_bind_, edit_password_, edit_ca_,
                                                    btn_ca_, chk_verify_}) {
    w->setEnabled(!busy);
  }
  UpdateGet();
}

void TframeDirImport::ChooseCaFile() {
  const QString file = QFileDialog::getOpenFileName(this, Tr(807, "Choose the CA certificate file"), edit_ca_->text(),
                                                    Tr(811, "Certificates (*.pem *.crt *.cer);;All files (*)"));
  if (!file.isEmpty()) edit_ca_->setText(file);
}

// Repeats the UpdateGet test so a click arriving while an import runs, or with a blank URL, does
// nothing. If Start refuses, the status line and the enabled inputs stay as they were.
void TframeDirImport::Get() {
  if (import_->Running() || edit_url_->text().trimmed().isEmpty()) return;
  TLdapOptions o;
  o.url = Utf8(edit_url_);
  o.base_dn = Utf8(edit_base_);
  o.bind_dn = Utf8(edit_bind_);
  o.password = edit_password_->text().toStdString();  // as typed: blanks may belong to it
  o.ca_file = Utf8(edit_ca_);
  o.verify = chk_verify_->isChecked();
  if (!import_->Start(o)) return;
  lbl_state_->setText(Tr(265, "Getting the accounts from the directory..."));
  SetBusy(true);
}

// Checks go in order: an error goes to the status line; a result with neither users nor problems
// says none were found. Otherwise left-out accounts are reported first, and only then are the
// users turned into lines. With 25 problems, the message lists 20 names and "... and 5 more".
void TframeDirImport::Finished(const TLdapResult& result) {
  SetBusy(false);
  if (!result.Ok()) {
    lbl_state_->setText(Tr(14, "Error") + ": " + QString::fromStdString(result.error));
    return;
  }
  if (result.users.empty() && result.problems.empty()) {
    lbl_state_->setText(Tr(266, "No user accounts found."));
    return;
  }
  lbl_state_->clear();
  if (!result.problems.empty()) {
    QString text = Tr(812, "These accounts were left out of the import:");
    const int n = static_cast<int>(result.problems.size());
    for (int i = 0; i < n && i < kMaxListed; ++i) text += "\n" + QString::fromStdString(result.problems[i]);
    if (n > kMaxListed) text += "\n" + Tr(813, "... and %1 more").arg(n - kMaxListed);
    // A test may clear inform, in which case nothing is shown.
    if (inform) inform(text);
  }
  // Every account may have been left out; then the panel stays open with the none-found note.
  if (result.users.empty()) {
    lbl_state_->setText(Tr(266, "No user accounts found."));
    return;
  }
  QStringList lines;
  for (const std::string& line : DirImportLines(result.users)) lines << QString::fromStdString(line);
  // Hidden before the signal, so a receiver sees the panel already closed.
  hide();
  emit LinesReady(lines);
}

}  // namespace korvel::adm
