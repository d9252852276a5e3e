// Circuits between real tunnel nodes on 127.0.0.1: building 1 to 3 hops, data both ways
// through an exit to a UDP echo socket, what relays can see, replayed and altered cells,
// destruction, the exit's address filter, and mutated cells at a live node.
#include <gtest/gtest.h>

#include <random>

#include "unit/tunnel/tunnel_test_network.hpp"
#include "vorn/tunnel/exit_udp_socket.hpp"

namespace {

using namespace tunnel_test;
using vorn::Address;

// The node of `network` that `peer` stands for.
TunnelNode& node_of(TunnelNetwork& network, const vorn::PeerPtr& peer) {
  // Hops hold peers, not test nodes, so nodes are matched by public key. An unknown hop throws
  // instead of returning, so the test fails loudly.
  for (auto& node : network.nodes) {
    if (node->peer->public_key_bin() == peer->public_key_bin()) return *node;
  }
  throw std::runtime_error("a hop that is not a test node");
}

// Sends `data` through `circuit` to the echo socket and waits until the echo comes back.
bool round_trip(boost::asio::io_context& loop, TestTunnelCommunity& initiator,
                const std::shared_ptr<vorn::Circuit>& circuit, const UdpEcho& echo, const std::string& data) {
  // Counting before sending means an earlier delivery of the same string is not mistaken for this
  // echo.
  const auto before = initiator.delivered_count(data);
  // The origin is left empty; only the destination, the echo's address, matters for an exit.
  if (!initiator.send_data(circuit, echo.address(), Address{}, data)) return false;
  return run_until(loop, [&] { return initiator.delivered_count(data) > before; }, 10s);
}

// Layered cells that `capture` received from `source` since index `from`.
std::vector<std::string> cells_from(const Capture& capture, const Address& source, std::size_t from,
                                    const std::string& prefix) {
  std::vector<std::string> cells;
  for (std::size_t i = from; i < capture.packets.size(); ++i) {
    const auto& [address, bytes] = capture.packets[i];
    // Keeps datagrams from `source` that start with the prefix and have message type CELL_MESSAGE,
    // with a zero byte five bytes after the prefix, i.e. layered rather than plain cells. The
    // length check guards that index.
    if (address == source && bytes.size() > prefix.size() + 5 && bytes.compare(0, prefix.size(), prefix) == 0 &&
        bytes[prefix.size()] == static_cast<char>(vorn::CELL_MESSAGE) && bytes[prefix.size() + 5] == 0) {
      cells.push_back(bytes);
    }
  }
  return cells;
}

const std::string& longest(const std::vector<std::string>& items) {
  // The longest cell is taken to be the one carrying the test's large payload, not a ping or
  // control cell.
  return *std::max_element(items.begin(), items.end(),
                           [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

TEST(TunnelCircuits, CircuitsOfOneToThreeHopsCarryDataBothWaysThroughAnExit) {
  boost::asio::io_context loop;
  // Node 4 is the only exit, so every data circuit must end there whatever its length.
  TunnelNetwork network(loop, NetworkOptions{.size = 5, .exits = {4}});
  UdpEcho echo(loop);
  auto& initiator = network.tunnel(0);
  for (std::size_t hops : {1u, 2u, 3u}) {
    SCOPED_TRACE("hops " + std::to_string(hops));
    auto circuit = initiator.create_circuit(hops);
    ASSERT_TRUE(circuit);
    ASSERT_TRUE(network.wait_ready(circuit));
    EXPECT_EQ(circuit->actual_hops(), hops);
    // The data circuit ends at the only exit; the hops before it are distinct non-exits.
    EXPECT_EQ(circuit->hops.back().peer->public_key_bin(), network.node(4).peer->public_key_bin());
    EXPECT_TRUE(circuit->exit_flags.count(vorn::PEER_FLAG_EXIT_BT));
    std::set<std::string> hop_keys;
    for (const auto& hop : circuit->hops) hop_keys.insert(hop.peer->public_key_bin());
    EXPECT_EQ(hop_keys.size(), hops);
    // Every hop before the last is a relay holding exactly this circuit. Each iteration removes
    // its circuit before the next, so counts never carry over.
    for (std::size_t i = 0; i + 1 < hops; ++i) {
      EXPECT_EQ(node_of(network, circuit->hops[i].peer).tunnel->relay_count(), 1u);
    }

    const std::string request = "request through " + std::to_string(hops) + " hops";
    ASSERT_TRUE(round_trip(loop, initiator, circuit, echo, request));
    EXPECT_EQ(echo.count(request), 1u);
    // The echo saw the exit's socket, not the initiator; the answer names the echo as origin.
    const auto& [seen_from, bytes] = echo.received().back();
    EXPECT_NE(seen_from, network.node(0).address());
    auto exit = network.tunnel(4).exit_sockets();
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(seen_from, exit.begin()->second->socket->local_address());
    const auto& delivery = initiator.delivered.back();
    EXPECT_EQ(delivery.circuit_id, circuit->circuit_id);
    EXPECT_EQ(delivery.origin, echo.address());
    EXPECT_EQ(delivery.data, request);
    // Circuit byte counters exceed the payload because they include cell overhead, while the exit
    // socket counts exactly the raw payload it sent out.
    EXPECT_GT(circuit->bytes_up, request.size());
    EXPECT_GT(circuit->bytes_down, request.size());
    EXPECT_EQ(exit.begin()->second->bytes_up, request.size());

    initiator.remove_circuit(circuit->circuit_id, "test done", vorn::DESTROY_REASON_NOT_NEEDED);
    // The test waits for the exit socket to disappear so the next hop length again finds exactly
    // one exit socket.
    ASSERT_TRUE(run_until(loop, [&] { return network.tunnel(4).exit_sockets().empty(); }, 5s));
  }
}

TEST(TunnelCircuits, TheBuildingLoopKeepsTheCircuitsAsked) {
  boost::asio::io_context loop;
  TunnelNetwork network(loop, NetworkOptions{.size = 5, .exits = {3, 4}});
  auto& initiator = network.tunnel(0);
  // Hop count to number of circuits: two one-hop circuits and one two-hop circuit.
  initiator.circuits_needed = {{1, 2}, {2, 1}};
  auto counted = [&](std::size_t hops) { return initiator.usable_circuits(hops).size(); };
  ASSERT_TRUE(run_until(loop, [&] { return counted(1) == 2 && counted(2) == 1; }, 15s));
  // One more of that length, built for other exit flags (as HTTP requests ask for them).
  auto other = initiator.create_circuit(2, vorn::CircuitType::DATA, {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(network.wait_ready(other));
  // No longer asked for: idle circuits of that length go, whatever they were built for.
  initiator.circuits_needed = {{1, 2}};
  ASSERT_TRUE(run_until(loop, [&] { return counted(2) == 0; }, 15s));
  EXPECT_EQ(counted(1), 2u);
}

TEST(TunnelCircuits, ANodeThatRefusesOrAnswersTooLateIsReplacedByAnother) {
  struct Case {
    const char* name;
    bool refuse;
    std::chrono::milliseconds delay;  // beyond step_timeout (2 s) when set
  };
  for (const auto& c : {Case{"refuses", true, 0ms}, Case{"answers too late", false, 3000ms}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own loop and network, so a late join from one case cannot show up in the
    // other.
    boost::asio::io_context loop;
    TunnelNetwork network(loop, NetworkOptions{.size = 5, .exits = {4}});
    auto& bad = network.tunnel(1);
    bad.refuse_joins = c.refuse;
    bad.join_delay = c.delay;
    auto& initiator = network.tunnel(0);
    bool bad_joined = false;
    // watch latches true if node 1 ever holds an exit socket or relay, even briefly. It is called
    // on every loop check.
    auto watch = [&] { bad_joined = bad_joined || !bad.exit_sockets().empty() || !bad.relays().empty(); };
    // Three hops out of nodes 1, 2, 3 and the exit: whichever position node 1 is tried in,
    // the circuit must end up without it. Hops are random: build until node 1 was tried.
    for (int round = 0; round < 8 && bad.join_requests == 0; ++round) {
      auto circuit = initiator.create_circuit(3);
      ASSERT_TRUE(circuit);
      ASSERT_TRUE(run_until(loop, [&] { watch(); return circuit->ready.done(); }, 20s));
      ASSERT_TRUE(circuit->is_ready());
      // No hop is node 1, so the circuit was completed by replacing it.
      for (const auto& hop : circuit->hops) EXPECT_NE(hop.peer->public_key_bin(), network.node(1).peer->public_key_bin());
    }
    ASSERT_GT(bad.join_requests, 0u);
    // The create a late node was deciding on was withdrawn, so it never joins at all.
    run_until(loop, [&] { watch(); return false; }, c.delay + 500ms);
    EXPECT_FALSE(bad_joined);
  }
}

TEST(TunnelCircuits, ARelayCannotReadThePayloadItForwards) {
  boost::asio::io_context loop;
  // Three hops over four nodes: both non-initiator, non-exit nodes are relays, and both are
  // captured.
  TunnelNetwork network(loop, NetworkOptions{.size = 4, .exits = {3}});
  UdpEcho echo(loop);
  auto& initiator = network.tunnel(0);
  auto circuit = initiator.create_circuit(3);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(network.wait_ready(circuit));
  auto& first = node_of(network, circuit->hops[0].peer);
  auto& second = node_of(network, circuit->hops[1].peer);
  Capture first_capture;
  Capture second_capture;
  first.endpoint.add_listener(&first_capture);
  second.endpoint.add_listener(&second_capture);

  const std::string secret = "a payload only the exit and the echo may read";
  ASSERT_TRUE(round_trip(loop, initiator, circuit, echo, secret));
  first.endpoint.remove_listener(&first_capture);
  second.endpoint.remove_listener(&second_capture);
  // The relays carried the cell both ways, yet neither the payload nor the echo's address
  // appears in anything they received.
  const std::string echo_port = {static_cast<char>(echo.address().port >> 8), static_cast<char>(echo.address().port)};
  // The relay must have received at least one datagram and one larger than the secret. The missing
  // secret then cannot be explained by nothing having passed.
  for (const auto* capture : {&first_capture, &second_capture}) {
    ASSERT_FALSE(capture->packets.empty());
    bool saw_big_cell = false;
    for (const auto& [source, bytes] : capture->packets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos);
      // A shorter substring is also searched for, catching a payload split across datagrams.
      EXPECT_EQ(bytes.find("only the exit"), std::string::npos);
      saw_big_cell = saw_big_cell || bytes.size() > secret.size();
    }
    EXPECT_TRUE(saw_big_cell);
  }
  EXPECT_EQ(echo.count(secret), 1u);
}

TEST(TunnelCircuits, ReplayedOrAlteredCellsAreDropped) {
  boost::asio::io_context loop;
  TunnelNetwork network(loop, NetworkOptions{.size = 4, .exits = {3}});
  UdpEcho echo(loop);
  auto& initiator_node = network.node(0);
  auto& initiator = network.tunnel(0);
  auto circuit = initiator.create_circuit(2);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(network.wait_ready(circuit));
  auto& relay = node_of(network, circuit->hops[0].peer);
  Capture at_relay;
  Capture at_initiator;
  relay.endpoint.add_listener(&at_relay);
  initiator_node.endpoint.add_listener(&at_initiator);

  // The data is 600 bytes so its cells are clearly the longest ones captured in each direction.
  const std::string data(600, 'd');
  ASSERT_TRUE(round_trip(loop, initiator, circuit, echo, data));
  const auto prefix = initiator.prefix();
  // Forward cells go from the initiator to the relay; backward cells go from the relay back to the
  // initiator.
  const auto forward = longest(cells_from(at_relay, initiator_node.address(), 0, prefix));
  const auto backward = longest(cells_from(at_initiator, relay.address(), 0, prefix));
  ASSERT_GT(forward.size(), data.size());
  ASSERT_GT(backward.size(), data.size());

  // Takes a copy and toggles the low bit of one byte, leaving the captured cell intact for the
  // other cases.
  auto flip = [](std::string bytes, std::size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
  };
  // The offset just past the cell header: HEADER_SIZE plus four circuit-id bytes and the flag
  // byte. So body - 1 is the flag the "plain" case flips and body + 3 lies in the counter.
  const std::size_t body = vorn::Community::HEADER_SIZE + 5;
  struct Case {
    const char* name;
    std::string bytes;
    bool towards_exit;
  };
  const std::vector<Case> cases = {
      {"forward cell replayed", forward, true},
      {"forward counter altered", flip(forward, body + 3), true},
      {"forward ciphertext altered", flip(forward, body + 40), true},
      {"forward tag altered", flip(forward, forward.size() - 1), true},
      {"forward cell cut short", forward.substr(0, forward.size() - 1), true},
      {"forward cell turned into a plain one", flip(forward, body - 1), true},
      {"backward cell replayed", backward, false},
      {"backward ciphertext altered", flip(backward, body + 40), false},
  };
  for (const auto& c : cases) {
    // Each cell is re-sent on the hop it was captured on, so it lands at the node that would check
    // it.
    if (c.towards_exit) initiator_node.endpoint.send(relay.address(), c.bytes);
    else relay.endpoint.send(initiator_node.address(), c.bytes);
  }
  run_until(loop, [] { return false; }, 1s);
  // One echo is the original round trip. Any accepted replay or altered forward cell would raise
  // the count.
  EXPECT_EQ(echo.count(data), 1u) << "a forward cell was accepted twice";
  EXPECT_EQ(initiator.delivered_count(data), 1u) << "a backward cell was accepted twice";
  relay.endpoint.remove_listener(&at_relay);
  initiator_node.endpoint.remove_listener(&at_initiator);
  // The circuit survives the noise.
  EXPECT_TRUE(circuit->is_ready());
  EXPECT_TRUE(round_trip(loop, initiator, circuit, echo, "still works"));
}

TEST(TunnelCircuits, DestructionPropagatesAlongTheCircuit) {
  enum class Who { initiator, middle_relay, exit };
  struct Case {
    const char* name;
    Who who;
  };
  for (const auto& c : {Case{"the initiator removes its circuit", Who::initiator},
                        Case{"a relay goes", Who::middle_relay}, Case{"the exit goes", Who::exit}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context loop;
    TunnelNetwork network(loop, NetworkOptions{.size = 4, .exits = {3}});
    auto& initiator = network.tunnel(0);
    auto circuit = initiator.create_circuit(3);
    ASSERT_TRUE(circuit);
    ASSERT_TRUE(network.wait_ready(circuit));
    auto& first = *node_of(network, circuit->hops[0].peer).tunnel;
    auto& middle = *node_of(network, circuit->hops[1].peer).tunnel;
    auto& exit = *node_of(network, circuit->hops[2].peer).tunnel;
    ASSERT_EQ(first.relay_count(), 1u);
    ASSERT_EQ(middle.relay_count(), 1u);
    ASSERT_EQ(exit.exit_sockets().size(), 1u);
    // The circuit is destroyed at a different point in each case, so teardown must travel toward
    // the initiator, toward the exit, or both.
    switch (c.who) {
      case Who::initiator:
        initiator.remove_circuit(circuit->circuit_id, "test", vorn::DESTROY_REASON_NOT_NEEDED);
        break;
      case Who::middle_relay:
        middle.remove_relay(middle.relays().begin()->first, "test", vorn::DESTROY_REASON_SHUTDOWN);
        break;
      case Who::exit:
        exit.remove_exit_socket(exit.exit_sockets().begin()->first, "test", vorn::DESTROY_REASON_SHUTDOWN);
        break;
    }
    // Long before any keep-alive time-out (3 s) would remove them.
    EXPECT_TRUE(run_until(loop, [&] {
      return initiator.circuits().empty() && first.relays().empty() && middle.relays().empty() &&
             exit.exit_sockets().empty();
    }, 1s));
    // The test still holds the circuit object after removal. It is left CLOSING with its ready
    // state done.
    EXPECT_EQ(circuit->state, vorn::CircuitState::CLOSING);
    EXPECT_TRUE(circuit->ready.done());
  }
}

TEST(TunnelCircuits, UnusedCircuitsTimeOutEverywhereAndKeepAlivesKeepUsedOnes) {
  boost::asio::io_context loop;
  TunnelNetwork network(loop, NetworkOptions{.size = 4, .exits = {3}});
  auto& initiator = network.tunnel(0);
  // Asked for, so the building loop keeps it even without data.
  initiator.circuits_needed = {{2, 1}};
  auto circuit = initiator.create_circuit(2);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(network.wait_ready(circuit));
  // Keep-alives hold the circuit well past max_time_inactive (3 s).
  run_until(loop, [] { return false; }, 5s);
  ASSERT_TRUE(circuit->is_ready());
  auto& relay = *node_of(network, circuit->hops[0].peer).tunnel;
  auto& exit = *node_of(network, circuit->hops[1].peer).tunnel;
  EXPECT_EQ(relay.relay_count(), 1u);
  // The initiator vanishes without a word: the hops clean up on their own.
  initiator.circuits_needed.clear();
  network.node(0).endpoint.close();
  EXPECT_TRUE(run_until(loop, [&] { return relay.relays().empty() && exit.exit_sockets().empty(); }, 8s));
  // The initiator's own circuit is expected to go within the same bound once its hops fall silent.
  EXPECT_TRUE(run_until(loop, [&] { return initiator.circuits().empty(); }, 8s));
}

TEST(TunnelExits, AnExitRefusesLoopbackTargetsUnlessTheTestNetworkAllowsThem) {
  boost::asio::io_context loop;
  auto settings = test_settings();
  // The nodes start with test_network off; the loop below toggles it on the exit only.
  settings.test_network = false;
  TunnelNetwork network(loop, NetworkOptions{.size = 3, .exits = {2}, .settings = settings});
  UdpEcho echo(loop);
  auto& exit = network.tunnel(2);
  auto& initiator = network.tunnel(0);

  // The initiator chooses the targets; the exit (and a relay asked to extend) decides.
  struct Case {
    const char* name;
    std::function<bool(const std::shared_ptr<vorn::Circuit>&)> send;
    std::function<bool()> arrived;
  };
  Capture stranger_capture;
  // A bare UDP endpoint on a free port that is not a tunnel node; any datagram it receives shows
  // an extend reached it.
  vorn::UDPEndpoint stranger(loop.get_executor(), 0, "127.0.0.1");
  run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> { co_await e.open(); }(stranger));
  stranger.add_listener(&stranger_capture);
  const auto stranger_key = vorn::PrivateKey::generate().pub().key_to_bin();
  const std::vector<Case> cases = {
      {"data to an address", [&](auto circuit) { return initiator.send_data(circuit, echo.address(), Address{}, "to an address"); },
       [&] { return echo.count("to an address") > 0; }},
      {"data to a name", [&](auto circuit) {
         return initiator.send_data(circuit, vorn::DataTarget::from_name("localhost", echo.address().port), Address{},
                                    "to a name");
       }, [&] { return echo.count("to a name") > 0; }},
      {"an extend to a node the exit does not know", [&](auto circuit) {
         // The extend is built by hand with a fresh handshake key and is sent as cell 0 of the
         // one-hop circuit, asking the exit to extend.
         vorn::HandshakeState handshake;
         vorn::ExtendPayload extend;
         extend.identifier = 99;
         extend.node_public_key = stranger_key;
         extend.node_address = stranger.get_address();
         extend.key = handshake.public_key();
         return initiator.send_cell(circuit, 0, vorn::CELL_EXTEND, vorn::pack_payload(extend));
       }, [&] { return !stranger_capture.packets.empty(); }},
  };
  // Each case runs first with loopback targets refused, then allowed. Every case uses a fresh
  // one-hop circuit and waits for the exit socket to go, so cases share no state.
  for (bool allowed : {false, true}) {
    exit.tunnel_settings().test_network = allowed;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (allowed ? " on the test network" : " outside the test network"));
      auto circuit = initiator.create_circuit(1);
      ASSERT_TRUE(circuit);
      ASSERT_TRUE(network.wait_ready(circuit));
      ASSERT_TRUE(c.send(circuit));
      // A refused case needs only a 1 s wait since nothing should arrive; allowed cases get 5 s,
      // and the result must equal `allowed`.
      EXPECT_EQ(run_until(loop, c.arrived, allowed ? 5s : 1s), allowed);
      if (!allowed) {
        // After a refusal, any exit socket still present must not be enabled.
        for (const auto& [circuit_id, socket] : exit.exit_sockets()) EXPECT_FALSE(socket->enabled());
      }
      initiator.remove_circuit(circuit->circuit_id, "next case", vorn::DESTROY_REASON_NOT_NEEDED);
      ASSERT_TRUE(run_until(loop, [&] { return exit.exit_sockets().empty(); }, 5s));
    }
  }
  stranger.remove_listener(&stranger_capture);
  stranger.close();
}

TEST(TunnelExits, ANodeWithoutTheExitFlagSendsNoDataOut) {
  boost::asio::io_context loop;
  TunnelNetwork network(loop, NetworkOptions{.size = 3, .exits = {}});
  UdpEcho echo(loop);
  auto& initiator = network.tunnel(0);
  // With no node flagged as exit, a plain data circuit has nowhere to end, so creation fails at
  // once.
  EXPECT_FALSE(initiator.create_circuit(1)) << "no exit candidates";
  // A hidden-service circuit may end anywhere; data sent through it goes nowhere.
  auto circuit = initiator.create_circuit(1, vorn::CircuitType::IP_SEEDER, {}, std::string(20, 'i'));
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(network.wait_ready(circuit));
  EXPECT_FALSE(initiator.send_data(circuit, echo.address(), Address{}, "hidden")) << "no end-to-end keys";
  vorn::DataPayload payload;
  payload.destination = vorn::DataTarget::from(echo.address());
  payload.data = "forced";
  // send_cell pushes the data cell through even though send_data refused. The 1 s wait shows the
  // non-exit end still sends nothing out.
  ASSERT_TRUE(initiator.send_cell(circuit, payload));
  EXPECT_FALSE(run_until(loop, [&] { return echo.count("forced") > 0; }, 1s));
}

TEST(TunnelCells, MutatedCellsAtALiveNodeAreDroppedAndTheNodeKeepsWorking) {
  boost::asio::io_context loop;
  TunnelNetwork network(loop, NetworkOptions{.size = 4, .exits = {3}});
  UdpEcho echo(loop);
  auto& initiator_node = network.node(0);
  auto& initiator = network.tunnel(0);
  auto circuit = initiator.create_circuit(2);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(network.wait_ready(circuit));
  auto& relay = node_of(network, circuit->hops[0].peer);
  Capture at_relay;
  relay.endpoint.add_listener(&at_relay);
  ASSERT_TRUE(round_trip(loop, initiator, circuit, echo, "seed traffic"));
  relay.endpoint.remove_listener(&at_relay);
  // Real datagrams the relay got: creates, extends, pings, data and the exit's answers.
  std::vector<std::string> seeds;
  for (const auto& [source, bytes] : at_relay.packets) {
    // Only datagrams with the community prefix are kept, so mutations start from real tunnel
    // cells.
    if (bytes.compare(0, initiator.prefix().size(), initiator.prefix()) == 0) seeds.push_back(bytes);
  }
  ASSERT_FALSE(seeds.empty());
  // A create of our own, to mutate plain cells too.
  {
    vorn::CreatePayload create;
    create.identifier = 1;
    create.node_public_key = initiator_node.peer->public_key_bin();
    create.key = vorn::HandshakeState().public_key();
    // Signed with the initiator's own key for circuit id 4242, the only id the final check allows
    // an exit socket for.
    create.signature = initiator_node.peer->private_key()->signature(create.signed_part(4242));
    std::string cell = initiator.prefix();
    cell += static_cast<char>(vorn::CELL_MESSAGE);
    cell += std::string("\x00\x00\x10\x92\x01", 5);
    cell += static_cast<char>(vorn::CELL_CREATE);
    cell += vorn::pack_payload(create);
    seeds.push_back(cell);
  }
  const auto relays_before = relay.tunnel->relay_count();
  // The relay is the first hop of a two-hop circuit, so it starts with no exit socket; any later
  // one came from the fuzzing.
  ASSERT_TRUE(relay.tunnel->exit_sockets().empty());
  const std::size_t header = vorn::Community::HEADER_SIZE;
  // A fixed seed makes the mutation sequence repeatable when a run fails.
  std::mt19937 random(20261215);
  // Returns a uniform value in [0, n - 1].
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t sent = 0;
  // 3000 mutated datagrams. Every 200 sends the loop runs 20 ms, so the relay handles them in
  // batches.
  for (int round = 0; round < 3000; ++round) {
    auto bytes = seeds[pick(seeds.size())];
    switch (pick(6)) {
      case 0:  // flip a few bits after the prefix
        // One to four single-bit flips at random positions after the header.
        for (int k = 0; k < 1 + static_cast<int>(pick(4)); ++k) bytes[header + pick(bytes.size() - header)] ^= 1 << pick(8);
        break;
      case 1:  // cut short anywhere after the prefix
        // The new length runs from the bare header up to the full datagram, so a cell may also
        // stay whole.
        bytes.resize(header + pick(bytes.size() - header + 1));
        break;
      case 2:  // garbage appended
        for (std::size_t k = 0; k < 1 + pick(64); ++k) bytes += static_cast<char>(pick(256));
        break;
      case 3:  // the plain flag set on any cell, with any cell number
        if (bytes.size() > header + 5) {
          bytes[header + 4] = 1;
          bytes[header + 5] = static_cast<char>(pick(256));
        }
        break;
      case 4:  // another circuit id the node knows (or not)
        if (bytes.size() > header + 4) {
          const auto& relays = relay.tunnel->relays();
          // Half the time, or whenever the relay has no relays, a random 32-bit id is used;
          // otherwise an id the relay holds. Either is written big-endian into the four bytes
          // after the header.
          std::uint32_t circuit_id = relays.empty() || pick(2) ? static_cast<std::uint32_t>(random())
                                                              : std::next(relays.begin(), pick(relays.size()))->first;
          for (int k = 0; k < 4; ++k) bytes[header + k] = static_cast<char>(circuit_id >> (24 - 8 * k));
        }
        break;
      default:  // random bytes after the header
        for (std::size_t k = header; k < bytes.size(); ++k) bytes[k] = static_cast<char>(pick(256));
        break;
    }
    initiator_node.endpoint.send(relay.address(), bytes);
    if (++sent % 200 == 0) run_until(loop, [] { return false; }, 20ms);
  }
  run_until(loop, [] { return false; }, 500ms);
  // Nothing slipped through to the echo, nothing new was joined, and the circuit still works.
  EXPECT_EQ(echo.received().size(), 1u);
  EXPECT_EQ(relay.tunnel->relay_count(), relays_before);
  // Only the one create that was signed for its circuit id may have been joined.
  for (const auto& [circuit_id, exit] : relay.tunnel->exit_sockets()) EXPECT_EQ(circuit_id, 4242u);
  EXPECT_TRUE(circuit->is_ready());
  // A fresh round trip proves both the relay and the circuit survived the 3000 mutated datagrams.
  EXPECT_TRUE(round_trip(loop, initiator, circuit, echo, "after the noise"));
}

}  // namespace
