// Plain BitTorrent downloads as a user meets them over REST: a real seeder (aria2c) and a real
// tracker (opentracker, HTTP and UDP) on 127.0.0.1, the real core; files compared byte for
// byte, restarts after SIGTERM and after kill -9, torrents made by the core fetched by aria2c.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <random>
#include <future>
#include <optional>
#include <thread>

#include "core/components/libtorrent/base64.hpp"
#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "harness/files.hpp"
#include "harness/tracker.hpp"
#include "harness/core.hpp"
#include "vorn/crypto/keys.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string file_uri(const fs::path& path) { return "file://" + path.string(); }

// Content of `files` (path inside the torrent -> size) under parent/name, and its torrent
// file. One file named "" makes a single-file torrent whose file is parent/name itself.
struct Content {
  // Directory that holds both the content root and the .torrent file next to it.
  fs::path parent;
  std::string name;
  // Being a std::map, it is walked in sorted key order, so "one.bin" comes before "sub/two.bin";
  // that order is the order in which paths reach create_torrent_file and the order the core later
  // lists the files.
  std::map<std::string, std::size_t> files;
  fs::path torrent;
  std::string infohash;  // hex

  fs::path root() const { return parent / name; }
  // The empty key stands for the single file of a one-file torrent, which is the root path itself
  // rather than a file inside it.
  fs::path file(const std::string& relative) const { return relative.empty() ? root() : root() / relative; }
};

// Writes each file with pseudo-random bytes, builds the torrent with the given trackers, and
// records its hex infohash. Seeds increase per file in map order, so with seed 11 "one.bin" gets
// 11 and "sub/two.bin" gets 12 and the two files differ. A piece_length of 0 leaves the piece size
// to create_torrent_file.
Content make_content(const fs::path& parent, const std::string& name, const std::map<std::string, std::size_t>& files,
                     const std::vector<std::string>& trackers, unsigned seed, std::int64_t piece_length = 0) {
  // Aggregate order is parent, name, files, torrent, infohash; the infohash stays empty until the
  // torrent is created below.
  Content content{parent, name, files, parent / (name + ".torrent"), {}};
  std::vector<fs::path> paths;
  for (const auto& [file, size] : files) {
    // Post-increment: the first file uses the caller's seed itself.
    write_file(content.file(file), random_bytes(size, seed++));
    paths.push_back(content.file(file));
  }
  corvane::BencodeValue params = corvane::BencodeValue::dict();
  // Only a positive length is passed on, so the default 0 adds no key at all.
  if (piece_length > 0) params.set("piece length", piece_length);
  if (!trackers.empty()) {
    // front() is reached only after the emptiness check; the first tracker becomes the primary
    // announce URL and all of them, the first included, go into announce-list as one flat list of
    // strings.
    params.set("announce", trackers.front());
    corvane::BencodeValue::List list;
    for (const auto& tracker : trackers) list.emplace_back(tracker);
    params.set("announce-list", corvane::BencodeValue(list));
  }
  // The torrent file is written to content.torrent; the returned infohash is raw and converted to
  // hex for REST paths and tracker calls.
  const auto created = corvane::create_torrent_file(paths, params, content.torrent);
  content.infohash = corvane::to_hex(created.infohash);
  return content;
}

// Checks every file of the content under the download parent: that it exists, that its size
// matches, and that its bytes equal the original's byte for byte.
void expect_same_files(const Content& content, const fs::path& downloaded_parent) {
  for (const auto& [file, size] : content.files) {
    // Mirrors Content::file: the empty key means the single file sits directly at
    // downloaded_parent/name.
    const auto copy = file.empty() ? downloaded_parent / content.name : downloaded_parent / content.name / file;
    // ASSERT here returns from this helper only, skipping the remaining files, while the calling
    // test goes on.
    ASSERT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(fs::file_size(copy), size) << copy;
    EXPECT_TRUE(read_file(copy) == read_file(content.file(file))) << copy << " differs";
  }
}

// aria2c seeding or fetching one torrent, with DHT, peer exchange and local discovery off. It
// uses its own loopback address: the engine keeps one connection per peer address, and two
// peers on one address would refuse each other's second connection.
std::unique_ptr<ChildProcess> start_aria2(const fs::path& torrent, const fs::path& directory, bool seed,
                                          const fs::path& log, std::vector<std::string> extra = {}) {
  // Every run listens on a fresh free port, so several aria2c processes in one test cannot collide
  // on a fixed port.
  std::vector<std::string> arguments = {
      "--dir=" + directory.string(),    "--interface=127.0.0.2",       "--enable-dht=false",          "--enable-dht6=false",
      "--bt-enable-lpd=false",          "--enable-peer-exchange=false", "--disable-ipv6=true",
      "--listen-port=" + std::to_string(free_port()), "--console-log-level=warn", "--summary-interval=0",
      "--file-allocation=none",         "--bt-detach-seed-only=false"};
  // A seeder hashes the files already on disk, so it starts complete; a seed ratio of 0.0 keeps it
  // seeding for as long as the test needs it.
  if (seed) {
    arguments.push_back("--check-integrity=true");
    arguments.push_back("--seed-ratio=0.0");
  } else {
    // A fetching aria2c stops seeding as soon as it is complete and exits, which is what lets the
    // create test wait for its exit code.
    arguments.push_back("--seed-time=0");
  }
  // Extra options go before the torrent path, which must stay the last argument.
  for (auto& argument : extra) arguments.push_back(std::move(argument));
  arguments.push_back(torrent.string());
  return std::make_unique<ChildProcess>("aria2c", arguments, std::map<std::string, std::string>{}, log);
}

// Builds the core's configuration text; saveas makes download_dir the default destination for
// downloads added without one. With DHT, local discovery, UPnP and NAT-PMP off, peers can come
// only from the tracker, which keeps each test limited to the seeder it started.
std::string core_config(const fs::path& download_dir) {
  // The overlay is off: these tests are about the download engine alone.
  return "[vorn]\nenabled = False\n"
         "[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n"
         "[download_defaults]\nnumber_hops = 0\nsafeseeding_enabled = False\nsaveas = " +
         download_dir.string() + "\n";
}

// Waits for a status; on a time-out the failure shows what the list said last.
::testing::AssertionResult wait_for_status(const RestClient& client, const std::string& infohash,
                                           const std::string& status, std::chrono::milliseconds timeout = 120s) {
  // A record that is still null means the download is not listed yet, which counts as not reached
  // rather than as a failure.
  const bool reached = wait_until([&] {
    const auto record = download_record(client, infohash);
    return !record.is_null() && record["status"] == status;
  }, timeout);
  // Returning an AssertionResult lets callers both ASSERT on it and stream further detail after
  // it.
  if (reached) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << infohash << " never reached " << status
                                       << "; the list says: " << client.get("/downloads").body;
}

