// Communities of many kit nodes on 127.0.0.1: introductions, discovery, DHT, and datagrams
// that must be dropped without an answer.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "test_nodes.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/dht_provider.hpp"
#include "vorn/discovery/discovery_community.hpp"
#include "vorn/discovery/strategies.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;
using vorn_test::Node;

// Counts every datagram an endpoint receives.
struct Capture : vorn::EndpointListener {
  // Builds overlay test networks and checks their behaviour. Capture records every datagram an
  // endpoint delivers to it. Network builds N nodes, each with a discovery and a DHT community
  // bootstrapped to node 0's address, and a detached ticker coroutine steps every RandomWalk every
  // 20 ms until stop is cancelled. Tests poll the loop until peer counts or routing tables reach
  // thresholds, then call unload, which cancels the ticker before unloading the communities. Other
  // tests send malformed datagrams, check peer limits and blacklisting, round-trip a peer snapshot
  // and move an endpoint off a taken port.
  void on_packet(const vorn::Address&, std::string_view data) override { packets.emplace_back(data); }
  std::vector<std::string> packets;
};

struct Network {
  explicit Network(boost::asio::io_context& loop, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) nodes.push_back(std::make_unique<Node>(loop));
    for (auto& node : nodes) {
      // The second settings argument is the one the hub test sets to 3 to cap its peers. Here
      // discovery gets 100 and DHT 60.
      discovery.push_back(std::make_shared<vorn::DiscoveryCommunity>(node->settings(loop, 100)));
      dht.push_back(std::make_shared<vorn::DHTDiscoveryCommunity>(node->settings(loop, 60)));
      for (vorn::Community* community : {static_cast<vorn::Community*>(discovery.back().get()),
                                         static_cast<vorn::Community*>(dht.back().get())}) {
        // Every community, including node 0's own, bootstraps to node 0's address.
        community->add_bootstrapper(std::make_unique<vorn::AddressBootstrapper>(
            std::vector<vorn::Address>{nodes.front()->address()}, std::vector<vorn::DomainAddress>{}));
        // One strategy per community, so a network of N nodes steps 2N walks.
        strategies.push_back(std::make_shared<vorn::RandomWalk>(community));
      }
    }
    // A small ticker: every strategy steps every 20 ms.
    common::spawn_detached(loop.get_executor(), [](Network* self) -> common::awaitable<void> {
      while (!self->stop.cancelled()) {
        for (auto& strategy : self->strategies) strategy->step();
        co_await common::sleep_for(20ms, self->stop);
      }
    }(this), "test ticker");
  }
  void unload(boost::asio::io_context& loop) {
    // Cancelled first, so that no strategy steps a community while it is being unloaded.
    stop.cancel();
    for (auto& c : discovery) run_to_completion(loop, c->unload());
    for (auto& c : dht) run_to_completion(loop, c->unload());
  }
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::shared_ptr<vorn::DiscoveryCommunity>> discovery;
  std::vector<std::shared_ptr<vorn::DHTDiscoveryCommunity>> dht;
  std::vector<std::shared_ptr<vorn::DiscoveryStrategy>> strategies;
  common::CancelToken stop;
};

TEST(Community, TenPeersOnOneAddressFindEachOtherThroughIntroductions) {
  boost::asio::io_context loop;
  Network network(loop, 10);
  const bool connected = run_until(loop, [&] {
    for (std::size_t i = 0; i < network.nodes.size(); ++i) {
      // A node counts as connected only when both of its communities have at least 5 peers.
      if (network.discovery[i]->get_peers().size() < 5 || network.dht[i]->get_peers().size() < 5) return false;
    }
    return true;
  }, 30s);
  // Reports per-node counts only when the 30 s wait failed.
  for (std::size_t i = 0; i < network.nodes.size() && !connected; ++i) {
    ADD_FAILURE() << "node " << i << ": " << network.discovery[i]->get_peers().size() << " discovery peers, "
                  << network.dht[i]->get_peers().size() << " DHT peers";
  }
  ASSERT_TRUE(connected);
  for (std::size_t i = 1; i < network.nodes.size(); ++i) {
    std::set<vorn::Address> addresses;
    for (const auto& peer : network.discovery[i]->get_peers()) {
      EXPECT_EQ(peer->address.host(), "127.0.0.1");
      addresses.insert(peer->address);
    }
    // Peers beyond the bootstrap node, each its own peer despite the shared IP address.
    EXPECT_GE(addresses.size(), 5u);
    EXPECT_FALSE(addresses.count(network.nodes[i]->address()));
  }
  // Similarity exchanges taught every node that its peers also run the DHT.
  EXPECT_TRUE(run_until(loop, [&] {
    for (const auto& peer : network.discovery[4]->get_peers()) {
      // The DHT community id must appear among the services known for each of node 4's discovery
      // peers.
      if (!network.nodes[4]->network->get_services_for_peer(peer).count(vorn::DHTDiscoveryCommunity::COMMUNITY_ID)) {
        return false;
      }
    }
    return true;
  }, 10s));
  network.unload(loop);
}

