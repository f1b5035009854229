/*
 * Runs a command through the shell with popen, merging standard error into the pipe. It reads to
 * end of file and maps the pclose status to an exit code, or to -1.
 */
#include "tests/support/run_program.h"

#include <sys/wait.h>

#include <cstdio>

namespace korvel {

std::pair<int, std::string> RunProgram(const std::string& command_line) {
  const std::string command = command_line + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run " + command_line};
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace korvel
