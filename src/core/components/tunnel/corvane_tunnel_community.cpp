// The core's tunnel community: download glue, relay slots, HTTP through exits, exit node
// cache and golden-ratio culling.
#include "core/components/tunnel/corvane_tunnel_community.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/files.hpp"
#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/download.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks5_udp_connection.hpp"
#include "core/components/tunnel/tunnel_dispatcher.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "vorn/crypto/keys.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"
#include "vorn/tunnel/address_policy.hpp"
#include "vorn/tunnel/exit_udp_socket.hpp"
#include "vorn/tunnel/tunnel_caches.hpp"

namespace corvane {

namespace {

// Balance-request caches are numbered by the circuit id that asked to join, so
// `should_join_circuit` can find a wait already running for that id with `has()`. HTTP-request
// caches draw a random number instead, which then serves as the request identifier that the exit
// sends back.
constexpr const char* BALANCE_REQUEST_CACHE = "balance-request";
constexpr const char* HTTP_REQUEST_CACHE = "http-request";
// How long a circuit initiator gets to report its balance, and an HTTP answer to come back.
constexpr double BALANCE_REQUEST_TIMEOUT = 5;
// The requester waits 5 s longer than the exit spends on the request itself. That leaves time for
// the answer parts to travel back before the cache times out and the request resolves as empty.
constexpr double HTTP_REQUEST_TIMEOUT = CorvaneTunnelCommunity::HTTP_EXIT_TIMEOUT + 5;
// Seconds before `take_step` walks again to the same peer if that peer has still not become a
// candidate.
constexpr double INTRODUCTION_REQUEST_INTERVAL = 300;

// One generator per thread, seeded once from `std::random_device`. Culling uses it to pick which
// peer to drop.
std::mt19937_64& random_engine() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// A download still fetching its metadata counts as active. It then needs circuits and a swarm join
// just like a download that is downloading or seeding.
bool is_active(DownloadStatus status) {
  return status == DownloadStatus::DOWNLOADING || status == DownloadStatus::SEEDING ||
         status == DownloadStatus::METADATA;
}

// Holds the candidate's admission wait until the balance response arrives from the node that
// sent the create.
class BalanceRequestCache : public vorn::NumberCache {
 public:
  // `previous_node` and `previous_key` identify whoever sent the create. `on_balance_response`
  // accepts an answer only from `previous_node`, and on acceptance the key and IP become the slot
  // holder.
  BalanceRequestCache(std::uint32_t circuit_id, vorn::Address previous_node, std::string previous_key)
      : NumberCache(BALANCE_REQUEST_CACHE, circuit_id, BALANCE_REQUEST_TIMEOUT),
        previous_node(previous_node),
        previous_key(std::move(previous_key)) {}
  // When no balance arrives within `BALANCE_REQUEST_TIMEOUT`, the candidate is refused.
  void on_timeout() override { accepted.set_result(false); }
  vorn::Future<bool> accepted;
  vorn::Address previous_node;
  std::string previous_key;
};

// Collects the parts of one HTTP response.
class HttpRequestCache : public vorn::RandomNumberCache {
 public:
  // The circuit id is kept so that `on_http_response` can drop parts that arrive over any other
  // circuit.
  explicit HttpRequestCache(std::uint32_t circuit_id)
      : RandomNumberCache(HTTP_REQUEST_CACHE, HTTP_REQUEST_TIMEOUT), circuit_id(circuit_id) {}
  // A time-out resolves with an empty string. `perform_http_request` then returns that empty
  // string as its answer.
  void on_timeout() override { response.set_result(std::string()); }
  std::uint32_t circuit_id;
  HttpResponseAssembler parts;
  vorn::Future<std::string> response;
};

}  // namespace

// ---- HTTP responses

bool HttpResponseAssembler::add(std::uint16_t part, std::uint16_t total, std::string data) {
  // Rejected parts: a total of zero or above `MAX_PARTS`, an index outside [0, total), a total
  // that differs from the one the first accepted part set, or data longer than `PART_SIZE`. For
  // example, with total 3, parts 0 to 2 are accepted and part 3 is rejected.
  if (total == 0 || total > MAX_PARTS || part >= total) return false;
  if (total_ != 0 && total != total_) return false;
  if (data.size() > PART_SIZE) return false;
  total_ = total;
  // `emplace` keeps the data that first arrived for an index, so a repeated part does not
  // overwrite it, yet the call still reports success.
  parts_.emplace(part, std::move(data));
  return true;
}

std::string HttpResponseAssembler::response() const {
  // Concatenates the stored parts without checking that all of them are present; callers first ask
  // `complete()`.
  std::string joined;
  for (const auto& [index, data] : parts_) joined += data;
  return joined;
}

std::vector<std::string> HttpResponseAssembler::split(const std::string& response) {
  std::vector<std::string> parts;
  // Cuts the response into `PART_SIZE` chunks. A response of 2·PART_SIZE+1 bytes becomes three
  // parts, the last one 1 byte long.
  for (std::size_t offset = 0; offset < response.size(); offset += PART_SIZE) parts.push_back(response.substr(offset, PART_SIZE));
  // An empty response still yields one empty part, so the total sent is never 0, which `add` would
  // reject.
  if (parts.empty()) parts.emplace_back();
  return parts;
}

// An exit passes a response on only when it is a 307 redirect or has a bencoded body after the
// blank line. A response with no blank line at all is refused.
bool exit_may_answer_http(const std::string& response) {
  // `rfind(x, 0) == 0` is a starts-with test.
  if (response.rfind("HTTP/1.1 307", 0) == 0) return true;
  const auto blank = response.find("\r\n\r\n");
  if (blank == std::string::npos) return false;
  return is_bencoded(std::string_view(response).substr(blank + 4));
}

bool exit_http_port_allowed(std::uint16_t port, bool test_network) {
  // Outside the test network, exit HTTP may go only to ports 80 and 443.
  return test_network || port == 80 || port == 443;
}

bool is_plain_get_request(std::string_view request, std::size_t limit) {
  // Oversized requests are rejected before any parsing.
  if (request.size() > limit) return false;
  const auto end = request.find("\r\n\r\n");
  // The blank line must be the last thing in the request. Any trailing bytes, such as a body or a
  // second pipelined request, fail the test.
  if (end == std::string_view::npos || end + 4 != request.size()) return false;  // nothing after the headers
  auto is_token = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::size_t position = 0;
  bool first = true;
  // The loop visits every line up to the CRLF of the last header and never parses the final empty
  // line. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n", end is 23: the first pass reads the request
  // line, the second reads "Host: a" and sets position to 25, and the loop stops.
  while (position < end + 2) {
    const auto line_end = request.find("\r\n", position);
    const auto line = request.substr(position, line_end - position);
    position = line_end + 2;
    if (first) {
      first = false;
      // "GET <target> HTTP/1.x", the target printable ASCII without spaces.
      if (!line.starts_with("GET ")) return false;
      // `version` is the last space on the line. An index of 4 or less means the target is empty:
      // "GET  HTTP/1.1" gives 4 and "GET HTTP/1.1" gives 3, and both are rejected.
      const auto version = line.rfind(' ');
      if (version <= 4) return false;
      const auto protocol = line.substr(version + 1);
      if (protocol != "HTTP/1.1" && protocol != "HTTP/1.0") return false;
      // Every byte between "GET " and the last space must be printable, non-space ASCII.
      for (const unsigned char c : line.substr(4, version - 4)) {
        if (c <= 0x20 || c >= 0x7f) return false;
      }
      continue;
    }
    const auto colon = line.find(':');
    // A header line needs a non-empty name before its colon, and a line with no colon fails.
    if (colon == 0 || colon == std::string_view::npos) return false;
    // Header names may contain only the token characters that `is_token` allows.
    for (const unsigned char c : line.substr(0, colon)) {
      if (!is_token(c)) return false;
    }
    // Header values may contain tabs but no other control byte and no DEL.
    for (const unsigned char c : line.substr(colon + 1)) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    std::string name(line.substr(0, colon));
    // Header names are lowercased so that the content-length and transfer-encoding checks ignore
    // case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A GET has no body.
    if (name == "content-length" || name == "transfer-encoding") return false;
  }
  return true;
}

// ---- golden-ratio culling

GoldenRatioStrategy::GoldenRatioStrategy(vorn::TunnelCommunity* overlay, double golden_ratio, std::size_t target_peers)
    : DiscoveryStrategy(overlay), tunnels_(overlay), golden_ratio_(golden_ratio), target_peers_(target_peers) {}

// Each step first introduces itself to peers that are not yet candidates, at most once per
// `INTRODUCTION_REQUEST_INTERVAL` for each peer. If the peer count is then above the target, it
// removes one random peer from whichever side of the exit/non-exit split is over-represented.
void GoldenRatioStrategy::take_step() {
  const auto peers = tunnels_->get_peers();
  const std::set<vorn::PeerPtr> known(peers.begin(), peers.end());
  // Timestamps of peers that are no longer known are dropped, so `intro_sent_` only tracks current
  // peers.
  std::erase_if(intro_sent_, [&](const auto& entry) { return known.count(entry.first) == 0; });
  const double now = vorn::unix_time();
  for (const auto& peer : peers) {
    if (tunnels_->is_candidate(peer)) continue;
    auto sent = intro_sent_.find(peer);
    if (sent != intro_sent_.end() && now - sent->second < INTRODUCTION_REQUEST_INTERVAL) continue;
    tunnels_->walk_to(peer->address);
    intro_sent_[peer] = now;
  }
  // Culling starts only once there are more peers than `target_peers_`.
  if (peers.size() <= target_peers_) return;
  std::vector<vorn::PeerPtr> exits;
  std::vector<vorn::PeerPtr> others;
  const auto exit_peers = tunnels_->get_candidates(vorn::PEER_FLAG_EXIT_BT);
  const std::set<vorn::PeerPtr> exit_set(exit_peers.begin(), exit_peers.end());
  for (const auto& peer : peers) (exit_set.count(peer) ? exits : others).push_back(peer);
  // `ratio` is the share of peers that are not exits. With 10 peers, 3 of them exits, the ratio is
  // 0.7; against a golden ratio of 0.5 the victims are non-exits. With 8 exits the ratio is 0.2,
  // so an exit is removed. An exact match removes nothing.
  const double ratio = 1.0 - static_cast<double>(exits.size()) / static_cast<double>(peers.size());
  const auto& victims = ratio < golden_ratio_ ? exits : others;
  if (ratio == golden_ratio_ || victims.empty()) return;
  std::uniform_int_distribution<std::size_t> pick(0, victims.size() - 1);
  tunnels_->network().remove_peer(victims[pick(random_engine())]);
}

// ---- the community

std::string CorvaneTunnelCommunity::community_id_for(bool testnet) {
  // The community id comes from one of two hex constants, chosen by whether this is the test
  // network.
  return *vorn::from_hex(testnet ? TESTNET_COMMUNITY_ID_HEX : COMMUNITY_ID_HEX);
}

std::string CorvaneTunnelCommunity::get_lookup_info_hash(const std::string& infohash) {
  // The swarm is looked up under a SHA-1 of fixed text plus the hex infohash rather than under the
  // infohash itself. `find_download` maps back by hashing each download the same way.
  return vorn::sha1("corvane anonymous download" + vorn::to_hex(infohash));
}

CorvaneTunnelCommunity::CorvaneTunnelCommunity(vorn::CommunitySettings settings, vorn::TunnelSettings tunnel_settings,
                                               vorn::DHTCommunityProvider* dht_provider, Options options)
    : HiddenTunnelCommunity(community_id_for(options.testnet), "CorvaneTunnelCommunity", std::move(settings),
                            [&] {
                              // The exit flags have to be in the settings before the base class is
                              // constructed, so they are added inside this lambda in the
                              // initializer list.
                              auto adjusted = std::move(tunnel_settings);
                              if (options.exitnode_enabled) {
                                adjusted.peer_flags.insert(vorn::PEER_FLAG_EXIT_BT);
                                adjusted.peer_flags.insert(vorn::PEER_FLAG_EXIT_VORN);
                                adjusted.peer_flags.insert(PEER_FLAG_EXIT_HTTP);
                              }
                              return adjusted;
                            }(),
                            dht_provider),
      options_(std::move(options)),
      dispatcher_(std::make_unique<TunnelDispatcher>(*this)),
      random_slots_(options_.random_slots),
      competing_slots_(options_.competing_slots, {0, std::nullopt}) {
  // Every SOCKS5 server sends its output into the dispatcher; the destructor undoes this.
  for (auto* server : options_.socks_servers) server->set_output_stream(dispatcher_.get());
  dispatcher_->set_socks_servers(options_.socks_servers);

  add_unsigned_handler<TunnelBandwidthTransactionPayload>(
      [this](const vorn::Address& source, const TunnelBandwidthTransactionPayload& payload) { on_payout(source, payload); });
  add_cell_handler(CELL_HTTP_REQUEST, [this](const vorn::CellContext& c, std::string_view p) { on_http_request(c, p); });
  add_cell_handler(CELL_HTTP_RESPONSE, [this](const vorn::CellContext& c, std::string_view p) { on_http_response(c, p); });
  add_cell_handler(CELL_BALANCE_REQUEST, [this](const vorn::CellContext& c, std::string_view p) { on_balance_request(c, p); });
  add_cell_handler(CELL_RELAY_BALANCE_REQUEST,
                   [this](const vorn::CellContext& c, std::string_view p) { on_relay_balance_request(c, p); });
  add_cell_handler(CELL_BALANCE_RESPONSE, [this](const vorn::CellContext& c, std::string_view p) { on_balance_response(c, p); });
  add_cell_handler(CELL_RELAY_BALANCE_RESPONSE,
                   [this](const vorn::CellContext& c, std::string_view p) { on_relay_balance_response(c, p); });
  // Balance requests and responses travel without layer encryption, because they are exchanged
  // before the joining node shares keys with the initiator.
  add_no_encryption_cell(CELL_BALANCE_RESPONSE);
  add_no_encryption_cell(CELL_BALANCE_REQUEST);

  // Peers saved in the exit-node cache are walked to as soon as the community is built.
  load_exitnode_cache();
  if (options_.download_manager) {
    // Downloads are polled only when a download manager was given.
    register_task("Poll download manager for new or changed downloads", [this] { poll_download_manager(); },
                  vorn::Duration::zero(), vorn::seconds(DOWNLOAD_POLL_INTERVAL));
  }
}

CorvaneTunnelCommunity::~CorvaneTunnelCommunity() {
  // The output stream is reset only on servers still pointing at this dispatcher, so a server that
  // was repointed elsewhere keeps its stream.
  for (auto* server : options_.socks_servers)
    if (server->output_stream() == dispatcher_.get()) server->set_output_stream(nullptr);
}

// ---- downloads

void CorvaneTunnelCommunity::poll_download_manager() {
  try {
    // Any error during a poll is logged, so the periodic task keeps running.
    monitor_downloads(options_.download_manager->get_last_download_states());
  } catch (const std::exception& error) {
    logger_->error("Error on polling Download Manager: {}", error.what());
  }
}

std::shared_ptr<Download> CorvaneTunnelCommunity::find_download(const std::string& lookup_info_hash) const {
  // Scans every download and hashes each infohash. Returns null when there is no manager or no
  // download matches.
  if (!options_.download_manager) return nullptr;
  for (const auto& download : options_.download_manager->get_downloads()) {
    if (get_lookup_info_hash(download->infohash()) == lookup_info_hash) return download;
  }
  return nullptr;
}

// Each poll records the status of every download that uses hops and works out how many circuits
// each hop count needs. It then joins or leaves swarms on status changes, makes sure each seeding
// download has an introduction point, and finally stores the new states as the baseline for the
// next poll.
void CorvaneTunnelCommunity::monitor_downloads(const std::vector<DownloadState>& states) {
  std::map<std::string, DownloadStatus> new_states;
  std::map<std::size_t, std::size_t> active;
  const double now = vorn::unix_time();
  for (const auto& state : states) {
    const auto& download = state.get_download();
    if (!download) continue;
    // Negative hop counts clamp to 0. Downloads with 0 hops are skipped, so they never enter
    // `new_states`, and one that had hops before is seen as gone in the comparison below.
    const auto hops = static_cast<std::size_t>(std::max<std::int64_t>(0, download->config().get_hops()));
    if (hops == 0) continue;
    const auto lookup = get_lookup_info_hash(download->infohash());
    const auto status = state.get_status();
    new_states[lookup] = status;
    download_hops_[lookup] = hops;
    if (!is_active(status)) continue;
    ++active[hops];
    const auto last = last_forced_announce_.find(lookup);
    // A DHT announce is forced at most once per `FORCED_ANNOUNCE_INTERVAL` for each download. It
    // happens only when circuits of its hop count are usable and the download has no connected
    // seeds or peers.
    const bool due = last == last_forced_announce_.end() || now - last->second >= FORCED_ANNOUNCE_INTERVAL;
    if (due && !usable_circuits(hops).empty()) {
      const auto [seeds, peers] = download->get_num_connected_seeds_peers();
      if (seeds + peers == 0) {
        download->force_dht_announce();
        last_forced_announce_[lookup] = now;
      }
    }
  }

  std::map<std::size_t, std::size_t> needed;
  for (const auto& [hops, count] : active) {
    // The number of active downloads is clamped to [min_circuits, max_circuits]. With min 4 and
    // max 8: 3 downloads need 4 circuits, 6 need 6, and 10 need 8.
    needed[hops] = std::min(std::max(count, tunnel_settings().min_circuits), tunnel_settings().max_circuits);
  }
  // The whole map is replaced, so hop counts with no active download get no entry.
  circuits_needed = std::move(needed);

  std::set<std::string> lookups;
  for (const auto& [lookup, status] : new_states) lookups.insert(lookup);
  for (const auto& [lookup, status] : download_states_) lookups.insert(lookup);
  // The union of old and new lookups is walked so that downloads which disappeared are also
  // compared.
  for (const auto& lookup : lookups) {
    const auto old_it = download_states_.find(lookup);
    const auto new_it = new_states.find(lookup);
    const std::optional<DownloadStatus> old_status =
        old_it == download_states_.end() ? std::nullopt : std::optional(old_it->second);
    const std::optional<DownloadStatus> new_status =
        new_it == new_states.end() ? std::nullopt : std::optional(new_it->second);
    if (new_status == old_status) continue;
    // The hop count falls back to 1 for a lookup with no recorded hops.
    const auto hops = download_hops_.count(lookup) ? download_hops_[lookup] : 1;
    // A swarm is joined when the status becomes active, except on the METADATA to DOWNLOADING
    // step, since the swarm was already joined during metadata. Seeding joins as a seeder.
    if (new_status && is_active(*new_status) &&
        !(old_status == DownloadStatus::METADATA && new_status == DownloadStatus::DOWNLOADING)) {
      join_swarm(lookup, hops,
                 [this, lookup](const vorn::Address& peer) {
                   // The download is looked up again each time a peer arrives, because it may have
                   // been removed since the join.
                   auto download = find_download(lookup);
                   if (!download) {
                     logger_->error("Could not find download for adding hidden services peer {}:{}!", peer.host(),
                                    peer.port);
                     return;
                   }
                   download->add_peer(peer.host(), peer.port);
                 },
                 *new_status == DownloadStatus::SEEDING);
    } else if (!new_status || *new_status == DownloadStatus::STOPPED) {
      leave_swarm(lookup);
    }
  }

  for (const auto& [lookup, status] : new_states) {
    if (status != DownloadStatus::SEEDING) continue;
    // A seeding session that never sent anything has relays that do not know where it is yet
    // (it may have asked for them after its introduction point was made).
    point_relays_at_session(download_hops_[lookup], true);
    // Runs for every seeding download on every poll. An introduction point is created only when no
    // IP_SEEDER circuit carries this lookup hash yet.
    const auto intro = find_circuits(vorn::CircuitType::IP_SEEDER);
    const bool has_intro =
        std::any_of(intro.begin(), intro.end(), [&lookup = lookup](const auto& c) { return c->info_hash == lookup; });
    if (has_intro) continue;
    logger_->info("Create introducing circuit for {}", vorn::to_hex(lookup));
    create_introduction_point(lookup, download_hops_[lookup]);
  }
  for (auto it = download_hops_.begin(); it != download_hops_.end();) {
    // Hop counts of downloads that are no longer listed are erased, so `download_hops_` holds only
    // current downloads.
    it = new_states.count(it->first) ? std::next(it) : download_hops_.erase(it);
  }
  download_states_ = std::move(new_states);
}

void CorvaneTunnelCommunity::point_relays_at_session(std::size_t hops, bool only_unknown) {
  // The socks server for a hop count sits at index hops−1. Hop counts outside the server list, or
  // a missing or non-positive listen port, leave the relays unchanged.
  if (!options_.download_manager || hops < 1 || hops > options_.socks_servers.size()) return;
  const auto port = options_.download_manager->listen_port(static_cast<int>(hops));
  if (!port || *port <= 0) return;
  // Traffic is delivered to the session's own listen port on loopback, so it reaches that session
  // as incoming traffic.
  const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address_v4("127.0.0.1"),
                                              static_cast<std::uint16_t>(*port));
  for (const auto& connection : options_.socks_servers[hops - 1]->sessions()) {
    auto* relay = connection->udp_connection();
    // With `only_unknown` set, relays that already have a remote UDP address keep it.
    if (relay && (!only_unknown || !relay->remote_udp_address())) relay->set_remote_udp_address(target);
  }
}