// Flips one byte in the middle of a file and puts its modification time back, so only a
// full re-hash can notice.
void corrupt_keeping_time(const fs::path& file) {
  // The modification time is saved before anything is written so it can be put back afterwards.
  const auto written = fs::last_write_time(file);
  auto data = read_file(file);
  // XOR with a nonzero value always changes the byte; for a 3 MiB file the middle index is
  // 1572864.
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x5a);
  {
    // Opening with in and out together keeps the file's length instead of truncating it, so only
    // the single byte below is rewritten.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(data.size() / 2));
    stream.put(data[data.size() / 2]);
  }
  // The stream has been closed by the end of the inner scope, so no later flush can move the time
  // again after it is restored here.
  fs::last_write_time(file, written);
}

// The pieces present in a download record asked with "?get_pieces=1".
std::vector<bool> pieces_present(const json& record) {
  // A failed base64 decode gives an empty string, which leaves every piece marked missing.
  const auto bits = corvane::base64_decode(record["pieces"].get<std::string>()).value_or("");
  // The vector is sized from total_pieces, not from the bitfield, so pieces beyond the decoded
  // bytes also stay false.
  std::vector<bool> present(record["total_pieces"].get<std::size_t>());
  // Bits are read most significant first: piece 9 is byte 1 under mask 0x80 >> 1, that is 0x40.
  for (std::size_t i = 0; i < present.size() && i / 8 < bits.size(); ++i)
    present[i] = (static_cast<unsigned char>(bits[i / 8]) & (0x80 >> (i % 8))) != 0;
  return present;
}

// GET of a streamed file with an optional Range header.
HttpResponse get_stream(const RestClient& client, const std::string& infohash, int fileindex,
                        const std::optional<std::string>& range, std::chrono::milliseconds timeout = 120s) {
  // The API key goes in a header on every call; the Range header is added only when a range is
  // given, so std::nullopt asks for the whole file.
  std::map<std::string, std::string> headers = {{"X-Api-Key", client.api_key()}};
  if (range) headers["Range"] = *range;
  // The timeout is passed through, so a caller can give up on a slow answer and have the request
  // throw mid-body.
  return http_request(client.port(), "GET", "/downloads/" + infohash + "/stream/" + std::to_string(fileindex), "",
                      headers, timeout);
}

// Fixture whose only addition is starting a core that is ready for download requests.
class Downloads : public ::testing::Test {
 protected:
  // Starts a core with core_config(download_dir) and state under root; passing the same root again
  // restarts on the state the earlier core left behind.
  std::unique_ptr<CoreProcess> start_core(const fs::path& root, const fs::path& download_dir) {
    auto core = std::make_unique<CoreProcess>(CoreOptions{.root_state_dir = root, .config_text = core_config(download_dir)});
    core->wait_for_api_port();
    // The download list answers once the resume files are loaded.
    const auto client = core->client();
    // Polls until /downloads answers 200 with checkpoints.all_loaded true, for at most 30 s; the
    // result is not checked, so a core that never gets there is returned anyway and the test's own
    // assertions fail later.
    wait_until([&] {
      const auto response = client.get("/downloads");
      return response.status == 200 && response.json()["checkpoints"]["all_loaded"] == true;
    }, 30s);
    return core;
  }
};

}  // namespace

