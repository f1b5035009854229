// Helpers of the extension host tests: a loopback peer that speaks BEX (the
// fake server), and the real KrvExt32 run from a temporary program directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_bex_framer.h"

namespace korvel::exthost_test {

using namespace std::chrono_literals;

struct TPacket {
  uint32_t sequence = 0;
  uint16_t type = 0;
  uint16_t subtype = 0;
  uint32_t request_id = 0;
  std::string data;
};

// One listening socket on 127.0.0.1 (port chosen by the system) and the one
// connection it accepts.
class TBexPeer {
 public:
  TBexPeer();
  ~TBexPeer();
  TBexPeer(const TBexPeer&) = delete;
  TBexPeer& operator=(const TBexPeer&) = delete;

  uint16_t Port() const { return port_; }
  bool Accept(std::chrono::milliseconds timeout = 5000ms);
  // The next BEX, or none when nothing complete arrives in time or the peer closed.
  std::optional<TPacket> Read(std::chrono::milliseconds timeout = 5000ms);
  // Skips packets until one of this type and subtype arrives.
  std::optional<TPacket> ReadUntil(uint16_t type, uint16_t subtype, std::chrono::milliseconds timeout = 5000ms);
  void Send(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data);
  // Raw bytes, for framing tests.
  void SendRaw(std::string_view bytes);
  // True when the peer closed its side within the time.
  bool PeerClosed(std::chrono::milliseconds timeout = 5000ms);
  void Close();

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  TBexFramer framer_{kClientSideRules};
  std::vector<TPacket> ready_;
  uint32_t next_out_ = 0;
};

// A program directory in a temporary place holding a copy of KrvExt32 and
// the given test libraries as TarvoExt/NAME/NAME.so.
class TExtHostDir {
 public:
  TExtHostDir();
  ~TExtHostDir();
  const std::string& Path() const { return dir_; }
  // Installs the library file at source as TarvoExt/name/name.so.
  void Install(const std::string& source, const std::string& name);
  void WriteFile(const std::string& relative, std::string_view content);
  std::string ReadFile(const std::string& relative) const;

 private:
  std::string dir_;
};

// The real host process; killed and reaped by the destructor if still
// running, whatever happened in the test.
class THostProcess {
 public:
  // Runs dir/KrvExt32 with args, its output going to dir/host.out.
  THostProcess(const std::string& dir, const std::vector<std::string>& args);
  ~THostProcess();
  THostProcess(const THostProcess&) = delete;
  THostProcess& operator=(const THostProcess&) = delete;
  bool Started() const { return pid_ > 0; }
  // The exit status once it ended within the time, none otherwise.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 5000ms);

 private:
  pid_t pid_ = -1;
};

// A wTLD's value from a list; none when absent.
std::optional<std::string> Field(std::string_view data, uint32_t type);
std::vector<uint32_t> FieldTypes(std::string_view data);

}  // namespace korvel::exthost_test
