// Introduction points in the DHT: address, two keys and a time, as one stored value.
#include "vorn/discovery/dht_provider.hpp"

#include "vorn/discovery/dht_community.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"
#include "vorn/serialization/serializer.hpp"

namespace vorn {

DHTCommunityProvider::DHTCommunityProvider(DHTDiscoveryCommunity* community, std::uint16_t port)
    : community_(community), port_(port) {}

// Lays out the address, the two keys with length prefixes and `last_seen` as an unsigned 64-bit
// number; `decode` reads the fields back in exactly this order, so the two must change together.
std::string DHTCommunityProvider::encode(const IntroductionPoint& point) {
  Writer writer;
  writer.address(point.address);
  writer.varlen16(point.public_key);
  writer.varlen16(point.seeder_key);
  writer.u64(point.last_seen);
  return writer.take();
}

std::optional<IntroductionPoint> DHTCommunityProvider::decode(std::string_view value) {
  try {
    Reader reader(value);
    IntroductionPoint point;
    point.address = reader.address();
    point.public_key = reader.varlen16();
    point.seeder_key = reader.varlen16();
    point.last_seen = reader.u64();
    // Trailing bytes make the value invalid, so a value holds exactly one point. Both keys must
    // also parse as public keys.
    if (!reader.at_end() || !PublicKey::try_from_bin(point.public_key) || !PublicKey::try_from_bin(point.seeder_key)) {
      return std::nullopt;
    }
    return point;
  } catch (const PackError&) {
    return std::nullopt;
  }
}

bool DHTCommunityProvider::is_valid(std::string_view value, double now) {
  // Clocks differ: an hour ahead is tolerated.
  constexpr double CLOCK_SLACK = 3600;
  const auto point = decode(value);
  // An address with a zero IP or port cannot be reached, so the value is refused.
  if (!point || point->address.ip == 0 || point->address.port == 0) return false;
  const auto time = static_cast<double>(point->last_seen);
  // Example: with now = 100000 the accepted `last_seen` runs from 100000 - 86400 - 3600 = 10000 up
  // to 103600.
  return time <= now + CLOCK_SLACK && time >= now - DHTCommunity::VALUE_LIFETIME - CLOCK_SLACK;
}

common::awaitable<std::optional<std::pair<std::string, std::vector<IntroductionPoint>>>> DHTCommunityProvider::lookup(
    std::string info_hash) {
  const double now = unix_time();
  // `now` is taken once, so every value of one lookup is judged against the same time. Values the
  // filter refuses are neither counted nor returned by the lookup.
  DHTCommunity::ValueFilter filter = [now](std::string_view value) { return is_valid(value, now); };
  auto pending = community_->find_values(info_hash, std::move(filter));
  auto values = co_await std::move(pending);
  std::vector<IntroductionPoint> points;
  for (const auto& value : values) {
    // The filter only answers yes or no, so each value is decoded again here to get the point
    // itself.
    if (auto point = decode(value)) points.push_back(std::move(*point));
  }
  // No valid point gives nothing at all, not an info hash with an empty list.
  if (points.empty()) co_return std::nullopt;
  co_return std::make_pair(std::move(info_hash), std::move(points));
}

common::awaitable<bool> DHTCommunityProvider::announce(std::string info_hash, IntroductionPoint point) {
  // A point announced without a port gets this node's overlay port; otherwise `is_valid` would
  // refuse it at every lookup.
  if (point.address.port == 0) point.address.port = port_;
  auto stored = co_await community_->store_value(std::move(info_hash), encode(point));
  co_return !stored.empty();
}

}  // namespace vorn
