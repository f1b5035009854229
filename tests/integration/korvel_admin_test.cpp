// korvel-admin end to end against the real server: the key found through
// the server's directory, status and parameters, an account's life (added,
// logging in, banned, unbanned, its password changed, deleted) checked with
// logins of the text client, users lists over several pages, broadcasts,
// the ban list, the TLS admin port, and the exit statuses of a wrong key and
// of a missing server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAdminTool = KORVEL_ADMIN_TOOL;
const std::string kTarvoTool = KORVEL_TARVO_TOOL;

// Each test gets its own TestServer, set up here and started only by Start(), so a test can change
// parameters, enable TLS or fill the account base between SetUp and Start.
class KorvelAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("StartAdmin", 1);
  }

  // Waiting for the admin port to listen keeps the first Admin() call from racing the server's
  // startup. The server's output is attached to either failure.
  void Start() {
    ASSERT_TRUE(server_.Start()) << server_.Output();
    ASSERT_TRUE(server_.WaitListening(server_.AdminPort())) << server_.Output();
  }

  // The tool on the admin port, with the key from the server's directory.
  TTarvoRun Admin(std::vector<std::string> rest, std::vector<std::string> env = {}, std::string_view input = {}) {
    // The fixed options come first and the caller's words are appended after them, so the
    // subcommand and its flags always follow the connection options. --server-dir lets the tool
    // find the admin key in the server's directory.
    std::vector<std::string> args = {"--port", std::to_string(server_.AdminPort()), "--server-dir", server_.Dir(),
                                     "--timeout", "10"};
    args.insert(args.end(), rest.begin(), rest.end());
    // The extra environment carries values such as KORVEL_NEW_PASSWORD, so passwords never appear
    // on the tool's command line.
    return TTarvoProcess::Run(kAdminTool, args, env, input);
  }

  // A login of the text client: 0 when it logged in.
  TTarvoRun Login(const std::string& account, const std::string& password) {
    // The text client runs its "list" command once and exits. The tests rely on exit 1 with a
    // reason on stderr (banned, account not found) when the login is refused.
    return TTarvoProcess::Run(kTarvoTool,
                              {"--server", "127.0.0.1:" + std::to_string(server_.Port()), "--account", account,
                               "--timeout", "10", "list"},
                              {"TARVO_PASSWORD=" + password});
  }

  TestServer server_;
};

