// The community base: message framing, signatures, introductions and bootstrapping.
#include "vorn/community/community.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/errors.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"

namespace vorn {

namespace {
// Size of the WAN vote window in add_wan_vote: only the latest ten voters decide our WAN address.
constexpr std::size_t WAN_VOTES = 10;
// Introduction requests waiting for an answer, and address challenges, kept at most.
constexpr std::size_t MAX_OUTSTANDING_INTRODUCTIONS = 1024;
// The most address challenges pending at once; further ones are skipped until older ones expire.
constexpr std::size_t MAX_CHALLENGES = 64;
}  // namespace

Community::Community(std::string community_id, std::string name, CommunitySettings settings, std::uint8_t version)
    : TaskManager(settings.executor, name),
      logger_(common::get_logger(name)),
      community_id_(std::move(community_id)),
      name_(std::move(name)),
      my_peer_(std::move(settings.my_peer)),
      endpoint_(settings.endpoint),
      network_(std::move(settings.network)),
      max_peers_(settings.max_peers) {
  // All checks come before registering with the network and endpoint, so a rejected construction
  // leaves no listener behind; the destructor does not run for it.
  if (community_id_.size() != 20) throw std::invalid_argument("A community id has 20 bytes");
  if (!my_peer_ || !my_peer_->private_key()) throw std::invalid_argument("A community needs the own peer with its key");
  if (!endpoint_ || !network_) throw std::invalid_argument("A community needs an endpoint and a network");
  // The prefix is 0x00, the version byte and the 20-byte id: 22 bytes that on_packet matches
  // before anything else.
  prefix_.push_back('\0');
  prefix_.push_back(static_cast<char>(version));
  prefix_ += community_id_;
  network_->add_local_service(community_id_);
  endpoint_->add_prefix_listener(this, prefix_);

  add_signed_handler<IntroductionRequestPayload>(
      [this](const PeerPtr& peer, const IntroductionRequestPayload& payload) { on_introduction_request(peer, payload); });
  add_signed_handler<IntroductionResponsePayload>([this](const PeerPtr& peer, const IntroductionResponsePayload& payload) {
    on_introduction_response(peer, payload);
  });
  add_signed_handler<PunctureRequestPayload>(
      [this](const PeerPtr& peer, const PunctureRequestPayload& payload) { on_puncture_request(peer, payload); });
  // A puncture only opens a NAT mapping; receiving it needs no action.
  add_signed_handler<PuncturePayload>([](const PeerPtr&, const PuncturePayload&) {});
}

Community::~Community() {
  // After unload has run, both registrations are already gone and must not be removed twice.
  if (!unloaded_) {
    endpoint_->remove_listener(this);
    network_->remove_local_service(community_id_);
  }
}

std::vector<PeerPtr> Community::get_peers() const { return network_->get_peers_for_service(community_id_); }

bool Community::has_room_for_peers() const {
  // A negative max_peers means no limit. With max_peers 30, there is room while 29 peers are known
  // and none at 30.
  return max_peers_ < 0 || get_peers().size() < static_cast<std::size_t>(max_peers_);
}

void Community::add_bootstrapper(std::unique_ptr<Bootstrapper> bootstrapper) {
  bootstrappers_.push_back(std::move(bootstrapper));
}

// The typed registration helpers set the name after calling this, so their name survives, while a
// later raw handler clears it.
void Community::add_message_handler(std::uint8_t id, RawHandler handler) {
  // A raw handler replacing a typed one decodes something else: its old name would mislead.
  message_names_[id].clear();
  handlers_[id] = std::move(handler);
}

void Community::count(std::size_t bytes, bool up) {
  const double now = unix_time();
  if (up) {
    traffic_.bytes_up += bytes;
    ++traffic_.num_up;
  } else {
    traffic_.bytes_down += bytes;
    ++traffic_.num_down;
  }
  // first_time is set by the first datagram in either direction and then kept; last_time moves
  // with each datagram.
  if (traffic_.first_time == 0) traffic_.first_time = now;
  traffic_.last_time = now;
}

bool Community::log_allowed() { return log_limit_.allow(logger_); }

void Community::log_dropped(const Address& source, std::uint8_t id, std::string_view reason) {
  if (log_allowed()) logger_->warn("Dropping message {} from {}: {}", id, source.to_string(), reason);
}

// ---- framing

std::string Community::pack_message(std::uint8_t id, std::string_view payload, bool sign) {
  // Unsigned datagrams are just header and payload. Signed ones add the key with a 16-bit length,
  // a freshly claimed Lamport time, the payload, and a signature over all bytes before it, which
  // decode_signed strips from the end.
  Writer writer;
  writer.bytes(prefix_);
  writer.u8(id);
  if (!sign) {
    writer.bytes(payload);
    return writer.take();
  }
  writer.varlen16(my_peer_->public_key_bin());
  writer.u64(claim_global_time());
  writer.bytes(payload);
  auto packet = writer.take();
  packet += my_peer_->private_key()->signature(packet);
  return packet;
}

std::optional<Community::SignedMessage> Community::decode_signed(const Address& source, std::string_view packet) {
  // The message number is read only when the datagram reaches past the prefix; otherwise the log
  // lines show 0.
  const auto id = packet.size() > PREFIX_SIZE ? static_cast<std::uint8_t>(packet[PREFIX_SIZE]) : 0;
  std::string_view key_bin;
  std::uint64_t global_time = 0;
  std::size_t payload_start = 0;
  try {
    Reader reader(packet);
    reader.fixed_view(HEADER_SIZE);
    const auto key_size = reader.u16();
    // Only keys of exactly PUBLIC_KEY_SIZE bytes are accepted, and the signature must still fit
    // after the time field. So the payload may be empty but never overlaps the signature.
    if (key_size != PUBLIC_KEY_SIZE) throw PackError("unexpected key size " + std::to_string(key_size));
    key_bin = reader.fixed_view(key_size);
    global_time = reader.u64();
    if (reader.remaining() < SIGNATURE_SIZE) throw PackError("no room for the signature");
    payload_start = reader.position();
  } catch (const PackError& error) {
    log_dropped(source, id, error.what());
    return std::nullopt;
  }
  auto key = PublicKey::try_from_bin(key_bin);
  if (!key) {
    log_dropped(source, id, "not a public key");
    return std::nullopt;
  }
  // The signature covers everything before the last SIGNATURE_SIZE bytes, header included, so
  // prefix, message number, key and time cannot be altered.
  const auto signed_part = packet.substr(0, packet.size() - SIGNATURE_SIZE);
  if (!key->verify(packet.substr(packet.size() - SIGNATURE_SIZE), signed_part)) {
    log_dropped(source, id, "invalid signature");
    return std::nullopt;
  }
  // Blacklisted signers are dropped without a log line.
  if (network_->is_blacklisted_mid(key->key_to_hash())) return std::nullopt;
  if (key->key_to_bin() == my_peer_->public_key_bin()) {
    log_dropped(source, id, "signed with our own key");
    return std::nullopt;
  }
  SignedMessage message;
  auto stored = network_->get_verified_by_public_key_bin(key->key_to_bin());
  // A known peer object is reused only when the datagram came from its stored address. Otherwise a
  // fresh, unstored Peer at the source address is handed on, and admit_peer decides whether to
  // record it.
  if (stored && stored->address == source) {
    // A signed message proves the peer is alive; its address changes only through
    // introductions, so a replayed datagram cannot move it.
    stored->last_response = Peer::Clock::now();
    message.peer = stored;
  } else {
    message.peer = std::make_shared<Peer>(std::move(*key), source);
  }
  message.peer->update_clock(global_time);
  // Lamport rule: with our time at 5 and a message at 9, global_time_ becomes 9 and our next
  // signed message claims 10.
  global_time_ = std::max(global_time_, global_time);
  message.global_time = global_time;
  // The payload view points into the datagram and lasts only as long as it does.
  message.payload = packet.substr(payload_start, signed_part.size() - payload_start);
  return message;
}

void Community::send_packet(const Address& destination, std::string_view packet) {
  // After unload nothing is sent or counted.
  if (unloaded_) return;
  count(packet.size(), true);
  endpoint_->send(destination, packet);
}

void Community::on_packet(const Address& source, std::string_view data) {
  if (unloaded_) return;
  if (network_->is_blacklisted(source)) return;
  // Datagrams too short for a header, or carrying another prefix, are ignored silently and are not
  // counted in this community's traffic.
  if (data.size() < HEADER_SIZE || data.substr(0, PREFIX_SIZE) != prefix_) return;
  count(data.size(), false);
  const auto id = static_cast<std::uint8_t>(data[PREFIX_SIZE]);
  // All 256 slots exist, so any message number indexes safely; an empty slot means there is no
  // handler.
  const auto& handler = handlers_[id];
  if (!handler) {
    log_dropped(source, id, "unknown message");
    return;
  }
  // Decoding errors are dropped with a rate-limited warning. Anything else a handler throws is
  // logged as an error and does not escape to the endpoint.
  try {
    handler(source, data);
  } catch (const PackError& error) {
    log_dropped(source, id, error.what());
  } catch (...) {
    logger_->error("Error while handling message {} from {}: {}", id, source.to_string(),
                   common::describe_exception(std::current_exception()));
  }
}

// ---- introductions

Address Community::my_estimated_lan() const {
  // When bound to the wildcard address, the known WAN ip replaces it, or a fixed fallback ip when
  // no WAN ip is known; the bound port is kept.
  auto bound = endpoint_->get_address();
  if (bound.ip == 0) bound.ip = wan_address_.ip != 0 ? wan_address_.ip : 0x7f000001;
  return bound;
}

bool Community::is_own_address(const Address& address) const {
  return address == my_estimated_lan() || (wan_address_.ip != 0 && address == wan_address_);
}

void Community::add_wan_vote(const std::string& voter_key, const Address& address) {
  if (address.is_zero()) return;
  // A voter's earlier vote is removed first, so each key counts once.
  std::erase_if(wan_votes_, [&](const auto& vote) { return vote.first == voter_key; });
  wan_votes_.emplace_back(voter_key, address);
  if (wan_votes_.size() > WAN_VOTES) wan_votes_.pop_front();
  std::map<Address, int> tally;
  for (const auto& vote : wan_votes_) ++tally[vote.second];
  // The most frequent address wins. On a tie, max_element keeps the first, which in the ordered
  // map is the smallest address: votes A, B, A elect A, while votes A, B elect whichever compares
  // lower.
  wan_address_ = std::max_element(tally.begin(), tally.end(), [](const auto& a, const auto& b) {
                   return a.second < b.second;
                 })->first;
}

std::vector<Address> Community::pending_introductions() const {
  std::vector<Address> addresses;
  const auto now = common::LoopClock::now();
  for (const auto& [identifier, entry] : outstanding_) {
    // Expired entries are skipped here, but only walk_to removes them.
    if (now - entry.second < seconds(INTRODUCTION_TIMEOUT)) addresses.push_back(entry.first);
  }
  return addresses;
}

void Community::walk_to(const Address& address) {
  if (unloaded_ || is_own_address(address) || network_->is_blacklisted(address)) return;
  const auto now = common::LoopClock::now();
  // Expired requests are pruned first. If 1024 remain, the oldest goes, so at most 1023
  // identifiers are in use and the redraw loop below always finds a free one among 65536.
  std::erase_if(outstanding_, [&](const auto& entry) { return now - entry.second.second > seconds(INTRODUCTION_TIMEOUT); });
  if (outstanding_.size() >= MAX_OUTSTANDING_INTRODUCTIONS) {
    // Identifiers must stay easy to find: the oldest request is given up.
    outstanding_.erase(std::min_element(outstanding_.begin(), outstanding_.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    }));
  }
  std::uint16_t identifier;
  do {
    identifier = static_cast<std::uint16_t>(secure_random_uint32());
  } while (outstanding_.count(identifier));
  // The address is kept with the identifier because on_introduction_response accepts an answer
  // only from the address the request went to.
  outstanding_[identifier] = {address, now};
  IntroductionRequestPayload payload;
  payload.destination_address = address;
  payload.source_lan_address = my_estimated_lan();
  // Until some peer has voted on our WAN address, the LAN estimate is sent as both.
  payload.source_wan_address = wan_address_.is_zero() ? my_estimated_lan() : wan_address_;
  payload.identifier = identifier;
  payload.extra_bytes = introduction_request_extra_bytes(address);
  send_packet(address, ezr_pack(payload));
}

