// The channel manager with real libtorrent sessions on 127.0.0.1: a publisher seeds its
// committed channel, a subscriber's manager fetches, downloads and processes it; a channel
// torrent under another name is never downloaded, and an oversized blob stops processing where
// it stands.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "core/components/libtorrent/download.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/download_state.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/vedidavuvod_manager/vedidavuvod_manager.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notifier.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::metadata;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::run_to_completion;
using testing_support::run_until;

// One node: a store, a download manager and (for subscribers) a channel manager.
struct Node {
  Node(boost::asio::io_context& loop, const fs::path& root, const std::string& name) : loop(loop) {
    // Each node gets its own subdirectory of the shared root, so the two databases and channel
    // folders never collide.
    const auto state_dir = root / name;
    fs::create_directories(state_dir);
    MetadataStore::Options store_options;
    store_options.db_path = state_dir / "metadata.db";
    store_options.channels_dir = state_dir / "channels";
    // key is a default member initializer declared before store, so it already holds a generated
    // key when the constructor body reads it.
    store_options.my_key = key;
    store = std::make_unique<MetadataStore>(std::move(store_options));

    auto config = std::make_shared<CorvaneConfig>(state_dir);
    // With every local discovery and port-mapping feature off, the subscriber can reach the
    // publisher only through the address the fixture gives it in set_channel_sources.
    config->libtorrent.dht = false;
    config->libtorrent.lsd = false;
    config->libtorrent.upnp = false;
    config->libtorrent.natpmp = false;
    config->libtorrent.dht_readiness_timeout = 0;
    config->download_defaults.number_hops = 0;
    DownloadManager::Options options;
    options.config = config;
    options.state_dir = state_dir;
    options.listen_address = "127.0.0.1";
    // The download manager is initialized and started before the channel manager is built over it
    // and the store.
    downloads = std::make_unique<DownloadManager>(loop.get_executor(), std::move(options));
    downloads->initialize();
    downloads->start();
    channels = std::make_unique<VediDavuvodManager>(loop.get_executor(), nullptr, *store, *downloads);
  }
  // Shutdown runs in dependency order: first the channel manager, which uses the downloads and the
  // store, then the downloads, then the store. The loop must still be alive here, because each
  // shutdown is driven on it.
  ~Node() {
    run_to_completion(loop, channels->shutdown(), 30s);
    run_to_completion(loop, downloads->shutdown(5), 60s);
    store->shutdown();
  }
  int listen_port() {
    // Session 0 is requested before its port is polled. If no port appears within 10 s, the result
    // is 0.
    downloads->get_session(0);
    run_until(loop, [&] { return downloads->listen_port(0).has_value(); }, 10s);
    return downloads->listen_port(0).value_or(0);
  }
  // Runs the manager's cycle until `done` holds.
  bool service_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    // Each round runs one full service_channels cycle, then checks done. Between cycles the loop
    // idles for 300 ms so that peer connections and piece transfers can progress. A final check
    // after the deadline catches a cycle that finished just in time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      run_to_completion(loop, channels->service_channels(), 60s);
      if (done()) return true;
      // A predicate that is always false makes run_until run the loop for the full 300 ms.
      run_until(loop, [] { return false; }, 300ms);
    }
    return done();
  }
  // Dereferences the lookup without a check, so the subscriber must already hold the entry, as it
  // does after subscribe.
  ChannelNode channel(const ChannelNode& published) { return *store->find_entry(published.public_key, published.id_); }

  boost::asio::io_context& loop;
  std::shared_ptr<SodiumMetadataKey> key{SodiumMetadataKey::generate()};
  std::unique_ptr<MetadataStore> store;
  std::unique_ptr<DownloadManager> downloads;
  std::unique_ptr<VediDavuvodManager> channels;
};

class ChannelManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members are destroyed in reverse order: subscriber, then publisher, then root, then loop.
    // The Node destructors therefore still have a live loop and directory to shut down with.
    publisher = std::make_unique<Node>(loop, root.path(), "publisher");
    subscriber = std::make_unique<Node>(loop, root.path(), "subscriber");
    // The port is read once, before the lambda copies it, so each call of the source function
    // returns the same single address.
    const int port = publisher->listen_port();
    // Channel torrents have no tracker: the subscriber is told where the publisher is.
    subscriber->channels->set_channel_sources([port](const ChannelNode&) {
      return std::vector<std::pair<std::string, int>>{{"127.0.0.1", port}};
    });
  }

  // Creates count NEW regular-torrent entries under the channel, titled with the prefix and index
  // (3 with "lecture" gives "lecture 0" to "lecture 2"), each with a random infohash. The next
  // commit_and_seed publishes them: 3 entries and then 2 more give 3 and then 5 entries on the
  // subscriber.
  ChannelNode add_torrents(const ChannelNode& channel, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      EntryInit init;
      init.values.metadata_type = REGULAR_TORRENT;
      init.values.title = prefix + " " + std::to_string(i);
      init.values.infohash = random_infohash();
      init.values.origin_id = channel.id_;
      init.values.status = NEW;
      publisher->store->create_entry(std::move(init));
    }
    return channel;
  }

  // Commits and seeds the publisher's channel; returns the channel as published.
  ChannelNode commit_and_seed() {
    // Exactly one channel torrent is expected, since the publisher owns one channel.
    // updated_my_channel hands it to the channel manager, and the wait of up to 30 s ensures the
    // subscriber can fetch from a seeding peer.
    auto torrents = publisher->store->commit_all_channels();
    EXPECT_EQ(torrents.size(), 1u);
    run_to_completion(loop, publisher->channels->updated_my_channel(torrents.at(0)));
    auto seeding = publisher->downloads->get_download(torrents.at(0).infohash);
    EXPECT_TRUE(seeding);
    EXPECT_TRUE(run_until(loop, [&] { return seeding->get_state().get_status() == DownloadStatus::SEEDING; }, 30s));
    // The channel is reread by the new infohash so that the returned timestamp and infohash are
    // those of the version just committed.
    return *publisher->store->get_channel_with_infohash(torrents.at(0).infohash);
  }

  // The subscriber learns of the channel entry (as from a peer) and subscribes.
  void subscribe(const ChannelNode& published) {
    // Serializes the publisher's current entry and feeds it through process_squashed_mdblob, the
    // same path a received blob takes. Calling this again after a new commit is how the subscriber
    // hears of the newer timestamp.
    auto entry = *publisher->store->find_entry(published.public_key, published.id_);
    const auto record = publisher->store->serialized(entry);
    subscriber->store->process_squashed_mdblob(record, false);
    subscriber->store->update_properties(subscriber->channel(published), {{"subscribed", true}});
  }

  boost::asio::io_context loop;
  testing_support::TemporaryDirectory root;
  std::unique_ptr<Node> publisher;
  std::unique_ptr<Node> subscriber;
};

TEST_F(ChannelManager, ASubscribedChannelIsDownloadedProcessedAndFollowedToItsNextVersion) {
  auto channel = publisher->store->create_channel("Lectures", "");
  add_torrents(channel, 3, "lecture");
  auto published = commit_and_seed();
  subscribe(published);
  // Before any cycle runs, the subscribed channel has no metainfo yet.
  ASSERT_EQ(subscriber->store->channel_state(subscriber->channel(published)), "Searching for metainfo");

  // local_version equal to timestamp means every blob up to the published version has been
  // applied.
  ASSERT_TRUE(subscriber->service_until([&] {
    const auto local = subscriber->channel(published);
    return local.local_version == local.timestamp;
  }));
  EXPECT_EQ(subscriber->store->contents(subscriber->channel(published)).size(), 3u);
  EXPECT_TRUE(fs::exists(subscriber->store->channels_dir() / MetadataStore::dirname(published)));

  // A second version: the subscriber hears of it and follows; the old download goes as cruft.
  add_torrents(channel, 2, "seminar");
  // Saved before published is overwritten, so the old download can still be checked for removal.
  const auto old_infohash = published.infohash;
  published = commit_and_seed();
  subscribe(published);
  ASSERT_TRUE(subscriber->service_until([&] {
    const auto local = subscriber->channel(published);
    // The condition also waits for the old version's download to be removed, not just for the new
    // version to be applied.
    return local.local_version == published.timestamp && !subscriber->downloads->get_download(old_infohash);
  }));
  EXPECT_EQ(subscriber->store->contents(subscriber->channel(published)).size(), 5u);
}

