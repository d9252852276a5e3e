// Random walk, edge walk, churn and similarity strategies.
#include "vorn/discovery/strategies.hpp"

#include <algorithm>

#include "vorn/community/community.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/discovery_community.hpp"

namespace vorn {

namespace {

using SteadyClock = common::LoopClock;

// Draws one element at random; the vector must not be empty, since its size bounds the draw.
template <typename T>
const T& pick(const std::vector<T>& items) {
  return items[secure_random_uniform(static_cast<std::uint32_t>(items.size()))];
}

double seconds_since(SteadyClock::time_point then) {
  return std::chrono::duration<double>(SteadyClock::now() - then).count();
}

}  // namespace

// ---- RandomWalk

RandomWalk::RandomWalk(Community* overlay, double timeout, std::size_t window_size, int reset_chance)
    : DiscoveryStrategy(overlay), timeout_(timeout), window_size_(window_size), reset_chance_(reset_chance) {}

void RandomWalk::take_step() {
  auto& community = *overlay_;
  auto& network = community.network();
  // Introduced addresses that did not answer in time are forgotten.
  for (auto it = walked_.begin(); it != walked_.end();) {
    // Each walked_ entry is one introduction request in flight; one older than timeout_ leaves the
    // window, and its address also leaves the walkable set unless a verified peer answered from
    // it.
    if (seconds_since(it->second) > timeout_) {
      if (!network.get_verified_by_address(it->first)) network.remove_walkable_address(it->first);
      it = walked_.erase(it);
    } else {
      ++it;
    }
  }
  // With window_size_ requests outstanding the step sends nothing; entries leave walked_ only by
  // timing out.
  if (walked_.size() >= window_size_) return;

  const auto peers = community.get_peers();
  // The snapshot stays empty after bootstrapping, so this step may still walk an introduced
  // address but never asks a known peer.
  if (peers.empty()) community.bootstrap();

  std::vector<Address> walkable;
  for (const auto& address : network.get_walkable_addresses(community.community_id())) {
    if (!walked_.count(address)) walkable.push_back(address);
  }
  // A known peer is asked when nothing new is walkable, or when a draw out of 100 falls below
  // reset_chance_; with no peers the step can only walk.
  const bool ask_known_peer = !peers.empty() && (walkable.empty() || static_cast<int>(secure_random_uniform(100)) < reset_chance_);
  if (ask_known_peer) {
    community.get_new_introduction();
  } else if (!walkable.empty()) {
    const auto address = pick(walkable);
    walked_[address] = SteadyClock::now();
    community.walk_to(address);
  }
}

// ---- EdgeWalk

EdgeWalk::EdgeWalk(Community* overlay, std::size_t neighborhood_size, std::size_t edge_length, double edge_timeout)
    : DiscoveryStrategy(overlay),
      neighborhood_size_(neighborhood_size),
      edge_length_(edge_length),
      edge_timeout_(edge_timeout) {}

void EdgeWalk::take_step() {
  auto& community = *overlay_;
  auto& network = community.network();
  // Neighbourhood first: the peers closest to us, found through bootstrapping.
  std::erase_if(neighborhood_, [&](const PeerPtr& peer) { return !network.get_verified_by_mid(peer->mid()); });
  if (neighborhood_.size() < neighborhood_size_) {
    for (const auto& peer : community.get_peers()) {
      if (neighborhood_.size() >= neighborhood_size_) break;
      if (std::none_of(neighborhood_.begin(), neighborhood_.end(), [&](const PeerPtr& p) { return p->mid() == peer->mid(); })) {
        neighborhood_.push_back(peer);
      }
    }
    // Until the neighbourhood is full, each step only gathers peers and returns; no edge is grown.
    if (neighborhood_.size() < neighborhood_size_) {
      if (neighborhood_.empty()) community.bootstrap();
      auto walkable = network.get_walkable_addresses(community.community_id());
      if (!walkable.empty()) {
        community.walk_to(pick(walkable));
      } else {
        community.get_new_introduction();
      }
      return;
    }
  }
  // Extend the current edge by the address its last node introduced, or start a new one.
  if (edge_.empty() || seconds_since(edge_updated_) > edge_timeout_) {
    edge_ = {pick(neighborhood_)->address};
    edge_updated_ = SteadyClock::now();
    community.walk_to(edge_.back());
    return;
  }
  auto last = network.get_verified_by_address(edge_.back());
  if (!last) {
    community.walk_to(edge_.back());  // not answered yet: ask again
    return;
  }
  // The edge grows only by an address the last node introduced and that is not on the edge yet, so
  // it never loops back on itself.
  for (const auto& address : network.get_walkable_addresses(community.community_id())) {
    auto introducer = network.get_introducer(address);
    if (introducer && introducer->mid() == last->mid() && std::find(edge_.begin(), edge_.end(), address) == edge_.end()) {
      edge_.push_back(address);
      edge_updated_ = SteadyClock::now();
      // With edge_length_ 4 the edge completes as the start node plus three introduced hops; it is
      // counted and cleared so the next step starts afresh.
      if (edge_.size() >= edge_length_) {
        ++complete_edges_;
        community.walk_to(address);
        edge_.clear();
      } else {
        community.walk_to(address);
      }
      return;
    }
  }
  // No address from the last node yet: ask it for an introduction so a later step can extend the
  // edge.
  community.get_new_introduction(last);
}

// ---- RandomChurn

RandomChurn::RandomChurn(DiscoveryCommunity* overlay, std::size_t sample_size, double ping_interval,
                         double inactive_time, double drop_time)
    : DiscoveryStrategy(overlay),
      discovery_(overlay),
      sample_size_(sample_size),
      ping_interval_(ping_interval),
      inactive_time_(inactive_time),
      drop_time_(drop_time) {}

void RandomChurn::take_step() {
  auto peers = discovery_->get_peers();
  std::vector<PeerPtr> sample;
  // Each chosen peer is erased from the copy, so none is sampled twice; with fewer than
  // sample_size_ peers, all are taken.
  while (!peers.empty() && sample.size() < sample_size_) {
    const auto index = secure_random_uniform(static_cast<std::uint32_t>(peers.size()));
    sample.push_back(peers[index]);
    peers.erase(peers.begin() + index);
  }
  for (const auto& peer : sample) {
    const double quiet = seconds_since(peer->last_response);
    // With the defaults, a peer quiet for 30 s is pinged at most every 10 s, and one quiet over
    // 57.5 s is removed and its ping time forgotten.
    if (quiet > drop_time_) {
      discovery_->network().remove_peer(peer);
      last_ping_.erase(peer->mid());
    } else if (quiet > inactive_time_) {
      auto last = last_ping_.find(peer->mid());
      if (last == last_ping_.end() || seconds_since(last->second) > ping_interval_) {
        last_ping_[peer->mid()] = SteadyClock::now();
        discovery_->send_ping(peer);
      }
    }
  }
  // Ping times of peers no longer verified are discarded, so the map does not outgrow the verified
  // peers.
  std::erase_if(last_ping_, [&](const auto& entry) { return !discovery_->network().get_verified_by_mid(entry.first); });
}

// ---- PeriodicSimilarity

PeriodicSimilarity::PeriodicSimilarity(DiscoveryCommunity* overlay, double interval)
    : DiscoveryStrategy(overlay), discovery_(overlay), interval_(interval) {}

void PeriodicSimilarity::take_step() {
  // Before any request there is no wait; the time is set only when a request goes out, so steps
  // without peers do not delay the first one.
  if (last_request_ && seconds_since(*last_request_) < interval_) return;
  auto peers = discovery_->get_peers();
  if (peers.empty()) return;
  last_request_ = SteadyClock::now();
  discovery_->send_similarity_request(pick(peers));
}

// ---- PingChurn

PingChurn::PingChurn(DHTCommunity* overlay, double ping_interval, double drop_time)
    : DiscoveryStrategy(overlay), dht_(overlay), ping_interval_(ping_interval), drop_time_(drop_time) {}

void PingChurn::take_step() { dht_->ping_churn(ping_interval_, drop_time_); }

void RemovePeers::take_step() {
  const auto peers = overlay_->get_peers();
  // At most one peer goes per step: with target_ 20 and 23 peers, three steps bring it down to 20.
  if (peers.size() <= target_) return;
  overlay_->network().remove_peer(peers[secure_random_uniform(static_cast<std::uint32_t>(peers.size()))]);
}

}  // namespace vorn