void Community::get_new_introduction(const PeerPtr& from) {
  PeerPtr peer = from;
  if (!peer) {
    auto peers = get_peers();
    if (peers.empty()) return;
    // With no verified peers of this community and no peer given, nothing is sent.
    peer = peers[secure_random_uniform(static_cast<std::uint32_t>(peers.size()))];
  }
  walk_to(peer->address);
}

void Community::bootstrap() {
  if (unloaded_ || is_shutting_down() || bootstrappers_.empty()) return;
  const auto now = common::LoopClock::now();
  // The timestamp is updated before the running-task check, so calls made while a bootstrap is in
  // progress also push the next one back by BOOTSTRAP_INTERVAL.
  if (last_bootstrap_ && now - *last_bootstrap_ < seconds(BOOTSTRAP_INTERVAL)) return;
  last_bootstrap_ = now;
  if (is_pending_task_active("bootstrap")) return;
  register_task("bootstrap", [this]() -> common::awaitable<void> {
    // Bootstrappers are asked one after another. The community may be unloaded while a name
    // resolves, so that is checked after each wait before sending.
    for (const auto& bootstrapper : bootstrappers_) {
      auto addresses = co_await bootstrapper->get_addresses();
      if (unloaded_) co_return;
      for (const auto& address : addresses) walk_to(address);
    }
  });
}

