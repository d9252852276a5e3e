// Channel discovery on top of the remote query protocol.
#include "core/components/vedidavuvod/vedidavuvod_community.hpp"

#include <algorithm>

#include <sodium.h>
#include <fmt/format.h>

#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane {

using json = nlohmann::json;
using metadata::ObjState;

namespace {

// Fills 16 bytes from libsodium's random source and sets the version-4 and variant bits, so the 32
// hex digits form a standard random UUID.
std::string random_uuid4() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The high nibble of byte 6 becomes 4, the version; byte 8 gets its top two bits set to 10, the
  // variant.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex = vorn::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // Splits the 32 hex digits into groups of 8, 4, 4, 4 and 12, joined by dashes.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The 64-byte key of metadata records: the overlay's binary key without its "LibNaCLPK:" prefix.
std::string record_key(const vorn::Peer& peer) {
  const auto& key = peer.public_key_bin();
  // Keys of 10 bytes or fewer are returned unchanged.
  return key.size() > 10 ? key.substr(10) : key;
}

}  // namespace

// ---- channels to peers

ChannelsPeersMapping::ChannelsPeersMapping(std::size_t max_peers_per_channel)
    : max_peers_per_channel_(max_peers_per_channel) {}

// Returns null for a mid that holds no recorded channel.
vorn::PeerPtr ChannelsPeersMapping::peer(const std::string& mid) const {
  const auto found = peers_.find(mid);
  return found == peers_.end() ? nullptr : found->second;
}

// Keeps peer_channels_ and channel_peers_ as mirror images and peers_ holding every mid with at
// least one channel; a new pairing is refused past the per-peer or global channel caps, and a full
// channel evicts its stalest holder.
void ChannelsPeersMapping::add(const vorn::PeerPtr& peer, const std::string& public_key, std::int64_t id) {
  const ChannelKey channel{public_key, id};
  const auto& mid = peer->mid();
  // operator[] may create an empty entry for a new peer; the refusal below erases it again so no
  // empty set lingers.
  auto& own = peer_channels_[mid];
  // A channel the peer already holds is always accepted, which just refreshes the stored peer
  // pointer.
  if (!own.count(channel) && own.size() >= MAX_CHANNELS_PER_PEER) return;
  if (!channel_peers_.count(channel) && channel_peers_.size() >= MAX_CHANNELS) {
    if (own.empty()) peer_channels_.erase(mid);
    return;
  }
  peers_[mid] = peer;
  own.insert(channel);
  auto& holders = channel_peers_[channel];
  holders.insert(mid);
  // The peer just added can be the one evicted: with a cap of 2 and holders answering 10 s and 20
  // s ago, a newcomer last heard 30 s ago is removed at once.
  while (holders.size() > max_peers_per_channel_) {
    // The peer whose last answer is the oldest makes room.
    auto oldest = std::min_element(holders.begin(), holders.end(), [&](const std::string& a, const std::string& b) {
      return peers_.at(a)->last_response < peers_.at(b)->last_response;
    });
    const auto evicted = *oldest;
    holders.erase(oldest);
    auto& evicted_channels = peer_channels_[evicted];
    evicted_channels.erase(channel);
    // An evicted peer stays in peers_ while it still holds other channels.
    if (evicted_channels.empty()) {
      peer_channels_.erase(evicted);
      peers_.erase(evicted);
    }
  }
}

// Unknown peers are a no-op; channels left with no holders are deleted so channel_peers_ never
// keeps empty sets.
void ChannelsPeersMapping::remove_peer(const vorn::PeerPtr& peer) {
  const auto& mid = peer->mid();
  const auto found = peer_channels_.find(mid);
  if (found != peer_channels_.end()) {
    for (const auto& channel : found->second) {
      auto holders = channel_peers_.find(channel);
      if (holders == channel_peers_.end()) continue;
      holders->second.erase(mid);
      if (holders->second.empty()) channel_peers_.erase(holders);
    }
    peer_channels_.erase(found);
  }
  peers_.erase(mid);
}

