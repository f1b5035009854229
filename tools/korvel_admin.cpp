// korvel-admin: the administrator's command-line tool for the messaging
// server's admin port, for shells, scripts and SSH sessions. `korvel-admin
// --help` explains every command; the admin library (admin/) holds the protocol
// (admin_proto, admin_session), what is read before connecting
// (admin_input) and the printed forms (admin_format); korvel_admin/ holds
// import-directory.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/u_proxy_url.h"
#include "admin/u_dir_lines.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_utils.h"
#include "tools/korvel_admin/admin_directory.h"
#include "admin/admin_format.h"
#include "admin/admin_input.h"
#include "admin/admin_proto.h"
#include "admin/admin_session.h"
#include "admin/admin_set_why.h"
#include "admin/u_ext_admin_list.h"
#include "core/u_ban_entry_check.h"

#ifndef KORVEL_ADMIN_VERSION
#define KORVEL_ADMIN_VERSION "0.0.0.0"
#endif

namespace korvel::admin {
namespace {

// The exit statuses the help footer promises. Failed, Usage and the commands return these, and
// main returns kExitConnection for an exception that escapes Run.
enum TExitCode : int {
  kExitOk = 0,
  kExitRefused = 1,     // the server said no
  kExitUsage = 2,       // the command line (or what it points to) is wrong
  kExitConnection = 3,  // no connection, no answer in time, the connection ended
  kExitDirectory = 4,   // import-directory: the directory query failed
};

// Used only while --port is left at 0; --tls picks the second value.
constexpr uint16_t kDefaultPort = 7024;
constexpr uint16_t kDefaultTlsPort = 7034;

constexpr const char* kDescription = "korvel-admin - administration of a Korvel messaging server over its admin port";

// Help text only. The key sources are looked up by FindAdminKey in Run, so this text has to follow
// any change made there.
constexpr const char* kFooter = R"(
The admin key is never taken from the command line, where every user of the
machine could read it. It comes from, in this order:
  --key-file FILE     a file holding the key
  --server-dir DIR    the server's program directory, whose adminkey.txt the
                      server keeps up to date (also when it changes the key
                      periodically)
  KORVEL_ADMIN_KEY    the environment variable
A line end after the key in a file is ignored.

Examples:
  korvel-admin --server-dir /opt/korvel status
  korvel-admin status --json
  korvel-admin params --json
  korvel-admin set MaxClientsCount=500 RegistrationEnabled=off
  korvel-admin set BanList=@/etc/korvel/banlist.txt
  KORVEL_NEW_PASSWORD=secret korvel-admin user add alice --email alice@example.org --nick Alice
  korvel-admin user update alice --password
  korvel-admin user ban alice --reason "spam"
  korvel-admin user unban alice
  korvel-admin user show alice
  korvel-admin users --online
  korvel-admin users --all-pages --json
  korvel-admin users --banned --all-pages
  korvel-admin broadcast --online-only "The server restarts at 22:00 UTC"
  korvel-admin drop-all
  korvel-admin banlist --add 203.0.113.7
  korvel-admin extensions --plugins
  korvel-admin import-directory --url ldaps://dc.example.com --bind-dn admin@example.com --print

'korvel-admin COMMAND --help' tells more about each command.

Exit status: 0 done; 1 the server refused (wrong key, a refused parameter,
an account operation that failed); 2 wrong command line, or no key; 3 no
connection, no answer in time, or the connection ended; 4 import-directory
could not read the directory.)";

// ---- Messages ------------------------------------------------------------------------

void Message(const std::string& text) { std::fprintf(stderr, "korvel-admin: %s\n", text.c_str()); }

// Returns kExitUsage so a caller can report and exit in one statement, as in return Usage("set: "
// + error).
int Usage(const std::string& text) {
  Message(text + " (see korvel-admin --help)");
  return kExitUsage;
}

// Only a kRefused failure gives status 1; every other failure kind counts as a connection problem
// and gives 3.
int Failed(const TStatus& st) {
  Message(st.text);
  return st.failure == TFailure::kRefused ? kExitRefused : kExitConnection;
}

void PrintJson(const TJson& j) {
  // Indented by 2, with non-ASCII left as is. Invalid UTF-8 from the server is replaced, so dump
  // does not throw.
  std::fputs((j.dump(2, ' ', false, TJson::error_handler_t::replace) + "\n").c_str(), stdout);
}

// ---- Command line --------------------------------------------------------------------------

struct TGlobal {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the default of the kind of connection
  bool tls = false;
  std::string ca_file;
  bool insecure = false;
  // In seconds; Settings turns it into milliseconds for both the connection and each answer.
  double timeout = 10;
  std::string key_file;
  std::string server_dir;
  std::string proxy;  // TYPE://[USER@]HOST:PORT; "" = KORVEL_PROXY or none
};

// A user subcommand with what its options fill.
struct TUserCmd {
  // One entry per user subcommand. CLI11 options write into these fields through pointers, so an
  // entry must keep its address once its options exist. details[i] and detail_opts[i] belong to
  // DetailOptions()[i]. count() on email_opt and on each detail option tells an option that was
  // not given from one given as "".
  CLI::App* app = nullptr;
  TAdminOperCode op = TAdminOperCode::kNone;
  std::string account;
  std::string email;
  CLI::Option* email_opt = nullptr;
  bool new_password = false;
  std::string reason;
  bool kick = false;  // ban: also end the open connection
  // One value per detail option (add and update).
  std::vector<std::string> details;
  std::vector<CLI::Option*> detail_opts;
};

// Each command's CLI::App and the variables its options fill. It lives in Run through the whole
// parse, and Run picks the chosen command by calling parsed() on these pointers.
struct TCommands {
  TGlobal global;

  CLI::App* status = nullptr;
  bool status_json = false;

  CLI::App* params = nullptr;
  bool params_json = false;

  CLI::App* set = nullptr;
  std::vector<std::string> assignments;

  CLI::App* user = nullptr;
  std::vector<TUserCmd> user_cmds;

  CLI::App* users = nullptr;
  bool users_online = false;
  bool users_all = false;
  bool users_recent = false;
  bool users_banned = false;
  bool users_all_pages = false;
  uint32_t users_start = 0;
  bool users_json = false;

  CLI::App* broadcast = nullptr;
  std::string broadcast_text;
  bool broadcast_online = false;
  bool broadcast_centered = false;

  CLI::App* drop_all = nullptr;

  CLI::App* banlist = nullptr;
  std::string banlist_file;
  std::vector<std::string> banlist_add;
  std::vector<std::string> banlist_remove;

  CLI::App* extensions = nullptr;
  bool extensions_plugins = false;
  bool extensions_transports = false;

