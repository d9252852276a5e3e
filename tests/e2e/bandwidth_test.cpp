// The bandwidth ledger as a user meets it over REST: a fresh core's empty ledger and trust
// view; a plain download between two Corvane cores paid for into both ledgers once the peers
// part; a download from an aria2c peer paid to nobody. The uploader holds only the first of two
// files, so the transfer stops with the connection open until the downloader lets go: the
// engine's peer reports (every five seconds) then hold the whole amount.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "harness/core.hpp"
#include "harness/files.hpp"
#include "harness/ledger.hpp"
#include "harness/process.hpp"
#include "harness/tracker.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string NO_EXTRAS = "[chant]\nenabled = False\n[torrent_checking]\nenabled = False\n"
                              "[tunnel_community]\nenabled = False\n";

json statistics(const CoreProcess& core) { return core.client().get("/bandwidth/statistics").json()["statistics"]; }

class Bandwidth : public ::testing::Test {
 protected:
  // A core of its own loopback address, with the overlay, the plain engine and nothing else.
  std::string core_config(const std::string& address, int overlay_port, const std::string& bootstrap) {
    return "[vorn]\naddress = " + address + "\nport = " + std::to_string(overlay_port) +
           "\nbootstrap_override = " + bootstrap + "\n[libtorrent]\n" + ENGINE_QUIET + "listen_address = " + address +
           "\n" + NO_EXTRAS;
  }

  // A torrent of two files of `size` bytes each, announced at the tracker; the uploader's copy
  // lacks the second file.
  fs::path make_torrent(std::size_t size) {
    const auto folder = content_dir / name;
    write_file(folder / "part.bin", random_bytes(size, 23));
    write_file(folder / "missing.bin", random_bytes(size, 29));
    corvane::BencodeValue params = corvane::BencodeValue::dict();
    params.set("announce", tracker->http_url());
    const auto torrent = dir / (name + ".torrent");
    infohash = corvane::to_hex(
        corvane::create_torrent_file({folder / "part.bin", folder / "missing.bin"}, params, torrent).infohash);
    fs::remove(folder / "missing.bin");
    tracker->allow(infohash);
    return torrent;
  }

  // Waits until the download has what the uploader had and stays there, then past one more of
  // the engine's peer reports.
  ::testing::AssertionResult wait_for_stall(CoreProcess& core) {
    double last = -1;
    int steady = 0;
    const bool stalled = wait_until([&] {
      const auto record = download_record(core.client(), infohash);
      if (record.is_null()) return false;
      const double progress = record["progress"].get<double>();
      steady = progress >= 0.45 && progress == last ? steady + 1 : 0;
      last = progress;
      return steady >= 20;  // one second without change
    }, 120s);
    if (!stalled) return ::testing::AssertionFailure() << "no stall: " << core.client().get("/downloads").body;
    std::this_thread::sleep_for(6s);
    return ::testing::AssertionSuccess();
  }

  // Removing the download (keeping its data) ends the connection: the peers part.
  void let_go(CoreProcess& core) {
    const auto removed = core.client().del("/downloads/" + infohash, {{"remove_data", false}});
    ASSERT_EQ(removed.status, 200) << removed.body;
  }

  void download(CoreProcess& core, const fs::path& torrent) {
    const auto added = core.client().put("/downloads", {{"uri", "file://" + torrent.string()},
                                                        {"destination", (dir / "fetched").string()},
                                                        {"anon_hops", 0},
                                                        {"safe_seeding", 0}});
    ASSERT_EQ(added.status, 200) << added.body;
  }

  TestDirectory dir{"bandwidth"};
  fs::path content_dir = dir / "seed";
  std::string name = "shared";
  std::string infohash;
  std::unique_ptr<Tracker> tracker;
};

}  // namespace

TEST_F(Bandwidth, AFreshCoreHasAnEmptyLedgerAndATrustViewOfItselfAlone) {
  const auto core = start_core(dir / "fresh", "[libtorrent]\nenabled = False\n" + NO_EXTRAS);
  const auto own = statistics(*core);
  EXPECT_EQ(own["total_given"], 0);
  EXPECT_EQ(own["total_taken"], 0);
  EXPECT_EQ(own["num_peers_helped"], 0);
  EXPECT_EQ(own["num_peers_helped_by"], 0);
  EXPECT_EQ(own["id"].get<std::string>().size(), 148u);
  EXPECT_EQ(core->client().get("/bandwidth/history").json(), json::parse(R"({"history": []})"));

  const auto view = core->client().get("/trustview?refresh=1").json();
  EXPECT_EQ(view["root_public_key"], own["id"]);
  EXPECT_EQ(view["bootstrap"], 0);
  EXPECT_EQ(view["num_tx"], 0);
  ASSERT_EQ(view["graph"]["node"].size(), 1u);
  EXPECT_EQ(view["graph"]["node"][0]["key"], own["id"]);
  EXPECT_EQ(view["graph"]["node"][0]["pos"], json::parse("[0.0, 0.0]"));

  const auto refused = core->client().get("/trustview?refresh=yes");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.json()["error"].is_string()) << refused.body;
  EXPECT_EQ(core->terminate(), 0);
}

