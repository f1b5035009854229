/*
 * Builds the file-transfer sub-page: three check boxes, a proxy host box and a proxy port box in
 * one group. They are bound to server parameters through the inherited fields_, and their captions
 * are registered for Texts. The host box is a text field capped at kMaxHostLen. The port box is a
 * number field, so it takes digits only and is sized to its parameter's maximum.
 */
#include "console/f_set_ft.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace korvel::adm {

namespace {
// Length cap for the proxy host box.
constexpr int kMaxHostLen = 1024;
}

TframeSetFt::TframeSetFt(TConsoleHost& host, QWidget* parent) : TSetPage(host, parent) {
  auto* group = new QGroupBox(this);
  auto* form = new QFormLayout(group);
  auto* enabled = new QCheckBox(group);
  enabled->setObjectName("chkFileTransferEnabled");
  auto* proxied = new QCheckBox(group);
  proxied->setObjectName("chkFTProxiedEnabled");
  auto* host_label = new QLabel(group);
  auto* proxy_host = new QLineEdit(group);
  proxy_host->setObjectName("editFTProxyHost");
  auto* port_label = new QLabel(group);
  auto* proxy_port = new QLineEdit(group);
  proxy_port->setObjectName("editFTProxyPort");
  auto* log = new QCheckBox(group);
  log->setObjectName("chkFTProxyLog");
  form->addRow(enabled);
  form->addRow(proxied);
  form->addRow(host_label, proxy_host);
  form->addRow(port_label, proxy_port);
  form->addRow(log);
  auto* page = new QVBoxLayout(this);
  page->addWidget(group);
  page->addStretch();

  fields_.Flag(46, enabled);
  fields_.Flag(47, proxied);
  fields_.Text(48, proxy_host, kMaxHostLen);
  // The number binding makes the port box digits-only and rewrites it to its normalised decimal
  // form on each edit.
  fields_.Number(49, proxy_port);
  fields_.Flag(51, log);
  captions_.Group(group, 640, "File transfer");
  captions_.Button(enabled, 641, "Enable file transfer for clients");
  captions_.Button(proxied, 642, "Clients may use the file proxy server");
  captions_.Label(host_label, 643, "File proxy server host name or address");
  captions_.Label(port_label, 644, "File proxy server port");
  captions_.Button(log, 645, "Log file proxy events to file");
  // All captions are registered before this call, so each one is set once here.
  Texts();
}

}  // namespace korvel::adm
