// Texts across the extension boundary are UTF-16 KrvStr; libstrophe speaks
// UTF-8. These two conversions are the only place the bridge crosses over.
#pragma once

#include <string>
#include <string_view>

#include "korvel_ext.h"

namespace krvxmpp {

// UTF-8 of a KrvStr (NULL is ""); a lone surrogate becomes U+FFFD.
std::string ToUtf8(const KrvChar* text);
// A new KrvStr the receiver frees; NULL for "". Invalid UTF-8 bytes become U+FFFD.
KrvStr ToKrv(std::string_view utf8);

// Owns one KrvStr for the length of a call into the host.
class TKrvText {
 public:
  explicit TKrvText(std::string_view utf8) : text_(ToKrv(utf8)) {}
  ~TKrvText() { KrvExtStrFree(text_); }
  TKrvText(const TKrvText&) = delete;
  TKrvText& operator=(const TKrvText&) = delete;
  TKrvText(TKrvText&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  KrvStr Get() const { return text_; }

 private:
  KrvStr text_;
};

}  // namespace krvxmpp
