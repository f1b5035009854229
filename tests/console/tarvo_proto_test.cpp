// The console's protocol client against the real server and against a
// scripted one: login, parameters, and the ways a connection ends.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "console/u_tarvo_proto.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "tests/console/console_test_util.h"
#include "tests/support/test_server.h"
#include "tests/support/tarvo_test_client.h"

namespace korvel::adm {
namespace {

using test::TFakeAdminServer;
using test::WaitUntil;

// Runs before any test. With SIGPIPE ignored, writing to a socket the peer has closed returns an
// error instead of ending the test process.
const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The key defaults to "k", which only the scripted server accepts, since it answers any login.
TConnectOptions Local(uint16_t port, const QString& key = QStringLiteral("k")) {
  TConnectOptions o;
  o.host = QStringLiteral("127.0.0.1");
  o.port = QString::number(port);
  o.key = key;
  return o;
}

std::string Version(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return WordToBytes(a) + WordToBytes(b) + WordToBytes(c) + WordToBytes(d);
}

// Connects to the fake server and answers the login with code 0.
void LogIn(TTarvoClient& client, TFakeAdminServer& server) {
  QSignalSpy logged(&client, &TTarvoClient::LoggedIn);
  client.Connect(Local(server.Port(), QStringLiteral("secret")));
  ASSERT_TRUE(server.Accept());
  TBexView b;
  std::string data;
  ASSERT_TRUE(server.Receive(b, data));
  ASSERT_EQ(b.type, kBexAdmin);
  ASSERT_EQ(b.subtype, kAdmLogin);
  EXPECT_EQ(TWtldList::Parse(data).Text(1), "secret");
  // Field 1 is the result code, and 0 means logged in. Field 2 carries the server version.
  server.Send(kBexAdmin, kAdmLoginReply, 0, TWtldBuilder().U16(1, 0).Bytes(2, Version(1, 0, 48, 1)).Data());
  ASSERT_TRUE(WaitUntil([&] { return logged.count() == 1; }));
  ASSERT_EQ(client.Stage(), TTarvoClient::TStage::kLoggedIn);
}

// ---- Against the real server ----------------------------------------------------------

class TarvoProtoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("StartAdmin", 1);
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.WaitListening(server_.AdminPort()));
  }
  QString Key() const {
    return test::AdminKeyOf(server_);
  }
  TestServer server_;
};

TEST_F(TarvoProtoServer, LogsInReadsAndSetsParameters) {
  TTarvoClient client;
  QSignalSpy logged(&client, &TTarvoClient::LoggedIn);
  QSignalSpy params(&client, &TTarvoClient::ParamsReceived);
  QSignalSpy results(&client, &TTarvoClient::SetParamsResult);
  client.Connect(Local(server_.AdminPort(), Key()));
  ASSERT_TRUE(WaitUntil([&] { return logged.count() == 1; }));
  EXPECT_TRUE(client.HasServerVersion());
  EXPECT_EQ(client.ServerVersion().Text(), kServerVersionText);

  client.RequestParams();
  ASSERT_TRUE(WaitUntil([&] { return params.count() == 1; }));
  ASSERT_TRUE(admin::ParamDWord(client.Params(), 9).has_value());  // AdminKeySecs
  EXPECT_EQ(admin::ParamDWord(client.Params(), 2), server_.Port());

  // 9 seconds is refused, 10 accepted; read-only 11 never travels.
  struct TCase {
    uint32_t secs;
    uint16_t result;
  };
  // 9 seconds is refused with result 1 and 10 is accepted with 0. The reply holds only 9, because
  // 11 is not sent.
  for (const TCase& c : {TCase{9, 1}, TCase{10, 0}}) {
    results.clear();
    ASSERT_TRUE(client.SetParams({{9, DWordToBytes(c.secs)}, {11, DWordToBytes(5)}}));
    ASSERT_TRUE(WaitUntil([&] { return results.count() == 1; }));
    const auto got = results.at(0).at(0).value<std::vector<admin::TParamResult>>();
    ASSERT_EQ(got.size(), 1u) << c.secs;
    EXPECT_EQ(got[0].wtld, 9u);
    EXPECT_EQ(got[0].result, c.result) << c.secs;
  }
  // A call where nothing is left to send returns false.
  EXPECT_FALSE(client.SetParams({{11, DWordToBytes(1)}, {4, ByteToBytes(1)}}));
}