  CLI::App* import_dir = nullptr;
  adm::TLdapOptions ldap;
  bool dir_print = false;
  bool dir_add = false;
  bool dir_skip_existing = false;
  bool dir_no_starttls = false;
  bool dir_no_verify = false;
  double dir_timeout = 60;
};

// Registers import-directory. --print and --add exclude each other and --skip-existing needs
// --add, but neither flag is required here: Run refuses the command when both are missing.
void AddImportDirectory(CLI::App& app, TCommands& c) {
  c.import_dir = app.add_subcommand("import-directory",
                                    "read the enabled user accounts of an LDAP / Active Directory directory and "
                                    "print them as import lines or add them");
  CLI::App* d = c.import_dir;
  const char* dir = "Directory";
  d->add_option("--url", c.ldap.url,
                "the directory: ldap://HOST[:PORT] (secured with StartTLS) or ldaps://HOST[:PORT]")
      ->type_name("URL")
      ->required()
      ->group(dir);
  d->add_option("--base", c.ldap.base_dn, "where to search (default: the directory's naming context)")
      ->type_name("DN")
      ->group(dir);
  d->add_option("--bind-dn", c.ldap.bind_dn,
                "who reads the directory (a DN, or user@domain for Active Directory); the password comes from "
                "KORVEL_LDAP_PASSWORD or is asked on the terminal, never from the command line; none: anonymous")
      ->type_name("DN")
      ->group(dir);
  d->add_option("--ldap-ca-file", c.ldap.ca_file, "trust the directory's certificate if signed by a CA in FILE (PEM)")
      ->check(CLI::ExistingFile.description(""))
      ->type_name("FILE")
      ->group(dir);
  d->add_flag("--no-verify", c.dir_no_verify, "do not check the directory's certificate (not for real use)")->group(dir);
  d->add_flag("--no-starttls", c.dir_no_starttls,
              "plain ldap:// without TLS; refused unless the host is a loopback address")
      ->group(dir);
  // In seconds; ReadDirectory multiplies this by 1000 for both the network timeout and the search
  // timeout.
  d->add_option("--ldap-timeout", c.dir_timeout, "seconds for connecting and for each page of the search (default 60)")
      ->check(CLI::Range(1.0, 3600.0).description(""))
      ->type_name("SECONDS")
      ->group(dir);
  d->add_option("--page-size", c.ldap.page_size, "entries per page of the search (default 500)")
      ->check(CLI::Range(1, 100000).description(""))
      ->type_name("N")
      ->group(dir);
  auto* print = d->add_flag("--print", c.dir_print, "print one import line per account (no admin key needed)");
  auto* add = d->add_flag("--add", c.dir_add, "add each account through the admin port, one result line each");
  print->excludes(add);
  d->add_flag("--skip-existing", c.dir_skip_existing, "with --add, an account that exists is not a failure")
      ->needs(add);
  d->footer(R"(
One of --print and --add. Disabled accounts and names ending in "$"
(computers) are left out; values lose their line breaks and ";" turns into
".". An account with a value the import cannot take (longer than 1024 bytes,
not UTF-8) is left out and named on standard error (--print) or as a
"left out" line (--add); the exit status is then 1.

--print writes the lines of the console's import box: account;;secure
e-mail;first name;last name;nick;e-mail;company;department;position;region;
city;zip;address;homepage;home phone;work phone;cell phone;fax;;;;country

--add creates each account with a random 16-character password (op 1), then
sets the details the directory gave (op 3), and prints "account - result".
Exit status 1 when any account failed.

Examples:
  KORVEL_LDAP_PASSWORD=... korvel-admin import-directory --url ldaps://dc.example.com \
      --base "OU=Staff,DC=example,DC=com" --bind-dn reader@example.com --print
  korvel-admin --server-dir /opt/korvel import-directory --url ldap://dc.example.com \
      --bind-dn reader@example.com --add --skip-existing)");
}

// Appends the entry, then binds ACCOUNT to its account field. Build therefore reserves user_cmds
// first, because a reallocation would leave CLI11 writing into freed entries. Build calls this
// eight times against a reserve of 8.
void AddUserCommand(TCommands& c, const char* name, TAdminOperCode op, const char* description,
                    const char* footer) {
  c.user_cmds.emplace_back();
  TUserCmd& u = c.user_cmds.back();
  u.op = op;
  u.app = c.user->add_subcommand(name, description);
  u.app->footer(footer);
  u.app->add_option("ACCOUNT", u.account, "the account name")->type_name("")->required();
}

// Only the placeholder shown in --help; kWord and kByte share NUMBER, and a kind the switch does
// not name falls through to "VALUE".
const char* DetailTypeName(TDetailKind kind) {
  switch (kind) {
    case TDetailKind::kText: return "TEXT";
    case TDetailKind::kWord:
    case TDetailKind::kByte: return "NUMBER";
    case TDetailKind::kSwitch: return "YES|NO";
    case TDetailKind::kDate: return "YYYY-MM-DD";
  }
  return "VALUE";
}

void AddDetailOptions(TUserCmd& u) {
  // Sized before binding, since each option keeps &details[i]; the loop grows detail_opts only,
  // never details.
  u.details.resize(DetailOptions().size());
  for (size_t i = 0; i < DetailOptions().size(); ++i) {
    const TDetailOption& d = DetailOptions()[i];
    u.detail_opts.push_back(
        u.app->add_option(std::string("--") + d.option, u.details[i], d.help)->type_name(DetailTypeName(d.kind))->group(
            "Details"));
  }
}

// Declares every global option and subcommand into c. Exactly one top-level command is required,
// and fallthrough lets "korvel-admin status --timeout 5" pass --timeout on to the top-level app.
void Build(CLI::App& app, TCommands& c) {
  app.description(kDescription);
  app.footer(kFooter);
  app.set_version_flag("--version", "korvel-admin " KORVEL_ADMIN_VERSION, "print the version and exit");
  app.set_help_all_flag("--help-all", "the help of every command at once");
  app.require_subcommand(1);
  // Global options may also follow the command.
  app.fallthrough();

  TGlobal& g = c.global;
  const char* conn = "Connection";
  app.add_option("--host", g.host, "the server's address (default 127.0.0.1)")->type_name("HOST")->group(conn);
  app.add_option("--port", g.port, "the admin port (default 7024, 7034 with --tls)")
      ->check(CLI::Range(1, 65535).description(""))
      ->type_name("PORT")
      ->group(conn);
  app.add_flag("--tls", g.tls, "connect to the TLS admin port; the certificate must be trusted")->group(conn);
  app.add_option("--ca-file", g.ca_file, "also trust the PEM certificates in FILE (a self-signed server)")
      ->check(CLI::ExistingFile.description(""))
      ->type_name("FILE")
      ->group(conn);
  app.add_flag("--insecure", g.insecure, "with --tls, do not check the server's certificate at all")->group(conn);
  app.add_option("--timeout", g.timeout, "seconds to wait for the connection and for each answer (default 10)")
      ->check(CLI::Range(0.1, 3600.0).description(""))
      ->type_name("SECONDS")
      ->group(conn);
  app.add_option("--proxy", g.proxy,
                 "reach the server through a proxy: TYPE is http (CONNECT tunnel), socks4, socks4a or socks5 "
                 "(env KORVEL_PROXY); with USER the password comes from KORVEL_PROXY_PASSWORD or is asked on "
                 "the terminal, never from the command line")
      ->type_name("TYPE://[USER@]HOST:PORT")
      ->group(conn);
  const char* key = "Admin key (never on the command line)";
  // --key-file and --server-dir exclude each other; the environment variable is the remaining
  // source of the key.
  auto* key_file = app.add_option("--key-file", g.key_file, "read the admin key from FILE")->type_name("FILE")->group(key);
  app.add_option("--server-dir", g.server_dir, "read the admin key from adminkey.txt in the server's directory DIR")
      ->type_name("DIR")
      ->group(key)
      ->excludes(key_file);

  c.status = app.add_subcommand("status", "the server's version, the users online and the accounts registered");
  c.status->add_flag("--json", c.status_json, "print JSON: {\"version\", \"users_online\", \"accounts_registered\", \"save_problem\"}, and \"nodes\" (one text per live node) from a node of several");
  c.status->footer("\nExample:\n  korvel-admin --server-dir /opt/korvel status");

  c.params = app.add_subcommand("params", "every server parameter, one NAME=VALUE per line");
  c.params->add_flag("--json", c.params_json, "print one JSON object {\"NAME\": value, ...}");
  c.params->footer(R"(
Texts are shown with C-style escapes (\n, \t, \\), the ban list with its
entries separated by \n, the general contact list by its size. The names are
those of the settings files and of the set command; the relay's
MaxClientsCount is FileTransferServer.MaxClientsCount. UsersOnline and
AccountsRegistered are counters and cannot be set.

Examples:
  korvel-admin params
  korvel-admin params --json)");

  c.set = app.add_subcommand("set", "change server parameters in one request");
  c.set->add_option("PARAMETER", c.assignments, "NAME=VALUE, one or more")->type_name("")->required();
  c.set->footer(R"(
Prints "NAME: applied" or "NAME: refused: WHY" per parameter, in the
server's order, and exits with 1 when any was refused. WHY names the rule (a
value outside its range, a port another listener setting has, a listener
that could not start, no certificate for the TLS ports) or says "refused by
the server" when the tool cannot know (ParamsReadOnly on in the server's
settings, say). With --server-dir a missing certificate is named. Switches
take 1/0, on/off, yes/no or true/false; numbers are decimal. A text VALUE of
the form @FILE is read from FILE (the ban list, say; @@ stands for a text
starting with @). Port and listener changes take effect at once; BaseDir,
LogsDir and MaxAccNameLen need a restart of the server.

Examples:
  korvel-admin set MaxClientsCount=500 AuthTimeout=30
  korvel-admin set RegistrationEnabled=off
  korvel-admin set FileTransferServer.MaxClientsCount=100
  korvel-admin set BanList=@banlist.txt)");

  c.user = app.add_subcommand("user", "one operation on an account: add, delete, update, ban, ...");
  c.user->require_subcommand(1);
  c.user->footer(R"(
Examples:
  KORVEL_NEW_PASSWORD=secret korvel-admin user add alice --email alice@example.org
  korvel-admin user show alice)");
  // Reserved up front: the subcommands keep pointers into their entries.
  c.user_cmds.reserve(8);
  AddUserCommand(c, "add", TAdminOperCode::kAdd, "create an account",
                 "\nThe password comes from KORVEL_NEW_PASSWORD, or is asked twice on the terminal\n"
                 "without echo; never from the command line.\n\n"
                 "Example:\n"
                 "  KORVEL_NEW_PASSWORD=secret korvel-admin user add alice --email alice@example.org \\\n"
                 "      --nick Alice --first-name Alice --city Berlin");
  AddUserCommand(c, "delete", TAdminOperCode::kDelete, "delete an account (a logged-in user is kicked first)",
                 "\nExample:\n  korvel-admin user delete alice");
  AddUserCommand(c, "update", TAdminOperCode::kUpdate, "change an account's password, secure e-mail or details",
                 "\nOnly what is given changes; \"\" empties a text. --password asks for the new\n"
                 "password like add does (KORVEL_NEW_PASSWORD or the terminal).\n\n"
                 "Examples:\n"
                 "  korvel-admin user update alice --password\n"
                 "  korvel-admin user update alice --city Paris --homepage \"\"");
  AddUserCommand(c, "ban", TAdminOperCode::kBan, "ban an account: it can no longer log in",
                 "\nA ban alone leaves a logged-in user connected until the connection ends;\n"
                 "--kick also disconnects it at once (a ban, then a kick).\n\n"
                 "Examples:\n  korvel-admin user ban alice --reason \"spam\"\n"
                 "  korvel-admin user ban alice --reason \"spam\" --kick");
  AddUserCommand(c, "unban", TAdminOperCode::kUnban, "lift an account's ban",
                 "\nExample:\n  korvel-admin user unban alice");
  AddUserCommand(c, "kick", TAdminOperCode::kKick, "end the account's connection if it is logged in",
                 "\nExample:\n  korvel-admin user kick alice");
  AddUserCommand(c, "show", TAdminOperCode::kDetails,
                 "the account's record, one \"Label: value\" line each (times in UTC)",
                 "\nExample:\n  korvel-admin user show alice");
  AddUserCommand(c, "clear-list", TAdminOperCode::kClearCl,
                 "empty the account's contact list (at once, or at its next login)",
                 "\nExample:\n  korvel-admin user clear-list alice");
  // Options are added per operation once all eight entries exist. add and update take --email and
  // the detail options, update alone takes --password, and ban takes --reason and --kick.
  for (TUserCmd& u : c.user_cmds) {
    if (u.op == TAdminOperCode::kAdd || u.op == TAdminOperCode::kUpdate) {
      u.email_opt = u.app->add_option("--email", u.email, "the secure e-mail address (for password reminders)")
                        ->type_name("ADDRESS");
      AddDetailOptions(u);
    }
    if (u.op == TAdminOperCode::kUpdate) u.app->add_flag("--password", u.new_password, "set a new password");
    if (u.op == TAdminOperCode::kBan) {
      u.app->add_option("--reason", u.reason, "why; kept with the ban")->type_name("TEXT");
      u.app->add_flag("--kick", u.kick, "also disconnect the user now if logged in");
    }
  }

  c.users = app.add_subcommand("users", "list accounts: registered, online, recently registered or banned");
  auto* online = c.users->add_flag("--online", c.users_online, "the users logged in now, with their clients");
  auto* all = c.users->add_flag("--all", c.users_all, "every registered account (the default)");
  auto* recent = c.users->add_flag("--recent", c.users_recent, "registered accounts, newest registration first");
  auto* banned = c.users->add_flag("--banned", c.users_banned, "banned accounts, with the date and the reason");
  // The four list flags exclude each other pairwise. With none given, ListName and Users fall back
  // to the registered list.
  online->excludes(all)->excludes(recent)->excludes(banned);
  all->excludes(recent)->excludes(banned);
  recent->excludes(banned);
  c.users->add_flag("--all-pages", c.users_all_pages, "fetch every page, not only the first 100 entries");
  c.users->add_option("--start", c.users_start, "start at this list position (the last one of a page)")
      ->type_name("N");
  c.users->add_flag("--json", c.users_json, "print JSON: {\"list\", \"users\": [...], \"more\", \"next_start\"}");
  c.users->footer(R"(
The server answers 100 entries at a time. Without --all-pages the first page
is shown, and a note on standard error tells the --start position of the
next. --banned looks at the record of each account listed (one request each),
since the list itself does not carry the ban state. Times are in UTC.

Examples:
  korvel-admin users --online
  korvel-admin users --all-pages --json
  korvel-admin users --banned --all-pages)");

  c.broadcast = app.add_subcommand("broadcast", "send a system message to every account");
  c.broadcast->add_option("TEXT", c.broadcast_text, "the message, at most 2048 bytes; - reads standard input")
      ->type_name("")
      ->required();
  c.broadcast->add_flag("--online-only", c.broadcast_online, "only to the users logged in now");
  c.broadcast->add_flag("--centered", c.broadcast_centered, "ask the clients to show it centred on the screen");
  c.broadcast->footer(R"(
Without --online-only, accounts that are logged off find the message among
their offline messages (up to the server's 50 per account).

Examples:
  korvel-admin broadcast "Maintenance tonight at 22:00 UTC"
  echo "Back in 5 minutes" | korvel-admin broadcast --online-only -)");

  c.drop_all = app.add_subcommand("drop-all", "end every client connection (users may log in again)");
  c.drop_all->footer("\nExample:\n  korvel-admin drop-all");

  c.banlist = app.add_subcommand("banlist", "show or replace the list of banned IPv4 addresses");
  auto* set_file =
      c.banlist->add_option("--set", c.banlist_file, "replace the list by the lines of FILE")->type_name("FILE");
  auto* add = c.banlist->add_option("--add", c.banlist_add, "add an entry (repeatable)")->type_name("ENTRY");
  auto* remove =
      c.banlist->add_option("--remove", c.banlist_remove, "remove an entry (repeatable)")->type_name("ENTRY");
  // --set excludes --add and --remove, while --add and --remove may be combined in one edit.
  set_file->excludes(add)->excludes(remove);
  c.banlist->footer(R"(
One entry per line: an address (192.0.2.7), a mask (192.0.2.*), a range
(192.0.2.1 - 192.0.2.99), or the IPv6 forms (2001:db8::7, 2001:db8::/32,
2001:db8::1 - 2001:db8::ff). A network 192.0.2.0/24 is entered as its range
(said on standard output). An entry the server would skip or misread
(999.1.1.1, 10.0.0.1x, *.1.2.3) is refused with the reason, and then nothing
is sent. The server keeps the lines sorted, without duplicates, and refuses
a list longer than 68000 characters. --set FILE is
the same as: korvel-admin set BanList=@FILE. Beware of banning the address
you administer from: the admin port checks the list too.

Examples:
  korvel-admin banlist
  korvel-admin banlist --add 203.0.113.7 --add "198.51.100.*"
  korvel-admin banlist --set /etc/korvel/banlist.txt)");

  c.extensions = app.add_subcommand("extensions", "the extensions connected to the server");
  auto* plugins = c.extensions->add_flag("--plugins", c.extensions_plugins, "list the plugins");
  // Without either flag, extensions_plugins stays false and Extensions lists transports.
  c.extensions->add_flag("--transports", c.extensions_transports, "list the transports (the default)")
      ->excludes(plugins);
  c.extensions->footer("\nExamples:\n  korvel-admin extensions\n  korvel-admin extensions --plugins");

  AddImportDirectory(app, c);
}

