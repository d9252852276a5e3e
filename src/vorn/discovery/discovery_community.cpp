// Peer discovery: similarity exchanges and pings.
#include "vorn/discovery/discovery_community.hpp"

namespace vorn {

namespace {

// A similarity or ping request waiting for its answer; the number is the identifier.
class DiscoveryRequestCache : public NumberCache {
 public:
  // The cache is keyed by prefix and 16-bit identifier and expires after PING_TIMEOUT. It keeps
  // the peer, so that an answer from another member ID can be refused.
  DiscoveryRequestCache(const std::string& prefix, std::uint16_t identifier, PeerPtr peer)
      : NumberCache(prefix, identifier, DiscoveryCommunity::PING_TIMEOUT), peer(std::move(peer)) {}
  PeerPtr peer;
  // Set when the cache entry is made, just before the request is sent; `on_pong` measures the
  // round trip from it.
  common::LoopClock::time_point sent = common::LoopClock::now();
};

constexpr const char* PING_PREFIX = "discovery-ping";
constexpr const char* SIMILARITY_PREFIX = "discovery-similarity";

}  // namespace

const std::string DiscoveryCommunity::COMMUNITY_ID = *from_hex("6e5c1d2b8f0a4e3c9d7b5a1f2e8c6d4b0a9f3e71");

DiscoveryCommunity::DiscoveryCommunity(CommunitySettings settings)
    : Community(COMMUNITY_ID, "DiscoveryCommunity", settings), request_cache_(settings.executor) {
  add_signed_handler<SimilarityRequestPayload>(
      [this](const PeerPtr& peer, const SimilarityRequestPayload& payload) { on_similarity_request(peer, payload); });
  add_signed_handler<SimilarityResponsePayload>(
      [this](const PeerPtr& peer, const SimilarityResponsePayload& payload) { on_similarity_response(peer, payload); });
  add_signed_handler<PingPayload>([this](const PeerPtr& peer, const PingPayload& payload) { on_ping(peer, payload); });
  add_signed_handler<PongPayload>([this](const PeerPtr& peer, const PongPayload& payload) { on_pong(peer, payload); });
}

// The 20-byte ids of the local services are joined with no separator or count; the receiver splits
// the list every 20 bytes.
std::string DiscoveryCommunity::my_preference_list() const {
  std::string list;
  for (const auto& service : network().local_services()) list += service;
  return list;
}

void DiscoveryCommunity::learn_services(const PeerPtr& peer, std::string_view list) {
  std::vector<std::string> services;
  // Example: a 65-byte list gives three ids and the last 5 bytes are ignored. At most 256 ids are
  // taken.
  for (std::size_t offset = 0; offset + 20 <= list.size() && services.size() < 256; offset += 20) {
    services.emplace_back(list.substr(offset, 20));
  }
  // A peer not yet verified is added only while there is room. Our own community id is then listed
  // for it, because it just spoke to this community.
  if (!network().get_verified_by_public_key_bin(peer->public_key_bin())) {
    // Similarity comes from peers that found us; they count when we have room.
    if (!has_room_for_peers()) return;
    if (!network().add_verified_peer(peer)) return;
    services.push_back(community_id());
  }
  auto stored = network().get_verified_by_public_key_bin(peer->public_key_bin());
  if (!stored) return;
  // When the peer is not yet listed for this community and there is no room, it is kept out of
  // this community; the other services are still recorded.
  if (!network().get_services_for_peer(stored).count(community_id()) && !has_room_for_peers()) {
    std::erase(services, community_id());
  }
  network().discover_services(stored, services);
}

void DiscoveryCommunity::send_similarity_request(const PeerPtr& peer) {
  // The identifier is random. When the cache refuses the entry, nothing is sent.
  auto cache = request_cache_.add(std::make_shared<DiscoveryRequestCache>(
      SIMILARITY_PREFIX, static_cast<std::uint16_t>(secure_random_uint32()), peer));
  if (!cache) return;
  SimilarityRequestPayload payload;
  payload.identifier = static_cast<std::uint16_t>(cache->number());
  payload.lan_address = my_estimated_lan();
  // When no WAN address has been estimated yet, the LAN estimate is sent in its place.
  payload.wan_address = my_estimated_wan().is_zero() ? my_estimated_lan() : my_estimated_wan();
  payload.preference_list = my_preference_list();
  ez_send(peer, payload);
}

void DiscoveryCommunity::send_ping(const PeerPtr& peer) {
  auto cache = request_cache_.add(
      std::make_shared<DiscoveryRequestCache>(PING_PREFIX, static_cast<std::uint16_t>(secure_random_uint32()), peer));
  if (!cache) return;
  ez_send(peer, PingPayload{static_cast<std::uint16_t>(cache->number())});
}

void DiscoveryCommunity::introduction_response_callback(const PeerPtr& peer, const IntroductionResponsePayload&) {
  // Learn which other communities the new peer serves.
  if (network().get_services_for_peer(peer).size() <= 1) send_similarity_request(peer);
}

void DiscoveryCommunity::introduction_request_callback(const PeerPtr& peer, const IntroductionRequestPayload&) {
  if (network().get_services_for_peer(peer).size() <= 1) send_similarity_request(peer);
}

void DiscoveryCommunity::on_similarity_request(const PeerPtr& peer, const SimilarityRequestPayload& payload) {
  // The request is answered even when `learn_services` refused to add the peer.
  learn_services(peer, payload.preference_list);
  SimilarityResponsePayload response;
  response.identifier = payload.identifier;
  response.response_list = my_preference_list();
  ez_send(peer, response);
}

void DiscoveryCommunity::on_similarity_response(const PeerPtr& peer, const SimilarityResponsePayload& payload) {
  auto cache = request_cache_.get_as<DiscoveryRequestCache>(SIMILARITY_PREFIX, payload.identifier);
  // The identifier must match a pending request, and the answer must come from the member that
  // request was sent to.
  if (!cache || cache->peer->mid() != peer->mid()) {
    log_dropped(peer->address, SimilarityResponsePayload::msg_id, "unsolicited similarity response");
    return;
  }
  // The entry is removed before the services are learned, so a repeated response is dropped as
  // unsolicited.
  request_cache_.pop(SIMILARITY_PREFIX, payload.identifier);
  learn_services(peer, payload.response_list);
}

void DiscoveryCommunity::on_ping(const PeerPtr& peer, const PingPayload& payload) {
  // No state is kept here: the pong only echoes the identifier.
  ez_send(peer, PongPayload{payload.identifier});
}

void DiscoveryCommunity::on_pong(const PeerPtr& peer, const PongPayload& payload) {
  auto cache = request_cache_.get_as<DiscoveryRequestCache>(PING_PREFIX, payload.identifier);
  if (!cache || cache->peer->mid() != peer->mid()) {
    log_dropped(peer->address, PongPayload::msg_id, "unsolicited pong");
    return;
  }
  request_cache_.pop(PING_PREFIX, payload.identifier);
  if (auto stored = network().get_verified_by_public_key_bin(peer->public_key_bin())) {
    // The round trip in seconds is recorded only on the peer object the network keeps as verified.
    stored->add_ping(std::chrono::duration<double>(common::LoopClock::now() - cache->sent).count());
    stored->last_response = Peer::Clock::now();
  }
}

common::awaitable<void> DiscoveryCommunity::unload() {
  // Pending requests are ended before the base community unloads.
  co_await request_cache_.shutdown();
  co_await Community::unload();
}

}  // namespace vorn
