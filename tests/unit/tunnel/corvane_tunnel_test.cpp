// The core's tunnel community on live nodes over 127.0.0.1: SOCKS5 datagrams carried over
// circuits by the dispatcher, HTTP through an exit (with its part rules), relay admission by
// balance, and the pure rules of HTTP parts and buffered CONNECT requests.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/components/socks_servers/socks5_client.hpp"
#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks5_udp_connection.hpp"
#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/tunnel/corvane_tunnel_community.hpp"
#include "core/components/tunnel/tunnel_dispatcher.hpp"
#include "tunnel_test_network.hpp"
#include "unit/bandwidth_accounting/bandwidth_nodes.hpp"

namespace {

using namespace std::chrono_literals;
using bandwidth_test::signed_transaction;
using corvane::CorvaneTunnelCommunity;
using corvane::bandwidth::BandwidthAccountingCommunity;
using corvane::bandwidth::BandwidthDatabase;
using testing_support::run_to_completion;
using testing_support::run_until;
using tunnel_test::TunnelNetwork;
using tunnel_test::UdpEcho;

struct NodeOptions {
  bool exit = false;
  std::size_t random_slots = 5;
  std::size_t competing_slots = 15;
  bool ledger = false;  // a bandwidth ledger and community
  std::size_t socks_servers = 0;
};

// One core-side tunnel node with its own socket, registry and key, and optionally local
// SOCKS5 servers whose traffic its dispatcher carries.
struct Node {
  // The endpoint is opened synchronously before anything else, because the peer is built from its
  // address and port 0 lets the system pick the port. A failed open throws, so the test stops here
  // instead of running on a closed socket.
  Node(boost::asio::io_context& loop, NodeOptions options, const std::filesystem::path& directory)
      : endpoint(loop.get_executor(), 0, "127.0.0.1") {
    run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
      const bool opened = co_await e.open();
      if (!opened) throw std::runtime_error("could not open a test endpoint");
    }(endpoint));
    peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
    // Each server is started and owned by this node through a unique_ptr. Only raw pointers go
    // into the community options below.
    for (std::size_t i = 0; i < options.socks_servers; ++i) {
      servers.push_back(std::make_unique<corvane::Socks5Server>(loop.get_executor()));
      servers.back()->start();
    }
    CorvaneTunnelCommunity::Options community_options;
    community_options.testnet = true;
    community_options.exitnode_enabled = options.exit;
    community_options.random_slots = options.random_slots;
    community_options.competing_slots = options.competing_slots;
    for (auto& server : servers) community_options.socks_servers.push_back(server.get());
    // Without a ledger, `bandwidth` stays null and `community_options.bandwidth_community` keeps
    // its default. The fixture destructor checks `node->bandwidth` before unloading it.
    if (options.ledger) {
      // The database file is named after the hex of this peer's mid inside the test's temporary
      // directory, so each ledger node gets a file of its own.
      ledger = std::make_unique<BandwidthDatabase>(directory / (vorn::to_hex(peer->mid()) + ".db"), peer->public_key_bin());
      bandwidth = std::make_shared<BandwidthAccountingCommunity>(
          vorn::CommunitySettings{peer, &endpoint, network, 30, loop.get_executor()}, *ledger,
          BandwidthAccountingCommunity::Options{.query_interval = 0});
      community_options.bandwidth_community = bandwidth.get();
    }
    // The tunnel is built last, after the endpoint, network, servers and bandwidth community it is
    // handed pointers to.
    tunnel = std::make_shared<CorvaneTunnelCommunity>(
        vorn::CommunitySettings{peer, &endpoint, network, 30, loop.get_executor()}, tunnel_test::test_settings(),
        nullptr, std::move(community_options));
  }

  // Members are destroyed in reverse order of declaration. So `tunnel` goes first, then
  // `bandwidth`, `ledger`, `servers`, `peer`, `network` and finally `endpoint`, which the others
  // were given pointers to.
  vorn::UDPEndpoint endpoint;
  // Each node has its own network, so what one node has verified says nothing about what another
  // knows.
  std::shared_ptr<vorn::Network> network = std::make_shared<vorn::Network>();
  vorn::PeerPtr peer;
  std::vector<std::unique_ptr<corvane::Socks5Server>> servers;
  std::unique_ptr<BandwidthDatabase> ledger;
  std::shared_ptr<BandwidthAccountingCommunity> bandwidth;
  std::shared_ptr<CorvaneTunnelCommunity> tunnel;
  // The dereference holds because the constructor always builds `peer` from a freshly generated
  // private key.
  const vorn::PrivateKey& key() const { return *peer->private_key(); }
};

// All nodes share the one io_context in `loop`. Nothing runs unless a test drives it through
// run_to_completion or run_until.
class CorvaneTunnelTest : public ::testing::Test {
 protected:
  // Each node's tunnel is unloaded before its bandwidth community, and then its SOCKS servers are
  // stopped. Every step is awaited on the loop.
  ~CorvaneTunnelTest() override {
    for (auto& node : nodes) {
      // The is_unloaded checks skip communities a test has already unloaded itself.
      if (!node->tunnel->is_unloaded()) run_to_completion(loop, node->tunnel->unload());
      if (node->bandwidth && !node->bandwidth->is_unloaded()) run_to_completion(loop, node->bandwidth->unload());
      for (auto& server : node->servers) run_to_completion(loop, server->stop());
    }
    // A predicate that is never true turns run_until into a plain 100 ms drain, so handlers still
    // pending run before `nodes`, `dir` and `loop` are destroyed in that order. The tests use the
    // same idiom as a fixed wait.
    run_until(loop, [] { return false; }, 100ms);
  }

  // Nodes are held through unique_ptr, so the returned reference stays valid while later add calls
  // grow the vector.
  Node& add(NodeOptions options) {
    nodes.push_back(std::make_unique<Node>(loop, options, dir.path()));
    return *nodes.back();
  }

  // `from` learns `to` with its flags (and `to` learns `from`).
  void introduce(Node& from, Node& to) {
    // Each poll in which `to` is not yet a verified candidate of `from` sends one more walk to its
    // address. The loop gives up after 10 s.
    const bool known = run_until(loop, [&] {
      auto peer = from.network->get_verified_by_public_key_bin(to.peer->public_key_bin());
      if (peer && from.tunnel->is_candidate(peer)) return true;
      TunnelNetwork::walk_once(*from.tunnel, to.endpoint.get_address());
      return false;
    }, 10s);
    // In a void helper, ASSERT_TRUE only returns from the helper on failure. The test records the
    // failure but carries on.
    ASSERT_TRUE(known);
  }

  boost::asio::io_context loop;
  testing_support::TemporaryDirectory dir;
  std::vector<std::unique_ptr<Node>> nodes;
};

// The host and port are copied over unchanged, so the answers' source addresses can be compared
// directly with this value.
corvane::socks5::SocksAddress socks_address(const vorn::Address& address) { return {address.host(), address.port}; }

// Every SOCKS5 server in these tests listens on the loopback address, so only the port comes from
// the server.
boost::asio::ip::tcp::endpoint proxy_of(const corvane::Socks5Server& server) {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(server.port())};
}

