// The overlay on virtual time: the clock and timers, the simulated network's delays, loss and
// NAT rules, and networks of real kit nodes (discovery, DHT) that run minutes of overlay time
// in seconds, the same way for the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/discovery_community.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"
#include "vorn/sim/simulation.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::Address;
using vorn::NatType;
using vorn::Simulation;
using vorn::SimulatedNode;
using vorn::SimulatedNodeOptions;

// Seconds of LoopClock time since start. Under a Simulation this is virtual time, so the tests
// below can let hours pass.
double seconds_since(common::LoopClock::time_point start) {
  return std::chrono::duration<double>(common::LoopClock::now() - start).count();
}

TEST(VirtualTime, SleepsWakeInDeadlineOrderAtTheirDeadlinesAndCancelledOnesAtCancel) {
  Simulation sim(1);
  const auto start = common::LoopClock::now();
  std::vector<std::pair<std::string, double>> woke;
  // Records each sleeper's name and wake time. A cancelled sleep lands in the catch and is
  // recorded with a suffix.
  auto sleeper = [&](std::string name, common::LoopClock::duration duration,
                     common::CancelToken token) -> common::awaitable<void> {
    try {
      co_await common::sleep_for(duration, token);
      woke.emplace_back(name, seconds_since(start));
    } catch (const common::Cancelled&) {
      woke.emplace_back(name + " cancelled", seconds_since(start));
    }
  };
  common::CancelToken never, cancel_me;
  // Equal deadlines wake in the order they were set.
  for (auto [name, duration] : std::vector<std::pair<std::string, common::LoopClock::duration>>{
           {"a", 3h}, {"b", 1s}, {"c", 2500ms}, {"d", 1s}}) {
    common::spawn_detached(sim.io.get_executor(), sleeper(name, duration, never), "sleeper");
  }
  // e would wake at 10 s, but the task registered below cancels its token at 2 s.
  common::spawn_detached(sim.io.get_executor(), sleeper("e", 10s, cancel_me), "sleeper");
  vorn::TaskManager tasks(sim.io.get_executor());
  // Runs after 2 s of virtual time and cancels only e's token.
  tasks.register_task("cancel", [&] { cancel_me.cancel(); }, 2s);

  // Advances virtual time by 4 h, past a's 3 h deadline, without waiting 4 h of real time.
  sim.run_for(4h);
  const std::vector<std::pair<std::string, double>> expected{
      {"b", 1.0}, {"d", 1.0}, {"e cancelled", 2.0}, {"c", 2.5}, {"a", 3 * 3600.0}};
  // Order: the two 1 s deadlines, the cancel at 2 s, then 2.5 s and 3 h.
  EXPECT_EQ(woke, expected);
  EXPECT_DOUBLE_EQ(seconds_since(start), 4 * 3600.0);
  // run_for ends exactly at the requested time.
  EXPECT_DOUBLE_EQ(sim.elapsed_seconds(), 4 * 3600.0);
  // Unix time moves with the virtual clock.
  EXPECT_DOUBLE_EQ(vorn::unix_time(), common::VirtualTime::UNIX_START + 4 * 3600.0);
}

TEST(VirtualTime, RepeatingTasksKeepTheirIntervalAndRandomDrawsFollowTheSeed) {
  // Runs one seeded simulation and returns every random draw it made, including the last byte of a
  // freshly generated key.
  auto draws = [](std::uint64_t seed) {
    Simulation sim(seed);
    vorn::TaskManager tasks(sim.io.get_executor());
    std::vector<double> runs;
    std::vector<std::uint32_t> drawn;
    const auto start = common::LoopClock::now();
    tasks.register_task("tick", [&] {
      runs.push_back(seconds_since(start));
      drawn.push_back(vorn::secure_random_uniform(1000));
    }, 1s, 5s);
    sim.run_for(21s);
    EXPECT_EQ(runs, (std::vector<double>{1, 6, 11, 16, 21}));
    drawn.push_back(static_cast<std::uint32_t>(vorn::PrivateKey::generate().pub().key_to_bin().back()));
    return drawn;
  };
  // secure_random_uniform and key generation follow the simulation's seed: equal seeds give equal
  // draws, different seeds do not.
  EXPECT_EQ(draws(5), draws(5));
  EXPECT_NE(draws(5), draws(6));
}

