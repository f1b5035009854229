// The main window. It keeps the connection state, drives the request and
// apply flow for the server pages and shows results in the status bar.
#include "console/f_main.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>

#include "console/f_about.h"
#include "console/f_bans.h"
#include "console/f_connection.h"
#include "console/f_limits.h"
#include "console/f_options.h"
#include "console/f_server.h"
#include "console/f_users.h"
#include "console/u_lang.h"
#include "core/u_tarvo_codes.h"

namespace korvel::adm {

namespace {

constexpr int kReconnectMs = 20000;
constexpr int kFlashMs = 250;
constexpr int kFlashTicks = 6;  // three blinks: off, on, off, on, off, on
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 650;

// A round state lamp, drawn here so no artwork ships with the program.
QIcon StateIcon(const QColor& color) {
  // Transparent 32x32 canvas, so only the circle and the bar show on the window and tray
  // backgrounds.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color.darker(160), 2));
  p.setBrush(color);
  p.drawEllipse(QRectF(3, 3, 26, 26));
  p.setPen(QPen(Qt::white, 3));
  p.drawLine(QPointF(16, 9), QPointF(16, 23));
  return QIcon(pixmap);
}

QIcon IconFor(TConnState s) {
  switch (s) {
    case TConnState::kConnected: return StateIcon(QColor(0x2E, 0xA0, 0x43));
    case TConnState::kConnecting: return StateIcon(QColor(0xE0, 0xA0, 0x20));
    case TConnState::kDisconnected: return StateIcon(QColor(0x80, 0x80, 0x80));
    // kFailed, kWrongKey and kDisconnectedByServer share this fourth colour.
    default: return StateIcon(QColor(0xC0, 0x30, 0x30));
  }
}

// A page in a scroll area: on a small window it scrolls instead of being
// squeezed below the size its captions and values need.
QWidget* Scrolled(QWidget* page) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(page);
  return scroll;
}

}  // namespace

bool ServerTooOld(const admin::TServerVersion& v) {
  const auto& p = v.part;
  if (p[0] == 0) return true;
  if (p[0] == 1 && p[1] == 0) return p[2] < 47 || (p[2] == 47 && p[3] == 0);
  return false;
}

