// The extension port of the real server, spoken through a stand-in host:
// the test installs tests' ext_relay as KrvExt32, so the server starts it
// as its own host, and the relay passes the test's bytes to the extension
// port and back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "server/ext/u_ext_info.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/admin_fixture.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The password every prepared account logs in with, eight characters long.
constexpr char kPassword[] = "secret12";
// Short name for the family that every extension packet before login is sent in; its subtypes
// 0x0001, 0x0002, 0x0003 and 0x0008 below are hello, hello reply, parameters and a change notice.
constexpr uint16_t kExt = kBexExtCommon;

// A 16-byte identifier made of one repeated character, so each test gets a distinct one by its
// letter; the 15-byte case shows the length is checked.
std::string Uuid(char fill) { return std::string(16, fill); }

// Hello body: field 1 is the extension type (1 and 2 are accepted, 3 is refused with result 2),
// field 2 the identifier.
std::string Hello(uint16_t type, std::string_view uuid) {
  return TWtldBuilder().U16(1, type).Bytes(2, uuid).Data();
}

// Field 16 goes in only when a value is given; the tests use 1 and 0 as the WantMessages switch
// for live and offline messages.
std::string PluginParams(std::string_view name, std::optional<uint8_t> want) {
  TWtldBuilder b;
  b.Text(1, name).Text(2, "note").Text(3, "text one").Text(4, "");
  if (want) b.U8(16, *want);
  return b.Data();
}

// Transport parameters: the four text fields every extension sends, then fields 16 to 21, with 40
// zero bytes as field 21; the admin list later echoes fields 1 to 4 back.
std::string TransportParams(std::string_view name, std::string_view code = "tst") {
  TWtldBuilder b;
  b.Text(1, name).Text(2, "a note").Text(3, "line one").Text(4, "line two");
  b.Text(16, "Test network").Text(17, code).Text(18, "Test").Text(19, "n").U32(20, 7);
  b.Bytes(21, std::string(40, '\0'));
  return b.Data();
}

// A ping answered by its pong, with nothing else in between.
bool Alive(TTestClient& c) {
  // Packets come in order, so a true result also shows that whatever was sent before drew no reply
  // and no close.
  if (!c.Ping(99)) return false;
  TRecvResult r = c.Receive();
  return r.Ok() && r->type == kBexCommon && r->subtype == kCommonPong && r->request_id == 99;
}

