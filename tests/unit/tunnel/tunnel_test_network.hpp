// Many tunnel nodes in one process, each with its own UDP socket on 127.0.0.1, registry and
// key; a UDP echo socket for exits to talk to; listeners that capture what a node receives.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/test_support.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/dht_provider.hpp"
#include "vorn/endpoint/endpoint.hpp"
#include "vorn/tunnel/hidden_community.hpp"

namespace tunnel_test {

using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;

// Every node's tunnel community is built with this same id, so all nodes of one TunnelNetwork meet
// in one overlay and accept each other's introductions.
inline const std::string COMMUNITY_ID = "tunnel-test-overlay!";

// Short time-outs so that failures and clean-up show within seconds; loopback exits allowed.
inline vorn::TunnelSettings test_settings() {
  vorn::TunnelSettings settings;
  settings.test_network = true;
  settings.keepalive_interval = 0.5;
  settings.max_time_inactive = 3;
  settings.build_interval = 0.5;
  settings.step_timeout = 2;
  settings.relay_step_timeout = 1.5;
  settings.swarm_lookup_interval = 1;
  settings.intro_announce_interval = 1;
  settings.rendezvous_timeout = 10;
  return settings;
}

// A tunnel community that records what its circuits deliver and can refuse to join.
class TestTunnelCommunity : public vorn::HiddenTunnelCommunity {
 public:
  using HiddenTunnelCommunity::HiddenTunnelCommunity;

  // One record per on_raw_data call; the payload is copied into an owned string because the
  // string_view handed to on_raw_data points into the caller's buffer.
  struct Delivery {
    std::uint32_t circuit_id;
    vorn::Address origin;
    std::string data;
  };
  // Appended in arrival order and never cleared here; delivered_count scans it from the start each
  // time.
  std::vector<Delivery> delivered;
  std::vector<std::uint32_t> rendezvous_established;
  // Checked only after join_delay has passed, so a refused create still waits the delay and is
  // still counted in join_requests.
  bool refuse_joins = false;
  std::size_t join_requests = 0;  // creates this node was asked to decide on
  // Zero skips the sleep entirely; a positive value keeps should_join_circuit suspended that long
  // before any decision is returned.
  std::chrono::milliseconds join_delay{0};
  // When set, stands in for the system's resolver in exits' name lookups (tests send nothing
  // to a real name server); the lookups it ran, and the most that ran at once.
  std::function<common::awaitable<std::vector<vorn::Address>>(std::string host, std::uint16_t port)> resolver;
  // Counts only lookups answered by resolver; while resolver is empty the base lookup runs and
  // none of these three counters move.
  std::size_t lookups = 0;
  std::size_t lookups_running = 0;
  // High-water mark of lookups_running over the community's whole life; it is never reset, also
  // not when resolver is replaced.
  std::size_t most_lookups_at_once = 0;

  // Exact byte comparison over every delivery; for deliveries "a", "b", "a" and data "a" the
  // result is 2.
  std::size_t delivered_count(const std::string& data) const {
    std::size_t count = 0;
    for (const auto& delivery : delivered) count += delivery.data == data ? 1 : 0;
    return count;
  }

