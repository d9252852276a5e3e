// Hostile datagrams at live kit nodes on 127.0.0.1: replays from other addresses, forged
// sources that would have a node reflect traffic, a flooded DHT store, lookups fed junk, and
// bulk-transfer reads from forged sources. Each test checks the bound that holds them.
#include <gtest/gtest.h>

#include <set>

#include "test_nodes.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/dht_provider.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"
#include "vorn/eva/eva.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;
using vorn_test::Node;

const std::string HOST_ID(20, '\x5a');

// Every datagram an endpoint receives.
struct Capture : vorn::EndpointListener {
  void on_packet(const vorn::Address& source, std::string_view data) override {
    packets.emplace_back(source, std::string(data));
    bytes += data.size();
  }
  std::vector<std::pair<vorn::Address, std::string>> packets;
  std::size_t bytes = 0;
};

// A plain socket on its own address: a victim whose address is forged, or an attacker's own.
struct Socket {
  Socket(boost::asio::io_context& loop, const std::string& ip = "127.0.0.1") : endpoint(loop.get_executor(), 0, ip) {
    run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
      const bool opened = co_await e.open();
      if (!opened) throw std::runtime_error("could not open a test socket");
    }(endpoint));
    endpoint.add_listener(&capture);
  }
  ~Socket() { endpoint.remove_listener(&capture); }
  vorn::Address address() const { return endpoint.get_address(); }
  vorn::UDPEndpoint endpoint;
  Capture capture;
};

// Signs datagrams for a community with a key of its own, as any stranger can.
struct Forger {
  explicit Forger(const std::string& prefix, vorn::PrivateKey key = vorn::PrivateKey::generate())
      : prefix(prefix), key(std::move(key)) {}
  template <typename Payload>
  std::string signed_message(const Payload& payload, std::uint8_t id = Payload::msg_id) {
    vorn::Writer writer;
    writer.bytes(prefix);
    writer.u8(id);
    writer.varlen16(key.pub().key_to_bin());
    writer.u64(++time);
    writer.bytes(vorn::pack_payload(payload));
    auto packet = writer.take();
    return packet + key.signature(packet);
  }
  std::string prefix;
  vorn::PrivateKey key;
  std::uint64_t time = 0;
};

// The payload of a signed datagram (after header, key block and time, before the signature).
template <typename Payload>
Payload open_signed(const std::string& packet) {
  const std::size_t start = vorn::Community::HEADER_SIZE + 2 + vorn::PUBLIC_KEY_SIZE + 8;
  return vorn::unpack_payload<Payload>(
      std::string_view(packet).substr(start, packet.size() - start - vorn::SIGNATURE_SIZE));
}

std::uint8_t message_id(const std::string& packet) { return static_cast<std::uint8_t>(packet[vorn::Community::PREFIX_SIZE]); }
bool is_eva(const std::string& packet) { return message_id(packet) >= 186 && message_id(packet) <= 190; }

void settle(boost::asio::io_context& loop, std::chrono::milliseconds time = 300ms) {
  run_until(loop, [] { return false; }, time);
}

// ---- addresses move only after a round trip

