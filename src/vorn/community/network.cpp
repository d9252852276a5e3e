// The shared peer registry.
#include "vorn/community/network.hpp"

#include "vorn/serialization/serializer.hpp"

namespace vorn {

// Keeps the registry of verified peers, the addresses they introduced and the communities each
// serves. Each verified peer sits in three indexes (by key, member ID and address);
// add_verified_peer and remove_peer are the only methods here that write them, and they keep the
// three in step. Introduced addresses live in walkable_ per (address, community) until the peer's
// services become known or the address is removed. Every removal goes through remove_peer, which
// also drops the peer's services and walkable entries and then calls the removal listeners.
// snapshot and load_snapshot save the verified peers and read them back only as introductions.
Network::Network() : logger_(common::get_logger("Network")) {}

void Network::discover_address(const PeerPtr& introducer, const Address& address, const std::string& service) {
  // A zero or blacklisted address is never recorded.
  if (address.is_zero() || is_blacklisted(address)) return;
  // The address is skipped only if its verified peer already lists this community; a verified peer
  // known under other communities still gets an entry for this one.
  if (auto known = get_verified_by_address(address); known && get_services_for_peer(known).count(service)) return;
  const auto key = std::make_pair(address, service);
  // When full, a new pair evicts the entry that sorts first in the map, not the oldest one;
  // updating a pair that is already stored never evicts anything.
  if (walkable_.size() >= MAX_WALKABLE_ADDRESSES && !walkable_.count(key)) walkable_.erase(walkable_.begin());
  // Without an introducer an empty string is stored. Discovering the same pair again overwrites
  // the introducer.
  walkable_[key] = introducer ? introducer->mid() : std::string();
}

void Network::discover_services(const PeerPtr& peer, const std::vector<std::string>& services) {
  // operator[] creates an empty set for a new member ID; services only accumulate here.
  auto& known = services_per_peer_[peer->mid()];
  known.insert(services.begin(), services.end());
  // For each community now known, the walkable entry at the peer's current address is dropped, so
  // get_walkable_addresses stops offering it there.
  for (const auto& service : services) walkable_.erase({peer->address, service});
}

PeerPtr Network::add_verified_peer(const PeerPtr& peer, bool address_proven) {
  // Both blacklists are checked before any index is touched, so a blacklisted peer returns nullptr
  // even if it is already stored.
  if (is_blacklisted(peer->address) || is_blacklisted_mid(peer->mid())) return nullptr;
  auto found = by_key_.find(peer->public_key_bin());
  if (found != by_key_.end()) {
    auto stored = found->second;
    // An unproven new address is ignored and the stored peer keeps its old one.
    if (stored->address != peer->address && address_proven) {
      // A peer that moved: forget the old address, unless another peer took it since.
      auto old = by_address_.find(stored->address);
      // The index entry is erased only if it still points at this peer.
      if (old != by_address_.end() && old->second == stored) by_address_.erase(old);
      auto holder = by_address_.find(peer->address);
      // The displaced peer goes through remove_peer, so its listeners and walkable entries are
      // handled too.
      if (holder != by_address_.end() && holder->second != stored) remove_peer(holder->second);
      stored->address = peer->address;
    }
    // emplace never overwrites: if another peer holds this address, that entry stays. A missing
    // entry for the stored peer is restored.
    by_address_.emplace(stored->address, stored);
    return stored;
  }
  auto at_address = by_address_.find(peer->address);
  if (at_address != by_address_.end()) {
    // A different key at an address we know: only a round trip gives the address to it.
    if (!address_proven) return nullptr;
    // The previous holder is removed entirely before the new key takes the address.
    remove_peer(at_address->second);
  }
  if (by_key_.size() >= MAX_VERIFIED_PEERS) {
    // Make room by dropping a peer that serves no community of ours.
    for (auto it = by_key_.begin(); it != by_key_.end(); ++it) {
      auto services = services_per_peer_.find(it->second->mid());
      if (services == services_per_peer_.end() || services->second.empty()) {
        remove_peer(it->second);
        break;
      }
    }
    // If every stored peer has services, the new peer is refused.
    if (by_key_.size() >= MAX_VERIFIED_PEERS) return nullptr;
  }
  // The caller's pointer itself becomes the stored entry that later lookups return.
  by_key_[peer->public_key_bin()] = peer;
  by_mid_[peer->mid()] = peer;
  by_address_[peer->address] = peer;
  return peer;
}

void Network::remove_peer(const PeerPtr& peer) {
  if (!peer) return;
  auto found = by_key_.find(peer->public_key_bin());
  if (found == by_key_.end()) return;
  auto keep = found->second;  // the stored entry; the argument may be a copy or a map reference
  by_key_.erase(found);
  by_mid_.erase(keep->mid());
  auto at_address = by_address_.find(keep->address);
  // Same guard as in add_verified_peer: the address may already belong to another peer.
  if (at_address != by_address_.end() && at_address->second == keep) by_address_.erase(at_address);
  services_per_peer_.erase(keep->mid());
  // All walkable entries for the address go, whichever community introduced them.
  remove_walkable_address(keep->address);
  // Listeners may remove themselves while being told.
  const auto listeners = removal_listeners_;
  // The indexes are already cleared, so a listener that looks the peer up no longer finds it.
  for (const auto& [owner, listener] : listeners) listener(keep);
}

void Network::add_removal_listener(const void* owner, RemovalListener listener) {
  // There is one listener per owner. Registering again replaces the callback and keeps its place
  // in the call order.
  for (auto& [known, existing] : removal_listeners_) {
    if (known == owner) {
      existing = std::move(listener);
      return;
    }
  }
  removal_listeners_.emplace_back(owner, std::move(listener));
}

void Network::remove_removal_listener(const void* owner) {
  std::erase_if(removal_listeners_, [owner](const auto& entry) { return entry.first == owner; });
}

void Network::remove_by_address(const Address& address) {
  remove_walkable_address(address);
  // Walkable entries are removed even when no verified peer holds the address.
  if (auto peer = get_verified_by_address(address)) remove_peer(peer);
}

PeerPtr Network::get_verified_by_address(const Address& address) const {
  auto found = by_address_.find(address);
  return found == by_address_.end() ? nullptr : found->second;
}

PeerPtr Network::get_verified_by_public_key_bin(const std::string& key_bin) const {
  auto found = by_key_.find(key_bin);
  return found == by_key_.end() ? nullptr : found->second;
}

PeerPtr Network::get_verified_by_mid(const std::string& mid) const {
  auto found = by_mid_.find(mid);
  return found == by_mid_.end() ? nullptr : found->second;
}

std::vector<PeerPtr> Network::verified_peers() const {
  std::vector<PeerPtr> peers;
  peers.reserve(by_key_.size());
  for (const auto& [key, peer] : by_key_) peers.push_back(peer);
  return peers;
}

std::vector<PeerPtr> Network::get_peers_for_service(const std::string& service) const {
  std::vector<PeerPtr> peers;
  for (const auto& [mid, services] : services_per_peer_) {
    if (!services.count(service)) continue;
    if (auto found = by_mid_.find(mid); found != by_mid_.end()) peers.push_back(found->second);
  }
  return peers;
}

std::set<std::string> Network::get_services_for_peer(const PeerPtr& peer) const {
  auto found = services_per_peer_.find(peer->mid());
  // Returns a copy; an unknown peer gets an empty set.
  return found == services_per_peer_.end() ? std::set<std::string>{} : found->second;
}

std::vector<Address> Network::get_walkable_addresses(const std::optional<std::string>& service) const {
  std::vector<Address> addresses;
  for (const auto& [key, introducer] : walkable_) {
    if (service && key.second != *service) continue;
    // walkable_ is sorted by address first, so all entries for one address are adjacent and
    // comparing with the last element is enough: (A,x),(A,y),(B,x) gives [A,B].
    if (addresses.empty() || addresses.back() != key.first) addresses.push_back(key.first);
  }
  return addresses;
}

PeerPtr Network::get_introducer(const Address& address) const {
  // An empty community name sorts first, so lower_bound lands on the address's first entry. With
  // several communities, the introducer stored for the first one in order is used.
  auto found = walkable_.lower_bound({address, std::string()});
  if (found == walkable_.end() || found->first.first != address) return nullptr;
  return get_verified_by_mid(found->second);
}

void Network::remove_walkable_address(const Address& address) {
  // erase returns the next iterator, so the loop removes each entry for the address in one pass.
  auto it = walkable_.lower_bound({address, std::string()});
  while (it != walkable_.end() && it->first.first == address) it = walkable_.erase(it);
}

void Network::blacklist_address(const Address& address) {
  blacklist_.insert(address);
  // The blacklist entry is added first, then the verified peer and its walkable entries are
  // dropped.
  remove_by_address(address);
}

void Network::blacklist_mid(const std::string& mid) {
  blacklist_mids_.insert(mid);
  if (auto peer = get_verified_by_mid(mid)) remove_peer(peer);
}

// Saved list: a 4-byte count, then per peer the 74-byte key, the address and a varlenH list
// of 20-byte community ids.
std::string Network::snapshot() const {
  Writer writer;
  // by_key_ is unordered, so the order of peers in the snapshot can differ between runs.
  writer.u32(static_cast<std::uint32_t>(by_key_.size()));
  for (const auto& [key, peer] : by_key_) {
    writer.fixed(key, PUBLIC_KEY_SIZE);
    writer.address(peer->address);
    auto services = get_services_for_peer(peer);
    // Services come from a std::set, so they are written sorted.
    VarlenHList::pack(writer, std::vector<std::string>(services.begin(), services.end()));
  }
  return writer.take();
}

std::size_t Network::load_snapshot(std::string_view data) {
  std::size_t loaded = 0;
  try {
    Reader reader(data);
    const auto count = reader.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
      // Every field is read even for a bad key, so the reader stays aligned for the next entry.
      auto key = PublicKey::try_from_bin(reader.fixed_view(PUBLIC_KEY_SIZE));
      const auto address = reader.address();
      auto services = VarlenHList::unpack(reader);
      // An entry with an invalid key is skipped and not counted.
      if (!key) continue;
      // Saved peers are only introductions until they answer again.
      for (const auto& service : services) discover_address(nullptr, address, service);
      ++loaded;
    }
  } catch (const PackError& error) {
    // Entries read before the damage stay recorded, and their number is returned.
    logger_->warn("Saved peer list is damaged after {} peers: {}", loaded, error.what());
  }
  return loaded;
}

}  // namespace vorn