TEST_F(CorvaneTunnelTest, DatagramsFromSocksClientTravelOverOneHopCircuitAndAnswersComeBack) {
  // A plain exit and a client node with one SOCKS5 server. After the introduction, the client can
  // build a one-hop circuit ending at the exit.
  auto& exit = add({.exit = true});
  auto& client_node = add({.socks_servers = 1});
  introduce(client_node, exit);
  UdpEcho echo(loop);

  std::vector<std::pair<std::string, corvane::socks5::SocksAddress>> answers;
  corvane::Socks5Client client(loop.get_executor(), proxy_of(*client_node.servers[0]),
                               [&](std::string data, const corvane::socks5::SocksAddress& source) {
                                 answers.push_back({std::move(data), source});
                               });
  // The UDP association must be in place before any sendto.
  run_to_completion(loop, client.associate_udp());
  const auto target = socks_address(echo.address());
  // The first datagram asks for a circuit and waits for it; the second, sent before the
  // circuit is ready, is dropped.
  client.sendto("first", target);
  // The predicate asks only that a circuit exists, not that it is ready. This is what lets
  // "second" fall into the window before the circuit is ready.
  ASSERT_TRUE(run_until(loop, [&] { return client_node.servers[0]->sessions().size() == 1 &&
                                           !client_node.tunnel->circuits().empty(); }, 5s));
  client.sendto("second", target);

  // The 20 s budget covers both the circuit build and the round trip through the echo.
  ASSERT_TRUE(run_until(loop, [&] { return !answers.empty(); }, 20s));
  EXPECT_EQ(answers.front().first, "first");
  // The answer is reported with the echo's address as its source, not with anything of the
  // tunnel's.
  EXPECT_EQ(answers.front().second, target);
  EXPECT_EQ(echo.count("first"), 1u);
  EXPECT_EQ(echo.count("second"), 0u);

  // Later datagrams to that destination keep to the bound circuit.
  auto* connection = client_node.servers[0]->sessions().front().get();
  // The dispatcher keeps the binding per connection and destination. A value of 0 means the
  // destination is not bound.
  const auto circuit_id = client_node.tunnel->dispatcher().bound_circuit(connection, target);
  ASSERT_NE(circuit_id, 0u);
  client.sendto("third", target);
  ASSERT_TRUE(run_until(loop, [&] { return answers.size() == 2; }, 10s));
  EXPECT_EQ(answers.back().first, "third");
  // The id is unchanged after "third", so no second circuit was built for the same destination.
  EXPECT_EQ(client_node.tunnel->dispatcher().bound_circuit(connection, target), circuit_id);

  // A dead circuit gives back the destinations that used it and frees the connection.
  auto affected = client_node.tunnel->dispatcher().circuit_dead(client_node.tunnel->get_circuit(circuit_id));
  EXPECT_EQ(affected, std::set<corvane::socks5::SocksAddress>{target});
  // After circuit_dead, the circuit id no longer maps to any connection.
  EXPECT_EQ(client_node.tunnel->dispatcher().bound_connection(circuit_id), nullptr);
  client.close();
}

// Each of the ten rounds leaves the dispatcher with two tracked connections and then needs it back
// at zero. Any entry kept after a close would pile up over the rounds and fail the last wait.
TEST_F(CorvaneTunnelTest, TheDispatcherForgetsEveryConnectionThatCloses) {
  auto& exit = add({.exit = true});
  auto& client_node = add({.socks_servers = 1});
  introduce(client_node, exit);
  UdpEcho echo(loop);
  auto& dispatcher = client_node.tunnel->dispatcher();
  // Clients come and go, each bound to a circuit and half-way through a CONNECT request.
  for (int round = 0; round < 10; ++round) {
    std::size_t answers = 0;
    corvane::Socks5Client client(loop.get_executor(), proxy_of(*client_node.servers[0]),
                                 [&](std::string, const corvane::socks5::SocksAddress&) { ++answers; });
    run_to_completion(loop, client.associate_udp());
    client.sendto("hello", socks_address(echo.address()));
    ASSERT_TRUE(run_until(loop, [&] {
      // The datagram is sent again on every poll until an answer arrives, because datagrams sent
      // before the circuit is ready are dropped, as the first test shows.
      if (answers == 0) client.sendto("hello", socks_address(echo.address()));
      return answers > 0;
    }, 20s));
    corvane::Socks5Client connect(loop.get_executor(), proxy_of(*client_node.servers[0]),
                                  [](std::string, const corvane::socks5::SocksAddress&) {});
    // Only a request line is written and never the blank line, so the request stays incomplete by
    // the rules of complete_http_request_length tested at the end.
    run_to_completion(loop, connect.connect_tcp({"127.0.0.1", 80}));
    run_to_completion(loop, connect.write("GET /announce HTTP/1.1\r\n"));
    // Two means the UDP association plus the CONNECT session of this round.
    ASSERT_TRUE(run_until(loop, [&] { return dispatcher.tracked_connections() == 2; }, 5s));
    client.close();
    connect.close();
    // The round number is streamed only on failure, to show which round left something behind.
    ASSERT_TRUE(run_until(loop, [&] { return dispatcher.tracked_connections() == 0; }, 5s)) << "round " << round;
  }
}

TEST_F(CorvaneTunnelTest, DataFromUnboundCircuitGoesToFirstAssociatedConnectionOfItsHopCount) {
  auto& exit = add({.exit = true});
  auto& client_node = add({.socks_servers = 1});
  introduce(client_node, exit);
  UdpEcho echo(loop);
  std::vector<std::string> answers;
  corvane::Socks5Client client(loop.get_executor(), proxy_of(*client_node.servers[0]),
                               [&](std::string data, const corvane::socks5::SocksAddress&) { answers.push_back(data); });
  run_to_completion(loop, client.associate_udp());
  // Learn the client's UDP address through one datagram to a place that never answers.
  client.sendto("hello", {"127.0.0.1", 9});
  // Delivery needs the client's UDP address, and the server only learns it from the client's first
  // datagram. So the wait is for remote_udp_address to be set, not only for a session to exist.
  ASSERT_TRUE(run_until(loop, [&] {
    const auto& sessions = client_node.servers[0]->sessions();
    return !sessions.empty() && sessions.front()->udp_connection() &&
           sessions.front()->udp_connection()->remote_udp_address().has_value();
  }, 5s));

  // The circuit is made straight on the tunnel, outside the dispatcher. As the next check
  // confirms, no connection is bound to it.
  auto circuit = client_node.tunnel->create_circuit(1);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(run_until(loop, [&] { return circuit->is_ready(); }, 15s));
  ASSERT_EQ(client_node.tunnel->dispatcher().bound_connection(circuit->circuit_id), nullptr);
  // A return value of true means the dispatcher found a connection to deliver to. That connection
  // is the one associated above, since nothing is bound to this circuit.
  EXPECT_TRUE(client_node.tunnel->dispatcher().on_incoming_from_tunnel(circuit, echo.address(), "unsolicited"));
  ASSERT_TRUE(run_until(loop, [&] { return !answers.empty(); }, 5s));
  EXPECT_EQ(answers.back(), "unsolicited");

  // A hop count without servers has nowhere to deliver.
  auto long_circuit = std::make_shared<vorn::Circuit>(123, vorn::CircuitType::DATA, 3, std::set<std::uint16_t>{}, "");
  EXPECT_FALSE(client_node.tunnel->dispatcher().on_incoming_from_tunnel(long_circuit, echo.address(), "lost"));
  client.close();
}