TEST(HostilePeers, AReplayedIntroductionRequestFromAnotherAddressMovesNobody) {
  boost::asio::io_context loop;
  Node hub_node(loop), peer_node(loop);
  auto hub = std::make_unique<vorn::Community>(HOST_ID, "Hub", hub_node.settings(loop));
  auto peer = std::make_unique<vorn::Community>(HOST_ID, "Peer", peer_node.settings(loop));
  hub->walk_to(peer_node.address());
  ASSERT_TRUE(run_until(loop, [&] { return hub->get_peers().size() == 1; }, 5s));
  ASSERT_EQ(hub->get_peers()[0]->address, peer_node.address());

  // The peer's own signed request, replayed from somewhere else.
  Forger as_peer(hub->prefix(), *peer_node.peer->private_key());
  vorn::IntroductionRequestPayload request;
  request.destination_address = hub_node.address();
  request.source_lan_address = peer_node.address();
  request.source_wan_address = peer_node.address();
  request.identifier = 4242;
  const auto replayed = as_peer.signed_message(request);
  Socket elsewhere(loop);
  for (int i = 0; i < 5; ++i) elsewhere.endpoint.send(hub_node.address(), replayed);
  settle(loop);
  auto known = hub_node.network->get_verified_by_public_key_bin(peer_node.peer->public_key_bin());
  ASSERT_TRUE(known);
  EXPECT_EQ(known->address, peer_node.address());
  // The other address was asked who is there (once), and nobody there could answer for the key.
  std::size_t challenges = 0;
  for (const auto& [source, packet] : elsewhere.capture.packets) {
    if (message_id(packet) == vorn::IntroductionRequestPayload::msg_id) ++challenges;
  }
  EXPECT_EQ(challenges, 1u);

  // The same key really at a new address: its answer to the challenge moves it.
  Node moved_node(loop);
  moved_node.peer = std::make_shared<vorn::Peer>(*peer_node.peer->private_key(), moved_node.address());
  auto moved = std::make_unique<vorn::Community>(HOST_ID, "Moved", moved_node.settings(loop));
  moved->walk_to(hub_node.address());
  EXPECT_TRUE(run_until(loop, [&] {
    auto stored = hub_node.network->get_verified_by_public_key_bin(peer_node.peer->public_key_bin());
    return stored && stored->address == moved_node.address();
  }, 5s));
  for (auto* community : {hub.get(), peer.get(), moved.get()}) run_to_completion(loop, community->unload());
}

TEST(HostilePeers, AStrangerCannotTakeTheAddressOfAKnownPeer) {
  boost::asio::io_context loop;
  Node hub_node(loop), peer_node(loop);
  auto hub = std::make_unique<vorn::Community>(HOST_ID, "Hub", hub_node.settings(loop));
  auto peer = std::make_unique<vorn::Community>(HOST_ID, "Peer", peer_node.settings(loop));
  hub->walk_to(peer_node.address());
  ASSERT_TRUE(run_until(loop, [&] { return hub->get_peers().size() == 1; }, 5s));
  // A fresh key "from" the known peer's address (sent through the peer's own socket, as a
  // forged source would arrive).
  Forger stranger(hub->prefix());
  vorn::IntroductionRequestPayload request;
  request.destination_address = hub_node.address();
  request.identifier = 7;
  peer_node.endpoint.send(hub_node.address(), stranger.signed_message(request));
  settle(loop);
  EXPECT_TRUE(hub_node.network->get_verified_by_public_key_bin(peer_node.peer->public_key_bin()));
  EXPECT_FALSE(hub_node.network->get_verified_by_public_key_bin(stranger.key.pub().key_to_bin()));
  for (auto* community : {hub.get(), peer.get()}) run_to_completion(loop, community->unload());
}

TEST(HostilePeers, AReplayedDHTPingFromAnotherAddressLeavesTheRoutingTableAlone) {
  boost::asio::io_context loop;
  Node hub_node(loop), peer_node(loop);
  auto hub = std::make_unique<vorn::DHTDiscoveryCommunity>(hub_node.settings(loop));
  auto peer = std::make_unique<vorn::DHTDiscoveryCommunity>(peer_node.settings(loop));
  hub->walk_to(peer_node.address());
  ASSERT_TRUE(run_until(loop, [&] { return hub->routing_table().has(peer_node.peer->mid()); }, 5s));
  Forger as_peer(hub->prefix(), *peer_node.peer->private_key());
  Socket elsewhere(loop);
  elsewhere.endpoint.send(hub_node.address(), as_peer.signed_message(vorn::DHTPingRequestPayload{99}));
  ASSERT_TRUE(run_until(loop, [&] { return !elsewhere.capture.packets.empty(); }, 5s));  // answered, same size
  EXPECT_LE(elsewhere.capture.packets.front().second.size(), as_peer.signed_message(vorn::DHTPingRequestPayload{99}).size());
  EXPECT_EQ(hub->routing_table().get(peer_node.peer->mid())->peer->address, peer_node.address());
  for (auto* community : {hub.get(), peer.get()}) run_to_completion(loop, community->unload());
}

