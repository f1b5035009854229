/*
 * Points a test server at a fresh database of a running test PostgreSQL by writing the library and
 * connection string into the server's settings.
 */
#include "tests/support/pg_user_base.h"

#include <unistd.h>

#include <atomic>

namespace korvel {

bool UsePostgresBase(TestServer& server, std::string& why, std::string* database) {
  return UsePostgresBase(server, test::SharedPgTestServer(), why, database);
}

bool UsePostgresBase(TestServer& server, test::TPgTestServer& pg, std::string& why,
                     std::string* database) {
  if (!pg.running()) {
    why = "test PostgreSQL: " + pg.problem();
    return false;
  }
  static std::atomic<int> next{0};
  // The process id and a per-process counter keep names apart across programs sharing one server,
  // e.g. krvsrv_4711_0 and then krvsrv_4711_1.
  const std::string db = "krvsrv_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
  if (!pg.CreateDatabase(db)) {
    why = "cannot create database " + db;
    return false;
  }
  if (database != nullptr) *database = db;
  server.Set("UserBaseLib", "KrvBasePg.so");
  server.SetIn("PostgreSQL", "ConnInfo", pg.ConnInfo(db));
  return true;
}

}  // namespace korvel
