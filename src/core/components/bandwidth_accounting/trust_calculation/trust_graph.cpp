// Composition of the trust graph from the ledger, and its radial layout.
#include "core/components/bandwidth_accounting/trust_calculation/trust_graph.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>

#include <openssl/evp.h>

#include "common/logging.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane::bandwidth {

TrustGraph::TrustGraph(std::string root_key, BandwidthDatabase& database, std::size_t max_nodes,
                       std::size_t max_transactions)
    : database_(database), max_nodes_(max_nodes), max_transactions_(max_transactions) {
  // reset creates the root as node 0 and reads its totals from the ledger. A max_nodes of 0
  // therefore makes construction throw.
  reset(root_key);
}

// The root is created after everything is cleared, so it gets id 0, which compute_node_graph takes
// as the centre.
void TrustGraph::reset(const std::string& root_key) {
  root_key_ = root_key;
  nodes_.clear();
  node_by_key_.clear();
  edge_ids_.clear();
  edges_.clear();
  edge_set_.clear();
  get_or_create_node(root_key_);
}

void TrustGraph::set_limits(std::size_t max_nodes, std::size_t max_transactions) {
  // A zero argument keeps the current limit, so a limit cannot be set to 0 here.
  if (max_nodes) max_nodes_ = max_nodes;
  if (max_transactions) max_transactions_ = max_transactions;
}

const TrustGraph::Node* TrustGraph::get_or_create_node(const std::string& key, bool add_if_not_exist) {
  // Ids are indexes into nodes_. A returned pointer is invalidated by the next node pushed, so
  // callers read it at once.
  if (auto found = node_by_key_.find(key); found != node_by_key_.end()) return &nodes_[found->second];
  if (!add_if_not_exist) return nullptr;
  // Checked before creating. With the default limit of 500, the 501st key throws and the graph
  // keeps its 500 nodes.
  if (nodes_.size() >= max_nodes_)
    throw TrustGraphException("Max node peers (" + std::to_string(max_nodes_) + ") reached in the graph");
  Node node;
  node.id = nodes_.size();
  node.key = key;
  node.total_up = database_.get_total_given(key);
  node.total_down = database_.get_total_taken(key);
  node_by_key_[key] = node.id;
  nodes_.push_back(std::move(node));
  return &nodes_.back();
}

std::string TrustGraph::edge_id(const BandwidthTransactionData& transaction) {
  // The order of concatenation matters: A+B and B+A hash differently, so each direction is its own
  // edge. A SHA3-224 digest is 28 bytes, that is 56 hex digits.
  const std::string input = transaction.public_key_a + transaction.public_key_b;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha3_224(), nullptr);
  return vorn::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void TrustGraph::add_bandwidth_transaction(const BandwidthTransactionData& transaction) {
  // The limit counts distinct ordered pairs and is tested before the duplicate check, so a full
  // graph throws even for a pair it already holds.
  if (edge_ids_.size() >= max_transactions_)
    throw TrustGraphException("Max transactions (" + std::to_string(max_transactions_) + ") reached in the graph");
  auto id = edge_id(transaction);
  // A repeated pair returns before any node lookup, so it never creates nodes.
  if (edge_ids_.count(id)) return;
  const auto from = get_or_create_node(transaction.public_key_a)->id;
  // If B's node hits the node limit here, A's node stays in the graph without an edge.
  const auto to = get_or_create_node(transaction.public_key_b)->id;
  // edge_set_ mirrors edge_ids_ by node ids; the result of the insert keeps a second copy out of
  // edges_.
  if (edge_set_.insert({from, to}).second) edges_.emplace_back(from, to);
  edge_ids_.insert(std::move(id));
}

void TrustGraph::compose_graph_data() {
  // Starts from a fresh graph with the same root, so a rebuild drops nodes no longer reached by
  // the latest reads.
  reset(root_key_);
  try {
    // Two levels: the root's latest transactions, then, for each one, its counterparty's latest,
    // each read capped at TRANSACTIONS_PER_KEY.
    for (const auto& transaction : database_.get_latest_transactions(root_key_, TRANSACTIONS_PER_KEY)) {
      add_bandwidth_transaction(transaction);
      const auto& counterparty =
          transaction.public_key_a == root_key_ ? transaction.public_key_b : transaction.public_key_a;
      // A counterparty met in several root transactions is read again each time; its repeated
      // pairs are skipped by edge id.
      for (const auto& further : database_.get_latest_transactions(counterparty, TRANSACTIONS_PER_KEY))
        add_bandwidth_transaction(further);
    }
  } catch (const TrustGraphException& error) {
    // Only limit errors are caught; ledger errors reach the caller.
    common::get_logger("TrustGraph")->warn("Error composing Trust graph: {}", error.what());
  }
}

