// Channel discovery between nodes on 127.0.0.1: who holds which channel, discovery on
// introduction with votes and one announcement per new channel, remote searches announced to
// the GUI, and channel contents fetched from the peers that hold the channel.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/vedidavuvod/vedidavuvod_community.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "support/test_support.hpp"
#include "unit/vorn/test_nodes.hpp"
#include "vorn/crypto/keys.hpp"

namespace {

using namespace corvane;
using namespace corvane::metadata;
using json = nlohmann::json;
using testing_support::run_until;

// Builds one overlay node with a metadata store keyed by that node's own private key, and a
// VediDavuvodCommunity that answers remote queries from the store and reports to a local notifier.
// Observers copy the data of every ChannelDiscovered and RemoteQueryResults event into discovered
// and search_results. The tests introduce one node to another with walk_to, then poll the loop
// until those vectors, the stored votes or the peer mapping show the expected change.
// ChannelsPeersMapping is tested on its own, with peers whose last_response times are set by hand.
struct DiscoveryNode {
  // requery_interval is in seconds. One test passes 0.2 and waits 400 ms for the interval to pass.
  explicit DiscoveryNode(boost::asio::io_context& loop, double requery_interval = 300) : loop(loop), node(loop) {
    // The store signs with the overlay peer's own key, so a channel this node publishes is tied to
    // the same identity that peers see.
    key = std::make_shared<OverlayMetadataKey>(*node.peer->private_key());
    MetadataStore::Options options;
    options.db_path = directory / "metadata.db";
    options.channels_dir = directory / "channels";
    options.my_key = key;
    store = std::make_unique<MetadataStore>(std::move(options));
    VediDavuvodCommunity::Options community_options;
    community_options.remote_query.mds = store.get();
    community_options.notifier = &notifier;
    community_options.requery_interval = requery_interval;
    community = std::make_shared<VediDavuvodCommunity>(node.settings(loop), community_options);
    // The observers capture this, so the node must stay in place while the notifier can still call
    // them.
    notifier.add_observer<topics::ChannelDiscovered>(
        this, [this](const topics::ChannelDiscovered& event) { discovered.push_back(event.data); });
    notifier.add_observer<topics::RemoteQueryResults>(
        this, [this](const topics::RemoteQueryResults& event) { search_results.push_back(event.data); });
  }
  ~DiscoveryNode() {
    // The community is unloaded only if that has not happened yet, and always before the store it
    // queries is shut down.
    if (!community->is_unloaded()) testing_support::run_to_completion(loop, community->unload());
    store->shutdown();
  }
  vorn::PeerPtr view() const { return vorn_test::remote_view(node); }
  // An own channel with `count` torrents, committed, so that it is complete and shared.
  ChannelNode published_channel(const std::string& title, int count) {
    // Creates a channel, adds count NEW regular torrents under it and commits. Anything other than
    // exactly one committed channel throws, and the entry is reread by rowid so that its committed
    // fields are returned.
    auto channel = store->create_channel(title, "");
    for (int i = 0; i < count; ++i) {
      EntryInit init;
      init.values.metadata_type = REGULAR_TORRENT;
      init.values.title = title + " torrent " + std::to_string(i);
      init.values.infohash = random_infohash();
      init.values.origin_id = channel.id_;
      init.values.status = NEW;
      store->create_entry(std::move(init));
    }
    if (store->commit_all_channels().size() != 1) throw std::runtime_error("the channel did not commit");
    return store->get_entry(channel.rowid);
  }

  boost::asio::io_context& loop;
  testing_support::TemporaryDirectory directory;
  vorn_test::Node node;
  Notifier notifier;
  std::shared_ptr<OverlayMetadataKey> key;
  std::unique_ptr<MetadataStore> store;
  std::shared_ptr<VediDavuvodCommunity> community;
  std::vector<json> discovered;
  std::vector<json> search_results;
};

vorn::PeerPtr peer_answered(int seconds_ago) {
  auto peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate().pub(), vorn::Address{0x7f000001, 1});
  peer->last_response = vorn::Peer::Clock::now() - std::chrono::seconds(seconds_ago);
  return peer;
}

