// Passwords the console makes up for new accounts and imports: 16
// characters without the look-alikes "l" and "I".
#pragma once

#include <string>

namespace korvel::adm {

inline constexpr char kPasswordAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kGeneratedPasswordLen = 16;

// Drawn from the kernel's random source, every character equally likely.
std::string GeneratePassword();

}  // namespace korvel::adm
