/*
 * Builds the request bodies of the client protocol as WTLD fields and decodes the server's replies
 * into plain records. Encoders start a body with MakeWtld and add fields with AppendWtld, so
 * fields appear in the order of the calls. Decoders parse the whole body with TWtldFields, check
 * the fields they need with Has or Int, and return std::nullopt on the first failure before
 * copying the rest. Contact-list items carry their properties as sTLDs read by ParseProperties,
 * and date-time fields pass through ReadDate and WireToUnix into Unix seconds. No state is kept
 * between calls.
 */
#include "client/u_client_proto.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::client {

namespace {

// Byte strings of a 16-bit and a 32-bit value, the widths the numeric fields below are sent at.
std::string Word(uint16_t v) { return WordToBytes(v); }
std::string DWord(uint32_t v) { return DWordToBytes(v); }

// Appends one property for each sTLD item, copying its value. Properties read before a failure
// stay in out; every caller drops the whole item when this returns false.
bool ParseProperties(std::string_view data, std::vector<TClProperty>& out) {
  TStldCursor cursor(data);
  TStldItem item;
  while (cursor.Next(item)) out.push_back({item.type, std::string(item.value)});
  return cursor.Done();
}

// Indexes the list by code minus first. For example, LoginErrorText(4) gives i = 3, "wrong
// password". Code 0 there gives i = -1 and code 5 gives i = 4, past the four texts, so both give
// "unknown code N".
std::string CodeText(uint16_t code, std::initializer_list<const char*> texts, int first) {
  const int i = static_cast<int>(code) - first;
  if (i >= 0 && i < static_cast<int>(texts.size())) return *(texts.begin() + i);
  return "unknown code " + std::to_string(code);
}

}  // namespace

// ---- Reading fields -------------------------------------------------------------

bool ReadDate(const TWtldFields& f, uint32_t type, int64_t& out) {
  // A false from Int makes the calling decoder fail as a whole; a value that was read is converted
  // by WireToUnix.
  int64_t wire = 0;
  if (!f.Int(type, wire)) return false;
  out = WireToUnix(wire);
  return true;
}

// ---- Result texts -------------------------------------------------------------

std::string HelloErrorText(uint16_t code) {
  // Codes start at 1, so code 1 is "account not found" and code 5 is "too many clients logged in".
  return CodeText(code,
                  {"account not found", "service temporarily unavailable", "account banned", "wrong cookie",
                   "too many clients logged in"},
                  1);
}

std::string LoginErrorText(uint16_t code) {
  return CodeText(code, {"account not found or invalid", "service unavailable", "account banned", "wrong password"}, 1);
}

// Code 0 is success here, unlike the hello and login lists, which start at 1.
std::string RegisterResultText(uint16_t code) {
  return CodeText(
      code,
      {"account created", "registration is disabled on this server", "account already exists: the name is taken",
       "account name not acceptable", "bad request (a field is missing, empty or too long, or the e-mail is invalid)",
       "wrong admin key",
       // The address limit is checked before the name: an existing name
       // gets this too once the address has had its two.
       "too many registrations from this address: each address may register two accounts an hour (the name "
       "was not looked at); try again later or ask the administrator to add it (korvel-admin user add). "
       "Rarely: the server cannot store accounts right now",
       "a valid secure e-mail is required (--email)"},
      0);
}

// Code 0 is "added" and code 9 is "refused by the transport"; 10 and above are unknown.
std::string AddItemResultText(uint16_t code) {
  return CodeText(
      code,
      {"added", "invalid item type", "parent is not a group", "a text is too long", "a required text is blank",
       "a like item already exists", "the list already holds the maximum number of such items",
       "a required property is missing", "a property is malformed", "refused by the transport"},
      0);
}

// Code 3, "the group is not empty", is the last known one.
std::string DeleteItemResultText(uint16_t code) {
  return CodeText(code, {"deleted", "no such item", "the item may not be deleted", "the group is not empty"}, 0);
}

// ---- Date-times ---------------------------------------------------------------

int64_t WireToUnix(int64_t wire) {
  // Values within plus or minus 0xFFFFFFFF are taken as Unix seconds as they are; anything larger
  // is the bit pattern of a day count, decoded by WireToDate.
  constexpr int64_t kUnixRange = 0xFFFFFFFFll;
  if (wire >= -kUnixRange && wire <= kUnixRange) return wire;
  const double days = WireToDate(wire);
  // A day count of zero or one that is not finite gives 0, the "no date" value.
  if (days == 0.0 || !std::isfinite(days)) return 0;
  // Shifts the day count to the Unix epoch and scales to seconds: days = kUnixEpochDays + 1.5
  // gives 129600.
  const double seconds = (days - kUnixEpochDays) * 86400.0;
  // Far outside what a calendar prints; clamp rather than overflow.
  if (seconds > 1e15 || seconds < -1e15) return 0;
  // trunc rounds toward zero, so -1.5 seconds becomes -1.
  return static_cast<int64_t>(std::trunc(seconds));
}

