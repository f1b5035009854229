/*
 * Builds the new-user page and runs its two paths. The add box sends one kAdd request through
 * send_. The import box first checks every line of its text, then walks the lines one request at a
 * time through host_.Client(). StartImport, SendNext and ImportResult share the run state lines_,
 * next_, current_ and running_: each reply to an add, or to the update that follows it, advances
 * next_ and sends the next line, so only one line is in flight. During a run the import, load and
 * directory buttons stay disabled until FinishImport or AbortImport enables them again.
 */
#include "console/f_new_user.h"

#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/core/u_password_gen.h"
#include "console/f_dir_import.h"
#include "console/f_users_texts.h"
#include "console/u_apply.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

// The shown part of an invalid line in the message.
constexpr int kShownLineLen = 50;

}  // namespace

TframeNewUser::TframeNewUser(TConsoleHost& host, TSendOper send, QWidget* parent)
    : QWidget(parent), host_(host), send_(std::move(send)) {
  auto* layout = new QVBoxLayout(this);

  add_box_ = new QGroupBox(this);
  auto* add = new QGridLayout(add_box_);
  account_label_ = new QLabel(add_box_);
  password_label_ = new QLabel(add_box_);
  email_label_ = new QLabel(add_box_);
  account_ = Untracked(new QLineEdit(add_box_), "editNewAccount");
  password_ = Untracked(new QLineEdit(add_box_), "editNewPassword");
  // The password and secure e-mail boxes both cap input at 1024 characters; the account box sets
  // no cap here.
  password_->setMaxLength(1024);
  generate_ = Untracked(new QLabel(add_box_), "lnkGenNewPassword");
  secure_email_ = Untracked(new QLineEdit(add_box_), "editNewSecureEmail");
  secure_email_->setMaxLength(1024);
  add_ = Untracked(new QPushButton(add_box_), "btnAdd");
  add->addWidget(account_label_, 0, 0);
  add->addWidget(account_, 0, 1);
  add->addWidget(password_label_, 1, 0);
  add->addWidget(password_, 1, 1);
  add->addWidget(generate_, 1, 2);
  add->addWidget(email_label_, 2, 0);
  add->addWidget(secure_email_, 2, 1);
  add->addWidget(add_, 3, 1, Qt::AlignRight);
  layout->addWidget(add_box_);

  import_box_ = new QGroupBox(this);
  auto* imp = new QVBoxLayout(import_box_);
  import_hint_ = new QLabel(import_box_);
  import_hint_->setWordWrap(true);
  import_ = Untracked(new QPlainTextEdit(import_box_), "editImport");
  import_->setLineWrapMode(QPlainTextEdit::NoWrap);
  results_ = Untracked(new QPlainTextEdit(import_box_), "editImportResult");
  results_->setReadOnly(true);
  // During and after a run the results box takes the place of the import box; ImportClicked swaps
  // them back.
  results_->hide();
  dir_import_ = new TframeDirImport(import_box_);
  // The directory frame stays hidden until the Directory button toggles it.
  dir_import_->hide();
  // Its boxes are a query's input, not server settings: Apply ignores them.
  for (QWidget* w : dir_import_->findChildren<QWidget*>()) w->setProperty(kNoTrackProperty, true);
  auto* buttons = new QHBoxLayout;
  load_ = Untracked(new QPushButton(import_box_), "btnLoadImport");
  directory_ = Untracked(new QPushButton(import_box_), "btnDirectory");
  import_button_ = Untracked(new QPushButton(import_box_), "btnImport");
  buttons->addWidget(load_);
  buttons->addWidget(directory_);
  buttons->addStretch();
  buttons->addWidget(import_button_);
  imp->addWidget(import_hint_);
  imp->addWidget(import_, 1);
  imp->addWidget(results_, 1);
  imp->addWidget(dir_import_);
  imp->addLayout(buttons);
  layout->addWidget(import_box_, 1);

  // Any edit in the three boxes re-checks whether Add may be pressed.
  connect(account_, &QLineEdit::textChanged, this, [this] { UpdateAdd(); });
  connect(password_, &QLineEdit::textChanged, this, [this] { UpdateAdd(); });
  connect(secure_email_, &QLineEdit::textChanged, this, [this] { UpdateAdd(); });
  // The link's href comes from Texts; activating it replaces the password box's text with a
  // generated password.
  connect(generate_, &QLabel::linkActivated, this,
          [this] { password_->setText(QString::fromStdString(GeneratePassword())); });
  // The account and e-mail are trimmed but the password is sent as typed, so its spaces stay part
  // of it; the e-mail field is sent even when empty.
  connect(add_, &QPushButton::clicked, this, [this] {
    admin::TUserOperRequest r;
    r.op = TAdminOperCode::kAdd;
    r.account = account_->text().trimmed().toStdString();
    r.password = password_->text().toStdString();
    r.fields.push_back({kAdmOperSecureEmailWtld, secure_email_->text().trimmed().toStdString()});
    send_(r);
  });
  connect(import_button_, &QPushButton::clicked, this, [this] { ImportClicked(); });
  connect(load_, &QPushButton::clicked, this, [this] { LoadFile(); });
  connect(directory_, &QPushButton::clicked, this, [this] { dir_import_->setVisible(!dir_import_->isVisible()); });
  // Lines fetched from the directory replace the whole import text, joined with newlines, and the
  // frame closes.
  connect(dir_import_, &TframeDirImport::LinesReady, this, [this](const QStringList& lines) {
    import_->setPlainText(lines.join('\n'));
    dir_import_->hide();
  });
  connect(dir_import_, &TframeDirImport::Closed, dir_import_, &QWidget::hide);

  Texts();
  // Called once here so that Add starts disabled while the boxes are empty.
  UpdateAdd();
}

