// The text client `tarvo` end to end against the real server: registration
// and login, the contact list with authorisation, presence, and two accounts
// exchanging messages through it (live, acknowledged, and stored while the
// recipient is away).
//
// A command exits with 4 when the server closes the connection with BYE
// reason 5 or 6, i.e. when the server does not serve that family yet; the
// tests that need it skip then, saying so, and run as soon as it is served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/tarvo_process.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTool = KORVEL_TARVO_TOOL;
constexpr int kNotServed = 4;
constexpr const char* kAdminKey = "admin-key-for-tarvo-tests";

#define SKIP_UNLESS_SERVED(run)                                                                  \
  do {                                                                                           \
    if ((run).exit == kNotServed) GTEST_SKIP() << "not served by the server yet: " << (run).err; \
  } while (0)

class TarvoCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("CurAdminKey", kAdminKey);
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  std::vector<std::string> Args(const std::string& account, std::vector<std::string> rest) const {
    std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(server_.Port()), "--account", account};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  static std::vector<std::string> Env(const std::string& account) {
    return {"TARVO_PASSWORD=pw-of-" + account, std::string("TARVO_ADMIN_KEY=") + kAdminKey};
  }

  TTarvoRun Tarvo(const std::string& account, std::vector<std::string> rest) const {
    return TTarvoProcess::Run(kTool, Args(account, std::move(rest)), Env(account));
  }

  void Register(const std::string& account) {
    const TTarvoRun r = Tarvo(account, {"register", "--email", account + "@example.org"});
    ASSERT_EQ(r.exit, 0) << r.All();
  }

  TestServer server_;
};

TEST_F(TarvoCli, RegistersAndLogsIn) {
  // Without the admin key: an ordinary newcomer's registration.
  TTarvoRun r = TTarvoProcess::Run(kTool, Args("alice", {"register", "--email", "alice@example.org"}),
                                   {"TARVO_PASSWORD=pw-of-alice"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "registered account alice\n");

  const struct {
    std::string account;
    std::vector<std::string> args;
    int exit;
    const char* message;
  } cases[] = {
      {"bob", {"register"}, 1, "a valid secure e-mail is required"},
      {"ALICE", {"register", "--email", "a@example.org"}, 1, "account already exists"},
      {"9lives", {"register", "--email", "a@example.org"}, 1, "not starting with one of \"0123456789\""},
      {"zed", {"list"}, 1, "login as zed failed: account not found"},
  };
  for (const auto& c : cases) {
    r = Tarvo(c.account, c.args);
    EXPECT_EQ(r.exit, c.exit) << c.account << ": " << r.All();
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.account;
  }
  r = TTarvoProcess::Run(kTool, Args("alice", {"list"}), {"TARVO_PASSWORD=wrong"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("login as alice failed: wrong password"));

  // A login in any letter case; what comes after it depends on the families served.
  r = TTarvoProcess::Run(kTool, Args("Alice", {"list"}), Env("alice"));
  EXPECT_TRUE(server_.WaitForLog("L LOGGED_IN Alice")) << server_.Log();
  SKIP_UNLESS_SERVED(r);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "(the contact list is empty)\n");
}

// Each refusal in its own words, in the order the server checks: the name
// rules, then the address limit (two an hour), then whether the name exists.
TEST_F(TarvoCli, RegistrationRefusalsInWords) {
  const struct {
    std::string account;
    std::string admin_key;  // "" registers as an ordinary newcomer
    int exit;
    const char* words;
  } cases[] = {
      {"alice", "", 0, "registered account alice"},
      {"alice", "", 1, "registration refused: account already exists: the name is taken"},
      {"9lives", "", 1, "registration refused: account name not acceptable"},
      {"bob", "", 0, "registered account bob"},
      {"carol", "", 1,
       "registration refused: too many registrations from this address: each address may register two accounts "
       "an hour"},
      // The limit comes first: an existing name is not looked at.
      {"alice", "", 1, "too many registrations from this address"},
      {"dave", "not-the-key", 1, "registration refused: wrong admin key"},
      {"dave", kAdminKey, 0, "registered account dave"},
      {"dave", kAdminKey, 1, "account already exists"},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    std::vector<std::string> env = {"TARVO_PASSWORD=pw-of-" + c.account};
    if (!c.admin_key.empty()) env.push_back("TARVO_ADMIN_KEY=" + c.admin_key);
    const TTarvoRun r =
        TTarvoProcess::Run(kTool, Args(c.account, {"register", "--email", c.account + "@example.org"}), env);
    EXPECT_EQ(r.exit, c.exit) << c.account << ": " << r.All();
    EXPECT_THAT(r.All(), HasSubstr(c.words)) << c.account;
    if (r.exit != 0) seen.push_back(r.err);
  }
  // No two different refusals read alike: exists, bad name, too many, wrong key.
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i : {0, 1, 2, 4}) {
    for (size_t j : {0, 1, 2, 4}) {
      if (i < j) {
        EXPECT_NE(seen[i], seen[j]) << i << " " << j;
      }
    }
  }
  EXPECT_EQ(seen[2], seen[3]);  // the same code, the same words
}

