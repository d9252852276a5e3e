// Committing own channels into blob files and a torrent, and a second store (a subscriber)
// rebuilding the same tree from those files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/files.hpp"
#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "store_fixture.hpp"

namespace {

using namespace metadata_testing;
namespace fs = std::filesystem;

// A tree as a subscriber sees it: (id, parent id, kind, title, timestamp) of every entry.
using Tree = std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string, std::int64_t>>;

class ChannelCommit : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Builds a channel, a collection, and a nested collection holding 2, 3 and 1 torrents. With
    // the description, that makes 9 entries below the channel.
    channel = store->create_channel("Linux ISOs", "everything to install");
    outer = store->create_collection("Debian", channel.id_);
    inner = store->create_collection("Old releases", outer.id_);
    for (int i = 0; i < 2; ++i) own_torrent("top " + std::to_string(i), channel.id_);
    for (int i = 0; i < 3; ++i) own_torrent("debian " + std::to_string(i), outer.id_);
    own_torrent("debian 8", inner.id_);
    EntryInit description;
    // The description is NEW, so the first commit publishes it with the torrents. Its origin_id
    // ties it to the channel.
    description.values.metadata_type = CHANNEL_DESCRIPTION;
    description.values.json_text = R"({"description_text": "ISO images"})";
    description.values.origin_id = channel.id_;
    description.values.status = NEW;
    store->create_entry(std::move(description));
  }

  // Committing changes status, timestamps and counts in the store only, so tests must re-read by
  // rowid rather than trust copies they hold.
  ChannelNode reload(const ChannelNode& node) { return store->get_entry(node.rowid); }

  // Everything below the channel, recursively.
  static Tree tree_of(MetadataStore& source, const ChannelNode& top) {
    Tree tree;
    // Walks depth-first with an explicit stack and descends only into collections. The top node is
    // not added, and the set ignores visit order, so two stores compare equal on content alone.
    std::vector<ChannelNode> pending{top};
    while (!pending.empty()) {
      auto node = pending.back();
      pending.pop_back();
      for (const auto& child : source.contents(node)) {
        tree.emplace(child.id_, child.origin_id, child.metadata_type, child.title, child.timestamp);
        if (is_collection(child.metadata_type)) pending.push_back(child);
      }
    }
    return tree;
  }

  // A subscriber: its own store and channels folder, fed the channel entry and the folder the
  // way the channel manager feeds a downloaded channel torrent.
  struct Subscriber {
    testing_support::TemporaryDirectory directory;
    // The subscriber has its own generated key, so everything it holds comes from the publisher's
    // signed files, not from its own identity.
    std::shared_ptr<SodiumMetadataKey> key{SodiumMetadataKey::generate()};
    std::unique_ptr<MetadataStore> store;
    Subscriber() {
      MetadataStore::Options options;
      options.db_path = directory / "metadata.db";
      options.channels_dir = directory / "channels";
      options.my_key = key;
      store = std::make_unique<MetadataStore>(std::move(options));
    }
    ChannelNode receive(const fs::path& publisher_channels, const ChannelNode& published) {
      const auto name = MetadataStore::dirname(published);
      // The .mdblob with the signed channel entry is processed first, so the channel exists before
      // its folder is read.
      store->process_mdblob_file(publisher_channels / (name + ".mdblob"));
      fs::create_directories(directory / "channels");
      // update_existing means a second receive copies only blob files that are newer than the
      // subscriber's copies.
      fs::copy(publisher_channels / name, directory / "channels" / name,
               fs::copy_options::recursive | fs::copy_options::update_existing);
      store->process_channel_dir(directory / "channels" / name, published.public_key, published.id_, false);
      // The returned entry is re-read from the subscriber's store, so it reflects what processing
      // the folder recorded.
      return *store->find_entry(published.public_key, published.id_);
    }
  };

  ChannelNode channel, outer, inner;
};

