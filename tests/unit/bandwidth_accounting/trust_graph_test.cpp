// The trust graph over a real ledger file: composition two levels around the root, its limits,
// and the radial layout.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "bandwidth_nodes.hpp"
#include "core/components/bandwidth_accounting/trust_calculation/trust_graph.hpp"

namespace {

using namespace corvane::bandwidth;
using bandwidth_test::unsigned_transaction;

std::string key(int index) {
  std::string bin = "LibNaCLPK:" + std::string(64, '\0');
  for (int i = 0; i < 4; ++i) bin[10 + i] = static_cast<char>((index >> (8 * i)) & 0xff);
  return bin;
}

class TrustGraphTest : public ::testing::Test {
 protected:
  testing_support::TemporaryDirectory dir;
  std::string root = key(0);
  BandwidthDatabase ledger{dir / "bandwidth.db", root};
};

TEST_F(TrustGraphTest, ARootWithoutTransactionsIsOneNodeAtTheOrigin) {
  TrustGraph graph(root, ledger);
  graph.compose_graph_data();
  const auto data = graph.compute_node_graph();
  ASSERT_EQ(data["node"].size(), 1u);
  EXPECT_EQ(data["node"][0]["id"], 0);
  EXPECT_EQ(data["node"][0]["key"], vorn::to_hex(root));
  EXPECT_EQ(data["node"][0]["pos"], nlohmann::json::array({0.0, 0.0}));
  EXPECT_TRUE(data["edge"].empty());
}

TEST_F(TrustGraphTest, TwoCounterpartiesSitOnOppositeSidesOfTheRoot) {
  ledger.insert(unsigned_transaction(root, key(1), 1, 500));
  ledger.insert(unsigned_transaction(key(2), root, 1, 2000));
  TrustGraph graph(root, ledger);
  graph.compose_graph_data();
  const auto data = graph.compute_node_graph();
  ASSERT_EQ(data["node"].size(), 3u);
  // Angles 0.5 -/+ pi/2 at radius -0.2, times three nodes: x = 0.6 cos 0.5, y = -0.6 sin 0.5
  // for the first; each axis is then divided by its largest magnitude.
  const auto first = data["node"][1]["pos"];
  const auto second = data["node"][2]["pos"];
  EXPECT_NEAR(first[0].get<double>(), 1.0, 1e-9);
  EXPECT_NEAR(first[1].get<double>(), -1.0, 1e-9);
  EXPECT_NEAR(second[0].get<double>(), -1.0, 1e-9);
  EXPECT_NEAR(second[1].get<double>(), 1.0, 1e-9);
  EXPECT_EQ(data["node"][1]["key"], vorn::to_hex(key(1)));
  EXPECT_EQ(data["node"][1]["total_up"], 500);
  EXPECT_EQ(data["node"][2]["total_down"], 2000);
  EXPECT_EQ(data["node"][0]["total_up"], 2000);
  EXPECT_EQ(data["node"][0]["total_down"], 500);
  EXPECT_EQ(data["edge"], nlohmann::json::parse("[[0, 1], [2, 0]]"));
}

TEST_F(TrustGraphTest, SecondLevelNodesHangBelowTheirCounterpartyAndPairsCountOnce) {
  ledger.insert(unsigned_transaction(root, key(1), 1, 10));
  ledger.insert(unsigned_transaction(key(1), root, 1, 10));  // the same two nodes, other direction
  ledger.insert(unsigned_transaction(key(1), key(3), 1, 10));
  ledger.insert(unsigned_transaction(key(3), key(4), 1, 10));  // three levels out: not composed
  TrustGraph graph(root, ledger);
  graph.compose_graph_data();
  EXPECT_EQ(graph.node_count(), 3u);
  EXPECT_EQ(graph.edge_count(), 3u);
  const auto data = graph.compute_node_graph();
  EXPECT_EQ(data["edge"], nlohmann::json::parse("[[0, 1], [1, 2]]"));
  // One node per level on one line through the root: both at the same angle.
  const auto middle = data["node"][1]["pos"];
  const auto outer = data["node"][2]["pos"];
  EXPECT_NEAR(std::atan2(middle[1].get<double>(), middle[0].get<double>()),
              std::atan2(outer[1].get<double>(), outer[0].get<double>()), 1e-9);
}

TEST_F(TrustGraphTest, CompositionStopsAtItsLimitsAndKeepsWhatItAdded) {
  // 100 counterparties of the root that all transacted with each other: 9,900 distinct pairs
  // among 101 nodes.
  {
    corvane::db::Transaction batch(ledger.database(), corvane::db::TransactionMode::Write);
    for (int i = 1; i <= 100; ++i) ledger.insert(unsigned_transaction(root, key(i), 1, 1));
    for (int i = 1; i <= 100; ++i)
      for (int j = 1; j <= 100; ++j)
        if (i != j) ledger.insert(unsigned_transaction(key(i), key(j), 1, 1));
    batch.commit();
  }
  TrustGraph graph(root, ledger);
  graph.compose_graph_data();
  EXPECT_EQ(graph.edge_count(), 2500u);
  EXPECT_EQ(graph.node_count(), 101u);

  graph.set_limits(20, 0);
  graph.compose_graph_data();
  EXPECT_EQ(graph.node_count(), 20u);
  EXPECT_THROW(graph.get_or_create_node(key(5000)), TrustGraphException);
  EXPECT_EQ(graph.get_or_create_node(key(5000), false), nullptr);
}

TEST(TrustGraphEdges, AreNamedBySha3OfBothKeys) {
  const auto transaction = unsigned_transaction("a", "b", 1, 1);
  // SHA3-224("ab")
  EXPECT_EQ(TrustGraph::edge_id(transaction), "09d27a15bcbab5da828d84dbd66062e5d37049f9b165a65dc581e853");
}

}  // namespace
