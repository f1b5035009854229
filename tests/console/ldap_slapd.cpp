#include "tests/console/ldap_slapd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/u_tarvo_utils.h"
#include "tests/support/run_program.h"
#include "tests/support/test_server.h"

// Passed to posix_spawn so that slapd inherits this process's environment.
extern char** environ;

namespace korvel {
namespace {

// Attribute types and a 'user' class derived from inetOrgPerson, so entries can carry
// sAMAccountName, userAccountControl, company, department, wWWHomePage and c the way the query
// reads them.
constexpr const char* kSchema = R"(attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.4.8 NAME 'userAccountControl'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.2.146 NAME 'company'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.2.141 NAME 'department'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.2.464 NAME 'wWWHomePage'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
objectclass ( 1.2.840.113556.1.5.9 NAME 'user' SUP inetOrgPerson STRUCTURAL
  MUST sAMAccountName
  MAY ( userAccountControl $ company $ department $ wWWHomePage $ c ) )
)";

// Binary mode writes the text byte for byte. The result is false if opening or writing failed.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Builds one LDIF entry under ou with cn, sn and sAMAccountName all set to the account. more must
// hold complete "attr: value\n" lines, and the final blank line ends the entry. Example:
// User(kOdd, "fine", 512) gives "dn: cn=fine,ou=Odd,dc=korvel,dc=test" with userAccountControl
// 512.
std::string User(const std::string& ou, const std::string& account, int control, const std::string& more = {}) {
  return "dn: cn=" + account + "," + ou + "\nobjectClass: user\ncn: " + account + "\nsn: " + account +
         "\nsAMAccountName: " + account + "\nuserAccountControl: " + std::to_string(control) + "\n" + more + "\n";
}

// Builds the whole LDIF: the base entry, then the three OUs, then the accounts, so every parent is
// written before its children.
std::string Data() {
  std::string d = std::string("dn: ") + TSlapd::kBase + "\nobjectClass: dcObject\nobjectClass: organization\n" +
                  "o: Korvel\ndc: korvel\n\n";
  for (const char* ou : {"People", "Bulk", "Odd"}) {
    d += std::string("dn: ou=") + ou + "," + TSlapd::kBase + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  }
  const std::string address = "Main Street 1\r\nBuilding B; Floor 2";
  // "streetAddress::" with two colons marks a base64 value in LDIF. It is needed because the
  // address holds a CRLF that a plain LDIF value line cannot carry.
  d += "dn: cn=Alice Archer," + std::string(TSlapd::kPeople) +
       "\nobjectClass: user\ncn: Alice Archer\nsAMAccountName: alice\nuserAccountControl: 512\n"
       "displayName: Ali\ngivenName: Alice\nsn: Archer\nmail: alice@korvel.test\nc: de\nst: Bavaria\n"
       "l: Munich\npostalCode: 80331\nstreetAddress:: " + Base64Encode(address) +
       "\nwWWHomePage: https://alice.korvel.test\nhomePhone: +49 89 1\ntelephoneNumber: +49 89 2\n"
       "mobile: +49 170 3\nfacsimileTelephoneNumber: +49 89 4\ncompany: Korvel; Inc\ndepartment: Research\n"
       "title: Engineer\n\n";
  d += User(TSlapd::kPeople, "bob", 512);
  d += User(TSlapd::kPeople, "Carol", 66048, "mail: carol@korvel.test\nc: XX\n");  // never expires; unknown country
  d += User(TSlapd::kPeople, "disabled", 514);
  d += User(TSlapd::kPeople, "PC01$", 4096);
  // Bulk accounts are written from bulk120 down to bulk001, so a sorted result cannot come from
  // insertion order.
  for (int i = TSlapd::kBulkCount; i >= 1; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "bulk%03d", i);
    d += User(TSlapd::kBulk, name, 512);
  }
  // 1500 bytes puts the title over the 1024-byte limit the query enforces.
  d += User(TSlapd::kOdd, "big", 512, "title: " + std::string(1500, 'x') + "\n");
  d += User(TSlapd::kOdd, "fine", 512);
  return d;
}

// True only if a TCP connect to this loopback port succeeds right now. Start uses it to poll
// whether slapd listens.
bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Stores the text for Error() and returns false, so callers can write return Fail(...).
bool TSlapd::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