// A plain HTTP server on 127.0.0.1 that answers each request by its path.
class TinyHttpServer {
 public:
  // The server listens on an ephemeral loopback port and serves on a detached coroutine on the
  // shared loop.
  explicit TinyHttpServer(boost::asio::io_context& loop) : acceptor_(loop) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    common::spawn_detached(loop.get_executor(), serve(), "tiny http server");
  }
  // Closing the acceptor makes a pending async_accept finish with an error, and serve then
  // returns.
  ~TinyHttpServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The answers are filled in by the test before any request arrives. A path not found here gets a
  // 404.
  std::map<std::string, std::string> answers;  // path -> the whole response
  std::vector<std::string> requests;

 private:
  // Each connection serves a single request. The code reads up to the first blank line, records
  // the request, writes one answer and closes the socket, so the client sees the end of the answer
  // as end of stream.
  common::awaitable<void> serve() {
    while (acceptor_.is_open()) {
      boost::system::error_code error;
      auto socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) co_return;
      boost::asio::streambuf buffer;
      co_await boost::asio::async_read_until(socket, buffer, "\r\n\r\n",
                                             boost::asio::redirect_error(boost::asio::use_awaitable, error));
      // A connection that fails before a blank line is dropped and not recorded in `requests`.
      if (error) continue;
      // read_until may read past the delimiter, so the recorded request is everything read so far,
      // not only the header block.
      std::string request(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
      requests.push_back(request);
      // The path runs from offset 4 up to the next space. For example, "GET /announce HTTP/1.1"
      // gives "/announce", which fits a three-letter method followed by a space.
      const auto path = request.substr(4, request.find(' ', 4) - 4);
      auto answer = answers.count(path) ? answers[path] : std::string("HTTP/1.1 404 Not Found\r\n\r\n");
      co_await boost::asio::async_write(socket, boost::asio::buffer(answer),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, error));
      socket.close(error);
    }
  }
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A tracker-like bencoded dictionary of exactly `size` bytes.
std::string bencoded_body(std::size_t size) {
  // The size is 10 + digits(length) + length. Length counts down from `size` to the first one that
  // fits. For size 2955 that is 2941: 10 + 4 + 2941 = 2955.
  for (std::size_t length = size; length > 0; --length) {
    auto body = "d5:peers" + std::to_string(length) + ":" + std::string(length, 'x') + "e";
    if (body.size() == size) return body;
  }
  // For sizes no length can reach, such as 5, where every length from 5 down to 1 gives 16 down to
  // 12 bytes, the result is the empty dictionary.
  return "de";
}

TEST_F(CorvaneTunnelTest, HttpThroughExitReturnsTrackerAnswersAndRedirectsButNotPages) {
  auto& exit = add({.exit = true});
  auto& client_node = add({.socks_servers = 1});
  introduce(client_node, exit);
  TinyHttpServer server(loop);
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  // The header is 45 bytes, so the body is 2955 bytes and the answer is 3000 bytes. That splits
  // into parts of 1400, 1400 and 200 bytes, as in the assembler test below.
  const auto tracker_answer = header + bencoded_body(3000 - header.size());
  ASSERT_EQ(tracker_answer.size(), 3000u);
  // This check ensures that an empty result would come from the exit, not from a malformed fixture
  // body.
  ASSERT_TRUE(corvane::is_bencoded(tracker_answer.substr(header.size())));
  server.answers["/announce"] = tracker_answer;
  server.answers["/moved"] = "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1/announce\r\n\r\n";
  server.answers["/page"] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>hello</body></html>";
  // A page dressed as a bencoded integer.
  server.answers["/disguised"] = "HTTP/1.1 200 OK\r\n\r\ni<html><script>x()</script></html>e";

  const auto target = vorn::DataTarget::from(*vorn::Address::from_host("127.0.0.1", server.port()));
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/announce", tracker_answer},
      {"/moved", server.answers["/moved"]},
      {"/page", ""},  // the exit keeps quiet; the wait ends empty
      {"/disguised", ""},
  };
  for (const auto& c : cases) {
    std::string response = "unset";
    // The request is issued before the await, and the coroutine writes its result through the
    // reference. "unset" remains only if the coroutine never finished within 40 s.
    run_to_completion(loop, [](CorvaneTunnelCommunity& tunnel, vorn::DataTarget target, std::string path,
                               std::string& out) -> common::awaitable<void> {
      auto pending = tunnel.perform_http_request(target, "GET " + path + " HTTP/1.1\r\nHost: tracker\r\n\r\n", 1);
      out = co_await std::move(pending);
    }(*client_node.tunnel, target, c.path, response), 40s);
    EXPECT_EQ(response, c.expected) << c.path;
  }
  // All four requests reached the server. So /page and /disguised are dropped on the way back,
  // judged by their responses.
  EXPECT_EQ(server.requests.size(), 4u);
}

// A TCP server that takes connections and keeps them open without answering, or answers
// every request with endless header lines, counting what happens.
class HostileHttpServer {
 public:
  // With flood false, the server accepts and holds each socket without reading. With flood true,
  // it reads one request header and then writes header lines that never end, until FLOOD bytes are
  // written or a write fails.
  HostileHttpServer(boost::asio::io_context& loop, bool flood) : acceptor_(loop), flood_(flood) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    common::spawn_detached(loop.get_executor(), serve(), "hostile http server");
  }
  ~HostileHttpServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Closing the held sockets lets the exit's connections end when the test finishes.
    for (auto& socket : held_) socket->close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections = 0;
  std::size_t flood_written = 0;
  bool flood_broken = false;
  // FLOOD is 256 MiB, a bound so the flooding loop ends even if the exit never closes the
  // connection.
  static constexpr std::size_t FLOOD = 256 * 1024 * 1024;

 private:
  common::awaitable<void> serve() {
    namespace asio = boost::asio;
    while (acceptor_.is_open()) {
      boost::system::error_code error;
      // The socket is kept in a shared_ptr so it outlives this loop pass in `held_`.
      auto socket = std::make_shared<asio::ip::tcp::socket>(co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error)));
      if (error) co_return;
      ++connections;
      held_.push_back(socket);
      // In tarpit mode, nothing is read or written. The loop goes straight back to accepting, and
      // every request hangs.
      if (!flood_) continue;
      asio::streambuf buffer;
      co_await asio::async_read_until(*socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
      std::string chunk = "HTTP/1.1 200 OK\r\n";
      while (chunk.size() < 64 * 1024) chunk += "X-Padding: " + std::string(100, 'p') + "\r\n";
      // Flooding happens inline, so while one connection is being flooded, no other connection is
      // accepted.
      while (!error && flood_written < FLOOD) {
        const auto written = co_await asio::async_write(*socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        // async_write completes once the system accepts the bytes, so `flood_written` also counts
        // bytes still sitting in socket buffers.
        flood_written += written;
      }
      // This is true when the writes stopped on an error, such as the peer closing. It is false
      // when FLOOD was reached.
      flood_broken = static_cast<bool>(error);
    }
  }
  boost::asio::ip::tcp::acceptor acceptor_;
  bool flood_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;
};

