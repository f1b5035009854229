// Runs a command line to its end and collects what it printed.
#pragma once

#include <string>
#include <utility>

namespace korvel {

// The command's exit code (-1 when it did not exit normally) and its
// standard output and error together. The command must bound itself.
std::pair<int, std::string> RunProgram(const std::string& command_line);

}  // namespace korvel
