// The string type of records that cross the user database library boundary:
// a length-prefixed, NUL-terminated UTF-16 string from one alloc/free pair.
// The heap is process-wide, so a string allocated on one side of the
// boundary may be replaced or freed on the other.
//
// Byte blocks kept in such strings (contact lists, offline messages,
// avatars) hold one code unit per byte (ISO-8859-1), which is lossless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern "C" {
// A copy of len code units of s (zero units when s is null) with a 32-bit
// byte-length prefix before the returned pointer and a NUL after the text.
// Returns null for len 0 (the empty string) or when memory runs out.
char16_t* KrvStrAlloc(const char16_t* s, uint32_t len);
// Frees a string from KrvStrAlloc; null is ignored.
void KrvStrFree(char16_t* s);
// Length in code units; 0 for null.
uint32_t KrvStrLen(const char16_t* s);
}

namespace korvel {

// Owns one KrvStr. Its layout is exactly one pointer, so records holding it
// have the same layout on both sides of the library boundary.
class TWideStr {
 public:
  TWideStr() = default;
  TWideStr(const char16_t* s, uint32_t len) : p_(KrvStrAlloc(s, len)) {}
  explicit TWideStr(std::u16string_view s);
  TWideStr(const TWideStr& o) : p_(KrvStrAlloc(o.p_, o.size())) {}
  TWideStr(TWideStr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TWideStr& operator=(const TWideStr& o);
  TWideStr& operator=(TWideStr&& o) noexcept;
  ~TWideStr() {
    if (p_ != nullptr) KrvStrFree(p_);  // most fields are empty: skip the call
  }

  static TWideStr FromUtf8(std::string_view utf8);
  // One code unit per byte.
  static TWideStr FromBytes(std::string_view bytes);

  std::string ToUtf8() const;
  // One byte per code unit; a unit above 0xFF (never produced by FromBytes)
  // becomes '?'.
  std::string ToBytes() const;

  uint32_t size() const { return KrvStrLen(p_); }
  bool empty() const { return p_ == nullptr || size() == 0; }
  std::u16string_view view() const { return {c_str(), size()}; }
  // Never null: an empty string gives u"".
  const char16_t* c_str() const { return p_ ? p_ : u""; }

  // Raw access for code that hands the string across the boundary.
  char16_t* get() const { return p_; }
  char16_t* release() {
    char16_t* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(char16_t* p = nullptr) {
    if (p != p_) KrvStrFree(p_);
    p_ = p;
  }

  friend bool operator==(const TWideStr& a, const TWideStr& b) { return a.view() == b.view(); }

 private:
  char16_t* p_ = nullptr;
};

// UTF-8 <-> UTF-16 conversions; invalid input is replaced by U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Length of a NUL-terminated UTF-16 string (null gives 0).
size_t Utf16Length(const char16_t* s);

}  // namespace korvel
