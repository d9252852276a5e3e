// Hidden services: swarms, introduction points, rendezvous points and end-to-end circuits.
#include "vorn/tunnel/hidden_community.hpp"

#include "common/errors.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"
#include "vorn/tunnel/tunnel_caches.hpp"

// GCC 12 reports Boost.Asio's coroutine frame deallocation in the longer coroutines below as
// mismatched with its allocation; both are the frame's own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn {

namespace {

// Request-cache prefixes: each kind of awaited answer gets its own identifier space, and the
// answer handlers look up the cache under the same prefix.
constexpr const char* ESTABLISH_INTRO_WAIT = "establish-intro";
constexpr const char* ESTABLISH_RENDEZVOUS_WAIT = "establish-rendezvous";
constexpr const char* INTRODUCE_WAIT = "introduce";
constexpr const char* LINK_RENDEZVOUS_WAIT = "link-rendezvous";
constexpr const char* E2E_WAIT = "e2e";
// The rendezvous cookie is this many random bytes. It keys both rendezvous_cookies_ at the
// rendezvous point and used_cookies_ at the seeder.
constexpr std::size_t COOKIE_SIZE = 20;
// A seeder remembers the cookies it met downloaders with this long, so a replayed
// introduction builds nothing.
constexpr double COOKIE_MEMORY = 600;

// Makes an answer-awaiting cell for a fresh identifier. Requests take these from locals: GCC 12
// destroys a closure temporary inside a co_await expression twice.
using PayloadMaker = std::function<std::string(std::uint16_t)>;

// A maker that packs `payload` as filled in, under the identifier the request gives it.
template <typename Payload>
PayloadMaker with_identifier(Payload payload) {
  // The closure is mutable and writes the identifier into its own copy before packing, so it can
  // be called for whatever identifier request() draws.
  return [payload = std::move(payload)](std::uint16_t identifier) mutable {
    payload.identifier = identifier;
    return pack_payload(payload);
  };
}

// A null circuit (the cell did not arrive on an own circuit) yields false. Otherwise the cell must
// have come from the last hop, the service or rendezvous point.
bool from_last_hop(const CellContext& context) {
  return context.circuit && context.hop + 1 == context.circuit->hops.size();
}

}  // namespace

HiddenTunnelCommunity::HiddenTunnelCommunity(std::string community_id, std::string name, CommunitySettings settings,
                                             TunnelSettings tunnel_settings, DHTCommunityProvider* dht_provider)
    : TunnelCommunity(std::move(community_id), std::move(name), std::move(settings), std::move(tunnel_settings)),
      dht_provider_(dht_provider) {
  // Setting up an introduction point only makes sense at the end of someone's circuit, so cells
  // arriving anywhere else are dropped before unpacking.
  add_cell_handler(CELL_ESTABLISH_INTRO, [this](const CellContext& context, std::string_view payload) {
    if (!context.exit_socket) {
      log_dropped(context.source, CELL_ESTABLISH_INTRO, "not at the end of a circuit");
      return;
    }
    on_establish_intro(context, unpack_payload<EstablishIntroPayload>(payload));
  });
  add_cell_handler(CELL_INTRO_ESTABLISHED, [this](const CellContext& c, std::string_view p) { on_intro_established(c, p); });
  add_cell_handler(CELL_ESTABLISH_RENDEZVOUS,
                   [this](const CellContext& c, std::string_view p) { on_establish_rendezvous(c, p); });
  add_cell_handler(CELL_RENDEZVOUS_ESTABLISHED,
                   [this](const CellContext& c, std::string_view p) { on_rendezvous_established_cell(c, p); });
  add_cell_handler(CELL_INTRODUCE_REQUEST, [this](const CellContext& c, std::string_view p) { on_introduce_request(c, p); });
  add_cell_handler(CELL_INTRODUCTION, [this](const CellContext& c, std::string_view p) { on_introduction(c, p); });
  add_cell_handler(CELL_INTRODUCE_ACK, [this](const CellContext& c, std::string_view p) { on_introduce_ack(c, p); });
  add_cell_handler(CELL_LINK_RENDEZVOUS, [this](const CellContext& c, std::string_view p) { on_link_rendezvous(c, p); });
  add_cell_handler(CELL_RENDEZVOUS_LINKED, [this](const CellContext& c, std::string_view p) { on_rendezvous_linked(c, p); });
  add_cell_handler(CELL_E2E_CREATED, [this](const CellContext& c, std::string_view p) { on_e2e_created(c, p); });
  const auto& config = this->tunnel_settings();
  // Both periodic jobs first run one interval after construction and then once every interval.
  register_task("swarm lookups", [this] { do_peer_discovery(); }, seconds(config.swarm_lookup_interval),
                seconds(config.swarm_lookup_interval));
  register_task("announce introduction points", [this] { announce_introduction_points(); },
                seconds(config.intro_announce_interval), seconds(config.intro_announce_interval));
}

HiddenTunnelCommunity::~HiddenTunnelCommunity() = default;

// ---- swarms

