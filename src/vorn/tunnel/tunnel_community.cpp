// The tunnel base: cell framing and layers, circuit building, relays, exits, keep-alives and
// clean-up.
#include "vorn/tunnel/tunnel_community.hpp"

#include <algorithm>
#include <cstring>

#include "common/errors.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"
#include "vorn/tunnel/address_policy.hpp"
#include "vorn/tunnel/exit_udp_socket.hpp"
#include "vorn/tunnel/tunnel_caches.hpp"

namespace vorn {

namespace {

// Community header, circuit id, plain flag.
constexpr std::size_t CELL_HEADER_SIZE = Community::HEADER_SIZE + 4 + 1;
// Counter and marker in front of each layer's content.
constexpr std::size_t LAYER_PREFIX = LAYER_COUNTER_SIZE + 1;
// Upper bound on a circuit's length. create_circuit refuses a goal_hops of zero or above this, so
// at most eight layers are ever wrapped around one cell.
constexpr std::size_t MAX_GOAL_HOPS = 8;

// Gives the layer crypto calls the raw unsigned bytes of a buffer. The pointer is only good until
// the string is next resized or reassigned.
unsigned char* bytes(std::string& buffer) { return reinterpret_cast<unsigned char*>(buffer.data()); }

// Lends the community's cell buffer for the handling of one cell and takes it back afterwards,
// so that relaying a cell allocates nothing. A call that re-enters while the buffer is lent
// gets a fresh one. Cells are datagrams, so the buffer never outgrows the largest datagram.
class LentBuffer {
 public:
  // Takes the storage out of the community's buffer and empties it, so each cell starts from an
  // empty string but can reuse the capacity left by earlier cells. If an outer LentBuffer already
  // holds that storage, this one starts from the moved-from home string instead.
  explicit LentBuffer(std::string& home) : home_(home), buffer_(std::move(home)) { buffer_.clear(); }
  // Puts the buffer back for the next cell. When lends nest, the inner one returns its buffer
  // first and the outer one then overwrites it, so the outer buffer is the one kept.
  ~LentBuffer() { home_ = std::move(buffer_); }
  // Copying is forbidden because each copy would return a buffer into the same home string on
  // destruction.
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  std::string& get() { return buffer_; }

