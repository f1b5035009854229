// The settings list a check prints must be the files' own keys and values,
// and the port check must judge only listeners that are on and whose
// addresses overlap.
#include "core/u_settings_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/u_ft_marker.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_params.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A scratch directory made with mkdtemp and removed with its contents on destruction; path() stays
// empty when creation fails, which each test asserts first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-settings-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using TKeyValues = std::map<std::pair<std::string, std::string>, std::string>;

// Flattens a written ini file into a map keyed by (section, key), so it compares directly with
// what a ForEach*Setting call lists; a file that does not load fails the expectation and gives an
// empty map.
TKeyValues FileKeys(const std::string& path) {
  TIniFile ini;
  EXPECT_EQ(ini.Load(path), TIniLoad::kLoaded) << path;
  TKeyValues out;
  for (const std::string& s : ini.SectionNames()) {
    for (const std::string& k : ini.KeyNames(s)) out[{s, k}] = ini.ReadString(s, k, "");
  }
  return out;
}

// Values unlike every default, so that a key listed with the wrong field
// shows.
TServerParams OddServerParams() {
  // Each number differs from every other, so two keys swapped between fields print different
  // values.
  TServerParams p = DefaultServerParams();
  p.ParamsReadOnly = true;
  p.BaseDir = "/srv/base";
  p.PortMain = 1001;
  p.PortMainOpt1 = 1002;
  p.PortMainOpt2 = 1003;
  p.PortAdmin = 1004;
  p.StartMain = false;
  p.CurAdminKey = "key";
  p.AdminKeySecs = 1005;
  p.MaxClientsCount = 1006;
  p.AuthTimeout = 1007;
  p.PingPongSecs = 1008;
  SetMaxAccNameLen(p, 1009);
  auto& t = p.TarvoParams;
  t.MaxGroupsCount = 1010;
  t.MaxGroupNameLen = 1011;
  t.MaxContactsCount = 1012;
  t.MaxContactNameLen = 1013;
  t.MaxAuthReasonLen = 1014;
  t.AutoRemoveAuth = true;
  t.MaxNotesCount = 1015;
  t.MaxNoteNameLen = 1016;
  t.MaxNoteTextLen = 1017;
  t.MaxStatusNameLen = 1018;
  t.MaxStatusPicDescLen = 1019;
  t.MaxClientNameLen = 1020;
  t.MaxCapsCount = 1021;
  t.MaxMsgDataLen = 1022;
  t.FastMultipleMsgs = false;
  t.UserDirectory.MaxDetailsFieldLen = 1023;
  t.UserDirectory.MaxAboutFieldLen = 1024;
  t.UserDirectory.AllowChangeSecEmail = true;
  t.UserDirectory.AllowChangePassword = false;
  t.UserDirectory.SecureEmailPassChangeURL = "http://pass";
  t.MaxAvatarFileSize = 1025;
  t.MaxTranspCountPerAcc = 1026;
  p.RegistrationEnabled = false;
  p.RegistrationURL = "http://reg";
  p.RegAllowedChars = "abc";
  p.RegDisallowedFirst = "a";
  p.RegDisallowedLast = "c";
  p.RegMinAccNameLen = 1027;
  p.PassReminderURL = "http://remind";
  p.LogsDir = "/srv/logs";
  p.LogMain = false;
  p.LogAdmin = false;
  p.ShowClientsIPs = true;
  p.DisableAntiFlood = true;
  p.ClearUsersClOnGenUpd = true;
  p.DisallowUpdGenCL = true;
  p.StartMainSSL = true;
  p.PortMainSSL = 1028;
  p.PortMainOpt1SSL = 1029;
  p.PortMainOpt2SSL = 1030;
  p.RegSecEmailRequired = false;
  p.WinDomainAuth = true;
  p.StartAdminSSL = true;
  p.PortAdminSSL = 1031;
  p.BindAddress = "127.0.0.9";
  p.DomainAuthService = "svc";
  p.DomainAuthGuest = "guest";
  p.MaxSendQueue = 1039;
  p.PortWeb = 1041;
  p.PortWebSSL = 1042;
  p.WebOrigins = "https://web.example";
  p.WebPingSecs = 1043;
  p.TrustedProxies = "10.0.0.0/8";
  auto& f = t.FileTransfer;
  f.MaxAccNameLen = 1032;
  f.MaxHostIPLen = 1033;
  f.MaxFileNameLen = 1034;
  f.MaxFilePathLen = 1035;
  f.FileTransferEnabled = false;
  f.FTProxiedEnabled = true;
  f.FTProxyHost = "relay.example";
  f.FTProxyPort = 1036;
  f.FTProxyLimit = 1037;
  f.FTProxyLog = false;
  f.MaxClientsCount = 1038;
  // Larger than 32 bits, so a key that narrowed the counter when printing would show a different
  // value.
  f.FTTodayTransfer = 123456789012ull;
  f.BindAddress = "127.0.0.8";
  f.MaxClientsPerAddress = 1040;
  return p;
}

