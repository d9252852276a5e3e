// The download manager with real libtorrent sessions on 127.0.0.1: a seeding manager and a
// downloading one exchange real data; resume files, restarts, lookups and removal are checked
// on disk. DHT, local discovery, UPnP and NAT-PMP are off in every session.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/engine_alert.hpp"
#include "core/components/libtorrent/stream.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/version.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::run_to_completion;
using testing_support::run_until;

namespace {

// CORVANE_TEST_LOG=1 shows the engine's log lines while a test runs.
const bool logging_on = [] {
  // The lambda runs once during static initialization and exists only for its side effect; without
  // the environment variable the logging setup is left untouched.
  if (!std::getenv("CORVANE_TEST_LOG")) return false;
  common::setup_boot_logging();
  common::set_default_log_level(spdlog::level::debug);
  return true;
}();

// A seeded mt19937 makes the content a function of the seed, so each run writes identical bytes
// and files made with different seeds differ.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(generator() & 0xFF);
  return data;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before any
  // later code reads or hashes the file.
  std::ofstream(path, std::ios::binary) << content;
}

// One io_context carries every manager, the notifier and the spawned coroutines; tests move it
// forward only through run_until and run_to_completion, so nothing posted to it runs between those
// calls.
class DownloadManagerTest : public ::testing::Test {
 protected:
  boost::asio::io_context loop;
  testing_support::TemporaryDirectory root;
  Notifier notifier{loop};
  // Owning the managers here lets the destructor shut down any that a test left running;
  // stop_manager resets its entry to null, which the destructor skips.
  std::vector<std::unique_ptr<DownloadManager>> managers;

  // The body runs before the members are destroyed, so each manager still running is shut down
  // while the loop and notifier exist, with up to 60 seconds of loop time each.
  ~DownloadManagerTest() override {
    for (auto& manager : managers)
      if (manager) run_to_completion(loop, manager->shutdown(5), 60s);
  }

  // DHT, local discovery, UPnP and NAT-PMP are off and the DHT readiness wait is zero, so sessions
  // find peers only when a test adds them; zero hops and safe seeding off keep new downloads free
  // of anonymity settings.
  std::shared_ptr<CorvaneConfig> make_config(const fs::path& state_dir) {
    auto config = std::make_shared<CorvaneConfig>(state_dir);
    config->libtorrent.dht = false;
    config->libtorrent.lsd = false;
    config->libtorrent.upnp = false;
    config->libtorrent.natpmp = false;
    config->libtorrent.dht_readiness_timeout = 0;
    config->download_defaults.number_hops = 0;
    config->download_defaults.safeseeding_enabled = false;
    config->download_defaults.saveas = (state_dir / "downloads").string();
    return config;
  }

  // The state directory is root/name, so calling again with a name already used restarts on that
  // manager's resume files; the call returns once all checkpoints are loaded or 20 seconds of loop
  // time pass.
  DownloadManager& make_manager(const std::string& name, std::shared_ptr<CorvaneConfig> config = nullptr,
                                bool dummy = false, std::vector<int> socks_ports = {}) {
    const auto state_dir = root / name;
    fs::create_directories(state_dir);
    DownloadManager::Options options;
    // A config passed in is used as is; make_config builds one for this state directory only when
    // none is given.
    options.config = config ? config : make_config(state_dir);
    options.state_dir = state_dir;
    options.notifier = &notifier;
    options.listen_address = "127.0.0.1";
    options.dummy_mode = dummy;
    options.socks_listen_ports = std::move(socks_ports);
    managers.push_back(std::make_unique<DownloadManager>(loop.get_executor(), std::move(options)));
    auto& manager = *managers.back();
    manager.initialize();
    manager.start();
    EXPECT_TRUE(run_until(loop, [&] { return manager.all_checkpoints_are_loaded(); }, 20s));
    return manager;
  }

  // Managers are matched by address; after shutdown the pointer is reset, so the destructor does
  // not shut it down twice, and the state directory stays on disk for a restart.
  void stop_manager(DownloadManager& manager) {
    for (auto& owned : managers)
      if (owned.get() == &manager) {
        run_to_completion(loop, owned->shutdown(5), 60s);
        owned.reset();
      }
  }

  // Content of two files in a directory "content" below `dir`, and its torrent.
  std::shared_ptr<TorrentDef> make_content(const fs::path& dir, std::size_t size = 3 * 1024 * 1024 + 1234) {
    // The default size, 3 MiB plus 1234 bytes, is no multiple of the 65536-byte piece length, so a
    // piece spans the end of a.bin and the start of b.bin, which is a third of that size.
    write_file(dir / "content" / "a.bin", random_bytes(size, 1));
    write_file(dir / "content" / "sub" / "b.bin", random_bytes(size / 3, 2));
    BencodeValue params = BencodeValue::dict();
    params.set("piece length", 65536);
    const auto created = create_torrent_file({dir / "content" / "a.bin", dir / "content" / "sub" / "b.bin"}, params);
    return TorrentDef::load_from_memory(created.metainfo);
  }

  DownloadConfig config_for(DownloadManager& manager, const fs::path& destination) {
    // Giving the manager's state directory lets a destination inside it be stored relative, as a
    // real download's config would.
    DownloadConfig config(manager.state_dir());
    config.set_dest_dir(destination);
    return config;
  }

  // A manager seeding `tdef` from `content_parent`.
  std::pair<DownloadManager*, std::shared_ptr<Download>> make_seeder(std::shared_ptr<TorrentDef> tdef,
                                                                     const fs::path& content_parent) {
    auto& seeder = make_manager("seeder");
    // SEEDING is reached only after the engine has checked the files already at content_parent, so
    // the seeder starts with all pieces.
    auto download = seeder.start_download({}, tdef, config_for(seeder, content_parent));
    EXPECT_TRUE(wait_status(download, DownloadStatus::SEEDING));
    return {&seeder, download};
  }

