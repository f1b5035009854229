// The text client `tarvo` end to end against the real server for user
// details, search, password changes and avatars: one-shot commands and the
// shell, with the exit statuses a script sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/u_tarvo_utils.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTool = KORVEL_TARVO_TOOL;
constexpr const char* kAdminKey = "admin-key-for-tarvo-tests";

// Counts non-overlapping matches by resuming the search just past the end of each hit, so Count("t
// \"Twin\"\nu \"Twin\"\n", "\"Twin\"\n") is 2; the search tests use it to count listed accounts.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads the whole file as bytes. If the file cannot be opened nothing is streamed and the result
// is empty, so an avatar that was never written compares unequal to the picture.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps bytes such as the "\r\n" in the PNG signature unchanged. The temporary stream
// is closed at the end of the statement, so the file is complete before the next line reads it.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A picture the server takes: the PNG signature and enough bytes after it.
std::string Png(char fill) { return std::string("\x89PNG\r\n\x1A\n", 8) + std::string(120, fill); }

// Each test sets server options first and then calls Start with its accounts; SetUp deliberately
// leaves the server stopped so settings like AllowChangePassword can still be applied.
class TarvoCliDetails : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("CurAdminKey", kAdminKey);
  }
  // Writes the accounts (password "pw-of-NAME", nick as given) into the
  // user base, then starts the server.
  void Start(const std::vector<std::pair<std::string, std::string>>& accounts) {
    {
      // The inner block ends the TPreparedBase's lifetime before server_.Start runs, so all
      // accounts are written to the user base first.
      TPreparedBase base(server_);
      ASSERT_TRUE(base.Bound());
      for (const auto& [name, nick] : accounts) {
        TTarvoUser user;
        user.AccountName = TWideStr::FromUtf8(name);
        // The stored hash is Base64 of PasswordHash(name, "pw-of-" + name), which is exactly the
        // password Env hands to tarvo for that account.
        user.PasswordHash = TWideStr::FromUtf8(Base64Encode(PasswordHash(name, "pw-of-" + name)));
        user.Nick = TWideStr::FromUtf8(nick);
        user.RegDate = NowUtc();
        // AddAccount returning 0 counts as success; the account name is printed on failure.
        ASSERT_EQ(base.Base().AddAccount(user), 0) << name;
      }
    }
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  std::vector<std::string> Args(const std::string& account, std::vector<std::string> rest) const {
    std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(server_.Port()), "--account", account};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  static std::vector<std::string> Env(const std::string& account) { return {"TARVO_PASSWORD=pw-of-" + account}; }

  // input becomes the child's standard input, which the shell tests use for their script.
  TTarvoRun Tarvo(const std::string& account, std::vector<std::string> rest, std::vector<std::string> env = {},
                  std::string_view input = {}) const {
    // An empty env selects the account's default password. A non-empty env replaces it entirely,
    // so callers adding TARVO_NEW_PASSWORD must also pass TARVO_PASSWORD themselves.
    if (env.empty()) env = Env(account);
    return TTarvoProcess::Run(kTool, Args(account, std::move(rest)), env, input);
  }

  TestServer server_;
};

