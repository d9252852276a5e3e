// The metadata store as a client of the real core meets it over REST: channels, collections
// and torrents added by file, link and directory, renames, moves and deletions, local search
// with its rank order, completions, exact error texts, repair of a corrupted database and the
// GUI test mode's sample data.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/files.hpp"
#include "harness/core.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The download engine is not needed here; without it the core starts faster.
const char* const CONFIG = "[libtorrent]\nenabled = False\n";

// Starts one core for the whole suite and shares it among all tests, so channels and torrents made
// by an earlier test are still there for later ones; every helper below goes through that single
// core.
class MetadataApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestDirectory("metadata");
    core_ = new CoreProcess({.root_state_dir = dir_->path(), .config_text = CONFIG});
    core_->wait_for_api_port();
  }
  static void TearDownTestSuite() {
    // The core is deleted before the directory whose path it was given as its state root.
    delete core_;
    delete dir_;
  }
  static RestClient client() { return core_->client(); }
  // Checks for status 200 with EXPECT rather than ASSERT, so a failed call is reported and the
  // test goes on with whatever JSON the body parses to.
  static json get(const std::string& target) {
    auto response = client().get(target);
    EXPECT_EQ(response.status, 200) << target << ": " << response.body;
    return response.json();
  }
  // Collects the name of each result in order, so a test can compare a whole ranked list at once;
  // every result must have a string name.
  static std::vector<std::string> names(const json& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r["name"].get<std::string>());
    return out;
  }
  // Parent id 0 in the path makes the new channel top-level; the answer lists the created entry
  // first in results, and that entry is returned.
  static json create_channel(const std::string& name) {
    auto response = client().post("/channels/mychannel/0/channels", {{"name", name}});
    EXPECT_EQ(response.status, 200) << response.body;
    return response.json()["results"][0];
  }

  static inline TestDirectory* dir_ = nullptr;
  static inline CoreProcess* core_ = nullptr;
};