  bool wait_status(const std::shared_ptr<Download>& download, DownloadStatus status,
                   std::chrono::steady_clock::duration limit = 60s) {
    // Polls the status whenever the loop has run, until it matches or limit passes; false on
    // timeout lets each caller choose between ASSERT and EXPECT.
    return run_until(loop, [&] { return download->get_state().get_status() == status; }, limit);
  }

  // A torrent of three files whose middle one, "film.bin", is the one streamed; the leecher's
  // copy at `destination` lacks a stretch in the middle of the film, so the pieces there stay
  // missing until a seeder sends them. Header and footer are present.
  std::shared_ptr<TorrentDef> make_stream_content(const fs::path& source, const fs::path& destination) {
    // 8 MiB plus 12345 bytes, so the film ends inside a piece rather than on a piece boundary.
    const std::size_t film_size = 8 * 1024 * 1024 + 12345;
    write_file(source / "movie" / "a.bin", random_bytes(100000, 3));
    write_file(source / "movie" / "film.bin", random_bytes(film_size, 4));
    write_file(source / "movie" / "c.bin", random_bytes(50000, 5));
    BencodeValue params = BencodeValue::dict();
    params.set("piece length", 65536);
    const auto created = create_torrent_file(
        {source / "movie" / "a.bin", source / "movie" / "film.bin", source / "movie" / "c.bin"}, params);
    // The header and footer files reach the leecher unchanged, so their pieces pass the check.
    for (const auto* name : {"a.bin", "c.bin"}) write_file(destination / "movie" / name, common::read_file(source / "movie" / name));
    auto film = common::read_file(source / "movie" / "film.bin");
    // Zeroing instead of truncating keeps the file size, so the check rejects only the pieces
    // overlapping the hole; with a.bin's 100000 bytes ahead of the film, the 1 MiB hole is not
    // piece-aligned in the torrent and touches 17 pieces.
    std::fill(film.begin() + STREAM_HOLE_BEGIN, film.begin() + STREAM_HOLE_END, '\0');
    write_file(destination / "movie" / "film.bin", film);
    return TorrentDef::load_from_memory(created.metainfo);
  }
  static constexpr std::int64_t STREAM_HOLE_BEGIN = 23 * 256 * 1024;  // 5.75 MiB: past the header
  static constexpr std::int64_t STREAM_HOLE_END = 27 * 256 * 1024;    // 6.75 MiB: before the footer

  // Starts the leecher on the copy with the hole and streams the film.
  std::pair<std::shared_ptr<Download>, std::shared_ptr<Stream>> start_streaming(std::shared_ptr<TorrentDef> tdef,
                                                                                const fs::path& destination) {
    // No peer is added, so the pieces found missing by the check stay missing and the download
    // stays in DOWNLOADING.
    auto& leecher = make_manager("leecher");
    auto download = leecher.start_download({}, tdef, config_for(leecher, destination));
    EXPECT_TRUE(wait_status(download, DownloadStatus::DOWNLOADING));
    auto stream = download->add_stream();
    // Index 1 is film.bin, the second of the three files given to create_torrent_file.
    run_to_completion(loop, stream->enable(1));
    return {download, stream};
  }

  // Waits until `piece` has priority `priority` (the engine applies priorities on its thread).
  ::testing::AssertionResult priority_becomes(const std::shared_ptr<Download>& download, int piece, int priority) {
    if (run_until(loop, [&] { return download->get_piece_priorities().at(piece) == priority; }, 5s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "piece " << piece << " has priority "
                                         << download->get_piece_priorities().at(piece) << ", not " << priority;
  }

  // Starts one read; the result lands in the returned slot (it outlives this call).
  std::shared_ptr<std::optional<std::string>> start_read(StreamChunk& reader) {
    // The slot is shared with the coroutine, so the read can finish after start_read returns;
    // reader is captured by reference and must outlive the read.
    auto slot = std::make_shared<std::optional<std::string>>();
    boost::asio::co_spawn(loop, [&reader, slot]() -> common::awaitable<void> {
      auto data = co_await reader.read();
      *slot = std::move(data);
    }, boost::asio::detached);
    return slot;
  }

  // Reads one chunk, running the loop until it arrives or `limit` passes.
  std::optional<std::string> read_chunk(StreamChunk& reader, std::chrono::steady_clock::duration limit = 30s) {
    // On timeout the slot is still empty and std::nullopt is returned, which callers assert
    // against.
    auto slot = start_read(reader);
    run_until(loop, [&] { return slot->has_value(); }, limit);
    return *slot;
  }

  // The port is known only once the session has bound its socket; 0 comes back if that does not
  // happen within 10 seconds.
  int seeder_port(DownloadManager& seeder) {
    run_until(loop, [&] { return seeder.listen_port(0).has_value(); }, 10s);
    return seeder.listen_port(0).value_or(0);
  }
};

}  // namespace

TEST_F(DownloadManagerTest, DownloadsFromARealSeederAndRestoresWithoutRehash) {
  const auto source = root / "source";
  auto tdef = make_content(source);
  auto [seeder, seeding] = make_seeder(tdef, source);

  std::vector<topics::TorrentFinished> finished;
  // Registered before the leecher starts, so the finish notification cannot be missed.
  notifier.add_observer<topics::TorrentFinished>(this, [&](const topics::TorrentFinished& n) { finished.push_back(n); });

  auto& leecher = make_manager("leecher");
  const auto destination = root / "leecher-files";
  auto download = leecher.start_download({}, tdef, config_for(leecher, destination));
  // With DHT and local discovery off, adding the seeder's address by hand is the only way the
  // leecher can find it.
  download->add_peer("127.0.0.1", seeder_port(*seeder));
  ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING));
  EXPECT_DOUBLE_EQ(download->get_state().get_progress(), 1.0);
  EXPECT_EQ(common::read_file(destination / "content" / "a.bin"), common::read_file(source / "content" / "a.bin"));
  EXPECT_EQ(common::read_file(destination / "content" / "sub" / "b.bin"),
            common::read_file(source / "content" / "sub" / "b.bin"));
  ASSERT_TRUE(run_until(loop, [&] { return !finished.empty(); }, 10s));
  EXPECT_EQ(finished.front().infohash, to_hex(tdef->get_infohash()));
  EXPECT_EQ(finished.front().name, "content");
  EXPECT_FALSE(finished.front().hidden);
  EXPECT_EQ(download->get_content_dest(), destination / "content");
  const auto files = download->get_state().get_files_completion();
  // Two files in the torrent, and each must be reported fully complete.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [path, completion] : files) EXPECT_DOUBLE_EQ(completion, 1.0) << path;

  // Resume files are named by the hex infohash plus ".conf" in the manager's checkpoint directory.
  const auto checkpoint = leecher.get_checkpoint_dir() / (to_hex(tdef->get_infohash()) + ".conf");
  // Shutting the manager down must leave the resume file, with engine resume data and metainfo,
  // and the session state file lt.state.
  stop_manager(leecher);
  ASSERT_TRUE(fs::exists(checkpoint));
  EXPECT_TRUE(fs::exists(root / "leecher" / "lt.state"));
  const auto stored = DownloadConfig::load(checkpoint);
  ASSERT_TRUE(stored.get_engineresumedata());
  EXPECT_TRUE(stored.get_metainfo());

  // Change one byte in the middle without changing size or time: only a full re-hash would
  // notice, so a restore that reports the file complete has not re-hashed it.
  const auto file = destination / "content" / "a.bin";
  const auto written = fs::last_write_time(file);
  const char original = common::read_file(file)[1024 * 1024];
  {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(1024 * 1024);
    stream.put(static_cast<char>(original ^ 0x42));
  }
  // Restoring the old write time keeps size and time unchanged, so only hashing the data would
  // reveal the flipped byte.
  fs::last_write_time(file, written);

  // The same name reuses the leecher's state directory, so the restart loads the resume file
  // written at shutdown.
  auto& restarted = make_manager("leecher");
  auto restored = restarted.get_download(tdef->get_infohash());
  ASSERT_TRUE(restored);
  ASSERT_TRUE(wait_status(restored, DownloadStatus::SEEDING, 30s));
  EXPECT_DOUBLE_EQ(restored->get_state().get_progress(), 1.0);

  // A forced check does hash everything and finds the changed piece.
  restored->force_recheck();
  ASSERT_TRUE(run_until(loop, [&] {
    const auto state = restored->get_state();
    // Once the changed piece fails its hash, the download either goes back to DOWNLOADING or shows
    // progress strictly between 0 and 1.
    return state.get_status() == DownloadStatus::DOWNLOADING || (state.get_progress() > 0 && state.get_progress() < 1);
  }, 30s));
}

