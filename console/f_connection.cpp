// The connection page. Its values go to the settings at exit and to the
// protocol client on every connect.
#include "console/f_connection.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "console/core/u_adm_settings.h"
#include "console/u_box_width.h"
#include "console/u_lang.h"

namespace korvel::adm {

// Trims the text and reads it as an unsigned number. A failed parse, which includes an empty box,
// or a value of zero gives an empty string; any other value comes back in plain decimal, so "
// 0080" becomes "80" and "0" becomes "".
QString PortBoxText(const QString& typed) {
  bool ok = false;
  const qulonglong value = typed.trimmed().toULongLong(&ok);
  if (!ok || value == 0) return {};
  return QString::number(value);
}

// The validator, owned by the edit, allows zero to five digits, including an empty box. The
// textChanged handler rewrites the text into the PortBoxText form, so typing "08" leaves "8" and a
// lone "0" is wiped. setText fires textChanged again, but then the text is already clean, which
// ends the loop.
void MakePortBox(QLineEdit* edit) {
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), edit));
  FitNumberBox(edit, 99999);  // what five digits can hold
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) {
    const QString clean = PortBoxText(text);
    if (clean != text) edit->setText(clean);
  });
}

namespace {

// Translated caption with a trailing colon, as form labels show it.
QString Label(int id, const char* fallback) { return Tr(id, fallback) + QLatin1Char(':'); }

// The server's default admin ports, plain and TLS.
constexpr int kPlainAdminPort = 7024;
constexpr int kTlsAdminPort = 7034;

}  // namespace

// Each widget is parented to its group box, and each group has its own form layout. The labels
// stay blank until the Texts call at the end fills them.
TframeConnection::TframeConnection(QWidget* parent) : QWidget(parent) {
  key_group_ = new QGroupBox(this);
  key_label_ = new QLabel(key_group_);
  key_ = new QLineEdit(key_group_);
  key_->setObjectName(QStringLiteral("editKey"));
  key_->setEchoMode(QLineEdit::Password);
  save_key_ = new QCheckBox(key_group_);
  save_key_->setObjectName(QStringLiteral("chkSaveKey"));
  auto* key_form = new QFormLayout(key_group_);
  key_form->addRow(key_label_, key_);
  key_form->addRow(save_key_);

  server_group_ = new QGroupBox(this);
  host_label_ = new QLabel(server_group_);
  host_ = new QComboBox(server_group_);
  host_->setObjectName(QStringLiteral("comboHost"));
  host_->setEditable(true);
  host_->setInsertPolicy(QComboBox::NoInsert);
  port_label_ = new QLabel(server_group_);
  port_ = new QLineEdit(server_group_);
  port_->setObjectName(QStringLiteral("editPort"));
  MakePortBox(port_);
  tls_ = new QCheckBox(server_group_);
  tls_->setObjectName(QStringLiteral("chkTls"));
  ca_file_label_ = new QLabel(server_group_);
  ca_file_ = new QLineEdit(server_group_);
  ca_file_->setObjectName(QStringLiteral("editCaFile"));
  // The usual ports follow the choice; a port the administrator typed stays.
  connect(tls_, &QCheckBox::toggled, this, [this](bool on) {
    // A true value means TLS was just switched on. So a box showing 7024 becomes 7034, and
    // switching off turns 7034 back into 7024. Any other port, an empty box included, is left as
    // it is.
    if (port_->text() == QString::number(on ? kPlainAdminPort : kTlsAdminPort)) {
      port_->setText(QString::number(on ? kTlsAdminPort : kPlainAdminPort));
    }
    // The CA file only counts with TLS, which matches Options, where ca_file is sent only when tls
    // is set.
    ca_file_->setEnabled(on);
  });
  auto* server_form = new QFormLayout(server_group_);
  server_form->addRow(host_label_, host_);
  server_form->addRow(port_label_, port_);
  server_form->addRow(tls_);
  server_form->addRow(ca_file_label_, ca_file_);

  proxy_group_ = new QGroupBox(this);
  proxy_type_label_ = new QLabel(proxy_group_);
  proxy_type_ = new QComboBox(proxy_group_);
  proxy_type_->setObjectName(QStringLiteral("comboProxyType"));
  // The row index is what ToSettings stores as ProxyType and what Options sends as proxy_type, and
  // FromSettings accepts 0 to 5 for these six rows. Reordering or inserting entries changes the
  // meaning of saved values.
  proxy_type_->addItems({QStringLiteral("-"), QStringLiteral("HTTP"), QStringLiteral("HTTPS"),
                         QStringLiteral("SOCKS 4"), QStringLiteral("SOCKS 4A"), QStringLiteral("SOCKS 5")});
  proxy_host_label_ = new QLabel(proxy_group_);
  proxy_host_ = new QLineEdit(proxy_group_);
  proxy_host_->setObjectName(QStringLiteral("editProxyHost"));
  proxy_port_label_ = new QLabel(proxy_group_);
  proxy_port_ = new QLineEdit(proxy_group_);
  proxy_port_->setObjectName(QStringLiteral("editProxyPort"));
  MakePortBox(proxy_port_);
  proxy_user_label_ = new QLabel(proxy_group_);
  proxy_user_ = new QLineEdit(proxy_group_);
  proxy_user_->setObjectName(QStringLiteral("editProxyUser"));
  proxy_password_label_ = new QLabel(proxy_group_);
  proxy_password_ = new QLineEdit(proxy_group_);
  proxy_password_->setObjectName(QStringLiteral("editProxyPassword"));
  proxy_password_->setEchoMode(QLineEdit::Password);
  auto* proxy_form = new QFormLayout(proxy_group_);
  proxy_form->addRow(proxy_type_label_, proxy_type_);
  proxy_form->addRow(proxy_host_label_, proxy_host_);
  proxy_form->addRow(proxy_port_label_, proxy_port_);
  proxy_form->addRow(proxy_user_label_, proxy_user_);
  proxy_form->addRow(proxy_password_label_, proxy_password_);

  connect_ = new QPushButton(this);
  connect_->setObjectName(QStringLiteral("btnConnect"));
  // The page only signals the click. Whether to connect or disconnect is decided elsewhere and
  // reported back through SetConnectText.
  connect(connect_, &QPushButton::clicked, this, &TframeConnection::ToggleConnection);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(key_group_);
  layout->addWidget(server_group_);
  layout->addWidget(proxy_group_);
  auto* button_row = new QHBoxLayout;
  button_row->addStretch(1);
  button_row->addWidget(connect_);
  layout->addLayout(button_row);
  layout->addStretch(1);
  Texts();
}