void CorvaneTunnelCommunity::create_introduction_point(const std::string& info_hash, std::size_t hops) {
  // Rendezvous data must reach the seeding session as incoming traffic: point that session's
  // SOCKS5 relays at its listen port.
  point_relays_at_session(hops, false);
  HiddenTunnelCommunity::create_introduction_point(info_hash, hops);
}

void CorvaneTunnelCommunity::on_establish_intro(const vorn::CellContext& context,
                                                const vorn::EstablishIntroPayload& payload) {
  // The state is read before the base call, so the slot is freed only when this call made this
  // node an introduction point for the seeder key.
  const bool had_one = serves_introduction_point(payload.seeder_key);
  HiddenTunnelCommunity::on_establish_intro(context, payload);
  if (!had_one && serves_introduction_point(payload.seeder_key)) clean_from_slots(context.circuit_id);
}

void CorvaneTunnelCommunity::on_rendezvous_established(const std::shared_ptr<vorn::Circuit>& circuit) {
  auto download = find_download(circuit->info_hash);
  if (!download || !options_.download_manager) return;
  // The filter keeps a fixed first entry and adds the mapped IP of every RP_SEEDER circuit. It is
  // applied to the filter for the download's hop count.
  std::vector<std::string> allowed = {"1.1.1.1"};
  for (const auto& seeder_circuit : find_circuits(vorn::CircuitType::RP_SEEDER)) {
    allowed.push_back(circuit_id_to_ip(seeder_circuit->circuit_id).host());
  }
  options_.download_manager->update_ip_filter(static_cast<int>(download->config().get_hops()), allowed);
}

