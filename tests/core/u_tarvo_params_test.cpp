/*
 * Tests loading, saving and checking the server's settings, which live in two INI files in one
 * directory: a server file and a file-transfer relay file. Each test runs in its own temporary
 * directory and uses a marker name unique to that test, so tests can run side by side. Reading
 * fills missing keys with defaults and adjusts out-of-range values. It can list warnings naming
 * the file, section, key and the value used. An unreadable file leaves the matching part of the
 * record as it was. Writing produces UTF-16LE files with CRLF line ends and raises a marker that
 * the relay server takes once.
 */
#include "core/u_tarvo_params.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/u_ft_marker.h"
#include "core/u_ini_file.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// An unopened or missing file yields an empty string, because the iterator starts at end of
// stream.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // Binary mode keeps "\n" untranslated so the exact bytes reach the reader. The temporary stream
  // closes at the end of the statement, so the file is complete before the next line reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds the UTF-16LE bytes of s, low byte first, for comparing against written files. For example
// u"[" (0x005B) becomes "\x5B\x00". Surrogate pairs pass through as two units.
std::string Utf16Bytes(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

class TarvoParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-params-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the created path afterwards. A
    // failed ASSERT here stops the test before it touches any directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A marker of this test alone, so tests may run in parallel.
    marker_ = "/korvel-test-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears a marker left by an earlier run that happened to have the same pid and test name, so
    // every test starts with the marker absent.
    RemoveFtReadMarker(marker_);
  }
  void TearDown() override {
    RemoveFtReadMarker(marker_);
    // remove_all also removes the subdirectories that tests create to make a name unreadable as a
    // file.
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string marker_;
};

