// The program korvel-admin against a scripted stand-in for the admin port:
// the requests each command sends, what it prints, and its exit statuses.
// The real server's side is in the integration tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/u_client_proto.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "tests/client/scripted_server.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using client_test::TScriptedServer;
using client_test::TSeenBex;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTool = KORVEL_ADMIN_TOOL;
const std::string kKey = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4";
// The key goes in through the environment. The bad-command-line cases show that --key on the
// command line is rejected, and elsewhere the key comes from a key file or a server directory.
const std::vector<std::string> kEnv = {"KORVEL_ADMIN_KEY=" + kKey};

// Shorthand for WordToBytes, used for the 16-bit fields of the replies and of the requests the
// tests expect.
std::string Word(uint16_t v) { return WordToBytes(v); }

std::string Entry(uint16_t more, uint32_t position, const std::string& account) {
  std::string d = MakeWtld(1, Word(more));
  AppendWtld(d, 2, DWordToBytes(position));
  AppendWtld(d, 3, account);
  AppendWtld(d, 4, "192.0.2.9");
  AppendWtld(d, 5, QWordToBytes(1));
  AppendWtld(d, 6, "");
  AppendWtld(d, 7, "N" + account);
  AppendWtld(d, 8, "F");
  AppendWtld(d, 9, "L");
  AppendWtld(d, 10, QWordToBytes(0));
  return d;
}

// What the stand-in serves: a server of `accounts` accounts user1..userN
// (the even ones banned), parameters with a ban list, and results chosen by
// the request.
struct TFakeAdmin {
  // The number of accounts user1..userN. It is used for the count note's second field, for
  // AccountsRegistered (type 12) in the parameters, and as the last position the users list
  // reaches. Tests build fakes with 130, 5 and 0.
  uint32_t accounts = 3;
  // Entries are separated by CRLF. This value never changes, so every ban list edit in a test
  // starts again from this single entry.
  std::string ban_list = "192.0.2.1\r\n";
  // Parameters refused whatever their value (a listener that cannot start).
  std::vector<uint32_t> refuse = {};
  // The admin lists of transports (kind 1) and plugins (kind 2).
  std::string transports = "";
  // Both lists are sent raw as field 2 of the extensions reply: a DWORD count, then per entry a
  // 16-byte id, a DWORD length and that many bytes of fields.
  std::string plugins = "";

