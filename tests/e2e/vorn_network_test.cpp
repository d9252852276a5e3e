// Real cores on 127.0.0.1 forming one overlay: peer discovery, the DHT, traffic figures,
// identities that survive a restart, and a live endpoint under thousands of mutated datagrams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "harness/files.hpp"
#include "harness/core.hpp"
#include "support/test_support.hpp"
#include "vorn/community/community.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/discovery_community.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Only the permission bits are kept, so the result compares directly with 0600. The return value
// of stat is ignored: for a missing file the zero-initialised struct yields 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// A core with its own overlay port; all but the first bootstrap from the first. The torrent
// engine plays no part here.
struct OverlayCore {
  // The overlay port comes from free_port before the process starts and is written into the INI
  // text. The statistics line is added only for the first core, and bootstrap_override only when a
  // port is given, so a core without it starts an overlay of its own.
  OverlayCore(const std::string& name, std::optional<int> bootstrap_port, bool statistics = false)
      : dir(name), overlay_port(free_port()) {
    std::string config = "[libtorrent]\nenabled = False\n[vorn]\nport = " + std::to_string(overlay_port) + "\n";
    if (statistics) config += "statistics = True\n";
    if (bootstrap_port) config += "bootstrap_override = 127.0.0.1:" + std::to_string(*bootstrap_port) + "\n";
    process = std::make_unique<CoreProcess>(CoreOptions{.root_state_dir = dir.path(), .config_text = config});
  }
  // Any status other than 200 becomes an exception that names the target and the status, so a
  // failing call reports which endpoint refused.
  json get(const std::string& target) const {
    auto response = process->client().get(target);
    if (response.status != 200) throw std::runtime_error(target + " answered " + std::to_string(response.status));
    return response.json();
  }
  // The node ID is read from the DHT statistics and converted from JSON to std::string on return.
  std::string member_id() const { return get("/vorn/dht/statistics")["statistics"]["node_id"]; }

  // Members are destroyed in reverse order, so the process below is torn down before this
  // directory is removed.
  TestDirectory dir;
  int overlay_port;
  std::unique_ptr<CoreProcess> process;
};

// The overlay of that class in GET /vorn/overlays (null when absent).
json overlay_named(const json& overlays, const std::string& name) {
  // Returns the first overlay whose overlay_name matches; a JSON null stands for "not running",
  // which peer_keys treats as no peers.
  for (const auto& overlay : overlays["overlays"]) {
    if (overlay["overlay_name"] == name) return overlay;
  }
  return nullptr;
}

// A null overlay yields an empty set, so a community that has not appeared yet counts as zero
// peers and polling keeps waiting.
std::set<std::string> peer_keys(const json& overlay) {
  std::set<std::string> keys;
  if (overlay.is_null()) return keys;
  for (const auto& peer : overlay["peers"]) keys.insert(peer["public_key"].get<std::string>());
  return keys;
}

// A kit node inside the test: its own key and UDP socket on 127.0.0.1.
struct KitNode {
  // Port 0 lets the system choose a free port. The open coroutine is driven to completion here, so
  // the endpoint has its real address before the peer below is built from it.
  explicit KitNode(boost::asio::io_context& loop) : endpoint(loop.get_executor(), 0, "127.0.0.1") {
    // The endpoint is passed as a parameter instead of being captured, because a coroutine keeps
    // its parameters in its frame while captures would die with the temporary lambda.
    testing_support::run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
      const bool opened = co_await e.open();
      if (!opened) throw std::runtime_error("could not open the test endpoint");
    }(endpoint));
    peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
  }
  vorn::CommunitySettings settings(boost::asio::io_context& loop) {
    // The settings hold a raw pointer to this node's endpoint, so any community built from them
    // must be unloaded before the node goes away.
    return {peer, &endpoint, network, 60, loop.get_executor()};
  }
  vorn::UDPEndpoint endpoint;
  std::shared_ptr<vorn::Network> network = std::make_shared<vorn::Network>();
  vorn::PeerPtr peer;
};

