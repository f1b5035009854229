#include "console/core/u_password_gen.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace korvel::adm {

namespace {

constexpr unsigned kAlphabetSize = sizeof(kPasswordAlphabet) - 1;
// Bytes at or above this would favour the first letters: they are redrawn.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;

uint8_t RandomByte() {
  uint8_t b = 0;
  for (int tries = 0; tries < 16; ++tries) {
    const ssize_t n = getrandom(&b, 1, 0);
    if (n == 1) return b;
    if (n < 0 && errno != EINTR) break;
  }
  // getrandom is missing only on very old kernels; the device is the same source.
  std::random_device dev;
  return static_cast<uint8_t>(dev());
}

}  // namespace

std::string GeneratePassword() {
  std::string out;
  out.reserve(kGeneratedPasswordLen);
  while (out.size() < kGeneratedPasswordLen) {
    const uint8_t b = RandomByte();
    if (b < kUnbiasedLimit) out.push_back(kPasswordAlphabet[b % kAlphabetSize]);
  }
  return out;
}

}  // namespace korvel::adm
