// TExtPlugin: the host's side of a plugin library (its IEventsPG), and the
// delivery of the server's message copies (plugin family, type 0x1002) to
// the plugin object.
#pragma once

#include <cstdint>
#include <string>

#include "core/u_bex_framer.h"
#include "exthost/sdk/korvel_ext.h"
#include "exthost/u_ext_dll.h"

namespace korvel::exthost {

// The server's values from its hello reply, kept for the whole run.
struct TSrvParams {
  std::string base_dir;
  std::string log_dir;
  uint32_t max_avatar_size = 0;
};

// A message copy as read from the wire, in UTF-8.
struct TPlugTextMsg {
  std::string from_account;
  std::string to_account;
  uint32_t msg_type = 0;
  std::string msg_text;  // the text, or Base64 of the data when encrypted
  bool ack_request = false;
  bool encrypted = false;
  bool system_msg = false;
  uint8_t system_class = 0;
  bool multiple_copy = false;
  bool offline = false;
  std::string transp_owner;
  std::string transp_uuid;  // 32 upper-case hex digits, or empty

  // Reads wTLDs 1 to 12; other numbers and fields too short for their
  // integer are skipped.
  static TPlugTextMsg Read(std::string_view data);
};

class TExtPlugin final : public krvext::EventsPG {
 public:
  TExtPlugin(TExtDLL& library, const TSrvParams& server) : library_(library), server_(server) {}

  // A plugin-family message from the server; only 0x0001 means anything.
  void OnServerMessage(const TBexView& bex);

  int32_t QueryInterface(const void* iid, void** object) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  void GetServerInfo(TExtSrvInfo* info) override;

 private:
  TExtDLL& library_;
  const TSrvParams& server_;
};

}  // namespace korvel::exthost
