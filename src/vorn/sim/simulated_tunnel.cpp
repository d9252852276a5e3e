// The tunnel community of a simulated node, apart from the discovery community's header.
#include "vorn/discovery/strategies.hpp"
#include "vorn/sim/simulation.hpp"
#include "vorn/tunnel/hidden_community.hpp"

namespace vorn {

// Wraps the community under the fixed name "TunnelCommunity". The provider is passed straight
// through and is null when the node runs no DHT.
std::shared_ptr<HiddenTunnelCommunity> make_simulated_tunnel(std::string community_id, CommunitySettings settings,
                                                             TunnelSettings tunnel_settings,
                                                             DHTCommunityProvider* provider, bool exit) {
  // The exit flag goes into this call's own copy of the settings, so the caller's settings are
  // unchanged.
  if (exit) tunnel_settings.peer_flags.insert(PEER_FLAG_EXIT_BT);
  return std::make_shared<HiddenTunnelCommunity>(std::move(community_id), "TunnelCommunity", std::move(settings),
                                                 std::move(tunnel_settings), provider);
}

std::shared_ptr<DiscoveryStrategy> make_simulated_tunnel_walk(HiddenTunnelCommunity* tunnel) {
  return std::make_shared<RandomWalk>(tunnel);
}

// Exposes unload as a coroutine so simulation.cpp can await it without the full community type.
common::awaitable<void> unload_simulated_tunnel(HiddenTunnelCommunity* tunnel) { co_await tunnel->unload(); }

}  // namespace vorn
