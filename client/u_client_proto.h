// What a messaging client reads and writes in families 0x0001 to 0x0004 of
// the client port: request bodies to send, and the server's BEX decoded into
// plain records. Pure functions over byte strings; the connection itself is
// TTarvoClient's.
//
// Decoders are lenient about fields they do not know (a newer server may
// add some) and strict about the ones they read: a wrong width, data ending
// inside a field or a missing required field gives std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::client {

// The server's replies are read with TWtldFields (core/u_wtld_reader.h),
// integers at their exact width. A date-time field as Unix seconds (see
// WireToUnix): false when it is not 8 bytes; an absent one gives 0.
bool ReadDate(const TWtldFields& f, uint32_t type, int64_t& out);

// ---- Result texts -------------------------------------------------------------

std::string HelloErrorText(uint16_t code);
std::string LoginErrorText(uint16_t code);
std::string RegisterResultText(uint16_t code);
// Results of add (0x0008), delete (0x000A) and update (0x000C) of a list item.
std::string AddItemResultText(uint16_t code);
std::string DeleteItemResultText(uint16_t code);

// ---- Date-times ---------------------------------------------------------------

// A wire date-time as Unix seconds (0 stays 0). Both wire forms are taken:
// Unix seconds and the bits of a day count.
int64_t WireToUnix(int64_t wire);
// "yyyy-mm-dd hh:nn:ss" in local time; "" for 0.
std::string LocalDateTimeText(int64_t unix_seconds);

// ---- Contact list ---------------------------------------------------------------

struct TClProperty {
  uint16_t type = 0;
  std::string value;
};

struct TClItem {
  uint16_t type = 0;
  uint32_t id = 0;
  uint32_t parent = 0;  // 0: top level
  std::vector<TClProperty> properties;

  const std::string* Find(uint16_t prop) const;
  bool Has(uint16_t prop) const { return Find(prop) != nullptr; }
  std::string Text(uint16_t prop) const;  // "" when absent
  // Group name, contact account, transport account or note name: what the
  // item is called in a list.
  std::string Name() const;
  uint8_t Privacy() const;       // 0 when absent
  uint32_t TransportId() const;  // 0 when absent
};

// The serialized list of the list reply (u32 count, then per item u16 type,
// u32 id, u32 parent, u32 property length and the property sTLDs).
std::optional<std::vector<TClItem>> ParseContactList(std::string_view serialized);
const TClItem* FindGroup(const std::vector<TClItem>& items, std::string_view name);
// A contact of the server itself (not of a transport), by account.
const TClItem* FindContact(const std::vector<TClItem>& items, std::string_view account);

// Property sTLDs of a new group, and of a new contact (a new contact always
// carries the not-authorised flag: authorisation is the other side's to give).
std::string GroupProperties(std::string_view name);
std::string ContactProperties(std::string_view account, std::string_view shown_name, uint8_t privacy);

// Request bodies of family 0x0002.
std::string AddItemRequest(uint16_t item_type, uint32_t parent, std::string_view properties);
std::string AuthRequest(std::string_view account, std::string_view reason);  // also revoke
std::string AuthReply(std::string_view account, bool granted);

constexpr uint16_t kAuthGranted = 1;
constexpr uint16_t kAuthDenied = 2;

// Item changed by the server (S 0x0002/0x0013).
struct TItemChange {
  uint16_t operation = 0;  // 1 added, 2 deleted, 3 updated
  TClItem item;
};
std::optional<TItemChange> ParseItemChanged(std::string_view data);

// Authorisation request, reply or revocation received (S 0x000D, 0x000E,
// 0x000F), live or stored.
struct TAuthMessage {
  enum class TKind : uint8_t { kRequest, kReply, kRevoke };
  TKind kind = TKind::kRequest;
  std::string sender;
  std::string reason;       // request and revocation
  uint16_t reply_code = 0;  // reply: kAuthGranted or kAuthDenied
  bool stored = false;      // kept by the server while we were offline
  int64_t stored_at = 0;    // Unix seconds
};
std::optional<TAuthMessage> ParseAuthMessage(uint16_t subtype, std::string_view data);

