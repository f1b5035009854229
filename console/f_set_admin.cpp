/*
 * Lays out the admin server sub-page as one group of edit boxes and check boxes. It then binds
 * each box to a server parameter by number, through the inherited fields_, and registers each
 * caption. The bindings let the base TSetPage fill, collect and take results for these boxes. The
 * caption list lets Texts set every caption again when the language changes. Texts is called last
 * so the captions are in place before the page is first shown.
 */
#include "console/f_set_admin.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace korvel::adm {

namespace {
// The longest IPv6 literal with a scope is well below this.
constexpr int kMaxAddressLen = 64;
}  // namespace

TframeSetAdmin::TframeSetAdmin(TConsoleHost& host, QWidget* parent) : TSetPage(host, parent) {
  auto* group = new QGroupBox(this);
  auto* form = new QFormLayout(group);
  auto* port_label = new QLabel(group);
  auto* port = new QLineEdit(group);
  port->setObjectName("editPortAdmin");
  auto* address_label = new QLabel(group);
  auto* address = new QLineEdit(group);
  address->setObjectName("editAdminBindAddress");
  auto* listen = new QCheckBox(group);
  listen->setObjectName("chkStartAdmin");
  auto* key_change = new QCheckBox(group);
  key_change->setObjectName("chkAdminKeyChange");
  auto* secs_label = new QLabel(group);
  auto* secs = new QLineEdit(group);
  secs->setObjectName("editAdminKeySecs");
  auto* log = new QCheckBox(group);
  log->setObjectName("chkLogAdmin");
  form->addRow(port_label, port);
  form->addRow(address_label, address);
  form->addRow(listen);
  form->addRow(key_change);
  form->addRow(secs_label, secs);
  form->addRow(log);
  auto* page = new QVBoxLayout(this);
  page->addWidget(group);
  page->addStretch();

  // Each number is the parameter the box is filled from and sent under, so changing a number
  // rebinds the box to another parameter.
  fields_.Number(3, port);
  // The address box is capped at kMaxAddressLen characters by setMaxLength.
  fields_.Text(70, address, kMaxAddressLen);
  fields_.Flag(7, listen);
  fields_.Flag(8, key_change);
  fields_.Number(9, secs);
  fields_.Flag(39, log);
  captions_.Group(group, 620, "Admin server");
  captions_.Label(port_label, 621, "Port");
  captions_.Label(address_label, 626, "Listen on address");
  // The hint is a tooltip and, like the labels, is set again from the language on each Texts call.
  captions_.Hint(address, 627,
                 "127.0.0.1: only from this machine. Empty: from every address, the admin key in clear");
  captions_.Button(listen, 622, "Listen for administrators");
  captions_.Button(key_change, 623, "Change the admin key periodically");
  captions_.Label(secs_label, 624, "Seconds between key changes");
  captions_.Button(log, 625, "Log admin events to file");
  Texts();
}

}  // namespace korvel::adm
