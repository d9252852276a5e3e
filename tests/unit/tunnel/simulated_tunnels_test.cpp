// Circuits among simulated nodes on virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorn/sim/simulation.hpp"
#include "vorn/tunnel/hidden_community.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::Simulation;
using vorn::SimulatedNode;
using vorn::SimulatedNodeOptions;

TEST(Simulation, CircuitsOfOneAndThreeHopsEndAtAnExitThroughDistinctNodes) {
  // Seed 41 makes runs repeatable, while 40 ms latency, 40 ms jitter and 1% loss force circuits to
  // cope with delay and drops.
  Simulation sim(41, vorn::LinkConditions{.latency = 40ms, .jitter = 40ms, .loss = 0.01});
  std::vector<std::unique_ptr<SimulatedNode>> nodes;
  for (std::size_t i = 0; i < 30; ++i) {
    SimulatedNodeOptions options;
    options.tunnel = true;
    // Every fifth node is an exit: indices 4, 9, 14, 19, 24 and 29, six in all.
    options.exit = i % 5 == 4;
    options.discovery = false;
    // Each node bootstraps from at most the first three nodes created; node 0 gets no bootstrap
    // addresses.
    for (std::size_t j = 0; j < std::min<std::size_t>(nodes.size(), 3); ++j) options.bootstrap.push_back(nodes[j]->address());
    nodes.push_back(std::make_unique<SimulatedNode>(sim, options));
  }
  // Three minutes of virtual time for the nodes to learn about each other before any circuit is
  // built.
  sim.run_for(3min);

  for (std::size_t hops : {1u, 3u}) {
    // The initiator is node 4 for one hop and node 12 for three; node 4 is itself an exit.
    auto& node = *nodes[hops * 4];
    auto circuit = node.tunnel->create_circuit(hops);
    ASSERT_TRUE(circuit) << hops;
    ASSERT_TRUE(sim.run_until([&] { return circuit->ready.done(); }, 1min));
    EXPECT_TRUE(circuit->is_ready()) << hops;
    EXPECT_EQ(circuit->hops.size(), hops);
    // The last hop is an exit; the hops are distinct nodes.
    EXPECT_TRUE(circuit->exit_flags.count(vorn::PEER_FLAG_EXIT_BT));
    std::set<std::string> distinct;
    for (const auto& hop : circuit->hops) distinct.insert(hop.peer->mid());
    EXPECT_EQ(distinct.size(), hops);
  }

  for (auto& node : nodes) sim.run_task(node->stop(), 1min);
}

}  // namespace
