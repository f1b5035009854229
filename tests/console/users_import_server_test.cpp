// The import of the new-user page against the real server on loopback: every
// line is added (a failing one does not stop the run) and the fields past
// the third arrive as an update of the new account.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "console/f_new_user.h"
#include "console/f_users.h"
#include "console/f_users_texts.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "tests/console/console_test_util.h"
#include "tests/console/settings_fake_host.h"
#include "tests/support/test_server.h"

namespace korvel::adm {
namespace {

using testing::TSettingsFakeHost;

// Bounded waits for the server's replies.
constexpr int kReplyWaitMs = 10000;
using test::WaitUntil;

class UsersImportServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("StartAdmin", 1);
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.WaitListening(server_.AdminPort()));
    ASSERT_TRUE(test::LogInToAdmin(host_.client, server_, kReplyWaitMs));
  }

  void TearDown() override { host_.client.Disconnect(); }

  // The details of an account (nullopt when the server has none).
  std::optional<TTarvoUser> Details(const std::string& account) {
    std::optional<admin::TUserOperReply> reply;
    const QMetaObject::Connection c = QObject::connect(
        &host_.client, &TTarvoClient::UserOperResult,
        [&reply](int, uint32_t, const admin::TUserOperReply& r) { reply = r; });
    admin::TUserOperRequest r;
    r.op = TAdminOperCode::kDetails;
    r.account = account;
    host_.client.UserOper(r, 7);
    const bool came = WaitUntil([&reply] { return reply.has_value(); });
    QObject::disconnect(c);
    if (!came || !reply->has_details) return std::nullopt;
    return reply->details;
  }

  TestServer server_;
  TSettingsFakeHost host_;
};

TEST_F(UsersImportServer, LinesAreImportedWithTheirResults) {
  TframeUsers users(host_);
  TframeNewUser* page = users.NewUserPage();
  page->findChild<QPlainTextEdit*>("editImport")
      ->setPlainText("imp1;pw1;imp1@example.com;Ann;Lee;;;;;;;;;;;;;;;;01.02.1990;1;84\n"
                     "\n"
                     "imp1;other;;\n"  // exists: reported, and the run goes on
                     "imp2;;not-an-email;");
  QPushButton* import = page->findChild<QPushButton*>("btnImport");
  import->click();
  ASSERT_TRUE(page->ImportRunning());
  ASSERT_TRUE(WaitUntil([page] { return !page->ImportRunning(); }));

  const QStringList results =
      page->findChild<QPlainTextEdit*>("editImportResult")->toPlainText().split('\n');
  EXPECT_EQ(results, (QStringList{"imp1 - " + UserOperResultText(0), "imp1 - " + UserOperResultText(3),
                                  "imp2 - " + UserOperResultText(0)}));
  EXPECT_TRUE(import->isEnabled());
  EXPECT_EQ(import->text(), Tr(193, "New import"));
  // The import's replies leave the status bar to the import.
  EXPECT_EQ(host_.results.size(), 1);

  const auto imp1 = Details("imp1");
  ASSERT_TRUE(imp1.has_value());
  EXPECT_EQ(imp1->FirstName.ToUtf8(), "Ann");
  EXPECT_EQ(imp1->LastName.ToUtf8(), "Lee");
  EXPECT_EQ(imp1->Gender, 1);
  EXPECT_EQ(imp1->CountryCode, 84);
  EXPECT_EQ(imp1->SecureEmail.ToUtf8(), "imp1@example.com");
  EXPECT_NE(imp1->BirthDate, 0.0);
  const auto imp2 = Details("imp2");
  ASSERT_TRUE(imp2.has_value());
  EXPECT_TRUE(imp2->SecureEmail.empty());
  EXPECT_FALSE(imp2->PasswordHash.empty());

  // Pressed again, the button brings the import box back.
  import->click();
  EXPECT_FALSE(page->findChild<QPlainTextEdit*>("editImport")->isHidden());
  EXPECT_EQ(import->text(), Tr(226, "Import"));
}

}  // namespace
}  // namespace korvel::adm
