// TClusterBus: the router's way to the other nodes over the broker link,
// and the link's events turned into the router's and the server's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "server/cluster/u_cluster_router.h"
#include "server/cluster/u_nats_link.h"

namespace korvel {

class TClusterBus : public TNodeBus, public TNatsLinkEvents {
 public:
  // warn: a line for the administrator (an outage once, its end once).
  TClusterBus(asio::io_context& io, std::string url, uint32_t node_id,
              std::function<void(const std::string&)> warn);
  ~TClusterBus();

  void SetRouter(TClusterRouter* router) { router_ = router; }
  bool Start();
  void Stop();
  bool Up() const { return link_->up(); }
  TNatsLinkCounters Counters() const { return link_->counters(); }
  uint32_t Outages() const { return outages_; }

  bool SendToNode(uint32_t node, std::string_view batch) override;
  bool SendToAll(std::string_view batch) override;

  void OnNatsMessage(TNatsSubject subject, std::string_view payload) override;
  void OnNatsState(bool up) override;

 private:
  std::string url_;
  std::function<void(const std::string&)> warn_;
  std::unique_ptr<TNatsLink> link_;
  TClusterRouter* router_ = nullptr;
  bool down_reported_ = false;
  uint32_t outages_ = 0;
};

}  // namespace korvel
