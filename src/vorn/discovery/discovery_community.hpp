// The peer-discovery community: peers tell each other which communities they serve
// (similarity) and answer pings, so every community of a node finds peers through it.
#pragma once

#include <cstdint>
#include <string>

#include "vorn/community/community.hpp"
#include "vorn/tasks/request_cache.hpp"

namespace vorn {

// Sent by a peer that wants our services. The answer carries our own list under the same
// identifier.
struct SimilarityRequestPayload {
  static constexpr std::uint8_t msg_id = 1;
  std::uint16_t identifier = 0;
  Address lan_address;
  Address wan_address;
  // The sender shown here never sets this field, so it is sent as 0.
  std::uint8_t connection_type = 0;
  std::string preference_list;  // concatenated 20-byte community ids
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::Address, lan_address);
    f(Format::Address, wan_address);
    f(Format::B, connection_type);
    f(Format::Raw, preference_list);
  }
};

struct SimilarityResponsePayload {
  static constexpr std::uint8_t msg_id = 2;
  std::uint16_t identifier = 0;
  std::string response_list;  // concatenated 20-byte community ids
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::Raw, response_list);
  }
};

// Answered by a pong with the same identifier. The sender uses that identifier to find its pending
// request and to measure the round trip.
struct PingPayload {
  static constexpr std::uint8_t msg_id = 3;
  std::uint16_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
  }
};

struct PongPayload {
  static constexpr std::uint8_t msg_id = 4;
  std::uint16_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
  }
};

class DiscoveryCommunity : public Community {
 public:
  // hex 6e5c1d2b8f0a4e3c9d7b5a1f2e8c6d4b0a9f3e71
  static const std::string COMMUNITY_ID;
  // Applies to similarity requests as well as pings.
  static constexpr double PING_TIMEOUT = 5.0;

  explicit DiscoveryCommunity(CommunitySettings settings);

  // Both senders use a random 16-bit identifier and send nothing when the request cache refuses
  // the entry.
  void send_similarity_request(const PeerPtr& peer);
  void send_ping(const PeerPtr& peer);
  RequestCache& request_cache() { return request_cache_; }
  // Shuts down the request cache before the base community unloads.
  common::awaitable<void> unload() override;

 protected:
  void introduction_response_callback(const PeerPtr& peer, const IntroductionResponsePayload& payload) override;
  void introduction_request_callback(const PeerPtr& peer, const IntroductionRequestPayload& payload) override;

 private:
  void on_similarity_request(const PeerPtr& peer, const SimilarityRequestPayload& payload);
  void on_similarity_response(const PeerPtr& peer, const SimilarityResponsePayload& payload);
  void on_ping(const PeerPtr& peer, const PingPayload& payload);
  void on_pong(const PeerPtr& peer, const PongPayload& payload);
  std::string my_preference_list() const;
  void learn_services(const PeerPtr& peer, std::string_view list);

  // Shared by pings and similarity requests; entries are told apart by their prefix.
  RequestCache request_cache_;
};

}  // namespace vorn
