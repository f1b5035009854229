// The admin port of the real server: the key's life, the login and its
// failures, supervision, the parameters, the account operations, the users
// lists and the broadcasts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/admin_fixture.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Returns the permission bits only, including the setuid, setgid and sticky bits; 0 when stat
// fails, so a missing file never matches 0600.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The load result is ignored; a missing file, section or key all give "".
std::string IniValue(const std::string& path, const char* section, const char* key) {
  TIniFile ini;
  ini.Load(path);
  return ini.ReadString(section, key, "");
}

// ---- key ------------------------------------------------------------------------

TEST_F(AdminService, KeyIsMadeOnceKeptAcrossRestartsAndPrivate) {
  ASSERT_TRUE(StartServer());
  // Key() reads the key the server made, which the admin login then needs.
  const std::string key = Key();
  ASSERT_EQ(key.size(), 64u);  // 48 random bytes in Base64, no line end
  std::string raw;
  // The decode check shows the 64 characters are valid Base64 of exactly 48 bytes.
  EXPECT_TRUE(Base64Decode(key, raw));
  EXPECT_EQ(raw.size(), 48u);
  const std::string ini = server_.Path("KorvelSrv.ini");
  // The key is also written into the server's ini under [Server] CurAdminKey, and both files are
  // readable and writable by the owner only.
  EXPECT_EQ(IniValue(ini, "Server", "CurAdminKey"), key);
  EXPECT_EQ(FileMode(server_.Path("adminkey.txt")), 0600);
  EXPECT_EQ(FileMode(ini), 0600);
  ASSERT_TRUE(server_.Stop());

  // Widened by hand, and the key file's time remembered: the next start
  // narrows both again and does not write a new key.
  chmod(server_.Path("adminkey.txt").c_str(), 0644);
  chmod(ini.c_str(), 0644);
  // The 20 ms pause ensures that a rewrite of the key file would leave a different write time.
  const auto written = std::filesystem::last_write_time(server_.Path("adminkey.txt"));
  std::this_thread::sleep_for(20ms);
  server_.Set("CurAdminKey", key);  // the test runner rewrites the file with its settings
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(Key(), key);
  // An unchanged write time shows the existing key was reused, not written again.
  EXPECT_EQ(std::filesystem::last_write_time(server_.Path("adminkey.txt")), written);
  EXPECT_EQ(FileMode(server_.Path("adminkey.txt")), 0600);
  EXPECT_EQ(FileMode(ini), 0600);
  TTestClient c;
  Admin(c);
  // The logged-in console leaves no trace of the key in the admin log.
  EXPECT_EQ(server_.Log("admin").find(key), std::string::npos);
}

// A key that is too short is replaced at start, and periodic change renews the key on its timer.
TEST_F(AdminService, ShortKeyIsReplacedAndPeriodicKeysFollowTheirClock) {
  server_.Set("CurAdminKey", "7-chars");
  server_.Set("AdminKeyChange", 1);
  server_.Set("AdminKeySecs", 5);  // read as 10
  ASSERT_TRUE(StartServer());
  const std::string first = Key();
  ASSERT_EQ(first.size(), 64u);
  TTestClient c;
  Admin(c);
  // Parameter 9 reports the interval actually used.
  EXPECT_EQ(Params(c).U32(9), 10u);

  // A new key within a little over ten seconds; the logged-in console stays.
  std::string next = first;
  // This polls every 100 ms for up to 15 s, enough for one 10-second period.
  for (int i = 0; i < 150 && next == first; ++i) {
    std::this_thread::sleep_for(100ms);
    next = Key();
  }
  ASSERT_NE(next, first);
  EXPECT_EQ(next.size(), 64u);
  // Each new key is also stored in the ini.
  EXPECT_EQ(IniValue(server_.Path("KorvelSrv.ini"), "Server", "CurAdminKey"), next);
  // The key change leaves the logged-in console answering pings.
  EXPECT_TRUE(c.Ping(5));
  EXPECT_TRUE(c.ReceiveUntil(kBexCommon, kCommonPong).Ok());

  TTestClient old;
  ASSERT_TRUE(old.Connect(server_.AdminPort()));
  // Once a new key is in force, the previous one is refused.
  TReply r = old.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, first), kAdmLoginReply);
  EXPECT_EQ(r.code, kAdmLoginWrongKey);
}