// Each test installs its extensions, then starts the server; the relay copied in SetUp becomes the
// host of every installed extension.
class Extensions : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    server_.Set("BindAddress", "127.0.0.1");
    // Copied before the server starts, so the server finds it when it launches hosts, and given
    // execute bits so it can run.
    const std::string host = server_.Path("KrvExt32");
    fs::copy_file(KORVEL_EXT_RELAY, host, fs::copy_options::overwrite_existing);
    chmod(host.c_str(), 0755);
  }

  // TarvoExt/NAME/NAME.so and the port its relay listens on for the test.
  void Install(const std::string& name) {
    // Only NAME/NAME.so has to exist; the test with B shows that a directory without it gets no
    // host.
    const fs::path dir = fs::path(server_.Path("TarvoExt")) / name;
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".so")) << "not a library";
    const uint16_t port = TestServer::FreePort();
    // The relay reads relay_NAME.port to know where to listen, and the map keeps the same port for
    // Connect.
    std::ofstream(server_.Path("relay_" + name + ".port")) << port;
    relay_ports_[name] = port;
  }

  // The relay's record: library, extension port, working directory, pid.
  std::vector<std::string> Args(const std::string& name) {
    // Polls up to 250 times at 20 ms, about 5 s, for the relay to write its record; if it never
    // appears, fewer lines come back.
    const std::string path = server_.Path("relay_" + name + ".args");
    for (int i = 0; i < 250 && !fs::exists(path); ++i) std::this_thread::sleep_for(20ms);
    std::vector<std::string> lines;
    std::istringstream in(TestServer::ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  uint16_t ExtPort(const std::string& name) {
    const auto a = Args(name);
    // 0 stands for a record too short to hold the port, e.g. when the host never started.
    return a.size() >= 2 ? static_cast<uint16_t>(std::stoi(a[1])) : 0;
  }
  pid_t HostPid(const std::string& name) {
    const auto a = Args(name);
    // -1 when the record has no fourth line, which the tests reject with ASSERT_GT.
    return a.size() >= 4 ? static_cast<pid_t>(std::stoi(a[3])) : -1;
  }

  // Connects through the extension's relay.
  void Connect(TTestClient& c, const std::string& name) {
    const uint16_t port = relay_ports_[name];
    // The relay only listens once the server has started it, so the port is awaited first.
    ASSERT_TRUE(server_.WaitListening(port)) << name;
    ASSERT_TRUE(c.Connect(port)) << name;
  }

  // Connects, says hello and expects result 0.
  void LogInExt(TTestClient& c, const std::string& name, uint16_t type, std::string_view uuid) {
    Connect(c, name);
    TReply r = c.Request(kExt, 0x0001, Hello(type, uuid), 0x0002);
    // Prints 0xFFFF when the reply carried no result code at all.
    ASSERT_TRUE(r.Ok()) << name << " " << r.code.value_or(0xFFFF);
  }

  std::map<std::string, uint16_t> relay_ports_;
};

TEST_F(Extensions, OneHostPerLibraryWithItsNameAndThePort) {
  // A alone has a library; B has only a readme and _EXTCFGS is a reserved name, so neither may get
  // a host, and the server creates _ExtCfgs itself.
  Install("A");
  fs::create_directories(server_.Path("TarvoExt/B"));
  std::ofstream(server_.Path("TarvoExt/B/readme.txt")) << "x";
  fs::create_directories(server_.Path("TarvoExt/_EXTCFGS"));
  std::ofstream(server_.Path("TarvoExt/_EXTCFGS/_EXTCFGS.so")) << "x";
  ASSERT_TRUE(server_.Start()) << server_.Output();
  const auto args = Args("A");
  ASSERT_EQ(args.size(), 4u);
  // The record's lines are library file, extension port, working directory and pid.
  EXPECT_EQ(args[0], "A.so");
  EXPECT_EQ(fs::canonical(args[2]), fs::canonical(server_.Dir()));
  EXPECT_TRUE(server_.IsListening(static_cast<uint16_t>(std::stoi(args[1]))));
  // Leaves time for a wrongly started host to write its record before its absence is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(server_.Path("relay_B.args")));
  EXPECT_FALSE(fs::exists(server_.Path("relay__EXTCFGS.args")));
  EXPECT_TRUE(fs::is_directory(server_.Path("TarvoExt/_ExtCfgs")));
}

TEST_F(Extensions, ProtocolViolationsCloseSilently) {
  struct TCase {
    const char* what;
    std::string bytes;                     // sent after connecting
    std::optional<uint16_t> hello_result;  // the reply that comes before the close
  };
  // The request id is 1; a nonzero override rewrites the four bytes at offset 13 big-endian to
  // announce a length the data doesn't have, as in the 131073 case.
  auto bex = [](uint32_t seq, uint16_t type, uint16_t sub, std::string_view data, uint32_t len_override = 0) {
    std::string out;
    AppendBex(out, seq, type, sub, 1, data);
    if (len_override != 0) StoreU32BE(out.data() + 13, len_override);
    return out;
  };
  // A valid type-1 hello; cases that break the rules after it expect result 0 before the close,
  // those that break them in the first packet expect their own code or no reply.
  const std::string hello_ok = bex(0, kExt, 1, Hello(1, Uuid('h')));
  const std::vector<TCase> cases = {
      {"first packet of the transport family", bex(0, kBexExtTransport, 1, ""), std::nullopt},
      {"extension type 3", bex(0, kExt, 1, Hello(3, Uuid('a'))), 2},
      {"15-byte identifier", bex(0, kExt, 1, Hello(1, std::string(15, 'b'))), 3},
      {"sequence 0, 1, 3", hello_ok + bex(1, kExt, 3, TransportParams("T")) + bex(3, kBexCommon, kCommonPing, ""), 0},
      {"ping with data", hello_ok + bex(1, kBexCommon, kCommonPing, "x"), 0},
      {"pong nobody asked for", hello_ok + bex(1, kBexCommon, kCommonPong, ""), 0},
      {"length 131073 announced", bex(0, kExt, 1, "", 131073), std::nullopt},
      {"hello with an unknown field", bex(0, kExt, 1, Hello(1, Uuid('c')) + MakeWtld(3, "")), std::nullopt},
      {"garbage", std::string(40, 'x'), std::nullopt},
  };
  // One extension per case, because each violation costs its connection; all are installed before
  // the single Start.
  for (size_t i = 0; i < cases.size(); ++i) Install("V" + std::to_string(i));
  ASSERT_TRUE(server_.Start()) << server_.Output();
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    TTestClient ext;
    Connect(ext, "V" + std::to_string(i));
    ASSERT_TRUE(ext.SendRaw(c.bytes)) << c.what;
    TCloseResult closed = ext.ExpectClosed();
    EXPECT_TRUE(closed.closed) << c.what;
    // A silent close: no bye packet, and at most the hello reply in closed.other.
    EXPECT_FALSE(closed.bye) << c.what;
    if (c.hello_result) {
      ASSERT_GE(closed.other.size(), 1u) << c.what;
      EXPECT_EQ(closed.other[0].subtype, 0x0002) << c.what;
      EXPECT_EQ(TWtldList::Parse(closed.other[0].data).U16(1), c.hello_result) << c.what;
    } else {
      EXPECT_TRUE(closed.other.empty()) << c.what;
    }
  }
  // The server still serves clients.
  TTestClient client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  // One bad host must not take the client port down with it.
  EXPECT_EQ(client.Hello("nobody").status, TRecvStatus::kOk);
}

