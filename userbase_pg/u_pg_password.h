// The PostgreSQL password kept apart from the connection string: the first
// line of a file that only its owner may read.
#pragma once

#include <string>

namespace korvel {

// Empty path: no password (libpq's PGPASSFILE and .pgpass still apply).
// False with why (never holding the password) when the file is missing,
// unreadable or readable by others.
bool ReadPgPasswordFile(const std::string& path, std::string& password, std::string& why);

}  // namespace korvel
