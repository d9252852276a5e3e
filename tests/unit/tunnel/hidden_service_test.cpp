// Hidden services between real nodes on 127.0.0.1: a seeder's introduction point announced in
// the DHT, a downloader's lookup, the rendezvous, data end to end both ways, leaving, and the
// JSON views of what each node holds.
#include <gtest/gtest.h>

#include "unit/tunnel/tunnel_test_network.hpp"
#include "vorn/rest/tunnel_views.hpp"

namespace {

using namespace tunnel_test;
using vorn::Address;

// Both tests use this swarm name. The seeder and downloader must name the same swarm for the
// lookup to find the introduction point, and the swarms view is checked against its hex form.
const std::string INFO_HASH = "hidden-swarm-hash-20";

// Holds the downloader's and seeder's ends of one rendezvous. meet() fills both from each node's
// circuit table, so either may be null; the caller asserts both before using them.
struct Rendezvous {
  std::shared_ptr<vorn::Circuit> downloader_circuit;
  std::shared_ptr<vorn::Circuit> seeder_circuit;
};

// Seeder node 0 and downloader node 1 meet through the others.
std::optional<Rendezvous> meet(boost::asio::io_context& loop, TunnelNetwork& network, std::vector<Address>& reached) {
  auto& seeder = network.tunnel(0);
  auto& downloader = network.tunnel(1);
  // The seeder joins as seeder (last argument true) with no peer callback, then asks for one
  // introduction point explicitly.
  seeder.join_swarm(INFO_HASH, 1, nullptr, true);
  seeder.create_introduction_point(INFO_HASH, 1);
  // A READY circuit is not enough: the loop waits for intro_established on some ready IP_SEEDER
  // circuit, so the far end has accepted the request.
  const bool introduced = run_until(loop, [&] {
    for (const auto& circuit : seeder.find_circuits(vorn::CircuitType::IP_SEEDER, vorn::CircuitState::READY)) {
      if (circuit->intro_established) return true;
    }
    return false;
  }, 15s);
  // The helper returns nullopt instead of asserting, because gtest's ASSERT macros only work in
  // functions returning void; the caller's ASSERT_TRUE(met) reports the failure.
  if (!introduced) return std::nullopt;
  std::size_t serving = 0;
  // Sums the served introduction points of every node except the seeder. Exactly one means the
  // point sits on a single other node and was not set up twice.
  for (std::size_t i = 1; i < network.nodes.size(); ++i) serving += network.tunnel(i).served_introduction_points().size();
  EXPECT_EQ(serving, 1u);

  // The downloader joins as non-seeder and records every address the lookup hands back; the test
  // later expects exactly one.
  downloader.join_swarm(INFO_HASH, 1, [&reached](const Address& peer) { reached.push_back(peer); }, false);
  // Both conditions are needed because they happen on different nodes in either order. The
  // downloader must have an address, and the seeder must have joined its rendezvous circuit.
  if (!run_until(loop, [&] { return !reached.empty() && !seeder.rendezvous_established.empty(); }, 30s)) {
    return std::nullopt;
  }
  // The downloader's circuit is found by turning the reached address's IP into a circuit id.
  // Nullopt means the address maps to no circuit.
  auto circuit_id = vorn::TunnelCommunity::ip_to_circuit_id(reached.front().ip);
  if (!circuit_id) return std::nullopt;
  // The seeder side takes the first rendezvous id. Each test builds a fresh network, so only one
  // rendezvous exists here.
  return Rendezvous{downloader.get_circuit(*circuit_id), seeder.get_circuit(seeder.rendezvous_established.front())};
}

TEST(HiddenServices, ARendezvousBetweenSeederAndDownloaderCarriesDataEndToEnd) {
  boost::asio::io_context loop;
  // The DHT is on so the introduction point can be announced and looked up. Nodes 2 to 6 are the
  // only candidates counted below as the rendezvous point.
  TunnelNetwork network(loop, NetworkOptions{.size = 7, .with_dht = true});
  std::vector<Address> reached;
  auto met = meet(loop, network, reached);
  ASSERT_TRUE(met);
  auto& seeder = network.tunnel(0);
  auto& downloader = network.tunnel(1);
  const auto& [down, seed] = *met;
  ASSERT_TRUE(down && seed);
  EXPECT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached.front().port, vorn::TunnelCommunity::CIRCUIT_ID_PORT);
  EXPECT_EQ(down->type, vorn::CircuitType::RP_DOWNLOADER);
  EXPECT_EQ(seed->type, vorn::CircuitType::RP_SEEDER);
  EXPECT_TRUE(down->is_ready() && seed->is_ready());
  EXPECT_EQ(down->session_hops(), 1u);
  // Both circuits end at the same rendezvous point, where they are joined.
  EXPECT_EQ(down->hops.back().peer->public_key_bin(), seed->hops.back().peer->public_key_bin());
  // Each joined pair is counted only through the relay entry whose key equals its own from circuit
  // id. Exactly one means the two circuits were spliced at a single node.
  std::size_t rendezvous_relays = 0;
  for (std::size_t i = 2; i < network.nodes.size(); ++i) {
    for (const auto& [circuit_id, relay] : network.tunnel(i).relays()) {
      rendezvous_relays += relay->is_rendezvous && circuit_id == relay->from.circuit_id ? 1 : 0;
    }
  }
  EXPECT_EQ(rendezvous_relays, 1u);

