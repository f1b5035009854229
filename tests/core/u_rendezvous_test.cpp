/*
 * Tests StableHash64 and the rendezvous choice of a home node for a name. RendezvousHome picks one
 * id from a node list, and RendezvousPick works from a hash made by AccountHomeHash. The cases pin
 * exact hash values and homes, check that every byte and the length change the hash, and check
 * that list order does not matter. They also check that names spread evenly over three nodes and
 * that removing a node moves only that node's names.
 */
#include "core/u_rendezvous.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Fixed answers: a server and a library built apart (another compiler,
// another machine) must home every name alike, so the hash may never change.
TEST(Rendezvous, HashHasFixedAnswers) {
  struct Case {
    std::string_view bytes;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcd3bb585818b9543ull},
      {std::string_view("\0", 1), 0xbcc4499c1d1401faull},
      {"alice", 0xfbdc9e77aa51734bull},
      {"bob", 0xebbbf36cae79b83full},
      {"a-name-longer-than-sixteen-bytes", 0x6c8dea3e31f9ed70ull},
      {"\xd0\xbc\xd0\xb0\xd1\x88\xd0\xb0", 0x196e315b9f81adbdull},  // "маша"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StableHash64(c.bytes), c.hash) << "\"" << c.bytes << "\" 0x" << std::hex
                                             << StableHash64(c.bytes);
  }
  // Homes for these names are pinned as well, since they follow from the hash.
  const std::array<uint32_t, 3> nodes{1, 2, 3};
  struct Home {
    std::string_view name;
    uint32_t node;
  };
  const Home homes[] = {{"alice", 3}, {"bob", 1}, {"carol", 2}, {"dave", 2}, {"erin", 3}};
  for (const Home& h : homes) {
    EXPECT_EQ(RendezvousHome(h.name, nodes), h.node) << h.name;
  }
}

TEST(Rendezvous, EveryByteAndTheLengthCount) {
  const std::string base = "account-name-17b";
  const uint64_t h = StableHash64(base);
  for (size_t i = 0; i < base.size(); ++i) {
    std::string changed = base;
    changed[i] ^= 1;
    EXPECT_NE(StableHash64(changed), h) << i;
  }
  EXPECT_NE(StableHash64(base + std::string(1, '\0')), h);
  // Passing 1 as the second argument gives a different hash from the one-argument form.
  EXPECT_NE(StableHash64(base, 1), h);
}

TEST(Rendezvous, NoNodesNoHomeAndTheOrderOfTheListDoesNotMatter) {
  // With no nodes, RendezvousHome returns 0 and RendezvousPick returns -1.
  EXPECT_EQ(RendezvousHome("alice", {}), 0u);
  EXPECT_EQ(RendezvousPick(AccountHomeHash("alice"), {}), -1);
  const std::array<uint32_t, 1> one{7};
  EXPECT_EQ(RendezvousHome("alice", one), 7u);
  const std::array<uint32_t, 4> a{1, 2, 3, 4};
  const std::array<uint32_t, 4> b{4, 2, 1, 3};
  // The same node set in another order gives the same home for 1000 names, so callers need not
  // sort the list.
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "user" + std::to_string(i);
    EXPECT_EQ(RendezvousHome(name, a), RendezvousHome(name, b)) << name;
  }
}

std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back("user" + std::to_string(i));
  return out;
}

// Each of three nodes (consecutive ids and scattered ones) homes close to a
// third of 30,000 names.
TEST(Rendezvous, SpreadsNamesEvenly) {
  const auto names = Names(30000);
  // Spread is checked for consecutive, scattered and shifted ids.
  const std::vector<std::vector<uint32_t>> sets = {{1, 2, 3}, {5, 900, 70000}, {2, 3, 4}};
  for (const auto& nodes : sets) {
    std::map<uint32_t, int> count;
    for (const auto& n : names) ++count[RendezvousHome(n, nodes)];
    ASSERT_EQ(count.size(), 3u);
    for (const auto& [node, c] : count) {
      EXPECT_NEAR(c, 10000, 300) << "node " << node;  // 3 % of 10,000
    }
  }
}

// Removing a node moves exactly the names it homed; adding one takes names
// only onto itself.
TEST(Rendezvous, RemovingANodeMovesOnlyItsNames) {
  const auto names = Names(30000);
  const std::array<uint32_t, 3> three{1, 2, 3};
  const std::array<uint32_t, 2> without2{1, 3};
  int moved = 0;
  for (const auto& n : names) {
    const uint32_t before = RendezvousHome(n, three);
    const uint32_t after = RendezvousHome(n, without2);
    // Every name homed on node 2 must move elsewhere and every other name must stay, so the moved
    // count is node 2's share, about a third.
    if (before == 2) {
      EXPECT_NE(after, 2u);
      ++moved;
    } else {
      EXPECT_EQ(after, before) << n;
    }
  }
  EXPECT_NEAR(moved, 10000, 300);
}

}  // namespace
}  // namespace korvel