// Every datagram a socket receives.
struct Capture : vorn::EndpointListener {
  // Each datagram is copied into its own std::string, so the test can count and print the packets
  // after the callback returns.
  void on_packet(const vorn::Address&, std::string_view data) override { packets.emplace_back(data); }
  std::vector<std::string> packets;
};

vorn::Address loopback(int port) { return vorn::Address{0x7f000001, static_cast<std::uint16_t>(port)}; }

// All tests of this fixture share five running cores, created once per suite and reached through a
// static pointer. The later tests rely on peers the earlier ones waited for.
class VornNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cores_ = new std::vector<std::unique_ptr<OverlayCore>>();
    // The first core also counts its traffic per message.
    cores_->push_back(std::make_unique<OverlayCore>("vorn-0", std::nullopt, true));
    // Cores 1 to 4 bootstrap only from this port. Core 0 bootstraps from nobody and has
    // per-message statistics on.
    const int first_port = cores_->front()->overlay_port;
    for (int i = 1; i < 5; ++i) {
      cores_->push_back(std::make_unique<OverlayCore>("vorn-" + std::to_string(i), first_port));
    }
    // All five processes are launched before the first wait, so they start in parallel instead of
    // one after another.
    for (auto& core : *cores_) core->process->wait_for_api_port();
  }
  static void TearDownTestSuite() {
    // A core that is no longer running is skipped; each other core must exit with code 0, and its
    // output is printed if it does not.
    for (auto& core : *cores_) {
      if (core->process->running()) {
        EXPECT_EQ(core->process->terminate(), 0) << core->process->output();
      }
    }
    delete cores_;
  }
  static OverlayCore& core(std::size_t index) { return *(*cores_)[index]; }

  static inline std::vector<std::unique_ptr<OverlayCore>>* cores_ = nullptr;
};

}  // namespace

TEST_F(VornNetwork, FiveCoresFindEachOtherInBothDiscoveryCommunities) {
  const auto started = std::chrono::steady_clock::now();
  // The polling stops only when every core sees at least 4 peers in both communities. With five
  // cores, 4 means all of the others, so a partial mesh keeps the wait going up to 60 s.
  const bool all_found = wait_until(
      [] {
        for (std::size_t i = 0; i < cores_->size(); ++i) {
          const auto overlays = core(i).get("/vorn/overlays");
          for (const char* name : {"DiscoveryCommunity", "DHTDiscoveryCommunity"}) {
            if (peer_keys(overlay_named(overlays, name)).size() < 4) return false;
          }
        }
        return true;
      },
      60s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(all_found) << core(1).get("/vorn/overlays").dump(1);
  std::cout << "Five cores found each other in " << seconds << " s\n";

  // A full mesh: every core knows every other by key, so the others met through introductions
  // and not only through the first core. The overlays carry the figures the debug window reads.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < cores_->size(); ++i) {
    // The key each core reports as its own, indexed like the cores, so keys[j] is what core i must
    // find for j != i.
    keys.push_back(overlay_named(core(i).get("/vorn/overlays"), "DiscoveryCommunity")["my_peer"]);
  }
  for (std::size_t i = 0; i < cores_->size(); ++i) {
    SCOPED_TRACE(i);
    const auto overlays = core(i).get("/vorn/overlays");
    for (const char* name : {"DiscoveryCommunity", "DHTDiscoveryCommunity"}) {
      const auto overlay = overlay_named(overlays, name);
      const auto known = peer_keys(overlay);
      for (std::size_t j = 0; j < keys.size(); ++j) {
        if (j != i) {
          EXPECT_TRUE(known.count(keys[j])) << name << " on core " << i << " misses core " << j;
        }
      }
      EXPECT_FALSE(known.count(keys[i])) << "a core is never its own peer";
      // DiscoveryCommunity must report 100 as max_peers and DHTDiscoveryCommunity 60.
      EXPECT_EQ(overlay["max_peers"], std::string(name) == "DiscoveryCommunity" ? 100 : 60);
      // At least one packet received per community, as counted in the overlay statistics.
      EXPECT_GT(overlay["statistics"]["num_down"].get<int>(), 0);
      for (const auto& peer : overlay["peers"]) {
        EXPECT_EQ(peer["ip"], "127.0.0.1");
        EXPECT_GT(peer["port"].get<int>(), 0);
      }
    }
  }

  // Per-message figures, by message name, only where statistics are on.
  const auto per_message = core(0).get("/vorn/overlays/statistics")["statistics"];
  json discovery_messages;
  // Statistics is a list of objects keyed by community name. If more than one entry carries
  // DiscoveryCommunity, the last one wins.
  for (const auto& entry : per_message) {
    if (entry.contains("DiscoveryCommunity")) discovery_messages = entry["DiscoveryCommunity"];
  }
  ASSERT_TRUE(discovery_messages.is_object()) << per_message.dump();
  EXPECT_GT(discovery_messages["IntroductionRequest"]["num_down"].get<int>(), 0) << discovery_messages.dump();
  EXPECT_GT(discovery_messages["IntroductionResponse"]["num_up"].get<int>(), 0) << discovery_messages.dump();
  // Core 1 was started without statistics, so the per-message endpoint must be absent there.
  EXPECT_EQ(core(1).process->client().get("/vorn/overlays/statistics").status, 404);
}

TEST_F(VornNetwork, TrafficGrowsAndTheDhtFindsAnotherCoresAddress) {
  // Peers exist by now (or soon): the walkers keep talking, so both counters grow.
  std::vector<json> before;
  // A snapshot before the pause; after 4 s both byte counters of each core must be strictly
  // larger, which only holds if the walkers keep sending.
  for (std::size_t i = 0; i < cores_->size(); ++i) before.push_back(core(i).get("/statistics/vorn")["vorn_statistics"]);
  std::this_thread::sleep_for(4s);
  for (std::size_t i = 0; i < cores_->size(); ++i) {
    SCOPED_TRACE(i);
    const auto after = core(i).get("/statistics/vorn")["vorn_statistics"];
    EXPECT_GT(after["total_up"].get<std::uint64_t>(), before[i]["total_up"].get<std::uint64_t>());
    EXPECT_GT(after["total_down"].get<std::uint64_t>(), before[i]["total_down"].get<std::uint64_t>());
    EXPECT_GT(after["session_uptime"].get<double>(), 0.0);
  }

  // The routing table has buckets with nodes.
  ASSERT_TRUE(wait_until(
      [] {
        // Succeeds as soon as any bucket on core 2 holds at least one node; the failure output
        // dumps the buckets, the DHT figures and the overlay.
        const auto buckets = core(2).get("/vorn/dht/buckets");
        for (const auto& bucket : buckets["buckets"]) {
          if (!bucket["peers"].empty()) return true;
        }
        return false;
      },
      60s))
      << core(2).get("/vorn/dht/buckets").dump() << "\n"
      << core(2).get("/vorn/dht/statistics").dump() << "\n"
      << overlay_named(core(2).get("/vorn/overlays"), "DHTDiscoveryCommunity").dump();
  const auto figures = core(2).get("/vorn/dht/statistics")["statistics"];
  // routing_table arrives as a string, so it is parsed with stoi before it is compared.
  EXPECT_GE(std::stoi(figures["routing_table"].get<std::string>()), 1);

  // Through REST: core 1 finds core 3 by member ID.
  const auto target_mid = core(3).member_id();
  // Core 1 must answer with exactly one peer whose mid, IP and overlay port are core 3's.
  auto found = core(1).process->client().get("/vorn/dht/peers/" + target_mid);
  ASSERT_EQ(found.status, 200) << found.body;
  ASSERT_EQ(found.json()["peers"].size(), 1u);
  EXPECT_EQ(found.json()["peers"][0]["mid"], target_mid);
  EXPECT_EQ(found.json()["peers"][0]["ip"], "127.0.0.1");
  EXPECT_EQ(found.json()["peers"][0]["port"], core(3).overlay_port);

  // Each malformed or unknown ID must produce the given status and a JSON body with a string
  // error. A 38-character prefix of a real ID is rejected for its length alone.
  const struct {
    const char* name;
    std::string mid;
    int status;
  } bad_lookups[] = {
      {"not hexadecimal", "zz", 400},
      {"too short", target_mid.substr(0, 38), 400},
      {"nobody has it", std::string(40, '0'), 404},
  };
  for (const auto& c : bad_lookups) {
    SCOPED_TRACE(c.name);
    const auto answer = core(1).process->client().get("/vorn/dht/peers/" + c.mid);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.json()["error"].is_string());
  }

  // From outside: a kit node that knows only core 1 looks core 4 up through the DHT and gets
  // its address from the nodes it asks.
  boost::asio::io_context loop;
  KitNode node(loop);
  auto dht = std::make_shared<vorn::DHTDiscoveryCommunity>(node.settings(loop));
  // The kit node is told about core 1 only; run_until gives the walk 10 s to put at least one node
  // into the routing table.
  dht->walk_to(loopback(core(1).overlay_port));
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return dht->routing_table().size() >= 1; }, 10s));
  // The member ID is decoded from hex and dereferenced without a check; the REST test above
  // assumes it is valid hex.
  const auto wanted = *vorn::from_hex(core(4).member_id());
  // Walkers of the cores may have reached the node meanwhile: forget core 4 so that only the
  // lookup can find it.
  if (auto known = node.network->get_verified_by_mid(wanted)) node.network->remove_peer(known);
  dht->routing_table().remove(wanted);
  std::vector<vorn::PeerPtr> peers;
  testing_support::run_to_completion(
      loop,
      [](std::shared_ptr<vorn::DHTDiscoveryCommunity> community, std::string mid,
         std::vector<vorn::PeerPtr>& out) -> common::awaitable<void> {
        auto lookup = community->connect_peer(mid);
        out = co_await std::move(lookup);
      }(dht, wanted, peers),
      60s);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]->address, loopback(core(4).overlay_port));
  // The community is unloaded on the loop before the loop and the node are destroyed at the end of
  // the scope.
  testing_support::run_to_completion(loop, dht->unload());
}

