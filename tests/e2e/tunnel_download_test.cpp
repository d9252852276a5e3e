// Anonymous downloads as a user meets them: exit cores of the tunnel test network, a seeding
// core and opentracker, each on its own loopback address, and a downloader with one hop
// whose files arrive byte for byte while the seeder and the tracker see only exits.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "harness/core.hpp"
#include "harness/http.hpp"
#include "harness/process.hpp"
#include "vorn/crypto/keys.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto value = generator();
    std::memcpy(data.data() + i, &value, 8);
  }
  return data;
}

std::string percent_encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// opentracker on 127.0.0.1 (HTTP), serving only whitelisted torrents.
class Tracker {
 public:
  explicit Tracker(const fs::path& dir) : port_(free_port()), whitelist_(dir / "whitelist") {
    fs::create_directories(dir);
    write(whitelist_, "");
    process_ = std::make_unique<ChildProcess>(
        "opentracker",
        std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-P", std::to_string(port_), "-d",
                                 dir.string(), "-w", whitelist_.filename().string()},
        std::map<std::string, std::string>{}, dir / "opentracker.log");
    const bool up = wait_until([&] {
      try {
        return http_request(port_, "GET", "/stats", "", {}, 1s).status > 0;
      } catch (...) {
        return false;
      }
    }, 10s);
    if (!up) throw std::runtime_error("opentracker did not start: " + process_->output());
  }
  void allow(const std::string& infohash_hex) {
    std::ofstream(whitelist_, std::ios::app) << infohash_hex << "\n";
    ::kill(process_->pid(), SIGHUP);
    std::this_thread::sleep_for(1s);
  }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }

  // The peers (ip, port) the tracker hands out for a torrent, asked as a leecher on `own_port`.
  std::set<std::pair<std::string, int>> peers(const std::string& infohash_hex, int own_port) const {
    const auto infohash = corvane::from_hex(infohash_hex).value();
    const auto target = "/announce?info_hash=" + percent_encode(infohash) + "&peer_id=" +
                        percent_encode("-TEST-observer-00001") + "&port=" + std::to_string(own_port) +
                        "&uploaded=0&downloaded=0&left=1&compact=1&numwant=200";
    std::set<std::pair<std::string, int>> found;
    const auto body = http_request(port_, "GET", target, "", {}, 5s).body;
    const auto decoded = corvane::bdecode_compat(body);
    if (!decoded) return found;
    const auto compact = decoded->find_string("peers");
    if (!compact) return found;
    for (std::size_t i = 0; i + 6 <= compact->size(); i += 6) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(compact->data() + i);
      const auto ip = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
                      std::to_string(bytes[3]);
      const int port = bytes[4] << 8 | bytes[5];
      if (port != own_port) found.insert({ip, port});
    }
    return found;
  }

 private:
  int port_;
  fs::path whitelist_;
  std::unique_ptr<ChildProcess> process_;
};

// The engine settings every core of these tests shares: nothing but the tracker finds peers.
const std::string ENGINE_QUIET = "dht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n";
const std::string NO_METADATA = "[chant]\nenabled = False\n[torrent_checking]\nenabled = False\n";

std::unique_ptr<CoreProcess> start_core(const fs::path& root, const std::string& config) {
  auto core = std::make_unique<CoreProcess>(CoreOptions{.root_state_dir = root, .config_text = config});
  core->wait_for_api_port();
  return core;
}

// A relay/exit core of the tunnel test network on `address`, bootstrapping from `bootstrap`.
std::string exit_config(const std::string& address, int port, const std::string& bootstrap) {
  return "[vorn]\naddress = " + address + "\nport = " + std::to_string(port) + "\nbootstrap_override = " + bootstrap +
         "\n[tunnel_community]\nexitnode_enabled = True\ntestnet = True\n[libtorrent]\nenabled = False\n" + NO_METADATA;
}

json download_record(const RestClient& client, const std::string& infohash, const std::string& flags = "") {
  const auto response = client.get("/downloads" + flags);
  if (response.status != 200) return nullptr;
  const auto listed = response.json();
  for (const auto& download : listed["downloads"])
    if (download["infohash"] == infohash) return download;
  return nullptr;
}

}  // namespace

