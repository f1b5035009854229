#include "userbase/u_base_crc32c.h"

#include <array>
#include <bit>
#include <cstring>

namespace korvel {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// Slicing by eight: table k gives the CRC of a byte followed by k zero
// bytes, so eight input bytes cost eight lookups and no loop-carried shift
// chain. A record of a few hundred bytes takes well under a microsecond.
using TTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr TTables MakeTables() {
  TTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr TTables kTables = MakeTables();

// The tables are for little-endian loads, which is every target we build for.
static_assert(std::endian::native == std::endian::little);

}  // namespace

uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

namespace {

#if defined(__x86_64__)
// SSE 4.2 has an instruction for exactly this polynomial: on the hot path
// of every change it is several times faster than the tables.
__attribute__((target("sse4.2"))) uint32_t HardCrc32c(uint32_t crc, const unsigned char* p,
                                                      size_t n) {
  uint64_t c = ~crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}

bool DetectHardCrc() {
  // Explicitly: this may run before libgcc's own detection has.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

// Read before it is set (from another static initializer) it is false,
// which only means the tables.
const bool kHaveHardCrc = DetectHardCrc();
#endif

}  // namespace

uint32_t Crc32cUpdate(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (kHaveHardCrc) return HardCrc32c(crc, p, n);
#endif
  return Crc32cPortable(crc, p, n);
}

}  // namespace korvel
