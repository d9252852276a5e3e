// VornComponent: endpoint, service, discovery communities, monitor, saved peer list.
#include "core/components/vorn/vorn_component.hpp"

#include <algorithm>
#include <charconv>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "core/components/key/key_component.hpp"
#include "core/components/vorn/vorn_monitor.hpp"
#include "core/config/corvane_config.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/drift.hpp"
#include "vorn/discovery/discovery_community.hpp"
#include "vorn/discovery/strategies.hpp"

namespace corvane {

// Splits at the last colon: "node1:8090" gives host "node1" and port 8090. An empty host, an empty
// or partly numeric port such as "80x", and ports 0 or above 65535 all give null.
std::unique_ptr<vorn::Bootstrapper> make_override_bootstrapper(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return nullptr;
  const auto host = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return nullptr;
  // A host that parses as an address becomes a plain address entry; any other host is kept as a
  // domain name together with the port.
  if (auto address = vorn::Address::from_host(host, static_cast<std::uint16_t>(port))) {
    return std::make_unique<vorn::AddressBootstrapper>(std::vector<vorn::Address>{*address},
                                                       std::vector<vorn::DomainAddress>{});
  }
  return std::make_unique<vorn::AddressBootstrapper>(
      std::vector<vorn::Address>{}, std::vector<vorn::DomainAddress>{{host, static_cast<std::uint16_t>(port)}});
}

// Worked through: limit 60 with default 20 gives min(20, 50) = 20, limit 25 gives 15, and limit 5
// gives -5 clamped to 0. Any negative limit gives the default.
int random_walk_target(int max_peers, int default_random_walk_max_peers) {
  if (max_peers < 0) return default_random_walk_max_peers;
  return std::max(0, std::min(default_random_walk_max_peers, max_peers - 10));
}

VornComponent::VornComponent() : Component("VornComponent") {}
VornComponent::~VornComponent() = default;

vorn::CommunitySettings VornComponent::community_settings(std::shared_ptr<vorn::Network> network,
                                                          std::optional<int> max_peers) const {
  vorn::CommunitySettings settings;
  settings.my_peer = peer;
  settings.endpoint = &vorn->endpoint();
  settings.network = network ? std::move(network) : vorn->network();
  settings.max_peers = max_peers.value_or(vorn::Community::DEFAULT_MAX_PEERS);
  settings.executor = session().executor();
  return settings;
}

std::unique_ptr<vorn::Bootstrapper> VornComponent::make_bootstrapper() const {
  const auto& override_text = session().config().vorn.bootstrap_override;
  if (override_text) {
    // An override that does not parse is logged, and the default bootstrap list is used instead.
    if (auto bootstrapper = make_override_bootstrapper(*override_text)) return bootstrapper;
    logger_->error("Ignoring the bootstrap override {}: expected host:port", *override_text);
  }
  return vorn::make_default_bootstrapper();
}

void VornComponent::initialise_community_by_default(const std::shared_ptr<vorn::Community>& community,
                                                    int default_random_walk_max_peers) {
  community->add_bootstrapper(make_bootstrapper());
  vorn->add_strategy(community, std::make_shared<vorn::RandomWalk>(community.get()),
                     random_walk_target(community->max_peers(), default_random_walk_max_peers));
}

vorn::DriftMeasurementStrategy* VornComponent::drift_measurement() const {
  if (monitor) return monitor->drift_strategy().get();
  return drift_on_request_.get();
}

void VornComponent::enable_drift_measurement(bool enable) {
  // Does nothing before the overlay exists or while the monitor runs; enabling twice keeps the
  // first measurement, and disabling while off does nothing.
  if (!vorn || monitor) return;
  if (enable && !drift_on_request_) {
    drift_on_request_ = std::make_shared<vorn::DriftMeasurementStrategy>(vorn->walk_interval);
    vorn->add_strategy(nullptr, drift_on_request_, -1);
  } else if (!enable && drift_on_request_) {
    // The measurement is removed from the overlay before the pointer is dropped.
    vorn->remove_strategy(drift_on_request_.get());
    drift_on_request_.reset();
  }
}

common::awaitable<void> VornComponent::unload_community(vorn::Community* community) {
  if (vorn) {
    co_await vorn->unload_overlay(community);
  } else if (!community->is_unloaded()) {
    co_await community->unload();  // the overlay never started: the community unloads alone
  }
}

common::awaitable<void> VornComponent::run() {
  co_await Component::run();
  const auto& config = session().config();
  const auto& settings = config.vorn;
  const auto executor = session().executor();
  task_manager_ = std::make_unique<vorn::TaskManager>(executor, "VornComponent");

  std::map<std::string, std::unique_ptr<vorn::Endpoint>> interfaces;
  // In GUI test mode no UDP interface is added, so the dispatcher starts with an empty interface
  // map.
  if (!config.gui_test_mode) {
    interfaces[vorn::DispatcherEndpoint::UDP_IPV4] =
        std::make_unique<vorn::UDPEndpoint>(executor, static_cast<std::uint16_t>(settings.port), settings.address);
  }
  vorn = std::make_unique<Vorn>(executor, settings, std::make_unique<vorn::DispatcherEndpoint>(std::move(interfaces)),
                                settings.statistics);
  const bool started = co_await vorn->start();
  // A failed start throws with the configured address and port, which ends this component's run.
  if (!started) {
    throw std::runtime_error("Could not open the overlay endpoint on " + settings.address + ":" +
                             std::to_string(settings.port));
  }

  auto* keys = co_await require_component<KeyComponent>();
  // The peer needs the endpoint's bound address, so it is made only after the overlay has started;
  // community_settings reads it, so the communities come after it.
  peer = std::make_shared<vorn::Peer>(*keys->primary_key, vorn->endpoint().get_address());

  if (settings.walk_scaling_enabled && !config.gui_test_mode) {
    monitor = std::make_unique<VornMonitor>(*vorn, settings.walk_interval, settings.walk_scaling_upper_limit);
    monitor->start(*task_manager_);
  }

  // Peers saved at the last shutdown are introductions until they answer again.
  const auto peer_list = config.state_dir() / PEER_LIST_FILE;
  if (!config.gui_test_mode && std::filesystem::exists(peer_list)) {
    try {
      // A broken peer list only logs a warning, and startup goes on without the saved peers.
      logger_->info("Loaded {} saved peers", vorn->network()->load_snapshot(common::read_file(peer_list)));
    } catch (const std::exception& error) {
      logger_->warn("Could not read the saved peer list: {}", error.what());
    }
  }

  if (config.dht.enabled) {
    // A limit of 60 gives a random-walk target of min(20, 50) = 20; the discovery community's
    // limit of 100 gives 20 as well.
    dht_discovery_community = std::make_shared<vorn::DHTDiscoveryCommunity>(community_settings(nullptr, 60));
    if (config.gui_test_mode) dht_discovery_community->routing_table() = vorn::RoutingTable(std::string(20, '\0'));
    initialise_community_by_default(dht_discovery_community);
    vorn->add_strategy(dht_discovery_community, std::make_shared<vorn::PingChurn>(dht_discovery_community.get()), -1);
  }
  // The discovery community and its churn and similarity strategies are not loaded in GUI test
  // mode.
  if (config.discovery_community.enabled && !config.gui_test_mode) {
    discovery_community = std::make_shared<vorn::DiscoveryCommunity>(community_settings(nullptr, 100));
    initialise_community_by_default(discovery_community);
    vorn->add_strategy(discovery_community, std::make_shared<vorn::RandomChurn>(discovery_community.get()), -1);
    vorn->add_strategy(discovery_community, std::make_shared<vorn::PeriodicSimilarity>(discovery_community.get()), -1);
  }
  logger_->info("Overlay listening at {} as member {}", vorn->endpoint().get_address().to_string(),
                vorn::to_hex(peer->mid()));
}

common::awaitable<void> VornComponent::shutdown() {
  co_await Component::shutdown();
  // Nothing was built when run failed before creating the overlay.
  if (!vorn) co_return;
  const auto& config = session().config();
  if (!config.gui_test_mode) {
    try {
      // The peer list is saved before anything is unloaded; a write failure only warns, and
      // shutdown continues.
      common::write_file_atomically(config.state_dir() / PEER_LIST_FILE, vorn->network()->snapshot(), true);
    } catch (const std::exception& error) {
      logger_->warn("Could not save the peer list: {}", error.what());
    }
  }
  if (dht_discovery_community) co_await unload_community(dht_discovery_community.get());
  if (discovery_community) co_await unload_community(discovery_community.get());
  if (task_manager_) co_await task_manager_->shutdown_task_manager();
  // The overlay stops last, after the communities and the monitor's tasks that use it are gone.
  co_await vorn->stop();
}

}  // namespace corvane