void CorvaneTunnelCommunity::on_raw_data(const std::shared_ptr<vorn::Circuit>& circuit, const vorn::Address& origin,
                                         std::string_view data) {
  dispatcher_->on_incoming_from_tunnel(circuit, origin, data);
}

void CorvaneTunnelCommunity::on_circuit_ready(const std::shared_ptr<vorn::Circuit>& circuit) {
  // The base handler runs first; re-adding the parked peers needs a ready DATA circuit.
  HiddenTunnelCommunity::on_circuit_ready(circuit);
  readd_bittorrent_peers();
}

void CorvaneTunnelCommunity::readd_bittorrent_peers() {
  // Parked peers are re-added only once a ready DATA circuit exists. The list is cleared only
  // after they have been re-added, so it survives until then.
  if (bittorrent_peers_.empty()) return;
  const auto& circuits = this->circuits();
  const bool any_usable = std::any_of(circuits.begin(), circuits.end(), [](const auto& entry) {
    return entry.second->type == vorn::CircuitType::DATA && entry.second->is_ready();
  });
  if (!any_usable) return;
  for (const auto& [download, peers] : bittorrent_peers_) {
    for (const auto& [host, port] : peers) {
      logger_->info("Re-adding peer {}:{} to torrent {}", host, port, vorn::to_hex(download->infohash()));
      download->add_peer(host, port);
    }
  }
  bittorrent_peers_.clear();
}