TEST_F(Extensions, ASecondHostWithTheSameIdentifierIsRefusedAndTheFirstStays) {
  Install("A");
  Install("B");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient first, second;
  // The identifier 'd' is taken first through A as type 1; B then tries it as type 2 and gets
  // result 1 and a close.
  LogInExt(first, "A", 1, Uuid('d'));
  Connect(second, "B");
  TReply r = second.Request(kExt, 0x0001, Hello(2, Uuid('d')), 0x0002);
  EXPECT_EQ(r.code, std::optional<uint16_t>(1));
  EXPECT_TRUE(second.ExpectClosed().closed);
  EXPECT_TRUE(Alive(first));
}

TEST_F(Extensions, OnlyStartedHostsAreServedAndTheListenerClosesOnceAllConnected) {
  Install("A");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  // Read from the relay's record, since this test connects to the extension port directly rather
  // than through the relay.
  const uint16_t ext_port = ExtPort("A");
  ASSERT_NE(ext_port, 0);
  // This process is no host of the server: its connection is closed.
  TTestClient intruder;
  ASSERT_TRUE(intruder.Connect(ext_port));
  intruder.Send(kExt, 0x0001, Hello(1, Uuid('e')));
  TCloseResult closed = intruder.ExpectClosed();
  EXPECT_TRUE(closed.closed);
  EXPECT_TRUE(closed.other.empty());
  // A refused stranger doesn't count as connected, so the listener stays open.
  EXPECT_TRUE(server_.IsListening(ext_port));

  TTestClient host;
  LogInExt(host, "A", 1, Uuid('e'));
  // With its only host logged in, the server closes the listener; polled up to 100 times at 20 ms.
  for (int i = 0; i < 100 && server_.IsListening(ext_port); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(server_.IsListening(ext_port));
  TTestClient late;
  TConnectOptions quick;
  quick.timeout = 1000ms;
  // A one-second timeout keeps the expected failure quick.
  EXPECT_FALSE(late.Connect(ext_port, TTransport::kPlain, quick));
  EXPECT_TRUE(Alive(host));
}

TEST_F(Extensions, SilentHostIsPingedAndDroppedWithoutPong) {
  // With a 2-second keep-alive, the ping should come within the 8-second wait and the close within
  // the next 8 seconds.
  server_.Set("ExtKeepAliveSecs", 2);
  Install("A");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host;
  LogInExt(host, "A", 2, Uuid('f'));
  TRecvResult ping = host.Receive(8000ms);
  ASSERT_TRUE(ping.Ok());
  EXPECT_EQ(ping->type, kBexCommon);
  EXPECT_EQ(ping->subtype, kCommonPing);
  // Pings from the server carry request id 0.
  EXPECT_EQ(ping->request_id, 0u);
  EXPECT_TRUE(host.ExpectClosed(8000ms).closed);
}

TEST_F(Extensions, AnsweredPingKeepsTheHost) {
  server_.Set("ExtKeepAliveSecs", 1);
  Install("A");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host;
  LogInExt(host, "A", 2, Uuid('g'));
  // Three answered pings at 1-second keep-alive span several intervals in which an unanswered host
  // would be dropped.
  for (int round = 0; round < 3; ++round) {
    TRecvResult ping = host.Receive(5000ms);
    ASSERT_TRUE(ping.Ok() && ping->subtype == kCommonPing) << round;
    ASSERT_TRUE(host.Pong(ping->request_id));
  }
  EXPECT_TRUE(Alive(host));
}

class ExtensionPlugins : public Extensions {
 protected:
  // Accounts are written into the base before Start; carol also gets an empty contact list
  // serialized with the default server parameters, and the update must return 0.
  void Prepare() {
    TPreparedBase prepared(server_);
    ASSERT_TRUE(prepared.Bound());
    for (const char* name : {"alice", "bob", "carol"}) ASSERT_TRUE(prepared.AddAccount(name, kPassword));
    TTarvoCL empty(DefaultServerParams());
    TTarvoUserCL cl;
    cl.AccountName = TWideStr::FromUtf8("carol");
    cl.CLData = TWideStr::FromBytes(empty.Serialize());
    ASSERT_EQ(prepared.Base().UpdateContactList("carol", cl), 0);
  }
  void LogInUser(TTestClient& c, const std::string& name) {
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.HelloAndLogin(name, kPassword).Ok()) << name;
    // Sends client info and waits for the own-info answer, so each user is fully online before
    // messages flow.
    TReply own = c.Request(kBexPresence, kPresSetClientInfo,
                           TWtldBuilder().Bytes(1, WordToBytes(1)).U16(2, 1).Text(3, "test").Bytes(4, std::string(8, '\0')),
                           kPresOwnInfo);
    ASSERT_TRUE(own.expected) << name;
  }
  // Field 2 is always 5 and field 3 always 1; the plugin sees the same 1 in its field 3. Field 5
  // is a flag, added only when an ack is asked.
  static std::string Msg(std::string_view to, std::string_view text, bool ack) {
    TWtldBuilder b;
    b.Text(1, to).U32(2, 5).U32(3, 1).Bytes(4, text);
    if (ack) b.Flag(5);
    return b.Data();
  }
};