TEST(SettingsList, ServerKeysAreTheFileKeys) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  TServerParams p = OddServerParams();
  // The pid keeps this marker apart from other test processes, and it is removed right after the
  // write so none outlives the test.
  const std::string marker = "/korvel-settings-list-" + std::to_string(getpid());
  ASSERT_TRUE(WriteServerParams(dir.path(), p, marker));
  RemoveFtReadMarker(marker);

  TKeyValues listed;
  ForEachServerSetting(p, [&](const char* section, const char* key, std::string value) {
    // emplace reports false for a pair already present, so a key listed twice fails with its name.
    EXPECT_TRUE(listed.emplace(std::make_pair(section, key), value).second) << "twice: " << key;
  });
  // Set by hand only, so the writer leaves them out.
  TKeyValues expected = FileKeys(dir.path() + "/" + kServerIniName);
  // These three are listed although the written file lacks them, so they join the expected map
  // with their current values.
  expected[{kServerSection, "MaxSendQueue"}] = std::to_string(p.MaxSendQueue);
  expected[{kServerSection, "LogKeepDays"}] = std::to_string(p.LogKeepDays);
  expected[{kServerSection, "TlsTickets"}] = std::to_string(p.TlsTickets);
  EXPECT_EQ(listed, expected);
}

TEST(SettingsList, FtKeysAreTheFileKeys) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const TFileTransferParams f = OddServerParams().TarvoParams.FileTransfer;
  // The form with the counter is written, so any key that form adds must also be listed.
  ASSERT_TRUE(WriteFtParams(dir.path(), f, TFtWriteForm::kWithCounter));

  TKeyValues listed;
  ForEachFtSetting(f, [&](const char* section, const char* key, std::string value) {
    EXPECT_TRUE(listed.emplace(std::make_pair(section, key), value).second) << "twice: " << key;
  });
  TKeyValues expected = FileKeys(dir.path() + "/" + kFtIniName);
  // Like the server's hand-set keys, these two are listed but absent from the written file.
  expected[{kFtSection, "MaxClientsPerAddress"}] = std::to_string(f.MaxClientsPerAddress);
  expected[{kFtSection, "LogKeepDays"}] = std::to_string(f.LogKeepDays);
  EXPECT_EQ(listed, expected);
}

// Turns each listener into "what:port", e.g. PortMain on 7023 gives "PortMain:7023", so a whole
// list compares in one expectation.
std::vector<std::string> Names(const std::vector<TListenerPort>& l) {
  std::vector<std::string> out;
  for (const auto& x : l) out.push_back(x.what + ":" + std::to_string(x.port));
  return out;
}

TEST(SettingsList, ListenersThatAreOn) {
  TServerParams p = DefaultServerParams();
  // With the defaults the plain main port, both browser ports and the plain admin port are on, in
  // this order.
  EXPECT_EQ(Names(ServerListeners(p)),
            (std::vector<std::string>{"PortMain:7023", "PortWeb:7080", "PortWebSSL:7443", "PortAdmin:7024"}));
  p.StartMain = false;
  p.StartAdmin = false;
  p.StartMainSSL = true;
  // With SSL main on, only the optional SSL port given a number joins; PortMainOpt1SSL, left at
  // its default, does not appear.
  p.PortMainOpt2SSL = 7035;
  p.StartAdminSSL = true;
  p.PortWeb = 0;  // a browser port is off at 0, each on its own
  EXPECT_EQ(Names(ServerListeners(p)), (std::vector<std::string>{"PortMainSSL:7033", "PortMainOpt2SSL:7035",
                                                                 "PortWebSSL:7443", "PortAdminSSL:7034"}));
  p.PortWeb = 8080;
  p.PortWebSSL = 0;
  EXPECT_EQ(Names(ServerListeners(p)), (std::vector<std::string>{"PortMainSSL:7033", "PortMainOpt2SSL:7035",
                                                                 "PortWeb:8080", "PortAdminSSL:7034"}));

  TFileTransferParams f = DefaultFtParams();
  // The default transfer settings give no listener; turning on proxying adds FTProxyPort, and
  // turning transfer off removes it again even with proxying still on.
  EXPECT_TRUE(FtListeners(f).empty());
  f.FTProxiedEnabled = true;
  EXPECT_EQ(Names(FtListeners(f)), (std::vector<std::string>{"FTProxyPort:7025"}));
  f.FileTransferEnabled = false;
  EXPECT_TRUE(FtListeners(f).empty());
}

