// DHT messages, lookups and storage.
#include "vorn/discovery/dht_community.hpp"

#include <sodium.h>

#include <algorithm>
#include <random>
#include <set>

#include "common/errors.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"

// GCC 12 pairs the inlined frame allocation of Asio's coroutines (its recycling allocator's
// ::operator new) with the frame's class operator delete and warns wrongly in lookup.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn {

namespace {

// Prefix under which every request of this community sits in the request cache. answered_request
// finds a request again by this prefix plus the identifier that the payload carries back.
constexpr const char* REQUEST_PREFIX = "dht-request";
// Room for values in one find response, below the usual datagram size.
constexpr std::size_t MAX_VALUE_BYTES_PER_RESPONSE = 1000;

// One outstanding request to one peer, used for pings, find requests and store requests alike.
// Find requests wait on find, pings and store requests on answered. On timeout both futures
// resolve to a failure value, so whichever one a coroutine awaits, the wait ends.
class DHTRequestCache : public RandomNumberCache {
 public:
  explicit DHTRequestCache(PeerPtr peer)
      : RandomNumberCache(REQUEST_PREFIX, DHTCommunity::REQUEST_TIMEOUT), peer(std::move(peer)) {}
  // Both futures are set because the cache does not record which kind of request it belongs to;
  // only the one being awaited matters.
  void on_timeout() override {
    find.set_result(std::nullopt);
    answered.set_result(false);
  }
  // The peer the request went to. A response is accepted only from this member ID at this exact
  // address.
  PeerPtr peer;
  Future<std::optional<FindResult>> find;
  Future<bool> answered;
  // Taken at construction, right before the request is sent, so on_ping_response can derive the
  // round-trip time from it.
  common::LoopClock::time_point sent = common::LoopClock::now();
};

// The size of a signed datagram around a payload of `payload_size` bytes.
std::size_t signed_size(std::size_t payload_size) {
  // Sums the framing around the payload: the community header, a 2-byte field, the 74-byte public
  // key, an 8-byte field and the 64-byte signature. For a 40-byte payload: HEADER_SIZE + 2 + 74 +
  // 8 + 40 + 64 = HEADER_SIZE + 188.
  return Community::HEADER_SIZE + 2 + PUBLIC_KEY_SIZE + 8 + payload_size + SIGNATURE_SIZE;
}

}  // namespace

// The count is written as 16 bits, so a list above 65535 nodes is refused before anything reaches
// the writer. Each node follows as its fixed 74-byte key and then its address.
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
  // Checks the claimed count against the bytes left before allocating, counting at least 6 bytes
  // per address. Example: a count of 10 needs at least 10 × 80 = 800 remaining bytes, so a short
  // datagram cannot make the vector allocate up to 65535 records.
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