std::string LocalDateTimeText(int64_t unix_seconds) {
  // 0 means no date, so it prints as empty rather than as the epoch.
  if (unix_seconds == 0) return "";
  return LocalDateText(unix_seconds) + " " + LocalTimeText(unix_seconds);
}

// ---- Contact list ---------------------------------------------------------------

const std::string* TClItem::Find(uint16_t prop) const {
  // Linear search that returns the first property of that type. The pointer points into properties
  // and holds only while that vector is unchanged.
  for (const TClProperty& p : properties) {
    if (p.type == prop) return &p.value;
  }
  return nullptr;
}

std::string TClItem::Text(uint16_t prop) const {
  const std::string* v = Find(prop);
  // An absent property and an empty one both give "".
  return v == nullptr ? std::string() : SanitizeUtf8(*v);
}

std::string TClItem::Name() const {
  // The property that names an item depends on its type; any other item type has no name and gives
  // "".
  switch (type) {
    case kItemGroup:
      return Text(kPropGroupName);
    case kItemContact:
      return Text(kPropAccount);
    case kItemTransport:
      return Text(kPropTransportAccount);
    case kItemNote:
      return Text(kPropNoteName);
    default:
      return "";
  }
}

uint8_t TClItem::Privacy() const {
  const std::string* v = Find(kPropPrivacy);
  // Only a value of exactly one byte counts; any other length gives 0, the same as absence.
  return v != nullptr && v->size() == 1 ? static_cast<uint8_t>((*v)[0]) : 0;
}

uint32_t TClItem::TransportId() const {
  const std::string* v = Find(kPropTransportId);
  // Only a value of exactly four bytes is read. Any other length gives 0, so such a contact also
  // passes the TransportId() == 0 test in FindContact.
  return v != nullptr && v->size() == 4 ? LoadU32BE(v->data()) : 0;
}

// No bytes at all give an empty list, but one to three bytes cannot hold the count and give
// std::nullopt.
std::optional<std::vector<TClItem>> ParseContactList(std::string_view s) {
  std::vector<TClItem> items;
  if (s.empty()) return items;  // an empty list may come as no bytes at all
  if (s.size() < 4) return std::nullopt;
  const uint32_t count = LoadU32BE(s.data());
  s.remove_prefix(4);
  // 2 bytes of type, then 4 each of id, parent and property length.
  constexpr size_t kItemHeader = 14;
  // The count is the server's word; the bytes bound what is reserved.
  items.reserve(std::min<size_t>(count, s.size() / kItemHeader));
  for (uint32_t i = 0; i < count; ++i) {
    if (s.size() < kItemHeader) return std::nullopt;
    TClItem item;
    item.type = LoadU16BE(s.data());
    item.id = LoadU32BE(s.data() + 2);
    item.parent = LoadU32BE(s.data() + 6);
    // Fields sit at offsets 0, 2, 6 and 10 of the header.
    const uint32_t len = LoadU32BE(s.data() + 10);
    s.remove_prefix(kItemHeader);
    if (s.size() < len) return std::nullopt;
    if (item.parent == item.id) item.parent = 0;  // a self-parent means top level
    // The properties are limited to this item's len bytes, so a malformed property cannot read
    // into the next item.
    if (!ParseProperties(s.substr(0, len), item.properties)) return std::nullopt;
    s.remove_prefix(len);
    items.push_back(std::move(item));
  }
  // Bytes left after count items make the whole list invalid.
  if (!s.empty()) return std::nullopt;
  return items;
}

// Returns the first group whose name matches case-insensitively. The name is compared after Text
// sanitizes it.
const TClItem* FindGroup(const std::vector<TClItem>& items, std::string_view name) {
  for (const TClItem& item : items) {
    if (item.type == kItemGroup && SameTextNoCase(item.Text(kPropGroupName), name)) return &item;
  }
  return nullptr;
}

const TClItem* FindContact(const std::vector<TClItem>& items, std::string_view account) {
  for (const TClItem& item : items) {
    // A contact counts as the server's own only when TransportId gives 0.
    if (item.type == kItemContact && item.TransportId() == 0 && SameTextNoCase(item.Text(kPropAccount), account)) {
      return &item;
    }
  }
  return nullptr;
}

// One sTLD holding the group name.
std::string GroupProperties(std::string_view name) { return MakeStld(kPropGroupName, name); }

