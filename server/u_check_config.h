// KorvelSrv32 --check-config: reads the settings files beside the program
// as a start would, prints the values in force and names every problem,
// without opening a listener, the user base or a log, and without writing.
#pragma once

#include <cstdio>
#include <string>

namespace korvel {

// The settings in force as "[Section]" / "Key=Value" lines on out (secrets
// shown only as "(set)" or "(empty)"), warnings and errors on err. The exit
// code: 0 when nothing stops the server from working as configured, 1 on
// an error (a settings file that cannot be used, two listeners on one port,
// a value the server would refuse at start: an address that is no IP
// address, a data directory it cannot use, a TLS-only server without a
// usable certificate). Misspelt keys and negative unsigned values are
// warnings that name the closest key and the value used.
int CheckServerConfig(const std::string& program_dir, std::FILE* out, std::FILE* err);

}  // namespace korvel
