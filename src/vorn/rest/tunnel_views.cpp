// Circuits, relays, exit sockets, hidden swarms and tunnel peers as JSON. Times are Unix
// seconds; byte counts are cell bytes (exits: bytes exchanged with the Internet).
#include "vorn/rest/tunnel_views.hpp"

#include "vorn/tunnel/hidden_community.hpp"

namespace vorn {

// One entry per circuit of the community. Type and state are turned into names by
// circuit_type_name and circuit_state_name, and actual_hops is asked of the circuit at the time of
// the call.
nlohmann::json tunnel_circuits_view(const TunnelCommunity* community) {
  auto list = nlohmann::json::array();
  if (community) {
    for (const auto& [circuit_id, circuit] : community->circuits()) {
      nlohmann::json entry = {{"circuit_id", circuit_id},
                              {"goal_hops", circuit->goal_hops},
                              {"actual_hops", circuit->actual_hops()},
                              {"type", circuit_type_name(circuit->type)},
                              {"state", circuit_state_name(circuit->state)},
                              {"bytes_up", circuit->bytes_up},
                              {"bytes_down", circuit->bytes_down},
                              {"creation_time", circuit->creation_time}};
      // "exit_flags" appears only when is_ready() holds; for any other circuit the key is absent
      // rather than empty.
      if (circuit->is_ready()) entry["exit_flags"] = circuit->exit_flags;
      list.push_back(std::move(entry));
    }
  }
  return {{"circuits", std::move(list)}};
}

nlohmann::json tunnel_relays_view(const TunnelCommunity* community) {
  auto list = nlohmann::json::array();
  if (community) {
    for (const auto& [circuit_id, relay] : community->relays()) {
      // Each relay is stored under both its from and its to circuit id. Keeping only the entry
      // keyed by the from id lists it once: a relay from 12 to 34 is met under keys 12 and 34, and
      // the pass under 34 is skipped.
      if (circuit_id != relay->from.circuit_id) continue;  // listed under both ids
      list.push_back({{"circuit_from", relay->from.circuit_id},
                      {"circuit_to", relay->to.circuit_id},
                      {"is_rendezvous", relay->is_rendezvous},
                      {"bytes_up", relay->bytes_up},
                      {"bytes_down", relay->bytes_down},
                      {"creation_time", relay->creation_time}});
    }
  }
  return {{"relays", std::move(list)}};
}

nlohmann::json tunnel_exits_view(const TunnelCommunity* community) {
  auto list = nlohmann::json::array();
  if (community) {
    // The map key is the circuit id the exit socket serves and is reported as "circuit_from".
    // "enabled" is read through enabled() at the time of the call.
    for (const auto& [circuit_id, exit] : community->exit_sockets()) {
      list.push_back({{"circuit_from", circuit_id},
                      {"enabled", exit->enabled()},
                      {"bytes_up", exit->bytes_up},
                      {"bytes_down", exit->bytes_down},
                      {"creation_time", exit->creation_time}});
    }
  }
  return {{"exits", std::move(list)}};
}

nlohmann::json tunnel_swarms_view(const HiddenTunnelCommunity* community) {
  auto list = nlohmann::json::array();
  if (community) {
    for (const auto& [info_hash, swarm] : community->swarms()) {
      // The binary info hash is shown as hex. Connections are counted twice through
      // swarm_connections, once with true and once with false, giving the two connection figures.
      // Byte counts also come from the community, not from the swarm.
      list.push_back({{"info_hash", to_hex(info_hash)},
                      {"num_seeders", swarm->seeders.size()},
                      {"num_connections", community->swarm_connections(*swarm, true)},
                      {"num_connections_incomplete", community->swarm_connections(*swarm, false)},
                      {"seeding", swarm->seeding},
                      {"last_lookup", swarm->last_lookup},
                      {"bytes_up", community->swarm_bytes_up(*swarm)},
                      {"bytes_down", community->swarm_bytes_down(*swarm)}});
    }
  }
  return {{"swarms", std::move(list)}};
}

nlohmann::json tunnel_peers_view(const TunnelCommunity* community) {
  auto list = nlohmann::json::array();
  if (community) {
    for (const auto& peer : community->get_peers()) {
      // A peer the community has no flags for gets an empty set, so "flags" is always a JSON array
      // and never null.
      auto flags = community->peer_flags(peer).value_or(std::set<std::uint16_t>{});
      // Every 74-byte key carries the X25519 key that circuit handshakes need.
      const bool compatible = PublicKey::try_from_bin(peer->public_key_bin()).has_value();
      list.push_back({{"ip", peer->address.host()},
                      {"port", peer->address.port},
                      {"mid", to_hex(peer->mid())},
                      {"is_key_compatible", compatible},
                      {"flags", flags}});
    }
  }
  return {{"peers", std::move(list)}};
}

}  // namespace vorn