TEST(Community, DHTFindsAPeerByMemberIdAndStoresValues) {
  boost::asio::io_context loop;
  Network network(loop, 8);
  // Each DHT needs at least 4 routing-table entries before lookups are tried.
  ASSERT_TRUE(run_until(loop, [&] {
    for (auto& dht : network.dht) {
      if (dht->routing_table().size() < 4) return false;
    }
    return true;
  }, 30s));
  // Find node 7 from node 2 without it being a verified peer of node 2.
  const auto target = network.nodes[7]->peer->mid();
  // Dropping node 7 from node 2's verified peers forces connect_peer to find it through the DHT
  // rather than locally.
  network.nodes[2]->network->remove_peer(network.nodes[2]->network->get_verified_by_mid(target));
  std::vector<vorn::PeerPtr> found;
  run_to_completion(loop, [](vorn::DHTDiscoveryCommunity& dht, std::string mid, std::vector<vorn::PeerPtr>& out)
                              -> common::awaitable<void> { out = co_await dht.connect_peer(mid); }(*network.dht[2], target, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->address, network.nodes[7]->address());
  EXPECT_EQ(found[0]->mid(), target);

  // A hidden-service announcement stored from node 1 is found from node 5.
  vorn::DHTCommunityProvider announcer(network.dht[1].get(), 7759);
  vorn::DHTCommunityProvider seeker(network.dht[5].get(), 7759);
  const std::string info_hash(20, '\x42');
  // The point carries node 1's address and public key, node 3's public key as the seeder key, and
  // the current unix time. The lookup must return the same address and seeder key.
  vorn::IntroductionPoint point{network.nodes[1]->address(), network.nodes[1]->peer->public_key_bin(),
                                network.nodes[3]->peer->public_key_bin(),
                                static_cast<std::uint64_t>(vorn::unix_time())};
  bool announced = false;
  std::optional<std::pair<std::string, std::vector<vorn::IntroductionPoint>>> looked_up;
  // Announce and lookup run in one coroutine, so the lookup starts only after the announcement has
  // finished.
  run_to_completion(loop, [](vorn::DHTCommunityProvider& a, vorn::DHTCommunityProvider& s, std::string key,
                             vorn::IntroductionPoint point, bool& announced, auto& looked_up) -> common::awaitable<void> {
    announced = co_await a.announce(key, point);
    looked_up = co_await s.lookup(key);
  }(announcer, seeker, info_hash, point, announced, looked_up));
  EXPECT_TRUE(announced);
  ASSERT_TRUE(looked_up);
  ASSERT_EQ(looked_up->second.size(), 1u);
  EXPECT_EQ(looked_up->second[0].address, network.nodes[1]->address());
  EXPECT_EQ(looked_up->second[0].seeder_key, network.nodes[3]->peer->public_key_bin());
  network.unload(loop);
}

TEST(Community, BadDatagramsGetNoAnswerAndLeaveTheCommunityWorking) {
  boost::asio::io_context loop;
  Node server_node(loop), client_node(loop);
  auto server = std::make_shared<vorn::DiscoveryCommunity>(server_node.settings(loop));
  auto client = std::make_shared<vorn::DiscoveryCommunity>(client_node.settings(loop));
  Capture capture;
  // Every reply sent to the client lands in capture, so any answer to a bad datagram is counted.
  client_node.endpoint.add_listener(&capture);

  vorn::IntroductionRequestPayload request;
  request.destination_address = server_node.address();
  request.source_lan_address = client_node.address();
  request.source_wan_address = client_node.address();
  request.identifier = 7;
  // A valid signed request serves as the base for every fault. The raw payload bytes are used to
  // build a request whose signed payload is cut short.
  const auto valid = client->ezr_pack(request);
  const auto payload_bytes = vorn::pack_payload(request);

  auto flipped_signature = valid;
  flipped_signature[flipped_signature.size() - 5] ^= 0x01;
  auto wrong_community = valid;
  wrong_community[10] ^= 0x20;
  const auto truncated_payload = client->pack_message(246, payload_bytes.substr(0, payload_bytes.size() - 3));
  auto wrong_key_length = valid;
  wrong_key_length[24] = 0x20;
  const std::vector<std::pair<const char*, std::string>> faults = {
      {"flipped_signature", flipped_signature},
      {"wrong_community_id", wrong_community},
      {"truncated_signed_payload", truncated_payload},
      {"wrong_key_length", wrong_key_length},
      {"header_only", valid.substr(0, 23)},
      {"cut_signature", valid.substr(0, valid.size() - 10)},
      {"unknown_message", client->pack_message(77, "x")},
  };
  // Each named fault is sent once. None may get a reply or add a peer.
  for (const auto& [fault, bytes] : faults) client_node.endpoint.send(server_node.address(), bytes);

  // Thousands of mutations of the valid request: one to three bytes changed, or cut short.
  std::mt19937 random(1234);
  for (int i = 0; i < 3000; ++i) {
    auto mutated = valid;
    // Every fifth round truncates the request to a random length from 0 to one byte short. Other
    // rounds XOR 1 to 3 random positions with a nonzero value; hitting the same position twice can
    // undo a change.
    if (i % 5 == 0) {
      mutated.resize(random() % valid.size());
    } else {
      for (int n = 0, count = 1 + static_cast<int>(random() % 3); n < count; ++n) {
        mutated[random() % mutated.size()] ^= static_cast<char>(1 + random() % 255);
      }
    }
    client_node.endpoint.send(server_node.address(), mutated);
    if (i % 200 == 0) loop.poll();  // let the server read as we go
  }
  // Half a second for the server to drain what is left before checking for replies and peers.
  run_until(loop, [] { return false; }, 500ms);
  EXPECT_TRUE(capture.packets.empty()) << capture.packets.size() << " answers to bad datagrams";
  EXPECT_TRUE(server->get_peers().empty());

  // The same community still answers a good request.
  client_node.endpoint.send(server_node.address(), valid);
  EXPECT_TRUE(run_until(loop, [&] { return !capture.packets.empty(); }, 5s));
  EXPECT_EQ(server->get_peers().size(), 1u);
  client_node.endpoint.remove_listener(&capture);
  run_to_completion(loop, server->unload());
  run_to_completion(loop, client->unload());
}

TEST(Community, MaxPeersAndBlacklistAreRespected) {
  boost::asio::io_context loop;
  Node hub_node(loop);
  // The hub accepts at most 3 peers. Six walkers try, one of which is blacklisted, so the limit
  // rather than the blacklist decides the count.
  auto hub = std::make_shared<vorn::DiscoveryCommunity>(hub_node.settings(loop, 3));
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::shared_ptr<vorn::DiscoveryCommunity>> walkers;
  for (int i = 0; i < 6; ++i) {
    nodes.push_back(std::make_unique<Node>(loop));
    walkers.push_back(std::make_shared<vorn::DiscoveryCommunity>(nodes.back()->settings(loop)));
  }
  hub_node.network->blacklist_address(nodes[5]->address());
  for (auto& walker : walkers) walker->walk_to(hub_node.address());
  run_until(loop, [] { return false; }, 500ms);
  EXPECT_EQ(hub->get_peers().size(), 3u);
  for (const auto& peer : hub->get_peers()) EXPECT_NE(peer->address, nodes[5]->address());
  // Answered peers learn the hub; the blacklisted one got nothing.
  EXPECT_EQ(walkers[0]->get_peers().size(), 1u);
  EXPECT_TRUE(walkers[5]->get_peers().empty());
  for (auto& walker : walkers) run_to_completion(loop, walker->unload());
  run_to_completion(loop, hub->unload());
}

TEST(Network, SavedPeerListRoundTripsAndSurvivesDamage) {
  boost::asio::io_context loop;
  vorn::Network network;
  std::vector<vorn::PeerPtr> peers;
  for (int i = 0; i < 3; ++i) {
    auto peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate().pub(),
                                             vorn::Address{0x7f000001, static_cast<std::uint16_t>(5000 + i)});
    network.add_verified_peer(peer);
    // Each peer is marked as running the same 20-byte service, which is what
    // get_walkable_addresses filters on after loading.
    network.discover_services(peer, {std::string(20, 'c')});
  }
  const auto saved = network.snapshot();
  vorn::Network restored;
  EXPECT_EQ(restored.load_snapshot(saved), 3u);
  EXPECT_EQ(restored.get_walkable_addresses(std::string(20, 'c')).size(), 3u);
  vorn::Network damaged;
  // Cutting the last 5 bytes spoils only the last record, so 2 of the 3 peers load. Four 0xff
  // bytes load none.
  EXPECT_EQ(damaged.load_snapshot(saved.substr(0, saved.size() - 5)), 2u);
  EXPECT_EQ(damaged.load_snapshot(std::string("\xff\xff\xff\xff", 4)), 0u);
}

