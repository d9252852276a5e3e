// Settings of a tunnel community: circuit limits, the flags this node offers, time-outs, and
// what hidden services do how often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace vorn {

struct TunnelSettings {
  // Circuits the host program asks for per hop count are bounded by these.
  std::size_t min_circuits = 3;
  std::size_t max_circuits = 10;
  // Relays plus exit sockets this node serves at most.
  std::size_t max_joined_circuits = 100;
  // Flags this node offers (PEER_FLAG_EXIT_BT makes it an exit for UDP traffic).
  std::set<std::uint16_t> peer_flags;

  // Seconds a data circuit lives before it is replaced; 0 keeps it as long as it works.
  double max_time = 600;
  // Seconds without any cell after which a circuit, relay or exit socket is removed.
  double max_time_inactive = 60;
  // An idle circuit pings its far end this often, which keeps every hop on the way alive.
  double keepalive_interval = 10;
  // How often the building loop runs.
  double build_interval = 5;
  // Seconds the initiator waits for each hop (created or extended).
  double step_timeout = 10;
  // Seconds a relay waits for the next hop it extends to; below step_timeout, so that the
  // relay gives up and says so before the initiator tries another hop.
  double relay_step_timeout = 8;
  // Attempts to find a hop that joins, per circuit.
  int max_extend_attempts = 3;

  // The tunnel test network: exits may send to loopback and private addresses.
  bool test_network = false;
  // The address exit sockets bind to; empty takes the overlay endpoint's address.
  std::string exit_bind_ip;

  // Hidden services: how often swarms look up introduction points, how often an introduction
  // point announces itself, how many rendezvous connections a swarm keeps, and how long a
  // rendezvous may take.
  double swarm_lookup_interval = 30;
  double intro_announce_interval = 300;
  std::size_t max_swarm_connections = 10;
  // Rendezvous circuits a seeder builds for one swarm at most.
  std::size_t max_seeder_rendezvous = 20;
  double rendezvous_timeout = 30;
};

}  // namespace vorn