void HiddenTunnelCommunity::join_swarm(const std::string& info_hash, std::size_t hops, Swarm::PeerCallback callback,
                                       bool seeding) {
  // Only 20-byte info hashes and 1 to 3 hops are accepted. A repeated join keeps the existing
  // Swarm object with its connections and only updates hops, role and callback.
  if (info_hash.size() != 20 || hops < 1 || hops > 3) {
    logger_->error("Cannot join a swarm with info hash of {} bytes and {} hops", info_hash.size(), hops);
    return;
  }
  auto& swarm = swarms_[info_hash];
  if (!swarm) {
    swarm = std::make_shared<Swarm>();
    swarm->info_hash = info_hash;
    logger_->info("Joined hidden swarm {} ({} hops, {})", to_hex(info_hash), hops, seeding ? "seeding" : "downloading");
  }
  swarm->hops = hops;
  swarm->seeding = seeding;
  swarm->callback = std::move(callback);
  // Downloaders start a lookup at once. The lookup_running flag, shared with do_peer_discovery and
  // cleared by lookup_swarm, stops a second lookup for the same swarm from starting.
  if (!seeding && !swarm->lookup_running && !unloading_) {
    swarm->lookup_running = true;
    register_anonymous_task("swarm lookup", [this, info_hash]() { return lookup_swarm(info_hash); });
  }
}

void HiddenTunnelCommunity::leave_swarm(const std::string& info_hash) {
  if (!swarms_.erase(info_hash)) return;
  // Ids are collected first so that removing circuits does not change the map being iterated.
  // Since the swarm is already erased, the remove_circuit override finds no swarm to credit bytes
  // to.
  std::vector<std::uint32_t> ids;
  for (const auto& [circuit_id, circuit] : circuits()) {
    if (circuit->info_hash == info_hash) ids.push_back(circuit_id);
  }
  for (auto circuit_id : ids) remove_circuit(circuit_id, "left the swarm", DESTROY_REASON_LEFT_SWARM);
  // Dropping the key means a later join of this swarm generates a fresh seeder key.
  swarm_keys_.erase(info_hash);
  logger_->info("Left hidden swarm {}", to_hex(info_hash));
}

std::shared_ptr<Swarm> HiddenTunnelCommunity::get_swarm(const std::string& info_hash) const {
  auto found = swarms_.find(info_hash);
  return found == swarms_.end() ? nullptr : found->second;
}

std::size_t HiddenTunnelCommunity::swarm_connections(const Swarm& swarm, bool ready) const {
  std::size_t count = 0;
  // Ids whose circuit no longer exists are skipped, so a stale entry in connections counts as
  // neither ready nor unready.
  for (auto circuit_id : swarm.connections) {
    if (auto circuit = get_circuit(circuit_id)) count += circuit->is_ready() == ready ? 1 : 0;
  }
  return count;
}

std::uint64_t HiddenTunnelCommunity::swarm_bytes_up(const Swarm& swarm) const {
  // Bytes of removed circuits were folded into removed_bytes_* by remove_circuit, so the totals do
  // not drop when a connection closes.
  auto total = swarm.removed_bytes_up;
  for (auto circuit_id : swarm.connections) {
    if (auto circuit = get_circuit(circuit_id)) total += circuit->bytes_up;
  }
  return total;
}

std::uint64_t HiddenTunnelCommunity::swarm_bytes_down(const Swarm& swarm) const {
  auto total = swarm.removed_bytes_down;
  for (auto circuit_id : swarm.connections) {
    if (auto circuit = get_circuit(circuit_id)) total += circuit->bytes_down;
  }
  return total;
}

const PrivateKey& HiddenTunnelCommunity::swarm_key(const std::string& info_hash) {
  auto found = swarm_keys_.find(info_hash);
  // The key is created lazily, once per info hash. Every introduction point of that swarm then
  // advertises the same seeder key, and on_introduction opens sealed introductions with it.
  if (found == swarm_keys_.end()) found = swarm_keys_.emplace(info_hash, PrivateKey::generate()).first;
  return found->second;
}

bool HiddenTunnelCommunity::serves_introduction_point(const std::string& seeder_key) const {
  // A linear scan: a match on the seeder key counts whatever info hash it is paired with.
  for (const auto& [key, circuit_id] : served_introduction_points_) {
    if (key.second == seeder_key) return true;
  }
  return false;
}

// ---- answers to our own cells

common::awaitable<std::optional<std::string>> HiddenTunnelCommunity::wait_answer(std::shared_ptr<CellAnswerCache> cache) {
  try {
    // The wait ends either with the answer or with the cache's finished token. Both kinds of
    // cancellation become nullopt, so callers handle a missing answer the same way as a refusal.
    auto answer = co_await cache->answer.get(cache->finished_token());
    co_return std::optional<std::string>(std::move(answer));
  } catch (const common::Cancelled&) {
  } catch (const FutureCancelled&) {
  }
  co_return std::nullopt;
}

