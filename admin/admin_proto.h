// What korvel-admin sends on the admin port (family 0xF001) and how it reads
// the answers: request bodies and reply decoders, pure functions over byte
// strings. The connection is TAdminSession's, the printing admin_format's.
//
// Decoders are strict about the fields they read (wrong width, a field cut
// short, a missing required field give std::nullopt) and skip fields they do
// not know, so a newer server may add some.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_base_types.h"

namespace korvel::admin {

// ---- Login ---------------------------------------------------------------------------

// Major, minor, release, build.
struct TServerVersion {
  std::array<uint16_t, 4> part{};
  std::string Text() const;  // "1.0.48.1"
};

std::string LoginRequest(std::string_view key);

struct TLoginReply {
  uint16_t result = 0;  // kAdmLoginOk or kAdmLoginWrongKey
  TServerVersion version;
  bool has_version = false;
};
std::optional<TLoginReply> ParseLoginReply(std::string_view data);

// ---- Parameters ------------------------------------------------------------------------

// One parameter in its wire form.
struct TParamValue {
  uint32_t wtld = 0;
  std::string wire;
};
using TParamList = std::vector<TParamValue>;

// ADM_SRV_PARAMS: every wTLD in the order received. A known parameter of a
// wrong width fails.
std::optional<TParamList> ParseSrvParams(std::string_view data);
// The last value of that parameter, or null.
const TParamValue* FindParam(const TParamList& params, uint32_t wtld);
// A 32-bit parameter's value; std::nullopt when absent or of another width.
std::optional<uint32_t> ParamDWord(const TParamList& params, uint32_t wtld);

std::string SetParamsRequest(const TParamList& params);

struct TParamResult {
  uint32_t wtld = 0;
  uint16_t result = 0;  // 0 applied, 1 refused
};
// ADM_SET_NEW_PARAMS_REPLY: one 16-bit result per parameter, in the
// server's processing order.
std::optional<std::vector<TParamResult>> ParseSetParamsReply(std::string_view data);

// ---- User operations ---------------------------------------------------------------------

struct TUserOperRequest {
  TAdminOperCode op = TAdminOperCode::kNone;
  std::string account;
  std::optional<std::string> password;  // wTLD 3
  // wTLD 4 to 30 in their wire form, in the order given.
  std::vector<TParamValue> fields;
};
std::string UserOperRequest(const TUserOperRequest& request);

struct TUserOperReply {
  uint16_t result = 0;
  bool has_details = false;  // the account record that details (7) returns
  TTarvoUser details;
};
std::optional<TUserOperReply> ParseUserOperReply(std::string_view data);

// A readable text of a user operation result ("account not found").
std::string UserOperResultText(uint16_t result);

// ---- Users lists -------------------------------------------------------------------------

std::string UsersListRequest(TAdminListKind kind, uint32_t start);

struct TUserListItem {
  uint16_t more = 0;      // 1: further entries follow
  uint32_t position = 0;  // where the next request may start
  bool has_account = false;  // false only in the empty (or refused) answer
  std::string account;
  std::string last_ip;
  uint64_t login_count = 0;
  std::string secure_email;
  std::string nick;
  std::string first_name;
  std::string last_name;
  int64_t last_login = 0;  // Unix seconds, 0 = never
  // Of a logged-in user's client, when the server knows them.
  std::optional<std::string> client_name;
  std::optional<std::array<uint16_t, 4>> client_version;
  // The node a logged-in user is on, when the server is one of several.
  std::optional<uint32_t> node;
};
std::optional<TUserListItem> ParseUsersListItem(std::string_view data);

// Collects the items of one answer to ADM_GET_USERS_LIST. The answer ends
// with an item whose more-flag is not 1, or with the page's 100th item.
class TUsersPage {
 public:
  explicit TUsersPage(uint32_t start) : next_start_(start) {}
  // Takes one item; true when the answer is complete.
  bool Add(const TUserListItem& item);
  bool Complete() const { return complete_; }
  // The entries (the empty answer's item is not one).
  const std::vector<TUserListItem>& Entries() const { return entries_; }
  // Whether the server has more past this page, and where to ask from.
  bool More() const { return more_; }
  uint32_t NextStart() const { return next_start_; }
  // The server did not know the list kind.
  bool BadKind() const { return bad_kind_; }

 private:
  std::vector<TUserListItem> entries_;
  uint32_t items_ = 0;
  uint32_t next_start_ = 0;
  bool more_ = false;
  bool complete_ = false;
  bool bad_kind_ = false;
};

// ---- Broadcast ---------------------------------------------------------------------------

std::string BroadcastRequest(uint16_t mode, std::string_view text, bool centered);
std::string BroadcastResultText(uint16_t result);

// ---- Extensions --------------------------------------------------------------------------

std::string ExtensionsRequest(uint16_t kind);
struct TExtensionsReply {
  uint16_t kind = 0;
  std::string list;  // the extension manager's admin list, as sent
};
std::optional<TExtensionsReply> ParseExtensionsReply(std::string_view data);

// ---- Shared ------------------------------------------------------------------------------

// The 16-bit result in wTLD 1 that most replies carry (required).
std::optional<uint16_t> ParseResultCode(std::string_view data);

}  // namespace korvel::admin
