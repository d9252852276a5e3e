// The trust graph: who transacted with whom around the own peer, two levels deep, built from
// the bandwidth ledger and laid out radially (the own peer at the centre) for the trust view.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/components/bandwidth_accounting/db/database.hpp"

namespace corvane::bandwidth {

// A limit of the graph was reached while adding to it.
class TrustGraphException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TrustGraph {
 public:
  static constexpr std::size_t DEFAULT_MAX_NODES = 500;
  static constexpr std::size_t DEFAULT_MAX_TRANSACTIONS = 2500;
  // Transactions read per key while composing.
  static constexpr std::size_t TRANSACTIONS_PER_KEY = 100;

  struct Node {
    std::size_t id = 0;
    std::string key;  // public key, 74 bytes
    std::int64_t total_up = 0;
    std::int64_t total_down = 0;
  };

  TrustGraph(std::string root_key, BandwidthDatabase& database, std::size_t max_nodes = DEFAULT_MAX_NODES,
             std::size_t max_transactions = DEFAULT_MAX_TRANSACTIONS);

  // Forgets everything; the graph holds the root alone.
  void reset(const std::string& root_key);
  // Changes the limits that are given and not zero.
  void set_limits(std::size_t max_nodes = 0, std::size_t max_transactions = 0);
  // The node of `key`; created (with its totals from the ledger) when absent and allowed.
  // Throws TrustGraphException when the node limit is reached; nullptr when absent and not
  // to be created.
  const Node* get_or_create_node(const std::string& key, bool add_if_not_exist = true);
  // Adds the transaction's nodes and the edge A -> B. Throws TrustGraphException when the
  // transaction limit is reached.
  void add_bandwidth_transaction(const BandwidthTransactionData& transaction);
  // Rebuilds the graph from the ledger: the root's transactions and its counterparties'.
  // A limit ends the composition early with a warning; what was added stays.
  void compose_graph_data();
  // {"node": [{"id", "key", "total_up", "total_down", "pos": [x, y]}, ...], "edge": [[i, j], ...]}
  // in the numbering of the radial layout (root 0 at the origin, positions within [-1, 1]).
  nlohmann::json compute_node_graph() const;

  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edge_ids_.size(); }
  const std::vector<Node>& nodes() const { return nodes_; }
  // Directed edges as node ids, in the order they were added.
  const std::vector<std::pair<std::size_t, std::size_t>>& edges() const { return edges_; }

  // The SHA3-224 hex digest of key A followed by key B: one edge per ordered pair.
  static std::string edge_id(const BandwidthTransactionData& transaction);

 private:
  std::string root_key_;
  BandwidthDatabase& database_;
  std::size_t max_nodes_;
  std::size_t max_transactions_;
  std::vector<Node> nodes_;
  std::map<std::string, std::size_t> node_by_key_;
  std::set<std::string> edge_ids_;
  std::vector<std::pair<std::size_t, std::size_t>> edges_;
  std::set<std::pair<std::size_t, std::size_t>> edge_set_;
};

}  // namespace corvane::bandwidth