TfrmMain::TfrmMain(const TAdmSettings& settings, std::string settings_path, QWidget* parent)
    : QMainWindow(parent), settings_(settings), settings_path_(std::move(settings_path)) {
  auto* central = new QWidget(this);
  auto* outer = new QHBoxLayout(central);
  menu_ = new QListWidget(central);
  menu_->setObjectName(QStringLiteral("pageMenu"));
  // As wide as its longest caption, whatever the page beside it asks for.
  menu_->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  menu_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  menu_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  outer->addWidget(menu_);

  auto* right = new QVBoxLayout;
  stack_ = new QStackedWidget(central);
  right->addWidget(stack_, 1);
  bottom_bar_ = new QWidget(central);
  auto* bottom = new QHBoxLayout(bottom_bar_);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->addStretch(1);
  request_button_ = new QPushButton(bottom_bar_);
  request_button_->setObjectName(QStringLiteral("btnRequestParams"));
  apply_button_ = new QPushButton(bottom_bar_);
  apply_button_->setObjectName(QStringLiteral("btnApply"));
  bottom->addWidget(request_button_);
  bottom->addWidget(apply_button_);
  right->addWidget(bottom_bar_);
  outer->addLayout(right, 1);
  setCentralWidget(central);

  // pages_ is filled in menu order, and the loop below adds the pages to the stack in that same
  // order, so stack index, menu row and pages_ index all match.
  pages_[kPageUsers] = new TframeUsers(*this, stack_);
  pages_[kPageServer] = new TframeServer(*this, stack_);
  pages_[kPageLimits] = new TframeLimits(*this, stack_);
  pages_[kPageBans] = new TframeBans(*this, stack_);
  connection_ = new TframeConnection(stack_);
  pages_[kPageConnection] = connection_;
  // The spacer gets an empty page only to keep the indexes lined up; SetPage never shows it.
  pages_[kPageSpacer] = new QWidget(stack_);
  options_ = new TframeOptions(settings_, stack_);
  pages_[kPageOptions] = options_;
  about_ = new TframeAbout(stack_);
  pages_[kPageAbout] = about_;
  // Each page goes into its own scroll area, so the stack holds the scroll areas and pages_ holds
  // the pages inside them.
  for (QWidget* page : pages_) stack_->addWidget(Scrolled(page));

  BuildMenu();
  BuildStatusBar();
  BuildTray();

  connect(connection_, &TframeConnection::ToggleConnection, this, &TfrmMain::ToggleConnection);
  connect(options_, &TframeOptions::LanguageChanged, this, &TfrmMain::Texts);
  connect(request_button_, &QPushButton::clicked, this, &TfrmMain::RequestParams);
  connect(apply_button_, &QPushButton::clicked, this, &TfrmMain::Apply);

  connect(&client_, &TTarvoClient::LoggedIn, this, &TfrmMain::OnLoggedIn);
  connect(&client_, &TTarvoClient::LoginFailed, this, &TfrmMain::OnLoginFailed);
  connect(&client_, &TTarvoClient::DisconnectedByServer, this, &TfrmMain::OnDisconnectedByServer);
  connect(&client_, &TTarvoClient::ConnectionLost, this, &TfrmMain::OnConnectionLost);
  connect(&client_, &TTarvoClient::ParamsReceived, this, &TfrmMain::OnParamsReceived);
  connect(&client_, &TTarvoClient::SetParamsResult, this, &TfrmMain::OnSetParamsResult);
  // A new user count only redraws the counts panel; UpdateCounts keeps it empty unless connected
  // with parameters known.
  connect(&client_, &TTarvoClient::UsersCount, this, [this] { UpdateCounts(); });

  // Single shot: each failure or drop starts one new wait of kReconnectMs.
  reconnect_timer_.setSingleShot(true);
  reconnect_timer_.setInterval(kReconnectMs);
  connect(&reconnect_timer_, &QTimer::timeout, this, [this] {
    // The timer is started only when Reconnect is on, but it connects only when ConStart is also
    // on.
    if (settings_.ConStart) Connect();
  });
  // Edits are looked at once per pass of the event loop, so filling a long
  // list does not compare all controls after every row.
  controls_timer_.setSingleShot(true);
  controls_timer_.setInterval(0);
  // Snapshot's callback restarts this timer on every edit, so many edits in one pass give one
  // ControlsChanged call.
  connect(&controls_timer_, &QTimer::timeout, this, &TfrmMain::ControlsChanged);
  flash_timer_.setInterval(kFlashMs);
  // Starting at kFlashTicks = 6, the ticks go 5 (blank), 4 (text), 3 (blank), 2 (text), 1 (blank),
  // 0 (text, then stop), which takes 1.5 s at 250 ms a tick.
  connect(&flash_timer_, &QTimer::timeout, this, [this] {
    --flash_ticks_;
    result_panel_->setText(flash_ticks_ % 2 == 0 ? result_text_ : QString());
    if (flash_ticks_ <= 0) {
      flash_timer_.stop();
      result_panel_->setText(result_text_);
    }
  });

  // Settings survive a normal exit and a session log-out alike.
  connect(qApp, &QCoreApplication::aboutToQuit, this, &TfrmMain::SaveSettings);
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { SaveSettings(); });

  setMinimumSize(kMinWidth, kMinHeight);
  RestoreBounds();
  connection_->FromSettings(settings_);
  options_->FromSettings();
  const int page = settings_.CurPage;
  // A saved page that is out of range, or is the spacer, falls back to the connection page.
  SetPage(page >= 0 && page < kPageCount && page != kPageSpacer ? page : kPageConnection);
  // Server pages stay disabled until the first parameters arrive.
  SetServerPagesEnabled(false);
  Texts();
  SetState(TConnState::kDisconnected);
}

TfrmMain::~TfrmMain() {
  // No reply may reach a window that is being taken apart: cut the
  // client's signals to it and close the connection first.
  client_.disconnect(this);
  client_.Disconnect();
}

// ---- Building ----------------------------------------------------------------------------

void TfrmMain::BuildMenu() {
  for (int i = 0; i < kPageCount; ++i) {
    auto* item = new QListWidgetItem(menu_);
    // The spacer row can be neither selected nor enabled, so clicking it never changes the page.
    if (i == kPageSpacer) item->setFlags(Qt::NoItemFlags);
  }
  connect(menu_, &QListWidget::currentRowChanged, this, [this](int row) { SetPage(row); });
  // Resize events of the viewport reach eventFilter, which sizes the spacer row there.
  menu_->viewport()->installEventFilter(this);
}

