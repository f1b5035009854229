// Rendezvous (highest random weight) hashing of account names over node
// ids: every node that knows the same live set picks the same home for a
// name without talking to the others, and when a node leaves only the
// names homed on it move (each to the node that scored second for it).
//
// The hash is our own fixed function of the bytes, not std::hash: the
// server and the user base library, on any machine and in any build, must
// agree on every home.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel {

// A 64-bit hash of bytes, the same everywhere (bytes are read as
// little-endian words whatever the machine's byte order).
uint64_t StableHash64(std::string_view bytes, uint64_t seed = 0);

// The hash of an account name as it is homed: lower-cased (LowerCase,
// root locale) UTF-8. Callers pass the name already lower-cased.
inline uint64_t AccountHomeHash(std::string_view lowered_utf8) {
  return StableHash64(lowered_utf8);
}

// The score of a node for a name's hash; the highest wins.
uint64_t RendezvousScore(uint64_t name_hash, uint32_t node_id);

// The position in nodes of the home of a name's hash, or -1 for an empty
// list. Ties (practically impossible) go to the larger node id, so that
// the answer never depends on the list's order.
int RendezvousPick(uint64_t name_hash, std::span<const uint32_t> nodes);

// The home node id of a lower-cased UTF-8 name among nodes, 0 for none.
uint32_t RendezvousHome(std::string_view lowered_utf8, std::span<const uint32_t> nodes);

}  // namespace korvel
