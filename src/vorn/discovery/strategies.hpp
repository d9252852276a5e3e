// Walk strategies: each step sends a few messages that find or refresh a community's peers.
// The overlay service calls step() from its ticker.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/address.hpp"
#include "vorn/community/peer.hpp"

namespace vorn {

class Community;
class DiscoveryCommunity;
class DHTCommunity;

class DiscoveryStrategy {
 public:
  // `overlay` may be null for strategies that walk no community (drift measurement).
  explicit DiscoveryStrategy(Community* overlay) : overlay_(overlay) {}
  virtual ~DiscoveryStrategy() = default;

  // Takes one step under the walk lock.
  void step() {
    std::lock_guard lock(walk_lock);
    take_step();
  }
  virtual void take_step() = 0;
  virtual std::string name() const = 0;
  Community* overlay() const { return overlay_; }

  std::recursive_mutex walk_lock;

 protected:
  Community* overlay_;
};

// Walks to addresses that peers introduced, or asks a known peer for a new introduction;
// bootstraps while the community has no peers.
class RandomWalk : public DiscoveryStrategy {
 public:
  // `timeout`: seconds an introduced address gets to answer; `window_size`: introduction
  // requests in flight at most; `reset_chance`: percent of steps that ask a known peer
  // instead of walking an introduced address.
  explicit RandomWalk(Community* overlay, double timeout = 3.0, std::size_t window_size = 5, int reset_chance = 50);
  void take_step() override;
  std::string name() const override { return "RandomWalk"; }

 private:
  double timeout_;
  std::size_t window_size_;
  int reset_chance_;
  std::map<Address, common::LoopClock::time_point> walked_;
};

// Follows chains of introductions ("edges") out from the first peers, so the peers found are
// several hops away from the bootstrap servers.
class EdgeWalk : public DiscoveryStrategy {
 public:
  explicit EdgeWalk(Community* overlay, std::size_t neighborhood_size = 6, std::size_t edge_length = 4,
                    double edge_timeout = 3.0);
  void take_step() override;
  std::string name() const override { return "EdgeWalk"; }
  std::size_t complete_edges() const { return complete_edges_; }

 private:
  std::size_t neighborhood_size_;
  std::size_t edge_length_;
  double edge_timeout_;
  std::vector<PeerPtr> neighborhood_;
  std::vector<Address> edge_;  // starts at a neighbourhood peer
  common::LoopClock::time_point edge_updated_{};
  std::size_t complete_edges_ = 0;
};

// Pings a sample of peers that have been quiet and forgets those quiet for too long.
class RandomChurn : public DiscoveryStrategy {
 public:
  explicit RandomChurn(DiscoveryCommunity* overlay, std::size_t sample_size = 8, double ping_interval = 10.0,
                       double inactive_time = 27.5, double drop_time = 57.5);
  void take_step() override;
  std::string name() const override { return "RandomChurn"; }

 private:
  DiscoveryCommunity* discovery_;
  std::size_t sample_size_;
  double ping_interval_;
  double inactive_time_;
  double drop_time_;
  std::map<std::string, common::LoopClock::time_point> last_ping_;  // mid -> time
};

// Asks a random peer which communities it serves, now and then.
class PeriodicSimilarity : public DiscoveryStrategy {
 public:
  // One request per `interval` seconds however often it steps: a peer's communities change
  // only when it loads or unloads one, and new peers are asked when they are introduced.
  explicit PeriodicSimilarity(DiscoveryCommunity* overlay, double interval = 10.0);
  void take_step() override;
  std::string name() const override { return "PeriodicSimilarity"; }

 private:
  DiscoveryCommunity* discovery_;
  double interval_;
  std::optional<common::LoopClock::time_point> last_request_;
};

// Keeps the DHT routing table alive: pings quiet nodes, drops dead ones.
class PingChurn : public DiscoveryStrategy {
 public:
  explicit PingChurn(DHTCommunity* overlay, double ping_interval = 25.0, double drop_time = 60.0);
  void take_step() override;
  std::string name() const override { return "PingChurn"; }

 private:
  DHTCommunity* dht_;
  double ping_interval_;
  double drop_time_;
};

// Keeps a community small: while it has more than `target` peers, every step forgets one chosen
// at random, so that it keeps meeting new peers instead of the same ones.
class RemovePeers : public DiscoveryStrategy {
 public:
  explicit RemovePeers(Community* overlay, std::size_t target = 20) : DiscoveryStrategy(overlay), target_(target) {}
  void take_step() override;
  std::string name() const override { return "RemovePeers"; }

 private:
  std::size_t target_;
};

}  // namespace vorn
