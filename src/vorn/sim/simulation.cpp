/*
 * Builds the simulated world and its nodes. Simulation owns the loop, virtual clock, seeded random
 * stream and network. Each SimulatedNode takes an endpoint from that network, creates the DHT,
 * discovery and tunnel communities its options ask for, and registers their walk strategies with
 * one periodic task. That task steps each strategy in turn, skipping any whose community already
 * reached its target. stop ends the task first, then unloads the tunnel, discovery and DHT
 * communities in that order, and closes the endpoint last.
 */
#include "vorn/sim/simulation.hpp"

#include "common/errors.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/dht_provider.hpp"
#include "vorn/discovery/discovery_community.hpp"
#include "vorn/discovery/strategies.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace vorn {

// In a file of its own: see the note on the headers in simulation.hpp.
std::shared_ptr<HiddenTunnelCommunity> make_simulated_tunnel(std::string community_id, CommunitySettings settings,
                                                             TunnelSettings tunnel_settings,
                                                             DHTCommunityProvider* provider, bool exit);
// The tunnel community is built, walked and unloaded only through these three functions, so this
// file never needs HiddenTunnelCommunity as a complete type.
std::shared_ptr<DiscoveryStrategy> make_simulated_tunnel_walk(HiddenTunnelCommunity* tunnel);
common::awaitable<void> unload_simulated_tunnel(HiddenTunnelCommunity* tunnel);

// The members are built in declaration order: time on io, then network on time. The same seed
// feeds both the random stream and the network.
Simulation::Simulation(std::uint64_t seed, LinkConditions conditions)
    : time(io), random(seed), network(time, seed, conditions) {}

Simulation::~Simulation() = default;

bool Simulation::run_task(common::awaitable<void> task, common::LoopClock::duration limit) {
  // The flags are shared pointers because the completion handler can outlive this call when the
  // limit passes first; it still writes into them later.
  auto finished = std::make_shared<bool>(false);
  auto failure = std::make_shared<std::exception_ptr>();
  boost::asio::co_spawn(io, std::move(task), [finished, failure](std::exception_ptr error) {
    *failure = error;
    *finished = true;
  });
  const bool ended = run_until([&] { return *finished; }, limit);
  // Only a finished task can leave an error here; a task still running at the limit leaves it
  // empty, and the call returns false.
  if (*failure) std::rethrow_exception(*failure);
  return ended;
}

// The endpoint reads the parameter options.nat, not options_, because options_ is declared last
// and is not built yet at this point.
SimulatedNode::SimulatedNode(Simulation& simulation, SimulatedNodeOptions options)
    : endpoint(simulation.network.create_endpoint(options.nat)), options_(std::move(options)) {
  peer = std::make_shared<Peer>(PrivateKey::generate(), endpoint->get_address());
  const auto executor = simulation.io.get_executor();
  // An empty bootstrap list adds no bootstrapper at all.
  auto with_bootstrap = [&](Community& community) {
    if (!options_.bootstrap.empty()) {
      community.add_bootstrapper(std::make_unique<AddressBootstrapper>(options_.bootstrap, std::vector<DomainAddress>{}));
    }
  };
  // The DHT block runs before the tunnel block because the tunnel receives provider.get(), which
  // stays null when dht is off.
  if (options_.dht) {
    dht = std::make_shared<DHTDiscoveryCommunity>(CommunitySettings{peer, endpoint.get(), network, 60, executor});
    with_bootstrap(*dht);
    add_strategy(std::make_shared<RandomWalk>(dht.get()), options_.random_walk_target);
    // A target of -1 makes the strategy step on every pass, whatever the peer count.
    add_strategy(std::make_shared<PingChurn>(dht.get()), -1);
    provider = std::make_unique<DHTCommunityProvider>(dht.get(), endpoint->get_address().port);
  }
  if (options_.discovery) {
    discovery = std::make_shared<DiscoveryCommunity>(CommunitySettings{peer, endpoint.get(), network, 100, executor});
    with_bootstrap(*discovery);
    add_strategy(std::make_shared<RandomWalk>(discovery.get()), options_.random_walk_target);
    add_strategy(std::make_shared<RandomChurn>(discovery.get()), -1);
    add_strategy(std::make_shared<PeriodicSimilarity>(discovery.get()), -1);
  }
  if (options_.tunnel) {
    tunnel = make_simulated_tunnel(options_.tunnel_community_id,
                                   CommunitySettings{peer, endpoint.get(), network, 30, executor},
                                   options_.tunnel_settings, provider.get(), options_.exit);
    auto walk = make_simulated_tunnel_walk(tunnel.get());
    // The bootstrapper is added through the walk's overlay, which is already a Community pointer;
    // tunnel.get() cannot be converted to a base pointer here because its type is incomplete.
    with_bootstrap(*walk->overlay());
    add_strategy(std::move(walk), options_.random_walk_target);
  }
  walker_ = std::make_unique<TaskManager>(executor, "SimulatedNode");
  // The task has no initial delay, so the first pass runs at once and then repeats every
  // walk_interval seconds.
  walker_->register_task("walk", [this] { walk(); }, Duration::zero(), seconds(options_.walk_interval));
}

SimulatedNode::~SimulatedNode() = default;

void SimulatedNode::add_strategy(std::shared_ptr<DiscoveryStrategy> strategy, int target) {
  strategies_.push_back({std::move(strategy), target});
}

void SimulatedNode::walk() {
  if (stopped_) return;
  for (auto& entry : strategies_) {
    auto* overlay = entry.strategy->overlay();
    // With a target of 20, a community with 20 peers is skipped and one with 19 steps. A null
    // overlay never causes a skip.
    if (entry.target >= 0 && overlay && overlay->get_peers().size() >= static_cast<std::size_t>(entry.target)) continue;
    // A failing strategy is logged, and the pass goes on with the next one.
    try {
      entry.strategy->step();
    } catch (...) {
      common::get_logger("SimulatedNode")
          ->error("Walk step failed: {}", common::describe_exception(std::current_exception()));
    }
  }
}

std::size_t SimulatedNode::discovery_peers() const { return discovery ? discovery->get_peers().size() : 0; }

common::awaitable<void> SimulatedNode::stop() {
  // Repeated calls return at once.
  if (stopped_) co_return;
  stopped_ = true;
  // The walker is shut down first so that no strategy steps on a community that is being unloaded.
  co_await walker_->shutdown_task_manager();
  // The tunnel community uses the DHT through the provider: it goes first.
  if (tunnel) co_await unload_simulated_tunnel(tunnel.get());
  if (discovery) co_await discovery->unload();
  if (dht) co_await dht->unload();
  // The endpoint is closed only after every community has unloaded.
  endpoint->close();
}

}  // namespace vorn