TEST_F(TarvoProtoServer, WrongKeyFailsWithCodeOne) {
  TTarvoClient client;
  QSignalSpy failed(&client, &TTarvoClient::LoginFailed);
  client.Connect(Local(server_.AdminPort(), QStringLiteral("not-the-key-at-all")));
  ASSERT_TRUE(WaitUntil([&] { return failed.count() == 1; }));
  EXPECT_EQ(failed.at(0).at(0).toInt(), 1);
  EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kIdle);
}

TEST(TarvoProtoTls, LogsInAndExchangesLargeRepliesOverTheTlsAdminPort) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  server.Set("BindAddress", "127.0.0.1");
  server.Set("StartAdmin", 1);
  const uint16_t tls_port = TestServer::FreePort();
  server.Set("StartAdminSSL", 1);
  server.Set("PortAdminSSL", tls_port);
  ASSERT_TRUE(server.EnableTls());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitListening(tls_port));
  TTarvoClient client;
  QSignalSpy logged(&client, &TTarvoClient::LoggedIn);
  QSignalSpy params(&client, &TTarvoClient::ParamsReceived);
  QSignalSpy results(&client, &TTarvoClient::SetParamsResult);
  TConnectOptions o = Local(tls_port, QString::fromStdString(TestServer::ReadFile(server.Path("adminkey.txt"))));
  o.host = QStringLiteral("localhost");  // the name the test certificate carries
  o.tls = true;
  o.ca_file = QString::fromStdString(server.Path("TarvoSsl/Certif/korvel-test.crt"));
  client.Connect(o);
  ASSERT_TRUE(WaitUntil([&] { return logged.count() == 1; }));
  // A ban list of 60 000 bytes goes out in several TLS records and comes back
  // in the parameters.
  std::string ban_list;
  for (int i = 0; ban_list.size() < 60000; ++i) {
    ban_list += "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + "\r\n";
  }
  ASSERT_TRUE(client.SetParams({{29, ban_list}}));
  ASSERT_TRUE(WaitUntil([&] { return results.count() == 1; }));
  client.RequestParams();
  ASSERT_TRUE(WaitUntil([&] { return params.count() == 1; }));
  const admin::TParamValue* got = admin::FindParam(client.Params(), 29);
  ASSERT_NE(got, nullptr);
  EXPECT_GT(got->wire.size(), 50000u);
}