 private:
  std::string& home_;
  std::string buffer_;
};

// Picks one element with secure_random_uniform over the element count. Every caller checks the
// vector is not empty first, because a count of zero would leave no valid index.
template <typename T>
T pick_random(const std::vector<T>& items) {
  return items[secure_random_uniform(static_cast<std::uint32_t>(items.size()))];
}

// Turns a destroy reason into log text for on_destroy. Codes not listed still print, for example
// as "reason 42".
std::string reason_text(std::uint16_t reason) {
  switch (reason) {
    case DESTROY_REASON_SHUTDOWN: return "shutdown";
    case DESTROY_REASON_TIMEOUT: return "time-out";
    case DESTROY_REASON_NOT_NEEDED: return "not needed";
    case DESTROY_REASON_REFUSED: return "refused";
    case DESTROY_REASON_FAILED: return "failed";
    case DESTROY_REASON_MAX_TIME: return "max time";
    case DESTROY_REASON_LEFT_SWARM: return "left swarm";
    default: return "reason " + std::to_string(reason);
  }
}

}  // namespace

// Wires everything through one instance: raw cell packets and signed destroy packets arrive here,
// cells are then routed by circuit id to per-type handlers, and two periodic tasks build and check
// circuits.
TunnelCommunity::TunnelCommunity(std::string community_id, std::string name, CommunitySettings settings,
                                 TunnelSettings tunnel_settings)
    : Community(std::move(community_id), std::move(name), settings),
      tunnel_settings_(std::move(tunnel_settings)),
      request_cache_(settings.executor) {
  // Cells get a plain message handler and no signature check. What a layered cell may do is
  // decided by which neighbour sent it and by which layer key authenticates it.
  add_message_handler(CELL_MESSAGE,
                      [this](const Address& source, std::string_view packet) { on_cell_packet(source, packet); });
  // Destroy travels as its own signed packet, so on_destroy receives the sending peer and can
  // compare its key with the neighbour recorded for the circuit.
  add_signed_handler<DestroyPayload>(
      [this](const PeerPtr& peer, const DestroyPayload& payload) { on_destroy(peer, payload); });
  // Cell ids with no handler registered here, or by a subclass through add_cell_handler, are
  // dropped as unknown in dispatch_cell.
  add_cell_handler(CELL_CREATE, [this](const CellContext& c, std::string_view p) { on_create(c, p); });
  add_cell_handler(CELL_CREATED, [this](const CellContext& c, std::string_view p) { on_created(c, p); });
  add_cell_handler(CELL_EXTEND, [this](const CellContext& c, std::string_view p) { on_extend(c, p); });
  add_cell_handler(CELL_EXTENDED, [this](const CellContext& c, std::string_view p) { on_extended(c, p); });
  add_cell_handler(CELL_PING, [this](const CellContext& c, std::string_view p) { on_ping(c, p); });
  add_cell_handler(CELL_PONG, [this](const CellContext& c, std::string_view p) { on_pong(c, p); });
  add_cell_handler(CELL_DATA, [this](const CellContext& c, std::string_view p) { on_data(c, p); });
  // Both timing arguments are the build interval. The task tops up the data circuits asked for in
  // circuits_needed and retires idle ones nobody asks for.
  register_task("build circuits", [this] { build_circuits(); }, seconds(tunnel_settings_.build_interval),
                seconds(tunnel_settings_.build_interval));
  // The keep-alive check runs at keepalive_interval. check_circuits pings once half that interval
  // has passed without traffic on a circuit.
  register_task("check circuits", [this] { check_circuits(); }, seconds(tunnel_settings_.keepalive_interval),
                seconds(tunnel_settings_.keepalive_interval));
  // Drops a peer's flags when the registry forgets the peer, so flags_by_key_ never holds more
  // keys than the registry does.
  network().add_removal_listener(this, [this](const PeerPtr& peer) { flags_by_key_.erase(peer->public_key_bin()); });
}

// Unregisters the listener so the registry cannot call back into a destroyed community through the
// captured this.
TunnelCommunity::~TunnelCommunity() { network().remove_removal_listener(this); }

// ---- candidates and introductions

std::string TunnelCommunity::introduction_request_extra_bytes(const Address&) {
  // Both introduction directions carry this node's peer flags, so each side of an introduction
  // learns the other's flags.
  return encode_peer_flags(tunnel_settings_.peer_flags);
}

std::string TunnelCommunity::introduction_response_extra_bytes(const PeerPtr&) {
  return encode_peer_flags(tunnel_settings_.peer_flags);
}

// Flags arrive in the extra bytes of both requests and responses, and both feed the same
// record_peer_flags.
void TunnelCommunity::introduction_request_callback(const PeerPtr& peer, const IntroductionRequestPayload& payload) {
  record_peer_flags(peer, payload.extra_bytes);
}

void TunnelCommunity::introduction_response_callback(const PeerPtr& peer, const IntroductionResponsePayload& payload) {
  record_peer_flags(peer, payload.extra_bytes);
}

void TunnelCommunity::record_peer_flags(const PeerPtr& peer, std::string_view extra_bytes) {
  // Only peers of this community that the registry holds: anything kept per key of a stranger
  // would grow with every fresh key (the flags go when the registry forgets the peer).
  auto stored = network().get_verified_by_public_key_bin(peer->public_key_bin());
  // The peer must be a verified registry entry that the registry lists under this community's id.
  // Otherwise nothing is stored.
  if (!stored || !network().get_services_for_peer(stored).count(community_id())) return;
  // Extra bytes that do not decode leave any flags recorded earlier for that key unchanged.
  if (auto flags = decode_peer_flags(extra_bytes)) flags_by_key_[peer->public_key_bin()] = std::move(*flags);
}

// nullopt means no flags were ever learned for the peer, which is not the same as an empty set.
// choose_hop counts such a peer as a non-exit.
std::optional<std::set<std::uint16_t>> TunnelCommunity::peer_flags(const PeerPtr& peer) const {
  auto found = flags_by_key_.find(peer->public_key_bin());
  if (found == flags_by_key_.end()) return std::nullopt;
  return found->second;
}

std::vector<PeerPtr> TunnelCommunity::get_candidates(std::uint16_t flag) const {
  return get_candidates(std::set<std::uint16_t>{flag});
}

// A peer qualifies when its recorded flags contain every requested flag, tested with std::includes
// on two sorted sets. For example, flags {1, 2} pass a request for {2}. Peers with no recorded
// flags never qualify, even when the request is empty.
std::vector<PeerPtr> TunnelCommunity::get_candidates(const std::set<std::uint16_t>& flags) const {
  std::vector<PeerPtr> candidates;
  for (const auto& peer : get_peers()) {
    auto found = flags_by_key_.find(peer->public_key_bin());
    if (found == flags_by_key_.end()) continue;
    if (std::includes(found->second.begin(), found->second.end(), flags.begin(), flags.end())) {
      candidates.push_back(peer);
    }
  }
  return candidates;
}

// ---- lookups

std::shared_ptr<Circuit> TunnelCommunity::get_circuit(std::uint32_t circuit_id) const {
  auto found = circuits_.find(circuit_id);
  return found == circuits_.end() ? nullptr : found->second;
}

std::shared_ptr<Relay> TunnelCommunity::get_relay(std::uint32_t circuit_id) const {
  auto found = relays_.find(circuit_id);
  return found == relays_.end() ? nullptr : found->second;
}

std::shared_ptr<ExitSocket> TunnelCommunity::get_exit_socket(std::uint32_t circuit_id) const {
  auto found = exit_sockets_.find(circuit_id);
  return found == exit_sockets_.end() ? nullptr : found->second;
}

// Each relay is stored twice, under its incoming and its outgoing id. Counting only the entries
// keyed by the incoming (from) id counts each relay once.
std::size_t TunnelCommunity::relay_count() const {
  std::size_t count = 0;
  for (const auto& [circuit_id, relay] : relays_) count += circuit_id == relay->from.circuit_id ? 1 : 0;
  return count;
}

// An unset optional filter matches every circuit. An empty exit_flags set also matches every
// circuit, because std::includes of an empty range is true.
std::vector<std::shared_ptr<Circuit>> TunnelCommunity::find_circuits(std::optional<CircuitType> type,
                                                                     std::optional<CircuitState> state,
                                                                     std::optional<std::size_t> goal_hops,
                                                                     const std::set<std::uint16_t>& exit_flags) const {
  std::vector<std::shared_ptr<Circuit>> found;
  for (const auto& [circuit_id, circuit] : circuits_) {
    if (type && circuit->type != *type) continue;
    if (state && circuit->state != *state) continue;
    if (goal_hops && circuit->goal_hops != *goal_hops) continue;
    if (!std::includes(circuit->exit_flags.begin(), circuit->exit_flags.end(), exit_flags.begin(), exit_flags.end())) {
      continue;
    }
    found.push_back(circuit);
  }
  return found;
}

std::vector<std::shared_ptr<Circuit>> TunnelCommunity::usable_circuits(std::size_t goal_hops) const {
  // Usable means a data circuit that is ready and has exactly the asked hop count.
  return find_circuits(CircuitType::DATA, CircuitState::READY, goal_hops);
}

// Maps a circuit id to a pseudo-address whose top four bits are all set. Only the low 28 bits of
// the id are kept, so 0x12345678 becomes 0xf2345678 with port CIRCUIT_ID_PORT.
Address TunnelCommunity::circuit_id_to_ip(std::uint32_t circuit_id) {
  return Address{0xf0000000u | (circuit_id & 0x0fffffffu), CIRCUIT_ID_PORT};
}

// This reverses circuit_id_to_ip. It accepts only addresses whose top nibble is 0xf and whose
// remaining bits form an id from 1 to MAX_CIRCUIT_ID.
std::optional<std::uint32_t> TunnelCommunity::ip_to_circuit_id(std::uint32_t ip) {
  if ((ip >> 28) != 0xf) return std::nullopt;
  const std::uint32_t circuit_id = ip & 0x0fffffffu;
  if (circuit_id == 0 || circuit_id > MAX_CIRCUIT_ID) return std::nullopt;
  return circuit_id;
}

// Besides the three live maps, this counts ids reserved by creates still being decided and
// outgoing ids of creates this relay sent but has not seen answered. A new id therefore cannot
// land on a reservation.
bool TunnelCommunity::circuit_id_in_use(std::uint32_t circuit_id) const {
  if (circuits_.count(circuit_id) || relays_.count(circuit_id) || exit_sockets_.count(circuit_id) ||
      pending_joins_.count(circuit_id)) {
    return true;
  }
  // pending_create_ids_ maps each create identifier to its outgoing circuit id, so a linear scan
  // over its values is needed here.
  for (const auto& [identifier, to_circuit_id] : pending_create_ids_) {
    if (to_circuit_id == circuit_id) return true;
  }
  return false;
}

// Ids are drawn from 1 to MAX_CIRCUIT_ID, so zero, which on_create refuses, is never produced. The
// loop redraws until circuit_id_in_use says no.
std::uint32_t TunnelCommunity::new_circuit_id() const {
  std::uint32_t circuit_id;
  do {
    circuit_id = 1 + secure_random_uniform(MAX_CIRCUIT_ID);
  } while (circuit_id_in_use(circuit_id));
  return circuit_id;
}

// Identifiers are 16 bits and unique only within one cache prefix. Retry and create identifiers
// are therefore drawn independently and may coincide.
std::uint16_t TunnelCommunity::new_identifier(const std::string& prefix) const {
  std::uint16_t identifier;
  do {
    identifier = static_cast<std::uint16_t>(secure_random_uniform(0x10000));
  } while (request_cache_.has(prefix, identifier));
  return identifier;
}

// Uses the WAN estimate unless it is all zeros, then the LAN estimate. In both cases the port
// comes from the endpoint's own bound address.
Address TunnelCommunity::my_address() const {
  auto address = my_estimated_wan();
  if (address.is_zero()) address = my_estimated_lan();
  address.port = endpoint().get_address().port;
  return address;
}

// A configured exit bind address wins. Otherwise exit sockets bind where the endpoint is bound, or
// to the wildcard address when the endpoint's ip is zero.
std::string TunnelCommunity::exit_bind_ip() const {
  if (!tunnel_settings_.exit_bind_ip.empty()) return tunnel_settings_.exit_bind_ip;
  const auto bound = endpoint().get_address();
  return bound.ip == 0 ? "0.0.0.0" : bound.host();
}

// Collects the live create caches and, in the same pass, drops entries of pending_create_ids_
// whose cache is already gone. Callers get shared pointers, so they may pop caches while walking
// the returned vector without touching the map being iterated.
std::vector<std::shared_ptr<CreateRequestCache>> TunnelCommunity::pending_creates() {
  std::vector<std::shared_ptr<CreateRequestCache>> caches;
  for (auto it = pending_create_ids_.begin(); it != pending_create_ids_.end();) {
    auto cache = request_cache_.get_as<CreateRequestCache>(CREATE_CACHE, it->first);
    if (!cache) {
      it = pending_create_ids_.erase(it);
      continue;
    }
    caches.push_back(std::move(cache));
    ++it;
  }
  return caches;
}

// Refusals at an exit can repeat for every datagram, so they are logged only when log_allowed
// permits.
void TunnelCommunity::log_refused(const std::string& what) {
  if (log_allowed()) logger_->warn("{}", what);
}

// ---- cell framing

void TunnelCommunity::add_cell_handler(std::uint8_t id, CellHandler handler) { cell_handlers_[id] = std::move(handler); }

// The caller must leave CELL_HEADER_SIZE free bytes before body_start. The header is written in
// place: prefix, message id, circuit id high byte first, then the plain flag. Circuit 0x01020304
// goes out as bytes 01 02 03 04, and the datagram is everything from the header start to the
// buffer end.
void TunnelCommunity::send_cell_buffer(const Address& address, std::uint32_t circuit_id, std::string& buffer,
                                       std::size_t body_start, bool plain) {
  const std::size_t start = body_start - CELL_HEADER_SIZE;
  auto* out = bytes(buffer) + start;
  std::memcpy(out, prefix().data(), PREFIX_SIZE);
  out[PREFIX_SIZE] = CELL_MESSAGE;
  for (int i = 0; i < 4; ++i) out[PREFIX_SIZE + 1 + i] = static_cast<unsigned char>(circuit_id >> (24 - 8 * i));
  out[PREFIX_SIZE + 5] = plain ? 1 : 0;
  send_packet(address, std::string_view(buffer).substr(start));
}

// Only ids in no_encryption_cells_ may travel unlayered. Any other id is refused here, and
// on_cell_packet refuses the same ids on arrival.
bool TunnelCommunity::send_plain_cell(const Address& address, std::uint32_t circuit_id, std::uint8_t id,
                                      std::string_view payload) {
  if (!no_encryption_cells_.count(id)) {
    logger_->error("Cell {} must travel with layer encryption", id);
    return false;
  }
  // Layout is the header space, one cell id byte and the payload, with the plain flag set to 1 by
  // send_cell_buffer.
  std::string buffer(CELL_HEADER_SIZE + 1 + payload.size(), '\0');
  buffer[CELL_HEADER_SIZE] = static_cast<char>(id);
  std::memcpy(buffer.data() + CELL_HEADER_SIZE + 1, payload.data(), payload.size());
  send_cell_buffer(address, circuit_id, buffer, CELL_HEADER_SIZE, true);
  return true;
}

// Wraps one layer per hop from the first hop up to hop. An index equal to the hop count selects
// the end-to-end key. A hop beyond that, or beyond the hops when there is no end-to-end key, makes
// the send fail.
bool TunnelCommunity::send_cell(const std::shared_ptr<Circuit>& circuit, std::size_t hop, std::uint8_t id,
                                std::string_view payload) {
  if (!circuit || circuit->state == CircuitState::CLOSING || circuit->hops.empty()) return false;
  std::vector<LayerKey*> keys;
  for (std::size_t j = 0; j <= hop; ++j) {
    if (j < circuit->hops.size()) keys.push_back(&circuit->hops[j].keys.forward);
    else if (j == circuit->hops.size() && circuit->e2e) keys.push_back(&circuit->e2e->forward);
    else return false;
  }
  const std::size_t layers = keys.size();
  // Room is reserved for the header and one counter and marker per layer before the body, and one
  // tag per layer after it. Three layers with a 10-byte payload need CELL_HEADER_SIZE +
  // 3*LAYER_PREFIX + 11 + 3*LAYER_TAG_SIZE bytes.
  const std::size_t headroom = CELL_HEADER_SIZE + layers * LAYER_PREFIX;
  std::string buffer(headroom + 1 + payload.size() + layers * LAYER_TAG_SIZE, '\0');
  std::size_t start = headroom;
  std::size_t end = headroom;
  buffer[end++] = static_cast<char>(id);
  std::memcpy(buffer.data() + end, payload.data(), payload.size());
  end += payload.size();
  // The innermost layer is for the target hop; each hop before it peels one.
  for (std::size_t j = layers; j-- > 0;) {
    buffer[--start] = static_cast<char>(j + 1 == layers ? LAYER_CELL : LAYER_ONWARD);
    // The two ends of a rendezvous agree that the downloader's side sends forward.
    const auto direction = j == circuit->hops.size() && circuit->e2e_responder ? LayerDirection::backward
                                                                              : LayerDirection::forward;
    if (!keys[j]->encrypt(bytes(buffer) + start, end - start, bytes(buffer) + start - LAYER_COUNTER_SIZE,
                          bytes(buffer) + end, direction)) {
      // A key that can no longer count cannot send on this circuit again, so the circuit is torn
      // down and nothing is sent.
      remove_circuit(circuit->circuit_id, "layer counter exhausted", DESTROY_REASON_FAILED);
      return false;
    }
    end += LAYER_TAG_SIZE;
    start -= LAYER_COUNTER_SIZE;
  }
  // Counts the whole datagram, header included, so the figure matches what the first hop sees.
  circuit->bytes_up += buffer.size();
  // Every layered cell of an own circuit leaves through the first hop, under the circuit's own id.
  send_cell_buffer(circuit->hops.front().peer->address, circuit->circuit_id, buffer, start, false);
  return true;
}

bool TunnelCommunity::send_cell(const std::shared_ptr<Circuit>& circuit, std::uint8_t id, std::string_view payload) {
  if (!circuit || circuit->hops.empty()) return false;
  // By default a cell goes to the far end: the end-to-end peer when the circuit has that key,
  // otherwise the last hop.
  return send_cell(circuit, circuit->e2e ? circuit->e2e_hop() : circuit->hops.size() - 1, id, payload);
}

// Adds a single backward layer for the initiator, with the keys of the exit socket or of the relay
// side the id belongs to. An exit socket is looked up first. A relay side without keys, such as
// the side towards the next hop, cannot send back, and the call returns false.
bool TunnelCommunity::send_cell_back(std::uint32_t circuit_id, std::uint8_t id, std::string_view payload) {
  LayerKey* key = nullptr;
  Address address;
  std::shared_ptr<Relay> relay;
  if (auto exit = get_exit_socket(circuit_id)) {
    key = &exit->keys.backward;
    address = exit->peer_address;
  } else if ((relay = get_relay(circuit_id))) {
    auto& side = relay->side(circuit_id);
    if (!side.keys) return false;
    key = &side.keys->backward;
    address = side.peer_address;
  } else {
    return false;
  }
  // Layout is header, counter, LAYER_CELL marker, cell id, payload and tag. The counter sits right
  // after the header, which is why CELL_HEADER_SIZE is both the counter position and the start
  // passed to send_cell_buffer.
  const std::size_t start = CELL_HEADER_SIZE + LAYER_COUNTER_SIZE;
  std::string buffer(start + 2 + payload.size() + LAYER_TAG_SIZE, '\0');
  buffer[start] = static_cast<char>(LAYER_CELL);
  buffer[start + 1] = static_cast<char>(id);
  std::memcpy(buffer.data() + start + 2, payload.data(), payload.size());
  const std::size_t end = start + 2 + payload.size();
  if (!key->encrypt(bytes(buffer) + start, end - start, bytes(buffer) + CELL_HEADER_SIZE, bytes(buffer) + end,
                    LayerDirection::backward)) {
    return false;
  }
  // Only relays count bytes here. Exit sockets count data in send_from_exit and on_exit_datagram.
  if (relay) relay->bytes_down += buffer.size();
  send_cell_buffer(address, circuit_id, buffer, CELL_HEADER_SIZE, false);
  return true;
}

void TunnelCommunity::on_cell_packet(const Address& source, std::string_view packet) {
  // One byte past the header is required so body[0], the cell id of a plain cell, always exists.
  if (packet.size() < CELL_HEADER_SIZE + 1) {
    log_dropped(source, CELL_MESSAGE, "short cell");
    return;
  }
  std::uint32_t circuit_id = 0;
  // Reads the circuit id high byte first, the inverse of send_cell_buffer.
  for (std::size_t i = 0; i < 4; ++i) circuit_id = (circuit_id << 8) | static_cast<unsigned char>(packet[PREFIX_SIZE + 1 + i]);
  const auto plain = static_cast<unsigned char>(packet[PREFIX_SIZE + 5]);
  const auto body = packet.substr(CELL_HEADER_SIZE);
  // Plain cells are not tied to a neighbour, since a create comes from a node this one has no
  // circuit with yet. Their context carries no circuit, relay or exit socket.
  if (plain == 1) {
    const auto id = static_cast<std::uint8_t>(body[0]);
    if (!no_encryption_cells_.count(id)) {
      log_dropped(source, id, "cell without the layer encryption it needs");
      return;
    }
    CellContext context;
    context.source = source;
    context.circuit_id = circuit_id;
    context.plain = true;
    dispatch_cell(context, id, body.substr(1));
    return;
  }
  // Any flag other than 0 or 1 is dropped rather than treated as layered.
  if (plain != 0) {
    log_dropped(source, CELL_MESSAGE, "bad cell flag");
    return;
  }
  // Layered cells come only from the neighbour recorded for that circuit id.
  if (auto circuit = get_circuit(circuit_id)) {
    if (circuit->hops.empty() || circuit->hops.front().peer->address != source) {
      log_dropped(source, CELL_MESSAGE, "cell from a node that is not the circuit's first hop");
      return;
    }
    on_layered_at_initiator(circuit, source, body, packet.size());
  } else if (auto relay = get_relay(circuit_id)) {
    if (relay->side(circuit_id).peer_address != source) {
      log_dropped(source, CELL_MESSAGE, "cell from a node that is not the relay's neighbour");
      return;
    }
    on_layered_at_relay(relay, circuit_id, source, body, packet.size());
  } else if (auto exit = get_exit_socket(circuit_id)) {
    if (exit->peer_address != source) {
      log_dropped(source, CELL_MESSAGE, "cell from a node that is not the previous hop");
      return;
    }
    on_layered_at_exit(exit, source, body, packet.size());
  } else {
    // Cells in flight while a circuit goes away are normal.
    logger_->debug("Dropping a cell for unknown circuit {} from {}", circuit_id, source.to_string());
  }
}

// Peels layers from the first hop outwards, decrypting each in place in a lent copy of the body.
// The index of the layer that carries LAYER_CELL tells the handlers which hop sent the cell;
// on_extended and on_data depend on it.
void TunnelCommunity::on_layered_at_initiator(const std::shared_ptr<Circuit>& circuit, const Address& source,
                                              std::string_view body, std::size_t packet_size) {
  LentBuffer lent(cell_buffer_);
  auto& buffer = lent.get();
  buffer.assign(body);
  std::size_t start = 0;
  std::size_t end = buffer.size();
  const std::size_t layers = circuit->hops.size() + (circuit->e2e ? 1 : 0);
  for (std::size_t j = 0; j < layers; ++j) {
    auto& key = j < circuit->hops.size() ? circuit->hops[j].keys.backward : circuit->e2e->backward;
    const auto direction = j == circuit->hops.size() && circuit->e2e_responder ? LayerDirection::forward
                                                                              : LayerDirection::backward;
    // Each layer must hold its overhead plus at least a marker and a cell id. Decryption writes
    // the plaintext just after the counter, so start and end then shrink by exactly one counter
    // and one tag.
    if (end - start < LAYER_OVERHEAD + 2 ||
        !key.decrypt(bytes(buffer) + start, end - start, bytes(buffer) + start + LAYER_COUNTER_SIZE, direction)) {
      log_dropped(source, CELL_MESSAGE, "layer " + std::to_string(j) + " does not authenticate");
      return;
    }
    // Freshness and byte counts change only after the first layer authenticates, so stray
    // datagrams cannot keep a circuit alive. The whole packet is counted once, however many layers
    // follow.
    if (j == 0) {
      circuit->last_received = TunnelClock::now();
      circuit->touch();
      circuit->bytes_down += packet_size;
    }
    start += LAYER_COUNTER_SIZE;
    end -= LAYER_TAG_SIZE;
    const auto marker = static_cast<std::uint8_t>(buffer[start++]);
    if (marker == LAYER_CELL) {
      CellContext context;
      context.source = source;
      context.circuit_id = circuit->circuit_id;
      context.circuit = circuit;
      context.hop = j;
      dispatch_cell(context, static_cast<std::uint8_t>(buffer[start]),
                    std::string_view(buffer).substr(start + 1, end - start - 1));
      return;
    }
    if (marker != LAYER_ONWARD) {
      log_dropped(source, CELL_MESSAGE, "bad layer marker");
      return;
    }
  }
  // Reached when every layer the circuit has was marked LAYER_ONWARD.
  log_dropped(source, CELL_MESSAGE, "more layers than the circuit has hops");
}

// in is the side the cell came on and out is where it goes. An ordinary relay has keys only on the
// side towards the initiator. A relay made by join_exit_sockets has keys on both sides, so every
// cell is peeled and then wrapped again.
void TunnelCommunity::on_layered_at_relay(const std::shared_ptr<Relay>& relay, std::uint32_t circuit_id,
                                          const Address& source, std::string_view body, std::size_t packet_size) {
  auto& in = relay->side(circuit_id);
  auto& out = relay->other_side(circuit_id);
  const std::size_t room = CELL_HEADER_SIZE + (out.keys ? LAYER_PREFIX : 0);
  const std::size_t tail = out.keys ? LAYER_TAG_SIZE : 0;
  LentBuffer lent(cell_buffer_);
  auto& buffer = lent.get();
  std::size_t inner_end;
  // A keyed incoming side means the cell heads away from that side's initiator. Decrypting at room
  // - 1 puts the plaintext marker exactly where an outgoing marker would go.
  if (in.keys) {
    // Towards the far end: peel this node's layer.
    if (body.size() < LAYER_OVERHEAD + 2) {
      log_dropped(source, CELL_MESSAGE, "short layer");
      return;
    }
    // The plaintext is one marker, then either a cell for this node or the next hop's layer.
    const std::size_t plain_size = body.size() - LAYER_OVERHEAD;
    buffer.resize(room - 1 + plain_size + tail);
    if (!in.keys->forward.decrypt(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                  bytes(buffer) + room - 1, LayerDirection::forward)) {
      log_dropped(source, CELL_MESSAGE, "layer does not authenticate");
      return;
    }
    relay->touch();
    const auto marker = static_cast<std::uint8_t>(buffer[room - 1]);
    if (marker == LAYER_CELL) {
      CellContext context;
      context.source = source;
      context.circuit_id = circuit_id;
      context.relay = relay;
      dispatch_cell(context, static_cast<std::uint8_t>(buffer[room]),
                    std::string_view(buffer).substr(room + 1, plain_size - 2));
      return;
    }
    if (marker != LAYER_ONWARD) {
      log_dropped(source, CELL_MESSAGE, "bad layer marker");
      return;
    }
    // Without outgoing keys, start stays at room, so the old marker byte is skipped and the next
    // hop gets exactly the inner layer.
    inner_end = room - 1 + plain_size;
  } else {
    // Towards the initiator: pass on what the next hop sent, under this node's layer.
    buffer.resize(room + body.size() + tail);
    std::memcpy(buffer.data() + room, body.data(), body.size());
    inner_end = room + body.size();
    relay->touch();
  }
  std::size_t start = room;
  std::size_t end = inner_end;
  // Only a keyed outgoing side adds a layer. The marker is LAYER_ONWARD because the cell is for a
  // node further along, not for the far end of the layer.
  if (out.keys) {
    buffer[--start] = static_cast<char>(LAYER_ONWARD);
    if (!out.keys->backward.encrypt(bytes(buffer) + start, end - start, bytes(buffer) + start - LAYER_COUNTER_SIZE,
                                    bytes(buffer) + end, LayerDirection::backward)) {
      // A relay whose outgoing counter is used up cannot carry further cells, so both of its sides
      // are destroyed.
      remove_relay(circuit_id, "layer counter exhausted", DESTROY_REASON_FAILED);
      return;
    }
    start -= LAYER_COUNTER_SIZE;
    end += LAYER_TAG_SIZE;
  }
  // send_cell_buffer sends everything from start to the buffer's end, so any room reserved but not
  // used must be cut off.
  buffer.resize(end);
  // Towards the initiator a relay counts what it sends, its own layer included: the same
  // datagrams its previous hop counts, so the two agree on what the circuit carried.
  if (circuit_id == relay->from.circuit_id) relay->bytes_up += packet_size;
  else relay->bytes_down += end - start + CELL_HEADER_SIZE;
  send_cell_buffer(out.peer_address, out.circuit_id, buffer, start, false);
}

// The end of a circuit peels exactly one layer, with nothing past it to forward to.
void TunnelCommunity::on_layered_at_exit(const std::shared_ptr<ExitSocket>& exit, const Address& source,
                                         std::string_view body, std::size_t) {
  if (body.size() < LAYER_OVERHEAD + 2) {
    log_dropped(source, CELL_MESSAGE, "short layer");
    return;
  }
  LentBuffer lent(cell_buffer_);
  auto& plain = lent.get();
  plain.resize(body.size() - LAYER_OVERHEAD);
  if (!exit->keys.forward.decrypt(reinterpret_cast<const unsigned char*>(body.data()), body.size(), bytes(plain),
                                  LayerDirection::forward)) {
    log_dropped(source, CELL_MESSAGE, "layer does not authenticate");
    return;
  }
  exit->touch();
  // LAYER_ONWARD here would ask for a hop that does not exist, so such cells are dropped.
  if (static_cast<std::uint8_t>(plain[0]) != LAYER_CELL) {
    log_dropped(source, CELL_MESSAGE, "a cell for a further hop at the circuit's end");
    return;
  }
  CellContext context;
  context.source = source;
  context.circuit_id = exit->circuit_id;
  context.exit_socket = exit;
  dispatch_cell(context, static_cast<std::uint8_t>(plain[1]), std::string_view(plain).substr(2));
}

// An id without a handler is logged and dropped. A PackError from a handler, which is what
// unpack_payload raises for malformed payloads, is logged as a drop too. Any other exception
// leaves this function.
void TunnelCommunity::dispatch_cell(const CellContext& context, std::uint8_t id, std::string_view payload) {
  const auto& handler = cell_handlers_[id];
  if (!handler) {
    log_dropped(context.source, id, "unknown cell");
    return;
  }
  try {
    handler(context, payload);
  } catch (const PackError& error) {
    log_dropped(context.source, id, error.what());
  }
}

// ---- building circuits

std::shared_ptr<Circuit> TunnelCommunity::create_circuit(std::size_t goal_hops, CircuitType type,
                                                         std::set<std::uint16_t> required_exit_flags,
                                                         std::string info_hash, PeerPtr last_hop) {
  // Refuses while unloading. For a data circuit with no last hop given, the exit is picked at
  // random among candidates with the required flags, never this node. The chosen exit is pinned as
  // fixed_last_hop and its flags are copied into exit_flags.
  if (unloading_ || is_unloaded()) return nullptr;
  if (goal_hops == 0 || goal_hops > MAX_GOAL_HOPS) {
    logger_->error("Cannot build a circuit of {} hops", goal_hops);
    return nullptr;
  }
  const auto circuit_id = new_circuit_id();
  auto circuit = std::make_shared<Circuit>(circuit_id, type, goal_hops, std::move(required_exit_flags),
                                           std::move(info_hash));
  if (!last_hop && type == CircuitType::DATA) {
    std::vector<PeerPtr> exits;
    for (auto& peer : get_candidates(circuit->required_exit_flags)) {
      if (peer->public_key_bin() != my_peer()->public_key_bin()) exits.push_back(peer);
    }
    if (exits.empty()) {
      logger_->info("No exit candidates for a circuit of {} hops", goal_hops);
      return nullptr;
    }
    last_hop = pick_random(exits);
  }
  circuit->fixed_last_hop = last_hop;
  if (last_hop) circuit->exit_flags = peer_flags(last_hop).value_or(std::set<std::uint16_t>{});
  // Counts peers besides the pinned last hop. With goal_hops 3, a pinned exit and one other peer,
  // the total is 2 and the build is refused.
  std::size_t others = 0;
  for (const auto& peer : get_peers()) {
    if (!last_hop || peer->public_key_bin() != last_hop->public_key_bin()) ++others;
  }
  if (others + (last_hop ? 1 : 0) < goal_hops) {
    logger_->info("Not enough peers ({}) for a circuit of {} hops", others + (last_hop ? 1 : 0), goal_hops);
    return nullptr;
  }
  // The first hop is chosen as the last one only for a one-hop circuit, so the exit itself is that
  // hop.
  auto first = choose_hop(circuit, goal_hops == 1);
  if (!first) {
    logger_->info("No first hop for a circuit of {} hops", goal_hops);
    return nullptr;
  }
  // The circuit is stored before the create goes out, so a created that arrives can find it by id.
  circuits_[circuit_id] = circuit;
  create_first_hop(circuit, first);
  logger_->debug("Creating circuit {} of {} hops ({}) through {}", circuit_id, goal_hops, circuit_type_name(type),
                 first->address.to_string());
  return circuit;
}

// Excluded keys, from hops that failed, this node and hops already in the circuit are never picked
// again.
PeerPtr TunnelCommunity::choose_hop(const std::shared_ptr<Circuit>& circuit, bool last) const {
  std::set<std::string> taken = circuit->excluded_keys;
  taken.insert(my_peer()->public_key_bin());
  for (const auto& hop : circuit->hops) taken.insert(hop.peer->public_key_bin());
  const auto& fixed = circuit->fixed_last_hop;
  if (last) {
    // A pinned last hop is used while it has not been used or excluded.
    if (fixed && !taken.count(fixed->public_key_bin())) return fixed;
    // A data circuit may swap an exit that failed for another one; a hidden-service circuit
    // keeps the service point it was built for.
    if (fixed && circuit->type != CircuitType::DATA) return nullptr;
    std::vector<PeerPtr> exits;
    const auto pool = circuit->type == CircuitType::DATA ? get_candidates(circuit->required_exit_flags) : get_peers();
    for (auto& peer : pool) {
      if (!taken.count(peer->public_key_bin())) exits.push_back(peer);
    }
    if (exits.empty()) return nullptr;
    auto exit = pick_random(exits);
    // The chosen exit is pinned and its flags recorded on the circuit even though the method is
    // const, so later retries aim at the same exit.
    const_cast<Circuit&>(*circuit).fixed_last_hop = exit;
    const_cast<Circuit&>(*circuit).exit_flags = peer_flags(exit).value_or(std::set<std::uint16_t>{});
    return exit;
  }
  std::vector<PeerPtr> relays;
  std::vector<PeerPtr> non_exits;
  for (auto& peer : get_peers()) {
    const auto& key = peer->public_key_bin();
    // Middle hops skip the pinned exit so it stays free for the end of the circuit.
    if (taken.count(key) || (fixed && key == fixed->public_key_bin())) continue;
    relays.push_back(peer);
    auto flags = peer_flags(peer);
    // A peer whose flags are unknown counts as a non-exit.
    if (!flags || !flags->count(PEER_FLAG_EXIT_BT)) non_exits.push_back(peer);
  }
  // Exits are scarce: keep them for the ends of circuits when other relays exist.
  if (!non_exits.empty()) return pick_random(non_exits);
  if (!relays.empty()) return pick_random(relays);
  return nullptr;
}

// Starts the handshake with the circuit's first hop; no answer in time counts as a failed hop.
void TunnelCommunity::create_first_hop(const std::shared_ptr<Circuit>& circuit, const PeerPtr& first) {
  const auto circuit_id = circuit->circuit_id;
  Circuit::PendingHop pending;
  pending.peer = first;
  pending.handshake = std::make_unique<HandshakeState>();
  // The identifier is echoed in the created answer and checked by on_created. The retry cache
  // itself is keyed by circuit id.
  pending.identifier = new_identifier(RETRY_CACHE);
  const auto key = pending.handshake->public_key();
  const auto identifier = pending.identifier;
  circuit->pending = std::move(pending);
  // If the time-out fires, hop_failed retries with another hop or gives the circuit up.
  request_cache_.add(std::make_shared<RetryRequestCache>(circuit_id, tunnel_settings_.step_timeout,
                                                         [this, circuit_id] { hop_failed(circuit_id, "no answer"); }));
  send_create(first->address, circuit_id, identifier, key);
}

void TunnelCommunity::send_create(const Address& address, std::uint32_t circuit_id, std::uint16_t identifier,
                                  std::string key) {
  CreatePayload create;
  create.identifier = identifier;
  create.node_public_key = my_peer()->public_key_bin();
  create.key = std::move(key);
  // The signature covers the circuit id too, so on_create rejects a create carried over to another
  // circuit id.
  create.signature = my_peer()->private_key()->signature(create.signed_part(circuit_id));
  send_plain_cell(address, circuit_id, CELL_CREATE, pack_payload(create));
}

void TunnelCommunity::on_create(const CellContext& context, std::string_view payload) {
  // The signature must match the key the create names, checked against this cell's circuit id.
  auto create = unpack_payload<CreatePayload>(payload);
  auto key = PublicKey::try_from_bin(create.node_public_key);
  if (!key || !key->verify(create.signature, create.signed_part(context.circuit_id))) {
    log_dropped(context.source, CELL_CREATE, "create not signed by the node it names");
    return;
  }
  // Creates from this node's own key or from a blacklisted peer are ignored without a log line.
  if (key->key_to_bin() == my_peer()->public_key_bin() || network().is_blacklisted_mid(key->key_to_hash())) return;
  if (context.circuit_id == 0 || circuit_id_in_use(context.circuit_id)) {
    log_dropped(context.source, CELL_CREATE, "circuit id " + std::to_string(context.circuit_id) + " in use");
    return;
  }
  if (unloading_) return;
  // Reserves the id, with the sender's key and a not-withdrawn flag, before the asynchronous
  // decision. A second create for the same id is refused meanwhile, and on_destroy can mark this
  // one withdrawn.
  pending_joins_[context.circuit_id] = {create.node_public_key, false};
  // The context and payload are moved into the task by value, since the cell buffer they came from
  // is gone by the time the task runs.
  register_anonymous_task("join circuit", [this, context, create = std::move(create)]() {
    return join_circuit(context, create);
  });
}

common::awaitable<void> TunnelCommunity::join_circuit(CellContext context, CreatePayload create) {
  // A create whose key cannot complete the handshake is dropped before anything is decided
  // (or reserved) for it.
  auto response = handshake_respond(*my_peer()->private_key(), create.key);
  if (!response) {
    pending_joins_.erase(context.circuit_id);
    log_dropped(context.source, CELL_CREATE, "bad handshake key");
    send_destroy(context.source, context.circuit_id, DESTROY_REASON_FAILED);
    co_return;
  }
  bool accepted = false;
  try {
    accepted = co_await should_join_circuit(context.circuit_id, create, context.source);
  } catch (const common::Cancelled&) {
    pending_joins_.erase(context.circuit_id);
    throw;
  } catch (...) {
    logger_->error("Error while deciding to join circuit {}: {}", context.circuit_id,
                   common::describe_exception(std::current_exception()));
  }
  const auto pending = pending_joins_.find(context.circuit_id);
  const bool withdrawn = pending != pending_joins_.end() && pending->second.second;
  // The reservation must go before the joinable check, or circuit_id_in_use would count this join
  // itself and report the id as taken.
  pending_joins_.erase(context.circuit_id);
  // A yes that does not end in a join gives back what the decision reserved.
  const bool joinable = !unloading_ && !is_unloaded() && !withdrawn && !circuit_id_in_use(context.circuit_id);
  // on_join_abandoned lets a subclass give back whatever its yes reserved when the join cannot
  // happen.
  if (accepted && !joinable) on_join_abandoned(context.circuit_id);
  if (unloading_ || is_unloaded()) co_return;
  if (withdrawn) {
    logger_->debug("Circuit {} was given up by {} before this node decided", context.circuit_id,
                   context.source.to_string());
    co_return;
  }
  if (!accepted) {
    logger_->info("Refusing to join circuit {} from {}", context.circuit_id, context.source.to_string());
    send_destroy(context.source, context.circuit_id, DESTROY_REASON_REFUSED);
    co_return;
  }
  // Joined with no destroy sent: the id went to another circuit meanwhile.
  if (!joinable) co_return;
  // Every join starts as the end of the circuit. on_created later turns this socket into a relay
  // if the initiator extends past this node.
  exit_sockets_[context.circuit_id] = std::make_shared<ExitSocket>(context.circuit_id, context.source,
                                                                   create.node_public_key, std::move(response->keys));
  CreatedPayload created;
  created.identifier = create.identifier;
  created.key = response->public_key;
  created.auth = response->auth;
  send_plain_cell(context.source, context.circuit_id, CELL_CREATED, pack_payload(created));
  logger_->debug("Joined circuit {} from {}", context.circuit_id, context.source.to_string());
}

void TunnelCommunity::on_join_abandoned(std::uint32_t) {}

// The default ignores the circuit id and accepts while relays plus exit sockets are below
// max_joined_circuits. With a limit of 100, 60 relays and 39 exit sockets still allow one more.
common::awaitable<bool> TunnelCommunity::should_join_circuit(std::uint32_t, const CreatePayload& create,
                                                             const Address& previous_node) {
  const bool accepted = co_await should_join_circuit(create, previous_node);
  co_return accepted;
}

common::awaitable<bool> TunnelCommunity::should_join_circuit(const CreatePayload&, const Address&) {
  const auto joined = relay_count() + exit_sockets_.size();
  co_return joined < tunnel_settings_.max_joined_circuits;
}

void TunnelCommunity::on_created(const CellContext& context, std::string_view payload) {
  auto created = unpack_payload<CreatedPayload>(payload);
  if (auto circuit = get_circuit(context.circuit_id)) {
    // The first hop of our own circuit answered.
    auto& pending = circuit->pending;
    // Only an answer to the first hop is handled here. It needs an empty hop list, a matching
    // identifier and the address the create went to.
    if (!circuit->hops.empty() || !pending || pending->identifier != created.identifier ||
        pending->peer->address != context.source) {
      log_dropped(context.source, CELL_CREATED, "unexpected created");
      return;
    }
    // Finishing the handshake with the hop's encryption key proves the answer came from that node.
    // A failed check leaves the retry cache in place, so the time-out still moves on to another
    // hop.
    auto keys = pending->handshake->finish(pending->peer->public_key().encryption_key(), created.key, created.auth);
    if (!keys) {
      log_dropped(context.source, CELL_CREATED, "created that does not authenticate the hop");
      return;
    }
    request_cache_.pop(RETRY_CACHE, context.circuit_id);
    add_hop(circuit, std::move(*keys));
    return;
  }
  // The node this relay extends to answered.
  auto cache = request_cache_.get_as<CreateRequestCache>(CREATE_CACHE, created.identifier);
  if (!cache || cache->to_circuit_id != context.circuit_id || cache->to_peer->address != context.source) {
    log_dropped(context.source, CELL_CREATED, "created without a matching create");
    return;
  }
  request_cache_.pop(CREATE_CACHE, created.identifier);
  pending_create_ids_.erase(created.identifier);
  auto exit = get_exit_socket(cache->circuit_id);
  // With the end already gone, the node that just joined is told to drop the circuit.
  if (!exit) {
    // The circuit went away while the next hop was asked.
    send_destroy(context.source, context.circuit_id, DESTROY_REASON_FAILED);
    return;
  }
  // The exit socket becomes a relay. The side towards the initiator keeps the layer keys and the
  // new side has none, because the next hop's layer belongs to the initiator. The relay is stored
  // under both ids.
  exit_sockets_.erase(exit->circuit_id);
  RelaySide from;
  from.circuit_id = exit->circuit_id;
  from.peer_address = exit->peer_address;
  from.peer_key = exit->peer_key;
  from.keys = std::make_unique<HopKeys>(std::move(exit->keys));
  RelaySide to;
  to.circuit_id = context.circuit_id;
  to.peer_address = context.source;
  to.peer_key = cache->to_peer->public_key_bin();
  auto relay = std::make_shared<Relay>(std::move(from), std::move(to), false);
  relay->creation_time = exit->creation_time;
  relays_[relay->from.circuit_id] = relay;
  relays_[relay->to.circuit_id] = relay;
  // The next hop's handshake reply is passed through unchanged under the initiator's extend
  // identifier, so the initiator finishes that handshake itself.
  ExtendedPayload extended;
  extended.identifier = cache->extend_identifier;
  extended.status = STATUS_OK;
  extended.key = created.key;
  extended.auth = created.auth;
  send_cell_back(relay->from.circuit_id, extended);
  logger_->debug("Relaying {} <-> {}", relay->from.circuit_id, relay->to.circuit_id);
}

void TunnelCommunity::on_extend(const CellContext& context, std::string_view payload) {
  // Only the current end of a circuit may extend it.
  if (!context.exit_socket) {
    log_dropped(context.source, CELL_EXTEND, "extend not at the circuit's end");
    return;
  }
  auto extend = unpack_payload<ExtendPayload>(payload);
  auto exit = context.exit_socket;
  // Every refusal is answered with a failed extended, so the initiator moves on at once instead of
  // waiting for its time-out.
  auto refuse = [&](const std::string& why) {
    logger_->info("Not extending circuit {}: {}", exit->circuit_id, why);
    ExtendedPayload extended;
    extended.identifier = extend.identifier;
    extended.status = STATUS_FAILED;
    send_cell_back(exit->circuit_id, extended);
  };
  // An end with another role, or one already enabled for another use, is not extended.
  if (exit->role != ExitSocket::Role::END || exit->enabled()) {
    refuse("the circuit already ends here for another purpose");
    return;
  }
  auto key = PublicKey::try_from_bin(extend.node_public_key);
  if (!key) {
    refuse("not a public key");
    return;
  }
  // The next hop may be neither this node nor the node that sent the extend.
  if (key->key_to_bin() == my_peer()->public_key_bin() || key->key_to_bin() == exit->peer_key) {
    refuse("the next hop would be this node or the previous one");
    return;
  }
  // A peer this node knows is reached where this node knows it; other addresses must pass
  // the same filter as exit traffic.
  Address address = extend.node_address;
  if (auto known = network().get_verified_by_public_key_bin(key->key_to_bin())) {
    address = known->address;
  } else if (auto why = refused_target(address, tunnel_settings_.test_network)) {
    refuse("next hop at a " + *why + " address");
    return;
  }
  // A second extend replaces one that is still pending.
  for (auto& pending : pending_creates()) {
    if (pending->circuit_id == exit->circuit_id) {
      request_cache_.pop(CREATE_CACHE, pending->identifier);
      pending_create_ids_.erase(pending->identifier);
    }
  }
  const auto to_circuit_id = new_circuit_id();
  const auto identifier = new_identifier(CREATE_CACHE);
  const auto from_circuit_id = exit->circuit_id;
  const auto extend_identifier = extend.identifier;
  // On time-out the next node is told too, so that a late join does not linger there.
  auto cache = std::make_shared<CreateRequestCache>(
      identifier, tunnel_settings_.relay_step_timeout,
      [this, from_circuit_id, extend_identifier, address, to_circuit_id] {
        send_destroy(address, to_circuit_id, DESTROY_REASON_TIMEOUT);
        create_timed_out(from_circuit_id, extend_identifier);
      });
  cache->circuit_id = from_circuit_id;
  cache->to_circuit_id = to_circuit_id;
  cache->peer = std::make_shared<Peer>(PublicKey::from_bin(exit->peer_key), exit->peer_address);
  cache->to_peer = std::make_shared<Peer>(std::move(*key), address);
  cache->extend_identifier = extend_identifier;
  // When the cache will not take the request, nothing is recorded and the create is not sent.
  if (!request_cache_.add(cache)) {
    refuse("no room for the request");
    return;
  }
  pending_create_ids_[identifier] = to_circuit_id;
  // While extending, the end refuses data cells (see exit_data).
  exit->extending = true;
  send_create(address, to_circuit_id, identifier, extend.key);
}

// Reports a failed extend to the initiator and lets the end carry data again. Does nothing if the
// end has already become a relay or is gone.
void TunnelCommunity::create_timed_out(std::uint32_t circuit_id, std::uint16_t extend_identifier) {
  auto exit = get_exit_socket(circuit_id);
  if (!exit) return;
  exit->extending = false;
  ExtendedPayload extended;
  extended.identifier = extend_identifier;
  extended.status = STATUS_FAILED;
  send_cell_back(circuit_id, extended);
}

void TunnelCommunity::on_extended(const CellContext& context, std::string_view payload) {
  auto circuit = context.circuit;
  if (!circuit) {
    log_dropped(context.source, CELL_EXTENDED, "extended outside an own circuit");
    return;
  }
  auto extended = unpack_payload<ExtendedPayload>(payload);
  auto& pending = circuit->pending;
  // The answer must come from the current last hop, which is the hop that was asked to extend, and
  // carry the pending identifier.
  if (!pending || pending->identifier != extended.identifier || context.hop + 1 != circuit->hops.size()) {
    log_dropped(context.source, CELL_EXTENDED, "unexpected extended");
    return;
  }
  // The time-out goes first, so a failing answer cannot also trigger a retry from the cache.
  request_cache_.pop(RETRY_CACHE, circuit->circuit_id);
  if (extended.status != STATUS_OK) {
    hop_failed(circuit->circuit_id, "the last hop could not extend");
    return;
  }
  auto keys = pending->handshake->finish(pending->peer->public_key().encryption_key(), extended.key, extended.auth);
  if (!keys) {
    hop_failed(circuit->circuit_id, "the next hop did not authenticate");
    return;
  }
  add_hop(circuit, std::move(*keys));
}

// Moves the pending hop into the circuit and refreshes its timers. Reaching goal_hops resolves
// built; otherwise the next extend starts at once.
void TunnelCommunity::add_hop(const std::shared_ptr<Circuit>& circuit, HopKeys keys) {
  Hop hop;
  hop.peer = circuit->pending->peer;
  hop.keys = std::move(keys);
  circuit->hops.push_back(std::move(hop));
  circuit->pending.reset();
  circuit->last_received = TunnelClock::now();
  circuit->touch();
  if (circuit->hops.size() >= circuit->goal_hops) {
    circuit->built.set_result(true);
    // A rendezvous circuit is ready only once joined end to end.
    if (circuit->type != CircuitType::RP_SEEDER && circuit->type != CircuitType::RP_DOWNLOADER) {
      set_circuit_ready(circuit);
    }
  } else {
    extend_circuit(circuit);
  }
  on_circuit_extended(circuit);
}

// Only an extending circuit becomes ready, so repeated calls do nothing. The hook runs before the
// ready future resolves.
void TunnelCommunity::set_circuit_ready(const std::shared_ptr<Circuit>& circuit) {
  if (circuit->state != CircuitState::EXTENDING) return;
  circuit->state = CircuitState::READY;
  logger_->info("Circuit {} ({}, {} hops) is ready", circuit->circuit_id, circuit_type_name(circuit->type),
                circuit->hops.size());
  on_circuit_ready(circuit);
  circuit->ready.set_result(true);
}

void TunnelCommunity::extend_circuit(const std::shared_ptr<Circuit>& circuit) {
  // With goal_hops 3, a circuit holding 1 hop asks for a middle hop, and one holding 2 hops asks
  // for its last hop.
  const bool last = circuit->hops.size() + 1 == circuit->goal_hops;
  auto next = choose_hop(circuit, last);
  if (!next) {
    remove_circuit(circuit->circuit_id, "no candidate to extend to", DESTROY_REASON_FAILED);
    return;
  }
  Circuit::PendingHop pending;
  pending.peer = next;
  pending.handshake = std::make_unique<HandshakeState>();
  pending.identifier = new_identifier(RETRY_CACHE);
  ExtendPayload extend;
  extend.identifier = pending.identifier;
  extend.node_public_key = next->public_key_bin();
  extend.node_address = next->address;
  extend.key = pending.handshake->public_key();
  circuit->pending = std::move(pending);
  const auto circuit_id = circuit->circuit_id;
  request_cache_.add(std::make_shared<RetryRequestCache>(circuit_id, tunnel_settings_.step_timeout,
                                                         [this, circuit_id] { hop_failed(circuit_id, "no answer"); }));
  // The extend goes to the current last hop, which sends the create to the next one.
  send_cell(circuit, circuit->hops.size() - 1, CELL_EXTEND, pack_payload(extend));
}

// Excludes the hop that failed, counts the attempt and either gives the circuit up or tries again
// from where it stands. A time-out that fires after the circuit closed or went away is ignored.
void TunnelCommunity::hop_failed(std::uint32_t circuit_id, const std::string& reason) {
  auto circuit = get_circuit(circuit_id);
  if (!circuit || circuit->state == CircuitState::CLOSING) return;
  request_cache_.pop(RETRY_CACHE, circuit_id);
  if (circuit->pending) {
    const auto& peer = circuit->pending->peer;
    logger_->info("Hop {} of circuit {} failed: {}", peer->address.to_string(), circuit_id, reason);
    circuit->excluded_keys.insert(peer->public_key_bin());
    // A first hop that joined late must not keep an end that nobody uses.
    if (circuit->hops.empty()) send_destroy(peer->address, circuit_id, DESTROY_REASON_TIMEOUT);
    circuit->pending.reset();
  }
  // With max_extend_attempts 3, the third failure removes the circuit.
  if (++circuit->failed_attempts >= tunnel_settings_.max_extend_attempts) {
    remove_circuit(circuit_id, "could not find hops that join: " + reason, DESTROY_REASON_FAILED);
    return;
  }
  // With hops in place, the retry extends from the current last hop. Otherwise a new first hop is
  // picked.
  if (!circuit->hops.empty()) {
    extend_circuit(circuit);
    return;
  }
  auto first = choose_hop(circuit, circuit->goal_hops == 1);
  if (!first) {
    remove_circuit(circuit_id, "no first hop left", DESTROY_REASON_FAILED);
    return;
  }
  create_first_hop(circuit, first);
}

// The three hooks do nothing by default.
void TunnelCommunity::on_circuit_extended(const std::shared_ptr<Circuit>&) {}
void TunnelCommunity::on_circuit_ready(const std::shared_ptr<Circuit>&) {}
void TunnelCommunity::on_raw_data(const std::shared_ptr<Circuit>&, const Address&, std::string_view) {}

void TunnelCommunity::build_circuits() {
  if (unloading_ || is_unloaded()) return;
  // Counts, per hop count, the data circuits not closing that require PEER_FLAG_EXIT_BT. A hop
  // count seen for the first time starts at zero.
  std::map<std::size_t, std::size_t> existing;
  for (const auto& [circuit_id, circuit] : circuits_) {
    if (circuit->type == CircuitType::DATA && circuit->state != CircuitState::CLOSING &&
        circuit->required_exit_flags.count(PEER_FLAG_EXIT_BT)) {
      ++existing[circuit->goal_hops];
    }
  }
  for (const auto& [hops, needed] : circuits_needed) {
    // Demand is capped by max_circuits. For example, needed 4, a cap of 8 and 2 existing give two
    // builds. The first build that fails stops that hop count for this round.
    const auto wanted = std::min(needed, tunnel_settings_.max_circuits);
    for (auto count = existing[hops]; count < wanted; ++count) {
      if (!create_circuit(hops)) break;
    }
  }
  // Data circuits of hop counts nobody asks for any more go once they have been idle a while,
  // also those built for other exit flags (HTTP): the host sends any data over any of them.
  std::vector<std::uint32_t> unneeded;
  const auto now = TunnelClock::now();
  for (const auto& [circuit_id, circuit] : circuits_) {
    if (circuit->type != CircuitType::DATA) continue;
    auto needed = circuits_needed.find(circuit->goal_hops);
    if (needed != circuits_needed.end() && needed->second > 0) continue;
    // Such a circuit goes only after more than max_time_inactive since its last data.
    if (now - circuit->last_data > seconds(tunnel_settings_.max_time_inactive)) unneeded.push_back(circuit_id);
  }
  for (auto circuit_id : unneeded) remove_circuit(circuit_id, "no longer needed", DESTROY_REASON_NOT_NEEDED);
}

// ---- keep-alives, data and exits

void TunnelCommunity::on_ping(const CellContext& context, std::string_view payload) {
  auto ping = unpack_payload<PingPayload>(payload);
  // Only relays and ends answer pings. The pong travels back with the ping's identifier.
  if (!context.exit_socket && !context.relay) {
    log_dropped(context.source, CELL_PING, "ping at the initiator");
    return;
  }
  PongPayload pong;
  pong.identifier = ping.identifier;
  send_cell_back(context.circuit_id, pong);
}

void TunnelCommunity::on_pong(const CellContext& context, std::string_view payload) {
  // The pong is unpacked only to check its format, since dispatch_cell turns a malformed one into
  // a drop.
  unpack_payload<PongPayload>(payload);
  // Receiving it already refreshed the circuit.
  if (!context.circuit) log_dropped(context.source, CELL_PONG, "pong outside an own circuit");
}

// Decides for each own circuit, in order: time out, age out or ping. Removals are collected first
// and made after the loop, so the maps are not changed while they are walked.
void TunnelCommunity::check_circuits() {
  if (unloading_ || is_unloaded()) return;
  const auto now = TunnelClock::now();
  const auto inactive = seconds(tunnel_settings_.max_time_inactive);
  std::vector<std::pair<std::uint32_t, std::pair<std::string, std::uint16_t>>> doomed;
  for (const auto& [circuit_id, circuit] : circuits_) {
    if (circuit->hops.empty() || circuit->state == CircuitState::CLOSING) continue;
    // Age is measured in wall-clock seconds from creation, and idleness with TunnelClock.
    const auto age = unix_time() - circuit->creation_time;
    if (now - circuit->last_received > inactive) {
      doomed.push_back({circuit_id, {"keep-alive time-out", DESTROY_REASON_TIMEOUT}});
    } else if (circuit->type == CircuitType::DATA && tunnel_settings_.max_time > 0 &&
               age > tunnel_settings_.max_time) {
      doomed.push_back({circuit_id, {"max time reached", DESTROY_REASON_MAX_TIME}});
    } else if (now - circuit->last_received >= seconds(tunnel_settings_.keepalive_interval) / 2) {
      PingPayload ping;
      ping.identifier = static_cast<std::uint16_t>(secure_random_uniform(0x10000));
      send_cell(circuit, circuit->hops.size() - 1, CELL_PING, pack_payload(ping));
    }
  }
  for (const auto& [circuit_id, why] : doomed) remove_circuit(circuit_id, why.first, why.second);
  std::vector<std::uint32_t> idle_relays;
  for (const auto& [circuit_id, relay] : relays_) {
    // Each relay is checked once, through its incoming id, because remove_relay removes both of
    // its entries anyway.
    if (circuit_id == relay->from.circuit_id && now - relay->last_activity > inactive) idle_relays.push_back(circuit_id);
  }
  for (auto circuit_id : idle_relays) remove_relay(circuit_id, "inactive", DESTROY_REASON_TIMEOUT);
  std::vector<std::uint32_t> idle_exits;
  for (const auto& [circuit_id, exit] : exit_sockets_) {
    if (now - exit->last_activity > inactive) idle_exits.push_back(circuit_id);
  }
  for (auto circuit_id : idle_exits) remove_exit_socket(circuit_id, "inactive", DESTROY_REASON_TIMEOUT);
  // Expired names are pruned here. cached_exit_name already ignores them once they pass
  // NAME_CACHE_SECONDS.
  for (auto it = resolved_names_.begin(); it != resolved_names_.end();) {
    if (now - it->second.second > seconds(NAME_CACHE_SECONDS)) it = resolved_names_.erase(it);
    else ++it;
  }
}

bool TunnelCommunity::send_data(const std::shared_ptr<Circuit>& circuit, const DataTarget& destination,
                                const Address& origin, std::string_view data) {
  // Hidden circuits need the end-to-end key, since their data must reach the other side and not a
  // hop.
  if (!circuit || !circuit->is_ready()) return false;
  if (circuit->is_hidden() && !circuit->e2e) return false;
  DataPayload payload;
  payload.destination = destination;
  payload.origin = origin;
  payload.data = std::string(data);
  if (!send_cell(circuit, CELL_DATA, pack_payload(payload))) return false;
  // last_data moves only when the cell was really sent. That is what keeps a data circuit from
  // being retired as idle.
  circuit->last_data = TunnelClock::now();
  return true;
}

void TunnelCommunity::on_data(const CellContext& context, std::string_view payload) {
  auto data = unpack_payload<DataPayload>(payload);
  if (auto circuit = context.circuit) {
    // Only the far end may hand us data: the exit, or the other side of a rendezvous. A
    // relay on the way cannot forge either layer.
    const bool from_exit = circuit->type == CircuitType::DATA && context.hop + 1 == circuit->hops.size();
    const bool from_peer = circuit->e2e && context.hop == circuit->e2e_hop();
    if (!from_exit && !from_peer) {
      log_dropped(context.source, CELL_DATA, "data from a hop that is not the circuit's far end");
      return;
    }
    circuit->last_data = TunnelClock::now();
    on_raw_data(circuit, data.origin, data.data);
    return;
  }
  // At an end, data goes out to the internet. At a relay it has no place to go.
  if (context.exit_socket) {
    exit_data(context.exit_socket, std::move(data));
    return;
  }
  log_dropped(context.source, CELL_DATA, "data for a relay");
}

void TunnelCommunity::exit_data(const std::shared_ptr<ExitSocket>& exit, DataPayload data) {
  if (!is_exit()) {
    log_refused("Refusing data on circuit " + std::to_string(exit->circuit_id) + ": this node is not an exit");
    return;
  }
  // Data is refused while the end is extending or serves another role.
  if (exit->role != ExitSocket::Role::END || exit->extending) {
    log_refused("Refusing data on circuit " + std::to_string(exit->circuit_id) + ": not a data circuit's end");
    return;
  }
  // A literal address goes out directly; a host name is looked up first, from the cache when
  // possible.
  if (!data.destination.is_name()) {
    send_from_exit(exit, data.destination.address, data.data);
    return;
  }
  if (auto cached = cached_exit_name(data.destination.host, data.destination.port())) {
    send_from_exit(exit, *cached, data.data);
    return;
  }
  if (!name_lookup_possible(data.destination.host)) {
    log_refused("Dropping data to " + data.destination.to_string() + ": name lookups at their limit");
    return;
  }
  const auto circuit_id = exit->circuit_id;
  register_anonymous_task("resolve exit destination",
                          [this, circuit_id, data = std::move(data)](common::CancelToken token) -> common::awaitable<void> {
                            auto pending = resolve_exit_name(data.destination.host, data.destination.port(), token);
                            const auto destination = co_await std::move(pending);
                            auto exit = get_exit_socket(circuit_id);
                            if (!exit || !destination) co_return;
                            send_from_exit(exit, *destination, data.data);
                          });
}

// An expired entry counts as missing even before check_circuits prunes it. The cached address
// takes the port of the current request.
std::optional<Address> TunnelCommunity::cached_exit_name(const std::string& host, std::uint16_t port) const {
  auto cached = resolved_names_.find(host);
  if (cached == resolved_names_.end() || TunnelClock::now() - cached->second.second > seconds(NAME_CACHE_SECONDS)) {
    return std::nullopt;
  }
  auto address = cached->second.first;
  address.port = port;
  return address;
}

common::awaitable<std::vector<Address>> TunnelCommunity::lookup_name(std::string host, std::uint16_t port,
                                                                     common::CancelToken token) {
  auto pending = resolve_ipv4(std::move(host), port, std::move(token));
  auto addresses = co_await std::move(pending);
  co_return addresses;
}

// Allows one lookup per host at a time and at most MAX_NAME_LOOKUPS in total.
bool TunnelCommunity::name_lookup_possible(const std::string& host) const {
  return !name_lookups_.count(host) && name_lookups_.size() < MAX_NAME_LOOKUPS;
}

common::awaitable<std::optional<Address>> TunnelCommunity::resolve_exit_name(std::string host, std::uint16_t port,
                                                                             common::CancelToken token) {
  // The cache and limits are checked again because time has passed since exit_data looked.
  if (auto cached = cached_exit_name(host, port)) co_return cached;
  if (!name_lookup_possible(host)) {
    log_refused("Not resolving " + host + ": name lookups at their limit");
    co_return std::nullopt;
  }
  // The host stays marked as being looked up for the whole await and is unmarked on every exit, an
  // exception included.
  name_lookups_.insert(host);
  std::vector<Address> addresses;
  try {
    auto pending = lookup_name(host, port, token);
    addresses = co_await std::move(pending);
  } catch (...) {
    name_lookups_.erase(host);
    throw;
  }
  name_lookups_.erase(host);
  if (addresses.empty()) {
    log_refused("Could not resolve " + host);
    co_return std::nullopt;
  }
  // A full cache evicts the entry with the oldest timestamp, unless the host is already cached and
  // is only refreshed.
  if (resolved_names_.size() >= MAX_CACHED_NAMES && !resolved_names_.count(host)) {
    resolved_names_.erase(std::min_element(resolved_names_.begin(), resolved_names_.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    }));
  }
  // Only the first address of the answer is kept and used.
  resolved_names_[host] = {addresses.front(), TunnelClock::now()};
  co_return addresses.front();
}

