/*
 * Builds request bodies for the client's details, search, secure-change and avatar messages, and
 * decodes the server's replies into plain records. Requests are built as a chain of wTLD fields:
 * MakeWtld writes the first field and AppendWtld adds the rest in call order. Each reply parser
 * first runs TWtldFields::Parse over the whole body, then reads fields by type with Int, Text,
 * Bytes and Has, and returns nullopt as soon as the parse or a check fails. The result-text
 * functions look a code up by its position in a list through CodeText.
 */
#include "client/u_client_details.h"

#include "client/u_client_proto.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::client {

namespace {

// The code is an index into texts, so the list order must match the codes. A code at or past the
// end gives a fallback instead of reading out of range; for example, DetailsUpdateResultText(3)
// has three entries and returns "unknown code 3".
std::string CodeText(uint16_t code, std::initializer_list<const char*> texts) {
  if (code < texts.size()) return *(texts.begin() + code);
  return "unknown code " + std::to_string(code);
}

// An update wTLD type is the reply type of the same detail less this (see
// DetailsUpdateField).
constexpr uint32_t kUpdateShift = 2;

}  // namespace

// ---- Details --------------------------------------------------------------------

std::optional<TDetailsParams> ParseDetailsParams(std::string_view data) {
  TWtldFields f;
  TDetailsParams p;
  uint8_t allow_email = 0, allow_password = 0;
  // The first three limits are read with the extra true argument and the two permission bytes
  // without it; the reads chain with ||, so the first failing read ends the parse.
  if (!f.Parse(data) || !f.Int(0x0001, p.max_account_len, true) || !f.Int(0x0002, p.max_field_len, true) ||
      !f.Int(0x0003, p.max_about_len, true) || !f.Int(0x0004, allow_email) || !f.Int(0x0005, allow_password)) {
    return std::nullopt;
  }
  // Any nonzero byte counts as allowed, not just 1.
  p.allow_change_secure_email = allow_email != 0;
  p.allow_change_password = allow_password != 0;
  p.change_url = f.Text(0x0006);
  return p;
}

std::string DetailsRequest(std::string_view account) { return MakeWtld(0x0001, account); }

std::optional<TDetailsReply> ParseDetailsReply(std::string_view data) {
  TWtldFields f;
  TDetailsReply r;
  // The result is checked first, and then the whole body is decoded a second time by
  // DetailsWireToAccount. A result that reads fine still gives nullopt if the account decode does
  // not return kOk.
  if (!f.Parse(data) || !f.Int(0x0001, r.result, true)) return std::nullopt;
  // The failure replies carry the account in 0x0002 as the details form does.
  if (DetailsWireToAccount(data, r.user) != TWireResult::kOk) return std::nullopt;
  return r;
}

std::string DetailsResultText(uint16_t code) {
  return CodeText(code, {"found", "no such account", "too many details requests; wait a minute",
                         "the server's user base failed"});
}

std::string DetailsUpdateRequest(std::string_view account, const TDetailsUpdate& upd) {
  // The reply form encodes every detail; keeping the sent ones and moving
  // them to the update numbering encodes the update the same way.
  std::string body = MakeWtld(kDetailsUpdateAccountWtld, account);
  // The values are encoded in the own-details form and read back item by item. The order of the
  // update fields therefore follows that encoding, and the account field always comes first.
  const std::string full = AccountToDetailsWire(upd.Values, TDetailsForm::kOwn);
  TWtldCursor cursor(full);
  TWtldItem item;
  while (cursor.Next(item)) {
    // Types below the shift would wrap around when reduced, so they are skipped. Worked example:
    // reply type 0x0007 becomes update type 0x0005, and it is kept only if DetailsUpdateField maps
    // it and upd marks that field present.
    if (item.type < kUpdateShift) continue;
    const std::optional<TAccountField> field = DetailsUpdateField(item.type - kUpdateShift);
    if (field && upd.Has(*field)) AppendWtld(body, item.type - kUpdateShift, item.value);
  }
  // When the transport item is set, it always goes last, as a four-byte DWord after every detail.
  if (upd.TransportItem) AppendWtld(body, kTransportItemWtld, DWordToBytes(*upd.TransportItem));
  return body;
}

std::string DetailsUpdateResultText(uint16_t code) {
  return CodeText(code, {"stored", "refused: not your own account", "too many changes; wait a minute"});
}

std::string ChangeSecureResultText(uint16_t code) {
  return CodeText(code, {"changed", "refused: wrong current password, or the new value is not acceptable",
                         "too many changes; wait a minute", "the server does not allow this change"});
}

std::string ChangeSecureRequest(std::string_view account, std::string_view current_password,
                                const std::optional<std::string>& new_email,
                                const std::optional<std::string>& new_password) {
  std::string body = MakeWtld(0x0001, account);
  // The current password is always sent, even when empty. The new e-mail and new password fields
  // appear only when they are given.
  AppendWtld(body, 0x0002, current_password);
  if (new_email) AppendWtld(body, 0x0003, *new_email);
  if (new_password) AppendWtld(body, 0x0004, *new_password);
  return body;
}

