// Every program's command line as a person meets it (--version, --help, an
// unknown option), and the servers' --check-config against settings files
// good and bad, each run on a copy of the program in a fresh directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "tests/support/run_program.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct TRun {
  int code = -1;
  std::string out;
  std::string err;
};

// A fresh directory that is removed again.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-cli-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl + "/";
  }
  ~TempDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs program with args to its end (timeout bounds a program that hangs
// and ends it), standard output and error apart.
TRun RunCommand(const std::string& program, const std::vector<std::string>& args, const std::string& scratch) {
  std::string cmd = "{ timeout -k 5 60 " + Quoted(program);
  for (const std::string& a : args) cmd += " " + Quoted(a);
  cmd += " >" + Quoted(scratch + "out") + " 2>" + Quoted(scratch + "err") + "; }";
  TRun r;
  r.code = RunProgram(cmd).first;
  r.out = ReadFile(scratch + "out");
  r.err = ReadFile(scratch + "err");
  fs::remove(scratch + "out");
  fs::remove(scratch + "err");
  return r;
}

std::string BinProgram(const std::string& name) { return (fs::path(KORVEL_BIN_DIR) / name).string(); }

// ---- --version, --help, unknown options ------------------------------------

TEST(ProgramCommandLine, VersionHelpAndUnknownOptions) {
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  for (const char* name : {"KorvelSrv32", "KrvFtSrv32", "KrvExt32", "KorvelAdm", "tarvo", "korvel-load"}) {
    const std::string exe = BinProgram(name);
    ASSERT_TRUE(fs::exists(exe)) << exe << " is not built";
    SCOPED_TRACE(name);

    TRun version = RunCommand(exe, {"--version"}, scratch.path());
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, std::string(name) + " " + kServerVersionText + "\n");

    TRun help = RunCommand(exe, {"--help"}, scratch.path());
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("--version"));
    EXPECT_EQ(help.err, "");

    TRun bad = RunCommand(exe, {"--frobnicate"}, scratch.path());
    EXPECT_EQ(bad.code, 2);
    EXPECT_THAT(bad.err, HasSubstr(std::string(name) + ": unknown option --frobnicate\n"));
    EXPECT_THAT(bad.err, HasSubstr(std::string("Try '") + name + " --help'.\n"));
    EXPECT_EQ(bad.out, "");
  }
}

TEST(ProgramCommandLine, EntryScript) {
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string script = (fs::path(KORVEL_SOURCE_DIR) / "korvel").string();
  for (const char* help : {"--help", "-h"}) {
    TRun r = RunCommand(script, {help}, scratch.path());
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_THAT(r.out, HasSubstr("./korvel test")) << help;
    EXPECT_EQ(r.err, "") << help;
  }
  TRun bad = RunCommand(script, {"frobnicate"}, scratch.path());
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("unknown command frobnicate"));
}

// ---- --check-config ---------------------------------------------------------

// What a program's directory holds besides the program.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

struct TCheckCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // name beside the program, content
  std::vector<std::string> args;
  int code;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
  std::vector<std::string> nowhere;  // in neither output
};

// An executable file's first bytes where a settings file should be.
const std::string kBinary("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00", 18);

// Each case in a directory of its own holding a copy of the program; the
// check must leave that directory exactly as it found it.
void RunCheckCases(const char* program, const std::vector<TCheckCase>& cases) {
  for (const TCheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    TempDir scratch;
    const std::string exe = dir.path() + program;
    fs::copy_file(BinProgram(program), exe);
    for (const auto& [name, content] : c.files) WriteFile(dir.path() + name, content);
    const std::set<std::string> before = Entries(dir.path());

    std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"--check-config"} : c.args;
    TRun r = RunCommand(exe, args, scratch.path());
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const std::string& s : c.out_has) EXPECT_THAT(r.out, HasSubstr(s));
    for (const std::string& s : c.err_has) EXPECT_THAT(r.err, HasSubstr(s));
    for (const std::string& s : c.nowhere) {
      EXPECT_THAT(r.out, Not(HasSubstr(s)));
      EXPECT_THAT(r.err, Not(HasSubstr(s)));
    }
    EXPECT_EQ(Entries(dir.path()), before);
    for (const auto& [name, content] : c.files) EXPECT_EQ(ReadFile(dir.path() + name), content) << name;
  }
}