TEST_F(ChannelCommit, CommitPublishesTheTreeAndASubscriberRebuildsIt) {
  // One dirty channel gives exactly one channel torrent.
  const auto torrents = store->commit_all_channels();
  ASSERT_EQ(torrents.size(), 1u);
  const auto& torrent = torrents[0];

  channel = reload(channel);
  EXPECT_EQ(channel.status, COMMITTED);
  EXPECT_EQ(channel.infohash, torrent.infohash);
  // After a commit, local_version equals the channel's timestamp.
  EXPECT_EQ(channel.local_version, channel.timestamp);
  EXPECT_EQ(torrent.timestamp, channel.timestamp);
  EXPECT_EQ(channel.num_entries, 6);  // torrents only: the description does not count
  // The outer collection counts its own 3 torrents plus the 1 in the nested collection, so counts
  // include nested torrents.
  EXPECT_EQ(reload(outer).num_entries, 4);
  EXPECT_EQ(reload(inner).num_entries, 1);
  EXPECT_TRUE(channel.description_flag());
  EXPECT_FALSE(store->has_dirty_entries(store->my_public_key()));
  // The publisher sees its own channel as "Personal", while a subscriber that has every version
  // sees "Complete".
  EXPECT_EQ(store->channel_state(channel), "Personal");

  // The folder holds the blobs; the torrent and the signed channel entry sit beside it.
  const auto channels_dir = store->channels_dir();
  const auto name = MetadataStore::dirname(channel);
  EXPECT_TRUE(fs::exists(channels_dir / (name + ".torrent")));
  EXPECT_EQ(common::read_file(channels_dir / (name + ".torrent")), torrent.metainfo);
  EXPECT_TRUE(fs::exists(channels_dir / (name + ".mdblob")));
  const auto blobs = MetadataStore::get_list_of_channel_blobs_to_process(channels_dir / name, 0);
  ASSERT_EQ(blobs.size(), 1u);
  // A blob is named after the commit timestamp, zero-padded to 12 digits.
  EXPECT_EQ(blobs[0].file.filename().string(), fmt::format("{:012d}.mdblob.lz4", channel.timestamp));

  Subscriber subscriber;
  const auto received = subscriber.receive(channels_dir, channel);
  EXPECT_EQ(received.local_version, received.timestamp);
  EXPECT_EQ(subscriber.store->channel_state(received), "Complete");
  EXPECT_EQ(tree_of(*subscriber.store, received), tree_of(*store, channel));
  // 9 = 2 collections + 6 torrents + 1 description.
  EXPECT_EQ(tree_of(*store, channel).size(), 9u);
}

TEST_F(ChannelCommit, ASecondCommitPublishesNewEntriesAndOneDeletionRecordPerDeletedCollection) {
  ASSERT_EQ(store->commit_all_channels().size(), 1u);
  channel = reload(channel);
  Subscriber subscriber;
  subscriber.receive(store->channels_dir(), channel);
  const auto first_version = channel.timestamp;

  // The outer collection goes with everything in it; two torrents arrive at the top.
  const auto deleted_signature = *reload(outer).signature;
  auto doomed = reload(outer);
  // Deleting the outer collection also removes the nested one with it.
  store->soft_delete(doomed);
  own_torrent("new 1", channel.id_);
  own_torrent("new 2", channel.id_);
  ASSERT_EQ(store->commit_all_channels().size(), 1u);

  channel = reload(channel);
  EXPECT_GT(channel.timestamp, first_version);
  EXPECT_FALSE(store->find_entry(outer.public_key, outer.id_));
  EXPECT_FALSE(store->find_entry(inner.public_key, inner.id_));
  // The 2 original top-level torrents plus the 2 new ones make 4.
  EXPECT_EQ(channel.num_entries, 4);

  // The newest blob ends with the collection's deletion record: 196 bytes, kind 500, the
  // deleted entry's signature at offset 68.
  const auto blobs = MetadataStore::get_list_of_channel_blobs_to_process(store->channels_dir() / MetadataStore::dirname(channel), 0);
  ASSERT_EQ(blobs.size(), 2u);
  const auto records = decompress_chunk(common::read_file(blobs.back().file)).records;
  ASSERT_GE(records.size(), 196u);
  const auto deletion = records.substr(records.size() - 196);
  // The first two bytes hold the record kind, high byte first.
  EXPECT_EQ(static_cast<unsigned char>(deletion[0]) * 256 + static_cast<unsigned char>(deletion[1]), DELETED);
  EXPECT_EQ(deletion.substr(68, 64), deleted_signature);
  const auto [payload, end] = read_payload_with_offset(deletion, 0);
  // Parsing from offset 0 ends exactly at 196, so the tail is one whole payload.
  EXPECT_EQ(end, 196u);
  EXPECT_EQ(payload.metadata_type, DELETED);

  // The subscriber applies only the newer blob, and the deletion record removes both collections
  // there too.
  const auto received = subscriber.receive(store->channels_dir(), channel);
  EXPECT_EQ(received.local_version, channel.timestamp);
  EXPECT_EQ(tree_of(*subscriber.store, received), tree_of(*store, channel));
  EXPECT_FALSE(subscriber.store->find_entry(outer.public_key, outer.id_));
  EXPECT_FALSE(subscriber.store->find_entry(inner.public_key, inner.id_));
}