void TunnelCommunity::send_from_exit(const std::shared_ptr<ExitSocket>& exit, const Address& destination,
                                     std::string_view data) {
  // The filter is applied to every destination, resolved names included.
  if (auto why = refused_target(destination, tunnel_settings_.test_network)) {
    log_refused("Refusing to exit data to " + destination.to_string() + " (" + *why + ")");
    return;
  }
  // The UDP socket is opened on the first datagram. If opening fails, the data is dropped and the
  // next datagram tries again.
  if (!exit->socket) {
    const auto circuit_id = exit->circuit_id;
    auto socket = std::make_unique<ExitUdpSocket>(
        executor(),
        [this, circuit_id](const Address& source, std::string_view datagram) { on_exit_datagram(circuit_id, source, datagram); });
    if (!socket->open(exit_bind_ip())) return;
    exit->socket = std::move(socket);
    logger_->debug("Exit socket of circuit {} at {}", circuit_id, exit->socket->local_address().to_string());
  }
  // Bytes and activity count only for datagrams the socket accepted.
  if (exit->socket->send(destination, data)) {
    exit->bytes_up += data.size();
    exit->touch();
  }
}

// The circuit is looked up by id on each datagram, so datagrams that arrive after removal are
// dropped.
void TunnelCommunity::on_exit_datagram(std::uint32_t circuit_id, const Address& source, std::string_view data) {
  auto exit = get_exit_socket(circuit_id);
  if (!exit) return;
  exit->bytes_down += data.size();
  exit->touch();
  DataPayload payload;
  // Answers carry an empty destination and the internet source as origin.
  payload.destination = DataTarget::from(Address{});
  payload.origin = source;
  payload.data = std::string(data);
  send_cell_back(circuit_id, payload);
}