// ---- Search ---------------------------------------------------------------------

std::string SearchRequest(const TSearchRequest& c) {
  std::string body;
  // These helpers drop empty texts and zero numbers, so a value of 0 can never be sent as a
  // criterion.
  auto text = [&](uint32_t type, const TWideStr& v) {
    if (!v.empty()) AppendWtld(body, type, v.ToUtf8());
  };
  auto word = [&](uint32_t type, uint16_t v) {
    if (v != 0) AppendWtld(body, type, WordToBytes(v));
  };
  auto byte = [&](uint32_t type, uint8_t v) {
    if (v != 0) AppendWtld(body, type, ByteToBytes(v));
  };
  text(0x0001, c.Account);
  text(0x0002, c.Email);
  text(0x0003, c.Nick);
  text(0x0004, c.FirstName);
  text(0x0005, c.LastName);
  word(0x0006, c.Country);
  text(0x0007, c.City);
  word(0x0008, c.Language);
  byte(0x0009, c.Gender);
  byte(0x000A, c.MinAge);
  byte(0x000B, c.MaxAge);
  byte(0x000C, c.Zodiac);
  text(0x000D, c.Interests);
  // The online-only criterion has an empty value; the field's presence alone carries it.
  if (c.OnlineOnly != 0) AppendWtld(body, 0x000E, {});
  return body;
}

std::optional<TSearchHit> ParseSearchReply(std::string_view data) {
  TWtldFields f;
  TSearchHit h;
  if (!f.Parse(data) || !f.Int(0x0001, h.result, true) || !f.Int(0x0006, h.gender) || !f.Int(0x0007, h.age) ||
      !f.Int(0x000A, h.total)) {
    return std::nullopt;
  }
  // The last flag comes from whether field 0x0009 is present, not from its value.
  h.last = f.Has(0x0009);
  if (h.result == 0 && !f.Has(0x0002)) return std::nullopt;  // a hit names its account
  h.account = f.Text(0x0002);
  h.nick = f.Text(0x0003);
  h.first_name = f.Text(0x0004);
  h.last_name = f.Text(0x0005);
  h.online = f.Has(0x0008);
  return h;
}

std::string SearchResultText(uint16_t code) {
  return CodeText(code, {"found", "nothing found",
                         "bad request (an account that is blank, an invalid e-mail, kinds mixed, or bad ages)",
                         "too many searches; wait a minute"});
}

// ---- Avatars ----------------------------------------------------------------------

std::optional<TAvatarParams> ParseAvatarParams(std::string_view data) {
  TWtldFields f;
  TAvatarParams p;
  if (!f.Parse(data) || !f.Int(0x0001, p.max_file_size, true)) return std::nullopt;
  p.own_hash = f.Bytes(0x0002);
  // An absent or empty hash means no avatar. Any other length than 16 bytes rejects the whole
  // reply.
  if (!p.own_hash.empty() && p.own_hash.size() != kAvatarHashLen) return std::nullopt;
  return p;
}

std::string AvatarRequest(std::string_view hash) { return MakeWtld(0x0001, hash); }

std::optional<TAvatarReply> ParseAvatarReply(std::string_view data) {
  TWtldFields f;
  TAvatarReply r;
  if (!f.Parse(data) || !f.Int(0x0001, r.result, true)) return std::nullopt;
  r.hash = f.Bytes(0x0002);
  r.picture = f.Bytes(0x0003);
  // Only a found result (0) requires a 16-byte hash and a picture field; the picture field may be
  // present with an empty value. Other results accept whatever the body holds.
  if (r.result == 0 && (r.hash.size() != kAvatarHashLen || !f.Has(0x0003))) return std::nullopt;
  return r;
}

std::string SetAvatarRequest(std::string_view picture) {
  // Field 0x0001 carries Md5 of the same bytes that go in field 0x0002, so the hash always matches
  // the picture sent.
  std::string body = MakeWtld(0x0001, Md5(picture));
  AppendWtld(body, 0x0002, picture);
  return body;
}

// Removal sends field 0x0001 with an empty value and no picture field.
std::string RemoveAvatarRequest() { return MakeWtld(0x0001, {}); }

std::string SetAvatarResultText(uint16_t code) {
  // The "unknown code 6" entry holds position 6 so that code 7 lines up with its PNG text. It
  // reads the same as CodeText's fallback.
  return CodeText(code, {"done", "the hash does not match the picture",
                         "the client did not announce avatar support (capability 6)",
                         "the server could not store the picture", "the picture is larger than the server allows",
                         "the picture is smaller than 64 bytes", "unknown code 6", "the picture is not a PNG file"});
}

std::optional<std::string> ParseAvatarHash(std::string_view hex) {
  std::string bytes;
  // The length is checked before decoding: exactly 32 characters for 16 bytes. HexToBytes then
  // decides whether the digits are valid.
  if (hex.size() != 2 * kAvatarHashLen || !HexToBytes(hex, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace korvel::client
