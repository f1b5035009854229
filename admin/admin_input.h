// What korvel-admin takes from the administrator before it connects: the
// admin key (from a file or the environment, never from the command line,
// where every user of the machine could read it), new passwords, parameter
// assignments and account details. Errors come back as texts; each of them
// is a usage error of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "admin/admin_proto.h"

namespace korvel::admin {

// The file of the server's directory that holds the current admin key.
constexpr const char* kAdminKeyFile = "adminkey.txt";
constexpr const char* kAdminKeyEnv = "KORVEL_ADMIN_KEY";
constexpr const char* kNewPasswordEnv = "KORVEL_NEW_PASSWORD";

// Reads a whole file of at most max_bytes; false with error set otherwise.
bool ReadFileBytes(const std::string& path, size_t max_bytes, std::string& out, std::string& error);

// The admin key from key_file, else from adminkey.txt in server_dir, else
// from env_value (the environment variable; null when unset). One line end
// after the key is dropped (an editor may have added it).
std::optional<std::string> FindAdminKey(const std::string& key_file, const std::string& server_dir,
                                        const char* env_value, std::string& error);

// A new password from KORVEL_NEW_PASSWORD, or asked twice on the terminal
// without echo. Empty or too long: error.
std::optional<std::string> FindNewPassword(std::string_view account, std::string& error);

// "NAME=VALUE" of a settable parameter into its wire form. VALUE "@FILE"
// reads a text or bytes parameter from FILE; "@@..." stands for a value
// starting with "@".
std::optional<TParamValue> ParseAssignment(std::string_view text, std::string& error);

// ---- Account details ------------------------------------------------------------------

enum class TDetailKind : uint8_t {
  kText,
  kWord,    // a number 0 to 65535
  kByte,    // a number 0 to 255
  kSwitch,  // yes/no (1/0, on/off, true/false)
  kDate,    // YYYY-MM-DD, or "" for none
};

// An option of user add and update that sets one field of the account.
struct TDetailOption {
  const char* option;  // without "--"
  uint32_t wtld;       // in the user operation request
  TDetailKind kind;
  const char* help;
};
std::span<const TDetailOption> DetailOptions();

// A detail value in its wire form.
std::optional<std::string> DetailWire(const TDetailOption& option, std::string_view value, std::string& error);

}  // namespace korvel::admin