TEST_F(ExtensionPlugins, PluginsSeeLiveAndOfflineMessagesAsAsked) {
  Prepare();
  Install("P");
  Install("Q");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient wants, silent;
  LogInExt(wants, "P", 2, Uuid('p'));
  ASSERT_TRUE(wants.Send(kExt, 0x0003, PluginParams("Watcher", 1)));
  LogInExt(silent, "Q", 2, Uuid('q'));
  ASSERT_TRUE(silent.Send(kExt, 0x0003, PluginParams("Quiet", 0)));
  // Both pongs only come after the parameter packets before them were handled.
  ASSERT_TRUE(Alive(wants) && Alive(silent));  // both parameter sets taken

  TTestClient alice, bob;
  LogInUser(alice, "alice");
  LogInUser(bob, "bob");
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Msg("bob", "hi bob", true)));
  // Waiting for bob's delivery fixes the order: the live message reaches the plugin before the
  // offline one to carol, who never logs in.
  ASSERT_TRUE(bob.ReceiveUntil(kBexMessages, kMsgDeliver).Ok());
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, Msg("carol", "later", false)));

  struct TSeen {
    std::string to, text;
    bool ack, offline;
  };
  // Each message is expected with its ack flag (field 5) and, only for carol, the offline flag
  // (field 10).
  const TSeen expected[] = {{"bob", "hi bob", true, false}, {"carol", "later", false, true}};
  for (const TSeen& e : expected) {
    TRecvResult r = wants.ReceiveUntil(kBexExtPlugin, 0x0001);
    ASSERT_TRUE(r.Ok()) << e.to;
    EXPECT_EQ(r->request_id, 0u);
    const TWtldList f = r.Fields();
    EXPECT_EQ(f.Text(1), "alice");
    EXPECT_EQ(f.Text(2), e.to);
    EXPECT_EQ(f.U32(3), 1u);
    EXPECT_EQ(f.Text(4), e.text);
    EXPECT_EQ(f.Has(5), e.ack) << e.to;
    EXPECT_EQ(f.Has(10), e.offline) << e.to;
    for (uint32_t absent : {6u, 7u, 8u, 9u, 11u, 12u}) EXPECT_FALSE(f.Has(absent)) << absent;
  }
  // WantMessages 0: nothing at all before the pong.
  ASSERT_TRUE(silent.Ping(7));
  TRecvResult r = silent.Receive();
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->subtype, kCommonPong);
}