// Maps the global options to session settings. Port 0 takes 7024, or 7034 with --tls. The timeout
// in seconds becomes whole milliseconds (0.1 gives 100, 2.5 gives 2500) and serves both the socket
// and the session.
TSessionSettings Settings(const TGlobal& g) {
  TSessionSettings s;
  s.socket.host = g.host;
  s.socket.port = g.port != 0 ? g.port : (g.tls ? kDefaultTlsPort : kDefaultPort);
  s.socket.tls = g.tls;
  s.socket.tls_verify = !g.insecure;
  s.socket.ca_file = g.ca_file;
  s.timeout = client::TMillis(static_cast<int64_t>(g.timeout * 1000.0));
  s.socket.timeout = s.timeout;
  return s;
}

// ---- Commands ----------------------------------------------------------------------------

int Status(TAdminSession& s, bool json) {
  TParamList params;
  if (TStatus st = s.GetParams(params); !st.Ok()) return Failed(st);
  const auto online = ParamDWord(params, kAdmParamUsersOnline);
  const auto registered = ParamDWord(params, kAdmParamAccountsRegistered);
  // Both counters are required; an answer without them is reported through TStatus::Lost instead
  // of being printed with gaps.
  if (!online || !registered) return Failed(TStatus::Lost("the server's parameters lack the user counts"));
  // Servers before the save status do not send it: nothing to say.
  const TParamValue* problem = FindParam(params, kAdmParamSaveProblem);
  const std::string save_problem = problem != nullptr ? problem->wire : std::string();
  // The live nodes, one line each; empty from a server that runs alone.
  std::vector<std::string> nodes;
  // Splits on "\n" and drops empty pieces, so "a\n\nb\n" gives the two nodes a and b; each piece
  // passes through SafeText before it is stored.
  if (const TParamValue* listed = FindParam(params, kAdmParamClusterNodes)) {
    size_t start = 0;
    const std::string& text = listed->wire;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) nodes.push_back(SafeText(text.substr(start, end - start)));
      start = end + 1;
    }
  }
  if (json) {
    TJson j = TJson::object();
    j["version"] = s.Version().Text();
    j["users_online"] = *online;
    j["accounts_registered"] = *registered;
    j["save_problem"] = SafeText(save_problem);
    // For a server that runs alone, "nodes" is left out of the JSON entirely rather than given as
    // an empty array.
    if (!nodes.empty()) j["nodes"] = nodes;
    PrintJson(j);
  } else {
    std::printf("Server version: %s\nUsers online: %u\nAccounts registered: %u\n", s.Version().Text().c_str(),
                *online, *registered);
    if (!save_problem.empty()) {
      std::printf("Data: NOT KEPT: %s\n", SafeText(save_problem).c_str());
    }
    if (!nodes.empty()) {
      std::printf("Nodes:\n");
      for (const std::string& n : nodes) std::printf("  %s\n", n.c_str());
    }
  }
  return kExitOk;
}