TEST_F(ChannelManager, ATorrentThatIsNotNamedAfterTheChannelIsNeverDownloaded) {
  // A channel entry, validly signed, whose infohash names an ordinary torrent.
  const auto content = root.path() / "elsewhere" / "escape";
  // The folder is named "escape", and the torrent takes its name from that folder rather than from
  // the channel's directory name. Both files have blob-style names.
  fs::create_directories(content);
  common::write_file_atomically(content / "000000000001.mdblob.lz4", std::string(1000, 'x'));
  common::write_file_atomically(content / "000000000002.mdblob.lz4", std::string(1000, 'y'));
  const auto created = create_torrent_file({content / "000000000001.mdblob.lz4", content / "000000000002.mdblob.lz4"},
                                           BencodeValue::dict());
  auto seeding = publisher->downloads->start_download({}, TorrentDef::load_from_memory(created.metainfo), [&] {
    DownloadConfig config(publisher->downloads->state_dir());
    // The destination is the parent of the content folder, so the files are found in place and the
    // publisher seeds at once.
    config.set_dest_dir(content.parent_path());
    return config;
  }());
  ASSERT_TRUE(run_until(loop, [&] { return seeding->get_state().get_status() == DownloadStatus::SEEDING; }, 30s));

  // A fresh author key signs the record, so the entry passes the store's checks while pointing at
  // the ordinary torrent's infohash.
  const auto author = SodiumMetadataKey::generate();
  Payload record;
  record.metadata_type = CHANNEL_TORRENT;
  record.public_key = author->record_public_key();
  record.id_ = 7;
  record.timestamp = 5;
  record.infohash = created.infohash;
  record.title = "Misnamed";
  record.num_entries = 2;
  sign_payload(record, *author);
  // The signed payload must be accepted as exactly one entry before it can be looked up by key and
  // id 7.
  ASSERT_EQ(subscriber->store->process_payload(record).size(), 1u);
  auto local = *subscriber->store->find_entry(author->record_public_key(), 7);
  subscriber->store->update_properties(local, {{"subscribed", true}});

  // The metainfo arrives, its name is not the channel's folder name: nothing is downloaded.
  std::ostringstream captured;
  // An ostream sink is pushed onto the channel manager's logger so the refusal message can be
  // matched. It is popped right after, before captured goes out of scope.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = common::get_logger("VediDavuvodManager");
  logger->sinks().push_back(sink);
  const bool refused = subscriber->service_until(
      [&] { return captured.str().find("is named escape, not ") != std::string::npos; }, 30s);
  logger->sinks().pop_back();
  ASSERT_TRUE(refused) << captured.str();
  // The refusal must leave no download, no "escape" folder and local_version still at 0.
  EXPECT_FALSE(subscriber->downloads->get_download(created.infohash));
  EXPECT_FALSE(fs::exists(subscriber->store->channels_dir() / "escape"));
  EXPECT_EQ(subscriber->store->find_entry(author->record_public_key(), 7)->local_version, 0);
}

TEST_F(ChannelManager, AnOversizedBlobStopsTheChannelAtTheLastBlobAppliedInFull) {
  auto channel = publisher->store->create_channel("Big", "");
  add_torrents(channel, 2, "small");
  auto first = commit_and_seed();
  // A blob far beyond any channel blob's size, slipped into the folder between two versions.
  const auto folder = publisher->store->channels_dir() / MetadataStore::dirname(first);
  // Built MAX_CHANNEL_BLOB_FILE_SIZE + 1024 bytes long. Every 4096th byte holds its block index
  // truncated to char, so the content is not a single repeated byte.
  std::string huge(MAX_CHANNEL_BLOB_FILE_SIZE + 1024, '\0');
  for (std::size_t i = 0; i < huge.size(); i += 4096) huge[i] = static_cast<char>(i / 4096);
  // The name is first.timestamp + 1, zero-padded to 12 digits, so the blob sorts right after the
  // first version's blobs and before those of the next commit.
  common::write_file_atomically(folder / fmt::format("{:012d}.mdblob.lz4", first.timestamp + 1), huge);
  add_torrents(channel, 2, "later");
  const auto published = commit_and_seed();
  subscribe(published);

  // Processing must stop at the first version: its 2 entries are applied, and the oversized blob
  // and everything after it are not.
  ASSERT_TRUE(subscriber->service_until([&] { return subscriber->channel(published).local_version == first.timestamp; }));
  // More cycles change nothing: the blob after the oversized one is never applied.
  subscriber->service_until([] { return false; }, 6s);
  const auto local = subscriber->channel(published);
  EXPECT_EQ(local.local_version, first.timestamp);
  EXPECT_EQ(subscriber->store->contents(local).size(), 2u);
}

}  // namespace
