// Declarative reading of the wTLD fields of a request, and bounds-safe walks
// over wTLD and sTLD lists.
//
// A handler states its fields once, as a small constant table:
//
//   static constexpr TWtldField kFields[] = {
//       TWtldField::Text(0x0001, 1, 64).Required(),
//       TWtldField::Bytes(0x0002),
//       TWtldField::Flag(0x0003),
//   };
//   static constexpr TWtldSpec kSpec{kFields};
//   TWtldValues<3> v;
//   if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
//   if (v.Has(0)) name = v.Text(0);
//
// Readers that take whatever fields come and judge them themselves use
// TWtldFields instead:
//
//   TWtldFields f(bex.data, TWtldWidth::kAtLeast);
//   uint32_t id = 0;
//   if (!f.Int(1, id, /*required=*/true)) return;
//   const std::string name = f.Text(2);
//
// Reading works on the BEX data in place: integers are decoded into the value
// table, byte blocks and texts are views into the data (valid as long as the
// data are), so nothing is allocated per field.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/u_bex_framer.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

// Disconnect reason of a malformed, unknown or missing field.
constexpr uint16_t kIncorrectWtldReason = static_cast<uint16_t>(TDisconnectReason::kBadWtld);

// What a request does with a field it cannot take.
struct TWtldReaction {
  enum class TKind : uint8_t { kClose, kAnswer, kSkip };
  TKind kind = TKind::kClose;
  uint16_t value = kIncorrectWtldReason;  // kClose: disconnect reason; kAnswer: error code

  // Close the connection with this reason.
  static constexpr TWtldReaction Close(uint16_t reason) { return {TKind::kClose, reason}; }
  static constexpr TWtldReaction Close(TDisconnectReason reason) {
    return Close(static_cast<uint16_t>(reason));
  }
  // Answer the request with this error code (the handler sends the reply).
  static constexpr TWtldReaction Answer(uint16_t code) { return {TKind::kAnswer, code}; }
  // Ignore the field as if it had not been sent.
  static constexpr TWtldReaction Skip() { return {TKind::kSkip, 0}; }
  friend constexpr bool operator==(const TWtldReaction&, const TWtldReaction&) = default;
};

enum class TWtldKind : uint8_t {
  kByte,   // exactly 1 byte (booleans too)
  kWord,   // exactly 2 bytes
  kDWord,  // exactly 4 bytes
  kQWord,  // exactly 8 bytes
  kFlag,   // exactly 0 bytes: its presence is the value
  kBytes,  // raw bytes, min_len..max_len
  kText,   // UTF-8, min_len..max_len bytes
};

// One accepted field of a request.
struct TWtldField {
  uint32_t type = 0;
  TWtldKind kind = TWtldKind::kBytes;
  bool required = false;
  uint32_t min_len = 0;            // kBytes, kText
  uint32_t max_len = kMaxWtldLen;  // kBytes, kText
  // A wrong width, a length outside the limits, or a missing required field.
  TWtldReaction on_error = TWtldReaction::Close(kIncorrectWtldReason);

  static constexpr TWtldField Byte(uint32_t type) { return {type, TWtldKind::kByte}; }
  static constexpr TWtldField Word(uint32_t type) { return {type, TWtldKind::kWord}; }
  static constexpr TWtldField DWord(uint32_t type) { return {type, TWtldKind::kDWord}; }
  static constexpr TWtldField QWord(uint32_t type) { return {type, TWtldKind::kQWord}; }
  static constexpr TWtldField Flag(uint32_t type) { return {type, TWtldKind::kFlag}; }
  static constexpr TWtldField Bytes(uint32_t type, uint32_t min_len = 0, uint32_t max_len = kMaxWtldLen) {
    return {type, TWtldKind::kBytes, false, min_len, max_len};
  }
  static constexpr TWtldField Text(uint32_t type, uint32_t min_len = 0, uint32_t max_len = kMaxWtldLen) {
    return {type, TWtldKind::kText, false, min_len, max_len};
  }
  constexpr TWtldField Required() const {
    TWtldField f = *this;
    f.required = true;
    return f;
  }
  constexpr TWtldField OnError(TWtldReaction r) const {
    TWtldField f = *this;
    f.on_error = r;
    return f;
  }
};

// The fields of one request and its port's reading rules.
struct TWtldSpec {
  std::span<const TWtldField> fields;
  TWtldReaction on_unknown = TWtldReaction::Close(kIncorrectWtldReason);
  // Extension port: an integer value may be longer than its width; it is
  // read from the front and the rest ignored. A shorter one stays an error.
  bool long_integers = false;
};

// The value of one field after reading.
struct TWtldValue {
  uint64_t num = 0;        // integer kinds, big-endian decoded
  std::string_view bytes;  // the raw value (all kinds); a view into the data
  bool present = false;
};

