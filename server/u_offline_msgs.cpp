/*
 * Stores and reads back a user's offline messages as one blob of entries, each a big-endian u32
 * byte length followed by typed fields of u32 type, u32 length and value. AppendOfflineMessage
 * builds one entry with AppendStoredEntry and appends it to the record's wide string one byte per
 * code unit. TStoredEntryReader walks the entries of such data, and ReadStoredEntry turns one
 * entry's fields back into a message.
 */
#include "server/u_offline_msgs.h"

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// Each field starts with a u32 type and a u32 length, 8 bytes in all.
constexpr size_t kWtldHeader = 8;

void PutU32(std::string& out, uint32_t v) {
  char b[4];
  StoreU32BE(b, v);
  out.append(b, 4);
}

void PutWtld(std::string& out, uint32_t type, std::string_view value) {
  PutU32(out, type);
  PutU32(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

void PutDWordWtld(std::string& out, uint32_t type, uint32_t v) {
  char b[4];
  StoreU32BE(b, v);
  PutWtld(out, type, std::string_view(b, 4));
}

}  // namespace

void AppendStoredEntry(std::string& out, const TCommonMsg& msg, double stored_at) {
  const size_t count_at = out.size();
  out.append(4, '\0');  // the count, filled in once the fields are written
  PutWtld(out, 0x0001, msg.Sender);
  PutDWordWtld(out, 0x0002, msg.MsgId);
  PutDWordWtld(out, 0x0003, msg.MsgType);
  PutWtld(out, 0x0004, msg.Data);
  if (msg.Encrypted) PutWtld(out, 0x0006, {});
  PutWtld(out, 0x0007, {});
  char date[8];
  StoreU64BE(date, static_cast<uint64_t>(DateToWire(stored_at)));
  PutWtld(out, 0x0008, std::string_view(date, 8));
  if (msg.SystemMsg) {
    PutWtld(out, 0x0009, {});
    const char cls = static_cast<char>(msg.SystemMsgClass);
    PutWtld(out, 0x000A, std::string_view(&cls, 1));
  }
  if (msg.MultipleMsg) PutWtld(out, 0x000B, {});
  // The prefix holds the entry's byte length after itself; with an empty sender and data and no
  // flags the six fields take 8+12+12+8+8+16, so 64 is stored.
  StoreU32BE(out.data() + count_at, static_cast<uint32_t>(out.size() - count_at - 4));
}

bool AppendOfflineMessage(TTarvoOfflineMsgs& record, const TCommonMsg& msg, double stored_at) {
  // A full record refuses the message; the caller gets false and nothing changes.
  if (record.MsgCount >= kMaxOfflineMsgs) return false;
  std::string entry;
  entry.reserve(4 + 9 * kWtldHeader + msg.Sender.size() + msg.Data.size() + 16);
  AppendStoredEntry(entry, msg, stored_at);
  // Data keeps one byte per code unit: widen only the new entry and copy the
  // old units as they are.
  const uint32_t old_len = record.Data.size();
  // A buffer of the old units plus one unit per new byte; on failure the record is left untouched.
  TWideStr grown(nullptr, old_len + static_cast<uint32_t>(entry.size()));
  char16_t* p = grown.get();
  if (p == nullptr) return false;  // out of memory: the message is not stored
  if (old_len != 0) std::char_traits<char16_t>::copy(p, record.Data.c_str(), old_len);
  for (size_t i = 0; i < entry.size(); ++i) {
    // Going through unsigned char keeps bytes 0x80 to 0xFF as units 0x0080 to 0x00FF instead of
    // sign-extending them.
    p[old_len + i] = static_cast<unsigned char>(entry[i]);
  }
  record.Data = std::move(grown);
  ++record.MsgCount;
  return true;
}

void ClearOfflineMessages(TTarvoOfflineMsgs& record) {
  record.MsgCount = 0;
  record.Data.reset();
}

TStoredEntryReader::TStoredEntryReader(std::string_view data, uint32_t max_entries)
    : stream_{data, 0}, left_(max_entries) {}

bool TStoredEntryReader::Next(std::string_view& fields) {
  // Stops after max_entries entries or when no whole length prefix is left.
  if (left_ == 0 || stream_.Remaining() < 4) return false;
  const uint32_t len = StreamU32(stream_);
  if (len > stream_.Remaining()) {
    // A length past the end moves to the end, so later calls also return false.
    stream_.pos = stream_.data.size();
    return false;
  }
  fields = stream_.data.substr(stream_.pos, len);
  stream_.pos += len;
  --left_;
  return true;
}

std::optional<TStoredMessage> ReadStoredEntry(std::string_view fields) {
  TStoredMessage m;
  bool sender = false, id = false, type = false, data = false;
  TByteStream st{fields, 0};
  while (st.Remaining() > 0) {
    // A truncated field header or value rejects the whole entry, not just that field.
    if (st.Remaining() < kWtldHeader) return std::nullopt;
    const uint32_t t = StreamU32(st);
    const uint32_t len = StreamU32(st);
    if (len > st.Remaining()) return std::nullopt;
    const std::string_view v = st.data.substr(st.pos, len);
    st.pos += len;
    auto fixed = [&](size_t width) { return v.size() == width; };
    switch (t) {
      case 0x0001: m.Sender = std::string(v); sender = true; break;
      case 0x0002:
        if (!fixed(4)) return std::nullopt;
        m.MsgId = LoadU32BE(v.data());
        id = true;
        break;
      case 0x0003:
        if (!fixed(4)) return std::nullopt;
        m.MsgType = LoadU32BE(v.data());
        type = true;
        break;
      case 0x0004: m.Data = std::string(v); data = true; break;
      case 0x0006: m.Encrypted = true; break;
      case 0x0007: m.StoredMark = true; break;
      case 0x0008:
        if (!fixed(8)) return std::nullopt;
        m.StoredAt = WireToDate(static_cast<int64_t>(LoadU64BE(v.data())));
        break;
      case 0x0009: m.SystemMsg = true; break;
      case 0x000A:
        if (!fixed(1)) return std::nullopt;
        m.SystemMsgClass = static_cast<uint8_t>(v[0]);
        break;
      case 0x000B: m.MultipleMsg = true; break;
      default: break;  // kept for clients that know more
    }
  }
  // Sender, id, type and data must all be present; flags and the date are optional.
  if (!sender || !id || !type || !data) return std::nullopt;
  return m;
}

}  // namespace korvel
