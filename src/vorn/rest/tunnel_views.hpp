// JSON views of a tunnel community for the kit's REST root ("/vorn/tunnel/..."), independent
// of any HTTP server. Without a community each view is an empty list.
#pragma once

#include <nlohmann/json.hpp>

namespace vorn {

class TunnelCommunity;
class HiddenTunnelCommunity;

// {"circuits": [{"circuit_id", "goal_hops", "actual_hops", "type", "state", "bytes_up",
// "bytes_down", "creation_time", "exit_flags" (READY circuits only)}]}
nlohmann::json tunnel_circuits_view(const TunnelCommunity* community);
// {"relays": [{"circuit_from", "circuit_to", "is_rendezvous", "bytes_up", "bytes_down",
// "creation_time"}]}
nlohmann::json tunnel_relays_view(const TunnelCommunity* community);
// {"exits": [{"circuit_from", "enabled", "bytes_up", "bytes_down", "creation_time"}]}
nlohmann::json tunnel_exits_view(const TunnelCommunity* community);
// {"swarms": [{"info_hash", "num_seeders", "num_connections", "num_connections_incomplete",
// "seeding", "last_lookup", "bytes_up", "bytes_down"}]}
nlohmann::json tunnel_swarms_view(const HiddenTunnelCommunity* community);
// {"peers": [{"ip", "port", "mid", "is_key_compatible", "flags"}]}
nlohmann::json tunnel_peers_view(const TunnelCommunity* community);

}  // namespace vorn