PeerPtr Community::admit_peer(const PeerPtr& peer, bool address_proven) {
  auto known = network_->get_verified_by_public_key_bin(peer->public_key_bin());
  if (!address_proven) {
    // A signed message can be replayed from any address: what it says about where its signer
    // is counts only once that address answers us.
    const bool elsewhere = known ? known->address != peer->address
                                 : network_->get_verified_by_address(peer->address) != nullptr;
    if (elsewhere) challenge_address(peer->address);
  }
  // A peer already recorded for this community is updated even when max_peers is reached; only new
  // ones need room. When nothing is stored, the known peer is returned, which may be null.
  const bool serves_us = known && network_->get_services_for_peer(known).count(community_id_);
  if (!serves_us && !has_room_for_peers()) return known;
  auto stored = network_->add_verified_peer(peer, address_proven);
  if (!stored) return known;
  network_->discover_services(stored, {community_id_});
  // The response time is refreshed only when the stored peer is at the address the message came
  // from.
  if (stored->address == peer->address) stored->last_response = Peer::Clock::now();
  return stored;
}

void Community::challenge_address(const Address& address) {
  const auto now = common::LoopClock::now();
  std::erase_if(challenges_, [&](const auto& entry) { return now - entry.second > seconds(INTRODUCTION_TIMEOUT); });
  // An address already under challenge, or a full set of 64, gets no new request. The answer to
  // walk_to comes back through on_introduction_response, which admits the peer with its address
  // proven.
  if (challenges_.count(address) || challenges_.size() >= MAX_CHALLENGES) return;
  challenges_[address] = now;
  walk_to(address);
}

