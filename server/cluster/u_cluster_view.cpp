/*
 * Keeps the live nodes sorted by id with a parallel id list: Home hashes a key over the ids, and
 * Node finds an id by binary search and returns the entry at the same index, so both lists must
 * stay in that one order.
 */
#include "server/cluster/u_cluster_view.h"

#include <algorithm>
#include <utility>

#include "core/u_rendezvous.h"

namespace korvel {

void TClusterView::Reset(uint32_t self_id, std::vector<TNodeInfo> nodes, uint64_t version) {
  // The sort lets Node use lower_bound and keeps ids_ index-aligned with nodes_.
  std::sort(nodes.begin(), nodes.end(),
            [](const TNodeInfo& a, const TNodeInfo& b) { return a.NodeId < b.NodeId; });
  self_id_ = self_id;
  version_ = version;
  nodes_ = std::move(nodes);
  ids_.clear();
  for (const TNodeInfo& n : nodes_) ids_.push_back(n.NodeId);
}

void TClusterView::Clear() {
  // Leaves self_id_ set, but Active turns false, so every key is then AtHome.
  nodes_.clear();
  ids_.clear();
}

const TNodeInfo* TClusterView::Home(std::string_view key) const {
  if (!Active()) return nullptr;
  const uint32_t id = RendezvousHome(key, ids_);
  return Node(id);
}

bool TClusterView::AtHome(std::string_view key) const {
  const TNodeInfo* home = Home(key);
  // A null home (view inactive) counts as served here.
  return home == nullptr || home->NodeId == self_id_;
}

const TNodeInfo* TClusterView::Node(uint32_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return nullptr;
  return &nodes_[static_cast<size_t>(it - ids_.begin())];
}

uint32_t NodePortFor(const TNodeInfo& n, TClientPortKind kind) {
  switch (kind) {
    case TClientPortKind::kPlain: return n.PortPlain;
    case TClientPortKind::kTls: return n.PortTls;
    case TClientPortKind::kWeb: return n.PortWeb;
    case TClientPortKind::kWebTls: return n.PortWebTls;
  }
  // Reached only for a value outside the four enumerators.
  return 0;
}

}  // namespace korvel
