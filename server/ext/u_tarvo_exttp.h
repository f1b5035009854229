// TTarvoExtTP: the transport side of one extension connection. Keeps what
// the transport declared in EXT_PARAMS (its TExtensionInfo texts, its
// TExtParamsTP and the resource fields) and checks it. The instance table
// The manager keeps the instance table and acts on the transport family's
// events (0x1001); this object judges their shape first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_bex_framer.h"
#include "server/ext/u_ext_info.h"

namespace korvel {

struct TExtParamsTP {
  std::string TranspName;   // wTLD 16
  std::string TranspCode;   // 17
  std::string TranspTitle;  // 18
  std::string TranspNote;   // 19
  uint32_t TranspParam = 0;                 // 20
  std::array<uint32_t, 10> StatusValues{};  // 21, 40 bytes
  std::array<uint8_t, 23> CapsA{};          // 22..44, out of order
  std::array<uint8_t, 24> CapsB{};          // 0x1001..0x1018
  std::array<uint8_t, 13> CapsC{};          // 0x2001..0x200D
  bool CapsBReceived = false;
  bool CapsCReceived = false;
};

// TExtenPngRc: the resource fields the host adds.
struct TExtenPngRc {
  uint32_t ResVersion = 0;       // 128
  std::string StatusPics;        // 129
  std::string AdditStatusPics;   // 130
  std::string CustomStatusPics;  // 131
};

// Whether the transport family has an event of this subtype.
bool IsTransportEvent(uint16_t subtype);

// The CapsA index of a wTLD number of EXT_PARAMS, or -1.
int CapsAIndex(uint32_t wtld);

class TTarvoExtTP {
 public:
  // EXT_PARAMS of a transport: false when the connection must close (a
  // malformed or oversized field, a blank name, code or title, a code with
  // a blank). Unknown field numbers are skipped.
  bool AcceptParams(std::string_view uuid, std::string_view data);
  // A packet of the transport family: false (the connection closes) for a
  // subtype that is not an event or fields that break off.
  bool HandlePacket(const TBexView& bex) const;

  const TExtensionInfo& Info() const { return info_; }
  const TExtParamsTP& Params() const { return params_; }
  const TExtenPngRc& Resources() const { return res_; }

 private:
  TExtensionInfo info_;
  TExtParamsTP params_;
  TExtenPngRc res_;
};

}  // namespace korvel
