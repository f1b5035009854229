// The scenario options of the load tool: "KEY=VALUE" words as --opt gives
// them, looked up by key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The value of the first option with this key; def when there is none.
std::string Option(const std::vector<std::string>& options, std::string_view key, std::string def);

// The option as a decimal number; def when it is missing or empty. What
// does not parse as a number reads as 0, as the shell's tools do.
uint64_t OptionNum(const std::vector<std::string>& options, std::string_view key, uint64_t def);

// The option as comma-separated decimal numbers (several nodes' pids, say);
// empty when it is missing.
std::vector<uint64_t> OptionNumList(const std::vector<std::string>& options, std::string_view key);

}  // namespace korvel