// ---- destruction

void TunnelCommunity::send_destroy(const Address& address, std::uint32_t circuit_id, std::uint16_t reason) {
  // Destroy is not a cell: it goes as its own packet to the neighbour and is taken by on_destroy.
  DestroyPayload payload;
  payload.circuit_id = circuit_id;
  payload.reason = reason;
  send_packet(address, ezr_pack(payload));
}

// A destroy counts only when it comes from the neighbour recorded for that id. Teardown then sends
// no destroy back to that neighbour.
void TunnelCommunity::on_destroy(const PeerPtr& peer, const DestroyPayload& payload) {
  const auto circuit_id = payload.circuit_id;
  const auto& key = peer->public_key_bin();
  const auto why = "destroyed by " + peer->address.to_string() + " (" + reason_text(payload.reason) + ")";
  if (auto circuit = get_circuit(circuit_id)) {
    if (!circuit->hops.empty()) {
      if (circuit->hops.front().peer->public_key_bin() == key) remove_circuit(circuit_id, why, payload.reason, true);
    } else if (circuit->pending && circuit->pending->peer->public_key_bin() == key) {
      // The first hop would not join: try another.
      circuit->pending.reset();
      circuit->excluded_keys.insert(key);
      hop_failed(circuit_id, why);
    }
    return;
  }
  if (auto relay = get_relay(circuit_id)) {
    if (relay->side(circuit_id).peer_key == key) remove_relay(circuit_id, why, payload.reason, true);
    return;
  }
  if (auto exit = get_exit_socket(circuit_id)) {
    if (exit->peer_key == key) remove_exit_socket(circuit_id, why, payload.reason, true);
    return;
  }
  // The sender of a create this node is still deciding on gave the circuit up.
  if (auto pending = pending_joins_.find(circuit_id); pending != pending_joins_.end()) {
    // Only the node that sent the create can withdraw it. join_circuit sees the flag after its
    // decision.
    if (pending->second.first == key) pending->second.second = true;
    return;
  }
  // A node this relay asked to join refused or gave up.
  for (auto& cache : pending_creates()) {
    if (cache->to_circuit_id != circuit_id || cache->to_peer->public_key_bin() != key) continue;
    request_cache_.pop(CREATE_CACHE, cache->identifier);
    pending_create_ids_.erase(cache->identifier);
    create_timed_out(cache->circuit_id, cache->extend_identifier);
    return;
  }
}

