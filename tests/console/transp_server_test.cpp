// The transports sub-page against the real server on loopback: a stand-in
// extension host (tests' ext_relay installed as KrvExt32, driven by the
// test) logs a transport in; the page lists it, and its update reaches the
// server's configuration and comes back in the next list.
#include <sys/stat.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "admin/u_ext_admin_list.h"
#include "console/f_transp.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "core/u_tarvo_const.h"
#include "tests/console/console_test_util.h"
#include "tests/console/settings_fake_host.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel::adm {
namespace {

namespace fs = std::filesystem;
using testing::TSettingsFakeHost;

// Upper bound in milliseconds on every wait for a server reply or list signal in this file.
constexpr int kReplyWaitMs = 10000;

// Each test gets a server bound to loopback with the admin port on, the relay program installed as
// KrvExt32 and an extension T on disk. Every file is written before Start so the server sees them
// when it starts.
class TranspServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("StartAdmin", 1);
    const std::string relay = server_.Path("KrvExt32");
    // overwrite_existing lets the copy succeed when the target name already exists; chmod then
    // gives the file execute permission.
    fs::copy_file(KORVEL_EXT_RELAY, relay, fs::copy_options::overwrite_existing);
    chmod(relay.c_str(), 0755);
    // A non-empty T.so under TarvoExt/T makes an extension named T present on disk.
    const fs::path dir = fs::path(server_.Path("TarvoExt")) / "T";
    fs::create_directories(dir);
    std::ofstream(dir / "T.so") << "x";
    // A free port, written to relay_T.port, is where LogInTransport later expects the relay for T
    // to listen.
    relay_port_ = TestServer::FreePort();
    std::ofstream(server_.Path("relay_T.port")) << relay_port_;
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.WaitListening(server_.AdminPort()));
  }

  void TearDown() override { host_.client.Disconnect(); }

  // The stand-in host logs in a transport named "Tee".
  void LogInTransport() {
    // The relay's port is waited on separately because only the admin port is checked in SetUp.
    ASSERT_TRUE(server_.WaitListening(relay_port_));
    ASSERT_TRUE(ext_.Connect(relay_port_));
    // Field 1 carries 1 as a U16 and field 2 the 16-byte uuid_; the request succeeds only if a
    // reply of subtype 0x0002 comes back.
    ASSERT_TRUE(ext_.Request(kBexExtCommon, 0x0001, TWtldBuilder().U16(1, 1).Bytes(2, uuid_).Data(), 0x0002).Ok());
    TWtldBuilder params;
    params.Text(1, "Tee").Text(2, "a note").Text(3, "line one").Text(4, "");
    params.Text(16, "Test network").Text(17, "tst").Text(18, "Test").Text(19, "n").U32(20, 7);
    // Field 21 is 40 zero bytes.
    params.Bytes(21, std::string(40, '\0'));
    ASSERT_TRUE(ext_.Send(kBexExtCommon, 0x0003, params.Data()));
    // A ping answered means the parameters were taken.
    ASSERT_TRUE(ext_.Ping(99));
    // The pong must follow the parameters, so a failure here means the server did not get past
    // them.
    TRecvResult r = ext_.Receive();
    ASSERT_TRUE(r.Ok() && r->subtype == kCommonPong);
  }

  void ConnectConsole() {
    ASSERT_TRUE(test::LogInToAdmin(host_.client, server_, kReplyWaitMs));
  }

  TestServer server_;
  TSettingsFakeHost host_;
  TTestClient ext_;
  uint16_t relay_port_ = 0;
  // Sixteen 't' bytes, sent as field 2 of the first request.
  const std::string uuid_ = std::string(16, 't');
};

TEST_F(TranspServer, PasswordChangeIsAppliedAndListedAgain) {
  ASSERT_NO_FATAL_FAILURE(LogInTransport());
  ASSERT_NO_FATAL_FAILURE(ConnectConsole());
  TframeTransp page(host_);
  page.show();
  QSignalSpy listed(&host_.client, &TTarvoClient::ExtensionList);
  page.Refresh();
  ASSERT_TRUE(listed.wait(kReplyWaitMs));
  auto* selector = page.findChild<QComboBox*>("comboTransport");
  ASSERT_EQ(selector->count(), 1);
  // The entry is shown as its name with its note in parentheses.
  EXPECT_EQ(selector->itemText(0), "Tee (a note)");
  ASSERT_EQ(page.Entries().size(), 1u);
  EXPECT_TRUE(page.Entries().front().settings.enabled);

  auto* password = page.findChild<QLineEdit*>("editTranspProxyPassword");
  password->setText("pa55");
  // The spy is created before the click so that a fast reply is still recorded.
  QSignalSpy answered(&host_.client, &TTarvoClient::ExtensionUpdateResult);
  QTest::mouseClick(page.findChild<QPushButton*>("btnTranspApply"), Qt::LeftButton);
  ASSERT_TRUE(answered.wait(kReplyWaitMs));
  // Argument 1 of ExtensionUpdateResult holds the update's outcome code.
  EXPECT_EQ(answered.front().at(1).toInt(), kExtUpdateApplied);
  EXPECT_EQ(host_.results.last(), Tr(115, "Done"));

  // Clearing the spy makes the next wait stand for the new list, not the first one.
  listed.clear();
  page.Refresh();
  ASSERT_TRUE(listed.wait(kReplyWaitMs));
  ASSERT_EQ(page.Entries().size(), 1u);
  EXPECT_EQ(page.Entries().front().settings.proxy_password, "pa55");
  EXPECT_TRUE(page.Entries().front().settings.enabled);
  // After re-listing, the page holds no unapplied edits.
  EXPECT_FALSE(page.ChangedFields().has_value());
}

}  // namespace
}  // namespace korvel::adm
