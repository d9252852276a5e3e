// Peer bookkeeping: clock, round-trip times, text form.
#include "vorn/community/peer.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace vorn {

// Holds one peer's key, its last address, its Lamport clock and its recent round-trip times; the
// second constructor derives the public key from a private key and keeps both.
Peer::Peer(PublicKey key, Address address_) : address(address_), public_key_(std::move(key)) {}

Peer::Peer(PrivateKey key, Address address_)
    : address(address_), public_key_(key.pub()), private_key_(std::move(key)) {}

void Peer::update_clock(std::uint64_t timestamp) { lamport_timestamp = std::max(lamport_timestamp, timestamp); }

void Peer::add_ping(double seconds) {
  pings_.push_back(seconds);
  // Only the 10 newest samples are kept; the oldest is dropped first.
  if (pings_.size() > 10) pings_.pop_front();
}

std::optional<double> Peer::get_median_ping() const {
  if (pings_.empty()) return std::nullopt;
  std::vector<double> sorted(pings_.begin(), pings_.end());
  std::sort(sorted.begin(), sorted.end());
  const auto middle = sorted.size() / 2;
  // Odd count gives the middle value: 1,2,3 gives 2. Even count averages the two middle values:
  // 1,2,3,4 gives 2.5.
  return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

std::optional<double> Peer::get_average_ping() const {
  if (pings_.empty()) return std::nullopt;
  return std::accumulate(pings_.begin(), pings_.end(), 0.0) / static_cast<double>(pings_.size());
}

std::string Peer::to_string() const {
  // Shows the first 12 hex digits of the member ID, which is 6 of its bytes.
  return "Peer<" + address.to_string() + ", " + to_hex(mid()).substr(0, 12) + ">";
}

}  // namespace vorn
