// Torrent health between two real cores, each on its own loopback address: one checks torrents
// seeded by aria2c behind opentracker, the other learns their health by gossip alone, and the
// entry of a torrent it never knew by a remote query to the checking core.
#include <gtest/gtest.h>

#include "harness/core.hpp"
#include "harness/files.hpp"
#include "harness/seeder.hpp"
#include "harness/tracker.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The test network lets the checker ask trackers on 127.0.0.1. Channels are off, so an entry
// can reach the other core only through the health gossip's remote query.
std::string core_config(const std::string& ip, int overlay_port, const std::string& bootstrap) {
  std::string config = "[general]\ntestnet = True\n[chant]\nenabled = False\n[tunnel_community]\nenabled = False\n"
                       "[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n"
                       "listen_address = " + ip + "\nport = " + std::to_string(free_port()) +
                       "\n[download_defaults]\nnumber_hops = 0\n[vorn]\naddress = " + ip + "\nport = " +
                       std::to_string(overlay_port) + "\n";
  if (!bootstrap.empty()) config += "bootstrap_override = " + bootstrap + "\n";
  return config;
}

std::unique_ptr<CoreProcess> start(const fs::path& root, const std::string& ip, int overlay_port,
                                   const std::string& bootstrap) {
  auto core = std::make_unique<CoreProcess>(
      CoreOptions{.root_state_dir = root, .config_text = core_config(ip, overlay_port, bootstrap)});
  core->wait_for_api_port();
  return core;
}

// Makes a core know a torrent (as the start-download dialog does).
void add_to_store(const CoreProcess& core, const SeedTorrent& torrent) {
  const auto response = core.client().get("/torrentinfo?hops=0&uri=" + percent_encode("file://" + torrent.file.string()));
  ASSERT_EQ(response.status, 200) << response.body;
}

json search(const CoreProcess& core, const std::string& name) {
  const auto response = core.client().get("/search?txt_filter=" + percent_encode("\"" + name + "\""));
  if (response.status != 200) throw std::runtime_error("/search answered " + response.body);
  const auto results = response.json()["results"];
  return results.empty() ? json() : results[0];
}

TEST(Popularity, HealthCheckedByOneCoreReachesTheOtherByGossipWithTheEntriesItLacked) {
  TestDirectory dir("popularity");
  Tracker tracker(dir / "tracker");
  const auto seeds = dir / "seeds";
  const auto known = make_torrent(seeds, "gossip-known", tracker.udp_url(), 11);
  const auto unknown = make_torrent(seeds, "gossip-unknown", tracker.http_url(), 12);
  std::vector<std::unique_ptr<ChildProcess>> seeders;
  for (const auto* torrent : {&known, &unknown}) {
    tracker.allow(torrent->infohash);
    seeders.push_back(seed_with_aria2(*torrent, tracker.http_url(), dir / (torrent->name + ".log"), "127.0.0.5"));
  }
  for (const auto* torrent : {&known, &unknown})
    ASSERT_TRUE(wait_until([&] { return tracker.seeders(torrent->infohash) == 1; }, 60s)) << seeders[0]->output();

  const int checking_port = free_port();
  auto checking = start(dir / "checking", "127.0.0.2", checking_port, "");
  auto learning = start(dir / "learning", "127.0.0.3", free_port(), "127.0.0.2:" + std::to_string(checking_port));

  // The learning core knows one of the torrents, from a file that names no tracker: with the
  // DHT off it has no way to check it itself.
  const auto trackerless = make_torrent(dir / "trackerless", known.name, "", 11);
  ASSERT_EQ(trackerless.infohash, known.infohash);
  add_to_store(*learning, trackerless);
  ASSERT_EQ(search(*learning, known.name)["num_seeders"], 0);
  ASSERT_TRUE(search(*learning, unknown.name).is_null());

  auto events = checking->events();
  ASSERT_TRUE(events.wait_for_topic("events_start", 20s));
  for (const auto* torrent : {&known, &unknown}) {
    add_to_store(*checking, *torrent);
    const auto response = checking->client().get("/metadata/torrents/" + torrent->infohash + "/health?timeout=5");
    ASSERT_EQ(response.status, 200) << response.body;
  }
  ASSERT_TRUE(wait_until(
      [&] {
        return search(*checking, known.name)["num_seeders"] == 1 && search(*checking, unknown.name)["num_seeders"] == 1;
      },
      30s))
      << checking->output();

  // Pushed every 5 s, and answered whenever the learning core introduces itself.
  json learned_known, learned_unknown;
  const bool learned = wait_until(
      [&] {
        learned_known = search(*learning, known.name);
        learned_unknown = search(*learning, unknown.name);
        return learned_known["num_seeders"] == 1 && !learned_unknown.is_null() && learned_unknown["num_seeders"] == 1;
      },
      90s);
  ASSERT_TRUE(learned) << learned_known.dump() << "\n" << learned_unknown.dump() << "\n" << learning->output();
  const auto checked_known = search(*checking, known.name);
  EXPECT_EQ(learned_known["num_leechers"], 0);
  // The check time travels with the counts (the checking core may have checked again since).
  EXPECT_GT(learned_known["last_tracker_check"].get<std::int64_t>(), 0);
  EXPECT_LE(learned_known["last_tracker_check"], checked_known["last_tracker_check"]);
  EXPECT_EQ(learned_unknown["infohash"], unknown.infohash);
  EXPECT_EQ(learned_unknown["name"], unknown.name);
  EXPECT_EQ(learned_unknown["size"], search(*checking, unknown.name)["size"]);
  EXPECT_GT(learned_unknown["last_tracker_check"].get<std::int64_t>(), 0);

  for (auto* core : {learning.get(), checking.get()}) EXPECT_EQ(core->terminate(), 0) << core->output();
}

}  // namespace
