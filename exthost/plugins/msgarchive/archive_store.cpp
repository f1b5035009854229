/*
 * Keeps the archive's SQLite file. Open configures WAL, applies the schema, and prepares the
 * insert and delete statements once. Write and DeleteOlderThan then reuse those statements, each
 * inside its own TSqlTransaction. A failed Open leaves the store closed, so the other calls return
 * their failure values until a later Open succeeds.
 */
#include "archive_store.h"

#include "archive_schema.h"

namespace korvel::archive {

bool TArchiveStore::Open(const std::string& path) {
  if (!db_.Open(path, TSqlDb::TMode::kReadWriteCreate)) return false;
  // WAL lets korvel-archive read while the plugin writes; NORMAL syncs at
  // checkpoints only, which loses at most the last batches on a power cut.
  const bool ok = db_.Exec("PRAGMA journal_mode = WAL") && db_.Exec("PRAGMA synchronous = NORMAL") &&
                  db_.Exec(kArchiveSchema) &&
                  insert_.Prepare(db_,
                                  "INSERT INTO messages (time, sender, recipient, msg_type, text, offline, "
                                  "encrypted, system_msg, system_class, multiple_copy, ack_requested, "
                                  "transp_owner, transp_uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                  "?11, ?12, ?13)") &&
                  delete_old_.Prepare(db_,
                                      "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE time < ?1 "
                                      "ORDER BY time LIMIT ?2)");
  // The connection is closed so IsOpen turns false, while the failure's text stays readable
  // through Error().
  if (!ok) {
    const std::string reason = db_.Error();
    db_.Close();
    db_.SetError(reason);
  }
  return ok;
}

bool TArchiveStore::Write(std::span<const TArchiveRecord> records) {
  if (!IsOpen()) return false;
  TSqlTransaction tx(db_);
  if (!tx.Begun()) return false;
  for (const TArchiveRecord& r : records) {
    // Reset clears the previous row's bindings, so an absent transport field is never carried over
    // from the row before.
    insert_.Reset();
    insert_.Bind(1, r.time);
    insert_.Bind(2, r.sender);
    insert_.Bind(3, r.recipient);
    insert_.Bind(4, static_cast<int64_t>(r.msg_type));
    insert_.Bind(5, r.text);
    insert_.Bind(6, int64_t{r.offline});
    insert_.Bind(7, int64_t{r.encrypted});
    insert_.Bind(8, int64_t{r.system});
    insert_.Bind(9, int64_t{r.system_class});
    insert_.Bind(10, int64_t{r.multiple_copy});
    insert_.Bind(11, int64_t{r.ack_requested});
    if (r.transport_owner) insert_.Bind(12, *r.transport_owner); else insert_.BindNull(12);
    if (r.transport_uuid) insert_.Bind(13, *r.transport_uuid); else insert_.BindNull(13);
    // Returning without Commit lets the transaction's destructor roll back, so none of the batch
    // is kept; an empty span commits an empty transaction and returns true.
    if (insert_.Step() != TSqlStmt::TStep::kDone) {
      insert_.Reset();
      return false;
    }
  }
  insert_.Reset();
  return tx.Commit();
}

int64_t TArchiveStore::DeleteOlderThan(int64_t cutoff, int64_t max_rows) {
  if (!IsOpen()) return -1;
  TSqlTransaction tx(db_);
  if (!tx.Begun()) return -1;
  delete_old_.Reset();
  delete_old_.Bind(1, cutoff);
  delete_old_.Bind(2, max_rows);
  const bool done = delete_old_.Step() == TSqlStmt::TStep::kDone;
  // Read before Reset and Commit. For cutoff 1000 and max_rows 2000, at most 2000 rows with time
  // below 1000 go, oldest first.
  const int64_t n = db_.Changes();
  delete_old_.Reset();
  if (!done || !tx.Commit()) return -1;
  return n;
}

}  // namespace korvel::archive