// The steps build on each other: the channel and collection ids and the public key read early are
// used by every later request.
TEST_F(MetadataApi, ChannelLifeCycleThroughTheApi) {
  const auto channel = create_channel("Films of the month");
  // Ids come back as JSON integers and are turned into strings for use in request paths.
  const auto channel_id = std::to_string(channel["id"].get<std::int64_t>());
  const auto public_key = channel["public_key"].get<std::string>();
  // Type 400 is what a top-level channel carries; the move below expects the same code once the
  // collection has become one.
  EXPECT_EQ(channel["type"], 400);
  EXPECT_EQ(channel["state"], "Personal");

  // A collection inside it, then torrents by file, by magnet link and by directory.
  auto collection = client().post("/channels/mychannel/" + channel_id + "/collections", {{"name", "Classics"}}).json()["results"][0];
  const auto collection_id = std::to_string(collection["id"].get<std::int64_t>());
  auto added = client().put("/channels/mychannel/" + channel_id + "/torrents",
                            {{"torrent", base64(torrent_file("Metropolis.1927.1080p.BluRay.x264.mkv", 900 << 20, 'a'))}});
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json(), json({{"added", 1}}));

  // Sorted by name ascending, the two entries are Classics and the Metropolis torrent, so the
  // torrent is at index 1; the answer names the sort key title although name was asked for.
  auto contents = get("/channels/mychannel/" + channel_id + "?sort_by=name&sort_desc=0");
  ASSERT_EQ(contents["results"].size(), 2u) << contents.dump();
  EXPECT_EQ(contents["sort_by"], "title");
  const auto torrent = contents["results"][1];
  EXPECT_EQ(torrent["name"], "Metropolis.1927.1080p.BluRay.x264.mkv");
  EXPECT_EQ(torrent["category"], "Video");
  EXPECT_EQ(torrent["created"], 1600000000);
  // 900 << 20 is 943718400 bytes, the 900 MiB given to torrent_file above.
  EXPECT_EQ(torrent["size"], 900 << 20);
  // Only the presence of each key is checked here, not its value.
  for (const char* key : {"type", "id", "origin_id", "public_key", "status", "name", "category", "infohash", "size",
                          "num_seeders", "num_leechers", "last_tracker_check", "created", "tag_processor_version"})
    EXPECT_TRUE(torrent.contains(key)) << key;

  // The same infohash by magnet link is already in the own channel: added without a fetch.
  const auto magnet = "magnet:?xt=urn:btih:" + torrent["infohash"].get<std::string>();
  // The magnet goes to the collection's id under the /channels prefix; its infohash is that of the
  // Metropolis torrent already in this channel.
  EXPECT_EQ(client().put("/channels/mychannel/" + collection_id + "/torrents", {{"uri", magnet}}).json(), json({{"added", 1}}));

  const auto folder = dir_->path() / "torrents";
  std::filesystem::create_directories(folder / "nested");
  std::ofstream(folder / "nosferatu.torrent", std::ios::binary) << torrent_file("Nosferatu.1922.avi", 700 << 20, 'b');
  std::ofstream(folder / "nested" / "caligari.torrent", std::ios::binary) << torrent_file("Caligari.1920.avi", 600 << 20, 'c');
  // Only the first 30 bytes of a torrent file, which cannot be parsed; it must come back in errors
  // rather than stop the whole directory import.
  std::ofstream(folder / "truncated.torrent", std::ios::binary) << torrent_file("x", 1, 'd').substr(0, 30);
  // recursive 1 makes the import descend into nested, where caligari.torrent lies; the collection
  // is addressed here through the /collections prefix.
  auto from_dir = client().put("/collections/mychannel/" + collection_id + "/torrents",
                               {{"torrents_dir", folder.string()}, {"recursive", 1}});
  ASSERT_EQ(from_dir.status, 200) << from_dir.body;
  EXPECT_EQ(from_dir.json()["added"], 3);
  EXPECT_EQ(from_dir.json()["errors"], json::array({(folder / "truncated.torrent").string()}));

  // The /collections prefix answers exactly like /channels.
  EXPECT_EQ(get("/collections/mychannel/" + collection_id)["results"], get("/channels/mychannel/" + collection_id)["results"]);
  // After the additions the commit endpoint reports uncommitted changes as dirty true.
  EXPECT_EQ(get("/collections/mychannel/0/commit"), json({{"dirty", true}}));

  // Rename: the old title stops matching.
  const auto nosferatu = get("/search?txt_filter=" + percent_encode("\"nosferatu\""))["results"].at(0);
  // Addressed by the channel's public key and the entry's id; the id stays the same after the
  // rename and is reused below.
  auto renamed = client().patch("/metadata/" + public_key + "/" + std::to_string(nosferatu["id"].get<std::int64_t>()),
                                {{"title", "Faust 1926"}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["name"], "Faust 1926");
  EXPECT_TRUE(get("/search?txt_filter=" + percent_encode("\"nosferatu\""))["results"].empty());
  EXPECT_EQ(names(get("/search?txt_filter=" + percent_encode("\"faust\""))["results"]), std::vector<std::string>{"Faust 1926"});

  // Moving the collection to the top level makes it a channel.
  auto moved = client().patch("/metadata", json::array({{{"public_key", public_key}, {"id", collection["id"]}, {"origin_id", 0}}}));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()[0]["type"], 400);
  EXPECT_EQ(moved.json()[0]["id"], collection["id"]);
  // The exact two-name list relies on this test running before the others in the suite create
  // their own channels.
  EXPECT_EQ(names(get("/channels?sort_by=name&sort_desc=0")["results"]),
            (std::vector<std::string>{"Classics", "Films of the month"}));

  // Deleting: marked, then gone.
  auto marked = client().patch("/metadata/" + public_key + "/" + std::to_string(nosferatu["id"].get<std::int64_t>()),
                               {{"status", 1}});
  EXPECT_EQ(marked.json()["status"], 1);
  // The DELETE answer echoes each requested key and id with state Deleted; the later GET on the
  // same path then gives 404.
  auto deleted = client().del("/metadata", json::array({{{"public_key", public_key}, {"id", nosferatu["id"]}}}));
  EXPECT_EQ(deleted.json(), json::array({{{"public_key", public_key}, {"id", nosferatu["id"]}, {"state", "Deleted"}}}));
  EXPECT_EQ(client().get("/metadata/" + public_key + "/" + std::to_string(nosferatu["id"].get<std::int64_t>())).status, 404);
}