// Returns the holders sorted from the most recent answer down, cut to limit when one is given, and
// empty for an unknown channel.
std::vector<vorn::PeerPtr> ChannelsPeersMapping::get_last_seen_peers_for_channel(const std::string& public_key,
                                                                                 std::int64_t id,
                                                                                 std::optional<std::size_t> limit) const {
  std::vector<vorn::PeerPtr> result;
  const auto found = channel_peers_.find({public_key, id});
  if (found == channel_peers_.end()) return result;
  for (const auto& mid : found->second) result.push_back(peers_.at(mid));
  std::sort(result.begin(), result.end(),
            [](const vorn::PeerPtr& a, const vorn::PeerPtr& b) { return a->last_response > b->last_response; });
  if (limit && result.size() > *limit) result.resize(*limit);
  return result;
}

// ---- community

VediDavuvodCommunity::VediDavuvodCommunity(vorn::CommunitySettings kit_settings, Options options)
    : VediDavuvodCommunity(*vorn::from_hex(COMMUNITY_ID_HEX), "VediDavuvodCommunity", std::move(kit_settings),
                           std::move(options)) {}

VediDavuvodCommunity::VediDavuvodCommunity(std::string community_id, std::string name,
                                           vorn::CommunitySettings kit_settings, Options options)
    : RemoteQueryCommunity(std::move(community_id), std::move(name), std::move(kit_settings),
                           std::move(options.remote_query)),
      chant_(options.chant),
      notifier_(options.notifier),
      requery_interval_(options.requery_interval) {}

VediDavuvodTestnetCommunity::VediDavuvodTestnetCommunity(vorn::CommunitySettings kit_settings, Options options)
    : VediDavuvodCommunity(*vorn::from_hex(TESTNET_COMMUNITY_ID_HEX), "VediDavuvodTestnetCommunity",
                           std::move(kit_settings), std::move(options)) {}

// Cancelling unloading_ first makes any running remote_select_channel_contents loop throw out
// before the base class unloads.
common::awaitable<void> VediDavuvodCommunity::unload() {
  unloading_.cancel();
  co_await RemoteQueryCommunity::unload();
}

// Asks each newly introduced peer for its subscribed, complete, non-empty channels, skipping
// blacklisted peers and any peer asked within requery_interval_.
void VediDavuvodCommunity::introduction_response_callback(const vorn::PeerPtr& peer,
                                                          const vorn::IntroductionResponsePayload&) {
  if (network().is_blacklisted(peer->address) || network().is_blacklisted_mid(peer->mid())) return;
  const auto now = std::chrono::steady_clock::now();
  if (auto asked = queried_peers_.find(peer->mid());
      asked != queried_peers_.end() && now - asked->second < vorn::seconds(requery_interval_))
    return;
  // The throttle map is cleared wholesale when it reaches the limit, so earlier peers may be asked
  // again sooner; the limit never drops below 1, and a limit of 1 clears the map on every new
  // peer.
  if (queried_peers_.size() >= static_cast<std::size_t>(std::max<std::int64_t>(1, chant_.queried_peers_limit)))
    queried_peers_.clear();
  queried_peers_[peer->mid()] = now;
  // Channels the peer subscribes to, holds in full, and that are not empty.
  json query = {{"metadata_type", json::array({metadata::CHANNEL_TORRENT})},
                {"subscribed", true},
                {"attribute_ranges", json::array({json::array({"num_entries", 1, nullptr})})},
                {"complete_channel", true}};
  send_remote_select(peer, std::move(query), [this](std::shared_ptr<SelectRequest> request, ProcessingResults results) {
    return on_subscribed_channels(std::move(request), std::move(results));
  });
}