int Params(TAdminSession& s, bool json) {
  TParamList params;
  if (TStatus st = s.GetParams(params); !st.Ok()) return Failed(st);
  if (json) {
    PrintJson(ParamsJson(params));
  } else {
    for (const TParamValue& p : params) std::printf("%s\n", ParamLine(p).c_str());
  }
  return kExitOk;
}

// Sends the parameters and prints one line per result, a refusal with the
// rule that refused it (the server's answer is only "refused").
int SetParams(TAdminSession& s, const TParamList& params, const std::string& server_dir) {
  TParamList before;
  // The values before the change are read first and passed with the results to TSetExplainer,
  // which supplies the WHY text the server's answer lacks.
  if (TStatus st = s.GetParams(before); !st.Ok()) return Failed(st);
  std::vector<TParamResult> results;
  if (TStatus st = s.SetParams(params, results); !st.Ok()) return Failed(st);
  const std::vector<std::string> why = TSetExplainer(before, server_dir).Explain(params, results);
  size_t refused = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const TParamResult& r = results[i];
    // Result 0 prints "applied", 1 prints "refused", and any other value prints "result N". Every
    // nonzero result counts as refused and gets the explanation when there is one.
    const char* what = r.result == 0 ? "applied" : r.result == 1 ? "refused" : nullptr;
    std::string text = what != nullptr ? what : "result " + std::to_string(r.result);
    if (r.result != 0 && !why[i].empty()) text += ": " + why[i];
    std::printf("%s: %s\n", ParamName(r.wtld).c_str(), SafeText(text).c_str());
    refused += r.result != 0 ? 1 : 0;
  }
  for (const TParamValue& p : params) {
    // A parameter that was sent but has no result counts as refused when AdminParamHasResult says
    // the server answers for it. Example: two sent, one answered "applied" and the other missing
    // though it should have an answer, gives "the server refused 1 of 2 parameters".
    const bool answered = std::any_of(results.begin(), results.end(), [&](const TParamResult& r) {
      return r.wtld == p.wtld;
    });
    if (!answered && AdminParamHasResult(p.wtld)) {
      std::printf("%s: no answer\n", ParamName(p.wtld).c_str());
      ++refused;
    }
  }
  std::fflush(stdout);
  if (refused == 0) return kExitOk;
  std::string text = "the server refused " + std::to_string(refused) + " of " + std::to_string(params.size()) +
                     (params.size() == 1 ? " parameter" : " parameters");
  // refused also counts unanswered parameters, so the hint appears when that count equals the
  // number of answers and there were at least two answers.
  if (refused == results.size() && results.size() > 1) text += " (is ParamsReadOnly on in KorvelSrv.ini?)";
  Message(text);
  return kExitRefused;
}

