/*
 * Prepares and runs the messaging server for integration tests. The constructor copies the build's
 * bin directory, minus the files a run leaves behind, into a fresh temporary directory, picks
 * three distinct loopback ports and seeds the Server settings. Set and SetIn keep an ordered list
 * that WriteSettings lays over the existing ini, unless raw text replaces the file. Start spawns
 * the program with its output going to server.out, then waits until each enabled port listens and
 * the start line appears. Reap, Running and WaitExit follow the child through waitpid, and Stop
 * moves from SIGTERM to SIGKILL.
 */
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/u_ini_file.h"

// Passed to posix_spawn, so the server inherits the test program's environment.
extern char** environ;

#ifndef KORVEL_BIN_DIR
#error "KORVEL_BIN_DIR must name the build's bin directory"
#endif

namespace korvel {

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr std::string_view kServerProgram = "KorvelSrv32";
constexpr std::string_view kOutputFile = "server.out";

// What a run of the server leaves beside it; a developer's bin/ may hold
// them from "./korvel run", and a test must start from nothing.
bool IsStateFile(const std::string& name) {
  // Only top-level entries of bin/ are checked against these names; files inside copied
  // subdirectories are copied whatever they are called.
  static const char* const kState[] = {"TarvoDB",       "TarvoLogs",   "TarvoSsl",  "KorvelSrv.ini",
                                       "KorvelFtc.ini", "banlist.txt", "gencl.tvc", "adminkey.txt",
                                       "server.out"};
  return std::find(std::begin(kState), std::end(kState), name) != std::end(kState);
}

// Binds n loopback sockets to port 0 at once, so the n ports differ, then
// releases them.
std::vector<uint16_t> FreePorts(size_t n) {
  // Every socket stays bound until the loop ends, so the kernel cannot hand out the same port
  // twice. A failure ends the loop early and fewer than n ports come back, which callers detect by
  // the size.
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      break;
    }
    // After binding to port 0, getsockname reports the port the kernel picked.
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// Each row of the table gives the local address as hex "ADDR:PORT". For port 8080 the suffix
// sought is ":1F90", and state 0A is listening.
bool ListeningIn(const char* table, uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // Rows that do not hold four fields are skipped.
    if (!(fields >> slot >> local >> remote >> state)) continue;
    // Only the port part is compared, so a listener on any local address with that port counts.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

}  // namespace

// ---- Set-up --------------------------------------------------------------------

TestServer::TestServer() {
  std::string tmpl = (fs::temp_directory_path() / "korvel-it-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. On failure dir_ stays empty, ready_ stays false and the
  // destructor has nothing to remove.
  if (mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  std::error_code ec;
  // When bin/ cannot be read, the iterator yields nothing and sets ec, which the check after the
  // loop catches.
  for (const auto& entry : fs::directory_iterator(KORVEL_BIN_DIR, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsStateFile(name)) continue;
    fs::copy(entry.path(), fs::path(dir_) / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return;
  }
  // A copy without the server program leaves the object not ready.
  if (ec || !fs::exists(fs::path(dir_) / kServerProgram)) return;

  // The three ports are released again before the server binds them, so another process can take
  // one in between; Start() guards against that with the start line.
  const std::vector<uint16_t> ports = FreePorts(3);
  if (ports.size() != 3) return;
  Set("PortMain", ports[0]);
  Set("PortMainSSL", ports[1]);
  Set("PortAdmin", ports[2]);
  // Admin and TLS listeners stay off; EnableTls() switches the TLS port on.
  Set("StartAdmin", 0);
  Set("StartMainSSL", 0);
  // Off unless a test opens them: fixed default ports would clash between
  // servers of tests running side by side.
  Set("PortWeb", 0);
  Set("PortWebSSL", 0);
  Set("BindAddress", "127.0.0.1");  // tests never listen beyond loopback
  ready_ = true;
}

TestServer::~TestServer() {
  Stop();
  if (dir_.empty()) return;
  // The directory is kept when the test failed, when keep_dir_ is set, or when
  // KORVEL_KEEP_TEST_DIRS is set at all, whatever its value.
  const bool keep = keep_dir_ || ::testing::Test::HasFailure() || getenv("KORVEL_KEEP_TEST_DIRS") != nullptr;
  if (keep) {
    std::fprintf(stderr, "TestServer: files kept in %s\n", dir_.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Keys are compared exactly and case-sensitively. A key set again is overwritten in place and
// keeps its first position in the written file.
void TestServer::SetIn(std::string_view section, std::string_view key, std::string_view value) {
  for (auto& [name, v] : settings_) {
    if (name.first == section && name.second == key) {
      v = value;
      return;
    }
  }
  settings_.push_back({{std::string(section), std::string(key)}, std::string(value)});
}

void TestServer::Set(std::string_view key, std::string_view value) {
  SetIn("Server", key, value);
  // The port accessors follow the settings a test moves.
  const auto port = static_cast<uint16_t>(std::strtoul(std::string(value).c_str(), nullptr, 10));
  if (key == "PortMain") port_ = port;
  if (key == "PortMainSSL") tls_port_ = port;
  if (key == "PortAdmin") admin_port_ = port;
}

std::string TestServer::Setting(std::string_view key) const { return SettingIn("Server", key); }

std::string TestServer::SettingIn(std::string_view section, std::string_view key) const {
  for (const auto& [name, v] : settings_) {
    if (name.first == section && name.second == key) return v;
  }
  return std::string();
}

bool TestServer::WriteSettings() const {
  const std::string path = Path("KorvelSrv.ini");
  // Raw text, when set, replaces the file byte for byte, and the collected settings are ignored.
  if (raw_settings_) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *raw_settings_;
    return static_cast<bool>(out);
  }
  TIniFile ini;
  // Keep what the server wrote itself (ServerVersion, BaseDir, ...) on a restart.
  if (ini.Load(path) == TIniLoad::kUnreadable) return false;
  for (const auto& [name, value] : settings_) ini.WriteString(name.first, name.second, value);
  return ini.Save(path);
}

// Writes a fresh key and certificate into TarvoSsl/Certif with a certif.ini naming them. It must
// come before Start(), because StartMainSSL only reaches the server through WriteSettings(). tls_
// makes Start() also wait for the TLS port.
bool TestServer::EnableTls(std::string_view pass_phrase) {
  if (!ready_) return false;
  const fs::path certif = fs::path(dir_) / "TarvoSsl" / "Certif";
  std::error_code ec;
  fs::create_directories(certif, ec);
  if (ec) return false;
  if (!MakeSelfSignedCertificate((certif / "korvel-test.crt").string(), (certif / "korvel-test.key").string(),
                                 pass_phrase)) {
    return false;
  }
  TIniFile ini;
  ini.WriteString("Certificate", "CertFile", "korvel-test.crt");
  ini.WriteString("Certificate", "PrivKeyFile", "korvel-test.key");
  ini.WriteString("Certificate", "PrivKeyPass", pass_phrase);
  if (!ini.Save((certif / "certif.ini").string())) return false;
  tls_ = true;
  Set("StartMainSSL", 1);
  return true;
}

// ---- Process ---------------------------------------------------------------------

bool TestServer::Start(std::chrono::milliseconds timeout) {
  // A second Start() is refused while a child is still recorded. All the waits below share one
  // deadline.
  if (!ready_ || pid_ > 0 || !WriteSettings()) return false;
  const auto deadline = TClock::now() + timeout;
  const std::string program = Path(std::string(kServerProgram));
  const std::string output = Path(std::string(kOutputFile));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps the output of earlier runs in server.out across restarts.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // stderr becomes a copy of stdout, so both streams land in the same file in order.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child runs in the temporary directory, so the server's relative paths resolve inside it.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  // The test program ignores SIGPIPE; the server gets the default dispositions
  // and an empty mask, as when started from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Clears the status and the kill flag of the previous run.
  wait_status_.reset();
  killed_ = false;

  std::vector<uint16_t> ports;
  // A missing StartMain reads as "", so the main port counts as on unless it is set to exactly
  // "0".
  if (Setting("StartMain") != "0") ports.push_back(port_);
  if (tls_ && Setting("StartMainSSL") != "0") ports.push_back(tls_port_);
  for (uint16_t port : ports) {
    // Clamped at zero, so a port reached after the deadline still gets one check before failing.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (!WaitListening(port, std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  // A port another test's server took between our pick and our start also
  // shows as listening: only our server's own start line tells ours opened.
  while (Output().find("KorvelSrv32: started") == std::string::npos) {
    if (!Running() || TClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Running();
}

bool TestServer::IsListening(uint16_t port) const {
  // Checks both the IPv4 and the IPv6 tables, since the server may listen on either.
  return ListeningIn("/proc/net/tcp", port) || ListeningIn("/proc/net/tcp6", port);
}

bool TestServer::WaitListening(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  while (true) {
    if (!Running()) return false;
    if (IsListening(port)) return true;
    if (TClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns true when no child is left to wait for. Under WNOHANG a running child makes waitpid
// return 0, so the call gives false.
bool TestServer::Reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || r < 0) {  // r < 0: not our child any more; nothing to wait for
    if (r == pid_) wait_status_ = status;
    pid_ = -1;
    return true;
  }
  return false;
}

// Reaps as a side effect, so the exit status is recorded as soon as it is seen.
bool TestServer::Running() { return !Reap(false); }

bool TestServer::Signal(int signo) { return Running() && kill(pid_, signo) == 0; }

bool TestServer::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  while (!Reap(false)) {
    if (TClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True only when SIGTERM ended the server within the grace period. Otherwise it sends SIGKILL,
// waits up to ten more seconds, records killed_ and returns false.
bool TestServer::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return true;
  kill(pid_, SIGTERM);
  if (WaitExit(grace)) return true;
  killed_ = true;
  kill(pid_, SIGKILL);
  WaitExit(std::chrono::seconds(10));
  return false;
}

std::optional<int> TestServer::ExitCode() const {
  // Empty while the child has not been reaped, or when a signal ended it instead of an exit.
  if (!wait_status_ || !WIFEXITED(*wait_status_)) return std::nullopt;
  return WEXITSTATUS(*wait_status_);
}

std::optional<int> TestServer::TermSignal() const {
  if (!wait_status_ || !WIFSIGNALED(*wait_status_)) return std::nullopt;
  return WTERMSIG(*wait_status_);
}

// Returns a listening socket the caller must close, or -1 when the port cannot be bound.
int TestServer::OccupyPort(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// 0 means no port could be reserved.
uint16_t TestServer::FreePort() {
  const std::vector<uint16_t> ports = FreePorts(1);
  return ports.empty() ? 0 : ports[0];
}

// ---- Files -------------------------------------------------------------------------

std::string TestServer::Path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

// A missing or unreadable file gives an empty string.
std::string TestServer::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string TestServer::Output() const { return ReadFile(Path(std::string(kOutputFile))); }

std::string TestServer::Log(std::string_view kind) const {
  // Honours a LogsDir setting; otherwise it reads TarvoLogs in the test directory. Files are
  // selected as kind_*.log.
  std::string logs_dir = Setting("LogsDir");
  if (logs_dir.empty()) logs_dir = Path("TarvoLogs");
  const std::string prefix = std::string(kind) + "_";
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".log")) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());  // yyyy-mm-dd names sort by date
  std::string all;
  for (const auto& f : files) all += ReadFile(f);
  return all;
}

// Polls every 20 ms, reading every log file again on each try.
bool TestServer::WaitForLog(std::string_view text, std::chrono::milliseconds timeout,
                            std::string_view kind) const {
  const auto deadline = TClock::now() + timeout;
  while (true) {
    if (Log(kind).find(text) != std::string::npos) return true;
    if (TClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Certificate ---------------------------------------------------------------------

bool MakeSelfSignedCertificate(const std::string& cert_path, const std::string& key_path,
                               std::string_view pass_phrase) {
  // Makes a P-256 key and a certificate for CN=localhost, valid from an hour ago until thirty days
  // ahead.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    // Version value 2 selects X.509 v3; the field counts from zero.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Self-signed: the issuer is set to the subject, and the certificate is signed with its own
    // key.
    ok = X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* f = std::fopen(cert_path.c_str(), "wb");
    ok = f != nullptr && PEM_write_X509(f, cert) == 1;
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  }
  if (ok) {
    FILE* f = std::fopen(key_path.c_str(), "wb");
    const std::string pass(pass_phrase);
    // An empty pass phrase writes the key unencrypted; otherwise it is encrypted with AES-256-CBC
    // under the phrase.
    ok = f != nullptr &&
         PEM_write_PrivateKey(f, key, pass.empty() ? nullptr : EVP_aes_256_cbc(),
                              pass.empty() ? nullptr : reinterpret_cast<const unsigned char*>(pass.data()),
                              static_cast<int>(pass.size()), nullptr, nullptr) == 1;
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  }
  // Both free functions accept null, so this cleanup also runs when key or certificate creation
  // failed.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace korvel