// ---- Presence -------------------------------------------------------------------

// Body of set client information: capabilities (sent as big-endian words),
// client type 0 to 3, client name, 8-byte client version, detail flags.
std::string ClientInfoRequest(const std::vector<uint16_t>& capabilities, uint16_t client_type,
                              std::string_view client_name, std::string_view version8, uint32_t detail_flags);
std::string StatusRequest(uint32_t status, std::string_view status_name);

// Contact online (S 0x0003/0x0006).
struct TPresence {
  std::string account;
  uint32_t status = 0;
  std::string status_name;
  std::string client_name;
  std::string client_version;  // 8 bytes when given
  uint16_t client_type = 0;
  std::string capabilities;  // big-endian words
  int64_t online_since = 0;  // Unix seconds
  std::string avatar_hash;   // 16 bytes, or empty without an avatar
  std::string address;
  std::string client_text3;
};
std::optional<TPresence> ParseContactOnline(std::string_view data);
// Contact offline (S 0x0003/0x0007): the account.
std::optional<std::string> ParseContactOffline(std::string_view data);

// Own presence information (S 0x0003/0x0009).
struct TOwnPresence {
  std::string account;
  int64_t registered = 0;
  int64_t online_since = 0;
  int64_t previous_login = 0;
  std::string address;
  std::string previous_address;
};
std::optional<TOwnPresence> ParseOwnPresence(std::string_view data);

// ---- Messages -------------------------------------------------------------------

constexpr uint32_t kTextMessageType = 1;  // data = UTF-8 text

// Body of a message (C 0x0004/0x0006). message_id must not be 0.
std::string MessageRequest(std::string_view recipient, uint32_t message_id, uint32_t message_type,
                           std::string_view data, bool ack_requested);
// Body of an acknowledgement of a received message (C 0x0004/0x0008).
std::string AckRequest(std::string_view sender, uint32_t message_id);

// Notification type 1 is typing, as the web client uses it: value 1 while
// the sender types, 2 once it stopped. The server only routes it, to
// recipients that announced capability 5.
constexpr uint32_t kTypingNotification = 1;
constexpr uint32_t kTypingStarted = 1;
constexpr uint32_t kTypingStopped = 2;
// Body of a notification (C 0x0004/0x0009); type and value must not be 0.
std::string NotificationRequest(std::string_view recipient, uint32_t type, uint32_t value);

// Message delivered or stored (S 0x0004/0x0007).
struct TMessage {
  std::string sender;  // "#" for a system message
  uint32_t id = 0;
  uint32_t type = 0;
  std::string data;
  bool ack_requested = false;
  bool encrypted = false;
  uint32_t encryption_type = 0;  // 0 when not given (stored messages omit it)
  bool stored = false;
  int64_t stored_at = 0;  // Unix seconds
  bool system = false;
  uint8_t system_class = 0;
  bool multiple = false;  // a copy of one text sent to several accounts
};
std::optional<TMessage> ParseMessage(std::string_view data);

// Acknowledgement (S 0x0004/0x0008): who acknowledged which message.
struct TAck {
  std::string account;
  uint32_t id = 0;
};
std::optional<TAck> ParseAck(std::string_view data);

// Notification (S 0x0004/0x0009).
struct TNotification {
  std::string sender;
  uint32_t type = 0;
  uint32_t value = 0;
};
std::optional<TNotification> ParseNotification(std::string_view data);

// The sender of a key request or key reply (S 0x0004/0x000A, 0x000B).
std::optional<std::string> ParseKeySender(std::string_view data);

// The reason of a BYE (S 0x0001/0x0005).
std::optional<uint16_t> ParseByeReason(std::string_view data);

}  // namespace korvel::client
