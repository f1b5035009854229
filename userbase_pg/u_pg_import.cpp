/*
 * Copies an embedded user base into PostgreSQL inside one transaction. It first refuses a
 * directory that still holds a journal file or a database that already has accounts, then sends
 * BEGIN. It reads accounts, then contact lists, then offline messages and offline authorizations,
 * then the avatar files, passing each through the TPgUserBase add and update calls. A damaged or
 * cut-short table stops the tables after it from being read, and each refusal is counted and
 * reported through say. The import ends with ROLLBACK after any failure or refusal, else COMMIT.
 */
#include "userbase_pg/u_pg_import.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/u_wide_str.h"
#include "userbase/u_base_files.h"
#include "userbase/u_base_journal.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// Calls take(record bytes) for each record of a table file; a missing file
// is an empty table. False when the file is damaged or cut short.
template <class Take>
bool ReadTable(const std::string& path, TTableType type, Take&& take,
               const std::function<void(const std::string&)>& say) {
  // With ec, an error while checking counts as a missing file, so the table is read as empty.
  std::error_code ec;
  // Checked first: the reader creates a missing file, and the source base
  // is not to be touched.
  if (!fs::exists(path, ec)) return true;
  TTableReader reader;
  // A damaged file is rejected before any record is handed to take.
  if (reader.OpenFile(path, type) == TTableState::kDamaged) {
    say(path + ": damaged, not imported");
    return false;
  }
  std::string_view rec;
  while (reader.Next(rec)) take(rec);
  // Records before the cut have already reached take; returning false makes the caller roll them
  // back.
  if (reader.Truncated()) {
    say(path + ": cut short, not imported");
    return false;
  }
  return true;
}

}  // namespace

bool ImportEmbeddedBase(const std::string& dir_in, TPgUserBase& base, TPgImportCounts& counts,
                        const std::function<void(const std::string&)>& say) {
  // Ensures a trailing '/' so table names can be appended, e.g. "base" becomes "base/"; an empty
  // dir stays empty.
  const std::string dir = dir_in.empty() || dir_in.back() == '/' ? dir_in : dir_in + "/";
  std::error_code ec;
  // Any journal file name aborts before BEGIN, so nothing has been written yet.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    uint64_t generation = 0;
    if (ParseJournalFileName(e.path().filename().string(), generation)) {
      say(e.path().string() + ": changes not yet in the table files; stop its server cleanly first");
      return false;
    }
  }
  // A directory that cannot be listed gives no iterations, so its error is only seen here, after
  // the loop.
  if (ec) {
    say(dir + ": " + ec.message());
    return false;
  }
  if (base.AccountsCount() != 0) {
    say("the database already holds " + std::to_string(base.AccountsCount()) +
        " accounts; an import goes into an empty one only");
    return false;
  }
  if (!base.conn().Command("BEGIN")) {
    say("PostgreSQL: " + base.problem());
    return false;
  }
  // Returns void, so `return refuse(...)` inside a record lambda both reports and ends that
  // record.
  auto refuse = [&](const std::string& what, uint16_t res) {
    ++counts.refused;
    say(what + ": refused (code " + std::to_string(res) + ")");
  };
  bool ok = ReadTable(dir + "tarvo_users.tvb", TTableType::kUsers, [&](std::string_view rec) {
    TTarvoUser u;
    // An unparsable record is skipped silently and is not counted as refused.
    if (!ParseUserRecord(rec, u)) return;
    const uint16_t res = base.AddAccount(u);
    if (res != 0) return refuse("account " + Utf16ToUtf8(u.AccountName.view()), res);
    ++counts.accounts;
  }, say);
  // `ok &&` short-circuits: once a table fails, the later tables are not even opened.
  ok = ok && ReadTable(dir + "tarvo_cls.tvb", TTableType::kContactLists, [&](std::string_view rec) {
    TClRecord r;
    if (!ParseClRecord(rec, r)) return;
    TTarvoUserCL cl;
    CopyOut(r, cl);
    const uint16_t res = base.UpdAccountCL(r.AccountName.view(), cl);
    if (res != 0) return refuse("contact list " + Utf16ToUtf8(r.AccountName.view()), res);
    ++counts.contact_lists;
  }, say);
  // The two message files share one code path, differing only in field count, target table and
  // counter.
  const struct {
    const char* file;
    TTableType type;
    uint32_t fields;
    TPgMsgsTable table;
    uint32_t* count;
  } msgs[] = {
      {"tarvo_offmsgs.tvb", TTableType::kOfflineMsgs, kOfflineMsgsFields,
       TPgMsgsTable::kOfflineMsgs, &counts.offline_msgs},
      {"tarvo_offauth.tvb", TTableType::kOfflineAuth, kOfflineAuthFields,
       TPgMsgsTable::kOfflineAuth, &counts.offline_auth},
  };
  for (const auto& t : msgs) {
    ok = ok && ReadTable(dir + t.file, t.type, [&](std::string_view rec) {
      TMsgsRecord r;
      if (!ParseMsgsRecord(rec, r, t.fields)) return;
      TTarvoOfflineMsgs m;
      CopyOut(r, m);
      const uint16_t res = base.UpdMsgs(t.table, r.AccountName.view(), m);
      if (res != 0) return refuse(std::string(t.file) + " " + Utf16ToUtf8(r.AccountName.view()), res);
      ++*t.count;
    }, say);
  }
  // Avatars are read only when every table was read whole; an is_directory error counts as no
  // directory.
  if (ok && fs::is_directory(dir + "Avatars", ec)) {
    for (const auto& e : fs::directory_iterator(dir + "Avatars", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      TUserAvatar av;
      // The avatar's hash is its file name.
      av.Hash = TWideStr(Utf8ToUtf16(e.path().filename().string()));
      av.Data = TWideStr::FromBytes(bytes);
      const uint16_t res = base.SaveUserAvatar(av);
      if (res != 0) {
        refuse("avatar " + e.path().filename().string(), res);
        continue;
      }
      ++counts.avatars;
    }
  }
  // A single refusal undoes the whole import, even when every file was read.
  if (!ok || counts.refused != 0) {
    base.conn().Command("ROLLBACK");
    return false;
  }
  // A failed COMMIT reports the connection's problem; the transaction is not kept.
  if (!base.conn().Command("COMMIT")) {
    say("PostgreSQL: " + base.problem());
    return false;
  }
  return true;
}

}  // namespace korvel