  // Runs for each bex the tool sends. Pings get a pong, and a non-admin bex gets no answer. Every
  // admin bex is first answered by an unrequested count note (request id 0), then dispatched on
  // its subtype; an unknown subtype ends the session with Bye(6).
  void operator()(TScriptedServer& s, const TSeenBex& b) const {
    if (b.Is(kBexCommon, kCommonPing)) {
      s.Send(kBexCommon, kCommonPong, b.request_id);
      return;
    }
    // The subtype is compared with itself, so this only checks that the bex is of the admin type.
    if (!b.Is(kBexAdmin, b.subtype)) return;
    TWtldFields f;
    f.Parse(b.data);
    // The count notes may come at any time; the tool must not mind them.
    s.Send(kBexAdmin, kAdmUsersCount, 0, MakeWtld(1, DWordToBytes(1)) + MakeWtld(2, DWordToBytes(accounts)));
    switch (b.subtype) {
      case kAdmLogin:
        if (f.Bytes(1) == kKey) {
          s.Send(kBexAdmin, kAdmLoginReply, b.request_id,
                 MakeWtld(1, Word(0)) + MakeWtld(2, Word(1) + Word(0) + Word(48) + Word(1)));
        } else {
          // A result of 1 followed by dropping the connection. KeyFileWrongKeyAndNoServer expects
          // exit 1 and "refused the admin key" from this.
          s.Send(kBexAdmin, kAdmLoginReply, b.request_id, MakeWtld(1, Word(1)));
          s.Drop();
        }
        return;
      case kAdmGetSrvParams:
        // The params output in StatusAndParams lists these in this order: type 1 BaseDir, 2
        // PortMain, 11 UsersOnline, 12 AccountsRegistered, 29 BanList, 45 GeneralContactList
        // (printed as "(0 bytes)"), and 30 RegistrationEnabled, a single byte.
        s.Send(kBexAdmin, kAdmSrvParams, b.request_id,
               MakeWtld(1, "/srv/korvel") + MakeWtld(2, DWordToBytes(7023)) + MakeWtld(11, DWordToBytes(2)) +
                   MakeWtld(12, DWordToBytes(accounts)) + MakeWtld(29, ban_list) + MakeWtld(45, "") +
                   MakeWtld(30, ByteToBytes(1)));
        return;
      // The reply holds one item per parameter sent, with the same type and in the same order. The
      // value is Word(1) when refused and Word(0) when applied. The refusal's explanation is not
      // sent; the tool works it out itself.
      case kAdmSetNewParams: {
        // AuthTimeout below 3 is refused, as by the server.
        std::string reply;
        TWtldCursor cursor(b.data);
        TWtldItem item;
        // The cursor yields the request's items in wire order, so a command that sets two
        // parameters gets two results in the order it named them.
        while (cursor.Next(item)) {
          // The server's own rules for the ones it checks here.
          const bool refused = (item.type == 13 && LoadU32BE(item.value.data()) < 3) ||
                               (item.type == 2 && LoadU32BE(item.value.data()) > 65535) ||
                               (item.type == 3 && LoadU32BE(item.value.data()) == 7023) ||
                               std::find(refuse.begin(), refuse.end(), item.type) != refuse.end();
          AppendWtld(reply, item.type, Word(refused ? 1 : 0));
        }
        s.Send(kBexAdmin, kAdmSetNewParamsReply, b.request_id, reply);
        return;
      }
      // Field 1 is the operation and field 2 the account. The tests expect operations 1 add, 2
      // delete, 3 update, 4 ban, 5 unban, 6 kick and 8 clear-list; the show command relies on 7,
      // which is the only one that gets a record back.
      case kAdmUserOper: {
        uint16_t op = 0;
        f.Int(1, op);
        const std::string account = f.Text(2);
        // Result 3 for "exists" and result 2 for "ghost" come out of the tool as "account already
        // exists" and "account not found". Both return before the success reply is built.
        if (account == "exists") return s.Send(kBexAdmin, kAdmUserOperReply, b.request_id, MakeWtld(1, Word(3)));
        if (account == "ghost") return s.Send(kBexAdmin, kAdmUserOperReply, b.request_id, MakeWtld(1, Word(2)));
        std::string reply = MakeWtld(1, Word(0));
        if (op == 7) {
          TTarvoUser u;
          u.AccountName = TWideStr::FromUtf8(account);
          u.PasswordHash = TWideStr::FromUtf8("AAAAAAAAAAAAAAAAAAAAAA==");
          // The ban state follows the number in the name. "user2" gives 2 and is banned; "user3"
          // gives 3 and is not. A name without the "user" prefix, such as "carol", counts as 1 and
          // is not banned.
          const int n = account.starts_with("user") ? std::stoi(account.substr(4)) : 1;
          u.Banned = n % 2 == 0 ? 1 : 0;
          if (u.Banned != 0) {
            // Two days past kUnixEpochDays, which the tool prints as "1970-01-03 00:00:00 UTC".
            u.BanDate = kUnixEpochDays + 2;
            u.BanReason = TWideStr::FromUtf8("spam");
          }
          u.City = TWideStr::FromUtf8("Oslo");
          reply += AccountToAdminWire(u);
        }
        s.Send(kBexAdmin, kAdmUserOperReply, b.request_id, reply);
        return;
      }
      // Field 2 is the position to start after. Each entry goes out as its own bex under the same
      // request id, at most kUsersListPage of them. The more flag is 1 for any position below
      // `accounts`, so an entry that ends a page still says that more follow. With 130 accounts
      // and start 100, positions 101..130 are sent and the last one carries more=0.
      case kAdmGetUsersList: {
        uint32_t start = 0;
        f.Int(2, start);
        uint32_t sent = 0;
        for (uint32_t pos = start + 1; pos <= accounts && sent < kUsersListPage; ++pos, ++sent) {
          s.Send(kBexAdmin, kAdmUsersListItem, b.request_id, Entry(pos < accounts ? 1 : 0, pos, "user" + std::to_string(pos)));
        }
        // When no entry is left, a single item with more=0 and the start position still ends the
        // reply. With 0 accounts this is the whole answer, and the tool prints "(no accounts)".
        if (sent == 0) {
          s.Send(kBexAdmin, kAdmUsersListItem, b.request_id, MakeWtld(1, Word(0)) + MakeWtld(2, DWordToBytes(start)));
        }
        return;
      }
      case kAdmMsgBroadcast:
        s.Send(kBexAdmin, kAdmMsgBroadcastReply, b.request_id, MakeWtld(1, Word(0)));
        return;
      case kAdmExtensionsRequest: {
        uint16_t kind = 0;
        // The kind is echoed back in field 1. Any kind other than kExtKindPlugin is answered with
        // the transports list.
        f.Int(1, kind);
        s.Send(kBexAdmin, kAdmExtensionsReply, b.request_id,
               MakeWtld(1, Word(kind)) + MakeWtld(2, kind == kExtKindPlugin ? plugins : transports));
        return;
      }
      default:
        // ByeAndTimeOutExitThree expects the tool to report this as "reason 6" with exit 3.
        s.Bye(6);
    }
  }
};

