// The component that runs channel discovery and remote search (the VediDavuvod community).
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class VediDavuvodCommunity;
class VornComponent;

class VediDavuvodComponent : public Component {
 public:
  // At most this many peers; the random walk looks for this many less ten.
  static constexpr int MAX_PEERS = 50;
  static constexpr int RANDOM_WALK_MAX_PEERS = 30;
  // Above this many peers one random peer is dropped at every walk step.
  static constexpr std::size_t PEERS_KEPT = 20;
  // Test networks are a handful of nodes started together: peers are asked for their channels
  // again much sooner, so that channels published after the start are found.
  static constexpr double TESTNET_REQUERY_INTERVAL = 10;

  VediDavuvodComponent();
  ~VediDavuvodComponent() override;

  // The running community; null before the start and after the shutdown.
  VediDavuvodCommunity* community() const { return community_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  VornComponent* overlay_ = nullptr;
  std::shared_ptr<VediDavuvodCommunity> community_;
};

}  // namespace corvane
