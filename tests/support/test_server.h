// Runs the real KorvelSrv32 for an integration test: a copy of the build's
// bin/ directory in a fresh temporary directory, its own "KorvelSrv.ini" on
// free loopback ports, the server as a child process, and a bounded stop.
//
//   TestServer server;
//   server.Set("AuthTimeout", 2);
//   ASSERT_TRUE(server.Start());
//   TTestClient client;
//   ASSERT_TRUE(client.Connect(server.Port()));
//
// Every wait is bounded; the destructor stops the server (SIGTERM, then
// SIGKILL) and removes the directory, which is kept when the test failed or
// KORVEL_KEEP_TEST_DIRS is set in the environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

class TestServer {
 public:
  // Copies the programs and picks three free ports (main, TLS, admin). The
  // settings start as PortMain, PortMainSSL, PortAdmin, StartAdmin=0,
  // StartMainSSL=0 and the browser ports off (PortWeb=0, PortWebSSL=0).
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // False when the directory could not be made or the programs copied.
  bool Ready() const { return ready_; }

  // ---- Settings (written into "KorvelSrv.ini" by Start) --------------------

  void Set(std::string_view key, std::string_view value);  // section Server
  template <std::integral T>
  void Set(std::string_view key, T value) {
    Set(key, std::string_view(std::to_string(value)));
  }
  void Set(std::string_view key, const char* value) { Set(key, std::string_view(value)); }
  void SetIn(std::string_view section, std::string_view key, std::string_view value);
  // Start writes these bytes as "KorvelSrv.ini" instead of the settings.
  void SetRawSettings(std::string bytes) { raw_settings_ = std::move(bytes); }
  // The value given for a key of section Server, or "".
  std::string Setting(std::string_view key) const;
  std::string SettingIn(std::string_view section, std::string_view key) const;

  // Makes a throw-away self-signed certificate and key in TarvoSsl/Certif,
  // writes "certif.ini" there (the key encrypted when a pass phrase is
  // given) and sets StartMainSSL=1.
  bool EnableTls(std::string_view pass_phrase = {});

  // ---- Process ----------------------------------------------------------

  // Writes the settings (over what an earlier run left in the file), starts
  // the server and waits until its main port listens (the TLS port as well
  // when TLS is enabled; no port when StartMain is 0). False when the
  // server exited or the time ran out.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once a socket listens on the port (read from /proc/net, so no
  // connection shows up in the server's log).
  bool WaitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool IsListening(uint16_t port) const;
  // SIGTERM, a wait of at most grace, then SIGKILL. True when the server
  // ended by itself within the grace time.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Sends a signal to the running server.
  bool Signal(int signo);
  // Waits for the server to end on its own; true when it did.
  bool WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  pid_t Pid() const { return pid_; }

  // After the server ended: its exit code when it exited, its signal when
  // one killed it, and whether Stop() had to use SIGKILL.
  std::optional<int> ExitCode() const;
  std::optional<int> TermSignal() const;
  bool Killed() const { return killed_; }

  // ---- Where things are ---------------------------------------------------

  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tls_port_; }
  uint16_t AdminPort() const { return admin_port_; }
  // A loopback port nobody listens on right now.
  static uint16_t FreePort();
  // A socket listening on 127.0.0.1:port, so that a server cannot take the
  // port; the caller closes it. -1 when the port could not be had.
  static int OccupyPort(uint16_t port);

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view name) const;  // a file in the program directory
  // What the server printed (stdout and stderr together).
  std::string Output() const;
  // Contents of the log files of a kind ("main", "admin", "ft"), oldest first.
  std::string Log(std::string_view kind = "main") const;
  // Polls the log until it holds the text.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  std::string_view kind = "main") const;
  // Keeps the directory after the test even when it passed.
  void KeepDir() { keep_dir_ = true; }

  static std::string ReadFile(const std::string& path);

 private:
  bool Reap(bool block);
  bool WriteSettings() const;

  std::string dir_;
  bool ready_ = false;
  bool keep_dir_ = false;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  uint16_t admin_port_ = 0;
  bool tls_ = false;
  // (section, key) -> value, written in this order.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> settings_;
  std::optional<std::string> raw_settings_;
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
  bool killed_ = false;
};

// Writes a self-signed certificate (CN "localhost", valid for 30 days) and
// its private key as PEM; the key is encrypted when pass_phrase is not empty.
bool MakeSelfSignedCertificate(const std::string& cert_path, const std::string& key_path,
                               std::string_view pass_phrase = {});

}  // namespace korvel
