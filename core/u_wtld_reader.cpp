/*
 * Reads records of a 4-byte type and a 4-byte big-endian length followed by the value, and shorter
 * ones with 2-byte type and length. ReadWtlds checks a whole buffer against a field spec in one
 * pass and fills the values slot that matches each field. TWtldCursor yields one record at a time
 * and keeps the first fault. TWtldFields stores a parse for lookup by type, and TStldCursor walks
 * the short form. Every value is a view into the caller's buffer, so that buffer must outlive the
 * results.
 */
#include "core/u_wtld_reader.h"

#include <algorithm>
#include <cassert>

namespace korvel {

namespace {

constexpr size_t kWtldHeaderSize = 8;
constexpr size_t kStldHeaderSize = 4;

// A record cut short closes with kIncorrectWtldReason, while an oversized length closes with value
// 0; the two are told apart by that value.
constexpr TWtldResult Broken() { return TWtldResult::Close(kIncorrectWtldReason); }
constexpr TWtldResult Oversized() { return TWtldResult::Close(0); }

// The field is the index of the spec field at fault, or -1 for an unknown type.
TWtldResult FromReaction(const TWtldReaction& r, int field) {
  const auto kind = r.kind == TWtldReaction::TKind::kAnswer ? TWtldResult::TKind::kAnswer
                                                             : TWtldResult::TKind::kClose;
  return {kind, r.value, field};
}

// Width of an integer kind; 0 for the others.
constexpr size_t IntegerWidth(TWtldKind kind) {
  switch (kind) {
    case TWtldKind::kByte: return 1;
    case TWtldKind::kWord: return 2;
    case TWtldKind::kDWord: return 4;
    case TWtldKind::kQWord: return 8;
    default: return 0;
  }
}

// With long_integers an integer field may carry more bytes than its width, and only the leading
// width bytes are read.
bool LengthFits(const TWtldField& f, size_t len, bool long_integers) {
  switch (f.kind) {
    case TWtldKind::kFlag: return len == 0;
    case TWtldKind::kBytes:
    case TWtldKind::kText: return len >= f.min_len && len <= f.max_len;
    default: {
      const size_t width = IntegerWidth(f.kind);
      return long_integers ? len >= width : len == width;
    }
  }
}

uint64_t ReadInteger(const char* p, size_t width) {
  switch (width) {
    case 1: return static_cast<uint8_t>(p[0]);
    case 2: return LoadU16BE(p);
    case 4: return LoadU32BE(p);
    case 8: return LoadU64BE(p);
    default: return 0;
  }
}

}  // namespace

TWtldResult ReadWtlds(std::string_view data, const TWtldSpec& spec, std::span<TWtldValue> values) {
  assert(values.size() >= spec.fields.size());
  const size_t count = std::min(spec.fields.size(), values.size());
  // Slots are reset first, so a field absent from the data reads as not present.
  for (size_t i = 0; i < count; ++i) values[i] = TWtldValue{};
  if (count == 0) return ExpectNoData(data);

  // The walk of TWtldCursor, inlined: this loop runs for every request.
  const char* p = data.data();
  size_t left = data.size();
  while (left != 0) {
    if (left < kWtldHeaderSize) return Broken();
    const uint32_t type = LoadU32BE(p);
    const uint32_t len = LoadU32BE(p + 4);
    // The limit is checked before the remaining-length test, so a huge length counts as oversized
    // even when the buffer is also short.
    if (len > kMaxWtldLen) return Oversized();  // before the cut-short check: the stream is broken
    // Subtracting from left, which is at least the header size here, avoids overflow in value +
    // len.
    if (left - kWtldHeaderSize < len) return Broken();
    const char* value = p + kWtldHeaderSize;
    p = value + len;
    left -= kWtldHeaderSize + len;

    size_t i = 0;
    while (i < count && spec.fields[i].type != type) ++i;
    if (i == count) {
      // A skipped record is already consumed, since p and left moved past it above.
      if (spec.on_unknown.kind == TWtldReaction::TKind::kSkip) continue;
      return FromReaction(spec.on_unknown, -1);
    }
    const TWtldField& f = spec.fields[i];
    if (!LengthFits(f, len, spec.long_integers)) {
      if (f.on_error.kind == TWtldReaction::TKind::kSkip) continue;
      return FromReaction(f.on_error, static_cast<int>(i));
    }
    TWtldValue& v = values[i];
    v.present = true;
    v.bytes = std::string_view(value, len);
    // For kFlag, kBytes and kText the width is 0, so num stays 0.
    v.num = ReadInteger(value, IntegerWidth(f.kind));
  }

  for (size_t i = 0; i < count; ++i) {
    const TWtldField& f = spec.fields[i];
    // A required field whose error reaction is kSkip may be absent.
    if (f.required && !values[i].present && f.on_error.kind != TWtldReaction::TKind::kSkip) {
      return FromReaction(f.on_error, static_cast<int>(i));
    }
  }
  return {};
}

bool TWtldCursor::Next(TWtldItem& item) {
  // After a fault Next keeps returning false; Fault() still reports it.
  if (rest_.empty() || !fault_.Ok()) return false;
  if (rest_.size() < kWtldHeaderSize) {
    fault_ = Broken();
    return false;
  }
  const uint32_t len = LoadU32BE(rest_.data() + 4);
  // The length verdict comes first: an oversized length means the stream
  // itself is broken, even when the value is also cut short.
  if (len > kMaxWtldLen) {
    fault_ = Oversized();
    return false;
  }
  if (rest_.size() - kWtldHeaderSize < len) {
    fault_ = Broken();
    return false;
  }
  item.type = LoadU32BE(rest_.data());
  item.value = rest_.substr(kWtldHeaderSize, len);
  rest_.remove_prefix(kWtldHeaderSize + len);
  return true;
}

bool TWtldFields::Parse(std::string_view data) {
  present_ = 0;
  high_.clear();
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    // Types below kTableTypes get a table slot and a bit in present_; a repeated type overwrites
    // its slot.
    if (item.type < kTableTypes) {
      table_[item.type] = item.value;
      present_ |= uint64_t{1} << item.type;
    } else {
      high_.push_back(item);
    }
  }
  // The fault is kept even when some records came before it, and those records stay readable.
  fault_ = cursor.Fault();
  return fault_.Ok();
}

