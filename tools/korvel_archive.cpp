// korvel-archive: reads the message archive that the KrvArchive plugin
// writes (read-only, so it is safe while the server runs). `korvel-archive
// --help` explains the filters; tools/archive/ holds the time parsing and
// the printed forms, exthost/plugins/msgarchive/ the database itself.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/u_ini_file.h"
#include "core/u_program_dir.h"
#include "core/u_tarvo_utils.h"
#include "exthost/plugins/msgarchive/archive_reader.h"
#include "exthost/plugins/msgarchive/archive_settings.h"
#include "tools/archive/archive_format.h"
#include "tools/archive/archive_time.h"

#ifndef KORVEL_ARCHIVE_VERSION
// This version is used when the build defines none, and it is printed by --version.
#define KORVEL_ARCHIVE_VERSION "0.0.0.0"
#endif

namespace korvel::archive {
namespace {

// These are the process exit statuses that the footer's last line documents.
enum TExitCode : int {
  kExitOk = 0,
  kExitError = 1,  // no archive, or it cannot be read
  kExitUsage = 2,  // the command line is wrong
};

constexpr const char* kDescription =
    "korvel-archive - search the message archive kept by the KrvArchive plugin";

// This text is printed after the option list by --help.
constexpr const char* kFooter = R"(
Without --db the archive is looked for where the plugin writes it, seen
from this program's directory: DatabasePath of TarvoExt/KrvArchive/
KrvArchive.ini when set, else KrvArchive.sqlite in the server's data
directory (BaseDir of KorvelSrv.ini, TarvoDB/ by default).

Filters combine: every one given must hold. Account names are compared
without regard to letter case. Times are Unix seconds or ISO 8601 dates
in UTC unless an offset is given ("2024-05-01", "2024-05-01T12:30",
"2024-05-01T12:30:00+02:00"); --until with a date alone includes that day.
--search takes words; a message matches when it holds all of them.
Encrypted messages are kept as Base64 and are not searched.

Flags in the table: O offline (stored for later delivery), E encrypted,
S system message, M copy of a multiple message, A acknowledgement
requested, T through a transport.

Examples:
  korvel-archive --account alice --limit 20
  korvel-archive --pair alice bob --since 2024-05-01 --until 2024-05-31
  korvel-archive --search "invoice march" --json
  korvel-archive --db /var/lib/korvel/KrvArchive.sqlite --total

Exit status: 0 done; 1 no archive or a database error; 2 wrong command line.)";

void Message(const std::string& text) { std::fprintf(stderr, "korvel-archive: %s\n", text.c_str()); }

// Every command-line mistake goes through here, so all of them share the exit status 2.
int Usage(const std::string& text) {
  Message(text + " (see korvel-archive --help)");
  return kExitUsage;
}

// Where the plugin of a server installed in this program's directory writes.
std::string DefaultArchivePath() {
  // A missing or unreadable server ini is not an error here: BaseDir then reads as empty and the
  // default TarvoDB directory under the program directory is used.
  const std::string dir = ProgramDir();
  const std::string plugin_dir = JoinPath(dir, "TarvoExt/KrvArchive");
  const TArchiveSettings settings = LoadArchiveSettings(JoinPath(plugin_dir, kArchiveIniName));
  TIniFile server_ini;
  server_ini.Load(JoinPath(dir, "KorvelSrv.ini"));
  std::string base_dir = server_ini.ReadString("Server", "BaseDir", "");
  if (base_dir.empty()) base_dir = JoinPath(dir, "TarvoDB");
  // ArchivePath chooses between the plugin's DatabasePath setting and the base directory. This
  // function only gathers the inputs for that choice.
  return ArchivePath(settings, plugin_dir, base_dir);
}

struct TOptions {
  std::string db;
  std::string account;
  std::vector<std::string> pair;
  std::string since;
  std::string until;
  std::string search;
  // The default limit is 100. Per the help text, 0 shows all matches.
  uint32_t limit = 100;
  bool json = false;
  bool total = false;
};

void Build(CLI::App& app, TOptions& o) {
  app.description(kDescription);
  app.footer(kFooter);
  app.set_version_flag("--version", "korvel-archive " KORVEL_ARCHIVE_VERSION, "print the version and exit");
  app.add_option("--db", o.db, "the archive file (default: see below)")->type_name("FILE");
  auto* account =
      app.add_option("--account", o.account, "messages sent or received by ACCOUNT")->type_name("ACCOUNT");
  // CLI11 refuses --pair together with --account during parsing, so Run never sees both.
  app.add_option("--pair", o.pair, "messages between A and B, both directions")
      ->expected(2)
      ->type_name("A B")
      ->excludes(account);
  app.add_option("--since", o.since, "messages at or after TIME")->type_name("TIME");
  app.add_option("--until", o.until, "messages at or before TIME")->type_name("TIME");
  app.add_option("--search", o.search, "messages whose text holds all these words")->type_name("TEXT");
  app.add_option("--limit", o.limit, "show the newest N matches, oldest first (default 100, 0 = all)")
      ->type_name("N");
  app.add_flag("--json", o.json, "print JSON: {\"messages\": [{\"id\", \"time\", \"time_utc\", \"from\", \"to\", "
                                 "\"type\", \"text\", \"offline\", \"encrypted\", ...}]}");
  app.add_flag("--total", o.total, "print only the number of messages in the archive (--json: {\"total\": N})");
}

// Run first validates every filter into a TArchiveQuery, then opens the archive, then either
// counts or searches.
int Run(int argc, char** argv) {
  CLI::App app(kDescription, "korvel-archive");
  TOptions o;
  Build(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as a parse error whose exit code is Success. app.exit
    // prints the text, and the program ends with status 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e);  // --help, --version
      return kExitOk;
    }
    return Usage(e.what());
  }

