#include "core/u_console_log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace korvel {

void ConsoleLine(std::string_view program, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  line += program;
  line += ": ";
  line += text;
  line += '\n';
  // One write per line, so lines of several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvel
