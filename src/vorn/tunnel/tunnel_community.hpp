// The tunnel base of the overlay kit: circuits of one to three hops built hop by hop, relays,
// exit sockets for UDP traffic, cells with one authenticated layer per hop, keep-alives,
// destruction with reasons, exit flags and candidates, pseudo-addresses of circuits, and the
// loop that keeps the circuits a host program asks for. Hidden services build on it
// (hidden_community.hpp). docs/tunnel-protocol.md is the wire reference.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/community/community.hpp"
#include "vorn/tasks/request_cache.hpp"
#include "vorn/tunnel/circuit.hpp"
#include "vorn/tunnel/tunnel_payloads.hpp"
#include "vorn/tunnel/tunnel_settings.hpp"

namespace vorn {

class CreateRequestCache;

// Where an (authenticated) cell came from, as its handler sees it.
struct CellContext {
  Address source;               // the neighbour that sent the datagram
  std::uint32_t circuit_id = 0;  // the circuit id on that link
  bool plain = false;           // sent without layer encryption
  // At the initiator: the circuit and the index of the hop that sent the cell (the circuit's
  // e2e_hop() for the other end of a rendezvous).
  std::shared_ptr<Circuit> circuit;
  std::size_t hop = 0;
  // At the end of another node's circuit.
  std::shared_ptr<ExitSocket> exit_socket;
  // At a relay, for cells addressed to the relay itself.
  std::shared_ptr<Relay> relay;
};

class TunnelCommunity : public Community {
 public:
  using CellHandler = std::function<void(const CellContext& context, std::string_view payload)>;

  // Pseudo-addresses of circuits: 240.0.0.0/4 (never routed) with the circuit id in the low
  // 28 bits, on this port.
  static constexpr std::uint16_t CIRCUIT_ID_PORT = 1024;
  static constexpr std::uint32_t MAX_CIRCUIT_ID = 0x0ffffffe;

  TunnelCommunity(std::string community_id, std::string name, CommunitySettings settings,
                  TunnelSettings tunnel_settings);
  ~TunnelCommunity() override;

  TunnelSettings& tunnel_settings() { return tunnel_settings_; }
  const TunnelSettings& tunnel_settings() const { return tunnel_settings_; }
  RequestCache& request_cache() { return request_cache_; }
  // Whether this node exits UDP traffic for others.
  bool is_exit() const { return tunnel_settings_.peer_flags.count(PEER_FLAG_EXIT_BT) != 0; }

  // ---- candidates

  // Known peers of this community that announced `flag`.
  std::vector<PeerPtr> get_candidates(std::uint16_t flag) const;
  // Known peers that announced every flag of `flags`.
  std::vector<PeerPtr> get_candidates(const std::set<std::uint16_t>& flags) const;
  // The flags a peer announced; nothing when it never told us (not a candidate yet).
  std::optional<std::set<std::uint16_t>> peer_flags(const PeerPtr& peer) const;
  bool is_candidate(const PeerPtr& peer) const { return peer_flags(peer).has_value(); }
  // Keys whose flags are kept.
  std::size_t known_flag_sets() const { return flags_by_key_.size(); }

  // ---- circuits

  // Starts building a circuit of `goal_hops` hops. A data circuit ends at an exit offering
  // every flag of `required_exit_flags`; a hidden-service circuit ends at `last_hop` when one
  // is given, else at a random peer. Nothing (with a log line) when there are not enough
  // peers or no fitting exit.
  std::shared_ptr<Circuit> create_circuit(std::size_t goal_hops, CircuitType type = CircuitType::DATA,
                                          std::set<std::uint16_t> required_exit_flags = {PEER_FLAG_EXIT_BT},
                                          std::string info_hash = {}, PeerPtr last_hop = nullptr);
  const std::map<std::uint32_t, std::shared_ptr<Circuit>>& circuits() const { return circuits_; }
  std::shared_ptr<Circuit> get_circuit(std::uint32_t circuit_id) const;
  // Circuits matching every criterion that is given; `exit_flags` must all be offered.
  std::vector<std::shared_ptr<Circuit>> find_circuits(std::optional<CircuitType> type = std::nullopt,
                                                      std::optional<CircuitState> state = std::nullopt,
                                                      std::optional<std::size_t> goal_hops = std::nullopt,
                                                      const std::set<std::uint16_t>& exit_flags = {}) const;
  // Ready data circuits of that length.
  std::vector<std::shared_ptr<Circuit>> usable_circuits(std::size_t goal_hops) const;

  // How many data circuits the building loop keeps per hop count. Hop counts that are not
  // listed get no new circuits, and their idle circuits are taken down.
  std::map<std::size_t, std::size_t> circuits_needed;
  // One pass of the building loop (it also runs every build_interval).
  void build_circuits();

  // Sends data to the far end: through the exit of a data circuit to `destination`, or to
  // the other side of a ready rendezvous circuit. False when the circuit cannot carry it.
  bool send_data(const std::shared_ptr<Circuit>& circuit, const DataTarget& destination, const Address& origin,
                 std::string_view data);
  bool send_data(const std::shared_ptr<Circuit>& circuit, const Address& destination, const Address& origin,
                 std::string_view data) {
    return send_data(circuit, DataTarget::from(destination), origin, data);
  }

  // Pseudo-addresses: a circuit id in 1..MAX_CIRCUIT_ID maps to 240.0.0.0/4 and back.
  static Address circuit_id_to_ip(std::uint32_t circuit_id);
  static std::optional<std::uint32_t> ip_to_circuit_id(std::uint32_t ip);

  const std::map<std::uint32_t, std::shared_ptr<Relay>>& relays() const { return relays_; }
  const std::map<std::uint32_t, std::shared_ptr<ExitSocket>>& exit_sockets() const { return exit_sockets_; }
  std::shared_ptr<Relay> get_relay(std::uint32_t circuit_id) const;
  std::shared_ptr<ExitSocket> get_exit_socket(std::uint32_t circuit_id) const;
  // Relays are listed under both of their circuit ids; this counts each once.
  std::size_t relay_count() const;

  // Names exits are asked to send to: resolved at most MAX_NAME_LOOKUPS at once and one
  // lookup per name, kept NAME_CACHE_SECONDS, at most MAX_CACHED_NAMES of them.
  static constexpr std::size_t MAX_NAME_LOOKUPS = 8;
  static constexpr std::size_t MAX_CACHED_NAMES = 1024;
  static constexpr double NAME_CACHE_SECONDS = 300;
  std::size_t cached_exit_names() const { return resolved_names_.size(); }
  std::size_t running_name_lookups() const { return name_lookups_.size(); }

  // Creates this relay has sent to next hops and not yet seen answered ("create" caches).
  std::vector<std::shared_ptr<CreateRequestCache>> pending_creates();

  // ---- cells

  // Registers the handler of cell `id` (replacing an earlier one).
  void add_cell_handler(std::uint8_t id, CellHandler handler);
  template <typename Payload, typename Function>
  void add_cell_handler(Function function) {
    add_cell_handler(Payload::msg_id, [function = std::move(function)](const CellContext& context, std::string_view data) {
      function(context, unpack_payload<Payload>(data));
    });
  }
  // Cells sent and accepted without layer encryption. A community may add its own; any other
  // cell that arrives without layers is dropped.
  void add_no_encryption_cell(std::uint8_t id) { no_encryption_cells_.insert(id); }
  const std::set<std::uint8_t>& no_encryption_cells() const { return no_encryption_cells_; }

  // From the initiator to hop `hop` of its circuit (its e2e_hop() for the other end of a
  // rendezvous), one layer per hop on the way. False when that hop has no keys yet.
  bool send_cell(const std::shared_ptr<Circuit>& circuit, std::size_t hop, std::uint8_t id, std::string_view payload);
  // To the far end: the other side of a rendezvous when joined, else the last hop.
  bool send_cell(const std::shared_ptr<Circuit>& circuit, std::uint8_t id, std::string_view payload);
  // From an exit socket, or from a relay's side that holds keys, back to that circuit's
  // initiator. False when this node has no keys for `circuit_id`.
  bool send_cell_back(std::uint32_t circuit_id, std::uint8_t id, std::string_view payload);
  // A cell without layer encryption to a neighbour; only for ids in no_encryption_cells().
  bool send_plain_cell(const Address& address, std::uint32_t circuit_id, std::uint8_t id, std::string_view payload);
  template <typename Payload>
  bool send_cell(const std::shared_ptr<Circuit>& circuit, const Payload& payload) {
    return send_cell(circuit, Payload::msg_id, pack_payload(payload));
  }
  template <typename Payload>
  bool send_cell_back(std::uint32_t circuit_id, const Payload& payload) {
    return send_cell_back(circuit_id, Payload::msg_id, pack_payload(payload));
  }

