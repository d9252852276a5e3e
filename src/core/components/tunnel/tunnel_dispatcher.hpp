// The switch between the local SOCKS5 servers and the circuits: datagrams from server n go
// over circuits of n hops, data from circuits goes back to the SOCKS5 relay that uses the
// circuit, and CONNECT requests become one HTTP request through an HTTP-capable exit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "core/components/socks_servers/socks5_output_stream.hpp"
#include "vorn/address.hpp"

namespace vorn {
class Circuit;
class TunnelCommunity;
}  // namespace vorn

namespace corvane {

class AsyncGroup;
class CorvaneTunnelCommunity;
class Socks5Server;

class TunnelDispatcher : public Socks5OutputStream {
 public:
  static constexpr double CHECK_CONNECTIONS_INTERVAL = 30;

  explicit TunnelDispatcher(CorvaneTunnelCommunity& tunnels);
  ~TunnelDispatcher() override;

  void set_socks_servers(std::vector<Socks5Server*> servers);
  const std::vector<Socks5Server*>& socks_servers() const { return socks_servers_; }

  // Data a circuit delivered; true when it went to a SOCKS5 relay.
  bool on_incoming_from_tunnel(const std::shared_ptr<vorn::Circuit>& circuit, const vorn::Address& origin,
                               std::string_view data);

  bool on_socks5_udp_data(SocksUDPConnection& relay, const socks5::UdpPacket& packet) override;
  void on_socks5_tcp_data(Socks5Connection& connection, const socks5::SocksAddress& target, std::string data) override;
  // Forgets everything kept for the connection (quietly: closing is normal).
  void on_socks5_connection_closed(Socks5Connection& connection) override;

  // Forgets the circuit's bindings; returns the destinations that used it.
  std::set<socks5::SocksAddress> circuit_dead(const std::shared_ptr<vorn::Circuit>& circuit);
  void connection_dead(Socks5Connection* connection);
  // Declares dead every bound connection that closed or lost its UDP relay.
  void check_connections();

  // The circuit a connection's traffic to `destination` uses (0: none).
  std::uint32_t bound_circuit(Socks5Connection* connection, const socks5::SocksAddress& destination) const;
  // The connection a circuit is bound to (nullptr: none, or closed).
  Socks5Connection* bound_connection(std::uint32_t circuit_id) const;
  // Connections the dispatcher keeps anything for (bindings, liveness, buffered requests).
  std::size_t tracked_connections() const;

  // Stops the periodic check and the HTTP tasks.
  common::awaitable<void> shutdown();

 private:
  std::shared_ptr<vorn::Circuit> select_circuit(Socks5Connection& connection, SocksUDPConnection& relay,
                                                const socks5::UdpPacket& packet);
  // The server's position (hop count - 1), or -1.
  int server_index(const Socks5Connection& connection) const;
  common::awaitable<void> forward_http(std::shared_ptr<Socks5Connection> connection, socks5::SocksAddress target,
                                       std::string request, std::size_t hops);

  // Forgets everything kept for a connection.
  void forget_connection(std::uint64_t connection_id);
  // The live connection with that id, or nullptr.
  Socks5Connection* connection_of(std::uint64_t connection_id) const;

  CorvaneTunnelCommunity& tunnels_;
  std::vector<Socks5Server*> socks_servers_;
  // Everything is keyed by connection id, never by address: a new connection may be
  // allocated where a closed one was, and must not inherit its bindings.
  std::map<std::uint64_t, std::map<socks5::SocksAddress, std::uint32_t>> con_to_cir_;
  std::map<std::uint32_t, std::uint64_t> cid_to_con_;
  // The connections the maps name, so that a closed one is never used.
  std::map<std::uint64_t, std::weak_ptr<Socks5Connection>> connections_;
  // CONNECT bytes waiting for the end of their headers.
  std::map<std::uint64_t, std::string> pending_http_;
  std::unique_ptr<AsyncGroup> tasks_;
  common::Logger logger_;
};

// How much of a buffered HTTP request is complete: its length once the headers (and a body
// its Content-Length announces) are all there, 0 while more is needed, npos when the
// request is malformed or longer than `limit`.
std::size_t complete_http_request_length(std::string_view buffer, std::size_t limit);

}  // namespace corvane
