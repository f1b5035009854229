// TExtClient: the extension host itself. Takes the library name and the
// server's extension port, loads the library, connects to the server on the
// local machine, logs in with the extension's identity, publishes its
// parameters and relays between the server and the library on one thread
// until the connection ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/u_tarvo_proto.h"
#include "exthost/u_ext_dll.h"
#include "exthost/u_ext_plugin.h"
#include "exthost/u_ext_transport.h"

namespace korvel::exthost {

class TExtClient {
 public:
  TExtClient();
  TExtClient(const TExtClient&) = delete;
  TExtClient& operator=(const TExtClient&) = delete;

  // words: the library's file name and the port (more are ignored). False
  // when the port is not above 0, the library is missing or refused, or
  // the connection could not be made: the host then ends at once.
  bool Start(const std::vector<std::string>& words, const std::string& program_dir);
  // Serves the connection until it ends.
  void Run();

  // Where the library of a given file name lives.
  static std::string LibraryPath(const std::string& program_dir, const std::string& file_name);
  // The port argument: trimmed decimal, -1 when it is not a number.
  static int64_t ParsePort(std::string_view text);

 private:
  void OnConnected();
  void OnPacket(const TBexView& bex);
  void OnEnded();
  void Send(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data);

  void OnHelloReply(const TBexView& bex);
  void OnInstanceOpen(const TBexView& bex);
  void OnInstanceClose(const TBexView& bex);
  void ReadProxy();

  // Declared first, destroyed last: the connection goes before the library.
  TExtDLL library_;
  TSrvParams server_;
  TExtTransport transport_;
  TExtPlugin plugin_;
  client::TTarvoProto connection_;

  std::string library_path_;
  bool running_ = false;
  std::chrono::steady_clock::time_point next_tick_;
};

}  // namespace korvel::exthost
