/*
 * Turns what the administrator types or points to into values ready for the wire, before any
 * connection is made. One bounded file reader serves both the admin key and "@FILE" parameter
 * values, and the key lookup prefers a file over the environment. Parameter assignments are
 * checked against their definitions and converted by AdminParamFromText. Account detail options
 * come from a fixed table whose entries give the request field number and a kind, which DetailWire
 * uses to pick the encoding. Every failure returns nullopt or false, with a message in the error
 * argument.
 */
#include "admin/admin_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/u_terminal_input.h"
#include "core/u_day_text.h"
#include "core/u_tarvo_utils.h"

namespace korvel::admin {

namespace {

// Bounded: nothing the server takes in one request is larger.
constexpr size_t kMaxValueFile = kMaxBexDataLen;
constexpr size_t kMaxKeyFile = 4096;

// Ten digits fit in uint64_t, so strtoull cannot overflow and the range check alone decides:
// "65536" with a max of 0xFFFF is rejected. Signs, spaces and empty texts are refused before the
// conversion.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const uint64_t v = std::strtoull(std::string(text).c_str(), nullptr, 10);
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The match ignores case after trimming, so " Yes " is true; any other text, including "", gives
// nullopt.
std::optional<bool> ParseSwitch(std::string_view text) {
  const std::string t = LowerCase(Trim(text));
  if (t == "1" || t == "yes" || t == "on" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return std::nullopt;
}

using client::AskTerminal;

using K = TDetailKind;
// Each entry maps a command-line option to the field number sent in the user operation request and
// to the kind that DetailWire encodes it with.
constexpr TDetailOption kDetailOptions[] = {
    {"nick", 6, K::kText, "nick name"},
    {"first-name", 7, K::kText, "first name"},
    {"last-name", 8, K::kText, "last name"},
    {"country", 9, K::kWord, "country code (0 to 65535, as the clients number them)"},
    {"region", 10, K::kText, "region or state"},
    {"city", 11, K::kText, "city"},
    {"zip", 12, K::kText, "ZIP code"},
    {"address", 13, K::kText, "street address"},
    {"language", 14, K::kWord, "language code (0 to 65535)"},
    {"language2", 15, K::kWord, "second language code (0 to 65535)"},
    {"gender", 16, K::kByte, "gender code (0 to 255)"},
    {"birth-date", 17, K::kDate, "birth date YYYY-MM-DD (\"\" for none)"},
    {"homepage", 18, K::kText, "homepage address"},
    {"about", 19, K::kText, "about text"},
    {"interests", 20, K::kText, "interests"},
    {"public-email", 21, K::kText, "public e-mail address (shown in the details)"},
    {"email2", 22, K::kText, "second public e-mail address"},
    {"home-phone", 23, K::kText, "home phone"},
    {"work-phone", 24, K::kText, "work phone"},
    {"cell-phone", 25, K::kText, "cell phone"},
    {"fax", 26, K::kText, "fax number"},
    {"hide-in-search", 27, K::kSwitch, "yes: searches do not show the account as online"},
    {"company", 28, K::kText, "company"},
    {"department", 29, K::kText, "department"},
    {"position", 30, K::kText, "position"},
};

}  // namespace

bool ReadFileBytes(const std::string& path, size_t max_bytes, std::string& out, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  // Reading stops once more than max_bytes are held, so at most max_bytes plus one buffer is kept.
  // The size test below then reports the file as too large instead of silently truncating it.
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() <= max_bytes) out.append(buf, n);
  // The read error is taken before fclose, because ferror needs the open stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = "cannot read " + path;
    return false;
  }
  if (out.size() > max_bytes) {
    error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  return true;
}

std::optional<std::string> FindAdminKey(const std::string& key_file, const std::string& server_dir,
                                        const char* env_value, std::string& error) {
  std::string key;
  std::string from;
  // key_file takes precedence over server_dir, and either one takes precedence over the
  // environment. An empty environment value counts as unset.
  if (!key_file.empty() || !server_dir.empty()) {
    from = !key_file.empty() ? key_file : server_dir + "/" + kAdminKeyFile;
    if (!ReadFileBytes(from, kMaxKeyFile, key, error)) return std::nullopt;
  } else if (env_value != nullptr && *env_value != '\0') {
    key = env_value;
    from = kAdminKeyEnv;
  } else {
    error = std::string("no admin key: give --key-file FILE or --server-dir DIR (the server's directory, which "
                        "holds ") +
            kAdminKeyFile + "), or set " + kAdminKeyEnv;
    return std::nullopt;
  }
  // Removes one trailing LF and then one CR, so "k\r\n" and "k\n" both give "k", while inner line
  // breaks and other whitespace stay.
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.empty()) {
    error = "the admin key in " + from + " is empty";
    return std::nullopt;
  }
  return key;
}

