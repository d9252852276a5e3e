// The torrent checker over a real metadata store (SQLite file) with scripted UDP trackers on
// 127.0.0.1: forced and unforced checks, storage and announcements, failures and dead
// trackers, the random-tracker schedule, the blacklist and the hop rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>

#include "core/components/metadata_store/db/store.hpp"
#include "core/components/torrent_checker/torrent_checker.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "fake_udp_tracker.hpp"
#include "unit/metadata_store/store_fixture.hpp"
#include "unit/socks_servers/socks_test_helpers.hpp"

using namespace corvane;
using namespace checker_test;
using namespace std::chrono_literals;
using metadata_testing::StoreFixture;

namespace {

// Each test owns an io_context, a notifier and a store opened with that notifier. The config
// starts with zero hops. make_checker builds the TrackerManager and the checker on top of these,
// so the blacklist test writes its file before calling make_checker.
class TorrentCheckerTest : public StoreFixture {
 protected:
  void SetUp() override {
    notifier = std::make_unique<Notifier>(loop);
    // Records the channel_update_dict of every announcement in order, so tests read
    // announced.back() for the latest one.
    notifier->add_observer<topics::ChannelEntityUpdated>(
        this, [this](const topics::ChannelEntityUpdated& update) { announced.push_back(update.channel_update_dict); },
        true);
    store = open_store(notifier.get());
    config = std::make_shared<CorvaneConfig>();
    // With zero hops the checker asks trackers directly. The DHT-only test raises this to 1 after
    // make_checker.
    config->download_defaults.number_hops = 0;
  }

  void TearDown() override {
    // Shuts the checker down on the loop while the store and notifier still exist. A test that
    // never called make_checker has nothing to stop here.
    if (checker) socks_test::await(loop, checker->shutdown());
  }

  // allow_private_targets lets the checker reach the fake trackers on 127.0.0.1. The
  // TrackerManager is created here, so it sees any blacklist file written before this call.
  void make_checker(std::vector<int> socks_ports = {}, MetainfoLookup lookup = {}) {
    trackers = std::make_unique<TrackerManager>(directory.path(), *store);
    TorrentChecker::Options options;
    options.config = config;
    options.notifier = notifier.get();
    options.socks_listen_ports = std::move(socks_ports);
    options.metainfo_lookup = std::move(lookup);
    options.allow_private_targets = true;
    checker = std::make_unique<TorrentChecker>(loop.get_executor(), *trackers, *store, std::move(options));
    // A false result from open() means the UDP sockets are ready. An ASSERT inside a void helper
    // only returns from the helper, not from the calling test.
    ASSERT_FALSE(checker->socket_manager().open());
  }

  // A torrent of the own channel that names `tracker_url`.
  std::string torrent_with_tracker(const std::string& tracker_url) {
    auto node = own_torrent("torrent");
    store->add_tracker(node, tracker_url);
    return node.infohash;
  }

  // Dereferences the stored health, so callers must pass an infohash that has a TorrentState row.
  metadata::TorrentState state_of(const std::string& infohash) { return *store->get_health(infohash); }

  // Returns nullopt when no row has that URL, which is how the malformed-URL case checks that the
  // row was deleted.
  std::optional<metadata::TrackerState> tracker_row(const std::string& url) {
    db::Transaction transaction(store->database());
    return metadata::tracker_state_table().select_one(transaction.connection(), "t.url = ?", {url});
  }

  // Writes the row with plain SQL, bypassing the checker's replacement rules, so a test can give a
  // torrent any age and seeder count. self_checked is stored as 0 or 1.
  void set_last_check(const std::string& infohash, std::int64_t seeders, std::int64_t last_check, bool self_checked) {
    store->database().connection().execute(
        "UPDATE TorrentState SET seeders = ?, last_check = ?, self_checked = ? WHERE infohash = ?",
        {seeders, last_check, std::int64_t{self_checked}, db::Blob{infohash}});
  }

  // timeout is the checker's own limit in seconds and scrape_now forces a tracker request. The
  // await gives up separately after 30 s.
  HealthInfo check(const std::string& infohash, double timeout = 3, bool scrape_now = true) {
    return socks_test::await(loop, checker->check_torrent_health(infohash, timeout, scrape_now), 30s);
  }

