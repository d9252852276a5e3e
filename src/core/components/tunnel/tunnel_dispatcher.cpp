// The dispatcher between the SOCKS5 servers and the tunnel community's circuits.
#include "core/components/tunnel/tunnel_dispatcher.hpp"

#include <algorithm>
#include <random>

#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks5_udp_connection.hpp"
#include "core/components/tunnel/corvane_tunnel_community.hpp"
#include "core/utilities/async_group.hpp"

namespace corvane {

namespace {

// IPv4 literals that parse become address targets; hostnames, and literals that fail to parse, are
// passed on as names for the exit to resolve.
vorn::DataTarget to_target(const socks5::SocksAddress& address) {
  if (socks5::is_ipv4_literal(address.host)) {
    if (auto parsed = vorn::Address::from_host(address.host, address.port)) return vorn::DataTarget::from(*parsed);
  }
  return vorn::DataTarget::from_name(address.host, address.port);
}

// Either end of a rendezvous circuit counts, whether it downloads or seeds.
bool is_rendezvous(const vorn::Circuit& circuit) {
  return circuit.type == vorn::CircuitType::RP_DOWNLOADER || circuit.type == vorn::CircuitType::RP_SEEDER;
}

// One engine per thread, seeded once from random_device, so circuit picks need no locking and
// differ between runs.
std::mt19937_64& random_engine() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Each char goes through unsigned char before std::tolower, because a negative char value would be
// undefined behaviour there.
std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

}  // namespace

// Returns 0 while more bytes are needed, npos when the request cannot be accepted (over `limit`, a
// bad Content-Length, any Transfer-Encoding), and otherwise the length of headers plus body. For
// example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" has its blank line at 23, so headers_length is 27,
// content_length stays 0, and 27 comes back once the buffer holds that many bytes.
std::size_t complete_http_request_length(std::string_view buffer, std::size_t limit) {
  const auto end = buffer.find("\r\n\r\n");
  // Without the blank line the request is still incomplete, unless the buffer is already over the
  // limit, in which case it never can fit.
  if (end == std::string_view::npos) return buffer.size() > limit ? std::string_view::npos : 0;
  const auto headers_length = end + 4;
  if (headers_length > limit) return std::string_view::npos;
  std::size_t content_length = 0;
  // Header names match case-insensitively because the whole header block is lowercased first;
  // values are only digits, so lowercasing does not change them.
  const auto headers = lower(buffer.substr(0, end));
  std::size_t position = 0;
  while (position < headers.size()) {
    auto line_end = headers.find("\r\n", position);
    if (line_end == std::string::npos) line_end = headers.size();
    const auto line = std::string_view(headers).substr(position, line_end - position);
    // rfind with position 0 is a prefix test; a later Content-Length line overwrites the value
    // taken from an earlier one.
    if (line.rfind("content-length:", 0) == 0) {
      // 15 is the length of "content-length:", so `value` starts right after the colon.
      auto value = line.substr(15);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Only digits and spaces are allowed, and at most 9 characters, so the parsed value stays
      // below 10^9 and std::stoul cannot overflow.
      if (value.empty() || value.find_first_not_of("0123456789 ") != std::string_view::npos || value.size() > 9)
        return std::string_view::npos;
      content_length = std::stoul(std::string(value));
    } else if (line.rfind("transfer-encoding:", 0) == 0) {
      return std::string_view::npos;  // chunked requests are not a tracker's
    }
    // The last line ends at headers.size(), so adding 2 carries `position` past the end and the
    // loop stops.
    position = line_end + 2;
  }
  // Body and headers together must fit the limit; a declared body that is too large is refused
  // before waiting for it.
  if (headers_length + content_length > limit) return std::string_view::npos;
  // The headers are complete but the announced body has not all arrived yet.
  if (buffer.size() < headers_length + content_length) return 0;
  return headers_length + content_length;
}

// Starts the periodic connection sweep on the community's executor; it runs until shutdown()
// cancels the task group.
TunnelDispatcher::TunnelDispatcher(CorvaneTunnelCommunity& tunnels)
    : tunnels_(tunnels),
      tasks_(std::make_unique<AsyncGroup>(tunnels.executor())),
      logger_(common::get_logger("TunnelDispatcher")) {
  tasks_->add_task(
      [this](common::CancelToken token) -> common::awaitable<void> {
        while (!token.cancelled()) {
          // The sleep wakes early on cancellation, and the interval is cut to whole seconds by the
          // cast.
          co_await common::sleep_for(std::chrono::seconds(static_cast<int>(CHECK_CONNECTIONS_INTERVAL)), token);
          check_connections();
        }
      },
      "check_connections");
}

TunnelDispatcher::~TunnelDispatcher() = default;

// Cancels every task in the group: the sweep loop and any forward_http still waiting for an exit.
common::awaitable<void> TunnelDispatcher::shutdown() { co_await tasks_->cancel(); }

void TunnelDispatcher::set_socks_servers(std::vector<Socks5Server*> servers) { socks_servers_ = std::move(servers); }

// Server i carries circuits of i + 1 hops; -1 means the connection came from none of the
// configured servers.
int TunnelDispatcher::server_index(const Socks5Connection& connection) const {
  for (std::size_t index = 0; index < socks_servers_.size(); ++index)
    if (socks_servers_[index] == connection.server()) return static_cast<int>(index);
  return -1;
}

// 0 stands for "no circuit bound" to this connection and destination.
std::uint32_t TunnelDispatcher::bound_circuit(Socks5Connection* connection, const socks5::SocksAddress& destination) const {
  auto found = con_to_cir_.find(connection->id());
  if (found == con_to_cir_.end()) return 0;
  auto circuit = found->second.find(destination);
  return circuit == found->second.end() ? 0 : circuit->second;
}

// connections_ holds weak references; an expired connection or a closed one is treated as absent.
Socks5Connection* TunnelDispatcher::connection_of(std::uint64_t connection_id) const {
  auto found = connections_.find(connection_id);
  if (found == connections_.end()) return nullptr;
  auto locked = found->second.lock();
  return locked && !locked->closed() ? locked.get() : nullptr;
}

Socks5Connection* TunnelDispatcher::bound_connection(std::uint32_t circuit_id) const {
  auto found = cid_to_con_.find(circuit_id);
  return found == cid_to_con_.end() ? nullptr : connection_of(found->second);
}

// Counts distinct connection ids across all four maps, so a connection that appears in several of
// them is counted once.
std::size_t TunnelDispatcher::tracked_connections() const {
  std::set<std::uint64_t> ids;
  for (const auto& [id, bindings] : con_to_cir_) ids.insert(id);
  for (const auto& [circuit_id, id] : cid_to_con_) ids.insert(id);
  for (const auto& [id, connection] : connections_) ids.insert(id);
  for (const auto& [id, buffer] : pending_http_) ids.insert(id);
  return ids.size();
}

// Delivers data from a circuit to a SOCKS5 client as a UDP datagram. For rendezvous circuits the
// source is replaced by an address derived from the circuit id, which is the form select_circuit
// maps back to the circuit when the client answers.
bool TunnelDispatcher::on_incoming_from_tunnel(const std::shared_ptr<vorn::Circuit>& circuit,
                                               const vorn::Address& origin, std::string_view data) {
  auto source = origin;
  if (is_rendezvous(*circuit)) source = vorn::TunnelCommunity::circuit_id_to_ip(circuit->circuit_id);

  // Without a live bound connection, the first open session of the server for that hop count that
  // has a UDP associate is used. It is cached in connections_ but not bound in cid_to_con_.
  Socks5Connection* connection = bound_connection(circuit->circuit_id);
  if (!connection) {
    // A binding to a connection that is gone goes with it.
    if (auto bound = cid_to_con_.find(circuit->circuit_id); bound != cid_to_con_.end()) forget_connection(bound->second);
    // Hidden-service circuits count their service point as a hop; the session does not.
    const std::size_t hops = circuit->session_hops();
    // A hop count of 0, one above the number of servers, or a server with no sessions leaves
    // nowhere to deliver, so the data is dropped.
    if (hops == 0 || hops > socks_servers_.size() || socks_servers_[hops - 1]->sessions().empty()) {
      logger_->error("No connection found for {} hops", hops);
      return false;
    }
    for (const auto& candidate : socks_servers_[hops - 1]->sessions()) {
      auto* relay = candidate->udp_connection();
      if (relay && relay->remote_udp_address() && !candidate->closed()) {
        connection = candidate.get();
        connections_[connection->id()] = candidate;
        break;
      }
    }
  }
  // A dead or UDP-less connection loses all its bindings through connection_dead, so later packets
  // do not try it again.
  if (!connection || !connection->udp_connection() || connection->closed()) {
    logger_->error("Connection has closed or has not gotten an UDP associate");
    if (connection) connection_dead(connection);
    return false;
  }
  socks5::UdpPacket packet;
  // The datagram names the remote origin as its destination field, so the client sees which peer
  // sent it.
  packet.destination = {source.host(), source.port};
  packet.data = std::string(data);
  return connection->udp_connection()->send_datagram(socks5::encode_udp_packet(packet));
}

// Sends client data outward. It reuses the circuit bound for this connection and destination,
// otherwise asks select_circuit. Packets for circuits that are not ready yet are dropped, and
// false is returned.
bool TunnelDispatcher::on_socks5_udp_data(SocksUDPConnection& relay, const socks5::UdpPacket& packet) {
  auto* connection = relay.connection();
  if (!connection || connection->closed()) return false;
  connections_[connection->id()] = connection->shared_from_this();
  std::shared_ptr<vorn::Circuit> circuit;
  if (auto bound = bound_circuit(connection, packet.destination)) circuit = tunnels_.get_circuit(bound);
  if (!circuit) circuit = select_circuit(*connection, relay, packet);
  if (!circuit) return false;
  if (!circuit->is_ready()) {
    logger_->debug("Circuit not ready, dropping {} bytes to {}", packet.data.size(), packet.destination.to_string());
    return false;
  }
  return tunnels_.send_data(circuit, to_target(packet.destination), vorn::Address{}, packet.data);
}

// Rendezvous addresses on CIRCUIT_ID_PORT map straight to their circuit. Otherwise a random usable
// circuit of the server's hop count that is unbound or bound to this connection is chosen. If
// there is none, a new circuit is created and the packet is replayed when it becomes ready.
std::shared_ptr<vorn::Circuit> TunnelDispatcher::select_circuit(Socks5Connection& connection, SocksUDPConnection& relay,
                                                                const socks5::UdpPacket& packet) {
  const auto& destination = packet.destination;
  if (destination.port == vorn::TunnelCommunity::CIRCUIT_ID_PORT && socks5::is_ipv4_literal(destination.host)) {
    if (auto address = vorn::Address::from_host(destination.host, destination.port)) {
      if (auto circuit_id = vorn::TunnelCommunity::ip_to_circuit_id(address->ip)) {
        auto circuit = tunnels_.get_circuit(*circuit_id);
        if (circuit && circuit->is_ready() && is_rendezvous(*circuit)) return circuit;
      }
    }
  }

  const int index = server_index(connection);
  if (index < 0) return nullptr;
  const auto hops = static_cast<std::size_t>(index + 1);
  std::vector<std::shared_ptr<vorn::Circuit>> candidates;
  for (const auto& circuit : tunnels_.usable_circuits(hops)) {
    auto bound = cid_to_con_.find(circuit->circuit_id);
    if (bound == cid_to_con_.end() || bound->second == connection.id()) candidates.push_back(circuit);
  }

  if (candidates.empty()) {
    // While any circuit is already bound to this connection, no further circuit is created, so a
    // burst of packets cannot start one circuit per packet.
    auto own = std::find_if(cid_to_con_.begin(), cid_to_con_.end(), [&](const auto& e) { return e.second == connection.id(); });
    if (own != cid_to_con_.end()) {
      logger_->debug("No circuit for sending data to {}", destination.to_string());
      return nullptr;
    }
    auto circuit = tunnels_.create_circuit(hops);
    if (!circuit) {
      logger_->debug("Failed to create circuit for data to {}", destination.to_string());
      return nullptr;
    }
    // The binding is made before the circuit is ready, so the replay below finds it among the
    // candidates.
    cid_to_con_[circuit->circuit_id] = connection.id();
    logger_->debug("Creating circuit for data to {}. Retrying later..", destination.to_string());
    auto weak_relay = relay.weak_from_this();
    auto ready = circuit->ready;
    // The relay is held weakly so a pending circuit does not keep it alive; the packet is replayed
    // only on a successful ready result.
    ready.add_done_callback([this, ready, weak_relay, packet]() {
      if (ready.cancelled() || ready.has_error() || !ready.result()) return;
      if (auto locked = weak_relay.lock()) on_socks5_udp_data(*locked, packet);
    });
    return nullptr;
  }

  // candidates is non-empty here, so the range 0..size-1 is valid.
  std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
  auto circuit = candidates[pick(random_engine())];
  cid_to_con_[circuit->circuit_id] = connection.id();
  // Each destination keeps to one circuit, so a flow to a peer does not hop between exits.
  con_to_cir_[connection.id()][destination] = circuit->circuit_id;
  logger_->debug("Select circuit {} for {}", circuit->circuit_id, destination.to_string());
  return circuit;
}

// Buffers TCP data per connection until one HTTP request is complete, then hands it to an
// HTTP-capable exit on a background task.
void TunnelDispatcher::on_socks5_tcp_data(Socks5Connection& connection, const socks5::SocksAddress& target,
                                          std::string data) {
  // Trackers get one HTTP request: wait until its headers (and announced body) are complete.
  auto& buffer = pending_http_[connection.id()];
  buffer += data;
  const auto length = complete_http_request_length(buffer, CorvaneTunnelCommunity::HTTP_REQUEST_LIMIT);
  if (length == 0) return;
  // Exits send tracker requests only (a plain GET): anything else would go nowhere.
  if (length == std::string_view::npos ||
      !is_plain_get_request(std::string_view(buffer).substr(0, length), CorvaneTunnelCommunity::HTTP_REQUEST_LIMIT)) {
    logger_->warn("Refusing a malformed or oversized HTTP request to {}", target.to_string());
    pending_http_.erase(connection.id());
    connection.close("bad HTTP request");
    return;
  }
  // Bytes past the request are dropped along with the buffer.
  std::string request = buffer.substr(0, length);
  pending_http_.erase(connection.id());
  const int index = server_index(connection);
  // A connection from an unknown server is dropped silently; its buffer is already gone.
  if (index < 0) return;
  auto self = connection.shared_from_this();
  // The task holds the connection through `self`, so it stays alive until the response is written.
  tasks_->add_task(
      [this, self, target, request = std::move(request), hops = static_cast<std::size_t>(index + 1)](
          common::CancelToken) mutable { return forward_http(std::move(self), target, std::move(request), hops); },
      "http over tunnel");
}

// Logs and returns when no HTTP circuit could be had. An empty response closes the connection
// without writing anything.
common::awaitable<void> TunnelDispatcher::forward_http(std::shared_ptr<Socks5Connection> connection,
                                                       socks5::SocksAddress target, std::string request,
                                                       std::size_t hops) {
  std::string response;
  try {
    auto pending = tunnels_.perform_http_request(to_target(target), std::move(request), hops);
    response = co_await std::move(pending);
  } catch (const std::runtime_error& error) {
    logger_->warn("Failed to get HTTP response using tunnels: {}", error.what());
    co_return;
  }
  if (!response.empty()) co_await connection->write(std::move(response));
  connection->close("HTTP response delivered");
}

// Unbinds the circuit and removes every destination that was routed through it, returning those
// destinations. A connection left with no destinations is removed from con_to_cir_. Returns empty
// when the circuit was never bound.
std::set<socks5::SocksAddress> TunnelDispatcher::circuit_dead(const std::shared_ptr<vorn::Circuit>& circuit) {
  std::set<socks5::SocksAddress> affected;
  auto bound = cid_to_con_.find(circuit->circuit_id);
  if (bound == cid_to_con_.end()) return affected;
  const auto connection_id = bound->second;
  cid_to_con_.erase(bound);
  auto destinations = con_to_cir_.find(connection_id);
  if (destinations != con_to_cir_.end()) {
    for (auto it = destinations->second.begin(); it != destinations->second.end();) {
      if (it->second == circuit->circuit_id) {
        affected.insert(it->first);
        it = destinations->second.erase(it);
      } else {
        ++it;
      }
    }
    if (destinations->second.empty()) con_to_cir_.erase(destinations);
  }
  logger_->debug("Deleted {} peers from destination list", affected.size());
  return affected;
}

// Removes the connection from all four maps and every circuit binding to it; the circuits
// themselves stay open.
void TunnelDispatcher::forget_connection(std::uint64_t connection_id) {
  con_to_cir_.erase(connection_id);
  pending_http_.erase(connection_id);
  connections_.erase(connection_id);
  std::erase_if(cid_to_con_, [&](const auto& entry) { return entry.second == connection_id; });
}

void TunnelDispatcher::connection_dead(Socks5Connection* connection) {
  forget_connection(connection->id());
  logger_->error("Detected closed connection");
}

void TunnelDispatcher::on_socks5_connection_closed(Socks5Connection& connection) { forget_connection(connection.id()); }

// Ids are collected first because forget_connection erases from cid_to_con_, which the first loop
// iterates.
void TunnelDispatcher::check_connections() {
  std::set<std::uint64_t> dead;
  for (const auto& [circuit_id, connection_id] : cid_to_con_) {
    auto* connection = connection_of(connection_id);
    if (!connection || !connection->udp_connection()) dead.insert(connection_id);
  }
  for (auto connection_id : dead) {
    forget_connection(connection_id);
    logger_->error("Detected closed connection");
  }
}

}  // namespace corvane
