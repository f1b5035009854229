// The archive database's tables, shared by the writer and the readers.
#pragma once

namespace korvel::archive {

// One row per message. The full-text index holds the texts of the
// messages that are not encrypted (Base64 is no text to search); triggers
// keep it in step inside the transaction that changes the table.
inline constexpr const char* kArchiveSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id             INTEGER PRIMARY KEY,
  time           INTEGER NOT NULL,
  sender         TEXT NOT NULL,
  recipient      TEXT NOT NULL,
  msg_type       INTEGER NOT NULL,
  text           TEXT NOT NULL,
  offline        INTEGER NOT NULL DEFAULT 0,
  encrypted      INTEGER NOT NULL DEFAULT 0,
  system_msg     INTEGER NOT NULL DEFAULT 0,
  system_class   INTEGER NOT NULL DEFAULT 0,
  multiple_copy  INTEGER NOT NULL DEFAULT 0,
  ack_requested  INTEGER NOT NULL DEFAULT 0,
  transp_owner   TEXT,
  transp_uuid    TEXT
);
CREATE INDEX IF NOT EXISTS messages_sender ON messages (sender, time);
CREATE INDEX IF NOT EXISTS messages_recipient ON messages (recipient, time);
CREATE INDEX IF NOT EXISTS messages_time ON messages (time);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5 (
  text, content = 'messages', content_rowid = 'id', tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS messages_fts_insert AFTER INSERT ON messages WHEN new.encrypted = 0 BEGIN
  INSERT INTO messages_fts (rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_delete AFTER DELETE ON messages WHEN old.encrypted = 0 BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
)sql";

// Column list of every reader, in the order TArchiveRecord is filled.
inline constexpr const char* kArchiveColumns =
    "m.id, m.time, m.sender, m.recipient, m.msg_type, m.text, m.offline, m.encrypted, m.system_msg, "
    "m.system_class, m.multiple_copy, m.ack_requested, m.transp_owner, m.transp_uuid";

}  // namespace korvel::archive