// ---- removal

void CorvaneTunnelCommunity::publish_removed(const vorn::Tunnel& tunnel, const std::string& additional_info) {
  // Without a notifier nothing is published. Uptime is clamped at 0.
  if (!options_.notifier) return;
  topics::CircuitSummary summary;
  summary.circuit_id = tunnel.circuit_id;
  summary.bytes_up = static_cast<std::int64_t>(tunnel.bytes_up);
  summary.bytes_down = static_cast<std::int64_t>(tunnel.bytes_down);
  summary.uptime = std::max(0.0, vorn::unix_time() - tunnel.creation_time);
  options_.notifier->notify(topics::CircuitRemoved(summary, additional_info));
}

void CorvaneTunnelCommunity::remove_circuit(std::uint32_t circuit_id, const std::string& additional_info,
                                            std::uint16_t reason, bool destroyed_by_neighbour) {
  auto circuit = get_circuit(circuit_id);
  if (!circuit) {
    logger_->warn("Circuit {} not found when trying to remove it", circuit_id);
    return;
  }
  publish_removed(*circuit, additional_info);
  // The circuit pays its first hop for what came down it; the hops pass shares on.
  if (circuit->state != vorn::CircuitState::CLOSING && options_.bandwidth_community && circuit->peer()) {
    const auto amount = circuit_payout_amount(*circuit);
    if (amount > 0) {
      const auto& first = circuit->peer();
      do_payout(first->public_key_bin(), first->address, circuit_id, amount, circuit->bytes_down);
    }
  }
  // The dispatcher reports which destinations used the dead circuit. Any peer of a download that
  // matches one of them is parked so it can be re-added once another circuit is ready.
  const auto affected = dispatcher_->circuit_dead(circuit);
  if (options_.download_manager && !affected.empty()) {
    for (const auto& download : options_.download_manager->get_downloads()) {
      std::set<std::pair<std::string, int>> connected;
      for (const auto& peer : download->get_peerlist()) connected.insert({peer.ip, peer.port});
      for (const auto& destination : affected) {
        std::pair<std::string, int> key{destination.host, destination.port};
        if (connected.count(key)) bittorrent_peers_[download].insert(key);
      }
    }
  }
  // The base removal runs before the re-add attempt, so the circuit being removed cannot count as
  // the usable one.
  HiddenTunnelCommunity::remove_circuit(circuit_id, additional_info, reason, destroyed_by_neighbour);
  readd_bittorrent_peers();
}

std::vector<std::shared_ptr<vorn::Relay>> CorvaneTunnelCommunity::remove_relay(std::uint32_t circuit_id,
                                                                               const std::string& additional_info,
                                                                               std::uint16_t reason,
                                                                               bool destroyed_by_neighbour) {
  auto removed = HiddenTunnelCommunity::remove_relay(circuit_id, additional_info, reason, destroyed_by_neighbour);
  // Both circuit ids of each removed relay are freed from the slots and from payout tracking, so
  // they can be used again.
  for (const auto& relay : removed) {
    clean_from_slots(relay->from.circuit_id);
    clean_from_slots(relay->to.circuit_id);
    payouts_passed_on_.erase(relay->from.circuit_id);
    payouts_passed_on_.erase(relay->to.circuit_id);
    publish_removed(*relay, additional_info);
  }
  return removed;
}

std::shared_ptr<vorn::ExitSocket> CorvaneTunnelCommunity::remove_exit_socket(std::uint32_t circuit_id,
                                                                             const std::string& additional_info,
                                                                             std::uint16_t reason,
                                                                             bool destroyed_by_neighbour) {
  auto removed = HiddenTunnelCommunity::remove_exit_socket(circuit_id, additional_info, reason, destroyed_by_neighbour);
  if (removed) {
    clean_from_slots(circuit_id);
    publish_removed(*removed, additional_info);
  }
  return removed;
}

// ---- relay admission

void CorvaneTunnelCommunity::clean_from_slots(std::uint32_t circuit_id) {
  // A random slot is emptied, a competing slot is reset to balance 0 with no circuit, and the
  // holder entry is erased. An id that holds nothing is left untouched.
  for (auto& slot : random_slots_)
    if (slot == circuit_id) slot.reset();
  for (auto& slot : competing_slots_)
    if (slot.second == circuit_id) slot = {0, std::nullopt};
  slot_holders_.erase(circuit_id);
}

// A join that was abandoned gives back the slot that `should_join_circuit` granted it.
void CorvaneTunnelCommunity::on_join_abandoned(std::uint32_t circuit_id) { clean_from_slots(circuit_id); }

std::pair<std::size_t, std::size_t> CorvaneTunnelCommunity::slots_held(const std::string& key, std::uint32_t ip) const {
  std::size_t by_key = 0;
  std::size_t by_address = 0;
  // Granted holders and pending admissions are both counted, so one key cannot pass the limits by
  // sending several creates while their balance waits are still open.
  for (const auto* holders : {&slot_holders_, &pending_admissions_}) {
    for (const auto& [circuit_id, holder] : *holders) {
      by_key += holder.key == key ? 1 : 0;
      by_address += holder.ip == ip ? 1 : 0;
    }
  }
  return {by_key, by_address};
}

