// tarvo: the command-line client of the messaging server, for a person who
// wants to use the server without another program, and for scripts.
// `tarvo --help` explains every command; tools/tarvo/ holds the commands
// (tarvo_session) and the readable forms (tarvo_format).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/u_proxy_url.h"
#include "client/u_terminal_input.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tools/tarvo/tarvo_format.h"
#include "tools/tarvo/tarvo_session.h"

namespace korvel::tarvo {
namespace {

using client::TMillis;

// The port ParseServer uses when the server text names none: this one without --tls, the next one
// with it.
constexpr uint16_t kDefaultPort = 7023;
constexpr uint16_t kDefaultTlsPort = 7033;

// Run prints this whole with fputs for --help or -h, before any other check of the command line.
// It only describes the commands; what is actually accepted is decided by kOptions, kCommands and
// the checks in Parse and CheckArguments.
constexpr const char* kHelp = R"(tarvo - command-line client of the Korvel messaging server

Usage:
  tarvo [OPTIONS] COMMAND [ARGUMENTS]
  tarvo [OPTIONS] shell        (also: no COMMAND when run on a terminal)

Commands:
  register [--email ADDRESS] [--admin-key KEY]
      Create the account given with --account, with the password given. Most
      servers want a secure e-mail address (--email). An administrator may
      pass the server's admin key (--admin-key, or TARVO_ADMIN_KEY) to
      register while registration is closed or beyond the per-address limit
      (two accounts an hour from one address).
  list
      Show the contact list as a tree: groups with the contacts in them.
      A contact marked "waiting for authorisation" has not authorised you yet.
  add-group NAME
      Add a top-level group.
  add-contact ACCOUNT [--group NAME] [--name SHOWN] [--reason TEXT]
      Add ACCOUNT to the contact list (into group NAME, which is made when it
      does not exist; shown as SHOWN) and send it an authorisation request
      with TEXT as the reason. A contact already in the list is only asked
      again, unless it has authorised you already.
  grant ACCOUNT
      Grant ACCOUNT's authorisation request: it may then see your presence.
  deny ACCOUNT
      Deny ACCOUNT's authorisation request.
  status STATUS [--text TEXT]
      Set your status: online, invisible, invisible-all, ffc, home, work,
      lunch, away, na, occupied, dnd, or a number (decimal or 0x hex;
      0x80000000 and above are client-defined). TEXT is a status message.
      A status lasts as long as the connection: the one-shot command sets
      it and logs off, so use it in the shell, or listen --status.
  send ACCOUNT TEXT... [--ack]
      Send a text message. The words of TEXT are joined with spaces; "-"
      reads the text from standard input. A text message travels as
      message type 1 with the UTF-8 bytes of the text as the message data.
      A recipient that is logged off gets the message when it next listens
      (the server keeps up to 50). With --ack the recipient's client is
      asked to acknowledge it, and tarvo waits (--timeout) for that.
  typing ACCOUNT [on|off]
      Tell ACCOUNT that you are typing (on, the default) or have stopped
      (off), as notification type 1 with value 1 or 2. Its client shows it
      if it announced that it takes such notifications (capability 5).
  listen [--seconds N] [--status STATUS] [--keep]
      Stay connected and print what arrives, one line each: messages,
      contacts going online and offline, authorisation requests and answers,
      and who is typing to you.
      First prints the authorisation messages and offline messages the
      server kept while you were away, then has them deleted (--keep keeps
      them). Acknowledges messages whose sender asks for it. Runs for N
      seconds, or until Ctrl-C.
  details ACCOUNT
      Show the details of ACCOUNT, one "Label: value" line each (dates as
      YYYY-MM-DD; gender, country and language as numbers, whose meaning is
      the clients'). An account that has not authorised you shows only its
      nick and names. The server allows about 20 such requests a minute.
  set-details [--DETAIL VALUE]...
      Change your own details; only the ones given change, "" empties one.
      Texts: --nick, --first-name, --last-name, --region, --city, --zip,
      --address, --homepage, --about, --interests, --email (the public one),
      --email2, --home-phone, --work-phone, --cell-phone, --fax, --company,
      --department, --position. Numbers: --country, --language, --language2
      (0 to 65535), --gender (0 to 255). Date: --birth-date YYYY-MM-DD.
  search [ACCOUNT] [--email ADDRESS] [CRITERIA] [--all]
      Search the users: by account name (ACCOUNT), by e-mail (--email), or
      by criteria: --nick, --first-name, --last-name, --city, --interests
      (whole texts, any letter case), --country, --language, --gender,
      --zodiac (numbers), --min-age and --max-age (both or neither), and
      --online (only accounts online now). Prints one line per hit
      (account "nick" - names (age, gender, online)) and the total. The
      server answers 30 hits at a time; --all asks again until every hit is
      shown (in the shell, repeating a search shows the next ones).
  password
      Change your password. The current one is the one tarvo logs in with;
      the new one comes from TARVO_NEW_PASSWORD, or is asked twice on the
      terminal without echo (never from the command line).
  avatar-set FILE
      Set the PNG picture in FILE (64 bytes up to the server's limit,
      usually 32768) as your avatar; prints its MD5 hash.
  avatar-remove
      Remove your avatar.
  avatar-get ACCOUNT|HASH --out FILE
      Fetch an avatar picture into FILE: yours (your ACCOUNT), an online
      authorised contact's (ACCOUNT; the hash comes with its presence, which
      listen shows as [avatar HASH]), or any picture by HASH, its 32
      hexadecimal digits.
  shell [--status STATUS] [--keep]
      Like listen, and reads commands line by line meanwhile: list,
      add-group, add-contact, grant, deny, status, send, typing, details,
      set-details, search, password, avatar-set, avatar-remove, avatar-get
      (same arguments as above), help, quit. Quote arguments that hold
      spaces ("...", '...').

Options (before or after the command):
  --server HOST[:PORT]  server address (default 127.0.0.1:7023, or port 7033
                        with --tls; IPv6 as [ADDRESS]:PORT; env TARVO_SERVER)
  --account NAME        your account (env TARVO_ACCOUNT)
  --password PASSWORD   your password; better set TARVO_PASSWORD, since the
                        command line is visible to other users. Without
                        either, tarvo asks on the terminal without echo.
  --tls                 connect with TLS; the server's certificate must be
                        trusted by the system or by --ca
  --ca FILE             also trust the PEM certificates in FILE
  --insecure            with --tls, do not check the certificate at all
  --timeout SECONDS     how long to wait for each answer (default 10)
  --proxy TYPE://[USER@]HOST:PORT
                        reach the server through a proxy; TYPE is http
                        (CONNECT tunnel), socks4, socks4a or socks5 (env
                        KORVEL_PROXY). With USER the proxy password comes
                        from KORVEL_PROXY_PASSWORD or is asked on the
                        terminal without echo (never from the command line).
  --verbose             tell on stderr where the servers redirected the login
  --version             print the version
  -h, --help            this text

One account has one connection at a time: logging in again (any command
but register) ends the account's earlier connection, a running listen or
shell included. Use the shell to act while staying connected.

Exit status: 0 done; 1 the server refused (an error code, or it closed the
connection with a reason); 2 wrong command line; 3 no connection, no
answer in time, or the connection broke; 4 the server does not serve the
request.
)";

// ShellLine prints this for a help word or --help in a shell line. It names exactly the kCommands
// entries with in_shell set, plus help and quit; Parse also takes exit as quit.
constexpr const char* kShellHelp = R"(Commands:
  list
  add-group NAME
  add-contact ACCOUNT [--group NAME] [--name SHOWN] [--reason TEXT]
  grant ACCOUNT
  deny ACCOUNT
  status STATUS [--text TEXT]
  send ACCOUNT TEXT... [--ack]
  typing ACCOUNT [on|off]
  details ACCOUNT
  set-details [--nick TEXT] [--first-name TEXT] [--city TEXT] ... (see tarvo --help)
  search [ACCOUNT] [--email ADDRESS] [--nick TEXT] ... [--online] [--all]
  password
  avatar-set FILE
  avatar-remove
  avatar-get ACCOUNT|HASH --out FILE
  help
  quit)";

