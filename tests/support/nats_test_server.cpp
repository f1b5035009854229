#include "tests/support/nats_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"

namespace korvel::test {

namespace {

// Where Debian's package puts the broker.
constexpr const char* kNatsServer = "/usr/sbin/nats-server";

}  // namespace

TNatsTestServer::~TNatsTestServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool TNatsTestServer::Fail(std::string why) {
  problem_ = std::move(why);
  return false;
}

std::string TNatsTestServer::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string TNatsTestServer::Log() const {
  std::ifstream in(dir_ + "log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TNatsTestServer::Start() {
  if (running()) return true;
  if (access(kNatsServer, X_OK) != 0) return Fail("no nats-server: run tools/setup-deps.sh");
  std::string tmpl = (std::filesystem::temp_directory_path() / "krvnats.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  dir_ = tmpl + "/";
  port_ = FreeLoopbackPort();
  if (port_ == 0) return Fail("no free port");
  return Launch();
}

bool TNatsTestServer::Restart() {
  if (port_ == 0) return Start();
  return running() || Launch();
}

bool TNatsTestServer::Launch() {
  // Loopback only, our port, no monitoring port (none unless asked), no
  // cluster; everything made before fork: the child only calls what is safe
  // in a copy of a threaded process.
  const std::string port = std::to_string(port_);
  const std::string log = dir_ + "log";
  std::vector<const char*> argv = {kNatsServer, "-a", "127.0.0.1", "-p", port.c_str(), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    // The broker goes when the test program dies, however it dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execv(kNatsServer, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  pid_ = pid;
  // Bounded wait for the listener; a broker that exited is not waited for.
  for (int i = 0; i < 200; ++i) {
    if (LoopbackAccepts(port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return Fail("nats-server exited: " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return Fail("nats-server did not accept on port " + port + ": " + Log());
}

bool TNatsTestServer::Stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  bool clean = false;
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      clean = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!clean) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = 0;
  return clean;
}

}  // namespace korvel::test