TEST_F(ExtensionPlugins, APluginThatSendsPluginFamilyIsDropped) {
  Install("P");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient plugin;
  LogInExt(plugin, "P", 2, Uuid('r'));
  // Plugins may only receive this family; sending it costs the connection.
  ASSERT_TRUE(plugin.Send(kBexExtPlugin, 0x0001, ""));
  EXPECT_TRUE(plugin.ExpectClosed().closed);
}

TEST_F(ExtensionPlugins, AKilledHostIsReapedAndClientsAreStillServed) {
  Prepare();
  Install("A");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient host;
  LogInExt(host, "A", 2, Uuid('k'));
  const pid_t pid = HostPid("A");
  ASSERT_GT(pid, 0);
  // The relay is the host process, so killing it also closes the test's connection through it.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(host.ExpectClosed().closed);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  // /proc/PID/stat stays while the dead process is unreaped, so its vanishing within about 3 s
  // shows the server reaped it.
  for (int i = 0; i < 150 && fs::exists(stat); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(stat)) << TestServer::ReadFile(stat);  // no zombie left
  TTestClient alice;
  LogInUser(alice, "alice");
  EXPECT_NE(server_.Output().find("ended"), std::string::npos) << server_.Output();
}

// The same relay setup as Extensions, on the admin fixture, with one extension T whose relay port
// is kept in port_.
class ExtensionAdmin : public AdminService {
 protected:
  void SetUp() override {
    AdminService::SetUp();
    const std::string host = server_.Path("KrvExt32");
    fs::copy_file(KORVEL_EXT_RELAY, host, fs::copy_options::overwrite_existing);
    chmod(host.c_str(), 0755);
    const fs::path dir = fs::path(server_.Path("TarvoExt")) / "T";
    fs::create_directories(dir);
    std::ofstream(dir / "T.so") << "x";
    port_ = TestServer::FreePort();
    std::ofstream(server_.Path("relay_T.port")) << port_;
  }
  uint16_t port_ = 0;
};