// ---- login and framing -------------------------------------------------------------

TEST_F(AdminService, LoginRepliesAndLogLines) {
  ASSERT_TRUE(StartServer());
  {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.AdminPort()));
    TReply r = c.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, Key()), kAdmLoginReply);
    ASSERT_TRUE(r.Ok());
    // Reply field 2 carries the server version in wire form.
    EXPECT_EQ(r.fields.Get(2), VersionToWire(kServerVersion));
    // A second login is a step out of order.
    ASSERT_TRUE(c.Send(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, Key())));
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.bye);
    // Reason 7 is the close for a step out of order.
    EXPECT_EQ(closed.reason, 7);
  }
  // The wrong keys are an unrelated word, an empty key, one character too many, and one too few.
  // Each gets a wrong-key reply and is then closed without BYE.
  for (const std::string& wrong : {std::string("nope"), std::string(), Key() + "x", Key().substr(1)}) {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.AdminPort()));
    TReply r = c.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, wrong), kAdmLoginReply);
    EXPECT_TRUE(r.expected);
    EXPECT_EQ(r.code, kAdmLoginWrongKey) << wrong;
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(closed.bye);
  }
  EXPECT_TRUE(server_.WaitForLog("L LOGGED_IN", 5s, "admin"));
  EXPECT_TRUE(server_.WaitForLog("L,E BAD_SRV_KEY", 5s, "admin"));
  // The pattern spans a line end: a line ending in " C" must be followed by one starting with the
  // peer address and a tab.
  EXPECT_TRUE(server_.WaitForLog(" C\r\n127.0.0.1\t", 5s, "admin"));
}

// In the reasons seen here, 5 is an unknown family, 6 an unknown or console-forbidden subtype, 7
// out of order and 9 a bad field; a field header above the limit closes with no BYE.
TEST_F(AdminService, MalformedRequestsEndWithTheirReason) {
  ASSERT_TRUE(StartServer());
  struct TCase {
    const char* name;
    bool login_first;
    uint16_t type;
    uint16_t subtype;
    std::string data;
    int reason;  // -1: closed without BYE
  };
  // One field of three bytes, used where no data or another width is expected.
  const std::string word3 = TWtldBuilder().Bytes(1, "abc").Data();
  const TCase cases[] = {
      {"ping before login", false, kBexCommon, kCommonPing, "", 7},
      {"command before login", false, kBexAdmin, kAdmGetSrvParams, "", 7},
      {"login with an unknown field", false, kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(2, "k").Data(), 9},
      {"unknown family", true, kBexMessages, kMsgSend, "", 5},
      {"unknown admin subtype", true, kBexAdmin, 0x0042, "", 6},
      {"reply subtype from the console", true, kBexAdmin, kAdmSrvParams, "", 6},
      {"unknown common subtype", true, kBexCommon, kCommonHello, "", 6},
      {"ping with data", true, kBexCommon, kCommonPing, word3, 9},
      {"pong without ping", true, kBexCommon, kCommonPong, "", 7},
      {"parameters asked with data", true, kBexAdmin, kAdmGetSrvParams, word3, 9},
      {"set: byte of two", true, kBexAdmin, kAdmSetNewParams, TWtldBuilder().U16(6, 1).Data(), 9},
      {"set: reserved byte of two", true, kBexAdmin, kAdmSetNewParams, TWtldBuilder().U16(4, 1).Data(), 9},
      {"set: read-only counter of two", true, kBexAdmin, kAdmSetNewParams, TWtldBuilder().U16(11, 1).Data(), 9},
      {"set: unknown parameter", true, kBexAdmin, kAdmSetNewParams,
       TWtldBuilder().U32(kAdminParamCount + 1, 1).Data(), 9},
      {"list kind of three bytes", true, kBexAdmin, kAdmGetUsersList, word3, 9},
      {"broadcast mode of one byte", true, kBexAdmin, kAdmMsgBroadcast, TWtldBuilder().U8(1, 1).Data(), 9},
      {"broadcast class of two", true, kBexAdmin, kAdmMsgBroadcast,
       TWtldBuilder().U16(1, 2).Text(2, "hi").U16(3, 0).Data(), 9},
      {"operation code of one byte", true, kBexAdmin, kAdmUserOper, TWtldBuilder().U8(1, 1).Data(), 9},
      {"operation with an unknown field", true, kBexAdmin, kAdmUserOper,
       TWtldBuilder().U16(1, 7).Text(2, "x").Text(31, "y").Data(), 9},
      {"extension kind 3", true, kBexAdmin, kAdmExtensionsRequest, TWtldBuilder().U16(1, 3).Data(), 9},
      {"extension id of 15 bytes", true, kBexAdmin, kAdmExtensionUpdate,
       TWtldBuilder().Bytes(1, std::string(15, 'i')).Data(), 9},
      {"field longer than the limit", true, kBexAdmin, kAdmUserOper,
       TWtldBuilder().Header(2, 0x20001).Data(), -1},
  };
  // Each case uses a fresh connection, logged in first only when the case asks.
  for (const TCase& t : cases) {
    TTestClient c;
    if (t.login_first) {
      Admin(c);
    } else {
      ASSERT_TRUE(c.Connect(server_.AdminPort()));
    }
    ASSERT_TRUE(c.Send(t.type, t.subtype, t.data)) << t.name;
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed) << t.name;
    // A close without BYE maps to -1 so it compares with the table.
    EXPECT_EQ(closed.bye ? closed.reason : -1, t.reason) << t.name;
  }
  // Framing faults: a wrong marker closes silently, a wrong sequence is 4.
  TTestClient marker;
  Admin(marker);
  // This is a 17-byte frame whose first byte is wrong; it is closed with no BYE.
  std::string bytes(17, '\0');
  bytes[0] = 'X';
  ASSERT_TRUE(marker.SendRaw(bytes));
  EXPECT_FALSE(marker.ExpectClosed().bye);
  TTestClient sequence;
  Admin(sequence);
  // Sending sequence 5 where another is expected closes with reason 4.
  ASSERT_TRUE(sequence.SendWithSequence(5, kBexAdmin, kAdmGetSrvParams));
  EXPECT_EQ(sequence.ExpectClosed().reason, 4);
}

