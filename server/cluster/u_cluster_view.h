// TClusterView: this node's picture of the service, taken from the user
// base's membership once per tick: the live nodes and, from them, the home
// of every account. Routing asks it on every request, so a lookup is a
// rendezvous hash over a few node ids, with no lock and no library call.
//
// A node with no NodeId (or a user base without membership) sees nothing:
// every account is at home here and the server behaves as it always did.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/u_node_types.h"

namespace korvel {

class TClusterView {
 public:
  // nodes: the live nodes as the user base lists them (ours marked Self).
  void Reset(uint32_t self_id, std::vector<TNodeInfo> nodes, uint64_t version);
  // Forgets every node: alone again (the membership was lost).
  void Clear();

  bool Active() const { return self_id_ != 0 && !nodes_.empty(); }
  uint32_t SelfId() const { return self_id_; }
  uint64_t Version() const { return version_; }
  const std::vector<TNodeInfo>& Nodes() const { return nodes_; }

  // The home of an account by its key (lower-cased name); null when the
  // view is not active.
  const TNodeInfo* Home(std::string_view key) const;
  // True when the account is served here: the view is not active, or its
  // home is this node.
  bool AtHome(std::string_view key) const;
  // The live node with this id, or null.
  const TNodeInfo* Node(uint32_t id) const;

 private:
  uint32_t self_id_ = 0;
  uint64_t version_ = 0;
  std::vector<TNodeInfo> nodes_;  // ordered by node id
  std::vector<uint32_t> ids_;     // the same order, for the hash
};

// The port a client of this kind uses to reach node n (0: none offered).
enum class TClientPortKind : uint8_t { kPlain, kTls, kWeb, kWebTls };
uint32_t NodePortFor(const TNodeInfo& n, TClientPortKind kind);

}  // namespace korvel