 protected:
  void on_raw_data(const std::shared_ptr<vorn::Circuit>& circuit, const vorn::Address& origin,
                   std::string_view data) override {
    delivered.push_back({circuit->circuit_id, origin, std::string(data)});
  }
  // Order of steps: count the request, wait join_delay, refuse if asked, otherwise defer to the
  // base decision.
  common::awaitable<bool> should_join_circuit(const vorn::CreatePayload& create,
                                              const vorn::Address& previous_node) override {
    ++join_requests;
    if (join_delay.count() > 0) co_await common::sleep_for(join_delay);
    if (refuse_joins) co_return false;
    co_return co_await HiddenTunnelCommunity::should_join_circuit(create, previous_node);
  }
  void on_rendezvous_established(const std::shared_ptr<vorn::Circuit>& circuit) override {
    rendezvous_established.push_back(circuit->circuit_id);
  }
  // The cancel token is forwarded only to the base lookup; the resolver branch does not receive
  // it.
  common::awaitable<std::vector<vorn::Address>> lookup_name(std::string host, std::uint16_t port,
                                                            common::CancelToken token) override {
    if (!resolver) {
      auto pending = HiddenTunnelCommunity::lookup_name(std::move(host), port, std::move(token));
      co_return co_await std::move(pending);
    }
    ++lookups;
    // The pre-increment feeds the new running count into max; with 7 running and a high mark of 7,
    // the eighth lookup raises both to 8.
    most_lookups_at_once = std::max(most_lookups_at_once, ++lookups_running);
    auto pending = resolver(std::move(host), port);
    auto addresses = co_await std::move(pending);
    --lookups_running;
    co_return addresses;
  }
};

// Records every datagram an endpoint receives (with its source).
struct Capture : vorn::EndpointListener {
  // The data is copied because the string_view is only valid during the call.
  void on_packet(const vorn::Address& source, std::string_view data) override { packets.push_back({source, std::string(data)}); }
  std::vector<std::pair<vorn::Address, std::string>> packets;
};

// Members are destroyed in reverse declaration order, so tunnel goes before provider, which it
// holds only as a raw pointer, and provider before dht.
struct TunnelNode {
  TunnelNode(boost::asio::io_context& loop, vorn::TunnelSettings settings, bool with_dht)
      : endpoint(loop.get_executor(), 0, "127.0.0.1") {
    // The endpoint is opened synchronously with port 0 so the system picks a port; the peer below
    // is created only afterwards and so carries the bound address.
    run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
      if (!co_await e.open()) throw std::runtime_error("could not open a test endpoint");
    }(endpoint));
    peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
    // Without a DHT, provider stays empty and the tunnel receives a null provider pointer; the DHT
    // community takes up to 60 peers, the tunnel 30.
    if (with_dht) {
      dht = std::make_shared<vorn::DHTDiscoveryCommunity>(
          vorn::CommunitySettings{peer, &endpoint, network, 60, loop.get_executor()});
      provider = std::make_unique<vorn::DHTCommunityProvider>(dht.get(), endpoint.get_address().port);
    }
    tunnel = std::make_shared<TestTunnelCommunity>(
        COMMUNITY_ID, "TunnelCommunity", vorn::CommunitySettings{peer, &endpoint, network, 30, loop.get_executor()},
        std::move(settings), provider.get());
  }
  vorn::Address address() const { return endpoint.get_address(); }

  vorn::UDPEndpoint endpoint;
  std::shared_ptr<vorn::Network> network = std::make_shared<vorn::Network>();
  vorn::PeerPtr peer;
  std::shared_ptr<vorn::DHTDiscoveryCommunity> dht;
  std::unique_ptr<vorn::DHTCommunityProvider> provider;
  std::shared_ptr<TestTunnelCommunity> tunnel;
};

struct NetworkOptions {
  std::size_t size = 5;
  // An index here is a position in TunnelNetwork::nodes, as passed to tunnel(i) and node(i).
  std::set<std::size_t> exits;  // indices of nodes that offer PEER_FLAG_EXIT_BT
  bool with_dht = false;
  vorn::TunnelSettings settings = test_settings();
};

class TunnelNetwork {
 public:
  // Each node gets its own copy of the settings, so the exit flag added for one index does not
  // reach the other nodes; the constructor returns only with a fully introduced network or throws.
  TunnelNetwork(boost::asio::io_context& loop, NetworkOptions options) : loop_(loop) {
    for (std::size_t i = 0; i < options.size; ++i) {
      auto settings = options.settings;
      if (options.exits.count(i)) settings.peer_flags.insert(vorn::PEER_FLAG_EXIT_BT);
      nodes.push_back(std::make_unique<TunnelNode>(loop, settings, options.with_dht));
    }
    introduce_all();
  }
  ~TunnelNetwork() { unload(); }

  TestTunnelCommunity& tunnel(std::size_t i) { return *nodes[i]->tunnel; }
  TunnelNode& node(std::size_t i) { return *nodes[i]; }

