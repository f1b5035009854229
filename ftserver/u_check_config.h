// KrvFtSrv32 --check-config: reads "KorvelFtc.ini" beside the program as a
// start would, prints the values in force and names every problem, without
// listening, logging or writing.
#pragma once

#include <cstdio>
#include <string>

namespace korvel {

// The settings in force as "[Section]" / "Key=Value" lines on out, warnings
// and errors on err. The exit code: 0 when nothing stops the relay from
// working as configured, 1 on an error (a settings file that cannot be used,
// its port taken by a listener of the messaging server beside it, relaying
// on with an address or port the relay could not listen on).
int CheckFtConfig(const std::string& program_dir, std::FILE* out, std::FILE* err);

}  // namespace korvel
