/*
 * Runs the file-transfer server as a child process for one test, configured through its own ini
 * file. The constructor picks a marker name unique to this object and process, reserves a free
 * port and seeds the default settings. Set keeps an ordered list of key and value pairs, which
 * WriteSettings lays over whatever the ini file already holds. Start writes that list, launches
 * the program with the marker in its environment and waits for the line the server prints for the
 * configured mode. Stop sends SIGTERM and drops the process.
 */
#include "tests/support/test_ftserver.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "core/u_ft_marker.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_params.h"
#include "ftserver/u_korvel_svc_ft.h"

namespace korvel {

namespace {
// Counts objects across the whole test program, so two servers made in one process still get
// different markers even though they share the pid.
std::atomic<int> g_marker_counter{0};
}

TestFtServer::TestFtServer() {
  marker_ = "/KorvelFtTest-" + std::to_string(getpid()) + "-" + std::to_string(++g_marker_counter);
  RemoveFtReadMarker(marker_);
  if (!files_.Ready()) return;
  port_ = TestServer::FreePort();
  got_port_ = port_ != 0;
  Set("FTProxiedEnabled", 1);
  Set("FTProxyPort", port_);
  Set("BindAddress", "127.0.0.1");  // tests never listen beyond loopback
}

TestFtServer::~TestFtServer() {
  // A sanitizer report or a crash shows as an exit other than 0.
  if (process_ && !Stop()) ADD_FAILURE() << "KrvFtSrv32 did not stop cleanly";
  RemoveFtReadMarker(marker_);
}

void TestFtServer::Set(std::string_view key, std::string_view value) {
  // Moving FTProxyPort also moves Port() and the line Start() waits for. std::stoul throws on a
  // value with no leading digits, and the cast wraps, so "70000" becomes 4464.
  if (key == "FTProxyPort") port_ = static_cast<uint16_t>(std::stoul(std::string(value)));
  for (auto& [k, v] : settings_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  settings_.emplace_back(key, value);
}

bool TestFtServer::WriteSettings() const {
  const std::string path = Path(kFtIniName);
  TIniFile ini;
  // A restart keeps what the server wrote itself (FTTodayTransfer, Day).
  if (ini.Load(path) == TIniLoad::kUnreadable) return false;
  for (const auto& [k, v] : settings_) ini.WriteString(kFtSection, k, v);
  return ini.Save(path);
}

std::string TestFtServer::FileValue(std::string_view key) const {
  TIniFile ini;
  ini.Load(Path(kFtIniName));
  return ini.ReadString(kFtSection, key, "");
}

bool TestFtServer::Start(std::chrono::milliseconds timeout) {
  if (!Ready() || process_ || !WriteSettings()) return false;
  process_ = std::make_unique<TTarvoProcess>();
  if (!process_->Start(Path("KrvFtSrv32"), {}, {std::string(kFtMarkerEnv) + "=" + marker_})) return false;
  bool relaying = true;
  for (const auto& [k, v] : settings_) {
    // Either switch at exactly "0" means the server is expected to report that relaying is off
    // instead of listening; any other value counts as on.
    if ((k == "FTProxiedEnabled" || k == "FileTransferEnabled") && v == "0") relaying = false;
  }
  if (!relaying) return WaitForOutput("relaying is off", timeout);
  if (port_ == 0) return WaitForOutput("not listening: FTProxyPort is 0", timeout);
  // The trailing newline keeps port 1234 from being matched by a line that announces 12345.
  return WaitForOutput("listening on 127.0.0.1:" + std::to_string(port_) + "\n", timeout);
}

bool TestFtServer::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  return process_ && process_->WaitForOutput(text, timeout);
}

bool TestFtServer::Stop(std::chrono::milliseconds grace) {
  if (!process_) return true;
  process_->Signal(SIGTERM);
  const TTarvoRun run = process_->Wait(grace);
  process_.reset();
  // The process is dropped whatever the outcome, so a second Stop() returns true; a run whose exit
  // is not 0 gives false.
  return run.exit == 0;
}

bool TestFtServer::RaiseMarker() const { return AddFtReadMarker(marker_); }

}  // namespace korvel
