// Announces and finds the introduction points of hidden services (by info hash) in the DHT.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "vorn/address.hpp"

namespace vorn {

class DHTDiscoveryCommunity;

struct IntroductionPoint {
  Address address;           // where the introduction point listens
  std::string public_key;    // 74-byte key of the introduction point
  std::string seeder_key;    // 74-byte key the seeder uses for this swarm
  std::uint64_t last_seen = 0;  // Unix time of the announcement
};

class DHTCommunityProvider {
 public:
  // `port`: the overlay port announced for introduction points behind this node.
  DHTCommunityProvider(DHTDiscoveryCommunity* community, std::uint16_t port);

  // The introduction points announced for `info_hash` (20 bytes); nothing when none.
  common::awaitable<std::optional<std::pair<std::string, std::vector<IntroductionPoint>>>> lookup(
      std::string info_hash);
  // Stores `point` under `info_hash`; true when at least one node accepted it.
  common::awaitable<bool> announce(std::string info_hash, IntroductionPoint point);

  static std::string encode(const IntroductionPoint& point);
  static std::optional<IntroductionPoint> decode(std::string_view value);
  // Whether a stored value can be an introduction point announced at most a DHT value's
  // lifetime ago: it decodes, holds two valid keys and an address with a port, and its time
  // is not in the future. (The format carries no signature of the seeder's key.)
  static bool is_valid(std::string_view value, double now);

 private:
  DHTDiscoveryCommunity* community_;
  std::uint16_t port_;
};

}  // namespace vorn
