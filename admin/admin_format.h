// How korvel-admin shows what the server answers: plain lines for a person
// (texts from the network made safe for a terminal) and JSON for scripts.
// Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/u_base_types.h"
#include "admin/admin_proto.h"
#include "admin/u_ext_admin_list.h"

namespace korvel::admin {

using TJson = nlohmann::ordered_json;

// Text from the network made printable: invalid UTF-8 replaced, control
// characters shown as "?" so that it cannot drive the terminal.
std::string SafeText(std::string_view bytes);
// A text on one line with C-style escapes: \n, \r, \t, \\ and \xHH for the
// other control characters.
std::string EscapedText(std::string_view bytes);

// "yyyy-mm-dd hh:mm:ss UTC" of Unix seconds; "" for 0.
std::string UtcDateTimeText(int64_t unix_seconds);
// "yyyy-mm-ddThh:mm:ssZ"; "" for 0.
std::string IsoDateTime(int64_t unix_seconds);
// Unix seconds of a day count (0 stays 0).
int64_t DayCountToUnix(double days);

// ---- Parameters --------------------------------------------------------------------------

// The name of a parameter number; "wTLD<n>" for one this tool does not know.
std::string ParamName(uint32_t wtld);
// "NAME=VALUE": numbers as numbers, texts escaped, the general contact list
// as its size ("(123 bytes)"), the ban list with its lines as \n.
std::string ParamLine(const TParamValue& p);
// {"NAME": value, ...} in the order received: numbers as numbers, texts as
// strings, raw bytes as hexadecimal.
TJson ParamsJson(const TParamList& params);
// The entries of the ban list text, one per line, without empty lines.
std::vector<std::string> BanListLines(std::string_view text);

// ---- Accounts ----------------------------------------------------------------------------

// "Label: value" lines of an account record: the account's state always,
// the personal details when set.
std::string FormatAccount(const TTarvoUser& user);

// "1.2.3.4" of a client version.
std::string VersionText(const std::array<uint16_t, 4>& v);

// A users list as aligned columns with a heading: account, nick, name,
// last address, last login; the client too for logged-in users; the ban
// date and reason when the accounts' records are given (one per user).
std::string FormatUsers(const std::vector<TUserListItem>& users, bool with_client,
                        const std::vector<TTarvoUser>* records = nullptr);
// One entry; with its account record, the ban state too.
TJson UserJson(const TUserListItem& user, const TTarvoUser* record = nullptr);

// ---- Extensions --------------------------------------------------------------------------

// One block per extension: its name, then indented its identifier (32
// hexadecimal digits) and state; for transports the allow list, the open
// instances and the proxy; the note and texts when set.
std::string FormatExtensions(const std::vector<adm::TExtAdminEntry>& list, bool transports);

}  // namespace korvel::admin
