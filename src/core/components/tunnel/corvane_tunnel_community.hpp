// The core's tunnel community: the hidden-service tunnel base of the overlay kit plus the glue
// to the download engine, relay admission by slots, HTTP through HTTP-capable exits, the exit
// node cache and the peer-culling strategy that keeps a share of exits among known peers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "core/components/bandwidth_accounting/db/transaction.hpp"
#include "core/components/libtorrent/download_state.hpp"
#include "vorn/discovery/strategies.hpp"
#include "vorn/tunnel/hidden_community.hpp"

namespace corvane {

namespace bandwidth {
class BandwidthAccountingCommunity;
}
class DownloadManager;
class Download;
class Notifier;
class Socks5Server;
class TunnelDispatcher;

// Exit for HTTP requests (tracker announces that arrive on the SOCKS5 servers as CONNECT).
inline constexpr std::uint16_t PEER_FLAG_EXIT_HTTP = 32768;
// A relay or exit socket evicted because a richer circuit initiator wanted the slot.
inline constexpr std::uint16_t DESTROY_REASON_BALANCE = 65535;

inline constexpr std::uint8_t CELL_HTTP_REQUEST = 28;
inline constexpr std::uint8_t MSG_BANDWIDTH_TRANSACTION = 30;
inline constexpr std::uint8_t CELL_HTTP_RESPONSE = 29;
inline constexpr std::uint8_t CELL_BALANCE_RESPONSE = 31;
inline constexpr std::uint8_t CELL_RELAY_BALANCE_RESPONSE = 32;
inline constexpr std::uint8_t CELL_BALANCE_REQUEST = 33;
inline constexpr std::uint8_t CELL_RELAY_BALANCE_REQUEST = 34;

// Cell 28: an HTTP request the exit sends to `target` and answers with cells 29.
struct HttpRequestPayload {
  static constexpr std::uint8_t msg_id = CELL_HTTP_REQUEST;
  std::uint32_t identifier = 0;
  vorn::DataTarget target;
  std::string request;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::I, identifier);
    f(vorn::DataTargetFormat{}, target);
    f(vorn::Format::VarlenH, request);
  }
};

// Cell 29: one part of an HTTP response.
struct HttpResponsePayload {
  static constexpr std::uint8_t msg_id = CELL_HTTP_RESPONSE;
  std::uint32_t identifier = 0;
  std::uint16_t part = 0;
  std::uint16_t total = 0;
  std::string response;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::I, identifier);
    f(vorn::Format::H, part);
    f(vorn::Format::H, total);
    f(vorn::Format::VarlenH, response);
  }
};

// Message 30: a circuit payout. The circuit ID is the one on the link between sender and
// receiver (0 for the countersigned answer); the base amount is the bytes the circuit carried.
struct TunnelBandwidthTransactionPayload {
  static constexpr std::uint8_t msg_id = MSG_BANDWIDTH_TRANSACTION;
  bandwidth::BandwidthTransactionData transaction;
  std::uint32_t circuit_id = 0;
  std::uint32_t base_amount = 0;
  template <typename F>
  void fields(F& f) {
    transaction.fields(f);
    f(vorn::Format::I, circuit_id);
    f(vorn::Format::I, base_amount);
  }
};

// Cells 31 and 32: the initiator's bandwidth balance as it states it. A balance response (31)
// may carry, after the number, a countersigned transaction of its sender as the paid party
// (the transaction's fields without a request ID): the receiver decides on the sender's
// balance in its own ledger, never on the stated number.
struct BalanceResponsePayload {
  std::int64_t balance = 0;
  std::string presented;  // empty, or one transaction
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::q, balance);
    f(vorn::Format::Raw, presented);
  }
};

// Cell 33: a candidate hop asks the initiator (through the previous node) for its balance.
struct BalanceRequestPayload {
  std::uint16_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::H, identifier);
  }
};

// Cell 34 has no fields besides the cell's circuit id.
struct RelayBalanceRequestPayload {
  template <typename F>
  void fields(F&) {}
};

