// The base of every overlay protocol. A community has a 20-byte id; its datagrams start with
// a 22-byte prefix (0x00, version byte, id) and a one-byte message number. Signed messages
// carry the sender's public key, a Lamport time and an Ed25519 signature; handlers see only
// messages whose signature verified. Every community answers introduction requests, which is
// how peers find each other.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "vorn/community/bootstrapper.hpp"
#include "vorn/community/network.hpp"
#include "vorn/community/payloads.hpp"
#include "vorn/community/peer.hpp"
#include "vorn/endpoint/endpoint.hpp"
#include "vorn/serialization/serializer.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace vorn {

namespace detail {
// The unqualified name of a payload type without its "Payload" ending ("IntroductionRequest"),
// taken from the compiler's function signature: statistics show messages by name.
template <typename T>
std::string payload_type_name() {
  std::string_view signature = __PRETTY_FUNCTION__;
  const auto start = signature.find("T = ");
  if (start == std::string_view::npos) return {};
  signature.remove_prefix(start + 4);
  signature = signature.substr(0, signature.find_first_of(";]"));
  if (const auto colons = signature.rfind("::"); colons != std::string_view::npos) signature.remove_prefix(colons + 2);
  constexpr std::string_view suffix = "Payload";
  if (signature.size() > suffix.size() && signature.ends_with(suffix)) signature.remove_suffix(suffix.size());
  return std::string(signature);
}
}  // namespace detail

// What every community is built from.
struct CommunitySettings {
  PeerPtr my_peer;                   // holds the private key
  Endpoint* endpoint = nullptr;      // shared by the communities of a node
  std::shared_ptr<Network> network;  // shared or the community's own
  int max_peers = 30;                // -1: unlimited
  common::Executor executor;
};

// Traffic of one community, counted by the community itself.
struct CommunityTraffic {
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t num_up = 0;
  std::uint64_t num_down = 0;
  double first_time = 0;  // Unix time of the first datagram either way
  double last_time = 0;
};

class Community : public EndpointListener, public TaskManager {
 public:
  static constexpr int DEFAULT_MAX_PEERS = 30;
  static constexpr std::uint8_t DEFAULT_VERSION = 2;
  static constexpr std::size_t PREFIX_SIZE = 22;
  static constexpr std::size_t HEADER_SIZE = 23;  // prefix + message number
  // Bootstrap servers are asked again at most this often while the community has no peers.
  static constexpr double BOOTSTRAP_INTERVAL = 5.0;
  // An introduction request unanswered for this long is forgotten.
  static constexpr double INTRODUCTION_TIMEOUT = 10.0;

  // `community_id` must be 20 bytes; `name` is the class name shown in statistics.
  Community(std::string community_id, std::string name, CommunitySettings settings,
            std::uint8_t version = DEFAULT_VERSION);
  ~Community() override;

  const std::string& community_id() const { return community_id_; }
  const std::string& name() const { return name_; }
  // 0x00, version, community id.
  const std::string& prefix() const { return prefix_; }
  const PeerPtr& my_peer() const { return my_peer_; }
  Endpoint& endpoint() const { return *endpoint_; }
  Network& network() const { return *network_; }
  const std::shared_ptr<Network>& network_ptr() const { return network_; }
  int max_peers() const { return max_peers_; }
  void set_max_peers(int max_peers) { max_peers_ = max_peers; }
  common::Logger& logger() { return logger_; }

  // Verified peers that serve this community.
  std::vector<PeerPtr> get_peers() const;
  bool has_room_for_peers() const;

  void add_bootstrapper(std::unique_ptr<Bootstrapper> bootstrapper);
  const std::vector<std::unique_ptr<Bootstrapper>>& bootstrappers() const { return bootstrappers_; }

  // ---- messages

  using RawHandler = std::function<void(const Address& source, std::string_view packet)>;
  // Handles whole datagrams with message number `id`. Replaces an earlier handler.
  void add_message_handler(std::uint8_t id, RawHandler handler);
  bool has_message_handler(std::uint8_t id) const { return static_cast<bool>(handlers_[id]); }
  // The name of the payload a typed handler of `id` decodes; empty for raw handlers.
  const std::string& message_name(std::uint8_t id) const { return message_names_[id]; }

  struct SignedMessage {
    PeerPtr peer;                 // the signer at the datagram's source address
    std::uint64_t global_time = 0;
    std::string_view payload;     // between the header block and the signature
  };
  // Checks a signed datagram (prefix, key, signature); nothing (with a log line) when it fails.
  std::optional<SignedMessage> decode_signed(const Address& source, std::string_view packet);
  // The payload of an unsigned datagram (after the header).
  static std::string_view unsigned_payload(std::string_view packet) { return packet.substr(HEADER_SIZE); }

  // Registers a handler that gets the verified sender and the decoded payload.
  template <typename Payload, typename Function>
  void add_signed_handler(std::uint8_t id, Function function) {
    add_message_handler(id, [this, id, function = std::move(function)](const Address& source, std::string_view packet) {
      auto message = decode_signed(source, packet);
      if (!message) return;
      Payload payload;
      try {
        payload = unpack_payload<Payload>(message->payload);
      } catch (const PackError& error) {
        log_dropped(source, id, error.what());
        return;
      }
      function(message->peer, payload);
    });
    message_names_[id] = detail::payload_type_name<Payload>();
  }
  template <typename Payload, typename Function>
  void add_signed_handler(Function function) {
    add_signed_handler<Payload>(Payload::msg_id, std::move(function));
  }
  // Registers a handler for unsigned messages: it gets the source address and the payload.
  template <typename Payload, typename Function>
  void add_unsigned_handler(std::uint8_t id, Function function) {
    add_message_handler(id, [this, id, function = std::move(function)](const Address& source, std::string_view packet) {
      Payload payload;
      try {
        payload = unpack_payload<Payload>(unsigned_payload(packet));
      } catch (const PackError& error) {
        log_dropped(source, id, error.what());
        return;
      }
      function(source, payload);
    });
    message_names_[id] = detail::payload_type_name<Payload>();
  }
  template <typename Payload, typename Function>
  void add_unsigned_handler(Function function) {
    add_unsigned_handler<Payload>(Payload::msg_id, std::move(function));
  }

