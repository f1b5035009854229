#include "server/cluster/u_cluster_bus.h"

#include <utility>

namespace korvel {

TClusterBus::TClusterBus(asio::io_context& io, std::string url, uint32_t node_id,
                         std::function<void(const std::string&)> warn)
    : url_(std::move(url)), warn_(std::move(warn)),
      link_(std::make_unique<TNatsLink>(io, url_, node_id, *this)) {}

TClusterBus::~TClusterBus() { Stop(); }

bool TClusterBus::Start() { return link_->Start() == TNatsResult::kOk; }

void TClusterBus::Stop() { link_->Stop(); }

bool TClusterBus::SendToNode(uint32_t node, std::string_view batch) {
  return link_->Publish(node, batch) == TNatsResult::kOk;
}

bool TClusterBus::SendToAll(std::string_view batch) {
  return link_->PublishAll(batch) == TNatsResult::kOk;
}

void TClusterBus::OnNatsMessage(TNatsSubject, std::string_view payload) {
  if (router_ != nullptr) router_->OnBatch(payload);
}

void TClusterBus::OnNatsState(bool up) {
  if (!up) {
    // Once per outage: the line is for a person, not a counter.
    if (!down_reported_) {
      warn_("the broker at " + url_ + " cannot be reached; each node serves its own users meanwhile");
      down_reported_ = true;
      ++outages_;
    }
    return;
  }
  if (down_reported_) warn_("the broker at " + url_ + " is reached again");
  down_reported_ = false;
  // Whatever was sent while the link was down went nowhere: the watches are
  // registered again and what was not acknowledged is sent again.
  if (router_ != nullptr) router_->LinkRestored();
}

}  // namespace korvel
