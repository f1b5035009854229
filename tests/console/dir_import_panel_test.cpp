// The directory import panel on the offscreen platform against a real
// slapd: typed in and driven by clicks, its query in the worker thread, the
// lines it hands over, and what it shows when the directory says no.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/f_dir_import.h"
#include "console/u_ado_ad.h"
#include "console/u_lang.h"
#include "tests/console/ldap_slapd.h"

namespace korvel::adm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough for a slow, sanitized build; the query itself is bounded by its time-outs.
constexpr int kWaitMs = 30000;

class DirImportPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TSlapd::Shared().Error().empty()) << TSlapd::Shared().Error();
    panel_.inform = [this](const QString& text) { informed_ << text; };
    panel_.show();
  }

  template <typename T>
  T* Child(const char* name) {
    T* w = panel_.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Fills the boxes as an administrator types them and clicks Get.
  void Get(const std::string& base, const char* password = TSlapd::kAdminPassword) {
    QTest::keyClicks(Child<QLineEdit>("editDirUrl"), QString::fromStdString(TSlapd::Shared().Url()));
    QTest::keyClicks(Child<QLineEdit>("editDirBase"), QString::fromStdString(base));
    QTest::keyClicks(Child<QLineEdit>("editDirBindDn"), TSlapd::kAdminDn);
    QTest::keyClicks(Child<QLineEdit>("editDirPassword"), password);
    QTest::keyClicks(Child<QLineEdit>("editDirCaFile"), QString::fromStdString(TSlapd::Shared().CaFile()));
    QTest::mouseClick(Child<QPushButton>("btnDirGet"), Qt::LeftButton);
  }

  // Waits until the panel is usable again (the query ended).
  bool WaitIdle() {
    return QTest::qWaitFor([this] { return Child<QLineEdit>("editDirUrl")->isEnabled(); }, kWaitMs);
  }

  QString State() { return Child<QLabel>("lblDirState")->text(); }

  TframeDirImport panel_;
  QStringList informed_;
};

TEST_F(DirImportPanel, GetNeedsAUrl) {
  auto* get = Child<QPushButton>("btnDirGet");
  EXPECT_FALSE(get->isEnabled());
  QTest::keyClicks(Child<QLineEdit>("editDirUrl"), "   ");
  EXPECT_FALSE(get->isEnabled());
  QTest::keyClicks(Child<QLineEdit>("editDirUrl"), "ldaps://dc.example.com");
  EXPECT_TRUE(get->isEnabled());
  EXPECT_EQ(Child<QLineEdit>("editDirPassword")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(Child<QCheckBox>("chkDirVerify")->isChecked());
}

TEST_F(DirImportPanel, AccountsBecomeImportLines) {
  QSignalSpy lines(&panel_, &TframeDirImport::LinesReady);
  Get(TSlapd::kPeople);
  // Running: the panel is locked and says so; a second Get cannot start.
  EXPECT_FALSE(Child<QLineEdit>("editDirUrl")->isEnabled());
  EXPECT_FALSE(Child<QPushButton>("btnDirGet")->isEnabled());
  EXPECT_EQ(State(), Tr(265, "Getting the accounts from the directory..."));
  ASSERT_TRUE(QTest::qWaitFor([&] { return lines.count() > 0; }, kWaitMs)) << State().toStdString();
  ASSERT_EQ(lines.count(), 1);
  const QStringList got = lines.at(0).at(0).toStringList();
  ASSERT_EQ(got.size(), 3);
  EXPECT_EQ(got[0].toStdString(),
            "alice;;alice@korvel.test;Alice;Archer;Ali;alice@korvel.test;Korvel. Inc;Research;Engineer;Bavaria;"
            "Munich;80331;Main Street 1 Building B. Floor 2;https://alice.korvel.test;+49 89 1;+49 89 2;+49 170 3;"
            "+49 89 4;;;;84");
  EXPECT_THAT(got[1].toStdString(), StartsWith("bob;;"));
  EXPECT_THAT(got[2].toStdString(), StartsWith("Carol;;carol@korvel.test;"));
  EXPECT_FALSE(panel_.isVisible());  // handed over: the panel closes
  EXPECT_TRUE(informed_.isEmpty());
}

TEST_F(DirImportPanel, RefusedBindKeepsThePanelOpen) {
  QSignalSpy lines(&panel_, &TframeDirImport::LinesReady);
  Get(TSlapd::kPeople, "wrong");
  ASSERT_TRUE(WaitIdle());
  EXPECT_THAT(State().toStdString(),
              StartsWith((Tr(14, "Error") + ": the directory refused the bind DN or password").toStdString()));
  EXPECT_TRUE(panel_.isVisible());
  EXPECT_EQ(lines.count(), 0);
  EXPECT_TRUE(Child<QPushButton>("btnDirGet")->isEnabled());  // ready to try again
}

TEST_F(DirImportPanel, NothingFound) {
  QSignalSpy lines(&panel_, &TframeDirImport::LinesReady);
  // Only a disabled account below this base.
  Get(std::string("cn=disabled,") + TSlapd::kPeople);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(State(), Tr(266, "No user accounts found."));
  EXPECT_EQ(lines.count(), 0);
  EXPECT_TRUE(panel_.isVisible());
}

TEST_F(DirImportPanel, LeftOutAccountsAreShown) {
  QSignalSpy lines(&panel_, &TframeDirImport::LinesReady);
  Get(TSlapd::kOdd);
  ASSERT_TRUE(QTest::qWaitFor([&] { return lines.count() > 0; }, kWaitMs)) << State().toStdString();
  ASSERT_EQ(informed_.size(), 1);
  EXPECT_THAT(informed_[0].toStdString(), HasSubstr("big: title is longer than 1024 bytes"));
  EXPECT_EQ(lines.at(0).at(0).toStringList(), QStringList{"fine;;;;fine;;;;;;;;;;;;;;;;;;"});
}

TEST(AdsImport, OneQueryAtATimeResultOnTheMainThread) {
  ASSERT_TRUE(TSlapd::Shared().Error().empty()) << TSlapd::Shared().Error();
  TAdsImport import;
  QSignalSpy finished(&import, &TAdsImport::Finished);
  TLdapOptions o;
  o.url = TSlapd::Shared().Url();
  o.base_dn = TSlapd::kBulk;
  o.ca_file = TSlapd::Shared().CaFile();  // anonymous: the test directory lets everyone read
  ASSERT_TRUE(import.Start(o));
  EXPECT_TRUE(import.Running());
  EXPECT_FALSE(import.Start(o));  // refused while the first runs
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, kWaitMs));
  EXPECT_FALSE(import.Running());
  const auto r = finished.at(0).at(0).value<TLdapResult>();
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.users.size(), static_cast<size_t>(TSlapd::kBulkCount));
  // Free again; a query still running when the owner goes is stopped and waited for.
  EXPECT_TRUE(import.Start(o));
}

TEST_F(DirImportPanel, CloseSaysSo) {
  QSignalSpy closed(&panel_, &TframeDirImport::Closed);
  QTest::mouseClick(Child<QPushButton>("btnDirClose"), Qt::LeftButton);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(panel_.isVisible());
}

}  // namespace
}  // namespace korvel::adm