TEST_F(AdminService, SilentPeersAreTimedOut) {
  // The short limits keep both timeouts within the 10-second waits below.
  server_.Set("AuthTimeout", 3);
  server_.Set("PingPongSecs", 2);
  ASSERT_TRUE(StartServer());
  TTestClient silent;
  ASSERT_TRUE(silent.Connect(server_.AdminPort()));
  TTestClient mute;
  Admin(mute);
  // The logged-in one is pinged and, without a pong, dropped.
  TRecvResult ping = mute.ReceiveUntil(kBexCommon, kCommonPing, 10s);
  ASSERT_TRUE(ping.Ok());
  TCloseResult mute_closed = mute.ExpectClosed(10s);
  EXPECT_TRUE(mute_closed.bye);
  // Reason 8 closes both the unanswered ping and the login that never came.
  EXPECT_EQ(mute_closed.reason, 8);
  TCloseResult silent_closed = silent.ExpectClosed(10s);
  EXPECT_TRUE(silent_closed.bye);
  EXPECT_EQ(silent_closed.reason, 8);
  EXPECT_TRUE(server_.WaitForLog("C,E AUTH_TIMEOUT", 5s, "admin"));
  EXPECT_TRUE(server_.WaitForLog("C,E PING_TIMEOUT", 5s, "admin"));

  // One that answers its pings stays.
  TTestClient polite;
  Admin(polite);
  polite.SetAutoPong(true);
  // With pings answered automatically, 6 s pass with no other frame, across at least two ping
  // periods.
  EXPECT_EQ(polite.Receive(6s).status, TRecvStatus::kTimeout);
  EXPECT_TRUE(polite.Connected());
  EXPECT_TRUE(Params(polite).Has(2));
}

// The count notice reaches connections both before and after login.
TEST_F(AdminService, UserCountsReachEveryOpenConnection) {
  ASSERT_TRUE(StartServer());
  TTestClient before_login;
  ASSERT_TRUE(before_login.Connect(server_.AdminPort()));
  TTestClient console;
  Admin(console);
  TTestClient user;
  ASSERT_TRUE(user.Connect(server_.Port()));
  ASSERT_TRUE(user.Register("counted", "pw", "c@example.org").Ok());
  for (TTestClient* c : {&before_login, &console}) {
    TRecvResult n = c->ReceiveUntil(kBexAdmin, kAdmUsersCount, 8s);
    ASSERT_TRUE(n.Ok());
    // Request id 0 marks the notice as unsolicited; field 2 counts the one registration.
    EXPECT_EQ(n->request_id, 0u);
    EXPECT_EQ(n.Fields().U32(1), 0u);
    EXPECT_EQ(n.Fields().U32(2), 1u);
  }
}