  // ---- removal (overridable: a host community adds its bookkeeping, then calls the base)

  // Removes one of our circuits and, unless a neighbour told us, tells the first hop.
  virtual void remove_circuit(std::uint32_t circuit_id, const std::string& additional_info = "",
                              std::uint16_t reason = DESTROY_REASON_UNKNOWN, bool destroyed_by_neighbour = false);
  // Removes the relay listed under `circuit_id` and tells its neighbours (except the side
  // `circuit_id` names when that neighbour told us). Returns what was removed.
  virtual std::vector<std::shared_ptr<Relay>> remove_relay(std::uint32_t circuit_id,
                                                           const std::string& additional_info = "",
                                                           std::uint16_t reason = DESTROY_REASON_UNKNOWN,
                                                           bool destroyed_by_neighbour = false);
  // Removes an exit socket (closing its UDP socket) and tells the previous hop unless it told us.
  virtual std::shared_ptr<ExitSocket> remove_exit_socket(std::uint32_t circuit_id,
                                                         const std::string& additional_info = "",
                                                         std::uint16_t reason = DESTROY_REASON_UNKNOWN,
                                                         bool destroyed_by_neighbour = false);

  common::awaitable<void> unload() override;

 protected:
  // Whether to become a hop of the circuit that `create` asks for, sent from `previous_node`.
  // Base: while relays and exit sockets are below max_joined_circuits.
  virtual common::awaitable<bool> should_join_circuit(const CreatePayload& create, const Address& previous_node);
  // The same decision for the circuit id that `create` arrived on. Base: the hook above.
  virtual common::awaitable<bool> should_join_circuit(std::uint32_t circuit_id, const CreatePayload& create,
                                                      const Address& previous_node);
  // The decision above said yes for `circuit_id`, but the join did not happen (the sender
  // gave the circuit up, or the id was taken meanwhile). Base: nothing.
  virtual void on_join_abandoned(std::uint32_t circuit_id);
  // Data that arrived through one of our circuits: from its exit (`origin` is where it came
  // from) or from the other end of a rendezvous. Base: nothing.
  virtual void on_raw_data(const std::shared_ptr<Circuit>& circuit, const Address& origin, std::string_view data);
  // After a hop of one of our circuits answered (created or extended); the circuit's state
  // says whether it is ready now. Base: nothing.
  virtual void on_circuit_extended(const std::shared_ptr<Circuit>& circuit);
  // A circuit just became ready. Base: nothing.
  virtual void on_circuit_ready(const std::shared_ptr<Circuit>& circuit);
  // One name lookup for an exit (within the limits of resolve_exit_name). Base: the system's
  // resolver, IPv4 only.
  virtual common::awaitable<std::vector<Address>> lookup_name(std::string host, std::uint16_t port,
                                                              common::CancelToken token);

  // Marks a circuit ready and completes its waits.
  void set_circuit_ready(const std::shared_ptr<Circuit>& circuit);
  // A circuit id not used by any circuit, relay, exit socket or pending join of this node.
  std::uint32_t new_circuit_id() const;
  // A random identifier free under `prefix` in the request cache.
  std::uint16_t new_identifier(const std::string& prefix) const;
  // The address and port other nodes reach this node at.
  Address my_address() const;
  // The first IPv4 address of `host` for an exit (with `port`): from the cache, else by a
  // lookup within the limits above; nothing when it does not resolve or the limits are
  // reached (logged, rate-limited).
  common::awaitable<std::optional<Address>> resolve_exit_name(std::string host, std::uint16_t port,
                                                              common::CancelToken token);
  std::optional<Address> cached_exit_name(const std::string& host, std::uint16_t port) const;
  bool name_lookup_possible(const std::string& host) const;
  // A warning about what a neighbour made this node refuse: at most a few per second.
  void log_refused(const std::string& what);
  // Joins two circuit ends at this node into one relay (a rendezvous point): cells arriving
  // on one side continue on the other under this node's layer. Nothing when either end is
  // missing.
  std::shared_ptr<Relay> join_exit_sockets(std::uint32_t from_circuit_id, std::uint32_t to_circuit_id);