class TWtldResult {
 public:
  enum class TKind : uint8_t { kOk, kClose, kAnswer };

  constexpr TWtldResult() = default;
  // field: index of the field at fault; -1 for broken data or an unknown field.
  constexpr TWtldResult(TKind kind, uint16_t value, int field = -1)
      : bits_(static_cast<uint32_t>(kind) | uint32_t{value} << 8 | static_cast<uint32_t>(field + 1) << 24) {}
  static constexpr TWtldResult Close(uint16_t reason, int field = -1) { return {TKind::kClose, reason, field}; }
  static constexpr TWtldResult Answer(uint16_t code, int field = -1) { return {TKind::kAnswer, code, field}; }

  constexpr TKind Kind() const { return static_cast<TKind>(bits_ & 0xFF); }
  // kClose: disconnect reason (0: silently); kAnswer: error code.
  constexpr uint16_t Value() const { return static_cast<uint16_t>(bits_ >> 8); }
  constexpr int Field() const { return static_cast<int>(bits_ >> 24) - 1; }

  constexpr bool Ok() const { return Kind() == TKind::kOk; }
  constexpr bool IsClose() const { return Kind() == TKind::kClose; }
  constexpr bool IsAnswer() const { return Kind() == TKind::kAnswer; }
  // For a framer sink: Close(value) for kClose, Continue otherwise (an
  // answer is the handler's to send).
  constexpr TBexOutcome Outcome() const {
    return IsClose() ? TBexOutcome::Close(Value()) : TBexOutcome::Continue();
  }
  friend constexpr bool operator==(const TWtldResult&, const TWtldResult&) = default;

 private:
  // One word rather than three small members: GCC builds a returned struct
  // of small members in memory and reads it back across a store-forwarding
  // stall, which cost a third of a typical read.
  uint32_t bits_ = 0;
};

// Reads the wTLD fields of data into values (values[i] belongs to
// spec.fields[i]; values must have room for every field; at most 254
// fields). Each wTLD in turn is judged in this order:
//   a length above 131072 closes silently (the stream is broken);
//   data ending inside its header or value: reason 9;
//   an unknown type: spec.on_unknown;
//   a wrong width or a length outside the limits: the field's on_error.
// Reading stops at the first fault. At the end, the first missing required
// field gives its on_error. A field sent twice keeps its last value. With no
// fields in spec, any data at all is reason 9.
TWtldResult ReadWtlds(std::string_view data, const TWtldSpec& spec, std::span<TWtldValue> values);
// The values would point into a dead temporary.
template <typename S>
  requires std::same_as<S, std::string>
TWtldResult ReadWtlds(S&& data, const TWtldSpec& spec, std::span<TWtldValue> values) = delete;

// A request that accepts no data: reason 9 when there are any.
inline TWtldResult ExpectNoData(std::string_view data) {
  return data.empty() ? TWtldResult() : TWtldResult::Close(kIncorrectWtldReason);
}

// The value table of a request with N fields, with typed accessors.
template <size_t N>
class TWtldValues {
 public:
  operator std::span<TWtldValue>() { return values_; }

  bool Has(size_t i) const { return values_[i].present; }
  uint8_t U8(size_t i) const { return static_cast<uint8_t>(values_[i].num); }
  uint16_t U16(size_t i) const { return static_cast<uint16_t>(values_[i].num); }
  uint32_t U32(size_t i) const { return static_cast<uint32_t>(values_[i].num); }
  uint64_t U64(size_t i) const { return values_[i].num; }
  int64_t I64(size_t i) const { return static_cast<int64_t>(values_[i].num); }
  bool Bool(size_t i) const { return values_[i].num != 0; }
  // Raw value; a view into the data that was read.
  std::string_view Bytes(size_t i) const { return values_[i].bytes; }
  // The value as UTF-8 text, invalid sequences replaced.
  std::string Text(size_t i) const { return SanitizeUtf8(values_[i].bytes); }
  const TWtldValue& operator[](size_t i) const { return values_[i]; }

 private:
  std::array<TWtldValue, N> values_{};
};

// ---- Lists ----------------------------------------------------------------

struct TWtldItem {
  uint32_t type = 0;
  std::string_view value;
};

// Walks the wTLD fields of a block (a BEX's data, a nested list, a counted
// block) without reading past its end. Next() gives false at the end and at
// a fault; Fault() then tells what the fault gives: a length above 131072
// closes silently, data ending inside a header or value is reason 9.
class TWtldCursor {
 public:
  explicit TWtldCursor(std::string_view data) : rest_(data) {}
  template <typename S>
    requires std::same_as<S, std::string>
  explicit TWtldCursor(S&&) = delete;  // would walk a dead temporary
  bool Next(TWtldItem& item);
  const TWtldResult& Fault() const { return fault_; }
  // Every item was taken and none was broken.
  bool Done() const { return rest_.empty() && fault_.Ok(); }

