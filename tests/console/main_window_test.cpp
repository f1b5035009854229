// The main window against a scripted admin server: connection states, the
// old-server notice, the reconnect timer, hidden start; and the small rules
// of the connection, options and about pages.
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <csignal>

#include <gtest/gtest.h>

#include "console/f_about.h"
#include "console/f_connection.h"
#include "console/f_main.h"
#include "console/f_options.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "tests/console/console_test_util.h"
#include "tests/support/tarvo_test_client.h"

namespace korvel::adm {
namespace {

using test::TFakeAdminServer;
using test::WaitUntil;

std::string Version(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return WordToBytes(a) + WordToBytes(b) + WordToBytes(c) + WordToBytes(d);
}

class MainWindow : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a socket the other side closed returns an error instead
  // of ending the test process. The settings point the window at the fake server's port with a
  // known key.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(dir_.isValid());
    settings_.AdminHost = "127.0.0.1";
    settings_.AdminPort = server_.Port();
    settings_.ServerKey = "the-key";
    settings_.CurPage = kPageConnection;
  }
  // Builds the window with its ini file inside the temporary directory. message_hook collects
  // messages instead of showing them, and confirm_hook answers yes to every question.
  std::unique_ptr<TfrmMain> Make() {
    auto w = std::make_unique<TfrmMain>(settings_, dir_.filePath("KorvelAdm.ini").toStdString());
    w->message_hook = [this](const QString& text) { messages_.push_back(text); };
    w->confirm_hook = [](const QString&) { return true; };
    return w;
  }
  // The window's client logs in; the server answers with this version.
  void AnswerLogin(TfrmMain& w, const std::string& version, uint16_t code = 0) {
    // Accepts the window's connection and checks that the first packet is a login carrying the
    // key. With code 0 the helper waits until the client reaches kLoggedIn; with any other code it
    // returns at once, so the caller can check the refusal.
    ASSERT_TRUE(server_.Accept());
    TBexView b;
    std::string data;
    ASSERT_TRUE(server_.Receive(b, data));
    ASSERT_EQ(b.subtype, kAdmLogin);
    EXPECT_EQ(TWtldList::Parse(data).Text(1), "the-key");
    TWtldBuilder reply;
    reply.U16(1, code).Bytes(2, version);
    server_.Send(kBexAdmin, kAdmLoginReply, 0, reply.Data());
    if (code == 0) {
      ASSERT_TRUE(WaitUntil([&] { return w.Client().Stage() == TTarvoClient::TStage::kLoggedIn; }));
    }
  }
  // Returns the text of the QLabel with that object name, used for the status bar panels.
  QString Panel(TfrmMain& w, const char* name) { return w.findChild<QLabel*>(name)->text(); }

  QTemporaryDir dir_;
  TFakeAdminServer server_;
  TAdmSettings settings_;
  std::vector<QString> messages_;
};

// Checks the object names that tests and code look up with findChild. The port box starts with the
// configured port, and Apply starts disabled because nothing has changed yet.
TEST_F(MainWindow, HasTheNamedControlsAndItsMinimumSize) {
  auto w = Make();
  for (const char* name : {"pageMenu", "btnRequestParams", "btnApply", "statusPanelState", "statusPanelResult",
                           "statusPanelCounts", "editKey", "chkSaveKey", "comboHost", "editPort",
                           "comboProxyType", "editProxyHost", "editProxyPort", "editProxyUser",
                           "editProxyPassword", "btnConnect"}) {
    EXPECT_NE(w->findChild<QWidget*>(name), nullptr) << name;
  }
  EXPECT_EQ(w->findChild<QListWidget*>("pageMenu")->count(), kPageCount);
  EXPECT_GE(w->minimumWidth(), 800);
  EXPECT_GE(w->minimumHeight(), 650);
  EXPECT_EQ(w->findChild<QLineEdit*>("editPort")->text(), QString::number(server_.Port()));
  EXPECT_FALSE(w->findChild<QPushButton*>("btnApply")->isEnabled());
}