  boost::asio::io_context loop;
  std::unique_ptr<Notifier> notifier;
  std::shared_ptr<CorvaneConfig> config;
  std::unique_ptr<TrackerManager> trackers;
  std::unique_ptr<TorrentChecker> checker;
  std::vector<nlohmann::json> announced;
};

TEST_F(TorrentCheckerTest, ForcedCheckStoresAndAnnouncesTheTrackersCounts) {
  FakeUdpTracker tracker(loop);
  make_checker();
  const auto infohash = torrent_with_tracker(tracker.url());
  tracker.set_health(infohash, 1, 3);

  const auto before = unix_now();
  const auto health = check(infohash);
  EXPECT_EQ(health.seeders, 1);
  EXPECT_EQ(health.leechers, 3);
  EXPECT_TRUE(health.self_checked);

  const auto stored = state_of(infohash);
  EXPECT_EQ(stored.seeders, 1);
  EXPECT_EQ(stored.leechers, 3);
  EXPECT_GE(stored.last_check, before);
  EXPECT_TRUE(stored.self_checked);
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back(), (nlohmann::json{{"infohash", metadata::to_hex(infohash)},
                                              {"num_seeders", 1},
                                              {"num_leechers", 3},
                                              {"last_tracker_check", stored.last_check},
                                              {"health", "updated"}}));
  EXPECT_TRUE(checker->torrents_checked().contains(infohash));
  EXPECT_EQ(tracker_row(tracker.url())->failures, 0);
  // After the check the tracker's session has been removed, leaving only the empty DHT group.
  EXPECT_TRUE(checker->sessions().at("DHT").empty());
  EXPECT_EQ(checker->sessions().size(), 1u);  // only the DHT group stays
}

TEST_F(TorrentCheckerTest, UnforcedCheckWithinFifteenMinutesSendsNothing) {
  FakeUdpTracker tracker(loop);
  make_checker();
  const auto infohash = torrent_with_tracker(tracker.url());
  // The row is self-checked and 10 s old. That is inside the 900 s window, so an unforced check
  // returns the stored 4 seeders without sending a datagram.
  set_last_check(infohash, 4, unix_now() - 10, true);

  const auto stored = check(infohash, 3, false);
  EXPECT_EQ(stored.seeders, 4);
  EXPECT_EQ(tracker.datagrams(), 0);

  // Forced, the same torrent is checked again at once.
  tracker.set_health(infohash, 9, 0);
  EXPECT_EQ(check(infohash, 3, true).seeders, 9);
  // Each tracker check costs one connect and one scrape, so the counter rises by 2 per check: 2,
  // then 4.
  EXPECT_EQ(tracker.datagrams(), 2);
  // Older than 900 s, an unforced check asks too.
  set_last_check(infohash, 9, unix_now() - 901, true);
  EXPECT_EQ(check(infohash, 3, false).seeders, 9);
  EXPECT_EQ(tracker.datagrams(), 4);
}

TEST_F(TorrentCheckerTest, ATrackerThatIsDownLeavesZeroWithTheCheckTimeAndDiesAfterFiveFailures) {
  FakeUdpTracker tracker(loop);
  tracker.set_mode(FakeUdpTracker::Mode::Silent);
  make_checker();
  const auto infohash = torrent_with_tracker(tracker.url());
  // The row starts with 7 seeders and is five hours old, so the first check must go to the
  // tracker.
  set_last_check(infohash, 7, unix_now() - 5 * 3600, true);
  const auto before = unix_now();

  // The tracker is Silent, so the 1 s timeout expires. The stored row still gets zero counts and a
  // new check time.
  const auto health = check(infohash, 1);
  EXPECT_EQ(health.seeders, 0);
  EXPECT_EQ(health.leechers, 0);
  const auto stored = state_of(infohash);
  EXPECT_EQ(stored.seeders, 0);
  EXPECT_GE(stored.last_check, before);
  EXPECT_TRUE(stored.self_checked);
  EXPECT_EQ(announced.back()["num_seeders"], 0);
  // A failed check is not added to torrents_checked, even though a zero row is stored and
  // announced.
  EXPECT_FALSE(checker->torrents_checked().contains(infohash));

  auto row = tracker_row(tracker.url());
  EXPECT_EQ(row->failures, 1);
  EXPECT_TRUE(row->alive);
  // Four more failures with shorter timeouts bring the count from 1 to 5, and the fifth marks the
  // tracker dead.
  for (int i = 0; i < 4; ++i) check(infohash, 0.3);
  row = tracker_row(tracker.url());
  EXPECT_EQ(row->failures, 5);
  EXPECT_FALSE(row->alive);
  const auto asked = tracker.datagrams();
  // Once dead, the tracker is not asked again: its datagram count and its failure count both stay
  // unchanged.
  check(infohash, 0.3);
  EXPECT_EQ(tracker.datagrams(), asked);
  EXPECT_EQ(tracker_row(tracker.url())->failures, 5);
  // A dead tracker is not picked by the random-tracker schedule.
  store->database().connection().execute("UPDATE TrackerState SET last_check = 0");
  EXPECT_FALSE(trackers->get_next_tracker());
}

