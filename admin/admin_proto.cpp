/*
 * Builds the requests that korvel-admin sends and parses the server's replies, all as sequences of
 * WTLD fields. Builders start with MakeWtld and add fields with AppendWtld. Parsers either load a
 * reply into TWtldFields and read fields by number, or walk it item by item with TWtldCursor where
 * order and repeats matter. A malformed reply gives nullopt. Users list items are parsed one at a
 * time and fed to TUsersPage, which collects a page and records where the next request should
 * start.
 */
#include "admin/admin_proto.h"

#include "client/u_client_proto.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::admin {

namespace {

// The code indexes the list of texts, so result 2 gives the third text; a code past the end gives
// "unknown result N".
std::string CodeText(uint16_t code, std::initializer_list<const char*> texts) {
  if (code < texts.size()) return *(texts.begin() + code);
  return "unknown result " + std::to_string(code);
}

// The width a parameter's kind fixes; 0 for texts and bytes.
size_t ParamWidth(const TAdminParamDef& def) {
  switch (def.kind) {
    case TAdminParamKind::kByte: return 1;
    case TAdminParamKind::kDWord: return 4;
    default: return 0;
  }
}

}  // namespace

// ---- Login ---------------------------------------------------------------------------

std::string TServerVersion::Text() const {
  return std::to_string(part[0]) + "." + std::to_string(part[1]) + "." + std::to_string(part[2]) + "." +
         std::to_string(part[3]);
}

std::string LoginRequest(std::string_view key) { return MakeWtld(0x0001, key); }

// The result field is required. A version field, when present, must be exactly 8 bytes, read as
// four big-endian 16-bit parts; any other length rejects the whole reply.
std::optional<TLoginReply> ParseLoginReply(std::string_view data) {
  TWtldFields f;
  TLoginReply r;
  if (!f.Parse(data) || !f.Int(0x0001, r.result, /*required=*/true)) return std::nullopt;
  if (const std::string_view* v = f.Get(0x0002)) {
    if (v->size() != 8) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) r.version.part[i] = LoadU16BE(v->data() + 2 * i);
    r.has_version = true;
  }
  return r;
}

// ---- Parameters ------------------------------------------------------------------------

std::optional<TParamList> ParseSrvParams(std::string_view data) {
  // Items are kept in the order received, duplicates included. A known byte or dword parameter of
  // the wrong length rejects the list, while texts, bytes and unknown numbers are kept as they
  // come. If Done is false after Next stops, the cursor did not consume the data cleanly, and the
  // list is rejected.
  TParamList out;
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    if (const TAdminParamDef* def = FindAdminParam(item.type)) {
      const size_t width = ParamWidth(*def);
      if (width != 0 && item.value.size() != width) return std::nullopt;
    }
    out.push_back({item.type, std::string(item.value)});
  }
  if (!cursor.Done()) return std::nullopt;
  return out;
}

const TParamValue* FindParam(const TParamList& params, uint32_t wtld) {
  // Searches from the back, so when a number is repeated, the last value received wins.
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->wtld == wtld) return &*it;
  }
  return nullptr;
}

std::optional<uint32_t> ParamDWord(const TParamList& params, uint32_t wtld) {
  const TParamValue* p = FindParam(params, wtld);
  // An absent value, or one that is not exactly 4 bytes, gives nullopt.
  if (p == nullptr || p->wire.size() != 4) return std::nullopt;
  return LoadU32BE(p->wire.data());
}

std::string SetParamsRequest(const TParamList& params) {
  std::string out;
  for (const TParamValue& p : params) AppendWtld(out, p.wtld, p.wire);
  return out;
}

std::optional<std::vector<TParamResult>> ParseSetParamsReply(std::string_view data) {
  std::vector<TParamResult> out;
  TWtldCursor cursor(data);
  TWtldItem item;
  // Each item's number names a parameter, and its 2-byte value is that parameter's big-endian
  // result code; any other length rejects the reply.
  while (cursor.Next(item)) {
    if (item.value.size() != 2) return std::nullopt;
    out.push_back({item.type, LoadU16BE(item.value.data())});
  }
  if (!cursor.Done()) return std::nullopt;
  return out;
}

// ---- User operations ---------------------------------------------------------------------

std::string UserOperRequest(const TUserOperRequest& request) {
  // The field order is fixed: operation code, account, the password only when one is given, then
  // the detail fields in the caller's order.
  std::string out = MakeWtld(kAdmOperCodeWtld, WordToBytes(static_cast<uint16_t>(request.op)));
  AppendWtld(out, kAdmOperAccountWtld, request.account);
  if (request.password) AppendWtld(out, kAdmOperPasswordWtld, *request.password);
  for (const TParamValue& f : request.fields) AppendWtld(out, f.wtld, f.wire);
  return out;
}