TEST_F(AdminService, TlsAdminPort) {
  // The TLS admin port is taken free for this run.
  const uint16_t tls_admin = TestServer::FreePort();
  ASSERT_TRUE(server_.EnableTls());
  server_.Set("StartAdminSSL", 1);
  server_.Set("PortAdminSSL", tls_admin);
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.WaitListening(tls_admin));
  TTestClient c;
  ASSERT_TRUE(c.Connect(tls_admin, TTransport::kTls));
  // The same key logs in over TLS.
  TReply r = c.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, Key()), kAdmLoginReply);
  EXPECT_TRUE(r.Ok());
  EXPECT_TRUE(Params(c).Has(1));
  // Enabling TLS leaves the certificate settings file readable and writable by the owner only.
  EXPECT_EQ(FileMode(server_.Path("TarvoSsl/Certif/certif.ini")), 0600);
}

// ---- parameters ---------------------------------------------------------------------

TEST_F(AdminService, ParametersAreReadAppliedAndWritten) {
  ASSERT_TRUE(StartServer());
  TTestClient c;
  Admin(c);
  TWtldList all = Params(c);
  std::vector<uint32_t> expected(AdminParamSendOrder().begin(), AdminParamSendOrder().end());
  // The fields arrive in the table's send order.
  EXPECT_EQ(all.Types(), expected);
  EXPECT_EQ(all.U32(2), server_.Port());
  EXPECT_EQ(all.U32(3), server_.AdminPort());
  EXPECT_EQ(all.U8(6), 1);

  // In one request: 15 before 35, so the second sees the new name limit;
  // 4, 5, 11 and 12 are taken without a result.
  auto results = Set(c, TWtldBuilder()
                            .U32(35, 30)
                            .U32(15, 20)
                            .U8(4, 1)
                            .U32(11, 5)
                            .U32(9, 9)
                            .U32(28, 32769)
                            .U32(13, 2)
                            .U32(14, 60)
                            .U8(46, 0)
                            .U32(52, 9)
                            .Text(31, "https://example.org/register"));
  using R = std::vector<std::pair<uint32_t, uint16_t>>;
  // Results come back ordered by parameter number, not request order. Parameter 35 is refused
  // because 15 has already lowered the limit to 20, so 35 keeps its value of 3.
  EXPECT_EQ(results, (R{{9, 1}, {13, 1}, {14, 0}, {15, 0}, {28, 1}, {31, 0}, {35, 1}, {46, 0}, {52, 0}}));
  all = Params(c);
  EXPECT_EQ(all.U32(15), 20u);
  EXPECT_EQ(all.U32(35), 3u);
  EXPECT_EQ(all.U32(14), 60u);
  const std::string ini = server_.Path("KorvelSrv.ini");
  EXPECT_EQ(IniValue(ini, "Server", "MaxAccNameLen"), "20");
  EXPECT_EQ(IniValue(ini, "Server", "RegistrationURL"), "https://example.org/register");
  // Some settings are mirrored into the file-transfer ini as well.
  EXPECT_EQ(IniValue(server_.Path("KorvelFtc.ini"), "FileTransferServer", "MaxAccNameLen"), "20");
  EXPECT_EQ(IniValue(server_.Path("KorvelFtc.ini"), "FileTransferServer", "MaxClientsCount"), "9");
  EXPECT_EQ(IniValue(server_.Path("KorvelFtc.ini"), "FileTransferServer", "FileTransferEnabled"), "0");
  // Rewriting the ini keeps its 0600 mode.
  EXPECT_EQ(FileMode(ini), 0600);
  EXPECT_TRUE(server_.WaitForLog("A SET_NEW_PARAMS", 5s, "admin"));
}