TEST_F(ChannelCommit, ChangingOnlyTheChannelEntryStillGivesSubscribersAVersionTheyCanComplete) {
  ASSERT_EQ(store->commit_all_channels().size(), 1u);
  channel = reload(channel);
  Subscriber subscriber;
  subscriber.receive(store->channels_dir(), channel);

  // Only the channel entry changes, so no child entry is dirty; the commit must still produce a
  // torrent.
  channel = store->update_properties(channel, {{"title", "Linux and BSD ISOs"}});
  ASSERT_EQ(channel.status, UPDATED);
  const auto torrents = store->commit_all_channels();
  ASSERT_EQ(torrents.size(), 1u);
  channel = reload(channel);
  EXPECT_EQ(channel.status, COMMITTED);
  EXPECT_EQ(channel.local_version, channel.timestamp);

  const auto received = subscriber.receive(store->channels_dir(), channel);
  EXPECT_EQ(received.title, "Linux and BSD ISOs");
  // The subscriber picks up the new title and still sees every version as present.
  EXPECT_EQ(subscriber.store->channel_state(received), "Complete");
}

TEST_F(ChannelCommit, ConsolidationRewritesTheFilesAsANewSeries) {
  ASSERT_EQ(store->commit_all_channels().size(), 1u);
  own_torrent("later", inner.id_);
  // The second commit adds a second blob, which consolidation is then expected to fold away.
  ASSERT_EQ(store->commit_all_channels().size(), 1u);
  channel = reload(channel);
  const auto folder = store->channels_dir() / MetadataStore::dirname(channel);
  ASSERT_EQ(MetadataStore::get_list_of_channel_blobs_to_process(folder, 0).size(), 2u);
  const auto old_version = channel.timestamp;

  const auto torrent = store->consolidate_channel_torrent(channel);
  ASSERT_TRUE(torrent);
  channel = reload(channel);
  // Consolidation starts a new series after the old version, and every remaining blob is numbered
  // past start_timestamp.
  EXPECT_GT(channel.start_timestamp, old_version);
  EXPECT_EQ(channel.local_version, channel.timestamp);
  for (const auto& blob : MetadataStore::get_list_of_channel_blobs_to_process(folder, 0))
    EXPECT_GT(blob.number, channel.start_timestamp);

  Subscriber subscriber;
  // A new subscriber rebuilds the full tree from the consolidated series alone.
  const auto received = subscriber.receive(store->channels_dir(), channel);
  EXPECT_EQ(subscriber.store->channel_state(received), "Complete");
  EXPECT_EQ(tree_of(*subscriber.store, received), tree_of(*store, channel));
}

TEST_F(ChannelCommit, EntriesUnderAVanishedCollectionAreDroppedInsteadOfPublished) {
  ASSERT_EQ(store->commit_all_channels().size(), 1u);
  // A torrent whose collection is gone (removed without a trace, as DELETE /metadata does).
  const auto orphan = own_torrent("orphan", inner.id_);
  // delete_entry removes the collection without a deletion record, so its pending torrent has no
  // parent left to publish under.
  store->delete_entry(reload(inner));
  const auto queues = store->get_commit_queues();
  // The orphan is dropped from the store rather than queued for commit.
  EXPECT_TRUE(queues.empty());
  EXPECT_FALSE(store->find_entry(orphan.public_key, orphan.id_));
}

TEST_F(ChannelCommit, NothingToCommitProducesNothing) {
  ASSERT_EQ(store->commit_all_channels().size(), 1u);
  // With nothing changed, a second commit produces no torrents, and committing the channel
  // directly returns nothing.
  EXPECT_TRUE(store->commit_all_channels().empty());
  EXPECT_FALSE(store->commit_channel_torrent(reload(channel)));
}

}  // namespace