// A two-file torrent travels from aria2c through an HTTP tracker into the core, and the record,
// event, torrent and file list are then checked against the originals.
TEST_F(Downloads, TorrentFileDownloadsFromARealSeederToIdenticalFiles) {
  TestDirectory dir("file-torrent");
  Tracker tracker(dir / "tracker");
  const auto content = make_content(dir / "seed", "album", {{"one.bin", 5 * 1024 * 1024 + 17}, {"sub/two.bin", 3 * 1024 * 1024}},
                                    {tracker.http_url()}, 11);
  tracker.allow(content.infohash);
  auto seeder = start_aria2(content.torrent, content.parent, true, dir / "aria2-seed.log");
  // The core starts only once the tracker lists the seeder, so its announce already gets a peer
  // back.
  ASSERT_TRUE(wait_until([&] { return tracker.seeders(content.infohash) > 0; }, 60s)) << seeder->output();

  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  auto events = core->events();
  // Waiting for the greeting before adding the download means the event stream is already open
  // when the finished event is sent later.
  ASSERT_TRUE(events.wait_for_topic("events_start", 20s));

  const auto response =
      client.put("/downloads", {{"uri", file_uri(content.torrent)}, {"anon_hops", 0}, {"safe_seeding", 0}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.json(), json({{"started", true}, {"infohash", content.infohash}}));

  // The extra message shows the record at the moment of failure, in addition to the whole list
  // from wait_for_status.
  ASSERT_TRUE(wait_for_status(client, content.infohash, "SEEDING")) << download_record(client, content.infohash).dump();
  // The query flags add files, peers and pieces to the record; the tracker list is read from it
  // below.
  const auto record = download_record(client, content.infohash, "?get_files=1&get_peers=1&get_pieces=1");
  EXPECT_EQ(record["progress"], 1.0);
  // In this test the SEEDING status goes together with status code 4.
  EXPECT_EQ(record["status_code"], 4);
  EXPECT_EQ(record["name"], "album");
  // 5 MiB + 17 plus 3 MiB gives 8 MiB + 17.
  EXPECT_EQ(record["size"], 8 * 1024 * 1024 + 17);
  EXPECT_EQ(record["hops"], 0);
  EXPECT_EQ(record["anon_download"], false);
  EXPECT_EQ(record["destination"], (dir / "downloads").string());
  EXPECT_EQ(record["error"], "");
  ASSERT_EQ(record["files"].size(), 2u);
  for (const auto& file : record["files"]) {
    EXPECT_EQ(file["included"], true);
    EXPECT_EQ(file["progress"], 1.0);
  }
  bool tracker_working = false;
  // If the tracker URL were listed twice, the last entry would decide the result.
  for (const auto& entry : record["trackers"])
    if (entry["url"] == tracker.http_url()) tracker_working = entry["status"] == "Working";
  EXPECT_TRUE(tracker_working) << record["trackers"].dump();
  expect_same_files(content, dir / "downloads");

  // The record already shows SEEDING, yet the event is still awaited with its own time-out, since
  // it is delivered over the separate event stream.
  const auto finished = events.wait_for_topic("torrent_finished", 30s);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["kwargs"]["infohash"], content.infohash);
  EXPECT_EQ((*finished)["kwargs"]["name"], "album");
  EXPECT_EQ((*finished)["kwargs"]["hidden"], false);

  // The engine gives back an equivalent .torrent and the file list.
  const auto torrent = client.get("/downloads/" + content.infohash + "/torrent");
  ASSERT_EQ(torrent.status, 200);
  EXPECT_EQ(torrent.headers.at("content-type"), "application/x-bittorrent");
  EXPECT_EQ(torrent.headers.at("content-disposition"), "attachment; filename=" + content.infohash + ".torrent");
  // The returned torrent need not be byte-identical to the original; it must only decode to the
  // same infohash.
  EXPECT_EQ(corvane::to_hex(corvane::TorrentDef::load_from_memory(torrent.body)->get_infohash()), content.infohash);
  const auto files = client.get("/downloads/" + content.infohash + "/files").json()["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["name"], "one.bin");
  // Names follow the sorted order the files were created in.
  EXPECT_EQ(files[1]["name"], "sub/two.bin");
  // terminate returns the core's exit status; 0 means it shut down cleanly.
  EXPECT_EQ(core->terminate(), 0);
}

// A magnet with only a UDP tracker: the core must get the metainfo from the seeder, first through
// the information lookup and then for the download itself.
TEST_F(Downloads, MagnetLinkGetsItsMetainfoFromTheSeederAndCompletes) {
  TestDirectory dir("magnet");
  Tracker tracker(dir / "tracker");
  // The seeder announces over HTTP; the core, given only the UDP address, over UDP.
  const auto content = make_content(dir / "seed", "clip.bin", {{"", 6 * 1024 * 1024 + 5}}, {tracker.http_url()}, 21);
  tracker.allow(content.infohash);
  auto seeder = start_aria2(content.torrent, content.parent, true, dir / "aria2-seed.log");
  ASSERT_TRUE(wait_until([&] { return tracker.seeders(content.infohash) > 0; }, 60s)) << seeder->output();

  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  // The tracker URL is percent-encoded inside the magnet, and the whole magnet is encoded once
  // more where it becomes a query parameter.
  const auto magnet = "magnet:?xt=urn:btih:" + content.infohash + "&dn=clip.bin&tr=" + percent_encode(tracker.udp_url());

  const auto info = client.get("/torrentinfo?hops=0&uri=" + percent_encode(magnet));
  ASSERT_EQ(info.status, 200) << info.body;
  const auto answer = info.json();
  // Before the download exists the field is null; afterwards it is true.
  EXPECT_TRUE(answer["download_exists"].is_null());
  // metainfo arrives as hex of JSON text, so it is decoded from hex before being parsed; value()
  // throws if the hex is invalid.
  const auto metainfo = json::parse(corvane::from_hex(answer["metainfo"].get<std::string>()).value());
  EXPECT_EQ(metainfo["info"]["name"], "clip.bin");
  EXPECT_EQ(metainfo["info"]["length"], 6 * 1024 * 1024 + 5);
  // Each piece hash is 20 bytes, which is 40 hex characters.
  EXPECT_EQ(metainfo["info"]["pieces"].get<std::string>().size() % 40, 0u);  // hex of the piece hashes
  // The lookup left nothing behind in the list.
  EXPECT_TRUE(client.get("/downloads").json()["downloads"].empty());

  // safe_seeding as a boolean here, against a number in the first test.
  const auto started = client.put("/downloads", {{"uri", magnet}, {"anon_hops", 0}, {"safe_seeding", false}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["infohash"], content.infohash);
  ASSERT_TRUE(wait_for_status(client, content.infohash, "SEEDING")) << download_record(client, content.infohash).dump();
  expect_same_files(content, dir / "downloads");
  // Now that the download exists, the torrent information says so.
  EXPECT_EQ(client.get("/torrentinfo?uri=" + percent_encode(magnet)).json()["download_exists"], true);
  EXPECT_EQ(core->terminate(), 0);
}

// Error answers of the REST API, then stop, resume, recheck, file selection, moving and both kinds
// of removal on one torrent seeded from where it was made.
TEST_F(Downloads, ControlsAndTheirErrorTexts) {
  TestDirectory dir("controls");
  // No trackers: the content is seeded where it was written and nothing needs to connect to it.
  const auto content = make_content(dir / "data", "set", {{"a.bin", 2 * 1024 * 1024}, {"b.bin", 1024 * 1024}}, {}, 31);
  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  const std::string ih = content.infohash;
  const auto path = "/downloads/" + ih;

  // Seeding the content where it lies.
  ASSERT_EQ(client.put("/downloads", {{"uri", file_uri(content.torrent)}, {"destination", content.parent.string()}}).status,
            200);
  ASSERT_TRUE(wait_for_status(client, ih, "SEEDING"));

  // One refused request: the HTTP method, path, JSON body (null for none), expected status and
  // expected JSON answer (null to accept any error string).
  struct BadRequest {
    std::string label;
    std::string method;
    std::string target;
    json body;
    int status;
    json answer;
  };
  // Forty hex characters make a well-formed infohash that no download has.
  const std::string missing = std::string(40, 'a');
  // Every case is refused, so the download stays as it was for the steps after the table,
  // including the DELETE aimed at the real path.
  const std::vector<BadRequest> cases = {
      {"put without uri", "PUT", "/downloads", json::object(), 400, {{"error", "uri parameter missing"}}},
      {"anonymous without safe seeding", "PUT", "/downloads", {{"uri", file_uri(content.torrent)}, {"anon_hops", 1}},
       400, {{"error", "Cannot set anonymous download without safe seeding enabled"}}},
      {"unknown scheme", "PUT", "/downloads", {{"uri", "gopher://x"}}, 500, {{"error", "invalid uri"}}},
      {"missing torrent file", "PUT", "/downloads", {{"uri", file_uri(dir / "none.torrent")}}, 500, nullptr},
      {"delete without remove_data", "DELETE", path, json::object(), 400, {{"error", "remove_data parameter missing"}}},
      {"delete unknown", "DELETE", "/downloads/" + missing, {{"remove_data", false}}, 404,
       {{"error", "this download does not exist"}}},
      {"patch unknown", "PATCH", "/downloads/" + missing, {{"state", "stop"}}, 404,
       {{"error", "this download does not exist"}}},
      {"index out of range", "PATCH", path, {{"selected_files", {0, 2}}}, 400, {{"error", "index out of range"}}},
      {"negative index", "PATCH", path, {{"selected_files", {-1}}}, 400, {{"error", "index out of range"}}},
      {"hops with another key", "PATCH", path, {{"anon_hops", 1}, {"state", "stop"}}, 400,
       {{"error", "anon_hops must be the only parameter in this request"}}},
      {"unknown state", "PATCH", path, {{"state", "fly"}}, 400, {{"error", "unknown state parameter"}}},
      {"vod flag not boolean", "PATCH", path, {{"vod_mode", "yes"}}, 400, {{"error", "vod_mode must be bool flag"}}},
      {"vod without file", "PATCH", path, {{"vod_mode", true}}, 400,
       {{"error", "fileindex is necessary to enable vod_mode"}}},
      {"files of unknown", "GET", "/downloads/" + missing + "/files", nullptr, 404,
       {{"error", "this download does not exist"}}},
      {"torrent of unknown", "GET", "/downloads/" + missing + "/torrent", nullptr, 404,
       {{"error", "this download does not exist"}}},
      {"info without uri", "GET", "/torrentinfo", nullptr, 400, {{"error", "uri parameter missing"}}},
      {"info bad hops", "GET", "/torrentinfo?hops=x&uri=magnet:?dn=a", nullptr, 400,
       {{"error", "wrong value of 'hops' parameter: x"}}},
      {"info magnet without infohash", "GET", "/torrentinfo?uri=" + percent_encode("magnet:?dn=a"), nullptr, 400,
       {{"error", "missing infohash"}}},
      {"info unknown scheme", "GET", "/torrentinfo?uri=" + percent_encode("ftp://x/y"), nullptr, 400,
       {{"error", "invalid uri"}}},
      {"info missing file", "GET", "/torrentinfo?uri=" + percent_encode(file_uri(dir / "none.torrent")), nullptr, 500,
       {{"error", "error while decoding torrent file: " + (dir / "none.torrent").string()}}},
      {"create without files", "POST", "/createtorrent", {{"files", json::array()}}, 400,
       {{"error", "files parameter missing"}}},
  };
  // SCOPED_TRACE adds the case label to each failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A null body is sent as an empty string rather than the text "null".
    const auto response = client.request(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(response.status, c.status) << response.body;
    // Cases whose text depends on the system, such as the missing torrent file, only need some
    // error string.
    if (!c.answer.is_null()) EXPECT_EQ(response.json(), c.answer);
    else EXPECT_TRUE(response.json()["error"].is_string()) << response.body;
  }

  // Stop, resume and recheck.
  ASSERT_EQ(client.patch(path, {{"state", "stop"}}).json(), json({{"modified", true}, {"infohash", ih}}));
  EXPECT_TRUE(wait_for_status(client, ih, "STOPPED", 30s));
  ASSERT_EQ(client.patch(path, {{"state", "resume"}}).status, 200);
  EXPECT_TRUE(wait_for_status(client, ih, "SEEDING", 30s));
  // The data is untouched, so a full recheck returns to SEEDING with progress 1.0.
  ASSERT_EQ(client.patch(path, {{"state", "recheck"}}).status, 200);
  EXPECT_TRUE(wait_for_status(client, ih, "SEEDING", 60s));
  EXPECT_EQ(download_record(client, ih)["progress"], 1.0);

  // Selected files.
  ASSERT_EQ(client.patch(path, {{"selected_files", {1}}}).status, 200);
  const auto files = client.get(path + "/files").json()["files"];
  EXPECT_EQ(files[0]["included"], false);
  EXPECT_EQ(files[1]["included"], true);

  // Moving: to a missing directory is refused with its own text, then moved for real.
  const auto nowhere = (dir / "nowhere").string();
  // A move to a missing directory still gets status 200; the refusal is only in the body.
  const auto refused = client.patch(path, {{"state", "move_storage"}, {"dest_dir", nowhere}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json(), json({{"error", "Target directory (" + nowhere + ") does not exist"}}));
  fs::create_directories(dir / "moved");
  ASSERT_EQ(client.patch(path, {{"state", "move_storage"}, {"dest_dir", (dir / "moved").string()}}).status, 200);
  // Moving happens in the background, so the moved file and the new destination are each polled
  // for.
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "moved" / "set" / "b.bin"); }, 30s));
  EXPECT_TRUE(wait_until([&] { return download_record(client, ih)["destination"] == (dir / "moved").string(); }, 10s));

  // Removing without the data keeps the files; with it, they go.
  const auto checkpoint = core->state_dir() / "dlcheckpoints" / (ih + ".conf");
  EXPECT_TRUE(fs::exists(checkpoint));
  EXPECT_EQ(client.del(path, {{"remove_data", false}}).json(), json({{"removed", true}, {"infohash", ih}}));
  EXPECT_TRUE(client.get("/downloads").json()["downloads"].empty());
  EXPECT_FALSE(fs::exists(checkpoint));
  EXPECT_TRUE(fs::exists(dir / "moved" / "set" / "b.bin"));

  // Adding again with the moved directory as destination finds the files there and seeds without
  // downloading.
  ASSERT_EQ(client.put("/downloads", {{"uri", file_uri(content.torrent)}, {"destination", (dir / "moved").string()}}).status,
            200);
  ASSERT_TRUE(wait_for_status(client, ih, "SEEDING"));
  EXPECT_EQ(client.del(path, {{"remove_data", true}}).status, 200);
  // With remove_data true the files go, which is polled for since deletion happens after the
  // answer.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / "moved" / "set" / "b.bin"); }, 30s));
  EXPECT_EQ(core->terminate(), 0);
}