// Driven by core's table rather than by the orders: a parameter added to
// the table is sent, read in a set request and answered, or this fails.
TEST_F(AdminService, EveryParameterOfTheTableIsSentAndTaken) {
  // Read-only: a request with every parameter changes nothing.
  server_.SetIn("Global", "ParamsReadOnly", "1");
  ASSERT_TRUE(StartServer());
  TTestClient c;
  Admin(c);
  const TWtldList all = Params(c);
  size_t sent = 0;
  TWtldBuilder every;
  std::vector<std::pair<uint32_t, uint16_t>> refused;
  // Each table entry is checked: one with home kNone is never sent, and any other is sent exactly
  // once, with the width its kind fixes.
  for (const TAdminParamDef& d : AdminParams()) {
    SCOPED_TRACE(AdminParamName(d));
    if (d.home == TAdminParamHome::kNone) {
      EXPECT_FALSE(all.Has(d.wtld));
    } else {
      ++sent;
      ASSERT_EQ(all.Count(d.wtld), 1u);
      // A fixed width is exactly its kind's.
      if (d.kind == TAdminParamKind::kByte) {
        EXPECT_TRUE(all.U8(d.wtld).has_value());
      } else if (d.kind == TAdminParamKind::kDWord) {
        EXPECT_TRUE(all.U32(d.wtld).has_value());
      }
    }
    // Every parameter goes into one set request, as a zero or an empty value.
    switch (d.kind) {
      case TAdminParamKind::kByte: every.U8(d.wtld, 0); break;
      case TAdminParamKind::kDWord: every.U32(d.wtld, 0); break;
      case TAdminParamKind::kText:
      case TAdminParamKind::kBytes: every.Bytes(d.wtld, ""); break;
    }
    // Under read-only, only sent parameters that are not kRunTime are answered, and each with 1;
    // the rest get no result.
    if (d.home != TAdminParamHome::kNone && d.home != TAdminParamHome::kRunTime) refused.emplace_back(d.wtld, 1);
  }
  // The count matches, so nothing outside the table is sent.
  EXPECT_EQ(all.Size(), sent);
  auto results = Set(c, every);
  // Sorting lets the results compare with the table-ordered list.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, refused);
}

TEST_F(AdminService, GeneralContactListIsReplacedAndStored) {
  ASSERT_TRUE(StartServer());
  TTestClient c;
  Admin(c);
  TTarvoCL general(DefaultServerParams());
  // The add is checked to return a nonzero value before serializing.
  ASSERT_NE(general.AddContactIfMissing({.account = "helpdesk", .name = "Help desk"}), 0u);
  const std::string bytes = general.Serialize();
  using R = std::vector<std::pair<uint32_t, uint16_t>>;
  EXPECT_EQ(Set(c, TWtldBuilder().Bytes(45, bytes)), (R{{45, 0}}));
  EXPECT_EQ(Params(c).Get(45), bytes);
  // The same bytes are echoed in field 45 and written to gencl.tvc.
  EXPECT_EQ(TestServer::ReadFile(server_.Path("gencl.tvc")), bytes);
}

TEST_F(AdminService, ReadOnlyRefusesEveryParameter) {
  server_.SetIn("Global", "ParamsReadOnly", "1");
  ASSERT_TRUE(StartServer());
  TTestClient c;
  Admin(c);
  auto results = Set(c, TWtldBuilder().U32(14, 60).U8(5, 0).U32(12, 1).Text(29, "10.0.0.1").U8(38, 0));
  using R = std::vector<std::pair<uint32_t, uint16_t>>;
  // Only 14, 29 and 38 are answered; 5 and 12 give no result.
  EXPECT_EQ(results, (R{{14, 1}, {29, 1}, {38, 1}}));
  // The refused value stays in force and in the file.
  EXPECT_EQ(Params(c).U32(14), 300u);
  EXPECT_EQ(IniValue(server_.Path("KorvelSrv.ini"), "Server", "PingPongSecs"), "300");
}

TEST_F(AdminService, ReadOnlyIsReadAgainWhileRunning) {
  ASSERT_TRUE(StartServer());
  TTestClient c;
  Admin(c);
  // Auto-pong keeps the console alive through the 31-second wait.
  c.SetAutoPong(true);
  // An administrator locks the settings by editing the file.
  const std::string path = server_.Path("KorvelSrv.ini");
  TIniFile ini;
  ASSERT_EQ(ini.Load(path), TIniLoad::kLoaded);
  ini.WriteString("Global", "ParamsReadOnly", "1");
  ASSERT_TRUE(ini.Save(path, true));
  // Taken up within 30 seconds. (A set request in between would write the
  // settings in force back over the edit.)
  std::this_thread::sleep_for(31s);
  using R = std::vector<std::pair<uint32_t, uint16_t>>;
  // The next set after the wait is refused, so the edited file was read again.
  const R results = Set(c, TWtldBuilder().U32(14, 60));
  EXPECT_EQ(results, (R{{14, 1}}));
}

