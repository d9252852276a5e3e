// What a tunnel community keeps per circuit id: circuits this node built (with a key pair per
// hop), relays it forwards for (two sides, one of them holding this node's keys with the
// initiator), and exit sockets, the ends of other nodes' circuits at this node.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "vorn/community/peer.hpp"
#include "vorn/tasks/future.hpp"
#include "vorn/tunnel/tunnel_crypto.hpp"

namespace vorn {

class ExitUdpSocket;

enum class CircuitType {
  DATA,           // ends at an exit that sends its data to the Internet
  IP_SEEDER,      // a seeder's circuit to one of its introduction points
  RP_SEEDER,      // a seeder's circuit to a rendezvous point, joined to a downloader
  IP_DOWNLOADER,  // a downloader's circuit to a seeder's introduction point
  RP_DOWNLOADER,  // a downloader's circuit to its rendezvous point, joined to a seeder
};
enum class CircuitState { EXTENDING, READY, CLOSING };

// "DATA", "IP_SEEDER", ...; "EXTENDING", "READY", "CLOSING".
std::string_view circuit_type_name(CircuitType type);
std::string_view circuit_state_name(CircuitState state);

using TunnelClock = common::LoopClock;

// Counters and times that circuits, relays and exit sockets share.
class Tunnel {
 public:
  explicit Tunnel(std::uint32_t circuit_id);
  virtual ~Tunnel();

  std::uint32_t circuit_id;
  // Bytes of the cells this node sent into (up) and received from (down) the circuit; for a
  // relay, what it received towards the far end (up) and what it sent towards the initiator
  // (down, as the initiator's side counts it); for an exit socket,
  // what it sent to (up) and received from (down) the Internet.
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  double creation_time;  // Unix time
  TunnelClock::time_point last_activity;

  void touch() { last_activity = TunnelClock::now(); }
  double seconds_idle() const;
};

// One hop of an own circuit: who it is and the keys it shares with this node.
struct Hop {
  PeerPtr peer;
  HopKeys keys;
};

class Circuit : public Tunnel {
 public:
  Circuit(std::uint32_t circuit_id, CircuitType type, std::size_t goal_hops, std::set<std::uint16_t> required_exit_flags,
          std::string info_hash);
  ~Circuit() override;

  CircuitType type;
  // Hops the circuit has when built. A hidden-service circuit counts the introduction or
  // rendezvous point too: the download's own hops plus one.
  std::size_t goal_hops;
  std::set<std::uint16_t> required_exit_flags;
  // The lookup info hash of a hidden-service circuit; empty for data circuits.
  std::string info_hash;
  CircuitState state = CircuitState::EXTENDING;
  std::vector<Hop> hops;
  // The far end's flags as this node knew them when it chose it.
  std::set<std::uint16_t> exit_flags;
  // Keys shared end to end with the other side of a rendezvous: `forward` to send, `backward`
  // to receive. The seeder (the responder of that handshake) sends in the layer direction
  // "backward" and receives "forward".
  std::unique_ptr<HopKeys> e2e;
  bool e2e_responder = false;
  // Completes with true when the circuit becomes ready, false when it closes first.
  Future<bool> ready;
  // Completes with true when all hops are built (before the rendezvous of a hidden-service
  // circuit), false when it closes first.
  Future<bool> built;
  TunnelClock::time_point last_received;  // last cell that authenticated
  TunnelClock::time_point last_data;      // last data cell either way
  std::string closing_info;

  // The first hop, or nullptr before it answered.
  PeerPtr peer() const { return hops.empty() ? nullptr : hops.front().peer; }
  std::size_t actual_hops() const { return hops.size(); }
  bool is_ready() const { return state == CircuitState::READY; }
  bool is_hidden() const { return type != CircuitType::DATA; }
  // The hop count of the downloads this circuit serves: goal_hops for a data circuit, one
  // less for a hidden-service circuit (whose last hop is the service point).
  std::size_t session_hops() const;
  // The index a cell from the end-to-end peer carries (one past the last hop).
  std::size_t e2e_hop() const { return hops.size(); }

  // ---- building (kept by the community)
  struct PendingHop {
    PeerPtr peer;
    std::unique_ptr<HandshakeState> handshake;
    std::uint16_t identifier = 0;
  };
  std::optional<PendingHop> pending;
  PeerPtr fixed_last_hop;               // the service point of a hidden-service circuit
  std::set<std::string> excluded_keys;  // peers that refused or failed for this circuit
  int failed_attempts = 0;

  // ---- hidden services (kept by the hidden-service community)
  std::string seeder_key;          // the seeder's swarm key this circuit reaches (74 bytes)
  std::unique_ptr<HandshakeState> e2e_handshake;  // a downloader's half of the end-to-end handshake
  bool intro_established = false;  // an introduction point answered
};

// One side of a relay: the neighbour and the circuit id on that link.
struct RelaySide {
  std::uint32_t circuit_id = 0;
  Address peer_address;
  std::string peer_key;  // the neighbour's 74-byte key
  // This node's keys with the initiator of the circuit on this side; null on the side that
  // faces the next hop.
  std::unique_ptr<HopKeys> keys;
};

class Relay : public Tunnel {
 public:
  Relay(RelaySide from, RelaySide to, bool is_rendezvous);
  ~Relay() override;
  // `from` faces the initiator; `to` faces the next hop, or, at a rendezvous point, the
  // seeder's circuit (whose side also holds keys).
  RelaySide from;
  RelaySide to;
  bool is_rendezvous;

  RelaySide& side(std::uint32_t circuit_id) { return circuit_id == from.circuit_id ? from : to; }
  RelaySide& other_side(std::uint32_t circuit_id) { return circuit_id == from.circuit_id ? to : from; }
};

class ExitSocket : public Tunnel {
 public:
  enum class Role { END, INTRODUCTION_POINT, RENDEZVOUS_POINT };

  ExitSocket(std::uint32_t circuit_id, Address peer_address, std::string peer_key, HopKeys keys);
  ~ExitSocket() override;

  Address peer_address;  // the previous hop
  std::string peer_key;
  HopKeys keys;
  Role role = Role::END;
  std::string cookie;           // a rendezvous point's cookie
  bool extending = false;       // a create to the next hop is pending
  // The UDP socket of an exit; opened on the first data cell.
  std::unique_ptr<ExitUdpSocket> socket;
  bool enabled() const { return socket != nullptr; }
};

}  // namespace vorn