TEST(HostilePeers, ForgedDestinationsDoNotSteerTheWanEstimate) {
  boost::asio::io_context loop;
  Node hub_node(loop);
  auto hub = std::make_unique<vorn::Community>(HOST_ID, "Hub", hub_node.settings(loop));
  const vorn::Address forged{0x06060606, 666};
  // Ten strangers, each claiming in its request that we are at the forged address.
  Socket attacker(loop);
  for (int i = 0; i < 10; ++i) {
    Forger stranger(hub->prefix());
    vorn::IntroductionRequestPayload request;
    request.destination_address = forged;
    request.identifier = static_cast<std::uint16_t>(i);
    attacker.endpoint.send(hub_node.address(), stranger.signed_message(request));
  }
  settle(loop);
  EXPECT_NE(hub->my_estimated_wan(), forged);

  // One peer answering five of our requests with the forged address votes once; two honest
  // peers outvote it.
  Forger liar(hub->prefix());
  for (int i = 0; i < 5; ++i) hub->walk_to(attacker.address());
  ASSERT_TRUE(run_until(loop, [&] { return attacker.capture.packets.size() >= 5; }, 5s));
  for (const auto& [source, packet] : attacker.capture.packets) {
    if (message_id(packet) != vorn::IntroductionRequestPayload::msg_id) continue;
    vorn::IntroductionResponsePayload response;
    response.destination_address = forged;
    response.identifier = open_signed<vorn::IntroductionRequestPayload>(packet).identifier;
    attacker.endpoint.send(hub_node.address(), liar.signed_message(response));
  }
  Node honest_a(loop), honest_b(loop);
  auto a = std::make_unique<vorn::Community>(HOST_ID, "A", honest_a.settings(loop));
  auto b = std::make_unique<vorn::Community>(HOST_ID, "B", honest_b.settings(loop));
  hub->walk_to(honest_a.address());
  hub->walk_to(honest_b.address());
  ASSERT_TRUE(run_until(loop, [&] { return hub->get_peers().size() == 3; }, 5s));
  EXPECT_EQ(hub->my_estimated_wan(), hub_node.address());
  for (auto* community : {hub.get(), a.get(), b.get()}) run_to_completion(loop, community->unload());
}

// ---- the DHT does not reflect, and its store is bounded

struct DHTNode {
  explicit DHTNode(boost::asio::io_context& loop) : node(loop), dht(std::make_unique<vorn::DHTDiscoveryCommunity>(node.settings(loop, 60))) {}
  Node node;
  std::unique_ptr<vorn::DHTDiscoveryCommunity> dht;
};

// Asks `hub` for a token from `socket`'s address; the token of its (first) find response.
std::string token_from(boost::asio::io_context& loop, Forger& forger, Socket& socket, const vorn::Address& hub) {
  vorn::FindRequestPayload find;
  find.identifier = 1;
  find.target = std::string(20, '\x01');
  const auto before = socket.capture.packets.size();
  socket.endpoint.send(hub, forger.signed_message(find));
  if (!run_until(loop, [&] { return socket.capture.packets.size() > before; }, 5s)) return {};
  return open_signed<vorn::FindResponsePayload>(socket.capture.packets.back().second).token;
}

