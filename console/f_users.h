// The users page (accounts) of the console.
#pragma once

#include <QWidget>

#include "console/u_console_host.h"

namespace korvel::adm {

class TframeUsers : public QWidget, public TParamPage {
  Q_OBJECT

 public:
  TframeUsers(TConsoleHost& host, QWidget* parent = nullptr);

  void Fill(const admin::TParamList& received) override;
  void Collect(const admin::TParamList& received, admin::TParamList& out) override;
  int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) override;
  void Texts() override;

 private:
  TConsoleHost& host_;
};

}  // namespace korvel::adm
