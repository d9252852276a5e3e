// Circuits, relays and exit sockets: names, counters and times.
#include "vorn/tunnel/circuit.hpp"

#include "vorn/endpoint/statistics_endpoint.hpp"
#include "vorn/tunnel/exit_udp_socket.hpp"

namespace vorn {

std::string_view circuit_type_name(CircuitType type) {
  switch (type) {
    case CircuitType::DATA: return "DATA";
    case CircuitType::IP_SEEDER: return "IP_SEEDER";
    case CircuitType::RP_SEEDER: return "RP_SEEDER";
    case CircuitType::IP_DOWNLOADER: return "IP_DOWNLOADER";
    case CircuitType::RP_DOWNLOADER: return "RP_DOWNLOADER";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "UNKNOWN";
}

std::string_view circuit_state_name(CircuitState state) {
  switch (state) {
    case CircuitState::EXTENDING: return "EXTENDING";
    case CircuitState::READY: return "READY";
    case CircuitState::CLOSING: return "CLOSING";
  }
  return "UNKNOWN";
}

// creation_time is Unix seconds, used for reporting, while last_activity uses the loop clock so
// that idle times are measured on the same clock as touch().
Tunnel::Tunnel(std::uint32_t circuit_id)
    : circuit_id(circuit_id), creation_time(unix_time()), last_activity(TunnelClock::now()) {}

Tunnel::~Tunnel() = default;

// Returns fractional seconds; for example, 1500 ms since the last touch gives 1.5.
double Tunnel::seconds_idle() const {
  return std::chrono::duration<double>(TunnelClock::now() - last_activity).count();
}

Circuit::Circuit(std::uint32_t circuit_id, CircuitType type, std::size_t goal_hops,
                 std::set<std::uint16_t> required_exit_flags, std::string info_hash)
    : Tunnel(circuit_id),
      type(type),
      goal_hops(goal_hops),
      required_exit_flags(std::move(required_exit_flags)),
      info_hash(std::move(info_hash)),
      last_received(TunnelClock::now()),
      last_data(TunnelClock::now()) {}

Circuit::~Circuit() = default;

std::size_t Circuit::session_hops() const {
  // A hidden-service circuit built for a 2-hop download has goal_hops 3 and reports 2. The zero
  // check keeps the unsigned subtraction from wrapping.
  if (type == CircuitType::DATA || goal_hops == 0) return goal_hops;
  return goal_hops - 1;
}

// A relay is filed under the circuit id of its initiator-facing side.
Relay::Relay(RelaySide from, RelaySide to, bool is_rendezvous)
    : Tunnel(from.circuit_id), from(std::move(from)), to(std::move(to)), is_rendezvous(is_rendezvous) {}

Relay::~Relay() = default;

ExitSocket::ExitSocket(std::uint32_t circuit_id, Address peer_address, std::string peer_key, HopKeys keys)
    : Tunnel(circuit_id), peer_address(peer_address), peer_key(std::move(peer_key)), keys(std::move(keys)) {}

ExitSocket::~ExitSocket() = default;

}  // namespace vorn
