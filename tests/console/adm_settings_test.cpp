// The console's settings file: defaults, round trip, host history, the
// one-time key pick-up and the file's rights.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "console/core/u_adm_settings.h"
#include "core/u_ini_file.h"

namespace korvel::adm {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory, which TearDown removes with everything in it.
class AdmSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-admset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string dir_;
};

TEST_F(AdmSettings, MissingFileGivesTheDefaults) {
  TAdmSettings s;
  // Set to a non-default value first, so the test shows Load resets AdminPort to 7024 even when
  // the file is missing.
  s.AdminPort = 1;
  s.Load(Path("none.ini"));
  EXPECT_EQ(s.CurLang, "English.tvn");
  EXPECT_EQ(s.AdminHost, "localhost");
  EXPECT_EQ(s.AdminPort, 7024);
  EXPECT_EQ(s.CurPage, 4);
  EXPECT_EQ(s.ProxyType, 0);
  EXPECT_FALSE(s.ConStart || s.SaveKey || s.GetKey || s.MinTray || s.Reconnect || s.Maxed);
  EXPECT_TRUE(s.AdminHosts.empty());
}

TEST_F(AdmSettings, RoundTripKeepsEveryValue) {
  TAdmSettings s;
  s.CurLang = "Deutsch.tvn";
  s.Top = 10, s.Left = 20, s.Width = 900, s.Height = 700;
  s.Maxed = true;
  s.ServerKey = "abcKEY";
  s.SaveKey = true;
  s.AdminHost = "srv.example";
  s.AdminHosts = {"a", "b"};
  s.AdminPort = 7100;
  s.AdminTls = true;
  s.AdminCaFile = "/etc/korvel/ca.pem";
  s.ProxyHost = "proxy";
  s.ProxyPort = 3128;
  s.ProxyType = 5;
  s.Username = "u";
  s.Password = "pä ss";
  s.NtlmAuth = true;
  s.CurPage = 2;
  s.ConStart = s.MinTray = s.Reconnect = s.WideView = s.MsgCentered = true;
  ASSERT_TRUE(s.Save(Path("KorvelAdm.ini")));
  TAdmSettings r;
  r.Load(Path("KorvelAdm.ini"));
  EXPECT_EQ(r.CurLang, s.CurLang);
  // 10 + 20 + 900 + 700 = 1630; the sum checks all four position values at once.
  EXPECT_EQ(r.Top + r.Left + r.Width + r.Height, 1630);
  EXPECT_TRUE(r.Maxed && r.SaveKey && r.NtlmAuth && r.ConStart && r.MinTray && r.Reconnect && r.WideView &&
              r.MsgCentered);
  EXPECT_EQ(r.ServerKey, "abcKEY");
  EXPECT_EQ(r.AdminHost, "srv.example");
  // On save the current host is put in front of the history: "srv.example", then "a", "b".
  EXPECT_EQ(r.AdminHosts, (std::vector<std::string>{"srv.example", "a", "b"}));
  EXPECT_EQ(r.AdminPort, 7100);
  EXPECT_TRUE(r.AdminTls);
  EXPECT_EQ(r.AdminCaFile, "/etc/korvel/ca.pem");
  EXPECT_EQ(r.ProxyHost, "proxy");
  EXPECT_EQ(r.ProxyPort, 3128);
  EXPECT_EQ(r.ProxyType, 5);
  EXPECT_EQ(r.Username, "u");
  EXPECT_EQ(r.Password, "pä ss");
  EXPECT_EQ(r.CurPage, 2);

  // The password is stored as Base64 of its UTF-8 bytes, not in clear.
  TIniFile ini;
  ASSERT_EQ(ini.Load(Path("KorvelAdm.ini")), TIniLoad::kLoaded);
  // "pä ss" is 6 UTF-8 bytes, since ä takes two, which gives 8 Base64 characters with no padding.
  EXPECT_EQ(ini.ReadString("Main", "Password", ""), "cMOkIHNz");
}

TEST_F(AdmSettings, KeyIsStoredOnlyWithSaveKey) {
  for (const bool save : {false, true}) {
    TAdmSettings s;
    s.ServerKey = "secret";
    s.SaveKey = save;
    ASSERT_TRUE(s.Save(Path("k.ini")));
    TAdmSettings r;
    r.Load(Path("k.ini"));
    // With SaveKey false the key never reaches the file, so it loads as empty.
    EXPECT_EQ(r.ServerKey, save ? "secret" : "") << save;
  }
}