// tinyproxy on loopback, stopped by its pid whatever the test did.
class TTinyproxy {
 public:
  ~TTinyproxy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Polls up to 50 times at 100 ms, about 5 s, for the proxy to exit after SIGTERM. On the last
    // round it kills and then reaps it.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) != pid_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 49) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  bool Start(const std::string& dir, uint16_t port) {
    const std::string conf = dir + "/tinyproxy.conf";
    // Listens only on loopback and demands basic authentication as bob with pw-bob. That is what
    // makes the wrong password in the proxy test fail.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\n"
                        << "Allow 127.0.0.1\nDisableViaHeader Yes\nBasicAuth bob pw-bob\n";
    std::string exe = "/usr/bin/tinyproxy", d = "-d", c = "-c", path = "PATH=/usr/bin:/bin";
    std::string conf_arg = conf;
    // -d keeps tinyproxy in the foreground, so pid_ stays the process the destructor signals. Its
    // environment holds PATH only.
    char* argv[] = {exe.data(), d.data(), c.data(), conf_arg.data(), nullptr};
    char* envp[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads from /dev/null, while stdout and stderr both go to the log next to the config.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (conf + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // pid_ is set to -1 on failure so the destructor signals nothing.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(TarvoProtoServer, LogsInThroughAnHttpProxy) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/tinyproxy")) << "run tools/setup-deps.sh (package tinyproxy)";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const uint16_t proxy_port = TestServer::FreePort();
  TTinyproxy proxy;
  ASSERT_TRUE(proxy.Start(dir.path().toStdString(), proxy_port));
  // Waits until tinyproxy accepts connections on its port before the clients try it.
  ASSERT_TRUE(server_.WaitListening(proxy_port));
  struct TCase {
    const char* password;
    bool logs_in;
  };
  for (const TCase& c : {TCase{"pw-bob", true}, TCase{"wrong", false}}) {
    TTarvoClient client;
    QSignalSpy logged(&client, &TTarvoClient::LoggedIn);
    QSignalSpy lost(&client, &TTarvoClient::ConnectionLost);
    TConnectOptions o = Local(server_.AdminPort(), Key());
    o.proxy_type = 1;
    o.proxy_host = QStringLiteral("127.0.0.1");
    o.proxy_port = QString::number(proxy_port);
    o.proxy_user = QStringLiteral("bob");
    o.proxy_password = QString::fromLatin1(c.password);
    client.Connect(o);
    // Either outcome ends the wait: a refused proxy login shows up as ConnectionLost, not
    // LoginFailed.
    ASSERT_TRUE(WaitUntil([&] { return logged.count() + lost.count() == 1; }, 15000)) << c.password;
    EXPECT_EQ(logged.count(), c.logs_in ? 1 : 0) << c.password;
  }
}

// ---- Against a scripted server --------------------------------------------------------

TEST(TarvoProto, ConnectErrorsEndAsConnectionLost) {
  struct TCase {
    QString host;
    QString port;
    QString text;  // empty: any text
  };
  const uint16_t nobody = TestServer::FreePort();
  const TCase cases[] = {
      {QString(), QStringLiteral("7024"), QStringLiteral("Set remote host address")},
      {QStringLiteral("  "), QStringLiteral("7024"), QStringLiteral("Set remote host address")},
      {QStringLiteral("127.0.0.1"), QString(), QStringLiteral("Set remote port")},
      {QStringLiteral("127.0.0.1"), QStringLiteral("0"), QStringLiteral("Set remote port")},
      {QStringLiteral("127.0.0.1"), QString::number(nobody), QString()},
  };
  for (const TCase& c : cases) {
    TTarvoClient client;
    QSignalSpy lost(&client, &TTarvoClient::ConnectionLost);
    TConnectOptions o = Local(7024);
    o.host = c.host;
    o.port = c.port;
    client.Connect(o);
    // Connect enters kConnecting even with missing input. The failure arrives afterwards as
    // ConnectionLost, and the stage then returns to kIdle.
    EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kConnecting);
    ASSERT_TRUE(WaitUntil([&] { return lost.count() == 1; })) << c.host.toStdString() << ":" << c.port.toStdString();
    if (!c.text.isEmpty()) {
      EXPECT_EQ(lost.at(0).at(0).toString(), c.text);
    }
    EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kIdle);
  }
}

TEST(TarvoProto, LoginReplyVersionAndFailureCodes) {
  struct TCase {
    std::string reply;
    bool logged_in;
    int code;
    bool has_version;
  };
  // A version field too short still logs in, but without a version. A failure code closes the
  // connection from the client's side, which WaitClosed checks.
  const TCase cases[] = {
      {TWtldBuilder().U16(1, 0).Bytes(2, Version(1, 0, 46, 3)).Data(), true, 0, true},
      {TWtldBuilder().U16(1, 0).Bytes(2, "short").Data(), true, 0, false},
      {TWtldBuilder().U16(1, 1).Data(), false, 1, false},
      {std::string(), false, 1, false},  // no code at all counts as 1
      {TWtldBuilder().U16(1, 7).Data(), false, 7, false},
  };
  for (const TCase& c : cases) {
    TFakeAdminServer server;
    TTarvoClient client;
    QSignalSpy logged(&client, &TTarvoClient::LoggedIn);
    QSignalSpy failed(&client, &TTarvoClient::LoginFailed);
    client.Connect(Local(server.Port()));
    ASSERT_TRUE(server.Accept());
    TBexView b;
    std::string data;
    ASSERT_TRUE(server.Receive(b, data));
    server.Send(kBexAdmin, kAdmLoginReply, 0, c.reply);
    ASSERT_TRUE(WaitUntil([&] { return logged.count() + failed.count() == 1; }));
    EXPECT_EQ(logged.count(), c.logged_in ? 1 : 0);
    if (!c.logged_in) {
      EXPECT_EQ(failed.at(0).at(0).toInt(), c.code);
      EXPECT_TRUE(server.WaitClosed());
    }
    EXPECT_EQ(client.HasServerVersion(), c.has_version);
    if (c.has_version) {
      EXPECT_EQ(client.ServerVersion().Text(), "1.0.46.3");
    }
  }
}

