/*
 * Shows one account's details as a two-column caption/value tree and turns the panel's buttons and
 * edits into user-operation requests passed to the send callback. The kRows table drives the flow:
 * BuildRows walks it to fill the tree, RawValue fetches a row's value by details number, and
 * ShownValue makes that value readable. EditRow and ChangedField use the same tree row index to
 * build one update field, whose wTLD is the row's update number. ShowUser must come first:
 * SendSimple, EditRow and every button UpdateButtons enables need a non-empty account. Texts
 * rebuilds the rows so their captions follow the language.
 */
#include "console/f_user_panel.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/core/u_bufaccs.h"
#include "console/core/u_password_gen.h"
#include "console/f_users_texts.h"
#include "console/u_apply.h"
#include "console/u_flow_layout.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

// The kind decides three things: how ShownValue prints a row, which editor EditRow opens, and how
// ChangedField encodes the new value for the wire.
enum class TKind : uint8_t { kReadOnly, kText, kMemo, kSecureEmail, kCountry, kLang, kGender, kBirthDate, kYesNo };

// One row per field of the details reply, in its numbering.
struct TRow {
  int number;       // details wTLD
  // A value of 0 marks a read-only row, and both EditRow and ChangedField refuse such rows.
  uint32_t update;  // wTLD of the update request; 0: read-only
  TKind kind;
  const char* caption;
};
// Order matters because the tree is filled in this order, so a tree row index is also an index
// into this table. The update numbers do not follow the details numbers by a fixed offset (Nick is
// details 4 but update 6), so each is listed explicitly.
constexpr TRow kRows[] = {
    {2, 0, TKind::kReadOnly, "Account"},
    {3, 4, TKind::kSecureEmail, "Secure e-mail"},
    {4, 6, TKind::kText, "Nick"},
    {5, 7, TKind::kText, "First name"},
    {6, 8, TKind::kText, "Last name"},
    {7, 9, TKind::kCountry, "Country"},
    {8, 10, TKind::kText, "Region or state"},
    {9, 11, TKind::kText, "City"},
    {10, 12, TKind::kText, "Zip code"},
    {11, 13, TKind::kText, "Address"},
    {12, 14, TKind::kLang, "Language"},
    {13, 15, TKind::kLang, "Additional language"},
    {14, 16, TKind::kGender, "Gender"},
    {15, 17, TKind::kBirthDate, "Birth date"},
    {16, 18, TKind::kText, "Homepage"},
    {17, 19, TKind::kMemo, "About"},
    {18, 20, TKind::kText, "Interests"},
    {19, 21, TKind::kText, "E-mail"},
    {20, 22, TKind::kText, "Additional e-mail"},
    {21, 23, TKind::kText, "Home phone"},
    {22, 24, TKind::kText, "Work phone"},
    {23, 25, TKind::kText, "Cell phone"},
    {24, 26, TKind::kText, "Fax number"},
    {25, 0, TKind::kReadOnly, "Password hash"},
    {26, 0, TKind::kReadOnly, "Registered"},
    {27, 0, TKind::kReadOnly, "Status"},
    {28, 0, TKind::kReadOnly, "Last login"},
    {29, 0, TKind::kReadOnly, "Last address"},
    {30, 0, TKind::kReadOnly, "Banned"},
    {31, 0, TKind::kReadOnly, "Ban date"},
    {32, 0, TKind::kReadOnly, "Ban reason"},
    {33, 0, TKind::kReadOnly, "Login count"},
    {34, 27, TKind::kYesNo, "Hide online status in search"},
    {35, 28, TKind::kText, "Company"},
    {36, 29, TKind::kText, "Department"},
    {37, 30, TKind::kText, "Position"},
};
// Upper bound for the row index that ChangedField and EditRow accept.
constexpr int kRowCount = static_cast<int>(std::size(kRows));
// Captions are texts 400 + the details number.
constexpr int kCaptionBase = 400;

QString U(const TWideStr& s) { return QString::fromStdU16String(std::u16string(s.view())); }

// Zero days means no date and gives empty text. Otherwise DateToWire's result is taken as seconds
// since the Unix epoch, read as UTC and shown in local time.
QString DateTimeText(double days) {
  if (days == 0) return {};
  return QDateTime::fromSecsSinceEpoch(DateToWire(days), Qt::UTC).toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
}

