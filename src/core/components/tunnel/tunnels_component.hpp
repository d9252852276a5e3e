// The component that runs the tunnel community: anonymous downloads over circuits, relaying
// and (when enabled) exit service for other nodes.
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace vorn {
class DHTCommunityProvider;
}

namespace corvane {

class CorvaneTunnelCommunity;
class VornComponent;

class TunnelsComponent : public Component {
 public:
  TunnelsComponent();
  ~TunnelsComponent() override;

  // The running community; null before the start and after the shutdown.
  CorvaneTunnelCommunity* community() const { return community_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  VornComponent* overlay_ = nullptr;
  std::unique_ptr<vorn::DHTCommunityProvider> dht_provider_;
  std::shared_ptr<CorvaneTunnelCommunity> community_;
};

}  // namespace corvane
