// Runs a test server on the PostgreSQL user base library: a fresh database
// of the program's throw-away PostgreSQL, named in the server's settings.
#pragma once

#include <ostream>
#include <string>

#include "tests/support/pg_test_server.h"
#include "tests/support/test_server.h"

namespace korvel {

enum class TUserBaseKind { kEmbedded, kPostgres };

inline const char* UserBaseName(TUserBaseKind k) {
  return k == TUserBaseKind::kEmbedded ? "Embedded" : "Postgres";
}

// For gtest's messages and ctest's names: the kind, not its bytes.
inline void PrintTo(TUserBaseKind k, std::ostream* os) { *os << UserBaseName(k); }

// Sets UserBaseLib=KrvBasePg.so and [PostgreSQL] ConnInfo to a new database;
// false with why when PostgreSQL is not available. database: its name.
bool UsePostgresBase(TestServer& server, std::string& why, std::string* database = nullptr);
// The same on a PostgreSQL of the test's own (one it may stop and start).
bool UsePostgresBase(TestServer& server, test::TPgTestServer& pg, std::string& why,
                     std::string* database = nullptr);

}  // namespace korvel
