// The wire messages of the popularity gossip and the choices it makes: which checked torrents
// to push, which to answer as popular, and how often one peer may be listened to.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/components/metadata_store/db/health_info.hpp"
#include "vorn/serialization/serializer.hpp"

namespace corvane {

inline constexpr auto GOSSIP_INTERVAL_FOR_RANDOM_TORRENTS = std::chrono::seconds(5);
inline constexpr std::size_t GOSSIP_RANDOM_TORRENT_COUNT = 10;
inline constexpr std::size_t GOSSIP_POPULAR_TORRENT_COUNT = 10;
// A torrent item: infohash, seeders (u32), leechers (u32), last check (u64).
inline constexpr std::size_t TORRENT_ITEM_SIZE = 36;

// Message 1: healths pushed at random, or sent back as the answer to message 2.
struct TorrentsHealthPayload {
  static constexpr std::uint8_t msg_id = 1;
  std::uint32_t random_torrents_length = 0;
  std::uint32_t torrents_checked_length = 0;
  std::string random_torrents;   // torrent items
  std::string torrents_checked;  // torrent items
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::I, random_torrents_length);
    f(vorn::Format::I, torrents_checked_length);
    f(vorn::Format::VarlenI, random_torrents);
    f(vorn::Format::Raw, torrents_checked);
  }

  static TorrentsHealthPayload create(const std::vector<HealthInfo>& random, const std::vector<HealthInfo>& checked);
};

// Message 2: asks a peer for its likely most popular torrents.
struct PopularTorrentsRequest {
  static constexpr std::uint8_t msg_id = 2;
  template <typename F>
  void fields(F&) {}
};

struct VersionRequest {
  static constexpr std::uint8_t msg_id = 101;
  template <typename F>
  void fields(F&) {}
};

struct VersionResponse {
  static constexpr std::uint8_t msg_id = 102;
  std::string version;
  std::string platform;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::VarlenI, version);
    f(vorn::Format::VarlenI, platform);
  }
};

std::string pack_torrent_items(const std::vector<HealthInfo>& healths);
// Whole 36-byte items (trailing bytes ignored), as health that is not self-checked. Counts above
// 2^31 - 1 do not fit the store's rules and come out negative, so they are refused as invalid.
std::vector<HealthInfo> unpack_torrent_items(std::string_view data);

// The alive (seeders > 0) records of the checker's self-checked map.
std::vector<HealthInfo> alive_checked_torrents(const std::map<std::string, HealthInfo>& torrents_checked);

// min(count, n) distinct records at random.
std::vector<HealthInfo> choose_random_torrents(std::vector<HealthInfo> alive, std::size_t count, std::mt19937& random);

// min(count, n) distinct records, most seeded first by likelihood: sorted by seeders (descending),
// each index drawn as |N(0, n/3)| below n, until enough distinct ones; in draw order.
std::vector<HealthInfo> choose_likely_popular(std::vector<HealthInfo> alive, std::size_t count, std::mt19937& random);

// How often one peer is listened to: a health message at most every `interval`, and at most
// `queries_per_minute` remote queries for infohashes it told us about. At most `max_peers` peers
// are remembered; the one heard from longest ago is forgotten first.
class GossipRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  GossipRateLimiter(Clock::duration interval, std::size_t queries_per_minute, std::size_t max_peers = 1000);

  // True (and counted) when a health message of `peer` is to be processed now.
  bool allow_message(const std::string& peer, Clock::time_point now = Clock::now());
  // True (and counted) when one more remote query may go to `peer` now.
  bool allow_query(const std::string& peer, Clock::time_point now = Clock::now());
  std::size_t peers() const { return peers_.size(); }

 private:
  struct PeerState {
    Clock::time_point last_message{};
    bool has_message = false;
    Clock::time_point window_start{};
    std::size_t queries = 0;
    Clock::time_point last_seen{};
  };
  PeerState& state_of(const std::string& peer, Clock::time_point now);

  Clock::duration interval_;
  std::size_t queries_per_minute_;
  std::size_t max_peers_;
  std::map<std::string, PeerState> peers_;
};

}  // namespace corvane
