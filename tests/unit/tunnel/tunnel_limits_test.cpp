// Limits of a live tunnel node under hostile input: peer flags from floods of fresh keys
// (only admitted peers keep flags, no list longer than the cap, flags go with the peer), and
// the names an exit is asked to send to (lookups at once, one per name, the cache).
#include <gtest/gtest.h>

#include "tunnel_test_network.hpp"

namespace {

using namespace tunnel_test;
using vorn::Address;

struct Stranger {
  Stranger(boost::asio::io_context& loop) : endpoint(loop.get_executor(), 0, "127.0.0.1") {
    run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
      const bool opened = co_await e.open();
      if (!opened) throw std::runtime_error("could not open a test socket");
    }(endpoint));
  }
  // An introduction request signed by this stranger's key, its extra bytes as given.
  std::string introduction(const std::string& prefix, const vorn::Address& to, std::string extra_bytes) {
    vorn::IntroductionRequestPayload request;
    request.destination_address = to;
    request.identifier = 1;
    request.extra_bytes = std::move(extra_bytes);
    vorn::Writer writer;
    writer.bytes(prefix);
    writer.u8(vorn::IntroductionRequestPayload::msg_id);
    writer.varlen16(key.pub().key_to_bin());
    writer.u64(1);
    writer.bytes(vorn::pack_payload(request));
    auto packet = writer.take();
    return packet + key.signature(packet);
  }
  vorn::UDPEndpoint endpoint;
  vorn::PrivateKey key = vorn::PrivateKey::generate();
};

std::string flag_list(std::size_t count) {
  vorn::Writer writer;
  writer.u16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) writer.u16(static_cast<std::uint16_t>(i + 1));
  return writer.take();
}

TEST(TunnelFlags, FreshKeysCannotGrowTheFlagsAndFlagsLeaveWithThePeer) {
  boost::asio::io_context loop;
  TunnelNetwork network(loop, NetworkOptions{.size = 2, .exits = {1}});
  auto& node = network.node(0);
  auto& tunnel = *node.tunnel;
  ASSERT_EQ(tunnel.known_flag_sets(), 1u);

  // 20 strangers (each its own key and address) with about 32,000 flags each, then 60 more,
  // beyond the 30 peers the community takes, with the longest list they may send.
  std::vector<std::unique_ptr<Stranger>> strangers;
  for (int i = 0; i < 80; ++i) {
    strangers.push_back(std::make_unique<Stranger>(loop));
    const auto flags = flag_list(i < 20 ? 32000 : vorn::MAX_PEER_FLAGS);
    strangers.back()->endpoint.send(node.address(), strangers.back()->introduction(tunnel.prefix(), node.address(), flags));
    if (i % 10 == 0) loop.poll();
  }
  run_until(loop, [] { return false; }, 500ms);
  EXPECT_EQ(tunnel.get_peers().size(), 30u);
  EXPECT_LE(tunnel.known_flag_sets(), 30u);
  std::size_t flagged = 0;
  for (std::size_t i = 0; i < strangers.size(); ++i) {
    auto peer = node.network->get_verified_by_public_key_bin(strangers[i]->key.pub().key_to_bin());
    if (i < 20) {
      ASSERT_TRUE(peer) << "admitted, without flags";
      EXPECT_FALSE(tunnel.is_candidate(peer));
    }
    if (!peer || !tunnel.is_candidate(peer)) continue;
    ++flagged;
    EXPECT_EQ(tunnel.peer_flags(peer)->size(), vorn::MAX_PEER_FLAGS);
  }
  EXPECT_EQ(flagged, 9u);  // the admitted strangers whose list is within the cap
  EXPECT_EQ(tunnel.known_flag_sets(), 10u);

  // A peer the registry forgets takes its flags along.
  const auto before = tunnel.known_flag_sets();
  for (const auto& peer : tunnel.get_peers()) {
    if (peer->public_key_bin() == network.node(1).peer->public_key_bin() || !tunnel.is_candidate(peer)) continue;
    node.network->remove_peer(peer);
    break;
  }
  EXPECT_EQ(tunnel.known_flag_sets(), before - 1);
  for (auto& stranger : strangers) stranger->endpoint.close();
}

TEST(ExitNames, LookupsAndTheirCacheStayWithinTheirLimits) {
  boost::asio::io_context loop;
  TunnelNetwork network(loop, NetworkOptions{.size = 2, .exits = {1}});
  auto& exit = network.tunnel(1);
  UdpEcho echo(loop);
  // Every name answers after a while with the echo's address.
  exit.resolver = [&](std::string, std::uint16_t port) -> common::awaitable<std::vector<vorn::Address>> {
    co_await common::sleep_for(std::chrono::milliseconds(200));
    co_return std::vector<vorn::Address>{vorn::Address{echo.address().ip, port}};
  };
  auto& initiator = network.tunnel(0);
  auto circuit = initiator.create_circuit(1);
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(network.wait_ready(circuit));

  // Datagrams to 50 names at once, and 20 more to one name: 8 lookups at a time, one per name.
  for (int i = 0; i < 50; ++i) {
    initiator.send_data(circuit, vorn::DataTarget::from_name("name" + std::to_string(i) + ".example", echo.address().port),
                        Address{}, "burst");
  }
  for (int i = 0; i < 20; ++i) {
    initiator.send_data(circuit, vorn::DataTarget::from_name("same.example", echo.address().port), Address{}, "same");
  }
  run_until(loop, [] { return false; }, 1500ms);
  EXPECT_EQ(exit.most_lookups_at_once, vorn::TunnelCommunity::MAX_NAME_LOOKUPS);
  EXPECT_LE(exit.lookups, vorn::TunnelCommunity::MAX_NAME_LOOKUPS);
  EXPECT_EQ(exit.running_name_lookups(), 0u);
  EXPECT_EQ(echo.count("burst"), exit.lookups);  // the datagram that started each lookup went out

  // Thousands of names, one after another: the cache keeps its size.
  exit.resolver = [&](std::string, std::uint16_t port) -> common::awaitable<std::vector<vorn::Address>> {
    co_return std::vector<vorn::Address>{vorn::Address{echo.address().ip, port}};
  };
  for (int i = 0; i < 1500; ++i) {
    initiator.send_data(circuit, vorn::DataTarget::from_name("n" + std::to_string(i) + ".example", echo.address().port),
                        Address{}, "many");
    if (i % 5 == 4) run_until(loop, [&] { return exit.running_name_lookups() == 0; }, 1s);
  }
  run_until(loop, [&] { return echo.count("many") >= 1400; }, 5s);
  EXPECT_LE(exit.cached_exit_names(), vorn::TunnelCommunity::MAX_CACHED_NAMES);
  EXPECT_GE(exit.cached_exit_names(), vorn::TunnelCommunity::MAX_CACHED_NAMES - 8);
}

}  // namespace