TEST(ChannelsPeersMapping, KeepsTheTenPeersThatAnsweredLast) {
  ChannelsPeersMapping mapping;
  const std::string key(64, 'k');
  std::vector<vorn::PeerPtr> peers;
  // Peer i answered 100 - i seconds ago: peers[0] answered 100 s ago, the oldest, and peers[10]
  // answered 90 s ago, the newest.
  for (int i = 0; i < 11; ++i) peers.push_back(peer_answered(100 - i));  // the first is the oldest
  for (const auto& peer : peers) mapping.add(peer, key, 7);
  // peers[3] also holds the same key with 8, so it belongs to two channels.
  mapping.add(peers[3], key, 8);

  auto holders = mapping.get_last_seen_peers_for_channel(key, 7);
  // Of the 11 holders of channel 7, only the 10 most recent are kept. peers[0] is dropped and,
  // with no other channel, removed from the mapping entirely.
  ASSERT_EQ(holders.size(), 10u);
  EXPECT_EQ(holders.front(), peers[10]);  // newest first
  EXPECT_EQ(std::count(holders.begin(), holders.end(), peers[0]), 0);
  EXPECT_FALSE(mapping.peer(peers[0]->mid()));  // left with no channel, it is forgotten
  // The third argument caps the result, here at 3 of the 10 holders.
  EXPECT_EQ(mapping.get_last_seen_peers_for_channel(key, 7, 3).size(), 3u);

  // Removing peers[3] takes it out of both channels. Channel 8 is left with no holder, so its
  // entry disappears, and channel 7 goes from 10 holders to 9.
  mapping.remove_peer(peers[3]);
  EXPECT_TRUE(mapping.get_last_seen_peers_for_channel(key, 8).empty());
  EXPECT_EQ(mapping.channels().count({key, 8}), 0u);
  EXPECT_EQ(mapping.get_last_seen_peers_for_channel(key, 7).size(), 9u);
}

class VediDavuvod : public ::testing::Test {
 protected:
  boost::asio::io_context loop;
};

TEST_F(VediDavuvod, AnIntroducedPeerIsAskedOnceForItsChannelsWhichGetItsVoteAndOneAnnouncement) {
  DiscoveryNode publisher(loop), subscriber(loop);
  const auto channel = publisher.published_channel("Lectures", 2);

  subscriber.community->walk_to(publisher.node.address());
  ASSERT_TRUE(run_until(loop, [&] { return !subscriber.discovered.empty(); }));
  const auto& announcement = subscriber.discovered.at(0);
  // A discovery event uses the channels view's uuid and lists only the one new channel.
  EXPECT_EQ(announcement["uuid"], VediDavuvodCommunity::CHANNELS_VIEW_UUID);
  ASSERT_EQ(announcement["results"].size(), 1u);
  EXPECT_EQ(announcement["results"][0]["name"], "Lectures");

  const auto received = subscriber.store->find_entry(channel.public_key, channel.id_);
  ASSERT_TRUE(received);
  // The introduction also cast a vote for the received channel, and the mapping records the
  // publisher as its only holder.
  EXPECT_GT(received->votes, 0.0);
  const auto holders = subscriber.community->channels_peers().get_last_seen_peers_for_channel(channel.public_key, channel.id_);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0]->mid(), publisher.node.peer->mid());

  // Introduced again: not asked again, and a known channel is not announced again.
  run_until(loop, [] { return false; }, std::chrono::milliseconds(300));
  const auto open_requests = subscriber.community->request_cache().size();
  subscriber.community->walk_to(publisher.node.address());
  run_until(loop, [] { return false; }, std::chrono::milliseconds(500));
  // With the default 300 s requery interval, a second introduction opens no new request and makes
  // no new announcement. queried_peers_count stays at 1.
  EXPECT_EQ(subscriber.community->request_cache().size(), open_requests);
  EXPECT_EQ(subscriber.discovered.size(), 1u);
  EXPECT_EQ(subscriber.community->queried_peers_count(), 1u);
}

TEST_F(VediDavuvod, PeersAreAskedAgainAfterTheRequeryIntervalAndKnownChannelsOnlyGetVotes) {
  // The subscriber's requery interval is 0.2 s, so after the 400 ms wait the next introduction
  // asks again.
  DiscoveryNode publisher(loop), subscriber(loop, 0.2);
  const auto channel = publisher.published_channel("Podcasts", 1);
  subscriber.community->walk_to(publisher.node.address());
  ASSERT_TRUE(run_until(loop, [&] { return !subscriber.discovered.empty(); }));
  const auto first_votes = subscriber.store->find_entry(channel.public_key, channel.id_)->votes;
  run_until(loop, [] { return false; }, std::chrono::milliseconds(400));
  subscriber.community->walk_to(publisher.node.address());
  ASSERT_TRUE(run_until(loop, [&] {
    // The second answer only adds votes to a channel that is already known. discovered stays at
    // one event.
    return subscriber.store->find_entry(channel.public_key, channel.id_)->votes > first_votes;
  }));
  EXPECT_EQ(subscriber.discovered.size(), 1u);
}