// Sends an HTTP request cell straight through `circuit`, as a hostile initiator may.
void send_http_cell(CorvaneTunnelCommunity& tunnel, const std::shared_ptr<vorn::Circuit>& circuit, std::uint16_t port,
                    std::string request, std::uint32_t identifier = 1) {
  // The payload is built by hand and sent with send_cell, skipping whatever perform_http_request
  // would do on the initiator's side.
  corvane::HttpRequestPayload payload;
  payload.identifier = identifier;
  payload.target = vorn::DataTarget::from(*vorn::Address::from_host("127.0.0.1", port));
  payload.request = std::move(request);
  ASSERT_TRUE(tunnel.send_cell(circuit, payload));
}

TEST_F(CorvaneTunnelTest, AnExitSendsOnlyPlainGetsAndServesAFewAtOnce) {
  // Twenty random slots leave room for every circuit below, so only the per-key and per-address
  // rules can limit them.
  auto& exit = add({.exit = true, .random_slots = 20});
  // Two keys (test nodes share one address, which holds ten slots at most).
  std::vector<Node*> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(&add({}));
    introduce(*clients.back(), exit);
  }
  // Five circuits per client (the most one key may hold at the exit).
  std::vector<std::pair<Node*, std::shared_ptr<vorn::Circuit>>> circuits;
  for (auto* client : clients) {
    for (std::size_t i = 0; i < CorvaneTunnelCommunity::MAX_SLOTS_PER_KEY; ++i) {
      // Each circuit asks for a hop offering PEER_FLAG_EXIT_HTTP.
      auto circuit = client->tunnel->create_circuit(1, vorn::CircuitType::DATA, {corvane::PEER_FLAG_EXIT_HTTP});
      ASSERT_TRUE(circuit);
      circuits.emplace_back(client, circuit);
    }
  }
  ASSERT_TRUE(run_until(loop, [&] {
    return std::all_of(circuits.begin(), circuits.end(), [](const auto& c) { return c.second->is_ready(); });
  }, 30s));

  // Requests that are not a plain GET never leave the exit.
  TinyHttpServer server(loop);
  server.answers["/announce"] = "HTTP/1.1 200 OK\r\n\r\nd8:intervali1800ee";
  // Each entry differs from a plain GET in one way. These are a POST with a body, a Content-Length
  // header, chunked encoding, a second pipelined request, CONNECT, bare LF line ends, no blank
  // line, a space in the path, HTTP/2, a header name with a space, and a binary string.
  const std::vector<std::string> refused = {
      "POST /announce HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "GET /announce HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "GET /announce HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET /announce HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n",
      "GET /announce HTTP/1.1\nHost: x\n\n",
      "GET /announce HTTP/1.1\r\nHost: x\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      "GET /announce HTTP/2\r\n\r\n",
      "GET /announce HTTP/1.1\r\nBad Header: x\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
  };
  auto& [first_client, first_circuit] = circuits.front();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // The index is used as the identifier, so each cell is distinct.
    send_http_cell(*first_client->tunnel, first_circuit, server.port(), refused[i], static_cast<std::uint32_t>(i));
  }
  // A refusal leaves nothing to poll for, so a fixed half-second wait is used instead.
  run_until(loop, [] { return false; }, 500ms);
  // The streamed message is evaluated only on failure, so front() is read only when `requests` is
  // not empty.
  EXPECT_TRUE(server.requests.empty()) << server.requests.front();
  EXPECT_EQ(exit.tunnel->running_http_requests(), 0u);

  // A server that never answers: two requests per circuit at most, sixteen in all.
  HostileHttpServer tarpit(loop, false);
  const std::string get = "GET /announce HTTP/1.1\r\nHost: tracker\r\n\r\n";
  // Five GETs go down one circuit, and only the per-circuit limit decides how many connections the
  // tarpit sees.
  for (int i = 0; i < 5; ++i) send_http_cell(*first_client->tunnel, first_circuit, tarpit.port(), get, 100 + i);
  run_until(loop, [] { return false; }, 500ms);
  EXPECT_EQ(tarpit.connections, CorvaneTunnelCommunity::MAX_HTTP_REQUESTS_PER_CIRCUIT);
  for (auto& [client, circuit] : circuits) {
    // With ten circuits at two each, up to twenty connections could be opened. The tarpit's count
    // stops at the global MAX_HTTP_REQUESTS, so the global cap is what binds.
    for (int i = 0; i < 3; ++i) send_http_cell(*client->tunnel, circuit, tarpit.port(), get, 200 + i);
  }
  run_until(loop, [] { return false; }, 1s);
  EXPECT_EQ(tarpit.connections, CorvaneTunnelCommunity::MAX_HTTP_REQUESTS);
  EXPECT_EQ(exit.tunnel->running_http_requests(), CorvaneTunnelCommunity::MAX_HTTP_REQUESTS);
  // The exit gives up on them within its read bound and serves again.
  ASSERT_TRUE(run_until(loop, [&] { return exit.tunnel->running_http_requests() == 0; }, 15s));
}

TEST_F(CorvaneTunnelTest, AnExitStopsReadingEndlessHeaders) {
  auto& exit = add({.exit = true});
  auto& client = add({});
  introduce(client, exit);
  // This server floods every request with header lines and never ends them.
  HostileHttpServer flood(loop, true);
  std::string response = "unset";
  const auto target = vorn::DataTarget::from(*vorn::Address::from_host("127.0.0.1", flood.port()));
  run_to_completion(loop, [](CorvaneTunnelCommunity& tunnel, vorn::DataTarget target, std::string& out) -> common::awaitable<void> {
    auto pending = tunnel.perform_http_request(target, "GET /announce HTTP/1.1\r\nHost: tracker\r\n\r\n", 1);
    out = co_await std::move(pending);
  }(*client.tunnel, target, response), 40s);
  // The exit sends nothing back for a response whose headers never end, so the wait finishes
  // empty.
  EXPECT_EQ(response, "");
  // The exit closed the connection long before the server was done.
  ASSERT_TRUE(run_until(loop, [&] { return flood.flood_broken; }, 15s));
  // 64 MiB is a quarter of FLOOD. Because the count includes buffered bytes, this bound holds only
  // if the exit closed the connection early.
  EXPECT_LT(flood.flood_written, 64u * 1024 * 1024);
  EXPECT_EQ(exit.tunnel->running_http_requests(), 0u);
}