void TfrmMain::BuildStatusBar() {
  state_panel_ = new QLabel(this);
  state_panel_->setObjectName(QStringLiteral("statusPanelState"));
  state_panel_->setCursor(Qt::PointingHandCursor);
  // Clicks on the state panel reach eventFilter, which toggles the connection.
  state_panel_->installEventFilter(this);
  result_panel_ = new QLabel(this);
  result_panel_->setObjectName(QStringLiteral("statusPanelResult"));
  counts_panel_ = new QLabel(this);
  counts_panel_->setObjectName(QStringLiteral("statusPanelCounts"));
  // State and result panels share the left side 2:3; the counts panel stays at the right edge.
  statusBar()->addWidget(state_panel_, 2);
  statusBar()->addWidget(result_panel_, 3);
  statusBar()->addPermanentWidget(counts_panel_, 1);
}

void TfrmMain::BuildTray() {
  show_action_ = new QAction(this);
  // Both actions exist even without a tray, because Texts() sets their text in any case.
  exit_action_ = new QAction(this);
  connect(show_action_, &QAction::triggered, this, &TfrmMain::ToggleVisible);
  connect(exit_action_, &QAction::triggered, qApp, &QCoreApplication::quit);
  // The program works without a tray; there is simply no icon then.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(this);
  auto* menu = new QMenu(this);
  menu->addAction(show_action_);
  menu->addAction(exit_action_);
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // Only a plain click toggles the window; the context menu opens through the tray's own menu.
    if (r == QSystemTrayIcon::Trigger) ToggleVisible();
  });
  tray_->setIcon(IconFor(TConnState::kDisconnected));
  tray_->show();
}

void TfrmMain::RestoreBounds() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // With no primary screen, a 1024x768 area is assumed for placing the window.
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  if (settings_.Width > 0 && settings_.Height > 0) {
    // A saved size below the minimum is raised to it, so 600x400 becomes 800x650.
    QRect r(settings_.Left, settings_.Top, std::max(settings_.Width, kMinWidth),
            std::max(settings_.Height, kMinHeight));
    // A window left on a monitor that is gone comes back onto this one.
    if (!area.intersects(r)) r.moveCenter(area.center());
    setGeometry(r);
  } else {
    // With no saved size, the window opens at the minimum size, centred on the available area.
    resize(kMinWidth, kMinHeight);
    QRect r(QPoint(0, 0), size());
    r.moveCenter(area.center());
    move(r.topLeft());
  }
}

// ---- Start, exit -------------------------------------------------------------------------

void TfrmMain::Start(bool hidden) {
  if (!hidden) {
    if (settings_.Maxed) {
      showMaximized();
    } else {
      show();
    }
  }
  // Connecting comes after showing, so the window is up before the state changes.
  if (settings_.ConStart) Connect();
}

void TfrmMain::SaveSettings() {
  connection_->ToSettings(settings_);
  // normalGeometry keeps the restored bounds of a maximized window; while hidden, geometry is
  // used.
  const QRect r = isVisible() ? normalGeometry() : geometry();
  settings_.Left = r.x();
  settings_.Top = r.y();
  settings_.Width = r.width();
  settings_.Height = r.height();
  settings_.Maxed = isMaximized();
  if (!settings_path_.empty()) settings_.Save(settings_path_);  // a failure keeps the old file
}

// ---- Pages -------------------------------------------------------------------------------

void TfrmMain::SetPage(int index) {
  // Ignores the spacer and out-of-range rows, so a bad index leaves the current page in place.
  if (index < 0 || index >= kPageCount || index == kPageSpacer) return;
  stack_->setCurrentIndex(index);
  // setCurrentRow emits currentRowChanged, which calls SetPage again; this check makes the second
  // call leave the row unchanged.
  if (menu_->currentRow() != index) menu_->setCurrentRow(index);
  settings_.CurPage = index;
  UpdateBottomBar();
}

// Only pages kPageUsers to kPageBans are looked at, and only those that are TParamPage are
// returned, always in index order.
std::vector<TParamPage*> TfrmMain::ParamPages() const {
  std::vector<TParamPage*> out;
  for (int i = kPageUsers; i <= kPageBans; ++i) {
    if (auto* p = dynamic_cast<TParamPage*>(pages_[i])) out.push_back(p);
  }
  return out;
}

void TfrmMain::SetServerPagesEnabled(bool on) {
  for (int i = kPageUsers; i <= kPageBans; ++i) pages_[i]->setEnabled(on);
  ControlsChanged();
}