TEST_F(TorrentCheckerTest, RandomTrackerCheckScrapesTheTorrentsOfTheTrackerCheckedLongestAgo) {
  FakeUdpTracker first(loop);
  FakeUdpTracker second(loop);
  make_checker();
  std::vector<std::string> on_first;
  for (int i = 0; i < 3; ++i) on_first.push_back(torrent_with_tracker(first.url()));
  const auto on_second = torrent_with_tracker(second.url());
  for (const auto& infohash : on_first) first.set_health(infohash, 2, 1);
  // first has the older tracker check (100 against 200), so the schedule picks it first.
  store->database().connection().execute("UPDATE TrackerState SET last_check = 100 WHERE url = ?", {first.url()});
  store->database().connection().execute("UPDATE TrackerState SET last_check = 200 WHERE url = ?", {second.url()});
  // One torrent was checked 20 s ago: with no failures it is due after 30 s.
  set_last_check(on_first[2], 0, unix_now() - 20, true);

  // check_random_tracker can return before the scrape is stored. run_until keeps driving the loop
  // until the result lands and the session is removed.
  socks_test::await(loop, checker->check_random_tracker());
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return state_of(on_first[0]).seeders == 2; }, 10s));
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return checker->sessions().size() == 1; }, 10s));
  EXPECT_EQ(state_of(on_first[1]).seeders, 2);
  EXPECT_EQ(state_of(on_first[2]).seeders, 0);
  EXPECT_EQ(first.last_scrape().size(), 2u);
  EXPECT_EQ(second.datagrams(), 0);
  // The tracker's own last_check moves to now, which is above 200, so second becomes the tracker
  // checked longest ago.
  EXPECT_GT(tracker_row(first.url())->last_check, 200);

  // The first was checked just now: the second is next.
  socks_test::await(loop, checker->check_random_tracker());
  // The second tracker is scraped: one connect and one scrape make 2 datagrams.
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return second.datagrams() == 2; }, 10s));
  // A tracker with 3 failures waits 240 s before a torrent is asked again.
  testing_support::run_until(loop, [&] { return checker->sessions().size() == 1; }, 10s);
  // With 3 failures a torrent waits 240 s. A row that is 200 s old is not due yet, so nothing is
  // sent.
  store->database().connection().execute("UPDATE TrackerState SET failures = 3, last_check = 0 WHERE url = ?",
                                         {second.url()});
  set_last_check(on_second, 0, unix_now() - 200, true);
  socks_test::await(loop, checker->check_random_tracker());
  // Runs the loop for 300 ms with a predicate that never holds, giving any stray request time to
  // arrive.
  testing_support::run_until(loop, [] { return false; }, 300ms);
  EXPECT_EQ(second.datagrams(), 2);
  EXPECT_EQ(tracker_row(second.url())->failures, 0);  // "no torrent to check" counts as a success
  // At 241 s old the row passes the 240 s wait, so the next schedule sends a connect and a scrape
  // again, bringing the count to 4.
  set_last_check(on_second, 0, unix_now() - 241, true);
  store->database().connection().execute("UPDATE TrackerState SET failures = 3, last_check = 0 WHERE url = ?",
                                         {second.url()});
  socks_test::await(loop, checker->check_random_tracker());
  EXPECT_TRUE(testing_support::run_until(loop, [&] { return second.datagrams() == 4; }, 10s));
}

