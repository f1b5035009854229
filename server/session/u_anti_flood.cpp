/*
 * Counts each kind-and-account pair's requests within a window of ticks and refuses once the
 * kind's limit is reached.
 */
#include "server/session/u_anti_flood.h"

#include "core/u_tarvo_utils.h"

namespace korvel {

bool TAntiFloodTable::Check(TFloodKind kind, std::string_view account, bool enabled) {
  if (!enabled) {
    entries_.clear();
    return true;
  }
  std::string folded = LowerCase(account);
  std::string key;
  key.reserve(1 + folded.size());
  key.push_back(static_cast<char>(kind));
  key += folded;
  auto [it, added] = entries_.try_emplace(std::move(key));
  TAntiFlood& e = it->second;
  if (added) {
    e.Kind = kind;
    e.AccountName = std::move(folded);
    e.Count = 1;
    return true;
  }
  // With a limit of 3, the first call adds the entry at 1, two more reach 3, and the fourth
  // returns false.
  if (e.Count >= AntiFloodLimit(kind)) return false;
  ++e.Count;
  return true;
}

void TAntiFloodTable::Tick() {
  if (window_ >= kAntiFloodWindowSecs) {
    entries_.clear();
    window_ = 1;
  } else {
    ++window_;
  }
}

}  // namespace korvel
