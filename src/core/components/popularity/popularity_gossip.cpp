// Popularity gossip: torrent items, choices of torrents, per-peer limits.
#include "core/components/popularity/popularity_gossip.hpp"

#include <algorithm>
#include <set>

namespace corvane {

TorrentsHealthPayload TorrentsHealthPayload::create(const std::vector<HealthInfo>& random,
                                                    const std::vector<HealthInfo>& checked) {
  TorrentsHealthPayload payload;
  // The length fields are filled from the list sizes; receivers do not rely on them.
  payload.random_torrents_length = static_cast<std::uint32_t>(random.size());
  payload.torrents_checked_length = static_cast<std::uint32_t>(checked.size());
  payload.random_torrents = pack_torrent_items(random);
  payload.torrents_checked = pack_torrent_items(checked);
  return payload;
}

std::string pack_torrent_items(const std::vector<HealthInfo>& healths) {
  vorn::Writer writer;
  for (const auto& health : healths) {
    // Each item is a fixed 20-byte infohash followed by two u32 counts and a u64 time; negative
    // values are written as 0, so seeders of -3 go out as 0.
    writer.fixed(health.infohash, 20);
    writer.u32(static_cast<std::uint32_t>(std::max<std::int64_t>(0, health.seeders)));
    writer.u32(static_cast<std::uint32_t>(std::max<std::int64_t>(0, health.leechers)));
    writer.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, health.last_check)));
  }
  return writer.take();
}

std::vector<HealthInfo> unpack_torrent_items(std::string_view data) {
  std::vector<HealthInfo> healths;
  // Only whole items are read: any bytes past the last complete item are ignored.
  for (std::size_t offset = 0; offset + TORRENT_ITEM_SIZE <= data.size(); offset += TORRENT_ITEM_SIZE) {
    vorn::Reader reader(data.substr(offset, TORRENT_ITEM_SIZE));
    HealthInfo health;
    health.infohash = reader.fixed(20);
    health.seeders = static_cast<std::int32_t>(reader.u32());
    health.leechers = static_cast<std::int32_t>(reader.u32());
    health.last_check = static_cast<std::int64_t>(reader.u64());
    // Items from peers are never marked self-checked, so the store's replacement rules treat them
    // as peer data.
    health.self_checked = false;
    healths.push_back(std::move(health));
  }
  return healths;
}

std::vector<HealthInfo> alive_checked_torrents(const std::map<std::string, HealthInfo>& torrents_checked) {
  std::vector<HealthInfo> alive;
  for (const auto& [infohash, health] : torrents_checked)
    if (health.seeders > 0) alive.push_back(health);
  return alive;
}

std::vector<HealthInfo> choose_random_torrents(std::vector<HealthInfo> alive, std::size_t count, std::mt19937& random) {
  // A full shuffle followed by a cut gives `count` distinct torrents, or all of them when there
  // are fewer.
  std::shuffle(alive.begin(), alive.end(), random);
  if (alive.size() > count) alive.resize(count);
  return alive;
}

std::vector<HealthInfo> choose_likely_popular(std::vector<HealthInfo> alive, std::size_t count, std::mt19937& random) {
  // Sorted by seeders, most first; stable, so ties keep the checker's map order.
  std::stable_sort(alive.begin(), alive.end(), [](const auto& a, const auto& b) { return a.seeders > b.seeders; });
  const auto n = alive.size();
  const auto wanted = std::min(count, n);
  std::vector<HealthInfo> chosen;
  if (wanted == 0) return chosen;
  // The absolute value of a normal draw with spread n/3 favours low indices, which hold the most
  // seeders; draws of n or more are drawn again. With n = 9, a draw of -2.4 becomes index 2.
  std::normal_distribution<double> draw(0.0, static_cast<double>(n) / 3.0);
  std::set<std::size_t> taken;
  while (chosen.size() < wanted) {
    std::size_t index = 0;
    // With a single torrent, index 0 is taken without drawing.
    if (n > 1) {
      double value = 0;
      do {
        value = std::abs(draw(random));
      } while (value >= static_cast<double>(n));
      index = static_cast<std::size_t>(value);
    }
    // A repeated index is drawn again; the loop ends because wanted is never more than n.
    if (taken.insert(index).second) chosen.push_back(alive[index]);
  }
  return chosen;
}

GossipRateLimiter::GossipRateLimiter(Clock::duration interval, std::size_t queries_per_minute, std::size_t max_peers)
    : interval_(interval), queries_per_minute_(queries_per_minute), max_peers_(max_peers) {}

GossipRateLimiter::PeerState& GossipRateLimiter::state_of(const std::string& peer, Clock::time_point now) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    // A new peer in a full table evicts the one seen least recently; the new peer's query window
    // starts now.
    if (peers_.size() >= max_peers_) {
      const auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      peers_.erase(oldest);
    }
    found = peers_.emplace(peer, PeerState{}).first;
    found->second.window_start = now;
  }
  // Every check counts as a sighting, which keeps busy peers from being evicted.
  found->second.last_seen = now;
  return found->second;
}

bool GossipRateLimiter::allow_message(const std::string& peer, Clock::time_point now) {
  auto& state = state_of(peer, now);
  // The first message from a peer is always allowed; later ones only after `interval_` has passed
  // since the last one allowed.
  if (state.has_message && now - state.last_message < interval_) return false;
  state.has_message = true;
  state.last_message = now;
  return true;
}

bool GossipRateLimiter::allow_query(const std::string& peer, Clock::time_point now) {
  auto& state = state_of(peer, now);
  // The window is fixed, not sliding: with 30 per minute, the 31st query within a minute of
  // window_start is refused, and the count restarts once the minute is over; with 0 per minute
  // every query is refused.
  if (now - state.window_start >= std::chrono::minutes(1)) {
    state.window_start = now;
    state.queries = 0;
  }
  if (state.queries >= queries_per_minute_) return false;
  ++state.queries;
  return true;
}

}  // namespace corvane