TEST_F(TorrentCheckerTest, RandomTrackerCheckTakesTheTorrentsCheckedLongestAgo) {
  FakeUdpTracker tracker(loop);
  make_checker();
  std::vector<std::string> torrents;
  // All 55 torrents use one tracker. The five left without a check time come before every dated
  // row in the oldest-first order.
  for (int i = 0; i < 55; ++i) torrents.push_back(torrent_with_tracker(tracker.url()));
  // The first 50 rows were checked a while ago, the last 5 never.
  for (int i = 0; i < 50; ++i) set_last_check(torrents[i], 0, unix_now() - 100, true);
  const auto started = unix_now();
  socks_test::await(loop, checker->check_random_tracker());
  const auto stored = [&] {
    return std::count_if(torrents.begin(), torrents.end(),
                         [&](const auto& infohash) { return state_of(infohash).last_check >= started; });
  };
  // The 50 stored rows make up exactly one session's scrape of MAX_TORRENTS_CHECKED_PER_SESSION
  // infohashes. The five never-checked rows must be among them.
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return stored() == 50; }, 10s));
  ASSERT_EQ(tracker.last_scrape().size(), MAX_TORRENTS_CHECKED_PER_SESSION);
  for (int i = 50; i < 55; ++i) EXPECT_GE(state_of(torrents[i]).last_check, started) << i;
}

// The due torrents of a tracker, oldest check first, whether few torrents name it (a join) or
// most of the store does (a walk over the oldest rows, which falls back to the join when another
// tracker's older rows fill the walk).
TEST_F(TorrentCheckerTest, TorrentsDueForCheckAreTheOldestOfTheTrackerWhateverItsSize) {
  // All cases share one store, so rows from earlier cases remain. serial therefore keeps both
  // tracker URLs and infohashes unique across cases.
  struct Case {
    std::int64_t due;                // the tracker's torrents due for a check
    std::int64_t fresh;              // the tracker's torrents checked just now
    std::int64_t older_of_another;   // another tracker's torrents, checked before all of those
  };
  // The cases are: a small tracker; one with LARGE_TRACKER_TORRENTS fresh rows beside its due
  // ones; more due rows than LARGE_TRACKER_SCAN; and another tracker's older rows outnumbering the
  // scan, which forces the fallback to the join.
  const Case cases[] = {{120, 0, 100},
                        {120, LARGE_TRACKER_TORRENTS, 100},
                        {LARGE_TRACKER_SCAN + 100, 0, 100},
                        {120, LARGE_TRACKER_TORRENTS, LARGE_TRACKER_SCAN + 10}};
  const std::int64_t now = unix_now();
  // The fixed seed makes the shuffled insert order the same on every run.
  std::mt19937 random(7);
  std::int64_t serial = 0;
  for (const auto& [due_count, fresh, older] : cases) {
    auto& connection = store->database().connection();
    // All inserts of a case are committed together before the reading transaction opens.
    db::Transaction transaction(store->database(), db::TransactionMode::Write);
    const auto add_tracker = [&](const std::string& url) {
      connection.execute("INSERT INTO TrackerState (url) VALUES (?)", {url});
      // last_insert_rowid returns the key of the row just inserted, which is later used in the
      // link table.
      return std::get<std::int64_t>(*connection.query_value("SELECT last_insert_rowid()"));
    };
    const auto tracker = add_tracker("udp://tracker" + std::to_string(serial) + ".test:1337");
    const auto other = add_tracker("udp://other" + std::to_string(serial) + ".test:1337");
    const auto add_torrent = [&](std::int64_t tracker_rowid, std::int64_t last_check) {
      std::string infohash(20, '\0');
      const auto id = ++serial;
      // The serial's bytes fill the start of a zero-filled 20-byte string, giving each torrent a
      // distinct infohash.
      std::memcpy(infohash.data(), &id, sizeof id);
      connection.execute("INSERT INTO TorrentState (infohash, last_check) VALUES (?, ?)", {db::Blob{infohash}, last_check});
      const auto rowid = std::get<std::int64_t>(*connection.query_value("SELECT last_insert_rowid()"));
      connection.execute("INSERT INTO TorrentState_TrackerState (torrentstate, trackerstate) VALUES (?, ?)",
                         {rowid, tracker_rowid});
      return infohash;
    };
    // The other tracker's rows get check times 1, 2, 3 and so on, older than any due time, which
    // starts at 1'000'000.
    for (std::int64_t i = 0; i < older; ++i) add_torrent(other, 1 + i);
    // Distinct check times, inserted in no particular order.
    std::vector<std::int64_t> times(static_cast<std::size_t>(due_count));
    // For example, 120 due rows get times 1'000'000 through 1'000'119, inserted in shuffled order.
    std::iota(times.begin(), times.end(), 1'000'000);
    std::shuffle(times.begin(), times.end(), random);
    std::vector<std::pair<std::int64_t, std::string>> due;
    for (const auto last_check : times) due.emplace_back(last_check, add_torrent(tracker, last_check));
    // Fresh rows are stamped now, which is newer than the now - 60 cutoff, so they are never due.
    for (std::int64_t i = 0; i < fresh; ++i) add_torrent(tracker, now);
    transaction.commit();
    // Sorting the pairs by check time puts the oldest first. Every case has at least 120 due rows,
    // enough to take MAX_TORRENTS_CHECKED_PER_SESSION of them.
    std::sort(due.begin(), due.end());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < MAX_TORRENTS_CHECKED_PER_SESSION; ++i) expected.push_back(due[i].second);

    db::Transaction reading(store->database());
    // With a cutoff of now - 60, every due row qualifies and no fresh row does.
    EXPECT_EQ(torrents_due_for_check(reading.connection(), tracker, now - 60), expected)
        << due_count << " due, " << fresh << " fresh, " << older << " older of another tracker";
    // The oldest due row is stamped exactly 1'000'000, so an empty result shows only rows strictly
    // older than the cutoff count.
    EXPECT_TRUE(torrents_due_for_check(reading.connection(), tracker, 1'000'000).empty()) << "nothing is due before every check";
  }
}