TEST(HttpExitRules, PlainGetRequests) {
  // The second argument is a length bound. A 200-character path fails under 100, an empty path
  // fails, a control byte in a header value fails, and an empty request fails.
  EXPECT_TRUE(corvane::is_plain_get_request("GET /announce?info_hash=%12 HTTP/1.1\r\nHost: a\r\nUser-Agent: x/1\r\n\r\n", 100));
  EXPECT_TRUE(corvane::is_plain_get_request("GET http://t.example/scrape HTTP/1.0\r\n\r\n", 100));
  EXPECT_FALSE(corvane::is_plain_get_request("GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n", 100));
  EXPECT_FALSE(corvane::is_plain_get_request("GET  HTTP/1.1\r\n\r\n", 100));
  EXPECT_FALSE(corvane::is_plain_get_request("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", 100));
  EXPECT_FALSE(corvane::is_plain_get_request("", 100));
  // With the second argument false, only 80 and 443 pass. With it true, every port tried here
  // passes.
  for (const std::uint16_t port : {80, 443}) EXPECT_TRUE(corvane::exit_http_port_allowed(port, false));
  for (const std::uint16_t port : {22, 25, 6969, 8080}) {
    EXPECT_FALSE(corvane::exit_http_port_allowed(port, false)) << port;
    EXPECT_TRUE(corvane::exit_http_port_allowed(port, true)) << port;
  }
}

TEST_F(CorvaneTunnelTest, ConnectRequestSplitOverChunksGoesOutOnceAndItsAnswerComesBack) {
  auto& exit = add({.exit = true});
  auto& client_node = add({.socks_servers = 1});
  introduce(client_node, exit);
  TinyHttpServer server(loop);
  server.answers["/announce"] = "HTTP/1.1 200 OK\r\n\r\nd8:intervali1800ee";

  std::string received;
  corvane::Socks5Client client(loop.get_executor(), proxy_of(*client_node.servers[0]),
                               [&](std::string data, const corvane::socks5::SocksAddress&) { received += data; });
  run_to_completion(loop, client.connect_tcp({"127.0.0.1", server.port()}));
  run_to_completion(loop, client.write("GET /announce HTTP/1.1\r\n"));
  // The pause makes the first piece arrive on its own, before the rest of the request is written.
  run_until(loop, [] { return false; }, 200ms);
  run_to_completion(loop, client.write("Host: tracker\r\n\r\n"));
  ASSERT_TRUE(run_until(loop, [&] { return received.find("1800") != std::string::npos; }, 30s));
  EXPECT_EQ(received, "HTTP/1.1 200 OK\r\n\r\nd8:intervali1800ee");
  ASSERT_EQ(server.requests.size(), 1u);
  // The server saw exactly one request, the two pieces joined. So the first piece was held back
  // until the header block was complete.
  EXPECT_EQ(server.requests.front(), "GET /announce HTTP/1.1\r\nHost: tracker\r\n\r\n");
  // The server side closes the connection after the answer.
  EXPECT_TRUE(run_until(loop, [&] { return client_node.servers[0]->sessions().empty(); }, 5s));
  client.close();
}

TEST_F(CorvaneTunnelTest, AVerifiablyRicherInitiatorEvictsThePoorestCircuitButAClaimedBalanceDoesNot) {
  // With no random slots and one competing slot, every circuit at this relay competes by balance
  // for a single place.
  auto& relay = add({.exit = true, .random_slots = 0, .competing_slots = 1, .ledger = true});
  auto& poor = add({.ledger = true});
  auto& claimer = add({.ledger = true});
  auto& poorer = add({.ledger = true});
  auto& rich = add({.ledger = true});
  const auto someone = vorn::PrivateKey::generate();
  // The relay's own ledger knows what the poor and the poorer gave.
  relay.ledger->insert(signed_transaction(someone, poor.key(), 1, 10));
  relay.ledger->insert(signed_transaction(someone, poorer.key(), 1, 5));
  // The rich one's record is in its own ledger only: it presents it when asked.
  rich.ledger->insert(signed_transaction(someone, rich.key(), 1, 30));
  // The claimer's ledger holds a forged record: it states a huge balance and presents a
  // transaction whose countersignature does not verify.
  auto forged = signed_transaction(someone, claimer.key(), 1, 10);
  // The amount is changed after signing, so the stored record no longer matches its signatures.
  // The claimer's own ledger still reports it as its balance.
  forged.amount = 1'000'000'000'000;
  claimer.ledger->insert(forged);
  ASSERT_EQ(claimer.ledger->get_my_balance(), 1'000'000'000'000);

  std::vector<std::int64_t> rejected;
  // Each refusal is recorded with the balance the relay counted for it.
  relay.tunnel->reject_callback = [&](double, std::int64_t balance) { rejected.push_back(balance); };
  for (auto* node : {&poor, &claimer, &poorer, &rich}) introduce(*node, relay);

  auto first = poor.tunnel->create_circuit(1);
  ASSERT_TRUE(first);
  // ready.done() is reached whether the circuit was admitted or refused. is_ready tells which.
  ASSERT_TRUE(run_until(loop, [&] { return first->ready.done(); }, 15s));
  ASSERT_TRUE(first->is_ready());
  ASSERT_TRUE(relay.tunnel->competing_slots()[0].second.has_value());
  EXPECT_EQ(relay.tunnel->competing_slots()[0].first, 10);

  for (auto* loser : {&claimer, &poorer}) {
    auto refused = loser->tunnel->create_circuit(1);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(run_until(loop, [&] { return refused->ready.done(); }, 15s));
    EXPECT_FALSE(refused->is_ready());
  }
  // The claimer counts as 0 because its presented record was not accepted, and poorer counts as 5.
  // Neither beats the occupant's 10.
  EXPECT_EQ(rejected, (std::vector<std::int64_t>{0, 5}));
  // The forged transaction did not enter the relay's ledger.
  EXPECT_FALSE(relay.ledger->get_latest_transaction(someone.pub().key_to_bin(), claimer.peer->public_key_bin()));

  auto second = rich.tunnel->create_circuit(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(run_until(loop, [&] { return second->ready.done(); }, 15s));
  EXPECT_TRUE(second->is_ready());
  // The slot now holds the rich initiator's 30, which is higher than the poor one's 10.
  EXPECT_EQ(relay.tunnel->competing_slots()[0].first, 30);
  // The presented record joined the relay's ledger.
  EXPECT_EQ(relay.ledger->get_balance(rich.peer->public_key_bin()), 30);
  // The evicted initiator hears of it and loses its circuit.
  EXPECT_TRUE(run_until(loop, [&] { return poor.tunnel->get_circuit(first->circuit_id) == nullptr; }, 10s));
  // A single exit socket is left, so the evicted circuit's socket is gone.
  EXPECT_EQ(relay.tunnel->exit_sockets().size(), 1u);
}

TEST_F(CorvaneTunnelTest, OneKeyHoldsAtMostAFewSlotsAtARelay) {
  auto& relay = add({.exit = true, .random_slots = 10});
  auto& client = add({});
  introduce(client, relay);
  std::vector<std::shared_ptr<vorn::Circuit>> circuits;
  // The loop runs one past MAX_SLOTS_PER_KEY, so exactly one create is left over to be refused.
  for (std::size_t i = 0; i <= CorvaneTunnelCommunity::MAX_SLOTS_PER_KEY; ++i) {
    auto circuit = client.tunnel->create_circuit(1);
    ASSERT_TRUE(circuit);
    circuits.push_back(circuit);
  }
  ASSERT_TRUE(run_until(loop, [&] {
    return std::all_of(circuits.begin(), circuits.end(), [](const auto& c) { return c->ready.done(); });
  }, 20s));
  // The refused create still reaches done. Only is_ready separates the admitted circuits from the
  // refused one.
  const auto ready = std::count_if(circuits.begin(), circuits.end(), [](const auto& c) { return c->is_ready(); });
  EXPECT_EQ(static_cast<std::size_t>(ready), CorvaneTunnelCommunity::MAX_SLOTS_PER_KEY);
  EXPECT_EQ(relay.tunnel->exit_sockets().size(), CorvaneTunnelCommunity::MAX_SLOTS_PER_KEY);
}

TEST_F(CorvaneTunnelTest, OneAddressHoldsAtMostAFewSlotsAndWaitingCountsToo) {
  // Three keys on one address (all test nodes share 127.0.0.1), five circuits each.
  auto& relay = add({.exit = true, .random_slots = 20});
  std::vector<Node*> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(&add({}));
    introduce(*clients.back(), relay);
  }
  std::vector<std::shared_ptr<vorn::Circuit>> circuits;
  for (auto* client : clients) {
    // There are three keys at MAX_SLOTS_PER_KEY each, so fifteen circuits in total. The relay's
    // twenty slots and the per-key limit all allow them, which leaves the per-address limit to
    // decide.
    for (std::size_t i = 0; i < CorvaneTunnelCommunity::MAX_SLOTS_PER_KEY; ++i) circuits.push_back(client->tunnel->create_circuit(1));
  }
  ASSERT_TRUE(run_until(loop, [&] {
    // The null check guards against a create that returned no circuit.
    return std::all_of(circuits.begin(), circuits.end(), [](const auto& c) { return c && c->ready.done(); });
  }, 30s));
  const auto ready = std::count_if(circuits.begin(), circuits.end(), [](const auto& c) { return c->is_ready(); });
  EXPECT_EQ(static_cast<std::size_t>(ready), CorvaneTunnelCommunity::MAX_SLOTS_PER_ADDRESS);
  EXPECT_EQ(relay.tunnel->exit_sockets().size(), CorvaneTunnelCommunity::MAX_SLOTS_PER_ADDRESS);

  // Circuits waiting for their balance count against the key: eight creates at once from one
  // key get five decisions at most.
  auto& competing = add({.exit = true, .random_slots = 0, .competing_slots = 15, .ledger = true});
  auto& eager = add({.ledger = true});
  introduce(eager, competing);
  std::vector<std::shared_ptr<vorn::Circuit>> eager_circuits;
  for (int i = 0; i < 8; ++i) eager_circuits.push_back(eager.tunnel->create_circuit(1));
  ASSERT_TRUE(run_until(loop, [&] {
    return std::all_of(eager_circuits.begin(), eager_circuits.end(), [](const auto& c) { return c && c->ready.done(); });
  }, 30s));
  const auto admitted = std::count_if(eager_circuits.begin(), eager_circuits.end(), [](const auto& c) { return c->is_ready(); });
  EXPECT_EQ(static_cast<std::size_t>(admitted), CorvaneTunnelCommunity::MAX_SLOTS_PER_KEY);
}