common::awaitable<bool> CorvaneTunnelCommunity::should_join_circuit(std::uint32_t circuit_id,
                                                                    const vorn::CreatePayload& create,
                                                                    const vorn::Address& previous_node) {
  // Relays and exit sockets count together against `max_joined_circuits`.
  if (relay_count() + exit_sockets().size() >= tunnel_settings().max_joined_circuits) {
    warn_limited("too many relays ({})", relay_count() + exit_sockets().size());
    co_return false;
  }
  if (request_cache().has(BALANCE_REQUEST_CACHE, circuit_id)) {
    warn_limited("balance request already in progress for circuit {}", circuit_id);
    co_return false;
  }
  // Slots held and asked for, by the key that sent the create and by its IP address: no key,
  // and no machine with many keys, takes every slot.
  const SlotHolder requester{create.node_public_key, previous_node.ip};
  const auto [by_key, by_address] = slots_held(requester.key, requester.ip);
  if (by_key >= MAX_SLOTS_PER_KEY || by_address >= MAX_SLOTS_PER_ADDRESS) {
    warn_limited("{} at {} already holds {} circuits here ({} from its address), refusing circuit {}",
                 bandwidth::short_key(requester.key), previous_node.host(), by_key, by_address, circuit_id);
    co_return false;
  }
  // Random slots are first come, first served, and the holder is recorded at once with no balance
  // check.
  for (auto& slot : random_slots_) {
    if (!slot) {
      slot = circuit_id;
      slot_holders_[circuit_id] = requester;
      co_return true;
    }
  }
  // With random slots full and no competing slots configured, the create is refused.
  if (competing_slots_.empty()) co_return false;
  logger_->info("Requesting balance of circuit initiator!");
  // If the cache cannot be added, the create is refused without asking for a balance.
  auto cache = request_cache().add(std::make_shared<BalanceRequestCache>(circuit_id, previous_node, requester.key));
  if (!cache) co_return false;
  // The admission is recorded before the wait, so `slots_held` counts it while the wait runs.
  pending_admissions_[circuit_id] = requester;
  BalanceRequestPayload request;
  request.identifier = create.identifier;
  // Sent without layers: this node has no keys with the initiator before it joins.
  send_plain_cell(previous_node, circuit_id, CELL_BALANCE_REQUEST, vorn::pack_payload(request));
  // A copy of the future is kept so the result can still be read after the cache has been popped
  // or finished.
  auto accepted = cache->accepted;
  bool result = false;
  try {
    // The wait ends with the cache: answered, timed out, or the community shutting down (which
    // ends caches without their time-out, so a plain wait would hold the unload forever).
    auto pending = accepted.get(cache->finished_token());
    result = co_await std::move(pending);
  } catch (const common::Cancelled&) {
    // A wait that was cancelled still counts as accepted only if the future had already been given
    // true.
    result = accepted.done() && !accepted.has_error() && accepted.result();
  }
  // The pending entry goes away whatever the outcome; on acceptance `slot_holders_` already holds
  // the circuit.
  pending_admissions_.erase(circuit_id);
  co_return result;
}

void CorvaneTunnelCommunity::on_token_balance(std::uint32_t circuit_id, std::int64_t balance) {
  // Popping the cache means a second balance for the same circuit finds no cache and is only
  // warned about.
  auto cache = std::dynamic_pointer_cast<BalanceRequestCache>(request_cache().pop(BALANCE_REQUEST_CACHE, circuit_id));
  if (!cache) {
    warn_limited("Received token balance without associated request cache!");
    return;
  }
  // Any free competing slot goes to the newcomer, whatever its balance.
  for (auto& slot : competing_slots_) {
    if (!slot.second) {
      slot = {balance, circuit_id};
      slot_holders_[circuit_id] = {cache->previous_key, cache->previous_node.ip};
      cache->accepted.set_result(true);
      return;
    }
  }
  // With every slot full, the newcomer must beat the lowest balance strictly; ties keep the
  // earliest slot. With balances 10 and 40, a newcomer at 25 replaces 10, while one at 10 is
  // refused.
  auto lowest = competing_slots_.begin();
  for (auto it = competing_slots_.begin(); it != competing_slots_.end(); ++it)
    if (it->first < lowest->first) lowest = it;
  if (lowest != competing_slots_.end() && balance > lowest->first) {
    const auto old_circuit = *lowest->second;
    logger_->info("Kicked out circuit {} (balance: {}) in favor of {} (balance: {})", old_circuit, lowest->first,
                  circuit_id, balance);
    *lowest = {balance, circuit_id};
    remove_relay(old_circuit, "balance", DESTROY_REASON_BALANCE);
    remove_exit_socket(old_circuit, "balance", DESTROY_REASON_BALANCE);
    // The removals freed the slot; it belongs to the newcomer.
    for (auto& slot : competing_slots_) {
      if (!slot.second) {
        slot = {balance, circuit_id};
        break;
      }
    }
    slot_holders_[circuit_id] = {cache->previous_key, cache->previous_node.ip};
    cache->accepted.set_result(true);
    return;
  }
  // `reject_callback` receives the time and the balance of each refused candidate.
  if (reject_callback) reject_callback(vorn::unix_time(), balance);
  cache->accepted.set_result(false);
}

void CorvaneTunnelCommunity::on_balance_request(const vorn::CellContext& context, std::string_view payload) {
  const auto request = vorn::unpack_payload<BalanceRequestPayload>(payload);
  // The previous relay of the candidate: pass the question towards the initiator.
  if (auto create = request_cache().get_as<vorn::CreateRequestCache>(vorn::CREATE_CACHE, request.identifier)) {
    if (create->to_circuit_id != context.circuit_id) return;
    send_cell_back(create->circuit_id, CELL_RELAY_BALANCE_REQUEST, std::string());
    return;
  }
  auto circuit = get_circuit(context.circuit_id);
  // An initiator still building its first hop has a retry cache and no hops, so it answers the
  // request directly.
  if (circuit && request_cache().has(vorn::RETRY_CACHE, context.circuit_id) && circuit->hops.empty()) {
    answer_balance_request(circuit);
    return;
  }
  warn_limited("Circuit creation cache for id {} not found!", context.circuit_id);
}

void CorvaneTunnelCommunity::on_relay_balance_request(const vorn::CellContext& context, std::string_view) {
  // Only a node that owns the circuit answers; relays ignore the request.
  if (!context.circuit) return;  // only the initiator answers
  answer_balance_request(context.circuit);
}

void CorvaneTunnelCommunity::answer_balance_request(const std::shared_ptr<vorn::Circuit>& circuit) {
  if (!options_.bandwidth_community) {
    warn_limited("Bandwidth community is not available, unable to send a balance response!");
    return;
  }
  BalanceResponsePayload response;
  response.balance = options_.bandwidth_community->database().get_my_balance();
  // With no hops yet, the answer goes in plain form to the pending first peer, together with a
  // presented transaction. Otherwise it goes as a cell to the last established hop, which passes
  // it on.
  if (circuit->hops.empty()) {
    // The candidate is our first hop: it judges us, and may not know our record yet.
    response.presented = presented_transaction();
    if (circuit->pending && circuit->pending->peer)
      send_plain_cell(circuit->pending->peer->address, circuit->circuit_id, CELL_BALANCE_RESPONSE,
                      vorn::pack_payload(response));
  } else {
    send_cell(circuit, circuit->hops.size() - 1, CELL_RELAY_BALANCE_RESPONSE, vorn::pack_payload(response));
  }
}