common::awaitable<std::optional<std::string>> HiddenTunnelCommunity::request(
    std::shared_ptr<Circuit> circuit, std::string prefix, std::uint8_t id,
    std::function<std::string(std::uint16_t)> payload_for) {
  // The identifier is drawn before the payload exists, which is why the payload comes from a maker
  // that receives it.
  const auto identifier = new_identifier(prefix);
  auto cache = std::make_shared<CellAnswerCache>(prefix, identifier, tunnel_settings().rendezvous_timeout);
  cache->circuit_id = circuit->circuit_id;
  // If the cache refuses the entry, nothing is sent.
  if (!request_cache().add(cache)) co_return std::nullopt;
  // The cell is addressed to the last hop. On a failed send the cache entry is popped so it does
  // not linger until it expires.
  if (!send_cell(circuit, circuit->hops.size() - 1, id, payload_for(identifier))) {
    request_cache().pop(prefix, identifier);
    co_return std::nullopt;
  }
  co_return co_await wait_answer(cache);
}

void HiddenTunnelCommunity::answer(const CellContext& context, const std::string& prefix, std::uint16_t identifier,
                                   std::string_view payload) {
  auto cache = request_cache().get_as<CellAnswerCache>(prefix, identifier);
  // An answer counts only when it comes from the last hop of the very circuit the request was sent
  // on. A matching identifier from another circuit is dropped.
  if (!from_last_hop(context) || !cache || cache->circuit_id != context.circuit_id) {
    log_dropped(context.source, CELL_MESSAGE, "unexpected " + prefix + " answer");
    return;
  }
  cache->answer.set_result(std::string(payload));
  request_cache().pop(prefix, identifier);
}

// ---- seeder: introduction points

void HiddenTunnelCommunity::create_introduction_point(const std::string& info_hash, std::size_t hops) {
  if (info_hash.size() != 20 || hops < 1 || hops > 3) {
    logger_->error("Cannot create an introduction point with {} hops", hops);
    return;
  }
  // The circuit gets one hop more than the seeder's own hops because its last hop is the
  // introduction point; for example, hops 2 builds a 3-hop circuit.
  auto circuit = create_circuit(hops + 1, CircuitType::IP_SEEDER, {}, info_hash);
  if (!circuit) return;
  register_anonymous_task("establish introduction point", [this, circuit]() { return establish_intro(circuit); });
}

common::awaitable<void> HiddenTunnelCommunity::establish_intro(std::shared_ptr<Circuit> circuit) {
  const bool ready = co_await circuit->ready.get();
  if (!ready || unloading_) co_return;
  const auto& key = swarm_key(circuit->info_hash);
  const auto seeder_key = key.pub().key_to_bin();
  // The signature covers the info hash together with the introduction point's own public key. The
  // point checks it against its own key, so the request cannot be reused at another node.
  const auto signature =
      key.signature(EstablishIntroPayload::signed_part(circuit->info_hash, circuit->hops.back().peer->public_key_bin()));
  EstablishIntroPayload establish_intro;
  establish_intro.info_hash = circuit->info_hash;
  establish_intro.seeder_key = seeder_key;
  establish_intro.signature = signature;
  const PayloadMaker make_establish_intro = with_identifier(std::move(establish_intro));
  const std::string establish_intro_wait = ESTABLISH_INTRO_WAIT;
  auto answer_payload = co_await request(circuit, establish_intro_wait, CELL_ESTABLISH_INTRO, make_establish_intro);
  // If the circuit was removed while the answer was awaited, nothing is left to clean up.
  if (!get_circuit(circuit->circuit_id)) co_return;
  if (!answer_payload || unpack_payload<IntroEstablishedPayload>(*answer_payload).status != STATUS_OK) {
    remove_circuit(circuit->circuit_id, "introduction point refused or did not answer", DESTROY_REASON_FAILED);
    co_return;
  }
  circuit->intro_established = true;
  logger_->info("Introduction point {} serves {}", circuit->hops.back().peer->address.to_string(), to_hex(circuit->info_hash));
}

void HiddenTunnelCommunity::on_intro_established(const CellContext& context, std::string_view payload) {
  auto established = unpack_payload<IntroEstablishedPayload>(payload);
  answer(context, ESTABLISH_INTRO_WAIT, established.identifier, payload);
}

void HiddenTunnelCommunity::on_establish_intro(const CellContext& context, const EstablishIntroPayload& payload) {
  auto exit = context.exit_socket;
  // Every outcome, success or failure, is answered on the same exit circuit under the request's
  // identifier.
  auto reply = [&](std::uint8_t status) {
    IntroEstablishedPayload established;
    established.identifier = payload.identifier;
    established.status = status;
    send_cell_back(exit->circuit_id, established);
  };
  auto seeder = PublicKey::try_from_bin(payload.seeder_key);
  if (!seeder ||
      !seeder->verify(payload.signature,
                      EstablishIntroPayload::signed_part(payload.info_hash, my_peer()->public_key_bin()))) {
    log_dropped(context.source, CELL_ESTABLISH_INTRO, "not signed by the seeder key it names");
    reply(STATUS_FAILED);
    return;
  }
  // Only a plain circuit end may become an introduction point: one not extending, with no UDP
  // socket opened, and with a DHT available to announce it in.
  if (exit->role != ExitSocket::Role::END || exit->extending || exit->enabled() || !dht_provider_) {
    reply(STATUS_FAILED);
    return;
  }
  exit->role = ExitSocket::Role::INTRODUCTION_POINT;
  const auto key = std::make_pair(payload.info_hash, payload.seeder_key);
  auto previous = served_introduction_points_.find(key);
  if (previous != served_introduction_points_.end() && previous->second != exit->circuit_id) {
    // The seeder replaced its circuit to this node; the older one is of no use now.
    const auto old_circuit = previous->second;
    served_introduction_points_.erase(previous);
    remove_exit_socket(old_circuit, "replaced introduction point", DESTROY_REASON_NOT_NEEDED);
  }
  // One circuit per (info hash, seeder key) pair. The point is announced at once rather than
  // waiting for the periodic announce.
  served_introduction_points_[key] = exit->circuit_id;
  reply(STATUS_OK);
  logger_->info("Introduction point for {} on circuit {}", to_hex(payload.info_hash), exit->circuit_id);
  register_anonymous_task("announce introduction point", [this, key]() { return announce(key.first, key.second); });
}

