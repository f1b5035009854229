/*
 * Test helpers that run the extension host KrvExt32 as a separate process. TExtHostDir builds a
 * temporary directory holding the host binary and its extension layout, and THostProcess starts
 * the host with its stdout appended to host.out there. TBexPeer is a loopback listener that
 * accepts one connection, then reads and writes BEX packets over it. Field and FieldTypes pull
 * values and types out of wTLD packet data.
 */
#include "ext_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

extern char** environ;

namespace korvel::exthost_test {

namespace fs = std::filesystem;

namespace {

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  // Works out the remaining time in milliseconds. A deadline already passed returns false, while
  // one just reached still polls once without waiting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // poll also returns above 0 for hangup or error, and the recv that follows then returns 0 or
  // less.
  return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

TBexPeer::TBexPeer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 from the zeroed address lets the system pick a free port, which getsockname reads back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 4) == 0 &&
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // port_ is set only when bind, listen and getsockname all succeed.
    port_ = ntohs(a.sin_port);
  }
}

TBexPeer::~TBexPeer() {
  Close();
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool TBexPeer::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(listen_fd_, std::chrono::steady_clock::now() + timeout)) return false;
  // SOCK_CLOEXEC keeps the socket from being inherited by processes spawned later, such as the
  // host.
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd_ >= 0;
}

std::optional<TPacket> TBexPeer::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads only while nothing is queued. One recv may complete several packets, and the extra ones
  // stay in ready_ for later calls. The loop stops on timeout, end of stream or error.
  for (int round = 0; round < 10000 && ready_.empty() && fd_ >= 0; ++round) {
    if (!WaitReadable(fd_, deadline)) break;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    // The callback copies each packet's data into an owned string and tells the framer to go on.
    framer_.Feed(buf, static_cast<size_t>(n), [this](const TBexView& b) {
      ready_.push_back({b.sequence, b.type, b.subtype, b.request_id, std::string(b.data)});
      return TBexOutcome::Continue();
    });
  }
  if (ready_.empty()) return std::nullopt;
  TPacket p = ready_.front();
  // Packets come out in arrival order.
  ready_.erase(ready_.begin());
  return p;
}

std::optional<TPacket> TBexPeer::ReadUntil(uint16_t type, uint16_t subtype, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 1000; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::optional<TPacket> p = Read(left);
    if (!p) break;
    // Packets of another type or subtype are dropped, not kept for a later read.
    if (p->type == type && p->subtype == subtype) return p;
  }
  return std::nullopt;
}

void TBexPeer::Send(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) {
  std::string bytes;
  // Each packet takes the next sequence number, so sends from this peer are numbered in order.
  AppendBex(bytes, next_out_++, type, subtype, request_id, data);
  SendRaw(bytes);
}

void TBexPeer::SendRaw(std::string_view bytes) {
  // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE, and the result is
  // dropped.
  if (fd_ >= 0) (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool TBexPeer::PeerClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int round = 0; round < 10000 && fd_ >= 0; ++round) {
    if (!WaitReadable(fd_, deadline)) return false;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Data still arriving is read and discarded. Only end of stream or an error counts as closed,
    // and a timeout does not.
    if (n <= 0) return true;
  }
  return false;
}

void TBexPeer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

TExtHostDir::TExtHostDir() {
  char tmpl[] = "/tmp/korvel-exthost-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  // The host binary comes from the build's KORVEL_BIN_DIR. Extensions live under TarvoExt, where
  // _ExtCfgs is created empty.
  fs::copy_file(fs::path(KORVEL_BIN_DIR) / "KrvExt32", fs::path(dir_) / "KrvExt32");
  fs::create_directories(fs::path(dir_) / "TarvoExt" / "_ExtCfgs");
}

TExtHostDir::~TExtHostDir() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void TExtHostDir::Install(const std::string& source, const std::string& name) {
  const fs::path d = fs::path(dir_) / "TarvoExt" / name;
  fs::create_directories(d);
  // Each extension goes to TarvoExt/<name>/<name>.so, replacing any earlier copy.
  fs::copy_file(source, d / (name + ".so"), fs::copy_options::overwrite_existing);
}

void TExtHostDir::WriteFile(const std::string& relative, std::string_view content) {
  const fs::path p = fs::path(dir_) / relative;
  fs::create_directories(p.parent_path());
  // Parent directories are created and the file is overwritten whole.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string TExtHostDir::ReadFile(const std::string& relative) const {
  std::ifstream in(fs::path(dir_) / relative, std::ios::binary);
  std::stringstream s;
  // A missing file reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

THostProcess::THostProcess(const std::string& dir, const std::vector<std::string>& args) {
  const std::string exe = dir + "/KrvExt32";
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir + "/host.out";
  // The host's stdout, fd 1, is appended to host.out in the directory, so several runs add to one
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // A pid_ of -1 marks a failed spawn, and the destructor and WaitExit then do nothing.
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

THostProcess::~THostProcess() {
  // Kills and reaps a host that is still running, so no process outlives the test. WaitExit clears
  // pid_ after it reaps, so an exited host is skipped here.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::optional<int> THostProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 100000 && pid_ > 0; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A normal exit gives its status, and death by a signal gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Polls every 10 ms until the deadline.
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::optional<std::string> Field(std::string_view data, uint32_t type) {
  TWtldCursor cursor(data);
  TWtldItem item;
  std::optional<std::string> found;
  while (cursor.Next(item)) {
    // Keeps the last item of the type. Items after a broken one are not seen, and the fault is not
    // reported.
    if (item.type == type) found = std::string(item.value);
  }
  return found;
}

std::vector<uint32_t> FieldTypes(std::string_view data) {
  std::vector<uint32_t> types;
  // Lists types up to the first broken item, without reporting the fault.
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) types.push_back(item.type);
  return types;
}

}  // namespace korvel::exthost_test
