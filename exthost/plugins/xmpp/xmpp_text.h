// Texts across the extension boundary are UTF-16 KrvStr; libstrophe speaks
// UTF-8. The SDK converts (krvext::ToUtf8, krvext::FromUtf8); this holder
// keeps a converted text alive for the length of a call into the host.
#pragma once

#include <string_view>

#include "korvel_ext.h"

namespace krvxmpp {

// Owns one KrvStr for the length of a call into the host.
class TKrvText {
 public:
  explicit TKrvText(std::string_view utf8) : text_(krvext::FromUtf8(utf8)) {}
  ~TKrvText() { KrvExtStrFree(text_); }
  TKrvText(const TKrvText&) = delete;
  TKrvText& operator=(const TKrvText&) = delete;
  TKrvText(TKrvText&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  KrvStr Get() const { return text_; }

 private:
  KrvStr text_;
};

}  // namespace krvxmpp
