// The relay host in this process, on loopback, with its clock driven by the
// test: the 60-second idle time-out without waiting a minute.
#include "ftserver/u_tarvo_ftserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/u_tarvo_params.h"
#include "ftserver/u_korvel_svc_ft.h"
#include "ftserver/u_tarvo_ftclient.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A server on its own io thread; the test reaches it only through Run().
class InProcessFtServer {
 public:
  InProcessFtServer() : guard_(asio::make_work_guard(io_)) {
    std::string tmpl = (fs::temp_directory_path() / "korvel-ft-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl + "/";
    port_ = TestServer::FreePort();
    const std::string ini = dir_ + kFtIniName;
    WriteIniString(kFtSection, "FTProxiedEnabled", "1", ini);
    WriteIniString(kFtSection, "FTProxyPort", std::to_string(port_), ini);
    WriteIniString(kFtSection, "BindAddress", "127.0.0.1", ini);
    marker_ = "/KorvelFtUnit-" + std::to_string(getpid());
    server_ = std::make_unique<TTarvoFtServer>(io_, dir_, marker_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessFtServer() {
    Run([this] { server_.reset(); });
    guard_.reset();
    io_.stop();
    thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs fn on the server's thread and waits for it.
  bool Run(const std::function<void()>& fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    return done.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  TTarvoFtServer& server() { return *server_; }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::string dir_;
  std::string marker_;
  uint16_t port_ = 0;
  std::unique_ptr<TTarvoFtServer> server_;
  std::thread thread_;
};

std::string Hello(std::string_view account, uint64_t cookie) {
  return TWtldBuilder().Text(1, account).U64(2, cookie).Data();
}

// A pair that stays silent for 60 ticks gets 0x0101 with code 1 on both
// sides; a third connection with the same cookie was never paired, so it is
// closed without one. A tick less keeps all three.
TEST(FtServerIdle, TimeOutAfterSixtyTicks) {
  InProcessFtServer ft;
  TTestClient a, b, c;
  ASSERT_TRUE(a.Connect(ft.port()));
  ASSERT_TRUE(b.Connect(ft.port()));
  ASSERT_TRUE(a.Send(kBexFileTransfer, kFtRelayHello, Hello("alice", 42)));
  ASSERT_TRUE(b.Send(kBexFileTransfer, kFtRelayHello, Hello("bob", 42)));
  ASSERT_TRUE(a.ReceiveUntil(kBexFileTransfer, kFtRelayHello));
  ASSERT_TRUE(b.ReceiveUntil(kBexFileTransfer, kFtRelayHello));
  ASSERT_TRUE(c.Connect(ft.port()));
  ASSERT_TRUE(c.Send(kBexFileTransfer, kFtRelayHello, Hello("carol", 42)));
  // The hello is handled before the ticks start.
  TRecvResult none = c.Receive(std::chrono::milliseconds(200));
  EXPECT_EQ(none.status, TRecvStatus::kTimeout);

  size_t count = 0;
  ASSERT_TRUE(ft.Run([&] {
    for (uint32_t i = 0; i < kFtIdleTimeoutSecs; ++i) ft.server().Tick();
    count = ft.server().ConnectionCount();
  }));
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(ft.Run([&] { ft.server().Tick(); }));

  for (TTestClient* side : {&a, &b}) {
    TRecvResult end = side->Receive();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->Is(kBexFileTransfer, kFtRelayAbort));
    EXPECT_EQ(end.Fields().U16(3), kFtReasonTimeout);
    EXPECT_TRUE(side->ExpectClosed().closed);
  }
  TCloseResult closed = c.ExpectClosed();
  EXPECT_TRUE(closed.closed);
  EXPECT_TRUE(closed.other.empty());
}

// The service's unit is its own: name, description and program.
TEST(FtService, Unit) {
  const std::string text = ServiceUnitText(kKorvelSvcFTUnit, "/opt/korvel/KrvFtSrv32", "/opt/korvel/");
  EXPECT_NE(text.find("\nDescription=File transfer support service for instant messaging service\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=/opt/korvel/KrvFtSrv32\n"), std::string::npos) << text;
  const std::string usage = SvcUsage(kKorvelSvcFTUnit, "KrvFtSrv32");
  EXPECT_NE(usage.find("KorvelSvcFT.service"), std::string::npos) << usage;
  EXPECT_NE(usage.find("systemctl enable --now KorvelSvcFT)"), std::string::npos) << usage;
}

}  // namespace
}  // namespace korvel
