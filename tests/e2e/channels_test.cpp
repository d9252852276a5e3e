// Content discovery between two real cores, each on its own loopback address: remote search,
// a channel of nested collections published by one core and discovered, subscribed to and
// followed by the other, and a hostile peer whose answers change nothing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/components/metadata_store/db/serialization.hpp"
#include "core/components/metadata_store/db/signing.hpp"
#include "core/components/metadata_store/remote_query_community.hpp"
#include "harness/core.hpp"
#include "harness/files.hpp"
#include "harness/http.hpp"
#include "harness/process.hpp"
#include "support/test_support.hpp"
#include "vorn/community/community.hpp"
#include "vorn/crypto/keys.hpp"
#include "vorn/endpoint/endpoint.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Turns off the engine's DHT, local discovery and port mapping, so the cores reach each other only
// through the overlay settings each test gives them.
const std::string ENGINE_QUIET = "dht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n";
// Given in hex and parsed for the hostile peer's community, so that it joins the same community as
// the cores started with testnet = True.
const char* TESTNET_COMMUNITY_ID = "ad8cece0dfdb0e03344b59a4d31a38fe9812da9d";

// A bencoded string is its byte count, a colon, then the bytes: "abc" becomes "3:abc".
std::string bencode_text(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// A small single-file torrent (the content never exists: channels only carry its metadata).
std::string torrent_bytes(const std::string& name, std::int64_t length, unsigned seed) {
  // One 20-byte piece hash is enough, since every length used here (1000 plus a small index) is
  // below the 16384-byte piece length.
  const auto pieces = random_bytes(20, seed);
  // The info keys are written in sorted order, as bencoded dictionaries require.
  const std::string info = "d6:lengthi" + std::to_string(length) + "e4:name" + bencode_text(name) +
                           "12:piece lengthi16384e6:pieces" + bencode_text(pieces) + "e";
  return "d4:info" + info + "e";
}

// `count` torrent files in a fresh folder.
fs::path torrent_folder(const fs::path& root, const std::string& prefix, int count, unsigned seed) {
  const auto folder = root / prefix;
  for (int i = 0; i < count; ++i) {
    const auto name = prefix + " " + std::to_string(i) + ".iso";
    // Prefix "debian" with i = 0 writes "debian-0.torrent" holding a torrent named "debian 0.iso"
    // of 1000 bytes, hashed from seed + 0. The callers' seeds (100, 200, 300, 400, 500) are spaced
    // wider than their counts, so no two torrents share a seed.
    write_file(folder / (prefix + "-" + std::to_string(i) + ".torrent"), torrent_bytes(name, 1000 + i, seed + i));
  }
  return folder;
}

// One core process on its own loopback address and a fresh overlay port. All cores get the same
// BitTorrent port, which works because each listens on a different address.
struct ChannelCore {
  ChannelCore(const fs::path& root, const std::string& ip, int bittorrent_port, const std::string& bootstrap)
      : ip(ip), overlay_port(free_port()) {
    std::string config = "[chant]\ntestnet = True\n[tunnel_community]\nenabled = False\n"
                         "[popularity_community]\nenabled = False\n[torrent_checking]\nenabled = False\n"
                         "[libtorrent]\n" + ENGINE_QUIET + "listen_address = " + ip + "\nport = " +
                         std::to_string(bittorrent_port) + "\n[vorn]\naddress = " + ip + "\nport = " +
                         std::to_string(overlay_port) + "\n";
    // The publisher starts with no bootstrap; every later core bootstraps to the publisher's
    // overlay address.
    if (!bootstrap.empty()) config += "bootstrap_override = " + bootstrap + "\n";
    process = std::make_unique<CoreProcess>(CoreOptions{.root_state_dir = root, .config_text = config});
    // Tests call the REST client right after construction, so the constructor waits until the API
    // port is known.
    process->wait_for_api_port();
  }
  RestClient client() const { return process->client(); }
  // Throws on any status other than 200, with the target and the body in the message, so callers
  // get JSON only from a successful answer.
  json get(const std::string& target) const {
    const auto response = client().get(target);
    if (response.status != 200) throw std::runtime_error(target + " answered " + std::to_string(response.status) + ": " + response.body);
    return response.json();
  }
  std::string overlay_address() const { return ip + ":" + std::to_string(overlay_port); }

  std::string ip;
  int overlay_port;
  std::unique_ptr<CoreProcess> process;
};

// A channel node's tree as (type, name, torrents) by path of names.
using Tree = std::map<std::string, std::tuple<int, std::int64_t>>;

// Keys each entry by its path of names from the listed node, as "/Debian/Old releases/jessie
// 0.iso"; entries without a "torrents" field store -1. Entries of type 220 are listed again under
// their own id, so nested levels enter the same map.
void collect_tree(const ChannelCore& core, const std::string& public_key, std::int64_t id, const std::string& path,
                  Tree& tree) {
  // One page from 1 to 1000, so any level with more entries would be cut short.
  const auto listing = core.get("/channels/" + public_key + "/" + std::to_string(id) + "?first=1&last=1000");
  for (const auto& entry : listing["results"]) {
    const auto name = path + "/" + entry["name"].get<std::string>();
    const int type = entry["type"];
    tree[name] = {type, entry.value("torrents", std::int64_t{-1})};
    if (type == 220) collect_tree(core, public_key, entry["id"], name, tree);
  }
}

// Returns a null JSON value when the key is not among the first 100 channels; callers test is_null
// before reading fields.
json channel_of(const ChannelCore& core, const std::string& public_key) {
  const auto listing = core.get("/channels?first=1&last=100");
  for (const auto& channel : listing["results"])
    if (channel["public_key"] == public_key) return channel;
  return nullptr;
}

// A peer of the channels' test network run inside the test: it answers every query with
// forged records, pushes answers nobody asked for, offers bulk transfers nobody expects and
// sends garbage.
struct HostilePeer {
  explicit HostilePeer(const std::string& ip) : endpoint(loop.get_executor(), 0, ip) {
    // The endpoint is opened to completion before the worker thread exists, so a failure to open
    // throws straight out of the constructor.
    testing_support::run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
      const bool opened = co_await e.open();
      if (!opened) throw std::runtime_error("could not open the hostile peer's endpoint");
    }(endpoint));
    // The peer takes the endpoint's address only once it is open.
    peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
    community = std::make_unique<vorn::Community>(*vorn::from_hex(TESTNET_COMMUNITY_ID), "HostilePeer",
                                                  vorn::CommunitySettings{peer, &endpoint, network, 30, loop.get_executor()});
    author = corvane::metadata::SodiumMetadataKey::generate();
    // Every signed remote query that reaches this community is answered with the hostile batch in
    // answer().
    community->add_signed_handler<corvane::RemoteSelectPayload>(
        [this](const vorn::PeerPtr& asker, const corvane::RemoteSelectPayload& query) { answer(asker, query.id); });
    // The work guard keeps run() from returning while the loop is idle, so the loop ends only
    // through stop() in the destructor.
    worker = std::thread([this] {
      auto guard = boost::asio::make_work_guard(loop);
      loop.run();
    });
  }
  ~HostilePeer() {
    // The unload is posted onto the loop's own thread, where the community lives; the 200 ms pause
    // gives it time to run before the loop stops and the thread is joined.
    boost::asio::post(loop, [this] {
      common::spawn_detached(loop.get_executor(), community->unload(), "unload");
    });
    std::this_thread::sleep_for(200ms);
    loop.stop();
    worker.join();
  }
  void introduce_to(const std::string& ip, int port) {
    // The address is parsed on the caller's thread and captured by value; the walk itself runs on
    // the loop thread.
    boost::asio::post(loop, [this, address = *vorn::Address::parse(ip + ":" + std::to_string(port))] {
      community->walk_to(address);
    });
  }
  std::string chunk_of(const std::string& title, bool forge) {
    corvane::metadata::Payload record;
    record.metadata_type = corvane::metadata::REGULAR_TORRENT;
    record.public_key = author->record_public_key();
    // Widening to 64 bits before adding 1 keeps the id in 1 to 4294967296, never 0, even when the
    // random value is 4294967295.
    record.id_ = static_cast<std::uint64_t>(vorn::secure_random_uint32()) + 1;
    record.timestamp = 1000;
    // A random seed gives each chunk its own infohash, so repeated answers never carry the same
    // record twice.
    record.infohash = random_bytes(20, vorn::secure_random_uint32());
    record.title = title;
    corvane::metadata::sign_payload(record, *author);
    auto bytes = corvane::metadata::serialized(record);
    // The record is altered after signing: one bit ten bytes from the end flips, so the bytes no
    // longer match what was signed.
    if (forge) bytes[bytes.size() - 10] ^= 0x40;
    corvane::metadata::MetadataCompressor compressor(1300, true);
    compressor.put(bytes, "1000,1000,1;");
    return compressor.close();
  }
  // Five packets answer one query: a forged record under the asked id, a correctly signed record
  // under an id nobody asked for, bytes under the asked id that are not a valid chunk, a
  // bulk-transfer write request nobody expects, and unparseable bytes after the community prefix.
  // The counter rises first, so the test sees the query even if a send fails.
  void answer(const vorn::PeerPtr& asker, std::uint32_t id) {
    ++queries;
    // Captures the asker by reference, which holds because every send happens before answer()
    // returns.
    const auto send = [&](std::uint32_t number, std::string blob) {
      corvane::SelectResponsePayload payload;
      payload.id = number;
      payload.raw_blob = std::move(blob);
      community->send_packet(asker->address, community->ezr_pack(payload));
    };
    send(id, chunk_of("forged hostile entry", true));
    send(id + 1, chunk_of("unsolicited hostile entry", false));
    send(id, "\x04\x22\x4d\x18 not a frame at all");
    vorn::eva::WriteRequestPayload write;
    // The offered transfer is 1 << 20 = 1048576 bytes, tied to the transfer id id + 2.
    write.data_size = 1 << 20;
    write.nonce = 7;
    write.info = corvane::transfer_info(id + 2);
    community->send_packet(asker->address, community->ezr_pack(186, write));
    community->send_packet(asker->address, community->prefix() + std::string("\xca garbage", 9));
  }

  boost::asio::io_context loop;
  vorn::UDPEndpoint endpoint;
  std::shared_ptr<vorn::Network> network = std::make_shared<vorn::Network>();
  vorn::PeerPtr peer;
  std::unique_ptr<vorn::Community> community;
  std::unique_ptr<corvane::metadata::SodiumMetadataKey> author;
  // Written on the loop thread and read by the test thread, hence atomic.
  std::atomic<int> queries{0};
  std::thread worker;
};

