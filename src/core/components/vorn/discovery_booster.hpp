// Speeds up peer discovery during a community's first two minutes with an extra walker.
#pragma once

#include <memory>

#include "vorn/discovery/strategies.hpp"

namespace vorn {
class Community;
}

namespace corvane {

class DiscoveryBooster {
 public:
  // Without a walker, an edge walk with neighbourhood size 25 and edge length 25 is used.
  explicit DiscoveryBooster(double timeout_in_sec = 120.0, double take_step_interval_in_sec = 0.5,
                            std::shared_ptr<vorn::DiscoveryStrategy> walker = nullptr);

  // Registers "take step" (every interval) and "finish" (after the timeout, cancels "take
  // step") on the community. Does nothing for a null community.
  void apply(vorn::Community* community);

  const std::shared_ptr<vorn::DiscoveryStrategy>& walker() const { return walker_; }

 private:
  double timeout_in_sec_;
  double take_step_interval_in_sec_;
  std::shared_ptr<vorn::DiscoveryStrategy> walker_;
};

}  // namespace corvane
