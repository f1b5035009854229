// The tables of the PostgreSQL user base and their migrations.
//
// Accounts and the three stored-entry tables keep each entry as the same
// record bytes the embedded library writes to its table files (one codec
// for both stores), beside a bytea key: the UTF-16 of the folded account
// name, the key every lookup of both libraries uses. Entries carry a
// sequence number (`row`) that is the list order of enumeration and search.
// krv_nodes holds the leases of the nodes sharing the base (TPgNodes),
// krv_sessions their logged-in accounts (TPgSessions).
#pragma once

#include <string>

#include "userbase_pg/u_pg_conn.h"

namespace korvel {

// The schema version this library works with.
constexpr int kPgSchemaVersion = 4;

// Brings the database to kPgSchemaVersion inside one transaction under an
// advisory lock, so that two servers starting together migrate once. False
// (with why) when a migration failed or the database is newer than this
// library; nothing of a failed migration remains.
bool MigratePgSchema(TPgConn& conn, std::string& why);

// The version the database is at: 0 for an empty database, -1 when it
// cannot be read.
int PgSchemaVersion(TPgConn& conn);

}  // namespace korvel