// The tests share one publisher and, once started, one searcher and one subscriber for the whole
// suite, and they rely on running in the order written: the first creates the channel whose id and
// key the later ones read from the static fields.
class Channels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new TestDirectory("channels");
    bittorrent_port_ = free_port();
    publisher_ = new ChannelCore(directory_->path() / "publisher", "127.0.0.2", bittorrent_port_, "");
  }
  static void TearDownTestSuite() {
    // The subscriber's event stream goes first, while its core still runs; the cores then stop in
    // reverse order of start, skipping any never started or already stopped.
    delete subscriber_events_;
    for (auto* core : {subscriber_, searcher_, publisher_}) {
      if (core && core->process->running()) {
        EXPECT_EQ(core->process->terminate(), 0) << core->process->output();
      }
      delete core;
    }
    delete directory_;
  }
  // Starts the core only on the first call and returns the same one afterwards, so the last test
  // reuses the searcher if an earlier test started it.
  static ChannelCore* start(ChannelCore*& core, const std::string& name, const std::string& ip) {
    if (!core) core = new ChannelCore(directory_->path() / name, ip, bittorrent_port_, publisher_->overlay_address());
    return core;
  }
  // Commits the publisher's pending changes, then checks that nothing is left uncommitted.
  static void commit() {
    const auto response = publisher_->client().post("/channels/mychannel/0/commit", json::object());
    ASSERT_EQ(response.status, 200) << response.body;
    ASSERT_EQ(response.json()["success"], true);
    ASSERT_EQ(publisher_->get("/channels/mychannel/0/commit")["dirty"], false);
  }
  // `kind` is the last path segment ("collections" here); the new node's id comes from the first
  // result, and any status other than 200 throws with the body.
  static std::int64_t create_node(const std::string& kind, std::int64_t parent, const std::string& name) {
    const auto response = publisher_->client().post("/channels/mychannel/" + std::to_string(parent) + "/" + kind,
                                                    {{"name", name}});
    if (response.status != 200) throw std::runtime_error(response.body);
    return response.json()["results"][0]["id"];
  }
  static void add_torrents(std::int64_t collection, const fs::path& folder, int expected) {
    const auto response = publisher_->client().put("/channels/mychannel/" + std::to_string(collection) + "/torrents",
                                                   {{"torrents_dir", folder.string()}});
    ASSERT_EQ(response.status, 200) << response.body;
    ASSERT_EQ(response.json()["added"], expected);
  }

  static inline TestDirectory* directory_ = nullptr;
  static inline int bittorrent_port_ = 0;
  static inline ChannelCore* publisher_ = nullptr;
  static inline ChannelCore* searcher_ = nullptr;
  static inline ChannelCore* subscriber_ = nullptr;
  static inline EventStream* subscriber_events_ = nullptr;
  static inline std::string channel_key_;
  static inline std::int64_t channel_id_ = 0;
  static inline std::int64_t old_releases_id_ = 0;
};