TEST_F(Bandwidth, APlainDownloadBetweenTwoCoresIsPaidIntoBothLedgersWhenThePeersPart) {
  tracker = std::make_unique<Tracker>(dir / "tracker");
  const std::size_t size = 4 * 1024 * 1024;
  const auto torrent = make_torrent(size);
  const int overlay_port = free_port();
  const auto seeder_overlay = "127.0.0.2:" + std::to_string(overlay_port);
  auto seeder = start_core(dir / "uploader", core_config("127.0.0.2", overlay_port, seeder_overlay));
  auto downloader = start_core(dir / "downloader", core_config("127.0.0.3", free_port(), seeder_overlay));
  const auto shared = seeder->client().put("/downloads", {{"uri", "file://" + torrent.string()},
                                                          {"destination", content_dir.string()},
                                                          {"anon_hops", 0},
                                                          {"safe_seeding", 0}});
  ASSERT_EQ(shared.status, 200) << shared.body;
  ASSERT_TRUE(wait_until([&] {
    const auto record = download_record(seeder->client(), infohash);
    return !record.is_null() && record["progress"].get<double>() >= 0.45;
  }, 60s)) << seeder->client().get("/downloads").body;

  ASSERT_NO_FATAL_FAILURE(download(*downloader, torrent));
  ASSERT_TRUE(wait_for_stall(*downloader));
  const auto had = download_record(downloader->client(), infohash)["progress"].get<double>() * 2 * size;
  ASSERT_NO_FATAL_FAILURE(let_go(*downloader));
  // The downloader finds the uploader by its peer ID and pays it.
  ASSERT_TRUE(wait_until([&] { return statistics(*seeder)["total_given"].get<std::int64_t>() > 0; }, 60s))
      << "uploader: " << statistics(*seeder) << "\ndownloader: " << statistics(*downloader);
  const auto paid = statistics(*downloader);
  const auto got = statistics(*seeder);
  EXPECT_EQ(paid["total_taken"], got["total_given"]);
  // Payload bytes: what the downloader has of the first file.
  EXPECT_NEAR(paid["total_taken"].get<double>(), had, 0.01 * size);
  EXPECT_LE(paid["total_taken"].get<std::int64_t>(), static_cast<std::int64_t>(size));
  EXPECT_EQ(paid["num_peers_helped"], 1);
  EXPECT_EQ(got["num_peers_helped_by"], 1);
  EXPECT_EQ(got["total_taken"], 0);
  EXPECT_EQ(downloader->client().get("/bandwidth/history").json()["history"].back()["balance"],
            -paid["total_taken"].get<std::int64_t>());

  // The uploader's trust view shows the downloader beside it.
  const auto view = seeder->client().get("/trustview?refresh=1").json();
  EXPECT_EQ(view["num_tx"], 1);
  ASSERT_EQ(view["graph"]["node"].size(), 2u);
  EXPECT_EQ(view["graph"]["node"][1]["key"], paid["id"]);
  EXPECT_EQ(view["graph"]["node"][1]["total_down"], paid["total_taken"]);

  const auto seeder_state = seeder->state_dir();
  const auto downloader_state = downloader->state_dir();
  EXPECT_EQ(downloader->terminate(), 0);
  EXPECT_EQ(seeder->terminate(), 0);
  const auto seeder_ledger = read_ledger(seeder_state / "sqlite" / "bandwidth.db");
  const auto downloader_ledger = read_ledger(downloader_state / "sqlite" / "bandwidth.db");
  ASSERT_EQ(seeder_ledger.size(), 1u);
  ASSERT_EQ(downloader_ledger.size(), 1u);
  EXPECT_TRUE(seeder_ledger[0].countersigned());
  EXPECT_EQ(seeder_ledger[0], downloader_ledger[0]);
  EXPECT_EQ(seeder_ledger[0].public_key_a, paid["id"]);
  EXPECT_EQ(seeder_ledger[0].public_key_b, got["id"]);
}

TEST_F(Bandwidth, ADownloadFromAnAria2PeerIsPaidToNobody) {
  tracker = std::make_unique<Tracker>(dir / "tracker");
  const auto torrent = make_torrent(4 * 1024 * 1024);
  const std::vector<std::string> arguments = {
      "--dir=" + content_dir.string(), "--interface=127.0.0.4", "--enable-dht=false", "--enable-dht6=false",
      "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
      "--listen-port=" + std::to_string(free_port()), "--console-log-level=warn", "--summary-interval=0",
      "--file-allocation=none", "--bt-detach-seed-only=false", "--check-integrity=true", torrent.string()};
  ChildProcess aria2("aria2c", arguments, {}, dir / "aria2.log");
  ASSERT_TRUE(wait_until([&] { return tracker->scrape(infohash, "incomplete") > 0; }, 60s)) << "aria2c never announced";

  const auto overlay = "127.0.0.5:" + std::to_string(free_port());
  const auto port = std::stoi(overlay.substr(overlay.find(':') + 1));
  auto downloader = start_core(dir / "downloader", core_config("127.0.0.5", port, overlay));
  ASSERT_NO_FATAL_FAILURE(download(*downloader, torrent));
  ASSERT_TRUE(wait_for_stall(*downloader));
  ASSERT_NO_FATAL_FAILURE(let_go(*downloader));
  // A payout to a Corvane peer starts at once; give this one as long.
  std::this_thread::sleep_for(5s);
  const auto own = statistics(*downloader);
  EXPECT_EQ(own["total_taken"], 0);
  EXPECT_EQ(own["num_peers_helped"], 0);
  const auto state = downloader->state_dir();
  EXPECT_EQ(downloader->terminate(), 0);
  EXPECT_TRUE(read_ledger(state / "sqlite" / "bandwidth.db").empty());
  aria2.stop(SIGTERM);
}