  TArchiveQuery query;
  query.limit = o.limit;
  // The option is checked with count() rather than by emptiness, so an explicit empty name is
  // refused instead of silently ignored.
  if (app.count("--account") != 0) {
    if (o.account.empty()) return Usage("--account: empty account name");
    query.account = LowerCase(o.account);
  }
  if (app.count("--pair") != 0) {
    if (o.pair.size() != 2 || o.pair[0].empty() || o.pair[1].empty()) return Usage("--pair needs two account names");
    query.pair = {LowerCase(o.pair[0]), LowerCase(o.pair[1])};
  }
  if (app.count("--since") != 0) {
    // kStart and kEnd let a bare date cover the whole day. For example, --until 2024-05-31
    // includes the 31st.
    query.since = ParseArchiveTime(o.since, TDayEdge::kStart);
    if (!query.since) return Usage("--since: not a time: " + o.since);
  }
  if (app.count("--until") != 0) {
    query.until = ParseArchiveTime(o.until, TDayEdge::kEnd);
    if (!query.until) return Usage("--until: not a time: " + o.until);
  }
  // The order check runs only when both bounds parsed. With one bound given, it is left open.
  if (query.since && query.until && *query.since > *query.until) return Usage("--since is after --until");
  if (app.count("--search") != 0) {
    // The words are checked with the literal full-text form, but the query keeps the raw text.
    // Input made only of punctuation is refused here.
    if (LiteralFtsQuery(o.search).empty()) return Usage("--search: no words to search for");
    query.search = o.search;
  }

  // --db takes priority over the default location. No ini file is read when --db is given.
  const std::string path = o.db.empty() ? DefaultArchivePath() : o.db;
  TArchiveReader reader;
  if (!reader.Open(path)) {
    Message(reader.Error());
    return kExitError;
  }
  const auto print_json = [](const nlohmann::json& j) {
    // The replace handler puts replacement characters into invalid UTF-8 in message text instead
    // of letting dump throw.
    std::fputs((j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  };
  if (o.total) {
    const int64_t n = reader.Count();
    // Count reports a read error with a negative value rather than a separate flag.
    if (n < 0) {
      Message("cannot read " + path + ": " + reader.Error());
      return kExitError;
    }
    if (o.json) {
      print_json(nlohmann::json{{"total", n}});
    } else {
      std::printf("%lld\n", static_cast<long long>(n));
    }
    return kExitOk;
  }
  std::vector<TArchiveRecord> records;
  // An empty result is a success: with no matches, the table or JSON is printed empty and the exit
  // status is 0.
  if (!reader.Find(query, records)) {
    Message("cannot read " + path + ": " + reader.Error());
    return kExitError;
  }
  if (o.json) {
    print_json(RecordsToJson(records));
  } else {
    std::fputs(RecordsToTable(records).c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace
}  // namespace korvel::archive

int main(int argc, char** argv) {
  // Any exception escaping Run, for example from the JSON or the database layer, becomes exit
  // status 1 with its message.
  try {
    return korvel::archive::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel-archive: %s\n", e.what());
    return korvel::archive::kExitError;
  }
}