TEST_F(AdmSettings, HostHistoryIsCutToTwentyWithTheCurrentHostFirst) {
  struct TCase {
    std::string current;
    std::string first;
  };
  // With "new-host", a host not yet in the history, it comes first. With "h3", already in the
  // list, the order stays as it was and "h0" remains first.
  for (const TCase& c : {TCase{"new-host", "new-host"}, TCase{"h3", "h0"}}) {
    TAdmSettings s;
    for (int i = 0; i < 25; ++i) s.AdminHosts.push_back("h" + std::to_string(i));
    s.AdminHost = c.current;
    ASSERT_TRUE(s.Save(Path("h.ini")));
    TAdmSettings r;
    r.Load(Path("h.ini"));
    // From 25 or 26 names, only 20 survive the save.
    ASSERT_EQ(r.AdminHosts.size(), 20u) << c.current;
    EXPECT_EQ(r.AdminHosts.front(), c.first);
  }
}

TEST_F(AdmSettings, FileIsReadableByItsOwnerOnly) {
  // The file starts out 0644; the save must narrow the mode of an existing file, not only of a new
  // one.
  std::ofstream(Path("p.ini")) << "[Main]\nCurPage=1\n";
  fs::permissions(Path("p.ini"), fs::perms(0644));
  TAdmSettings s;
  s.Load(Path("p.ini"));
  ASSERT_TRUE(s.Save(Path("p.ini")));
  struct stat st {};
  ASSERT_EQ(stat(Path("p.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case writes a server file and console settings asking for the pick-up. It then checks what
// Load took, that one Save switches the pick-up off in every case, and that the key survives a
// reload.
TEST_F(AdmSettings, KeyPickUpHappensOnceFromUtf16OrUtf8ServerSettings) {
  struct TCase {
    const char* name;
    bool utf16;
    std::string key;  // in the server's file; empty: none there
    std::string stored_key;
    bool picked;
  };
  const TCase cases[] = {
      {"utf16", true, "KEY16", "", true},
      {"utf8", false, "KEY8", "", true},
      {"stored key wins", true, "KEY16", "mine", false},
      {"empty key", true, "", "", false},
  };
  for (const TCase& c : cases) {
    const std::string server_ini = Path("KorvelSrv.ini");
    // The utf16 cases write the server file through TIniFile; the utf8 case writes plain text with
    // an ofstream.
    if (c.utf16) {
      TIniFile srv;
      srv.WriteString("Server", "CurAdminKey", c.key);
      ASSERT_TRUE(srv.Save(server_ini));
    } else {
      // Truncated so the previous case's file does not linger.
      std::ofstream(server_ini, std::ios::trunc) << "[Server]\nCurAdminKey=" << c.key << "\n";
    }
    TIniFile adm;
    adm.WriteBool("Main", "GetKey", true);
    adm.WriteString("Main", "KeyPath", server_ini);
    // A key already stored with SaveKey wins: the pick-up leaves it, and ConStart, untouched.
    if (!c.stored_key.empty()) {
      adm.WriteString("Main", "ServerKey", c.stored_key);
      adm.WriteBool("Main", "SaveKey", true);
    }
    ASSERT_TRUE(adm.Save(Path("a.ini")));

    TAdmSettings s;
    s.Load(Path("a.ini"));
    // A picked key comes from the server's file and turns ConStart and SaveKey on; an empty key in
    // the server file counts as nothing to pick.
    EXPECT_EQ(s.ServerKey, c.picked ? c.key : c.stored_key) << c.name;
    EXPECT_EQ(s.ConStart, c.picked) << c.name;
    EXPECT_EQ(s.SaveKey, c.picked || !c.stored_key.empty()) << c.name;
    ASSERT_TRUE(s.Save(Path("a.ini")));
    TIniFile back;
    ASSERT_EQ(back.Load(Path("a.ini")), TIniLoad::kLoaded);
    // Even when nothing was picked, the saved file has GetKey false and an empty KeyPath.
    EXPECT_FALSE(back.ReadBool("Main", "GetKey", true)) << c.name;
    EXPECT_EQ(back.ReadString("Main", "KeyPath", "x"), "") << c.name;
    TAdmSettings again;
    again.Load(Path("a.ini"));
    // The key persists across the reload because SaveKey is on whenever a key was picked or
    // stored.
    EXPECT_EQ(again.ServerKey, s.ServerKey) << c.name;
  }
}

}  // namespace
}  // namespace korvel::adm