// Collects what an endpoint receives, with the virtual time of arrival.
struct Inbox : vorn::EndpointListener {
  void on_packet(const Address& source, std::string_view data) override {
    // A string_view does not own its bytes, so they are copied into the entry.
    received.push_back({source, std::string(data), common::LoopClock::now()});
  }
  struct Entry {
    Address source;
    std::string data;
    common::LoopClock::time_point at;
  };
  std::vector<Entry> received;
};

TEST(SimulatedNetwork, DatagramsArriveAfterLatencyAndJitterAndLossDropsItsShare) {
  // No loss, so every datagram arrives, each delayed by 50 ms plus up to 30 ms of jitter, hence
  // the 50 to 80 ms bounds below.
  Simulation sim(7, vorn::LinkConditions{.latency = 50ms, .jitter = 30ms, .loss = 0.0});
  auto a = sim.network.create_endpoint();
  auto b = sim.network.create_endpoint();
  Inbox inbox;
  b->add_listener(&inbox);
  const auto sent_at = common::LoopClock::now();
  for (int i = 0; i < 200; ++i) a->send(b->public_address(), "datagram " + std::to_string(i));
  sim.run_for(1s);
  ASSERT_EQ(inbox.received.size(), 200u);
  std::set<common::LoopClock::duration> delays;
  for (const auto& entry : inbox.received) {
    EXPECT_EQ(entry.source, a->public_address());
    const auto delay = entry.at - sent_at;
    EXPECT_GE(delay, 50ms);
    EXPECT_LE(delay, 80ms);
    delays.insert(delay);
  }
  EXPECT_GT(delays.size(), 50u);  // the jitter spreads them out

  sim.network.set_conditions(vorn::LinkConditions{.latency = 10ms, .jitter = 0ms, .loss = 0.25});
  inbox.received.clear();
  for (int i = 0; i < 4000; ++i) a->send(b->public_address(), "x");
  sim.run_for(1s);
  // Losing a quarter of 4000 leaves about 3000, and ±150 allows for random variation.
  EXPECT_NEAR(static_cast<double>(inbox.received.size()), 3000.0, 150.0);
  // Every datagram that did not arrive is counted as lost.
  EXPECT_EQ(sim.network.counters().lost, 4000u - inbox.received.size());

  // A closed endpoint receives nothing.
  b->close();
  a->send(b->public_address(), "late");
  sim.run_for(1s);
  // The single send to the closed endpoint is counted as unreachable.
  EXPECT_EQ(sim.network.counters().unreachable, 1u);
}

TEST(SimulatedNetwork, NatRulesDecideWhoGetsThrough) {
  struct Case {
    NatType nat;
    bool sent_to_stranger;  // the NATed endpoint sent to someone else first
    bool sent_to_sender;    // ... or to the one who then writes to it
    bool delivered;
  };
  // In this table, full_cone lets a stranger in once the NATed endpoint has sent anywhere.
  // port_restricted only admits the peer it sent to. symmetric turns away even that peer's knock
  // at the public address.
  const std::vector<Case> cases{
      {NatType::none, false, false, true},
      {NatType::full_cone, false, false, false},
      {NatType::full_cone, true, false, true},
      {NatType::port_restricted, true, false, false},
      {NatType::port_restricted, false, true, true},
      {NatType::symmetric, false, true, false},  // its mapping towards the sender differs
  };
  for (const auto& c : cases) {
    // A fresh simulation per case, so no NAT mapping carries over between cases.
    Simulation sim(3);
    auto behind = sim.network.create_endpoint(c.nat);
    auto sender = sim.network.create_endpoint();
    auto stranger = sim.network.create_endpoint();
    Inbox at_behind, at_sender;
    behind->add_listener(&at_behind);
    sender->add_listener(&at_sender);
    if (c.sent_to_stranger) behind->send(stranger->public_address(), "hello");
    if (c.sent_to_sender) behind->send(sender->public_address(), "hello");
    // The NATed endpoint's own datagrams go out and arrive before the knock is sent.
    sim.run_for(1s);
    sender->send(behind->public_address(), "knock");
    sim.run_for(1s);
    // Casts the enum so the failing case prints as a number.
    EXPECT_EQ(!at_behind.received.empty(), c.delivered) << static_cast<int>(c.nat);
    if (c.nat != NatType::none) {
      // Behind any NAT, the endpoint's own address differs from the one others see.
      EXPECT_NE(behind->get_address(), behind->public_address());
    }
  }

  // Behind a symmetric NAT an answer to the address the datagram came from gets through, until
  // the mapping times out.
  Simulation sim(3);
  auto behind = sim.network.create_endpoint(NatType::symmetric);
  auto server = sim.network.create_endpoint();
  Inbox at_behind, at_server;
  behind->add_listener(&at_behind);
  server->add_listener(&at_server);
  behind->send(server->public_address(), "hello");
  sim.run_for(1s);
  ASSERT_EQ(at_server.received.size(), 1u);
  // The source the server saw, which is the symmetric NAT's mapping towards this server.
  const auto mapped = at_server.received.front().source;
  server->send(mapped, "answer");
  sim.run_for(1s);
  EXPECT_EQ(at_behind.received.size(), 1u);
  // After NAT_TIMEOUT with no traffic from behind, the same reply to the mapped address is no
  // longer delivered.
  sim.run_for(vorn::SimulatedNetwork::NAT_TIMEOUT);
  server->send(mapped, "too late");
  sim.run_for(1s);
  EXPECT_EQ(at_behind.received.size(), 1u);
}

