// Many overlay nodes in one process on virtual time: the real communities and walk strategies
// of the kit over a SimulatedNetwork. Tests and benchmarks build networks from these parts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/virtual_time.hpp"
#include "vorn/community/network.hpp"
#include "vorn/community/peer.hpp"
#include "vorn/crypto/keys.hpp"
#include "vorn/endpoint/simulated_network.hpp"
#include "vorn/tunnel/tunnel_settings.hpp"

namespace vorn {

// The discovery and tunnel communities' headers cannot share a translation unit (their ping
// payloads share names): users include the ones they use.
class Community;
class DiscoveryCommunity;
class DHTDiscoveryCommunity;
class DHTCommunityProvider;
class HiddenTunnelCommunity;
class DiscoveryStrategy;
class TaskManager;

// The loop, the virtual clock, the seeded random stream and the network of one simulation.
// Only one may exist at a time in a process (they install the clock and the random stream).
class Simulation {
 public:
  explicit Simulation(std::uint64_t seed, LinkConditions conditions = {});
  ~Simulation();

  // Runs until `done` holds (true) or `limit` of virtual time passed (false).
  bool run_until(const std::function<bool()>& done, common::LoopClock::duration limit) {
    return time.run_until(done, limit);
  }
  void run_for(common::LoopClock::duration duration) { time.run_for(duration); }
  // Runs `task` to its end on the loop; false when it did not end within `limit`.
  bool run_task(common::awaitable<void> task, common::LoopClock::duration limit);
  double elapsed_seconds() const { return time.elapsed_seconds(); }

  // Members in this order: each is built on the ones above and must die before them.
  boost::asio::io_context io;
  common::VirtualTime time;
  SeededRandom random;
  SimulatedNetwork network;
};

struct SimulatedNodeOptions {
  NatType nat = NatType::none;
  // Where the communities bootstrap (other nodes' public addresses).
  std::vector<Address> bootstrap;
  bool discovery = true;
  bool dht = true;
  bool tunnel = false;
  bool exit = false;  // offers PEER_FLAG_EXIT_BT
  TunnelSettings tunnel_settings;
  std::string tunnel_community_id = "simulated-tunnels-20";  // 20 bytes
  // Seconds between passes over the walk strategies (every strategy steps once per pass).
  double walk_interval = 0.5;
  // A random walk stops stepping once its community has this many peers.
  int random_walk_target = 20;
};

// One node: its endpoint, registry and key, the communities asked for, and a walker that steps
// their strategies as a host program's overlay service does.
class SimulatedNode {
 public:
  SimulatedNode(Simulation& simulation, SimulatedNodeOptions options);
  ~SimulatedNode();
  SimulatedNode(const SimulatedNode&) = delete;
  SimulatedNode& operator=(const SimulatedNode&) = delete;

  // Where other nodes reach it.
  Address address() const { return endpoint->public_address(); }
  // Unloads every community and closes the endpoint (a node leaving the network).
  common::awaitable<void> stop();
  bool stopped() const { return stopped_; }
  // Verified peers of its discovery community (0 without one).
  std::size_t discovery_peers() const;

  std::unique_ptr<SimulatedEndpoint> endpoint;
  std::shared_ptr<Network> network = std::make_shared<Network>();
  PeerPtr peer;
  std::shared_ptr<DiscoveryCommunity> discovery;
  std::shared_ptr<DHTDiscoveryCommunity> dht;
  std::unique_ptr<DHTCommunityProvider> provider;
  std::shared_ptr<HiddenTunnelCommunity> tunnel;

 private:
  struct Strategy {
    std::shared_ptr<DiscoveryStrategy> strategy;
    int target;  // -1: always steps
  };
  void add_strategy(std::shared_ptr<DiscoveryStrategy> strategy, int target);
  void walk();

  SimulatedNodeOptions options_;
  std::vector<Strategy> strategies_;
  std::unique_ptr<TaskManager> walker_;
  bool stopped_ = false;
};

}  // namespace vorn
