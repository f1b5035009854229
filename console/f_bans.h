// The ban list page of the console: the entries of the server's ban list
// (parameter 29) with Add, Edit, Remove and Clear, and the panel in which an
// entry is typed as a single address or as a range.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "console/f_set_fields.h"

class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace korvel::adm {

class TframeBans : public QWidget, public TParamPage {
  Q_OBJECT

 public:
  TframeBans(TConsoleHost& host, QWidget* parent = nullptr);

  void Fill(const admin::TParamList& received) override;
  void Collect(const admin::TParamList& received, admin::TParamList& out) override;
  int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) override;
  void Texts() override;

  std::vector<std::string> Entries() const;

 private:
  void ShowEntries(const std::vector<std::string>& entries);
  void OpenPanel(int editing);
  void ClosePanel();
  void SetRange(bool range);
  void AcceptEntry();
  void EnableButtons();

  TConsoleHost& host_;
  TCaptions captions_;
  std::string shown_;  // the ban list text the list was last filled from
  int editing_ = -1;   // the row the panel edits; -1 when adding

  QListWidget* list_;
  QPushButton* add_;
  QPushButton* edit_;
  QPushButton* remove_;
  QPushButton* clear_;
  QGroupBox* panel_;
  QRadioButton* single_form_;
  QRadioButton* range_form_;
  QLineEdit* single_;
  QLineEdit* first_;
  QLineEdit* last_;
  QWidget* single_row_;
  QWidget* range_row_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace korvel::adm
