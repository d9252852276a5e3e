// The registry of known peers that one or more communities share: verified peers (keys we
// received signed messages from), the addresses other peers introduced (walkable, not yet
// verified), which communities each peer serves, and the blacklist.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/logging.hpp"
#include "vorn/community/peer.hpp"

namespace vorn {

class Network {
 public:
  // Addresses introduced but not yet walked are kept up to this number.
  static constexpr std::size_t MAX_WALKABLE_ADDRESSES = 500;
  // Verified peers whose services are unknown are kept up to this number.
  static constexpr std::size_t MAX_VERIFIED_PEERS = 2000;

  Network();

  // Records that `introducer` told us about `address` within community `service`.
  void discover_address(const PeerPtr& introducer, const Address& address, const std::string& service);
  // Records the communities `peer` serves.
  void discover_services(const PeerPtr& peer, const std::vector<std::string>& services);
  // Adds a peer whose key we verified; returns the stored peer. Unless `address_proven` (a round
  // trip to the peer's address answered), a known key keeps its entry and its old address, and
  // a new key at an address another peer holds is refused (nullptr): a replayed or spoofed
  // datagram must not move or evict anyone. A proven address moves the known key there and
  // takes the address from whoever held it.
  PeerPtr add_verified_peer(const PeerPtr& peer, bool address_proven = false);
  // Forgets a peer entirely (all communities), and tells the removal listeners.
  void remove_peer(const PeerPtr& peer);
  // Called with every peer the registry forgets, so that what communities keep per peer goes
  // with it. `owner` names the listener for its removal.
  using RemovalListener = std::function<void(const PeerPtr&)>;
  void add_removal_listener(const void* owner, RemovalListener listener);
  void remove_removal_listener(const void* owner);
  void remove_by_address(const Address& address);

  PeerPtr get_verified_by_address(const Address& address) const;
  PeerPtr get_verified_by_public_key_bin(const std::string& key_bin) const;
  PeerPtr get_verified_by_mid(const std::string& mid) const;
  std::vector<PeerPtr> verified_peers() const;
  std::vector<PeerPtr> get_peers_for_service(const std::string& service) const;
  std::set<std::string> get_services_for_peer(const PeerPtr& peer) const;
  // Introduced addresses that are not verified peers; only those introduced within
  // `service` when one is given.
  std::vector<Address> get_walkable_addresses(const std::optional<std::string>& service = std::nullopt) const;
  // The peer that introduced `address`, if known and verified.
  PeerPtr get_introducer(const Address& address) const;
  void remove_walkable_address(const Address& address);

  // Communities that this node itself serves (announced in similarity exchanges).
  void add_local_service(const std::string& service) { local_services_.insert(service); }
  void remove_local_service(const std::string& service) { local_services_.erase(service); }
  const std::set<std::string>& local_services() const { return local_services_; }

  // Blacklisted addresses and member IDs are never added and their datagrams are dropped.
  void blacklist_address(const Address& address);
  void blacklist_mid(const std::string& mid);
  bool is_blacklisted(const Address& address) const { return blacklist_.count(address) != 0; }
  bool is_blacklisted_mid(const std::string& mid) const { return blacklist_mids_.count(mid) != 0; }

  // The saved peer list: verified peers with their addresses and services, for a faster
  // start next time. Decoding ignores malformed entries.
  std::string snapshot() const;
  std::size_t load_snapshot(std::string_view data);

 private:
  std::unordered_map<std::string, PeerPtr> by_key_;       // public key bin -> peer
  std::unordered_map<std::string, PeerPtr> by_mid_;
  std::unordered_map<Address, PeerPtr> by_address_;
  // (address, community) -> introducer mid: one address may be walkable for several communities.
  std::map<std::pair<Address, std::string>, std::string> walkable_;
  std::map<std::string, std::set<std::string>> services_per_peer_;   // mid -> services
  std::set<std::string> local_services_;
  std::set<Address> blacklist_;
  std::set<std::string> blacklist_mids_;
  // In the order they registered, so that what they do on a removal happens in the same order
  // in every run (an order by address would vary).
  std::vector<std::pair<const void*, RemovalListener>> removal_listeners_;
  common::Logger logger_;
};

}  // namespace vorn
