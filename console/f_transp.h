// Server sub-page: the connected transport extensions. It works apart from
// the common Apply: its own Apply sends one extension update for the
// selected transport when any of its settings changed.
#pragma once

#include <QByteArray>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "admin/u_ext_admin_list.h"
#include "console/f_set_fields.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace korvel::adm {

class TframeTransp : public QWidget {
  Q_OBJECT

 public:
  TframeTransp(TConsoleHost& host, QWidget* parent = nullptr);

  void Texts();
  // The list as last received, and the page's Apply (false: nothing
  // differed, nothing sent).
  const std::vector<TExtAdminEntry>& Entries() const { return entries_; }
  // The update fields for the selected transport, when any setting differs
  // from the received one.
  std::optional<std::string> ChangedFields() const;
  bool ApplyChanges();
  void Refresh();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnList(int kind, const QByteArray& list);
  void OnUpdateResult(const QByteArray& identifier, int code);
  void ShowSelected();
  void FillCandidates();
  TExtSettings Settings() const;
  void AddName();
  void EnableControls();

  TConsoleHost& host_;
  TCaptions captions_;
  std::vector<TExtAdminEntry> entries_;
  // The update sent and not yet answered.
  std::optional<TExtAdminEntry> pending_;

  QComboBox* selector_;
  QLabel* none_;
  QLabel* uuid_;
  QLabel* text1_caption_;
  QLabel* text1_;
  QLabel* text2_caption_;
  QLabel* text2_;
  QLabel* instances_caption_;
  QLabel* instances_;
  QCheckBox* enabled_;
  QCheckBox* use_allow_;
  QListWidget* allow_;
  QComboBox* name_;
  QPushButton* add_;
  QPushButton* remove_;
  QPushButton* clear_;
  QComboBox* proxy_type_;
  QLineEdit* proxy_host_;
  QLineEdit* proxy_port_;
  QLineEdit* proxy_user_;
  QLineEdit* proxy_password_;
  QPushButton* apply_;
  QPushButton* refresh_;
  QWidget* details_;
};

}  // namespace korvel::adm
