// Ban list lines come from a file an administrator edits and from the admin
// command; both are outside text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_tarvo_banlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = korvel::SortedUniqueLines(text);

  korvel::TBanList list;
  list.Load(lines);
  if (list.Count() > lines.size()) __builtin_trap();

  static const char* const kAddresses[] = {"0.0.0.0",         "1.2.3.4",  "127.0.0.1",
                                           "255.255.255.255", "10.0.0.1", ""};
  for (const char* a : kAddresses) list.IsBanned(a);
  list.IsBanned(text);
  for (size_t i = 0; i < lines.size() && i < 8; ++i) {
    const std::string& l = lines[i];
    // A line of digits and dots long enough to be kept is a single address
    // and must ban itself.
    const bool plain = l.size() > 6 && l.find('.') != std::string::npos &&
                       l.find_first_not_of("0123456789.") == std::string::npos;
    if (list.IsBanned(l) != true && plain) __builtin_trap();
  }
  return 0;
}