// Records the peer as a holder of each channel it returned, bumps votes for those channels under
// the peer's record key on the database thread, then announces channels that were new locally.
common::awaitable<void> VediDavuvodCommunity::on_subscribed_channels(std::shared_ptr<SelectRequest> request,
                                                                     ProcessingResults results) {
  const auto peer = request->peer;
  const auto voter = record_key(*peer);
  std::vector<std::pair<std::string, std::int64_t>> channels;
  for (const auto& result : results) {
    if (result.md_obj.metadata_type != metadata::CHANNEL_TORRENT) continue;
    channels.emplace_back(result.md_obj.public_key, result.md_obj.id_);
    channels_peers_.add(peer, result.md_obj.public_key, result.md_obj.id_);
  }
  if (!channels.empty()) {
    auto& mds = this->mds();
    // The channel list and the voter key are copied into the job; only the store is captured by
    // reference.
    auto votes = mds.database().run_threaded([&mds, channels, voter] {
      for (const auto& [key, id] : channels) mds.vote_bump(key, id, voter);
    });
    co_await std::move(votes);
  }
  ProcessingResults discovered;
  for (const auto& result : results) {
    // Only new top-level channels count: origin_id 0 is the same test
    // get_known_subscribed_peers_for_node uses to find a channel's root.
    if (result.obj_state == ObjState::NEW_OBJECT && result.md_obj.metadata_type == metadata::CHANNEL_TORRENT &&
        result.md_obj.origin_id == 0)
      discovered.push_back(result);
  }
  // Skips the database work entirely when there is nothing to announce or no notifier.
  if (discovered.empty() || !notifier_) co_return;
  auto pending = result_dicts(std::move(discovered), false);
  auto dicts = co_await std::move(pending);
  notifier_->notify(topics::ChannelDiscovered(json{{"results", std::move(dicts)}, {"uuid", CHANNELS_VIEW_UUID}}));
}

// Converts records to simple dicts on the database thread; with new_or_updated_only, results in
// any other state are dropped.
common::awaitable<json> VediDavuvodCommunity::result_dicts(ProcessingResults results, bool new_or_updated_only) {
  auto& mds = this->mds();
  auto pending = mds.database().run_threaded([&mds, results = std::move(results), new_or_updated_only] {
    json dicts = json::array();
    for (const auto& result : results) {
      if (new_or_updated_only && result.obj_state != ObjState::NEW_OBJECT &&
          result.obj_state != ObjState::UPDATED_LOCAL_VERSION)
        continue;
      dicts.push_back(mds.to_simple_dict(result.md_obj));
    }
    return dicts;
  });
  co_return co_await std::move(pending);
}

// Maps any node to the channel that holds it: from a known entry, its origin_id is used, unless
// the store returns a parent with origin_id 0, whose id wins; for an unknown entry, the given id
// is taken as the channel id.
std::vector<vorn::PeerPtr> VediDavuvodCommunity::get_known_subscribed_peers_for_node(const std::string& public_key,
                                                                                     std::int64_t id,
                                                                                     std::optional<std::size_t> limit) {
  std::int64_t channel_id = id;
  if (auto node = mds().find_entry(public_key, id)) {
    channel_id = node->origin_id;
    for (const auto& ancestor : mds().get_parent_nodes(*node)) {
      if (ancestor.origin_id == 0) {
        channel_id = ancestor.id_;
        break;
      }
    }
  }
  return channels_peers_.get_last_seen_peers_for_channel(public_key, channel_id, limit);
}

std::pair<std::string, std::vector<vorn::PeerPtr>> VediDavuvodCommunity::send_search_request(json query) {
  const auto uuid = random_uuid4();
  std::vector<vorn::PeerPtr> peers;
  std::optional<std::string> channel_pk;
  if (query.contains("channel_pk") && query["channel_pk"].is_string())
    channel_pk = vorn::from_hex(query["channel_pk"].get<std::string>());
  if (channel_pk && query.contains("origin_id") && query["origin_id"].is_number_integer()) {
    peers = get_known_subscribed_peers_for_node(*channel_pk, query["origin_id"].get<std::int64_t>(),
                                                static_cast<std::size_t>(std::max<std::int64_t>(0, chant_.max_mapped_query_peers)));
  } else {
    peers = get_peers();
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, rqc_settings().max_query_peers));
    // A random sample: a partial Fisher-Yates shuffle.
    for (std::size_t i = 0; i < std::min(wanted, peers.size()); ++i)
      std::swap(peers[i], peers[i + vorn::secure_random_uniform(static_cast<std::uint32_t>(peers.size() - i))]);
    if (peers.size() > wanted) peers.resize(wanted);
  }
  for (const auto& peer : peers) {
    // Each peer's answer is announced separately, under the shared uuid and that peer's hex mid.
    send_remote_select(peer, query, [this, uuid](std::shared_ptr<SelectRequest> request, ProcessingResults results)
                                        -> common::awaitable<void> {
      // Only records that were new or updated locally are reported.
      auto pending = result_dicts(std::move(results), true);
      auto dicts = co_await std::move(pending);
      if (notifier_)
        notifier_->notify(topics::RemoteQueryResults(
            json{{"results", std::move(dicts)}, {"uuid", uuid}, {"peer", vorn::to_hex(request->peer->mid())}}));
    });
  }
  return {uuid, peers};
}