TEST(TunnelDownload, OneHopMagnetCompletesThroughExitsThatAloneMeetSeederAndTracker) {
  TestDirectory dir("tunnel-one-hop");
  const std::string exit_a = "127.0.0.2";
  const std::string exit_b = "127.0.0.3";
  const std::string seeder_ip = "127.0.0.4";
  const std::string downloader_ip = "127.0.0.5";
  const int overlay_a = free_port();
  const int overlay_b = free_port();
  const int overlay_d = free_port();
  const int seeder_port = free_port();
  const std::string bootstrap = exit_a + ":" + std::to_string(overlay_a);

  Tracker tracker(dir / "tracker");
  const auto content_dir = dir / "seed";
  const std::string name = "hidden.bin";
  write(content_dir / name, random_bytes(6 * 1024 * 1024 + 77, 17));
  corvane::BencodeValue params = corvane::BencodeValue::dict();
  params.set("announce", tracker.http_url());
  const auto torrent = content_dir / "hidden.torrent";
  const auto created = corvane::create_torrent_file({content_dir / name}, params, torrent);
  const auto infohash = corvane::to_hex(created.infohash);
  tracker.allow(infohash);

  // The seeder: a plain core on its own address, seeding over uTP.
  auto seeder = start_core(dir / "seeder", "[vorn]\nenabled = False\n[libtorrent]\n" + ENGINE_QUIET +
                                               "listen_address = " + seeder_ip + "\nport = " +
                                               std::to_string(seeder_port) + "\n" + NO_METADATA);
  auto seeder_client = seeder->client();
  const auto seeded = seeder_client.put("/downloads", {{"uri", "file://" + torrent.string()},
                                                       {"destination", content_dir.string()},
                                                       {"anon_hops", 0},
                                                       {"safe_seeding", 0}});
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  ASSERT_TRUE(wait_until([&] {
    const auto record = download_record(seeder_client, infohash);
    return !record.is_null() && record["status"] == "SEEDING";
  }, 60s)) << seeder_client.get("/downloads").body;

  auto core_a = start_core(dir / "exit-a", exit_config(exit_a, overlay_a, bootstrap));
  auto core_b = start_core(dir / "exit-b", exit_config(exit_b, overlay_b, bootstrap));

  auto downloader = start_core(
      dir / "downloader", "[vorn]\naddress = " + downloader_ip + "\nport = " + std::to_string(overlay_d) +
                              "\nbootstrap_override = " + bootstrap +
                              "\n[tunnel_community]\ntestnet = True\n[libtorrent]\n" + ENGINE_QUIET +
                              "listen_address = " + downloader_ip + "\n" + NO_METADATA);
  auto client = downloader->client();
  // The exits become known with their flags before anything is asked of them.
  ASSERT_TRUE(wait_until([&] {
    const auto peers = client.get("/vorn/tunnel/peers");
    if (peers.status != 200) return false;
    int exits = 0;
    const auto listed = peers.json();
    for (const auto& peer : listed["peers"])
      for (const auto& flag : peer["flags"]) exits += flag == 1 ? 1 : 0;
    return exits >= 2;
  }, 90s)) << client.get("/vorn/tunnel/peers").body;

  const auto magnet = "magnet:?xt=urn:btih:" + infohash + "&dn=" + name + "&tr=" + percent_encode(tracker.http_url());
  const auto added = client.put("/downloads", {{"uri", magnet},
                                               {"destination", (dir / "fetched").string()},
                                               {"anon_hops", 1},
                                               {"safe_seeding", 1}});
  ASSERT_EQ(added.status, 200) << added.body;

  // Watch who the seeder meets while the download runs.
  std::set<std::string> seeder_saw;
  bool ready_circuits = false;
  const bool finished = wait_until([&] {
    const auto seen = download_record(seeder_client, infohash, "?get_peers=1");
    if (!seen.is_null() && seen.contains("peers"))
      for (const auto& peer : seen["peers"]) seeder_saw.insert(peer["ip"].get<std::string>());
    const auto circuits = client.get("/vorn/tunnel/circuits");
    if (circuits.status == 200) {
      const auto listed = circuits.json();
      for (const auto& circuit : listed["circuits"]) ready_circuits |= circuit["state"] == "READY";
    }
    const auto record = download_record(client, infohash);
    return !record.is_null() && record["progress"] == 1.0;
  }, 300s);
  ASSERT_TRUE(finished) << "downloader: " << client.get("/downloads").body
                        << "\ncircuits: " << client.get("/vorn/tunnel/circuits").body;
  EXPECT_TRUE(read(dir / "fetched" / name) == read(content_dir / name)) << "the fetched file differs";
  EXPECT_TRUE(ready_circuits);
  const auto record = download_record(client, infohash);
  EXPECT_EQ(record["hops"], 1);

  // Only exits ever reached the seeder and announced to the tracker for the downloader.
  const std::set<std::string> exits = {exit_a, exit_b};
  // The seeder may try its own address, which the tracker lists too.
  seeder_saw.erase(seeder_ip);
  ASSERT_FALSE(seeder_saw.empty());
  for (const auto& ip : seeder_saw) EXPECT_TRUE(exits.count(ip)) << "the seeder met " << ip;
  // Anonymous sessions announce port 1; the observer uses another.
  const auto announced = tracker.peers(infohash, 6881);
  bool exit_announced = false;
  for (const auto& [ip, port] : announced) {
    if (port == seeder_port) continue;
    EXPECT_TRUE(exits.count(ip)) << "the tracker was told of " << ip << ":" << port;
    exit_announced |= exits.count(ip) != 0;
  }
  EXPECT_TRUE(exit_announced) << "no announce through an exit";
  const auto exit_sockets_a = core_a->client().get("/vorn/tunnel/exits").json()["exits"].size();
  const auto exit_sockets_b = core_b->client().get("/vorn/tunnel/exits").json()["exits"].size();
  EXPECT_GT(exit_sockets_a + exit_sockets_b, 0u);

  EXPECT_EQ(downloader->terminate(), 0);
  EXPECT_EQ(core_a->terminate(), 0);
  EXPECT_EQ(core_b->terminate(), 0);
  EXPECT_EQ(seeder->terminate(), 0);
}