TEST_F(TarvoCli, ContactListAuthorisationAndPresence) {
  Register("alice");
  Register("bob");
  TTarvoRun r = Tarvo("alice", {"add-group", "Work"});
  SKIP_UNLESS_SERVED(r);
  EXPECT_EQ(r.exit, 0) << r.All();
  r = Tarvo("alice", {"add-group", "work"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("a like item already exists"));

  r = Tarvo("alice", {"add-contact", "bob", "--group", "Friends", "--name", "Bobby", "--reason", "It's Alice"});
  SKIP_UNLESS_SERVED(r);
  ASSERT_EQ(r.exit, 0) << r.All();
  r = Tarvo("alice", {"list"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("Friends/\n  bob \"Bobby\" (waiting for authorisation)\n"));
  EXPECT_THAT(r.out, HasSubstr("Work/\n"));

  r = Tarvo("bob", {"grant", "alice"});
  EXPECT_EQ(r.exit, 0) << r.All();
  r = Tarvo("alice", {"list"});
  EXPECT_THAT(r.out, HasSubstr("  bob \"Bobby\"\n")) << "authorised now";

  // bob was away when asked: the request waited for him, and is shown once.
  r = Tarvo("bob", {"listen", "--seconds", "1"});
  SKIP_UNLESS_SERVED(r);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("alice asks for your authorisation: \"It's Alice\""));
  r = Tarvo("bob", {"listen", "--seconds", "1"});
  EXPECT_THAT(r.out, Not(HasSubstr("asks for your authorisation")));

  // alice watches; bob shows up away and leaves again.
  TTarvoProcess watcher;
  ASSERT_TRUE(watcher.Start(kTool, Args("alice", {"listen", "--seconds", "30"}), Env("alice")));
  ASSERT_TRUE(watcher.WaitForOutput("listening as alice")) << watcher.Output();
  r = Tarvo("bob", {"status", "away", "--text", "lunch"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_TRUE(watcher.WaitForOutput("bob is Away: lunch")) << watcher.Output();
  EXPECT_TRUE(watcher.WaitForOutput("bob is offline")) << watcher.Output();
  watcher.Signal(SIGTERM);
  EXPECT_EQ(watcher.Wait().exit, 0);
}

TEST_F(TarvoCli, TwoAccountsExchangeMessages) {
  Register("alice");
  Register("bob");
  // One login gives bob a stored contact list, which storing messages for
  // him while he is away needs.
  TTarvoRun r = Tarvo("bob", {"listen", "--seconds", "1"});
  SKIP_UNLESS_SERVED(r);
  ASSERT_EQ(r.exit, 0) << r.All();

  TTarvoProcess listener;
  ASSERT_TRUE(listener.Start(kTool, Args("bob", {"listen", "--seconds", "30"}), Env("bob")));
  if (!listener.WaitForOutput("listening as bob")) {
    const TTarvoRun ended = listener.Wait();
    SKIP_UNLESS_SERVED(ended);
    FAIL() << ended.All();
  }
  r = Tarvo("alice", {"send", "bob", "Hello", "Bob,", "how are you?"});
  SKIP_UNLESS_SERVED(r);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("sent message"));
  EXPECT_TRUE(listener.WaitForOutput("message from alice: Hello Bob, how are you?\n")) << listener.Output();

  // The listener acknowledges when asked to.
  r = Tarvo("alice", {"send", "bob", "Still there?", "--ack"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("bob acknowledged message"));
  EXPECT_TRUE(listener.WaitForOutput("message from alice: Still there?")) << listener.Output();
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait().exit, 0);

  // bob is away now: the server keeps the message until he listens again.
  r = Tarvo("alice", {"send", "bob", "See you later"});
  EXPECT_EQ(r.exit, 0) << r.All();
  r = Tarvo("bob", {"listen", "--seconds", "1"});
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("offline message from alice (sent "));
  EXPECT_THAT(r.out, HasSubstr("): See you later\n"));
  r = Tarvo("bob", {"listen", "--seconds", "1"});
  EXPECT_THAT(r.out, Not(HasSubstr("See you later"))) << "shown once, then deleted";
}

// Typing travels as notification type 1 (1 typing, 2 stopped), which the
// server hands only to clients that announced capability 5: the listener
// showing it proves tarvo announces it as well as sends it.
TEST_F(TarvoCli, TypingReachesTheOtherAccount) {
  Register("alice");
  Register("bob");
  TTarvoProcess listener;
  ASSERT_TRUE(listener.Start(kTool, Args("bob", {"listen", "--seconds", "30"}), Env("bob")));
  ASSERT_TRUE(listener.WaitForOutput("listening as bob")) << listener.Output();

  const TTarvoRun r = TTarvoProcess::Run(kTool, Args("alice", {"shell"}), Env("alice"),
                                         "typing bob\ntyping bob off\ntyping bob later\nquit\n");
  EXPECT_EQ(r.exit, 2) << "the line with neither on nor off failed; " << r.All();
  EXPECT_THAT(r.out, HasSubstr("told bob that you are typing\n"));
  EXPECT_THAT(r.out, HasSubstr("told bob that you stopped typing\n"));
  EXPECT_THAT(r.err, HasSubstr("error: typing: on or off, not later"));

  ASSERT_TRUE(listener.WaitForOutput("alice stopped typing\n")) << listener.Output();
  const std::string seen = listener.Output();
  EXPECT_LT(seen.find("alice is typing...\n"), seen.find("alice stopped typing\n")) << seen;
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait().exit, 0);
}