  // A whole datagram: header, then (signed) key block and time, payload, signature.
  std::string pack_message(std::uint8_t id, std::string_view payload, bool sign = true);
  template <typename Payload>
  std::string ezr_pack(std::uint8_t id, const Payload& payload, bool sign = true) {
    return pack_message(id, pack_payload(payload), sign);
  }
  template <typename Payload>
  std::string ezr_pack(const Payload& payload, bool sign = true) {
    return ezr_pack(Payload::msg_id, payload, sign);
  }
  template <typename Payload>
  void ez_send(const PeerPtr& peer, const Payload& payload, bool sign = true) {
    send_packet(peer->address, ezr_pack(payload, sign));
  }
  template <typename Payload>
  void ez_send(const PeerPtr& peer, std::uint8_t id, const Payload& payload, bool sign = true) {
    send_packet(peer->address, ezr_pack(id, payload, sign));
  }
  // Sends a packed datagram and counts it.
  void send_packet(const Address& destination, std::string_view packet);
  // Hands a datagram to this community as if it had arrived from `source`.
  void on_packet(const Address& source, std::string_view data) override;

  // Lamport time of signed messages.
  std::uint64_t claim_global_time() { return ++global_time_; }
  std::uint64_t global_time() const { return global_time_; }

  // ---- introductions

  // Sends an introduction request to `address`.
  void walk_to(const Address& address);
  // Asks a verified peer (a random one when none is given) for an introduction.
  void get_new_introduction(const PeerPtr& from = nullptr);
  // Sends introduction requests to the bootstrap servers (at most every BOOTSTRAP_INTERVAL).
  void bootstrap();
  // Addresses we sent introduction requests to that have not answered yet.
  std::vector<Address> pending_introductions() const;

  Address my_estimated_lan() const;
  Address my_estimated_wan() const { return wan_address_; }
  bool is_own_address(const Address& address) const;

  const CommunityTraffic& traffic() const { return traffic_; }

  // A bad datagram: logged (rate-limited) and never answered.
  void log_dropped(const Address& source, std::uint8_t id, std::string_view reason);
  // Whether one more log line about what a peer sent fits the rate limit (shared with
  // log_dropped). Every warning a datagram can cause goes through it, so that nobody can
  // flood the log.
  bool log_allowed();
  // A warning about what a peer sent, within that rate limit.
  template <typename... Args>
  void warn_limited(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (log_allowed()) logger_->warn(format, std::forward<Args>(args)...);
  }

  // Stops the community: cancels its tasks and stops listening. Overrides call the base last.
  virtual common::awaitable<void> unload();
  bool is_unloaded() const { return unloaded_; }

 protected:
  // Hooks for derived communities.
  virtual std::string introduction_request_extra_bytes(const Address&) { return {}; }
  virtual std::string introduction_response_extra_bytes(const PeerPtr&) { return {}; }
  virtual void introduction_request_callback(const PeerPtr&, const IntroductionRequestPayload&) {}
  virtual void introduction_response_callback(const PeerPtr&, const IntroductionResponsePayload&) {}
  // The peer to introduce to `requester`; nullptr for none.
  virtual PeerPtr choose_introduction(const PeerPtr& requester);

  common::Logger logger_;

 private:
  void on_introduction_request(const PeerPtr& peer, const IntroductionRequestPayload& payload);
  void on_introduction_response(const PeerPtr& peer, const IntroductionResponsePayload& payload);
  void on_puncture_request(const PeerPtr& peer, const PunctureRequestPayload& payload);
  // Our WAN address as `voter` (a peer whose address a round trip proved) sees it.
  void add_wan_vote(const std::string& voter_key, const Address& address);
  // Records a verified peer of this community, within max_peers; returns the stored peer.
  // `address_proven`: the message answered one of ours, sent to that address.
  PeerPtr admit_peer(const PeerPtr& peer, bool address_proven);
  // A key heard from an address the registry has another peer (or another key) at: asks that
  // address for an introduction, whose answer proves who is there. At most once per address
  // per INTRODUCTION_TIMEOUT, and a bounded number at once.
  void challenge_address(const Address& address);
  void count(std::size_t bytes, bool up);

  std::string community_id_;
  std::string name_;
  std::string prefix_;
  PeerPtr my_peer_;
  Endpoint* endpoint_;
  std::shared_ptr<Network> network_;
  int max_peers_;
  std::array<RawHandler, 256> handlers_;
  std::array<std::string, 256> message_names_;
  std::vector<std::unique_ptr<Bootstrapper>> bootstrappers_;
  std::uint64_t global_time_ = 0;
  // identifier -> (address, time sent)
  std::map<std::uint16_t, std::pair<Address, common::LoopClock::time_point>> outstanding_;
  std::optional<common::LoopClock::time_point> last_bootstrap_;
  Address wan_address_;
  // The last WAN_VOTES voters, one vote each: key -> the address it saw us at.
  std::deque<std::pair<std::string, Address>> wan_votes_;
  std::map<Address, common::LoopClock::time_point> challenges_;
  CommunityTraffic traffic_;
  bool unloaded_ = false;
  // Rate limit of log lines about what peers send.
  common::LogRateLimit log_limit_;
};

}  // namespace vorn