  std::string introduction_request_extra_bytes(const Address&) override;
  std::string introduction_response_extra_bytes(const PeerPtr&) override;
  void introduction_request_callback(const PeerPtr& peer, const IntroductionRequestPayload& payload) override;
  void introduction_response_callback(const PeerPtr& peer, const IntroductionResponsePayload& payload) override;

  bool unloading_ = false;

 private:
  void record_peer_flags(const PeerPtr& peer, std::string_view extra_bytes);
  // Incoming datagrams.
  void on_cell_packet(const Address& source, std::string_view packet);
  void on_destroy(const PeerPtr& peer, const DestroyPayload& payload);
  void on_layered_at_initiator(const std::shared_ptr<Circuit>& circuit, const Address& source, std::string_view body,
                               std::size_t packet_size);
  void on_layered_at_relay(const std::shared_ptr<Relay>& relay, std::uint32_t circuit_id, const Address& source,
                           std::string_view body, std::size_t packet_size);
  void on_layered_at_exit(const std::shared_ptr<ExitSocket>& exit, const Address& source, std::string_view body,
                          std::size_t packet_size);
  void dispatch_cell(const CellContext& context, std::uint8_t id, std::string_view payload);

  // Building.
  void on_create(const CellContext& context, std::string_view payload);
  common::awaitable<void> join_circuit(CellContext context, CreatePayload create);
  void on_created(const CellContext& context, std::string_view payload);
  void on_extend(const CellContext& context, std::string_view payload);
  void on_extended(const CellContext& context, std::string_view payload);
  void create_first_hop(const std::shared_ptr<Circuit>& circuit, const PeerPtr& first);
  void send_create(const Address& address, std::uint32_t circuit_id, std::uint16_t identifier, std::string key);
  void add_hop(const std::shared_ptr<Circuit>& circuit, HopKeys keys);
  void extend_circuit(const std::shared_ptr<Circuit>& circuit);
  void hop_failed(std::uint32_t circuit_id, const std::string& reason);
  PeerPtr choose_hop(const std::shared_ptr<Circuit>& circuit, bool last) const;
  void create_timed_out(std::uint32_t circuit_id, std::uint16_t extend_identifier);

  // Keep-alives and data.
  void on_ping(const CellContext& context, std::string_view payload);
  void on_pong(const CellContext& context, std::string_view payload);
  void on_data(const CellContext& context, std::string_view payload);
  void exit_data(const std::shared_ptr<ExitSocket>& exit, DataPayload data);
  void send_from_exit(const std::shared_ptr<ExitSocket>& exit, const Address& destination, std::string_view data);
  void on_exit_datagram(std::uint32_t circuit_id, const Address& source, std::string_view data);
  void check_circuits();

  void send_destroy(const Address& address, std::uint32_t circuit_id, std::uint16_t reason);
  bool circuit_id_in_use(std::uint32_t circuit_id) const;
  // Builds and sends a cell datagram whose body sits in `buffer` from `body_start`, with room
  // for the header before it.
  void send_cell_buffer(const Address& address, std::uint32_t circuit_id, std::string& buffer, std::size_t body_start,
                        bool plain);
  std::string exit_bind_ip() const;

  TunnelSettings tunnel_settings_;
  RequestCache request_cache_;
  std::map<std::uint32_t, std::shared_ptr<Circuit>> circuits_;
  std::map<std::uint32_t, std::shared_ptr<Relay>> relays_;  // under both circuit ids
  std::map<std::uint32_t, std::shared_ptr<ExitSocket>> exit_sockets_;
  // Creates being decided on: circuit id -> the sender's key, and whether it withdrew the create.
  std::map<std::uint32_t, std::pair<std::string, bool>> pending_joins_;
  std::map<std::uint16_t, std::uint32_t> pending_create_ids_;  // "create" identifier -> outgoing circuit id
  std::set<std::uint8_t> no_encryption_cells_ = DEFAULT_NO_ENCRYPTION_CELLS;
  std::array<CellHandler, 256> cell_handlers_;
  std::map<std::string, std::set<std::uint16_t>> flags_by_key_;  // public key bin -> flags
  std::map<std::string, std::pair<Address, TunnelClock::time_point>> resolved_names_;
  std::set<std::string> name_lookups_;
  // The buffer incoming cells are peeled and re-layered in (see LentBuffer).
  std::string cell_buffer_;
};

}  // namespace vorn