TEST(TarvoCliTls, TrustsTheServerOnlyWithItsCertificate) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(server.EnableTls());
  ASSERT_TRUE(server.Start()) << server.Output();
  // The test certificate names localhost.
  const std::vector<std::string> base = {"--tls", "--server", "localhost:" + std::to_string(server.TlsPort()),
                                         "--account", "alice"};
  auto tarvo = [&](std::vector<std::string> rest) {
    std::vector<std::string> args = base;
    args.insert(args.end(), rest.begin(), rest.end());
    return TTarvoProcess::Run(kTool, args, {"TARVO_PASSWORD=pw"});
  };
  const std::string ca = server.Path("TarvoSsl/Certif/korvel-test.crt");
  TTarvoRun r = tarvo({"--ca", ca, "register", "--email", "alice@example.org"});
  EXPECT_EQ(r.exit, 0) << r.All();
  r = tarvo({"list"});
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_THAT(r.err, HasSubstr("certificate is not trusted"));
  r = tarvo({"--insecure", "list"});
  EXPECT_TRUE(server.WaitForLog("L LOGGED_IN alice")) << server.Log();
  SKIP_UNLESS_SERVED(r);
  EXPECT_EQ(r.exit, 0) << r.All();
}

}  // namespace
}  // namespace korvel
