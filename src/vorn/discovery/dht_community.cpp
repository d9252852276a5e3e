// DHT messages, lookups and storage.
#include "vorn/discovery/dht_community.hpp"

#include <sodium.h>

#include <algorithm>
#include <set>

#include "common/errors.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"

namespace vorn {

namespace {

constexpr const char* REQUEST_PREFIX = "dht-request";
// Room for values in one find response, below the usual datagram size.
constexpr std::size_t MAX_VALUE_BYTES_PER_RESPONSE = 1000;

class DHTRequestCache : public RandomNumberCache {
 public:
  explicit DHTRequestCache(PeerPtr peer)
      : RandomNumberCache(REQUEST_PREFIX, DHTCommunity::REQUEST_TIMEOUT), peer(std::move(peer)) {}
  void on_timeout() override {
    find.set_result(std::nullopt);
    answered.set_result(false);
  }
  PeerPtr peer;
  Future<std::optional<FindResult>> find;
  Future<bool> answered;
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
};

}  // namespace

void NodeListFormat::pack(Writer& writer, const std::vector<NodeRecord>& nodes) {
  if (nodes.size() > 0xffff) throw PackError("Too many nodes");
  writer.u16(static_cast<std::uint16_t>(nodes.size()));
  for (const auto& node : nodes) {
    writer.fixed(node.public_key, PUBLIC_KEY_SIZE);
    writer.address(node.address);
  }
}

std::vector<NodeRecord> NodeListFormat::unpack(Reader& reader) {
  const auto count = reader.u16();
  if (static_cast<std::size_t>(count) * (PUBLIC_KEY_SIZE + 6) > reader.remaining()) {
    throw PackError("Node count exceeds the input");
  }
  std::vector<NodeRecord> nodes(count);
  for (auto& node : nodes) {
    node.public_key = reader.fixed(PUBLIC_KEY_SIZE);
    node.address = reader.address();
  }
  return nodes;
}

DHTCommunity::DHTCommunity(std::string community_id, std::string name, CommunitySettings settings)
    : Community(std::move(community_id), std::move(name), settings),
      routing_table_(my_peer()->mid()),
      request_cache_(settings.executor),
      token_secret_(32, '\0') {
  randombytes_buf(token_secret_.data(), token_secret_.size());
  add_signed_handler<DHTPingRequestPayload>(
      [this](const PeerPtr& peer, const DHTPingRequestPayload& payload) { on_ping_request(peer, payload); });
  add_signed_handler<DHTPingResponsePayload>(
      [this](const PeerPtr& peer, const DHTPingResponsePayload& payload) { on_ping_response(peer, payload); });
  add_signed_handler<StoreRequestPayload>(
      [this](const PeerPtr& peer, const StoreRequestPayload& payload) { on_store_request(peer, payload); });
  add_signed_handler<StoreResponsePayload>(
      [this](const PeerPtr& peer, const StoreResponsePayload& payload) { on_store_response(peer, payload); });
  add_signed_handler<FindRequestPayload>(
      [this](const PeerPtr& peer, const FindRequestPayload& payload) { on_find_request(peer, payload); });
  add_signed_handler<FindResponsePayload>(
      [this](const PeerPtr& peer, const FindResponsePayload& payload) { on_find_response(peer, payload); });
}

std::string DHTCommunity::token_for(const Address& address) const {
  Writer writer;
  writer.bytes(token_secret_);
  writer.address(address);
  const auto& input = writer.data();
  unsigned char token[20];
  crypto_generichash(token, sizeof token, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(token), sizeof token);
}

void DHTCommunity::add_node(const PeerPtr& peer) { routing_table_.add(peer); }

void DHTCommunity::introduction_request_callback(const PeerPtr& peer, const IntroductionRequestPayload&) {
  add_node(peer);
}

void DHTCommunity::introduction_response_callback(const PeerPtr& peer, const IntroductionResponsePayload&) {
  add_node(peer);
}

// ---- requests we send

common::awaitable<bool> DHTCommunity::ping(PeerPtr peer) {
  auto cache = request_cache_.add(std::make_shared<DHTRequestCache>(peer));
  if (!cache) co_return false;
  send_packet(peer->address, ezr_pack(DHTPingRequestPayload{static_cast<std::uint32_t>(cache->number())}));
  try {
    co_return co_await cache->answered.get(cache->finished_token());
  } catch (const common::Cancelled&) {
    co_return false;
  }
}

common::awaitable<std::optional<FindResult>> DHTCommunity::send_find_request(PeerPtr peer, std::string target,
                                                                              bool force_nodes) {
  auto cache = request_cache_.add(std::make_shared<DHTRequestCache>(peer));
  if (!cache) co_return std::nullopt;
  FindRequestPayload payload;
  payload.identifier = static_cast<std::uint32_t>(cache->number());
  payload.lan_address = my_estimated_lan();
  payload.target = target;
  payload.force_nodes = force_nodes;
  send_packet(peer->address, ezr_pack(payload));
  try {
    co_return co_await cache->find.get(cache->finished_token());
  } catch (const common::Cancelled&) {
    co_return std::nullopt;
  }
}

common::awaitable<DHTCommunity::LookupResult> DHTCommunity::lookup(std::string target, bool want_values,
                                                                    std::string stop_at_id) {
  // Candidates by distance; each is asked once.
  std::map<std::string, PeerPtr> candidates;
  for (const auto& node : routing_table_.closest_nodes(target, RoutingTable::K)) {
    candidates.emplace(distance(node->id(), target), node->peer);
  }
  std::set<std::string> asked;
  std::map<std::string, std::pair<PeerPtr, std::string>> responded;  // distance -> (peer, token)
  LookupResult result;
  std::set<std::string> seen_values;
  bool done = false;
  for (std::size_t round = 0; round < MAX_ROUNDS && !done && !is_unloaded(); ++round) {
    std::vector<PeerPtr> batch;
    for (const auto& [dist, peer] : candidates) {
      if (batch.size() >= ALPHA) break;
      if (!asked.count(peer->mid())) batch.push_back(peer);
    }
    if (batch.empty()) break;
    // Send the whole batch first so the requests travel in parallel, then collect.
    std::vector<std::shared_ptr<DHTRequestCache>> pending;
    for (const auto& peer : batch) {
      asked.insert(peer->mid());
      auto cache = request_cache_.add(std::make_shared<DHTRequestCache>(peer));
      if (!cache) continue;
      FindRequestPayload payload;
      payload.identifier = static_cast<std::uint32_t>(cache->number());
      payload.lan_address = my_estimated_lan();
      payload.target = target;
      payload.force_nodes = !want_values;
      send_packet(peer->address, ezr_pack(payload));
      pending.push_back(cache);
    }
    for (const auto& cache : pending) {
      std::optional<FindResult> answer;
      try {
        answer = co_await cache->find.get(cache->finished_token());
      } catch (const common::Cancelled&) {
      }
      if (!answer) continue;
      responded[distance(cache->peer->mid(), target)] = {cache->peer, answer->token};
      for (const auto& value : answer->values) {
        if (seen_values.insert(value).second) result.values.push_back(value);
      }
      for (const auto& record : answer->nodes) {
        auto key = PublicKey::try_from_bin(record.public_key);
        if (!key || key->key_to_bin() == my_peer()->public_key_bin() || network().is_blacklisted(record.address)) {
          continue;
        }
        auto peer = std::make_shared<Peer>(std::move(*key), record.address);
        if (!stop_at_id.empty() && peer->mid() == stop_at_id) done = true;
        candidates.emplace(distance(peer->mid(), target), peer);
      }
    }
    if (want_values && !result.values.empty()) done = true;
    // Keep the candidate set small: only the closest matter.
    while (candidates.size() > 3 * RoutingTable::K) candidates.erase(std::prev(candidates.end()));
  }
  if (!stop_at_id.empty()) {
    for (const auto& [dist, peer] : candidates) {
      if (peer->mid() == stop_at_id) result.closest.emplace_back(peer, std::string());
    }
    co_return result;
  }
  for (const auto& [dist, entry] : responded) {
    if (result.closest.size() >= RoutingTable::K) break;
    result.closest.push_back(entry);
  }
  co_return result;
}

common::awaitable<std::vector<PeerPtr>> DHTCommunity::find_nodes(std::string target) {
  auto result = co_await lookup(std::move(target), false);
  std::vector<PeerPtr> peers;
  for (auto& [peer, token] : result.closest) peers.push_back(peer);
  co_return peers;
}

common::awaitable<std::vector<std::string>> DHTCommunity::find_values(std::string target) {
  auto result = co_await lookup(target, true);
  auto values = result.values;
  for (const auto& value : stored_values(target)) {
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
  co_return values;
}

common::awaitable<std::vector<PeerPtr>> DHTCommunity::store_value(std::string target, std::string value) {
  if (value.size() > MAX_VALUE_SIZE) throw PackError("DHT values hold at most 1024 bytes");
  auto result = co_await lookup(target, false);
  std::vector<std::shared_ptr<DHTRequestCache>> pending;
  for (const auto& [peer, token] : result.closest) {
    auto cache = request_cache_.add(std::make_shared<DHTRequestCache>(peer));
    if (!cache) continue;
    StoreRequestPayload payload;
    payload.identifier = static_cast<std::uint32_t>(cache->number());
    payload.token = token;
    payload.target = target;
    payload.values = {value};
    send_packet(peer->address, ezr_pack(payload));
    pending.push_back(cache);
  }
  std::vector<PeerPtr> stored;
  for (const auto& cache : pending) {
    bool accepted = false;
    try {
      accepted = co_await cache->answered.get(cache->finished_token());
    } catch (const common::Cancelled&) {
    }
    if (accepted) stored.push_back(cache->peer);
  }
  co_return stored;
}

// ---- requests we answer

void DHTCommunity::on_ping_request(const PeerPtr& peer, const DHTPingRequestPayload& payload) {
  add_node(peer);
  send_packet(peer->address, ezr_pack(DHTPingResponsePayload{payload.identifier}));
}

void DHTCommunity::on_find_request(const PeerPtr& peer, const FindRequestPayload& payload) {
  add_node(peer);
  ++num_find_requests_;
  FindResponsePayload response;
  response.identifier = payload.identifier;
  response.token = token_for(peer->address);
  if (!payload.force_nodes) {
    std::size_t bytes = 0;
    for (const auto& value : stored_values(payload.target)) {
      if (bytes + value.size() + 2 > MAX_VALUE_BYTES_PER_RESPONSE) break;
      bytes += value.size() + 2;
      response.values.push_back(value);
    }
  }
  for (const auto& node : routing_table_.closest_nodes(payload.target, RoutingTable::K + 1)) {
    if (node->id() == peer->mid() || response.nodes.size() >= RoutingTable::K) continue;
    response.nodes.push_back({node->peer->public_key_bin(), node->peer->address});
  }
  send_packet(peer->address, ezr_pack(response));
}

void DHTCommunity::on_store_request(const PeerPtr& peer, const StoreRequestPayload& payload) {
  if (payload.token != token_for(peer->address)) {
    log_dropped(peer->address, StoreRequestPayload::msg_id, "store request with a wrong token");
    return;
  }
  add_node(peer);
  ++num_store_requests_;
  const double now = unix_time();
  if (!storage_.count(payload.target) && storage_.size() >= MAX_KEYS) return;
  auto& values = storage_[payload.target];
  for (const auto& value : payload.values) {
    if (value.size() > MAX_VALUE_SIZE) continue;
    auto found = std::find_if(values.begin(), values.end(), [&](const StoredValue& v) { return v.value == value; });
    if (found != values.end()) {
      found->stored_at = now;
      continue;
    }
    if (values.size() >= MAX_VALUES_PER_KEY) values.erase(values.begin());
    values.push_back({value, now});
  }
  send_packet(peer->address, ezr_pack(StoreResponsePayload{payload.identifier}));
}

// ---- answers to our requests: only from the peer we asked

void DHTCommunity::on_ping_response(const PeerPtr& peer, const DHTPingResponsePayload& payload) {
  auto cache = request_cache_.get_as<DHTRequestCache>(REQUEST_PREFIX, payload.identifier);
  if (!cache || cache->peer->mid() != peer->mid()) {
    log_dropped(peer->address, DHTPingResponsePayload::msg_id, "unsolicited ping response");
    return;
  }
  if (auto node = routing_table_.get(peer->mid())) {
    node->last_response = std::chrono::steady_clock::now();
    node->failed = 0;
  }
  peer->add_ping(std::chrono::duration<double>(std::chrono::steady_clock::now() - cache->sent).count());
  add_node(peer);
  cache->answered.set_result(true);
  request_cache_.pop(REQUEST_PREFIX, payload.identifier);
}

void DHTCommunity::on_store_response(const PeerPtr& peer, const StoreResponsePayload& payload) {
  auto cache = request_cache_.get_as<DHTRequestCache>(REQUEST_PREFIX, payload.identifier);
  if (!cache || cache->peer->mid() != peer->mid()) {
    log_dropped(peer->address, StoreResponsePayload::msg_id, "unsolicited store response");
    return;
  }
  cache->answered.set_result(true);
  request_cache_.pop(REQUEST_PREFIX, payload.identifier);
}

void DHTCommunity::on_find_response(const PeerPtr& peer, const FindResponsePayload& payload) {
  auto cache = request_cache_.get_as<DHTRequestCache>(REQUEST_PREFIX, payload.identifier);
  if (!cache || cache->peer->mid() != peer->mid()) {
    log_dropped(peer->address, FindResponsePayload::msg_id, "unsolicited find response");
    return;
  }
  add_node(peer);
  cache->find.set_result(FindResult{payload.token, payload.values, payload.nodes});
  request_cache_.pop(REQUEST_PREFIX, payload.identifier);
}

// ---- upkeep and figures

std::vector<std::string> DHTCommunity::stored_values(const std::string& target) const {
  std::vector<std::string> values;
  auto found = storage_.find(target);
  if (found == storage_.end()) return values;
  const double now = unix_time();
  for (const auto& stored : found->second) {
    if (now - stored.stored_at < VALUE_LIFETIME) values.push_back(stored.value);
  }
  return values;
}

void DHTCommunity::ping_churn(double ping_interval, double drop_time) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& node : routing_table_.all_nodes()) {
    const double quiet = std::chrono::duration<double>(now - node->last_response).count();
    if (quiet > drop_time) {
      routing_table_.remove(node->id());
      continue;
    }
    const double since_ping = std::chrono::duration<double>(now - node->last_ping_sent).count();
    if (quiet > ping_interval && since_ping > ping_interval) {
      node->last_ping_sent = now;
      if (is_shutting_down()) return;
      register_anonymous_task("DHT ping", [this, node]() -> common::awaitable<void> {
        const bool answered = co_await ping(node->peer);
        if (!answered) ++node->failed;
      });
    }
  }
  // Expired values leave the store.
  const double unix_now = unix_time();
  for (auto it = storage_.begin(); it != storage_.end();) {
    std::erase_if(it->second, [&](const StoredValue& v) { return unix_now - v.stored_at >= VALUE_LIFETIME; });
    it = it->second.empty() ? storage_.erase(it) : std::next(it);
  }
}