TEST_F(Channels, RemoteSearchFindsThePublishersEntriesWithCheckedSignatures) {
  // The channel is created under the root node 0; its id and public key are kept for the tests
  // that follow.
  const auto channel = publisher_->client().post("/channels/mychannel/0/channels", {{"name", "Linux ISOs"}});
  ASSERT_EQ(channel.status, 200) << channel.body;
  channel_id_ = channel.json()["results"][0]["id"];
  channel_key_ = channel.json()["results"][0]["public_key"];
  add_torrents(channel_id_, torrent_folder(directory_->path() / "torrents", "ubuntu", 30, 100), 30);

  auto* searcher = start(searcher_, "searcher", "127.0.0.3");
  auto events = searcher->process->events();
  // The searcher's stream must be open and started before the query, or early result events would
  // be lost.
  ASSERT_TRUE(events.wait_for_topic("events_start", 20s));
  // The subscriber of the next test listens from the start: it must see the channel appear.
  auto* subscriber = start(subscriber_, "subscriber", "127.0.0.4");
  subscriber_events_ = new EventStream(*subscriber->process->api_port(), subscriber->process->api_key());
  // The subscriber knows the publisher once their communities have met.
  json answer;
  // Retries the remote query until its answer names at least one peer, which shows the two
  // communities have met; each retry opens a new request with its own uuid.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto response = searcher->client().request("PUT", "/remote_query?txt_filter=ubuntu&metadata_type=torrent");
        if (response.status != 200) return false;
        answer = response.json();
        return !answer["peers"].empty();
      },
      60s))
      << searcher->process->output();
  const auto uuid = answer["request_uuid"].get<std::string>();
  EXPECT_EQ(answer["peers"].size(), 1u);

  std::set<std::string> names;
  // Results of one request may arrive over several events, and events from the earlier retries
  // carry other uuids and are skipped; the loop stops once all 30 distinct names are in.
  while (names.size() < 30) {
    const auto event = events.wait_for_topic("remote_query_results", 20s);
    ASSERT_TRUE(event) << "found " << names.size();
    const auto& data = (*event)["args"][0];
    if (data["uuid"] != uuid) continue;
    for (const auto& result : data["results"]) {
      EXPECT_EQ(result["public_key"], channel_key_);
      names.insert(result["name"]);
    }
  }
  // They are in the subscriber's own store now.
  const auto local = searcher->get("/search?txt_filter=ubuntu&metadata_type=torrent&first=1&last=100");
  EXPECT_EQ(local["results"].size(), 30u);

  // A query with no match gives one answer with no results.
  const auto empty = searcher->client().request("PUT", "/remote_query?txt_filter=nosuchword&metadata_type=torrent");
  ASSERT_EQ(empty.status, 200);
  const auto empty_uuid = empty.json()["request_uuid"].get<std::string>();
  std::optional<json> empty_event;
  // Stops at the event of this request, or when a 20 s wait yields nothing, which the assertion
  // below then reports.
  while ((empty_event = events.wait_for_topic("remote_query_results", 20s)))
    if ((*empty_event)["args"][0]["uuid"] == empty_uuid) break;
  ASSERT_TRUE(empty_event);
  EXPECT_TRUE((*empty_event)["args"][0]["results"].empty());

  const auto bad = searcher->client().request("PUT", "/remote_query?metadata_type=films");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 equals 0 only when the error text starts with the prefix.
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("Error processing request parameters: ", 0), 0u);
}

