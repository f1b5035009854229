// What a page of the console needs from the main window: the connection, the
// settings, the status bar and the Apply machinery. Pages talk to the
// protocol client directly (its signals) and to the window only through this.
#pragma once

#include <QString>
#include <vector>

#include "admin/admin_proto.h"

class QWidget;

namespace korvel::adm {

class TTarvoClient;
class TAdmSettings;
class TBufAccs;

class TConsoleHost {
 public:
  virtual ~TConsoleHost() = default;

  virtual TTarvoClient& Client() = 0;
  virtual TAdmSettings& Settings() = 0;
  // The account candidates for the general contact list and allow lists.
  virtual TBufAccs& Candidates() = 0;
  // The parent for message boxes and dialogs.
  virtual QWidget* Window() = 0;

  // A request leaves: status text + " ...", pages disabled until its reply.
  virtual void BeginRequest(const QString& text) = 0;
  // Its reply came: pages enabled again.
  virtual void EndRequest() = 0;
  // A result text, shown flashing in the status bar.
  virtual void ShowResult(const QString& text) = 0;
  // An editable control changed: the window re-evaluates the Apply button.
  virtual void ControlsChanged() = 0;
  // A yes/no question (true: yes) and an information box; the tests answer
  // and note them instead of a modal dialog.
  virtual bool Confirm(const QString& text) = 0;
  virtual void ShowMessage(const QString& text) = 0;
};

// A page that shows server parameters and contributes to the common Apply.
// `received` is always the client's last received parameters.
class TParamPage {
 public:
  virtual ~TParamPage() = default;
  // Set every control from the received values.
  virtual void Fill(const admin::TParamList& received) = 0;
  // Put in every parameter whose control differs from the received value
  // (and is valid); an invalid control is reset to the received value.
  virtual void Collect(const admin::TParamList& received, admin::TParamList& out) = 0;
  // For each parameter this page sent: result 0 makes the sent value the
  // received one; controls show the server's value either way. Returns the
  // number of this page's parameters that were refused.
  virtual int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) = 0;
  // Re-read captions from the language.
  virtual void Texts() = 0;
};

}  // namespace korvel::adm