common::awaitable<json> VediDavuvodCommunity::remote_select_channel_contents(json query) {
  std::optional<std::string> channel_pk;
  if (query.contains("channel_pk") && query["channel_pk"].is_string())
    channel_pk = vorn::from_hex(query["channel_pk"].get<std::string>());
  if (!channel_pk || !query.contains("origin_id") || !query["origin_id"].is_number_integer())
    throw std::invalid_argument("A channel's contents need channel_pk and origin_id");
  // No limit here: every known holder may be tried in turn.
  const auto peers = get_known_subscribed_peers_for_node(*channel_pk, query["origin_id"].get<std::int64_t>());
  if (peers.empty()) throw NoChannelSourcesException();

  // Happy eyeballs: ask the peers one by one, 0.3 s apart, until one has answered; the first
  // request to finish gives the answer. The state is shared with the requests' callbacks, which
  // may run after this search has ended.
  struct Search {
    common::CancelToken answered;
    std::shared_ptr<EvaSelectRequest> first;
  };
  auto search = std::make_shared<Search>();
  std::vector<std::shared_ptr<EvaSelectRequest>> requests;
  // Captures requests by reference, so it must run before this coroutine returns, on both the
  // normal and the exception path.
  const auto release = [this, &requests] {
    // The requests not taken are withdrawn: their late answers are ignored.
    for (const auto& request : requests) {
      if (!request->processing_results.done()) request_cache().pop(request->prefix(), request->number());
    }
  };
  try {
    for (const auto& peer : peers) {
      if (search->answered.cancelled()) break;
      // Answers that cannot be cast to EvaSelectRequest are skipped and never tracked.
      auto request = std::dynamic_pointer_cast<EvaSelectRequest>(send_remote_select(peer, query, {}, true));
      if (!request) continue;
      requests.push_back(request);
      // The callback holds the request only weakly, so the callback the request itself stores does
      // not keep it alive.
      request->processing_results.add_done_callback([search, weak = std::weak_ptr<EvaSelectRequest>(request)] {
        // Only the first request to finish is taken; later completions change nothing.
        if (search->first) return;
        search->first = weak.lock();
        search->answered.cancel();
      });
      // An answer that arrived while sending stops the loop before any wait.
      if (search->answered.cancelled()) break;
      try {
        // The delay ends early when an answer cancels answered; the Cancelled it raises is
        // expected and swallowed.
        co_await common::sleep_for(vorn::seconds(HAPPY_EYEBALLS_DELAY), search->answered);
      } catch (const common::Cancelled&) {
      }
      unloading_.throw_if_cancelled();
    }
    if (requests.empty()) throw NoChannelSourcesException();
    // Every request ends: with an answer or with its time-out.
    while (!search->answered.cancelled()) {
      unloading_.throw_if_cancelled();
      try {
        co_await common::sleep_for(std::chrono::milliseconds(250), search->answered);
      } catch (const common::Cancelled&) {
      }
    }
  } catch (...) {
    release();
    throw;
  }
  release();
  const auto first = search->first;
  // first is null only when the winning request was already gone when its callback ran.
  if (!first) throw RequestTimeoutException();
  auto results = first->processing_results.result();  // rethrows the time-out
  auto pending = result_dicts(std::move(results), false);
  co_return co_await std::move(pending);
}

// A peer that never responded is dropped from the channel mapping before the base time-out
// handling runs.
void VediDavuvodCommunity::on_select_request_timeout(SelectRequest& request) {
  if (!request.peer_responded) channels_peers_.remove_peer(request.peer);
  RemoteQueryCommunity::on_select_request_timeout(request);
}

}  // namespace corvane
