// Arbitrary bytes through the readers a handler applies to untrusted BEX data
// and stored blobs: the wTLD walk with a nested sTLD walk (string and view
// readers must agree), stream readers with lengths taken from the data, the
// date conversions and the text helpers. Any crash, sanitizer report or
// failed check aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/u_tarvo_utils.h"

namespace {

using namespace korvel;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The sTLD items inside one wTLD value.
void WalkStld(std::string value) {
  std::string_view view = value;
  std::string copy = value;
  for (int i = 0; i < 100000 && !copy.empty(); ++i) {
    const uint16_t type = TakeU16(copy);
    const uint16_t len = TakeU16(copy);
    const std::string item = TakeUtf8(copy, len);
    Check(IsValidUtf8(item));
    Check(TakeU16(view) == type);
    Check(TakeU16(view) == len);
    Check(TakeUtf8(view, len) == item);
    Check(view == copy);
  }
}

void WalkWtld(const std::string& data) {
  std::string s = data;
  std::string_view view = data;
  for (int i = 0; i < 100000 && !s.empty(); ++i) {
    const size_t before = s.size();
    const uint32_t type = TakeU32(s);
    const uint32_t len = TakeU32(s);
    Check(TakeU32(view) == type);
    Check(TakeU32(view) == len);
    if (len > kMaxWtldLen) return;  // a broken stream closes the connection
    std::string value = TakeBytes(s, len);
    Check(value.size() <= len);
    Check(TakeBytes(view, len) == value);
    Check(view == s);
    Check(s.size() < before);
    switch (type % 4) {
      case 0: WalkStld(std::move(value)); break;
      case 1: Check(IsValidUtf8(TakeUtf8(value, value.size()))); break;
      case 2: TakeU64(value, len); break;
      default: TakeU8(value, len); break;
    }
  }
}

void WalkStream(std::string_view data) {
  TByteStream st{data};
  for (int i = 0; i < 100000 && st.Remaining() > 0; ++i) {
    const size_t before = st.pos;
    const uint8_t op = StreamU8(st);
    switch (op % 6) {
      case 0: StreamU16(st); break;
      case 1: StreamU32(st); break;
      case 2: StreamU64(st); break;
      case 3: {
        const uint32_t n = StreamU32(st);
        const std::string b = StreamBytes(st, n);
        Check(b.empty() || b.size() == n);
        break;
      }
      default: {
        const uint16_t n = StreamU16(st);
        Check(IsValidUtf8(StreamUtf8(st, n)));
        break;
      }
    }
    Check(st.pos <= data.size());
    if (st.pos == before) return;  // a short integer read: nothing more to read
  }
}

void CheckDates(const uint8_t* data, size_t size) {
  if (size < 8) return;
  const auto wire = static_cast<int64_t>(LoadU64BE(data));
  const double date = WireToDate(wire);
  const int64_t back = DateToWire(date);
  constexpr int64_t kMax = 0xFFFFFFFFLL;
  // The Unix seconds of 1899-12-30 00:00 are the day count 0.0, which is the
  // empty date-time, so that one instant reads back as empty.
  if (wire != 0 && date != 0.0 && wire >= -kMax && wire <= kMax) Check(back == wire);
  if (date == 0.0) Check(back == 0);
  if (back < -kMax || back > kMax) {
    // The double-bits form keeps every bit, NaN payloads included.
    uint64_t a, b;
    const double again = WireToDate(back);
    std::memcpy(&a, &again, 8);
    std::memcpy(&b, &date, 8);
    Check(a == b);
  }
  double raw;
  std::memcpy(&raw, data, 8);
  DateToWire(raw);
}

void CheckTexts(std::string_view text) {
  text = text.substr(0, 256);  // ICU work grows with the text; short is enough
  Check(IsValidUtf8(LowerCase(text)));
  Check(SameTextNoCase(text, text));
  IsValidEmail(text);
  const size_t cut = text.size() / 2;
  TAccountNameRules rules{std::string(text.substr(0, cut)), std::string(text.substr(cut, 2)),
                          std::string(text.substr(cut, 1)), 3};
  IsValidAccountName(text.substr(cut), rules);
  std::string out;
  if (Base64Decode(text, out)) {
    std::string again;
    Check(Base64Decode(Base64Encode(out), again) && again == out);
  }
  if (HexToBytes(text, out)) Check(LowerCase(BytesToHex(out)) == LowerCase(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  WalkWtld(bytes);
  WalkStream(bytes);
  CheckDates(data, size);
  CheckTexts(bytes);
  std::string s = bytes;
  Check(IsValidUtf8(TakeUtf8(s, size)));
  Check(s.empty());
  return 0;
}