common::awaitable<void> HiddenTunnelCommunity::announce(std::string info_hash, std::string seeder_key) {
  if (!dht_provider_) co_return;
  IntroductionPoint point;
  point.address = my_address();
  point.public_key = my_peer()->public_key_bin();
  point.seeder_key = seeder_key;
  // last_seen lets downloaders keep only the newest point per seeder key when a lookup returns
  // several.
  point.last_seen = static_cast<std::uint64_t>(unix_time());
  const bool stored = co_await dht_provider_->announce(info_hash, point);
  if (!stored) logger_->info("No DHT node stored the introduction point for {} yet", to_hex(info_hash));
}

void HiddenTunnelCommunity::announce_introduction_points() {
  if (unloading_) return;
  for (const auto& [key, circuit_id] : served_introduction_points_) {
    const auto info_hash = key.first;
    const auto seeder_key = key.second;
    register_anonymous_task("announce introduction point",
                            [this, info_hash, seeder_key]() { return announce(info_hash, seeder_key); });
  }
  const double now = unix_time();
  // Cookies older than 600 seconds are forgotten. A cookie recorded at Unix time 1000 is dropped
  // by the first run after 1600, and after that a replay of it would be accepted again.
  std::erase_if(used_cookies_, [now](const auto& entry) { return now - entry.second > COOKIE_MEMORY; });
}

// ---- downloader: lookups and rendezvous

void HiddenTunnelCommunity::do_peer_discovery() {
  if (unloading_ || is_unloaded()) return;
  for (const auto& [info_hash, swarm] : swarms_) {
    if (swarm->seeding || swarm->lookup_running) continue;
    // Connections being built count towards the limit, so a swarm with 2 connected and 1
    // connecting under a limit of 3 is skipped.
    if (swarm->connections.size() + swarm->connecting.size() >= tunnel_settings().max_swarm_connections) continue;
    swarm->lookup_running = true;
    const auto hash = info_hash;
    register_anonymous_task("swarm lookup", [this, hash]() { return lookup_swarm(hash); });
  }
}

common::awaitable<void> HiddenTunnelCommunity::lookup_swarm(std::string info_hash) {
  auto swarm = get_swarm(info_hash);
  if (!swarm) co_return;
  if (!dht_provider_) {
    swarm->lookup_running = false;
    logger_->warn("No DHT to look up hidden swarm {} in", to_hex(info_hash));
    co_return;
  }
  swarm->last_lookup = unix_time();
  std::optional<std::pair<std::string, std::vector<IntroductionPoint>>> found;
  try {
    found = co_await dht_provider_->lookup(info_hash);
  } catch (const common::Cancelled&) {
    // Cancellation is passed on so the task manager ends the task. Any other error is logged and
    // leaves found empty, which ends the lookup below.
    throw;
  } catch (...) {
    logger_->warn("Lookup of hidden swarm {} failed: {}", to_hex(info_hash),
                  common::describe_exception(std::current_exception()));
  }
  // The flag is cleared on every path past this point. The identity check discards results for a
  // swarm that was left, or left and joined again, while the lookup ran.
  swarm->lookup_running = false;
  if (swarm != get_swarm(info_hash) || !found) co_return;
  // Points carrying this node's own seeder key are skipped so a node that seeds and downloads the
  // same swarm does not connect to itself.
  auto own_seeder_key = swarm_keys_.count(info_hash) ? swarm_keys_.at(info_hash).pub().key_to_bin() : std::string();
  std::map<std::string, IntroductionPoint> seeders;
  for (const auto& point : found->second) {
    if (point.seeder_key == own_seeder_key) continue;
    auto& newest = seeders[point.seeder_key];
    // An empty public_key marks the entry that operator[] just created. Otherwise the point with
    // the larger last_seen wins.
    if (newest.public_key.empty() || point.last_seen > newest.last_seen) newest = point;
  }
  swarm->seeders = seeders;
  logger_->debug("Hidden swarm {}: {} seeders", to_hex(info_hash), seeders.size());
  for (const auto& [seeder_key, point] : seeders) {
    if (swarm->connections.size() + swarm->connecting.size() >= tunnel_settings().max_swarm_connections) break;
    // A seeder already being connected to, or already reached through a live circuit, gets no
    // second attempt.
    if (swarm->connecting.count(seeder_key)) continue;
    bool connected = false;
    for (auto circuit_id : swarm->connections) {
      auto circuit = get_circuit(circuit_id);
      connected = connected || (circuit && circuit->seeder_key == seeder_key);
    }
    if (connected) continue;
    swarm->connecting.insert(seeder_key);
    const auto hash = info_hash;
    const auto intro = point;
    register_anonymous_task("connect to seeder", [this, hash, intro]() { return connect_to_seeder(hash, intro); });
  }
}

