// The popularity messages byte for byte, the choices of torrents to gossip, and the per-peer
// limits on what a peer can make us do.
#include <gtest/gtest.h>

#include <set>

#include "core/components/popularity/popularity_gossip.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

HealthInfo health(char c, std::int64_t seeders, std::int64_t leechers = 0, std::int64_t last_check = 1700000000) {
  return HealthInfo{std::string(20, c), seeders, leechers, last_check, true};
}

TEST(PopularityMessages, TorrentsHealthPayloadLayout) {
  const auto payload = TorrentsHealthPayload::create({health('a', 5, 3, 0x0102030405)}, {});
  const auto bytes = vorn::pack_payload(payload);
  // I 1, I 0, varlenI (36 bytes), raw (none).
  ASSERT_EQ(bytes.size(), 4u + 4u + 4u + 36u);
  EXPECT_EQ(bytes.substr(0, 12), std::string("\0\0\0\1\0\0\0\0\0\0\0\x24", 12));
  EXPECT_EQ(bytes.substr(12, 20), std::string(20, 'a'));
  EXPECT_EQ(bytes.substr(32, 16), std::string("\0\0\0\5\0\0\0\3\0\0\0\1\2\3\4\5", 16));

  const auto back = vorn::unpack_payload<TorrentsHealthPayload>(bytes);
  const auto items = unpack_torrent_items(back.random_torrents);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].infohash, std::string(20, 'a'));
  EXPECT_EQ(items[0].seeders, 5);
  EXPECT_EQ(items[0].leechers, 3);
  EXPECT_EQ(items[0].last_check, 0x0102030405);
  EXPECT_FALSE(items[0].self_checked);  // what peers say is never our own check
}

TEST(PopularityMessages, ItemCountComesFromTheByteLengthNotTheLengthFields) {
  // A raw part of 40 bytes holds one item; its 4 trailing bytes are ignored. The length fields
  // claim 9 items and are not believed.
  TorrentsHealthPayload payload;
  payload.random_torrents_length = 9;
  payload.torrents_checked_length = 9;
  payload.torrents_checked = pack_torrent_items({health('b', 1)}) + "xxxx";
  const auto back = vorn::unpack_payload<TorrentsHealthPayload>(vorn::pack_payload(payload));
  EXPECT_TRUE(unpack_torrent_items(back.random_torrents).empty());
  EXPECT_EQ(unpack_torrent_items(back.torrents_checked).size(), 1u);
  // Counts that do not fit a signed 32-bit value come out invalid.
  std::string huge = std::string(20, 'h') + std::string("\xff\xff\xff\xff\0\0\0\0", 8) + std::string(8, '\0');
  EXPECT_FALSE(unpack_torrent_items(huge).at(0).is_valid());
}

TEST(PopularityMessages, VersionResponseLayout) {
  const auto bytes = vorn::pack_payload(VersionResponse{"7.13.1", "Linux"});
  EXPECT_EQ(bytes, std::string("\0\0\0\x06" "7.13.1" "\0\0\0\x05" "Linux", 19));
  EXPECT_TRUE(vorn::pack_payload(PopularTorrentsRequest{}).empty());
}

TEST(PopularityChoices, RandomAndPopularPicks) {
  std::mt19937 random(7);
  std::map<std::string, HealthInfo> checked;
  for (char c = 'a'; c < 'a' + 30; ++c) checked[std::string(20, c)] = health(c, c - 'a');  // 'a' has 0 seeders
  const auto alive = alive_checked_torrents(checked);
  EXPECT_EQ(alive.size(), 29u);

  const auto pushed = choose_random_torrents(alive, GOSSIP_RANDOM_TORRENT_COUNT, random);
  EXPECT_EQ(pushed.size(), 10u);
  std::set<std::string> distinct;
  for (const auto& h : pushed) distinct.insert(h.infohash);
  EXPECT_EQ(distinct.size(), 10u);

  // Three alive torrents: the answer holds exactly those three.
  const std::vector<HealthInfo> three = {health('x', 1), health('y', 9), health('z', 4)};
  const auto popular = choose_likely_popular(three, GOSSIP_POPULAR_TORRENT_COUNT, random);
  ASSERT_EQ(popular.size(), 3u);
  std::set<std::string> names;
  for (const auto& h : popular) names.insert(h.infohash.substr(0, 1));
  EXPECT_EQ(names, (std::set<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(choose_likely_popular({}, 10, random).empty());
  EXPECT_EQ(choose_likely_popular({health('o', 2)}, 10, random).size(), 1u);

  // Over many answers the most seeded torrent is in far more of them than the least seeded.
  int most = 0, least = 0;
  for (int round = 0; round < 500; ++round) {
    for (const auto& h : choose_likely_popular(alive, 10, random)) {
      if (h.seeders == 29) ++most;
      if (h.seeders == 1) ++least;
    }
  }
  EXPECT_GT(most, 2 * least);
}

TEST(PopularityLimits, OneMessagePerIntervalAndBoundedQueriesPerPeer) {
  GossipRateLimiter limiter(2s, 3, 2);
  const auto t0 = GossipRateLimiter::Clock::now();
  EXPECT_TRUE(limiter.allow_message("peer-a", t0));
  EXPECT_FALSE(limiter.allow_message("peer-a", t0 + 1s));
  EXPECT_TRUE(limiter.allow_message("peer-b", t0 + 1s));
  EXPECT_TRUE(limiter.allow_message("peer-a", t0 + 2s));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow_query("peer-a", t0 + 3s));
  EXPECT_FALSE(limiter.allow_query("peer-a", t0 + 4s));
  EXPECT_TRUE(limiter.allow_query("peer-a", t0 + 64s));

  // Only two peers are remembered: a third forgets the one heard from longest ago.
  GossipRateLimiter small(2s, 3, 2);
  EXPECT_TRUE(small.allow_message("peer-a", t0));
  EXPECT_TRUE(small.allow_message("peer-b", t0 + 100ms));
  EXPECT_FALSE(small.allow_message("peer-a", t0 + 150ms));  // remembered: too soon
  EXPECT_TRUE(small.allow_message("peer-c", t0 + 200ms));   // forgets peer-b
  EXPECT_EQ(small.peers(), 2u);
  EXPECT_TRUE(small.allow_message("peer-b", t0 + 300ms));   // a fresh start for peer-b
  EXPECT_FALSE(small.allow_message("peer-c", t0 + 400ms));
}

}  // namespace