void TfrmMain::UpdateBottomBar() {
  const int index = stack_->currentIndex();
  // Limits and bans always show the bar; users and server follow their kShowApplyProperty, and
  // when it is unset the server page shows the bar and the users page does not.
  bool show = index == kPageLimits || index == kPageBans;
  if (index == kPageUsers || index == kPageServer) {
    const QVariant v = pages_[index]->property(kShowApplyProperty);
    show = v.isValid() ? v.toBool() : index == kPageServer;
  }
  bottom_bar_->setVisible(show);
}

void TfrmMain::ControlsChanged() {
  UpdateBottomBar();
  const bool ready = params_known_ && !request_in_flight_ && state_ == TConnState::kConnected;
  request_button_->setEnabled(ready);
  // Request needs known parameters, no open request and a live connection; Apply also needs the
  // pages to differ from the last snapshot.
  apply_button_->setEnabled(ready && state_holder_.Differs());
}

void TfrmMain::Snapshot() {
  // Takes the four server pages' current values as the baseline that Differs() compares against.
  state_holder_.Snapshot({pages_[kPageUsers], pages_[kPageServer], pages_[kPageLimits], pages_[kPageBans]},
                         [this] { controls_timer_.start(); });
  ControlsChanged();
}

// ---- Status ------------------------------------------------------------------------------

void TfrmMain::BeginRequest(const QString& text) {
  request_in_flight_ = true;
  flash_timer_.stop();
  result_text_ = text + QStringLiteral(" ...");
  result_panel_->setText(result_text_);
  // Disabling the pages during a request stops edits until EndRequest or a result handler enables
  // them again.
  SetServerPagesEnabled(false);
}

void TfrmMain::EndRequest() {
  request_in_flight_ = false;
  // Pages are enabled only when parameters are known and the connection is up, so ending a request
  // after a drop keeps them disabled.
  SetServerPagesEnabled(params_known_ && state_ == TConnState::kConnected);
}

void TfrmMain::ShowResult(const QString& text) {
  result_text_ = text;
  flash_ticks_ = kFlashTicks;
  result_panel_->setText(text);
  flash_timer_.start();
}

bool TfrmMain::Confirm(const QString& text) {
  // When set, the hook answers instead of a modal box, and no dialog opens.
  if (confirm_hook) return confirm_hook(text);
  return QMessageBox::question(this, Tr(2, "Korvel Administrator"), text) == QMessageBox::Yes;
}

void TfrmMain::ShowMessage(const QString& text) {
  if (message_hook) {
    message_hook(text);
    return;
  }
  QMessageBox::information(this, Tr(2, "Korvel Administrator"), text);
}

void TfrmMain::SetState(TConnState state, const QString& detail) {
  state_ = state;
  state_detail_ = detail;
  QString text;
  switch (state) {
    case TConnState::kDisconnected: text = Tr(13, "Disconnected"); break;
    case TConnState::kConnecting: text = Tr(12, "Connecting"); break;
    case TConnState::kConnected: text = Tr(11, "Connected"); break;
    case TConnState::kFailed: text = Tr(14, "Error: ") + Tr(16, "Connection failed"); break;
    case TConnState::kWrongKey: text = Tr(14, "Error: ") + Tr(15, "Wrong admin key"); break;
    case TConnState::kDisconnectedByServer:
      text = Tr(25, "Disconnected by the server") + QStringLiteral(" (") + detail + QStringLiteral(")");
      break;
  }
  // While connected but before the first parameters arrive, the panel shows the request in place
  // of "Connected".
  if (state == TConnState::kConnected && !params_known_) text = Tr(28, "Requesting parameters") + QStringLiteral(" ...");
  state_panel_->setText(text);
  // Only a failed connection puts its detail in the tooltip; the other states clear it.
  state_panel_->setToolTip(state == TConnState::kFailed ? detail : QString());
  connection_->SetConnectText(state == TConnState::kConnecting || state == TConnState::kConnected);
  const QIcon icon = IconFor(state);
  setWindowIcon(icon);
  if (tray_ != nullptr) tray_->setIcon(icon);
  UpdateTitle();
  UpdateCounts();
  ControlsChanged();
}