TEST_F(DownloadManagerTest, UserStoppedDownloadStaysStoppedAfterRestart) {
  const auto source = root / "source";
  auto tdef = make_content(source, 200000);
  auto& manager = make_manager("node");
  auto download = manager.start_download({}, tdef, config_for(manager, source));
  ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING));
  // stop(true) marks the stop as the user's, which is stored in the resume file written at
  // shutdown.
  run_to_completion(loop, download->stop(true));
  ASSERT_TRUE(wait_status(download, DownloadStatus::STOPPED));
  stop_manager(manager);

  auto& restarted = make_manager("node");
  auto restored = restarted.get_download(tdef->get_infohash());
  ASSERT_TRUE(restored);
  // Waiting for an engine status ensures the download has been added to the session before its
  // state is judged.
  ASSERT_TRUE(run_until(loop, [&] { return restored->get_state().get_lt_status().has_value(); }, 20s));
  // Give it time to (wrongly) start; it must stay stopped.
  run_until(loop, [] { return false; }, 3s);
  EXPECT_EQ(restored->get_state().get_status(), DownloadStatus::STOPPED);
  EXPECT_TRUE(restored->config().get_user_stopped());
  // Resuming clears user_stopped again, so the next restart would start the download.
  restored->resume();
  EXPECT_TRUE(wait_status(restored, DownloadStatus::SEEDING));
  EXPECT_FALSE(restored->config().get_user_stopped());
}

// Without engine resume data the files must be hashed; the check has to complete, reaching
// progress 1.0, and the download must then stop again with user_stopped kept and the
// pause-after-check flag cleared.
TEST_F(DownloadManagerTest, UserStoppedDownloadWithoutResumeDataIsCheckedThenPaused) {
  const auto source = root / "source";
  auto tdef = make_content(source, 200000);
  // A resume file with the metainfo but without engine resume data.
  const auto state_dir = root / "node";
  DownloadConfig stored(state_dir);
  stored.set_dest_dir(source);
  stored.set_user_stopped(true);
  stored.set_metainfo(*tdef->get_metainfo());
  // The resume file is written before the manager exists, into the dlcheckpoints directory it
  // loads at start.
  fs::create_directories(state_dir / "dlcheckpoints");
  stored.write(state_dir / "dlcheckpoints" / (to_hex(tdef->get_infohash()) + ".conf"));

  auto& manager = make_manager("node");
  auto download = manager.get_download(tdef->get_infohash());
  ASSERT_TRUE(download);
  ASSERT_TRUE(run_until(loop, [&] { return download->get_state().get_progress() == 1.0; }, 30s));
  ASSERT_TRUE(wait_status(download, DownloadStatus::STOPPED));
  EXPECT_FALSE(download->pause_after_next_hashcheck());
  EXPECT_TRUE(download->config().get_user_stopped());
}

