// Health gossip between nodes on 127.0.0.1, each with a metadata store on a real SQLite file and
// a torrent checker over it: pushes and popular answers, what received health may change, the
// remote query that fetches an unknown torrent's entry, and the limits a peer meets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>

#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/metadata_store/remote_query_community.hpp"
#include "core/components/popularity/popularity_community.hpp"
#include "core/components/torrent_checker/torrent_checker.hpp"
#include "core/config/corvane_config.hpp"
#include "core/version.hpp"
#include "support/test_support.hpp"
#include "unit/vorn/test_nodes.hpp"
#include "vorn/crypto/keys.hpp"

namespace {

using namespace corvane;
using namespace corvane::metadata;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing_support::run_until;

// A node of the gossip: store, checker (its schedules not started) and community.
struct GossipNode {
  explicit GossipNode(boost::asio::io_context& loop, PopularityCommunity::Options options = quiet())
      : loop(loop), node(loop) {
    MetadataStore::Options store_options;
    store_options.db_path = directory / "metadata.db";
    store_options.channels_dir = directory / "channels";
    // The node's overlay private key becomes the store's signing key, so entries this node creates
    // carry its peer's public key, which the first test compares against the copy fetched
    // remotely.
    store_options.my_key = std::make_shared<OverlayMetadataKey>(*node.peer->private_key());
    store = std::make_unique<MetadataStore>(std::move(store_options));
    trackers = std::make_unique<TrackerManager>(directory.path(), *store);
    TorrentChecker::Options checker_options;
    checker_options.config = std::make_shared<CorvaneConfig>();
    checker = std::make_unique<TorrentChecker>(loop.get_executor(), *trackers, *store, std::move(checker_options));
    // The community receives raw pointers to the store and the checker, so both must be built
    // before it and must outlive it.
    options.remote_query.mds = store.get();
    options.torrent_checker = checker.get();
    community = std::make_shared<PopularityCommunity>(node.settings(loop), std::move(options));
  }
  // Teardown runs in reverse order of dependence: the community first, since it points at the
  // checker and the store, then the checker, then the store. The is_unloaded check skips a second
  // unload when a test already did one.
  ~GossipNode() {
    if (!community->is_unloaded()) testing_support::run_to_completion(loop, community->unload());
    testing_support::run_to_completion(loop, checker->shutdown());
    store->shutdown();
  }
  // No push unless a test asks for one.
  static PopularityCommunity::Options quiet() {
    PopularityCommunity::Options options;
    // With an hour between pushes, none happen on their own during a test; tests push by calling
    // gossip_random_torrents_health or shorten the interval.
    options.gossip_interval = 1h;
    return options;
  }
  vorn::PeerPtr view() const { return vorn_test::remote_view(node); }
  // The infohash defaults to a random one, and passing an existing one lets a second node hold the
  // same torrent, as the first test does for "debian netinst".
  ChannelNode torrent(const std::string& title, std::string infohash = random_infohash()) {
    EntryInit init;
    init.values.metadata_type = REGULAR_TORRENT;
    init.values.title = title;
    init.values.infohash = std::move(infohash);
    init.values.size = 1000;
    return store->create_entry(std::move(init));
  }
  // Health this node's checker found itself.
  void checked(std::vector<HealthInfo> records) {
    // Marking the records self_checked makes them count as this node's own results; the third test
    // relies on this to show that peer reports cannot overrule them.
    for (auto& record : records) record.self_checked = true;
    testing_support::run_to_completion(loop, checker->update_torrent_health(std::move(records)));
  }
  std::optional<TorrentState> health(const std::string& infohash) { return store->get_health(infohash); }