void TfrmMain::UpdateTitle() {
  QString title = Tr(2, "Korvel Administrator");
  // connected_host_ is set on each connect attempt, so the host stays in the title after a
  // disconnect.
  if (!connected_host_.isEmpty()) {
    title += QStringLiteral(" (") + connected_host_;
    if (client_.HasServerVersion()) {
      title += QStringLiteral(" - ") + Tr(238, "server version") + QLatin1Char(' ') +
               QString::fromStdString(client_.ServerVersion().Text());
    }
    title += QLatin1Char(')');
  }
  setWindowTitle(title);
  if (tray_ != nullptr) tray_->setToolTip(title);
}

void TfrmMain::UpdateCounts() {
  // The counts belong to a live connection; without one they would be stale.
  if (state_ != TConnState::kConnected || !params_known_) {
    counts_panel_->clear();
    return;
  }
  counts_panel_->setText(Tr(304, "%1 online, %2 registered").arg(client_.UsersOnline()).arg(client_.UsersRegistered()));
}

void TfrmMain::Texts() {
  // Both arrays are indexed by page position; the spacer's entries are never used.
  const int ids[kPageCount] = {27, 26, 29, 42, 6, 0, 3, 138};
  const char* fallbacks[kPageCount] = {"Users", "Server", "Limits", "Ban list", "Connection", "", "Options", "About"};
  for (int i = 0; i < kPageCount; ++i) {
    if (i != kPageSpacer) menu_->item(i)->setText(Tr(ids[i], fallbacks[i]));
  }
  request_button_->setText(Tr(30, "Request parameters"));
  apply_button_->setText(Tr(31, "Apply"));
  show_action_->setText(Tr(139, "Show/Hide"));
  exit_action_->setText(Tr(136, "Exit"));
  for (TParamPage* p : ParamPages()) p->Texts();
  connection_->Texts();
  options_->Texts();
  about_->Texts();
  // Calls SetState with the current state and detail again, so the status panel, title and counts
  // are shown in the new language too.
  SetState(state_, state_detail_);
}

// ---- Connection --------------------------------------------------------------------------

void TfrmMain::ToggleConnection() {
  // From any other state, including failures and a server disconnect, the toggle connects.
  if (state_ == TConnState::kConnecting || state_ == TConnState::kConnected) {
    client_.Disconnect();
    params_known_ = false;
    request_in_flight_ = false;
    SetServerPagesEnabled(false);
    SetState(TConnState::kDisconnected);
    return;
  }
  Connect();
}

void TfrmMain::Connect() {
  // A manual connect cancels a pending reconnect, so no second attempt follows it.
  reconnect_timer_.stop();
  const TConnectOptions options = connection_->Options();
  connected_host_ = options.host;
  params_known_ = false;
  request_in_flight_ = false;
  SetServerPagesEnabled(false);
  SetState(TConnState::kConnecting);
  client_.Connect(options);
}

void TfrmMain::OnLoggedIn() {
  if (!old_notice_shown_) {
    old_notice_shown_ = true;  // only the first login of the run is checked
    if (ServerTooOld(client_.ServerVersion())) {
      ShowMessage(Tr(237, "The server is too old for this console. Please update the server."));
    }
  }
  if (client_.Stage() != TTarvoClient::TStage::kLoggedIn) return;  // the box's wait let it drop
  reconnect_timer_.stop();
  // Set before SetState, so the request and apply buttons stay disabled until the parameters
  // arrive.
  request_in_flight_ = true;
  SetState(TConnState::kConnected);
  client_.RequestParams();
  client_.RequestExtensions(0);
}

void TfrmMain::OnLoginFailed(int code, const QString& text) {
  params_known_ = false;
  request_in_flight_ = false;
  // Code 1 means a wrong key; any other code is a plain failure.
  SetState(code == 1 ? TConnState::kWrongKey : TConnState::kFailed, text);
  // The result panel flashes the state text that SetState has just set.
  ShowResult(state_panel_->text());
  SetServerPagesEnabled(false);
  if (settings_.Reconnect) reconnect_timer_.start();
}

void TfrmMain::OnConnectionLost(const QString& text) {
  params_known_ = false;
  request_in_flight_ = false;
  SetState(TConnState::kFailed, text);
  // An empty reason falls back to the state panel text.
  ShowResult(text.isEmpty() ? state_panel_->text() : Tr(14, "Error: ") + text);
  SetServerPagesEnabled(false);
  if (settings_.Reconnect) reconnect_timer_.start();
}