TEST_F(Channels, ASubscriberDiscoversFollowsAndCompletesANestedChannel) {
  ASSERT_NE(channel_id_, 0) << "the first test creates the channel";
  // Published in three commits, so that a subscriber processes three blobs.
  commit();
  const auto debian = create_node("collections", channel_id_, "Debian");
  add_torrents(debian, torrent_folder(directory_->path() / "torrents", "debian", 40, 200), 40);
  old_releases_id_ = create_node("collections", debian, "Old releases");
  add_torrents(old_releases_id_, torrent_folder(directory_->path() / "torrents", "jessie", 30, 300), 30);
  commit();
  const auto fedora = create_node("collections", channel_id_, "Fedora");
  add_torrents(fedora, torrent_folder(directory_->path() / "torrents", "fedora", 50, 400), 50);
  commit();
  const auto published = channel_of(*publisher_, channel_key_);
  ASSERT_EQ(published["torrents"], 150);
  ASSERT_EQ(published["state"], "Personal");

  // The subscriber has been running since before the commits: it finds the channel when it asks
  // the publisher again.
  ASSERT_TRUE(subscriber_events_);
  auto* subscriber = subscriber_;
  auto& events = *subscriber_events_;
  // This stream has been open since the first test, so an announcement made before this test began
  // is still read.
  const auto discovered = events.wait_for_topic("channel_discovered", 60s);
  ASSERT_TRUE(discovered) << subscriber->process->output();
  const auto& announcement = (*discovered)["args"][0];
  EXPECT_EQ(announcement["uuid"], "094e5bb7-d6b4-4662-825a-4a8c5948ea56");
  ASSERT_EQ(announcement["results"].size(), 1u);
  EXPECT_EQ(announcement["results"][0]["name"], "Linux ISOs");
  EXPECT_EQ(announcement["results"][0]["state"], "Preview");

  const auto patched = subscriber->client().patch(
      "/metadata/" + channel_key_ + "/" + std::to_string(channel_id_), {{"subscribed", true}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["state"], "Searching for metainfo");

  // The states the window would show, by polling the list and by the updates of processing.
  std::set<std::string> states{patched.json()["state"].get<std::string>()};
  // States are gathered both from update events and from polling the list, since a short-lived
  // state can fall between two polls; each pass drains events waiting at most 10 ms for each.
  bool complete = wait_until(
      [&] {
        while (auto event = events.next(10ms)) {
          if ((*event)["topic"] != "channel_entity_updated") continue;
          const auto& update = (*event)["args"][0];
          if (update.value("public_key", "") == channel_key_) states.insert(update["state"].get<std::string>());
        }
        const auto channel = channel_of(*subscriber, channel_key_);
        if (!channel.is_null()) states.insert(channel["state"].get<std::string>());
        return states.count("Complete") != 0;
      },
      120s);
  ASSERT_TRUE(complete) << subscriber->process->output();
  for (const char* state : {"Searching for metainfo", "Downloading", "Updating", "Complete"})
    EXPECT_TRUE(states.count(state)) << state;

  Tree on_publisher, on_subscriber;
  collect_tree(*publisher_, channel_key_, channel_id_, "", on_publisher);
  collect_tree(*subscriber, channel_key_, channel_id_, "", on_subscriber);
  EXPECT_EQ(on_subscriber, on_publisher);
  // 150 torrents plus Debian, Old releases and Fedora.
  EXPECT_EQ(on_subscriber.size(), 153u);  // 150 torrents and 3 collections
  EXPECT_EQ(channel_of(*subscriber, channel_key_)["torrents"], 150);
  // Another discovery of the same channel is not announced again.
  EXPECT_FALSE(events.wait_for_topic("channel_discovered", 2s));
}

TEST_F(Channels, AnUpdatedChannelIsFollowedWithoutFetchingTheOldBlobsAgain) {
  ASSERT_TRUE(subscriber_) << "the previous test subscribes";
  auto* subscriber = subscriber_;
  // The id of the Fedora node among the channel's direct entries, or 0 when none has that name.
  const auto fedora = [&] {
    const auto listing = publisher_->get("/channels/mychannel/" + std::to_string(channel_id_));
    for (const auto& entry : listing["results"])
      if (entry["name"] == "Fedora") return entry["id"].get<std::int64_t>();
    return std::int64_t{0};
  }();
  ASSERT_NE(fedora, 0);
  // Ten torrents go to the channel's root and Fedora is marked with status 1, which takes its 50
  // torrents away: 150 - 50 + 10 = 110.
  add_torrents(channel_id_, torrent_folder(directory_->path() / "torrents", "arch", 10, 500), 10);
  const auto deleted = publisher_->client().patch("/metadata/" + channel_key_ + "/" + std::to_string(fedora),
                                                  {{"status", 1}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  commit();
  const auto published = channel_of(*publisher_, channel_key_);
  ASSERT_EQ(published["torrents"], 110);

  // The window's discovered page asks peers for channels; the newer entry comes with the answer.
  const auto query = subscriber->client().request("PUT", "/remote_query?metadata_type=channel");
  ASSERT_EQ(query.status, 200) << query.body;
  json updated;
  ASSERT_TRUE(wait_until(
      [&] {
        updated = channel_of(*subscriber, channel_key_);
        return updated["state"] == "Complete" && updated["torrents"] == 110;
      },
      120s))
      << updated.dump() << subscriber->process->output();

  Tree on_publisher, on_subscriber;
  collect_tree(*publisher_, channel_key_, channel_id_, "", on_publisher);
  collect_tree(*subscriber, channel_key_, channel_id_, "", on_subscriber);
  EXPECT_EQ(on_subscriber, on_publisher);
  EXPECT_EQ(on_subscriber.count("/Fedora"), 0u);
  EXPECT_EQ(on_subscriber.count("/arch 0.iso"), 1u);

  // The new version's torrent shares the old blobs with the old one: only what changed travels.
  json channel_download;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto listing = subscriber->get("/downloads");
        for (const auto& download : listing["downloads"])
          if (download["channel_download"] == true && download["infohash"] == published["infohash"]) channel_download = download;
        return !channel_download.is_null();
      },
      30s));
  EXPECT_GT(channel_download["total_down"].get<std::int64_t>(), 0);
  // More than nothing but less than the whole size shows that only part of the new version was
  // fetched.
  EXPECT_LT(channel_download["total_down"].get<std::int64_t>(), channel_download["size"].get<std::int64_t>());
}