// Two concurrent lookups of one infohash must share a single hidden download, both get the
// seeder's info dict, and afterwards neither a download nor a resume file is left.
TEST_F(DownloadManagerTest, MetainfoLookupsShareOneHiddenDownloadAndLeaveNothingBehind) {
  const auto source = root / "source";
  auto tdef = make_content(source, 300000);
  auto [seeder, seeding] = make_seeder(tdef, source);
  auto& manager = make_manager("looker");
  // The x.pe parameter names the seeder's address as a peer, the only way to reach it with DHT
  // off.
  const auto magnet = "magnet:?xt=urn:btih:" + to_hex(tdef->get_infohash()) +
                      "&x.pe=127.0.0.1:" + std::to_string(seeder_port(*seeder));

  std::vector<std::optional<BencodeValue>> results;
  std::size_t downloads_while_running = 0;
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(loop, [&, magnet]() -> common::awaitable<void> {
      results.push_back(co_await manager.get_metainfo(tdef->get_infohash(), 30, 0, magnet));
    }, boost::asio::detached);
  // Counted while both lookups are still waiting, since the hidden download goes away once they
  // finish.
  run_until(loop, [&] { return manager.download_exists(tdef->get_infohash()); }, 10s);
  downloads_while_running = manager.get_downloads().size();
  ASSERT_TRUE(run_until(loop, [&] { return results.size() == 2; }, 60s));
  EXPECT_EQ(downloads_while_running, 1u);
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    // Only the info dicts are compared, since they alone determine the infohash.
    EXPECT_EQ(bencode(*result->find_dict("info")), bencode(*tdef->get_metainfo()->find_dict("info")));
  }
  // The session itself stays up after the lookup's download is removed.
  EXPECT_TRUE(manager.has_session(0));
  EXPECT_TRUE(run_until(loop, [&] { return manager.get_downloads().empty(); }, 10s));
  EXPECT_TRUE(fs::is_empty(manager.get_checkpoint_dir()));

  // The third caller is answered from the cache without a download.
  std::optional<BencodeValue> cached;
  run_to_completion(loop, [&]() -> common::awaitable<void> {
    // With so short a time, only the cached metainfo could answer.
    cached = co_await manager.get_metainfo(tdef->get_infohash(), 0.001);
  }());
  EXPECT_TRUE(cached);
}

TEST_F(DownloadManagerTest, MetainfoLookupThatTimesOutIsRemoved) {
  auto& manager = make_manager("looker");
  // An infohash that no peer has, so the lookup can only time out.
  const std::string infohash(20, '\x5a');
  // Starting from a value proves that get_metainfo really assigned an empty result.
  std::optional<BencodeValue> result = BencodeValue();
  run_to_completion(loop, [&]() -> common::awaitable<void> {
    result = co_await manager.get_metainfo(infohash, 1, 0, "magnet:?xt=urn:btih:" + to_hex(infohash));
  }());
  EXPECT_FALSE(result);
  EXPECT_TRUE(manager.get_downloads().empty());
  bool raised = false;
  run_to_completion(loop, [&]() -> common::awaitable<void> {
    try {
      // With the last argument true, the same timeout is expected to come back as an exception
      // instead of an empty result.
      co_await manager.get_metainfo(infohash, 0.5, 0, {}, true);
    } catch (const std::exception&) {
      raised = true;
    }
  }());
  EXPECT_TRUE(raised);
}

TEST_F(DownloadManagerTest, UserStartOfALookedUpInfohashReplacesTheLookup) {
  auto& manager = make_manager("node");
  const auto source = root / "source";
  auto tdef = make_content(source, 100000);
  bool lookup_done = false;
  boost::asio::co_spawn(loop, [&]() -> common::awaitable<void> {
    // No peer is given, so the lookup could only wait; it is spawned so the test can act while it
    // does.
    co_await manager.get_metainfo(tdef->get_infohash(), 60, 0);
    lookup_done = true;
  }, boost::asio::detached);
  ASSERT_TRUE(run_until(loop, [&] { return manager.download_exists(tdef->get_infohash()); }, 10s));
  auto lookup = manager.get_download(tdef->get_infohash());
  EXPECT_TRUE(manager.is_metainfo_lookup(*lookup));
  EXPECT_TRUE(lookup->hidden());

  // A user start gets a new Download that replaces the hidden lookup under the same infohash.
  auto download = manager.start_download({}, tdef, config_for(manager, source));
  EXPECT_NE(download, lookup);
  ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING));
  EXPECT_EQ(manager.get_download(tdef->get_infohash()), download);
  EXPECT_FALSE(manager.is_metainfo_lookup(*download));
  // The waiting lookup must return once it has been replaced, long before it could time out.
  EXPECT_TRUE(run_until(loop, [&] { return lookup_done; }, 10s));
  EXPECT_EQ(manager.get_downloads().size(), 1u);
  // The user's download keeps its resume file; the lookup never had one.
  EXPECT_TRUE(fs::exists(manager.get_checkpoint_dir() / (to_hex(tdef->get_infohash()) + ".conf")));
}

TEST_F(DownloadManagerTest, StartingAnExistingInfohashAddsOnlyTheMissingTrackers) {
  const auto source = root / "source";
  auto tdef = make_content(source, 100000);
  auto metainfo = *tdef->get_metainfo();
  // Both tracker URLs point to unused ports; only the URL lists are checked.
  metainfo.set("announce", "http://127.0.0.1:1/announce");
  auto& manager = make_manager("node");
  auto first = manager.start_download({}, std::make_shared<TorrentDef>(metainfo), config_for(manager, source));
  // Waiting for a valid handle ensures the second start finds a download already in the engine.
  ASSERT_TRUE(run_until(loop, [&] { return first->handle_is_valid(); }, 20s));

  metainfo.set("announce", "http://127.0.0.1:2/announce");
  // Same info dict, so the same infohash: the existing Download comes back, its first tracker kept
  // first and the new one appended, both in the Download and in its TorrentDef.
  auto second = manager.start_download({}, std::make_shared<TorrentDef>(metainfo), config_for(manager, source));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->get_tracker_urls(),
            (std::vector<std::string>{"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce"}));
  EXPECT_EQ(first->get_def()->get_trackers_as_single_tuple(),
            (std::vector<std::string>{"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce"}));
  EXPECT_EQ(first->get_def()->get_infohash(), tdef->get_infohash());
}