// Every run targets the scripted server's port with a 5-second timeout, so a tool that waits
// forever fails the test instead of hanging it. The caller's arguments follow these, so a case
// such as "--port 0" comes after a valid port.
std::vector<std::string> Args(const TScriptedServer& s, std::vector<std::string> rest) {
  std::vector<std::string> args = {"--port", std::to_string(s.Port()), "--timeout", "5"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Keeps, in the order received, the admin bexes of one subtype from a server's record.
std::vector<TSeenBex> Admin(const std::vector<TSeenBex>& all, uint16_t subtype) {
  std::vector<TSeenBex> out;
  for (const TSeenBex& b : all) {
    if (b.Is(kBexAdmin, subtype)) out.push_back(b);
  }
  return out;
}

TEST(KorvelAdminTool, HelpAndVersion) {
  // No environment is passed, so help and version must work without a key.
  TTarvoRun r = TTarvoProcess::Run(kTool, {"--help"}, {});
  EXPECT_EQ(r.exit, 0) << r.All();
  for (const char* command : {"status", "params", "set", "user add", "user update", "user ban", "user unban",
                              "user show", "users", "broadcast", "drop-all", "banlist", "extensions"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("korvel-admin ") + command)) << command;
  }
  EXPECT_THAT(r.out, HasSubstr("KORVEL_ADMIN_KEY"));
  r = TTarvoProcess::Run(kTool, {"user", "add", "--help"}, {});
  EXPECT_EQ(r.exit, 0);
  EXPECT_THAT(r.out, HasSubstr("KORVEL_NEW_PASSWORD"));
  EXPECT_THAT(r.out, HasSubstr("--first-name"));
  r = TTarvoProcess::Run(kTool, {"--version"}, {});
  EXPECT_EQ(r.exit, 0);
  // The program's own version, equal to the one the fake's login reply makes status print.
  EXPECT_EQ(r.out, "korvel-admin 1.0.48.1\n");
}

TEST(KorvelAdminTool, BadCommandLinesExitTwoWithoutConnecting) {
  TScriptedServer server(TFakeAdmin{});
  // Each case must fail while the command line is read: bad syntax, a bad value, a parameter name
  // the tool does not accept for set (UsersOnline included), or a --set file that does not exist.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"stauts"},
      {"status", "--no-such-option"},
      {"--key", kKey, "status"},  // a key is never taken from the command line
      {"user"},
      {"user", "add"},
      {"users", "--online", "--banned"},
      {"set"},
      {"set", "NoSuchParameter=1"},
      {"set", "MaxClientsCount=many"},
      {"set", "UsersOnline=3"},
      {"user", "update", "alice"},  // nothing to change
      {"user", "update", "alice", "--country", "70000"},
      {"user", "add", "alice", "--email", "not-an-address"},
      {"broadcast", ""},
      {"broadcast", std::string(2049, 'x')},
      {"--port", "0", "status"},
      {"--timeout", "-1", "status"},
      {"banlist", "--set", "/no/such/file"},
  };
  for (const auto& args : cases) {
    const TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, args), kEnv);
    std::string line;
    // Each argument is cut to 40 characters for the failure message, which keeps the
    // 2049-character broadcast case readable.
    for (const std::string& a : args) line += a.substr(0, 40) + " ";
    EXPECT_EQ(r.exit, 2) << line << "\n" << r.All();
    EXPECT_THAT(r.err, HasSubstr("korvel-admin: ")) << line;
  }
  // Checked after all the cases, so none of them opened a connection.
  EXPECT_TRUE(server.Received().empty());
}

TEST(KorvelAdminTool, MissingKeyExitsTwo) {
  TScriptedServer server(TFakeAdmin{});
  // With no environment variable and no key file, the tool stops before connecting.
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"status"}), {});
  EXPECT_EQ(r.exit, 2) << r.All();
  EXPECT_THAT(r.err, HasSubstr("no admin key"));
  // With --server-dir, the key is looked for in that directory's adminkey.txt even though
  // KORVEL_ADMIN_KEY is set, and the missing path is named in the error.
  r = TTarvoProcess::Run(kTool, Args(server, {"--server-dir", "/nonexistent-dir", "status"}), kEnv);
  EXPECT_EQ(r.exit, 2) << r.All();
  EXPECT_THAT(r.err, HasSubstr("/nonexistent-dir/adminkey.txt"));
  EXPECT_TRUE(server.Received().empty());
}

TEST(KorvelAdminTool, KeyFileWrongKeyAndNoServer) {
  TScriptedServer server(TFakeAdmin{});
  char path[] = "/tmp/korvel-admin-key-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The trailing newline must not become part of the key, or the fake's exact comparison in the
  // login would refuse it.
  const std::string contents = kKey + "\n";
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"--key-file", path, "status"}), {});
  // The file is removed before the checks, so an assertion failure does not leave a key on disk.
  std::remove(path);
  EXPECT_EQ(r.exit, 0) << r.All();

  r = TTarvoProcess::Run(kTool, Args(server, {"status"}), {"KORVEL_ADMIN_KEY=wrong-key-value"});
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("refused the admin key"));
  // Neither stdout nor stderr may echo the key that was refused.
  EXPECT_THAT(r.All(), Not(HasSubstr("wrong-key-value")));

  // Nothing listens on a free port: exit 3, and the key is still not printed.
  r = TTarvoProcess::Run(kTool, {"--port", std::to_string(TestServer::FreePort()), "status"}, kEnv);
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr("cannot connect"));
  EXPECT_THAT(r.All(), Not(HasSubstr(kKey)));
}

