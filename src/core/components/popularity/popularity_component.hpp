// The component that runs the torrent health gossip (the popularity community) over the
// overlay, the metadata store and the torrent checker.
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class PopularityCommunity;
class VornComponent;

class PopularityComponent : public Component {
 public:
  static constexpr int RANDOM_WALK_MAX_PEERS = 30;
  // Above this many peers one random peer is dropped at every walk step.
  static constexpr std::size_t PEERS_KEPT = 20;

  PopularityComponent();
  ~PopularityComponent() override;

  // The running community; null before the start and after the shutdown.
  PopularityCommunity* community() const { return community_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  VornComponent* overlay_ = nullptr;
  std::shared_ptr<PopularityCommunity> community_;
};

}  // namespace corvane