TEST_F(MainWindow, StatesFromConnectToByeAndTheOldServerNoticeOnce) {
  auto w = Make();
  // ToggleConnection moves to kConnecting at once, before the server answers, and the button
  // already offers Disconnect.
  w->Start(/*hidden=*/true);
  EXPECT_EQ(w->State(), TConnState::kDisconnected);
  w->ToggleConnection();
  EXPECT_EQ(w->State(), TConnState::kConnecting);
  EXPECT_EQ(w->findChild<QPushButton*>("btnConnect")->text(), QStringLiteral("Disconnect"));
  ASSERT_NO_FATAL_FAILURE(AnswerLogin(*w, Version(1, 0, 46, 9)));
  EXPECT_EQ(w->State(), TConnState::kConnected);
  ASSERT_EQ(messages_.size(), 1u);  // the server is too old
  EXPECT_TRUE(w->windowTitle().contains(QStringLiteral("127.0.0.1 - ")));
  EXPECT_TRUE(w->windowTitle().contains(QStringLiteral("1.0.46.9")));

  // After login: parameters and the transport list are asked for.
  TBexView b;
  std::string data;
  ASSERT_TRUE(server_.Receive(b, data));
  EXPECT_EQ(b.subtype, kAdmGetSrvParams);
  ASSERT_TRUE(server_.Receive(b, data));
  EXPECT_EQ(b.subtype, kAdmExtensionsRequest);
  // The parameter reply carries types 9, 11 and 12. The counts panel shows 11 as online and 12 as
  // registered, giving "2 online, 5 registered".
  server_.Send(kBexAdmin, kAdmSrvParams, 0, TWtldBuilder().U32(9, 60).U32(11, 2).U32(12, 5).Data());
  ASSERT_TRUE(WaitUntil([&] { return w->findChild<QPushButton*>("btnRequestParams")->isEnabled(); }));
  EXPECT_EQ(Panel(*w, "statusPanelCounts"), QStringLiteral("2 online, 5 registered"));
  // A count pushed by the server replaces both numbers.
  server_.Send(kBexAdmin, kAdmUsersCount, 0, TWtldBuilder().U32(1, 3).U32(2, 6).Data());
  ASSERT_TRUE(WaitUntil([&] { return Panel(*w, "statusPanelCounts") == QStringLiteral("3 online, 6 registered"); }));

  // A bye from the server gives kDisconnectedByServer rather than kFailed, and the state panel
  // adds a reason in parentheses.
  server_.Send(kBexCommon, kCommonBye, 0, TWtldBuilder().U16(1, 3).Data());
  ASSERT_TRUE(WaitUntil([&] { return w->State() == TConnState::kDisconnectedByServer; }));
  EXPECT_EQ(Panel(*w, "statusPanelCounts"), QString());  // no stale counts without a connection
  EXPECT_TRUE(Panel(*w, "statusPanelState").contains(QStringLiteral(" (")));
  EXPECT_FALSE(w->findChild<QPushButton*>("btnRequestParams")->isEnabled());
  EXPECT_FALSE(w->ReconnectTimer().isActive());  // Reconnect is off

  // Again with an old server: no second notice in this run.
  w->ToggleConnection();
  ASSERT_NO_FATAL_FAILURE(AnswerLogin(*w, Version(0, 9, 0, 0)));
  // The old-server notice is shown once per window, so the second old login adds no message.
  EXPECT_EQ(messages_.size(), 1u);
  w->ToggleConnection();
  EXPECT_EQ(w->State(), TConnState::kDisconnected);
  EXPECT_TRUE(server_.WaitClosed());
  // Start(true) kept the window hidden throughout.
  EXPECT_FALSE(w->isVisible());
}