TEST(ProgramCommandLine, ServerCheckConfig) {
  const std::string good =
      "[Server]\nBindAddress=127.0.0.1\nPortMain=17023\nPortAdmin=17024\nCurAdminKey=sekrit-key-123\n";
  RunCheckCases(
      "KorvelSrv32",
      {
          {"no settings files: the defaults", {}, {}, 0,
           {"[Global]\nServerVersion=1.0.48.1\n", "\nPortMain=7023\n", "\nPortAdmin=7024\n",
            "[FileTransferServer]\n", "\nFTProxyPort=7025\n", "[Certificate]\n", "PrivKeyPass=(empty)\n",
            "CurAdminKey=(empty)\n", "KorvelSrv.ini (missing: defaults)"},
           {"KorvelSrv32: 0 errors, 0 warnings\n"},
           {}},
          {"a good file", {{"KorvelSrv.ini", good}}, {}, 0,
           {"\nPortMain=17023\n", "\nBindAddress=127.0.0.1\n", "\nCurAdminKey=(set)\n", "TarvoDB\n",
            "\nDomainAuthService=korvel\n"},
           {"0 errors, 0 warnings"},
           {"sekrit-key-123"}},
          {"a port that is not a number", {{"KorvelSrv.ini", "[Server]\nBindAddress=127.0.0.1\nPortMain=abc\n"}},
           {}, 0,
           {"\nPortMain=7023\n"},
           {"warning: KorvelSrv.ini: [Server] PortMain=abc is not a number; using 7023", "0 errors, 1 warning\n"},
           {}},
          {"a binary settings file", {{"KorvelSrv.ini", kBinary}}, {}, 1,
           {"KorvelSrv.ini (cannot be used)"},
           {"not a text settings file", "error: ", "1 error,"},
           {}},
          {"a binary file-transfer settings file",
           {{"KorvelSrv.ini", good}, {"KorvelFtc.ini", kBinary}}, {}, 1,
           {"\nPortMain=17023\n"},
           {"KorvelFtc.ini cannot be used"},
           {}},
          {"two listeners on one port",
           {{"KorvelSrv.ini", "[Server]\nBindAddress=127.0.0.1\nPortMain=17023\nPortAdmin=17023\n"}}, {}, 1,
           {},
           {"error: PortMain and PortAdmin both use port 17023"},
           {}},
          {"the same port on a listener that is off",
           {{"KorvelSrv.ini", "[Server]\nBindAddress=127.0.0.1\nPortMain=17023\nPortAdmin=17023\nStartAdmin=0\n"}},
           {}, 0,
           {"\nStartAdmin=0\n"},
           {"0 errors"},
           {}},
          {"the relay on the server's port",
           {{"KorvelSrv.ini", good},
            {"KorvelFtc.ini", "[FileTransferServer]\nFTProxiedEnabled=1\nFTProxyPort=17024\nBindAddress=127.0.0.1\n"}},
           {}, 1,
           {},
           {"error: PortAdmin and FTProxyPort (KorvelFtc.ini) both use port 17024"},
           {}},
          {"a certificate named but missing",
           {{"KorvelSrv.ini", good},
            {"TarvoSsl/Certif/certif.ini",
             "[Certificate]\nCertFile=missing.pem\nPrivKeyFile=key.pem\nPrivKeyPass=pass-phrase-77\n"}},
           {}, 0,
           {"\nPrivKeyPass=(set)\n", "Certif/missing.pem\n"},
           {"missing.pem, which does not exist", "key.pem, which does not exist"},
           {"pass-phrase-77"}},
          {"day logs kept for a while",
           {{"KorvelSrv.ini", good + "LogKeepDays=30\n"},
            {"KorvelFtc.ini", "[FileTransferServer]\nLogKeepDays=7\n"}},
           {}, 0,
           {"[Server]\n", "\nLogKeepDays=30\n", "[FileTransferServer]\n", "\nLogKeepDays=7\n"},
           {"0 errors, 0 warnings"},
           {}},
          // Settings typed by hand: misspelt keys, values the server
          // refuses at start, and where the admin port listens.
          {"a misspelt key", {{"KorvelSrv.ini", good + "BindAdress=127.0.0.1\n"}}, {}, 0,
           {"\nBindAddress=127.0.0.1\n"},
           {"warning: KorvelSrv.ini: [Server] BindAdress is not a setting (did you mean BindAddress?); it is ignored",
            "0 errors, 1 warning\n"},
           {}},
          // The user base library and its PostgreSQL connection; a password
          // never shows.
          {"the PostgreSQL settings",
           {{"KorvelSrv.ini", good + "[PostgreSQL]\nConnInfo=host=127.0.0.1 dbname=korvel\n"}}, {}, 0,
           {"\nUserBaseLib=KrvBase32.so\n", "[PostgreSQL]\n", "\nConnInfo=host=127.0.0.1 dbname=korvel\n",
            "\nStatementTimeout=2000\n", "\nWorkingSet=first-use\n"},
           {"0 errors, 0 warnings"},
           {}},
          {"a working set that is neither kind",
           {{"KorvelSrv.ini", good + "[PostgreSQL]\nWorkingSet=some\n"}}, {}, 1,
           {"\nWorkingSet=some\n"},
           {"error: [PostgreSQL] WorkingSet some is neither all nor first-use"},
           {}},
          {"a password in ConnInfo",
           {{"KorvelSrv.ini", good + "[PostgreSQL]\nConnInfo=host=127.0.0.1 password=hunter2-pw\n"}}, {}, 1,
           {"\nConnInfo=(not shown: it holds a password)\n"},
           {"error: [PostgreSQL] ConnInfo holds a password"},
           {"hunter2-pw"}},
          {"a password in a ConnInfo URI",
           {{"KorvelSrv.ini", good + "[PostgreSQL]\nConnInfo=postgresql://korvel:hunter2-pw@127.0.0.1/korvel\n"}},
           {}, 1,
           {},
           {"ConnInfo holds a password"},
           {"hunter2-pw"}},
          {"a user base library that is not there", {{"KorvelSrv.ini", good + "UserBaseLib=KrvNone.so\n"}}, {}, 1,
           {},
           {"error: UserBaseLib ", "KrvNone.so does not exist"},
           {}},
          {"a key no program reads", {{"KorvelSrv.ini", good + "FavouriteColour=blue\n"}}, {}, 0,
           {},
           {"[Server] FavouriteColour is not a setting; it is ignored"},
           {"did you mean"}},
          {"a bind address that is no address",
           {{"KorvelSrv.ini", "[Server]\nBindAddress=not-an-ip\nPortMain=17023\nPortAdmin=17024\n"}}, {}, 1,
           {"\nBindAddress=not-an-ip\n"},
           {"error: BindAddress=not-an-ip is not an IP address: no client port could listen and the server would "
            "not start",
            "1 error,"},
           {}},
          {"a bind address of another machine",
           {{"KorvelSrv.ini", "[Server]\nBindAddress=192.0.2.1\nPortMain=17023\nPortAdmin=17024\n"}}, {}, 1,
           {},
           {"warning: PortMain cannot listen on 192.0.2.1:17023: ", "error: no client port could listen"},
           {}},
          {"a negative count", {{"KorvelSrv.ini", good + "MaxClientsCount=-3\n"}}, {}, 0,
           {"\nMaxClientsCount=4294967293\n"},
           {"warning: KorvelSrv.ini: [Server] MaxClientsCount=-3 is negative, but the setting is unsigned; using "
            "4294967293"},
           {}},
          {"the admin port on loopback by default", {{"KorvelSrv.ini", good}}, {}, 0,
           {"\nAdminBindAddress=127.0.0.1\n"},
           {"0 errors, 0 warnings"},
           {"other machines"}},
          {"the admin port on another loopback address", {{"KorvelSrv.ini", good + "AdminBindAddress=127.0.0.2\n"}},
           {}, 0,
           {"\nAdminBindAddress=127.0.0.2\n"},
           {"0 errors, 0 warnings"},
           {}},
          {"the admin port on every address", {{"KorvelSrv.ini", good + "AdminBindAddress=\n"}}, {}, 0,
           {"\nAdminBindAddress=\n"},
           {"warning: the plain admin port 17024 listens on every address: other machines can reach it"},
           {}},
          {"the admin port off on every address",
           {{"KorvelSrv.ini", good + "AdminBindAddress=\nStartAdmin=0\n"}}, {}, 0,
           {},
           {"0 errors, 0 warnings"},
           {}},
          {"an admin address that is no address", {{"KorvelSrv.ini", good + "AdminBindAddress=localhost\n"}}, {}, 1,
           {},
           {"error: AdminBindAddress=localhost is not an IP address: the admin port would not start"},
           {}},
          // The browser port: listed among the listeners, its lists read
          // as the server reads them.
          {"the browser ports by default", {{"KorvelSrv.ini", good}}, {}, 0,
           {"\nPortWeb=7080\n", "\nPortWebSSL=7443\n", "\nWebOrigins=\n", "\nWebPingSecs=0\n",
            "\nTrustedProxies=\n"},
           {"0 errors, 0 warnings"},
           {}},
          {"a browser port on the main port", {{"KorvelSrv.ini", good + "PortWeb=17023\n"}}, {}, 1,
           {},
           {"error: PortMain and PortWeb both use port 17023"},
           {}},
          {"the browser's TLS port on the admin port", {{"KorvelSrv.ini", good + "PortWebSSL=17024\n"}}, {}, 1,
           {},
           {"error: PortWebSSL and PortAdmin both use port 17024"},
           {}},
          {"browser origins with a path",
           {{"KorvelSrv.ini", good + "WebOrigins=https://a.example, https://chat.example.org/app\n"}}, {}, 1,
           {"\nWebOrigins=https://a.example, https://chat.example.org/app\n"},
           {"error: WebOrigins=https://a.example, https://chat.example.org/app: \"https://chat.example.org/app\" has a "
            "path: an origin ends after the port"},
           {}},
          {"trusted proxies that are no addresses",
           {{"KorvelSrv.ini", good + "TrustedProxies=10.0.0.0/8, proxy.local\n"}}, {}, 1,
           {},
           {"error: TrustedProxies=10.0.0.0/8, proxy.local: \"proxy.local\" is not an IP address or a network"},
           {}},
          {"good browser lists",
           {{"KorvelSrv.ini",
             good + "WebOrigins=https://chat.example.org\nTrustedProxies=10.0.0.0/8, ::1\nWebPingSecs=50\n"}},
           {}, 0,
           {"\nTrustedProxies=10.0.0.0/8, ::1\n", "\nWebPingSecs=50\n"},
           {"0 errors, 0 warnings"},
           {}},
          {"bad browser lists with the browser ports off",
           {{"KorvelSrv.ini", good + "PortWeb=0\nPortWebSSL=0\nWebOrigins=chat.example.org\n"}}, {}, 0,
           {},
           {"warning: WebOrigins=chat.example.org: \"chat.example.org\" is not scheme://host[:port] (no browser port "
            "is on)"},
           {"PortWeb and"}},
          {"a ping interval above an hour", {{"KorvelSrv.ini", good + "WebPingSecs=7200\n"}}, {}, 0,
           {"\nWebPingSecs=0\n"},
           {"warning: KorvelSrv.ini: [Server] WebPingSecs=7200 is out of range (0 to 3600); using 0"},
           {}},
          {"a bind address that is no address for the browser ports only",
           {{"KorvelSrv.ini", "[Server]\nBindAddress=not-an-ip\nStartMain=0\nStartAdmin=0\n"}}, {}, 1,
           {},
           {"error: BindAddress=not-an-ip is not an IP address: the browser ports would not start", "1 error,"},
           {}},
          {"the browser's TLS port with a certificate that is no PEM",
           {{"KorvelSrv.ini", good},
            {"TarvoSsl/Certif/certif.ini", "[Certificate]\nCertFile=c.pem\nPrivKeyFile=k.pem\n"},
            {"TarvoSsl/Certif/c.pem", "not a certificate\n"},
            {"TarvoSsl/Certif/k.pem", "not a key\n"}},
           {}, 0,
           {},
           {"warning: PortWebSSL is set but the certificate ", "the browser's TLS port will not start"},
           {"TLS listeners are on"}},
          {"a data directory that cannot be made", {{"KorvelSrv.ini", good + "BaseDir=KorvelSrv.ini/db\n"}}, {}, 1,
           {},
           {"is a file: the user base cannot be kept there and the server would not start"},
           {}},
          {"TLS only without a certificate",
           {{"KorvelSrv.ini", good + "StartMain=0\nStartMainSSL=1\nPortMainSSL=17033\n"}}, {}, 1,
           {},
           {"error: StartMainSSL is on and StartMain off, but the certificate is not usable: no client port could "
            "listen and the server would not start"},
           {"no client port could listen: the server"}},
          {"TLS beside plain with a certificate that is no PEM",
           {{"KorvelSrv.ini", good + "StartMainSSL=1\nPortMainSSL=17033\n"},
            {"TarvoSsl/Certif/certif.ini", "[Certificate]\nCertFile=c.pem\nPrivKeyFile=k.pem\n"},
            {"TarvoSsl/Certif/c.pem", "not a certificate\n"},
            {"TarvoSsl/Certif/k.pem", "not a key\n"}},
           {}, 0,
           {},
           {"warning: TLS listeners are on (StartMainSSL or StartAdminSSL) but the certificate ",
            "c.pem cannot be loaded", "0 errors"},
           {}},
          {"TLS only with a certificate that is no PEM",
           {{"KorvelSrv.ini", good + "StartMain=0\nStartMainSSL=1\nPortMainSSL=17033\n"},
            {"TarvoSsl/Certif/certif.ini", "[Certificate]\nCertFile=c.pem\nPrivKeyFile=k.pem\n"},
            {"TarvoSsl/Certif/c.pem", "not a certificate\n"},
            {"TarvoSsl/Certif/k.pem", "not a key\n"}},
           {}, 1,
           {},
           {"error: StartMainSSL is on and StartMain off, but the certificate ", "c.pem cannot be loaded"},
           {}},
          {"a bad command line", {}, {"--check-config", "--unit-dir", "/tmp"}, 2,
           {},
           {"--unit-dir goes only with", "Try 'KorvelSrv32 --help'."},
           {}},
      });
}

