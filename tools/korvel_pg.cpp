// korvel-pg: the PostgreSQL user base from the command line. Prints the
// schema version of a database, and imports an embedded user base (the
// directory of KrvBase32.so's table files) into an empty one.
//
//   korvel-pg --conninfo "host=127.0.0.1 dbname=korvel user=korvel" version
//   korvel-pg --conninfo "..." --password-file /etc/korvel/pgpass import /opt/korvel/TarvoDB
//
// Exit code: 0 done, 1 refused or failed, 2 usage.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "userbase_pg/u_pg_base.h"
#include "userbase_pg/u_pg_import.h"
#include "userbase_pg/u_pg_password.h"
#include "userbase_pg/u_pg_schema.h"

namespace {

struct TOptions {
  std::string conninfo;
  std::string password_file;
  uint32_t timeout_ms = 0;  // an import is one long transaction
  std::string dir;
};

void Say(const std::string& line) { std::fprintf(stderr, "korvel-pg: %s\n", line.c_str()); }

int Version(const TOptions& o, const std::string& password) {
  korvel::TPgConn conn;
  conn.Configure(o.conninfo, password, o.timeout_ms);
  if (!conn.Ensure()) {
    Say("PostgreSQL: " + conn.problem());
    return 1;
  }
  const int v = korvel::PgSchemaVersion(conn);
  if (v < 0) {
    Say("PostgreSQL: " + conn.problem());
    return 1;
  }
  std::printf("schema version %d (this tool: %d)\n", v, korvel::kPgSchemaVersion);
  return 0;
}

int Import(const TOptions& o, const std::string& password) {
  korvel::TPgUserBase base(o.conninfo, password, o.timeout_ms);
  if (base.Load() != 1) {
    Say("PostgreSQL: " + base.problem());
    return 1;
  }
  korvel::TPgImportCounts c;
  const bool ok = korvel::ImportEmbeddedBase(o.dir, base, c, Say);
  std::printf("%s: %u accounts, %u contact lists, %u offline message sets, %u authorisation sets, "
              "%u avatars; %u refused\n",
              ok ? "imported" : "nothing imported", c.accounts, c.contact_lists, c.offline_msgs,
              c.offline_auth, c.avatars, c.refused);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  CLI::App app("The PostgreSQL user base of Korvel", "korvel-pg");
  app.require_subcommand(1);
  app.add_option("--conninfo", o.conninfo, "libpq connection string, without the password")
      ->required();
  app.add_option("--password-file", o.password_file,
                 "file holding the password (readable by its owner only)");
  CLI::App* version = app.add_subcommand("version", "print the schema version of the database");
  CLI::App* import = app.add_subcommand("import", "import an embedded base into an empty database");
  import->add_option("dir", o.dir, "the embedded base's directory (TarvoDB)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  std::string password, why;
  if (!korvel::ReadPgPasswordFile(o.password_file, password, why)) {
    Say(why);
    return 1;
  }
  if (version->parsed()) return Version(o, password);
  return import->parsed() ? Import(o, password) : 2;
}
