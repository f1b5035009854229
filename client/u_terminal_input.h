// Secrets typed by a person: read from the controlling terminal with echo
// off, so that they appear neither on the screen nor in a command line.
#pragma once

#include <optional>
#include <string>

namespace korvel::client {

// Shows prompt and reads one line from /dev/tty with echo off (at most 4096
// bytes); std::nullopt when the program has no terminal.
std::optional<std::string> AskTerminal(const std::string& prompt);

}  // namespace korvel::client
