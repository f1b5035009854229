// Stored offline messages: the entry format of an account's offline message
// record (TTarvoOfflineMsgs) and the queue of at most 50 entries kept in it.
//
// One entry is a counted block: a 32-bit big-endian byte count, then wTLD
// fields in this order:
//   0x0001 sender (text)          0x0002 message id (dword)
//   0x0003 message type (dword)   0x0004 message data (bytes)
//   0x0006 empty, when the message was encrypted (the type is not kept)
//   0x0007 empty: marks a stored message
//   0x0008 the moment of storing (date-time, UTC)
//   0x0009 empty and 0x000A class byte, for a system message
//   0x000B empty, for a copy of a multiple message
// Entries follow one another in Data in arrival order; MsgCount counts them.
// The fields of an entry (the block without its count) are exactly what a
// client is sent as S 0x0004/0x0007 when it fetches its stored messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/u_base_types.h"
#include "core/u_tarvo_srv_types.h"

namespace korvel {

// Appends the counted block of msg, stored at stored_at (a UTC day count).
void AppendStoredEntry(std::string& out, const TCommonMsg& msg, double stored_at);

// Appends msg to the record unless it already holds kMaxOfflineMsgs
// entries; false (record unchanged) when it is full. Only the new bytes
// are converted: the record's Data is reallocated once, not rebuilt.
bool AppendOfflineMessage(TTarvoOfflineMsgs& record, const TCommonMsg& msg, double stored_at);

// Empties the record (count 0, no data); the name stays so that storing it
// replaces the stored entry.
void ClearOfflineMessages(TTarvoOfflineMsgs& record);

// Walks the entries of a record's data (one byte per code unit), giving
// each entry's fields without the count. Reading is bounded by the data: a
// count that runs past the end ends the walk (a damaged tail is dropped,
// never read beyond), as does reaching max_entries.
class TStoredEntryReader {
 public:
  TStoredEntryReader(std::string_view data, uint32_t max_entries);
  // False at the end.
  bool Next(std::string_view& fields);

 private:
  TByteStream stream_;
  uint32_t left_;
};

// The entry at unit pos of a record's data (one byte per code unit, as the
// record holds it): its fields into `fields` and pos moved past it. False at
// the end, or when the count runs past the data (as TStoredEntryReader).
// Lets a long fetch go out entry by entry without a copy of the whole data.
bool NextStoredEntry(std::u16string_view data, size_t& pos, std::string& fields);

// Calls f(std::string_view fields) for every readable entry of the record;
// returns how many there were.
template <typename F>
size_t ForEachStoredEntry(std::string_view data, uint32_t count, F&& f) {
  TStoredEntryReader reader(data, count);
  std::string_view fields;
  size_t n = 0;
  while (reader.Next(fields)) {
    f(fields);
    ++n;
  }
  return n;
}

// Whether a stored contact list (its serialized form) blocks the account of
// key (lower-cased): its first contact of that account on this server has
// privacy type 3 or 4. Storing asks this of the recipient's stored list for
// every message, so the list is walked in place, by the same reading rules
// as a loaded list (items without a valid type or with a zero or repeated
// id do not count; a list that ends inside an item counts as empty),
// instead of being built: for a list of hundreds of contacts building costs
// a hundred times more than storing the message.
bool StoredListBlocks(std::string_view serialized, std::string_view key);

// One stored entry, decoded (the fetch path sends the fields as they are;
// this serves checks and tools).
struct TStoredMessage {
  std::string Sender;
  uint32_t MsgId = 0;
  uint32_t MsgType = 0;
  std::string Data;
  bool Encrypted = false;
  bool StoredMark = false;
  double StoredAt = 0;
  bool SystemMsg = false;
  uint8_t SystemMsgClass = 0;
  bool MultipleMsg = false;
};

// Decodes the fields of one entry; nullopt when a field is cut short, has
// the wrong width, or the sender, id, type or data is missing.
std::optional<TStoredMessage> ReadStoredEntry(std::string_view fields);

}  // namespace korvel