TEST(VornIdentity, KeyFilesAreOwnerOnlyAndSurviveARestartAndABrokenKeyStopsTheStart) {
  TestDirectory dir("vorn-keys");
  const std::string config = "[libtorrent]\nenabled = False\n[vorn]\nport = " + std::to_string(free_port()) + "\n";
  std::string private_bytes, public_bytes, secondary_bytes, member_id;
  std::filesystem::path state;
  {
    CoreProcess core({.root_state_dir = dir.path(), .config_text = config});
    core.wait_for_api_port();
    state = core.state_dir();
    // The expected sizes are 64, 32 and 64 bytes, and each file must be readable and writable only
    // by its owner (0600).
    for (const auto& [name, size] : {std::pair{"ec_peltrow.pem", 64u}, {"ecpub_peltrow.pem", 32u}, {"secondary_key.pem", 64u}}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(std::filesystem::exists(state / name));
      EXPECT_EQ(std::filesystem::file_size(state / name), size);
      EXPECT_EQ(mode_of(state / name), 0600u);
    }
    private_bytes = read_file(state / "ec_peltrow.pem");
    public_bytes = read_file(state / "ecpub_peltrow.pem");
    secondary_bytes = read_file(state / "secondary_key.pem");
    member_id = core.client().get("/vorn/dht/statistics").json()["statistics"]["node_id"];
    // The public key file holds the Curve25519 half of the 74-byte key the overlay shows.
    const std::string my_peer = core.client().get("/vorn/overlays").json()["overlays"][0]["my_peer"];
    // Characters 20 to 83 of the hex key are 32 bytes, the size of the public key file, starting
    // 10 bytes into the key.
    EXPECT_EQ(my_peer.substr(20, 64), vorn::to_hex(public_bytes));
    EXPECT_EQ(core.terminate(), 0);
  }
  {
    // The second start gets no config text and uses the same root. It must report the same node ID
    // and leave all three files byte for byte as they were.
    CoreProcess core({.root_state_dir = dir.path()});
    core.wait_for_api_port();
    EXPECT_EQ(core.client().get("/vorn/dht/statistics").json()["statistics"]["node_id"], member_id);
    EXPECT_EQ(read_file(core.state_dir() / "ec_peltrow.pem"), private_bytes);
    EXPECT_EQ(read_file(core.state_dir() / "ecpub_peltrow.pem"), public_bytes);
    EXPECT_EQ(read_file(core.state_dir() / "secondary_key.pem"), secondary_bytes);
    EXPECT_EQ(core.terminate(), 0);
  }
  // A damaged identity is never replaced silently: the start stops with exit code 1 and
  // names the file, which stays as it was.
  const auto key_path = state / "ec_peltrow.pem";
  // The private key is overwritten with 10 bytes. The check below expects the start to fail with
  // code 1, report that length, and leave the file untouched.
  std::ofstream(key_path, std::ios::binary | std::ios::trunc) << std::string(10, 'k');
  CoreProcess broken({.root_state_dir = dir.path()});
  EXPECT_EQ(broken.wait(60s), 1) << broken.output();
  EXPECT_NE(broken.output().find("ec_peltrow.pem has 10 bytes"), std::string::npos) << broken.output();
  EXPECT_EQ(read_file(key_path), std::string(10, 'k'));
}

