/*
 * Converts texts between the library's KrvStr form and UTF-8. Reading uses the stored length, or
 * scans for a NUL when there is no length prefix. Writing allocates a new KrvStr through
 * KrvExtStrAlloc.
 */
#include "exthost/u_ext_str.h"

#include "core/u_wide_str.h"

namespace korvel::exthost {

std::string KrvToUtf8(const KrvChar* s) {
  if (s == nullptr) return {};
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), KrvExtStrLen(s)));
}

std::string KrvZToUtf8(const KrvChar* s) {
  if (s == nullptr) return {};
  const auto* p = reinterpret_cast<const char16_t*>(s);
  return Utf16ToUtf8(std::u16string_view(p, Utf16Length(p)));
}

KrvStr KrvFromUtf8(std::string_view utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  return KrvExtStrAlloc(reinterpret_cast<const KrvChar*>(wide.data()), static_cast<uint32_t>(wide.size()));
}

}  // namespace korvel::exthost