  // Every node introduces itself to every other one; returns once all know all (with flags).
  void introduce_all() {
    // The predicate is polled repeatedly; every poll re-checks all ordered pairs, n·(n−1) of them,
    // e.g. 20 for the default 5 nodes, and walks again only for pairs still unknown.
    const bool connected = run_until(loop_, [&] {
      bool done = true;
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (std::size_t j = 0; j < nodes.size(); ++j) {
          if (i == j) continue;
          auto known = nodes[i]->network->get_verified_by_public_key_bin(nodes[j]->peer->public_key_bin());
          // A verified peer is not enough: it must also be a tunnel candidate, which requires its
          // flags to have arrived.
          bool knows = known && nodes[i]->tunnel->is_candidate(known);
          if (nodes[i]->dht) knows = knows && nodes[i]->dht->routing_table().get(nodes[j]->peer->mid()) != nullptr;
          if (!knows) {
            done = false;
            walk_once(*nodes[i]->tunnel, nodes[j]->address());
            if (nodes[i]->dht) walk_once(*nodes[i]->dht, nodes[j]->address());
          }
        }
      }
      return done;
    }, 20s);
    if (!connected) throw std::runtime_error("the test nodes did not find each other");
  }

  // Sends an introduction request unless one to that address is still unanswered.
  static void walk_once(vorn::Community& community, const vorn::Address& address) {
    // Skipping addresses with an unanswered request keeps each poll from stacking duplicate
    // introduction requests on the same node.
    const auto pending = community.pending_introductions();
    if (std::find(pending.begin(), pending.end(), address) == pending.end()) community.walk_to(address);
  }

  void unload() {
    // A second call returns at once, so an explicit unload followed by the destructor unloads each
    // community only once.
    if (unloaded_) return;
    unloaded_ = true;
    for (auto& node : nodes) {
      // Per node the tunnel is unloaded before its DHT community; communities already unloaded
      // elsewhere are skipped.
      if (!node->tunnel->is_unloaded()) run_to_completion(loop_, node->tunnel->unload());
      if (node->dht && !node->dht->is_unloaded()) run_to_completion(loop_, node->dht->unload());
    }
    // Let the last datagrams and task ends drain.
    run_until(loop_, [] { return false; }, 100ms);
  }

  // Runs the loop until `circuit` is ready (true) or gone (false).
  bool wait_ready(const std::shared_ptr<vorn::Circuit>& circuit, std::chrono::seconds limit = 15s) {
    // ready.done() stops the wait on either outcome; is_ready then tells success from failure, and
    // if the limit passes first the current is_ready value is returned.
    run_until(loop_, [&] { return circuit->ready.done(); }, limit);
    return circuit->is_ready();
  }

  std::vector<std::unique_ptr<TunnelNode>> nodes;

 private:
  boost::asio::io_context& loop_;
  bool unloaded_ = false;
};

// A plain UDP socket on 127.0.0.1 that answers every datagram with the same bytes.
class UdpEcho {
 public:
  // The socket and received list live in a shared State that the detached coroutine also owns, so
  // its pending receive never outlives them even after this object is gone.
  explicit UdpEcho(boost::asio::io_context& loop) : state_(std::make_shared<State>(loop)) {
    using boost::asio::ip::udp;
    state_->socket.open(udp::v4());
    state_->socket.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    common::spawn_detached(loop.get_executor(), [](std::shared_ptr<State> state) -> common::awaitable<void> {
      // 65536 bytes hold any UDP payload, so no datagram is cut short.
      std::vector<char> buffer(65536);
      udp::endpoint sender;
      while (state->open) {
        boost::system::error_code error;
        const auto size = co_await state->socket.async_receive_from(
            boost::asio::buffer(buffer), sender, boost::asio::redirect_error(boost::asio::use_awaitable, error));
        // Closing the socket in the destructor ends the pending receive with an error, which
        // leaves the loop here.
        if (error || !state->open) break;
        std::string data(buffer.data(), size);
        // Each datagram is recorded before it is echoed, so count() already includes a datagram
        // whose echo fails to send.
        state->received.push_back({vorn::Address{sender.address().to_v4().to_uint(), sender.port()}, data});
        state->socket.send_to(boost::asio::buffer(data), sender, 0, error);
      }
    }(state_), "udp echo");
  }
  ~UdpEcho() {
    state_->open = false;
    boost::system::error_code ignored;
    state_->socket.close(ignored);
  }
  vorn::Address address() const {
    // Read on each call; the port is the one the system chose at bind.
    const auto local = state_->socket.local_endpoint();
    return vorn::Address{local.address().to_v4().to_uint(), local.port()};
  }
  const std::vector<std::pair<vorn::Address, std::string>>& received() const { return state_->received; }
  std::size_t count(const std::string& data) const {
    std::size_t found = 0;
    for (const auto& [source, bytes] : state_->received) found += bytes == data ? 1 : 0;
    return found;
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& loop) : socket(loop) {}
    boost::asio::ip::udp::socket socket;
    bool open = true;
    std::vector<std::pair<vorn::Address, std::string>> received;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tunnel_test