TEST(VornEndpointFuzz, MutatedDatagramsGetNoAnswerAndTheCoreKeepsServing) {
  TestDirectory dir("vorn-fuzz");
  // The fuzzed core runs alone, with no bootstrap, so every datagram it sees comes from the two
  // kit nodes below.
  const int overlay_port = free_port();
  CoreProcess core({.root_state_dir = dir.path(),
                    .config_text = "[libtorrent]\nenabled = False\n[vorn]\nport = " + std::to_string(overlay_port) + "\n"});
  core.wait_for_api_port();
  const auto target = loopback(overlay_port);

  boost::asio::io_context loop;
  // The honest node proves the core answers; the fuzzer's socket only ever sends damaged
  // datagrams, so the core never learns its address and anything arriving there is an answer.
  KitNode honest(loop);
  KitNode fuzzer(loop);
  vorn::Community discovery(vorn::DiscoveryCommunity::COMMUNITY_ID, "DiscoveryCommunity", honest.settings(loop));
  vorn::Community dht(vorn::DHTDiscoveryCommunity::COMMUNITY_ID, "DHTDiscoveryCommunity", honest.settings(loop));
  Capture honest_answers, fuzz_answers;
  honest.endpoint.add_listener(&honest_answers);
  fuzzer.endpoint.add_listener(&fuzz_answers);

  // Each request gets a fresh random 16-bit identifier and is packed by the given community, so
  // the same helper serves both discovery and the DHT.
  auto introduction_request = [&](vorn::Community& community) {
    vorn::IntroductionRequestPayload payload;
    payload.destination_address = target;
    payload.source_lan_address = honest.endpoint.get_address();
    payload.source_wan_address = honest.endpoint.get_address();
    payload.identifier = static_cast<std::uint16_t>(vorn::secure_random_uint32());
    return community.ezr_pack(payload);
  };
  // Sends one datagram and runs the loop for up to 3 s until the capture grows. A false result
  // costs the full 3 s, so the nine faults below take about 27 s.
  auto answered = [&](vorn::UDPEndpoint& from, Capture& capture, const std::string& datagram) {
    const auto before = capture.packets.size();
    from.send(target, datagram);
    return testing_support::run_until(loop, [&] { return capture.packets.size() > before; }, 3s);
  };
  // Both communities must answer a valid request first; otherwise silence toward the fuzzer would
  // prove nothing.
  ASSERT_TRUE(answered(honest.endpoint, honest_answers, introduction_request(discovery)));
  ASSERT_TRUE(answered(honest.endpoint, honest_answers, introduction_request(dht)));

  // The named faults.
  const auto valid = introduction_request(discovery);
  // Copies the valid request and applies one change, so each fault differs from an accepted
  // datagram in exactly one way.
  const auto with = [&](auto change) {
    auto datagram = valid;
    change(datagram);
    return datagram;
  };
  const struct {
    const char* name;
    std::string datagram;
  } faults[] = {
      {"one flipped signature byte", with([](std::string& d) { d[d.size() - 10] ^= 0x01; })},
      {"wrong community id", with([](std::string& d) { d[5] ^= 0x40; })},
      {"truncated payload", with([](std::string& d) { d.resize(d.size() - 70); })},
      {"signature cut off", with([](std::string& d) { d.resize(d.size() - 64); })},
      {"header only", valid.substr(0, vorn::Community::HEADER_SIZE)},
      {"key length past the end", with([](std::string& d) { d[23] = '\xff'; d[24] = '\xff'; })},
      {"flipped payload byte", with([](std::string& d) { d[23 + 2 + 74 + 8 + 3] ^= 0x80; })},
      {"unknown message number", with([](std::string& d) { d[22] = 7; })},
      {"empty datagram", ""},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    EXPECT_FALSE(answered(fuzzer.endpoint, fuzz_answers, fault.datagram));
  }

  // Thousands of random mutations of valid datagrams of both communities.
  std::mt19937 random(20261215);
  const std::vector<std::string> templates = {valid, introduction_request(dht)};
  const int rounds = 5000;
  for (int i = 0; i < rounds; ++i) {
    // Even rounds mutate the discovery request and odd rounds the DHT request.
    auto datagram = templates[i % templates.size()];
    switch (random() % 4) {
      case 0:  // flip a few bytes anywhere
        // XOR with a value from 1 to 255 always changes the chosen byte, but one position may be
        // picked twice and flipped back.
        for (int flips = 1 + random() % 3; flips > 0; --flips) datagram[random() % datagram.size()] ^= 1 + random() % 255;
        break;
      case 1:  // cut it short
        // random() % size is at most size - 1, so the datagram always gets shorter and may become
        // empty.
        datagram.resize(random() % datagram.size());
        break;
      case 2:  // append bytes
        for (int extra = 1 + random() % 40; extra > 0; --extra) datagram.push_back(static_cast<char>(random()));
        break;
      default:  // keep the header, replace the rest with noise
        datagram.resize(vorn::Community::HEADER_SIZE);
        for (int extra = random() % 300; extra > 0; --extra) datagram.push_back(static_cast<char>(random()));
    }
    fuzzer.endpoint.send(target, datagram);
    // Every hundredth send runs the loop for 5 ms, so any answers are received while sending
    // continues.
    if (i % 100 == 99) loop.run_for(5ms);
  }
  // The predicate is never true, so this simply runs the loop for 2 s to collect late answers.
  testing_support::run_until(loop, [] { return false; }, 2s);
  EXPECT_TRUE(fuzz_answers.packets.empty()) << fuzz_answers.packets.size() << " answers to damaged datagrams";

  // The core still runs, answers the honest node and serves its API, and logged the drops.
  EXPECT_TRUE(core.running());
  EXPECT_TRUE(answered(honest.endpoint, honest_answers, introduction_request(discovery)));
  EXPECT_EQ(core.client().get("/vorn/overlays").status, 200);
  // The core must have received at least 100000 in total_down after the fuzz run.
  EXPECT_GE(core.client().get("/statistics/vorn").json()["vorn_statistics"]["total_down"].get<std::uint64_t>(), 100000u);
  EXPECT_NE(core.output().find("Dropping message"), std::string::npos);
  // Listeners are removed before the communities are unloaded; they point at Capture objects on
  // this stack.
  honest.endpoint.remove_listener(&honest_answers);
  fuzzer.endpoint.remove_listener(&fuzz_answers);
  testing_support::run_to_completion(loop, discovery.unload());
  testing_support::run_to_completion(loop, dht.unload());
  // The core must still exit cleanly with code 0 after all the damaged traffic.
  EXPECT_EQ(core.terminate(), 0);
}
