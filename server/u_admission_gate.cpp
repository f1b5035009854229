/*
 * Entries leave only from the front, once released or expired, so entries_[ticket - first_] stays
 * the ticket's entry; Release just clears its flag.
 */
#include "server/u_admission_gate.h"

namespace korvel {

uint64_t TAdmissionGate::Admit() {
  entries_.push_back(TEntry{tick_, true});
  ++pending_;
  return first_ + entries_.size() - 1;
}

void TAdmissionGate::Release(uint64_t ticket) {
  if (ticket < first_ || ticket - first_ >= entries_.size()) return;
  TEntry& e = entries_[ticket - first_];
  if (!e.held) return;
  e.held = false;
  --pending_;
  DropReleasedFront();
}

void TAdmissionGate::Tick() {
  ++tick_;
  // Admitted at tick 5, an entry expires when tick_ reaches 7, held or not.
  while (!entries_.empty() && tick_ - entries_.front().tick >= kMaxTicks) {
    if (entries_.front().held) --pending_;
    entries_.pop_front();
    ++first_;
  }
  DropReleasedFront();
}

void TAdmissionGate::DropReleasedFront() {
  while (!entries_.empty() && !entries_.front().held) {
    entries_.pop_front();
    ++first_;
  }
}

}  // namespace korvel