PeerPtr Community::choose_introduction(const PeerPtr& requester) {
  std::vector<PeerPtr> candidates;
  for (auto& peer : get_peers()) {
    // The requester is excluded both by key hash and by address, so it is never introduced to
    // itself.
    if (peer->mid() != requester->mid() && peer->address != requester->address) candidates.push_back(peer);
  }
  if (candidates.empty()) return nullptr;
  return candidates[secure_random_uniform(static_cast<std::uint32_t>(candidates.size()))];
}

void Community::on_introduction_request(const PeerPtr& peer, const IntroductionRequestPayload& payload) {
  auto stored = admit_peer(peer, false);
  const PeerPtr requester = stored ? stored : peer;
  // A peer is introduced only when the request asks for advice; derived communities choose it
  // through choose_introduction.
  PeerPtr introduced = payload.advice ? choose_introduction(requester) : nullptr;

  IntroductionResponsePayload response;
  // destination_address tells the requester where we saw it, and its on_introduction_response
  // counts that as a WAN vote.
  response.destination_address = peer->address;
  response.source_lan_address = my_estimated_lan();
  response.source_wan_address = wan_address_.is_zero() ? my_estimated_lan() : wan_address_;
  if (introduced) {
    response.lan_introduction_address = introduced->address;
    response.wan_introduction_address = introduced->address;
  }
  response.identifier = payload.identifier;
  response.extra_bytes = introduction_response_extra_bytes(requester);
  send_packet(peer->address, ezr_pack(response));

  if (introduced) {
    // The introduced peer is asked to puncture toward the requester, using the LAN address it
    // claims and the address the request actually came from.
    PunctureRequestPayload puncture;
    puncture.lan_walker_address = payload.source_lan_address;
    puncture.wan_walker_address = peer->address;
    puncture.identifier = payload.identifier;
    send_packet(introduced->address, ezr_pack(puncture));
  }
  // The hook gets the stored peer when admission recorded or found one, and the unstored signer
  // otherwise.
  introduction_request_callback(requester, payload);
}