// The circuit leaves the map before anything else, so lookups stop finding it and a retry still
// queued sees it gone.
void TunnelCommunity::remove_circuit(std::uint32_t circuit_id, const std::string& additional_info,
                                     std::uint16_t reason, bool destroyed_by_neighbour) {
  auto found = circuits_.find(circuit_id);
  if (found == circuits_.end()) {
    logger_->warn("Circuit {} not found when trying to remove it", circuit_id);
    return;
  }
  auto circuit = found->second;
  circuits_.erase(found);
  circuit->state = CircuitState::CLOSING;
  circuit->closing_info = additional_info;
  request_cache_.pop(RETRY_CACHE, circuit_id);
  // The destroy goes to the first hop, or to the hop still being asked, unless a neighbour started
  // the teardown.
  if (!destroyed_by_neighbour) {
    if (!circuit->hops.empty()) send_destroy(circuit->hops.front().peer->address, circuit_id, reason);
    else if (circuit->pending) send_destroy(circuit->pending->peer->address, circuit_id, reason);
  }
  logger_->info("Removed circuit {} ({}): {}", circuit_id, circuit_type_name(circuit->type), additional_info);
  // Both futures resolve false for anyone still waiting.
  circuit->built.set_result(false);
  circuit->ready.set_result(false);
}