// A network of `size` nodes with discovery and DHT that bootstrap from the first few.
struct TestNetwork {
  // Odd-indexed nodes get nat_of_odd_nodes and even ones none. Node 0 gets one second alone before
  // the rest join.
  TestNetwork(Simulation& sim, std::size_t size, NatType nat_of_odd_nodes = NatType::none) : sim(sim) {
    for (std::size_t i = 0; i < size; ++i) {
      add(i % 2 == 1 ? nat_of_odd_nodes : NatType::none);
      if (i == 0) sim.run_for(1s);
    }
  }
  SimulatedNode& add(NatType nat = NatType::none) {
    SimulatedNodeOptions options;
    options.nat = nat;
    // Each new node bootstraps from the first three nodes at most. Node 0 has none, and every
    // later node lists node 0.
    for (std::size_t i = 0; i < std::min<std::size_t>(nodes.size(), 3); ++i) options.bootstrap.push_back(nodes[i]->address());
    nodes.push_back(std::make_unique<SimulatedNode>(sim, options));
    return *nodes.back();
  }
  // Stops every node, allowing each up to a minute, then runs one more minute so the stop traffic
  // plays out on the virtual clock.
  ~TestNetwork() {
    for (auto& node : nodes) sim.run_task(node->stop(), 1min);
    sim.run_for(1min);
  }
  // A reference, so the Simulation must outlive the network.
  Simulation& sim;
  std::vector<std::unique_ptr<SimulatedNode>> nodes;
};

struct RunSummary {
  std::uint64_t trace = 0;
  std::uint64_t delivered = 0;
  std::vector<std::size_t> peers;
  // The defaulted comparison covers trace, delivered and every peer count.
  bool operator==(const RunSummary&) const = default;
};

RunSummary run_network(std::uint64_t seed) {
  // 30 nodes, the odd ones behind port-restricted NAT, with 2 % loss and delays of 30 to 70 ms.
  Simulation sim(seed, vorn::LinkConditions{.latency = 30ms, .jitter = 40ms, .loss = 0.02});
  RunSummary summary;
  {
    TestNetwork network(sim, 30, NatType::port_restricted);
    sim.run_for(2min);
    for (auto& node : network.nodes) summary.peers.push_back(node->discovery->get_peers().size());
    // Read inside the block, so the stop traffic from TestNetwork's destructor is not part of the
    // summary.
    summary.trace = sim.network.trace_hash();
    summary.delivered = sim.network.counters().delivered;
  }
  return summary;
}

TEST(Simulation, TheSameSeedRepeatsEveryDeliveryAndADifferentSeedDoesNot) {
  const auto first = run_network(11);
  const auto again = run_network(11);
  const auto other = run_network(12);
  // More than 1000 deliveries shows the network was busy, so equality below means every one of
  // them repeated.
  EXPECT_GT(first.delivered, 1000u);
  EXPECT_EQ(first, again);
  // Only the trace must differ here, since counts could coincide by chance.
  EXPECT_NE(first.trace, other.trace);
}