TEST(HostilePeers, AFindRequestFromAnUnprovenSourceGetsNoMoreThanItsOwnSize) {
  boost::asio::io_context loop;
  std::vector<std::unique_ptr<DHTNode>> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back(std::make_unique<DHTNode>(loop));
  auto& hub = *nodes.front()->dht;
  for (std::size_t i = 1; i < nodes.size(); ++i) hub.walk_to(nodes[i]->node.address());
  ASSERT_TRUE(run_until(loop, [&] { return hub.routing_table().size() >= 8; }, 5s));

  // A stranger's find request with the victim's address as source.
  Forger stranger(hub.prefix());
  Socket victim(loop);
  vorn::FindRequestPayload find;
  find.identifier = 5;
  find.target = std::string(20, '\x33');
  find.force_nodes = true;
  const auto request = stranger.signed_message(find);
  for (int i = 0; i < 20; ++i) victim.endpoint.send(nodes.front()->node.address(), request);
  settle(loop);
  ASSERT_EQ(victim.capture.packets.size(), 20u);
  EXPECT_LE(victim.capture.bytes, 20 * request.size());
  EXPECT_TRUE(open_signed<vorn::FindResponsePayload>(victim.capture.packets.front().second).nodes.empty());
  EXPECT_FALSE(hub.routing_table().has(stranger.key.pub().key_to_hash()));

  // A real node that proves its address (the token comes back) gets the whole answer, and
  // enters the routing table.
  DHTNode asker(loop);
  asker.dht->walk_to(nodes.front()->node.address());
  ASSERT_TRUE(run_until(loop, [&] { return asker.dht->routing_table().size() == 1; }, 5s));
  std::vector<vorn::PeerPtr> found;
  run_to_completion(loop, [](vorn::DHTCommunity& dht, std::vector<vorn::PeerPtr>& out) -> common::awaitable<void> {
    out = co_await dht.find_nodes(std::string(20, '\x33'));
  }(*asker.dht, found));
  EXPECT_GE(found.size(), 8u);
  EXPECT_TRUE(hub.is_proven(vorn_test::remote_view(asker.node)));
  run_to_completion(loop, asker.dht->unload());
  for (auto& node : nodes) run_to_completion(loop, node->dht->unload());
}

TEST(HostilePeers, TheDHTStoreStaysWithinItsBudgets) {
  boost::asio::io_context loop;
  DHTNode hub(loop);
  const auto hub_address = hub.node.address();
  const std::string value(1024, 'v');

  // One source: its quota, however many keys it uses.
  Forger flooder(hub.dht->prefix());
  Socket source(loop);
  const auto token = token_from(loop, flooder, source, hub_address);
  ASSERT_EQ(token.size(), 20u);
  for (std::uint32_t i = 0; i < 400; ++i) {
    vorn::StoreRequestPayload store;
    store.identifier = i;
    store.token = token;
    store.target = std::string(16, 'k') + std::string(reinterpret_cast<const char*>(&i), 4);
    store.values = {value + std::to_string(i)};
    store.values.front().resize(1024);
    source.endpoint.send(hub_address, flooder.signed_message(store));
    if (i % 50 == 0) loop.poll();
  }
  settle(loop, 500ms);
  EXPECT_LE(hub.dht->stored_bytes_from(source.address().ip), vorn::DHTCommunity::MAX_BYTES_PER_SOURCE);
  EXPECT_GE(hub.dht->stored_bytes_from(source.address().ip), vorn::DHTCommunity::MAX_BYTES_PER_SOURCE - 1024);

  // Many sources under one key: the key keeps its value count; each source its share of it.
  const std::string key(20, 'K');
  std::vector<std::unique_ptr<Socket>> sources;
  for (int s = 0; s < 8; ++s) {
    sources.push_back(std::make_unique<Socket>(loop, "127.0.1." + std::to_string(s + 1)));
    Forger forger(hub.dht->prefix());
    const auto source_token = token_from(loop, forger, *sources.back(), hub_address);
    ASSERT_EQ(source_token.size(), 20u);
    for (int v = 0; v < 6; ++v) {
      vorn::StoreRequestPayload store;
      store.identifier = static_cast<std::uint32_t>(v);
      store.token = source_token;
      store.target = key;
      store.values = {"source " + std::to_string(s) + " value " + std::to_string(v)};
      sources.back()->endpoint.send(hub_address, forger.signed_message(store));
    }
  }
  settle(loop);
  EXPECT_EQ(hub.dht->stored_values(key).size(), vorn::DHTCommunity::MAX_VALUES_PER_KEY);

  // Many sources: the store as a whole stays within its total.
  std::vector<std::unique_ptr<Socket>> more;
  for (int s = 0; s < 40; ++s) {
    more.push_back(std::make_unique<Socket>(loop, "127.0.2." + std::to_string(s + 1)));
    Forger forger(hub.dht->prefix());
    const auto source_token = token_from(loop, forger, *more.back(), hub_address);
    for (std::uint32_t i = 0; i < 130; ++i) {
      vorn::StoreRequestPayload store;
      store.identifier = i;
      store.token = source_token;
      store.target = std::string(12, 'm') + std::string(reinterpret_cast<const char*>(&s), 4) +
                     std::string(reinterpret_cast<const char*>(&i), 4);
      store.values = {value};
      more.back()->endpoint.send(hub_address, forger.signed_message(store));
      if (i % 50 == 0) loop.poll();
    }
  }
  settle(loop, 1000ms);
  EXPECT_LE(hub.dht->stored_bytes(), vorn::DHTCommunity::MAX_STORE_BYTES);
  EXPECT_GE(hub.dht->stored_bytes(), vorn::DHTCommunity::MAX_STORE_BYTES - 64 * 1024);
  run_to_completion(loop, hub.dht->unload());
}