// Set by SIGINT and SIGTERM; the waits below run in slices of at most half
// a second and look at it in between. A signal handler can reach nothing
// else, hence the one global.
volatile sig_atomic_t g_stop = 0;

// The handler only stores the flag. sigaction in main leaves sa_flags zero, so a blocking poll
// returns EINTR on the signal, and the loops in Listen and Shell see g_stop on their next round.
void OnStopSignal(int) { g_stop = 1; }

// ---- Command line ------------------------------------------------------------------

struct TOptionSpec {
  // The long name without its leading dashes, compared exactly.
  const char* name;
  // When true, the value is the text after '=' or else the next token.
  bool takes_value;
  // A global option goes with any command, but only on the program's own command line: Parse
  // reports it as unknown in a shell line. A non-global one must be in the command's options or
  // accepted by its more_options.
  bool global;
};
// FindOption searches this table in order. Names not in it are still found when IsDetailOption
// accepts them.
constexpr TOptionSpec kOptions[] = {
    {"server", true, true},  {"account", true, true},    {"password", true, true}, {"tls", false, true},
    {"ca", true, true},      {"insecure", false, true},  {"timeout", true, true},  {"help", false, true},
    {"email", true, false},  {"admin-key", true, false}, {"group", true, false},   {"name", true, false},
    {"reason", true, false}, {"text", true, false},      {"ack", false, false},    {"seconds", true, false},
    {"status", true, false}, {"keep", false, false},    {"out", true, false},     {"all", false, false},
    {"online", false, false}, {"min-age", true, false},  {"max-age", true, false}, {"zodiac", true, false},
    {"version", false, true}, {"proxy", true, true},    {"verbose", false, true},
};