// Unlike DateTimeText, the date is taken in UTC and not converted to local time. ChangedField
// compares against this yyyy-MM-dd text.
QString DateText(double days) {
  if (days == 0) return {};
  return QDateTime::fromSecsSinceEpoch(DateToWire(days), Qt::UTC).date().toString("yyyy-MM-dd");
}

QString YesNo(bool v) { return v ? Tr(122, "Yes") : Tr(121, "No"); }

// Code 1 is female and 2 is male; any other code, including 0, gives empty text. EditRow offers
// the same three codes.
QString GenderText(int g) {
  if (g == 1) return Tr(124, "Female");
  if (g == 2) return Tr(123, "Male");
  return {};
}

// The value a row's editor starts from (codes as numbers, dates as text).
QString RawValue(const TTarvoUser& u, int number) {
  // Keyed by details number, not by row index. ChangedField compares an edited value against this
  // text, so an editor must produce the same format for an untouched value to count as unchanged:
  // code numbers as decimal text, a birth date as yyyy-MM-dd. An unknown number gives empty text.
  switch (number) {
    case 2: return U(u.AccountName);
    case 3: return U(u.SecureEmail);
    case 4: return U(u.Nick);
    case 5: return U(u.FirstName);
    case 6: return U(u.LastName);
    case 7: return QString::number(u.CountryCode);
    case 8: return U(u.RegionState);
    case 9: return U(u.City);
    case 10: return U(u.ZipCode);
    case 11: return U(u.Address);
    case 12: return QString::number(u.LangCode);
    case 13: return QString::number(u.AddLangCode);
    case 14: return QString::number(u.Gender);
    case 15: return DateText(u.BirthDate);
    case 16: return U(u.Homepage);
    case 17: return U(u.About);
    case 18: return U(u.Interests);
    case 19: return U(u.Email);
    case 20: return U(u.AddEmail);
    case 21: return U(u.HomePhone);
    case 22: return U(u.WorkPhone);
    case 23: return U(u.CellPhone);
    case 24: return U(u.FaxNumber);
    case 25: return U(u.PasswordHash);
    case 26: return DateTimeText(u.RegDate);
    case 27: return QString::number(u.Status);
    case 28: return DateTimeText(u.LastLoginDate);
    case 29: return U(u.LastIP);
    case 30: return QString::number(u.Banned);
    case 31: return DateTimeText(u.BanDate);
    case 32: return U(u.BanReason);
    case 33: return QString::number(u.LoginCount);
    case 34: return QString::number(u.HideOnlineInSearch);
    case 35: return U(u.Company);
    case 36: return U(u.Department);
    case 37: return U(u.Position);
    default: return {};
  }
}

// Codes become names through the lookups. Banned (30) is a read-only row, yet it is still printed
// as Yes/No by its number. In About (17), line feeds are replaced by spaces so the value stays on
// one tree line and one copied line.
QString ShownValue(const TTarvoUser& u, const TRow& row) {
  const QString raw = RawValue(u, row.number);
  switch (row.kind) {
    case TKind::kCountry: return CountryName(raw.toInt());
    case TKind::kLang: return LanguageName(raw.toInt());
    case TKind::kGender: return GenderText(raw.toInt());
    case TKind::kYesNo: return YesNo(raw.toInt() != 0);
    default: break;
  }
  if (row.number == 30) return YesNo(raw.toInt() != 0);
  if (row.number == 17) return QString(raw).replace('\n', ' ');
  return raw;
}

QPushButton* Button(const char* name, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  return b;
}

QLineEdit* Edit(const char* name, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setProperty(kNoTrackProperty, true);  // an action's input, no setting
  return e;
}

// The first item is an empty entry with code 0. When the current code is not in the list, findData
// returns -1 and std::max picks that empty entry; for example, an unknown country code selects
// index 0.
void FillCodes(QComboBox* box, const QList<QPair<QString, int>>& codes, int current) {
  box->addItem(QString(), 0);
  for (const auto& [name, code] : codes) box->addItem(name, code);
  box->setMaxVisibleItems(20);
  box->setCurrentIndex(std::max(0, box->findData(current)));
}

}  // namespace