TEST(HostilePeers, ALookupLooksPastJunkAndAnswersServeEveryValueThatFits) {
  boost::asio::io_context loop;
  DHTNode seeker(loop), hostile(loop), holder(loop);
  // The key is the holder's own id: it is the closest node, learnt only from the hostile one.
  const auto key = holder.node.peer->mid();
  hostile.dht->walk_to(holder.node.address());
  seeker.dht->walk_to(hostile.node.address());
  ASSERT_TRUE(run_until(loop, [&] {
    return hostile.dht->routing_table().has(holder.node.peer->mid()) && seeker.dht->routing_table().size() == 1;
  }, 5s));

  Forger planter(hostile.dht->prefix());
  Socket socket(loop);
  auto plant = [&](DHTNode& at, const std::vector<std::string>& values) {
    const auto token = token_from(loop, planter, socket, at.node.address());
    ASSERT_EQ(token.size(), 20u);
    vorn::StoreRequestPayload store;
    store.identifier = 9;
    store.token = token;
    store.target = key;
    store.values = values;
    socket.endpoint.send(at.node.address(), planter.signed_message(store));
    settle(loop, 100ms);
    // The planter proved its address there; it answers no lookups, so it leaves the table.
    at.dht->routing_table().remove(planter.key.pub().key_to_hash());
  };
  // Junk at the first node asked; a valid introduction point behind it.
  plant(hostile, {"junk", std::string(300, 'j')});
  vorn::IntroductionPoint point{holder.node.address(), holder.node.peer->public_key_bin(),
                                vorn::PrivateKey::generate().pub().key_to_bin(),
                                static_cast<std::uint64_t>(vorn::unix_time())};
  const auto valid = vorn::DHTCommunityProvider::encode(point);
  // Values that do not fit together: whatever comes first, the valid one is served too.
  plant(holder, {std::string(700, 'b'), std::string(300, 'm'), valid});

  vorn::DHTCommunityProvider provider(seeker.dht.get(), 7759);
  std::optional<std::pair<std::string, std::vector<vorn::IntroductionPoint>>> found;
  run_to_completion(loop, [](vorn::DHTCommunityProvider& p, std::string k, auto& out) -> common::awaitable<void> {
    out = co_await p.lookup(k);
  }(provider, key, found));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->second.size(), 1u);
  EXPECT_EQ(found->second[0].seeder_key, point.seeder_key);

  // Every answer of the holder carries the valid value, and over a few answers each value is
  // seen (a random subset of what fits).
  std::set<std::string> served;
  for (int i = 0; i < 20; ++i) {
    const auto before = socket.capture.packets.size();
    vorn::FindRequestPayload find;
    find.identifier = 100 + static_cast<std::uint32_t>(i);
    find.target = key;
    socket.endpoint.send(holder.node.address(), planter.signed_message(find));
    ASSERT_TRUE(run_until(loop, [&] { return socket.capture.packets.size() > before; }, 5s));
    const auto values = open_signed<vorn::FindResponsePayload>(socket.capture.packets.back().second).values;
    EXPECT_NE(std::find(values.begin(), values.end(), valid), values.end());
    served.insert(values.begin(), values.end());
  }
  EXPECT_EQ(served.size(), 3u);
  for (auto* node : {&seeker, &hostile, &holder}) run_to_completion(loop, node->dht->unload());
}