bool TSlapd::Write() {
  // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the created
  // directory.
  char pattern[] = "/tmp/korvel-slapd-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail("no temporary directory");
  dir_ = pattern;
  std::filesystem::create_directory(dir_ + "/db");
  // A CA of our own and a server certificate for 127.0.0.1 signed by it.
  const std::string d = dir_;
  const auto [rc, out] = RunProgram(
      "(cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Korvel Test CA' && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
      "-subj '/CN=localhost' && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
      "-extfile ext.cnf)");
  if (rc != 0) return Fail("openssl: " + out);
  // Setting size.soft, size.hard and size.pr to kSizeLimit caps every search and every page at 50
  // entries. size.prtotal=unlimited still lets a paged search run through the whole set.
  const std::string conf = "include /etc/ldap/schema/core.schema\n"
                           "include /etc/ldap/schema/cosine.schema\n"
                           "include /etc/ldap/schema/inetorgperson.schema\n"
                           "include " + d + "/ad.schema\n"
                           "pidfile " + d + "/slapd.pid\n"
                           "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                           "TLSCACertificateFile " + d + "/ca.pem\n"
                           "TLSCertificateFile " + d + "/srv.pem\n"
                           "TLSCertificateKeyFile " + d + "/srv.key\n"
                           "sizelimit size.soft=" + std::to_string(kSizeLimit) + " size.hard=" +
                           std::to_string(kSizeLimit) + " size.pr=" + std::to_string(kSizeLimit) +
                           " size.prtotal=unlimited\n"
                           "database mdb\nmaxsize 10485760\n"
                           "suffix \"" + kBase + "\"\nrootdn \"" + kAdminDn + "\"\nrootpw " + kAdminPassword + "\n"
                           "directory " + d + "/db\n";
  if (!WriteText(d + "/ad.schema", kSchema) || !WriteText(d + "/slapd.conf", conf) ||
      !WriteText(d + "/data.ldif", Data())) {
    return Fail("cannot write into " + d);
  }
  // slapadd loads the LDIF straight into the mdb database before slapd runs.
  const auto [add_rc, add_out] = RunProgram("slapadd -q -f " + d + "/slapd.conf -l " + d + "/data.ldif");
  if (add_rc != 0) return Fail("slapadd: " + add_out);
  return true;
}

bool TSlapd::Start() {
  if (!Write()) return false;
  port_ = TestServer::FreePort();
  // The loop keeps the two ports apart, since FreePort may hand out the same number twice.
  tls_port_ = TestServer::FreePort();
  while (tls_port_ == port_) tls_port_ = TestServer::FreePort();
  // Both listeners go to -h as one space-separated list.
  const std::string urls = Url() + "/ " + TlsUrl() + "/";
  const std::string conf = dir_ + "/slapd.conf";
  const std::string log = dir_ + "/slapd.log";
  // -d keeps slapd in the foreground, so the pid is the server's.
  std::vector<std::string> args = {"/usr/sbin/slapd", "-f", conf, "-h", urls, "-d", "0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout goes to slapd.log and stderr is duplicated onto it, so failure messages can quote the
  // log. stdin reads from /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return Fail("cannot start slapd");
  }
  // Polls every 50 ms until both ports accept. If slapd exits first, it is reaped and pid_ reset,
  // so the destructor does not signal a pid that is gone.
  for (int i = 0; i < 200; ++i) {  // at most 10 s
    if (Accepts(port_) && Accepts(tls_port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("slapd ended: " + TestServer::ReadFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("slapd did not listen in time: " + TestServer::ReadFile(log));
}

// Gives slapd up to 5 s after SIGTERM, then sends SIGKILL and waits without a limit, so no child
// is left running. Setting KORVEL_KEEP_TEST_DIRS keeps the directory for inspection.
TSlapd::~TSlapd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {  // at most 5 s
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty() && std::getenv("KORVEL_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The function-local static is built once, on the first call, with C++ guaranteeing a single
// initialization. Start's result is not checked here, so callers read Error(), as the fixture's
// SetUp does.
TSlapd& TSlapd::Shared() {
  static std::unique_ptr<TSlapd> shared = [] {
    auto s = std::make_unique<TSlapd>();
    s->Start();
    return s;
  }();
  return *shared;
}

}  // namespace korvel
