// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the
// journal records. Chosen over zlib's CRC-32 for its better error detection
// on short records and to need no library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel {

// Continues a CRC over more bytes; start with crc = 0. Uses the CPU's CRC32
// instruction where there is one.
uint32_t Crc32cUpdate(uint32_t crc, const void* data, size_t n);
// The same with tables only, for CPUs without the instruction (and tests).
uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t n);

inline uint32_t Crc32c(std::string_view bytes) {
  return Crc32cUpdate(0, bytes.data(), bytes.size());
}

}  // namespace korvel