// Label for the JSON "list" key. The flags exclude each other, so the order of the tests matters
// only when none is set, which gives "registered".
const char* ListName(const TCommands& c) {
  if (c.users_online) return "online";
  if (c.users_recent) return "recent";
  if (c.users_banned) return "banned";
  return "registered";
}

int Users(TAdminSession& s, const TCommands& c) {
  // --banned has no list of its own on the server: it fetches the registered list, and the loop
  // below filters it.
  const TAdminListKind kind = c.users_online   ? TAdminListKind::kLoggedIn
                              : c.users_recent ? TAdminListKind::kLastRegistered
                                               : TAdminListKind::kRegistered;
  std::vector<TUserListItem> users;
  bool more = false;
  uint32_t next_start = 0;
  // more and next_start come back from UsersList and are reported as they are, in the JSON and in
  // the note on standard error.
  if (TStatus st = s.UsersList(kind, c.users_start, c.users_all_pages, users, more, next_start); !st.Ok()) {
    return Failed(st);
  }
  std::vector<TTarvoUser> records;
  if (c.users_banned) {
    // One details request per listed account, so a page of 100 costs 100 more requests. records is
    // filled in step with banned, so after the move records[i] describes users[i].
    std::vector<TUserListItem> banned;
    for (const TUserListItem& u : users) {
      TUserOperRequest request;
      request.op = TAdminOperCode::kDetails;
      request.account = u.account;
      TUserOperReply reply;
      if (TStatus st = s.UserOper(request, reply); !st.Ok()) return Failed(st);
      // Deleted since it was listed.
      if (reply.result == static_cast<uint16_t>(TAdminOperResult::kNotFound)) continue;
      if (reply.result != 0 || !reply.has_details) {
        return Failed(TStatus::Refused("user show " + SafeText(u.account) + ": " + UserOperResultText(reply.result)));
      }
      // Accounts that are not banned are dropped here.
      if (reply.details.Banned == 0) continue;
      banned.push_back(u);
      records.push_back(std::move(reply.details));
    }
    users = std::move(banned);
  }
  if (c.users_json) {
    TJson j = TJson::object();
    j["list"] = ListName(c);
    TJson list = TJson::array();
    // With --banned each JSON entry also gets its record; otherwise UserJson receives nullptr.
    for (size_t i = 0; i < users.size(); ++i) list.push_back(UserJson(users[i], c.users_banned ? &records[i] : nullptr));
    j["users"] = std::move(list);
    j["more"] = more;
    j["next_start"] = next_start;
    PrintJson(j);
  } else if (users.empty()) {
    std::printf("%s\n", c.users_online   ? "(nobody is logged in)"
                        : c.users_banned ? "(no banned accounts)"
                                         : "(no accounts)");
  } else {
    std::fputs(FormatUsers(users, c.users_online, c.users_banned ? &records : nullptr).c_str(), stdout);
  }
  std::fflush(stdout);
  // The --start hint goes to standard error after stdout has been flushed, so a script reading
  // stdout gets only the list.
  if (more) {
    Message("more entries follow: add --all-pages, or --start " + std::to_string(next_start) + " for the next page");
  }
  return kExitOk;
}

