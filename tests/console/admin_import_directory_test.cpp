// korvel-admin import-directory end to end: the accounts of a real slapd
// printed as import lines, and added to a real KorvelSrv32 through its
// admin port, with one result line per account and the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/console/ldap_slapd.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAdminTool = KORVEL_ADMIN_TOOL;
// The bind password reaches the tool through the KORVEL_LDAP_PASSWORD environment entry, not the
// command line.
const std::vector<std::string> kLdapEnv = {std::string("KORVEL_LDAP_PASSWORD=") + TSlapd::kAdminPassword};

// Alice's expected import line: 23 semicolon-separated fields, with empty ones kept. The last
// field, 84, is what user show reports as "Country: 84".
const char* const kAliceLine =
    "alice;;alice@korvel.test;Alice;Archer;Ali;alice@korvel.test;Korvel. Inc;Research;Engineer;Bavaria;Munich;80331;"
    "Main Street 1 Building B. Floor 2;https://alice.korvel.test;+49 89 1;+49 89 2;+49 170 3;+49 89 4;;;;84";

class ImportDirectory : public ::testing::Test {
 protected:
  // Every test needs the shared slapd to have started without an error; otherwise it fails before
  // doing anything.
  void SetUp() override { ASSERT_TRUE(TSlapd::Shared().Error().empty()) << TSlapd::Shared().Error(); }

  // The directory options: StartTLS, the test CA, the admin's bind DN.
  static std::vector<std::string> Dir(const std::string& base, std::vector<std::string> more) {
    // Directory options common to both modes; the mode (--print or --add) and any extra flags come
    // from more.
    std::vector<std::string> args = {"import-directory", "--url", TSlapd::Shared().Url(), "--base", base,
                                     "--bind-dn", TSlapd::kAdminDn, "--ldap-ca-file", TSlapd::Shared().CaFile(),
                                     "--ldap-timeout", "10"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The tool on the test server's admin port (key from its directory).
  TTarvoRun Admin(std::vector<std::string> rest, std::vector<std::string> env = kLdapEnv) {
    std::vector<std::string> args = {"--port", std::to_string(server_.AdminPort()), "--server-dir", server_.Dir(),
                                     "--timeout", "10"};
    args.insert(args.end(), rest.begin(), rest.end());
    // Runs the tool with the LDAP password in the environment unless a test passes another
    // environment.
    return TTarvoProcess::Run(kAdminTool, args, env);
  }

  void StartServer() {
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("StartAdmin", 1);
    ASSERT_TRUE(server_.Start()) << server_.Output();
    // Waits until the admin port accepts connections, so the first tool run does not race the
    // server's start.
    ASSERT_TRUE(server_.WaitListening(server_.AdminPort())) << server_.Output();
  }

  TestServer server_;
};

TEST_F(ImportDirectory, PrintNeedsNoServer) {
  // No --port or --server-dir: printing reads only the directory.
  const TTarvoRun r = TTarvoProcess::Run(kAdminTool, Dir(TSlapd::kPeople, {"--print"}), kLdapEnv);
  ASSERT_EQ(r.exit, 0) << r.All();
  // Each account is one line in directory order. Bob has only the fifth field set, and Carol has
  // the e-mail fields and the fifth.
  EXPECT_EQ(r.out, std::string(kAliceLine) + "\nbob;;;;bob;;;;;;;;;;;;;;;;;;\n" +
                       "Carol;;carol@korvel.test;;Carol;;carol@korvel.test;;;;;;;;;;;;;;;;\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ImportDirectory, PrintFailures) {
  struct TCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    const char* err;
    const char* out;
  };
  // A null out leaves stdout unchecked. The exit codes: 4 for a refused bind or certificate, 1
  // when an account is left out, 2 for a missing mode, and 0 otherwise.
  const TCase kCases[] = {
      {"wrong password", Dir(TSlapd::kPeople, {"--print"}), {"KORVEL_LDAP_PASSWORD=wrong"}, 4,
       "korvel-admin: import-directory: the directory refused the bind DN or password", ""},
      {"no CA: certificate refused",
       {"import-directory", "--url", TSlapd::Shared().TlsUrl(), "--base", TSlapd::kPeople, "--print"}, kLdapEnv, 4,
       "korvel-admin: import-directory: certificate refused: ", ""},
      {"left out", Dir(TSlapd::kOdd, {"--print"}), kLdapEnv, 1,
       "korvel-admin: left out: big: title is longer than 1024 bytes", "fine;;;;fine;;;;;;;;;;;;;;;;;;\n"},
      {"neither --print nor --add", Dir(TSlapd::kPeople, {}), kLdapEnv, 2, "give --print or --add", ""},
      {"plain LDAP allowed on loopback", Dir(TSlapd::kPeople, {"--print", "--no-starttls"}), kLdapEnv, 0, "", nullptr},
  };
  for (const TCase& c : kCases) {
    const TTarvoRun r = TTarvoProcess::Run(kAdminTool, c.args, c.env);
    EXPECT_EQ(r.exit, c.exit) << c.what << ": " << r.All();
    // An empty expected substring matches any stderr, so the last case checks only its exit code.
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.what;
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out) << c.what;
    }
  }
}

