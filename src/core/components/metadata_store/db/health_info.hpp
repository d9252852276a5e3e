// The health of a torrent (seeders and leechers at a time, from a source) with its validity
// and replacement rules, shared by the metadata store, the torrent checker and the popularity
// gossip.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace corvane {

inline constexpr std::int64_t TOLERABLE_TIME_DRIFT = 60;  // seconds
inline constexpr std::int64_t HEALTH_CHECK_WINDOW = 60;   // seconds
inline constexpr std::int64_t HEALTH_FRESHNESS_SECONDS = 4 * 60 * 60;

// Seconds since the epoch, now.
std::int64_t unix_now();

struct HealthInfo {
  std::string infohash;  // 20 bytes
  std::int64_t seeders = 0;
  std::int64_t leechers = 0;
  std::int64_t last_check = unix_now();
  bool self_checked = false;

  auto key() const { return std::tie(infohash, seeders, leechers, last_check, self_checked); }
  bool operator==(const HealthInfo& other) const { return key() == other.key(); }
  bool operator<(const HealthInfo& other) const { return key() < other.key(); }

  // Non-negative counts and a check time not beyond the tolerated drift into the future.
  bool is_valid(std::int64_t now = unix_now()) const;
  // Checked more than four hours ago.
  bool old(std::int64_t now = unix_now()) const;
  bool older_than(const HealthInfo& other) const;
  bool much_older_than(const HealthInfo& other) const;
  // Whether this new record should replace `previous` (same infohash; else
  // std::invalid_argument "An attempt to compare health for different infohashes").
  bool should_replace(const HealthInfo& previous, std::int64_t now = unix_now()) const;

  // "HealthInfo('0a1b2c3d', 5/3, 2 hours ago, self-checked)".
  std::string to_string(std::int64_t now = unix_now()) const;
};

// A span of seconds in words: "a moment", "42 seconds", "a minute", "3 hours", "2 days".
std::string natural_delta(std::int64_t seconds);

}  // namespace corvane
