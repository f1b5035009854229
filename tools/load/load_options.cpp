/*
 * Looks up "KEY=VALUE" options by key; OptionNum and OptionNumList read the first match's value as
 * decimal numbers.
 */
#include "tools/load/load_options.h"

#include <algorithm>
#include <cstdlib>

namespace korvel {

std::string Option(const std::vector<std::string>& options, std::string_view key, std::string def) {
  for (const std::string& o : options) {
    const size_t eq = o.find('=');
    // Words without '=' never match; "a=b=c" gives key a the value "b=c".
    if (eq != std::string::npos && std::string_view(o).substr(0, eq) == key) return o.substr(eq + 1);
  }
  return def;
}

uint64_t OptionNum(const std::vector<std::string>& options, std::string_view key, uint64_t def) {
  const std::string v = Option(options, key, "");
  return v.empty() ? def : std::strtoull(v.c_str(), nullptr, 10);
}

std::vector<uint64_t> OptionNumList(const std::vector<std::string>& options, std::string_view key) {
  const std::string v = Option(options, key, "");
  std::vector<uint64_t> out;
  for (size_t at = 0; at < v.size();) {
    // The last number has no comma behind it, so npos is clamped to the end; "5,,7" gives 5, 0, 7.
    const size_t comma = std::min(v.find(',', at), v.size());
    out.push_back(std::strtoull(v.substr(at, comma - at).c_str(), nullptr, 10));
    at = comma + 1;
  }
  return out;
}

}  // namespace korvel
