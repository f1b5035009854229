#include "server/contacts/u_offline_msgs.h"

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/contacts/u_tarvo_cl_rules.h"

namespace korvel {

namespace {

constexpr size_t kWtldHeader = 8;
// u16 type, u32 id, u32 parent, u32 length of the properties.
constexpr size_t kListItemHeader = 14;

// The fold of a stored account name equals key. Names are stored folded
// already, so the full fold runs only for one that may differ from its
// folded form (upper-case or non-ASCII letters, blanks at either end).
bool FoldsTo(std::string_view stored, std::string_view key) {
  bool plain = !stored.empty() && static_cast<unsigned char>(stored.front()) > 0x20 &&
               static_cast<unsigned char>(stored.back()) > 0x20;
  for (size_t i = 0; plain && i < stored.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(stored[i]);
    plain = ch < 0x7F && !(ch >= 'A' && ch <= 'Z');
  }
  return plain ? stored == key : ClKey(stored) == key;
}

// An item of a valid type before the one at `at` already holds id: the one
// at `at` is then dropped when the list is read.
bool IdTakenBefore(std::string_view list, size_t at, uint32_t id) {
  for (size_t pos = 4; pos < at;) {
    const char* h = list.data() + pos;
    if (IsItemType(LoadU16BE(h)) && LoadU32BE(h + 2) == id) return true;
    pos += kListItemHeader + LoadU32BE(h + 10);
  }
  return false;
}

}  // namespace

void AppendStoredEntry(std::string& out, const TCommonMsg& msg, double stored_at) {
  const size_t count_at = out.size();
  out.append(4, '\0');  // the count, filled in once the fields are written
  AppendWtld(out, 0x0001, msg.Sender);
  AppendDWordWtld(out, 0x0002, msg.MsgId);
  AppendDWordWtld(out, 0x0003, msg.MsgType);
  AppendWtld(out, 0x0004, msg.Data);
  if (msg.Encrypted) AppendWtld(out, 0x0006, {});
  AppendWtld(out, 0x0007, {});
  char date[8];
  StoreU64BE(date, static_cast<uint64_t>(DateToWire(stored_at)));
  AppendWtld(out, 0x0008, std::string_view(date, 8));
  if (msg.SystemMsg) {
    AppendWtld(out, 0x0009, {});
    const char cls = static_cast<char>(msg.SystemMsgClass);
    AppendWtld(out, 0x000A, std::string_view(&cls, 1));
  }
  if (msg.MultipleMsg) AppendWtld(out, 0x000B, {});
  StoreU32BE(out.data() + count_at, static_cast<uint32_t>(out.size() - count_at - 4));
}

bool AppendOfflineMessage(TTarvoOfflineMsgs& record, const TCommonMsg& msg, double stored_at) {
  if (record.MsgCount >= kMaxOfflineMsgs) return false;
  std::string entry;
  entry.reserve(4 + 9 * kWtldHeader + msg.Sender.size() + msg.Data.size() + 16);
  AppendStoredEntry(entry, msg, stored_at);
  // Data keeps one byte per code unit: widen only the new entry and copy the
  // old units as they are.
  const uint32_t old_len = record.Data.size();
  TWideStr grown(nullptr, old_len + static_cast<uint32_t>(entry.size()));
  char16_t* p = grown.get();
  if (p == nullptr) return false;  // out of memory: the message is not stored
  if (old_len != 0) std::char_traits<char16_t>::copy(p, record.Data.c_str(), old_len);
  for (size_t i = 0; i < entry.size(); ++i) {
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
  if (left_ == 0 || stream_.Remaining() < 4) return false;
  const uint32_t len = StreamU32(stream_);
  if (len > stream_.Remaining()) {
    stream_.pos = stream_.data.size();
    return false;
  }
  fields = stream_.data.substr(stream_.pos, len);
  stream_.pos += len;
  --left_;
  return true;
}

bool NextStoredEntry(std::u16string_view data, size_t& pos, std::string& fields) {
  if (pos > data.size() || data.size() - pos < 4) return false;
  uint32_t len = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char16_t u = data[pos + i];
    len = (len << 8) | (u <= 0xFF ? u : '?');  // as the bytes of the whole data would read
  }
  if (len > data.size() - pos - 4) {
    pos = data.size();
    return false;
  }
  const std::u16string_view units = data.substr(pos + 4, len);
  fields.resize(units.size());
  for (size_t i = 0; i < units.size(); ++i) fields[i] = units[i] <= 0xFF ? static_cast<char>(units[i]) : '?';
  pos += 4 + static_cast<size_t>(len);
  return true;
}

bool StoredListBlocks(std::string_view list, std::string_view key) {
  if (list.size() < 4) return false;
  const uint32_t count = LoadU32BE(list.data());
  size_t pos = 4;
  bool found = false;
  bool blocks = false;
  TItemData d;
  for (uint32_t i = 0; i < count; ++i) {
    // Read to the end even after the answer: a list cut short is empty.
    if (list.size() - pos < kListItemHeader) return false;
    const size_t at = pos;
    const char* h = list.data() + pos;
    const uint16_t type = LoadU16BE(h);
    const uint32_t id = LoadU32BE(h + 2);
    const uint32_t len = LoadU32BE(h + 10);
    pos += kListItemHeader;
    if (len > list.size() - pos) return false;
    const std::string_view props = list.substr(pos, len);
    pos += len;
    if (found || type != kItemContact || id == 0) continue;
    d = TItemData{};
    ReadItemData(props, d);
    if (d.Has(kSlotTransportId) && LoadU32BE(d.value[kSlotTransportId].data()) != 0) continue;
    if (!FoldsTo(d.value[kSlotAccount], key) || IdTakenBefore(list, at, id)) continue;
    found = true;
    const uint8_t privacy = d.Has(kSlotPrivacy) ? static_cast<uint8_t>(d.value[kSlotPrivacy][0]) : kPrivacyNone;
    blocks = privacy == kPrivacyIgnore || privacy == kPrivacyIgnoreOutside;
  }
  return blocks;
}

std::optional<TStoredMessage> ReadStoredEntry(std::string_view fields) {
  TStoredMessage m;
  bool sender = false, id = false, type = false, data = false;
  TByteStream st{fields, 0};
  while (st.Remaining() > 0) {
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
  if (!sender || !id || !type || !data) return std::nullopt;
  return m;
}

}  // namespace korvel