TEST(KorvelAdminTool, StatusAndParams) {
  TScriptedServer server(TFakeAdmin{});
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"status"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // The version comes from the login reply; the two counts match UsersOnline (2) and
  // AccountsRegistered (3) of the params reply.
  EXPECT_EQ(r.out, "Server version: 1.0.48.1\nUsers online: 2\nAccounts registered: 3\n");

  r = TTarvoProcess::Run(kTool, Args(server, {"status", "--json"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"version":"1.0.48.1","users_online":2,"accounts_registered":3,"save_problem":""})"));

  r = TTarvoProcess::Run(kTool, Args(server, {"params"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // Text is printed as is. The ban list loses its CRLF in the plain output, and the contact list
  // is shown as its byte count.
  EXPECT_EQ(r.out,
            "BaseDir=/srv/korvel\nPortMain=7023\nUsersOnline=2\nAccountsRegistered=3\nBanList=192.0.2.1\n"
            "GeneralContactList=(0 bytes)\nRegistrationEnabled=1\n");

  r = TTarvoProcess::Run(kTool, Args(server, {"params", "--json"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  const auto p = nlohmann::json::parse(r.out);
  EXPECT_EQ(p["PortMain"], 7023);
  EXPECT_EQ(p["BaseDir"], "/srv/korvel");
  // The JSON form keeps the raw value, CRLF included.
  EXPECT_EQ(p["BanList"], "192.0.2.1\r\n");

  // Every command logs in first, without a hello.
  const auto seen = server.Received();
  ASSERT_FALSE(seen.empty());
  // The first bex is the login, so no hello is sent before it.
  EXPECT_TRUE(seen[0].Is(kBexAdmin, kAdmLogin));
}

TEST(KorvelAdminTool, SetPrintsEachResult) {
  TScriptedServer server(TFakeAdmin{});
  TTarvoRun r =
      TTarvoProcess::Run(kTool, Args(server, {"set", "MaxClientsCount=500", "RegistrationEnabled=off"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "MaxClientsCount: applied\nRegistrationEnabled: applied\n");
  auto sets = Admin(server.Received(), kAdmSetNewParams);
  ASSERT_EQ(sets.size(), 1u);
  // Both names go out in one request. "off" becomes the single byte 0 for type 30, and
  // MaxClientsCount goes as type 10.
  EXPECT_EQ(sets[0].data, MakeWtld(10, DWordToBytes(500)) + MakeWtld(30, ByteToBytes(0)));

  r = TTarvoProcess::Run(kTool, Args(server, {"set", "AuthTimeout=2", "PingPongSecs=60"}), kEnv);
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_EQ(r.out, "AuthTimeout: refused: must be at least 3\nPingPongSecs: applied\n");
  // One refusal makes the exit status 1. The stdout line carries the reason, and stderr carries
  // the summary count.
  EXPECT_THAT(r.err, HasSubstr("refused 1 of 2"));

  // A ban list from a file.
  char path[] = "/tmp/korvel-admin-bans-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "10.0.0.1\n", 9), 9);
  close(fd);
  // "@path" takes the value from a file. The sent value keeps the file's LF ending, as the checks
  // below show.
  r = TTarvoProcess::Run(kTool, Args(server, {"set", std::string("BanList=@") + path}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "BanList: applied\n");
  r = TTarvoProcess::Run(kTool, Args(server, {"banlist", "--set", path}), kEnv);
  std::remove(path);
  EXPECT_EQ(r.exit, 0) << r.All();
  sets = Admin(server.Received(), kAdmSetNewParams);
  // Two sets from the runs above plus the two ban list ones; `banlist --set` is sent as a
  // parameter set too.
  ASSERT_EQ(sets.size(), 4u);
  // Each set first reads the values in force, to explain a refusal.
  EXPECT_EQ(Admin(server.Received(), kAdmGetSrvParams).size(), 4u);
  EXPECT_EQ(sets[2].data, MakeWtld(29, "10.0.0.1\n"));
  EXPECT_EQ(sets[3].data, MakeWtld(29, "10.0.0.1\n"));
}

TEST(KorvelAdminTool, BanListEdits) {
  TScriptedServer server(TFakeAdmin{});
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"banlist"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // CRLF separators are printed as newlines.
  EXPECT_EQ(r.out, "192.0.2.1\n");
  r = TTarvoProcess::Run(kTool, Args(server, {"banlist", "--add", "198.51.100.*", "--add", "192.0.2.1"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // Since the fake's list never changes, removing its only entry sends an empty list.
  r = TTarvoProcess::Run(kTool, Args(server, {"banlist", "--remove", "192.0.2.1"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // Removing an entry that is not in the list fails with exit 2 before any set is sent, so only
  // two sets are recorded.
  r = TTarvoProcess::Run(kTool, Args(server, {"banlist", "--remove", "203.0.113.1"}), kEnv);
  EXPECT_EQ(r.exit, 2) << r.All();
  EXPECT_THAT(r.err, HasSubstr("not in the ban list"));
  const auto sets = Admin(server.Received(), kAdmSetNewParams);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].data, MakeWtld(29, "192.0.2.1\r\n198.51.100.*\r\n"));
  EXPECT_EQ(sets[1].data, MakeWtld(29, ""));
}

TEST(KorvelAdminTool, UserOperations) {
  TScriptedServer server(TFakeAdmin{});
  std::vector<std::string> env = kEnv;
  env.push_back("KORVEL_NEW_PASSWORD=s3cret");
  TTarvoRun r = TTarvoProcess::Run(
      kTool,
      Args(server, {"user", "add", "Alice", "--email", "alice@example.org", "--nick", "Al", "--country", "49",
                    "--birth-date", "1971-01-01", "--hide-in-search", "yes", "--homepage", ""}),
      env);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "account Alice added\n");
  auto opers = Admin(server.Received(), kAdmUserOper);
  ASSERT_EQ(opers.size(), 1u);
  // The fields in the order of the tool's options; the empty homepage too.
  EXPECT_EQ(opers[0].data, MakeWtld(1, Word(1)) + MakeWtld(2, "Alice") + MakeWtld(3, "s3cret") +
                               MakeWtld(4, "alice@example.org") + MakeWtld(6, "Al") + MakeWtld(9, Word(49)) +
                               MakeWtld(17, QWordToBytes(365 * 86400)) + MakeWtld(18, "") +
                               MakeWtld(27, ByteToBytes(1)));
  // The password travels in field 3 but is never printed.
  EXPECT_THAT(r.All(), Not(HasSubstr("s3cret")));

  // Without a password and without a terminal, add cannot go on.
  r = TTarvoProcess::Run(kTool, Args(server, {"user", "add", "bob"}), kEnv);
  // Standard input is not a terminal here, so the tool cannot prompt and must point to
  // KORVEL_NEW_PASSWORD.
  EXPECT_EQ(r.exit, 2) << r.All();
  EXPECT_THAT(r.err, HasSubstr("KORVEL_NEW_PASSWORD"));

  r = TTarvoProcess::Run(kTool, Args(server, {"user", "add", "exists"}), env);
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("korvel-admin: user add exists: account already exists"));

  r = TTarvoProcess::Run(kTool, Args(server, {"user", "delete", "ghost"}), kEnv);
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("account not found"));

  r = TTarvoProcess::Run(kTool, Args(server, {"user", "ban", "carol", "--reason", "flooding"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "account carol banned\n");
  r = TTarvoProcess::Run(kTool, Args(server, {"user", "update", "carol", "--password"}), env);
  EXPECT_EQ(r.exit, 0) << r.All();
  for (const char* op : {"unban", "kick", "clear-list", "delete"}) {
    r = TTarvoProcess::Run(kTool, Args(server, {"user", op, "carol"}), kEnv);
    EXPECT_EQ(r.exit, 0) << op << r.All();
  }
  opers = Admin(server.Received(), kAdmUserOper);
  // The recorded operations, in order: add Alice, add exists, delete ghost, ban, update, unban,
  // kick, clear-list, delete. "bob" stopped before connecting and sent nothing.
  ASSERT_EQ(opers.size(), 9u);
  EXPECT_EQ(opers[3].data, MakeWtld(1, Word(4)) + MakeWtld(2, "carol") + MakeWtld(5, "flooding"));
  // `update --password` takes the new password from KORVEL_NEW_PASSWORD, sent as field 3.
  EXPECT_EQ(opers[4].data, MakeWtld(1, Word(3)) + MakeWtld(2, "carol") + MakeWtld(3, "s3cret"));
  EXPECT_EQ(opers[5].data, MakeWtld(1, Word(5)) + MakeWtld(2, "carol"));
  EXPECT_EQ(opers[6].data, MakeWtld(1, Word(6)) + MakeWtld(2, "carol"));
  EXPECT_EQ(opers[7].data, MakeWtld(1, Word(8)) + MakeWtld(2, "carol"));
  EXPECT_EQ(opers[8].data, MakeWtld(1, Word(2)) + MakeWtld(2, "carol"));

  // "user2" is even, so the fake returns a banned record with its date and reason.
  r = TTarvoProcess::Run(kTool, Args(server, {"user", "show", "user2"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("Account: user2\nPassword hash: AAAAAAAAAAAAAAAAAAAAAA==\n"));
  EXPECT_THAT(r.out, HasSubstr("Banned: yes\nBan date: 1970-01-03 00:00:00 UTC\nBan reason: spam\n"));
  EXPECT_THAT(r.out, HasSubstr("City: Oslo\n"));
}

TEST(KorvelAdminTool, UsersListings) {
  TScriptedServer server(TFakeAdmin{.accounts = 130});
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"users"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // Column widths follow the longest value in each column.
  EXPECT_THAT(r.out, HasSubstr("ACCOUNT  NICK      NAME  LAST IP    LAST LOGIN\n"));
  EXPECT_THAT(r.out, HasSubstr("user1    Nuser1    F L   192.0.2.9  never\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("user101")));
  // The first page ends at user100, and stderr says how to get the next page.
  EXPECT_THAT(r.err, HasSubstr("--start 100"));

  r = TTarvoProcess::Run(kTool, Args(server, {"users", "--all-pages", "--json"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["list"], "registered");
  // All 130 accounts come back in one listing, and "more" is false because the last entry carried
  // more=0.
  ASSERT_EQ(j["users"].size(), 130u);
  EXPECT_EQ(j["users"][129]["account"], "user130");
  EXPECT_EQ(j["users"][0]["last_login"], nullptr);
  EXPECT_EQ(j["more"], false);

  r = TTarvoProcess::Run(kTool, Args(server, {"users", "--start", "100", "--json"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["users"].size(), 30u);
  EXPECT_EQ(j["users"][0]["account"], "user101");

  r = TTarvoProcess::Run(kTool, Args(server, {"users", "--online"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("CLIENT"));
  // Five list requests: the default listing made one, --all-pages two (starts 0 and 100), --start
  // 100 one, and --online one.
  auto lists = Admin(server.Received(), kAdmGetUsersList);
  ASSERT_EQ(lists.size(), 5u);
  // --online asks for list 1 from position 0. The fake ignores field 1, so it answers with
  // accounts as well.
  EXPECT_EQ(lists.back().data, MakeWtld(1, Word(1)) + MakeWtld(2, DWordToBytes(0)));

  // Banned ones: the record of each listed account is asked for.
  TScriptedServer small(TFakeAdmin{.accounts = 5});
  r = TTarvoProcess::Run(kTool, Args(small, {"users", "--banned"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("BANNED SINCE"));
  EXPECT_THAT(r.out, HasSubstr("user2 "));
  EXPECT_THAT(r.out, HasSubstr("user4 "));
  EXPECT_THAT(r.out, Not(HasSubstr("user3")));
  EXPECT_THAT(r.out, HasSubstr("1970-01-03 00:00:00 UTC  spam"));
  // One record request per listed account, five in all, to find the even, banned ones.
  EXPECT_EQ(Admin(small.Received(), kAdmUserOper).size(), 5u);
  r = TTarvoProcess::Run(kTool, Args(small, {"users", "--banned", "--json"}), kEnv);
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["list"], "banned");
  ASSERT_EQ(j["users"].size(), 2u);
  EXPECT_EQ(j["users"][1]["ban_reason"], "spam");

  TScriptedServer none(TFakeAdmin{.accounts = 0});
  r = TTarvoProcess::Run(kTool, Args(none, {"users"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // Zero accounts reach the fake's empty-reply branch.
  EXPECT_EQ(r.out, "(no accounts)\n");
}

TEST(KorvelAdminTool, BroadcastDropAllAndExtensions) {
  TScriptedServer server(TFakeAdmin{});
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"broadcast", "--online-only", "--centered", "Hello all"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  r = TTarvoProcess::Run(kTool, Args(server, {"broadcast", "-"}), kEnv, "From stdin\n");
  EXPECT_EQ(r.exit, 0) << r.All();
  r = TTarvoProcess::Run(kTool, Args(server, {"drop-all"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "dropped every client connection\n");
  const auto casts = Admin(server.Received(), kAdmMsgBroadcast);
  ASSERT_EQ(casts.size(), 3u);
  // --online-only sends mode 2 and --centered the byte 1. The stdin message loses its trailing
  // newline and goes as mode 1, while drop-all is a broadcast in mode 3 with empty text.
  EXPECT_EQ(casts[0].data, MakeWtld(1, Word(2)) + MakeWtld(2, "Hello all") + MakeWtld(3, ByteToBytes(1)));
  EXPECT_EQ(casts[1].data, MakeWtld(1, Word(1)) + MakeWtld(2, "From stdin") + MakeWtld(3, ByteToBytes(0)));
  EXPECT_EQ(casts[2].data, MakeWtld(1, Word(3)) + MakeWtld(2, "") + MakeWtld(3, ByteToBytes(0)));

  r = TTarvoProcess::Run(kTool, Args(server, {"extensions"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // The default lists are empty, so each kind prints a "none connected" line.
  EXPECT_EQ(r.out, "no transports connected\n");
  r = TTarvoProcess::Run(kTool, Args(server, {"extensions", "--plugins"}), kEnv);
  EXPECT_EQ(r.out, "no plugins connected\n");
}

TEST(KorvelAdminTool, ByeAndTimeOutExitThree) {
  TScriptedServer bye([](TScriptedServer& s, const TSeenBex& b) {
    if (b.Is(kBexAdmin, kAdmLogin)) {
      s.Send(kBexAdmin, kAdmLoginReply, b.request_id,
             MakeWtld(1, Word(0)) + MakeWtld(2, Word(1) + Word(0) + Word(48) + Word(1)));
    } else {
      // Every bex after a successful login is answered with Bye(6).
      s.Bye(6);
    }
  });
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(bye, {"extensions"}), kEnv);
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr("reason 6"));

  TScriptedServer silent([](TScriptedServer&, const TSeenBex&) {});
  // Args is not used here so the timeout can be 0.5 s. The fake never answers, so the login times
  // out with exit 3.
  r = TTarvoProcess::Run(kTool, {"--port", std::to_string(silent.Port()), "--timeout", "0.5", "status"}, kEnv);
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr("no answer to the login"));
}

// A refused parameter is told with the rule that refused it, replayed over
// the values in force before the request.
TEST(KorvelAdminTool, RefusedParametersSayWhy) {
  // These types are refused whatever their value. The tool explains each refusal by replaying its
  // own rules over the parameters it fetched before the set. A type with no such rule, like
  // MaxClientsCount, gets the general "refused by the server".
  TScriptedServer server(TFakeAdmin{.refuse = {6, 63, 10, 71, 72, 73, 75}});
  // A server directory without a certificate: the TLS refusal can name it.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvel-admin-why-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The key comes from this file, since the runs below pass no environment.
  std::ofstream(dir / "adminkey.txt") << kKey;
  const struct {
    std::string assignment;
    std::string line;
  } cases[] = {
      {"PortMain=70000", "PortMain: refused: must be 1 to 65535"},
      {"PortAdmin=7023", "PortAdmin: refused: port 7023 is already PortMain's"},
      {"AuthTimeout=0", "AuthTimeout: refused: must be at least 3"},
      {"StartMainSSL=1", "StartMainSSL: refused: no certificate: " + dir.string() +
                             "/TarvoSsl/Certif/certif.ini names no certificate and key"},
      {"StartMain=1", "StartMain: refused: the server could not open port 7023 (in use by another program?)"},
      {"MaxClientsCount=5", "MaxClientsCount: refused: refused by the server"},
      {"MaxGroupsCount=5", "MaxGroupsCount: applied"},
      // The browser port's settings, by their names like any other.
      {"PortWeb=7023", "PortWeb: refused: port 7023 is already PortMain's"},
      {"PortWebSSL=8443", "PortWebSSL: refused: no certificate: " + dir.string() +
                              "/TarvoSsl/Certif/certif.ini names no certificate and key"},
      {"WebOrigins=https://chat.example.org/app",
       "WebOrigins: refused: \"https://chat.example.org/app\" has a path: an origin ends after the port"},
      {"TrustedProxies=10.0.0.0/8,proxy.local",
       "TrustedProxies: refused: \"proxy.local\" is not an IP address or a network such as 10.0.0.0/8"},
      {"WebPingSecs=30", "WebPingSecs: applied"},
  };
  for (const auto& c : cases) {
    const TTarvoRun r =
        TTarvoProcess::Run(kTool, Args(server, {"--server-dir", dir.string(), "set", c.assignment}), {});
    // The expected exit status follows from the expected line: 0 when it ends in "applied",
    // otherwise 1.
    EXPECT_EQ(r.exit, c.line.ends_with("applied") ? 0 : 1) << c.assignment << "\n" << r.All();
    EXPECT_EQ(r.out, c.line + "\n") << c.assignment;
  }
  std::filesystem::remove_all(dir);

  // Without the server's directory the tool cannot look for the certificate.
  const TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"set", "PortMainSSL=7033"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // Only type 64 is refused. Without --server-dir the tool cannot read a certificate file, so it
  // explains the refusal with the listener's port and a general hint.
  TScriptedServer tls(TFakeAdmin{.refuse = {64}});
  const TTarvoRun t = TTarvoProcess::Run(kTool, Args(tls, {"set", "PortMainSSL=7033"}), kEnv);
  EXPECT_EQ(t.exit, 1) << t.All();
  EXPECT_THAT(t.out, HasSubstr("PortMainSSL: refused: the server could not start the TLS listener on port 7033 "
                               "(no usable certificate"));
}

// Ban list entries are checked before anything is sent: a network becomes
// its range (said on stdout), an entry the list would skip or misread stops
// the whole command before it connects.
TEST(KorvelAdminTool, BanListEntriesAreCheckedBeforeSending) {
  TScriptedServer server(TFakeAdmin{});
  const struct {
    std::vector<std::string> adds;
    int exit;
    const char* out;      // substring of stdout
    const char* err;      // substring of stderr
    const char* sent;     // the list sent; nullptr: nothing sent
  } cases[] = {
      {{"10.0.0.0/8"}, 0, "banlist: 10.0.0.0/8 is entered as 10.0.0.0-10.255.255.255\n", "",
       "192.0.2.1\r\n10.0.0.0-10.255.255.255\r\n"},
      {{"2001:db8::/32", "198.51.100.*"}, 0, "BanList: applied", "", "192.0.2.1\r\n2001:db8::/32\r\n198.51.100.*\r\n"},
      {{"999.1.1.1"}, 2, "", "banlist: 999.1.1.1: not an address", nullptr},
      {{"203.0.113.7", "10.0.0.1x"}, 2, "", "banlist: 10.0.0.1x: not an address", nullptr},
      {{"10.0.0.9 - 10.0.0.1"}, 2, "", "first address is not below its last", nullptr},
      {{"2001:db8::zz"}, 2, "", "not an IPv6 address", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"banlist"};
    for (const std::string& a : c.adds) {
      args.push_back("--add");
      args.push_back(a);
    }
    // Only bexes received after this point belong to the current run; earlier runs share the same
    // server.
    const size_t before = server.Received().size();
    const TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, args), kEnv);
    const std::string label = c.adds.back();
    EXPECT_EQ(r.exit, c.exit) << label << "\n" << r.All();
    EXPECT_THAT(r.out, HasSubstr(c.out)) << label;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << label;
    const auto seen = server.Received();
    const std::vector<TSeenBex> now(seen.begin() + static_cast<long>(before), seen.end());
    const auto sets = Admin(now, kAdmSetNewParams);
    if (c.sent == nullptr) {
      // A refused entry stops the command before it connects, which is why the list of bexes must
      // be empty and not just free of sets.
      EXPECT_TRUE(now.empty()) << label << ": connected although an entry was refused";
      EXPECT_THAT(r.err, HasSubstr("nothing was sent")) << label;
    } else {
      ASSERT_EQ(sets.size(), 1u) << label;
      EXPECT_EQ(sets[0].data, MakeWtld(29, c.sent)) << label;
    }
  }
}

TEST(KorvelAdminTool, BanWithKickBansThenKicks) {
  TScriptedServer server(TFakeAdmin{});
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"user", "ban", "carol", "--reason", "spam", "--kick"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "account carol banned and disconnected (if it was logged in)\n");
  const auto opers = Admin(server.Received(), kAdmUserOper);
  ASSERT_EQ(opers.size(), 2u);
  // The ban (operation 4) comes before the kick (operation 6).
  EXPECT_EQ(opers[0].data, MakeWtld(1, Word(4)) + MakeWtld(2, "carol") + MakeWtld(5, "spam"));
  EXPECT_EQ(opers[1].data, MakeWtld(1, Word(6)) + MakeWtld(2, "carol"));

  // A failed ban is not followed by a kick.
  r = TTarvoProcess::Run(kTool, Args(server, {"user", "ban", "ghost", "--kick"}), kEnv);
  EXPECT_EQ(r.exit, 1) << r.All();
  // "ghost" gets result 2, so only the failed ban is added and no kick follows.
  EXPECT_EQ(Admin(server.Received(), kAdmUserOper).size(), 3u);

  r = TTarvoProcess::Run(kTool, {"user", "ban", "--help"}, {});
  EXPECT_THAT(r.out, HasSubstr("A ban alone leaves a logged-in user connected"));
}

TEST(KorvelAdminTool, ExtensionsAreListedDecoded) {
  const std::string plugin_id(16, '\x11');
  // The id is printed as 32 hex digits, with uppercase letters.
  const std::string transport_id = std::string(15, '\0') + "\xAB";
  const std::string plugin_fields = MakeStld(1, "Archive") + MakeStld(2, "keeps messages");
  const std::string transport_fields = MakeStld(1, "Bridge") + MakeStld(5, DWordToBytes(2)) +
                                       MakeStld(6, ByteToBytes(0)) + MakeStld(7, ByteToBytes(1)) +
                                       MakeStld(8, "anna\r\nbob\r\n") + MakeStld(160, ByteToBytes(4)) +
                                       MakeStld(161, "proxy.local") + MakeStld(162, DWordToBytes(1080));
  // An older server lists a plugin by its identifier only.
  const std::string bare_id(16, '\x22');
  TScriptedServer server(TFakeAdmin{
      .transports = DWordToBytes(1) + transport_id + DWordToBytes(static_cast<uint32_t>(transport_fields.size())) +
                    transport_fields,
      .plugins = DWordToBytes(2) + plugin_id + DWordToBytes(static_cast<uint32_t>(plugin_fields.size())) +
                 plugin_fields + bare_id + DWordToBytes(0)});
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"extensions", "--plugins"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  // The id, state and note lines are decoded from the plugin's fields; the name comes first.
  EXPECT_EQ(r.out,
            "Archive\n  id: 11111111111111111111111111111111\n  state: connected\n  note: keeps messages\n"
            "(no name given)\n  id: 22222222222222222222222222222222\n  state: connected\n");
  r = TTarvoProcess::Run(kTool, Args(server, {"extensions"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out,
            "Bridge\n  id: 000000000000000000000000000000AB\n  state: disabled\n  allow list: on, 2 accounts\n"
            "  instances: 2\n  proxy: SOCKS 5 proxy.local:1080\n");

  // The count says three entries, but only one id follows and no length, so the list is reported
  // as malformed with exit 3.
  TScriptedServer broken(TFakeAdmin{.plugins = DWordToBytes(3) + plugin_id});
  r = TTarvoProcess::Run(kTool, Args(broken, {"extensions", "--plugins"}), kEnv);
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr("malformed"));
}

// Pointed at a port of the server that is not its admin port.
TEST(KorvelAdminTool, AnotherPortIsNamed) {
  // A client port ends a packet that comes before the hello with reason 7.
  TScriptedServer client_port([](TScriptedServer& s, const TSeenBex&) { s.Bye(7); });
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(client_port, {"status"}), kEnv);
  EXPECT_EQ(r.exit, 3) << r.All();
  // The tool names host and port, and does not pass on the server's own error text.
  EXPECT_THAT(r.err, HasSubstr("127.0.0.1:" + std::to_string(client_port.Port()) + " is not an admin port"));
  EXPECT_THAT(r.err, Not(HasSubstr("Incorrect bex step")));

  // A port that closes without a word.
  TScriptedServer silent_close([](TScriptedServer& s, const TSeenBex&) { s.Drop(); });
  r = TTarvoProcess::Run(kTool, Args(silent_close, {"status"}), kEnv);
  EXPECT_EQ(r.exit, 3) << r.All();
  // A connection closed without a reply gets a hint naming the port that was tried.
  EXPECT_THAT(r.err, HasSubstr("(is 127.0.0.1:" + std::to_string(silent_close.Port()) + " the server's admin port?)"));
}

}  // namespace
}  // namespace korvel