// Every case is sent with its method and raw body, and the whole answer must be exactly one error
// object; public key 00 and ids 999 and 4242 name nothing in the store.
TEST_F(MetadataApi, ErrorTextsForBadInput) {
  const auto channel_id = std::to_string(create_channel("Errors")["id"].get<std::int64_t>());
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown_channel", "PUT", "/channels/mychannel/999/torrents", R"({"torrent": ""})", 404, "Unknown channel"},
      {"torrent_missing", "PUT", "/channels/mychannel/" + channel_id + "/torrents", "{}", 400, "torrent parameter missing"},
      {"unknown_uri", "PUT", "/channels/mychannel/" + channel_id + "/torrents", R"({"uri": "gopher://x"})", 400,
       "unknown uri type"},
      {"bad_magnet", "PUT", "/channels/mychannel/" + channel_id + "/torrents", R"({"uri": "magnet:?dn=x"})", 400,
       "Invalid magnet link: magnet:?dn=x"},
      {"relative_dir", "PUT", "/channels/mychannel/" + channel_id + "/torrents", R"({"torrents_dir": "x/y"})", 400,
       "the torrents_dir should point to a directory"},
      {"recursive_alone", "PUT", "/channels/mychannel/" + channel_id + "/torrents", R"({"recursive": 1})", 400,
       "the torrents_dir parameter should be provided when the recursive parameter is set"},
      {"copy_bad_json", "POST", "/channels/mychannel/" + channel_id + "/copy", "[", 400, "Bad JSON"},
      {"copy_no_target", "POST", "/channels/mychannel/4242/copy", "[]", 404, "Target channel not found"},
      {"patch_list_bad_json", "PATCH", "/metadata", "{", 400, "Bad JSON"},
      {"patch_bad_json", "PATCH", "/metadata/00/1", "{", 400, "Bad JSON input data"},
      {"patch_missing", "PATCH", "/metadata/00/1", "{}", 404, "Object with the specified pk+id could not be found."},
      {"delete_missing", "DELETE", "/metadata", R"([{"public_key": "00", "id": 5}])", 400, "Entry 5 not found"},
      {"get_missing", "GET", "/metadata/00/1", "", 404, "entry not found in database"},
      {"bad_timeout", "GET", "/metadata/torrents/" + std::string(40, 'a') + "/health?timeout=x", "", 400,
       "Error processing timeout parameter: invalid integer: 'x'"},
      {"search_bad_first", "GET", "/search?first=x", "", 400, "Error processing request parameters"},
      {"completions_without_q", "GET", "/search/completions", "", 400, "query parameter missing"},
  };
  // The body goes out as a string, so malformed JSON such as [ or { reaches the server unchanged.
  for (const auto& c : cases) {
    const auto response = client().request(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_EQ(response.json(), json({{"error", c.error}})) << c.name;
  }
  // A magnet link for a torrent nobody has: the engine is off, so nothing arrives.
  const auto magnet = "magnet:?xt=urn:btih:" + std::string(40, 'e');
  // Unlike the cases above, this failure arrives as plain text, not as a JSON error object, so the
  // body is compared as a string.
  auto timed_out = client().put("/channels/mychannel/" + channel_id + "/torrents", {{"uri", magnet}});
  EXPECT_EQ(timed_out.status, 400);
  EXPECT_EQ(timed_out.body, "Metainfo request for " + magnet + " timed out.");
  // A full-text expression that cannot be parsed: status 400 without a body.
  auto broken = client().get("/search?txt_filter=" + percent_encode("\"open"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.empty());
  // The torrent checker runs (without the engine it asks trackers only): a check starts.
  EXPECT_EQ(get("/metadata/torrents/" + std::string(40, 'a') + "/health"), json({{"checking", true}}));
}

// Adds five torrents and one collection to a new channel, then checks stemming, accent folding,
// rank order, totals and completions against them.
TEST_F(MetadataApi, SearchStemsFoldsDiacriticsRanksAndCompletes) {
  const auto channel_id = std::to_string(create_channel("Search channel about music")["id"].get<std::int64_t>());
  // ASSERT stops the test at the first failed add, since every later check counts on all five
  // being present.
  for (const auto& [name, salt] : std::vector<std::pair<std::string, char>>{
           {"How to run a marathon", 'k'}, {"Café del Mar", 'l'}, {"music of the spheres", 'm'},
           {"spheres of music", 'n'}, {"Music collection 2020", 'o'}}) {
    auto response = client().put("/channels/mychannel/" + channel_id + "/torrents",
                                 {{"torrent", base64(torrent_file(name, 1 << 20, salt))}});
    ASSERT_EQ(response.status, 200) << response.body;
  }
  client().post("/channels/mychannel/" + channel_id + "/collections", {{"name", "music folder"}});

  // The query running must find the title with run, so matching works on word stems, not only
  // exact words.
  EXPECT_EQ(names(get("/search?txt_filter=" + percent_encode("\"running\""))["results"]),
            std::vector<std::string>{"How to run a marathon"});
  // Unaccented cafe finds Café, so accents are folded before matching.
  EXPECT_EQ(names(get("/search?txt_filter=" + percent_encode("\"cafe\""))["results"]),
            std::vector<std::string>{"Café del Mar"});

  // Channels, then collections, then torrents; among torrents the exact word order first.
  const auto ranked = get("/search?txt_filter=" + percent_encode("\"music\" \"spheres\"") + "&include_total=1");
  const auto results = ranked["results"];
  ASSERT_EQ(results.size(), 2u) << ranked.dump();
  EXPECT_EQ(results[0]["name"], "music of the spheres");
  EXPECT_EQ(ranked["total"], 2);
  // Unquoted music also matches the channel and the music folder collection, so at least four
  // results come back, and the first three types must be channel, collection and torrent in that
  // order.
  const auto groups = get("/search?txt_filter=music")["results"];
  ASSERT_GE(groups.size(), 4u);
  EXPECT_EQ(groups[0]["type"], 400);
  EXPECT_EQ(groups[1]["type"], 220);
  EXPECT_EQ(groups[2]["type"], 300);

  // The prefix Marath completes to the lowercase word marathon, taken from a torrent title.
  EXPECT_EQ(get("/search/completions?q=" + percent_encode("Marath")), json({{"completions", json::array({"marathon"})}}));
}

// Three starts on one state directory: a clean run that writes the database, a start on the
// corrupted file, and a start after that.
TEST(MetadataRecovery, CorruptedDatabaseStopsTheCoreWith99AndTheNextStartIsFresh) {
  TestDirectory dir("metadata-corrupt");
  {
    CoreProcess core({.root_state_dir = dir.path(), .config_text = CONFIG});
    core.wait_for_api_port();
    ASSERT_EQ(core.client().post("/channels/mychannel/0/channels", {{"name", "lost"}}).status, 200);
    // A clean stop first, so the database file is on disk before it is damaged.
    ASSERT_EQ(core.terminate(), 0);
  }
  const auto database = dir.path() / "8.0" / "sqlite" / "metadata.db";
  ASSERT_TRUE(std::filesystem::exists(database));
  // The write-ahead log and shared-memory side files are removed so that SQLite cannot rebuild
  // pages from them and only the overwritten main file is read.
  std::filesystem::remove(database.string() + "-wal");
  std::filesystem::remove(database.string() + "-shm");
  // Replaces the whole file with 16384 identical bytes, which no longer form a readable database.
  std::ofstream(database, std::ios::binary | std::ios::trunc) << std::string(16384, '\x5a');

  {
    CoreProcess core({.root_state_dir = dir.path(), .config_text = CONFIG});
    // This start never serves the API; the test waits up to 60 s for the process to exit by itself
    // with code 99.
    EXPECT_EQ(core.wait(60s), 99) << core.output();
  }
  // The failed start leaves a marker beside the database, which the next start must consume.
  EXPECT_TRUE(std::filesystem::exists(database.string() + ".is_corrupted"));
  CoreProcess core({.root_state_dir = dir.path(), .config_text = CONFIG});
  core.wait_for_api_port();
  // The marker is gone once the third core is up, and the new database holds no channels, so the
  // lost channel was not carried over.
  EXPECT_FALSE(std::filesystem::exists(database.string() + ".is_corrupted"));
  auto channels = core.client().get("/channels");
  EXPECT_EQ(channels.status, 200);
  EXPECT_TRUE(channels.json()["results"].empty());
  EXPECT_EQ(core.terminate(), 0);
}

// The GUI test mode fills its own database with sample channels and torrents; the test checks that
// known names appear, not that they are the only ones.
TEST(MetadataGuiTestMode, ServesTheSampleChannels) {
  TestDirectory dir("metadata-gui-test");
  CoreProcess core({.root_state_dir = dir.path(), .arguments = {"--core", "--gui-test-mode"}, .config_text = CONFIG});
  core.wait_for_api_port();
  const auto channels = core.client().get("/channels?last=100").json()["results"];
  std::vector<std::string> names;
  for (const auto& channel : channels) names.push_back(channel["name"].get<std::string>());
  for (const char* expected : {"nonrandom unsubscribed channel name", "nonrandom subscribed channel name",
                               "personal channel with nonrandom name", "Corvane corvane chan"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  const auto found = core.client().get("/search?txt_filter=" + percent_encode("\"nonrandom\"")).json()["results"];
  std::vector<std::string> torrents;
  for (const auto& entry : found)
    if (entry["type"] == 300) torrents.push_back(entry["name"].get<std::string>());
  // Sorted because the search order is not part of what is checked.
  std::sort(torrents.begin(), torrents.end());
  EXPECT_EQ(torrents, (std::vector<std::string>{"Another torrent with nonrandom name", "Some torrent with nonrandom name"}));
  // The sample data lives in a separate database file in the same sqlite folder of the state
  // directory.
  EXPECT_TRUE(std::filesystem::exists(core.state_dir() / "sqlite" / "metadata_gui_test.db"));
  EXPECT_EQ(core.terminate(), 0);
}

}  // namespace