// A completed download and a stopped one come back after an orderly shutdown: the complete one
// without a re-hash, the stopped one still stopped.
TEST_F(Downloads, RestartRestoresDownloadsCompleteOnesWithoutRehash) {
  TestDirectory dir("restart");
  const auto complete = make_content(dir / "data", "complete.bin", {{"", 3 * 1024 * 1024}}, {}, 41);
  const auto stopped = make_content(dir / "data", "stopped.bin", {{"", 1024 * 1024}}, {}, 42);
  {
    auto core = start_core(dir / "core", dir / "downloads");
    auto client = core->client();
    // Both contents are seeded in place from their parent directory, so each becomes SEEDING
    // without any peer.
    for (const auto* content : {&complete, &stopped}) {
      ASSERT_EQ(client.put("/downloads", {{"uri", file_uri(content->torrent)}, {"destination", content->parent.string()}})
                    .status,
                200);
      ASSERT_TRUE(wait_for_status(client, content->infohash, "SEEDING"));
    }
    ASSERT_EQ(client.patch("/downloads/" + stopped.infohash, {{"state", "stop"}}).status, 200);
    ASSERT_TRUE(wait_for_status(client, stopped.infohash, "STOPPED", 30s));
    EXPECT_EQ(core->terminate(), 0);
  }
  // Only a full re-hash would notice this change.
  corrupt_keeping_time(complete.file(""));

  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  const auto listed = client.get("/downloads").json();
  // start_core has already waited for all_loaded, so both checkpoints are counted and loaded when
  // the list is read.
  EXPECT_EQ(listed["checkpoints"]["total"], 2);
  EXPECT_EQ(listed["checkpoints"]["loaded"], 2);
  EXPECT_EQ(listed["downloads"].size(), 2u);
  ASSERT_TRUE(wait_for_status(client, complete.infohash, "SEEDING", 60s));
  EXPECT_EQ(download_record(client, complete.infohash)["progress"], 1.0);
  // The stopped one stays stopped, also a few seconds later.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(download_record(client, stopped.infohash)["status"], "STOPPED");
  EXPECT_EQ(core->terminate(), 0);
}

