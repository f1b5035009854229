#include "tests/support/pg_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/run_program.h"

#include "tests/support/loopback_port.h"

namespace korvel::test {

namespace {

// The Debian package's programs; the version the distribution ships.
constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin/";

// The postmaster's pid: the first line of postmaster.pid.
long ReadPid(const std::string& data_dir) {
  std::ifstream in(data_dir + "postmaster.pid");
  long pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

TPgTestServer::~TPgTestServer() {
  if (!owned_) return;
  // The files go next: no shutdown checkpoint worth waiting for.
  StopWith("immediate");
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool TPgTestServer::Fail(std::string why) {
  problem_ = std::move(why);
  return false;
}

std::string TPgTestServer::AsServerUser(const std::string& command) const {
  return geteuid() == 0 ? "runuser -u postgres -- " + command : command;
}

bool TPgTestServer::Start() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "krvpg.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  dir_ = tmpl + "/";
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) return Fail("no postgres user: run tools/setup-deps.sh");
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail("chown failed");
  }
  chmod(dir_.c_str(), 0700);
  const auto [rc, out] = RunProgram(AsServerUser(
      std::string(kBinDir) + "initdb -D " + dir_ + "data -A trust -U postgres -E UTF8 " +
      "--locale=C --no-sync"));
  if (rc != 0) return Fail("initdb: " + out);
  port_ = FreeLoopbackPort();
  if (port_ == 0) return Fail("no free port");
  return Resume();
}

bool TPgTestServer::Attach(const std::string& handle_file, bool owned) {
  std::ifstream in(handle_file);
  std::string dir;
  unsigned port = 0;
  if (!std::getline(in, dir) || !(in >> port) || dir.empty() || port == 0 || port > 65535) {
    return Fail("no server named in " + handle_file);
  }
  const long pid = ReadPid(dir + "data/");
  const bool running = pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0;
  // An owner takes the files even of a server that is gone, to remove them.
  if (owned || running) {
    dir_ = dir;
    port_ = static_cast<uint16_t>(port);
    pid_ = running ? pid : 0;
    owned_ = owned;
  }
  return running || Fail("the server in " + dir + " is not running");
}

bool TPgTestServer::WriteHandle(const std::string& handle_file) const {
  std::ofstream out(handle_file, std::ios::trunc);
  out << dir_ << "\n" << port_ << "\n";
  return static_cast<bool>(out.flush());
}

bool TPgTestServer::Resume() {
  // Loopback only; the socket in the test's own directory; no durability
  // work (fsync) a throw-away cluster does not need.
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                              " -k " + dir_ + " -c fsync=off";
  const auto [rc, out] = RunProgram(AsServerUser(std::string(kBinDir) + "pg_ctl -D " + dir_ +
                                                 "data -l " + dir_ + "log -w -t 30 -o '" +
                                                 options + "' start"));
  if (rc != 0) return Fail("pg_ctl start: " + out);
  pid_ = ReadPid(dir_ + "data/");
  if (pid_ <= 0) return Fail("no postmaster.pid");
  return true;
}

bool TPgTestServer::Stop() { return StopWith("fast"); }

bool TPgTestServer::StopWith(const char* mode) {
  if (pid_ <= 0) return true;
  const auto [rc, out] = RunProgram(AsServerUser(std::string(kBinDir) + "pg_ctl -D " + dir_ + "data -m " + mode +
                                                 " -w -t 30 stop"));
  if (rc != 0) {
    // Immediate shutdown of the postmaster we started, by its pid; it
    // takes its children with it. Bounded wait for it to go.
    kill(static_cast<pid_t>(pid_), SIGQUIT);
    for (int i = 0; i < 100 && kill(static_cast<pid_t>(pid_), 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  pid_ = 0;
  return rc == 0;
}

std::string TPgTestServer::ConnInfo(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname + " user=postgres";
}

bool TPgTestServer::CreateDatabase(const std::string& name) {
  return Psql("postgres", "CREATE DATABASE " + name) == 0;
}

int TPgTestServer::Psql(const std::string& dbname, const std::string& sql,
                        std::string* output) const {
  // Test-made SQL only; the text goes through a file, not the shell. A
  // file per call: tests run statements from several threads at once, and
  // several test processes may share the server.
  static std::atomic<unsigned> next{0};
  const std::string file =
      dir_ + "query." + std::to_string(::getpid()) + "." + std::to_string(next++) + ".sql";
  {
    std::ofstream out(file, std::ios::trunc);
    out << sql;
  }
  chmod(file.c_str(), 0644);
  const auto [rc, out] =
      RunProgram(AsServerUser(std::string(kBinDir) + "psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                              std::to_string(port_) + " -U postgres -d " + dbname + " -f " + file));
  std::remove(file.c_str());
  if (output != nullptr) *output = out;
  return rc;
}

TPgTestServer& SharedPgTestServer() {
  static TPgTestServer server;
  static const bool started = [] {
    const char* handle = std::getenv("KORVEL_TEST_PG_HANDLE");
    if (handle != nullptr && *handle != '\0' && server.Attach(handle, /*owned=*/false)) return true;
    return server.Start();
  }();
  (void)started;
  return server;
}

}  // namespace korvel::test
