// The instance table of the transports.
#include <gtest/gtest.h>

#include "server/ext/u_ext_instances.h"
#include "server/ext/u_ext_tp_details.h"

namespace korvel {
namespace {

const std::string kA(16, 'A');
const std::string kB(16, 'B');

// Entries start out opening and are matched to open replies in the order they were added, per
// transport.
TEST(ExtTpInstances, OpenRepliesGoToTheOldestOpeningEntryOfTheTransport) {
  TExtenObjTable t;
  t.Add(kA, "Alice", 1);
  t.Add(kB, "bob", 5);
  t.Add(kA, "bob", 2);
  // A's open failed: its entry goes, and the next reply belongs to bob's.
  EXPECT_FALSE(t.OpenReply(kA, 1, 0, {}).has_value());
  // Owner names are matched ignoring case.
  EXPECT_EQ(t.Find(kA, "alice", 1), nullptr);
  auto opened = t.OpenReply(kA, 0, 77, "opts");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Owner, "bob");
  EXPECT_EQ(opened->ItemId, 2u);
  EXPECT_EQ(opened->Options, "opts");
  const TExtenObj* e = t.Find(kA, "BOB", 2);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Opened);
  // Ids are looked up per transport, so id 77 under kB finds nothing.
  EXPECT_EQ(t.FindById(kA, 77), e);
  EXPECT_EQ(t.FindById(kB, 77), nullptr);
  EXPECT_FALSE(t.OpenReply(kA, 0, 78, {}).has_value());  // nothing left opening
  EXPECT_EQ(t.Count(kA), 1u);
  EXPECT_EQ(t.Count(kB), 1u);
}

TEST(ExtTpInstances, ClosedReportsAndConnectionEndRemoveEntries) {
  TExtenObjTable t;
  t.Add(kA, "a", 1);
  t.Add(kA, "b", 2);
  t.Add(kB, "c", 3);
  t.OpenReply(kA, 0, 10, {});
  t.OpenReply(kA, 0, 11, {});
  EXPECT_FALSE(t.RemoveById(kB, 10));
  EXPECT_TRUE(t.RemoveById(kA, 10));
  EXPECT_FALSE(t.RemoveById(kA, 10));
  // Opening entries have no id yet, so removing by id 0 misses kB's entry.
  EXPECT_FALSE(t.RemoveById(kB, 0));  // an opening entry has no id to close by
  // RemoveTransport returns how many entries it removed: kA had two, one already removed by id.
  EXPECT_EQ(t.RemoveTransport(kA), 1u);
  EXPECT_EQ(t.Size(), 1u);
}

TEST(ExtTpDetails, NumberingBetweenClientUpdateAndTransport) {
  const struct {
    uint32_t update;
    uint32_t transport;
  } cases[] = {{1, 3}, {2, 4}, {22, 24}, {23, 0}, {24, 25}, {26, 27}, {27, 0}, {0x1001, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateToTransportWtld(c.update), c.transport) << c.update;
    if (c.transport != 0) {
      EXPECT_EQ(TransportToUpdateWtld(c.transport), c.update) << c.transport;
    }
  }
  // Transport numbers with no update counterpart give 0.
  EXPECT_EQ(TransportToUpdateWtld(2), 0u);
  EXPECT_EQ(TransportToUpdateWtld(28), 0u);
}

}  // namespace
}  // namespace korvel
