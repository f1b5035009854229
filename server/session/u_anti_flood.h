// TAntiFloodTable: one connection's anti-flood counters. For each kind of
// request and each target account it counts the requests of the current
// 10-second window; a request beyond the kind's limit means the sender
// floods that account. Authorisation messages, messages, notifications and
// key exchanges all count here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_srv_types.h"  // TAntiFlood

namespace korvel {

class TAntiFloodTable {
 public:
  // Counts one request of kind to account (letter case ignored). False when
  // the window's allowance for that kind and account is already used up:
  // the sender is flooding and is to be closed with reason 11. With enabled
  // off nothing is counted and the table is emptied.
  bool Check(TFloodKind kind, std::string_view account, bool enabled);

  // One second of a logged-in connection: the window counter runs from 1 to
  // 10, and the tick after it reached 10 empties the table.
  void Tick();
  void Clear() { entries_.clear(); }
  size_t Size() const { return entries_.size(); }

 private:
  // Keyed by kind byte + lower-cased account: a sender writing to many
  // accounts in one window must not make each check a scan.
  std::unordered_map<std::string, TAntiFlood> entries_;
  uint32_t window_ = 1;
};

}  // namespace korvel