// One entry per command name. Parse uses it to check the number of arguments, the options and
// whether the command may run in the shell.
struct TCommandSpec {
  const char* name;
  // Arguments are the words after the command word that are not options or option values.
  size_t min_args;
  size_t max_args;  // SIZE_MAX: the rest of the line
  // The non-global option names the command accepts, besides whatever more_options accepts.
  std::vector<std::string_view> options;
  bool in_shell;  // also a shell command
  // set-details passes IsDetailOption and search passes IsSearchOption, so their many options need
  // no entries here.
  bool (*more_options)(std::string_view) = nullptr;  // options from a table of its own
};
// send takes its account and at least one word of text, with no upper limit; typing takes the
// account and an optional on or off; search takes at most one account. register, listen and shell
// are not in_shell, so a shell line refuses them.
const TCommandSpec kCommands[] = {
    {"register", 0, 0, {"email", "admin-key"}, false},
    {"list", 0, 0, {}, true},
    {"add-group", 1, 1, {}, true},
    {"add-contact", 1, 1, {"group", "name", "reason"}, true},
    {"grant", 1, 1, {}, true},
    {"deny", 1, 1, {}, true},
    {"status", 1, 1, {"text"}, true},
    {"send", 2, SIZE_MAX, {"ack"}, true},
    {"typing", 1, 2, {}, true},
    {"listen", 0, 0, {"seconds", "status", "keep"}, false},
    {"shell", 0, 0, {"status", "keep"}, false},
    {"details", 1, 1, {}, true},
    {"set-details", 0, 0, {}, true, IsDetailOption},
    {"search", 0, 1, {"all"}, true, IsSearchOption},
    {"password", 0, 0, {}, true},
    {"avatar-set", 1, 1, {}, true},
    {"avatar-remove", 0, 0, {}, true},
    {"avatar-get", 1, 1, {"out"}, true},
};

