// Texts across the library boundary: KrvStr (UTF-16 with a length prefix)
// to and from the UTF-8 the host keeps everywhere else.
#pragma once

#include <string>
#include <string_view>

#include "exthost/sdk/korvel_ext.h"

namespace korvel::exthost {

std::string KrvToUtf8(const KrvChar* s);
// A NUL-terminated string without a length prefix (AvatarCached, OwnAvatar).
std::string KrvZToUtf8(const KrvChar* s);
// A new KrvStr the receiver owns; NULL for the empty text.
KrvStr KrvFromUtf8(std::string_view utf8);

}  // namespace korvel::exthost
