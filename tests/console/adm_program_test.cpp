// KorvelAdm as a program: started hidden ("/HIDE" in capitals) from a copy
// whose settings point at the server's settings file, it picks the admin key
// up, connects and logs in, and at SIGTERM saves the key for the next start
// while the one-time pick-up is switched off.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "console/core/u_adm_settings.h"
#include "core/u_ini_file.h"
#include "tests/support/test_server.h"

namespace korvel::adm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The console process, stopped by its pid whatever the test did.
class TConsoleProcess {
 public:
  // Kills and reaps the child if it is still running: Terminate sets pid_ to -1 only once the
  // child has been reaped.
  ~TConsoleProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Spawns dir/KorvelAdm with the "/HIDE" argument and only three environment entries. Qt runs
  // offscreen so no display is needed, and HOME and XDG_CONFIG_HOME point into dir. Stdin comes
  // from /dev/null; stdout and stderr both go to dir/output.txt.
  bool Start(const std::string& dir) {
    std::string exe = dir + "/KorvelAdm", hide = "/HIDE";
    std::string platform = "QT_QPA_PLATFORM=offscreen", home = "HOME=" + dir, xdg = "XDG_CONFIG_HOME=" + dir;
    char* argv[] = {exe.data(), hide.data(), nullptr};
    char* envp[] = {platform.data(), home.data(), xdg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Added after the open of fd 1, so stderr shares the output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves pid_ at -1, so neither Terminate nor the destructor signals anything.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // SIGTERM and a bounded wait; the exit code, or -1.
  int Terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // Polls up to 100 times at 100ms intervals, about 10 seconds, without blocking.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is reported as -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    // On timeout pid_ is kept, so the destructor still kills and reaps the child.
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(AdmProgram, PicksTheKeyUpConnectsHiddenAndSavesAtTerm) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  server.Set("BindAddress", "127.0.0.1");
  // StartAdmin opens the admin port the console connects to, and LogAdmin puts the admin's login
  // into the log WaitForLog reads.
  server.Set("StartAdmin", 1);
  server.Set("LogAdmin", 1);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitListening(server.AdminPort()));
  const std::string server_ini = server.Path("KorvelSrv.ini");
  TIniFile srv;
  ASSERT_EQ(srv.Load(server_ini), TIniLoad::kLoaded);
  // The key the server has in its settings file once started; the console must pick up this same
  // key.
  const std::string key = srv.ReadString("Server", "CurAdminKey", "");
  ASSERT_FALSE(key.empty());

  std::string dir = (fs::temp_directory_path() / "korvel-adm-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, inside the string's own buffer.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  struct TRemove {
    std::string d;
    // Removes the temporary directory at scope end, including when an ASSERT returns early.
    ~TRemove() { fs::remove_all(d); }
  } remove{dir};
  fs::copy_file(std::string(KORVEL_BIN_DIR) + "/KorvelAdm", dir + "/KorvelAdm");
  fs::copy(std::string(KORVEL_BIN_DIR) + "/Langs", dir + "/Langs", fs::copy_options::recursive);
  TIniFile adm;
  // GetKey with KeyPath asks for the one-time pick-up of the key from the server's file.
  adm.WriteBool("Main", "GetKey", true);
  adm.WriteString("Main", "KeyPath", server_ini);
  adm.WriteString("Main", "AdminHost", "127.0.0.1");
  adm.WriteInteger("Main", "AdminPort", server.AdminPort());
  ASSERT_TRUE(adm.Save(dir + "/KorvelAdm.ini"));

  TConsoleProcess console;
  ASSERT_TRUE(console.Start(dir));
  // Waits up to 15 seconds for a log line with "L LOGGED_IN" and "admin"; on failure the console's
  // own output is shown.
  EXPECT_TRUE(server.WaitForLog("L LOGGED_IN", 15s, "admin")) << TestServer::ReadFile(dir + "/output.txt");
  EXPECT_EQ(console.Terminate(), 0) << TestServer::ReadFile(dir + "/output.txt");

  TAdmSettings saved;
  saved.Load(dir + "/KorvelAdm.ini");
  EXPECT_EQ(saved.ServerKey, key);
  EXPECT_TRUE(saved.SaveKey);
  EXPECT_TRUE(saved.ConStart);
  // After the pick-up, the saved file keeps the key with SaveKey and ConStart on, and switches
  // GetKey off with an empty KeyPath.
  EXPECT_FALSE(saved.GetKey);
  EXPECT_EQ(saved.KeyPath, "");
  EXPECT_EQ(saved.AdminHosts.front(), "127.0.0.1");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/KorvelAdm.ini").c_str(), &st), 0);
  // The saved settings file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvel::adm