// Apply tracks edits against the server's value: typing 250 enables it, and going back to 100
// disables it again. Only the changed type is then sent.
TEST_F(MainWindow, ApplySendsTheChangedLimitAndTakesTheResult) {
  auto w = Make();
  w->ToggleConnection();
  ASSERT_NO_FATAL_FAILURE(AnswerLogin(*w, Version(1, 0, 48, 1)));
  TBexView b;
  std::string data;
  ASSERT_TRUE(server_.Receive(b, data));  // parameters
  ASSERT_TRUE(server_.Receive(b, data));  // transports
  // Type 18 fills the editLimit18 box. Type 16 arrives as well but must not appear in the later
  // SetNewParams packet.
  server_.Send(kBexAdmin, kAdmSrvParams, 0, TWtldBuilder().U32(18, 100).U32(16, 20).Data());
  auto* limit = w->findChild<QLineEdit*>("editLimit18");
  ASSERT_NE(limit, nullptr);
  auto* apply = w->findChild<QPushButton*>("btnApply");
  ASSERT_TRUE(WaitUntil([&] { return limit->isEnabled() && limit->text() == "100"; }));
  EXPECT_FALSE(apply->isEnabled());
  w->SetPage(kPageLimits);
  limit->setText(QStringLiteral("250"));
  ASSERT_TRUE(WaitUntil([&] { return apply->isEnabled(); }));  // no page had to say so
  limit->setText(QStringLiteral("100"));
  ASSERT_TRUE(WaitUntil([&] { return !apply->isEnabled(); }));
  limit->setText(QStringLiteral("250"));
  ASSERT_TRUE(WaitUntil([&] { return apply->isEnabled(); }));

  apply->click();
  // Pages stay disabled while a change is outstanding, so no second change can start before the
  // reply.
  EXPECT_FALSE(limit->isEnabled());  // pages wait for the result
  ASSERT_TRUE(server_.Receive(b, data));
  ASSERT_EQ(b.subtype, kAdmSetNewParams);
  const TWtldList sent = TWtldList::Parse(data);
  EXPECT_EQ(sent.Types(), std::vector<uint32_t>{18});
  EXPECT_EQ(sent.U32(18), 250u);
  // A result of 0 for type 18 makes the client store 250, turns Apply off again and sets the
  // result panel to Done. The counts show 0 because no counts were sent.
  server_.Send(kBexAdmin, kAdmSetNewParamsReply, 0, TWtldBuilder().U16(18, 0).Data());
  ASSERT_TRUE(WaitUntil([&] { return limit->isEnabled(); }));
  EXPECT_EQ(admin::ParamDWord(w->Client().Params(), 18), 250u);
  EXPECT_EQ(limit->text(), QStringLiteral("250"));
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_TRUE(WaitUntil([&] { return Panel(*w, "statusPanelResult") == QStringLiteral("Done"); }));
  EXPECT_EQ(Panel(*w, "statusPanelCounts"), QStringLiteral("0 online, 0 registered"));
  w->ToggleConnection();  // the administrator disconnects
  EXPECT_EQ(Panel(*w, "statusPanelCounts"), QString());
}

// Both About links must resolve through LinkTarget to local file URLs of the program directory and
// its Langs subdirectory. No label on the page may contain the word "example".
TEST_F(MainWindow, AboutLinksLeadIntoTheInstallation) {
  auto w = Make();
  const QDir program(QCoreApplication::applicationDirPath());
  const std::pair<const char*, QString> links[] = {
      {"lnkProgramDir", program.absolutePath()},
      {"lnkLangsDir", program.filePath(QStringLiteral("Langs"))},
  };
  for (const auto& [name, path] : links) {
    auto* label = w->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    const QRegularExpressionMatch href = QRegularExpression(QStringLiteral("href=\"([^\"]*)\"")).match(label->text());
    ASSERT_TRUE(href.hasMatch()) << label->text().toStdString();
    const QUrl target(LinkTarget(href.captured(1)));
    EXPECT_TRUE(target.isLocalFile()) << target.toString().toStdString();
    EXPECT_EQ(target.toLocalFile(), path);
  }
  for (QLabel* label : w->findChild<TframeAbout*>()->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->text().contains(QStringLiteral("example"))) << label->text().toStdString();
  }
}

TEST_F(MainWindow, WrongKeyAndLostConnectionStates) {
  auto w = Make();
  w->ToggleConnection();
  // Login reply code 1 means the key was refused, so the state becomes kWrongKey and the button
  // goes back to Connect.
  ASSERT_NO_FATAL_FAILURE(AnswerLogin(*w, {}, 1));
  ASSERT_TRUE(WaitUntil([&] { return w->State() == TConnState::kWrongKey; }));
  EXPECT_EQ(w->findChild<QPushButton*>("btnConnect")->text(), QStringLiteral("Connect"));

  w->ToggleConnection();
  ASSERT_NO_FATAL_FAILURE(AnswerLogin(*w, Version(1, 0, 48, 1)));
  EXPECT_TRUE(messages_.empty());
  server_.CloseClient();
  ASSERT_TRUE(WaitUntil([&] { return w->State() == TConnState::kFailed; }));
}

TEST_F(MainWindow, ReconnectTimerReconnectsOnlyWithConStart) {
  // Runs once with ConStart off and once with it on, with Reconnect on both times. After a lost
  // connection the timer starts at 20000 ms, but when it fires it only reconnects with ConStart
  // set.
  for (const bool con_start : {false, true}) {
    settings_.Reconnect = true;
    settings_.ConStart = con_start;
    auto w = Make();
    w->Start(/*hidden=*/true);
    if (!con_start) w->ToggleConnection();  // ConStart connects by itself
    ASSERT_NO_FATAL_FAILURE(AnswerLogin(*w, Version(1, 0, 48, 1)));
    server_.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return w->State() == TConnState::kFailed; })) << con_start;
    ASSERT_TRUE(w->ReconnectTimer().isActive()) << con_start;
    EXPECT_EQ(w->ReconnectTimer().interval(), 20000);
    // Restarting the timer at 10 ms makes it fire without the 20 s wait. It is inactive
    // afterwards, so it fires only once.
    w->ReconnectTimer().start(10);  // let it fire now
    ASSERT_TRUE(WaitUntil([&] { return !w->ReconnectTimer().isActive(); }));
    // Gives the event loop 50 ms for a reconnect attempt to begin.
    test::Pump(50);
    if (con_start) {
      EXPECT_EQ(w->State(), TConnState::kConnecting);
      EXPECT_TRUE(server_.Accept());
    } else {
      EXPECT_EQ(w->State(), TConnState::kFailed);
      EXPECT_FALSE(server_.Pending());
    }
    // The window is destroyed and the server side closed before the next pass reuses the same fake
    // server.
    w.reset();
    server_.CloseClient();
  }
}