std::optional<std::string> FindNewPassword(std::string_view account, std::string& error) {
  std::optional<std::string> password;
  // An environment value wins and skips the terminal, even when it is empty; an empty value then
  // fails the check below.
  if (const char* env = std::getenv(kNewPasswordEnv); env != nullptr) {
    password = env;
  } else {
    // A missing answer from the terminal is reported as no password. The repeated entry must match
    // byte for byte.
    password = AskTerminal("New password for " + std::string(account) + ": ");
    if (!password) {
      error = std::string("no password: set ") + kNewPasswordEnv + " or run on a terminal";
      return std::nullopt;
    }
    const auto again = AskTerminal("Repeat the password: ");
    if (!again || *again != *password) {
      error = "the passwords differ";
      return std::nullopt;
    }
  }
  if (password->empty()) {
    error = "the password is empty";
    return std::nullopt;
  }
  if (password->size() > kAdmOperMaxPasswordLen) {
    error = "the password is longer than " + std::to_string(kAdmOperMaxPasswordLen) + " bytes";
    return std::nullopt;
  }
  return password;
}

std::optional<TParamValue> ParseAssignment(std::string_view text, std::string& error) {
  const size_t eq = text.find('=');
  // A missing "=" or an empty name (eq == 0) fails. Only the name is trimmed; the value is kept as
  // typed, so "a = b" gives the value " b".
  if (eq == std::string_view::npos || eq == 0) {
    error = "expected NAME=VALUE, got \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  const std::string name = Trim(text.substr(0, eq));
  std::string_view value = text.substr(eq + 1);
  const TAdminParamDef* def = FindAdminParamByName(name);
  if (def == nullptr) {
    error = "unknown parameter " + name + " (korvel-admin params lists them)";
    return std::nullopt;
  }
  // Parameters that exist only at run time, or have no home, cannot be assigned and are refused
  // before any file is read.
  if (def->home == TAdminParamHome::kRunTime || def->home == TAdminParamHome::kNone) {
    error = AdminParamName(*def) + " cannot be set";
    return std::nullopt;
  }
  const bool blob = def->kind == TAdminParamKind::kText || def->kind == TAdminParamKind::kBytes;
  std::string from_file;
  // Only text and bytes parameters read files, and "@@x" drops one "@" to give "@x". For number
  // parameters, a leading "@" is left as part of the value.
  if (blob && value.starts_with("@@")) {
    value.remove_prefix(1);
  } else if (blob && value.starts_with("@")) {
    if (!ReadFileBytes(std::string(value.substr(1)), kMaxValueFile, from_file, error)) return std::nullopt;
    // value now views from_file, which lives until the function returns.
    value = from_file;
  }
  TParamValue out{def->wtld, {}};
  if (!AdminParamFromText(*def, value, out.wire)) {
    error = "bad value for " + AdminParamName(*def) + ": " +
            (def->kind == TAdminParamKind::kByte ? "expected 1 or 0 (on/off, yes/no, true/false)"
                                                  : "expected a number from 0 to 4294967295");
    return std::nullopt;
  }
  // Text parameters must end up as valid UTF-8; bytes parameters take any content.
  if (def->kind == TAdminParamKind::kText && !IsValidUtf8(out.wire)) {
    error = "the value of " + AdminParamName(*def) + " is not UTF-8 text";
    return std::nullopt;
  }
  return out;
}

std::span<const TDetailOption> DetailOptions() { return kDetailOptions; }

// Encodes one detail by its kind. Text passes unchanged once it is valid UTF-8. Numbers become a
// 2-byte word or a single byte after a range check. A switch becomes byte 1 or 0, and a date
// becomes an 8-byte value, where a blank date gives 0 to mean none.
std::optional<std::string> DetailWire(const TDetailOption& option, std::string_view value, std::string& error) {
  const std::string bad = "--" + std::string(option.option) + " ";
  switch (option.kind) {
    case K::kText:
      if (!IsValidUtf8(value)) {
        error = bad + "is not UTF-8 text";
        return std::nullopt;
      }
      return std::string(value);
    case K::kWord:
    case K::kByte: {
      const uint32_t max = option.kind == K::kWord ? 0xFFFF : 0xFF;
      const auto n = ParseNumber(Trim(value), max);
      if (!n) {
        error = bad + "needs a number from 0 to " + std::to_string(max);
        return std::nullopt;
      }
      return option.kind == K::kWord ? WordToBytes(static_cast<uint16_t>(*n)) : ByteToBytes(static_cast<uint8_t>(*n));
    }
    case K::kSwitch: {
      const auto on = ParseSwitch(value);
      if (!on) {
        error = bad + "needs yes or no";
        return std::nullopt;
      }
      return ByteToBytes(*on ? 1 : 0);
    }
    case K::kDate: {
      if (Trim(value).empty()) return QWordToBytes(0);
      const auto day = ParseDayText(Trim(value));
      if (!day) {
        error = bad + "needs a date YYYY-MM-DD (or \"\" for none)";
        return std::nullopt;
      }
      return QWordToBytes(static_cast<uint64_t>(DateToWire(*day)));
    }
  }
  // Reached only for a kind outside the enumerators handled above.
  error = bad + "is not understood";
  return std::nullopt;
}

}  // namespace korvel::admin