// Fills the boxes from saved settings. The host box gets the saved history as its items, and the
// saved host goes in as the edit text, whether or not it is in that history.
void TframeConnection::FromSettings(const TAdmSettings& s) {
  key_->setText(QString::fromStdString(s.ServerKey));
  save_key_->setChecked(s.SaveKey);
  host_->clear();
  for (const std::string& h : s.AdminHosts) host_->addItem(QString::fromStdString(h));
  host_->setEditText(QString::fromStdString(s.AdminHost));
  // Goes through PortBoxText so a stored 0 shows as an empty box, which ToSettings turns back into
  // 0.
  port_->setText(PortBoxText(QString::number(s.AdminPort)));
  {
    // Without the blocker, the toggled handler would swap a stored 7024 or 7034 for the other
    // default.
    const QSignalBlocker quiet(tls_);  // the stored port stays as stored
    tls_->setChecked(s.AdminTls);
  }
  ca_file_->setText(QString::fromStdString(s.AdminCaFile));
  // Set by hand because the blocked toggle did not run the handler that normally does it.
  ca_file_->setEnabled(s.AdminTls);
  // Values outside the six combo rows fall back to row 0, the "-" entry.
  proxy_type_->setCurrentIndex(s.ProxyType >= 0 && s.ProxyType <= 5 ? s.ProxyType : 0);
  proxy_host_->setText(QString::fromStdString(s.ProxyHost));
  proxy_port_->setText(PortBoxText(QString::number(s.ProxyPort)));
  proxy_user_->setText(QString::fromStdString(s.Username));
  proxy_password_->setText(QString::fromStdString(s.Password));
}

// Key, host, CA file and proxy host are trimmed; proxy user and password are kept exactly as
// typed. An empty port box gives toInt a value of 0.
void TframeConnection::ToSettings(TAdmSettings& s) const {
  s.ServerKey = key_->text().trimmed().toStdString();
  s.SaveKey = save_key_->isChecked();
  s.AdminHost = host_->currentText().trimmed().toStdString();
  s.AdminPort = port_->text().toInt();
  s.AdminTls = tls_->isChecked();
  s.AdminCaFile = ca_file_->text().trimmed().toStdString();
  s.ProxyType = proxy_type_->currentIndex();
  s.ProxyHost = proxy_host_->text().trimmed().toStdString();
  s.ProxyPort = proxy_port_->text().toInt();
  s.Username = proxy_user_->text().toStdString();
  s.Password = proxy_password_->text().toStdString();
}

// Builds what the protocol client gets on each connect, with the ports passed as box text rather
// than numbers. A CA file typed while TLS is off is left out.
TConnectOptions TframeConnection::Options() const {
  TConnectOptions o;
  o.host = host_->currentText().trimmed();
  o.port = port_->text();
  o.key = key_->text().trimmed();
  o.tls = tls_->isChecked();
  if (o.tls) o.ca_file = ca_file_->text().trimmed();
  o.proxy_type = proxy_type_->currentIndex();
  o.proxy_host = proxy_host_->text().trimmed();
  o.proxy_port = proxy_port_->text();
  o.proxy_user = proxy_user_->text();
  o.proxy_password = proxy_password_->text();
  return o;
}

// The state is kept so that Texts can redraw the button after a language change.
void TframeConnection::SetConnectText(bool connected) {
  connected_ = connected;
  connect_->setText(connected ? Tr(10, "Disconnect") : Tr(9, "Connect"));
}

// Can run again at any time to re-caption the page in the current language. It ends by rewriting
// the connect button from the remembered state.
void TframeConnection::Texts() {
  key_group_->setTitle(Tr(6, "Connection"));
  key_label_->setText(Label(7, "Admin key"));
  save_key_->setText(Tr(8, "Save admin key"));
  server_group_->setTitle(Tr(17, "Admin server"));
  host_label_->setText(Label(18, "Host"));
  port_label_->setText(Label(19, "Port"));
  tls_->setText(Tr(302, "Use the server's TLS admin port"));
  ca_file_label_->setText(Label(303, "Trusted certificates (PEM file, optional)"));
  proxy_group_->setTitle(Tr(20, "Proxy"));
  proxy_type_label_->setText(Label(21, "Proxy type"));
  proxy_host_label_->setText(Label(18, "Host"));
  proxy_port_label_->setText(Label(19, "Port"));
  proxy_user_label_->setText(Label(22, "User name"));
  proxy_password_label_->setText(Label(23, "Password"));
  SetConnectText(connected_);
}

}  // namespace korvel::adm