void Community::on_introduction_response(const PeerPtr& peer, const IntroductionResponsePayload& payload) {
  auto outstanding = outstanding_.find(payload.identifier);
  if (outstanding == outstanding_.end() || outstanding->second.first != peer->address) {
    // Only answers to our own requests count: nobody can push peers on us unasked.
    log_dropped(peer->address, IntroductionResponsePayload::msg_id, "unsolicited introduction response");
    return;
  }
  // The entry is erased on first use, so a repeated or replayed response with the same identifier
  // is refused.
  outstanding_.erase(outstanding);
  // The answer came from where we asked: its signer is there, and sees us as it says.
  add_wan_vote(peer->public_key_bin(), payload.destination_address);
  auto stored = admit_peer(peer, true);
  const PeerPtr responder = stored ? stored : peer;
  Address introduced = payload.wan_introduction_address;
  // An introduced peer with our own WAN ip sits behind the same NAT, so its LAN address is used
  // instead.
  if (!wan_address_.is_zero() && introduced.ip == wan_address_.ip) introduced = payload.lan_introduction_address;
  if (!introduced.is_zero() && !is_own_address(introduced) && !network_->is_blacklisted(introduced)) {
    network_->discover_address(responder, introduced, community_id_);
  }
  introduction_response_callback(responder, payload);
}

void Community::on_puncture_request(const PeerPtr& peer, const PunctureRequestPayload& payload) {
  // Only peers we know may make us send: otherwise this would reflect traffic anywhere.
  if (!network_->get_verified_by_public_key_bin(peer->public_key_bin())) return;
  Address target = payload.wan_walker_address;
  // As with introductions, a walker sharing our WAN ip is reached on its LAN address, and nothing
  // is sent to a zero or own address.
  if (!wan_address_.is_zero() && target.ip == wan_address_.ip) target = payload.lan_walker_address;
  if (target.is_zero() || is_own_address(target)) return;
  PuncturePayload puncture;
  puncture.source_lan_address = my_estimated_lan();
  puncture.source_wan_address = wan_address_.is_zero() ? my_estimated_lan() : wan_address_;
  puncture.identifier = payload.identifier;
  send_packet(target, ezr_pack(puncture));
}

common::awaitable<void> Community::unload() {
  if (unloaded_) co_return;
  // The flag is set before the awaits so that on_packet, send_packet and walk_to stop at once, and
  // the destructor then skips the unregistering done here.
  unloaded_ = true;
  endpoint_->remove_listener(this);
  network_->remove_local_service(community_id_);
  co_await shutdown_task_manager();
}

}  // namespace vorn
