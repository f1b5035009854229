/*
 * Builds the main server sub-page inside a scroll area: a grid of client listener ports, a form
 * for the browser port, a registration form and a column of option check boxes. Each box is then
 * bound to a server parameter by number and each caption registered, so the inherited TSetPage
 * handles filling, collecting, results and language changes. Two check boxes also show an
 * explanatory message when the administrator clicks them on. Texts runs last so the page has its
 * captions before it is shown.
 */
#include "console/f_set_main.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "console/u_lang.h"

namespace korvel::adm {

namespace {

// Length cap for each of the three URL boxes in the registration group.
constexpr int kMaxUrlLen = 1024;
// Room for a few dozen origins or proxy networks.
constexpr int kMaxListLen = 4096;

// Creates an edit owned by parent and gives it an object name, so findChild can locate it by that
// name.
QLineEdit* NewEdit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  return e;
}

// Same as NewEdit, for a check box.
QCheckBox* NewCheck(QWidget* parent, const char* name) {
  auto* c = new QCheckBox(parent);
  c->setObjectName(name);
  return c;
}

}  // namespace

TframeSetMain::TframeSetMain(TConsoleHost& host, QWidget* parent) : TSetPage(host, parent) {
  // content has no parent until setWidget hands it to the scroll area further down, which then
  // owns it.
  auto* content = new QWidget;

  // Listeners: the main and two optional ports, plain and TLS.
  auto* listen = new QGroupBox(content);
  auto* ports = new QGridLayout(listen);
  auto* plain_label = new QLabel(listen);
  auto* tls_label = new QLabel(listen);
  // Index 0 is the main port and 1 and 2 the optional ones. This matches the column headings and
  // the parameter number arrays further down.
  QLineEdit* plain[3] = {NewEdit(listen, "editPortMain"), NewEdit(listen, "editPortMainOpt1"),
                         NewEdit(listen, "editPortMainOpt2")};
  QLineEdit* tls[3] = {NewEdit(listen, "editPortMainSSL"), NewEdit(listen, "editPortMainOpt1SSL"),
                       NewEdit(listen, "editPortMainOpt2SSL")};
  QCheckBox* start_plain = NewCheck(listen, "chkStartMain");
  QCheckBox* start_tls = NewCheck(listen, "chkStartMainSSL");
  auto* main_label = new QLabel(listen);
  auto* opt1_label = new QLabel(listen);
  auto* opt2_label = new QLabel(listen);
  // Grid rows: 0 holds the column headings, 1 the plain ports, 2 the plain switch, 3 the TLS
  // ports, 4 the TLS switch, and 5 and 6 the two full-width check boxes. Column 0 holds the row
  // labels.
  ports->addWidget(main_label, 0, 1);
  ports->addWidget(opt1_label, 0, 2);
  ports->addWidget(opt2_label, 0, 3);
  ports->addWidget(plain_label, 1, 0);
  ports->addWidget(tls_label, 3, 0);
  for (int i = 0; i < 3; ++i) {
    ports->addWidget(plain[i], 1, i + 1);
    ports->addWidget(tls[i], 3, i + 1);
  }
  // Each listen switch spans the three port columns, starting under the main port.
  ports->addWidget(start_plain, 2, 1, 1, 3);
  ports->addWidget(start_tls, 4, 1, 1, 3);
  QCheckBox* log_main = NewCheck(listen, "chkLogMain");
  QCheckBox* domain = NewCheck(listen, "chkWinDomainAuth");
  // These two span all four columns, row labels included, so they line up with the left edge of
  // the group.
  ports->addWidget(log_main, 5, 0, 1, 4);
  ports->addWidget(domain, 6, 0, 1, 4);

  // The browser port: its listeners and who may use it.
  auto* web = new QGroupBox(content);
  auto* web_form = new QFormLayout(web);
  auto* web_port_label = new QLabel(web);
  QLineEdit* web_port = NewEdit(web, "editPortWeb");
  auto* web_tls_label = new QLabel(web);
  QLineEdit* web_tls = NewEdit(web, "editPortWebSSL");
  auto* origins_label = new QLabel(web);
  QLineEdit* origins = NewEdit(web, "editWebOrigins");
  auto* ping_label = new QLabel(web);
  QLineEdit* ping = NewEdit(web, "editWebPingSecs");
  auto* proxies_label = new QLabel(web);
  QLineEdit* proxies = NewEdit(web, "editTrustedProxies");
  // Rows appear in the order they are added, top to bottom.
  web_form->addRow(web_port_label, web_port);
  web_form->addRow(web_tls_label, web_tls);
  web_form->addRow(origins_label, origins);
  web_form->addRow(ping_label, ping);
  web_form->addRow(proxies_label, proxies);

  // Registration and what users may change themselves.
  auto* reg = new QGroupBox(content);
  auto* reg_form = new QFormLayout(reg);
  QCheckBox* reg_enabled = NewCheck(reg, "chkRegistrationEnabled");
  auto* reg_url_label = new QLabel(reg);
  QLineEdit* reg_url = NewEdit(reg, "editRegistrationURL");
  auto* remind_label = new QLabel(reg);
  QLineEdit* remind_url = NewEdit(reg, "editPassReminderURL");
  auto* sec_label = new QLabel(reg);
  QLineEdit* sec_url = NewEdit(reg, "editSecureEmailPassChangeURL");
  QCheckBox* chg_email = NewCheck(reg, "chkAllowChangeSecEmail");
  QCheckBox* chg_pass = NewCheck(reg, "chkAllowChangePassword");
  QCheckBox* email_req = NewCheck(reg, "chkRegSecEmailRequired");
  reg_form->addRow(reg_enabled);
  reg_form->addRow(reg_url_label, reg_url);
  reg_form->addRow(remind_label, remind_url);
  reg_form->addRow(sec_label, sec_url);
  reg_form->addRow(chg_email);
  reg_form->addRow(chg_pass);
  reg_form->addRow(email_req);

  auto* opts = new QGroupBox(content);
  auto* opts_box = new QVBoxLayout(opts);
  QCheckBox* show_ips = NewCheck(opts, "chkShowClientsIPs");
  QCheckBox* no_flood = NewCheck(opts, "chkDisableAntiFlood");
  QCheckBox* fast_multi = NewCheck(opts, "chkFastMultipleMsgs");
  QCheckBox* auto_auth = NewCheck(opts, "chkAutoRemoveAuth");
  // The four option boxes are stacked in this order, one per row.
  for (QCheckBox* c : {show_ips, no_flood, fast_multi, auto_auth}) opts_box->addWidget(c);

  auto* column = new QVBoxLayout(content);
  column->addWidget(listen);
  column->addWidget(web);
  column->addWidget(reg);
  column->addWidget(opts);
  column->addStretch();
  // Only the scroll area sits in the page layout. With widget-resizable on, content takes the
  // area's width and scrolls when it is taller than the tab.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  auto* page = new QVBoxLayout(this);
  // Zero margins let the scroll area reach the tab's edges.
  page->setContentsMargins(0, 0, 0, 0);
  page->addWidget(scroll);

  // Parallel to plain and tls: plain[i] binds to plain_wtld[i]. For example, the optional port 1
  // box plain[1] binds to 43 and its TLS box tls[1] to 65.
  const uint32_t plain_wtld[3] = {2, 43, 44};
  const uint32_t tls_wtld[3] = {64, 65, 66};
  for (int i = 0; i < 3; ++i) {
    fields_.Number(plain_wtld[i], plain[i]);
    fields_.Number(tls_wtld[i], tls[i]);
  }
  // The browser ports and the ping interval are digits-only number fields; the two lists are text
  // capped at kMaxListLen.
  fields_.Number(71, web_port);
  fields_.Number(72, web_tls);
  fields_.Text(73, origins, kMaxListLen);
  fields_.Number(74, ping);
  fields_.Text(75, proxies, kMaxListLen);
  // Check boxes are bound after the boxes; the order of binding is the order Collect walks them.
  fields_.Flag(6, start_plain);
  fields_.Flag(63, start_tls);
  fields_.Flag(30, reg_enabled);
  fields_.Text(31, reg_url, kMaxUrlLen);
  fields_.Text(36, remind_url, kMaxUrlLen);
  fields_.Text(40, sec_url, kMaxUrlLen);
  fields_.Flag(41, chg_email);
  fields_.Flag(42, chg_pass);
  fields_.Flag(67, email_req);
  fields_.Flag(38, log_main);
  fields_.Flag(68, domain);
  fields_.Flag(53, show_ips);
  fields_.Flag(54, no_flood);
  fields_.Flag(55, fast_multi);
  fields_.Flag(58, auto_auth);

  // Turning these on needs more than the switch; the administrator is told.
  connect(start_tls, &QCheckBox::clicked, this, [this](bool on) {
    if (on) {
      host_.ShowMessage(Tr(258,
                           "The server listens on the TLS ports only when it has a certificate and its key "
                           "(TarvoSsl/Certif, see certif.ini there).\nClients must connect to these ports with TLS."));
    }
  });
  // Same rule as the TLS switch: only a user's click to on shows the message.
  connect(domain, &QCheckBox::clicked, this, [this](bool on) {
    if (on) {
      host_.ShowMessage(Tr(261,
                           "With domain authentication on, the server no longer checks passwords against its "
                           "user base: clients send their password in plain form and the system's logon (PAM) "
                           "decides.\nAccounts that pass are created at their first login.\nUse it only with TLS "
                           "connections."));
    }
  });

  captions_.Group(listen, 660, "Client connections");
  captions_.Text(main_label, 661, "Main port");
  captions_.Text(opt1_label, 662, "Optional port 1");
  captions_.Text(opt2_label, 663, "Optional port 2");
  captions_.Label(plain_label, 664, "Plain connections");
  captions_.Label(tls_label, 665, "TLS connections");
  captions_.Button(start_plain, 666, "Listen on the plain ports");
  captions_.Button(start_tls, 667, "Listen on the TLS ports");
  // Only the optional port boxes and the browser port get this hint; the main ports have none.
  captions_.Hint(plain[1], 668, "Empty or 0: the port is off");
  captions_.Hint(plain[2], 668, "Empty or 0: the port is off");
  captions_.Hint(tls[1], 668, "Empty or 0: the port is off");
  captions_.Hint(tls[2], 668, "Empty or 0: the port is off");
  captions_.Button(log_main, 669, "Log main events to file");
  captions_.Button(domain, 670, "Check passwords with the system (PAM)");
  captions_.Group(web, 684, "Browser connections");
  captions_.Label(web_port_label, 685, "Port");
  // Reuses text 668, so one translation of it serves all five boxes that carry it.
  captions_.Hint(web_port, 668, "Empty or 0: the port is off");
  captions_.Label(web_tls_label, 686, "TLS port");
  // The TLS browser port has its own hint, 687, instead of the shared 668.
  captions_.Hint(web_tls, 687, "Opens only when the server has a certificate (TarvoSsl/Certif). Empty or 0: off");
  captions_.Label(origins_label, 688, "Pages allowed from");
  captions_.Hint(origins, 689,
                 "Origins such as https://chat.example.org, comma-separated. Empty: only the pages the port "
                 "serves itself");
  captions_.Label(ping_label, 690, "Ping interval (seconds)");
  captions_.Hint(ping, 691, "0: no pings. Pings keep proxies with an idle time-out from closing quiet sessions");
  captions_.Label(proxies_label, 692, "Trusted proxies");
  captions_.Hint(proxies, 693,
                 "Addresses or networks (10.0.0.0/8) of reverse proxies whose X-Forwarded-For is believed, "
                 "comma-separated");
  // Caption ids need not follow layout order; the registration texts sit between the listener and
  // browser ranges.
  captions_.Group(reg, 671, "Registration");
  captions_.Button(reg_enabled, 672, "Registration enabled");
  captions_.Label(reg_url_label, 673, "Registration URL");
  captions_.Label(remind_label, 674, "Password reminder URL");
  captions_.Label(sec_label, 675, "Secure e-mail password change URL");
  captions_.Button(chg_email, 676, "Allow change of secure e-mail");
  captions_.Button(chg_pass, 677, "Allow change of password");
  captions_.Button(email_req, 678, "Secure e-mail required");
  captions_.Group(opts, 679, "Options");
  captions_.Button(show_ips, 680, "Show clients' addresses");
  captions_.Button(no_flood, 681, "Disable anti-flood control");
  captions_.Button(fast_multi, 682, "Fast multiple sending");
  captions_.Button(auto_auth, 683, "Remove authorisation flags automatically");
  // Every caption is registered before this call, so each one is set once here.
  Texts();
}

}  // namespace korvel::adm
