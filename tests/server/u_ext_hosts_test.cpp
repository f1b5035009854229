/*
 * Tests finding installed extensions and running their host processes. FindInstalledExtensions
 * scans a directory for subdirectories that hold a library named after themselves. TExtHosts
 * starts a host program with the library name and a port as arguments in a given working
 * directory, tracks it in Running, collects ended children in ReapEnded and ends them all with
 * StopAll. Small shell scripts play the host program.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/u_file_utils.h"
#include "server/ext/u_ext_hosts.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class ExtHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ext_hosts_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // Any file will do: only its name and place matter to the scan.
    std::ofstream(p) << "x";
  }
  // A host that records its arguments and working directory, then sleeps.
  std::string Script(const std::string& body) {
    const std::string path = (dir_ / "KrvExt32").string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // The script must be executable for Start to run it.
    chmod(path.c_str(), 0755);
    return path;
  }
  // A child that has ended but was not waited for still has a /proc entry, so a missing entry also
  // means it was reaped.
  static bool Gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }
  fs::path dir_;
};

TEST_F(ExtHostsTest, OnlyASubdirectoryWithItsOwnLibraryIsAnExtension) {
  const fs::path ext = dir_ / "TarvoExt";
  Touch(ext / "A" / "A.so");
  Touch(ext / "B" / "notes.txt");
  Touch(ext / "C" / "B.so");
  Touch(ext / "_EXTCFGS" / "_EXTCFGS.so");
  Touch(ext / "lonely.so");
  // Only A qualifies: B holds no library, C's library is not named after C, _EXTCFGS is passed
  // over although its name matches, and a library loose in the top directory does not count.
  EXPECT_EQ(FindInstalledExtensions(ext.string()), std::vector<std::string>{"A.so"});
  // A directory that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(FindInstalledExtensions((dir_ / "missing").string()).empty());
}

TEST_F(ExtHostsTest, HostGetsTheLibraryAndPortInTheProgramDirectoryAndIsReaped) {
  const std::string host = Script("echo \"$1 $2 $(pwd)\" > args.txt");
  TExtHosts hosts;
  ASSERT_TRUE(hosts.Start(host, "A.so", 7123, dir_.string()));
  ASSERT_EQ(hosts.Running().size(), 1u);
  const pid_t pid = hosts.Running()[0].ProcessId;
  std::vector<TExtHost> ended;
  // Polls every 20 ms, up to 250 times, about 5 seconds in all, until the script has ended and
  // been collected.
  for (int i = 0; i < 250 && ended.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = hosts.ReapEnded();
  }
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ProcessId, pid);
  EXPECT_TRUE(hosts.Running().empty());
  EXPECT_TRUE(Gone(pid));  // reaped: no zombie left
  std::string args;
  ASSERT_TRUE(ReadWholeFile((dir_ / "args.txt").string(), args));
  // The script received the library as $1 and the port as $2; pwd is compared with the canonical
  // path because the temporary directory may be reached through a symbolic link.
  EXPECT_EQ(args, "A.so 7123 " + fs::canonical(dir_).string() + "\n");
}

TEST_F(ExtHostsTest, HostInheritsNoDescriptorBeyondTheStandardOnes) {
  const std::string host = Script("ls /proc/$$/fd > fds.txt");
  TExtHosts hosts;
  ASSERT_TRUE(hosts.Start(host, "A.so", 1, dir_.string()));
  for (int i = 0; i < 250 && !hosts.Running().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hosts.ReapEnded();
  }
  std::string fds;
  ASSERT_TRUE(ReadWholeFile((dir_ / "fds.txt").string(), fds));
  // 0, 1, 2 and the one ls itself opens (3 or 255 for the shell's own).
  for (const std::string& line : {std::string("0\n"), std::string("1\n"), std::string("2\n")}) {
    EXPECT_NE(fds.find(line), std::string::npos);
  }
  // At most 5 entries: 0, 1, 2 and what ls and the shell open themselves, so no descriptor of the
  // test process leaks into the host.
  EXPECT_LE(std::count(fds.begin(), fds.end(), '\n'), 5) << fds;
}

TEST_F(ExtHostsTest, StopAllEndsAHostThatIgnoresSigtermAndReapsIt) {
  // The script ignores SIGTERM, so StopAll has to end it some other way once its wait runs out.
  const std::string host = Script("trap '' TERM\nwhile true; do sleep 1; done");
  TExtHosts hosts;
  ASSERT_TRUE(hosts.Start(host, "A.so", 1, dir_.string()));
  const pid_t pid = hosts.Running()[0].ProcessId;
  // Gives the shell time to install the trap before it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hosts.StopAll(200);
  EXPECT_TRUE(hosts.Running().empty());
  EXPECT_TRUE(Gone(pid));
}

TEST_F(ExtHostsTest, AMissingProgramStartsNothing) {
  TExtHosts hosts;
  // A program that does not exist makes Start fail and is not counted as started.
  EXPECT_FALSE(hosts.Start((dir_ / "nothing").string(), "A.so", 1, dir_.string()));
  EXPECT_EQ(hosts.StartedCount(), 0u);
}

}  // namespace
}  // namespace korvel