// The core is killed partway through a tracker-backed download, then restarted on the same state
// directory; the download must come back and finish with the exact bytes.
TEST_F(Downloads, KillDuringADownloadThenResumeAndCompleteWithCorrectData) {
  TestDirectory dir("kill");
  Tracker tracker(dir / "tracker");
  const auto content = make_content(dir / "seed", "big.bin", {{"", 24 * 1024 * 1024}}, {tracker.http_url()}, 51);
  tracker.allow(content.infohash);
  // A slow seeder, so the download is surely cut in the middle.
  auto seeder = start_aria2(content.torrent, content.parent, true, dir / "aria2-seed.log", {"--max-upload-limit=1500K"});
  ASSERT_TRUE(wait_until([&] { return tracker.seeders(content.infohash) > 0; }, 60s)) << seeder->output();
  {
    auto core = start_core(dir / "core", dir / "downloads");
    auto client = core->client();
    ASSERT_EQ(client.put("/downloads", {{"uri", file_uri(content.torrent)}}).status, 200);
    ASSERT_TRUE(wait_until([&] {
      const auto record = download_record(client, content.infohash);
      return !record.is_null() && record["progress"].get<double>() > 0.25;
    }, 120s));
    const auto progress = download_record(client, content.infohash)["progress"].get<double>();
    // Checks that the kill really lands before the download is nearly done.
    EXPECT_LT(progress, 0.9);
    // This is the kill -9 case named at the top: unlike terminate, there is no exit status to
    // check and no orderly shutdown to wait for.
    core->kill();
  }
  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  // Checked at once, because start_core has already waited for all checkpoints to load.
  ASSERT_FALSE(download_record(client, content.infohash).is_null()) << "the download did not come back";
  ASSERT_TRUE(wait_for_status(client, content.infohash, "SEEDING", 180s))
      << download_record(client, content.infohash).dump();
  expect_same_files(content, dir / "downloads");
  EXPECT_EQ(core->terminate(), 0);
}

// The core makes and seeds a torrent through /createtorrent, and aria2c fetches it from the core
// alone.
TEST_F(Downloads, CreatedTorrentIsSeededAndFetchedByAria2) {
  TestDirectory dir("create");
  Tracker tracker(dir / "tracker");
  // The files sit under show, so the torrent's name comes from that folder, not from the name in
  // the request.
  write_file(dir / "made" / "show" / "episode.bin", random_bytes(4 * 1024 * 1024 + 3, 61));
  write_file(dir / "made" / "show" / "extra" / "notes.txt", "some notes\n");
  fs::create_directories(dir / "export");
  // The info dictionary depends on the files only, so the infohash is known in advance.
  const auto expected = corvane::create_torrent_file(
      {dir / "made" / "show" / "episode.bin", dir / "made" / "show" / "extra" / "notes.txt"}, corvane::BencodeValue::dict());
  tracker.allow(corvane::to_hex(expected.infohash));
  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();

  // The requested name contains a path separator; it becomes the file name of the export.
  const json request = {{"files", {(dir / "made" / "show" / "episode.bin").string(),
                                   (dir / "made" / "show" / "extra" / "notes.txt").string()}},
                        {"name", "../My Show"},
                        {"description", "made for a test"},
                        {"trackers", {tracker.http_url()}},
                        {"export_dir", (dir / "export").string()}};
  // With download=1 the created torrent is also added to the core, which is why it is later
  // awaited as SEEDING.
  const auto response = client.request("POST", "/createtorrent?download=1", request.dump());
  ASSERT_EQ(response.status, 200) << response.body;
  // rfind at position 0 equals 0 only when the header starts with "text/plain".
  EXPECT_EQ(response.headers.at("content-type").rfind("text/plain", 0), 0u);
  const auto encoded = json::parse(response.body)["torrent"].get<std::string>();
  // The exported file is the same torrent, named without leaving its folder.
  ASSERT_TRUE(fs::exists(dir / "export" / ".._My Show.torrent"));
  const auto exported = read_file(dir / "export" / ".._My Show.torrent");
  const auto tdef = corvane::TorrentDef::load_from_memory(exported);
  EXPECT_EQ(tdef->get_name_as_unicode(), "show");
  // No "meta version" key in info means a version 1 torrent.
  EXPECT_FALSE(tdef->get_metainfo()->find_dict("info")->contains("meta version"));  // version 1 only
  EXPECT_EQ(*tdef->get_metainfo()->find_string("comment"), "made for a test");
  EXPECT_EQ(tdef->get_trackers_as_single_tuple(), std::vector<std::string>{tracker.http_url()});
  EXPECT_FALSE(encoded.empty());

  const auto infohash = corvane::to_hex(tdef->get_infohash());
  EXPECT_EQ(tdef->get_infohash(), expected.infohash);
  ASSERT_TRUE(wait_for_status(client, infohash, "SEEDING"));
  // aria2c finds its only peer through the tracker, so the core must be announced there first.
  ASSERT_TRUE(wait_until([&] { return tracker.seeders(infohash) > 0; }, 60s));

  const auto fetched = dir / "fetched";
  auto leecher = start_aria2(dir / "export" / ".._My Show.torrent", fetched, false, dir / "aria2-leech.log");
  // The leecher exits on its own after completing, so exit status 0 means the whole torrent was
  // fetched.
  EXPECT_EQ(leecher->wait(180s), 0) << leecher->output();
  EXPECT_TRUE(read_file(fetched / "show" / "episode.bin") == read_file(dir / "made" / "show" / "episode.bin"));
  EXPECT_EQ(read_file(fetched / "show" / "extra" / "notes.txt"), "some notes\n");
  EXPECT_EQ(core->terminate(), 0);
}

