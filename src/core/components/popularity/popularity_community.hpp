// Torrent health gossip: every few seconds a node pushes the health of a few torrents it checked
// itself and found alive to one random peer, and it asks every peer that introduces itself for
// its likely most popular torrents. Received health enters the metadata store only for torrents
// the store knows, by the store's replacement rules; for an infohash it does not know, the sender
// is asked for the torrent's entry with a remote query, whose answer brings its health along.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/components/metadata_store/remote_query_community.hpp"
#include "core/components/popularity/popularity_gossip.hpp"

namespace corvane {

class TorrentChecker;

class PopularityCommunity : public RemoteQueryCommunity {
 public:
  static constexpr const char* COMMUNITY_ID_HEX = "9aca62f878969c437da9844cba29a134917e1648";
  // A peer's health messages are taken at most this often; more are dropped.
  static constexpr auto HEALTH_MESSAGE_INTERVAL = std::chrono::seconds(1);
  // A peer is asked for its popular torrents at most this often: the walk introduces itself to
  // the same peer up to twice a second in small networks.
  static constexpr auto POPULAR_REQUEST_INTERVAL = GOSSIP_INTERVAL_FOR_RANDOM_TORRENTS;
  // A peer's requests for our popular torrents are answered at most this often.
  static constexpr auto POPULAR_ANSWER_INTERVAL = std::chrono::seconds(1);
  // Remote queries for unknown infohashes to one peer.
  static constexpr std::size_t QUERIES_PER_PEER_PER_MINUTE = 30;
  // Health messages stored at once (database work); more are dropped.
  static constexpr std::size_t MAX_HEALTH_MESSAGES_IN_PROGRESS = 10;
  // No query for unknown infohashes while this many requests are open.
  static constexpr std::size_t MAX_OPEN_REQUESTS = 1000;

  struct Options {
    RemoteQueryCommunity::Options remote_query;
    // The source of our own alive checked torrents; without it nothing is pushed or answered.
    TorrentChecker* torrent_checker = nullptr;
    std::chrono::steady_clock::duration gossip_interval = GOSSIP_INTERVAL_FOR_RANDOM_TORRENTS;
    std::chrono::steady_clock::duration health_message_interval = HEALTH_MESSAGE_INTERVAL;
    std::size_t queries_per_peer_per_minute = QUERIES_PER_PEER_PER_MINUTE;
  };

  PopularityCommunity(vorn::CommunitySettings kit_settings, Options options);

  // One push: up to 10 random alive checked torrents to one random peer (also when there are
  // none). Nothing without peers or without a torrent checker.
  void gossip_random_torrents_health();
  // The torrent checker's self-checked healths with seeders (empty without a checker).
  std::vector<HealthInfo> get_alive_checked_torrents();

 protected:
  void introduction_request_callback(const vorn::PeerPtr& peer, const vorn::IntroductionRequestPayload& payload) override;

 private:
  void on_torrents_health(const vorn::PeerPtr& peer, const TorrentsHealthPayload& payload);
  void on_popular_torrents_request(const vorn::PeerPtr& peer);
  void on_version_request(const vorn::PeerPtr& peer);
  common::awaitable<void> process_torrents_health(vorn::PeerPtr peer, std::vector<HealthInfo> healths);

  TorrentChecker* torrent_checker_;
  std::mt19937 random_;
  GossipRateLimiter health_limiter_;   // incoming health messages, and queries they cause
  GossipRateLimiter request_limiter_;  // our requests for popular torrents
  GossipRateLimiter answer_limiter_;   // our answers to such requests
  std::size_t health_in_progress_ = 0;
};

}  // namespace corvane
