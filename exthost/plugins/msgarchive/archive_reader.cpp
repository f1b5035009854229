/*
 * Opens an archive read-only after checking that it is one, then runs filtered searches whose SQL
 * is built from fixed fragments. Every caller value goes in as a bound parameter.
 */
#include "archive_reader.h"

#include <sys/stat.h>

#include <algorithm>

#include "archive_schema.h"

namespace korvel::archive {

bool TArchiveReader::Open(const std::string& path) {
  // SQLite would report a missing file as "unable to open database file";
  // say what is wrong instead.
  struct stat st {};
  // A directory or a missing path fails here with a clear message, before SQLite ever sees it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    db_.SetError("no archive database at " + path);
    return false;
  }
  if (!db_.Open(path, TSqlDb::TMode::kReadOnly)) return false;
  TSqlStmt probe;
  // The LIMIT 0 statements only need to prepare: preparing fails when either table is missing,
  // which shows the file is not an archive.
  if (!probe.Prepare(db_, "SELECT 1 FROM messages_fts LIMIT 0") ||
      !probe.Prepare(db_, "SELECT id FROM messages LIMIT 0")) {
    db_.SetError(path + " is no message archive: " + db_.Error());
    // Closing here means a failed Open leaves no half-open database behind.
    db_.Close();
    return false;
  }
  return true;
}

// Whitespace here is only space, tab, newline and carriage return. For example, the input say "hi
// becomes "say" """hi".
std::string LiteralFtsQuery(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size()) break;
    // Each word becomes a quoted string: FTS5 then reads its tokens as one
    // phrase, and a quote inside is written twice.
    if (!out.empty()) out += ' ';
    out += '"';
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
      if (text[i] == '"') out += '"';
      out += text[i++];
    }
    out += '"';
  }
  return out;
}

bool TArchiveReader::Find(const TArchiveQuery& query, std::vector<TArchiveRecord>& out) {
  out.clear();
  // A search without a single word matches nothing.
  if (query.search && LiteralFtsQuery(*query.search).empty()) return true;
  std::string sql = std::string("SELECT ") + kArchiveColumns + " FROM messages m";
  if (query.search) sql += " JOIN messages_fts f ON f.rowid = m.id";
  // WHERE 1 lets each optional filter be added as an AND clause.
  sql += " WHERE 1";
  if (query.account) sql += " AND (m.sender = :account OR m.recipient = :account)";
  if (query.pair) sql += " AND ((m.sender = :a AND m.recipient = :b) OR (m.sender = :b AND m.recipient = :a))";
  if (query.since) sql += " AND m.time >= :since";
  if (query.until) sql += " AND m.time <= :until";
  if (query.search) sql += " AND f.messages_fts MATCH :search";
  // Sorting newest first lets LIMIT keep the newest matches. Ties on time are broken by id.
  sql += " ORDER BY m.time DESC, m.id DESC";
  if (query.limit != 0) sql += " LIMIT :limit";

  TSqlStmt st;
  if (!st.Prepare(db_, sql)) return false;
  if (query.account) st.Bind(":account", *query.account);
  if (query.pair) {
    st.Bind(":a", query.pair->first);
    st.Bind(":b", query.pair->second);
  }
  if (query.since) st.Bind(":since", *query.since);
  if (query.until) st.Bind(":until", *query.until);
  if (query.search) st.Bind(":search", LiteralFtsQuery(*query.search));
  if (query.limit != 0) st.Bind(":limit", static_cast<int64_t>(query.limit));

  for (;;) {
    const TSqlStmt::TStep step = st.Step();
    if (step == TSqlStmt::TStep::kDone) break;
    // A failed step discards the rows already read, so the caller never gets a partial result.
    if (step == TSqlStmt::TStep::kError) {
      out.clear();
      return false;
    }
    TArchiveRecord r;
    r.id = st.Int(0);
    r.time = st.Int(1);
    r.sender = st.Text(2);
    r.recipient = st.Text(3);
    r.msg_type = static_cast<uint32_t>(st.Int(4));
    r.text = st.Text(5);
    r.offline = st.Int(6) != 0;
    r.encrypted = st.Int(7) != 0;
    r.system = st.Int(8) != 0;
    r.system_class = static_cast<uint8_t>(st.Int(9));
    r.multiple_copy = st.Int(10) != 0;
    r.ack_requested = st.Int(11) != 0;
    // NULL transport columns leave the optionals empty, as they are for non-transport messages.
    if (!st.IsNull(12)) r.transport_owner = st.Text(12);
    if (!st.IsNull(13)) r.transport_uuid = st.Text(13);
    out.push_back(std::move(r));
  }
  // The rows came newest first; reversing them returns them oldest first.
  std::reverse(out.begin(), out.end());
  return true;
}

int64_t TArchiveReader::Count() {
  TSqlStmt st;
  // A failed prepare and a missing row both give -1.
  if (!st.Prepare(db_, "SELECT count(*) FROM messages") || st.Step() != TSqlStmt::TStep::kRow) return -1;
  return st.Int(0);
}

}  // namespace korvel::archive