// What Parse fills in: the first plain word becomes the command and later plain words become args.
// Options may stand before or after the command.
struct TParsed {
  std::string command;
  std::vector<std::string> args;
  // When an option is repeated, the last value wins, because Parse assigns into the map.
  std::map<std::string, std::string> options;  // flags map to ""
  // True even when the value is empty. Callers use Has, not an empty Get, where giving "" must
  // count as given, as with --reason.
  bool Has(const char* name) const { return options.count(name) != 0; }
  // Returns an empty string both for an absent option and for one given as "".
  std::string Get(const char* name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// Returns a pointer into kOptions, or to the one shared kDetail entry for any detail name, or
// null. Either pointer stays valid for the whole run.
const TOptionSpec* FindOption(std::string_view name) {
  for (const TOptionSpec& o : kOptions) {
    if (name == o.name) return &o;
  }
  // The details set-details changes, all with a value.
  static constexpr TOptionSpec kDetail = {"", true, false};
  // kDetail's empty name is never used: Parse stores the option under the name it parsed.
  return IsDetailOption(name) ? &kDetail : nullptr;
}

// Linear search of kCommands. Null for a name not there, including the shell-only help, quit and
// exit.
const TCommandSpec* FindCommand(std::string_view name) {
  for (const TCommandSpec& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Splits tokens into the command, its arguments and the options; then
// checks them against the command. globals: whether the program's own
// options are allowed (not in shell lines).
std::optional<std::string> Parse(const std::vector<std::string>& tokens, bool globals, TParsed& out) {
  // After a bare "--", every later token, even one like "-x" or "--ack", is taken as the command
  // or an argument.
  bool options_done = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (!options_done && t == "--") {
      options_done = true;
      continue;
    }
    // Checked before the generic long-option branch so that -h, which has no long form, is also
    // taken.
    if (!options_done && (t == "-h" || t == "--help")) {
      out.options["help"] = "";
      continue;
    }
    // The size test keeps a lone "--" from landing here; it is caught above until options are
    // done.
    if (!options_done && t.size() > 2 && t.compare(0, 2, "--") == 0) {
      const size_t eq = t.find('=');
      // The name ends at the first '='. Example: "--text=a=b" gives name "text" and value "a=b".
      const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionSpec* spec = FindOption(name);
      // A global option in a shell line gets the same message as a name that does not exist.
      if (spec == nullptr || (spec->global && !globals)) return "unknown option --" + name;
      std::string value;
      if (spec->takes_value) {
        if (eq != std::string::npos) {
          value = t.substr(eq + 1);
        } else if (i + 1 < tokens.size()) {
          // The next token is taken as the value even when it looks like an option. Example:
          // "--text --ack" sets text to "--ack".
          value = tokens[++i];
        } else {
          return "option --" + name + " needs a value";
        }
      } else if (eq != std::string::npos) {
        return "option --" + name + " takes no value";
      }
      // Flags store an empty string, which is why callers test them with Has.
      out.options[name] = value;
      continue;
    }
    // Single-dash words are refused, except "-" alone, which passes as an argument; send reads its
    // text from standard input when given "-".
    if (!options_done && t.size() > 1 && t[0] == '-' && t != "-") return "unknown option " + t;
    if (out.command.empty()) {
      out.command = t;
    } else {
      out.args.push_back(t);
    }
  }
  // With help, version or no command, nothing more is checked, so Run can print help or start the
  // shell. Unknown options have still been refused above.
  if (out.Has("help") || out.Has("version") || out.command.empty()) return std::nullopt;
  // The shell's own words have no kCommands entry, so they skip the table checks.
  if (!globals && (out.command == "help" || out.command == "quit" || out.command == "exit")) return std::nullopt;
  const TCommandSpec* cmd = FindCommand(out.command);
  if (cmd == nullptr || (!globals && !cmd->in_shell)) return "unknown command " + out.command;
  // Counts are checked here, so later code may index args up to min_args minus one without testing
  // the size.
  if (out.args.size() < cmd->min_args) return out.command + ": missing arguments";
  if (out.args.size() > cmd->max_args) return out.command + ": too many arguments";
  // FindOption cannot return null here: each stored name got into the map through a successful
  // FindOption above.
  for (const auto& [name, value] : out.options) {
    const TOptionSpec* spec = FindOption(name);
    bool allowed = spec->global || (cmd->more_options != nullptr && cmd->more_options(name));
    for (std::string_view o : cmd->options) allowed = allowed || o == name;
    if (!allowed) return out.command + ": option --" + name + " does not apply";
  }
  return std::nullopt;
}

// A shell line into words: blanks separate, "..." and '...' group, a
// backslash outside single quotes takes the next character literally.
std::optional<std::vector<std::string>> SplitLine(std::string_view line, std::string& error) {
  // Splits one shell line into words, applying quotes and backslash escapes.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  // The quote character now open, or 0 outside quotes.
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      // Quotes set in_word, so a bare "" still yields an empty word. Quoted and unquoted parts
      // join: a"b c"d gives the single word "ab cd".
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // An open quote at the end refuses the whole line; no words are returned.
  if (quote != 0) {
    error = "unterminated quote";
    return std::nullopt;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Accepts only a whole finite number above 0 and at most max. Example: "1.5" gives 1.5, while
// "10s", "0", "inf" and "" give nullopt. strtod skips leading blanks, so " 5" passes.
std::optional<double> ParseSeconds(const std::string& text, double max) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) || v <= 0 || v > max) return std::nullopt;
  return v;
}

// Truncates toward zero, so 0.0004 seconds becomes 0 ms, even though ParseSeconds accepted it as
// positive.
TMillis Millis(double seconds) { return TMillis(static_cast<int64_t>(seconds * 1000.0)); }

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address.
std::optional<std::pair<std::string, uint16_t>> ParseServer(const std::string& text, uint16_t default_port) {
  // Without brackets and without exactly one colon, the whole text is the host and the default
  // port applies.
  std::string host = text;
  std::string port;
  // Bracketed form: the host is what lies between the brackets, and anything after ']' must be ':'
  // and the port. A bare "[x]:" leaves the port empty, so the default port is used.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = text.substr(close + 2);
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Refuses "[]" and texts like ":80" that have no host.
  if (host.empty()) return std::nullopt;
  if (port.empty()) return std::make_pair(host, default_port);
  // Digits only, at most five, so no sign or blanks pass; 0 and values over 65535 are then
  // refused.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
  if (p == 0 || p > 65535) return std::nullopt;
  return std::make_pair(host, static_cast<uint16_t>(p));
}

// ---- Passwords ----------------------------------------------------------------------

using client::AskTerminal;

// Order: --password (even when it is ""), then TARVO_PASSWORD, then the terminal without echo.
// twice, which register passes, asks a second time only on the terminal path.
std::optional<std::string> FindPassword(const TParsed& p, const std::string& account, bool twice, std::string& error) {
  if (p.Has("password")) return p.Get("password");
  if (const char* env = std::getenv("TARVO_PASSWORD"); env != nullptr) return std::string(env);
  auto first = AskTerminal("Password for " + account + ": ");
  if (!first) {
    error = "no password: give --password or set TARVO_PASSWORD";
    return std::nullopt;
  }
  if (twice) {
    auto again = AskTerminal("Repeat the password: ");
    // A missing second answer counts as a mismatch.
    if (!again || *again != *first) {
      error = "the passwords differ";
      return std::nullopt;
    }
  }
  return first;
}

// The new password of the password command: never from the command line,
// where other users could see it.
std::optional<std::string> FindNewPassword(const std::string& account, std::string& error) {
  // TARVO_NEW_PASSWORD is used as it is, with no repeat. The terminal path asks twice and needs
  // both answers equal.
  std::optional<std::string> password;
  if (const char* env = std::getenv("TARVO_NEW_PASSWORD"); env != nullptr) {
    password = env;
  } else {
    password = AskTerminal("New password for " + account + ": ");
    if (!password) {
      error = "no new password: set TARVO_NEW_PASSWORD or run on a terminal";
      return std::nullopt;
    }
    const auto again = AskTerminal("Repeat the new password: ");
    if (!again || *again != *password) {
      error = "the new passwords differ";
      return std::nullopt;
    }
  }
  // Applies to both paths, so an empty TARVO_NEW_PASSWORD is refused too.
  if (password->empty()) {
    error = "the new password is empty";
    return std::nullopt;
  }
  return password;
}

// ---- Running commands -------------------------------------------------------------

std::optional<std::string> DetailsUpdate(const TParsed& p, TDetailsUpdate& upd) {
  // Only detail options count; global options in the same map are skipped. The first bad value
  // ends the loop with SetDetailOption's message.
  for (const auto& [name, value] : p.options) {
    if (!IsDetailOption(name)) continue;
    if (auto e = SetDetailOption(name, value, upd)) return e;
  }
  // Refused when upd.Present is still zero after every given detail has been applied.
  if (upd.Present == 0) return std::string("set-details: give at least one detail (see tarvo --help)");
  return std::nullopt;
}

// The criteria of a search; the server would refuse what is checked here
// with a bare "bad request".
std::optional<std::string> SearchCriteria(const TParsed& p, TSearchRequest& req) {
  // Set by any search option but --email, so --online alone counts as criteria.
  bool criteria = false;
  for (const auto& [name, value] : p.options) {
    if (!IsSearchOption(name)) continue;
    if (auto e = SetSearchOption(name, value, req)) return e;
    criteria = criteria || name != "email";
  }
  if (!p.args.empty()) {
    if (Trim(p.args[0]).empty()) return std::string("search: the account is empty");
    req.Account = TWideStr::FromUtf8(Trim(p.args[0]));
  }
  // Exactly one of the three kinds may be used. Example: "search bob --online" gives an account
  // plus criteria, so kinds is 2 and the search is refused.
  const int kinds = int{!req.Account.empty()} + int{!req.Email.empty()} + int{criteria};
  if (kinds == 0) return std::string("search: give an account, --email or criteria (see tarvo --help)");
  if (kinds > 1) return std::string("search: an account, --email and criteria cannot be mixed");
  if (!req.Email.empty() && !IsValidEmail(req.Email.ToUtf8())) return std::string("search: invalid --email");
  // Ages are either both zero or both set; the next test then orders them.
  if ((req.MinAge == 0) != (req.MaxAge == 0)) return std::string("search: --min-age and --max-age go together");
  if (req.MaxAge < req.MinAge) return std::string("search: --max-age is below --min-age");
  return std::nullopt;
}

// Prints the error only on failure and always returns the result's own exit code.
int Report(const TCmdResult& r) {
  if (!r.Ok()) std::fprintf(stderr, "tarvo: %s\n", r.error.c_str());
  return r.exit;
}

// Checks what can be checked before connecting; a usage error otherwise.
std::optional<std::string> CheckArguments(const TParsed& p) {
  // Run calls this before connecting and ShellLine calls it for each line. Parse has already
  // checked the argument counts, so args[0] exists for every command tested here.
  if (p.command == "status") {
    const auto status = ParseStatus(p.args[0]);
    if (!status) return "unknown status " + p.args[0] + " (one of " + StatusNamesHelp() + ", or a number)";
    if (!IsStatusAllowedFromClient(*status))
      return "status " + p.args[0] + " cannot be set (11 to 0x7FFFFFFF are reserved)";
  }
  // The listen and shell option; it must name a status a client may set.
  if (p.Has("status")) {
    const auto status = ParseStatus(p.Get("status"));
    if (!status || !IsStatusAllowedFromClient(*status)) return "cannot set status " + p.Get("status");
  }
  // The same bound Listen uses, so Listen's own ParseSeconds of this text cannot fail later.
  if (p.Has("seconds") && !ParseSeconds(p.Get("seconds"), 1e7)) return "--seconds needs a positive number";
  // Only the case of one empty text word. Several words are joined later, and text read for "-" is
  // checked in RunSessionCommand.
  if (p.command == "send" && p.args.size() == 2 && p.args[1].empty()) return "send: the text is empty";
  if (p.command == "typing" && p.args.size() == 2 && p.args[1] != "on" && p.args[1] != "off") {
    return "typing: on or off, not " + p.args[1];
  }
  // Each of these commands has min_args 1, so args[0] is present.
  if ((p.command == "add-group" || p.command == "add-contact" || p.command == "grant" || p.command == "deny" ||
       p.command == "details" || p.command == "typing") &&
      Trim(p.args[0]).empty()) {
    return p.command + ": the name is empty";
  }
  // The update is built here only to check it; RunSessionCommand builds it again.
  if (p.command == "set-details") {
    TDetailsUpdate upd;
    if (auto e = DetailsUpdate(p, upd)) return e;
  }
  if (p.command == "search") {
    TSearchRequest req;
    if (auto e = SearchCriteria(p, req)) return e;
  }
  // An empty --out value is refused the same way as a missing one.
  if (p.command == "avatar-get" && p.Get("out").empty()) return std::string("avatar-get: give --out FILE");
  return std::nullopt;
}

// "-" reads standard input only when it is the only text word; "send bob - x" sends "- x".
std::string MessageText(const TParsed& p) {
  if (p.args.size() == 2 && p.args[1] == "-") {
    std::string text;
    char buf[4096];
    size_t n;
    // Bounded by the largest BEX: more could not be sent anyway.
    while (text.size() <= kMaxBexDataLen && (n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string text;
  // The words are joined with one space each; the spacing of the original line is lost.
  for (size_t i = 1; i < p.args.size(); ++i) text += (i > 1 ? " " : "") + p.args[i];
  return text;
}

// The commands that run on a logged-in session, one-shot or in the shell;
// new_password is the password command's.
TCmdResult RunSessionCommand(TTarvoSession& s, const TParsed& p, TMillis timeout,
                             const std::optional<std::string>& new_password) {
  // Dispatches on the command name. It relies on CheckArguments having passed: the dereference of
  // ParseStatus below is valid only for that reason.
  if (p.command == "list") return s.List();
  if (p.command == "add-group") return s.AddGroup(Trim(p.args[0]));
  if (p.command == "add-contact") {
    // The account and group are trimmed, the shown name is not. A reason given as "" is sent
    // empty, because Has, not Get, picks the default.
    return s.AddContact(Trim(p.args[0]), Trim(p.Get("group")), p.Get("name"),
                        p.Has("reason") ? p.Get("reason") : "Please authorise me");
  }
  if (p.command == "grant" || p.command == "deny") return s.Answer(Trim(p.args[0]), p.command == "grant");
  if (p.command == "status") return s.SetStatus(*ParseStatus(p.args[0]), p.Get("text"));
  if (p.command == "send") {
    const std::string text = MessageText(p);
    // Catches empty text from standard input, which CheckArguments could not see.
    if (text.empty()) return {kExitUsage, "send: the text is empty"};
    // A zero wait is passed when --ack is absent; with --ack the answer timeout is passed.
    return s.SendText(Trim(p.args[0]), text, p.Has("ack") ? timeout : TMillis(0));
  }
  // Without a second word, typing means on.
  if (p.command == "typing") return s.SendTyping(Trim(p.args[0]), p.args.size() < 2 || p.args[1] == "on");
  if (p.command == "details") return s.Details(Trim(p.args[0]));
  if (p.command == "set-details") {
    TDetailsUpdate upd;
    if (auto e = DetailsUpdate(p, upd)) return {kExitUsage, *e};
    return s.SetDetails(upd);
  }
  if (p.command == "search") {
    TSearchRequest req;
    if (auto e = SearchCriteria(p, req)) return {kExitUsage, *e};
    return s.Search(req, p.Has("all"));
  }
  if (p.command == "password") {
    // The caller asks for the new password before this runs; without it the command is refused as
    // usage.
    if (!new_password) return {kExitUsage, "password: no new password"};
    return s.ChangePassword(*new_password);
  }
  if (p.command == "avatar-set") return s.SetAvatar(p.args[0]);
  if (p.command == "avatar-remove") return s.RemoveAvatar();
  if (p.command == "avatar-get") return s.GetAvatar(Trim(p.args[0]), p.Get("out"));
  // Reached only for a command the branches above do not name.
  return {kExitUsage, "unknown command " + p.command};
}

// nullopt when --status is absent. CheckArguments has already made sure a given value parses.
std::optional<uint32_t> StatusOption(const TParsed& p) {
  if (!p.Has("status")) return std::nullopt;
  return ParseStatus(p.Get("status"));
}

// Presence is set up first. Stored messages are fetched, and deleted unless --keep is given, only
// when that succeeded.
TCmdResult StartListening(TTarvoSession& s, const TParsed& p) {
  TCmdResult r = s.StartPresence(StatusOption(p));
  if (r.Ok()) r = s.FetchStored(p.Has("keep"));
  return r;
}

// Runs until the optional --seconds pass, a signal sets g_stop, or an event pump fails.
TCmdResult Listen(TTarvoSession& s, const TParsed& p) {
  TCmdResult r = StartListening(s, p);
  if (!r.Ok()) return r;
  // Without --seconds there is no end time and only a signal stops the loop.
  const std::optional<double> seconds = p.Has("seconds") ? ParseSeconds(p.Get("seconds"), 1e7) : std::nullopt;
  std::printf("listening as %s %s\n", SafeText(s.Account()).c_str(),
              seconds ? ("for " + p.Get("seconds") + " s").c_str() : "until interrupted (Ctrl-C)");
  std::fflush(stdout);
  // end is read only when seconds is set.
  const auto end = std::chrono::steady_clock::now() + Millis(seconds.value_or(0));
  while (g_stop == 0) {
    // Slices of at most 500 ms keep g_stop checked twice a second. Example: --seconds 1.2 gives
    // slices of 500, 500 and 200 ms.
    TMillis slice(500);
    if (seconds) {
      const auto left = std::chrono::duration_cast<TMillis>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      slice = std::min(slice, left);
    }
    r = s.PumpEvents(slice);
    if (!r.Ok()) return r;
  }
  // Both an interrupt and the end of the time return a default result.
  return {};
}

// Runs one shell line; false when the shell should end.
bool ShellLine(TTarvoSession& s, std::string_view line, TMillis timeout, int& last_failure) {
  std::string error;
  auto words = SplitLine(line, error);
  TParsed p;
  // An empty or blank line is not parsed; a split error skips Parse.
  if (words && !words->empty()) {
    if (auto e = Parse(*words, /*globals=*/false, p)) error = *e;
  }
  // Split and parse errors are printed, and the shell goes on with last_failure set to the usage
  // code.
  if (!error.empty()) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    last_failure = kExitUsage;
    return true;
  }
  // A blank line does nothing.
  if (!words || words->empty()) return true;
  if (p.command == "quit" || p.command == "exit") return false;
  // A help word or --help anywhere on the line prints the shell's list.
  if (p.command == "help" || p.Has("help")) {
    std::printf("%s\n", kShellHelp);
    std::fflush(stdout);
    return true;
  }
  if (auto e = CheckArguments(p)) {
    std::fprintf(stderr, "error: %s\n", e->c_str());
    last_failure = kExitUsage;
    return true;
  }
  std::optional<std::string> new_password;
  // In the shell the new password is asked while connected, since the session already exists.
  if (p.command == "password") {
    new_password = FindNewPassword(s.Account(), error);
    if (!new_password) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      last_failure = kExitUsage;
      return true;
    }
  }
  const TCmdResult r = RunSessionCommand(s, p, timeout, new_password);
  if (!r.Ok()) {
    std::fprintf(stderr, "error: %s\n", r.error.c_str());
    last_failure = r.exit;
  }
  // A command that lost the connection ends the shell, even when it succeeded.
  return s.Connected();
}

// Reads commands from standard input while pumping the session's events. It returns the exit code
// of the last failing line, or the session's error when the connection broke.
int Shell(TTarvoSession& s, const TParsed& p, TMillis timeout) {
  TCmdResult r = StartListening(s, p);
  if (!r.Ok()) return Report(r);
  // Only a terminal gets a prompt; piped input runs silently.
  const bool interactive = isatty(STDIN_FILENO) == 1;
  std::printf("logged in as %s; type help for the commands, quit to leave\n", SafeText(s.Account()).c_str());
  std::fflush(stdout);
  // Lines that succeed do not reset this, so one failing line anywhere makes the exit status
  // non-zero.
  int last_failure = kExitOk;
  // Bytes read from standard input that do not yet end in a newline.
  std::string pending;
  // Output arriving while the prompt waits goes on a line of its own; the
  // prompt comes back once the loop goes round.
  bool prompt_shown = false;
  s.SetBeforePrint([&] {
    if (prompt_shown) std::fputc('\n', stdout);
    prompt_shown = false;
  });
  bool more = true;
  while (more && g_stop == 0) {
    if (interactive && !prompt_shown) {
      std::fputs("tarvo> ", stdout);
      std::fflush(stdout);
      prompt_shown = true;
    }
    // Waits on both standard input and the server's socket, at most 500 ms, so g_stop is looked at
    // twice a second even when nothing arrives.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {s.Fd(), POLLIN, 0}};
    // EINTR from a signal is not a failure; the loop condition then sees g_stop.
    if (poll(fds, 2, 500) < 0 && errno != EINTR) break;
    // Pumps with zero wait on every round, even when only standard input was ready or the poll
    // timed out.
    r = s.PumpEvents(TMillis(0));
    if (!r.Ok()) return Report(r);
    // POLLHUP and POLLERR also lead to the read, so a closed standard input is read and seen as
    // its end.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    // read rather than stdio buffering, so no bytes wait unseen in a buffer that poll does not
    // report.
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Both 0 and an error other than EINTR end the input.
    const bool eof = n <= 0;
    if (!eof) pending.append(buf, static_cast<size_t>(n));
    // A last line without a newline gets one so that it still runs.
    if (eof && !pending.empty()) pending += '\n';
    // Runs each complete line in turn; after quit, the rest of pending is left unrun.
    for (size_t nl; more && (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      prompt_shown = false;  // the person's Enter ended the prompt's line
      more = ShellLine(s, line, timeout, last_failure);
    }
    // When the connection is gone, a line's failure code wins; otherwise one more pump reports why
    // it broke.
    if (!s.Connected()) return last_failure != kExitOk ? last_failure : Report(s.PumpEvents(TMillis(0)));
    // Leaves only after every complete line of the final read has run.
    if (eof) break;
  }
  return last_failure;
}

// Parses and checks the command line, gathers settings and secrets, then connects once and runs
// one command, listen or the shell.
int Run(int argc, char** argv) {
  // argv[0], the program name, is left out.
  std::vector<std::string> tokens(argv + 1, argv + argc);
  TParsed p;
  if (auto e = Parse(tokens, /*globals=*/true, p)) {
    std::fprintf(stderr, "tarvo: %s\nTry 'tarvo --help'.\n", e->c_str());
    return kExitUsage;
  }
  if (p.Has("help")) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (p.Has("version")) {
    std::printf("tarvo %s\n", kServerVersionText);
    return kExitOk;
  }
  // With no command, the shell starts only on a terminal; piped input without a command is a usage
  // error.
  if (p.command.empty()) {
    if (isatty(STDIN_FILENO) != 1) {
      std::fprintf(stderr, "tarvo: no command given\nTry 'tarvo --help'.\n");
      return kExitUsage;
    }
    p.command = "shell";
  }
  if (auto e = CheckArguments(p)) {
    std::fprintf(stderr, "tarvo: %s\n", e->c_str());
    return kExitUsage;
  }

  TSessionSettings settings;
  settings.socket.tls = p.Has("tls");
  // Set from --insecure whatever --tls says; it matters only with TLS.
  settings.socket.tls_verify = !p.Has("insecure");
  settings.socket.ca_file = p.Get("ca");
  std::string server = p.Get("server");
  // Order: --server, then TARVO_SERVER, then the loopback address.
  if (server.empty()) server = std::getenv("TARVO_SERVER") != nullptr ? std::getenv("TARVO_SERVER") : "127.0.0.1";
  // The default port follows --tls, so a server text without a port gets the TLS port with --tls.
  const auto address = ParseServer(server, settings.socket.tls ? kDefaultTlsPort : kDefaultPort);
  if (!address) {
    std::fprintf(stderr, "tarvo: bad server address %s (HOST[:PORT])\n", server.c_str());
    return kExitUsage;
  }
  settings.socket.host = address->first;
  settings.socket.port = address->second;
  if (p.Has("timeout")) {
    // Without --timeout, settings.timeout keeps the default TSessionSettings gives it.
    const auto t = ParseSeconds(p.Get("timeout"), 3600);
    if (!t) {
      std::fprintf(stderr, "tarvo: --timeout needs a number of seconds up to 3600\n");
      return kExitUsage;
    }
    settings.timeout = Millis(*t);
  }
  // The socket gets the same timeout as each answer.
  settings.socket.timeout = settings.timeout;
  if (p.Has("verbose")) settings.log = stderr;
  // An empty string is passed when --proxy is absent.
  if (std::string proxy_error; !client::ApplyProxyOption(p.Get("proxy"), settings.socket, proxy_error)) {
    std::fprintf(stderr, "tarvo: %s\n", proxy_error.c_str());
    return kExitUsage;
  }

  std::string account = p.Get("account");
  if (account.empty() && std::getenv("TARVO_ACCOUNT") != nullptr) account = std::getenv("TARVO_ACCOUNT");
  // Trimmed first, so an account of blanks counts as none.
  account = Trim(account);
  if (account.empty()) {
    std::fprintf(stderr, "tarvo: no account: give --account or set TARVO_ACCOUNT\n");
    return kExitUsage;
  }
  std::string error;
  // Only register asks twice on the terminal, since it sets the password.
  const auto password = FindPassword(p, account, p.command == "register", error);
  if (!password) {
    std::fprintf(stderr, "tarvo: %s\n", error.c_str());
    return kExitUsage;
  }

  // Asked before connecting: the server would not wait for a person typing.
  std::optional<std::string> new_password;
  if (p.command == "password") {
    new_password = FindNewPassword(account, error);
    if (!new_password) {
      std::fprintf(stderr, "tarvo: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  TTarvoSession session(settings, stdout);
  if (p.command == "register") {
    std::string admin_key = p.Get("admin-key");
    // The environment key is used when --admin-key is absent or empty.
    if (admin_key.empty() && std::getenv("TARVO_ADMIN_KEY") != nullptr) admin_key = std::getenv("TARVO_ADMIN_KEY");
    // Register does its own connecting: it skips Open, and Close below.
    return Report(session.Register(account, *password, Trim(p.Get("email")), admin_key));
  }
  // A failed login returns its code before any command runs; Close is then not called.
  if (TCmdResult r = session.Open(account, *password); !r.Ok()) return Report(r);
  int code;
  if (p.command == "listen") {
    code = Report(Listen(session, p));
  } else if (p.command == "shell") {
    // Shell reports its own errors and returns the code directly.
    code = Shell(session, p, settings.timeout);
  } else {
    code = Report(RunSessionCommand(session, p, settings.timeout, new_password));
  }
  // Reached after listen, shell and every one-shot command, whether they succeeded or not.
  session.Close();
  return code;
}

}  // namespace
}  // namespace korvel::tarvo

int main(int argc, char** argv) {
  // A write to a TLS connection the server closed must fail, not kill us.
  signal(SIGPIPE, SIG_IGN);
  // sa_flags stays zero, so no SA_RESTART: an interrupted poll or read returns EINTR, which
  // Shell's loop expects.
  struct sigaction stop {};
  stop.sa_handler = korvel::tarvo::OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // Run's return value is the process exit status.
  return korvel::tarvo::Run(argc, argv);
}