// With neither file present, reading reports kMissing and fills every field with its default. The
// last checks tie these values to DefaultServerParams and DefaultFtParams, so the two paths cannot
// drift apart.
TEST_F(TarvoParamsTest, MissingFilesGiveDefaults) {
  TServerParams p;
  EXPECT_EQ(ReadServerParams(dir_, p), TIniLoad::kMissing);
  EXPECT_EQ(p.PortMain, 7023u);
  EXPECT_EQ(p.PortAdmin, 7024u);
  EXPECT_TRUE(p.StartMain);
  EXPECT_TRUE(p.StartAdmin);
  EXPECT_FALSE(p.StartMainSSL);
  EXPECT_EQ(p.PortMainSSL, 7033u);
  EXPECT_EQ(p.PortWeb, 7080u);
  EXPECT_EQ(p.PortWebSSL, 7443u);
  EXPECT_EQ(p.WebOrigins, "");
  EXPECT_EQ(p.WebPingSecs, 0u);
  EXPECT_EQ(p.TrustedProxies, "");
  EXPECT_TRUE(p.RegistrationEnabled);
  EXPECT_TRUE(p.RegSecEmailRequired);
  EXPECT_EQ(p.AdminKeySecs, 120u);
  EXPECT_EQ(p.RegAllowedChars, "abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(p.RegDisallowedFirst, "0123456789");
  EXPECT_EQ(p.MaxAccNameLen, 255u);
  EXPECT_EQ(p.TarvoParams.MaxContactAccNameLen, 255u);
  EXPECT_EQ(p.TarvoParams.MaxMsgAccNameLen, 255u);
  EXPECT_EQ(p.TarvoParams.UserDirectory.MaxAccNameLen, 255u);
  EXPECT_EQ(p.TarvoParams.ExtPropsPerItem, 3u);
  EXPECT_EQ(p.TarvoParams.ExtPropSize, 1024u);
  EXPECT_EQ(p.TarvoParams.PresenceFlags, 0u);
  EXPECT_TRUE(p.TarvoParams.FastMultipleMsgs);
  EXPECT_TRUE(p.TarvoParams.UserDirectory.AllowChangePassword);
  EXPECT_EQ(p.ServerVersion, kServerVersion);
  const TFileTransferParams& ft = p.TarvoParams.FileTransfer;
  EXPECT_TRUE(ft.FileTransferEnabled);
  EXPECT_FALSE(ft.FTProxiedEnabled);
  EXPECT_EQ(ft.FTProxyPort, 7025u);
  EXPECT_EQ(ft.MaxClientsCount, 50u);
  EXPECT_EQ(ft.MaxFilePathLen, 32767u);
  EXPECT_EQ(ft.FTTodayTransfer, 0u);

  EXPECT_EQ(p, DefaultServerParams());
  EXPECT_EQ(ft, DefaultFtParams());
  EXPECT_TRUE(fs::is_empty(dir_));  // reading creates nothing
}

// A directory named like the settings file exists but cannot be loaded, so it gives kUnreadable.
// The server part of the record is left as it was while the readable relay file is still applied,
// which is why the ports differ in the first half.
TEST_F(TarvoParamsTest, UnreadableFileLeavesTheRecordAsItWas) {
  fs::create_directory(Path(kServerIniName));  // exists, cannot be read as a file
  WriteFileBytes(Path(kFtIniName), "[FileTransferServer]\nFTProxyPort=8000\n");

  TServerParams at_start;  // at start every field is 0 or empty
  EXPECT_EQ(ReadServerParams(dir_, at_start), TIniLoad::kUnreadable);
  EXPECT_EQ(at_start.PortMain, 0u);
  EXPECT_FALSE(at_start.StartMain);
  EXPECT_EQ(at_start.RegAllowedChars, "");
  EXPECT_EQ(at_start.TarvoParams.FileTransfer.FTProxyPort, 8000u);  // that file was readable

  // Here both names are directories, so a fully filled record, including the changed PortMain of
  // 9000, must come back unchanged from both ReadServerParams and ReadFtParams.
  TServerParams running = DefaultServerParams();
  running.PortMain = 9000;
  fs::remove(Path(kFtIniName));
  fs::create_directory(Path(kFtIniName));
  TServerParams before = running;
  ReadServerParams(dir_, running);
  EXPECT_EQ(running, before);
  TFileTransferParams ft = DefaultFtParams();
  ft.FTProxyPort = 1;
  EXPECT_EQ(ReadFtParams(dir_, ft), TIniLoad::kUnreadable);
  EXPECT_EQ(ft.FTProxyPort, 1u);

  // Neither is overwritten: that would drop every key we cannot see.
  EXPECT_FALSE(WriteServerParams(dir_, running, marker_));
  // The refused write leaves the directory in place and raises no marker, so the relay server is
  // not told to reload.
  EXPECT_TRUE(fs::is_directory(Path(kServerIniName)));
  EXPECT_FALSE(FtReadMarkerExists(marker_));
}

// Each case writes one key into one file and reads it into a fresh record. The getters return
// uint64_t so one column covers both 32-bit fields and the 64-bit counter. The cases show that
// values below a lower bound are raised to it (AdminKeySecs 5 becomes 10, MaxAccNameLen 0 becomes
// 1). Values above an upper bound, or unparsable ones, fall back to the default (MaxAccNameLen
// 1025 becomes 255). A single MaxAccNameLen in [Server] also sets MaxMsgAccNameLen but not the
// relay's own limit.
TEST_F(TarvoParamsTest, AdjustsValuesOnReading) {
  using Get = std::function<uint64_t(const TServerParams&)>;
  const Get admin_secs = [](const TServerParams& p) { return p.AdminKeySecs; };
  const Get acc_len = [](const TServerParams& p) { return p.MaxAccNameLen; };
  const Get msg_acc_len = [](const TServerParams& p) { return p.TarvoParams.MaxMsgAccNameLen; };
  const Get port = [](const TServerParams& p) { return p.PortMain; };
  const Get flags = [](const TServerParams& p) { return p.TarvoParams.PresenceFlags; };
  const Get ft_acc = [](const TServerParams& p) { return p.TarvoParams.FileTransfer.MaxAccNameLen; };
  const Get ft_host = [](const TServerParams& p) { return p.TarvoParams.FileTransfer.MaxHostIPLen; };
  const Get ft_name = [](const TServerParams& p) { return p.TarvoParams.FileTransfer.MaxFileNameLen; };
  const Get ft_path = [](const TServerParams& p) { return p.TarvoParams.FileTransfer.MaxFilePathLen; };
  const Get ft_today = [](const TServerParams& p) { return p.TarvoParams.FileTransfer.FTTodayTransfer; };
  const Get ft_port = [](const TServerParams& p) { return p.TarvoParams.FileTransfer.FTProxyPort; };
  const struct {
    bool ft_file;
    const char* line;
    Get get;
    uint64_t expected;
  } cases[] = {
      {false, "AdminKeySecs=5", admin_secs, 10},
      {false, "AdminKeySecs=0", admin_secs, 10},
      {false, "AdminKeySecs=10", admin_secs, 10},
      {false, "AdminKeySecs=11", admin_secs, 11},
      {false, "AdminKeySecs=-1", admin_secs, 10},
      {false, "MaxAccNameLen=0", acc_len, 1},
      {false, "MaxAccNameLen=0", msg_acc_len, 1},
      {false, "MaxAccNameLen=5000", acc_len, 255},
      {false, "MaxAccNameLen=1024", acc_len, 1024},
      {false, "MaxAccNameLen=1025", acc_len, 255},
      {false, "MaxAccNameLen=-1", acc_len, 255},
      {false, "MaxAccNameLen=1024", ft_acc, 255},  // the server's limit is not the relay's
      {false, "PortMain=abc", port, 7023},
      {false, "PortMain=70000000000", port, 7023},
      {false, "ShowClientsIPs=1", flags, kPresenceFlagShowIPs},
      {true, "MaxAccNameLen=0", ft_acc, 1},
      {true, "MaxAccNameLen=2000", ft_acc, 255},
      {true, "MaxHostIPLen=0", ft_host, 1024},
      {true, "MaxFileNameLen=0", ft_name, 255},
      {true, "MaxFilePathLen=0", ft_path, 32767},
      {true, "MaxFilePathLen=7", ft_path, 7},
      {true, "FTProxyPort=x1", ft_port, 7025},
      {true, "FTProxyPort=0", ft_port, 0},  // no relay, not the default port
      {true, "FTProxyPort=65536", ft_port, 7025},
      {true, "FTTodayTransfer=123456789012", ft_today, 123456789012ull},
      {true, "FTTodayTransfer=lots", ft_today, 0},
      {true, "FTTodayTransfer=-5", ft_today, 0},
  };
  for (const auto& c : cases) {
    // Both files are removed first so the previous case's file cannot leak a value into this read.
    fs::remove(Path(kServerIniName));
    fs::remove(Path(kFtIniName));
    if (c.ft_file) {
      // CRLF line ends here check that the reader accepts them as well as the "\n" used elsewhere.
      WriteFileBytes(Path(kFtIniName), std::string("[FileTransferServer]\r\n") + c.line + "\r\n");
    } else {
      WriteFileBytes(Path(kServerIniName), std::string("[Server]\r\n") + c.line + "\r\n");
    }
    // A fresh record starts at zeros, so the expected values can only come from the read.
    TServerParams p;
    ReadServerParams(dir_, p);
    EXPECT_EQ(c.get(p), c.expected) << c.line;
  }
}

// Section and key names match in any letter case, spaces around "=" are allowed, and both UTF-8
// without a BOM and UTF-8 with one are read. Only the character-set keys are lowercased; the
// registration URL keeps its bytes.
TEST_F(TarvoParamsTest, ReadsHandEditedUtf8AndLowerCasesCharacterSets) {
  WriteFileBytes(Path(kServerIniName),
                 "[server]\n"
                 "regallowedchars = ABC\xC3\x84\xC3\x96xyz\n"  // ABCÄÖxyz
                 "RegDisallowedLast=_Z\n"
                 "RegistrationURL=https://example.org/r\xC3\xA9gister\n"
                 "[GLOBAL]\n"
                 "ParamsReadOnly=1\n");
  WriteFileBytes(Path(kFtIniName), "\xEF\xBB\xBF[FileTransferServer]\nFTProxyHost=h\xC3\xB4te.example\n");
  TServerParams p;
  ASSERT_EQ(ReadServerParams(dir_, p), TIniLoad::kLoaded);
  // Lowercasing covers the two-byte UTF-8 letters too, not only ASCII.
  EXPECT_EQ(p.RegAllowedChars, "abc\xC3\xA4\xC3\xB6xyz");
  EXPECT_EQ(p.RegDisallowedLast, "_z");
  EXPECT_EQ(p.RegistrationURL, "https://example.org/r\xC3\xA9gister");
  EXPECT_TRUE(p.ParamsReadOnly);
  EXPECT_EQ(p.TarvoParams.FileTransfer.FTProxyHost, "h\xC3\xB4te.example");
}

// Sets many non-default fields, including text with non-ASCII bytes, a 64-char key and a count
// above the signed 32-bit range. It writes them and expects the read-back record to be equal field
// for field.
TEST_F(TarvoParamsTest, WriteThenReadGivesTheSameRecord) {
  TServerParams p = DefaultServerParams();
  p.ParamsReadOnly = true;
  p.BaseDir = "/srv/korvel/db \xC3\xA9";
  p.PortMainOpt1 = 7100;
  p.CurAdminKey = "K3y+/==";
  p.AdminKeySecs = 600;
  p.MaxClientsCount = 4000000000u;  // above the signed range
  p.ShowClientsIPs = true;
  p.TarvoParams.MaxNotesCount = 12;
  p.TarvoParams.AutoRemoveAuth = true;
  p.TarvoParams.UserDirectory.SecureEmailPassChangeURL = "https://x/\xE2\x82\xAC";
  p.TarvoParams.UserDirectory.AllowChangePassword = false;
  p.TarvoParams.MaxTranspCountPerAcc = 9;
  p.WinDomainAuth = true;
  p.TarvoParams.FileTransfer.FTProxyHost = "relay.example";
  p.TarvoParams.FileTransfer.FTProxyLimit = 100;
  p.PortWeb = 0;
  p.PortWebSSL = 8443;
  p.WebOrigins = "https://chat.example.org, http://10.0.0.7:8080";
  p.WebPingSecs = 45;
  p.TrustedProxies = "10.0.0.0/8, ::1";

  ASSERT_TRUE(WriteServerParams(dir_, p, marker_));
  // The write derives PresenceFlags from ShowClientsIPs on p itself, so p already holds the flag
  // the read will produce and the comparison below holds.
  EXPECT_EQ(p.TarvoParams.PresenceFlags, kPresenceFlagShowIPs);
  TServerParams back;
  ASSERT_EQ(ReadServerParams(dir_, back), TIniLoad::kLoaded);
  EXPECT_EQ(back, p);

  // The expected head shows the layout: a FF FE byte-order mark, [Global] first with ServerVersion
  // then ParamsReadOnly, a blank line, then [Server] opening with BaseDir.
  const std::string bytes = ReadFileBytes(Path(kServerIniName));
  const std::string head = "\xFF\xFE" + Utf16Bytes(u"[Global]\r\nServerVersion=1.0.48.1\r\nParamsReadOnly=1\r\n"
                                                   u"\r\n[Server]\r\nBaseDir=/srv/korvel/db \u00E9\r\n"
                                                   u"PortMain=7023\r\nPortMainOpt1=7100\r\n");
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  // 4000000000 is written as an unsigned decimal, not as its negative 32-bit reading.
  EXPECT_NE(bytes.find(Utf16Bytes(u"\r\nMaxClientsCount=4000000000\r\n")), std::string::npos);
  // The last four bytes are CR and LF in UTF-16LE, so the file ends with a line end.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), Utf16Bytes(u"\r\n"));

  // ParamsReadOnly is stored only under [Global]; under [Server] the key is absent, so the default
  // false comes back.
  EXPECT_EQ(ReadIniBool(kGlobalSection, "ParamsReadOnly", false, Path(kServerIniName)), true);
  EXPECT_EQ(ReadIniBool(kServerSection, "ParamsReadOnly", false, Path(kServerIniName)), false);
}

// A settings write from the messaging server leaves out FTTodayTransfer from the relay file,
// because its copy of that counter may be stale. It then raises the read marker so the relay
// reloads.
TEST_F(TarvoParamsTest, SettingsWriteLeavesTheCounterToTheRelayServer) {
  TServerParams p = DefaultServerParams();
  p.TarvoParams.FileTransfer.FTTodayTransfer = 5;  // the messaging server's copy is stale
  ASSERT_TRUE(WriteServerParams(dir_, p, marker_));
  TIniFile ftc;
  ASSERT_EQ(ftc.Load(Path(kFtIniName)), TIniLoad::kLoaded);
  EXPECT_FALSE(ftc.ValueExists(kFtSection, "FTTodayTransfer"));
  EXPECT_EQ(ftc.ReadString(kFtSection, "FTProxyPort", ""), "7025");

  // The marker stays until the relay server takes it, once.
  EXPECT_TRUE(FtReadMarkerExists(marker_));
  EXPECT_TRUE(FtReadMarkerExists(marker_));
  EXPECT_TRUE(TakeFtReadMarker(marker_));
  EXPECT_FALSE(TakeFtReadMarker(marker_));

  // The relay server's form stores the counter and raises no marker.
  TFileTransferParams ft = DefaultFtParams();
  ASSERT_EQ(ReadFtParams(dir_, ft), TIniLoad::kLoaded);
  ft.FTTodayTransfer = 123456789012ull;
  ASSERT_TRUE(WriteFtParams(dir_, ft, TFtWriteForm::kWithCounter, marker_));
  // Day is written straight into the file as a key that only the relay sets, to prove a later
  // settings write keeps it.
  ASSERT_TRUE(WriteIniString(kFtSection, "Day", "17", Path(kFtIniName)));
  // The marker was taken above and the kWithCounter write raised no new one.
  EXPECT_FALSE(FtReadMarkerExists(marker_));

  // A later settings write keeps the relay server's counter and its Day.
  p.TarvoParams.FileTransfer.FTProxyPort = 7026;
  // This write replaces only the keys it owns. The counter and Day survive while FTProxyPort
  // changes to 7026, and the marker is raised again.
  ASSERT_TRUE(WriteServerParams(dir_, p, marker_));
  ASSERT_EQ(ftc.Load(Path(kFtIniName)), TIniLoad::kLoaded);
  EXPECT_EQ(ftc.ReadString(kFtSection, "FTTodayTransfer", ""), "123456789012");
  EXPECT_EQ(ftc.ReadString(kFtSection, "Day", ""), "17");
  EXPECT_EQ(ftc.ReadString(kFtSection, "FTProxyPort", ""), "7026");
  EXPECT_TRUE(FtReadMarkerExists(marker_));

  TFileTransferParams relay;
  ASSERT_EQ(ReadFtParams(dir_, relay), TIniLoad::kLoaded);
  EXPECT_EQ(relay.FTTodayTransfer, 123456789012ull);
  EXPECT_EQ(relay.FTProxyPort, 7026u);
}

// Adding an existing marker still succeeds, and removing is idempotent.
TEST_F(TarvoParamsTest, MarkerIsAddIfAbsentAndTakeOnce) {
  EXPECT_FALSE(FtReadMarkerExists(marker_));
  EXPECT_FALSE(TakeFtReadMarker(marker_));
  EXPECT_TRUE(AddFtReadMarker(marker_));
  EXPECT_TRUE(AddFtReadMarker(marker_));  // already there: still raised
  EXPECT_TRUE(FtReadMarkerExists(marker_));
  RemoveFtReadMarker(marker_);
  EXPECT_FALSE(FtReadMarkerExists(marker_));
  RemoveFtReadMarker(marker_);  // removing an absent marker is harmless
}

// ReadIniBool returns an optional: false when the file is missing even though the default passed
// is true, the default when the file exists without the key, and nullopt when the file cannot be
// read.
TEST_F(TarvoParamsTest, SingleValueHelpers) {
  const std::string file = Path(kServerIniName);
  EXPECT_EQ(ReadIniBool(kGlobalSection, "ParamsReadOnly", true, file), false);  // no file

  // Repeated writes to one key replace it in place. A new section is appended after the existing
  // one and separated by a blank line, which the full-file comparison below pins down.
  ASSERT_TRUE(WriteIniString(kServerSection, "CurAdminKey", "abc", file));
  ASSERT_TRUE(WriteIniString(kGlobalSection, "ServerVersion", "1.0.48.1", file));
  ASSERT_TRUE(WriteIniString(kServerSection, "CurAdminKey", "def", file));
  EXPECT_EQ(ReadIniBool(kGlobalSection, "ParamsReadOnly", true, file), true);  // no key
  ASSERT_TRUE(WriteIniString(kGlobalSection, "ParamsReadOnly", "2", file));
  // "2" reads as true, so the value is not limited to 0 or 1.
  EXPECT_EQ(ReadIniBool(kGlobalSection, "ParamsReadOnly", false, file), true);

  EXPECT_EQ(ReadFileBytes(file),
            "\xFF\xFE" + Utf16Bytes(u"[Server]\r\nCurAdminKey=def\r\n\r\n"
                                    u"[Global]\r\nServerVersion=1.0.48.1\r\nParamsReadOnly=2\r\n"));

  const std::string dir_file = Path("unreadable.ini");
  fs::create_directory(dir_file);
  EXPECT_EQ(ReadIniBool(kGlobalSection, "ParamsReadOnly", false, dir_file), std::nullopt);
  EXPECT_FALSE(WriteIniString(kServerSection, "K", "v", dir_file));
}

// The settings come from TarvoSsl/Certif/certif.ini under the given directory, with or without a
// trailing slash on the directory. Usable needs both the certificate and the key file to exist.
TEST_F(TarvoParamsTest, CertificateSettings) {
  EXPECT_FALSE(ReadCertificateSettings(dir_).Usable);  // no certif.ini

  const std::string certif = Path("TarvoSsl/Certif/");
  fs::create_directories(certif);
  const std::string other = Path("elsewhere.key");
  WriteFileBytes(certif + "certif.ini", "[Certificate]\nCertFile=server.pem\nPrivKeyFile=" + other +
                                            "\nPrivKeyPass=s3cret\n");
  TCertificateSettings c = ReadCertificateSettings(dir_ + "/");
  EXPECT_EQ(c.CertFile, certif + "server.pem");  // no directory part: the Certif directory
  EXPECT_EQ(c.PrivKeyFile, other);               // a path is taken as it is
  EXPECT_EQ(c.PrivKeyPass, "s3cret");
  EXPECT_FALSE(c.Usable);  // neither file exists

  WriteFileBytes(certif + "server.pem", "cert");
  // Only the certificate exists yet, so Usable stays false.
  EXPECT_FALSE(ReadCertificateSettings(dir_).Usable);  // only one of them
  WriteFileBytes(other, "key");
  EXPECT_TRUE(ReadCertificateSettings(dir_).Usable);

  // An empty name never stands for the directory itself.
  WriteFileBytes(certif + "certif.ini", "[Certificate]\nCertFile=\nPrivKeyFile=" + other + "\n");
  // An empty CertFile stays empty instead of resolving to the Certif directory, and so is not
  // usable.
  c = ReadCertificateSettings(dir_);
  EXPECT_EQ(c.CertFile, "");
  EXPECT_FALSE(c.Usable);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// An empty subclass that reuses the fixture only to group the warning tests under their own name.
class TarvoParamsWarnings : public TarvoParamsTest {};

// Each case writes one [Server] line, checks the value used through a pointer to a uint32_t
// member, and checks that at most one warning appears. Warnings are matched by substring, so a
// case may give only the part it cares about. PortMain must lie in 1 to 65535 while the optional
// ports accept 0. "1e3" is rejected as not a number, so exponents are not parsed. The relay file
// is never written here, yet the result is still kLoaded.
TEST_F(TarvoParamsWarnings, UnreadableAndOutOfRangeValuesAreNamed) {
  struct TCase {
    const char* line;     // in section Server
    const char* warning;  // "" when none is expected
    uint32_t TServerParams::*field;
    uint32_t used;
  };
  const TCase cases[] = {
      {"PortMain=abc", "KorvelSrv.ini: [Server] PortMain=abc is not a number; using 7023", &TServerParams::PortMain, 7023},
      {"PortMain=70000", "[Server] PortMain=70000 is out of range (1 to 65535); using 7023", &TServerParams::PortMain, 7023},
      {"PortMain=0", "PortMain=0 is out of range", &TServerParams::PortMain, 7023},
      {"PortMain=7100", "", &TServerParams::PortMain, 7100},
      {"PortMainOpt1=0", "", &TServerParams::PortMainOpt1, 0},
      {"PortMainOpt2=65536", "PortMainOpt2=65536 is out of range (0 to 65535); using 0", &TServerParams::PortMainOpt2, 0},
      {"AuthTimeout=1e3", "AuthTimeout=1e3 is not a number; using 60", &TServerParams::AuthTimeout, 60},
      {"AdminKeySecs=5", "AdminKeySecs=5 is out of range; using 10", &TServerParams::AdminKeySecs, 10},
      {"MaxAccNameLen=0", "MaxAccNameLen=0 is out of range; using 1", &TServerParams::MaxAccNameLen, 1},
      {"PortWeb=0", "", &TServerParams::PortWeb, 0},  // off
      {"PortWeb=65536", "PortWeb=65536 is out of range (0 to 65535); using 7080", &TServerParams::PortWeb, 7080},
      {"PortWebSSL=70000", "PortWebSSL=70000 is out of range (0 to 65535); using 7443", &TServerParams::PortWebSSL,
       7443},
      {"WebPingSecs=3600", "", &TServerParams::WebPingSecs, 3600},
      {"WebPingSecs=3601", "WebPingSecs=3601 is out of range (0 to 3600); using 0", &TServerParams::WebPingSecs, 0},
  };
  for (const TCase& c : cases) {
    WriteFileBytes(Path("KorvelSrv.ini"), std::string("[Server]\n") + c.line + "\n");
    TServerParams p;
    std::vector<std::string> warnings;
    EXPECT_EQ(ReadServerParams(dir_, p, &warnings), TIniLoad::kLoaded);
    EXPECT_EQ(p.*c.field, c.used) << c.line;
    if (*c.warning == 0) {
      EXPECT_TRUE(warnings.empty()) << c.line << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.line;
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
  // A boolean other than 0 or 1 warns and names the value it used.
  WriteFileBytes(Path("KorvelSrv.ini"), "[Server]\nStartMain=yes\n");
  TServerParams p;
  std::vector<std::string> warnings;
  ReadServerParams(dir_, p, &warnings);
  EXPECT_TRUE(p.StartMain);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("StartMain=yes is not 0 or 1; using 1"), std::string::npos);
}

// 512 bytes from a fixed multiplicative formula stand in for a binary file. Both files are
// rejected, the result is kUnreadable, and the record keeps its values. There is one warning per
// file, server file first.
TEST_F(TarvoParamsWarnings, BinaryFilesAreNotSettings) {
  std::string junk;
  for (int i = 0; i < 512; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
  WriteFileBytes(Path("KorvelSrv.ini"), junk);
  WriteFileBytes(Path("KorvelFtc.ini"), junk);
  TServerParams p = DefaultServerParams();
  p.PortMain = 1234;
  std::vector<std::string> warnings;
  EXPECT_EQ(ReadServerParams(dir_, p, &warnings), TIniLoad::kUnreadable);
  EXPECT_EQ(p.PortMain, 1234u);  // left as it was
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("KorvelSrv.ini: not a text settings file"), std::string::npos);
  EXPECT_NE(warnings[1].find("KorvelFtc.ini: not a text settings file"), std::string::npos);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Fixture whose helper writes both files afresh and returns the warnings of one read.
class TarvoParamsKeyWarnings : public TarvoParamsTest {
 protected:
  // The warnings reading gives for the file content; "" in place of the
  // second file leaves it missing.
  std::vector<std::string> Warnings(const std::string& srv, const std::string& ftc, TServerParams& p) {
    WriteFileBytes(Path("KorvelSrv.ini"), srv);
    // The relay file is removed before the optional rewrite so one call's relay file never
    // survives into the next.
    fs::remove(Path("KorvelFtc.ini"));
    if (!ftc.empty()) WriteFileBytes(Path("KorvelFtc.ini"), ftc);
    std::vector<std::string> warnings;
    // Resetting p keeps values from an earlier call out of this read.
    p = TServerParams{};
    ReadServerParams(dir_, p, &warnings);
    return warnings;
  }
};

// Keys nobody reads are named, with the known key a typing error most
// likely meant; the setting they were meant for keeps its default.
TEST_F(TarvoParamsKeyWarnings, UnknownKeysAreNamedWithTheClosestKnownKey) {
  // The cases show that a typo gets a suggestion, keeping the spelling as written even in
  // lowercase, while an unrelated key gets none. Keys that only one of the two programs reads, in
  // any case, give no warning, and nothing is reported for sections no reader uses.
  struct TCase {
    const char* srv;
    const char* ftc;
    const char* warning;  // "" when none is expected
  };
  const TCase cases[] = {
      {"[Server]\nBindAdress=127.0.0.1\n", "",
       "KorvelSrv.ini: [Server] BindAdress is not a setting (did you mean BindAddress?); it is ignored"},
      {"[Server]\nbindadress=127.0.0.1\n", "", "[Server] bindadress is not a setting (did you mean BindAddress?)"},
      {"[Server]\nMaxClientCount=5\n", "", "(did you mean MaxClientsCount?)"},
      {"[Global]\nParamsReadOnli=1\n", "", "[Global] ParamsReadOnli is not a setting (did you mean ParamsReadOnly?)"},
      {"[Server]\nFavouriteColour=blue\n", "", "[Server] FavouriteColour is not a setting; it is ignored"},
      {"", "[FileTransferServer]\nFTProxyPrt=7025\n",
       "KorvelFtc.ini: [FileTransferServer] FTProxyPrt is not a setting (did you mean FTProxyPort?)"},
      // Known keys in any letter case, and those only one program reads.
      {"[Server]\nbindaddress=127.0.0.1\nADMINBINDADDRESS=127.0.0.1\nMaxSendQueue=600000\n"
       "ExtKeepAliveSecs=30\n[Global]\nServerVersion=1.0.48.1\n",
       "[FileTransferServer]\nLogsDir=/tmp\nDay=3\nFTTodayTransfer=5\nMaxClientsPerAddress=4\n", ""},
      // Sections nobody reads are someone else's business.
      {"[Notes]\nBindAdress=1\n", "", ""},
  };
  for (const TCase& c : cases) {
    TServerParams p;
    const std::vector<std::string> warnings = Warnings(c.srv, c.ftc, p);
    // continue skips the count check that applies only to cases expecting a warning.
    if (*c.warning == 0) {
      EXPECT_TRUE(warnings.empty()) << c.srv << c.ftc << ": " << (warnings.empty() ? "" : warnings[0]);
      continue;
    }
    // ASSERT ends the whole test on the first case with a wrong count, so later cases then go
    // unchecked.
    ASSERT_EQ(warnings.size(), 1u) << c.srv << c.ftc;
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
  TServerParams p;
  Warnings("[Server]\nBindAdress=127.0.0.1\n", "", p);
  EXPECT_EQ(p.BindAddress, "");  // what the warning is about
  // Reading without warnings is unchanged by them.
  WriteFileBytes(Path("KorvelSrv.ini"), "[Server]\nBindAdress=127.0.0.1\nMaxClientsCount=-3\n");
  TServerParams quiet;
  EXPECT_EQ(ReadServerParams(dir_, quiet), TIniLoad::kLoaded);
  // Without a warning list the value is still taken: -3 as an unsigned 32-bit number is 2^32 - 3 =
  // 4294967293.
  EXPECT_EQ(quiet.MaxClientsCount, 4294967293u);
}

// A negative number for an unsigned key is used as its unsigned reading,
// as always, and named with that value; an adjustment that replaces it
// names the value it used instead, once.
TEST_F(TarvoParamsKeyWarnings, NegativeUnsignedValuesAreNamedWithTheValueUsed) {
  // Each case must give exactly one warning. Where an adjustment replaces the negative value, as
  // with PortMain -1 or AdminKeySecs -5, it names only the replacement. The 64-bit counter
  // FTTodayTransfer does not wrap: -7 gives 0.
  struct TCase {
    const char* srv;
    const char* ftc;
    const char* warning;
  };
  const TCase cases[] = {
      {"[Server]\nMaxClientsCount=-3\n", "",
       "KorvelSrv.ini: [Server] MaxClientsCount=-3 is negative, but the setting is unsigned; using 4294967293"},
      {"[Server]\nMaxSendQueue=-1\n", "", "[Server] MaxSendQueue=-1 is negative, but the setting is unsigned; using 4294967295"},
      {"[Server]\nPortMain=-1\n", "", "[Server] PortMain=-1 is out of range (1 to 65535); using 7023"},
      {"[Server]\nAdminKeySecs=-5\n", "", "[Server] AdminKeySecs=-5 is out of range; using 10"},
      {"", "[FileTransferServer]\nMaxClientsCount=-2\n",
       "KorvelFtc.ini: [FileTransferServer] MaxClientsCount=-2 is negative, but the setting is unsigned; using 4294967294"},
      {"", "[FileTransferServer]\nFTTodayTransfer=-7\n", "[FileTransferServer] FTTodayTransfer=-7 is negative; using 0"},
      {"", "[FileTransferServer]\nFTTodayTransfer=lots\n", "FTTodayTransfer=lots is not a number; using 0"},
  };
  for (const TCase& c : cases) {
    TServerParams p;
    const std::vector<std::string> warnings = Warnings(c.srv, c.ftc, p);
    ASSERT_EQ(warnings.size(), 1u) << c.srv << c.ftc << ": " << (warnings.empty() ? "" : warnings[0]);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
  TServerParams p;
  // Zero is neither negative nor out of range for these keys, so no warning is expected.
  EXPECT_TRUE(Warnings("[Server]\nMaxClientsCount=0\nPortMainOpt1=0\n", "", p).empty());
}

// A missing AdminBindAddress means loopback, while the key present but empty means an empty
// address, so absence and emptiness are told apart. A non-default address also survives a write
// and read.
TEST_F(TarvoParamsKeyWarnings, AdminBindAddressIsLoopbackUnlessSetOtherwise) {
  TServerParams p;
  Warnings("[Server]\nPortMain=7100\n", "", p);
  EXPECT_EQ(p.AdminBindAddress, "127.0.0.1");
  EXPECT_EQ(DefaultServerParams().AdminBindAddress, "127.0.0.1");
  Warnings("[Server]\nAdminBindAddress=\n", "", p);
  EXPECT_EQ(p.AdminBindAddress, "");  // every address, as before the setting
  Warnings("[Server]\nAdminBindAddress=::1\n", "", p);
  EXPECT_EQ(p.AdminBindAddress, "::1");
  p.AdminBindAddress = "127.0.0.2";
  ASSERT_TRUE(WriteServerParams(dir_, p, marker_));
  TServerParams back;
  ReadServerParams(dir_, back);
  EXPECT_EQ(back.AdminBindAddress, "127.0.0.2");
}

}  // namespace
}  // namespace korvel