// SaveSettings stores the host typed in the combo box and puts it first in the host list. The
// typed key is not stored, and the saved width keeps the 800-pixel minimum.
TEST_F(MainWindow, SavesConnectionPageAndBoundsAtExit) {
  auto w = Make();
  w->findChild<QComboBox*>("comboHost")->setEditText(QStringLiteral("127.0.0.9"));
  w->findChild<QLineEdit*>("editKey")->setText(QStringLiteral("typed"));
  w->SaveSettings();
  TAdmSettings back;
  back.Load(dir_.filePath("KorvelAdm.ini").toStdString());
  EXPECT_EQ(back.AdminHost, "127.0.0.9");
  EXPECT_EQ(back.AdminHosts.front(), "127.0.0.9");
  EXPECT_EQ(back.ServerKey, "");  // SaveKey is off
  EXPECT_GE(back.Width, 800);
  EXPECT_EQ(back.CurPage, kPageConnection);
}

TEST(MainWindowRules, ServerTooOld) {
  struct TCase {
    std::array<uint16_t, 4> v;
    bool old;
  };
  const TCase cases[] = {
      {{0, 99, 99, 99}, true}, {{1, 0, 46, 9}, true}, {{1, 0, 47, 0}, true}, {{1, 0, 47, 1}, false},
      {{1, 0, 48, 0}, false},  {{1, 1, 0, 0}, false}, {{2, 0, 0, 0}, false},
  };
  for (const TCase& c : cases) {
    admin::TServerVersion v;
    v.part = c.v;
    EXPECT_EQ(ServerTooOld(v), c.old) << v.Text();
  }
}

// PortBoxText keeps digits only, drops leading zeros and turns zero or non-numeric text into an
// empty box ("007" gives "7"). MakePortBox applies the same rule whenever text is set.
TEST(MainWindowRules, PortBoxText) {
  const std::pair<const char*, const char*> cases[] = {
      {"7024", "7024"}, {"007", "7"}, {"0", ""}, {"00", ""}, {"", ""}, {"abc", ""}, {"65535", "65535"},
  };
  for (const auto& [typed, shown] : cases) EXPECT_EQ(PortBoxText(typed), QString(shown)) << typed;
  QLineEdit edit;
  MakePortBox(&edit);
  edit.setText(QStringLiteral("0"));
  EXPECT_EQ(edit.text(), QString());
  edit.setText(QStringLiteral("0080"));
  EXPECT_EQ(edit.text(), QStringLiteral("80"));
}

TEST(MainWindowRules, LinkTarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"korvel.example.org", "http://korvel.example.org"},
      {"https://a.example/x", "https://a.example/x"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"file:///tmp/x", "file:///tmp/x"},
  };
  for (const auto& [link, target] : cases) EXPECT_EQ(LinkTarget(link), QString(target)) << link;
}

TEST(MainWindowRules, AutostartEntryInXdgConfigHome) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray old = qgetenv("XDG_CONFIG_HOME");
  // Points XDG_CONFIG_HOME at a temporary directory so the autostart file lands there. The Exec
  // line must quote a path containing a space and add /hide.
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  EXPECT_EQ(AutostartPath(), dir.path() + QStringLiteral("/autostart/KorvelAdm.desktop"));
  EXPECT_FALSE(AutostartEnabled());
  ASSERT_TRUE(SetAutostart(true, QStringLiteral("/opt/kor vel/KorvelAdm")));
  EXPECT_TRUE(AutostartEnabled());
  QFile f(AutostartPath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("Exec=\"/opt/kor vel/KorvelAdm\" /hide\n"));
  ASSERT_TRUE(SetAutostart(false, {}));
  EXPECT_FALSE(AutostartEnabled());
  // isNull tells an unset variable from one set to empty, so the environment is put back exactly
  // as it was.
  if (old.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", old);
  }
}

}  // namespace
}  // namespace korvel::adm