// Builds the layout from top to bottom: title, details tree, copy buttons, password box, secure
// e-mail box, ban box, then the account operations. It wires the signals last and ends with Texts
// and UpdateButtons, so every caption is set and every operation starts disabled while no account
// is shown.
TframeUserPanel::TframeUserPanel(TConsoleHost& host, TSendOper send, QWidget* parent)
    : QWidget(parent), host_(host), send_(std::move(send)) {
  setObjectName("userPanel");
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(this);
  layout->addWidget(title_);

  details_ = new QTreeWidget(this);
  details_->setObjectName("detailsView");
  details_->setProperty(kNoTrackProperty, true);
  details_->setColumnCount(2);
  details_->setRootIsDecorated(false);
  // The values are what the administrator reads: the captions share the width.
  details_->header()->setSectionResizeMode(0, QHeaderView::Interactive);
  details_->header()->setStretchLastSection(true);
  // The first column starts as wide as the text "Additional language" in the tree's font, plus 12
  // pixels. The user can still resize it.
  details_->setColumnWidth(0, details_->fontMetrics().horizontalAdvance(QStringLiteral("Additional language")) + 12);
  layout->addWidget(details_, 1);
  // Button rows wrap when the panel is narrow.
  auto* copy_row = new TFlowLayout;
  copy_row_ = Button("btnCopyRow", this);
  copy_all_ = Button("btnCopyAll", this);
  candidate_ = Button("btnAddCandidate", this);
  copy_row->addWidget(copy_row_);
  copy_row->addWidget(copy_all_);
  copy_row->addWidget(candidate_);
  layout->addLayout(copy_row);

  pass_box_ = new QGroupBox(this);
  auto* pass = new QHBoxLayout(pass_box_);
  password_ = Edit("editChangePassword", pass_box_);
  password_->setMaxLength(1024);
  gen_password_ = new QLabel(pass_box_);
  gen_password_->setObjectName("lnkGenPassword");
  set_password_ = Button("btnSetPassword", pass_box_);
  pass->addWidget(password_, 1);
  pass->addWidget(gen_password_);
  pass->addWidget(set_password_);
  layout->addWidget(pass_box_);

  email_box_ = new QGroupBox(this);
  auto* email = new QHBoxLayout(email_box_);
  secure_email_ = Edit("editChangeSecureEmail", email_box_);
  secure_email_->setMaxLength(1024);
  set_email_ = Button("btnSetSecureEmail", email_box_);
  email->addWidget(secure_email_, 1);
  email->addWidget(set_email_);
  layout->addWidget(email_box_);

  ban_box_ = new QGroupBox(this);
  auto* ban = new QGridLayout(ban_box_);
  ban_reason_ = Edit("editBanReason", ban_box_);
  ban_reason_->setMaxLength(2048);
  ban_ = Button("btnBan", ban_box_);
  unban_ = Button("btnUnban", ban_box_);
  ban->addWidget(ban_reason_, 0, 0, 1, 2);
  ban->addWidget(ban_, 1, 0);
  ban->addWidget(unban_, 1, 1);
  layout->addWidget(ban_box_);

  auto* ops = new TFlowLayout;
  kick_ = Button("btnKick", this);
  clear_cl_ = Button("btnClearCL", this);
  delete_ = Button("btnDelete", this);
  ops->addWidget(kick_);
  ops->addWidget(clear_cl_);
  ops->addWidget(delete_);
  layout->addLayout(ops);

  connect(copy_row_, &QPushButton::clicked, this, [this] {
    // Uses the tree's current item. With no current item the index is -1 and nothing is copied.
    const int row = details_->indexOfTopLevelItem(details_->currentItem());
    if (row >= 0) QApplication::clipboard()->setText(RowText(row));
  });
  connect(copy_all_, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(AllRowsText()); });
  connect(candidate_, &QPushButton::clicked, this, [this] {
    // The candidate is keyed by account name. Its display name is built from the account, nick,
    // first name and last name of the user last shown.
    if (account_.isEmpty()) return;
    host_.Candidates().Add(account_.toStdString(),
                           TBufAccs::DisplayName(account_.toStdString(), user_.Nick.ToUtf8(), user_.FirstName.ToUtf8(),
                                                 user_.LastName.ToUtf8()));
  });
  // Filling the edit fires textChanged, which runs UpdateButtons and so enables the Change button.
  connect(gen_password_, &QLabel::linkActivated, this,
          [this] { password_->setText(QString::fromStdString(GeneratePassword())); });
  connect(password_, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  connect(secure_email_, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  // The trimmed password travels in the request's password member, with no fields.
  connect(set_password_, &QPushButton::clicked, this,
          [this] { SendSimple(TAdminOperCode::kUpdate, {}, password_->text().trimmed().toStdString()); });
  connect(set_email_, &QPushButton::clicked, this, [this] {
    // Sent as a single field. Empty text is allowed here, because UpdateButtons enables the button
    // for either an empty or a valid address.
    SendSimple(TAdminOperCode::kUpdate, {{kAdmOperSecureEmailWtld, secure_email_->text().trimmed().toStdString()}});
  });
  // Ban and unban both carry the trimmed reason as field 5, cut to 2048 characters, which is also
  // the edit's maximum length.
  const auto ban_op = [this](TAdminOperCode op) {
    SendSimple(op, {{5, ban_reason_->text().trimmed().left(2048).toStdString()}});
  };
  connect(ban_, &QPushButton::clicked, this, [ban_op] { ban_op(TAdminOperCode::kBan); });
  connect(unban_, &QPushButton::clicked, this, [ban_op] { ban_op(TAdminOperCode::kUnban); });
  // Kick is sent at once, while clearing the contact list and deleting first ask for confirmation.
  connect(kick_, &QPushButton::clicked, this, [this] { SendSimple(TAdminOperCode::kKick); });
  connect(clear_cl_, &QPushButton::clicked, this, [this] {
    if (host_.Confirm(Tr(196, "Clear the contact list of this account?") + "\n" + Tr(125, "Continue?"))) {
      SendSimple(TAdminOperCode::kClearCl);
    }
  });
  connect(delete_, &QPushButton::clicked, this, [this] {
    if (host_.Confirm(Tr(54, "Delete account") + ": " + account_ + ". " +
                      Tr(157, "All data of the account will be lost") + ". " + Tr(125, "Continue?"))) {
      SendSimple(TAdminOperCode::kDelete);
    }
  });
  // Double-clicking a read-only row does nothing, because EditRow returns early for it.
  connect(details_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { EditRow(item); });

  Texts();
  UpdateButtons();
}

// The title shows the account in bold, HTML-escaped. Rows are rebuilt only while an account is
// shown, since their captions also come from Tr.
void TframeUserPanel::Texts() {
  title_->setText(account_.isEmpty() ? QString() : "<b>" + account_.toHtmlEscaped() + "</b>");
  details_->setHeaderLabels({Tr(400, "Field"), Tr(401, "Value")});
  copy_row_->setText(Tr(440, "Copy row"));
  copy_all_->setText(Tr(441, "Copy all"));
  candidate_->setText(Tr(442, "Add to candidates"));
  pass_box_->setTitle(Tr(443, "Change password"));
  gen_password_->setText("<a href=\"gen\">" + Tr(444, "generate").toHtmlEscaped() + "</a>");
  set_password_->setText(Tr(445, "Change"));
  email_box_->setTitle(Tr(446, "Change secure e-mail"));
  set_email_->setText(Tr(445, "Change"));
  ban_box_->setTitle(Tr(447, "Ban reason"));
  ban_->setText(Tr(448, "Ban"));
  unban_->setText(Tr(449, "Unban"));
  kick_->setText(Tr(450, "Kick"));
  clear_cl_->setText(Tr(451, "Clear contact list"));
  delete_->setText(Tr(452, "Delete"));
  if (!account_.isEmpty()) BuildRows();
}

// The copy is stored before Texts and BuildRows read it. ClosePanel passes an empty user, which
// empties the account: the title is cleared and UpdateButtons disables every operation.
void TframeUserPanel::ShowUser(const TTarvoUser& user) {
  user_ = user;
  account_ = U(user.AccountName);
  Texts();
  BuildRows();
  UpdateButtons();
}

// Remembers the current row index and restores it after the rebuild, so a language change or a
// fresh details reply keeps the selection. The row count is fixed by kRows.
void TframeUserPanel::BuildRows() {
  const int current = details_->indexOfTopLevelItem(details_->currentItem());
  details_->clear();
  for (const TRow& row : kRows) {
    auto* item = new QTreeWidgetItem(details_);
    item->setText(0, Tr(kCaptionBase + row.number, row.caption));
    item->setText(1, ShownValue(user_, row));
  }
  if (current >= 0 && current < details_->topLevelItemCount()) details_->setCurrentItem(details_->topLevelItem(current));
}

// An out-of-range row gives empty text.
QString TframeUserPanel::RowText(int row) const {
  const QTreeWidgetItem* item = details_->topLevelItem(row);
  return item ? item->text(0) + '\t' + item->text(1) : QString();
}

QString TframeUserPanel::AllRowsText() const {
  QStringList lines;
  for (int i = 0; i < details_->topLevelItemCount(); ++i) lines << RowText(i);
  return lines.join("\r\n");
}

// Every control needs a shown account. The password Change button also needs non-blank trimmed
// text. The e-mail Change button needs either empty text or a valid address, so clearing the
// secure e-mail is allowed.
void TframeUserPanel::UpdateButtons() {
  const bool shown = !account_.isEmpty();
  for (QWidget* w : std::initializer_list<QWidget*>{copy_row_, copy_all_, candidate_, ban_, unban_, kick_, clear_cl_,
                                                     delete_, password_, secure_email_, ban_reason_}) {
    w->setEnabled(shown);
  }
  set_password_->setEnabled(shown && !password_->text().trimmed().isEmpty());
  const std::string email = secure_email_->text().trimmed().toStdString();
  set_email_->setEnabled(shown && (email.empty() || IsValidEmail(email)));
}

// Without an account nothing is sent. Otherwise the request gets the operation, the account, any
// fields and the optional password, and goes to the send callback.
void TframeUserPanel::SendSimple(TAdminOperCode op, std::vector<admin::TParamValue> fields,
                                 std::optional<std::string> password) {
  if (account_.isEmpty()) return;
  admin::TUserOperRequest r;
  r.op = op;
  r.account = account_.toStdString();
  r.password = std::move(password);
  r.fields = std::move(fields);
  send_(r);
}

// Reads a DWORD from the client's parameter list and returns half of it when it is present and
// above 1, otherwise 32767. For example, 4096 gives 2048, while 1 or a missing value gives 32767.
uint32_t TframeUserPanel::HalfLimit(uint32_t wtld) const {
  const auto limit = admin::ParamDWord(host_.Client().Params(), wtld);
  return limit && *limit > 1 ? *limit / 2 : 32767;
}

// Out-of-range or read-only rows give false. Free-text kinds are trimmed before the comparison;
// coded kinds are compared as decimal text. On a change, the field gets the row's update wTLD and
// a value encoded by kind. It returns false for a date that does not parse or for a non-empty
// invalid e-mail, so nothing is sent.
bool TframeUserPanel::ChangedField(int row, const QString& value, admin::TParamValue& out) const {
  if (row < 0 || row >= kRowCount || kRows[row].update == 0) return false;
  const TRow& r = kRows[row];
  const QString old = RawValue(user_, r.number);
  const QString now = r.kind == TKind::kMemo || r.kind == TKind::kText || r.kind == TKind::kSecureEmail
                          ? value.trimmed()
                          : value;
  // For example, if the old value is "Smith" and the user typed " Smith ", the trimmed text is
  // equal, so nothing is sent.
  if (now == old) return false;
  out.wtld = r.update;
  switch (r.kind) {
    case TKind::kCountry:
    case TKind::kLang:
      // Country and language codes go out as a 16-bit word; gender and the yes/no flag go out as
      // one byte.
      out.wire = WordToBytes(static_cast<uint16_t>(now.toUInt()));
      break;
    case TKind::kGender:
    case TKind::kYesNo:
      out.wire = ByteToBytes(static_cast<uint8_t>(now.toUInt()));
      break;
    case TKind::kBirthDate: {
      const QDate d = QDate::fromString(now, "yyyy-MM-dd");
      if (!d.isValid()) return false;
      // The day count is kUnixEpochDays plus the days since 1970-01-01, so 1970-01-02 gives
      // kUnixEpochDays + 1. DateToWire then converts it in the same way DateText reads it back.
      const double days = kUnixEpochDays + static_cast<double>(QDate(1970, 1, 1).daysTo(d));
      out.wire = QWordToBytes(static_cast<uint64_t>(DateToWire(days)));
      break;
    }
    case TKind::kSecureEmail:
      // An empty text clears the secure e-mail. A non-empty invalid text is refused without any
      // message.
      if (!now.isEmpty() && !IsValidEmail(now.toStdString())) return false;
      out.wire = now.toStdString();
      break;
    default:
      out.wire = now.toStdString();
      break;
  }
  return true;
}

// Opens a modal dialog over the host window with an editor chosen by the row's kind. The value
// closure reads that editor only after OK, and ChangedField decides whether an update is sent.
void TframeUserPanel::EditRow(QTreeWidgetItem* item) {
  const int row = details_->indexOfTopLevelItem(item);
  if (row < 0 || row >= kRowCount || kRows[row].update == 0 || account_.isEmpty()) return;
  const TRow& r = kRows[row];
  const QString old = RawValue(user_, r.number);

  QDialog dlg(host_.Window());
  dlg.setWindowTitle(item->text(0));
  auto* layout = new QVBoxLayout(&dlg);
  std::function<QString()> value;
  switch (r.kind) {
    case TKind::kMemo: {
      auto* memo = new QPlainTextEdit(old, &dlg);
      // The About text is cut to half of client parameter 27.
      const int limit = static_cast<int>(HalfLimit(27));
      layout->addWidget(memo);
      value = [memo, limit] { return memo->toPlainText().left(limit); };
      break;
    }
    case TKind::kCountry:
    case TKind::kLang:
    case TKind::kGender:
    case TKind::kYesNo: {
      auto* box = new QComboBox(&dlg);
      if (r.kind == TKind::kCountry) FillCodes(box, SortedCountries(), old.toInt());
      if (r.kind == TKind::kLang) FillCodes(box, SortedLanguages(), old.toInt());
      if (r.kind == TKind::kGender) {
        box->addItem(QString(), 0);
        box->addItem(Tr(124, "Female"), 1);
        box->addItem(Tr(123, "Male"), 2);
      }
      if (r.kind == TKind::kYesNo) {
        box->addItem(Tr(121, "No"), 0);
        box->addItem(Tr(122, "Yes"), 1);
      }
      // For country and language, FillCodes has already chosen the index; this line also covers
      // gender and yes/no. An unmatched code falls back to index 0.
      box->setCurrentIndex(std::max(0, box->findData(old.toInt())));
      layout->addWidget(box);
      value = [box] { return QString::number(box->currentData().toInt()); };
      break;
    }
    case TKind::kBirthDate: {
      auto* cal = new QCalendarWidget(&dlg);
      const QDate d = QDate::fromString(old, "yyyy-MM-dd");
      // An empty or unparsable birth date starts the calendar at today.
      cal->setSelectedDate(d.isValid() ? d : QDate::currentDate());
      layout->addWidget(cal);
      value = [cal] { return cal->selectedDate().toString("yyyy-MM-dd"); };
      break;
    }
    default: {
      auto* edit = new QLineEdit(old, &dlg);
      // The secure e-mail allows 1024 characters; other text fields allow half of client parameter
      // 26.
      edit->setMaxLength(static_cast<int>(r.kind == TKind::kSecureEmail ? 1024 : HalfLimit(26)));
      layout->addWidget(edit);
      value = [edit] { return edit->text(); };
      break;
    }
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  // Cancel or closing the dialog sends nothing. The editors belong to the dialog on the stack, so
  // value() must be called before this method returns.
  if (dlg.exec() != QDialog::Accepted) return;
  admin::TParamValue field;
  // Each edit sends at most one field in its own update request.
  if (ChangedField(row, value(), field)) SendSimple(TAdminOperCode::kUpdate, {field});
}

}  // namespace korvel::adm