  boost::asio::io_context& loop;
  testing_support::TemporaryDirectory directory;
  vorn_test::Node node;
  std::unique_ptr<MetadataStore> store;
  std::unique_ptr<TrackerManager> trackers;
  std::unique_ptr<TorrentChecker> checker;
  std::shared_ptr<PopularityCommunity> community;
};

// A peer of the gossip run by the test: it sends whatever bytes a test gives it and records the
// health messages, queries and version answers it gets.
struct ScriptedPeer {
  explicit ScriptedPeer(boost::asio::io_context& loop) : loop(loop), node(loop) {
    // The peer joins under the popularity community id, so the gossip node accepts it as a member,
    // yet it runs a bare community whose only behaviour is the three recording handlers below.
    community = std::make_unique<vorn::Community>(*vorn::from_hex(PopularityCommunity::COMMUNITY_ID_HEX),
                                                  "ScriptedPeer", node.settings(loop));
    community->add_signed_handler<TorrentsHealthPayload>(
        [this](const vorn::PeerPtr&, const TorrentsHealthPayload& payload) { healths.push_back(payload); });
    community->add_signed_handler<RemoteSelectPayload>(
        [this](const vorn::PeerPtr&, const RemoteSelectPayload& payload) { queries.push_back(json::parse(payload.json)); });
    community->add_signed_handler<VersionResponse>(
        [this](const vorn::PeerPtr&, const VersionResponse& payload) { versions.push_back(payload); });
  }
  ~ScriptedPeer() { testing_support::run_to_completion(loop, community->unload()); }
  // Walks to `target` and waits until it knows us.
  void meet(GossipNode& target) {
    community->walk_to(target.node.address());
    // Both sides must list each other before a test sends anything. Because this is a void helper,
    // a failed ASSERT returns only from meet, not from the calling test.
    ASSERT_TRUE(run_until(loop, [&] { return !target.community->get_peers().empty() && !community->get_peers().empty(); }));
  }
  template <typename Payload>
  void send(GossipNode& target, const Payload& payload) {
    // Packs the payload and sends it straight to the target's address; nothing checks its content,
    // which lets tests send malformed or oversized item lists.
    community->send_packet(target.node.address(), community->ezr_pack(payload));
  }
  // `random` fills random_torrents and `checked` fills torrents_checked; an empty `checked` sends
  // only the random part.
  void send_health(GossipNode& target, const std::string& random, const std::string& checked = {}) {
    TorrentsHealthPayload payload;
    payload.random_torrents = random;
    payload.torrents_checked = checked;
    send(target, payload);
  }