void CorvaneTunnelCommunity::on_relay_balance_response(const vorn::CellContext& context, std::string_view payload) {
  // Only a relay handles this cell. It adds its own presented transaction and sends the answer in
  // plain form to each pending create on this circuit.
  if (!context.relay) return;
  auto response = vorn::unpack_payload<BalanceResponsePayload>(payload);
  // The candidate judges this node, which asked it to join: it presents its own record.
  response.presented = presented_transaction();
  for (const auto& create : pending_creates()) {
    if (create->circuit_id != context.circuit_id || !create->to_peer) continue;
    send_plain_cell(create->to_peer->address, create->to_circuit_id, CELL_BALANCE_RESPONSE, vorn::pack_payload(response));
  }
}

void CorvaneTunnelCommunity::on_balance_response(const vorn::CellContext& context, std::string_view payload) {
  const auto response = vorn::unpack_payload<BalanceResponsePayload>(payload);
  auto cache = request_cache().get_as<BalanceRequestCache>(BALANCE_REQUEST_CACHE, context.circuit_id);
  // An answer from any address other than the node that sent the create is dropped.
  if (cache && context.source != cache->previous_node) {
    warn_limited("Balance response for circuit {} from {}, not from the node that asked to join",
                  context.circuit_id, context.source.to_string());
    return;
  }
  // The balance used comes from this node's own ledger after merging the presented record, not the
  // stated one. Without a cache or a bandwidth community it stays 0.
  std::int64_t balance = 0;
  if (cache && options_.bandwidth_community) {
    merge_presented_transaction(response.presented, cache->previous_key);
    balance = options_.bandwidth_community->database().get_balance(cache->previous_key);
    logger_->info("Circuit {}: balance {} in our ledger (stated: {})", context.circuit_id, balance, response.balance);
  }
  on_token_balance(context.circuit_id, balance);
}

std::string CorvaneTunnelCommunity::presented_transaction() {
  if (!options_.bandwidth_community) return {};
  auto& ledger = options_.bandwidth_community->database();
  // Presents the largest transaction in which this node gave, packed and cut to `ENCODED_SIZE - 4`
  // bytes. With no bandwidth community or no such transaction the string is empty.
  const auto best = ledger.get_largest_given_transaction(ledger.my_public_key());
  if (!best) return {};
  return best->pack().substr(0, bandwidth::BandwidthTransactionData::ENCODED_SIZE - 4);
}

void CorvaneTunnelCommunity::merge_presented_transaction(const std::string& presented, const std::string& sender_key) {
  if (presented.empty()) return;
  bandwidth::BandwidthTransactionData transaction;
  try {
    transaction = vorn::unpack_payload<bandwidth::BandwidthTransactionData>(presented);
  } catch (const vorn::PackError& error) {
    warn_limited("Ignoring a presented transaction that does not decode: {}", error.what());
    return;
  }
  // Only a valid transaction that carries the second signature and names the sender as key b is
  // merged into the ledger.
  if (!transaction.is_valid() || !transaction.has_signature_b() || transaction.public_key_b != sender_key) {
    warn_limited("Ignoring a presented transaction that does not prove the sender's balance");
    return;
  }
  auto& ledger = options_.bandwidth_community->database();
  const auto latest = ledger.get_latest_transaction(transaction.public_key_a, transaction.public_key_b);
  // A transaction whose sequence number is not newer than the stored one for the pair is skipped.
  if (latest && latest->sequence_number >= transaction.sequence_number) return;
  ledger.insert(transaction);
}

// ---- circuit payouts

std::uint64_t CorvaneTunnelCommunity::circuit_payout_amount(const vorn::Circuit& circuit) {
  std::uint64_t relays = 0;
  if (circuit.type == vorn::CircuitType::DATA) {
    // DATA circuits pay for 2h−1 relays: 3 hops and 1000 bytes down give 5000. RP_DOWNLOADER pays
    // for 2·session_hops+1 relays. Any other type gives 0, so no payout is made.
    relays = 2 * circuit.goal_hops - 1;
  } else if (circuit.type == vorn::CircuitType::RP_DOWNLOADER) {
    // The seeder's hops, the rendezvous point and ours.
    relays = 2 * circuit.session_hops() + 1;
  }
  return bandwidth::multiply_clamped(circuit.bytes_down, relays);
}

bool CorvaneTunnelCommunity::do_payout(const std::string& peer_key, const vorn::Address& address,
                                       std::uint32_t circuit_id, std::uint64_t amount, std::uint64_t base_amount) {
  if (!options_.bandwidth_community) return false;
  // The base travels in four bytes.
  const auto base = static_cast<std::uint32_t>(std::min<std::uint64_t>(base_amount, UINT32_MAX));
  logger_->info("Sending payout of {} (base: {}) to {} (cid: {})", amount, base, address.to_string(), circuit_id);
  TunnelBandwidthTransactionPayload payload;
  try {
    // The signed transaction is stored before it is sent. If storing fails, nothing is sent.
    payload.transaction = options_.bandwidth_community->construct_signed_transaction(peer_key, amount);
    options_.bandwidth_community->database().insert(payload.transaction);
  } catch (const DatabaseIsCorrupted&) {
    common::report_unhandled_error(std::current_exception(), "CorvaneTunnelCommunity.do_payout");
    return false;
  } catch (const std::exception& error) {
    logger_->error("Could not store the payout for circuit {}: {}", circuit_id, error.what());
    return false;
  }
  payload.circuit_id = circuit_id;
  payload.base_amount = base;
  send_packet(address, ezr_pack(payload, false));
  return true;
}

void CorvaneTunnelCommunity::on_payout(const vorn::Address& source, const TunnelBandwidthTransactionPayload& payload) {
  if (!options_.bandwidth_community) {
    warn_limited("Got payout while not having a bandwidth community running!");
    return;
  }
  const auto& transaction = payload.transaction;
  if (!transaction.is_valid()) {
    warn_limited("Received invalid bandwidth transaction in tunnel community - ignoring it");
    return;
  }
  auto* bandwidth = options_.bandwidth_community;
  auto& ledger = bandwidth->database();
  const auto& my_key = my_peer()->public_key_bin();
  try {
    const auto latest = ledger.get_latest_transaction(transaction.public_key_a, transaction.public_key_b);
    // `before` is the pair's earlier running total, so the increase passed on is the new amount
    // minus `before`.
    const std::uint64_t before = latest ? latest->amount : 0;
    if (payload.circuit_id != 0 && transaction.public_key_b == my_key) {
      // A payout whose total does not exceed the stored one is ignored, so a replay is never
      // countersigned twice.
      if (latest && latest->amount >= transaction.amount) return;
      auto countersigned = transaction;
      bandwidth->countersign(countersigned);
      ledger.insert(countersigned);
      TunnelBandwidthTransactionPayload answer;
      answer.transaction = countersigned;
      // Circuit id 0 marks the countersigned reply; `on_payout` takes the payer branch for it.
      answer.circuit_id = 0;
      answer.base_amount = payload.base_amount;
      send_packet(source, ezr_pack(answer, false));
      pass_payout_on(source, payload, transaction.amount - before);
    } else if (payload.circuit_id == 0 && transaction.public_key_a == my_key) {
      // Our payout came back countersigned (or the payee's later record of the pair).
      if (transaction.has_signature_b() && (!latest || transaction.amount >= latest->amount)) ledger.insert(transaction);
    }
  } catch (const DatabaseIsCorrupted&) {
    common::report_unhandled_error(std::current_exception(), "CorvaneTunnelCommunity.on_payout");
  }
}