const std::string_view* TWtldFields::Get(uint32_t type) const {
  if (type < kTableTypes) return (present_ >> type) & 1u ? &table_[type] : nullptr;
  // Searching from the back makes the last of repeated high types win, as the table does for low
  // ones.
  for (auto it = high_.rbegin(); it != high_.rend(); ++it) {
    if (it->type == type) return &it->value;
  }
  return nullptr;
}

std::string_view TWtldFields::Raw(uint32_t type) const {
  const std::string_view* v = Get(type);
  return v != nullptr ? *v : std::string_view();
}

std::string TWtldFields::Text(uint32_t type) const {
  const std::string_view* v = Get(type);
  // Text passes through SanitizeUtf8; Raw returns the bytes unchanged.
  return v != nullptr ? SanitizeUtf8(*v) : std::string();
}

uint64_t TWtldFields::LoadInteger(const char* p, size_t width) { return ReadInteger(p, width); }

bool TStldCursor::Next(TStldItem& item) {
  if (rest_.empty() || broken_) return false;
  // A 16-bit length needs no size limit, so the only fault is a record cut short, and broken_
  // stays set.
  if (rest_.size() < kStldHeaderSize || rest_.size() - kStldHeaderSize < LoadU16BE(rest_.data() + 2)) {
    broken_ = true;
    return false;
  }
  const uint16_t len = LoadU16BE(rest_.data() + 2);
  item.type = LoadU16BE(rest_.data());
  item.value = rest_.substr(kStldHeaderSize, len);
  rest_.remove_prefix(kStldHeaderSize + len);
  return true;
}

}  // namespace korvel
