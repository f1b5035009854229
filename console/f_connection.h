// The connection page: admin key, server host and port, and the proxy.
#pragma once

#include <QWidget>

#include "console/u_tarvo_proto.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korvel::adm {

class TAdmSettings;

// A port box's text after an edit: the decimal form of its value; empty for
// 0 or what is no number.
QString PortBoxText(const QString& typed);
// Makes a line edit a port box (digits only, rewritten on every change).
void MakePortBox(QLineEdit* edit);

class TframeConnection : public QWidget {
  Q_OBJECT

 public:
  explicit TframeConnection(QWidget* parent = nullptr);

  void FromSettings(const TAdmSettings& s);
  // The boxes into the settings (the host history is kept by the settings).
  void ToSettings(TAdmSettings& s) const;
  TConnectOptions Options() const;
  // The button shows "Disconnect" while connected or connecting.
  void SetConnectText(bool connected);
  void Texts();

 signals:
  void ToggleConnection();

 private:
  QGroupBox* key_group_;
  QLabel* key_label_;
  QLineEdit* key_;
  QCheckBox* save_key_;
  QGroupBox* server_group_;
  QLabel* host_label_;
  QComboBox* host_;
  QLabel* port_label_;
  QLineEdit* port_;
  QCheckBox* tls_;
  QLabel* ca_file_label_;
  QLineEdit* ca_file_;
  QGroupBox* proxy_group_;
  QLabel* proxy_type_label_;
  QComboBox* proxy_type_;
  QLabel* proxy_host_label_;
  QLineEdit* proxy_host_;
  QLabel* proxy_port_label_;
  QLineEdit* proxy_port_;
  QLabel* proxy_user_label_;
  QLineEdit* proxy_user_;
  QLabel* proxy_password_label_;
  QLineEdit* proxy_password_;
  QPushButton* connect_;
  bool connected_ = false;
};

}  // namespace korvel::adm