 private:
  std::string_view rest_;
  TWtldResult fault_;
};

// ---- Fields by type -----------------------------------------------------------

// How wide the value of an integer field must be.
enum class TWtldWidth : uint8_t {
  kExact,    // client and admin ports: exactly the integer's width
  kAtLeast,  // extension port: read from the front, the rest ignored
};

// The wTLD fields of a block walked once and kept as views into it (the
// data must outlive this), then looked up by type: for readers that take
// what they find and judge it themselves (a client reading the server's
// replies, both sides of the extension port) rather than a request's fixed
// table (ReadWtlds). A field sent twice keeps its last value. Lookups of
// types below 64, all that most BEX carry, are one table access; the few
// higher types (0x0064, 0x1001, ...) go to a list searched from the back.
class TWtldFields {
 public:
  explicit TWtldFields(TWtldWidth width = TWtldWidth::kExact) : width_(width) {}
  TWtldFields(std::string_view data, TWtldWidth width) : width_(width) { Parse(data); }
  template <typename S>
    requires std::same_as<S, std::string>
  TWtldFields(S&&, TWtldWidth) = delete;  // would keep views into a dead temporary

  // Takes the fields of data in place of any read before. False when the
  // data are broken (Fault() tells how); the fields before the break are
  // kept.
  bool Parse(std::string_view data);
  template <typename S>
    requires std::same_as<S, std::string>
  bool Parse(S&&) = delete;
  const TWtldResult& Fault() const { return fault_; }

  // The value of the last field of that type; null when there is none.
  const std::string_view* Get(uint32_t type) const;
  bool Has(uint32_t type) const { return Get(type) != nullptr; }
  std::string_view Raw(uint32_t type) const;  // "" when absent
  std::string Bytes(uint32_t type) const { return std::string(Raw(type)); }
  std::string Text(uint32_t type) const;      // invalid UTF-8 replaced; "" when absent

  // An integer field read into out. An absent field leaves out alone and is
  // fine unless required; a value of the wrong width fails either way.
  template <typename T>
    requires std::is_integral_v<T>
  bool Int(uint32_t type, T& out, bool required = false) const {
    const std::string_view* v = Get(type);
    if (v == nullptr) return !required;
    if (!Fits(v->size(), sizeof(T))) return false;
    out = static_cast<T>(LoadInteger(v->data(), sizeof(T)));
    return true;
  }
  // The integer, or fallback when the field is absent or of the wrong width.
  template <typename T>
    requires std::is_integral_v<T>
  T IntOr(uint32_t type, T fallback) const {
    T v = fallback;
    return Int(type, v, true) ? v : fallback;
  }
  // The same with 0 for an absent or malformed field.
  uint8_t U8(uint32_t type) const { return IntOr<uint8_t>(type, 0); }
  uint16_t U16(uint32_t type) const { return IntOr<uint16_t>(type, 0); }
  uint32_t U32(uint32_t type) const { return IntOr<uint32_t>(type, 0); }
  uint64_t U64(uint32_t type) const { return IntOr<uint64_t>(type, 0); }
  int64_t I64(uint32_t type) const { return IntOr<int64_t>(type, 0); }

 private:
  static constexpr uint32_t kTableTypes = 64;

  bool Fits(size_t len, size_t width) const {
    return width_ == TWtldWidth::kAtLeast ? len >= width : len == width;
  }
  static uint64_t LoadInteger(const char* p, size_t width);

  TWtldWidth width_;
  TWtldResult fault_;
  uint64_t present_ = 0;  // bit n: a field of type n < 64 was read
  std::array<std::string_view, kTableTypes> table_{};
  std::vector<TWtldItem> high_;  // types of 64 and above, in order of arrival
};

struct TStldItem {
  uint16_t type = 0;
  std::string_view value;
};

// Walks a list of sTLD (16-bit type, 16-bit length) held in a wTLD value,
// such as a list of account names. Next() gives false at the end and when an
// item runs past the data (Broken()).
class TStldCursor {
 public:
  explicit TStldCursor(std::string_view data) : rest_(data) {}
  template <typename S>
    requires std::same_as<S, std::string>
  explicit TStldCursor(S&&) = delete;  // would walk a dead temporary
  bool Next(TStldItem& item);
  bool Broken() const { return broken_; }
  bool Done() const { return rest_.empty() && !broken_; }

 private:
  std::string_view rest_;
  bool broken_ = false;
};

}  // namespace korvel