// ---- bulk-transfer reads

TEST(HostilePeers, EvaReadsFromForgedSourcesSendNoData) {
  boost::asio::io_context loop;
  Node server_node(loop), victim_node(loop);
  auto server = std::make_unique<vorn::Community>(HOST_ID, "Server", server_node.settings(loop));
  auto victim = std::make_unique<vorn::Community>(HOST_ID, "Victim", victim_node.settings(loop));
  vorn::EVAProtocol eva(*server, nullptr, nullptr, nullptr,
                        [](vorn::PeerPtr, std::string) -> common::awaitable<std::string> { co_return std::string(20000, 'd'); });
  vorn::EVAProtocol victim_eva(*victim);
  // The victim is a verified peer of the server at its own address.
  server->walk_to(victim_node.address());
  ASSERT_TRUE(run_until(loop, [&] { return server->get_peers().size() == 1; }, 5s));
  Capture at_victim;
  victim_node.endpoint.add_listener(&at_victim);

  // A stranger introduces itself and asks for data, all with the victim's address as source,
  // then acknowledges under the nonce it chose.
  Forger stranger(server->prefix());
  const std::uint8_t read_id = 190, ack_id = 187;
  vorn::IntroductionRequestPayload introduction;
  introduction.destination_address = server_node.address();
  introduction.identifier = 3;
  victim_node.endpoint.send(server_node.address(), stranger.signed_message(introduction));
  settle(loop, 100ms);
  const auto read = stranger.signed_message(vorn::eva::ReadRequestPayload{77, "object"}, read_id);
  victim_node.endpoint.send(server_node.address(), read);
  settle(loop, 100ms);
  victim_node.endpoint.send(server_node.address(), stranger.signed_message(vorn::eva::AcknowledgementPayload{0, 16, 77}, ack_id));
  settle(loop);
  std::size_t from_eva = 0;
  for (const auto& [source, packet] : at_victim.packets) from_eva += is_eva(packet) ? packet.size() : 0;
  EXPECT_EQ(from_eva, 0u);

  // The victim's own read request, replayed by someone who can also forge its
  // acknowledgement: the server answers once, under a nonce the forger never learns.
  Forger as_victim(server->prefix(), *victim_node.peer->private_key());
  const auto replayed = as_victim.signed_message(vorn::eva::ReadRequestPayload{78, "object"}, read_id);
  victim_node.endpoint.send(server_node.address(), replayed);
  settle(loop, 100ms);
  victim_node.endpoint.send(server_node.address(), as_victim.signed_message(vorn::eva::AcknowledgementPayload{0, 16, 78}, ack_id));
  settle(loop);
  std::size_t answered = 0;
  for (const auto& [source, packet] : at_victim.packets) answered += is_eva(packet) ? packet.size() : 0;
  EXPECT_LE(answered, replayed.size() + 16);
  EXPECT_GT(answered, 0u);
  victim_node.endpoint.remove_listener(&at_victim);
  run_to_completion(loop, eva.shutdown());
  run_to_completion(loop, victim_eva.shutdown());
  for (auto* community : {server.get(), victim.get()}) run_to_completion(loop, community->unload());
}

}  // namespace
