// Datagrams at a live kit node (no sockets): the DHT and discovery community and a tunnel
// community with hidden services, reached through the endpoint as from the
// network. The first byte picks the community, whether the message is signed by a peer of
// the fuzzer's own (so that signed handlers are reached too) and one of a few source
// addresses; the second is the message number, the rest the payload. Between inputs the
// node's loop runs what the message started.
#include <memory>

#include "overlay_node.hpp"
#include "vorn/community/network.hpp"
#include "vorn/community/peer.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/dht_provider.hpp"
#include "vorn/tunnel/hidden_community.hpp"

namespace {

struct Node {
  Node() {
    peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
    dht = std::make_shared<vorn::DHTDiscoveryCommunity>(vorn::CommunitySettings{peer, &endpoint, network, 30, loop.get_executor()});
    provider = std::make_unique<vorn::DHTCommunityProvider>(dht.get(), endpoint.get_address().port);
    vorn::TunnelSettings settings;
    settings.min_circuits = 0;
    settings.max_circuits = 0;
    tunnel = std::make_shared<vorn::HiddenTunnelCommunity>(
        std::string(20, 't'), "TunnelCommunity", vorn::CommunitySettings{peer, &endpoint, network, 30, loop.get_executor()},
        settings, provider.get());
  }
  boost::asio::io_context loop;
  fuzz::NullEndpoint endpoint;
  std::shared_ptr<vorn::Network> network = std::make_shared<vorn::Network>();
  vorn::PeerPtr peer;
  std::shared_ptr<vorn::DHTDiscoveryCommunity> dht;
  std::unique_ptr<vorn::DHTCommunityProvider> provider;
  std::shared_ptr<vorn::HiddenTunnelCommunity> tunnel;
  std::array<fuzz::Signer, 4> signers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static Node node;
  if (size < 2) return 0;
  const std::uint8_t control = bytes[0];
  const std::uint8_t id = bytes[1];
  const std::string_view payload(reinterpret_cast<const char*>(bytes) + 2, size - 2);
  vorn::Community& community = control & 1 ? static_cast<vorn::Community&>(*node.tunnel) : *node.dht;
  const auto source = *vorn::Address::from_host("127.0.0.1", static_cast<std::uint16_t>(9000 + ((control >> 2) & 3)));
  std::string packet;
  if (control & 2) {
    packet = node.signers[(control >> 2) & 3].sign(community.prefix(), id, payload);
  } else {
    packet = community.prefix();
    packet += static_cast<char>(id);
    packet += payload;
  }
  node.endpoint.deliver(source, packet);
  node.loop.poll();
  node.loop.restart();
  return 0;
}
