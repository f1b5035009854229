// The general contact list sub-page: the editor of the list that the server
// merges into every account's contact list, and its two switches. Its
// changes go out with the window's common Apply.
#pragma once

#include <QWidget>

#include "console/core/u_gen_cl.h"
#include "console/u_console_host.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace korvel::adm {

class TframeGenCL : public QWidget, public TParamPage {
  Q_OBJECT

 public:
  TframeGenCL(TConsoleHost& host, QWidget* parent = nullptr);

  void Fill(const admin::TParamList& received) override;
  void Collect(const admin::TParamList& received, admin::TParamList& out) override;
  int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) override;
  void Texts() override;

  const TGenCL& Edited() const { return edited_; }
  QTreeWidget* Tree() const { return tree_; }
  // Moves an item under a group (0: top level), as a drop does.
  void MoveItem(uint32_t id, uint32_t parent);

 private:
  void Rebuild();
  void Changed();
  // Shows the refusal of an edit; true when it was done.
  bool Report(TGenClResult result);
  uint32_t ComboGroup(const QComboBox* box) const;
  void AddGroup();
  void AddContact();
  void AddCandidates();
  void EditSelected();
  void DeleteChecked();
  void ClearList();

  TConsoleHost& host_;
  TGenCL received_;
  TGenCL edited_;
  QTreeWidget* tree_ = nullptr;
  // Holds the digest of the edited list, so the window's change tracking
  // sees edits of the list but not the check marks used for deleting.
  QLineEdit* digest_ = nullptr;
  QGroupBox* group_box_ = nullptr;
  QLabel* group_name_label_ = nullptr;
  QLabel* group_parent_label_ = nullptr;
  QLineEdit* group_name_ = nullptr;
  QComboBox* group_parent_ = nullptr;
  QPushButton* add_group_ = nullptr;
  QGroupBox* contact_box_ = nullptr;
  QLabel* account_label_ = nullptr;
  QLabel* contact_name_label_ = nullptr;
  QLabel* contact_group_label_ = nullptr;
  QLineEdit* account_ = nullptr;
  QLineEdit* contact_name_ = nullptr;
  QComboBox* contact_group_ = nullptr;
  QPushButton* add_contact_ = nullptr;
  QPushButton* add_candidates_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* clear_ = nullptr;
  QCheckBox* clear_users_cl_ = nullptr;
  QCheckBox* disallow_upd_ = nullptr;
};

}  // namespace korvel::adm