common::awaitable<void> HiddenTunnelCommunity::connect_to_seeder(std::string info_hash, IntroductionPoint point) {
  auto swarm = get_swarm(info_hash);
  if (!swarm) co_return;
  const auto seeder_key = point.seeder_key;
  struct Done {
    HiddenTunnelCommunity* self;
    std::string info_hash;
    std::string seeder_key;
    // This destructor runs on every exit path, including destruction of a cancelled coroutine
    // frame, so the seeder never stays in connecting.
    ~Done() {
      if (auto swarm = self->get_swarm(info_hash)) swarm->connecting.erase(seeder_key);
    }
  } done{this, info_hash, seeder_key};
  auto seeder = PublicKey::try_from_bin(seeder_key);
  if (!seeder || !PublicKey::try_from_bin(point.public_key)) co_return;

  // The rendezvous point: any known peer but the introduction point.
  std::vector<PeerPtr> choices;
  // The introduction point is excluded so the two circuits for this seeder do not end at the same
  // node.
  for (auto& peer : get_peers()) {
    if (peer->public_key_bin() != point.public_key) choices.push_back(peer);
  }
  if (choices.empty()) co_return;
  auto rendezvous = choices[secure_random_uniform(static_cast<std::uint32_t>(choices.size()))];
  // The rendezvous peer is fixed as the last hop. The circuit joins connections at once, so the
  // limit counts it and its bytes are credited to the swarm when it is removed.
  auto rp = create_circuit(swarm->hops + 1, CircuitType::RP_DOWNLOADER, {}, info_hash, rendezvous);
  if (!rp) co_return;
  rp->seeder_key = seeder_key;
  swarm->connections.insert(rp->circuit_id);
  const auto rp_id = rp->circuit_id;
  auto give_up = [this, rp_id](const std::string& why) {
    if (get_circuit(rp_id)) remove_circuit(rp_id, why, DESTROY_REASON_FAILED);
  };

  const bool built = co_await rp->built.get();
  // A circuit that was never built has already been closed, so there is nothing to give up.
  if (!built) co_return;
  const auto cookie = random_bytes(COOKIE_SIZE);
  EstablishRendezvousPayload establish_rendezvous;
  establish_rendezvous.cookie = cookie;
  const PayloadMaker make_establish_rendezvous = with_identifier(std::move(establish_rendezvous));
  const std::string establish_rendezvous_wait = ESTABLISH_RENDEZVOUS_WAIT;
  auto established = co_await request(rp, establish_rendezvous_wait, CELL_ESTABLISH_RENDEZVOUS, make_establish_rendezvous);
  if (!established || unpack_payload<RendezvousEstablishedPayload>(*established).status != STATUS_OK) {
    give_up("rendezvous point refused or did not answer");
    co_return;
  }

  auto joined = co_await introduce(rp, rendezvous, point, cookie);
  // Comparing against rp itself also catches the case where the id now belongs to a different
  // circuit.
  if (!joined || get_circuit(rp_id) != rp) {
    give_up("the seeder did not come to the rendezvous");
    co_return;
  }
  auto e2e = unpack_payload<E2ECreatedPayload>(*joined);
  // finish checks the seeder's reply against its encryption key. Failing keys mean the reply did
  // not come from the holder of that seeder key.
  auto keys = rp->e2e_handshake->finish(seeder->encryption_key(), e2e.key, e2e.auth);
  rp->e2e_handshake.reset();
  if (!keys) {
    give_up("the other end is not the seeder it claims to be");
    co_return;
  }
  rp->e2e = std::make_unique<HopKeys>(std::move(*keys));
  set_circuit_ready(rp);
  logger_->info("Reached a seeder of {} through rendezvous circuit {}", to_hex(info_hash), rp_id);
  swarm = get_swarm(info_hash);
  // The downloader's callback receives the circuit's pseudo-address, the Class E address that
  // refused_target keeps out of exit traffic.
  if (swarm && swarm->callback) swarm->callback(circuit_id_to_ip(rp_id));
}