TEST_F(TorrentCheckerTest, BlacklistedAndMalformedTrackersAreNotAsked) {
  FakeUdpTracker blacklisted(loop);
  {
    std::ofstream file(directory.path() / TrackerManager::BLACKLIST_FILE);
    // The entry carries leading spaces and an /announce path, yet is_blacklisted is expected to
    // match the bare URL.
    file << "  " << blacklisted.url() << "/announce\n";
  }
  make_checker();
  EXPECT_TRUE(trackers->is_blacklisted(blacklisted.url()));
  const auto infohash = torrent_with_tracker(blacklisted.url());
  blacklisted.set_health(infohash, 5, 5);
  // The blacklisted tracker gets no datagram, so the check yields zero seeders instead of the
  // tracker's 5.
  EXPECT_EQ(check(infohash, 1).seeders, 0);
  EXPECT_EQ(blacklisted.datagrams(), 0);
  EXPECT_FALSE(trackers->get_next_tracker());

  // A row whose URL cannot be used is removed by the schedule.
  store->database().connection().execute("INSERT INTO TrackerState (url, last_check) VALUES ('udp://bad host:1', 0)");
  socks_test::await(loop, checker->check_random_tracker());
  EXPECT_FALSE(tracker_row("udp://bad host:1"));
}

TEST_F(TorrentCheckerTest, WithoutTheSocksServerOfTheHopCountOnlyTheDhtIsAsked) {
  FakeUdpTracker tracker(loop);
  int lookups = 0;
  // Answers every DHT lookup with 3 seeders and 1 leecher and counts the calls.
  make_checker({}, [&](std::string, double) -> common::awaitable<std::optional<BencodeValue>> {
    ++lookups;
    auto metainfo = BencodeValue::dict();
    metainfo.set("seeders", BencodeValue(3));
    metainfo.set("leechers", BencodeValue(1));
    co_return metainfo;
  });
  // This is set after make_checker, and the checker still follows it. With one hop and no SOCKS
  // ports only the DHT lookup runs, and the tracker gets nothing.
  config->download_defaults.number_hops = 1;
  const auto infohash = torrent_with_tracker(tracker.url());
  const auto health = check(infohash);
  EXPECT_EQ(health.seeders, 3);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(tracker.datagrams(), 0);
  EXPECT_EQ(state_of(infohash).seeders, 3);
}