nlohmann::json TrustGraph::compute_node_graph() const {
  const std::size_t n = nodes_.size();
  // The undirected graph, neighbours in the order their edges were added.
  std::vector<std::vector<std::size_t>> neighbours(n);
  std::vector<std::pair<std::size_t, std::size_t>> undirected;
  std::set<std::pair<std::size_t, std::size_t>> seen;
  for (const auto& [a, b] : edges_) {
    // minmax folds A -> B and B -> A into one undirected edge. A self-loop is listed once, in its
    // own neighbours.
    const auto key = std::minmax(a, b);
    if (!seen.insert(key).second) continue;
    undirected.emplace_back(a, b);
    neighbours[a].push_back(b);
    if (a != b) neighbours[b].push_back(a);
  }

  // The breadth-first tree from the root.
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<bool> reached(n, false);
  std::deque<std::size_t> queue;
  if (n > 0) {
    reached[0] = true;
    queue.push_back(0);
  }
  while (!queue.empty()) {
    const auto node = queue.front();
    queue.pop_front();
    // Each node's parent is the first reached node that lists it, and children keep the order of
    // the neighbours.
    for (const auto next : neighbours[node]) {
      if (reached[next]) continue;
      reached[next] = true;
      children[node].push_back(next);
      queue.push_back(next);
    }
  }

  // Depth-first placement: a node's width is shared evenly by its children, one level (0.2)
  // further out; placement order gives the new numbering.
  struct Placement {
    double angle = 0;
    double radius = 0;
  };
  std::vector<Placement> placement(n);
  std::vector<std::size_t> order;
  struct Frame {
    std::size_t node;
    double x;
    double level;
    double width;
  };
  std::vector<Frame> stack;
  // The root starts at angle 0.5 with radius 0 and a full circle of width 2π; its children's
  // slices are laid around that angle.
  if (n > 0) stack.push_back({0, 0.5, 0.0, 2 * std::numbers::pi});
  while (!stack.empty()) {
    const auto frame = stack.back();
    stack.pop_back();
    placement[frame.node] = {frame.x, frame.level};
    order.push_back(frame.node);
    const auto& kids = children[frame.node];
    const double k = static_cast<double>(kids.size());
    // Pushed in reverse so that the first child is placed first.
    for (std::size_t i = kids.size(); i-- > 0;) {
      // Children split the parent's width into k equal slices centred on the parent. For the root
      // with k = 2, the centres are 0.5 - π/2 and 0.5 + π/2, each with width π.
      const double centre = frame.x - frame.width / 2 + frame.width / (2 * k) + static_cast<double>(i) * frame.width / k;
      // Levels run -0.2, -0.4 and so on; the negative radius only mirrors a point through the
      // origin.
      stack.push_back({kids[i], centre, frame.level - 0.2, frame.width / k});
    }
  }
  // Nodes the tree does not reach (the composition never makes any) sit at the centre.
  for (std::size_t node = 0; node < n; ++node)
    if (!reached[node]) order.push_back(node);

  std::vector<std::size_t> number(n);
  // number maps a node id to its place in layout order, so the root is 0 and each child is
  // numbered right after its parent's earlier subtrees.
  for (std::size_t i = 0; i < order.size(); ++i) number[order[i]] = i;

  // Polar to Cartesian, scaled by the node count, then each axis to [-1, 1].
  std::vector<std::pair<double, double>> positions(n);
  // Starting above 0 keeps the division defined when every point lies at the origin, as with the
  // root alone.
  double max_x = 0.0001;
  double max_y = 0.0001;
  for (std::size_t node = 0; node < n; ++node) {
    const auto& p = placement[node];
    // Scaling by n is undone by the per-axis normalisation below, except against the 0.0001 floor.
    const double x = p.radius * std::sin(p.angle) * static_cast<double>(n);
    const double y = p.radius * std::cos(p.angle) * static_cast<double>(n);
    positions[node] = {x, y};
    max_x = std::max(max_x, std::abs(x));
    max_y = std::max(max_y, std::abs(y));
  }

  nlohmann::json node_list = nlohmann::json::array();
  for (const auto node : order) {
    const auto& data = nodes_[node];
    // 0.0 rather than -0.0 for a node on an axis.
    const double x = positions[node].first / max_x + 0.0;
    const double y = positions[node].second / max_y + 0.0;
    node_list.push_back({{"id", number[node]},
                         {"key", vorn::to_hex(data.key)},
                         {"total_up", data.total_up},
                         {"total_down", data.total_down},
                         {"pos", {x, y}}});
  }
  nlohmann::json edge_list = nlohmann::json::array();
  // Edges come out in first-seen order, renumbered to the layout's ids.
  for (const auto& [a, b] : undirected) edge_list.push_back({number[a], number[b]});
  return {{"node", std::move(node_list)}, {"edge", std::move(edge_list)}};
}

}  // namespace corvane::bandwidth