std::optional<std::string> BroadcastText(const std::string& arg, std::string& error) {
  std::string text = arg;
  if (arg == "-") {
    text.clear();
    char buf[4096];
    size_t n;
    // Bounded: a longer text is refused anyway.
    while (text.size() <= kMaxBroadcastLen + 2 && (n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  // Checked after stripping, so input that holds only line ends counts as empty.
  if (text.empty()) {
    error = "broadcast: the text is empty";
    return std::nullopt;
  }
  if (text.size() > kMaxBroadcastLen) {
    error = "broadcast: the text is longer than " + std::to_string(kMaxBroadcastLen) + " bytes";
    return std::nullopt;
  }
  return text;
}

int Broadcast(TAdminSession& s, uint16_t mode, const std::string& text, bool centered) {
  uint16_t result = 0;
  // drop-all reuses this request with mode kBroadcastDropAll and no text. Any result other than
  // kBroadcastDone is a refusal and gives exit 1.
  if (TStatus st = s.Broadcast(mode, text, centered, result); !st.Ok()) return Failed(st);
  const char* what = mode == kBroadcastDropAll ? "drop-all" : "broadcast";
  if (result != kBroadcastDone) {
    Message(std::string(what) + ": " + BroadcastResultText(result));
    return kExitRefused;
  }
  std::printf("%s\n", mode == kBroadcastDropAll ? "dropped every client connection"
                      : mode == kBroadcastOnline ? "message sent to the users online"
                                                 : "message sent to every account (kept for those logged off)");
  return kExitOk;
}

// The user operation request of a user subcommand, checked; the password
// is added later.
std::optional<TUserOperRequest> UserRequest(const TUserCmd& u, std::string& error) {
  TUserOperRequest r;
  r.op = u.op;
  // The account is trimmed before the empty check, so a name of only spaces is refused as empty.
  r.account = Trim(u.account);
  const std::string name = "user " + std::string(u.app->get_name());
  if (r.account.empty()) {
    error = name + ": the account name is empty";
    return std::nullopt;
  }
  // --email is sent only when given. An empty value skips the validity check and is sent as "",
  // which the update footer describes as emptying a text.
  if (u.email_opt != nullptr && u.email_opt->count() > 0) {
    const std::string email = Trim(u.email);
    if (!email.empty() && !IsValidEmail(email)) {
      error = name + ": --email " + email + " is not a valid e-mail address";
      return std::nullopt;
    }
    r.fields.push_back({kAdmOperSecureEmailWtld, email});
  }
  // A reason is checked and sent only for ban; an empty --reason sends no field.
  if (u.op == TAdminOperCode::kBan && !u.reason.empty()) {
    if (!IsValidUtf8(u.reason) || u.reason.size() > kAdmOperMaxBanReasonLen) {
      error = name + ": --reason must be UTF-8 text of at most " + std::to_string(kAdmOperMaxBanReasonLen) + " bytes";
      return std::nullopt;
    }
    r.fields.push_back({kAdmOperBanReasonWtld, u.reason});
  }
  for (size_t i = 0; i < u.detail_opts.size(); ++i) {
    if (u.detail_opts[i]->count() == 0) continue;
    // DetailWire reports into error, which is then prefixed with the command name, as in "user
    // update: ...".
    const auto wire = DetailWire(DetailOptions()[i], u.details[i], error);
    if (!wire) {
      error = name + ": " + error;
      return std::nullopt;
    }
    r.fields.push_back({DetailOptions()[i].wtld, *wire});
  }
  // An update with no field and no --password would change nothing, so it is refused before
  // connecting. Run adds the password itself after this check.
  if (u.op == TAdminOperCode::kUpdate && r.fields.empty() && !u.new_password) {
    error = name + ": nothing to change; give --password, --email or a detail (see --help)";
    return std::nullopt;
  }
  return r;
}

// The second step of ban --kick: the ban keeps an open connection, a kick
// (operation 6) ends it.
int KickAfterBan(TAdminSession& s, const TUserCmd& u, const std::string& account_name) {
  // The SafeText form is used only for printing; the kick request carries the raw name, so it
  // addresses the same account as the ban.
  const std::string account = SafeText(account_name);
  TUserOperRequest kick;
  kick.op = TAdminOperCode::kKick;
  kick.account = account_name;
  TUserOperReply reply;
  // The ban has already succeeded at this point, so both failure paths say so before the kick's
  // own error.
  if (TStatus st = s.UserOper(kick, reply); !st.Ok()) {
    Message("account " + account + " banned, but not kicked:");
    return Failed(st);
  }
  if (reply.result != static_cast<uint16_t>(TAdminOperResult::kDone)) {
    Message("user " + u.app->get_name() + " " + account + ": banned, but the kick failed: " +
            UserOperResultText(reply.result));
    return kExitRefused;
  }
  std::printf("account %s banned and disconnected (if it was logged in)\n", account.c_str());
  return kExitOk;
}

int UserOper(TAdminSession& s, const TUserCmd& u, const TUserOperRequest& request) {
  TUserOperReply reply;
  // Transport failures leave through Failed. Any result other than kDone is a refusal with exit 1,
  // reported before anything reaches stdout.
  if (TStatus st = s.UserOper(request, reply); !st.Ok()) return Failed(st);
  const std::string account = SafeText(request.account);
  if (reply.result != static_cast<uint16_t>(TAdminOperResult::kDone)) {
    Message("user " + u.app->get_name() + " " + account + ": " + UserOperResultText(reply.result));
    return kExitRefused;
  }
  switch (u.op) {
    case TAdminOperCode::kAdd: std::printf("account %s added\n", account.c_str()); break;
    case TAdminOperCode::kDelete: std::printf("account %s deleted\n", account.c_str()); break;
    case TAdminOperCode::kUpdate: std::printf("account %s updated\n", account.c_str()); break;
    case TAdminOperCode::kBan:
      // ban --kick hands over to KickAfterBan, whose status becomes the command's status.
      if (u.kick) return KickAfterBan(s, u, request.account);
      std::printf("account %s banned\n", account.c_str());
      break;
    case TAdminOperCode::kUnban: std::printf("account %s unbanned\n", account.c_str()); break;
    case TAdminOperCode::kKick: std::printf("account %s kicked (if it was logged in)\n", account.c_str()); break;
    case TAdminOperCode::kClearCl:
      std::printf("contact list of %s marked to be emptied\n", account.c_str());
      break;
    case TAdminOperCode::kDetails:
      // A details request answered kDone but carrying no record is reported through TStatus::Lost.
      if (!reply.has_details) return Failed(TStatus::Lost("the server sent no record of " + account));
      std::fputs(FormatAccount(reply.details).c_str(), stdout);
      break;
    // Operations without a message here print nothing and still exit 0.
    default: break;
  }
  return kExitOk;
}

// The new ban list text from the banlist options; nullopt with error when
// it cannot be made. Needs the current list for --add and --remove.
std::optional<std::string> EditedBanList(TAdminSession& s, const TCommands& c, int& exit, std::string& error) {
  TParamList params;
  if (TStatus st = s.GetParams(params); !st.Ok()) {
    exit = Failed(st);
    return std::nullopt;
  }
  // A missing BanList parameter is treated as an empty list.
  const TParamValue* current = FindParam(params, kAdmParamBanList);
  std::vector<std::string> lines = BanListLines(current != nullptr ? current->wire : "");
  // Checked (and networks turned into ranges) before connecting.
  for (const std::string& entry : c.banlist_add) {
    // Added entries, already checked and converted in Run, are appended unless the exact line is
    // already there, so adding an entry twice changes nothing.
    if (std::find(lines.begin(), lines.end(), entry) == lines.end()) lines.push_back(entry);
  }
  for (const std::string& entry : c.banlist_remove) {
    // A network names the range it was entered as.
    const TBanLineCheck as_added = CheckBanLine(entry);
    const std::string wanted = as_added.Ok() && as_added.converted ? as_added.entry : Trim(entry);
    const auto it = std::find(lines.begin(), lines.end(), wanted);
    // Removing an entry that is not in the list is a usage error, and nothing is sent.
    if (it == lines.end()) {
      error = "banlist: " + SafeText(entry) + " is not in the ban list";
      exit = kExitUsage;
      return std::nullopt;
    }
    lines.erase(it);
  }
  std::string text;
  // Every line, the last one included, ends in "\r\n".
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Three modes, in order of precedence: a checked file from Run, an edit with --add and --remove,
// or showing the current list. Both kinds of change go through SetParams as a BanList assignment,
// so they print and exit like set.
int BanList(TAdminSession& s, const TCommands& c, const std::optional<std::string>& from_file) {
  if (from_file) return SetParams(s, {{kAdmParamBanList, *from_file}}, c.global.server_dir);
  if (!c.banlist_add.empty() || !c.banlist_remove.empty()) {
    int exit = kExitOk;
    std::string error;
    const auto text = EditedBanList(s, c, exit, error);
    // EditedBanList sets exit on each failure. An error text comes only with the not-in-list case,
    // because Failed has already printed a failed request.
    if (!text) {
      if (!error.empty()) Message(error);
      return exit;
    }
    return SetParams(s, {{kAdmParamBanList, *text}}, c.global.server_dir);
  }
  TParamList params;
  if (TStatus st = s.GetParams(params); !st.Ok()) return Failed(st);
  const TParamValue* list = FindParam(params, kAdmParamBanList);
  const std::vector<std::string> lines = BanListLines(list != nullptr ? list->wire : "");
  // The empty-list message goes to standard error, so stdout holds exactly the list lines.
  if (lines.empty()) Message("the ban list is empty");
  for (const std::string& line : lines) std::printf("%s\n", SafeText(line).c_str());
  return kExitOk;
}

int Extensions(TAdminSession& s, bool plugins) {
  TExtensionsReply reply;
  if (TStatus st = s.Extensions(plugins ? kExtKindPlugin : kExtKindTransport, reply); !st.Ok()) return Failed(st);
  // ParseExtAdminList returns no value for a malformed list, which is reported through
  // TStatus::Lost.
  const auto list = adm::ParseExtAdminList(reply.list);
  if (!list) return Failed(TStatus::Lost("the extensions list is malformed"));
  if (list->empty()) {
    std::printf("no %s connected\n", plugins ? "plugins" : "transports");
  } else {
    std::fputs(FormatExtensions(*list, !plugins).c_str(), stdout);
  }
  return kExitOk;
}

// The directory's accounts into found; with --print, printed. The exit
// status of the command when it ends here (found empty, or --print).
int ReadDirectory(TCommands& c, std::optional<adm::TLdapResult>& found) {
  std::string error;
  // The bind password is found before the query, from the environment or the terminal as the
  // --bind-dn help says; when it cannot be found, that is a usage error.
  const auto password = FindLdapPassword(c.ldap.bind_dn, error);
  if (!password) return Usage("import-directory: " + error);
  c.ldap.password = *password;
  c.ldap.verify = !c.dir_no_verify;
  c.ldap.starttls = !c.dir_no_starttls;
  // Plain LDAP is allowed only together with --no-starttls.
  c.ldap.allow_plain = c.dir_no_starttls;
  // 60 seconds become 60000 ms, used both for connecting and for each page of the search.
  c.ldap.network_timeout_ms = static_cast<int>(c.dir_timeout * 1000.0);
  c.ldap.search_timeout_ms = c.ldap.network_timeout_ms;
  adm::TLdapResult r = adm::RunLdapQuery(c.ldap);
  // The password is overwritten in place, keeping its length, as soon as the query returns,
  // whatever its result.
  c.ldap.password.assign(c.ldap.password.size(), '\0');
  if (!r.Ok()) {
    Message("import-directory: " + r.error);
    return kExitDirectory;
  }
  if (c.dir_print) {
    for (const std::string& line : adm::DirImportLines(r.users)) std::printf("%s\n", SafeText(line).c_str());
    std::fflush(stdout);
    for (const std::string& p : r.problems) Message("left out: " + SafeText(p));
    if (r.users.empty() && r.problems.empty()) Message("import-directory: no user accounts found");
  }
  // Any account left out makes the status 1 even when others were read. found is set only on
  // success, so Run treats an empty found as a failure that has already been reported.
  const int exit = r.problems.empty() ? kExitOk : kExitRefused;
  found = std::move(r);
  return exit;
}

int AddFromDirectory(TAdminSession& s, const TCommands& c, const adm::TLdapResult& found) {
  TDirAddOutcome outcome;
  // The result for each account goes to stdout; the summary goes to standard error and shows the
  // skipped count only under --skip-existing.
  if (TStatus st = AddDirectoryUsers(s, found, c.dir_skip_existing, stdout, outcome); !st.Ok()) return Failed(st);
  Message("import-directory: " + std::to_string(outcome.added) + " added, " + std::to_string(outcome.failed) +
          " failed" + (c.dir_skip_existing ? ", " + std::to_string(outcome.skipped) + " existing" : std::string()));
  return outcome.failed == 0 ? kExitOk : kExitRefused;
}

// Ban list entries as the list understands them; networks turned into
// ranges (said on stdout). Every entry that is not understood is named on
// stderr, and then nothing is sent at all.
struct TCheckedBans {
  // lines holds the checked form of every entry; converted tells Run whether the file text has to
  // be rebuilt from them.
  std::vector<std::string> lines;
  bool converted = false;
};

std::optional<TCheckedBans> CheckBanLines(const std::vector<std::string>& entries) {
  TCheckedBans out;
  bool ok = true;
  // Every entry is checked even after a failure, so one run names all the bad lines; only then is
  // the whole set refused.
  for (const std::string& entry : entries) {
    const TBanLineCheck check = CheckBanLine(entry);
    if (!check.Ok()) {
      Message("banlist: " + SafeText(Trim(entry)) + ": " + check.why);
      ok = false;
      continue;
    }
    if (check.converted) {
      std::printf("banlist: %s is entered as %s\n", SafeText(Trim(entry)).c_str(), check.entry.c_str());
      out.converted = true;
    }
    out.lines.push_back(check.entry);
  }
  std::fflush(stdout);
  if (!ok) {
    Message("banlist: nothing was sent; the ban list is unchanged");
    return std::nullopt;
  }
  return out;
}

// ---- Running -----------------------------------------------------------------------------

// The first word that stands where a command belongs but names none; CLI11
// would only say that a command is missing.
std::optional<std::string> UnknownCommand(const CLI::App& app, int argc, char** argv) {
  // Options that take a separate value. The word after each one is skipped, so in "--key-file
  // keyfile params" the word keyfile is not mistaken for a command.
  static const char* const kValueOptions[] = {"--host", "--port", "--ca-file", "--timeout", "--key-file",
                                              "--server-dir", "--url", "--base", "--bind-dn", "--ldap-ca-file",
                                              "--ldap-timeout", "--page-size"};
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return std::nullopt;
    // An option word is skipped, and for one of kValueOptions the index also steps over its value;
    // the "--opt=value" form is a single word and needs no step.
    if (word.starts_with("-")) {
      for (const char* o : kValueOptions) i += word == o ? 1 : 0;
      continue;
    }
    // Only top-level command names are compared, since the first bare word must be one of them;
    // "korvel-admin --port 7024 stauts" returns "stauts".
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == word) return std::nullopt;
    }
    return word;
  }
  return std::nullopt;
}

int Run(int argc, char** argv) {
  CLI::App app(kDescription, "korvel-admin");
  TCommands c;
  Build(app, c);
  try {
    // Parse errors land here. An error carrying CLI11's success code is help or version output,
    // which app.exit prints.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e);  // --help, --help-all, --version
      return kExitOk;
    }
    // For any other error, a stray word standing where the command belongs is named; otherwise
    // CLI11's own message is shown.
    if (const auto unknown = UnknownCommand(app, argc, argv)) return Usage("unknown command " + *unknown);
    return Usage(e.what());
  }

  // Everything that can be checked is checked before connecting.
  std::string error;
  TParamList assignments;
  // Each NAME=VALUE is parsed before connecting, and the whole request must fit kMaxBexDataLen, so
  // an oversized set never reaches the server.
  if (c.set->parsed()) {
    for (const std::string& a : c.assignments) {
      auto p = ParseAssignment(a, error);
      if (!p) return Usage("set: " + error);
      assignments.push_back(std::move(*p));
    }
    if (SetParamsRequest(assignments).size() > kMaxBexDataLen) return Usage("set: the values are too large");
  }
  const TUserCmd* user_cmd = nullptr;
  std::optional<TUserOperRequest> user_request;
  // user requires exactly one subcommand, so at most one entry is parsed; user_cmd points into
  // user_cmds, which no longer grows.
  for (const TUserCmd& u : c.user_cmds) {
    if (!u.app->parsed()) continue;
    user_cmd = &u;
    user_request = UserRequest(u, error);
    if (!user_request) return Usage(error);
  }
  std::string broadcast_text;
  if (c.broadcast->parsed()) {
    const auto text = BroadcastText(c.broadcast_text, error);
    if (!text) return Usage(error);
    broadcast_text = *text;
  }
  std::optional<std::string> ban_file;
  if (c.banlist->parsed() && !c.banlist_file.empty()) {
    std::string text;
    // The file is read with a bound below kMaxBexDataLen; any read error is a usage error.
    if (!ReadFileBytes(c.banlist_file, kMaxBexDataLen - 8, text, error)) return Usage("banlist: " + error);
    const auto checked = CheckBanLines(BanListLines(text));
    if (!checked) return kExitUsage;
    // Sent as read unless a network had to become a range.
    if (checked->converted) {
      text.clear();
      for (const std::string& line : checked->lines) text += line + "\r\n";
    }
    ban_file = std::move(text);
  }
  if (c.banlist->parsed() && !c.banlist_add.empty()) {
    const auto checked = CheckBanLines(c.banlist_add);
    if (!checked) return kExitUsage;
    // The checked forms replace the arguments, so EditedBanList compares and stores the converted
    // ranges.
    c.banlist_add = checked->lines;
  }
  // The choice between --print and --add, left open by AddImportDirectory, is enforced here.
  if (c.import_dir->parsed() && !c.dir_print && !c.dir_add) return Usage("import-directory: give --print or --add");
  // --print needs no admin key; --add needs one, like every other command.
  const bool dir_print_only = c.import_dir->parsed() && c.dir_print;
  std::optional<std::string> key;
  if (!dir_print_only) {
    // FindAdminKey receives the key file, the server directory and the environment variable named
    // by kAdminKeyEnv.
    key = FindAdminKey(c.global.key_file, c.global.server_dir, std::getenv(kAdminKeyEnv), error);
    if (!key) return Usage(error);
  }
  // The directory is read before the admin port is opened: it may take a while.
  std::optional<adm::TLdapResult> found;
  if (c.import_dir->parsed()) {
    const int exit = ReadDirectory(c, found);
    // Only import-directory --add continues past this point with accounts to add; --print and a
    // failed read end the run without opening the admin port.
    if (!found || c.dir_print) return exit;
  }
  // Asked before connecting: the server does not wait for a person typing.
  if (user_request && (user_cmd->op == TAdminOperCode::kAdd || user_cmd->new_password)) {
    // user_cmd is set whenever user_request is, so it can be dereferenced here.
    const auto password = FindNewPassword(user_request->account, error);
    if (!password) return Usage("user " + user_cmd->app->get_name() + ": " + error);
    user_request->password = *password;
  }

  TSessionSettings settings = Settings(c.global);
  // The --proxy value, or the environment's when it is empty as TGlobal notes, is applied to the
  // socket settings; a bad value is a usage error.
  if (!client::ApplyProxyOption(c.global.proxy, settings.socket, error)) return Usage(error);
  TAdminSession session(settings);
  // key always holds a value here: the only path that skipped FindAdminKey, import-directory
  // --print, has already returned at the directory step.
  if (TStatus st = session.Open(*key); !st.Ok()) return Failed(st);
  int exit = kExitOk;
  // Exactly one branch runs. found is tested last, and only import-directory --add reaches this
  // point with found set.
  if (c.status->parsed()) {
    exit = Status(session, c.status_json);
  } else if (c.params->parsed()) {
    exit = Params(session, c.params_json);
  } else if (c.set->parsed()) {
    exit = SetParams(session, assignments, c.global.server_dir);
  } else if (user_cmd != nullptr) {
    exit = UserOper(session, *user_cmd, *user_request);
  } else if (c.users->parsed()) {
    exit = Users(session, c);
  } else if (c.broadcast->parsed()) {
    exit = Broadcast(session, c.broadcast_online ? kBroadcastOnline : kBroadcastAll, broadcast_text,
                     c.broadcast_centered);
  } else if (c.drop_all->parsed()) {
    exit = Broadcast(session, kBroadcastDropAll, {}, false);
  } else if (c.banlist->parsed()) {
    exit = BanList(session, c, ban_file);
  } else if (c.extensions->parsed()) {
    exit = Extensions(session, c.extensions_plugins);
  } else if (found) {
    exit = AddFromDirectory(session, c, *found);
  }
  // The session is closed once, whichever command ran, before the final flush.
  session.Close();
  std::fflush(stdout);
  return exit;
}

}  // namespace
}  // namespace korvel::admin

int main(int argc, char** argv) {
  // A write to a TLS connection the server closed must fail, not kill us.
  signal(SIGPIPE, SIG_IGN);
  try {
    return korvel::admin::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel-admin: %s\n", e.what());
    // Any std::exception that escapes Run is printed and treated as a connection failure, with
    // status 3.
    return korvel::admin::kExitConnection;
  }
}
