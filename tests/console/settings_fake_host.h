// A main window stand-in for driving the settings pages in tests: it keeps
// the protocol client (whose signals the tests emit as replies) and notes
// what the pages ask of the window.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include "console/core/u_adm_settings.h"
#include "console/core/u_bufaccs.h"
#include "console/u_console_host.h"
#include "console/u_tarvo_proto.h"

namespace korvel::adm::testing {

class TSettingsFakeHost : public TConsoleHost {
 public:
  TTarvoClient& Client() override { return client; }
  TAdmSettings& Settings() override { return settings; }
  TBufAccs& Candidates() override { return candidates; }
  QWidget* Window() override { return &window; }
  void BeginRequest(const QString& text) override { requests << text; }
  void EndRequest() override { ++ended; }
  void ShowResult(const QString& text) override { results << text; }
  void ControlsChanged() override { ++changes; }
  bool Confirm(const QString& text) override {
    questions << text;
    return answer;
  }
  void ShowMessage(const QString& text) override { messages << text; }

  TTarvoClient client;
  TAdmSettings settings;
  TBufAccs candidates;
  QWidget window;
  QStringList requests;
  int ended = 0;
  QStringList results;
  int changes = 0;
  QStringList questions;
  bool answer = true;
  QStringList messages;
};

}  // namespace korvel::adm::testing