TEST_F(TorrentCheckerTest, StoringResultsFollowsTheReplacementRules) {
  make_checker();
  const auto infohash = own_torrent("known").infohash;
  const auto now = unix_now();
  const auto update = [&](HealthInfo health) {
    std::vector<HealthInfo> records{std::move(health)};
    socks_test::await(loop, checker->update_torrent_health(std::move(records)));
  };

  // The HealthInfo fields in order are: infohash, seeders, leechers, last_check and self_checked.
  update({infohash, 5, 1, now - 100, true});
  EXPECT_EQ(state_of(infohash).seeders, 5);
  // Not self-checked, invalid, unknown: refused.
  update({infohash, 50, 1, now, false});
  update({infohash, -1, 1, now, true});
  update({infohash, 9, 1, now + 3600, true});
  update({std::string(20, 'u'), 9, 1, now, true});
  EXPECT_EQ(state_of(infohash).seeders, 5);
  EXPECT_FALSE(store->get_health(std::string(20, 'u')));
  // Fewer seeders within the check window: kept, and the stored health is announced.
  announced.clear();
  // This record is only 10 s newer than the stored one (now - 90 against now - 100) and has fewer
  // seeders. The stored 5 stays, and exactly one announcement carries it.
  update({infohash, 2, 1, now - 90, true});
  EXPECT_EQ(state_of(infohash).seeders, 5);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["num_seeders"], 5);
  // Newer by more than a minute: replaced.
  update({infohash, 2, 1, now, true});
  EXPECT_EQ(state_of(infohash).seeders, 2);
  EXPECT_EQ(checker->torrents_checked().at(infohash).seeders, 2);

  // Health from peers with more seeders does not replace a fresh self-checked record.
  store->process_torrent_health({infohash, 80, 1, now, false});
  EXPECT_EQ(state_of(infohash).seeders, 2);
}

TEST_F(TorrentCheckerTest, TorrentsCheckedAreLoadedFromFreshSelfCheckedRows) {
  make_checker();
  const auto now = unix_now();
  const auto fresh = own_torrent("fresh").infohash;
  const auto old = own_torrent("old").infohash;
  const auto from_peers = own_torrent("peers").infohash;
  set_last_check(fresh, 3, now - 60, true);
  set_last_check(old, 9, now - 5 * 3600, true);
  set_last_check(from_peers, 9, now - 60, false);
  // The rows are written after make_checker, so the result reflects the store at the time it is
  // read. The row five hours old and the one not self-checked are both left out.
  const auto& checked = checker->torrents_checked();
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked.at(fresh).seeders, 3);
  EXPECT_TRUE(checked.at(fresh).self_checked);
}

TEST_F(TorrentCheckerTest, LocalAndOwnChannelChecksPickStaleTorrents) {
  FakeUdpTracker tracker(loop);
  make_checker();
  const auto now = unix_now();
  std::vector<std::string> stale;
  for (int i = 0; i < 4; ++i) {
    stale.push_back(torrent_with_tracker(tracker.url()));
    // Row i is five hours plus i seconds old. The tracker reports 10 + i seeders, more than any
    // stored count.
    set_last_check(stale.back(), i, now - 5 * 3600 - i, true);
    tracker.set_health(stale.back(), 10 + i, 0);
  }
  const auto fresh = torrent_with_tracker(tracker.url());
  set_last_check(fresh, 1, now - 60, true);

  // The local check takes TORRENT_SELECTION_POOL_SIZE stale torrents and never the fresh one.
  const auto local = socks_test::await(loop, checker->check_local_torrents(), 30s);
  EXPECT_EQ(local.size(), TORRENT_SELECTION_POOL_SIZE);
  for (const auto& health : local) EXPECT_NE(health.infohash, fresh);

  const auto own = socks_test::await(loop, checker->check_torrents_in_user_channel(), 30s);
  EXPECT_EQ(own.size(), 2u);  // the two the local check left stale
  // After both checks all four stale rows hold their tracker counts, while the fresh row keeps its
  // 1.
  for (const auto& infohash : stale) EXPECT_GE(state_of(infohash).seeders, 10);
  EXPECT_EQ(state_of(fresh).seeders, 1);
}

}  // namespace