TEST(TarvoProto, ProxyWithoutPortConnectsDirectly) {
  TFakeAdminServer server;
  TTarvoClient client;
  TConnectOptions o = Local(server.Port());
  // With no proxy port the proxy setting is not used. The first packet the server reads is the
  // login itself.
  o.proxy_type = 5;
  o.proxy_host = QStringLiteral("127.0.0.1");
  o.proxy_port = QString();
  client.Connect(o);
  ASSERT_TRUE(server.Accept());
  TBexView b;
  std::string data;
  ASSERT_TRUE(server.Receive(b, data));  // the login itself, no SOCKS greeting
  EXPECT_EQ(b.type, kBexAdmin);
  EXPECT_EQ(b.subtype, kAdmLogin);
}

TEST(TarvoProto, AnswersPingsAndDecodesUnsolicitedCounts) {
  TFakeAdminServer server;
  TTarvoClient client;
  ASSERT_NO_FATAL_FAILURE(LogIn(client, server));
  QSignalSpy counts(&client, &TTarvoClient::UsersCount);
  // The pong must echo the ping's request id. The count fields are 1 for online and 2 for
  // registered.
  server.Send(kBexCommon, kCommonPing, 4242, {});
  server.Send(kBexAdmin, kAdmUsersCount, 0, TWtldBuilder().U32(1, 3).U32(2, 17).Data());
  TBexView b;
  std::string data;
  ASSERT_TRUE(server.Receive(b, data));
  EXPECT_EQ(b.type, kBexCommon);
  EXPECT_EQ(b.subtype, kCommonPong);
  EXPECT_EQ(b.request_id, 4242u);
  ASSERT_TRUE(WaitUntil([&] { return counts.count() == 1; }));
  EXPECT_EQ(client.UsersOnline(), 3u);
  EXPECT_EQ(client.UsersRegistered(), 17u);
}

TEST(TarvoProto, BroadcastReplyRequestIdOneIsTheDropResult) {
  TFakeAdminServer server;
  TTarvoClient client;
  ASSERT_NO_FATAL_FAILURE(LogIn(client, server));
  QSignalSpy drop(&client, &TTarvoClient::DropResult);
  QSignalSpy broadcast(&client, &TTarvoClient::BroadcastResult);
  // Both requests share one reply subtype and are told apart by request id: 1 for the drop, sent
  // with field 1 = 3, and 0 for the broadcast, sent with field 1 = 2. Each reply code reaches its
  // own signal.
  client.DropConnections();
  client.Broadcast(QStringLiteral("hello"), false, true);
  TBexView b;
  std::string data;
  ASSERT_TRUE(server.Receive(b, data));
  EXPECT_EQ(b.request_id, 1u);
  EXPECT_EQ(TWtldList::Parse(data).U16(1), 3);
  ASSERT_TRUE(server.Receive(b, data));
  EXPECT_EQ(b.request_id, 0u);
  EXPECT_EQ(TWtldList::Parse(data).U16(1), 2);
  EXPECT_EQ(TWtldList::Parse(data).U8(3), 1);
  server.Send(kBexAdmin, kAdmMsgBroadcastReply, 1, TWtldBuilder().U16(1, 0).Data());
  server.Send(kBexAdmin, kAdmMsgBroadcastReply, 0, TWtldBuilder().U16(1, 2).Data());
  ASSERT_TRUE(WaitUntil([&] { return drop.count() == 1 && broadcast.count() == 1; }));
  EXPECT_EQ(drop.at(0).at(0).toInt(), 0);
  EXPECT_EQ(broadcast.at(0).at(0).toInt(), 2);
}

TEST(TarvoProto, ByeEndsWithItsReason) {
  struct TCase {
    std::string data;
    int reason;
  };
  for (const TCase& c : {TCase{TWtldBuilder().U16(1, 3).Data(), 3}, TCase{std::string(), 0}}) {
    TFakeAdminServer server;
    TTarvoClient client;
    ASSERT_NO_FATAL_FAILURE(LogIn(client, server));
    QSignalSpy bye(&client, &TTarvoClient::DisconnectedByServer);
    QSignalSpy lost(&client, &TTarvoClient::ConnectionLost);
    // A BYE without data gives reason 0. The close after it is pumped for 100 ms to show no
    // ConnectionLost follows.
    server.Send(kBexCommon, kCommonBye, 0, c.data);
    server.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return bye.count() == 1; }));
    EXPECT_EQ(bye.at(0).at(0).toInt(), c.reason);
    test::Pump(100);
    EXPECT_EQ(lost.count(), 0);  // the close after BYE is no second event
    EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kIdle);
  }
}

