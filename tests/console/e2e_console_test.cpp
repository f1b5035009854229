// The console end to end: the real main window, driven through its widgets
// like a person would, against the real server on loopback. It logs in,
// adds an account, changes a limit and a ban list entry and applies them,
// bans and unbans the account. With KORVEL_CONSOLE_SHOTS naming a directory
// it also saves a picture of each main page there (the README shows them;
// tools/console-screenshots.sh makes them under Xvfb with real fonts).
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <csignal>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "console/core/u_adm_settings.h"
#include "console/f_main.h"
#include "console/f_user_panel.h"
#include "console/f_users.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "tests/console/console_test_util.h"
#include "tests/support/test_server.h"

namespace korvel::adm {
namespace {

constexpr int kWaitMs = 15000;
constexpr int kPollMs = 10;
// The pictures show the window at its default (and smallest) size.
constexpr int kShotWidth = 800;
constexpr int kShotHeight = 650;
// A result text in the status bar blinks for 1.5 s; a picture waits it out.
constexpr int kBlinkMs = 1700;

constexpr uint32_t kMaxContactsParam = 18;
constexpr uint32_t kBanListParam = 29;
// Captions of the details rows are texts 400 + the details number.
constexpr int kBannedCaption = 430;
constexpr int kBanReasonCaption = 432;
constexpr int kAccountCaption = 402;

// Runs the event loop until done() holds; false when the time ran out.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < kWaitMs / kPollMs && !done(); ++i) QTest::qWait(kPollMs);
  return done();
}

class ConsoleEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(LoadLanguage(QStringLiteral(KORVEL_BIN_DIR "/Langs/English.tvn")));
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("StartAdmin", 1);
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.WaitListening(server_.AdminPort()));
    key_ = test::AdminKeyOf(server_);
    ASSERT_FALSE(key_.isEmpty());

    // The settings of a first start; nothing is written back.
    window_ = std::make_unique<TfrmMain>(TAdmSettings{}, std::string());
    window_->confirm_hook = [this](const QString& text) {
      questions_.push_back(text);
      return true;
    };
    window_->message_hook = [this](const QString& text) { messages_.push_back(text); };
    QObject::connect(&window_->Client(), &TTarvoClient::ParamsReceived, [this] { ++params_received_; });
    QObject::connect(&window_->Client(), &TTarvoClient::UserOperResult,
                     [this](int code, uint32_t, const admin::TUserOperReply& reply) {
                       last_code_ = code;
                       if (reply.has_details) last_details_ = reply.details;
                     });
    window_->resize(kShotWidth, kShotHeight);
    window_->Start(/*hidden=*/false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void TearDown() override { window_.reset(); }

  template <typename T = QWidget>
  T* Find(const char* name) const {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }
  // Of several widgets with that name (the back links), the one on screen.
  QPushButton* FindShown(const char* name) const {
    for (QPushButton* b : window_->findChildren<QPushButton*>(QString::fromLatin1(name))) {
      if (b->isVisible()) return b;
    }
    return nullptr;
  }

  // Waits until the button can be pressed, then clicks it with the mouse.
  void Click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(WaitUntil([button] { return button->isVisible() && button->isEnabled(); }))
        << button->objectName().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void Type(QLineEdit* edit, const QString& text) {
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(WaitUntil([edit] { return edit->isEnabled(); })) << edit->objectName().toStdString();
    edit->selectAll();
    QTest::keyClicks(edit, text);
    ASSERT_EQ(edit->text(), text) << edit->objectName().toStdString();
  }
  // Clicks the page's entry in the menu on the left.
  void OpenPage(int index) {
    auto* menu = Find<QListWidget>("pageMenu");
    ASSERT_NE(menu, nullptr);
    const QRect r = menu->visualItemRect(menu->item(index));
    QTest::mouseClick(menu->viewport(), Qt::LeftButton, {}, r.center());
    ASSERT_EQ(menu->currentRow(), index);
  }
  // The window is idle again: connected, parameters known, no request out.
  bool Idle() const {
    auto* request = Find<QPushButton>("btnRequestParams");
    return window_->State() == TConnState::kConnected && request != nullptr && request->isEnabled();
  }
  // The value of a details row of the user panel, found by its caption.
  QString Detail(int caption_id, const char* fallback) const {
    auto* view = Find<QTreeWidget>("detailsView");
    const QString caption = Tr(caption_id, fallback);
    for (int i = 0; view != nullptr && i < view->topLevelItemCount(); ++i) {
      if (view->topLevelItem(i)->text(0) == caption) return view->topLevelItem(i)->text(1);
    }
    return QStringLiteral("<no row>");
  }
  uint32_t Param(uint32_t wtld) const { return admin::ParamDWord(window_->Client().Params(), wtld).value_or(0); }
  std::string TextParam(uint32_t wtld) const {
    const admin::TParamValue* p = admin::FindParam(window_->Client().Params(), wtld);
    return p != nullptr ? p->wire : std::string();
  }
  // Asks the server for its parameters again with the button and waits for them.
  void RequestParamsAgain() {
    const int before = params_received_;
    Click(Find<QPushButton>("btnRequestParams"));
    ASSERT_TRUE(WaitUntil([&] { return params_received_ > before && Idle(); }));
  }
  void Shot(const QString& name) {
    const QString dir = qEnvironmentVariable("KORVEL_CONSOLE_SHOTS");
    if (dir.isEmpty()) return;
    QTest::qWait(kBlinkMs);
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    EXPECT_TRUE(window_->grab().save(path)) << path.toStdString();
  }

  TestServer server_;
  QString key_;
  std::unique_ptr<TfrmMain> window_;
  std::vector<QString> questions_;
  std::vector<QString> messages_;
  int params_received_ = 0;
  int last_code_ = -1;
  std::optional<TTarvoUser> last_details_;
};

