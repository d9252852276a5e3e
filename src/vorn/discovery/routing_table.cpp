// Kademlia-style routing table.
#include "vorn/discovery/routing_table.hpp"

#include <algorithm>

#include "vorn/endpoint/statistics_endpoint.hpp"

namespace vorn {

namespace {
// A full bucket may replace a node that failed twice or has not answered for this long.
constexpr double BAD_NODE_SECONDS = 15 * 60.0;
}

// The shorter id is padded with zero bytes. String comparison orders chars as unsigned, so for
// equal lengths the order of the results is the numeric order of XOR distances.
std::string distance(const std::string& a, const std::string& b) {
  std::string out(std::max(a.size(), b.size()), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char x = i < a.size() ? a[i] : 0;
    const char y = i < b.size() ? b[i] : 0;
    out[i] = static_cast<char>(x ^ y);
  }
  return out;
}

std::string id_bits(const std::string& id, std::size_t count) {
  std::string bits;
  // Bits are read from the most significant one down and stop at the end of the id. Example: a
  // first byte of 0xA0 with count 3 gives "101".
  for (std::size_t i = 0; i < count && i / 8 < id.size(); ++i) {
    bits.push_back((static_cast<unsigned char>(id[i / 8]) >> (7 - i % 8)) & 1 ? '1' : '0');
  }
  return bits;
}

// The empty prefix owns every id.
bool Bucket::owns(const std::string& id) const { return id_bits(id, prefix.size()) == prefix; }

RoutingTable::RoutingTable(std::string my_id) : my_id_(std::move(my_id)) {
  // The table starts with one bucket that covers the whole id space.
  buckets_.push_back(Bucket{"", unix_time(), {}});
}

Bucket& RoutingTable::bucket_for(const std::string& id) {
  for (auto& bucket : buckets_) {
    if (bucket.owns(id)) return bucket;
  }
  // When no bucket owns the id, the first bucket is used.
  return buckets_.front();
}

void RoutingTable::split(std::size_t index) {
  Bucket old = std::move(buckets_[index]);
  Bucket zero{old.prefix + "0", unix_time(), {}};
  Bucket one{old.prefix + "1", unix_time(), {}};
  // Nodes are divided by the next bit of their id. The "1" bucket is inserted right after the "0"
  // bucket, so the buckets stay in prefix order.
  for (auto& node : old.nodes) (zero.owns(node->id()) ? zero : one).nodes.push_back(node);
  buckets_[index] = std::move(zero);
  buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(one));
}

NodePtr RoutingTable::add(const PeerPtr& peer) {
  // Our own id is never stored.
  if (peer->mid() == my_id_) return nullptr;
  while (true) {
    auto& bucket = bucket_for(peer->mid());
    auto found = std::find_if(bucket.nodes.begin(), bucket.nodes.end(),
                              [&](const NodePtr& node) { return node->id() == peer->mid(); });
    if (found != bucket.nodes.end()) {
      // The same id at a new address or with a new key gets a fresh Node; either way, the response
      // time and failure count are reset below.
      if ((*found)->peer->address != peer->address || (*found)->peer->public_key_bin() != peer->public_key_bin()) {
        *found = std::make_shared<Node>(peer);
        bucket.last_changed = unix_time();
      }
      (*found)->last_response = common::LoopClock::now();
      (*found)->failed = 0;
      return *found;
    }
    if (bucket.nodes.size() < K) {
      bucket.nodes.push_back(std::make_shared<Node>(peer));
      bucket.last_changed = unix_time();
      return bucket.nodes.back();
    }
    // Full: split the bucket that holds our own id, else replace a bad node, else refuse.
    if (bucket.owns(my_id_) && bucket.prefix.size() < 160) {
      const auto index = static_cast<std::size_t>(&bucket - buckets_.data());
      split(index);
      continue;
    }
    const auto now = common::LoopClock::now();
    for (auto& node : bucket.nodes) {
      // The first bad node in bucket order gives way to the new peer.
      if (node->failed >= 2 || std::chrono::duration<double>(now - node->last_response).count() > BAD_NODE_SECONDS) {
        node = std::make_shared<Node>(peer);
        bucket.last_changed = unix_time();
        return node;
      }
    }
    // The bucket is full of good nodes, so the peer is refused.
    return nullptr;
  }
}

void RoutingTable::touch(const std::string& id) { bucket_for(id).last_changed = unix_time(); }

void RoutingTable::remove(const std::string& id) {
  auto& bucket = bucket_for(id);
  const auto before = bucket.nodes.size();
  std::erase_if(bucket.nodes, [&](const NodePtr& node) { return node->id() == id; });
  // `last_changed` moves only when a node was actually removed.
  if (bucket.nodes.size() != before) bucket.last_changed = unix_time();
}

NodePtr RoutingTable::get(const std::string& id) const {
  for (const auto& bucket : buckets_) {
    // Only a bucket whose prefix matches the id can hold it.
    if (!bucket.owns(id)) continue;
    for (const auto& node : bucket.nodes) {
      if (node->id() == id) return node;
    }
  }
  return nullptr;
}

std::vector<NodePtr> RoutingTable::all_nodes() const {
  std::vector<NodePtr> nodes;
  for (const auto& bucket : buckets_) nodes.insert(nodes.end(), bucket.nodes.begin(), bucket.nodes.end());
  return nodes;
}

std::vector<NodePtr> RoutingTable::closest_nodes(const std::string& target, std::size_t count) const {
  auto nodes = all_nodes();
  // Each call copies and sorts every node in the table, computing the distances again on each
  // comparison.
  std::sort(nodes.begin(), nodes.end(), [&](const NodePtr& a, const NodePtr& b) {
    return distance(a->id(), target) < distance(b->id(), target);
  });
  if (nodes.size() > count) nodes.resize(count);
  return nodes;
}

std::size_t RoutingTable::size() const {
  std::size_t total = 0;
  for (const auto& bucket : buckets_) total += bucket.nodes.size();
  return total;
}

}  // namespace vorn