common::awaitable<std::optional<std::string>> HiddenTunnelCommunity::introduce(std::shared_ptr<Circuit> rp,
                                                                              PeerPtr rendezvous,
                                                                              IntroductionPoint point,
                                                                              std::string cookie) {
  const auto rp_id = rp->circuit_id;
  const auto info_hash = rp->info_hash;
  const auto seeder_key = point.seeder_key;
  auto seeder = PublicKey::try_from_bin(seeder_key);
  auto intro_key = PublicKey::try_from_bin(point.public_key);
  auto swarm = get_swarm(info_hash);
  if (!seeder || !intro_key || !swarm) co_return std::nullopt;
  // This node may itself be the seeder's introduction point: then it hands the introduction
  // to the seeder's circuit directly.
  const bool own_point = intro_key->key_to_bin() == my_peer()->public_key_bin();
  std::shared_ptr<Circuit> ip;
  if (!own_point) {
    // The introduction travels through a circuit that ends at the introduction point.
    auto intro_peer = std::make_shared<Peer>(std::move(*intro_key), point.address);
    // The introduction circuit also gets hops plus one, with the introduction point fixed as its
    // last hop. It is built while the rendezvous circuit already waits.
    ip = create_circuit(swarm->hops + 1, CircuitType::IP_DOWNLOADER, {}, info_hash, intro_peer);
    if (!ip) co_return std::nullopt;
    ip->seeder_key = seeder_key;
    const bool intro_built = co_await ip->built.get();
    if (!intro_built || get_circuit(rp_id) != rp) {
      if (get_circuit(ip->circuit_id)) remove_circuit(ip->circuit_id, "rendezvous gone", DESTROY_REASON_NOT_NEEDED);
      co_return std::nullopt;
    }
  }
  // The handshake state lives on the rendezvous circuit, where connect_to_seeder finishes it when
  // the seeder's answer arrives.
  rp->e2e_handshake = std::make_unique<HandshakeState>();
  IntroductionSecret secret;
  secret.cookie = cookie;
  secret.rendezvous_key = rendezvous->public_key_bin();
  secret.rendezvous_address = rendezvous->address;
  secret.key = rp->e2e_handshake->public_key();
  // The secret is sealed to the seeder's key, so the introduction point and rendezvous point only
  // pass on bytes they cannot read.
  const auto sealed = seal_to(seeder->encryption_key(), pack_payload(secret));
  // The seeder may answer through the rendezvous point before the introduction point does.
  auto e2e_wait = std::make_shared<CellAnswerCache>(E2E_WAIT, rp_id, tunnel_settings().rendezvous_timeout);
  e2e_wait->circuit_id = rp_id;
  // The wait is keyed by the rendezvous circuit id and registered before anything is sent. Any
  // earlier wait under that id is dropped first.
  request_cache().pop(E2E_WAIT, rp_id);
  request_cache().add(e2e_wait);
  if (own_point) {
    auto served = served_introduction_points_.find({info_hash, seeder_key});
    IntroductionPayload introduction;
    introduction.info_hash = info_hash;
    introduction.sealed = sealed;
    // When this node is itself the introduction point, it forwards the introduction straight back
    // along the seeder's introduction circuit.
    if (served == served_introduction_points_.end() || !send_cell_back(served->second, introduction)) {
      request_cache().pop(E2E_WAIT, rp_id);
      co_return std::nullopt;
    }
    co_return co_await wait_answer(e2e_wait);
  }
  IntroduceRequestPayload introduce_request;
  introduce_request.info_hash = info_hash;
  introduce_request.seeder_key = seeder_key;
  introduce_request.sealed = sealed;
  const PayloadMaker make_introduce_request = with_identifier(std::move(introduce_request));
  const std::string introduce_wait = INTRODUCE_WAIT;
  auto acknowledged = co_await request(ip, introduce_wait, CELL_INTRODUCE_REQUEST, make_introduce_request);
  // The introduction circuit is single-use and is removed whether or not the point acknowledged.
  if (get_circuit(ip->circuit_id)) remove_circuit(ip->circuit_id, "introduction sent", DESTROY_REASON_NOT_NEEDED);
  if (!acknowledged || unpack_payload<IntroduceAckPayload>(*acknowledged).status != STATUS_OK) {
    request_cache().pop(E2E_WAIT, rp_id);
    co_return std::nullopt;
  }
  co_return co_await wait_answer(e2e_wait);
}

void HiddenTunnelCommunity::on_establish_rendezvous(const CellContext& context, std::string_view payload) {
  auto request_payload = unpack_payload<EstablishRendezvousPayload>(payload);
  auto exit = context.exit_socket;
  if (!exit) {
    log_dropped(context.source, CELL_ESTABLISH_RENDEZVOUS, "not at the end of a circuit");
    return;
  }
  RendezvousEstablishedPayload reply;
  reply.identifier = request_payload.identifier;
  if (exit->role != ExitSocket::Role::END || exit->extending || exit->enabled() ||
      rendezvous_cookies_.count(request_payload.cookie)) {
    reply.status = STATUS_FAILED;
  } else {
    exit->role = ExitSocket::Role::RENDEZVOUS_POINT;
    exit->cookie = request_payload.cookie;
    rendezvous_cookies_[request_payload.cookie] = exit->circuit_id;
  }
  send_cell_back(exit->circuit_id, reply);
}

void HiddenTunnelCommunity::on_rendezvous_established_cell(const CellContext& context, std::string_view payload) {
  auto established = unpack_payload<RendezvousEstablishedPayload>(payload);
  answer(context, ESTABLISH_RENDEZVOUS_WAIT, established.identifier, payload);
}