TEST_F(DownloadManagerTest, SelectedFilesAreTheOnlyOnesDownloaded) {
  const auto source = root / "source";
  auto tdef = make_content(source, 1024 * 1024);
  auto [seeder, seeding] = make_seeder(tdef, source);
  auto& leecher = make_manager("leecher");
  const auto destination = root / "leecher-files";
  auto config = config_for(leecher, destination);
  // Index 1 is sub/b.bin, the second file given to create_torrent_file.
  config.set_selected_files({1});
  auto download = leecher.start_download({}, tdef, std::move(config));
  download->add_peer("127.0.0.1", seeder_port(*seeder));
  ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING));
  // The unselected a.bin gets priority 0 and the selected file 4; a.bin's progress stays below its
  // full size.
  EXPECT_EQ(download->get_file_priorities(), (std::vector<int>{0, 4}));
  EXPECT_EQ(common::read_file(destination / "content" / "sub" / "b.bin"),
            common::read_file(source / "content" / "sub" / "b.bin"));
  const auto progress = download->get_file_progress();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_LT(progress[0], 1024 * 1024);
  EXPECT_EQ(progress[1], static_cast<std::int64_t>(fs::file_size(source / "content" / "sub" / "b.bin")));
  EXPECT_EQ(download->get_state().get_selected_files(), (std::vector<std::int64_t>{1}));

  // Selecting everything (an empty selection) gives every file priority 4.
  download->set_selected_files(std::vector<std::int64_t>{});
  EXPECT_TRUE(run_until(loop, [&] { return download->get_file_priorities() == std::vector<int>{4, 4}; }, 10s));
}

TEST_F(DownloadManagerTest, SeedingModeNeverStopsWithoutMarkingUserStopped) {
  const auto source = root / "source";
  auto tdef = make_content(source, 100000);
  auto config = make_config(root / "node");
  // With mode "never" a finished download stops by itself, and that stop is not recorded as the
  // user's.
  config->download_defaults.seeding_mode = "never";
  auto& manager = make_manager("node", config);
  auto download = manager.start_download({}, tdef, config_for(manager, source));
  ASSERT_TRUE(run_until(loop, [&] { return download->get_state().get_progress() == 1.0; }, 30s));
  ASSERT_TRUE(wait_status(download, DownloadStatus::STOPPED, 10s));
  EXPECT_FALSE(download->config().get_user_stopped());

  // With mode "ratio" a seed that uploaded nothing keeps seeding.
  config->download_defaults.seeding_mode = "ratio";
  download->resume();
  ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING, 10s));
  // Two more seconds of loop time give the ratio rule a chance to stop the seed; it must not.
  run_until(loop, [] { return false; }, 2s);
  EXPECT_EQ(download->get_state().get_status(), DownloadStatus::SEEDING);
}

TEST_F(DownloadManagerTest, RemoveKeepsOrDeletesTheDataAndAlwaysTheResumeFile) {
  for (const bool remove_data : {false, true}) {
    // Separate names per pass, because the first pass's manager keeps running until the fixture is
    // destroyed.
    const auto source = root / ("source" + std::to_string(remove_data));
    auto tdef = make_content(source, 100000);
    auto& manager = make_manager("node" + std::to_string(remove_data));
    auto download = manager.start_download({}, tdef, config_for(manager, source));
    ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING));
    const auto checkpoint = manager.get_checkpoint_dir() / (to_hex(tdef->get_infohash()) + ".conf");
    ASSERT_TRUE(fs::exists(checkpoint));
    // Whether or not the data is deleted, the download and its resume file must both be gone.
    run_to_completion(loop, manager.remove_download(download, remove_data));
    EXPECT_FALSE(manager.download_exists(tdef->get_infohash()));
    EXPECT_FALSE(fs::exists(checkpoint));
    EXPECT_EQ(fs::exists(source / "content" / "a.bin"), !remove_data) << remove_data;
  }
}

TEST_F(DownloadManagerTest, MoveStorageMovesTheFilesAndTheDestination) {
  const auto source = root / "source";
  auto tdef = make_content(source, 100000);
  auto& manager = make_manager("node");
  auto download = manager.start_download({}, tdef, config_for(manager, source));
  ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING));
  const auto target = root / "moved";
  fs::create_directories(target);
  // true means the move was accepted; the files appear at the target later, and the config's
  // destination follows.
  EXPECT_TRUE(download->move_storage(target));
  ASSERT_TRUE(run_until(loop, [&] { return fs::exists(target / "content" / "a.bin"); }, 20s));
  EXPECT_EQ(download->config().get_dest_dir(), target);
  EXPECT_TRUE(run_until(loop, [&] { return !fs::exists(source / "content" / "a.bin"); }, 20s));
}

TEST_F(DownloadManagerTest, ConcurrentResumeDataSavesShareOneEngineRequest) {
  const auto source = root / "source";
  auto tdef = make_content(source, 100000);
  auto& manager = make_manager("node");
  auto download = manager.start_download({}, tdef, config_for(manager, source));
  ASSERT_TRUE(wait_status(download, DownloadStatus::SEEDING));
  // The resume data saved after the initial check would otherwise count as one more alert.
  run_until(loop, [] { return false; }, 1s);  // let the checkpoint after the check pass
  int alerts = 0;
  download->register_alert_handler("save_resume_data_alert", [&](const EngineAlert&) { ++alerts; });
  int done = 0;
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(loop, [&]() -> common::awaitable<void> {
      co_await download->save_resume_data();
      ++done;
    }, boost::asio::detached);
  // Two concurrent saves must both complete on a single save_resume_data alert, that is one engine
  // request.
  ASSERT_TRUE(run_until(loop, [&] { return done == 2; }, 20s));
  EXPECT_EQ(alerts, 1);
}

