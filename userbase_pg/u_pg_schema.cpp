#include "userbase_pg/u_pg_schema.h"

#include <iterator>

namespace korvel {

namespace {

// An arbitrary constant naming the migration lock among the database's
// advisory locks ("KRVBASE" in ASCII).
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(23720398215562053)";

// migrations[i] takes the schema from version i to i + 1. Entries in the
// three stored-entry tables are not unique by key: the contact-list add rule
// of the library interface can put a second entry under a name, and the
// first one is the one found, as in the embedded library.
const char* const kMigrations[] = {
    "CREATE TABLE krv_accounts ("
    "  row bigserial PRIMARY KEY,"
    "  key bytea NOT NULL UNIQUE,"  // two servers never register one name twice
    "  name text NOT NULL,"         // the lower-cased name, for the organisation's own queries
    "  rec bytea NOT NULL);"
    "CREATE TABLE krv_contact_lists ("
    "  row bigserial PRIMARY KEY, key bytea NOT NULL, rec bytea NOT NULL);"
    "CREATE INDEX krv_contact_lists_key ON krv_contact_lists (key);"
    "CREATE TABLE krv_offline_msgs ("
    "  row bigserial PRIMARY KEY, key bytea NOT NULL, rec bytea NOT NULL);"
    "CREATE INDEX krv_offline_msgs_key ON krv_offline_msgs (key);"
    "CREATE TABLE krv_offline_auth ("
    "  row bigserial PRIMARY KEY, key bytea NOT NULL, rec bytea NOT NULL);"
    "CREATE INDEX krv_offline_auth_key ON krv_offline_auth (key);"
    "CREATE TABLE krv_avatars (hash text PRIMARY KEY, data bytea NOT NULL);",
    // Ports as clients should reach the node, 0 when not offered.
    "CREATE TABLE krv_nodes ("
    "  node_id integer PRIMARY KEY,"
    "  epoch integer NOT NULL,"
    "  host text NOT NULL,"
    "  port_plain integer NOT NULL, port_tls integer NOT NULL,"
    "  port_web integer NOT NULL, port_webtls integer NOT NULL,"
    "  heartbeat timestamptz NOT NULL,"
    "  online integer NOT NULL,"
    "  started timestamptz NOT NULL);",
    // Search fields beside each account record, as the shared matcher
    // compares them (see u_pg_search.h); NULL until the library fills them
    // in for rows written before.
    "ALTER TABLE krv_accounts"
    "  ADD COLUMN s_nick bytea, ADD COLUMN s_first bytea, ADD COLUMN s_last bytea,"
    "  ADD COLUMN s_city bytea, ADD COLUMN s_email bytea, ADD COLUMN s_addemail bytea,"
    "  ADD COLUMN s_country int4, ADD COLUMN s_lang int4, ADD COLUMN s_addlang int4,"
    "  ADD COLUMN s_gender int4, ADD COLUMN s_birth_y int8, ADD COLUMN s_birth_m int4,"
    "  ADD COLUMN s_birth_d int4, ADD COLUMN s_zodiac int4, ADD COLUMN s_interests text,"
    "  ADD COLUMN s_avatar bytea;"
    "CREATE INDEX krv_accounts_s_nick ON krv_accounts (s_nick);"
    "CREATE INDEX krv_accounts_s_first ON krv_accounts (s_first);"
    "CREATE INDEX krv_accounts_s_last ON krv_accounts (s_last);"
    "CREATE INDEX krv_accounts_s_city ON krv_accounts (s_city);"
    "CREATE INDEX krv_accounts_s_email ON krv_accounts (s_email);"
    "CREATE INDEX krv_accounts_s_addemail ON krv_accounts (s_addemail);"
    "CREATE INDEX krv_accounts_s_avatar ON krv_accounts (s_avatar);"
    // Finds the rows still to fill in without reading the table.
    "CREATE INDEX krv_accounts_unsearchable ON krv_accounts (row) WHERE s_nick IS NULL;",
    // The logged-in accounts of each node, written behind by that node.
    // Names and texts as UTF-8 bytes: text columns cannot hold every name.
    // privacy: the account's non-default privacy types of its contacts
    // (TPgSessions encodes it); a row counts only while its node's lease
    // of the same epoch is live.
    "CREATE TABLE krv_sessions ("
    "  node_id integer NOT NULL,"
    "  epoch integer NOT NULL,"
    "  account bytea NOT NULL,"
    "  login_ms bigint NOT NULL,"
    "  address bytea NOT NULL,"
    "  status bigint NOT NULL,"
    "  client_name bytea NOT NULL,"
    "  client_version bytea NOT NULL,"
    "  privacy bytea NOT NULL,"
    "  PRIMARY KEY (node_id, account));"
    // Grows with every write of a node's sessions: readers re-read only the
    // nodes whose rows changed.
    "CREATE TABLE krv_session_versions ("
    "  node_id integer PRIMARY KEY,"
    "  epoch integer NOT NULL,"
    "  version bigint NOT NULL);",
};
constexpr int kMigrationCount = static_cast<int>(std::size(kMigrations));
static_assert(kMigrationCount == kPgSchemaVersion);

int ReadVersion(TPgConn& conn) {
  TPgResult r = conn.Exec(
      "SELECT COALESCE(MAX(version), 0)::int8 FROM krv_schema_version");
  if (!r.ok() || r.rows() != 1) return -1;
  return static_cast<int>(r.int8(0, 0));
}

}  // namespace

int PgSchemaVersion(TPgConn& conn) {
  TPgResult exists = conn.Exec("SELECT to_regclass('krv_schema_version') IS NOT NULL");
  if (!exists.ok() || exists.rows() != 1) return -1;
  if (exists.bytes(0, 0) != std::string_view("\1", 1)) return 0;
  return ReadVersion(conn);
}

bool MigratePgSchema(TPgConn& conn, std::string& why) {
  if (!conn.Command("BEGIN")) {
    why = conn.problem();
    return false;
  }
  auto fail = [&](std::string text) {
    why = std::move(text);
    conn.Command("ROLLBACK");
    return false;
  };
  // The lock is held to the end of the transaction; a second server waits
  // here and then finds the schema current.
  if (!conn.Exec(kMigrationLock).ok()) return fail(conn.problem());
  if (!conn.Command("CREATE TABLE IF NOT EXISTS krv_schema_version ("
                    " version integer PRIMARY KEY,"
                    " applied timestamptz NOT NULL DEFAULT now())")) {
    return fail(conn.problem());
  }
  const int current = ReadVersion(conn);
  if (current < 0) return fail(conn.problem());
  if (current > kPgSchemaVersion) {
    return fail("the database has schema version " + std::to_string(current) +
                ", newer than this library's " + std::to_string(kPgSchemaVersion));
  }
  for (int v = current; v < kMigrationCount; ++v) {
    if (!conn.Command(kMigrations[v])) return fail(conn.problem());
    if (!conn.Exec("INSERT INTO krv_schema_version (version) VALUES ($1::int4)",
                   TPgParams().Int(v + 1))
             .ok()) {
      return fail(conn.problem());
    }
  }
  if (!conn.Command("COMMIT")) return fail(conn.problem());
  return true;
}

}  // namespace korvel
