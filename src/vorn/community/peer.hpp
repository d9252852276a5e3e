// A peer of the overlay: identified by its public key (and the member ID derived from it);
// its address is only where it was last heard from.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "vorn/address.hpp"
#include "vorn/crypto/keys.hpp"

namespace vorn {

class Peer {
 public:
  using Clock = common::LoopClock;

  Peer(PublicKey key, Address address = {});
  // The own peer: holds the private key that signs its messages.
  explicit Peer(PrivateKey key, Address address = {});

  const PublicKey& public_key() const { return public_key_; }
  const std::string& public_key_bin() const { return public_key_.key_to_bin(); }
  // The member ID (20 bytes).
  const std::string& mid() const { return public_key_.key_to_hash(); }
  const PrivateKey* private_key() const { return private_key_ ? &*private_key_ : nullptr; }

  Address address;
  Clock::time_point creation_time = Clock::now();
  Clock::time_point last_response = Clock::now();
  // The highest Lamport time seen in this peer's signed messages.
  std::uint64_t lamport_timestamp = 0;
  void update_clock(std::uint64_t timestamp);

  // Round-trip times in seconds of the last pings (at most 10).
  void add_ping(double seconds);
  std::optional<double> get_median_ping() const;
  std::optional<double> get_average_ping() const;

  // "Peer<1.2.3.4:5, 6a7b...>"
  std::string to_string() const;

 private:
  PublicKey public_key_;
  std::optional<PrivateKey> private_key_;
  std::deque<double> pings_;
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace vorn
