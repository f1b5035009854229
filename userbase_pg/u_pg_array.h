// One array parameter (bytea[] or int8[]) as PostgreSQL's text form of an
// array: several records go in one statement as a few parameters, never
// spliced into the SQL. Byte strings are written in hex, so that no byte
// of a name or record needs the literal's quoting rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

class TPgArray {
 public:
  void Bytes(std::string_view b) {
    static const char kHex[] = "0123456789abcdef";
    Next();
    text_ += "\"\\\\x";
    for (unsigned char c : b) {
      text_.push_back(kHex[c >> 4]);
      text_.push_back(kHex[c & 15]);
    }
    text_ += '"';
  }
  void Int(int64_t v) {
    Next();
    text_ += std::to_string(v);
  }
  std::string Text() const { return text_.empty() ? "{}" : text_ + '}'; }

 private:
  void Next() { text_ += text_.empty() ? "{" : ","; }
  std::string text_;
};

}  // namespace korvel