TEST(SettingsList, PortConflicts) {
  struct {
    std::vector<TListenerPort> listeners;
    std::vector<std::string> conflicts;
  } cases[] = {
      {{{"A", "", 1}, {"B", "", 2}}, {}},
      {{{"A", "", 1}, {"B", "", 1}}, {"A and B both use port 1"}},
      {{{"A", "127.0.0.1", 1}, {"B", "", 1}}, {"A and B both use port 1"}},
      {{{"A", "127.0.0.1", 1}, {"B", "0.0.0.0", 1}}, {"A and B both use port 1"}},
      {{{"A", "127.0.0.1", 1}, {"B", "127.0.0.1", 1}}, {"A and B both use port 1"}},
      {{{"A", "127.0.0.1", 1}, {"B", "127.0.0.2", 1}}, {}},
      {{{"A", "", 5}, {"B", "", 6}, {"C", "", 5}}, {"A and C both use port 5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PortConflicts(c.listeners), c.conflicts);
}

TEST(SettingsList, AddressKinds) {
  struct {
    const char* text;
    bool address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},   {"127.8.9.10", true, true},  {"::1", true, true},
      {"::ffff:127.0.0.1", true, true}, {"0.0.0.0", true, false}, {"::", true, false},
      {"192.0.2.1", true, false},  {"2001:db8::1", true, false}, {"", false, false},
      {"localhost", false, false}, {"127.0.0.1:7024", false, false}, {"127.0.0.256", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIpAddress(c.text), c.address) << c.text;
    EXPECT_EQ(IsLoopbackAddress(c.text), c.loopback) << c.text;
  }
  // Port 0 lets the address be tried without needing a particular port free.
  EXPECT_EQ(BindProblem("127.0.0.1", 0), "");
  EXPECT_EQ(BindProblem("", 0), "");  // tried on loopback
  EXPECT_EQ(BindProblem("nowhere", 0), "\"nowhere\" is not an IP address");
  // 65536 is one past the largest port number.
  EXPECT_EQ(BindProblem("127.0.0.1", 65536), "not a port number");
  // Only that some problem is reported is checked, not its wording.
  EXPECT_NE(BindProblem("192.0.2.1", 0), "");  // no address of this machine
}

// The plain admin listener warns when other machines reach it: on every
// address or a non-loopback one, and only while it is on.
TEST(SettingsList, AdminExposureWarning) {
  struct {
    const char* address;
    bool start;
    const char* warning;  // "" when none
  } cases[] = {
      {"127.0.0.1", true, ""},
      {"::1", true, ""},
      {"127.0.0.2", true, ""},
      {"", true, "the plain admin port 7024 listens on every address: other machines can reach it"},
      {"0.0.0.0", true, "listens on 0.0.0.0: other machines"},
      {"192.0.2.1", true, "listens on 192.0.2.1: other machines"},
      {"", false, ""},
      {"not-an-ip", true, ""},  // it cannot listen at all; named elsewhere
  };
  for (const auto& c : cases) {
    TServerParams p = DefaultServerParams();
    // The admin exposure is judged from AdminBindAddress, not BindAddress.
    p.AdminBindAddress = c.address;
    p.StartAdmin = c.start;
    const std::string w = AdminExposureWarning(p);
    if (*c.warning == 0) {
      EXPECT_EQ(w, "") << c.address;
    } else {
      EXPECT_NE(w.find(c.warning), std::string::npos) << c.address << ": " << w;
    }
  }
  // The listener list follows the admin address, the others BindAddress.
  TServerParams p = DefaultServerParams();
  p.BindAddress = "127.0.0.5";
  // BindAddress moves every listener except PortAdmin, which stays on the default admin address
  // 127.0.0.1.
  for (const TListenerPort& l : ServerListeners(p)) {
    EXPECT_EQ(l.address, l.what == "PortAdmin" ? "127.0.0.1" : "127.0.0.5") << l.what;
  }
}

TEST(SettingsList, DirectoryProblem) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  ASSERT_TRUE(WriteIniString("S", "K", "V", file));
  // An existing directory passes; a missing one is a problem only when the second argument is
  // false, and when it is true even two missing levels pass.
  EXPECT_EQ(DirectoryProblem(dir.path(), false), "");
  EXPECT_EQ(DirectoryProblem(dir.path() + "/new", false), "does not exist");
  EXPECT_EQ(DirectoryProblem(dir.path() + "/new/deeper", true), "");
  // Even when creation is allowed, a file at the path is refused.
  EXPECT_EQ(DirectoryProblem(file, true), "is not a directory");
  // Below a file nothing can be created.
  EXPECT_NE(DirectoryProblem(file + "/sub", true), "");
}

}  // namespace
}  // namespace korvel
