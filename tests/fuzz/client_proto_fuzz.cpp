// Arbitrary bytes as what a server sends to a client: the first byte picks
// the BEX kind (or the serialized contact list), the rest is its data. The
// decoders and tarvo's readable forms must never crash, read outside the
// bytes or loop without end, and what they make must be safe to print: no
// control character but tab and newline may come through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/u_client_proto.h"
#include "tools/tarvo/tarvo_format.h"

using namespace korvel;

namespace {

struct TKind {
  uint16_t type, subtype;
};
// 0/0 stands for a serialized contact list.
constexpr TKind kKinds[] = {
    {0, 0},    {4, 0x07}, {4, 0x08}, {4, 0x09}, {4, 0x0A}, {4, 0x0B}, {3, 0x06}, {3, 0x07},
    {3, 0x09}, {2, 0x0D}, {2, 0x0E}, {2, 0x0F}, {2, 0x13}, {1, 0x05}, {9, 0x09},
};

void CheckPrintable(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) std::abort();
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const TKind kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckPrintable(tarvo::SafeText(bytes));
  if (kind.type == 0) {
    const auto items = client::ParseContactList(bytes);
    if (!items) return 0;
    CheckPrintable(tarvo::FormatContactList(*items));
    for (const client::TClItem& item : *items) {
      (void)item.Privacy();
      (void)item.TransportId();
      CheckPrintable(tarvo::SafeText(item.Name()));
    }
    (void)client::FindGroup(*items, "a");
    (void)client::FindContact(*items, "a");
    return 0;
  }
  if (kind.type == 1) {
    (void)client::ParseByeReason(bytes);
    (void)client::ParseOwnPresence(bytes);
    return 0;
  }
  client::TBex bex;
  bex.type = kind.type;
  bex.subtype = kind.subtype;
  bex.data = std::string(bytes);
  CheckPrintable(tarvo::FormatEvent(bex));
  return 0;
}