// A fresh server reports no users online and no accounts. The plain and the JSON form of status
// are both checked.
TEST_F(KorvelAdmin, StatusAndParameters) {
  Start();
  TTarvoRun r = Admin({"status"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "Server version: 1.0.48.1\nUsers online: 0\nAccounts registered: 0\n");
  // Both sides are parsed before comparing, so key order and spacing in the tool's JSON do not
  // matter.
  r = Admin({"status", "--json"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"version":"1.0.48.1","users_online":0,"accounts_registered":0,"save_problem":""})"));

  // The text form prints one Name=value per line. The leading "\n" in the substrings anchors a
  // name at the start of a line, so "StartAdmin=1" cannot match the tail of a longer name.
  r = Admin({"params"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("PortAdmin=" + std::to_string(server_.AdminPort()) + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\nStartAdmin=1\n"));
  EXPECT_THAT(r.out, HasSubstr("\nFileTransferServer.MaxClientsCount="));

  // Several pairs go in one set call, and the tool prints one status line per name.
  r = Admin({"set", "MaxClientsCount=77", "PingPongSecs=120"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "MaxClientsCount: applied\nPingPongSecs: applied\n");
  r = Admin({"params", "--json"});
  ASSERT_EQ(r.exit, 0) << r.All();
  const auto params = nlohmann::json::parse(r.out);
  EXPECT_EQ(params["MaxClientsCount"], 77);
  EXPECT_EQ(params["PingPongSecs"], 120);
  EXPECT_EQ(params["PortAdmin"], server_.AdminPort());

  // The server's own checks: both refused, the first applied before them.
  r = Admin({"set", "MaxAccNameLen=20", "RegMinAccNameLen=30", "AuthTimeout=2"});
  // Exit statuses used throughout: 1 when the server refused something (even if other names were
  // applied), 2 when the tool rejects the input itself, 3 when no usable admin connection is made.
  // RegMinAccNameLen is judged against the MaxAccNameLen of 20 applied in the same call.
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_EQ(r.out,
            "AuthTimeout: refused: must be at least 3\nMaxAccNameLen: applied\n"
            "RegMinAccNameLen: refused: must not be above MaxAccNameLen (20)\n");

  // Unknown names never reach the server.
  r = Admin({"set", "NoSuchParameter=1"});
  // The tool rejects the unknown name locally, hence exit 2 rather than the server's 1.
  EXPECT_EQ(r.exit, 2) << r.All();
  EXPECT_THAT(r.err, HasSubstr("unknown parameter NoSuchParameter"));

  r = Admin({"extensions"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "no transports connected\n");
}

TEST_F(KorvelAdmin, AccountLife) {
  Start();
  // The password of the new account comes from KORVEL_NEW_PASSWORD. The other fields are given as
  // flags and checked later through "user show".
  TTarvoRun r = Admin({"user", "add", "alice", "--email", "alice@example.org", "--nick", "Ally", "--city", "Oslo"},
                      {"KORVEL_NEW_PASSWORD=first-pw"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "account alice added\n");
  r = Login("alice", "first-pw");
  EXPECT_EQ(r.exit, 0) << r.All();

  // Adding an existing name is a server refusal (exit 1) and leaves the first password in force.
  r = Admin({"user", "add", "alice"}, {"KORVEL_NEW_PASSWORD=other"});
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("account already exists"));

  // A ban alone does not stop the stored password from matching, yet the next login is refused
  // with "banned".
  r = Admin({"user", "ban", "alice", "--reason", "testing bans"});
  ASSERT_EQ(r.exit, 0) << r.All();
  r = Login("alice", "first-pw");
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("banned"));

  // The login count is 1: only the successful login before the ban counts, not the refused one
  // after it.
  r = Admin({"user", "show", "alice"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("Account: alice\n"));
  EXPECT_THAT(r.out, HasSubstr("Banned: yes\n"));
  EXPECT_THAT(r.out, HasSubstr("Ban reason: testing bans\n"));
  EXPECT_THAT(r.out, HasSubstr("Secure e-mail: alice@example.org\n"));
  EXPECT_THAT(r.out, HasSubstr("Nick: Ally\nCity: Oslo\n"));
  EXPECT_THAT(r.out, HasSubstr("Login count: 1\n"));
  // The stored hash text: Base64 of 16 bytes.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Password hash: [A-Za-z0-9+/]{22}==\n"));

  // --banned narrows the list to banned accounts, with the ban reason included in the JSON.
  r = Admin({"users", "--banned", "--json"});
  ASSERT_EQ(r.exit, 0) << r.All();
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["users"].size(), 1u);
  EXPECT_EQ(j["users"][0]["account"], "alice");
  EXPECT_EQ(j["users"][0]["ban_reason"], "testing bans");

  // After unban the same password logs in again, and the banned list prints its empty-list line.
  r = Admin({"user", "unban", "alice"});
  ASSERT_EQ(r.exit, 0) << r.All();
  r = Login("alice", "first-pw");
  EXPECT_EQ(r.exit, 0) << r.All();
  r = Admin({"users", "--banned"});
  EXPECT_EQ(r.out, "(no banned accounts)\n");

  // --password takes the new password from KORVEL_NEW_PASSWORD. After the update the old password
  // fails and the new one logs in.
  r = Admin({"user", "update", "alice", "--password", "--last-name", "Liddell"}, {"KORVEL_NEW_PASSWORD=second-pw"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_NE(Login("alice", "first-pw").exit, 0);
  r = Login("alice", "second-pw");
  EXPECT_EQ(r.exit, 0) << r.All();

  // last_ip and last_login come from the client logins above. more is false because the single
  // account fits on one page.
  r = Admin({"users", "--json"});
  ASSERT_EQ(r.exit, 0) << r.All();
  j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["users"].size(), 1u);
  EXPECT_EQ(j["users"][0]["account"], "alice");
  EXPECT_EQ(j["users"][0]["nick"], "Ally");
  EXPECT_EQ(j["users"][0]["last_name"], "Liddell");
  EXPECT_EQ(j["users"][0]["last_ip"], "127.0.0.1");
  EXPECT_NE(j["users"][0]["last_login"], nullptr);
  EXPECT_EQ(j["more"], false);

  r = Admin({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["accounts_registered"], 1);

  // kick and clear-list are checked only for their exit status here. The effect of a kick on a
  // live connection is checked in BanKeepsTheConnectionBanKickEndsIt.
  r = Admin({"user", "kick", "alice"});
  EXPECT_EQ(r.exit, 0) << r.All();
  r = Admin({"user", "clear-list", "alice"});
  EXPECT_EQ(r.exit, 0) << r.All();
  // After delete, both a login and "user show" report "account not found" with exit 1.
  r = Admin({"user", "delete", "alice"});
  ASSERT_EQ(r.exit, 0) << r.All();
  r = Login("alice", "second-pw");
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("account not found"));
  r = Admin({"user", "show", "alice"});
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("account not found"));
}

// The accounts are written before the server starts, and the block ends TPreparedBase's life
// before Start() is called.
TEST_F(KorvelAdmin, UsersListOverSeveralPages) {
  {
    TPreparedBase base(server_);
    ASSERT_TRUE(base.Bound());
    // With 230 accounts and pages of 100, the first page holds 100 with more=true, and a full walk
    // gives 100 + 100 + 30.
    for (int i = 1; i <= 230; ++i) ASSERT_TRUE(base.AddAccount("user" + std::to_string(i), "pw"));
  }
  Start();
  // Without --all-pages the tool prints only the first page and hints on stderr that more can be
  // fetched.
  TTarvoRun r = Admin({"users", "--json"});
  ASSERT_EQ(r.exit, 0) << r.All();
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["users"].size(), 100u);
  EXPECT_EQ(j["more"], true);
  EXPECT_THAT(r.err, HasSubstr("--all-pages"));

  // --all-pages concatenates every page into one list. Sorting and then checking std::unique
  // catches any account repeated across a page boundary.
  r = Admin({"users", "--all-pages", "--json"});
  ASSERT_EQ(r.exit, 0) << r.All();
  j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["users"].size(), 230u);
  EXPECT_EQ(j["more"], false);
  std::vector<std::string> names;
  for (const auto& u : j["users"]) names.push_back(u["account"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "an account came twice";

  // The second page starts where the first ended.
  const uint32_t next = nlohmann::json::parse(Admin({"users", "--json"}).out)["next_start"];
  // Starting at next_start from the first page, 130 accounts remain, so this page is again capped
  // at 100.
  r = Admin({"users", "--start", std::to_string(next), "--json"});
  ASSERT_EQ(r.exit, 0) << r.All();
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["users"].size(), 100u);

  // No client is connected in this test, so the online list prints its empty line.
  r = Admin({"users", "--online"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "(nobody is logged in)\n");
}

TEST_F(KorvelAdmin, BroadcastReachesAListenerAndDropAllEndsIt) {
  Start();
  ASSERT_EQ(Admin({"user", "add", "bob"}, {"KORVEL_NEW_PASSWORD=pw"}).exit, 0);
  // The listener stays logged in for up to 30 seconds. Waiting for its "listening as bob" line
  // guarantees the session exists before the online list and the broadcast are checked.
  TTarvoProcess listener;
  ASSERT_TRUE(listener.Start(kTarvoTool,
                             {"--server", "127.0.0.1:" + std::to_string(server_.Port()), "--account", "bob", "listen",
                              "--seconds", "30"},
                             {"TARVO_PASSWORD=pw"}));
  ASSERT_TRUE(listener.WaitForOutput("listening as bob")) << listener.Output();

  // The online list has a header containing CLIENT, and bob's row starts on its own line with the
  // account name.
  TTarvoRun r = Admin({"users", "--online"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("CLIENT"));
  EXPECT_THAT(r.out, HasSubstr("\nbob "));

  // The listener's own output proves the broadcast reached the connected session, not just that
  // the tool reported success.
  r = Admin({"broadcast", "--online-only", "Maintenance at noon"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "message sent to the users online\n");
  EXPECT_TRUE(listener.WaitForOutput("Maintenance at noon")) << listener.Output();

  // Without drop-all the listener would run its full 30 seconds. Exit -1 from the 15-second wait
  // means it was still running, and a non-zero exit means it ended by being dropped.
  r = Admin({"drop-all"});
  ASSERT_EQ(r.exit, 0) << r.All();
  const TTarvoRun ended = listener.Wait(std::chrono::seconds(15));
  EXPECT_NE(ended.exit, -1) << "the listener was not dropped: " << ended.All();
  EXPECT_NE(ended.exit, 0) << ended.All();
}

TEST_F(KorvelAdmin, BanList) {
  Start();
  // An empty ban list prints nothing at all, not a placeholder line.
  TTarvoRun r = Admin({"banlist"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "");
  // Documentation addresses: the tests' own loopback stays allowed.
  r = Admin({"banlist", "--add", "203.0.113.7", "--add", "198.51.100.*"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "BanList: applied\n");
  // Entries come back one per line in sorted order, whatever order they were added in.
  r = Admin({"banlist"});
  EXPECT_EQ(r.out, "198.51.100.*\n203.0.113.7\n");  // kept sorted by the server
  // After the removal the BanList parameter holds only the wildcard entry.
  r = Admin({"banlist", "--remove", "203.0.113.7"});
  EXPECT_EQ(r.exit, 0) << r.All();
  r = Admin({"params"});
  EXPECT_THAT(r.out, HasSubstr("\nBanList=198.51.100.*\n"));
}

TEST_F(KorvelAdmin, WrongKeyEnvironmentKeyAndNoServer) {
  Start();
  // mkstemp fills in the Xs and creates the file. The 12 bytes written are the whole wrong key
  // including its newline, and the file is removed right after the run.
  char path[] = "/tmp/korvel-admin-e2e-key-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not-the-key\n", 12), 12);
  close(fd);
  TTarvoRun r = TTarvoProcess::Run(
      kAdminTool, {"--port", std::to_string(server_.AdminPort()), "--key-file", path, "status"}, {});
  std::remove(path);
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("refused the admin key"));

  // The real key goes through KORVEL_ADMIN_KEY instead of a file. The tool's combined output must
  // never echo it.
  const std::string key = TestServer::ReadFile(server_.Path("adminkey.txt"));
  r = TTarvoProcess::Run(kAdminTool, {"--port", std::to_string(server_.AdminPort()), "status"},
                         {"KORVEL_ADMIN_KEY=" + key});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.All(), Not(HasSubstr(key)));

  // A fresh free port has no listener, so the tool fails to connect with exit 3.
  r = TTarvoProcess::Run(kAdminTool, {"--port", std::to_string(TestServer::FreePort()), "status"},
                         {"KORVEL_ADMIN_KEY=" + key});
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr("cannot connect"));
}

TEST_F(KorvelAdmin, TlsAdminPort) {
  const uint16_t tls_port = TestServer::FreePort();
  // TLS and the TLS admin port must be configured before Start(). The test then also waits for
  // that second port to listen.
  ASSERT_TRUE(server_.EnableTls());
  server_.Set("StartAdminSSL", 1);
  server_.Set("PortAdminSSL", tls_port);
  Start();
  ASSERT_TRUE(server_.WaitListening(tls_port));
  const std::vector<std::string> base = {"--host", "localhost", "--port", std::to_string(tls_port), "--tls",
                                         "--server-dir", server_.Dir()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return TTarvoProcess::Run(kAdminTool, args, {});
  };
  // With the test certificate given as CA the connection is trusted. Without it verification fails
  // with exit 3, and --insecure skips the check.
  TTarvoRun r = with({"--ca-file", server_.Path("TarvoSsl/Certif/korvel-test.crt"), "status"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("Server version: 1.0.48.1"));
  r = with({"status"});
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr("not trusted"));
  r = with({"--insecure", "status"});
  EXPECT_EQ(r.exit, 0) << r.All();
}

// A refusal names its rule, and the server's stderr keeps who changed what.
TEST_F(KorvelAdmin, RefusedSetSaysWhyAndTheServerAuditsIt) {
  Start();
  const std::string main_port = std::to_string(server_.Port());
  // Five pairs in one call: a port out of range, the admin port set to the client port, TLS on
  // without a certificate, one valid change, and a timeout below its minimum. The replies come in
  // the server's processing order, not the order given, and the valid change is applied despite
  // the refusals.
  TTarvoRun r = Admin({"set", "PortMain=70000", "AuthTimeout=0", "PortAdmin=" + main_port, "StartMainSSL=1",
                       "MaxClientsCount=50"});
  EXPECT_EQ(r.exit, 1) << r.All();
  // In the server's order of processing.
  EXPECT_THAT(r.out, ::testing::StartsWith("PortMain: refused: must be 1 to 65535\n"
                                           "PortAdmin: refused: port " + main_port + " is already PortMain's\n"
                                           "StartMainSSL: refused: no certificate: "));
  EXPECT_THAT(r.out, HasSubstr("TarvoSsl/Certif/certif.ini names no certificate and key\n"
                               "MaxClientsCount: applied\nAuthTimeout: refused: must be at least 3\n"));

  // The server's own output keeps one audit line per set call, naming the admin's address and each
  // name=value with its outcome.
  EXPECT_THAT(server_.Output(), HasSubstr("admin 127.0.0.1 set PortMain=70000 refused, PortAdmin=" + main_port +
                                          " refused, StartMainSSL=1 refused, MaxClientsCount=50 applied, "
                                          "AuthTimeout=0 refused"));
  // A ban list change is audited by its entry count, and a text value is quoted.
  r = Admin({"banlist", "--add", "203.0.113.7", "--add", "198.51.100.*"});
  EXPECT_EQ(r.exit, 0) << r.All();
  r = Admin({"set", "RegistrationURL=https://example.org/join"});
  EXPECT_EQ(r.exit, 0) << r.All();
  const std::string output = server_.Output();
  EXPECT_THAT(output, HasSubstr("admin 127.0.0.1 set BanList=(2 entries) applied"));
  EXPECT_THAT(output, HasSubstr("admin 127.0.0.1 set RegistrationURL=\"https://example.org/join\" applied"));
  // The admin key is no parameter and never shows.
  EXPECT_THAT(output, Not(HasSubstr(TestServer::ReadFile(server_.Path("adminkey.txt")))));
}

TEST_F(KorvelAdmin, BanListEntriesAreCheckedBeforeSending) {
  Start();
  // The tool rewrites a prefix as the range from its first to its last address before sending, and
  // says so on stdout.
  TTarvoRun r = Admin({"banlist", "--add", "10.0.0.0/8"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "banlist: 10.0.0.0/8 is entered as 10.0.0.0-10.255.255.255\nBanList: applied\n");
  // One invalid entry makes the whole call fail locally with exit 2, so the valid entry beside it
  // is not sent either.
  r = Admin({"banlist", "--add", "192.0.2.1", "--add", "999.1.1.1"});
  EXPECT_EQ(r.exit, 2) << r.All();
  EXPECT_THAT(r.err, HasSubstr("banlist: 999.1.1.1: not an address"));
  EXPECT_THAT(r.err, HasSubstr("nothing was sent"));
  r = Admin({"banlist"});
  EXPECT_EQ(r.out, "10.0.0.0-10.255.255.255\n");
  // One change reached the server, the converted one.
  const std::string output = server_.Output();
  // Each "set BanList=" audit line in the server's output counts once. The search resumes one
  // character past the last match, and exactly one send is expected.
  size_t sets = 0;
  for (size_t at = output.find("set BanList="); at != std::string::npos; at = output.find("set BanList=", at + 1)) {
    ++sets;
  }
  EXPECT_EQ(sets, 1u) << output;
}

TEST_F(KorvelAdmin, BanKeepsTheConnectionBanKickEndsIt) {
  Start();
  ASSERT_EQ(Admin({"user", "add", "bob"}, {"KORVEL_NEW_PASSWORD=pw"}).exit, 0);
  TTarvoProcess listener;
  ASSERT_TRUE(listener.Start(kTarvoTool,
                             {"--server", "127.0.0.1:" + std::to_string(server_.Port()), "--account", "bob", "listen",
                              "--seconds", "30"},
                             {"TARVO_PASSWORD=pw"}));
  ASSERT_TRUE(listener.WaitForOutput("listening as bob")) << listener.Output();

  // A ban without --kick leaves bob's existing session connected, as the online list shows.
  TTarvoRun r = Admin({"user", "ban", "bob", "--reason", "first"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "account bob banned\n");
  r = Admin({"users", "--online"});
  EXPECT_THAT(r.out, HasSubstr("\nbob ")) << "a ban alone keeps the connection";

  // With --kick the listener is disconnected within 15 seconds, reports "Account kicked", exits
  // non-zero, and bob's next login is refused.
  r = Admin({"user", "ban", "bob", "--reason", "again", "--kick"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "account bob banned and disconnected (if it was logged in)\n");
  const TTarvoRun ended = listener.Wait(std::chrono::seconds(15));
  EXPECT_NE(ended.exit, -1) << "the listener was not disconnected: " << ended.All();
  EXPECT_NE(ended.exit, 0) << ended.All();
  EXPECT_THAT(ended.All(), HasSubstr("Account kicked"));
  EXPECT_EQ(Login("bob", "pw").exit, 1);
}

TEST_F(KorvelAdmin, TheClientPortIsNamedAsNoAdminPort) {
  Start();
  const std::string where = "127.0.0.1:" + std::to_string(server_.Port());
  // Pointed at the client port, the tool exits 3 and names that address as not being an admin
  // port.
  const TTarvoRun r = TTarvoProcess::Run(
      kAdminTool, {"--port", std::to_string(server_.Port()), "--server-dir", server_.Dir(), "status"}, {});
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr(where + " is not an admin port"));
}

}  // namespace
}  // namespace korvel
