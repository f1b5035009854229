#include "server/u_admission_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel {
namespace {

TEST(AdmissionGate, FullAtItsLimitAndOpenAgainOnRelease) {
  TAdmissionGate gate(3);
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(gate.Full()) << i;
    tickets.push_back(gate.Admit());
  }
  EXPECT_TRUE(gate.Full());
  // Out of order, as logins finish.
  gate.Release(tickets[1]);
  EXPECT_FALSE(gate.Full());
  EXPECT_EQ(gate.Pending(), 2u);
  gate.Release(tickets[0]);
  gate.Release(tickets[2]);
  EXPECT_EQ(gate.Pending(), 0u);
}

TEST(AdmissionGate, ATicketLetsOutOnlyOnce) {
  TAdmissionGate gate(2);
  const uint64_t a = gate.Admit();
  const uint64_t b = gate.Admit();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  const uint64_t kStrangers[] = {0, a, a, b + 1, b + 1000};
  gate.Release(a);
  for (uint64_t t : kStrangers) {
    SCOPED_TRACE(t);
    gate.Release(t);
    EXPECT_EQ(gate.Pending(), 1u);  // b is still in
  }
}

TEST(AdmissionGate, ASilentConnectionStopsCountingAfterItsTicks) {
  TAdmissionGate gate(2);
  const uint64_t silent = gate.Admit();
  gate.Tick();  // the other one comes in a second later
  const uint64_t late = gate.Admit();
  ASSERT_TRUE(gate.Full());
  for (uint32_t i = 1; i < TAdmissionGate::kMaxTicks; ++i) gate.Tick();
  EXPECT_EQ(gate.Pending(), 1u);  // the first ran out, the second not yet
  gate.Release(silent);            // its login comes after all: nothing changes
  EXPECT_EQ(gate.Pending(), 1u);
  gate.Tick();
  EXPECT_EQ(gate.Pending(), 0u);
  gate.Release(late);
  EXPECT_EQ(gate.Pending(), 0u);
  EXPECT_NE(gate.Admit(), late);  // tickets are never given twice
}

}  // namespace
}  // namespace korvel