// What an HTTP response may look like on the way back: parts below their total, one total
// per response, and no more parts than a capped body needs.
class HttpResponseAssembler {
 public:
  static constexpr std::size_t PART_SIZE = 1400;
  // The exit reads headers plus at most 1 MiB of body.
  static constexpr std::uint16_t MAX_PARTS = 800;

  // Adds a part; false when it breaks the rules above (the part is dropped).
  bool add(std::uint16_t part, std::uint16_t total, std::string data);
  bool complete() const { return total_ != 0 && parts_.size() == total_; }
  // The parts joined in index order.
  std::string response() const;

  // Cuts a response into parts of PART_SIZE bytes (the last shorter; one empty part for an
  // empty response).
  static std::vector<std::string> split(const std::string& response);

 private:
  std::uint16_t total_ = 0;
  std::map<std::uint16_t, std::string> parts_;
};

// Whether an exit may hand back an HTTP response: a redirect ("HTTP/1.1 307"), or a body
// after the first blank line that is bencoded (a tracker answer).
bool exit_may_answer_http(const std::string& response);

// Whether an exit sends `request` on: "GET <target> HTTP/1.0|1.1", well-formed header lines
// without a body (no Content-Length, no Transfer-Encoding), the empty line and nothing after
// it, at most `limit` bytes in all. A tracker announce or scrape is nothing more.
bool is_plain_get_request(std::string_view request, std::size_t limit);
// The ports an exit sends HTTP requests to: 80 and 443, any on the test network (whose
// trackers listen where the system puts them).
bool exit_http_port_allowed(std::uint16_t port, bool test_network);

// Keeps a fixed share of exits among the known peers of the tunnel community, and asks every
// known peer that has not told its flags yet for an introduction.
class GoldenRatioStrategy : public vorn::DiscoveryStrategy {
 public:
  GoldenRatioStrategy(vorn::TunnelCommunity* overlay, double golden_ratio = 0.5625, std::size_t target_peers = 23);
  void take_step() override;
  std::string name() const override { return "GoldenRatioStrategy"; }

 private:
  vorn::TunnelCommunity* tunnels_;
  double golden_ratio_;
  std::size_t target_peers_;
  std::map<vorn::PeerPtr, double> intro_sent_;  // peer -> Unix time of the last request
};

class CorvaneTunnelCommunity : public vorn::HiddenTunnelCommunity {
 public:
  static constexpr const char* COMMUNITY_ID_HEX = "a3591a6bd89bbaca0974062a1287afcfbc6fd6bb";
  static constexpr const char* TESTNET_COMMUNITY_ID_HEX = "b02540cb9d6179d936e1228ff2f6f351f580b542";
  static constexpr const char* EXITNODE_CACHE_FILE = "exitnode_cache.dat";
  static constexpr double DOWNLOAD_POLL_INTERVAL = 1.0;
  static constexpr double FORCED_ANNOUNCE_INTERVAL = 60;
  static constexpr double HTTP_EXIT_TIMEOUT = 10;
  static constexpr std::size_t HTTP_BODY_LIMIT = 1048576;
  static constexpr int HTTP_CIRCUIT_ATTEMPTS = 3;
  // A request and its headers, as the dispatcher buffers them before sending.
  static constexpr std::size_t HTTP_REQUEST_LIMIT = 16384;
  // An exit reads at most this many bytes of response headers.
  static constexpr std::size_t HTTP_HEADER_LIMIT = 16384;
  // HTTP requests an exit serves at once, per circuit and in all. Outside the test network it
  // sends them only to ports 80 and 443.
  static constexpr std::size_t MAX_HTTP_REQUESTS_PER_CIRCUIT = 2;
  static constexpr std::size_t MAX_HTTP_REQUESTS = 16;

  // Relay and exit slots one key may hold (or be waiting for), so that one rich peer cannot
  // take them all; and one IP address, so that one machine with many keys cannot either.
  static constexpr std::size_t MAX_SLOTS_PER_KEY = 5;
  static constexpr std::size_t MAX_SLOTS_PER_ADDRESS = 10;