TEST_F(ExtensionAdmin, ListAndUpdateOfATransport) {
  ASSERT_TRUE(StartServer()) << server_.Output();
  TTestClient admin;
  Admin(admin);
  // Asks for the extensions of one kind (1 transports, 2 plugins); the reply repeats the kind, and
  // "missing" marks an absent field 2.
  auto list = [&](uint16_t kind) {
    TWtldList f = Ask(admin, kAdmExtensionsRequest, TWtldBuilder().U16(1, kind), kAdmExtensionsReply);
    EXPECT_EQ(f.U16(1), kind);
    return f.Get(2).value_or("missing");
  };
  EXPECT_EQ(list(1), "");  // none logged in: empty, not a count of 0

  const std::string uuid = Uuid('t');
  TTestClient host;
  ASSERT_TRUE(server_.WaitListening(port_));
  ASSERT_TRUE(host.Connect(port_));
  ASSERT_TRUE(host.Request(kExt, 0x0001, Hello(1, uuid), 0x0002).Ok());
  ASSERT_TRUE(host.Send(kExt, 0x0003, TransportParams("Tee")));
  ASSERT_TRUE(Alive(host));

  // The reply is a count (1), the 16-byte identifier, the entry's length, then tagged fields: the
  // four texts, a zero number, the enabled and allow-list switches, the allow list and the proxy
  // in fields 160 to 164.
  auto entry = [&](const std::string& allow, uint8_t enabled, uint8_t use_allow, const TExtProxyInfo& p) {
    std::string e = MakeStld(1, "Tee") + MakeStld(2, "a note") + MakeStld(3, "line one") + MakeStld(4, "line two") +
                    MakeStld(5, DWordToBytes(0)) + MakeStld(6, ByteToBytes(enabled)) +
                    MakeStld(7, ByteToBytes(use_allow)) + MakeStld(8, allow) + MakeStld(160, ByteToBytes(p.ProxyType)) +
                    MakeStld(161, p.ProxyHost) + MakeStld(162, DWordToBytes(static_cast<uint32_t>(p.ProxyPort))) +
                    MakeStld(163, p.ProxyUser) + MakeStld(164, p.ProxyPass);
    return DWordToBytes(1) + uuid + DWordToBytes(static_cast<uint32_t>(e.size())) + e;
  };
  // Defaults after login: enabled 1, allow list off and empty, no proxy; the host is a transport,
  // so the plugin list stays empty.
  EXPECT_EQ(list(1), entry("", 1, 0, {}));
  EXPECT_EQ(list(2), "");

  auto update = [&](std::string_view id) {
    TWtldBuilder b;
    // Disables the transport, turns on the allow list and sets a type-4 proxy; the three lines
    // come back as two, "Anna" and "zed" in that order, each with CRLF, with only one of the pair
    // differing in case kept.
    b.Bytes(1, id).U8(2, 0).U8(3, 1).Text(4, "zed\r\nAnna\r\nanna").U8(0xA0, 4).Text(0xA1, "proxy.local");
    b.U32(0xA2, 1080).Text(0xA3, "me").Text(0xA4, "");
    TWtldList f = Ask(admin, kAdmExtensionUpdate, b, kAdmExtensionUpdateReply);
    EXPECT_EQ(f.Get(1), std::optional<std::string>(std::string(id)));
    return f.U16(2).value_or(0xFFFF);
  };
  // An identifier no host logged in with is refused; only the connected one is applied.
  EXPECT_EQ(update(Uuid('u')), kExtUpdateRefused);
  EXPECT_EQ(update(uuid), kExtUpdateApplied);
  // The host is told of the change with subtype 0x0008.
  TRecvResult changed = host.ReceiveUntil(kExt, 0x0008);
  EXPECT_TRUE(changed.Ok());
  const TExtProxyInfo proxy{4, "proxy.local", 1080, "me", ""};
  EXPECT_EQ(list(1), entry("Anna\r\nzed\r\n", 0, 1, proxy));
  // The settings are saved under _ExtCfgs, named by the identifier in hex, as an .ini and an .als
  // file.
  const std::string base = server_.Path("TarvoExt/_ExtCfgs/" + BytesToHex(uuid));
  EXPECT_TRUE(fs::exists(base + ".ini"));
  EXPECT_TRUE(fs::exists(base + ".als"));
}

// korvel-admin lists connected plugins by name, identifier and state, and
// transports with their instances and proxy, not as bytes.
TEST_F(ExtensionAdmin, KorvelAdminListsExtensionsDecoded) {
  ASSERT_TRUE(StartServer()) << server_.Output();
  const std::string uuid = Uuid('t');
  TTestClient host;
  ASSERT_TRUE(server_.WaitListening(port_));
  ASSERT_TRUE(host.Connect(port_));
  // Logs in as type 2, so this host is listed among plugins and the transport list is empty.
  ASSERT_TRUE(host.Request(kExt, 0x0001, Hello(2, uuid), 0x0002).Ok());
  ASSERT_TRUE(host.Send(kExt, 0x0003, PluginParams("Watcher", 1)));
  ASSERT_TRUE(Alive(host));

  auto tool = [&](std::vector<std::string> rest) {
    // The tool reaches the admin port and reads the server directory, giving up after 10 seconds.
    std::vector<std::string> args = {"--port", std::to_string(server_.AdminPort()), "--server-dir", server_.Dir(),
                                     "--timeout", "10"};
    args.insert(args.end(), rest.begin(), rest.end());
    return TTarvoProcess::Run(KORVEL_ADMIN_TOOL, args, {});
  };
  TTarvoRun r = tool({"extensions", "--plugins"});
  EXPECT_EQ(r.exit, 0) << r.All();
  // The identifier is the 16 bytes of Uuid('t') shown as 32 hex digits; note and the text line
  // follow the state.
  EXPECT_EQ(r.out, "Watcher\n  id: 74747474747474747474747474747474\n  state: connected\n  note: note\n  text one\n");
  r = tool({"extensions"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "no transports connected\n");
}

}  // namespace
}  // namespace korvel