  // The rendezvous point carries the data but cannot read it.
  TunnelNode* rendezvous_node = nullptr;
  // The rendezvous node is the test node whose public key matches the last hop shared by both
  // circuits.
  for (auto& node : network.nodes) {
    if (node->peer->public_key_bin() == down->hops.back().peer->public_key_bin()) rendezvous_node = node.get();
  }
  ASSERT_TRUE(rendezvous_node);
  // The listener is added only now, so it captures the data exchange below rather than the
  // rendezvous setup.
  Capture at_rendezvous;
  rendezvous_node->endpoint.add_listener(&at_rendezvous);

  // The downloader's data reaches the seeder and the answer comes back, each exactly once.
  const Address origin = *Address::parse("1.2.3.4:5");
  ASSERT_TRUE(downloader.send_data(down, reached.front(), origin, "piece request"));
  ASSERT_TRUE(run_until(loop, [&] { return seeder.delivered_count("piece request") > 0; }, 5s));
  EXPECT_EQ(seeder.delivered.back().circuit_id, seed->circuit_id);
  EXPECT_EQ(seeder.delivered.back().origin, origin);
  // Target and origin are left empty; the next lines check that the answer still lands on the
  // downloader's rendezvous circuit.
  ASSERT_TRUE(seeder.send_data(seed, Address{}, Address{}, std::string(1000, 'p')));
  ASSERT_TRUE(run_until(loop, [&] { return downloader.delivered_count(std::string(1000, 'p')) > 0; }, 5s));
  EXPECT_EQ(downloader.delivered.back().circuit_id, down->circuit_id);
  // The condition never holds, so the loop simply runs 200 ms. This gives any duplicate delivery
  // time to arrive before the exactly-once counts.
  run_until(loop, [] { return false; }, 200ms);
  EXPECT_EQ(seeder.delivered_count("piece request"), 1u);
  EXPECT_EQ(downloader.delivered_count(std::string(1000, 'p')), 1u);

  rendezvous_node->endpoint.remove_listener(&at_rendezvous);
  std::size_t big_datagrams = 0;
  for (const auto& [source, bytes] : at_rendezvous.packets) {
    EXPECT_EQ(bytes.find("piece request"), std::string::npos);
    // A 32-byte run of the filler is searched for, not all 1000 bytes, so even a partial plaintext
    // leak would be caught.
    EXPECT_EQ(bytes.find(std::string(32, 'p')), std::string::npos);
    // Datagrams over 1000 bytes are taken to be the 1000-byte answer plus cell overhead.
    big_datagrams += bytes.size() > 1000 ? 1 : 0;
  }
  EXPECT_GE(big_datagrams, 1u) << "the seeder's answer passed the rendezvous point";

