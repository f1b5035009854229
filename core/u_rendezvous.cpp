#include "core/u_rendezvous.h"

namespace korvel {

namespace {

constexpr uint64_t kMul1 = 0x9E3779B185EBCA87ull;  // odd constants with well-spread bits
constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kMul3 = 0x165667B19E3779F9ull;

inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// The 64-bit finaliser of MurmurHash3: a bijection in which every input bit
// flips each output bit with probability close to one half.
inline uint64_t Mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

inline uint64_t ReadLe(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// One lane of multiply-rotate rounds over 8-byte words (names are short,
// so a single lane is as fast as several), the length folded in so that
// a trailing zero byte changes the hash (and the empty input does not
// hash to the finaliser's fixed point 0), then the finaliser.
uint64_t StableHash64(std::string_view bytes, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  uint64_t h = (seed + kMul1) ^ (static_cast<uint64_t>(bytes.size()) * kMul3);
  while (n >= 8) {
    h ^= Rotl(ReadLe(p, 8) * kMul2, 31) * kMul1;
    h = Rotl(h, 27) * kMul1 + kMul3;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    h ^= Rotl(ReadLe(p, n) * kMul2, 31) * kMul1;
    h = Rotl(h, 27) * kMul1 + kMul3;
  }
  return Mix64(h);
}

// The node id goes through the finaliser before it meets the name, so that
// neighbouring ids score unrelated.
uint64_t RendezvousScore(uint64_t name_hash, uint32_t node_id) {
  return Mix64(name_hash ^ Mix64(static_cast<uint64_t>(node_id) * kMul1 + kMul2));
}

int RendezvousPick(uint64_t name_hash, std::span<const uint32_t> nodes) {
  int best = -1;
  uint64_t best_score = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint64_t s = RendezvousScore(name_hash, nodes[i]);
    if (best < 0 || s > best_score || (s == best_score && nodes[i] > nodes[best])) {
      best = static_cast<int>(i);
      best_score = s;
    }
  }
  return best;
}

uint32_t RendezvousHome(std::string_view lowered_utf8, std::span<const uint32_t> nodes) {
  const int i = RendezvousPick(AccountHomeHash(lowered_utf8), nodes);
  return i < 0 ? 0 : nodes[i];
}

}  // namespace korvel