TEST_F(ConsoleEndToEnd, LogsInAddsAUserAppliesALimitAndBansAndUnbans) {
  const QString account = QStringLiteral("e2e.user");
  const QString reason = QStringLiteral("Sent spam to the whole server");

  // ---- Log in from the connection page.
  ASSERT_EQ(Find<QListWidget>("pageMenu")->currentRow(), kPageConnection);
  Type(Find<QLineEdit>("editKey"), key_);
  auto* host = Find<QComboBox>("comboHost");
  ASSERT_NE(host, nullptr);
  Type(host->lineEdit(), QStringLiteral("127.0.0.1"));
  Type(Find<QLineEdit>("editPort"), QString::number(server_.AdminPort()));
  Click(Find<QPushButton>("btnConnect"));
  ASSERT_TRUE(WaitUntil([&] { return Idle(); })) << Find<QLabel>("statusPanelState")->text().toStdString();
  EXPECT_EQ(params_received_, 1);
  EXPECT_EQ(Find<QPushButton>("btnConnect")->text(), Tr(10, "Disconnect"));
  EXPECT_EQ(Find<QLabel>("statusPanelState")->text(), Tr(11, "Connected"));
  EXPECT_TRUE(window_->windowTitle().contains(QStringLiteral("127.0.0.1")));
  EXPECT_TRUE(messages_.empty());  // the server is new enough
  Shot(QStringLiteral("connection"));

  // ---- Add an account on the users page; the panel shows what the server stored.
  OpenPage(kPageUsers);
  Click(Find<QPushButton>("btnActNewUser"));
  Type(Find<QLineEdit>("editNewAccount"), account);
  Type(Find<QLineEdit>("editNewPassword"), QStringLiteral("Pass-word-1"));
  Type(Find<QLineEdit>("editNewSecureEmail"), QStringLiteral("owner@example.com"));
  Click(Find<QPushButton>("btnAdd"));
  auto* users = window_->findChild<TframeUsers*>();
  ASSERT_NE(users, nullptr);
  TframeUserPanel* panel = users->UserPanel();
  ASSERT_TRUE(WaitUntil([&] { return panel->isVisible() && panel->Account() == account && Idle(); }))
      << Find<QLabel>("statusPanelResult")->text().toStdString();
  ASSERT_TRUE(last_details_.has_value());  // the details reply of the new account
  EXPECT_EQ(last_details_->AccountName.ToUtf8(), account.toStdString());
  EXPECT_EQ(last_details_->SecureEmail.ToUtf8(), "owner@example.com");
  EXPECT_EQ(Detail(kAccountCaption, "Account"), account);
  EXPECT_EQ(Detail(kBannedCaption, "Banned"), Tr(121, "No"));
  Shot(QStringLiteral("new-user"));
  Click(FindShown("btnBack"));
  ASSERT_TRUE(Find<QPushButton>("btnActNewUser")->isVisible());
  EXPECT_TRUE(panel->isVisible());
  Shot(QStringLiteral("users"));

  // The same name again is refused by the server and closes the panel.
  Click(Find<QPushButton>("btnActNewUser"));
  Type(Find<QLineEdit>("editNewAccount"), account);
  Type(Find<QLineEdit>("editNewPassword"), QStringLiteral("Other-pass-2"));
  Click(Find<QPushButton>("btnAdd"));
  ASSERT_TRUE(WaitUntil([&] { return last_code_ != 0 && Idle(); }));
  EXPECT_EQ(last_code_, 3);  // already exists
  EXPECT_FALSE(panel->isVisible());
  Click(FindShown("btnBack"));

  // ---- Change the maximum contacts on the limits page and apply.
  OpenPage(kPageLimits);
  auto* limit = Find<QLineEdit>("editLimit18");
  ASSERT_NE(limit, nullptr);
  const uint32_t old_limit = Param(kMaxContactsParam);
  ASSERT_NE(old_limit, 0u);
  EXPECT_EQ(limit->text(), QString::number(old_limit));
  const uint32_t new_limit = old_limit + 123;
  auto* apply = Find<QPushButton>("btnApply");
  EXPECT_FALSE(apply->isEnabled());
  Type(limit, QString::number(new_limit));
  Click(apply);
  ASSERT_TRUE(WaitUntil([&] { return Param(kMaxContactsParam) == new_limit && Idle(); }));
  auto* result = Find<QLabel>("statusPanelResult");
  EXPECT_TRUE(WaitUntil([&] { return result->text() == Tr(115, "Done"); }));  // it blinks
  EXPECT_FALSE(apply->isEnabled());
  // What the server reports when asked again, not what the console merged.
  ASSERT_NO_FATAL_FAILURE(RequestParamsAgain());
  EXPECT_EQ(Param(kMaxContactsParam), new_limit);
  EXPECT_EQ(limit->text(), QString::number(new_limit));
  Shot(QStringLiteral("limits"));

  // ---- Ban and unban the account from its user panel.
  OpenPage(kPageUsers);
  Click(Find<QPushButton>("btnActEditUser"));
  Type(Find<QLineEdit>("editFindAccount"), account);
  Click(Find<QPushButton>("btnFind"));
  ASSERT_TRUE(WaitUntil([&] { return panel->isVisible() && panel->Account() == account && Idle(); }));
  Type(Find<QLineEdit>("editBanReason"), reason);
  Click(Find<QPushButton>("btnBan"));
  ASSERT_TRUE(WaitUntil([&] { return Detail(kBannedCaption, "Banned") == Tr(122, "Yes") && Idle(); }));
  EXPECT_EQ(Detail(kBanReasonCaption, "Ban reason"), reason);
  ASSERT_TRUE(last_details_.has_value());
  EXPECT_EQ(last_details_->Banned, 1);
  EXPECT_EQ(last_details_->BanReason.ToUtf8(), reason.toStdString());
  Click(Find<QPushButton>("btnUnban"));
  ASSERT_TRUE(WaitUntil([&] { return Detail(kBannedCaption, "Banned") == Tr(121, "No") && Idle(); }));
  EXPECT_EQ(last_details_->Banned, 0);
  Click(FindShown("btnBack"));

  // ---- An address entry on the ban list page, applied.
  OpenPage(kPageBans);
  Click(Find<QPushButton>("btnBanAdd"));
  Type(Find<QLineEdit>("editBanSingle"), QStringLiteral("10.20.*.*"));
  Click(Find<QPushButton>("btnBanOk"));
  auto* bans = Find<QListWidget>("listBans");
  ASSERT_EQ(bans->count(), 1);
  EXPECT_EQ(bans->item(0)->text(), QStringLiteral("10.20.*.*"));
  Click(apply);
  ASSERT_TRUE(WaitUntil([&] { return TextParam(kBanListParam) == "10.20.*.*" && Idle(); }));
  ASSERT_NO_FATAL_FAILURE(RequestParamsAgain());
  EXPECT_EQ(TextParam(kBanListParam), "10.20.*.*\r\n");  // the server's file: lines ended by CR LF
  ASSERT_EQ(bans->count(), 1);
  EXPECT_EQ(bans->item(0)->text(), QStringLiteral("10.20.*.*"));
  EXPECT_FALSE(apply->isEnabled());
  Shot(QStringLiteral("ban-list"));

  // ---- The remaining pages, for the pictures.
  OpenPage(kPageServer);
  auto* tabs = Find<QTabWidget>("tabsServer");
  ASSERT_NE(tabs, nullptr);
  QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
  EXPECT_EQ(tabs->currentIndex(), 1);  // the main server
  Shot(QStringLiteral("server"));
  OpenPage(kPageOptions);
  Shot(QStringLiteral("options"));

  // No question was asked on the way, and the connection ends with the button.
  EXPECT_TRUE(questions_.empty());
  OpenPage(kPageConnection);
  Click(Find<QPushButton>("btnConnect"));
  EXPECT_EQ(window_->State(), TConnState::kDisconnected);
  EXPECT_FALSE(Find<QPushButton>("btnRequestParams")->isEnabled());
}

}  // namespace
}  // namespace korvel::adm