  struct Options {
    bool testnet = false;
    bool exitnode_enabled = false;
    std::size_t random_slots = 5;
    std::size_t competing_slots = 15;
    DownloadManager* download_manager = nullptr;
    std::vector<Socks5Server*> socks_servers;  // in hop order (index i: i + 1 hops)
    Notifier* notifier = nullptr;
    std::filesystem::path exitnode_cache;  // empty: no cache
    // The ledger for balances and circuit payouts; without it balance requests go unanswered
    // and payouts are neither made nor accepted.
    bandwidth::BandwidthAccountingCommunity* bandwidth_community = nullptr;
  };

  CorvaneTunnelCommunity(vorn::CommunitySettings settings, vorn::TunnelSettings tunnel_settings,
                         vorn::DHTCommunityProvider* dht_provider, Options options);
  ~CorvaneTunnelCommunity() override;

  // The hex community id this node uses (the test network has its own).
  static std::string community_id_for(bool testnet);

  TunnelDispatcher& dispatcher() { return *dispatcher_; }
  const Options& options() const { return options_; }

  // SHA-1 of "corvane anonymous download" and the 40 hex digits of `infohash` (20 bytes).
  static std::string get_lookup_info_hash(const std::string& infohash);

  // One poll of the download engine's snapshots.
  void monitor_downloads(const std::vector<DownloadState>& states);

  // Sends `request` through an HTTP-capable exit to `destination` and returns the complete
  // response (empty when none came in time). Throws std::runtime_error("No HTTP circuit
  // available") when no circuit could be had.
  common::awaitable<std::string> perform_http_request(vorn::DataTarget destination, std::string request,
                                                      std::size_t hops = 1);

  // Relay admission by balance: the decision once the balance of the node that asked this one
  // to join is known (from this node's own ledger).
  void on_token_balance(std::uint32_t circuit_id, std::int64_t balance);
  // The circuit payout to `peer_key` at `address`: a transaction signed by us towards it for
  // `amount` more bytes, stored, and sent as message 30 with the circuit ID and base amount.
  // False (logged) when there is no ledger or storing fails.
  bool do_payout(const std::string& peer_key, const vorn::Address& address, std::uint32_t circuit_id,
                 std::uint64_t amount, std::uint64_t base_amount);
  // What a circuit of ours owes its first hop when it closes: bytes received times the relays
  // both ways (data circuits 2h - 1, rendezvous downloads 2h + 1); nothing for other circuits.
  static std::uint64_t circuit_payout_amount(const vorn::Circuit& circuit);
  // Frees the slots a circuit held.
  void clean_from_slots(std::uint32_t circuit_id);
  const std::vector<std::optional<std::uint32_t>>& random_slots() const { return random_slots_; }
  const std::vector<std::pair<std::int64_t, std::optional<std::uint32_t>>>& competing_slots() const {
    return competing_slots_;
  }
  std::function<void(double time, std::int64_t balance)> reject_callback;

  // HTTP requests this node serves as an exit right now.
  std::size_t running_http_requests() const { return running_http_requests_; }

  // Peers of downloads that lost their circuit, to give back once circuits exist again.
  const std::map<std::shared_ptr<Download>, std::set<std::pair<std::string, int>>>& bittorrent_peers() const {
    return bittorrent_peers_;
  }

  void remove_circuit(std::uint32_t circuit_id, const std::string& additional_info = "",
                      std::uint16_t reason = vorn::DESTROY_REASON_UNKNOWN, bool destroyed_by_neighbour = false) override;
  std::vector<std::shared_ptr<vorn::Relay>> remove_relay(std::uint32_t circuit_id, const std::string& additional_info = "",
                                                         std::uint16_t reason = vorn::DESTROY_REASON_UNKNOWN,
                                                         bool destroyed_by_neighbour = false) override;
  std::shared_ptr<vorn::ExitSocket> remove_exit_socket(std::uint32_t circuit_id, const std::string& additional_info = "",
                                                       std::uint16_t reason = vorn::DESTROY_REASON_UNKNOWN,
                                                       bool destroyed_by_neighbour = false) override;
  void create_introduction_point(const std::string& info_hash, std::size_t hops) override;
  common::awaitable<void> unload() override;