void TfrmMain::OnDisconnectedByServer(int reason) {
  params_known_ = false;
  request_in_flight_ = false;
  SetState(TConnState::kDisconnectedByServer,
           QString::fromStdString(std::string(DisconnectReasonText(static_cast<uint16_t>(reason)))));
  ShowResult(state_panel_->text());
  SetServerPagesEnabled(false);
  if (settings_.Reconnect) reconnect_timer_.start();
}

// ---- Parameters --------------------------------------------------------------------------

void TfrmMain::OnParamsReceived() {
  params_known_ = true;
  request_in_flight_ = false;
  // Every page is refilled from the client's copy of the server values before the snapshot, so the
  // filled values become the baseline and Apply starts disabled.
  for (TParamPage* p : ParamPages()) p->Fill(client_.Params());
  SetState(TConnState::kConnected);
  SetServerPagesEnabled(true);
  Snapshot();
  UpdateCounts();
  ShowResult(Tr(148, "Parameters received"));
}

void TfrmMain::RequestParams() {
  if (state_ != TConnState::kConnected) return;
  BeginRequest(Tr(28, "Requesting parameters"));
  client_.RequestParams();
}

void TfrmMain::Apply() {
  if (state_ != TConnState::kConnected || !params_known_) return;
  admin::TParamList out;
  for (TParamPage* p : ParamPages()) p->Collect(client_.Params(), out);
  // Kept so the results, which carry only keys and codes, can be matched back to the values sent.
  sent_params_ = out;
  BeginRequest(Tr(107, "Applying"));
  if (!client_.SetParams(out)) {
    // Nothing differed from the server's values: show those again.
    for (TParamPage* p : ParamPages()) p->Fill(client_.Params());
    EndRequest();
    result_panel_->setText(QString());
    Snapshot();
  }
}

void TfrmMain::OnSetParamsResult(const std::vector<admin::TParamResult>& results) {
  admin::TParamList accepted;
  // A sent value is accepted when a result with the same wtld has code 0; with 10 and 15 sent and
  // results {10: 0, 15: nonzero}, only 10 is merged.
  for (const admin::TParamValue& sent : sent_params_) {
    for (const admin::TParamResult& r : results) {
      if (r.wtld == sent.wtld && r.result == 0) {
        accepted.push_back(sent);
        break;
      }
    }
  }
  // Merging before the refill makes accepted values show as the server's values, while refused
  // ones go back to what the server last reported.
  client_.MergeParams(accepted);
  int refused = 0;
  // Pages see the results before the refill; each returns the count it refused, and any count
  // above 0 changes the message.
  for (TParamPage* p : ParamPages()) refused += p->TakeResults(results, sent_params_);
  for (TParamPage* p : ParamPages()) p->Fill(client_.Params());
  request_in_flight_ = false;
  SetServerPagesEnabled(true);
  ShowResult(refused > 0 ? Tr(140, "Some parameters were refused") : Tr(115, "Done"));
  Snapshot();
}

// ---- Window ------------------------------------------------------------------------------

void TfrmMain::ToggleVisible() {
  // Hides to the tray when there is one, and minimizes otherwise, so the window can always be
  // brought back.
  if (isVisible() && !isMinimized()) {
    if (tray_ != nullptr) {
      hide();
    } else {
      showMinimized();
    }
    return;
  }
  showNormal();
  raise();
  activateWindow();
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Hiding is deferred by a zero-delay timer, so the minimize finishes before the window is
  // hidden.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && settings_.MinTray && tray_ != nullptr) {
    QTimer::singleShot(0, this, &QWidget::hide);
  }
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == state_panel_ && event->type() == QEvent::MouseButtonRelease) {
    ToggleConnection();
    // The click is consumed here, so the panel does nothing else with it.
    return true;
  }
  if (watched == menu_->viewport() && event->type() == QEvent::Resize) {
    // The spacer row takes what the other rows leave, so the last two
    // pages sit at the bottom of the menu.
    int used = 0;
    for (int i = 0; i < kPageCount; ++i) {
      if (i != kPageSpacer) used += menu_->sizeHintForRow(i);
    }
    // For example, a 400-pixel viewport with seven rows of 24 pixels leaves 400 - 168 - 2 = 230
    // pixels for the spacer; a short viewport gives 0, not a negative size.
    const int rest = std::max(0, menu_->viewport()->height() - used - 2);
    menu_->item(kPageSpacer)->setSizeHint(QSize(1, rest));
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace korvel::adm