// Either of the relay's ids finds it. Both entries go, and each side gets a destroy except the one
// that sent it.
std::vector<std::shared_ptr<Relay>> TunnelCommunity::remove_relay(std::uint32_t circuit_id,
                                                                  const std::string& additional_info,
                                                                  std::uint16_t reason, bool destroyed_by_neighbour) {
  auto relay = get_relay(circuit_id);
  if (!relay) return {};
  relays_.erase(relay->from.circuit_id);
  relays_.erase(relay->to.circuit_id);
  for (const auto* side : {&relay->from, &relay->to}) {
    if (destroyed_by_neighbour && side->circuit_id == circuit_id) continue;
    send_destroy(side->peer_address, side->circuit_id, reason);
  }
  logger_->info("Removed relay {} <-> {}: {}", relay->from.circuit_id, relay->to.circuit_id, additional_info);
  return {relay};
}

std::shared_ptr<ExitSocket> TunnelCommunity::remove_exit_socket(std::uint32_t circuit_id,
                                                                const std::string& additional_info,
                                                                std::uint16_t reason, bool destroyed_by_neighbour) {
  auto exit = get_exit_socket(circuit_id);
  if (!exit) return nullptr;
  exit_sockets_.erase(circuit_id);
  // The exit's UDP socket is closed, and creates this end started are dropped from the cache and
  // the id map.
  if (exit->socket) exit->socket->close();
  for (auto& cache : pending_creates()) {
    if (cache->circuit_id != circuit_id) continue;
    request_cache_.pop(CREATE_CACHE, cache->identifier);
    pending_create_ids_.erase(cache->identifier);
  }
  if (!destroyed_by_neighbour) send_destroy(exit->peer_address, circuit_id, reason);
  logger_->info("Removed exit socket {}: {}", circuit_id, additional_info);
  return exit;
}