TEST_F(CorvaneTunnelTest, ABalanceAnswerFromAnotherNodeIsIgnored) {
  auto& relay = add({.exit = true, .random_slots = 0, .competing_slots = 1, .ledger = true});
  auto& silent = add({});  // without a ledger it never answers a balance request
  introduce(silent, relay);
  tunnel_test::Capture at_silent;
  // The listener records every packet arriving at the silent node's endpoint while the relay asks
  // for its balance.
  silent.endpoint.add_listener(&at_silent);
  auto circuit = silent.tunnel->create_circuit(1);
  ASSERT_TRUE(circuit);
  // The relay asks the creator for its balance (a plain cell 33 naming the circuit id).
  std::uint32_t circuit_id = 0;
  ASSERT_TRUE(run_until(loop, [&] {
    for (const auto& [source, packet] : at_silent.packets) {
      // The circuit id is read from the four bytes at offsets 23 to 26, most significant first,
      // the same order the forged cell below writes it in with u32.
      if (packet.size() > 29 && packet[22] == 0 && packet[27] == 1 && static_cast<std::uint8_t>(packet[28]) == corvane::CELL_BALANCE_REQUEST) {
        for (int i = 0; i < 4; ++i) circuit_id = (circuit_id << 8) | static_cast<unsigned char>(packet[23 + i]);
        return true;
      }
    }
    return false;
  }, 10s));
  // The listener is removed before the forger sends, so `at_silent` is no longer touched.
  silent.endpoint.remove_listener(&at_silent);
  // Someone else answers for it with a huge balance.
  vorn::UDPEndpoint forger(loop.get_executor(), 0, "127.0.0.1");
  run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> { co_await e.open(); }(forger));
  // The cell is written as the relay's prefix, CELL_MESSAGE, the captured circuit id, the byte 1,
  // CELL_BALANCE_RESPONSE and then a balance of one billion.
  vorn::Writer cell;
  cell.bytes(relay.tunnel->prefix());
  cell.u8(vorn::CELL_MESSAGE);
  cell.u32(circuit_id);
  cell.u8(1);
  cell.u8(corvane::CELL_BALANCE_RESPONSE);
  cell.i64(1'000'000'000);
  forger.send(relay.endpoint.get_address(), cell.data());
  // The relay still comes to a decision, which is a refusal. The competing slot stays empty.
  ASSERT_TRUE(run_until(loop, [&] { return circuit->ready.done(); }, 20s));
  EXPECT_FALSE(circuit->is_ready());
  EXPECT_FALSE(relay.tunnel->competing_slots()[0].second.has_value());
  forger.close();
}

