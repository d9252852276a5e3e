// Anonymous downloads as a user meets them: exit and relay cores of the tunnel test network, a
// seeding core and opentracker, each on its own loopback address, and a downloader with one or
// three hops whose files arrive byte for byte while the seeder and the tracker see only exits;
// an exit killed midway is replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "harness/files.hpp"
#include "harness/tracker.hpp"
#include "harness/core.hpp"
#include "harness/http.hpp"
#include "harness/ledger.hpp"
#include "harness/process.hpp"
#include "vorn/crypto/keys.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string NO_METADATA = "[chant]\nenabled = False\n[torrent_checking]\nenabled = False\n";

// One network per test: tunnel nodes (exits or plain relays) on 127.0.0.2..., a seeding core
// and the downloader on addresses after them, opentracker on 127.0.0.1.
struct NetworkPlan {
  int exits = 2;
  int relays = 0;
  std::int64_t seeder_upload_rate = 0;  // bytes per second, 0: unlimited
  bool public_seeder = true;            // false: the seeder seeds anonymously with one hop
};

class TunnelDownload : public ::testing::Test {
 protected:
  void build(const NetworkPlan& plan) {
    tracker = std::make_unique<Tracker>(dir / "tracker");
    write_file(content_dir / name, random_bytes(6 * 1024 * 1024 + 77, 17));
    corvane::BencodeValue params = corvane::BencodeValue::dict();
    params.set("announce", tracker->http_url());
    const auto torrent = content_dir / "hidden.torrent";
    infohash = corvane::to_hex(corvane::create_torrent_file({content_dir / name}, params, torrent).infohash);
    tracker->allow(infohash);

    const int nodes = plan.exits + plan.relays;
    seeder_ip = "127.0.0." + std::to_string(2 + nodes);
    downloader_ip = "127.0.0." + std::to_string(3 + nodes);
    seeder_port = free_port();
    std::string bootstrap;
    for (int i = 0; i < nodes; ++i) {
      const auto address = "127.0.0." + std::to_string(2 + i);
      const int port = free_port();
      if (bootstrap.empty()) bootstrap = address + ":" + std::to_string(port);
      const bool exit = i < plan.exits;
      auto config = "[vorn]\naddress = " + address + "\nport = " + std::to_string(port) +
                    "\nbootstrap_override = " + bootstrap + "\n[tunnel_community]\nexitnode_enabled = " +
                    (exit ? "True" : "False") + "\ntestnet = True\n[libtorrent]\nenabled = False\n" + NO_METADATA;
      tunnel_nodes.push_back({address, exit, start_core(dir / ("node-" + std::to_string(i)), config)});
    }
    // The seeder: a plain core on its own address seeding over uTP, or a core of the tunnel
    // network seeding with one hop.
    std::string seeder_config = "[libtorrent]\n" + ENGINE_QUIET + "listen_address = " + seeder_ip + "\nport = " +
                                std::to_string(seeder_port) + "\nmax_upload_rate = " +
                                std::to_string(plan.seeder_upload_rate) + "\n" + NO_METADATA;
    seeder_config += plan.public_seeder ? "[vorn]\nenabled = False\n"
                                        : "[vorn]\naddress = " + seeder_ip + "\nport = " + std::to_string(free_port()) +
                                              "\nbootstrap_override = " + bootstrap +
                                              "\n[tunnel_community]\ntestnet = True\n";
    seeder = start_core(dir / "seeder", seeder_config);
    const int seeder_hops = plan.public_seeder ? 0 : 1;
    const auto seeded = seeder->client().put("/downloads", {{"uri", "file://" + torrent.string()},
                                                            {"destination", content_dir.string()},
                                                            {"anon_hops", seeder_hops},
                                                            {"safe_seeding", seeder_hops}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
    ASSERT_TRUE(wait_until([&] {
      const auto record = download_record(seeder->client(), infohash);
      return !record.is_null() && record["status"] == "SEEDING";
    }, 60s)) << seeder->client().get("/downloads").body;

    downloader = start_core(dir / "downloader", "[vorn]\naddress = " + downloader_ip + "\nport = " +
                                                    std::to_string(free_port()) + "\nbootstrap_override = " + bootstrap +
                                                    "\n[tunnel_community]\ntestnet = True\n[libtorrent]\n" +
                                                    ENGINE_QUIET + "listen_address = " + downloader_ip + "\n" +
                                                    NO_METADATA);
    // Every node becomes known with its flags before anything is asked of them.
    ASSERT_TRUE(wait_until([&] {
      const auto peers = downloader->client().get("/vorn/tunnel/peers");
      if (peers.status != 200) return false;
      const auto listed = peers.json();
      return listed["peers"].size() >= static_cast<std::size_t>(nodes);
    }, 90s)) << downloader->client().get("/vorn/tunnel/peers").body;
  }

  // A magnet link, or (`from_file`) the torrent file itself.
  void add_download(int hops, bool from_file = false) {
    auto uri = "magnet:?xt=urn:btih:" + infohash + "&dn=" + name + "&tr=" + percent_encode(tracker->http_url());
    if (from_file) uri = "file://" + (content_dir / "hidden.torrent").string();
    const auto added = downloader->client().put(
        "/downloads", {{"uri", uri}, {"destination", (dir / "fetched").string()}, {"anon_hops", hops}, {"safe_seeding", 1}});
    ASSERT_EQ(added.status, 200) << added.body;
  }

  // Runs until the download completes, noting whom the seeder met and whether circuits were
  // READY; `during` runs on every poll with the download's progress.
  bool wait_for_completion(std::chrono::milliseconds limit, const std::function<void(double)>& during = {}) {
    return wait_until([&] {
      const auto seen = download_record(seeder->client(), infohash, "?get_peers=1");
      if (!seen.is_null() && seen.contains("peers"))
        for (const auto& peer : seen["peers"]) seeder_saw.insert(peer["ip"].get<std::string>());
      const auto circuits = downloader->client().get("/vorn/tunnel/circuits");
      if (circuits.status == 200) {
        const auto listed = circuits.json();
        for (const auto& circuit : listed["circuits"]) ready_circuits |= circuit["state"] == "READY";
      }
      const auto record = download_record(downloader->client(), infohash);
      if (record.is_null()) return false;
      const double progress = record["progress"].get<double>();
      if (during) during(progress);
      return progress == 1.0;
    }, limit);
  }

  // The file is identical, and the seeder and the tracker met only exits.
  void expect_anonymous_completion(int hops) {
    EXPECT_TRUE(read_file(dir / "fetched" / name) == read_file(content_dir / name)) << "the fetched file differs";
    EXPECT_TRUE(ready_circuits);
    EXPECT_EQ(download_record(downloader->client(), infohash)["hops"], hops);
    std::set<std::string> exits;
    for (const auto& node : tunnel_nodes)
      if (node.exit) exits.insert(node.address);
    // The seeder may try its own address, which the tracker lists too.
    seeder_saw.erase(seeder_ip);
    ASSERT_FALSE(seeder_saw.empty());
    for (const auto& ip : seeder_saw) EXPECT_TRUE(exits.count(ip)) << "the seeder met " << ip;
    // Anonymous sessions announce port 1; the observer uses another.
    bool exit_announced = false;
    for (const auto& [ip, port] : tracker->peers(infohash, 6881)) {
      if (port == seeder_port) continue;
      EXPECT_TRUE(exits.count(ip)) << "the tracker was told of " << ip << ":" << port;
      exit_announced |= exits.count(ip) != 0;
    }
    EXPECT_TRUE(exit_announced) << "no announce through an exit";
  }

  void TearDown() override {
    if (downloader) {
      EXPECT_EQ(downloader->terminate(), 0);
    }
    for (auto& node : tunnel_nodes) {
      if (node.core->running()) {
        EXPECT_EQ(node.core->terminate(), 0);
      }
    }
    if (seeder) {
      EXPECT_EQ(seeder->terminate(), 0);
    }
  }

  struct TunnelNode {
    std::string address;
    bool exit = false;
    std::unique_ptr<CoreProcess> core;
  };

  TestDirectory dir{"tunnel-download"};
  fs::path content_dir = dir / "seed";
  std::string name = "hidden.bin";
  std::string infohash;
  std::string seeder_ip;
  std::string downloader_ip;
  int seeder_port = 0;
  std::unique_ptr<Tracker> tracker;
  std::unique_ptr<CoreProcess> seeder;
  std::vector<TunnelNode> tunnel_nodes;
  std::unique_ptr<CoreProcess> downloader;
  std::set<std::string> seeder_saw;
  bool ready_circuits = false;
};

}  // namespace

TEST_F(TunnelDownload, OneHopMagnetCompletesThroughExitsThatAloneMeetSeederAndTracker) {
  ASSERT_NO_FATAL_FAILURE(build({.exits = 2}));
  ASSERT_NO_FATAL_FAILURE(add_download(1));
  ASSERT_TRUE(wait_for_completion(300s)) << "downloader: " << downloader->client().get("/downloads").body
                                         << "\ncircuits: " << downloader->client().get("/vorn/tunnel/circuits").body;
  expect_anonymous_completion(1);
  std::size_t exit_sockets = 0;
  for (auto& node : tunnel_nodes) exit_sockets += node.core->client().get("/vorn/tunnel/exits").json()["exits"].size();
  EXPECT_GT(exit_sockets, 0u);
}

TEST_F(TunnelDownload, OneHopDownloadIsPaidToTheExitsForWhatTheyRelayedIntoBothLedgers) {
  ASSERT_NO_FATAL_FAILURE(build({.exits = 2}));
  const auto statistics = [](CoreProcess& core) {
    return core.client().get("/bandwidth/statistics").json()["statistics"];
  };
  for (auto* core : {downloader.get(), tunnel_nodes[0].core.get(), tunnel_nodes[1].core.get()}) {
    const auto fresh = statistics(*core);
    EXPECT_EQ(fresh["total_given"], 0);
    EXPECT_EQ(fresh["total_taken"], 0);
  }
  ASSERT_NO_FATAL_FAILURE(add_download(1));
  // What each exit socket received from the swarm, at its largest.
  std::map<std::pair<std::size_t, std::uint64_t>, std::uint64_t> relayed;
  const auto note_relayed = [&] {
    for (std::size_t i = 0; i < tunnel_nodes.size(); ++i) {
      const auto exits = tunnel_nodes[i].core->client().get("/vorn/tunnel/exits").json();
      for (const auto& exit : exits["exits"]) {
        auto& most = relayed[{i, exit["circuit_from"].get<std::uint64_t>()}];
        most = std::max(most, exit["bytes_down"].get<std::uint64_t>());
      }
    }
  };
  ASSERT_TRUE(wait_for_completion(300s, [&](double) { note_relayed(); }))
      << "downloader: " << downloader->client().get("/downloads").body;
  // Stopped, the download needs no circuits: once idle they close and pay their exits.
  const auto stopped = downloader->client().patch("/downloads/" + infohash, {{"state", "stop"}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // Paid and countersigned in full once the circuits that carried the swarm's data closed:
  // then the payouts cover at least what the exits relayed. (Circuits left for tracker
  // requests carry no swarm data and are paid when they close.)
  std::int64_t given = 0;
  std::uint64_t relayed_total = 0;
  const bool paid = wait_until([&] {
    note_relayed();
    relayed_total = 0;
    for (const auto& [socket, bytes] : relayed) relayed_total += bytes;
    const auto taken = statistics(*downloader)["total_taken"].get<std::int64_t>();
    given = 0;
    for (auto& node : tunnel_nodes) given += statistics(*node.core)["total_given"].get<std::int64_t>();
    return taken > 0 && taken == given && static_cast<std::uint64_t>(taken) >= relayed_total;
  }, 180s);
  ASSERT_TRUE(paid) << "downloader: " << statistics(*downloader) << "\nexits gave: " << given << "\nrelayed "
                    << relayed_total << "\ncircuits: " << downloader->client().get("/vorn/tunnel/circuits").body;
  const auto taken = static_cast<std::uint64_t>(statistics(*downloader)["total_taken"].get<std::int64_t>());
  // The circuits carried what the exits relayed plus the cell overhead (headers, one layer)
  // and the tracker's answers.
  EXPECT_LE(taken, relayed_total + relayed_total / 8 + 65536) << "relayed " << relayed_total;
  EXPECT_GT(relayed_total, 6u * 1024 * 1024);

  // Each ledger holds each countersigned record once, the same on both sides. (Read while the
  // cores run: at shutdown the circuits left are paid too, and those answers may not arrive.)
  const auto downloader_id = statistics(*downloader)["id"].get<std::string>();
  std::vector<LedgerRow> paid_rows;
  const bool answered = wait_until([&] {
    paid_rows.clear();
    for (const auto& row : read_ledger(downloader->state_dir() / "sqlite" / "bandwidth.db"))
      if (row.public_key_a == downloader_id) paid_rows.push_back(row);
    return !paid_rows.empty() &&
           std::all_of(paid_rows.begin(), paid_rows.end(), [](const auto& row) { return row.countersigned(); });
  }, 10s);
  ASSERT_TRUE(answered) << paid_rows.size() << " payouts, not all countersigned";
  std::size_t found = 0;
  for (auto& node : tunnel_nodes) {
    for (const auto& row : read_ledger(node.core->state_dir() / "sqlite" / "bandwidth.db")) {
      if (row.public_key_a != downloader_id) continue;
      EXPECT_EQ(std::count(paid_rows.begin(), paid_rows.end(), row), 1);
      ++found;
    }
  }
  EXPECT_EQ(found, paid_rows.size());
}

TEST_F(TunnelDownload, ThreeHopsCompleteAndTheRelaysCarryTheBytes) {
  ASSERT_NO_FATAL_FAILURE(build({.exits = 2, .relays = 3}));
  ASSERT_NO_FATAL_FAILURE(add_download(3));
  ASSERT_TRUE(wait_for_completion(300s)) << "downloader: " << downloader->client().get("/downloads").body
                                         << "\ncircuits: " << downloader->client().get("/vorn/tunnel/circuits").body;
  expect_anonymous_completion(3);
  std::uint64_t relayed = 0;
  for (auto& node : tunnel_nodes) {
    const auto relays = node.core->client().get("/vorn/tunnel/relays").json();
    for (const auto& relay : relays["relays"]) relayed += relay["bytes_down"].get<std::uint64_t>();
  }
  EXPECT_GT(relayed, 6u * 1024 * 1024) << "the relays did not carry the file";
}

TEST_F(TunnelDownload, KillingTheExitInUseMidwayRebuildsCircuitsAndCompletes) {
  ASSERT_NO_FATAL_FAILURE(build({.exits = 3, .seeder_upload_rate = 300000}));
  ASSERT_NO_FATAL_FAILURE(add_download(1));
  bool killed = false;
  const bool finished = wait_for_completion(300s, [&](double progress) {
    if (killed || progress < 0.2) return;
    // The exit whose sockets carried the most data goes away without a word.
    std::size_t busiest = 0;
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < tunnel_nodes.size(); ++i) {
      const auto exits = tunnel_nodes[i].core->client().get("/vorn/tunnel/exits").json();
      std::uint64_t bytes = 0;
      for (const auto& exit : exits["exits"]) bytes += exit["bytes_down"].get<std::uint64_t>();
      if (bytes > most) most = bytes, busiest = i;
    }
    tunnel_nodes[busiest].core->kill();
    killed = true;
  });
  ASSERT_TRUE(killed) << "the download finished before an exit could be killed";
  ASSERT_TRUE(finished) << "downloader: " << downloader->client().get("/downloads").body
                        << "\ncircuits: " << downloader->client().get("/vorn/tunnel/circuits").body;
  EXPECT_TRUE(read_file(dir / "fetched" / name) == read_file(content_dir / name)) << "the fetched file differs";
}

TEST_F(TunnelDownload, HiddenSeederServesADownloaderThroughARendezvousAlone) {
  ASSERT_NO_FATAL_FAILURE(build({.exits = 0, .relays = 4, .public_seeder = false}));
  // No exit runs, so the tracker is out of reach: only the hidden-service lookup finds the
  // seeder. Peers found that way are handed to downloads that know their metainfo.
  ASSERT_NO_FATAL_FAILURE(add_download(1, true));
  ASSERT_TRUE(wait_for_completion(300s)) << "downloader: " << downloader->client().get("/downloads?get_peers=1").body
                                         << "\ncircuits: " << downloader->client().get("/vorn/tunnel/circuits").body
                                         << "\nswarms: " << downloader->client().get("/vorn/tunnel/swarms").body
                                         << "\nseeder circuits: " << seeder->client().get("/vorn/tunnel/circuits").body;
  EXPECT_TRUE(read_file(dir / "fetched" / name) == read_file(content_dir / name)) << "the fetched file differs";
  // Each side saw the other only under a circuit's pseudo-address (240.0.0.0/4).
  seeder_saw.erase(seeder_ip);
  ASSERT_FALSE(seeder_saw.empty());
  for (const auto& ip : seeder_saw) EXPECT_TRUE(ip.rfind("24", 0) == 0 || ip.rfind("25", 0) == 0) << "the seeder met " << ip;
  EXPECT_EQ(seeder_saw.count(downloader_ip), 0u);
}