void HiddenTunnelCommunity::on_introduce_request(const CellContext& context, std::string_view payload) {
  auto introduce = unpack_payload<IntroduceRequestPayload>(payload);
  auto exit = context.exit_socket;
  if (!exit) {
    log_dropped(context.source, CELL_INTRODUCE_REQUEST, "not at the end of a circuit");
    return;
  }
  IntroduceAckPayload ack;
  ack.identifier = introduce.identifier;
  ack.status = STATUS_FAILED;
  auto served = served_introduction_points_.find({introduce.info_hash, introduce.seeder_key});
  // The acknowledgement reports OK only when this node serves that exact pair and the introduction
  // could be sent down the seeder's circuit.
  if (exit->role == ExitSocket::Role::END && served != served_introduction_points_.end()) {
    IntroductionPayload introduction;
    introduction.info_hash = introduce.info_hash;
    introduction.sealed = introduce.sealed;
    if (send_cell_back(served->second, introduction)) ack.status = STATUS_OK;
  }
  send_cell_back(exit->circuit_id, ack);
}

void HiddenTunnelCommunity::on_introduce_ack(const CellContext& context, std::string_view payload) {
  auto ack = unpack_payload<IntroduceAckPayload>(payload);
  answer(context, INTRODUCE_WAIT, ack.identifier, payload);
}

// ---- seeder: meeting downloaders

void HiddenTunnelCommunity::on_introduction(const CellContext& context, std::string_view payload) {
  auto introduction = unpack_payload<IntroductionPayload>(payload);
  auto circuit = context.circuit;
  // Introductions are accepted only from the last hop of this seeder's introduction circuit for
  // the same info hash.
  if (!from_last_hop(context) || circuit->type != CircuitType::IP_SEEDER ||
      circuit->info_hash != introduction.info_hash) {
    log_dropped(context.source, CELL_INTRODUCTION, "introduction outside an introduction-point circuit");
    return;
  }
  auto swarm = get_swarm(circuit->info_hash);
  auto key = swarm_keys_.find(circuit->info_hash);
  if (!swarm || key == swarm_keys_.end()) return;
  auto opened = open_sealed(key->second, introduction.sealed);
  if (!opened) {
    log_dropped(context.source, CELL_INTRODUCTION, "introduction not sealed to this seeder");
    return;
  }
  auto secret = unpack_payload<IntroductionSecret>(*opened);
  if (used_cookies_.count(secret.cookie)) {
    log_dropped(context.source, CELL_INTRODUCTION, "replayed introduction");
    return;
  }
  std::size_t meeting = 0;
  for (auto circuit_id : swarm->connections) {
    auto other = get_circuit(circuit_id);
    meeting += other && other->type == CircuitType::RP_SEEDER ? 1 : 0;
  }
  // Only rendezvous circuits this seeder built count here. For example, with a limit of 5 and 5
  // RP_SEEDER connections, further downloaders are ignored without an answer.
  if (meeting >= tunnel_settings().max_seeder_rendezvous) {
    logger_->info("Not meeting another downloader of {}: {} rendezvous already", to_hex(circuit->info_hash), meeting);
    return;
  }
  // The cookie is recorded before the meeting starts, so a second copy arriving while the first is
  // still being built is already refused as a replay.
  used_cookies_[secret.cookie] = unix_time();
  register_anonymous_task("meet downloader",
                          [this, circuit, secret]() { return meet_downloader(circuit, secret); });
}

common::awaitable<void> HiddenTunnelCommunity::meet_downloader(std::shared_ptr<Circuit> intro_circuit,
                                                               IntroductionSecret secret) {
  const auto info_hash = intro_circuit->info_hash;
  auto swarm = get_swarm(info_hash);
  auto key = swarm_keys_.find(info_hash);
  auto rendezvous_key = PublicKey::try_from_bin(secret.rendezvous_key);
  if (!swarm || key == swarm_keys_.end() || !rendezvous_key) co_return;
  // A rendezvous point that is this node itself is declined, because a circuit cannot end at its
  // own start.
  if (rendezvous_key->key_to_bin() == my_peer()->public_key_bin()) co_return;
  // handshake_respond yields the reply key, the auth value and the session keys from the
  // downloader's handshake key. It answers nothing when that key cannot be used.
  auto response = handshake_respond(key->second, secret.key);
  if (!response) co_return;
  auto rendezvous = std::make_shared<Peer>(std::move(*rendezvous_key), secret.rendezvous_address);
  auto rp = create_circuit(swarm->hops + 1, CircuitType::RP_SEEDER, {}, info_hash, rendezvous);
  if (!rp) co_return;
  swarm->connections.insert(rp->circuit_id);
  const bool built = co_await rp->built.get();
  if (!built) co_return;
  LinkRendezvousPayload link_rendezvous;
  link_rendezvous.cookie = secret.cookie;
  link_rendezvous.key = response->public_key;
  link_rendezvous.auth = response->auth;
  const PayloadMaker make_link_rendezvous = with_identifier(std::move(link_rendezvous));
  const std::string link_rendezvous_wait = LINK_RENDEZVOUS_WAIT;
  auto linked = co_await request(rp, link_rendezvous_wait, CELL_LINK_RENDEZVOUS, make_link_rendezvous);
  // If the circuit was removed or its id reused while waiting, it is not touched.
  if (get_circuit(rp->circuit_id) != rp) co_return;
  if (!linked || unpack_payload<RendezvousLinkedPayload>(*linked).status != STATUS_OK) {
    remove_circuit(rp->circuit_id, "rendezvous point could not link", DESTROY_REASON_FAILED);
    co_return;
  }
  // The seeder answered the handshake, so it sends with the responder's key.
  rp->e2e = std::make_unique<HopKeys>();
  rp->e2e->forward = std::move(response->keys.backward);
  rp->e2e->backward = std::move(response->keys.forward);
  rp->e2e_responder = true;
  set_circuit_ready(rp);
  logger_->info("Met a downloader of {} on rendezvous circuit {}", to_hex(info_hash), rp->circuit_id);
  // This is a hook for subclasses; in this class it does nothing.
  on_rendezvous_established(rp);
}