  // The views of both sides.
  const auto swarms = vorn::tunnel_swarms_view(&downloader)["swarms"];
  ASSERT_EQ(swarms.size(), 1u);
  EXPECT_EQ(swarms[0]["info_hash"], vorn::to_hex(INFO_HASH));
  EXPECT_EQ(swarms[0]["num_seeders"], 1);
  EXPECT_EQ(swarms[0]["num_connections"], 1);
  EXPECT_EQ(swarms[0]["seeding"], false);
  // bytes_down above 1000 counts the 1000-byte answer together with its overhead.
  EXPECT_GT(swarms[0]["bytes_down"].get<std::uint64_t>(), 1000u);
  EXPECT_GT(swarms[0]["last_lookup"].get<double>(), 0);
  EXPECT_EQ(vorn::tunnel_swarms_view(&seeder)["swarms"][0]["seeding"], true);
  std::set<std::string> types;
  const auto circuits = vorn::tunnel_circuits_view(&seeder);
  for (const auto& circuit : circuits["circuits"]) types.insert(circuit["type"].get<std::string>());
  // The seeder's circuits have only these two types, each present at least once: no data circuits.
  EXPECT_EQ(types, (std::set<std::string>{"IP_SEEDER", "RP_SEEDER"}));
  EXPECT_EQ(vorn::tunnel_peers_view(&seeder)["peers"].size(), network.nodes.size() - 1);

  // Leaving the swarm takes the downloader's circuits down, and the seeder's side with them.
  downloader.leave_swarm(INFO_HASH);
  EXPECT_FALSE(downloader.get_circuit(down->circuit_id));
  EXPECT_TRUE(run_until(loop, [&] { return !seeder.get_circuit(seed->circuit_id); }, 3s));
  EXPECT_EQ(seeder.find_circuits(vorn::CircuitType::IP_SEEDER).size(), 1u) << "the introduction point stays";
}

TEST(HiddenServices, AForgedIntroductionPointRequestIsRefused) {
  boost::asio::io_context loop;
  // Three nodes: the seeder plus two candidates for the circuit's last hop.
  TunnelNetwork network(loop, NetworkOptions{.size = 3, .with_dht = true});
  auto& seeder = network.tunnel(0);
  auto circuit = seeder.create_circuit(1, vorn::CircuitType::IP_SEEDER, {}, INFO_HASH);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(network.wait_ready(circuit));
  // The introduction point is whichever of nodes 1 and 2 the circuit ended at.
  auto& point = network.tunnel(circuit->hops.back().peer->public_key_bin() == network.node(1).peer->public_key_bin() ? 1 : 2);
  // Signed by a key other than the seeder key it names, or over another node's key.
  const auto seeder_key = vorn::PrivateKey::generate();
  const auto other_key = vorn::PrivateKey::generate();
  struct Case {
    const char* name;
    std::string signer_key;
    std::string signature;
  };
  // Case one names seeder_key but is signed by other_key. Case two is signed by seeder_key but
  // over node 0's key instead of the last hop's, so a signature made for one point must not work
  // at another.
  const std::vector<Case> cases = {
      {"signed by another key", seeder_key.pub().key_to_bin(),
       other_key.signature(vorn::EstablishIntroPayload::signed_part(INFO_HASH, circuit->hops.back().peer->public_key_bin()))},
      {"signed for another introduction point", seeder_key.pub().key_to_bin(),
       seeder_key.signature(vorn::EstablishIntroPayload::signed_part(INFO_HASH, network.node(0).peer->public_key_bin()))},
  };
  for (const auto& c : cases) {
    vorn::EstablishIntroPayload payload;
    payload.identifier = 1;
    payload.info_hash = INFO_HASH;
    payload.seeder_key = c.signer_key;
    payload.signature = c.signature;
    ASSERT_TRUE(seeder.send_cell(circuit, payload));
  }
  // The loop runs 500 ms so both forged requests are processed. An empty list then means they were
  // refused, not merely slow.
  run_until(loop, [] { return false; }, 500ms);
  EXPECT_TRUE(point.served_introduction_points().empty());
  // The properly signed request is served.
  vorn::EstablishIntroPayload payload;
  payload.identifier = 2;
  payload.info_hash = INFO_HASH;
  payload.seeder_key = seeder_key.pub().key_to_bin();
  payload.signature =
      seeder_key.signature(vorn::EstablishIntroPayload::signed_part(INFO_HASH, circuit->hops.back().peer->public_key_bin()));
  ASSERT_TRUE(seeder.send_cell(circuit, payload));
  EXPECT_TRUE(run_until(loop, [&] { return point.served_introduction_points().size() == 1; }, 2s));
}

}  // namespace
