// The domain check against a real PAM stack: pam_wrapper redirects PAM to
// service files written here, and pam_matrix authenticates against a small
// password file. Each check runs in a probe process with pam_wrapper
// preloaded.
#include "server/session/u_winad_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

struct TProbeCase {
  const char* name;
  const char* service;
  const char* guest;
  std::string account;
  std::string password;
  const char* mapped_user;  // PAM_USER that pam_set_items sets, or nullptr
  bool accepted;
};

class DomainCheckPam : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KORVEL_PAM_WRAPPER_LIB).empty() || !fs::exists(KORVEL_PAM_MATRIX_MODULE) ||
        !fs::exists(KORVEL_PAM_SET_ITEMS_MODULE)) {
      GTEST_SKIP() << "pam_wrapper with pam_matrix is not installed";
    }
    std::string tmpl = (fs::temp_directory_path() / "korvel-pam-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    passdb_ = dir_ + "/passdb";
    // One allowed service per user line.
    Write(passdb_,
          "alice:Secret-1:korvel\n"
          "carol:pw-carol:korvelmap\n"
          "erin:pw-erin:korvelecho\n");
    const std::string matrix = std::string(KORVEL_PAM_MATRIX_MODULE) + " passdb=" + passdb_;
    Write(dir_ + "/korvel",
          "auth required " + matrix + "\n"
          "account required " + matrix + "\n");
    // pam_set_items copies $PAM_USER into the PAM item after the account
    // check: the stack maps the user to another account.
    Write(dir_ + "/korvelmap",
          "auth required " + matrix + "\n"
          "account required " + matrix + "\n"
          "account required " + std::string(KORVEL_PAM_SET_ITEMS_MODULE) + "\n");
    // Whatever has no file of its own is refused.
    Write(dir_ + "/other",
          "auth required " + std::string(KORVEL_PAM_MATRIX_MODULE) + " passdb=" + dir_ + "/empty\n"
          "account required " + std::string(KORVEL_PAM_MATRIX_MODULE) + " passdb=" + dir_ + "/empty\n");
    Write(dir_ + "/empty", "");
    // Asks with echo on and chats (info and error messages) on the way.
    Write(dir_ + "/korvelecho",
          "auth required " + matrix + " echo verbose\n"
          "account required " + matrix + " verbose\n");
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Exit status of the probe: 0 accepted, 1 refused, anything else broken.
  int RunProbe(const TProbeCase& c) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("PAM_", 0) == 0 ||
          v.rfind("ASAN_OPTIONS=", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    env.push_back(std::string("LD_PRELOAD=") + KORVEL_PAM_WRAPPER_LIB);
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + dir_);
    env.push_back("PAM_MATRIX_PASSWD=" + passdb_);
    if (c.mapped_user) env.push_back(std::string("PAM_USER=") + c.mapped_user);
    if (kAsan) {
      // The preloaded wrapper comes before the ASan runtime, and ASan refuses
      // the deep binding the wrapper loads libpam with. pam_wrapper 1.1.4
      // reads the uid_wrapper name of the switch; the documented one is set
      // for later versions.
      const char* asan = getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0");
      env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
      env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string probe = KORVEL_WINAD_PROBE;
    std::string service = c.service, guest = c.guest, account = c.account;
    char* argv[] = {probe.data(), service.data(), guest.data(), account.data(), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
      close(fds[1]);
      return -1;
    }
    EXPECT_EQ(write(fds[1], c.password.data(), c.password.size()),
              static_cast<ssize_t>(c.password.size()));
    close(fds[1]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string dir_;
  std::string passdb_;
};

TEST_F(DomainCheckPam, AnswersThroughPam) {
  using namespace std::string_literals;
  const TProbeCase cases[] = {
      {"correct", "korvel", "nobody", "alice", "Secret-1", nullptr, true},
      {"wrong password", "korvel", "nobody", "alice", "Secret-2", nullptr, false},
      {"password prefix", "korvel", "nobody", "alice", "Secret-", nullptr, false},
      {"unknown user", "korvel", "nobody", "bob", "Secret-1", nullptr, false},
      {"user of another service", "korvel", "nobody", "carol", "pw-carol", nullptr, false},
      {"empty password", "korvel", "nobody", "alice", "", nullptr, false},
      {"empty account", "korvel", "nobody", "", "Secret-1", nullptr, false},
      // PAM would see only the part before the NUL, which is the right password.
      {"NUL in password", "korvel", "nobody", "alice", "Secret-1\0tail"s, nullptr, false},
      {"user is the guest account", "korvel", "alice", "alice", "Secret-1", nullptr, false},
      {"mapped to the guest", "korvelmap", "nobody", "carol", "pw-carol", "nobody", false},
      {"mapped to a configured guest", "korvelmap", "guest", "carol", "pw-carol", "guest", false},
      {"mapped to another user", "korvelmap", "nobody", "carol", "pw-carol", "dave", true},
      {"mapped, wrong password", "korvelmap", "nobody", "carol", "nope", "dave", false},
      {"echoed prompt and messages", "korvelecho", "nobody", "erin", "pw-erin", nullptr, true},
      {"echoed prompt, wrong password", "korvelecho", "nobody", "erin", "pw-erix", nullptr, false},
  };
  for (const TProbeCase& c : cases) {
    EXPECT_EQ(RunProbe(c), c.accepted ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace korvel
