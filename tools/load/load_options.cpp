#include "tools/load/load_options.h"

#include <cstdlib>

namespace korvel {

std::string Option(const std::vector<std::string>& options, std::string_view key, std::string def) {
  for (const std::string& o : options) {
    const size_t eq = o.find('=');
    if (eq != std::string::npos && std::string_view(o).substr(0, eq) == key) return o.substr(eq + 1);
  }
  return def;
}

uint64_t OptionNum(const std::vector<std::string>& options, std::string_view key, uint64_t def) {
  const std::string v = Option(options, key, "");
  return v.empty() ? def : std::strtoull(v.c_str(), nullptr, 10);
}

}  // namespace korvel
