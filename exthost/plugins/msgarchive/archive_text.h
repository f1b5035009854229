// UTF-16 (the extension boundary's strings) to UTF-8 (the archive's) and
// back. Unpaired surrogates become U+FFFD so the archive holds valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::archive {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace korvel::archive