std::map<std::string, std::string> DHTCommunity::statistics() const {
  std::size_t values = 0;
  for (const auto& [key, stored] : storage_) values += stored.size();
  return {
      {"node_id", to_hex(my_peer()->mid())},
      {"peer_id", to_hex(my_peer()->public_key_bin())},
      {"routing_table", std::to_string(routing_table_.size())},
      {"buckets", std::to_string(routing_table_.buckets().size())},
      {"num_keys_in_store", std::to_string(storage_.size())},
      {"num_values_in_store", std::to_string(values)},
      {"num_find_requests", std::to_string(num_find_requests_)},
      {"num_store_requests", std::to_string(num_store_requests_)},
      {"num_pending_requests", std::to_string(request_cache_.size())},
      {"num_peers", std::to_string(get_peers().size())},
  };
}

common::awaitable<void> DHTCommunity::unload() {
  co_await request_cache_.shutdown();
  co_await Community::unload();
}

// ---- DHTDiscoveryCommunity

const std::string DHTDiscoveryCommunity::COMMUNITY_ID = *from_hex("9b0f3c5e7a1d2f4b6c8e0a3d5f7b9c1e2a4d6f80");

DHTDiscoveryCommunity::DHTDiscoveryCommunity(CommunitySettings settings)
    : DHTCommunity(COMMUNITY_ID, "DHTDiscoveryCommunity", std::move(settings)) {}

common::awaitable<std::vector<PeerPtr>> DHTDiscoveryCommunity::connect_peer(std::string mid) {
  if (auto known = network().get_verified_by_mid(mid)) co_return std::vector<PeerPtr>{known};
  if (auto node = routing_table().get(mid)) {
    const bool answered = co_await ping(node->peer);
    if (answered) co_return std::vector<PeerPtr>{node->peer};
  }
  auto result = co_await lookup(mid, false, mid);
  std::vector<PeerPtr> found;
  for (auto& [peer, token] : result.closest) {
    // The address came from other nodes: only an answer from the key holder proves it.
    const bool answered = co_await ping(peer);
    if (answered) found.push_back(peer);
  }
  co_return found;
}

}  // namespace vorn