TEST(TarvoProto, DropMidStreamIsConnectionLost) {
  TFakeAdminServer server;
  TTarvoClient client;
  ASSERT_NO_FATAL_FAILURE(LogIn(client, server));
  QSignalSpy lost(&client, &TTarvoClient::ConnectionLost);
  QSignalSpy counts(&client, &TTarvoClient::UsersCount);
  std::string bex;
  AppendBex(bex, 1, kBexAdmin, kAdmUsersCount, 0, TWtldBuilder().U32(1, 3).U32(2, 17).Data());
  // Three bytes short of a whole packet, so UsersCount never fires. The close that follows ends
  // the connection as lost.
  server.SendRaw(bex.substr(0, bex.size() - 3));  // cut inside the packet
  server.CloseClient();
  ASSERT_TRUE(WaitUntil([&] { return lost.count() == 1; }));
  EXPECT_EQ(counts.count(), 0);
  EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kIdle);
}

TEST(TarvoProto, SilentServerLeavesTheEventLoopRunning) {
  TFakeAdminServer server;
  TTarvoClient client;
  QSignalSpy logged(&client, &TTarvoClient::LoggedIn);
  client.Connect(Local(server.Port()));
  ASSERT_TRUE(server.Accept());
  TBexView b;
  std::string data;
  ASSERT_TRUE(server.Receive(b, data));  // the login arrives and is never answered
  // Ticks from a 10 ms timer show the event loop keeps running while the login waits. The stage
  // stays kConnecting until Disconnect closes the socket.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 20; }));
  EXPECT_EQ(logged.count(), 0);
  EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kConnecting);
  client.Disconnect();
  EXPECT_TRUE(server.WaitClosed());
}

TEST(TarvoProto, ServerThatStopsReadingEndsTheConnection) {
  TFakeAdminServer server;
  // With a small receive buffer on the server and a 300 ms write stall limit, unread data soon
  // fills the socket. The client then gives up with "Connection failed".
  server.SetSmallReceiveBuffer();
  TTarvoClient client;
  client.SetWriteStallTimeout(300);
  ASSERT_NO_FATAL_FAILURE(LogIn(client, server));
  QSignalSpy lost(&client, &TTarvoClient::ConnectionLost);
  const std::string ban_list(60000, 'x');
  // Bounded: 400 requests of 60 kB are far more than the socket buffers hold.
  for (int i = 0; i < 400 && lost.isEmpty(); ++i) {
    client.SetParams({{29, ban_list}});
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(WaitUntil([&] { return lost.count() == 1; }));
  EXPECT_EQ(lost.at(0).at(0).toString(), QStringLiteral("Connection failed"));
  EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kIdle);
}

TEST(TarvoProto, LateConnectResultAfterDisconnectIsDropped) {
  TFakeAdminServer server;
  TTarvoClient client;
  QSignalSpy logged(&client, &TTarvoClient::LoggedIn);
  QSignalSpy lost(&client, &TTarvoClient::ConnectionLost);
  client.Connect(Local(server.Port()));
  // Disconnect takes effect at once, even while the connect is still under way.
  client.Disconnect();
  EXPECT_EQ(client.Stage(), TTarvoClient::TStage::kIdle);
  // The worker still connects; its socket is closed without a word.
  ASSERT_TRUE(server.Accept());
  EXPECT_TRUE(server.WaitClosed());
  EXPECT_EQ(logged.count(), 0);
  EXPECT_EQ(lost.count(), 0);
}

TEST(TarvoProto, MergeParamsReplacesAndAdds) {
  TTarvoClient client;
  // A second merge replaces 9's value and adds 13. The list holds one entry per parameter: 2.
  client.MergeParams({{9, DWordToBytes(60)}});
  client.MergeParams({{9, DWordToBytes(90)}, {13, DWordToBytes(5)}});
  EXPECT_EQ(admin::ParamDWord(client.Params(), 9), 90u);
  EXPECT_EQ(admin::ParamDWord(client.Params(), 13), 5u);
  EXPECT_EQ(client.Params().size(), 2u);
}

}  // namespace
}  // namespace korvel::adm
