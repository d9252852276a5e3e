// The metadata-store component in a session of its own: file choice, free-for-all entries
// from fetched metainfo, and the GUI test mode's sample data.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/gui_test_data.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/session.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::metadata;

// Wraps the key in a coroutine that yields it at once, so each session opens its store with the
// fixture's own `key` and a test can compare the store's public key with it.
std::unique_ptr<MetadataStoreComponent> component_with_key(std::shared_ptr<const MetadataKey> key) {
  return std::make_unique<MetadataStoreComponent>(
      [key](MetadataStoreComponent&) -> common::awaitable<std::shared_ptr<const MetadataKey>> { co_return key; });
}

// Each test owns a scratch directory and a freshly generated key; with_session wires both into a
// one-component Session running on a private io_context.
class MetadataStoreComponentTest : public ::testing::Test {
 protected:
  // Starts a session with the component, runs `body`, stops the session.
  void with_session(bool gui_test_mode, const std::function<void(MetadataStoreComponent&, Session&)>& body) {
    // The config is rooted in the scratch directory, which is why the database file is expected
    // under directory / "sqlite".
    auto config = std::make_shared<CorvaneConfig>(directory.path());
    config->gui_test_mode = gui_test_mode;
    std::vector<std::unique_ptr<Component>> components;
    components.push_back(component_with_key(key));
    // The raw pointer is taken before the vector moves into the Session; moving a unique_ptr does
    // not move the object it owns, so the pointer stays usable until the session is destroyed when
    // with_session returns.
    auto* component = static_cast<MetadataStoreComponent*>(components.back().get());
    boost::asio::io_context loop;
    Session session(loop, config, std::move(components));
    // run_to_completion drives the loop until start_components finishes; if the component did not
    // start, the ASSERT below returns from with_session, and body, body_after and shutdown never
    // run.
    testing_support::run_to_completion(loop, session.start_components());
    ASSERT_TRUE(component->is_started());
    body(*component, session);
    // Asynchronous observers run on the loop.
    testing_support::run_until(loop, [] { return false; }, std::chrono::milliseconds(200));
    // Runs after the wait and before shutdown, so it sees what asynchronous observers wrote while
    // the store is still open.
    body_after(*component);
    testing_support::run_to_completion(loop, session.shutdown());
  }

  // Does nothing by default; a test sets it before calling with_session when its checks must wait
  // until the loop has delivered notifications.
  std::function<void(MetadataStoreComponent&)> body_after = [](MetadataStoreComponent&) {};
  testing_support::TemporaryDirectory directory;
  std::shared_ptr<SodiumMetadataKey> key{SodiumMetadataKey::generate()};
};

TEST_F(MetadataStoreComponentTest, OpensTheDatabaseAndAddsFetchedTorrentsAsFreeForAll) {
  // Twenty identical bytes; the notification carries them as hex, and body_after looks the entry
  // up by the raw bytes.
  const std::string infohash(20, '\x5c');
  // An empty public_key marks the entry as free-for-all: built from fetched metainfo and signed by
  // no one.
  body_after = [&](MetadataStoreComponent& component) {
    auto entry = component.mds()->get_with_infohash(infohash);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->public_key.empty());
    EXPECT_EQ(entry->title, "Fetched torrent");
  };
  with_session(false, [&](MetadataStoreComponent& component, Session& session) {
    // Outside GUI test mode the file is "metadata.db" inside the "sqlite" folder of the state
    // directory.
    EXPECT_TRUE(std::filesystem::exists(directory / "sqlite" / "metadata.db"));
    EXPECT_EQ(component.mds()->my_public_key(), key->record_public_key());
    // The entry does not exist yet on return; it is checked in body_after, after the loop has
    // delivered the notification.
    session.notifier().notify(topics::TorrentMetadataAdded(
        {{"infohash", to_hex(infohash)}, {"title", "Fetched torrent"}, {"size", 1}, {"tags", "Video"}}));
  });
}

TEST_F(MetadataStoreComponentTest, FileNamesFollowTheConfiguration) {
  CorvaneConfig config(directory.path());
  EXPECT_EQ(MetadataStoreComponent::database_file_name(config), "metadata.db");
  config.gui_test_mode = true;
  EXPECT_EQ(MetadataStoreComponent::database_file_name(config), "metadata_gui_test.db");
  // With both gui_test_mode and testnet set, the testnet name is the one expected.
  config.chant.testnet = true;
  EXPECT_EQ(MetadataStoreComponent::database_file_name(config), "metadata_testnet.db");
}

TEST_F(MetadataStoreComponentTest, GuiTestModeWipesTheTestDatabaseAndServesSampleData) {
  std::filesystem::create_directories(directory / "sqlite");
  // A junk file sits at the GUI test database path; the session must still start and serve the
  // sample data, so the old file is expected to be replaced rather than opened.
  std::ofstream(directory / "sqlite" / "metadata_gui_test.db") << "left over from an earlier run";
  with_session(true, [&](MetadataStoreComponent& component, Session&) {
    auto& store = *component.mds();
    EntriesQuery channels;
    channels.metadata_type = {{CHANNEL_TORRENT}};
    // Only top-level channels: origin_id 0.
    channels.origin_id = 0;
    std::vector<std::string> names;
    for (const auto& channel : store.get_entries(channels)) names.push_back(channel.title);
    for (const char* expected : {"nonrandom unsubscribed channel name", "nonrandom subscribed channel name",
                                 "personal channel with nonrandom name", "Corvane corvane chan"})
      EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    // Fifteen top-level channels in all, of which the four names above are fixed.
    EXPECT_EQ(names.size(), 15u);
    EXPECT_EQ(store.get_my_channels().size(), 2u);

    // The first of the two personal channels is expected to be the one with the fixed name.
    auto personal = store.get_my_channels().front();
    EXPECT_EQ(personal.title, "personal channel with nonrandom name");
    EXPECT_TRUE(store.to_simple_dict(personal)["description_flag"].get<bool>());
    std::vector<std::string> own_torrents;
    // contents may return other kinds too, so only regular torrents are collected; exactly two are
    // expected, in this order.
    for (const auto& entry : store.contents(personal))
      if (entry.metadata_type == REGULAR_TORRENT) own_torrents.push_back(entry.title);
    EXPECT_EQ(own_torrents, (std::vector<std::string>{"Some torrent with nonrandom name",
                                                      "Another torrent with nonrandom name"}));

    EntriesQuery torrents;
    torrents.metadata_type = {{REGULAR_TORRENT}};
    // Every regular torrent in the sample data is expected to carry a health row reporting 10
    // seeders.
    for (const auto& torrent : store.get_entries(torrents)) {
      ASSERT_TRUE(torrent.health_row.has_value()) << torrent.title;
      EXPECT_EQ(torrent.health_row->seeders, 10);
    }
    EntriesQuery subscribed;
    subscribed.subscribed = true;
    subscribed.metadata_type = {{CHANNEL_TORRENT}};
    // 5 random, "nonrandom subscribed", "Corvane corvane chan" and the two personal channels.
    EXPECT_EQ(store.get_total_count(subscribed), 9);
  });
}

TEST(FakeWords, SameSeedSameWords) {
  // a and b share seed 7 and must produce the same sentence; c uses seed 8 and must produce a
  // different one.
  FakeWords a(7), b(7), c(8);
  const auto first = a.sentence(5);
  EXPECT_EQ(first, b.sentence(5));
  EXPECT_NE(first, c.sentence(5));
}

}  // namespace