TEST_F(Channels, AHostilePeersAnswersChangeNothing) {
  // Starts a searcher only if no earlier test did; the ubuntu check at the end assumes it holds
  // the first test's 30 entries.
  auto* searcher = start(searcher_, "searcher", "127.0.0.3");
  const auto before = searcher->get("/search?txt_filter=hostile&first=1&last=10");
  HostilePeer hostile("127.0.0.9");
  // The hostile peer walks to the searcher, so the searcher counts it among the community's peers.
  hostile.introduce_to(searcher->ip, searcher->overlay_port);
  // The searcher asks every peer of the community, the hostile one among them.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto response = searcher->client().request("PUT", "/remote_query?txt_filter=hostile");
        // The query is repeated until the hostile peer has counted at least one, so its answers
        // are on their way.
        return response.status == 200 && hostile.queries > 0;
      },
      60s));
  // Two seconds for the hostile answers to arrive and be handled before the core is checked.
  std::this_thread::sleep_for(2s);
  const auto settings = searcher->client().get("/settings");
  EXPECT_EQ(settings.status, 200);
  // A settings request that still answers and a process still running show that the core survived
  // the hostile traffic.
  EXPECT_TRUE(searcher->process->running());
  const auto after = searcher->get("/search?txt_filter=hostile&first=1&last=10");
  EXPECT_EQ(after["results"], before["results"]);
  // Neither the forged record nor the correctly signed but unrequested one was stored.
  EXPECT_TRUE(after["results"].empty());
  // What it knew stays.
  EXPECT_EQ(searcher->get("/search?txt_filter=ubuntu&metadata_type=torrent&first=1&last=100")["results"].size(), 30u);
}

}  // namespace
