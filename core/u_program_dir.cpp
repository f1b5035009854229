/*
 * Finds the executable's directory by reading the /proc/self/exe link and cutting it after its
 * last slash.
 */
#include "core/u_program_dir.h"

#include <unistd.h>

#include <climits>

namespace korvel {

std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "./";
  // Keeping the slash gives the trailing '/': "/opt/k/srv" yields "/opt/k/".
  return path.substr(0, slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace korvel