// Two ends at this node become one relay with keys on both sides, as a rendezvous point does. The
// same id given twice, or a missing end, returns null.
std::shared_ptr<Relay> TunnelCommunity::join_exit_sockets(std::uint32_t from_circuit_id, std::uint32_t to_circuit_id) {
  auto from_exit = get_exit_socket(from_circuit_id);
  auto to_exit = get_exit_socket(to_circuit_id);
  if (!from_exit || !to_exit || from_exit == to_exit) return nullptr;
  exit_sockets_.erase(from_circuit_id);
  exit_sockets_.erase(to_circuit_id);
  auto side_of = [](ExitSocket& exit) {
    RelaySide side;
    side.circuit_id = exit.circuit_id;
    side.peer_address = exit.peer_address;
    side.peer_key = exit.peer_key;
    side.keys = std::make_unique<HopKeys>(std::move(exit.keys));
    return side;
  };
  auto relay = std::make_shared<Relay>(side_of(*from_exit), side_of(*to_exit), true);
  relays_[from_circuit_id] = relay;
  relays_[to_circuit_id] = relay;
  logger_->info("Joined circuits {} and {} at this rendezvous point", from_circuit_id, to_circuit_id);
  return relay;
}

common::awaitable<void> TunnelCommunity::unload() {
  // Teardown runs once, even if unload is called again. Circuits, relays, once each through their
  // incoming id, and exit sockets are removed with DESTROY_REASON_SHUTDOWN before the request
  // cache shuts down.
  if (!unloading_) {
    unloading_ = true;
    std::vector<std::uint32_t> ids;
    for (const auto& [circuit_id, circuit] : circuits_) ids.push_back(circuit_id);
    for (auto circuit_id : ids) remove_circuit(circuit_id, "unloading", DESTROY_REASON_SHUTDOWN);
    ids.clear();
    for (const auto& [circuit_id, relay] : relays_) {
      if (circuit_id == relay->from.circuit_id) ids.push_back(circuit_id);
    }
    for (auto circuit_id : ids) remove_relay(circuit_id, "unloading", DESTROY_REASON_SHUTDOWN);
    ids.clear();
    for (const auto& [circuit_id, exit] : exit_sockets_) ids.push_back(circuit_id);
    for (auto circuit_id : ids) remove_exit_socket(circuit_id, "unloading", DESTROY_REASON_SHUTDOWN);
    co_await request_cache_.shutdown();
  }
  // The base unload is awaited on every call.
  co_await Community::unload();
}

}  // namespace vorn
