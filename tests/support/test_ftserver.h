// Runs the real KrvFtSrv32 for an integration test: a copy of the build's
// bin/ directory in a fresh temporary directory (made and cleaned up by a
// TestServer that is never started), its own "KorvelFtc.ini" with relaying
// on, BindAddress=127.0.0.1 and a free port, a re-read marker of its own,
// the server as a child process, and a bounded stop.
//
//   TestFtServer ft;
//   ft.Set("FTProxyLimit", 1);
//   ASSERT_TRUE(ft.Start());
//   TTestClient a;
//   ASSERT_TRUE(a.Connect(ft.Port()));
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tarvo_process.h"
#include "tests/support/test_server.h"

namespace korvel {

class TestFtServer {
 public:
  TestFtServer();
  ~TestFtServer();
  TestFtServer(const TestFtServer&) = delete;
  TestFtServer& operator=(const TestFtServer&) = delete;

  bool Ready() const { return files_.Ready() && got_port_; }

  // A key of section FileTransferServer, written by Start() (and by
  // WriteSettings()) over what the file holds.
  void Set(std::string_view key, std::string_view value);
  template <std::integral T>
  void Set(std::string_view key, T value) {
    Set(key, std::string_view(std::to_string(value)));
  }
  void Set(std::string_view key, const char* value) { Set(key, std::string_view(value)); }
  bool WriteSettings() const;

  // Writes the settings, starts the server and waits until it listens on
  // Port() (or, with FTProxiedEnabled=0, until it reports that relaying is
  // off, or with FTProxyPort=0 until it reports that it does not listen).
  // False when it exited or the time ran out.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM and a wait of at most grace (SIGKILL after it). True when the
  // server ended by itself with exit code 0.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits for text in what the server printed.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Raises this server's re-read marker, as the messaging server does after
  // writing new settings.
  bool RaiseMarker() const;
  const std::string& Marker() const { return marker_; }

  uint16_t Port() const { return port_; }
  std::string Path(std::string_view name) const { return files_.Path(name); }
  std::string Log() const { return files_.Log("ft"); }
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return files_.WaitForLog(text, timeout, "ft");
  }
  // A key of section FileTransferServer as the file holds it now ("" when absent).
  std::string FileValue(std::string_view key) const;

 private:
  TestServer files_;  // the program directory only; never started
  uint16_t port_ = 0;
  bool got_port_ = false;  // a free port was found for the default settings
  std::string marker_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::unique_ptr<TTarvoProcess> process_;
};

}  // namespace korvel