  // Exposed for the dispatcher.
  using TunnelCommunity::send_data;

 protected:
  using HiddenTunnelCommunity::should_join_circuit;
  common::awaitable<bool> should_join_circuit(std::uint32_t circuit_id, const vorn::CreatePayload& create,
                                              const vorn::Address& previous_node) override;
  void on_join_abandoned(std::uint32_t circuit_id) override;
  void on_raw_data(const std::shared_ptr<vorn::Circuit>& circuit, const vorn::Address& origin,
                   std::string_view data) override;
  void on_circuit_ready(const std::shared_ptr<vorn::Circuit>& circuit) override;
  void on_establish_intro(const vorn::CellContext& context, const vorn::EstablishIntroPayload& payload) override;
  void on_rendezvous_established(const std::shared_ptr<vorn::Circuit>& circuit) override;

 private:
  void poll_download_manager();
  std::shared_ptr<Download> find_download(const std::string& lookup_info_hash) const;
  void readd_bittorrent_peers();
  // Points the SOCKS5 relays of server `hops` at that session's listen port (only those that
  // do not know their client yet, when asked).
  void point_relays_at_session(std::size_t hops, bool only_unknown);
  void publish_removed(const vorn::Tunnel& tunnel, const std::string& additional_info);

  void on_http_request(const vorn::CellContext& context, std::string_view payload);
  void on_http_response(const vorn::CellContext& context, std::string_view payload);
  common::awaitable<void> serve_http_request(std::uint32_t circuit_id, HttpRequestPayload request,
                                             common::CancelToken token);
  void http_request_done(std::uint32_t circuit_id);
  void on_payout(const vorn::Address& source, const TunnelBandwidthTransactionPayload& payload);
  void pass_payout_on(const vorn::Address& source, const TunnelBandwidthTransactionPayload& payload,
                      std::uint64_t increase);
  // This node's countersigned transaction as the paid party with the largest amount, encoded
  // for a balance response; empty without one.
  std::string presented_transaction();
  // Merges a balance response's presented transaction of `sender_key` into the ledger when
  // it is valid, countersigned, names the sender as the paid party and is newer than ours.
  void merge_presented_transaction(const std::string& presented, const std::string& sender_key);
  void on_balance_request(const vorn::CellContext& context, std::string_view payload);
  void on_relay_balance_request(const vorn::CellContext& context, std::string_view payload);
  void on_balance_response(const vorn::CellContext& context, std::string_view payload);
  void on_relay_balance_response(const vorn::CellContext& context, std::string_view payload);
  void answer_balance_request(const std::shared_ptr<vorn::Circuit>& circuit);

  void load_exitnode_cache();
  void write_exitnode_cache();

  Options options_;
  std::unique_ptr<TunnelDispatcher> dispatcher_;
  std::vector<std::optional<std::uint32_t>> random_slots_;
  std::vector<std::pair<std::int64_t, std::optional<std::uint32_t>>> competing_slots_;
  // The node that asked this one to join: its key and IP address.
  struct SlotHolder {
    std::string key;
    std::uint32_t ip = 0;
  };
  // Slots and their holders, and the circuits waiting for a balance answer, by circuit id.
  std::map<std::uint32_t, SlotHolder> slot_holders_;
  std::map<std::uint32_t, SlotHolder> pending_admissions_;
  // Slots held and asked for by a key and by an IP address.
  std::pair<std::size_t, std::size_t> slots_held(const std::string& key, std::uint32_t ip) const;
  // Relays (by the circuit ID towards the initiator) whose payout was passed on already.
  std::set<std::uint32_t> payouts_passed_on_;
  // HTTP requests this exit is serving, per circuit and in all.
  std::map<std::uint32_t, std::size_t> http_requests_;
  std::size_t running_http_requests_ = 0;
  std::map<std::string, DownloadStatus> download_states_;
  std::map<std::string, std::size_t> download_hops_;
  std::map<std::shared_ptr<Download>, std::set<std::pair<std::string, int>>> bittorrent_peers_;
  std::map<std::string, double> last_forced_announce_;
};

}  // namespace corvane