TEST(Simulation, ANewNodeLearnsTwentyPeersWithinAMinute) {
  Simulation sim(21, vorn::LinkConditions{.latency = 40ms, .jitter = 40ms, .loss = 0.02});
  // Sixty nodes, the odd ones behind full-cone NAT, given 3 min to settle.
  TestNetwork network(sim, 60, NatType::full_cone);
  sim.run_for(3min);
  // It knows only one node of the network to begin with.
  SimulatedNodeOptions options;
  // With a single known node, every further peer must be learned through the network.
  options.bootstrap = {network.nodes[37]->address()};
  // Added to network.nodes, so the destructor stops it with the rest.
  network.nodes.push_back(std::make_unique<SimulatedNode>(sim, options));
  auto& newcomer = *network.nodes.back();
  const auto start = common::LoopClock::now();
  // run_until returns false if 20 peers are not known within one minute of virtual time.
  ASSERT_TRUE(sim.run_until([&] { return newcomer.discovery->get_peers().size() >= 20; }, 1min));
  EXPECT_LT(seconds_since(start), 60.0);
  // They are real peers of the network that answered, with the communities they serve.
  for (const auto& peer : newcomer.discovery->get_peers()) {
    auto services = newcomer.network->get_services_for_peer(peer);
    // Each peer must be known to serve the DHT community.
    EXPECT_TRUE(services.count(vorn::DHTDiscoveryCommunity::COMMUNITY_ID)) << peer->to_string();
  }
}

TEST(Simulation, DhtLookupsFindStoredValuesAndPeersAcrossFortyNodes) {
  Simulation sim(31, vorn::LinkConditions{.latency = 40ms, .jitter = 40ms, .loss = 0.02});
  TestNetwork network(sim, 40, NatType::full_cone);
  sim.run_for(5min);

  const std::string key = vorn::sha1("a key");
  std::vector<vorn::PeerPtr> stored_at;
  ASSERT_TRUE(sim.run_task([](SimulatedNode& node, std::string key, std::vector<vorn::PeerPtr>& out) -> common::awaitable<void> {
    // Awaitables go into locals first: GCC 12 mishandles temporaries inside co_await.
    auto pending = node.dht->store_value(key, std::string("the value"));
    out = co_await std::move(pending);
  }(*network.nodes[5], key, stored_at), 1min));
  ASSERT_FALSE(stored_at.empty());

  std::size_t found_value = 0, found_peer = 0;
  const std::size_t lookups = 10;
  for (std::size_t i = 0; i < lookups; ++i) {
    // Askers are nodes 10, 13, …, 37, and each looks for the node seven further on, modulo 40. The
    // last asker, 37, looks for node 4.
    auto& asker = *network.nodes[10 + i * 3];
    auto& wanted = *network.nodes[(10 + i * 3 + 7) % network.nodes.size()];
    std::vector<std::string> values;
    std::vector<vorn::PeerPtr> peers;
    // Key and mid are copied into the coroutine frame. The outputs are references to locals of
    // this iteration, which waits for the task to finish.
    ASSERT_TRUE(sim.run_task([](SimulatedNode& asker, std::string key, std::string mid, std::vector<std::string>& values,
                                std::vector<vorn::PeerPtr>& peers) -> common::awaitable<void> {
      auto finding = asker.dht->find_values(key);
      values = co_await std::move(finding);
      auto connecting = asker.dht->connect_peer(mid);
      peers = co_await std::move(connecting);
    }(asker, key, wanted.peer->mid(), values, peers), 2min));
    found_value += values == std::vector<std::string>{"the value"} ? 1 : 0;
    // A peer lookup counts only when the first result carries the wanted node's public key.
    found_peer += (!peers.empty() && peers.front()->public_key_bin() == wanted.peer->public_key_bin()) ? 1 : 0;
  }
  // 2 % loss may cost a lookup now and then, not more.
  EXPECT_GE(found_value, lookups - 1);
  EXPECT_GE(found_peer, lookups - 1);
}