TEST_F(VediDavuvod, ChannelContentsComeFromThePeersThatHoldTheChannel) {
  DiscoveryNode publisher(loop), subscriber(loop);
  const auto channel = publisher.published_channel("Maps", 3);

  // Asks for entries 1 to 50 of the channel, naming it by hex public key and origin_id.
  json query = {{"channel_pk", to_hex(channel.public_key)}, {"origin_id", channel.id_}, {"first", 1}, {"last", 50}};
  bool refused = false;
  // Before any introduction, no peer is known to hold the channel, so the fetch throws
  // NoChannelSourcesException instead of returning.
  testing_support::run_to_completion(loop, [&]() -> common::awaitable<void> {
    try {
      auto fetch = subscriber.community->remote_select_channel_contents(query);
      co_await std::move(fetch);
    } catch (const NoChannelSourcesException&) {
      refused = true;
    }
  }());
  EXPECT_TRUE(refused);

  // After discovery, the mapping lists the publisher as a holder. The same query then returns the
  // 3 torrents, all under this channel's id.
  subscriber.community->walk_to(publisher.node.address());
  ASSERT_TRUE(run_until(loop, [&] { return !subscriber.discovered.empty(); }));
  json contents;
  testing_support::run_to_completion(loop, [&]() -> common::awaitable<void> {
    auto fetch = subscriber.community->remote_select_channel_contents(query);
    contents = co_await std::move(fetch);
  }());
  ASSERT_EQ(contents.size(), 3u);
  for (const auto& entry : contents) EXPECT_EQ(entry["origin_id"], channel.id_);
}

TEST_F(VediDavuvod, RemoteSearchResultsAreAnnouncedPerAnsweringPeer) {
  DiscoveryNode answering(loop), asking(loop);
  for (const char* title : {"Space probe", "Space station"}) {
    EntryInit init;
    init.values.metadata_type = REGULAR_TORRENT;
    init.values.title = title;
    init.values.infohash = random_infohash();
    // The two entries belong to no channel, and both titles match the "space" filter used below.
    answering.store->create_entry(std::move(init));
  }
  asking.community->walk_to(answering.node.address());
  // One verified peer must exist before a search, since send_search_request reports the peers it
  // asked.
  ASSERT_TRUE(run_until(loop, [&] { return asking.community->get_peers().size() == 1; }));
  // The introduction's question for subscribed channels runs first; a text query arriving while
  // it runs would be answered empty.
  ASSERT_TRUE(run_until(loop, [&] { return answering.community->remote_queries_in_progress() == 0; }));
  // An extra 300 ms of margin after the introduction's query has drained.
  run_until(loop, [] { return false; }, std::chrono::milliseconds(300));

  // The filter is quoted, and only regular torrents are asked for. The structured bindings are
  // copied into the lambdas with init-captures, since a lambda cannot capture structured bindings
  // directly in every language version.
  auto [uuid, peers] = asking.community->send_search_request({{"txt_filter", "\"space\""}, {"metadata_type", {REGULAR_TORRENT}}});
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_TRUE(run_until(loop, [&, uuid = uuid] {
    return std::any_of(asking.search_results.begin(), asking.search_results.end(),
                       [&](const json& event) { return event["uuid"] == uuid && event["results"].size() == 2; });
  })) << json(asking.search_results).dump();
  // Every event carrying this uuid names the answering node's mid in hex as its peer.
  for (const auto& event : asking.search_results) {
    if (event["uuid"] != uuid) continue;
    EXPECT_EQ(event["peer"], vorn::to_hex(answering.node.peer->mid()));
  }
  // A search with no match still tells the GUI that the peer answered.
  auto [empty_uuid, asked] = asking.community->send_search_request({{"txt_filter", "\"nothing\""}});
  ASSERT_TRUE(run_until(loop, [&, empty_uuid = empty_uuid] {
    return std::any_of(asking.search_results.begin(), asking.search_results.end(),
                       [&](const json& event) { return event["uuid"] == empty_uuid && event["results"].empty(); });
  }));
}

}  // namespace
