// KrvXmpp loaded as the host loads it, with a recording events object: what
// it declares, which settings it takes, and that it refuses to connect when
// it cannot do so safely. Connections go to loopback only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel_ext.h"
#include "xmpp_settings.h"
#include "xmpp_text.h"
#include "tests/tools/xmpp_recording_events.h"

namespace krvxmpp {
namespace {

// State codes as the recording events object receives them.
constexpr uint16_t kOnline = 0, kConnecting = 3, kError = 4;

class XmppPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, so a library with an unresolved symbol fails here
    // rather than in the middle of a test.
    lib_ = dlopen(KORVEL_XMPP_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    info_ = reinterpret_cast<KrvGetExtensionInfoFn>(dlsym(lib_, "GetExtensionInfo_v2"));
    create_ = reinterpret_cast<KrvCreateExtenInstanceTPFn>(dlsym(lib_, "CreateExtenInstanceTP_v3"));
    ASSERT_NE(info_, nullptr);
    ASSERT_NE(create_, nullptr);
  }
  void TearDown() override {
    // The instance is released before dlclose, because its vtable points into the library.
    if (instance_) instance_->lpVtbl->Release(instance_);
    if (lib_) dlclose(lib_);
  }
  IExtensionTP* Open() {
    // create_ fills instance_ and must return 0; the plugin reports to events_ through the C view
    // it gets here.
    EXPECT_EQ(create_(&instance_, 1, events_.ToC()), 0);
    return instance_;
  }
  int32_t Settings(const char* jid, const char* password, const char* text) {
    // The TKrvText objects own the converted strings and live until SetSettings has read them. The
    // call's nonzero result means the settings were accepted.
    TKrvText j(jid), p(password), t(text);
    TExtTranspSettings s{};
    s.AccountName = j.Get();
    s.Password = p.Get();
    s.Text = t.Get();
    return instance_->lpVtbl->SetSettings(instance_, &s);
  }
  void Manage(uint16_t code) {
    TExtTranspManage m{};
    m.Code = code;
    instance_->lpVtbl->Manage(instance_, &m);
  }
  // Ticks until a state other than connecting came, at most about 5 s.
  void TickUntilSettled() {
    // Stops as soon as the last recorded state is anything but kConnecting; 500 rounds of 10 ms
    // bound the wait.
    for (int i = 0; i < 500 && (events_.states.empty() || events_.states.back() == kConnecting); ++i) {
      instance_->lpVtbl->Tick(instance_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void* lib_ = nullptr;
  KrvGetExtensionInfoFn info_ = nullptr;
  KrvCreateExtenInstanceTPFn create_ = nullptr;
  IExtensionTP* instance_ = nullptr;
  krvxmpp_test::TRecordingEvents events_;
};

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
  // The zeroed address has port 0, so bind lets the kernel pick a free loopback port, and after
  // close nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(XmppPlugin, DeclaresATimedTransportWithItsCode) {
  const TExtensionInfo* info = info_();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ExtType, KRV_EXT_TYPE_TRANSPORT);
  EXPECT_EQ(krvext::ToUtf8(info->InfoName), "XMPP");
  EXPECT_NE(info->NeedTimer, 0);
  const auto* params = static_cast<const TExtParamsTP*>(info->Params);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(krvext::ToUtf8(params->TranspCode), "xmpp");
  EXPECT_FALSE(krvext::ToUtf8(params->TranspTitle).empty());
  EXPECT_EQ(krvext::ToUtf8(params->TranspCode).find(' '), std::string::npos);
  // The AND equals 1 only when all three entries have bit 0 set and share no other bit.
  EXPECT_EQ(params->CapsA[2] & params->CapsA[3] & params->CapsA[4], 1);
  EXPECT_EQ(info_(), info);  // one record for the library's life
}

TEST_F(XmppPlugin, SettingsNeedAJidAndWellFormedText) {
  ASSERT_NE(Open(), nullptr);
  struct Case {
    const char* jid;
    const char* text;
    int32_t accepted;
  };
  // A JID needs both a local part and a domain, and a resource is allowed. Malformed settings text
  // is refused even with a good JID.
  const Case cases[] = {
      {"ann@example.org", "", 1},
      {"ann@example.org/home", "server=127.0.0.1:5222", 1},
      {"example.org", "", 0},
      {"@example.org", "", 0},
      {"ann@", "", 0},
      {"ann@example.org", "server=h:0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Settings(c.jid, "pw", c.text) != 0, c.accepted != 0) << c.jid << " " << c.text;
}

TEST_F(XmppPlugin, LoginWithoutSettingsIsAnError) {
  ASSERT_NE(Open(), nullptr);
  Manage(1);
  // Without settings the only reported state is kError, with no kConnecting before it.
  EXPECT_EQ(events_.states, std::vector<uint16_t>{kError});
}

TEST_F(XmppPlugin, UnreachableServerEndsInError) {
  ASSERT_NE(Open(), nullptr);
  // The server key points at a loopback port that ClosedPort found unused.
  ASSERT_NE(Settings("ann@localhost", "pw", ("server=127.0.0.1:" + std::to_string(ClosedPort())).c_str()), 0);
  Manage(1);
  ASSERT_FALSE(events_.states.empty());
  EXPECT_EQ(events_.states.front(), kConnecting);
  TickUntilSettled();
  EXPECT_EQ(events_.states.back(), kError);
  // kOnline must never appear on the way to the error.
  EXPECT_EQ(std::count(events_.states.begin(), events_.states.end(), kOnline), 0);
}

TEST_F(XmppPlugin, LogoutBeforeLoginReportsNothingNew) {
  ASSERT_NE(Open(), nullptr);
  Manage(3);
  // Manage with code 3 on an instance that never connected records no state.
  EXPECT_TRUE(events_.states.empty());
}

TEST_F(XmppPlugin, DetailsRequestsAreAnsweredNotFound) {
  ASSERT_NE(Open(), nullptr);
  TKrvText who("bob@x");
  TExtDetsReq req{who.Get(), 7};
  instance_->lpVtbl->DetailsRequest(instance_, &req);
  // The request is expected to be answered synchronously with the recorded result 1.
  EXPECT_EQ(events_.details_result, 1);
}

TEST(XmppSettingsFile, SectionXmppIsRead) {
  const std::string path = testing::TempDir() + "/KrvXmpp_settings_test.ini";
  // Only the [XMPP] section is read, and its keys match case-insensitively, so the server key
  // under [Other] is ignored.
  std::ofstream(path) << "[Other]\nserver=wrong:1\n[XMPP]\nServer=xmpp.local:5223\nCAFile=/etc/ca.pem\n";
  const TXmppSettings s = ReadSettingsFile(path);
  std::remove(path.c_str());
  EXPECT_EQ(s.host, "xmpp.local");
  EXPECT_EQ(s.port, 5223);
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  // Once the file is removed, reading it gives default settings rather than failing.
  EXPECT_EQ(ReadSettingsFile(path).host, "");  // gone: defaults
}

}  // namespace
}  // namespace krvxmpp
