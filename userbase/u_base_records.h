// The library's own records of the three byte-carrying tables. At the
// boundary a byte block travels as a wide string with one code unit per byte;
// inside, it is kept as the bytes themselves, which halves the memory of the
// largest data (contact lists, stored messages) and lets load and save copy
// the bytes straight from and to the files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/u_base_types.h"
#include "core/u_wide_str.h"

namespace korvel {

// A byte block in one pointer: a 32-bit length followed by the bytes; null
// is the empty block. Eight bytes where a std::string takes 32.
class TBlob {
 public:
  TBlob() = default;
  explicit TBlob(std::string_view bytes) : p_(Alloc(bytes.size())) {
    if (p_ != nullptr) std::memcpy(p_ + kPrefix, bytes.data(), bytes.size());
  }
  TBlob(const TBlob& o) : TBlob(o.view()) {}
  TBlob(TBlob&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TBlob& operator=(const TBlob& o) {
    if (this != &o) *this = TBlob(o.view());
    return *this;
  }
  TBlob& operator=(TBlob&& o) noexcept {
    if (this != &o) {
      std::free(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~TBlob() { std::free(p_); }

  // One byte per code unit; a unit above 0xFF (never produced by the byte
  // conversion of the other side) becomes '?', as TWideStr::ToBytes does.
  static TBlob FromUnits(std::u16string_view units) {
    TBlob b;
    b.p_ = Alloc(units.size());
    if (b.p_ != nullptr) {
      char* d = b.p_ + kPrefix;
      for (size_t i = 0; i < units.size(); ++i) {
        d[i] = units[i] <= 0xFF ? static_cast<char>(units[i]) : '?';
      }
    }
    return b;
  }
  // The bytes as a wide string, one code unit per byte.
  TWideStr ToWide() const { return TWideStr::FromBytes(view()); }

  size_t size() const {
    if (p_ == nullptr) return 0;
    uint32_t n;
    std::memcpy(&n, p_, sizeof n);
    return n;
  }
  bool empty() const { return p_ == nullptr; }
  std::string_view view() const { return {p_ == nullptr ? "" : p_ + kPrefix, size()}; }

 private:
  static constexpr size_t kPrefix = sizeof(uint32_t);
  // Null for an empty block or a block that does not fit a 32-bit length.
  static char* Alloc(size_t n) {
    if (n == 0 || n > UINT32_MAX) return nullptr;
    auto* p = static_cast<char*>(std::malloc(kPrefix + n));
    if (p == nullptr) return nullptr;
    const auto len = static_cast<uint32_t>(n);
    std::memcpy(p, &len, sizeof len);
    return p;
  }

  char* p_ = nullptr;
};

// One stored contact list.
struct TClRecord {
  TWideStr AccountName;
  TBlob CLData;
  TBlob GenCLStamp;
  uint8_t ClearCLOnLogin = 0;
  uint8_t GenCLChanged = 0;
};

// The stored offline messages, or offline authorisation requests, of one
// account.
struct TMsgsRecord {
  TWideStr AccountName;
  uint32_t MsgCount = 0;
  TBlob Data;
};

inline TClRecord ToRecord(const TTarvoUserCL& cl) {
  TClRecord r;
  r.AccountName = cl.AccountName;
  r.CLData = TBlob::FromUnits(cl.CLData.view());
  r.GenCLStamp = TBlob::FromUnits(cl.GenCLStamp.view());
  r.ClearCLOnLogin = cl.ClearCLOnLogin;
  r.GenCLChanged = cl.GenCLChanged;
  return r;
}

inline void CopyOut(const TClRecord& r, TTarvoUserCL& cl) {
  cl.AccountName = r.AccountName;
  cl.CLData = r.CLData.ToWide();
  cl.GenCLStamp = r.GenCLStamp.ToWide();
  cl.ClearCLOnLogin = r.ClearCLOnLogin;
  cl.GenCLChanged = r.GenCLChanged;
}

inline TMsgsRecord ToRecord(const TTarvoOfflineMsgs& m) {
  TMsgsRecord r;
  r.AccountName = m.AccountName;
  r.MsgCount = m.MsgCount;
  r.Data = TBlob::FromUnits(m.Data.view());
  return r;
}

inline void CopyOut(const TMsgsRecord& r, TTarvoOfflineMsgs& m) {
  m.AccountName = r.AccountName;
  m.MsgCount = r.MsgCount;
  m.Data = r.Data.ToWide();
}

}  // namespace korvel
