// The option list a transport instance publishes: copied out of the library
// right after GetOptions, and encoded as the value of wTLD 3 of
// EXT_INSTANCE_OPENED.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exthost/sdk/korvel_ext.h"

namespace korvel::exthost {

struct TOptionCopy {
  uint16_t id = 0;
  uint8_t kind = 0;
  uint32_t value = 0;
  std::string name;  // UTF-8
  std::string text;  // UTF-8
};

struct TOptionListCopy {
  uint16_t header = 0;
  std::vector<TOptionCopy> options;

  static TOptionListCopy From(const TExtOptionList& list);
  // The list is sent when its header is set or it holds an option.
  bool Published() const { return header != 0 || !options.empty(); }
  // u16 header, u16 count, then per option a u16 block length and the block
  // (u16 id, byte kind, u32 value, u16 + name, u16 + text). One block per
  // id (the first); a block over 65535 bytes is left out; the list stops at
  // a name or text over 65535 bytes and after 65535 options.
  std::string Encode() const;
};

}  // namespace korvel::exthost