// The routing table is built around our own member ID, so bucket distances are measured from it.
DHTCommunity::DHTCommunity(std::string community_id, std::string name, CommunitySettings settings)
    : Community(std::move(community_id), std::move(name), settings),
      routing_table_(my_peer()->mid()),
      request_cache_(settings.executor),
      token_secret_(32, '\0') {
  // Draws the 32-byte secret once per instance. Every token from token_for depends on it, so a
  // token stays valid for its address for as long as this instance lives.
  random_fill(token_secret_.data(), token_secret_.size());
  // Each payload type is routed to its on_ method together with the sending peer; the six handlers
  // cover the requests we answer and the answers to our own requests.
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

// Hashes the secret followed by the packed address into 20 bytes with crypto_generichash. The same
// address always yields the same token, which lets on_store_request recompute it instead of
// storing tokens it gave out.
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

// A peer counts as proven when the routing table, or else proven_, holds its member ID at this
// very address. A known ID arriving from another address is not proven.
bool DHTCommunity::is_proven(const PeerPtr& peer) const {
  if (auto node = routing_table_.get(peer->mid()); node && node->peer->address == peer->address) return true;
  auto found = proven_.find(peer->mid());
  return found != proven_.end() && found->second == peer->address;
}

// insert_or_assign only updates the address of an ID already present and leaves its place in the
// queue. Only new IDs are queued, so proven_order_ holds each ID once. Once the count passes
// MAX_PROVEN_NODES, the earliest inserted ID is evicted.
void DHTCommunity::mark_proven(const PeerPtr& peer) {
  const auto [entry, inserted] = proven_.insert_or_assign(peer->mid(), peer->address);
  if (inserted) {
    proven_order_.push_back(peer->mid());
    if (proven_order_.size() > MAX_PROVEN_NODES) {
      proven_.erase(proven_order_.front());
      proven_order_.pop_front();
    }
  }
  add_node(peer);
}

// Unsolicited messages only refresh a node known at that same address: nodes (and their new
// addresses) enter the routing table from answers to our own requests.
void DHTCommunity::introduction_request_callback(const PeerPtr& peer, const IntroductionRequestPayload&) {
  // Refreshes only; an unproven peer does not enter the routing table from an unsolicited message.
  if (is_proven(peer)) add_node(peer);
}

// An introduction response answers a request we sent, so it counts as a round trip and the peer
// becomes proven.
void DHTCommunity::introduction_response_callback(const PeerPtr& peer, const IntroductionResponsePayload&) {
  mark_proven(peer);
}

// ---- requests we send

common::awaitable<bool> DHTCommunity::ping(PeerPtr peer) {
  // The cache number becomes the request identifier. When the cache is not added, the ping fails
  // without sending anything.
  auto cache = request_cache_.add(std::make_shared<DHTRequestCache>(peer));
  if (!cache) co_return false;
  send_packet(peer->address, ezr_pack(DHTPingRequestPayload{static_cast<std::uint32_t>(cache->number())}));
  try {
    // Yields true from on_ping_response or false from on_timeout. A cancellation through the
    // finished token is also reported as false.
    co_return co_await cache->answered.get(cache->finished_token());
  } catch (const common::Cancelled&) {
    co_return false;
  }
}

// A single find request outside any lookup. force_nodes asks the peer to leave out stored values.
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

// Iterative lookup. Each round asks up to ALPHA unasked candidates from the K closest known ones,
// then merges the nodes and values they return. The result lists the peers that answered, closest
// first, with the token each gave, which store_value later sends back.
common::awaitable<DHTCommunity::LookupResult> DHTCommunity::lookup(std::string target, bool want_values,
                                                                    std::string stop_at_id, ValueFilter filter) {
  // Candidates by distance; each is asked once, or twice when it first wanted our address proven.
  std::map<std::string, PeerPtr> candidates;
  // Map keys are distances to the target, so iteration runs closest first. emplace keeps the first
  // peer seen at a given distance.
  for (const auto& node : routing_table_.closest_nodes(target, RoutingTable::K)) {
    candidates.emplace(distance(node->id(), target), node->peer);
  }
  std::set<std::string> asked;
  std::set<std::string> proved;
  // Keyed by distance so the final pass takes the closest responders in order; the token is the
  // one each peer returned.
  std::map<std::string, std::pair<PeerPtr, std::string>> responded;  // distance -> (peer, token)
  LookupResult result;
  std::set<std::string> seen_values;
  bool done = false;
  // Stops after MAX_ROUNDS, once stop_at_id has been seen, or when the community unloads
  // mid-lookup.
  for (std::size_t round = 0; round < MAX_ROUNDS && !done && !is_unloaded(); ++round) {
    std::vector<PeerPtr> batch;
    std::size_t rank = 0;
    for (const auto& [dist, peer] : candidates) {
      if (batch.size() >= ALPHA) break;
      // A lookup is over once the K closest nodes that answer have been asked.
      if (rank++ >= RoutingTable::K) break;
      // rank also counts candidates already asked, so the window is always the K closest
      // candidates in distance order.
      if (!asked.count(peer->mid())) batch.push_back(peer);
    }
    // Every one of the K closest candidates has been asked, so the lookup has converged.
    if (batch.empty()) break;
    ++result.rounds;
    // The lambdas capture by reference; the locals they use live in the coroutine frame across the
    // co_awaits below.
    auto send_find = [&](const PeerPtr& peer) -> std::shared_ptr<DHTRequestCache> {
      auto cache = request_cache_.add(std::make_shared<DHTRequestCache>(peer));
      if (!cache) return nullptr;
      FindRequestPayload payload;
      payload.identifier = static_cast<std::uint32_t>(cache->number());
      payload.lan_address = my_estimated_lan();
      payload.target = target;
      // A node lookup sets force_nodes so peers spend the answer's room on nodes rather than
      // values.
      payload.force_nodes = !want_values;
      send_packet(peer->address, ezr_pack(payload));
      return cache;
    };
    auto take_answer = [&](const PeerPtr& peer, const FindResult& answer) {
      // The peer and its token are recorded whether the answer held values, nodes or both.
      responded[distance(peer->mid(), target)] = {peer, answer.token};
      for (const auto& value : answer.values) {
        // Values are capped at MAX_LOOKUP_VALUES, screened by the caller's filter and deduplicated
        // across all answers through seen_values.
        if (result.values.size() >= MAX_LOOKUP_VALUES) break;
        if (filter && !filter(value)) continue;
        if (seen_values.insert(value).second) result.values.push_back(value);
      }
      for (const auto& record : answer.nodes) {
        auto key = PublicKey::try_from_bin(record.public_key);
        // Skips records whose key does not parse, that carry our own key, or whose address is
        // blacklisted.
        if (!key || key->key_to_bin() == my_peer()->public_key_bin() || network().is_blacklisted(record.address)) {
          continue;
        }
        auto found = std::make_shared<Peer>(std::move(*key), record.address);
        // Seeing stop_at_id ends the loop after this round. The peer is still added so the final
        // scan for stop_at_id finds it.
        if (!stop_at_id.empty() && found->mid() == stop_at_id) done = true;
        // A node already reached at this distance keeps its first Peer object, and with it the
        // address first reported.
        candidates.emplace(distance(found->mid(), target), found);
      }
    };
    // Turns a cancelled wait into nullopt, the same value a timeout produces.
    auto await_find = [](std::shared_ptr<DHTRequestCache> cache) -> common::awaitable<std::optional<FindResult>> {
      try {
        co_return co_await cache->find.get(cache->finished_token());
      } catch (const common::Cancelled&) {
        co_return std::nullopt;
      }
    };
    // Send the whole batch first so the requests travel in parallel, then collect.
    std::vector<std::shared_ptr<DHTRequestCache>> pending;
    for (const auto& peer : batch) {
      // Marked as asked before sending, so a peer whose cache could not be added is not tried
      // again.
      asked.insert(peer->mid());
      if (auto cache = send_find(peer)) pending.push_back(cache);
    }
    // A node that has not seen us prove our address answers with its token only. The proof
    // (the token back in an empty store request) and the repeated request belong to the same
    // round: a lookup that meets only new nodes would otherwise spend every other round on
    // proofs and run out of rounds halfway at a few hundred nodes.
    std::vector<std::shared_ptr<DHTRequestCache>> proofs;
    // All requests are already out, so awaiting them in order costs about the slowest answer
    // rather than the sum of all of them.
    for (const auto& cache : pending) {
      auto waiting = await_find(cache);
      const auto answer = co_await std::move(waiting);
      if (!answer) {
        // A silent node is not among the closest that answer.
        candidates.erase(distance(cache->peer->mid(), target));
        continue;
      }
      // proved allows one proof per node per lookup. A second empty answer from the same node is
      // taken as an ordinary answer with nothing in it.
      if (answer->values.empty() && answer->nodes.empty() && proved.insert(cache->peer->mid()).second) {
        // Recorded now so the node counts as answering even if its proof or repeated request fails
        // later.
        responded[distance(cache->peer->mid(), target)] = {cache->peer, answer->token};
        auto proof = request_cache_.add(std::make_shared<DHTRequestCache>(cache->peer));
        if (proof) {
          StoreRequestPayload payload;
          payload.identifier = static_cast<std::uint32_t>(proof->number());
          payload.token = answer->token;
          // The request carries no values, so on_store_request only checks the token, marks us
          // proven and confirms.
          payload.target = std::string(20, '\0');
          send_packet(cache->peer->address, ezr_pack(payload));
          proofs.push_back(proof);
        }
        continue;
      }
      take_answer(cache->peer, *answer);
    }
    std::vector<std::shared_ptr<DHTRequestCache>> repeats;
    for (const auto& proof : proofs) {
      bool answered = false;
      try {
        answered = co_await proof->answered.get(proof->finished_token());
      } catch (const common::Cancelled&) {
      }
      // The repeat goes out only after the store response, so the node already treats our address
      // as proven when it answers.
      if (!answered || is_unloaded()) continue;
      if (auto cache = send_find(proof->peer)) repeats.push_back(cache);
    }
    for (const auto& cache : repeats) {
      auto waiting = await_find(cache);
      const auto answer = co_await std::move(waiting);
      if (answer) take_answer(cache->peer, *answer);
    }
    // Keep the candidate set small: only the closest matter.
    while (candidates.size() > 3 * RoutingTable::K) candidates.erase(std::prev(candidates.end()));
  }
  // With stop_at_id the result holds only that node, if it was seen, with an empty token, instead
  // of the closest responders.
  if (!stop_at_id.empty()) {
    for (const auto& [dist, peer] : candidates) {
      if (peer->mid() == stop_at_id) result.closest.emplace_back(peer, std::string());
    }
    last_lookup_rounds_ = result.rounds;
    co_return result;
  }
  // responded iterates closest first; the first K entries become the result.
  for (const auto& [dist, entry] : responded) {
    if (result.closest.size() >= RoutingTable::K) break;
    result.closest.push_back(entry);
  }
  last_lookup_rounds_ = result.rounds;
  co_return result;
}

// A node lookup with the tokens dropped.
common::awaitable<std::vector<PeerPtr>> DHTCommunity::find_nodes(std::string target) {
  auto result = co_await lookup(std::move(target), false);
  std::vector<PeerPtr> peers;
  for (auto& [peer, token] : result.closest) peers.push_back(peer);
  co_return peers;
}

// Our own store is never asked by lookup, so local values are merged in as well, filtered and
// checked against the found values by linear search.
common::awaitable<std::vector<std::string>> DHTCommunity::find_values(std::string target, ValueFilter filter) {
  auto pending = lookup(target, true, std::string(), filter);
  auto result = co_await std::move(pending);
  auto values = result.values;
  for (const auto& value : stored_values(target)) {
    if (filter && !filter(value)) continue;
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
  co_return values;
}

common::awaitable<std::vector<PeerPtr>> DHTCommunity::store_value(std::string target, std::string value) {
  // The size check comes before any network traffic. The node lookup then provides the closest
  // answering peers with their tokens, and each store request carries its peer's token back.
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
  // Awaited one by one. Only peers whose store response arrived are returned.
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
  // The answer is as large as the request; only a node known at this address is refreshed.
  if (is_proven(peer)) add_node(peer);
  // The response is no larger than the request, so it can be sent even to an unproven address.
  send_packet(peer->address, ezr_pack(DHTPingResponsePayload{payload.identifier}));
}

void DHTCommunity::on_find_request(const PeerPtr& peer, const FindRequestPayload& payload) {
  ++num_find_requests_;
  FindResponsePayload response;
  response.identifier = payload.identifier;
  // Every answer carries the token for the requester's address; a later store request from that
  // same address must bring it back.
  response.token = token_for(peer->address);
  if (!payload.force_nodes) {
    // A random choice among what fits, so that every stored value gets seen.
    auto values = stored_values(payload.target);
    // continue rather than break lets smaller values fill the space a large one left. Example:
    // values of 600 and 500 bytes take 602, then 502 more would make 1104 > 1000, so the 500-byte
    // value is skipped while a later 100-byte value still fits.
    std::shuffle(values.begin(), values.end(), KitRandomEngine{});
    std::size_t bytes = 0;
    for (auto& value : values) {
      if (bytes + value.size() + 2 > MAX_VALUE_BYTES_PER_RESPONSE) continue;
      bytes += value.size() + 2;
      response.values.push_back(std::move(value));
    }
  }
  // Asks for K + 1 nodes so that K remain after the requester itself is skipped.
  for (const auto& node : routing_table_.closest_nodes(payload.target, RoutingTable::K + 1)) {
    if (node->id() == peer->mid() || response.nodes.size() >= RoutingTable::K) continue;
    response.nodes.push_back({node->peer->public_key_bin(), node->peer->address});
  }
  if (is_proven(peer)) {
    add_node(peer);
  } else {
    // The source may be forged: until it proves a round trip (by bringing the token back) the
    // answer is no larger than the request, so it cannot reflect more traffic than it costs.
    const auto limit = signed_size(pack_payload(payload).size());
    while (signed_size(pack_payload(response).size()) > limit && !response.nodes.empty()) response.nodes.pop_back();
    while (signed_size(pack_payload(response).size()) > limit && !response.values.empty()) response.values.pop_back();
  }
  send_packet(peer->address, ezr_pack(response));
}

void DHTCommunity::forget_value(const StoredValue& value) {
  // Both subtractions stop at zero. A source whose count reaches zero is removed from
  // bytes_by_source_.
  stored_bytes_ -= std::min(stored_bytes_, value.value.size());
  auto source = bytes_by_source_.find(value.source_ip);
  if (source == bytes_by_source_.end()) return;
  source->second -= std::min(source->second, value.value.size());
  if (source->second == 0) bytes_by_source_.erase(source);
}

std::size_t DHTCommunity::stored_bytes_from(std::uint32_t source_ip) const {
  auto found = bytes_by_source_.find(source_ip);
  return found == bytes_by_source_.end() ? 0 : found->second;
}

// Returns true when the value was stored or its time refreshed. An empty or oversized value is
// refused.
bool DHTCommunity::store_one(const std::string& target, const std::string& value, std::uint32_t source_ip, double now) {
  if (value.empty() || value.size() > MAX_VALUE_SIZE) return false;
  auto key = storage_.find(target);
  // New keys are refused once MAX_KEYS is reached; existing keys can still take values.
  if (key == storage_.end() && storage_.size() >= MAX_KEYS) return false;
  if (key != storage_.end()) {
    auto& values = key->second;
    auto found = std::find_if(values.begin(), values.end(), [&](const StoredValue& v) { return v.value == value; });
    // A value already present, from any source, only gets a new time. Its source and the byte
    // counts stay as they were.
    if (found != values.end()) {
      found->stored_at = now;
      return true;
    }
    // A source that holds its share of this key (or the key is full) replaces its own oldest
    // value: an announcement that is renewed with a new time does not pile up, and nobody
    // can push out what others stored.
    const auto from_source = std::count_if(values.begin(), values.end(),
                                           [&](const StoredValue& v) { return v.source_ip == source_ip; });
    if (static_cast<std::size_t>(from_source) >= MAX_VALUES_PER_SOURCE_AND_KEY || values.size() >= MAX_VALUES_PER_KEY) {
      // A source with nothing under this key has no value of its own to replace, so a full key
      // refuses it.
      if (from_source == 0) return false;
      auto oldest = values.end();
      for (auto it = values.begin(); it != values.end(); ++it) {
        // Picks the source's own value with the smallest stored_at.
        if (it->source_ip == source_ip && (oldest == values.end() || it->stored_at < oldest->stored_at)) oldest = it;
      }
      forget_value(*oldest);
      values.erase(oldest);
    }
  }
  // Both byte limits are checked after any replacement above, so the bytes of a replaced value are
  // freed before the check.
  if (stored_bytes_ + value.size() > MAX_STORE_BYTES) return false;
  if (stored_bytes_from(source_ip) + value.size() > MAX_BYTES_PER_SOURCE) return false;
  // operator[] creates the key if it is new. The size was checked against MAX_KEYS earlier.
  storage_[target].push_back({value, now, source_ip});
  stored_bytes_ += value.size();
  bytes_by_source_[source_ip] += value.size();
  return true;
}

void DHTCommunity::on_store_request(const PeerPtr& peer, const StoreRequestPayload& payload) {
  const auto expected = token_for(peer->address);
  // The size is compared first because sodium_memcmp compares a fixed length. The comparison's
  // timing does not depend on where the bytes differ.
  if (payload.token.size() != expected.size() ||
      sodium_memcmp(payload.token.data(), expected.data(), expected.size()) != 0) {
    log_dropped(peer->address, StoreRequestPayload::msg_id, "store request with a wrong token");
    return;
  }
  // The token went to this address only: the sender proved a round trip.
  mark_proven(peer);
  ++num_store_requests_;
  const double now = unix_time();
  // An empty values list counts as success, so a pure address proof still gets a store response.
  bool stored = payload.values.empty();  // an empty request only proves the address
  // store_one stands left of || so it runs for every value even after one has succeeded. The
  // request succeeds when any value was stored.
  for (const auto& value : payload.values) stored = store_one(payload.target, value, peer->address.ip, now) || stored;
  if (!stored) {
    log_dropped(peer->address, StoreRequestPayload::msg_id, "store full for this source or key");
    return;
  }
  send_packet(peer->address, ezr_pack(StoreResponsePayload{payload.identifier}));
}

// ---- answers to our requests: only from the peer we asked, at the address we asked

namespace {

// Accepts only an answer that matches a pending request's identifier, the asked peer's member ID
// and that peer's address.
std::shared_ptr<DHTRequestCache> answered_request(RequestCache& cache_set, const PeerPtr& peer, std::uint32_t identifier) {
  auto cache = cache_set.get_as<DHTRequestCache>(REQUEST_PREFIX, identifier);
  if (!cache || cache->peer->mid() != peer->mid() || cache->peer->address != peer->address) return nullptr;
  return cache;
}

}  // namespace

void DHTCommunity::on_ping_response(const PeerPtr& peer, const DHTPingResponsePayload& payload) {
  auto cache = answered_request(request_cache_, peer, payload.identifier);
  if (!cache) {
    log_dropped(peer->address, DHTPingResponsePayload::msg_id, "unsolicited ping response");
    return;
  }
  // Resets the failure count that ping_churn's tasks increase.
  if (auto node = routing_table_.get(peer->mid())) {
    node->last_response = common::LoopClock::now();
    node->failed = 0;
  }
  // Round-trip time in seconds, measured from when the request was created.
  peer->add_ping(std::chrono::duration<double>(common::LoopClock::now() - cache->sent).count());
  mark_proven(peer);
  cache->answered.set_result(true);
  // Removed after the result is set, so a repeated response finds no request and is dropped.
  request_cache_.pop(REQUEST_PREFIX, payload.identifier);
}

void DHTCommunity::on_store_response(const PeerPtr& peer, const StoreResponsePayload& payload) {
  auto cache = answered_request(request_cache_, peer, payload.identifier);
  if (!cache) {
    log_dropped(peer->address, StoreResponsePayload::msg_id, "unsolicited store response");
    return;
  }
  mark_proven(peer);
  cache->answered.set_result(true);
  request_cache_.pop(REQUEST_PREFIX, payload.identifier);
}

void DHTCommunity::on_find_response(const PeerPtr& peer, const FindResponsePayload& payload) {
  auto cache = answered_request(request_cache_, peer, payload.identifier);
  if (!cache) {
    log_dropped(peer->address, FindResponsePayload::msg_id, "unsolicited find response");
    return;
  }
  mark_proven(peer);
  cache->find.set_result(FindResult{payload.token, payload.values, payload.nodes});
  request_cache_.pop(REQUEST_PREFIX, payload.identifier);
}

// ---- upkeep and figures

std::vector<std::string> DHTCommunity::stored_values(const std::string& target) const {
  // Expired values are left out here but not removed; ping_churn removes them.
  std::vector<std::string> values;
  auto found = storage_.find(target);
  if (found == storage_.end()) return values;
  const double now = unix_time();
  for (const auto& stored : found->second) {
    if (now - stored.stored_at < VALUE_LIFETIME) values.push_back(stored.value);
  }
  return values;
}

// Does nothing while a refresh is running. Looks up our own ID once per SELF_LOOKUP_INTERVAL;
// otherwise it refreshes the bucket that is stalest among those overdue.
void DHTCommunity::refresh_routing_table() {
  if (refreshing_ || is_shutting_down() || is_unloaded() || routing_table_.size() == 0) return;
  const auto now = common::LoopClock::now();
  std::string target;
  if (!last_self_lookup_ ||
      std::chrono::duration<double>(now - *last_self_lookup_).count() > SELF_LOOKUP_INTERVAL) {
    last_self_lookup_ = now;
    target = my_peer()->mid();
  } else {
    const double unix_now = unix_time();
    const Bucket* stalest = nullptr;
    for (const auto& bucket : routing_table_.buckets()) {
      const double age = unix_now - bucket.last_changed;
      // Buckets holding fewer than K nodes use their own, separate refresh interval.
      const double due = bucket.nodes.size() < RoutingTable::K ? SPARSE_BUCKET_REFRESH_INTERVAL : BUCKET_REFRESH_INTERVAL;
      if (age > due && (!stalest || bucket.last_changed < stalest->last_changed)) stalest = &bucket;
    }
    if (!stalest) return;
    // A random id under the bucket's prefix.
    target.assign(20, '\0');
    random_fill(target.data(), target.size());
    // The prefix is a string of '0' and '1' characters copied into the random ID from the most
    // significant bit down. For prefix "101", byte 0 gets bit 0x80 set, 0x40 cleared and 0x20 set.
    for (std::size_t bit = 0; bit < stalest->prefix.size(); ++bit) {
      const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
      auto& byte = reinterpret_cast<unsigned char&>(target[bit / 8]);
      byte = stalest->prefix[bit] == '1' ? (byte | mask) : (byte & ~mask);
    }
    routing_table_.touch(target);
  }
  // Set before the task is registered. Done clears it when the coroutine frame ends, by return or
  // by exception.
  refreshing_ = true;
  register_anonymous_task("DHT refresh", [this, target]() -> common::awaitable<void> {
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{refreshing_};
    auto finding = find_nodes(target);
    co_await std::move(finding);
  });
}

// Drops nodes silent longer than drop_time. Pings nodes silent longer than ping_interval, at most
// once per ping_interval.
void DHTCommunity::ping_churn(double ping_interval, double drop_time) {
  refresh_routing_table();
  const auto now = common::LoopClock::now();
  for (const auto& node : routing_table_.all_nodes()) {
    const double quiet = std::chrono::duration<double>(now - node->last_response).count();
    if (quiet > drop_time) {
      routing_table_.remove(node->id());
      continue;
    }
    const double since_ping = std::chrono::duration<double>(now - node->last_ping_sent).count();
    if (quiet > ping_interval && since_ping > ping_interval) {
      // Recorded before the shutdown check, so a node is not pinged again on the next call.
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
  // Expired values pass through forget_value so the byte counts stay in step. Keys left empty are
  // erased.
  for (auto it = storage_.begin(); it != storage_.end();) {
    std::erase_if(it->second, [&](const StoredValue& v) {
      if (unix_now - v.stored_at < VALUE_LIFETIME) return false;
      forget_value(v);
      return true;
    });
    it = it->second.empty() ? storage_.erase(it) : std::next(it);
  }
}

// Every figure is reported as a string; the counts are the current values of the members and
// request cache.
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
      {"num_bytes_in_store", std::to_string(stored_bytes_)},
      {"num_find_requests", std::to_string(num_find_requests_)},
      {"num_store_requests", std::to_string(num_store_requests_)},
      {"num_pending_requests", std::to_string(request_cache_.size())},
      {"num_peers", std::to_string(get_peers().size())},
  };
}

common::awaitable<void> DHTCommunity::unload() {
  // The request cache shuts down first, so awaits still pending in lookups end before the base
  // community unloads.
  co_await request_cache_.shutdown();
  co_await Community::unload();
}

// ---- DHTDiscoveryCommunity

const std::string DHTDiscoveryCommunity::COMMUNITY_ID = *from_hex("9b0f3c5e7a1d2f4b6c8e0a3d5f7b9c1e2a4d6f80");

DHTDiscoveryCommunity::DHTDiscoveryCommunity(CommunitySettings settings)
    : DHTCommunity(COMMUNITY_ID, "DHTDiscoveryCommunity", std::move(settings)) {}

// Tries the cheapest routes first: a peer already verified by the network, then a ping to the
// routing-table entry, then a lookup that stops at the member ID.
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