TEST_F(DownloadManagerTest, TrackerStatusTexts) {
  const auto source = root / "source";
  auto tdef = make_content(source, 100000);
  auto& manager = make_manager("node");
  auto download = manager.start_download({}, tdef, config_for(manager, source));
  ASSERT_TRUE(run_until(loop, [&] { return download->handle_is_valid(); }, 20s));

  struct Case {
    std::string type;
    std::string message;
    int status_code;
    int peers;
    TrackerStatus expected;
  };
  // Each case posts one alert; the expected status is a peer count and a text, and cases depend on
  // order: the warning keeps the 12 peers from the reply before it.
  const std::vector<Case> cases = {
      {"tracker_error_alert", "", 0, 0, {0, "Timeout"}},
      {"tracker_error_alert", "", 404, 0, {0, "HTTP status code 404"}},
      {"tracker_error_alert", "torrent not registered", 200, 0, {0, "Error: torrent not registered"}},
      {"tracker_error_alert", "", -1, 0, {0, "Not working"}},
      {"tracker_reply_alert", "", 0, 12, {12, "Working"}},
      {"tracker_warning_alert", "slow down", 0, 0, {12, "Warning: slow down"}},
  };
  const std::string url = "http://127.0.0.1:9/announce";
  for (const auto& c : cases) {
    EngineAlert alert;
    alert.type = c.type;
    alert.tracker_url = url;
    alert.error_message = c.message;
    alert.status_code = c.status_code;
    alert.num_peers = c.peers;
    download->post_alert(alert);
    EXPECT_EQ(download->get_tracker_status()[url], c.expected) << c.type << " " << c.status_code;
  }
  const auto status = download->get_tracker_status();
  // DHT is off in make_config and so reported disabled, while the PeX entry reads as working.
  EXPECT_EQ(status.at("[DHT]").status, "Disabled");
  EXPECT_EQ(status.at("[PeX]").status, "Working");

  // Without a valid handle there is nothing to tell.
  auto detached = std::make_shared<Download>(loop.get_executor(), tdef, Download::Options{});
  EXPECT_TRUE(detached->get_tracker_status().empty());
  EXPECT_TRUE(detached->get_pieces_base64().empty());
  EXPECT_FALSE(download->get_pieces_base64().empty());
}

