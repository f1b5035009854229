// The console's main window: page menu, page area with the request and apply
// buttons, status bar, tray icon; it owns the connection and the settings and
// is the host every page talks to.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "console/core/u_adm_settings.h"
#include "console/core/u_bufaccs.h"
#include "console/u_apply.h"
#include "console/u_console_host.h"
#include "console/u_tarvo_proto.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace korvel::adm {

class TframeAbout;
class TframeConnection;
class TframeOptions;

// Connection state shown in the status bar and the tray.
enum class TConnState : int {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kFailed = 3,
  kWrongKey = 4,
  kDisconnectedByServer = 5,
};

// Menu positions of the pages.
enum TPageIndex : int {
  kPageUsers = 0,
  kPageServer = 1,
  kPageLimits = 2,
  kPageBans = 3,
  kPageConnection = 4,
  kPageSpacer = 5,
  kPageOptions = 6,
  kPageAbout = 7,
  kPageCount = 8,
};

// A page may set this dynamic property (bool) to show or hide the bottom bar
// with the request and apply buttons (the users page while its general
// contact list is open, the server page while a settings sub-page is open),
// then call ControlsChanged().
inline constexpr char kShowApplyProperty[] = "krvShowApply";

// A server older than 1.0.47.1 gets the notice.
bool ServerTooOld(const admin::TServerVersion& v);

class TfrmMain : public QMainWindow, public TConsoleHost {
  Q_OBJECT

 public:
  // settings: as loaded (key pick-up done); settings_path: where they are
  // saved at exit (empty: never saved).
  TfrmMain(const TAdmSettings& settings, std::string settings_path, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // Shows the window unless hidden, then connects when ConStart is on.
  void Start(bool hidden);
  // Writes the settings file (bounds, connection page, options).
  void SaveSettings();

  // ---- TConsoleHost ----
  TTarvoClient& Client() override { return client_; }
  TAdmSettings& Settings() override { return settings_; }
  TBufAccs& Candidates() override { return candidates_; }
  QWidget* Window() override { return this; }
  void BeginRequest(const QString& text) override;
  void EndRequest() override;
  void ShowResult(const QString& text) override;
  void ControlsChanged() override;
  bool Confirm(const QString& text) override;
  void ShowMessage(const QString& text) override;

  // Questions and information boxes go here instead of a dialog when set.
  std::function<bool(const QString&)> confirm_hook;
  std::function<void(const QString&)> message_hook;

  // The connect toggle of the connection page and the first status panel.
  void ToggleConnection();
  TConnState State() const { return state_; }
  QTimer& ReconnectTimer() { return reconnect_timer_; }
  QSystemTrayIcon* Tray() { return tray_; }
  void SetPage(int index);
  // Every text again from the loaded language.
  void Texts();

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenu();
  void BuildStatusBar();
  void BuildTray();
  void RestoreBounds();
  void Connect();
  void SetState(TConnState state, const QString& detail = {});
  void SetServerPagesEnabled(bool on);
  void UpdateBottomBar();
  void UpdateTitle();
  void UpdateCounts();
  void Snapshot();
  void Apply();
  void RequestParams();
  void ToggleVisible();

  void OnLoggedIn();
  void OnLoginFailed(int code, const QString& text);
  void OnDisconnectedByServer(int reason);
  void OnConnectionLost(const QString& text);
  void OnParamsReceived();
  void OnSetParamsResult(const std::vector<admin::TParamResult>& results);

  std::vector<TParamPage*> ParamPages() const;

  TAdmSettings settings_;
  std::string settings_path_;
  TTarvoClient client_;
  TBufAccs candidates_;
  TStateHolder state_holder_;

  QListWidget* menu_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QWidget* pages_[kPageCount] = {};
  TframeConnection* connection_ = nullptr;
  TframeOptions* options_ = nullptr;
  TframeAbout* about_ = nullptr;
  QWidget* bottom_bar_ = nullptr;
  QPushButton* request_button_ = nullptr;
  QPushButton* apply_button_ = nullptr;
  QLabel* state_panel_ = nullptr;
  QLabel* result_panel_ = nullptr;
  QLabel* counts_panel_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QAction* show_action_ = nullptr;
  QAction* exit_action_ = nullptr;

  QTimer reconnect_timer_;
  QTimer flash_timer_;
  QTimer controls_timer_;
  int flash_ticks_ = 0;
  QString result_text_;

  TConnState state_ = TConnState::kDisconnected;
  QString state_detail_;
  QString connected_host_;
  bool params_known_ = false;
  bool request_in_flight_ = false;
  bool old_notice_shown_ = false;
  admin::TParamList sent_params_;
};

}  // namespace korvel::adm