TEST_F(ImportDirectory, AddCreatesTheAccountsWithTheirDetails) {
  StartServer();
  TTarvoRun r = Admin(Dir(TSlapd::kPeople, {"--add"}));
  ASSERT_EQ(r.exit, 0) << r.All();
  // One result line per account, in directory order; the totals go to stderr.
  EXPECT_EQ(r.out, "alice - done\nbob - done\nCarol - done\n");
  EXPECT_THAT(r.err, HasSubstr("3 added, 0 failed"));

  r = Admin({"user", "show", "alice"});
  ASSERT_EQ(r.exit, 0) << r.All();
  for (const char* line : {"Secure e-mail: alice@korvel.test\n", "Nick: Ali\n", "First name: Alice\n",
                           "Last name: Archer\n", "Country: 84\n", "Region: Bavaria\n", "City: Munich\n",
                           "ZIP code: 80331\n", "Address: Main Street 1 Building B. Floor 2\n",
                           "Homepage: https://alice.korvel.test\n", "E-mail: alice@korvel.test\n",
                           "Home phone: +49 89 1\n", "Work phone: +49 89 2\n", "Cell phone: +49 170 3\n",
                           "Fax: +49 89 4\n", "Company: Korvel. Inc\n", "Department: Research\n",
                           "Position: Engineer\n"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  r = Admin({"user", "show", "carol"});
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("Last name: Carol\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Country:")));
  // Left out by the directory's rules: disabled, a computer.
  for (const char* absent : {"disabled", "pc01$"}) {
    // Accounts the directory's rules left out were not created, so show exits 1.
    EXPECT_EQ(Admin({"user", "show", absent}).exit, 1) << absent;
  }

  // Again: every account exists now; a failure unless existing ones are expected.
  r = Admin(Dir(TSlapd::kPeople, {"--add"}));
  // Every account already exists, so all three fail and the run exits 1.
  EXPECT_EQ(r.exit, 1) << r.All();
  EXPECT_THAT(r.out, HasSubstr("alice - account already exists\n"));
  EXPECT_THAT(r.err, HasSubstr("0 added, 3 failed"));
  // With --skip-existing the same accounts are reported as skipped and the run exits 0.
  r = Admin(Dir(TSlapd::kPeople, {"--add", "--skip-existing"}));
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("bob - account already exists (skipped)\n"));
}

TEST_F(ImportDirectory, AddReportsLeftOutAccounts) {
  StartServer();
  const TTarvoRun r = Admin(Dir(TSlapd::kOdd, {"--add"}));
  EXPECT_EQ(r.exit, 1) << r.All();
  // The left-out account's reason goes to stdout and makes the exit 1, yet "fine" is still added.
  EXPECT_EQ(r.out, "big: title is longer than 1024 bytes - left out\nfine - done\n");
  EXPECT_EQ(Admin({"user", "show", "fine"}).exit, 0);
  EXPECT_EQ(Admin({"user", "show", "big"}).exit, 1);
}

TEST_F(ImportDirectory, ManyAccountsOverSeveralPages) {
  StartServer();
  // --page-size 30 makes the directory return its results in pages of at most 30 entries; the
  // totals show that no page was lost.
  const TTarvoRun r = Admin(Dir(TSlapd::kBulk, {"--add", "--page-size", "30"}));
  ASSERT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.err, HasSubstr(std::to_string(TSlapd::kBulkCount) + " added, 0 failed"));
  const TTarvoRun status = Admin({"status"});
  // The registered count equals kBulkCount, so the server holds exactly the imported accounts.
  EXPECT_THAT(status.out, HasSubstr("Accounts registered: " + std::to_string(TSlapd::kBulkCount)));
}

}  // namespace
}  // namespace korvel