TEST_F(DownloadManagerTest, SessionsGetTheirSettingsBeforeTheyStart) {
  // Five SOCKS listen ports are given; session 0 is the plain one, and session 2 is expected to
  // use the second port, 40002, as its proxy.
  auto& manager = make_manager("node", nullptr, false, {40001, 40002, 40003, 40004, 40005});
  ASSERT_NE(manager.get_session(0), nullptr);
  auto plain = manager.get_session_settings(0);
  EXPECT_EQ(plain["peer_fingerprint"], to_hex(manager.peer_mid()));
  EXPECT_EQ(plain["handshake_client_version"],
            std::string("Corvane/") + CORVANE_VERSION + "/" + to_hex(manager.peer_mid()));
  EXPECT_EQ(plain["user_agent"], std::string("Corvane/") + CORVANE_VERSION);
  EXPECT_FALSE(plain["enable_dht"].get<bool>());
  EXPECT_FALSE(plain["enable_lsd"].get<bool>());
  EXPECT_FALSE(plain["enable_upnp"].get<bool>());
  EXPECT_FALSE(plain["enable_natpmp"].get<bool>());
  EXPECT_TRUE(plain["listen_interfaces"].get<std::string>().starts_with("127.0.0.1:"));

  manager.set_session_settings(0, {{"send_buffer_watermark", 1234567}});
  EXPECT_EQ(manager.get_session_settings(0)["send_buffer_watermark"], 1234567);
  EXPECT_EQ(manager.get_session_current_settings(0)["send_buffer_watermark"], 1234567);
  // 2 to the power 40 does not fit the setting's range, so it must raise overflow_error rather
  // than store a truncated value.
  EXPECT_THROW(manager.set_session_settings(0, {{"send_buffer_watermark", 1LL << 40}}), std::overflow_error);

  ASSERT_NE(manager.get_session(2), nullptr);
  const auto hidden = manager.get_session_current_settings(2);
  EXPECT_TRUE(hidden["listen_interfaces"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(hidden["outgoing_interfaces"], "");  // a named interface refuses uTP over the proxy socket
  EXPECT_EQ(hidden["proxy_type"], DownloadManager::SOCKS5_PROXY_TYPE);
  EXPECT_EQ(hidden["proxy_hostname"], "127.0.0.1");
  EXPECT_EQ(hidden["proxy_port"], 40002);
  EXPECT_FALSE(hidden["enable_incoming_tcp"].get<bool>());
  EXPECT_FALSE(hidden["enable_lsd"].get<bool>());
  EXPECT_TRUE(hidden["anonymous_mode"].get<bool>());

  // One call sets the upload limit of session 0 and of the proxied session 2 alike.
  manager.set_upload_rate_limit(100);
  EXPECT_EQ(manager.get_upload_rate_limit(0), 100);
  EXPECT_EQ(manager.get_upload_rate_limit(2), 100);
  // Both -1 and 0 must be stored as given and read back unchanged.
  manager.set_download_rate_limit(-1, 0);
  EXPECT_EQ(manager.get_download_rate_limit(0), -1);
  manager.set_download_rate_limit(0, 0);
  EXPECT_EQ(manager.get_download_rate_limit(0), 0);
}

TEST_F(DownloadManagerTest, ProxySettingsSplitAndStore) {
  LibtorrentSettings settings;
  settings.proxy_type = 3;
  settings.proxy_server = "proxy.example:1080";
  settings.proxy_auth = "user:pass:word";
  const auto proxy = DownloadManager::get_libtorrent_proxy_settings(settings);
  EXPECT_EQ(proxy.type, 3);
  // The server is split at its colon into host and port, and the auth at its first colon only, so
  // the password keeps its own colon.
  EXPECT_EQ(proxy.server, std::make_pair(std::string("proxy.example"), std::string("1080")));
  EXPECT_EQ(proxy.auth, std::make_pair(std::string("user"), std::string("pass:word")));
  // With type 2 the auth pair is not stored and reads back as ":"; with type 0 the server is
  // cleared too.
  DownloadManager::set_libtorrent_proxy_settings(settings, 2, {"h", "1"}, {"u", "p"});
  EXPECT_EQ(settings.proxy_server, "h:1");
  EXPECT_EQ(settings.proxy_auth, ":");
  DownloadManager::set_libtorrent_proxy_settings(settings, 0, {"h", "1"}, {"u", "p"});
  EXPECT_EQ(settings.proxy_server, ":");
  settings.max_upload_rate = 1LL << 40;
  // A rate of 2 to the power 40 is capped at the largest 32-bit signed value.
  EXPECT_EQ(DownloadManager::get_libtorrent_max_upload_rate(settings), 2147483647);
}

// In dummy mode no session exists and nothing reaches the engine; the listen port reads back as a
// fixed 123, and the download keeps no resume file.
TEST_F(DownloadManagerTest, DummyModeHandsNothingToTheEngine) {
  auto& manager = make_manager("dummy", nullptr, true);
  const auto source = root / "source";
  auto tdef = make_content(source, 10000);
  auto download = manager.start_download({}, tdef, config_for(manager, source));
  run_until(loop, [] { return false; }, 1s);
  EXPECT_FALSE(download->has_handle());
  EXPECT_FALSE(manager.has_session(0));
  EXPECT_EQ(manager.listen_port(0), 123);
  EXPECT_TRUE(download->checkpoint_disabled());
  EXPECT_FALSE(fs::exists(manager.get_checkpoint_dir() / (to_hex(tdef->get_infohash()) + ".conf")));
}

TEST_F(DownloadManagerTest, BrokenResumeFilesAreSkippedOneByOne) {
  const auto state_dir = root / "node";
  fs::create_directories(state_dir / "dlcheckpoints");
  // Text that does not parse as the config format.
  write_file(state_dir / "dlcheckpoints" / "not_ini.conf", "this is = [not valid\n[");
  // Valid config text, but no metainfo to build a torrent from.
  write_file(state_dir / "dlcheckpoints" / "no_metainfo.conf", "[download_defaults]\nhops = 0\n");
  // A metainfo value that does not load as a usable torrent.
  write_file(state_dir / "dlcheckpoints" / "bad_metainfo.conf", "[state]\nmetainfo = ZDM6Zm9vaTFlZQ==\n");
  // A bootstrap download of another torrent than the configured one is deleted.
  DownloadConfig bootstrap(state_dir);
  bootstrap.set_bootstrap_download(true);
  BencodeValue stub = BencodeValue::dict();
  stub.set("infohash", std::string(20, '\x01'));
  stub.set("name", "bootstrap");
  bootstrap.set_metainfo(stub);
  bootstrap.write(state_dir / "dlcheckpoints" / "bootstrap.conf");
  // A valid one still comes back.
  const auto source = root / "source";
  auto tdef = make_content(source, 10000);
  DownloadConfig valid(state_dir);
  valid.set_dest_dir(source);
  valid.set_metainfo(*tdef->get_metainfo());
  valid.write(state_dir / "dlcheckpoints" / (to_hex(tdef->get_infohash()) + ".conf"));

  auto& manager = make_manager("node");
  // All five files count as loaded, the skipped ones too; otherwise all_checkpoints_are_loaded,
  // which make_manager waits on, would never become true.
  EXPECT_EQ(manager.checkpoints_count(), 5);
  EXPECT_EQ(manager.checkpoints_loaded(), 5);
  EXPECT_EQ(manager.get_downloads().size(), 1u);
  EXPECT_TRUE(manager.download_exists(tdef->get_infohash()));
  EXPECT_FALSE(fs::exists(state_dir / "dlcheckpoints" / "bootstrap.conf"));
}

TEST_F(DownloadManagerTest, CreatesTorrentsOnAWorkerThread) {
  auto& manager = make_manager("node");
  write_file(root / "make" / "x.bin", random_bytes(70000, 3));
  BencodeValue params = BencodeValue::dict();
  params.set("comment", "made here");
  std::optional<CreatedTorrent> created;
  const std::vector<fs::path> files = {root / "make" / "x.bin"};
  const std::vector<fs::path> missing = {root / "make" / "missing.bin"};
  run_to_completion(loop, [&]() -> common::awaitable<void> {
    // Creation runs off the loop and is awaited; the comment passed in params must appear in the
    // metainfo, whose parsed infohash must match the one returned.
    created = co_await manager.create_torrent_file(files, params);
  }());
  ASSERT_TRUE(created);
  const auto tdef = TorrentDef::load_from_memory(created->metainfo);
  EXPECT_EQ(tdef->get_infohash(), created->infohash);
  EXPECT_EQ(*tdef->get_metainfo()->find_string("comment"), "made here");
  bool failed = false;
  run_to_completion(loop, [&]() -> common::awaitable<void> {
    try {
      // A missing input file must come back through co_await as std::system_error.
      co_await manager.create_torrent_file(missing);
    } catch (const std::system_error&) {
      failed = true;
    }
  }());
  EXPECT_TRUE(failed);
}

TEST_F(DownloadManagerTest, StreamReadersSteerPiecePrioritiesAndReleaseThemWhenTheyGo) {
  const auto destination = root / "leecher-files";
  auto tdef = make_stream_content(root / "source", destination);
  auto [download, stream] = start_streaming(tdef, destination);
  ASSERT_TRUE(stream->enabled());
  EXPECT_EQ(stream->filepath(), destination / "movie" / "film.bin");
  // Only the streamed file is wanted while it streams.
  EXPECT_TRUE(run_until(loop, [&] { return download->get_file_priorities() == std::vector<int>{0, 7, 0}; }, 5s));
  // Header and footer lie outside the hole, so both are complete.
  EXPECT_DOUBLE_EQ(stream->headerprogress(), 1.0);
  EXPECT_DOUBLE_EQ(stream->footerprogress(), 1.0);
  EXPECT_DOUBLE_EQ(stream->prebuffprogress(), 1.0);  // no prebuffer asked: an empty list
  const int hole = stream->bytetopiece(STREAM_HOLE_BEGIN);
  const int hole_last = stream->bytetopiece(STREAM_HOLE_END - 1);
  std::vector<int> hole_pieces;
  for (int piece = hole; piece <= hole_last; ++piece) hole_pieces.push_back(piece);
  // The missing pieces must be exactly those from the piece of the hole's first byte to that of
  // its last byte.
  ASSERT_EQ(stream->iterpieces(false), hole_pieces);

  // Two readers, each with its own position: each gets its pieces by distance; a missing
  // piece neither wants gets the lowest priority.
  const auto& geometry = stream->geometry();
  std::optional<StreamChunk> first, second;
  // The first reader starts at the start of piece hole+1, the second 100 bytes into piece hole+8.
  first.emplace(stream, geometry.piece_span_in_file(hole + 1).first);
  second.emplace(stream, geometry.piece_span_in_file(hole + 8).first + 100);
  run_to_completion(loop, first->open());
  run_to_completion(loop, second->open());
  ASSERT_EQ(stream->cursors().size(), 2u);
  // A reader's own piece gets 7 and the two after it 6, while hole+4 gets 4; piece hole, behind
  // both readers, and the last hole piece, beyond both, get 1.
  for (const auto& [piece, priority] : std::vector<std::pair<int, int>>{
           {hole, 1}, {hole + 1, 7}, {hole + 2, 6}, {hole + 3, 6}, {hole + 4, 4}, {hole + 8, 7}, {hole + 9, 6}, {hole_last, 1}})
    EXPECT_TRUE(priority_becomes(download, piece, priority));

  // A reader pauses only while another one is active; its pieces stop counting meanwhile.
  EXPECT_TRUE(first->pause());
  EXPECT_TRUE(first->ispaused());
  // A paused reader's pieces drop to 1 while it waits.
  EXPECT_TRUE(priority_becomes(download, hole + 1, 1));
  EXPECT_FALSE(first->resume());  // the other reader is still active
  EXPECT_FALSE(second->pause());  // no other reader is active

  // The second reader goes away: its pieces are released, and the first one may resume.
  second.reset();
  ASSERT_EQ(stream->cursors().size(), 1u);
  EXPECT_TRUE(priority_becomes(download, hole + 8, 1));
  EXPECT_TRUE(first->resume());
  EXPECT_TRUE(priority_becomes(download, hole + 1, 7));

  // Streaming ends: readers stop, pieces go back to 4, the download's selection applies again.
  stream->disable();
  EXPECT_FALSE(stream->enabled());
  EXPECT_TRUE(stream->cursors().empty());
  EXPECT_TRUE(run_until(loop, [&] { return download->get_file_priorities() == std::vector<int>{4, 4, 4}; }, 5s));
  EXPECT_TRUE(run_until(loop, [&] {
    const auto priorities = download->get_piece_priorities();
    return std::all_of(priorities.begin(), priorities.end(), [](int p) { return p == 4; });
  }, 5s));
  // A reader of a disabled stream must get an empty string, its end signal, within 5 seconds
  // rather than wait.
  const auto after = read_chunk(*first, 5s);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // Once the stream is off, even creating a reader must throw NotStreamingError.
  EXPECT_THROW(StreamChunk(stream, 0), NotStreamingError);
}

TEST_F(DownloadManagerTest, StreamReaderNeverSendsBytesOfAPieceItDoesNotHave) {
  const auto source = root / "source";
  const auto destination = root / "leecher-files";
  auto tdef = make_stream_content(source, destination);
  auto [download, stream] = start_streaming(tdef, destination);
  const auto film = common::read_file(source / "movie" / "film.bin");
  const auto& geometry = stream->geometry();
  const int hole = stream->bytetopiece(STREAM_HOLE_BEGIN);

  // From inside the last present piece before the hole: the read stops at that piece's end.
  const auto start = geometry.piece_span_in_file(hole - 1).first + 1000;
  StreamChunk reader(stream, start);
  run_to_completion(loop, reader.open());
  const auto before = read_chunk(reader);
  ASSERT_TRUE(before);
  // The read must stop at that piece's end, not run on into the missing piece.
  EXPECT_EQ(*before, film.substr(start, geometry.piece_span_in_file(hole - 1).second - start));

  // The next piece is missing and nobody has it: the read waits instead of sending zeros.
  const auto waiting = start_read(reader);
  // Two seconds without a result: the read is waiting, not returning zeros.
  EXPECT_FALSE(run_until(loop, [&] { return waiting->has_value(); }, 2s))
      << "a read returned " << waiting->value_or("").size() << " bytes of a missing piece";

  // A slow seeder arrives: the waiting read gets the piece once it is present.
  auto [seeder, seeding] = make_seeder(tdef, source);
  // The low upload limit slows the seeder, so the hole's pieces arrive over time while the reader
  // is still reading.
  seeding->set_max_upload_rate(256);
  download->add_peer("127.0.0.1", seeder_port(*seeder));
  ASSERT_TRUE(run_until(loop, [&] { return waiting->has_value(); }, 60s));
  EXPECT_TRUE(stream->have_piece(hole));
  const auto hole_span = geometry.piece_span_in_file(hole);
  EXPECT_TRUE(**waiting == film.substr(hole_span.first, hole_span.second - hole_span.first));

  // Every chunk from here to the end lies inside one piece the download had when the chunk
  // was handed out, and matches the original.
  auto position = reader.seekpos();
  // The waiting read returned exactly one piece, so the position is now that piece's end.
  EXPECT_EQ(position, hole_span.second);
  while (position < static_cast<std::int64_t>(film.size())) {
    const int piece = stream->bytetopiece(position);
    const auto chunk = read_chunk(reader);
    ASSERT_TRUE(chunk) << "no data at " << position;
    ASSERT_FALSE(chunk->empty()) << "the reader ended early at " << position;
    // The piece is checked after the read; since a missing piece is never gained back, it was
    // present when the chunk was handed out.
    ASSERT_TRUE(stream->have_piece(piece)) << "piece " << piece << " was sent before it was present";
    ASSERT_LE(position + static_cast<std::int64_t>(chunk->size()), geometry.piece_span_in_file(piece).second);
    ASSERT_TRUE(*chunk == film.substr(position, chunk->size())) << "wrong bytes at " << position;
    position += static_cast<std::int64_t>(chunk->size());
  }
  // At the end of the film a read returns an empty string.
  const auto end = read_chunk(reader, 5s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}