TEST(UDPEndpoint, ATakenPortMovesTheNodeToTheNextFreePort) {
  boost::asio::io_context loop;
  Node first(loop);
  const auto taken = first.address().port;
  // The second endpoint asks for the port the first already holds. open must succeed on a higher
  // port within 100 of it.
  vorn::UDPEndpoint second(loop.get_executor(), taken, "127.0.0.1");
  bool opened = false;
  run_to_completion(loop, [](vorn::UDPEndpoint& endpoint, bool& result) -> common::awaitable<void> {
    result = co_await endpoint.open();
  }(second, opened));
  ASSERT_TRUE(opened);
  EXPECT_GT(second.get_address().port, taken);
  EXPECT_LE(second.get_address().port, taken + 100);
  // Both sockets work: a datagram to the moved node arrives there.
  Capture capture;
  second.add_listener(&capture);
  first.endpoint.send(second.get_address(), "hello");
  EXPECT_TRUE(run_until(loop, [&] { return !capture.packets.empty(); }, 5s));
  second.remove_listener(&capture);

  // An unparsable address makes open return false instead of throwing.
  vorn::UDPEndpoint bad_address(loop.get_executor(), 0, "not-an-address");
  run_to_completion(loop, [](vorn::UDPEndpoint& endpoint, bool& result) -> common::awaitable<void> {
    result = co_await endpoint.open();
  }(bad_address, opened));
  EXPECT_FALSE(opened);
}

}  // namespace
