// One archived instant message, as the plugin saw it pass through the
// server, and the filters a reader may ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::archive {

struct TArchiveRecord {
  int64_t id = 0;    // assigned by the database; 0 before it is written
  int64_t time = 0;  // Unix seconds when the plugin received the copy
  std::string sender;
  std::string recipient;
  uint32_t msg_type = 0;
  std::string text;  // UTF-8; Base64 of the data for an encrypted message
  bool offline = false;
  bool encrypted = false;
  bool system = false;
  uint8_t system_class = 0;
  bool multiple_copy = false;
  bool ack_requested = false;
  // Set only for messages exchanged with a transport contact.
  std::optional<std::string> transport_owner;
  std::optional<std::string> transport_uuid;  // 32 upper-case hex digits

  bool operator==(const TArchiveRecord&) const = default;
};

// Every filter that is set must hold. Account names are compared as stored
// (the server stores them lower-case).
struct TArchiveQuery {
  std::optional<std::string> account;  // as sender or as recipient
  std::optional<std::pair<std::string, std::string>> pair;  // between the two, either direction
  std::optional<int64_t> since;  // time >= since
  std::optional<int64_t> until;  // time <= until
  std::optional<std::string> search;  // words that must all occur in the text
  uint32_t limit = 100;  // the newest this many matches; 0 = no limit
};

}  // namespace korvel::archive