// Torrents fetched over HTTP: a normal one is read, a missing one and one above the size cap are
// refused, both for the information lookup and for adding.
TEST_F(Downloads, TorrentsGivenByUrlAreFetchedWithACap) {
  TestDirectory dir("url");
  // 300000 bytes: one small file served by a local web server next to its torrent.
  const auto content = make_content(dir / "served", "served.bin", {{"", 300000}}, {}, 71);
  write_file(dir / "served" / "link.txt", "magnet:?xt=urn:btih:" + content.infohash + "&dn=served.bin\n");
  write_file(dir / "served" / "huge.torrent", std::string(9 * 1024 * 1024, 'x'));  // above the 8 MiB cap
  const int http_port = free_port();
  // Python's built-in web server serves the content directory on a free loopback port.
  ChildProcess server("python3",
                      {"-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1", "--directory",
                       (dir / "served").string()},
                      {}, dir / "http.log");
  const auto base = "http://127.0.0.1:" + std::to_string(http_port) + "/";
  // Polls until the server answers; a refused connection throws and counts as not ready yet.
  ASSERT_TRUE(wait_until([&] {
    try {
      return http_request(http_port, "GET", "/served.bin.torrent", "", {}, 1s).status == 200;
    } catch (...) {
      return false;
    }
  }, 20s));

  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  const auto info = client.get("/torrentinfo?uri=" + percent_encode(base + "served.bin.torrent"));
  ASSERT_EQ(info.status, 200) << info.body;
  const auto metainfo = json::parse(corvane::from_hex(info.json()["metainfo"].get<std::string>()).value());
  EXPECT_EQ(metainfo["info"]["name"], "served.bin");

  const auto missing = client.get("/torrentinfo?uri=" + percent_encode(base + "missing.torrent"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.json()["error"].is_string());
  const auto huge = client.get("/torrentinfo?uri=" + percent_encode(base + "huge.torrent"));
  EXPECT_EQ(huge.status, 500) << huge.body;

  // The content is right where the download goes, so it seeds after its check.
  const auto added = client.put("/downloads", {{"uri", base + "served.bin.torrent"}, {"destination", content.parent.string()}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json()["infohash"], content.infohash);
  EXPECT_TRUE(wait_for_status(client, content.infohash, "SEEDING"));
  // The size cap also applies when adding a download, not only to the information lookup.
  const auto refused = client.put("/downloads", {{"uri", base + "huge.torrent"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.json()["error"].is_string());
  EXPECT_EQ(core->terminate(), 0);
}

// The plain session's peer fingerprint comes from the core's public key, and the proxy password is
// kept out of the settings answer, the output and the saved session state.
TEST_F(Downloads, PlainSessionPeerIdIsTheMemberIdAndNoSecretIsShown) {
  TestDirectory dir("identity");
  // Built directly rather than through start_core because the config gets an extra libtorrent
  // section with proxy settings appended.
  auto core = std::make_unique<CoreProcess>(CoreOptions{
      .root_state_dir = dir / "core",
      .config_text = core_config(dir / "downloads") +
                     "[libtorrent]\nproxy_type = 3\nproxy_server = 127.0.0.1:9\nproxy_auth = someone:s3cr3t-pa55\n"});
  core->wait_for_api_port();
  auto client = core->client();
  auto events = core->events();
  const auto greeting = events.wait_for_topic("events_start", 20s);
  ASSERT_TRUE(greeting);
  // The public key is read from the events_start greeting; from_hex gives an empty result on bad
  // hex, which the next check catches.
  const auto public_key = vorn::from_hex((*greeting)["kwargs"]["public_key"].get<std::string>());
  ASSERT_TRUE(public_key);
  // The plain session exists once something uses it.
  const auto content = make_content(dir / "data", "x.bin", {{"", 1000}}, {}, 81);
  // Only the add is needed to create the session; the test does not wait for the download.
  ASSERT_EQ(client.put("/downloads", {{"uri", file_uri(content.torrent)}, {"destination", content.parent.string()}}).status,
            200);
  const auto settings = client.get("/libtorrent/settings?hop=0");
  ASSERT_EQ(settings.status, 200);
  // The fingerprint is the hex of key_to_hash applied to the greeted public key.
  EXPECT_EQ(settings.json()["settings"]["peer_fingerprint"], vorn::to_hex(vorn::key_to_hash(*public_key)));
  EXPECT_EQ(settings.json()["settings"]["proxy_username"], "someone");
  // The username is shown while the password appears nowhere in the answer.
  EXPECT_EQ(settings.body.find("s3cr3t-pa55"), std::string::npos);
  // No download uses two hops, so that session has no settings.
  EXPECT_EQ(client.get("/libtorrent/settings?hop=2").json(), json({{"hop", 2}, {"settings", json::object()}}));
  EXPECT_EQ(core->terminate(), 0);
  // Checked after terminate, so the output and lt.state are complete when they are searched.
  EXPECT_EQ(core->output().find("s3cr3t-pa55"), std::string::npos);
  EXPECT_EQ(read_file(core->state_dir() / "lt.state").find("s3cr3t-pa55"), std::string::npos);
}

// A one-hop download with no tunnels available must stay idle: no tracker announce, no peers, no
// bytes, and its session is confined to loopback behind its proxy.
TEST_F(Downloads, AnonymousDownloadSendsNothingOutsideItsProxy) {
  TestDirectory dir("anonymous");
  Tracker tracker(dir / "tracker");
  const auto content = make_content(dir / "seed", "secret.bin", {{"", 2 * 1024 * 1024}}, {tracker.http_url()}, 91);
  tracker.allow(content.infohash);
  auto seeder = start_aria2(content.torrent, content.parent, true, dir / "aria2-seed.log");
  ASSERT_TRUE(wait_until([&] { return tracker.seeders(content.infohash) > 0; }, 60s)) << seeder->output();

  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  // Anonymous hops need safe seeding, as the controls test shows by its refusal without it.
  const auto added = client.put("/downloads", {{"uri", file_uri(content.torrent)}, {"anon_hops", 1}, {"safe_seeding", 1}});
  ASSERT_EQ(added.status, 200) << added.body;
  // No tunnels carry SOCKS5 traffic yet: the download must not reach the tracker or the seeder.
  std::this_thread::sleep_for(10s);
  const auto record = download_record(client, content.infohash);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["hops"], 1);
  EXPECT_EQ(record["anon_download"], true);
  EXPECT_EQ(record["progress"], 0.0);
  EXPECT_EQ(record["num_connected_peers"], 0);
  EXPECT_EQ(record["num_connected_seeds"], 0);
  EXPECT_EQ(record["total_down"], 0);
  // A scrape count of zero leechers means the core never announced to this tracker.
  EXPECT_EQ(tracker.scrape(content.infohash, "incomplete"), 0) << "the core announced outside its proxy";
  // Exactly one seeder: aria2c, and nothing from the core.
  EXPECT_EQ(tracker.seeders(content.infohash), 1);
  const auto settings = client.get("/libtorrent/settings?hop=1").json()["settings"];
  EXPECT_EQ(settings["proxy_hostname"], "127.0.0.1");
  EXPECT_EQ(settings["proxy_type"], 2);
  // Listening only on loopback keeps the anonymous session off the outside network.
  EXPECT_TRUE(settings["listen_interfaces"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(settings["outgoing_interfaces"], "");
  EXPECT_EQ(settings["enable_lsd"], false);
  EXPECT_EQ(settings["enable_upnp"], false);
  EXPECT_EQ(settings["enable_natpmp"], false);
  EXPECT_EQ(core->terminate(), 0);
}

// Byte-range streaming while a rate-limited seeder is still uploading: a middle range is served
// early, pieces near the reader come before the rest, bad ranges are refused, and several readers
// at once get the right bytes.
TEST_F(Downloads, StreamsByteRangesFromTheMiddleWhileDownloadingFromASlowSeeder) {
  TestDirectory dir("stream");
  Tracker tracker(dir / "tracker");
  constexpr std::int64_t MiB = 1024 * 1024;
  constexpr std::int64_t piece = 256 * 1024;
  // 24 MiB + 13 bytes in 256 KiB pieces makes 96 full pieces plus one of 13 bytes, 97 in all.
  const std::int64_t size = 24 * MiB + 13;
  const auto content = make_content(dir / "seed", "film.bin", {{"", static_cast<std::size_t>(size)}}, {tracker.http_url()},
                                    41, piece);
  tracker.allow(content.infohash);
  // 1 MiB/s: the whole file takes about 24 s, so streaming happens while it downloads.
  auto seeder = start_aria2(content.torrent, content.parent, true, dir / "aria2-seed.log", {"--max-upload-limit=1M"});
  ASSERT_TRUE(wait_until([&] { return tracker.seeders(content.infohash) > 0; }, 60s)) << seeder->output();
  // The original is read before the core starts, to compare every streamed range against.
  const auto original = read_file(content.file(""));

  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  const std::string ih = content.infohash;
  ASSERT_EQ(client.put("/downloads", {{"uri", file_uri(content.torrent)}}).status, 200);

  // A player jumps to the middle at once: the bytes arrive as asked, before the file is complete.
  const std::int64_t first = 12 * MiB, last = 13 * MiB - 1;
  // Requested right after the add, long before the download could reach the middle unaided; bytes
  // 12 MiB to 13 MiB - 1 lie in pieces 48 to 51.
  const auto middle = get_stream(client, ih, 0, "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  ASSERT_EQ(middle.status, 206) << middle.body.substr(0, 200);
  EXPECT_EQ(middle.headers.at("content-range"),
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  // 13 MiB - 1 minus 12 MiB, plus 1, is exactly 1048576 bytes.
  EXPECT_EQ(middle.headers.at("content-length"), std::to_string(last - first + 1));
  EXPECT_EQ(middle.headers.at("accept-ranges"), "bytes");
  EXPECT_EQ(middle.headers.at("content-type"), "application/octet-stream");
  EXPECT_TRUE(middle.body == original.substr(first, last - first + 1)) << "wrong bytes in the middle range";

  // The pieces near the reader came first: its range is present, while the stretch between
  // the header and the reader, which nobody asked for yet, is mostly still missing.
  const auto record = download_record(client, ih, "?get_pieces=1");
  EXPECT_LT(record["progress"].get<double>(), 1.0);
  const auto present = pieces_present(record);
  // Ceiling division: (size + piece - 1) / piece gives 97 here.
  ASSERT_EQ(present.size(), static_cast<std::size_t>((size + piece - 1) / piece));
  for (auto index = first / piece; index <= last / piece; ++index) EXPECT_TRUE(present[index]) << "piece " << index;
  int between = 0;
  // The header counts up to 5 MiB, pieces 0 to 20, so the gap runs from piece 21 up to but
  // excluding 48: 27 pieces.
  const auto header_end = 5 * MiB / piece + 1, reader_start = first / piece;
  for (auto index = header_end; index < reader_start; ++index) between += present[index] ? 1 : 0;
  // Integer division makes the limit 13: fewer than half of the 27 pieces in the gap may be
  // present.
  EXPECT_LT(between, (reader_start - header_end) / 2) << record["pieces"];
  EXPECT_EQ(record["vod_mode"], true);
  EXPECT_EQ(record["vod_header_progress"], 1.0);
  EXPECT_EQ(record["vod_footer_progress"], 1.0);
  for (const auto* key : {"vod_prebuffering_progress", "vod_prebuffering_progress_consec"})
    EXPECT_TRUE(record[key].is_number()) << key;

  // A range at the file size, several ranges at once, and a file that is not in the torrent.
  const auto at_end = get_stream(client, ih, 0, "bytes=" + std::to_string(size) + "-");
  EXPECT_EQ(at_end.status, 416);
  EXPECT_EQ(at_end.body, "Requested Range Not Satisfiable");
  // More than one range in one request is answered with 416 as well.
  EXPECT_EQ(get_stream(client, ih, 0, "bytes=0-9,20-29").status, 416);
  // The torrent has one file, so index 1 is out of range and answered like the PATCH error.
  const auto no_file = get_stream(client, ih, 1, std::nullopt);
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(no_file.json(), json({{"error", "index out of range"}}));
  EXPECT_EQ(get_stream(client, std::string(40, 'a'), 0, std::nullopt).status, 404);

  // A reader that goes away in the middle of its answer does not disturb the others.
  EXPECT_THROW(get_stream(client, ih, 0, "bytes=" + std::to_string(20 * MiB) + "-", 1500ms), std::exception);

  // Several readers, each at its own position, are served at once.
  const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {{16 * MiB + 7, 17 * MiB}, {size - 1000, size - 1}};
  std::vector<std::future<HttpResponse>> readers;
  for (const auto& [begin, end] : ranges)
    readers.push_back(std::async(std::launch::async, [&, begin, end] {
      return get_stream(client, ih, 0, "bytes=" + std::to_string(begin) + "-" + std::to_string(end));
    }));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // get() waits for that reader, so all of them finish before this scope ends.
    const auto answer = readers[i].get();
    const auto [begin, end] = ranges[i];
    ASSERT_EQ(answer.status, 206) << i;
    EXPECT_TRUE(answer.body == original.substr(begin, end - begin + 1)) << "reader " << i << " got wrong bytes";
  }

  // Streaming mode over PATCH (its errors are in the controls test): off, then on again.
  const auto off = client.patch("/downloads/" + ih, {{"vod_mode", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json()["vod_mode"], false);
  EXPECT_EQ(off.json()["modified"], true);
  EXPECT_EQ(download_record(client, ih)["vod_mode"], false);
  // Turning streaming on needs a fileindex; without one it is refused, as the controls test shows.
  const auto on = client.patch("/downloads/" + ih, {{"vod_mode", true}, {"fileindex", 0}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json()["vod_mode"], true);
  EXPECT_EQ(on.json()["infohash"], ih);

  // The download completes with the file intact.
  ASSERT_TRUE(wait_for_status(client, ih, "SEEDING"));
  expect_same_files(content, dir / "downloads");
  EXPECT_EQ(core->terminate(), 0);
}

// A real player decodes an MP4 whose index sits at the end of the file, through the stream URL,
// while the file is still downloading.
TEST_F(Downloads, AMediaFilePlaysThroughTheStreamBeforeItHasDownloaded) {
  TestDirectory dir("media");
  Tracker tracker(dir / "tracker");
  // 40 s of video at about 4 Mbit/s (some 20 MB: the noise keeps the encoder from shrinking
  // the test pattern), its index at the end of the file (no fast start), so a player needs the
  // footer before it can begin.
  const auto media = dir / "seed" / "clip.mp4";
  fs::create_directories(media.parent_path());
  ChildProcess make("ffmpeg",
                    {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=40:size=640x360:rate=25", "-f", "lavfi", "-i",
                     "sine=duration=40", "-vf", "noise=alls=40:allf=t", "-c:v", "mpeg4", "-b:v", "4M", "-c:a", "aac",
                     media.string()},
                    {}, dir / "ffmpeg-make.log");
  // Up to 120 s for the encoder; a failure shows its output.
  ASSERT_EQ(make.wait(120s), 0) << make.output();
  const auto torrent = dir / "seed" / "clip.mp4.torrent";
  corvane::BencodeValue params = corvane::BencodeValue::dict();
  // 256 KiB pieces, the same piece size as in the range test.
  params.set("piece length", 256 * 1024);
  params.set("announce", tracker.http_url());
  const auto created = corvane::create_torrent_file({media}, params, torrent);
  const auto ih = corvane::to_hex(created.infohash);
  tracker.allow(ih);
  // A 1 MiB/s seeder stretches the roughly 20 MB file to about 20 s, so playback starts while the
  // download is far from complete.
  auto seeder = start_aria2(torrent, media.parent_path(), true, dir / "aria2-seed.log", {"--max-upload-limit=1M"});
  ASSERT_TRUE(wait_until([&] { return tracker.seeders(ih) > 0; }, 60s)) << seeder->output();

  auto core = start_core(dir / "core", dir / "downloads");
  auto client = core->client();
  ASSERT_EQ(client.put("/downloads", {{"uri", file_uri(torrent)}}).status, 200);
  // The API key is carried in the query, since the player is handed nothing but a URL.
  const auto url = "http://127.0.0.1:" + std::to_string(client.port()) + "/downloads/" + ih + "/stream/0?apikey=" +
                   client.api_key();

  // The player reads at real time and decodes every frame without an error.
  const auto progress_file = dir / "ffmpeg-progress.txt";
  // -re reads at the media's own rate, -xerror stops at the first decoding error, -progress writes
  // key=value lines with a frame count to a file, and the decoded frames are thrown away through
  // the null output.
  ChildProcess play("ffmpeg", {"-v", "error", "-xerror", "-re", "-progress", progress_file.string(), "-i", url, "-f", "null", "-"},
                    {}, dir / "ffmpeg-play.log");
  // Its first frames are decoded well before the download completes.
  const auto frames = [&] {
    if (!fs::exists(progress_file)) return 0L;
    const auto text = read_file(progress_file);
    const auto at = text.rfind("frame=");
    return at == std::string::npos ? 0L : std::strtol(text.c_str() + at + 6, nullptr, 10);
  };
  // Counted from the player's first request (the stream turns on with it): on a busy machine
  // the player itself can take seconds to start while the download goes on at full speed.
  std::optional<double> progress_at_request;
  ASSERT_TRUE(wait_until(
      [&] {
        // The progress is recorded the first time the record shows streaming on, that is after the
        // player's first request reached the core.
        if (!progress_at_request) {
          const auto record = download_record(client, ih);
          if (record["vod_mode"] == true) progress_at_request = record["progress"].get<double>();
        }
        // Also stops waiting when the player has exited, so a failed start fails at once instead
        // of after 120 s.
        return frames() > 0 || !play.running();
      },
      120s))
      << read_file(dir / "ffmpeg-play.log");
  const auto playing = std::chrono::steady_clock::now();
  const auto record = download_record(client, ih);
  ASSERT_TRUE(progress_at_request.has_value()) << "the player never reached the stream";
  EXPECT_LT(record["progress"].get<double>(), 1.0) << "the first frame came only after the download completed";
  // Less than 60 % of the file may arrive between the player's first request and its first decoded
  // frame.
  EXPECT_LT(record["progress"].get<double>() - *progress_at_request, 0.6)
      << "the first frame came only at " << record["progress"] << ", the player's first request at "
      << *progress_at_request;
  ASSERT_EQ(play.wait(180s), 0) << read_file(dir / "ffmpeg-play.log");
  // With -v error the player logs only errors, so an empty log means none occurred.
  EXPECT_EQ(read_file(dir / "ffmpeg-play.log"), "");
  // 40 s at 25 frames per second is 1000 frames.
  EXPECT_GE(frames(), 40 * 25);
  // At real time from the first frame on: the player never had to give up for lack of data.
  EXPECT_GE(std::chrono::steady_clock::now() - playing, 35s);
  EXPECT_EQ(core->terminate(), 0);
}