void TframeNewUser::Texts() {
  add_box_->setTitle(Tr(460, "New account"));
  account_label_->setText(Tr(461, "Account") + ":");
  password_label_->setText(Tr(462, "Password") + ":");
  email_label_->setText(Tr(463, "Secure e-mail") + ":");
  generate_->setText("<a href=\"gen\">" + Tr(444, "generate").toHtmlEscaped() + "</a>");
  add_->setText(Tr(464, "Add"));
  import_box_->setTitle(Tr(465, "Import"));
  import_hint_->setText(Tr(466, "One account per line: account;password;secure e-mail;first name;last name;nick;"
                                "e-mail;company;department;position;region;city;zip code;address;homepage;"
                                "home phone;work phone;cell phone;fax;about;birth date (dd.mm.yyyy);"
                                "gender (0-2);country code"));
  load_->setText(Tr(467, "Load from file..."));
  directory_->setText(Tr(468, "Directory..."));
  // The caption depends on showing_results_, so Texts must run again whenever that flag changes,
  // as ImportClicked, AbortImport and FinishImport do.
  import_button_->setText(showing_results_ ? Tr(193, "New import") : Tr(226, "Import"));
  dir_import_->Texts();
}

void TframeNewUser::UpdateAdd() {
  const std::string email = secure_email_->text().trimmed().toStdString();
  // The password is not trimmed, so a password of only spaces still enables Add; a blank e-mail is
  // allowed, but a non-blank one must pass IsValidEmail.
  add_->setEnabled(!account_->text().trimmed().isEmpty() && !password_->text().isEmpty() &&
                   (email.empty() || IsValidEmail(email)));
}

void TframeNewUser::LoadFile() {
  const QString path = QFileDialog::getOpenFileName(host_.Window(), Tr(467, "Load from file..."), QString(),
                                                    Tr(469, "Text files (*.txt *.csv);;All files (*)"));
  // An empty path means the dialog was cancelled.
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    host_.ShowMessage(Tr(14, "Error") + ": " + file.errorString());
    return;
  }
  // Windows line ends become \n so that StartImport's split on \n leaves no trailing \r in a line;
  // the file replaces the whole import text.
  import_->setPlainText(QString::fromUtf8(file.readAll()).replace("\r\n", "\n"));
}

void TframeNewUser::ImportClicked() {
  if (running_) return;
  if (showing_results_) {  // back to the import box
    showing_results_ = false;
    results_->hide();
    import_->show();
    Texts();
    return;
  }
  StartImport();
}

void TframeNewUser::StartImport() {
  // Every line is checked before anything is sent, so one bad line stops the whole import: with
  // lines "a;p", a blank line and a third line that fails ParseImportLine, the blank is skipped,
  // the third is reported and no request goes out.
  const QStringList lines = import_->toPlainText().split('\n');
  bool any = false;
  for (const QString& line : lines) {
    if (line.trimmed().isEmpty()) continue;
    if (!ParseImportLine(line.toStdString()).valid) {
      host_.ShowMessage(Tr(227, "Invalid line:") + "\n" + line.left(kShownLineLen) + "..");
      return;
    }
    any = true;
  }
  // If every line is blank there is nothing to do and the page stays as it is.
  if (!any) return;
  // Blank lines stay in lines_ so that next_ indexes the box's own lines; SendNext skips them.
  lines_ = lines;
  next_ = 0;
  running_ = true;
  showing_results_ = true;
  import_->hide();
  results_->clear();
  results_->show();
  import_button_->setEnabled(false);
  load_->setEnabled(false);
  directory_->setEnabled(false);
  SendNext();
}

void TframeNewUser::SendNext() {
  while (next_ < lines_.size()) {
    // current_ keeps the parsed line so ImportResult can name its account and build the follow-up
    // update.
    current_ = ParseImportLine(lines_[next_].toStdString());
    if (current_.valid) {
      // Only one request is out at a time; the loop resumes from ImportResult when its reply
      // comes.
      host_.Client().UserOper(current_.AddRequest(), kImportAddRequestId);
      return;
    }
    ++next_;  // blank line
  }
  // Reached once next_ passes the last line, including when all the remaining lines are blank.
  FinishImport();
}

void TframeNewUser::ImportResult(int code, uint32_t request_id) {
  // Replies that arrive after the run ended, whether finished or aborted, are dropped.
  if (!running_) return;
  if (request_id == kImportAddRequestId) {
    // Each add reply writes one result line, such as "acc1 - " followed by the text
    // UserOperResultText gives for the code.
    results_->appendPlainText(QString::fromStdString(current_.account) + " - " + UserOperResultText(code));
    // Only a successful add whose line needs it sends the update. The run waits for that reply
    // before moving on, and the update's result is not written.
    if (code == 0 && current_.NeedsUpdate()) {
      host_.Client().UserOper(current_.UpdateRequest(), kImportUpdateRequestId);
      return;
    }
  } else if (request_id != kImportUpdateRequestId) {
    return;
  }
  // Both an add reply without a follow-up update and an update reply end up here and move on to
  // the next line.
  ++next_;
  SendNext();
}

void TframeNewUser::AbortImport() {
  // The results box stays shown and showing_results_ stays true, so the button reads "New import"
  // and a click returns to the import text.
  if (!running_) return;
  running_ = false;
  import_button_->setEnabled(true);
  load_->setEnabled(true);
  directory_->setEnabled(true);
  Texts();
}

void TframeNewUser::FinishImport() {
  running_ = false;
  import_button_->setEnabled(true);
  load_->setEnabled(true);
  directory_->setEnabled(true);
  Texts();
  host_.ShowResult(Tr(115, "Done"));
}

}  // namespace korvel::adm