// Datagrams anyone can send without a key (payouts that are no valid transaction, plain
// balance requests for circuits nobody asked to join) are logged within the community's rate
// limit, however many arrive.
TEST_F(CorvaneTunnelTest, UnauthenticatedFloodsAreLoggedWithinTheRateLimit) {
  auto& relay = add({.exit = true, .ledger = true});
  std::ostringstream captured;
  // The ostream sink is added to the shared logger to count the lines the relay writes during the
  // flood.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = common::get_logger("CorvaneTunnelCommunity");
  logger->sinks().push_back(sink);

  const auto someone = vorn::PrivateKey::generate();
  corvane::TunnelBandwidthTransactionPayload payout;
  // The amount is altered after signing, so the payout carries a transaction that no longer
  // verifies.
  payout.transaction = signed_transaction(someone, relay.key(), 1, 10);
  payout.transaction.amount = 1'000'000;  // no longer what was signed
  payout.circuit_id = 7;
  vorn::Writer message;
  message.bytes(relay.tunnel->prefix());
  message.u8(corvane::TunnelBandwidthTransactionPayload::msg_id);
  message.bytes(vorn::pack_payload(payout));
  // This is a balance request on circuit 4242, which nobody created, carrying
  // BalanceRequestPayload{9}.
  vorn::Writer cell;
  cell.bytes(relay.tunnel->prefix());
  cell.u8(vorn::CELL_MESSAGE);
  cell.u32(4242);
  cell.u8(1);
  cell.u8(corvane::CELL_BALANCE_REQUEST);
  cell.bytes(vorn::pack_payload(corvane::BalanceRequestPayload{9}));

  vorn::UDPEndpoint stranger(loop.get_executor(), 0, "127.0.0.1");
  run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> { co_await e.open(); }(stranger));
  const auto started = std::chrono::steady_clock::now();
  // That makes 1000 of each, so 2000 datagrams. Every 50th iteration gives the loop 10 ms to read
  // them, which is twenty pauses in all.
  for (int i = 0; i < 1000; ++i) {
    stranger.send(relay.endpoint.get_address(), message.data());
    stranger.send(relay.endpoint.get_address(), cell.data());
    if (i % 50 == 49) run_until(loop, [] { return false; }, 10ms);
  }
  run_until(loop, [] { return false; }, 300ms);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The sink is removed before `captured` goes out of scope, so the logger stops writing into the
  // stream.
  logger->sinks().pop_back();
  stranger.close();

  std::size_t lines = 0;
  std::istringstream text(captured.str());
  for (std::string line; std::getline(text, line);) {
    // Only lines with one of these two phrases are counted, whatever else the logger writes.
    if (line.find("invalid bandwidth transaction") != std::string::npos || line.find("not found") != std::string::npos) ++lines;
  }
  EXPECT_GE(lines, 1u);  // refusals are still told
  // Ten lines a second at most (and the window that was running when the flood began).
  EXPECT_LE(static_cast<double>(lines), 10 * (seconds + 1)) << lines << " lines in " << seconds << " s";
}

TEST(CircuitPayouts, PayForTheRelaysBothWays) {
  struct Case {
    vorn::CircuitType type;
    std::size_t goal_hops;
    std::uint64_t bytes_down;
    std::uint64_t expected;
  };
  // The multipliers fit 2 × hops − 1: 3 hops give 5, 1 hop gives 1 and 4 hops give 7. IP_SEEDER
  // pays nothing, and the last case shows the result does not go above MAX_AMOUNT.
  const std::vector<Case> cases = {
      {vorn::CircuitType::DATA, 3, 1000, 5000},
      {vorn::CircuitType::DATA, 1, 1000, 1000},
      // A rendezvous circuit counts its rendezvous point: three hops of the download's own.
      {vorn::CircuitType::RP_DOWNLOADER, 4, 1000, 7000},
      {vorn::CircuitType::IP_SEEDER, 2, 1000, 0},
      {vorn::CircuitType::DATA, 3, corvane::bandwidth::MAX_AMOUNT, corvane::bandwidth::MAX_AMOUNT},
  };
  for (const auto& c : cases) {
    vorn::Circuit circuit(1, c.type, c.goal_hops, {}, "");
    circuit.bytes_down = c.bytes_down;
    EXPECT_EQ(CorvaneTunnelCommunity::circuit_payout_amount(circuit), c.expected)
        << vorn::circuit_type_name(c.type) << " " << c.goal_hops;
  }
}

TEST_F(CorvaneTunnelTest, CircuitPayoutsAreCountersignedAndPassedOnOnceWithinWhatTheRelayCarried) {
  // The circuit runs client, relay, exit, and every node but the stranger takes part. The stranger
  // pays as if it were the previous hop.
  auto& exit = add({.exit = true, .ledger = true});
  auto& relay = add({.ledger = true});
  auto& client = add({.ledger = true});
  auto& stranger = add({.ledger = true});
  introduce(client, relay);
  introduce(client, exit);
  introduce(relay, exit);
  UdpEcho echo(loop);

  auto circuit = client.tunnel->create_circuit(2);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(run_until(loop, [&] { return circuit->ready.done(); }, 20s));
  ASSERT_TRUE(circuit->is_ready());
  ASSERT_EQ(circuit->peer()->public_key_bin(), relay.peer->public_key_bin());
  // Twenty payloads of 1000 bytes go to the echo, and their answers push bytes_down past 20000.
  for (int i = 0; i < 20; ++i) client.tunnel->send_data(circuit, echo.address(), {}, std::string(1000, 'x'));
  ASSERT_TRUE(run_until(loop, [&] { return circuit->bytes_down > 20000; }, 10s));
  // The relay counts what it sent, as the client counts what it received: they agree once
  // nothing is on its way.
  const auto relayed = [&] { return relay.tunnel->relays().begin()->second->bytes_down; };
  EXPECT_TRUE(run_until(loop, [&] { return relayed() == circuit->bytes_down; }, 3s))
      << relayed() << " sent, " << circuit->bytes_down << " received";
  // `carried` is fixed here and used to build a base beyond what the relay carried.
  const auto carried = relayed();

  const auto& client_key = client.peer->public_key_bin();
  const auto& relay_key = relay.peer->public_key_bin();
  const auto& exit_key = exit.peer->public_key_bin();
  // This is the cumulative amount the relay has paid the exit, as its own ledger records it, or 0
  // before any payment.
  const auto paid_on = [&] {
    const auto latest = relay.ledger->get_latest_transaction(relay_key, exit_key);
    return latest ? latest->amount : 0;
  };
  const auto client_paid = [&] {
    const auto latest = relay.ledger->get_latest_transaction(client_key, relay_key);
    return latest ? latest->amount : 0;
  };
  struct Case {
    const char* name;
    Node* payer;
    std::uint64_t amount;
    std::uint64_t base;
    // This is the expected cumulative amount from relay to exit after each case. The passed_on
    // numbers fit amount minus base: 3000 − 1000 = 2000.
    std::uint64_t passed_on_after;
  };
  const std::uint64_t base = 1000;
  const std::vector<Case> cases = {
      {"increase_equal_to_base", &client, base, base, 0},
      {"base_beyond_what_was_carried", &client, 10 * carried, carried + 1, 0},
      {"not_from_the_previous_hop", &stranger, 3 * base, base, 0},
      {"passed_on", &client, 3 * base, base, 2 * base},
      {"only_once_per_circuit", &client, 5 * base, base, 2 * base},
  };
  for (const auto& c : cases) {
    const auto before = client_paid();
    ASSERT_TRUE(c.payer->tunnel->do_payout(relay_key, relay.endpoint.get_address(), circuit->circuit_id, c.amount, c.base))
        << c.name;
    // Only the client's payouts are awaited, since client_paid tracks only the client's key. Each
    // one raises the latest amount by its own amount.
    if (c.payer == &client) {
      ASSERT_TRUE(run_until(loop, [&] { return client_paid() == before + c.amount; }, 5s)) << c.name;
    }
    // A pass-on to the exit has nothing local to poll, so a fixed wait is used before reading it.
    run_until(loop, [] { return false; }, 200ms);
    EXPECT_EQ(paid_on(), c.passed_on_after) << c.name;
  }
  // What the exit got it countersigned, and the relay holds the countersigned record.
  ASSERT_TRUE(run_until(loop, [&] {
    const auto held = relay.ledger->get_latest_transaction(relay_key, exit_key);
    return held && held->has_signature_b();
  }, 5s));
  EXPECT_EQ(*exit.ledger->get_latest_transaction(relay_key, exit_key),
            *relay.ledger->get_latest_transaction(relay_key, exit_key));

  // Closing the circuit pays for three relays' worth (relay, exit, and back) of what came down.
  const auto bytes_down = circuit->bytes_down;
  // This record exists because the client's earlier payouts were recorded.
  const auto before = client.ledger->get_latest_transaction(client_key, relay_key)->amount;
  client.tunnel->remove_circuit(circuit->circuit_id, "done");
  ASSERT_TRUE(run_until(loop, [&] {
    const auto held = client.ledger->get_latest_transaction(client_key, relay_key);
    // A two-hop DATA circuit pays 2 × 2 − 1 = 3 times bytes_down, matching the payout cases above.
    return held->amount == before + 3 * bytes_down && held->has_signature_b();
  }, 5s));
  EXPECT_EQ(*client.ledger->get_latest_transaction(client_key, relay_key),
            *relay.ledger->get_latest_transaction(client_key, relay_key));
  // Closing the circuit leaves what the relay passed on to the exit unchanged.
  EXPECT_EQ(paid_on(), 2 * base);
}