TEST(ProgramCommandLine, RelayCheckConfig) {
  const std::string good = "[FileTransferServer]\nFTProxiedEnabled=1\nFTProxyPort=17025\nBindAddress=127.0.0.1\n";
  RunCheckCases(
      "KrvFtSrv32",
      {
          {"no settings file: the defaults", {}, {}, 0,
           {"[FileTransferServer]\n", "\nFTProxyPort=7025\n", "\nFTProxiedEnabled=0\n", "\nDay=",
            "TarvoLogs\n"},
           {"KrvFtSrv32: 0 errors, 0 warnings\n"},
           {}},
          {"a good file", {{"KorvelFtc.ini", good}}, {}, 0,
           {"\nFTProxyPort=17025\n", "\nFTProxiedEnabled=1\n", "\nBindAddress=127.0.0.1\n"},
           {"0 errors, 0 warnings"},
           {}},
          {"a port that is not a number",
           {{"KorvelFtc.ini", "[FileTransferServer]\nFTProxyPort=abc\nBindAddress=127.0.0.1\n"}}, {}, 0,
           {"\nFTProxyPort=7025\n"},
           {"warning: KorvelFtc.ini: [FileTransferServer] FTProxyPort=abc is not a number; using 7025"},
           {}},
          {"a binary settings file", {{"KorvelFtc.ini", kBinary}}, {}, 1,
           {"KorvelFtc.ini (cannot be used)"},
           {"not a text settings file", "1 error,"},
           {}},
          {"the messaging server's port beside it",
           {{"KorvelFtc.ini",
             "[FileTransferServer]\nFTProxiedEnabled=1\nFTProxyPort=17023\nBindAddress=127.0.0.1\n"},
            {"KorvelSrv.ini", "[Server]\nBindAddress=127.0.0.1\nPortMain=17023\n"}},
           {}, 1,
           {},
           {"error: FTProxyPort and PortMain (KorvelSrv.ini) both use port 17023"},
           {}},
          {"relaying off: no port taken",
           {{"KorvelFtc.ini", "[FileTransferServer]\nFTProxiedEnabled=0\nFTProxyPort=17023\n"},
            {"KorvelSrv.ini", "[Server]\nBindAddress=127.0.0.1\nPortMain=17023\n"}},
           {}, 0,
           {},
           {"0 errors"},
           {}},
          {"day logs kept for ever by default", {{"KorvelFtc.ini", good}}, {}, 0,
           {"\nLogKeepDays=0\n"},
           {"0 errors, 0 warnings"},
           {}},
          {"day logs kept for a week", {{"KorvelFtc.ini", good + "LogKeepDays=7\n"}}, {}, 0,
           {"\nLogKeepDays=7\n"},
           {"0 errors, 0 warnings"},
           {}},
          {"relaying on port 0: no relay",
           {{"KorvelFtc.ini", "[FileTransferServer]\nFTProxiedEnabled=1\nFTProxyPort=0\nBindAddress=127.0.0.1\n"}},
           {}, 0,
           {"\nFTProxyPort=0\n"},
           {"warning: FTProxyPort is 0: the relay would not listen", "0 errors, 1 warning\n"},
           {"using 7025"}},
          {"a misspelt key", {{"KorvelFtc.ini", good + "FTProxyPrt=17025\n"}}, {}, 0,
           {},
           {"warning: KorvelFtc.ini: [FileTransferServer] FTProxyPrt is not a setting (did you mean FTProxyPort?)",
            "0 errors, 1 warning\n"},
           {}},
          {"keys only the relay reads", {{"KorvelFtc.ini", good + "LogsDir=TarvoLogs\nDay=3\nMaxClientsPerAddress=4\n"}},
           {}, 0,
           {},
           {"0 errors, 0 warnings"},
           {}},
          {"a negative limit", {{"KorvelFtc.ini", good + "MaxClientsCount=-1\n"}}, {}, 0,
           {"\nMaxClientsCount=4294967295\n"},
           {"[FileTransferServer] MaxClientsCount=-1 is negative, but the setting is unsigned; using 4294967295"},
           {}},
          {"a bind address that is no address",
           {{"KorvelFtc.ini", "[FileTransferServer]\nFTProxiedEnabled=1\nFTProxyPort=17025\nBindAddress=nowhere\n"}},
           {}, 1,
           {},
           {"error: BindAddress=nowhere is not an IP address: the relay port could not listen and the relay would "
            "not start"},
           {}},
          {"a bind address that is no address, relaying off",
           {{"KorvelFtc.ini", "[FileTransferServer]\nFTProxiedEnabled=0\nBindAddress=nowhere\n"}}, {}, 0,
           {},
           {"0 errors"},
           {}},
          {"a bad command line", {}, {"--check-config", "extra"}, 2,
           {},
           {"unexpected argument extra", "Try 'KrvFtSrv32 --help'."},
           {}},
      });
}

}  // namespace
}  // namespace korvel
