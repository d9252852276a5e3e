// The overlay component: builds the overlay service from the "vorn" settings, loads the
// kit's discovery communities and offers other components a standard way to register theirs.
#pragma once

#include <memory>
#include <optional>

#include "core/components/component.hpp"
#include "core/components/vorn/vorn_service.hpp"
#include "vorn/community/bootstrapper.hpp"
#include "vorn/community/community.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace vorn {
class DHTDiscoveryCommunity;
class DiscoveryCommunity;
class DriftMeasurementStrategy;
}  // namespace vorn

namespace corvane {

class VornMonitor;

class VornComponent : public Component {
 public:
  // The saved peer list in the state directory.
  static constexpr const char* PEER_LIST_FILE = "vorn_peers.dat";

  VornComponent();
  ~VornComponent() override;

  // Adds a bootstrapper to the community and registers a random walk with target
  // max(0, min(default, peer limit - 10)) (default when the limit is unlimited).
  void initialise_community_by_default(const std::shared_ptr<vorn::Community>& community,
                                       int default_random_walk_max_peers = 20);
  // The kit's default bootstrap list, or a bootstrapper with only the bootstrap override.
  std::unique_ptr<vorn::Bootstrapper> make_bootstrapper() const;
  // Unloads a community from the overlay, or on its own when the overlay is not running.
  common::awaitable<void> unload_community(vorn::Community* community);
  // Settings for a new community on this node: own peer, endpoint, the shared registry (or
  // `network`), and `max_peers` (the kit default when not given).
  vorn::CommunitySettings community_settings(std::shared_ptr<vorn::Network> network = nullptr,
                                             std::optional<int> max_peers = std::nullopt) const;

  // The event-loop drift measurement: the walk-interval monitor's when it runs, else one
  // switched on through enable_drift_measurement (null while off).
  vorn::DriftMeasurementStrategy* drift_measurement() const;
  // Switches a drift measurement on or off. The monitor's own measurement always stays.
  void enable_drift_measurement(bool enable);

  std::unique_ptr<Vorn> vorn;
  vorn::PeerPtr peer;
  std::shared_ptr<vorn::DHTDiscoveryCommunity> dht_discovery_community;
  std::shared_ptr<vorn::DiscoveryCommunity> discovery_community;
  std::unique_ptr<VornMonitor> monitor;

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<vorn::TaskManager> task_manager_;
  std::shared_ptr<vorn::DriftMeasurementStrategy> drift_on_request_;
};

// The random-walk target of a community: max(0, min(default, limit - 10)); the default for
// an unlimited community (limit -1).
int random_walk_target(int max_peers, int default_random_walk_max_peers = 20);

// "host:port" -> a bootstrapper for that one address (IPv4 or host name); nothing when the
// text is not of that form.
std::unique_ptr<vorn::Bootstrapper> make_override_bootstrapper(const std::string& text);

}  // namespace corvane
