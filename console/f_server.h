// The server page of the console: its five sub-pages on tabs. The four
// parameter sub-pages take part in the common Apply; the transports
// sub-page applies on its own.
#pragma once

#include <QWidget>
#include <vector>

#include "console/u_console_host.h"

class QTabWidget;

namespace korvel::adm {

class TframeSetDb;
class TframeSetMain;
class TframeSetAdmin;
class TframeSetFt;
class TframeTransp;

class TframeServer : public QWidget, public TParamPage {
  Q_OBJECT

 public:
  TframeServer(TConsoleHost& host, QWidget* parent = nullptr);

  void Fill(const admin::TParamList& received) override;
  void Collect(const admin::TParamList& received, admin::TParamList& out) override;
  int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) override;
  void Texts() override;

  // Whether the open sub-page is one of the common Apply (the window shows
  // its bottom bar then), and the sub-pages for the window and the tests.
  bool SettingsSubPageOpen() const;
  TframeTransp& Transports() { return *transp_; }

 signals:
  void SubPageChanged();

 private:
  TConsoleHost& host_;
  QTabWidget* tabs_;
  TframeSetDb* db_;
  TframeSetMain* main_;
  TframeSetAdmin* admin_;
  TframeSetFt* ft_;
  TframeTransp* transp_;
  std::vector<TParamPage*> pages_;
};

}  // namespace korvel::adm
