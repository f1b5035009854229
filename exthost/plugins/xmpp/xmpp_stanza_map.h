// Translation between XMPP stanzas and the transport's records, kept apart
// from the connection so that it can be checked without a network. The
// stanza side is libstrophe's tree; the record side is plain UTF-8 fields
// shaped like the SDK records (xmpp_records.h turns them into those).
#pragma once

#include <strophe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvxmpp {

inline constexpr uint32_t kStatusOnline = 0;
inline constexpr uint32_t kStatusOffline = 0xFFFF;
inline constexpr uint16_t kAuthGranted = 1;
inline constexpr uint16_t kAuthDenied = 2;

std::string BareJid(std::string_view jid);
std::string ResourceOf(std::string_view jid);

// ---- Roster (jabber:iq:roster) ------------------------------------------

struct TRosterEntry {
  std::string jid;
  std::string name;
  std::string group;  // the first group only: a contact sits in one group here
  std::string subscription;
  std::string ask;
};

// TTranspContact in UTF-8.
struct TContactFields {
  std::string account;
  std::string nick;
  std::string group;
  uint8_t privacy = 0;
  uint8_t auth_flag = 0;  // set while we may not see the contact's presence

  bool operator==(const TContactFields&) const = default;
};

TContactFields ContactFromRoster(const TRosterEntry& entry);
bool RosterRemoves(const TRosterEntry& entry);
// The items of the roster query inside an iq (result or push); empty when none.
std::vector<TRosterEntry> ParseRoster(xmpp_stanza_t* iq);
xmpp_stanza_t* BuildRosterGet(xmpp_ctx_t* ctx, const char* id);
// Adds or changes an item (remove: deletes it from the roster).
xmpp_stanza_t* BuildRosterSet(xmpp_ctx_t* ctx, const char* id, const TContactFields& contact, bool remove);

// ---- Presence ---------------------------------------------------------------

enum class TPresenceKind { kAvailable, kUnavailable, kSubscribe, kSubscribed, kUnsubscribe, kUnsubscribed, kOther };

struct TPresenceFields {
  std::string from;
  TPresenceKind kind = TPresenceKind::kAvailable;
  std::string show;
  std::string status;  // the free text; the reason of a subscription request
};

TPresenceFields ParsePresence(xmpp_stanza_t* presence);
// The status value of an available presence by its <show>.
uint32_t StatusFromShow(std::string_view show);
// The <show> for a status value; "" for plain online. Invisible has no
// counterpart in plain presence and is sent as online.
std::string ShowFromStatus(uint32_t status);
// Own presence: available with show and status text.
xmpp_stanza_t* BuildStatusPresence(xmpp_ctx_t* ctx, uint32_t status, std::string_view text);
// Directed presence of a kind other than available (subscribe, subscribed, ...).
xmpp_stanza_t* BuildPresenceTo(xmpp_ctx_t* ctx, TPresenceKind kind, std::string_view to, std::string_view text);

// ---- Messages -------------------------------------------------------------

struct TMessageFields {
  std::string from;
  std::string type;
  std::string body;
};

TMessageFields ParseMessage(xmpp_stanza_t* message);
// A message a person wrote: a body, and not an error or a group chat line.
bool IsPersonalText(const TMessageFields& message);
xmpp_stanza_t* BuildChat(xmpp_ctx_t* ctx, std::string_view to, std::string_view body, const char* id);

}  // namespace krvxmpp