void HiddenTunnelCommunity::on_rendezvous_established(const std::shared_ptr<Circuit>&) {}

void HiddenTunnelCommunity::on_link_rendezvous(const CellContext& context, std::string_view payload) {
  auto link = unpack_payload<LinkRendezvousPayload>(payload);
  auto exit = context.exit_socket;
  if (!exit) {
    log_dropped(context.source, CELL_LINK_RENDEZVOUS, "not at the end of a circuit");
    return;
  }
  RendezvousLinkedPayload reply;
  reply.identifier = link.identifier;
  reply.status = STATUS_FAILED;
  auto cookie = rendezvous_cookies_.find(link.cookie);
  std::shared_ptr<ExitSocket> downloader_end;
  if (cookie != rendezvous_cookies_.end()) downloader_end = get_exit_socket(cookie->second);
  // Linking needs a cookie still held by another circuit in the rendezvous role, and a fresh plain
  // circuit end for the seeder. Otherwise only a failure reply goes back.
  if (!downloader_end || downloader_end == exit || downloader_end->role != ExitSocket::Role::RENDEZVOUS_POINT ||
      exit->role != ExitSocket::Role::END || exit->extending || exit->enabled()) {
    send_cell_back(exit->circuit_id, reply);
    return;
  }
  // The cookie is erased before anything is sent, so a second link attempt with it fails.
  rendezvous_cookies_.erase(cookie);
  E2ECreatedPayload created;
  created.key = link.key;
  created.auth = link.auth;
  // The seeder's handshake reply reaches the downloader before the two ends are joined. After the
  // join, cells are passed between the two exit circuits.
  send_cell_back(downloader_end->circuit_id, created);
  reply.status = STATUS_OK;
  send_cell_back(exit->circuit_id, reply);
  join_exit_sockets(downloader_end->circuit_id, exit->circuit_id);
}

void HiddenTunnelCommunity::on_rendezvous_linked(const CellContext& context, std::string_view payload) {
  auto linked = unpack_payload<RendezvousLinkedPayload>(payload);
  answer(context, LINK_RENDEZVOUS_WAIT, linked.identifier, payload);
}

void HiddenTunnelCommunity::on_e2e_created(const CellContext& context, std::string_view payload) {
  unpack_payload<E2ECreatedPayload>(payload);
  if (!from_last_hop(context) || context.circuit->type != CircuitType::RP_DOWNLOADER) {
    log_dropped(context.source, CELL_E2E_CREATED, "end-to-end answer outside a rendezvous circuit");
    return;
  }
  // This wait is keyed by the circuit id instead of an identifier, matching how introduce
  // registered it.
  auto cache = request_cache().get_as<CellAnswerCache>(E2E_WAIT, context.circuit_id);
  if (!cache) return;
  cache->answer.set_result(std::string(payload));
  request_cache().pop(E2E_WAIT, context.circuit_id);
}

// ---- clean-up

void HiddenTunnelCommunity::remove_circuit(std::uint32_t circuit_id, const std::string& additional_info,
                                           std::uint16_t reason, bool destroyed_by_neighbour) {
  if (auto circuit = get_circuit(circuit_id)) {
    // Bytes are credited to the swarm only if the circuit was still listed among its connections,
    // so no circuit is counted twice.
    if (auto swarm = get_swarm(circuit->info_hash); swarm && swarm->connections.erase(circuit_id)) {
      swarm->removed_bytes_up += circuit->bytes_up;
      swarm->removed_bytes_down += circuit->bytes_down;
    }
    // Popping the end-to-end wait ends any introduce() still waiting on this circuit.
    request_cache().pop(E2E_WAIT, circuit_id);
  }
  TunnelCommunity::remove_circuit(circuit_id, additional_info, reason, destroyed_by_neighbour);
}

std::shared_ptr<ExitSocket> HiddenTunnelCommunity::remove_exit_socket(std::uint32_t circuit_id,
                                                                      const std::string& additional_info,
                                                                      std::uint16_t reason,
                                                                      bool destroyed_by_neighbour) {
  // Introduction-point and cookie entries that point at this circuit go with it, so later requests
  // do not reach a removed socket.
  std::erase_if(served_introduction_points_, [circuit_id](const auto& entry) { return entry.second == circuit_id; });
  std::erase_if(rendezvous_cookies_, [circuit_id](const auto& entry) { return entry.second == circuit_id; });
  return TunnelCommunity::remove_exit_socket(circuit_id, additional_info, reason, destroyed_by_neighbour);
}

common::awaitable<void> HiddenTunnelCommunity::unload() {
  // With no swarms left, running tasks find no swarm and stop, and circuit removals during unload
  // credit bytes to none.
  swarms_.clear();
  co_await TunnelCommunity::unload();
}

}  // namespace vorn