void CorvaneTunnelCommunity::pass_payout_on(const vorn::Address& source, const TunnelBandwidthTransactionPayload& payload,
                                            std::uint64_t increase) {
  // A relay pays the next hop only for a new payout from its previous hop on that circuit,
  // once per circuit, for no more than it carried towards the initiator. Amounts are running
  // totals: the payout is what this one added to the pair's total.
  auto relay = get_relay(payload.circuit_id);
  // The payout must arrive on the relay's incoming side, from the key and address recorded for
  // that side.
  if (!relay || relay->from.circuit_id != payload.circuit_id) return;
  if (relay->from.peer_key != payload.transaction.public_key_a || relay->from.peer_address != source) return;
  if (payouts_passed_on_.count(relay->from.circuit_id)) return;
  if (payload.base_amount > relay->bytes_down) {
    warn_limited("Not passing on a payout with base {} for circuit {}, which carried {} bytes", payload.base_amount,
                  payload.circuit_id, relay->bytes_down);
    return;
  }
  // The increase must exceed the base. With base 1000, an increase of 5000 passes on 2000 with
  // base 1000, while an increase of 800 passes nothing.
  if (increase <= payload.base_amount) return;
  payouts_passed_on_.insert(relay->from.circuit_id);
  logger_->info("Sending next payout to peer {}", relay->to.peer_address.to_string());
  // The next hop gets twice the base. The base is widened to 64 bits first, so doubling a
  // four-byte base cannot overflow.
  do_payout(relay->to.peer_key, relay->to.peer_address, relay->to.circuit_id,
            static_cast<std::uint64_t>(payload.base_amount) * 2, payload.base_amount);
}

// ---- HTTP through exits

common::awaitable<std::string> CorvaneTunnelCommunity::perform_http_request(vorn::DataTarget destination,
                                                                            std::string request, std::size_t hops) {
  std::shared_ptr<vorn::Circuit> circuit;
  const std::set<std::uint16_t> http_flags = {PEER_FLAG_EXIT_HTTP};
  // Only circuits as long as the caller's: a tracker must not learn more than the swarm does.
  for (const auto& candidate : find_circuits(vorn::CircuitType::DATA, vorn::CircuitState::READY, hops, http_flags)) {
    circuit = candidate;
    break;
  }
  for (int attempt = 0; !circuit && attempt < HTTP_CIRCUIT_ATTEMPTS; ++attempt) {
    auto created = create_circuit(hops, vorn::CircuitType::DATA, http_flags);
    if (!created) continue;
    auto ready = created->ready;
    const bool is_ready = co_await ready.get();
    if (is_ready) circuit = created;
  }
  if (!circuit) throw std::runtime_error("No HTTP circuit available");

  auto cache = request_cache().add(std::make_shared<HttpRequestCache>(circuit->circuit_id));
  // When the cache cannot be added the request resolves as empty, the same result a time-out
  // gives.
  if (!cache) co_return std::string();
  HttpRequestPayload payload;
  // The exit echoes this number in every response part, and `on_http_response` finds the cache by
  // it.
  payload.identifier = static_cast<std::uint32_t>(cache->number());
  payload.target = std::move(destination);
  payload.request = std::move(request);
  send_cell(circuit, payload);
  auto response = cache->response;
  auto text = co_await response.get();
  co_return text;
}

void CorvaneTunnelCommunity::on_http_response(const vorn::CellContext& context, std::string_view payload) {
  auto response = vorn::unpack_payload<HttpResponsePayload>(payload);
  auto cache = request_cache().get_as<HttpRequestCache>(HTTP_REQUEST_CACHE, response.identifier);
  if (!cache) {
    warn_limited("Received unexpected http-response");
    return;
  }
  // Only the circuit's own exit may answer.
  if (!context.circuit || cache->circuit_id != context.circuit->circuit_id ||
      context.hop + 1 != context.circuit->hops.size()) {
    warn_limited("Received http-response from wrong circuit");
    return;
  }
  if (!cache->parts.add(response.part, response.total, std::move(response.response))) {
    warn_limited("Dropping http-response part {} of {}", response.part, response.total);
    return;
  }
  if (!cache->parts.complete()) return;
  // Popped before the future is resolved, so the cache's time-out can no longer fire.
  request_cache().pop(HTTP_REQUEST_CACHE, response.identifier);
  cache->response.set_result(cache->parts.response());
}

void CorvaneTunnelCommunity::on_http_request(const vorn::CellContext& context, std::string_view payload) {
  // Only an END exit socket on a node that advertises the HTTP exit flag serves requests. The
  // port, the request shape and the limits are all checked before any task starts.
  if (!context.exit_socket || context.exit_socket->role != vorn::ExitSocket::Role::END ||
      tunnel_settings().peer_flags.count(PEER_FLAG_EXIT_HTTP) == 0) {
    log_refused("Received unexpected http-request");
    return;
  }
  auto request = vorn::unpack_payload<HttpRequestPayload>(payload);
  const auto circuit_id = context.circuit_id;
  if (!exit_http_port_allowed(request.target.port(), tunnel_settings().test_network)) {
    log_refused("Tunnel HTTP request not allowed to port " + std::to_string(request.target.port()));
    return;
  }
  if (!is_plain_get_request(request.request, HTTP_REQUEST_LIMIT)) {
    log_refused("Tunnel HTTP request not allowed: not a plain GET");
    return;
  }
  auto& on_circuit = http_requests_[circuit_id];
  if (on_circuit >= MAX_HTTP_REQUESTS_PER_CIRCUIT || running_http_requests_ >= MAX_HTTP_REQUESTS) {
    // `operator[]` created the entry, so a refused request erases it again when it is still 0.
    if (on_circuit == 0) http_requests_.erase(circuit_id);
    log_refused("Tunnel HTTP request refused: too many at once");
    return;
  }
  ++on_circuit;
  ++running_http_requests_;
  // The counters raised here are lowered by `serve_http_request` when it ends, through `Running`.
  register_anonymous_task("http exit request",
                          [this, circuit_id, request = std::move(request)](common::CancelToken token) mutable {
                            return serve_http_request(circuit_id, std::move(request), std::move(token));
                          });
}

void CorvaneTunnelCommunity::http_request_done(std::uint32_t circuit_id) {
  // Never drops below 0, and erases a circuit's entry when its count reaches 0.
  if (running_http_requests_ > 0) --running_http_requests_;
  auto found = http_requests_.find(circuit_id);
  if (found != http_requests_.end() && --found->second == 0) http_requests_.erase(found);
}