std::optional<TUserOperReply> ParseUserOperReply(std::string_view data) {
  TWtldFields f;
  TUserOperReply r;
  if (!f.Parse(data) || !f.Int(0x0001, r.result, /*required=*/true)) return std::nullopt;
  // The details come only with a done details operation; their first field
  // is the account name.
  if (r.result == static_cast<uint16_t>(TAdminOperResult::kDone) && f.Has(0x0002)) {
    // AdminWireToAccount decodes the whole reply, not just field 0x0002; a failure there rejects
    // the reply.
    if (AdminWireToAccount(data, r.details) != TWireResult::kOk) return std::nullopt;
    r.has_details = true;
  }
  return r;
}

std::string UserOperResultText(uint16_t result) {
  return CodeText(result, {"done", "bad request (a required value is missing or empty)", "account not found",
                           "account already exists", "a value is too long for the server's limits",
                           "service temporarily unavailable (user database error)"});
}

// ---- Users lists -------------------------------------------------------------------------

std::string UsersListRequest(TAdminListKind kind, uint32_t start) {
  // The list kind goes as a 16-bit word and the start position as a 32-bit dword.
  std::string out = MakeWtld(0x0001, WordToBytes(static_cast<uint16_t>(kind)));
  AppendWtld(out, 0x0002, DWordToBytes(start));
  return out;
}

std::optional<TUserListItem> ParseUsersListItem(std::string_view data) {
  // The more flag is required. A failing read of position, login count or last login rejects the
  // item. An item without field 0x0003 has has_account false, which TUsersPage counts but does not
  // keep.
  TWtldFields f;
  TUserListItem r;
  if (!f.Parse(data) || !f.Int(0x0001, r.more, /*required=*/true) || !f.Int(0x0002, r.position) ||
      !f.Int(0x0005, r.login_count) || !client::ReadDate(f, 0x000A, r.last_login)) {
    return std::nullopt;
  }
  r.has_account = f.Has(0x0003);
  r.account = f.Text(0x0003);
  r.last_ip = f.Text(0x0004);
  r.secure_email = f.Text(0x0006);
  r.nick = f.Text(0x0007);
  r.first_name = f.Text(0x0008);
  r.last_name = f.Text(0x0009);
  // Client name and node are optional, but a client version must be exactly 8 bytes and a node
  // must read as a number.
  if (f.Has(0x000B)) r.client_name = f.Text(0x000B);
  if (const std::string_view* v = f.Get(0x000C)) {
    if (v->size() != 8) return std::nullopt;
    std::array<uint16_t, 4> version{};
    for (size_t i = 0; i < 4; ++i) version[i] = LoadU16BE(v->data() + 2 * i);
    r.client_version = version;
  }
  if (f.Has(0x000D)) {
    uint32_t node = 0;
    if (!f.Int(0x000D, node)) return std::nullopt;
    r.node = node;
  }
  return r;
}

// Feeds one received item and returns true once the page is complete; later items are then
// ignored. A bad-kind marker ends the page at once. Items with an account are kept, and each one's
// position becomes the next start.
bool TUsersPage::Add(const TUserListItem& item) {
  if (complete_) return true;
  ++items_;
  if (item.more == kUsersListBadKind) {
    bad_kind_ = true;
    complete_ = true;
    return true;
  }
  if (item.has_account) {
    entries_.push_back(item);
    next_start_ = item.position;
  }
  // A page ends at its last entry, or at the 100th while more remain.
  if (item.more != 1 || items_ >= kUsersListPage) {
    // A further page is asked for only if the closing item says more and carried an account.
    // Example: at the page limit, a last item with an account and more == 1 sets more_, and
    // next_start_ holds its position.
    more_ = item.more == 1 && item.has_account;
    complete_ = true;
  }
  return complete_;
}

// ---- Broadcast ---------------------------------------------------------------------------

std::string BroadcastRequest(uint16_t mode, std::string_view text, bool centered) {
  // The mode goes as a 16-bit word, the text as it is, and the centered flag as one byte, 1 or 0.
  std::string out = MakeWtld(0x0001, WordToBytes(mode));
  AppendWtld(out, 0x0002, text);
  AppendWtld(out, 0x0003, ByteToBytes(centered ? 1 : 0));
  return out;
}

std::string BroadcastResultText(uint16_t result) {
  return CodeText(result, {"done", "bad request", "the text is too long (at most 2048 bytes)"});
}

// ---- Extensions --------------------------------------------------------------------------

std::string ExtensionsRequest(uint16_t kind) { return MakeWtld(0x0001, WordToBytes(kind)); }

std::optional<TExtensionsReply> ParseExtensionsReply(std::string_view data) {
  TWtldFields f;
  TExtensionsReply r;
  if (!f.Parse(data) || !f.Int(0x0001, r.kind, /*required=*/true)) return std::nullopt;
  // The extension list stays raw bytes here, to be decoded separately.
  r.list = f.Bytes(0x0002);
  return r;
}

// ---- Shared ------------------------------------------------------------------------------

std::optional<uint16_t> ParseResultCode(std::string_view data) {
  // Reads only the required result field 0x0001; other fields are ignored.
  TWtldFields f;
  uint16_t code = 0;
  if (!f.Parse(data) || !f.Int(0x0001, code, /*required=*/true)) return std::nullopt;
  return code;
}

}  // namespace korvel::admin
