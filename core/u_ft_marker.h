// The one-bit, system-wide signal from the messaging server to the
// file-transfer server: "KorvelFtc.ini has new settings, read it again".
// A POSIX shared-memory object serves as a named flag: adding it is
// creating it when absent, taking it is removing it, and only one taker
// can succeed. Tests pass their own names so that they can run in parallel.
#pragma once

#include <string>

namespace korvel {

inline constexpr char kFtReadMarkerName[] = "/KorvelSrvFTReadINI";

// Raises the marker if it is not raised; true when it is raised afterwards.
bool AddFtReadMarker(const std::string& name = kFtReadMarkerName);
// Test-and-clear: true when the marker was raised and this call removed it.
bool TakeFtReadMarker(const std::string& name = kFtReadMarkerName);
// Clears the marker whether or not it is raised (at server shutdown).
void RemoveFtReadMarker(const std::string& name = kFtReadMarkerName);
// Looks without clearing.
bool FtReadMarkerExists(const std::string& name = kFtReadMarkerName);

}  // namespace korvel