// Beyond a few dozen nodes a lookup only works when every node knows its own neighbourhood
// and answers sent together are all counted: values land at the nodes closest to their key,
// and lookups from anywhere reach them within a few rounds.
TEST(Simulation, DhtStoresAtTheClosestNodesAndLookupsFindThemAcrossTwoHundredNodes) {
  // These conditions set no loss, and the checks below expect every lookup to succeed.
  Simulation sim(51, vorn::LinkConditions{.latency = 40ms, .jitter = 60ms});
  std::vector<std::unique_ptr<SimulatedNode>> nodes;
  for (std::size_t i = 0; i < 200; ++i) {
    SimulatedNodeOptions options;
    options.discovery = false;
    // Each knows three earlier nodes, the first ones only for the first few.
    for (std::size_t j = 0; j < std::min<std::size_t>(i, 3); ++j) {
      // The modulo keeps each pick below i, so it names an existing node, and picks can repeat.
      // For i = 2: 15838 % 2 = 0 and 120567 % 2 = 1, which gives nodes 0 and 1.
      options.bootstrap.push_back(nodes[(i * 7919 + j * 104729) % i]->address());
    }
    nodes.push_back(std::make_unique<SimulatedNode>(sim, options));
  }
  sim.run_for(3min);

  const std::string key = vorn::sha1("a key among many");
  std::vector<vorn::PeerPtr> stored_at;
  ASSERT_TRUE(sim.run_task([](SimulatedNode& node, std::string key, std::vector<vorn::PeerPtr>& out) -> common::awaitable<void> {
    auto pending = node.dht->store_value(key, std::string("the value"));
    out = co_await std::move(pending);
  }(*nodes[17], key, stored_at), 1min));
  // Accepted by most of the eight nodes truly closest to the key, and by no node far from it.
  std::vector<std::string> by_distance;
  // Distances of every node's id from the key, sorted, so a node's rank is the number of nodes
  // strictly closer than it.
  for (const auto& node : nodes) by_distance.push_back(vorn::distance(node->peer->mid(), key));
  std::sort(by_distance.begin(), by_distance.end());
  std::size_t among_closest = 0;
  for (const auto& peer : stored_at) {
    // lower_bound finds the first equal distance, which gives the rank. Below 16 counts as near,
    // below 8 as among the closest eight.
    const auto rank = std::lower_bound(by_distance.begin(), by_distance.end(), vorn::distance(peer->mid(), key)) -
                      by_distance.begin();
    EXPECT_LT(rank, 16) << peer->to_string();
    among_closest += rank < 8 ? 1 : 0;
  }
  // At least six of the closest eight must have accepted the value.
  EXPECT_GE(among_closest, 6u);

  std::size_t found_value = 0, found_peer = 0, rounds = 0;
  const std::size_t lookups = 20;
  for (std::size_t i = 0; i < lookups; ++i) {
    // Spreads askers and wanted nodes over the 200. For i = 0, node 3 looks for node 101; for i =
    // 1, node 40 looks for node 154.
    auto& asker = *nodes[(i * 37 + 3) % nodes.size()];
    auto& wanted = *nodes[(i * 53 + 101) % nodes.size()];
    std::vector<std::string> values;
    std::vector<vorn::PeerPtr> peers;
    ASSERT_TRUE(sim.run_task([](SimulatedNode& asker, std::string key, std::string mid, std::vector<std::string>& values,
                                std::vector<vorn::PeerPtr>& peers, std::size_t& rounds) -> common::awaitable<void> {
      auto finding = asker.dht->find_values(key);
      values = co_await std::move(finding);
      // Adds the rounds the value lookup took, and the average over all lookups must stay at or
      // below 5.
      rounds += asker.dht->last_lookup_rounds();
      auto connecting = asker.dht->connect_peer(mid);
      peers = co_await std::move(connecting);
    }(asker, key, wanted.peer->mid(), values, peers, rounds), 2min));
    found_value += values == std::vector<std::string>{"the value"} ? 1 : 0;
    found_peer += (!peers.empty() && peers.front()->public_key_bin() == wanted.peer->public_key_bin()) ? 1 : 0;
  }
  // Here every lookup must succeed, unlike the 40-node test.
  EXPECT_EQ(found_value, lookups);
  EXPECT_EQ(found_peer, lookups);
  EXPECT_LE(static_cast<double>(rounds) / lookups, 5.0);

  // Stops every node while sim is still alive, then lets the stops complete.
  for (auto& node : nodes) sim.run_task(node->stop(), 1min);
  sim.run_for(1min);
}

}  // namespace