TEST_F(AdminService, BanListIsStoredSortedAndApplied) {
  ASSERT_TRUE(StartServer());
  TTestClient c;
  Admin(c);
  // A list of 68001 characters is refused.
  EXPECT_EQ(Set(c, TWtldBuilder().Text(29, std::string(68001, '1')))[0].second, 1);
  EXPECT_EQ(Set(c, TWtldBuilder().Text(29, "  10.0.0.9\r\n127.0.0.3\n10.0.0.9\n10.0.0.1  "))[0].second, 0);
  // Spaces are trimmed and duplicates dropped, the addresses are sorted, and each line ends with
  // CRLF.
  EXPECT_EQ(Params(c).Text(29), "10.0.0.1\r\n10.0.0.9\r\n127.0.0.3\r\n");
  EXPECT_EQ(TestServer::ReadFile(server_.Path("banlist.txt")).find("10.0.0.1"), 0u);
  // The new list applies to the next connection at once.
  TTestClient banned;
  TConnectOptions from;
  from.source = "127.0.0.3";
  // The banned source is closed at once, with no restart.
  ASSERT_TRUE(banned.Connect(server_.Port(), TTransport::kPlain, from));
  EXPECT_TRUE(banned.ExpectClosed().closed);
}

TEST_F(AdminService, ListenersMoveAndFallBack) {
  ASSERT_TRUE(StartServer());
  TTestClient c;
  Admin(c);
  using R = std::vector<std::pair<uint32_t, uint16_t>>;
  // Onto another listener's port: refused by the check.
  EXPECT_EQ(Set(c, TWtldBuilder().U32(3, server_.Port())), (R{{3, 1}}));
  // An optional port opens and closes.
  const uint16_t opt = TestServer::FreePort();
  EXPECT_EQ(Set(c, TWtldBuilder().U32(43, opt)), (R{{43, 0}}));
  EXPECT_TRUE(server_.WaitListening(opt));
  EXPECT_EQ(Set(c, TWtldBuilder().U32(43, 0)), (R{{43, 0}}));
  EXPECT_FALSE(server_.IsListening(opt));
  // A port that is taken: refused, the old one still listens.
  const uint16_t taken = TestServer::FreePort();
  const int squatter = TestServer::OccupyPort(taken);
  ASSERT_GE(squatter, 0);
  // Moving the client port onto a taken port is refused, and the old port keeps listening; the
  // admin port behaves the same.
  EXPECT_EQ(Set(c, TWtldBuilder().U32(2, taken)), (R{{2, 1}}));
  EXPECT_TRUE(server_.IsListening(server_.Port()));
  EXPECT_EQ(Set(c, TWtldBuilder().U32(3, taken)), (R{{3, 1}}));
  EXPECT_TRUE(server_.WaitListening(server_.AdminPort()));
  close(squatter);
  EXPECT_EQ(Params(c).U32(2), server_.Port());
  // The admin port moves; the console that asked stays connected.
  const uint16_t moved = TestServer::FreePort();
  EXPECT_EQ(Set(c, TWtldBuilder().U32(3, moved)), (R{{3, 0}}));
  EXPECT_TRUE(server_.WaitListening(moved));
  // The admin port is given up at its old number.
  EXPECT_FALSE(server_.IsListening(server_.AdminPort()));
  EXPECT_EQ(Params(c).U32(3), moved);
  // Switching the client port off closes it.
  EXPECT_EQ(Set(c, TWtldBuilder().U8(6, 0)), (R{{6, 0}}));
  EXPECT_FALSE(server_.IsListening(server_.Port()));
  EXPECT_EQ(Set(c, TWtldBuilder().U8(6, 1)), (R{{6, 0}}));
  EXPECT_TRUE(server_.WaitListening(server_.Port()));
}

}  // namespace
}  // namespace korvel
