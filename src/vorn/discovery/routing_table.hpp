// The DHT's routing table: buckets of at most K nodes over the 160-bit id space; the bucket
// that holds our own id splits when it is full.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vorn/community/peer.hpp"

namespace vorn {

struct Node {
  explicit Node(PeerPtr peer) : peer(std::move(peer)) {}
  PeerPtr peer;
  common::LoopClock::time_point last_response = common::LoopClock::now();
  common::LoopClock::time_point last_ping_sent{};
  int failed = 0;
  const std::string& id() const { return peer->mid(); }
};
using NodePtr = std::shared_ptr<Node>;

struct Bucket {
  std::string prefix;       // the id bits this bucket covers, as '0'/'1' text
  double last_changed = 0;  // Unix time
  std::vector<NodePtr> nodes;
  bool owns(const std::string& id) const;
};

// 20-byte XOR distance, compared lexicographically.
std::string distance(const std::string& a, const std::string& b);
// The id's first `count` bits as '0'/'1' text.
std::string id_bits(const std::string& id, std::size_t count);

class RoutingTable {
 public:
  static constexpr std::size_t K = 8;

  explicit RoutingTable(std::string my_id);

  // Adds or refreshes a node; returns the stored node, or nullptr when its bucket is full of
  // good nodes. A node with the same id and a new address replaces the old entry.
  NodePtr add(const PeerPtr& peer);
  void remove(const std::string& id);
  NodePtr get(const std::string& id) const;
  bool has(const std::string& id) const { return get(id) != nullptr; }
  // Up to `count` nodes ordered by distance to `target`.
  std::vector<NodePtr> closest_nodes(const std::string& target, std::size_t count = K) const;
  std::vector<NodePtr> all_nodes() const;
  const std::vector<Bucket>& buckets() const { return buckets_; }
  // Marks the bucket that holds `id` as just refreshed.
  void touch(const std::string& id);
  std::size_t size() const;
  const std::string& my_id() const { return my_id_; }

 private:
  Bucket& bucket_for(const std::string& id);
  void split(std::size_t index);
  std::string my_id_;
  std::vector<Bucket> buckets_;
};

}  // namespace vorn