TEST_F(CorvaneTunnelTest, GoldenRatioCullingRemovesFromTheOverrepresentedKind) {
  auto& observer = add({});
  std::vector<Node*> exits;
  std::vector<Node*> others;
  for (int i = 0; i < 30; ++i) {
    auto& node = add({.exit = i < 10});
    (i < 10 ? exits : others).push_back(&node);
    introduce(observer, node);
  }
  // Thirty introductions give thirty peers, ten of them exits.
  ASSERT_EQ(observer.tunnel->get_peers().size(), 30u);
  ASSERT_EQ(observer.tunnel->get_candidates(vorn::PEER_FLAG_EXIT_BT).size(), 10u);

  // 20 of 30 are not exits (0.667 > 0.5625): one non-exit goes per pass.
  corvane::GoldenRatioStrategy strategy(observer.tunnel.get());
  // One step removes exactly one peer.
  strategy.step();
  EXPECT_EQ(observer.tunnel->get_peers().size(), 29u);
  EXPECT_EQ(observer.tunnel->get_candidates(vorn::PEER_FLAG_EXIT_BT).size(), 10u);

  // With exits in the majority an exit goes instead.
  for (auto* node : others) observer.network->remove_peer(
      observer.network->get_verified_by_public_key_bin(node->peer->public_key_bin()));
  for (int i = 0; i < 14; ++i) {
    auto& node = add({.exit = true});
    introduce(observer, node);
  }
  for (int i = 0; i < 2; ++i) {
    auto& node = add({});
    introduce(observer, node);
  }
  ASSERT_EQ(observer.tunnel->get_peers().size(), 26u);  // 24 exits, 2 others: ratio 0.077
  strategy.step();
  EXPECT_EQ(observer.tunnel->get_peers().size(), 25u);
  // There are 23 exits left, so the peer removed was an exit.
  EXPECT_EQ(observer.tunnel->get_candidates(vorn::PEER_FLAG_EXIT_BT).size(), 23u);
}

TEST(HttpResponseParts, AreReassembledInIndexOrderUnderTheirRules) {
  const std::string response = std::string(1400, 'a') + std::string(1400, 'b') + std::string(200, 'c');
  // Parts are at most 1400 bytes, so 3000 bytes become 1400, 1400 and 200.
  const auto parts = corvane::HttpResponseAssembler::split(response);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 1400u);
  EXPECT_EQ(parts[1].size(), 1400u);
  EXPECT_EQ(parts[2].size(), 200u);

  corvane::HttpResponseAssembler assembler;
  // Parts arrive out of order. complete() waits for all three, and response() joins them by index.
  EXPECT_TRUE(assembler.add(2, 3, parts[2]));
  EXPECT_TRUE(assembler.add(0, 3, parts[0]));
  EXPECT_FALSE(assembler.complete());
  EXPECT_TRUE(assembler.add(1, 3, parts[1]));
  EXPECT_TRUE(assembler.complete());
  EXPECT_EQ(assembler.response(), response);

  struct Case {
    const char* fault;
    std::uint16_t part;
    std::uint16_t total;
    std::size_t size;
  };
  // The rejected cases are an index not below the total, a zero total, a total that differs from
  // the first part's, a total above MAX_PARTS, and a part over 1400 bytes.
  const std::vector<Case> refused = {
      {"part_equal_to_total", 3, 3, 10},
      {"zero_total", 0, 0, 10},
      {"total_changed_midway", 1, 4, 10},
      {"total_above_cap", 0, corvane::HttpResponseAssembler::MAX_PARTS + 1, 10},
      {"part_longer_than_a_cell", 1, 3, 1401},
  };
  for (const auto& c : refused) {
    corvane::HttpResponseAssembler fresh;
    // Only this case is given an accepted first part with a total of 3, so the following total of
    // 4 conflicts with it.
    if (std::string(c.fault) == "total_changed_midway") {
      ASSERT_TRUE(fresh.add(0, 3, "x"));
    }
    EXPECT_FALSE(fresh.add(c.part, c.total, std::string(c.size, 'x'))) << c.fault;
    // A rejected add leaves the assembler incomplete.
    EXPECT_FALSE(fresh.complete()) << c.fault;
  }
}

TEST(HttpResponseParts, ExitAnswersOnlyTrackerBodiesAndRedirects) {
  // Of these cases, only a 200 with a complete bencoded body and a 307 with a Location are
  // allowed. HTML, truncated bencoding, a 302 and an answer without a blank line are all refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HTTP/1.1 200 OK\r\n\r\nd8:intervali1800ee", true},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://x/\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\n<html></html>", false},
      {"HTTP/1.1 200 OK\r\n\r\nd8:intervali1800e", false},  // truncated bencoding
      {"HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", false},
      {"no blank line d8:intervali1800ee", false},
  };
  for (const auto& [response, allowed] : cases) EXPECT_EQ(corvane::exit_may_answer_http(response), allowed) << response;
}

TEST(BufferedConnectRequest, IsCompleteOnlyWithItsHeadersAndAnnouncedBody) {
  const std::size_t limit = 100;
  struct Case {
    const char* name;
    std::string buffer;
    std::size_t expected;
  };
  // The result is 0 while data is missing, the full request length once complete, and npos when it
  // is malformed or over the limit. For example, the 38 header bytes plus a 4-byte body give 42. A
  // 39-byte header announcing 90 bytes comes to 129, which is over 100 before the body even
  // arrives.
  const std::vector<Case> cases = {
      {"headers_incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"headers_complete", "GET / HTTP/1.1\r\n\r\n", 18},
      {"body_missing", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", 0},
      {"body_complete", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 42},
      {"oversized_without_end", std::string(101, 'a'), std::string::npos},
      {"bad_content_length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", std::string::npos},
      {"chunked_body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", std::string::npos},
      {"body_beyond_limit", "POST / HTTP/1.1\r\nContent-Length: 90\r\n\r\n", std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::complete_http_request_length(c.buffer, limit), c.expected) << c.name;
}

}  // namespace
