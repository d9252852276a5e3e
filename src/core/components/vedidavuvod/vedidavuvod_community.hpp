// Channel discovery: peers tell each other which channels they subscribe to and hold in full,
// search each other's metadata, and fetch a channel's contents from the peers known to hold it.
// Every discovered channel gets a popularity vote from the peer that reported it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/components/metadata_store/remote_query_community.hpp"

namespace corvane {

class Notifier;

// No peer is known to hold the channel whose contents were asked for.
class NoChannelSourcesException : public std::runtime_error {
 public:
  NoChannelSourcesException() : std::runtime_error("No known peers hold this channel") {}
};

// Which peers returned which channels: at most 10 peers per channel, the ones that answered
// last; bounded in channels per peer and in channels overall.
class ChannelsPeersMapping {
 public:
  using ChannelKey = std::pair<std::string, std::int64_t>;  // (raw public key, id)

  static constexpr std::size_t MAX_PEERS_PER_CHANNEL = 10;
  static constexpr std::size_t MAX_CHANNELS_PER_PEER = 1000;
  static constexpr std::size_t MAX_CHANNELS = 10000;

  explicit ChannelsPeersMapping(std::size_t max_peers_per_channel = MAX_PEERS_PER_CHANNEL);

  void add(const vorn::PeerPtr& peer, const std::string& public_key, std::int64_t id);
  // Removes the peer from all its channels; channels left without peers go.
  void remove_peer(const vorn::PeerPtr& peer);
  // The channel's peers, the one that answered last first.
  std::vector<vorn::PeerPtr> get_last_seen_peers_for_channel(const std::string& public_key, std::int64_t id,
                                                             std::optional<std::size_t> limit = {}) const;
  const std::map<ChannelKey, std::set<std::string>>& channels() const { return channel_peers_; }
  vorn::PeerPtr peer(const std::string& mid) const;

 private:
  std::size_t max_peers_per_channel_;
  std::map<ChannelKey, std::set<std::string>> channel_peers_;  // channel -> member IDs
  std::map<std::string, std::set<ChannelKey>> peer_channels_;  // member ID -> channels
  std::map<std::string, vorn::PeerPtr> peers_;                 // member ID -> latest peer object
};

class VediDavuvodCommunity : public RemoteQueryCommunity {
 public:
  static constexpr const char* COMMUNITY_ID_HEX = "d3512d0ff816d8ac672eab29a9c1a3a32e17cb13";
  static constexpr const char* TESTNET_COMMUNITY_ID_HEX = "ad8cece0dfdb0e03344b59a4d31a38fe9812da9d";
  // The GUI's channels view listens for discovered channels under this request id.
  static constexpr const char* CHANNELS_VIEW_UUID = "094e5bb7-d6b4-4662-825a-4a8c5948ea56";
  static constexpr double HAPPY_EYEBALLS_DELAY = 0.3;

  struct Options {
    RemoteQueryCommunity::Options remote_query;
    ChantSettings chant;
    Notifier* notifier = nullptr;
    // A peer is asked for its subscribed channels again after this long, so that new versions
    // of subscribed channels reach small networks too, where no new peers come along.
    double requery_interval = 300;
  };

  VediDavuvodCommunity(vorn::CommunitySettings kit_settings, Options options);

  // Sends a remote search to a sample of peers (to the peers that hold the channel when the
  // query names a channel node); results arrive as "remote_query_results". Returns the search's
  // new id and the peers asked.
  std::pair<std::string, std::vector<vorn::PeerPtr>> send_search_request(nlohmann::json query);

  // The contents of a channel node from the peers known to hold it, asked one after another
  // 0.3 s apart until one answers; the first answer's entry dictionaries. Throws
  // NoChannelSourcesException or RequestTimeoutException.
  common::awaitable<nlohmann::json> remote_select_channel_contents(nlohmann::json query);

  // The peers known to hold the channel that a node belongs to.
  std::vector<vorn::PeerPtr> get_known_subscribed_peers_for_node(const std::string& public_key, std::int64_t id,
                                                                 std::optional<std::size_t> limit = {});

  ChannelsPeersMapping& channels_peers() { return channels_peers_; }
  std::size_t queried_peers_count() const { return queried_peers_.size(); }

  common::awaitable<void> unload() override;

 protected:
  VediDavuvodCommunity(std::string community_id, std::string name, vorn::CommunitySettings kit_settings,
                       Options options);
  void introduction_response_callback(const vorn::PeerPtr& peer, const vorn::IntroductionResponsePayload& payload) override;
  void on_select_request_timeout(SelectRequest& request) override;

 private:
  common::awaitable<void> on_subscribed_channels(std::shared_ptr<SelectRequest> request, ProcessingResults results);
  // Entry dictionaries of the results (on a worker thread).
  common::awaitable<nlohmann::json> result_dicts(ProcessingResults results, bool new_or_updated_only);

  ChantSettings chant_;
  Notifier* notifier_;
  ChannelsPeersMapping channels_peers_;
  double requery_interval_;
  // Member IDs asked for their subscribed channels, with the time they were asked.
  std::map<std::string, std::chrono::steady_clock::time_point> queried_peers_;
  common::CancelToken unloading_;
};

// The same protocol on the test network.
class VediDavuvodTestnetCommunity : public VediDavuvodCommunity {
 public:
  VediDavuvodTestnetCommunity(vorn::CommunitySettings kit_settings, Options options);
};

}  // namespace corvane