TEST_F(TarvoCliDetails, SetDetailsThenDetailsShowsTheChange) {
  Start({{"alice", "Al"}, {"bob", "Bobby"}});
  TTarvoRun r = Tarvo("alice", {"set-details", "--nick", "Ally", "--first-name", "Alice", "--last-name", "Liddell",
                                "--city", "Oxford", "--country", "44", "--birth-date", "1990-05-17", "--homepage",
                                "https://example.org/alice", "--about", "Curious", "--company", "Wonderland Ltd"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "details stored\n");
  r = Tarvo("alice", {"details", "alice"});
  ASSERT_EQ(r.exit, 0) << r.All();
  for (const char* line :
       {"Account: alice\n", "Nick: Ally\n", "First name: Alice\n", "Last name: Liddell\n", "City: Oxford\n",
        "Country: 44\n", "Birth date: 1990-05-17\n", "Homepage: https://example.org/alice\n", "About: Curious\n",
        "Company: Wonderland Ltd\n"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  // Gender was never set, so no line for it may appear.
  EXPECT_THAT(r.out, Not(HasSubstr("Gender"))) << "empty details are left out";

  // Only what is given changes; "" empties a detail.
  r = Tarvo("alice", {"set-details", "--city", "Cambridge", "--about", ""});
  ASSERT_EQ(r.exit, 0) << r.All();
  // The upper-case name still finds alice, so the details lookup ignores letter case.
  r = Tarvo("alice", {"details", "ALICE"});
  EXPECT_THAT(r.out, HasSubstr("Nick: Ally\n"));
  EXPECT_THAT(r.out, HasSubstr("City: Cambridge\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("About:")));

  // bob has not authorised alice: his nick and names only.
  r = Tarvo("alice", {"details", "bob"});
  EXPECT_EQ(r.exit, 0) << r.All();
  // An exact match proves nothing beyond account and nick is shown to a user who has not been
  // authorised.
  EXPECT_EQ(r.out, "Account: bob\nNick: Bobby\n");

  // Exit 1 marks a request the server answered with a refusal; exit 2 marks arguments tarvo
  // rejects, such as 70000 above the 0 to 65535 range, the nonexistent date 30 February, or a
  // 600-character nick.
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* message;
  } cases[] = {
      {{"details", "nobody"}, 1, "no details of nobody: no such account"},
      {{"set-details"}, 2, "give at least one detail"},
      {{"set-details", "--country", "70000"}, 2, "--country needs a number from 0 to 65535"},
      {{"set-details", "--birth-date", "1990-02-30"}, 2, "--birth-date needs a date YYYY-MM-DD"},
      {{"set-details", "--nick", std::string(600, 'n')}, 2, "a detail is too long"},
      {{"details", "bob", "--nick", "x"}, 2, "details: option --nick does not apply"},
  };
  for (const auto& c : cases) {
    r = Tarvo("alice", c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << ": " << r.All();
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[0];
  }
}

TEST_F(TarvoCliDetails, SearchFindsAccountsAndPagesOnWithAll) {
  std::vector<std::pair<std::string, std::string>> accounts = {{"alice", "Al"}};
  // The 35 accounts share the nick "Twin", enough to overflow one page of results.
  for (int i = 0; i < 35; ++i) accounts.push_back({"twin" + std::to_string(i), "Twin"});
  Start(accounts);

  // A search by account name matches only twin7, not twin70 or similar.
  TTarvoRun r = Tarvo("alice", {"search", "twin7"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "twin7 \"Twin\"\n1 account found\n");

  // Without --all only the first 30 of the 35 matches are printed.
  r = Tarvo("alice", {"search", "--nick", "twin"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(Count(r.out, "\"Twin\"\n"), 30u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("30 of 35 accounts shown; --all shows the rest"));

  // Upper-case "TWIN" still matches, and --all lists every hit.
  r = Tarvo("alice", {"search", "--nick", "TWIN", "--all"});
  ASSERT_EQ(r.exit, 0) << r.All();
  // Each twin must appear exactly once, so pages neither skip nor repeat accounts.
  for (int i = 0; i < 35; ++i) {
    EXPECT_EQ(Count(r.out, "twin" + std::to_string(i) + " \"Twin\"\n"), 1u) << i;
  }
  EXPECT_THAT(r.out, HasSubstr("\n35 accounts found\n"));

  // In the shell, repeating the search pages on.
  r = Tarvo("alice", {"shell"}, {}, "search --nick twin\nsearch --nick twin\nquit\n");
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(Count(r.out, "\"Twin\"\n"), 35u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("twin29 \"Twin\"\n30 of 35 accounts shown"));
  EXPECT_THAT(r.out, HasSubstr("twin34 \"Twin\"\nhits 31 to 35 of 35 shown\n"));

  // For the "nobody" case the empty message matches any stderr, so only the exit status is checked
  // here; its stdout is checked below.
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* message;
  } cases[] = {
      {{"search", "--nick", "nobody"}, 0, ""},
      {{"search"}, 2, "give an account, --email or criteria"},
      {{"search", "bob", "--nick", "x"}, 2, "cannot be mixed"},
      {{"search", "--min-age", "30"}, 2, "--min-age and --max-age go together"},
      {{"search", "--email", "not-an-address"}, 2, "invalid --email"},
  };
  for (const auto& c : cases) {
    r = Tarvo("alice", c.args);
    EXPECT_EQ(r.exit, c.exit) << r.All();
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  r = Tarvo("alice", {"search", "--nick", "nobody"});
  EXPECT_EQ(r.out, "nothing found\n");
}

TEST_F(TarvoCliDetails, PasswordChangeThenLoginWithTheNewOne) {
  Start({{"alice", "Al"}});
  TTarvoRun r = Tarvo("alice", {"password"}, {"TARVO_PASSWORD=pw-of-alice", "TARVO_NEW_PASSWORD=brand new"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "password changed\n");
  // The new password must not be echoed on stdout or stderr.
  EXPECT_THAT(r.All(), Not(HasSubstr("brand new")));

  // After the change the old default password fails with exit 1.
  r = Tarvo("alice", {"details", "alice"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("wrong password"));
  r = Tarvo("alice", {"details", "alice"}, {"TARVO_PASSWORD=brand new"});
  EXPECT_EQ(r.exit, 0) << r.All();

  // Without a terminal the new password must come from the environment.
  r = Tarvo("alice", {"password"}, {"TARVO_PASSWORD=brand new"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("set TARVO_NEW_PASSWORD"));
  // A password given as an argument is rejected as a usage error.
  r = Tarvo("alice", {"password", "secret"}, {"TARVO_PASSWORD=brand new"});
  EXPECT_EQ(r.exit, 2) << "never on the command line";
}

TEST_F(TarvoCliDetails, PasswordChangeTheServerDoesNotAllow) {
  // Set before Start so the server is already running with password changes disabled.
  server_.Set("AllowChangePassword", 0);
  Start({{"alice", "Al"}});
  const TTarvoRun r = Tarvo("alice", {"password"}, {"TARVO_PASSWORD=pw-of-alice", "TARVO_NEW_PASSWORD=other"});
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.err, HasSubstr("password not changed: the server does not allow this change"));
}

TEST_F(TarvoCliDetails, AvatarSetThenGetGivesTheSameBytes) {
  Start({{"alice", "Al"}, {"bob", "Bobby"}});
  const std::string picture = Png('a');
  const std::string in = server_.Path("alice.png");
  WriteAll(in, picture);
  // The upper-case hex MD5 of the picture identifies the avatar; avatar-set prints it.
  const std::string hex = BytesToHex(Md5(picture));

  TTarvoRun r = Tarvo("alice", {"avatar-set", in});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "avatar set: " + hex + "\n");

  // By hash (in either case), by anybody; and by the own account.
  const std::pair<std::string, std::string> gets[] = {{"bob", hex}, {"bob", LowerCase(hex)}, {"alice", "alice"}};
  for (const auto& [who, target] : gets) {
    // Naming each output after its target keeps the three downloads from overwriting one another.
    const std::string out = server_.Path("got-" + target + ".png");
    r = Tarvo(who, {"avatar-get", target, "--out", out});
    EXPECT_EQ(r.exit, 0) << target << ": " << r.All();
    EXPECT_EQ(ReadAll(out), picture) << target;
  }

  // A contact's avatar: its hash comes with its presence.
  ASSERT_EQ(Tarvo("bob", {"add-contact", "alice"}).exit, 0);
  // alice authorises bob, so her presence, carrying the avatar hash, reaches him.
  ASSERT_EQ(Tarvo("alice", {"grant", "bob"}).exit, 0);
  TTarvoProcess alice;
  ASSERT_TRUE(alice.Start(kTool, Args("alice", {"listen", "--seconds", "30"}), Env("alice")));
  // bob's avatar-get must wait until alice is online; otherwise no presence with the hash exists
  // for it.
  ASSERT_TRUE(alice.WaitForOutput("listening as alice")) << alice.Output();
  const std::string from_contact = server_.Path("contact.png");
  r = Tarvo("bob", {"avatar-get", "alice", "--out", from_contact});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("alice is Online [avatar " + hex + "]"));
  EXPECT_EQ(ReadAll(from_contact), picture);
  alice.Signal(SIGTERM);
  // SIGTERM is expected to end the listener with exit 0.
  EXPECT_EQ(alice.Wait().exit, 0);

  // After removal, asking for the own avatar or for alice by name fails, and even the old hash
  // finds nothing on the server.
  r = Tarvo("alice", {"avatar-remove"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "avatar removed\n");

  const std::string jpeg = server_.Path("photo.jpg");
  // The bytes begin like a JPEG, not a PNG, so avatar-set fails with exit 1 rather than a usage
  // error.
  WriteAll(jpeg, std::string("\xFF\xD8\xFF\xE0", 4) + std::string(120, 'j'));
  const struct {
    std::string account;
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {"alice", {"avatar-get", "alice", "--out", server_.Path("none.png")}, 1, "you have no avatar"},
      {"bob", {"avatar-get", "alice", "--out", server_.Path("none.png")}, 1, "no avatar known for alice"},
      {"bob", {"avatar-get", hex, "--out", server_.Path("none.png")}, 1, "the server has no avatar " + hex},
      {"alice", {"avatar-get", hex}, 2, "avatar-get: give --out FILE"},
      {"alice", {"avatar-set", jpeg}, 1, "avatar not set: the picture is not a PNG file"},
      {"alice", {"avatar-set", server_.Path("missing.png")}, 2, "cannot open"},
  };
  // A missing input file or a missing --out option gives exit 2; the remaining cases give exit 1.
  for (const auto& c : cases) {
    r = Tarvo(c.account, c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << ": " << r.All();
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[0];
  }
}

// Every details command runs in one shell session, and avatar-get for the own account name returns
// the picture just set.
TEST_F(TarvoCliDetails, ShellRunsTheDetailsCommands) {
  Start({{"alice", "Al"}, {"bob", "Bobby"}});
  const std::string picture = Png('s');
  WriteAll(server_.Path("s.png"), picture);
  const std::string script = "set-details --nick Shelly\n"
                             "details alice\n"
                             "search bob\n"
                             "avatar-set " + server_.Path("s.png") + "\n"
                             "avatar-get alice --out " + server_.Path("s-out.png") + "\n"
                             "quit\n";
  const TTarvoRun r = Tarvo("alice", {"shell"}, {}, script);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("details stored\n"));
  EXPECT_THAT(r.out, HasSubstr("Nick: Shelly\n"));
  // The search output in the shell has the same shape as the one-shot command's.
  EXPECT_THAT(r.out, HasSubstr("bob \"Bobby\"\n1 account found\n"));
  EXPECT_EQ(ReadAll(server_.Path("s-out.png")), picture);
}

}  // namespace
}  // namespace korvel