  boost::asio::io_context& loop;
  vorn_test::Node node;
  std::unique_ptr<vorn::Community> community;
  std::vector<TorrentsHealthPayload> healths;
  std::vector<json> queries;
  std::vector<VersionResponse> versions;
};

// One torrent item as it travels: infohash, seeders, leechers (u32), last check (u64), big-endian.
std::string item(const std::string& infohash, std::uint32_t seeders, std::uint32_t leechers, std::uint64_t last_check) {
  // Each item is the infohash bytes followed by 16 bytes, so a 20-byte infohash gives 36 bytes.
  // For example, seeders = 5 encodes as 00 00 00 05.
  std::string bytes = infohash;
  // Shifts of 24, 16, 8 and 0 emit the highest byte first; the cast to char keeps only the low 8
  // bits of each shifted value.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(seeders >> shift);
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(leechers >> shift);
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(last_check >> shift);
  return bytes;
}

// Decodes an item list and collects the infohashes into a set, so duplicates collapse; the push
// test therefore checks for ten distinct torrents.
std::set<std::string> infohashes_of(const std::string& items) {
  std::set<std::string> infohashes;
  for (const auto& health : unpack_torrent_items(items)) infohashes.insert(health.infohash);
  return infohashes;
}

class Popularity : public ::testing::Test {
 protected:
  boost::asio::io_context loop;
};

TEST_F(Popularity, PushedHealthUpdatesKnownTorrentsAndTheEntryOfAnUnknownOneFollows) {
  GossipNode checking(loop), learning(loop);
  const auto known = checking.torrent("debian netinst");
  const auto unknown = checking.torrent("ubuntu server");
  const auto dead = checking.torrent("nobody seeds this");
  learning.torrent("debian netinst (my copy)", known.infohash);
  const auto now = unix_now();
  // The three torrents get 5, 3 and 0 seeders; "dead" has none and is expected never to reach the
  // learner.
  checking.checked({{known.infohash, 5, 2, now - 10}, {unknown.infohash, 3, 1, now - 20}, {dead.infohash, 0, 4, now - 5}});

  learning.community->walk_to(checking.node.address());
  // Only the checking side must know the learner, because the push picks its target from the
  // checking node's peers.
  ASSERT_TRUE(run_until(loop, [&] { return !checking.community->get_peers().empty(); }));
  checking.community->gossip_random_torrents_health();

  ASSERT_TRUE(run_until(loop, [&] {
    const auto entry = learning.store->get_with_infohash(unknown.infohash);
    const auto health = learning.health(known.infohash);
    return entry && health && health->seeders == 5;
  })) << "the health and the entry did not arrive";
  const auto health = *learning.health(known.infohash);
  EXPECT_EQ(health.leechers, 2);
  EXPECT_EQ(health.last_check, now - 10);
  // The health came from a peer, so the stored row is not marked as checked by the learner itself.
  EXPECT_FALSE(health.self_checked);

  // The unknown torrent's entry came by remote query, with the health its checker found.
  const auto entry = *learning.store->get_with_infohash(unknown.infohash);
  EXPECT_EQ(entry.title, "ubuntu server");
  EXPECT_EQ(entry.public_key, checking.store->get_with_infohash(unknown.infohash)->public_key);
  // The unknown torrent's health can land after its entry, so the test waits again before reading
  // it.
  ASSERT_TRUE(run_until(loop, [&] { return learning.health(unknown.infohash)->seeders == 3; }));
  EXPECT_EQ(learning.health(unknown.infohash)->leechers, 1);
  EXPECT_EQ(learning.health(unknown.infohash)->last_check, now - 20);

  // Only torrents with seeders are gossiped; nothing else was asked for or made.
  EXPECT_FALSE(learning.health(dead.infohash));
  // The two torrents are the learner's own copy of "known" and the fetched "unknown"; no entry was
  // made for "dead".
  EXPECT_EQ(learning.store->get_num_torrents(), 2);
}

TEST_F(Popularity, AnIntroducedPeerIsAskedForItsPopularTorrentsAndAnswersWithItsAliveOnes) {
  GossipNode asking(loop), answering(loop);
  const auto now = unix_now();
  std::vector<ChannelNode> alive;
  for (int i = 0; i < 3; ++i) alive.push_back(answering.torrent("alive " + std::to_string(i)));
  const auto leeched = answering.torrent("leeched only");
  answering.checked({{alive[0].infohash, 9, 1, now - 30},
                     {alive[1].infohash, 4, 0, now - 30},
                     {alive[2].infohash, 1, 7, now - 30},
                     {leeched.infohash, 0, 3, now - 30}});
  // The asking node already holds every entry, so the answer only updates health and needs no
  // remote query.
  for (const auto& torrent : alive) asking.torrent(torrent.title, torrent.infohash);
  asking.torrent(leeched.title, leeched.infohash);

  // The introduction request makes the asked node ask the walker for its popular torrents.
  answering.community->walk_to(asking.node.address());
  // Waits until every alive torrent has a non-zero seeder count on the asking node.
  ASSERT_TRUE(run_until(loop, [&] {
    for (const auto& torrent : alive)
      if (asking.health(torrent.infohash)->seeders == 0) return false;
    return true;
  }));
  EXPECT_EQ(asking.health(alive[0].infohash)->seeders, 9);
  EXPECT_EQ(asking.health(alive[1].infohash)->seeders, 4);
  EXPECT_EQ(asking.health(alive[2].infohash)->leechers, 7);
  // The leeched-only torrent has no seeders and so is left out of the answer; a last_check of 0
  // shows its row was never updated.
  EXPECT_EQ(asking.health(leeched.infohash)->last_check, 0);
}

TEST_F(Popularity, ReceivedHealthIsCheckedBeforeItIsStored) {
  GossipNode receiver(loop);
  const auto now = unix_now();
  // A torrent the receiver checked itself minutes ago: peers may not overrule it.
  const auto self_checked = receiver.torrent("checked here");
  receiver.checked({{self_checked.infohash, 2, 2, now - 120}});

  // Each case sends one item next to a marker and records whether a row exists afterwards and
  // whether the receiver queried the sender. For example, seeders of 0x80000000 leave a known row
  // at 0, while 0xffffffff for an unknown torrent produces neither a row nor a query.
  struct Case {
    std::string name;
    std::string infohash;          // the item's torrent
    bool known;                    // whether the receiver has its entry
    std::uint32_t seeders;
    std::uint64_t last_check;
    // In the raw-part case the tested item is followed by 4 extra bytes in torrents_checked, while
    // the marker travels in random_torrents.
    bool in_raw_part;              // sent as a checked torrent (raw part, 4 trailing bytes)
    std::int64_t stored_seeders;   // afterwards; -1: no row at all
    bool queried;                  // a remote query for the infohash went to the sender
  };
  const std::vector<Case> cases{
      {"known torrent", random_infohash(), true, 5, static_cast<std::uint64_t>(now - 10), false, 5, false},
      {"known, in the raw part", random_infohash(), true, 6, static_cast<std::uint64_t>(now - 10), true, 6, false},
      {"unknown torrent", random_infohash(), false, 5, static_cast<std::uint64_t>(now - 10), false, -1, true},
      {"unknown, in the raw part", random_infohash(), false, 5, static_cast<std::uint64_t>(now - 10), true, -1, true},
      {"seeders above 2^31", random_infohash(), true, 0x80000000u, static_cast<std::uint64_t>(now - 10), false, 0, false},
      {"checked in the future", random_infohash(), true, 5, static_cast<std::uint64_t>(now + 3600), false, 0, false},
      {"unknown and invalid", random_infohash(), false, 0xffffffffu, static_cast<std::uint64_t>(now - 10), false, -1, false},
      {"fresh self-checked row", self_checked.infohash, true, 50, static_cast<std::uint64_t>(now), false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creates the entry for known cases; the self-checked torrent already has one.
    if (c.known && c.infohash != self_checked.infohash) receiver.torrent(c.name, c.infohash);
    // A valid item of a known torrent travels along: once it is stored, the message is done.
    const auto marker = receiver.torrent("marker of " + c.name);
    // A fresh sender per case avoids the per-peer message interval that the next test shows drops
    // a second message from the same peer.
    ScriptedPeer sender(loop);
    sender.meet(receiver);
    const auto tested = item(c.infohash, c.seeders, 1, c.last_check);
    const auto marked = item(marker.infohash, 1, 1, now - 10);
    if (c.in_raw_part) {
      sender.send_health(receiver, marked, tested + "\x01\x02\x03\x04");
    } else {
      sender.send_health(receiver, marked + tested);
    }
    ASSERT_TRUE(run_until(loop, [&] { return receiver.health(marker.infohash)->seeders == 1; }));
    // The predicate is never true, so this simply runs the loop for 300 ms to let a late query or
    // write arrive before the checks.
    run_until(loop, [] { return false; }, 300ms);

    const auto row = receiver.health(c.infohash);
    // A missing row is compared as -1, matching the case table's "no row at all".
    EXPECT_EQ(row ? row->seeders : -1, c.stored_seeders);
    if (c.queried) {
      ASSERT_EQ(sender.queries.size(), 1u);
      EXPECT_EQ(sender.queries[0]["infohash"], to_hex(c.infohash));
      // The query is expected to name the infohash in hex and to carry 1 in its "last" field.
      EXPECT_EQ(sender.queries[0]["last"], 1);
    } else {
      EXPECT_TRUE(sender.queries.empty()) << json(sender.queries).dump();
    }
  }
  // After every case, including 50 seeders reported with a current timestamp, the row keeps the
  // receiver's own check.
  EXPECT_TRUE(receiver.health(self_checked.infohash)->self_checked);
}

TEST_F(Popularity, APeerIsHeardOncePerIntervalAndAskedABoundedNumberOfQueries) {
  auto options = GossipNode::quiet();
  options.health_message_interval = 2s;
  options.queries_per_peer_per_minute = 3;
  GossipNode receiver(loop, options);
  const auto now = unix_now();
  std::vector<ChannelNode> known;
  for (int i = 0; i < 3; ++i) known.push_back(receiver.torrent("known " + std::to_string(i)));

  ScriptedPeer sender(loop);
  sender.meet(receiver);
  // A burst: only the first message is taken.
  for (const auto& torrent : known) sender.send_health(receiver, item(torrent.infohash, 4, 0, now - 10));
  ASSERT_TRUE(run_until(loop, [&] { return receiver.health(known[0].infohash)->seeders == 4; }));
  run_until(loop, [] { return false; }, 500ms);
  EXPECT_EQ(receiver.health(known[1].infohash)->seeders, 0);
  EXPECT_EQ(receiver.health(known[2].infohash)->seeders, 0);

  // After the interval: twelve unknown torrents, of which ten are read and three asked for.
  run_until(loop, [] { return false; }, 1600ms);
  std::string unknown;
  // Twelve items from unknown torrents follow one known item. The allowance of 3 queries per
  // minute caps the queries at three, fewer than the unknown torrents read.
  for (int i = 0; i < 12; ++i) unknown += item(random_infohash(), 2, 0, now - 10);
  sender.send_health(receiver, item(known[1].infohash, 4, 0, now - 10) + unknown);
  ASSERT_TRUE(run_until(loop, [&] { return receiver.health(known[1].infohash)->seeders == 4; }));
  run_until(loop, [] { return false; }, 500ms);
  EXPECT_EQ(sender.queries.size(), 3u);

  // Another peer has its own allowance.
  ScriptedPeer other(loop);
  other.meet(receiver);
  // A new peer's first message is accepted at once, even though the first sender was just heard.
  other.send_health(receiver, item(known[2].infohash, 4, 0, now - 10));
  EXPECT_TRUE(run_until(loop, [&] { return receiver.health(known[2].infohash)->seeders == 4; }));
}

TEST_F(Popularity, WithNothingAliveANodeStillPushesAndAnswersWithEmptyLists) {
  auto options = GossipNode::quiet();
  options.gossip_interval = 200ms;
  GossipNode idle(loop, options);
  ScriptedPeer peer(loop);
  peer.meet(idle);
  // With a 200 ms interval, at least two pushes reach the peer even though no torrent has seeders.
  ASSERT_TRUE(run_until(loop, [&] { return peer.healths.size() >= 2; }));
  for (const auto& message : peer.healths) {
    EXPECT_TRUE(message.random_torrents.empty());
    EXPECT_TRUE(message.torrents_checked.empty());
  }

  // Asked for popular torrents, a node that does not push answers once, empty as well; it
  // answers the version request too.
  GossipNode quiet(loop);
  ScriptedPeer asker(loop);
  asker.meet(quiet);
  // The quiet node never pushes on its own, so exactly one health message here can only be the
  // answer to this request.
  asker.send(quiet, PopularTorrentsRequest{});
  asker.send(quiet, VersionRequest{});
  ASSERT_TRUE(run_until(loop, [&] { return !asker.healths.empty() && !asker.versions.empty(); }));
  run_until(loop, [] { return false; }, 300ms);
  ASSERT_EQ(asker.healths.size(), 1u);
  EXPECT_TRUE(asker.healths[0].random_torrents.empty());
  EXPECT_TRUE(asker.healths[0].torrents_checked.empty());
  EXPECT_EQ(asker.versions[0].version, CORVANE_VERSION);
  // The version answer is expected to carry the build's CORVANE_VERSION and the platform string
  // "linux".
  EXPECT_EQ(asker.versions[0].platform, "linux");
}

TEST_F(Popularity, APushGoesToOnePeerAndHoldsAtMostTenRandomAliveTorrents) {
  GossipNode pushing(loop);
  const auto now = unix_now();
  std::vector<HealthInfo> checked;
  std::set<std::string> alive;
  for (int i = 0; i < 14; ++i) {
    const auto torrent = pushing.torrent("torrent " + std::to_string(i));
    // Seeders are i % 7, so torrents 0 and 7 have none, leaving twelve alive ones in `alive`.
    checked.push_back({torrent.infohash, i % 7, 1, now - 10});  // two of them without seeders
    if (i % 7 != 0) alive.insert(torrent.infohash);
  }
  pushing.checked(checked);
  ScriptedPeer first(loop), second(loop);
  first.meet(pushing);
  second.meet(pushing);
  const auto before = first.healths.size() + second.healths.size();

  std::set<std::string> seen;
  for (int push = 0; push < 20; ++push) {
    pushing.community->gossip_random_torrents_health();
    // The total across both peers rises by exactly one per push, showing that each push goes to a
    // single peer.
    ASSERT_TRUE(run_until(loop, [&] { return first.healths.size() + second.healths.size() == before + push + 1; }));
  }
  for (auto* peer : {&first, &second}) {
    for (const auto& message : peer->healths) {
      const auto sent = infohashes_of(message.random_torrents);
      EXPECT_EQ(sent.size(), 10u);
      EXPECT_EQ(message.random_torrents_length, 10u);
      EXPECT_TRUE(message.torrents_checked.empty());
      for (const auto& infohash : sent) EXPECT_TRUE(alive.count(infohash));
      seen.insert(sent.begin(), sent.end());
    }
  }
  // Over twenty pushes of ten torrents each, every one of the twelve alive torrents is expected to
  // appear at least once, and no dead one ever does.
  EXPECT_EQ(seen, alive);  // twelve alive torrents, ten at a time, at random
}

}  // namespace
