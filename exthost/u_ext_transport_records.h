// The working records of the transport bridge: one per request kind, reused,
// cleared before each request. The texts a record points to belong to the
// record and live until it is cleared again.
#pragma once

#include <string_view>
#include <vector>

#include "exthost/sdk/korvel_ext.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

template <typename T>
class TWorkRecord {
 public:
  TWorkRecord() = default;
  TWorkRecord(const TWorkRecord&) = delete;
  TWorkRecord& operator=(const TWorkRecord&) = delete;
  ~TWorkRecord() { FreeTexts(); }

  // Zeroes the record and frees the texts of the last request.
  T& Clear() {
    FreeTexts();
    record_ = T{};
    return record_;
  }
  // A text owned by this record; NULL for the empty text.
  KrvStr Text(std::string_view utf8) {
    KrvStr s = KrvFromUtf8(utf8);
    if (s != nullptr) texts_.push_back(s);
    return s;
  }
  T& Get() { return record_; }
  const T& Get() const { return record_; }
  const T* Ptr() const { return &record_; }

 private:
  void FreeTexts() {
    for (KrvStr s : texts_) KrvExtStrFree(s);
    texts_.clear();
  }
  T record_{};
  std::vector<KrvStr> texts_;
};

}  // namespace korvel::exthost
