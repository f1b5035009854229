// Lines for the administrator on standard error (which systemd's journal
// keeps): starts, stops, and every failure that needs a person, each with
// a full local timestamp and the program's name.
#pragma once

#include <string_view>

namespace korvel {

// "2026-12-13 09:30:00 KorvelSrv32: text\n" on stderr, written at once.
void ConsoleLine(std::string_view program, std::string_view text);

}  // namespace korvel