// Account, shown name, a one-byte privacy value and an empty not-authorised property. That flag is
// marked by the property's presence alone.
std::string ContactProperties(std::string_view account, std::string_view shown_name, uint8_t privacy) {
  std::string props = MakeStld(kPropAccount, account);
  AppendStld(props, kPropContactName, shown_name);
  AppendStld(props, kPropPrivacy, ByteToBytes(privacy));
  AppendStld(props, kPropNotAuthorised, {});
  return props;
}

std::string AddItemRequest(uint16_t item_type, uint32_t parent, std::string_view properties) {
  // Field 1 is the item type as a word, field 2 the parent id, and field 3 the raw property sTLDs,
  // such as the output of GroupProperties.
  std::string data = MakeWtld(0x0001, Word(item_type));
  AppendWtld(data, 0x0002, DWord(parent));
  AppendWtld(data, 0x0003, properties);
  return data;
}

std::string AuthRequest(std::string_view account, std::string_view reason) {
  std::string data = MakeWtld(0x0001, account);
  AppendWtld(data, 0x0002, reason);
  return data;
}

std::string AuthReply(std::string_view account, bool granted) {
  std::string data = MakeWtld(0x0001, account);
  // granted is sent as kAuthGranted (1), otherwise kAuthDenied (2).
  AppendWtld(data, 0x0002, Word(granted ? kAuthGranted : kAuthDenied));
  return data;
}

std::optional<TItemChange> ParseItemChanged(std::string_view data) {
  TWtldFields f;
  TItemChange c;
  // Operation, type, id and parent must all read; the properties in field 5 may be absent.
  if (!f.Parse(data) || !f.Int(0x0001, c.operation, true) || !f.Int(0x0002, c.item.type, true) ||
      !f.Int(0x0003, c.item.id, true) || !f.Int(0x0004, c.item.parent)) {
    return std::nullopt;
  }
  // When present, properties must parse, or the whole change is rejected; when absent, the item
  // has no properties.
  if (const std::string_view* props = f.Get(0x0005)) {
    if (!ParseProperties(*props, c.item.properties)) return std::nullopt;
  }
  return c;
}

std::optional<TAuthMessage> ParseAuthMessage(uint16_t subtype, std::string_view data) {
  TWtldFields f;
  // The body is checked before the subtype, so a bad body with a known subtype also gives
  // std::nullopt.
  if (!f.Parse(data) || !f.Has(0x0001)) return std::nullopt;
  TAuthMessage m;
  switch (subtype) {
    case 0x000D:
      m.kind = TAuthMessage::TKind::kRequest;
      break;
    case 0x000E:
      m.kind = TAuthMessage::TKind::kReply;
      break;
    case 0x000F:
      m.kind = TAuthMessage::TKind::kRevoke;
      break;
    default:
      return std::nullopt;
  }
  m.sender = f.Text(0x0001);
  // A reply carries its code as an integer in field 2; a request or revocation carries text there.
  if (m.kind == TAuthMessage::TKind::kReply) {
    if (!f.Int(0x0002, m.reply_code, true)) return std::nullopt;
  } else {
    m.reason = f.Text(0x0002);
  }
  // Field 3 marks a stored message by its presence; its stored time is in field 4.
  m.stored = f.Has(0x0003);
  if (!ReadDate(f, 0x0004, m.stored_at)) return std::nullopt;
  return m;
}

// ---- Presence -------------------------------------------------------------------

std::string ClientInfoRequest(const std::vector<uint16_t>& capabilities, uint16_t client_type,
                              std::string_view client_name, std::string_view version8, uint32_t detail_flags) {
  std::string caps;
  // All capabilities go into the single field 1, one word each: {5, 7} becomes 4 bytes.
  for (uint16_t c : capabilities) caps += Word(c);
  std::string data = MakeWtld(0x0001, caps);
  AppendWtld(data, 0x0002, Word(client_type));
  AppendWtld(data, 0x0003, client_name);
  AppendWtld(data, 0x0004, version8);
  AppendWtld(data, 0x0008, DWord(detail_flags));
  return data;
}

std::string StatusRequest(uint32_t status, std::string_view status_name) {
  std::string data = MakeWtld(0x0001, DWord(status));
  // An empty name leaves field 2 out of the body entirely.
  if (!status_name.empty()) AppendWtld(data, 0x0002, status_name);
  return data;
}

std::optional<TPresence> ParseContactOnline(std::string_view data) {
  TWtldFields f;
  TPresence p;
  // Account, status, client type and online date must read; the other fields are copied after this
  // check.
  if (!f.Parse(data) || !f.Has(0x0001) || !f.Int(0x0002, p.status, true) || !f.Int(0x0007, p.client_type) ||
      !ReadDate(f, 0x000A, p.online_since)) {
    return std::nullopt;
  }
  p.account = f.Text(0x0001);
  p.status_name = f.Text(0x0003);
  p.capabilities = f.Bytes(0x0006);
  p.client_name = f.Text(0x0008);
  p.client_version = f.Bytes(0x0009);
  p.avatar_hash = f.Bytes(0x000C);
  p.address = f.Text(0x000D);
  p.client_text3 = f.Text(0x0013);
  return p;
}