common::awaitable<void> CorvaneTunnelCommunity::serve_http_request(std::uint32_t circuit_id, HttpRequestPayload request,
                                                                   common::CancelToken token) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  // The request counts against the limits until this task ends, however it ends.
  struct Running {
    CorvaneTunnelCommunity* community;
    std::uint32_t circuit_id;
    ~Running() { community->http_request_done(circuit_id); }
  };
  // The destructor runs on every exit from the coroutine, including co_return and exceptions.
  const Running running{this, circuit_id};
  // Where the request goes: a literal, or a name this exit resolves; never a refused address.
  vorn::Address target = request.target.address;
  if (request.target.is_name()) {
    // Names are resolved at the exit. A failed resolution ends the request.
    auto pending = resolve_exit_name(request.target.host, request.target.port(), token);
    const auto resolved = co_await std::move(pending);
    if (!resolved) {
      log_refused("Tunnel HTTP request failed");
      co_return;
    }
    target = *resolved;
  }
  // The check follows resolution, so a name that resolves to a refused address is blocked too.
  if (auto why = vorn::refused_target(target, tunnel_settings().test_network)) {
    log_refused("Tunnel HTTP request not allowed to " + target.to_string() + " (" + *why + ")");
    co_return;
  }

  struct State {
    explicit State(const common::Executor& executor) : socket(executor), timer(executor) {}
    tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  // State is shared, and the timer and cancel callbacks hold only weak references to it. Closing
  // the socket aborts whichever read or write is pending with an error.
  auto state = std::make_shared<State>(executor());
  state->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(HTTP_EXIT_TIMEOUT)));
  state->timer.async_wait([weak = std::weak_ptr<State>(state)](const boost::system::error_code& error) {
    auto locked = weak.lock();
    if (error || !locked) return;
    locked->timed_out = true;
    boost::system::error_code ignored;
    locked->socket.close(ignored);
  });
  // Cancelling the token closes the socket, which ends any pending operation.
  auto closer = token.on_cancel([weak = std::weak_ptr<State>(state)] {
    if (auto locked = weak.lock()) {
      boost::system::error_code ignored;
      locked->socket.close(ignored);
    }
  });

  boost::system::error_code error;
  std::string response;
  const tcp::endpoint remote(asio::ip::address_v4(target.ip), target.port);
  // Requests leave from the address this exit's UDP traffic leaves from.
  auto bind_ip = tunnel_settings().exit_bind_ip;
  // With no bind IP configured, the community's own endpoint address is used.
  if (bind_ip.empty()) bind_ip = this->endpoint().get_address().host();
  state->socket.open(tcp::v4(), error);
  const auto bind_address = asio::ip::make_address_v4(bind_ip, error);
  // An unparsable or unspecified bind address skips the bind. Bind errors are cleared, and the
  // connect then goes out from the default address.
  if (!error && !bind_address.is_unspecified()) state->socket.bind(tcp::endpoint(bind_address, 0), error);
  error.clear();
  co_await state->socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, error));
  if (!error) co_await asio::async_write(state->socket, asio::buffer(request.request), asio::redirect_error(asio::use_awaitable, error));
  if (!error) {
    // The streambuf's maximum size caps what `async_read_until` may buffer; going past it ends the
    // read with an error.
    asio::streambuf buffer(HTTP_HEADER_LIMIT + HTTP_BODY_LIMIT);
    // Without a Content-Length header the body is read until the stream ends, up to
    // `HTTP_BODY_LIMIT`.
    std::size_t content_length = HTTP_BODY_LIMIT;
    // The header lines, up to the empty line.
    while (true) {
      const auto length =
          co_await asio::async_read_until(state->socket, buffer, "\r\n", asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);
      response += line;
      if (line == "\r\n") break;
      // Headers longer than `HTTP_HEADER_LIMIT` end the request with `message_size`.
      if (response.size() > HTTP_HEADER_LIMIT) {
        error = asio::error::message_size;
        break;
      }
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.rfind("content-length:", 0) == 0) {
        try {
          // The value after the 15-character prefix is parsed and capped at `HTTP_BODY_LIMIT`, so
          // an announced 5,000,000 becomes that limit. A value that does not parse leaves the
          // previous length.
          content_length = std::min<std::size_t>(std::stoull(lower.substr(15)), HTTP_BODY_LIMIT);
        } catch (const std::exception&) {
        }
      }
    }
    if (!error) {
      // The body: what the headers announce, or up to the end of the stream, capped.
      std::string body(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      buffer.consume(buffer.size());
      std::array<char, 16384> chunk{};
      while (body.size() < content_length) {
        const auto got = co_await state->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        // Bytes received together with an error are kept before the loop stops.
        body.append(chunk.data(), got);
        if (error) break;
      }
      // End of stream is the normal end of a body with no declared length.
      if (error == asio::error::eof) error.clear();
      // The body is cut to `content_length`, so any extra bytes are dropped.
      body.resize(std::min(body.size(), content_length));
      response += body;
    }
  }
  state->timer.cancel();
  boost::system::error_code ignored;
  state->socket.close(ignored);
  // The order matters: a cancelled request sends nothing and logs nothing, and a time-out is
  // reported ahead of the socket error that closing the socket caused.
  if (token.cancelled()) co_return;
  if (state->timed_out) {
    log_refused("Tunnel HTTP request timed out");
    co_return;
  }
  if (error) {
    log_refused("Tunnel HTTP request failed");
    co_return;
  }
  if (!exit_may_answer_http(response)) {
    log_refused("Tunnel HTTP request not allowed");
    co_return;
  }
  // The circuit's exit socket may have been removed while the request ran; then there is nowhere
  // to send the answer.
  if (!get_exit_socket(circuit_id)) co_return;
  const auto parts = HttpResponseAssembler::split(response);
  // Responses needing more than `MAX_PARTS` parts are not sent, since the requester's assembler
  // would reject their total.
  if (parts.size() > HttpResponseAssembler::MAX_PARTS) {
    logger_->warn("Tunnel HTTP response too large ({} bytes)", response.size());
    co_return;
  }
  for (std::size_t index = 0; index < parts.size(); ++index) {
    HttpResponsePayload part;
    part.identifier = request.identifier;
    part.part = static_cast<std::uint16_t>(index);
    part.total = static_cast<std::uint16_t>(parts.size());
    part.response = parts[index];
    send_cell_back(circuit_id, part);
  }
}

// ---- exit node cache

void CorvaneTunnelCommunity::load_exitnode_cache() {
  // With no cache path configured, nothing is loaded.
  if (options_.exitnode_cache.empty()) return;
  std::error_code exists_error;
  if (!std::filesystem::exists(options_.exitnode_cache, exists_error)) {
    logger_->warn("Could not retrieve backup exitnode cache, file does not exist!");
    return;
  }
  std::ifstream file(options_.exitnode_cache, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file is read into a temporary network snapshot, and only its walkable addresses are used,
  // to walk to.
  vorn::Network cache;
  try {
    cache.load_snapshot(data);
  } catch (const std::exception& error) {
    logger_->warn("Could not read the exit node cache {}: {}", options_.exitnode_cache.string(), error.what());
    return;
  }
  for (const auto& address : cache.get_walkable_addresses()) walk_to(address);
}

void CorvaneTunnelCommunity::write_exitnode_cache() {
  if (options_.exitnode_cache.empty()) return;
  vorn::Network cache;
  // Only candidates with the BT exit flag are saved. The file is written atomically.
  for (const auto& peer : get_candidates(vorn::PEER_FLAG_EXIT_BT)) cache.add_verified_peer(peer);
  logger_->info("Writing exit nodes to cache file: {}", options_.exitnode_cache.string());
  try {
    common::write_file_atomically(options_.exitnode_cache, cache.snapshot());
  } catch (const std::exception& error) {
    logger_->warn("Could not write the exit node cache: {}", error.what());
  }
}

common::awaitable<void> CorvaneTunnelCommunity::unload() {
  // The dispatcher shuts down first, and the cache is written while peers are still known, before
  // the base community unloads.
  co_await dispatcher_->shutdown();
  write_exitnode_cache();
  co_await HiddenTunnelCommunity::unload();
}

}  // namespace corvane