std::optional<std::string> ParseContactOffline(std::string_view data) {
  TWtldFields f;
  // Only the account in field 1 is read.
  if (!f.Parse(data) || !f.Has(0x0001)) return std::nullopt;
  return f.Text(0x0001);
}

std::optional<TOwnPresence> ParseOwnPresence(std::string_view data) {
  TWtldFields f;
  TOwnPresence p;
  // All three dates must read, or the whole record is rejected.
  if (!f.Parse(data) || !f.Has(0x0001) || !ReadDate(f, 0x0002, p.registered) || !ReadDate(f, 0x0003, p.online_since) ||
      !ReadDate(f, 0x0004, p.previous_login)) {
    return std::nullopt;
  }
  p.account = f.Text(0x0001);
  p.address = f.Text(0x0005);
  p.previous_address = f.Text(0x0006);
  return p;
}

// ---- Messages -------------------------------------------------------------------

std::string MessageRequest(std::string_view recipient, uint32_t message_id, uint32_t message_type,
                           std::string_view data, bool ack_requested) {
  std::string body = MakeWtld(0x0001, recipient);
  AppendWtld(body, 0x0002, DWord(message_id));
  AppendWtld(body, 0x0003, DWord(message_type));
  AppendWtld(body, 0x0004, data);
  // An empty field 5 asks for an acknowledgement; its presence is the request.
  if (ack_requested) AppendWtld(body, 0x0005, {});
  return body;
}

std::string AckRequest(std::string_view sender, uint32_t message_id) {
  std::string body = MakeWtld(0x0001, sender);
  AppendWtld(body, 0x0002, DWord(message_id));
  return body;
}

std::string NotificationRequest(std::string_view recipient, uint32_t type, uint32_t value) {
  std::string body = MakeWtld(0x0001, recipient);
  AppendWtld(body, 0x0002, DWord(type));
  AppendWtld(body, 0x0003, DWord(value));
  return body;
}

std::optional<TMessage> ParseMessage(std::string_view data) {
  TWtldFields f;
  TMessage m;
  // Sender, id, type and data are needed; the stored date and system class must read.
  if (!f.Parse(data) || !f.Has(0x0001) || !f.Int(0x0002, m.id, true) || !f.Int(0x0003, m.type, true) ||
      !f.Has(0x0004) || !ReadDate(f, 0x0008, m.stored_at) || !f.Int(0x000A, m.system_class)) {
    return std::nullopt;
  }
  m.sender = f.Text(0x0001);
  m.data = f.Bytes(0x0004);
  m.ack_requested = f.Has(0x0005);
  // Live messages carry the encryption type; stored ones only the mark.
  if (const std::string_view* enc = f.Get(0x0006)) {
    m.encrypted = true;
    // The encryption type is read only when it is exactly four bytes; otherwise it stays 0 while
    // encrypted is still set.
    if (enc->size() == 4) m.encryption_type = LoadU32BE(enc->data());
  }
  // Stored, system and multiple are presence flags, whatever their value.
  m.stored = f.Has(0x0007);
  m.system = f.Has(0x0009);
  m.multiple = f.Has(0x000B);
  return m;
}

std::optional<TAck> ParseAck(std::string_view data) {
  TWtldFields f;
  TAck a;
  // Both the account and the message id are needed.
  if (!f.Parse(data) || !f.Has(0x0001) || !f.Int(0x0002, a.id, true)) return std::nullopt;
  a.account = f.Text(0x0001);
  return a;
}

std::optional<TNotification> ParseNotification(std::string_view data) {
  TWtldFields f;
  TNotification n;
  // Sender, type and value are all needed.
  if (!f.Parse(data) || !f.Has(0x0001) || !f.Int(0x0002, n.type, true) || !f.Int(0x0003, n.value, true)) {
    return std::nullopt;
  }
  n.sender = f.Text(0x0001);
  return n;
}

std::optional<std::string> ParseKeySender(std::string_view data) {
  TWtldFields f;
  // Only the sender in field 1 is read, for a key request and a key reply alike.
  if (!f.Parse(data) || !f.Has(0x0001)) return std::nullopt;
  return f.Text(0x0001);
}

std::optional<uint16_t> ParseByeReason(std::string_view data) {
  TWtldFields f;
  uint16_t reason = 0;
  // The reason in field 1 must read, or the BYE gives std::nullopt.
  if (!f.Parse(data) || !f.Int(0x0001, reason, true)) return std::nullopt;
  return reason;
}

}  // namespace korvel::client
