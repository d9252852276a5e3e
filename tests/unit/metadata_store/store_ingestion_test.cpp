// Records received from peers and channel files: the ordered checks, version comparison,
// deletion records, batches with health, and chunks made by the store.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "store_fixture.hpp"

namespace {

using namespace metadata_testing;

using StoreIngestion = StoreFixture;

TEST_F(StoreIngestion, NewSameNewerAndOlderVersions) {
  // One record, id 11 from other_key, sent in several versions told apart by timestamp.
  auto v1 = foreign_record(*other_key, REGULAR_TORRENT, "version one", 11, 100);
  auto results = store->process_payload(v1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].obj_state, ObjState::NEW_OBJECT);

  // Sending the same bytes again changes nothing.
  EXPECT_EQ(store->process_payload(v1).at(0).obj_state, ObjState::LOCAL_VERSION_SAME);

  auto v2 = v1;
  // A later timestamp, re-signed, replaces the stored version.
  v2.timestamp = 200;
  v2.title = "version two";
  sign_payload(v2, *other_key);
  auto updated = store->process_payload(v2);
  EXPECT_EQ(updated.at(0).obj_state, ObjState::UPDATED_LOCAL_VERSION);
  EXPECT_EQ(updated.at(0).md_obj.title, "version two");

  // Timestamp 100 is older than the stored 200, so the stored title stays as it is.
  auto stale = store->process_payload(v1);
  EXPECT_EQ(stale.at(0).obj_state, ObjState::LOCAL_VERSION_NEWER);
  EXPECT_EQ(store->find_entry(other_key->record_public_key(), 11)->title, "version two");

  // An old title no longer matches after the update.
  EntriesQuery query;
  // The filter is a quoted full-text term; the old title must have left the index when the entry
  // was updated.
  query.txt_filter = "\"one\"";
  EXPECT_TRUE(store->get_entries(query).empty());
  query.txt_filter = "\"two\"";
  EXPECT_EQ(store->get_entries(query).size(), 1u);
}

TEST_F(StoreIngestion, OrderedChecksRejectWhatTheyMust) {
  const auto own = foreign_record(*my_key, REGULAR_TORRENT, "own record from the network", 1, 10);
  // With default ProcessOptions a record signed by the store's own key gives no result.
  EXPECT_TRUE(store->process_payload(own).empty());

  // From a channel's files, another key is rejected without an error.
  ProcessOptions from_files;
  from_files.channel_public_key = my_key->record_public_key();
  // Personal records are allowed here, so only the key mismatch can make the other key's record
  // give no result.
  from_files.skip_personal_metadata_payload = false;
  EXPECT_TRUE(store->process_payload(foreign_record(*other_key, REGULAR_TORRENT, "foreign", 2, 10), from_files).empty());

  // The stop-list.
  EXPECT_TRUE(store->process_payload(foreign_record(*other_key, REGULAR_TORRENT, "pthc stuff", 3, 10)).empty());

  // A free-for-all torrent is stored; a free-for-all collection is not.
  auto ffa = foreign_record(*other_key, REGULAR_TORRENT, "free for all", 4, 10);
  make_unsigned(ffa);
  // A free-for-all torrent is stored; sending it again finds its infohash known and gives nothing.
  EXPECT_EQ(store->process_payload(ffa).at(0).obj_state, ObjState::NEW_OBJECT);
  EXPECT_TRUE(store->process_payload(ffa).empty());  // known infohash: nothing new
  auto ffa_collection = foreign_record(*other_key, COLLECTION_NODE, "ffa folder", 5, 10);
  make_unsigned(ffa_collection);
  EXPECT_TRUE(store->process_payload(ffa_collection).empty());

  // A change of kind other than to a channel or collection is refused.
  store->process_payload(foreign_record(*other_key, COLLECTION_NODE, "folder", 6, 10));
  EXPECT_TRUE(store->process_payload(foreign_record(*other_key, REGULAR_TORRENT, "now a torrent", 6, 20)).empty());
  auto promoted = store->process_payload(foreign_record(*other_key, CHANNEL_TORRENT, "now a channel", 6, 30));
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].obj_state, ObjState::UPDATED_LOCAL_VERSION);
  EXPECT_EQ(promoted[0].md_obj.metadata_type, CHANNEL_TORRENT);
}

TEST_F(StoreIngestion, RecordsOlderThanTheProcessedChannelVersionAreObsolete) {
  auto channel = store->process_payload(foreign_record(*other_key, CHANNEL_TORRENT, "channel", 50, 1000)).at(0).md_obj;
  // The channel is marked as processed up to version 900.
  channel.local_version = 900;
  store->save_entry(channel);
  auto folder = store->process_payload(foreign_record(*other_key, COLLECTION_NODE, "folder", 51, 950, 50));
  ASSERT_EQ(folder.size(), 1u);
  // The torrent lies in folder 51, which lies in channel 50; timestamp 900 is not above the
  // channel's version and is dropped, while 901 is stored.
  EXPECT_TRUE(store->process_payload(foreign_record(*other_key, REGULAR_TORRENT, "old", 52, 900, 51)).empty());
  EXPECT_EQ(store->process_payload(foreign_record(*other_key, REGULAR_TORRENT, "new", 53, 901, 51)).size(), 1u);
}

TEST_F(StoreIngestion, DeletionRecordsCountOnlyFromChannelFiles) {
  auto record = foreign_record(*other_key, REGULAR_TORRENT, "to be deleted", 60, 10);
  store->process_payload(record);
  Payload deletion;
  deletion.metadata_type = DELETED;
  deletion.public_key = other_key->record_public_key();
  deletion.delete_signature = record.signature;
  sign_payload(deletion, *other_key);

  // From the network a deletion has no effect, and the entry stays.
  EXPECT_TRUE(store->process_payload(deletion).empty());
  EXPECT_TRUE(store->find_entry(other_key->record_public_key(), 60).has_value());

  ProcessOptions from_files;
  from_files.channel_public_key = other_key->record_public_key();
  // From the channel's own files the same deletion removes entry 60; the result is still empty.
  EXPECT_TRUE(store->process_payload(deletion, from_files).empty());
  EXPECT_FALSE(store->find_entry(other_key->record_public_key(), 60).has_value());
}

TEST_F(StoreIngestion, MissingDescriptionAndThumbnailAreAskedFor) {
  auto channel = foreign_record(*other_key, CHANNEL_TORRENT, "flagged", 70, 10);
  channel.reserved_flags = CHANNEL_DESCRIPTION_FLAG | CHANNEL_THUMBNAIL_FLAG;
  sign_payload(channel, *other_key);
  auto result = store->process_payload(channel).at(0);
  // With both flags set, both parts are asked for: description (231) first, then thumbnail (241),
  // each naming the channel's key in hex and its id 70 as origin.
  ASSERT_EQ(result.missing_deps.size(), 2u);
  EXPECT_EQ(result.missing_deps[0]["metadata_type"], nlohmann::json::array({231}));
  EXPECT_EQ(result.missing_deps[0]["channel_pk"], to_hex(other_key->record_public_key()));
  EXPECT_EQ(result.missing_deps[0]["origin_id"], 70);
  EXPECT_EQ(result.missing_deps[1]["metadata_type"], nlohmann::json::array({241}));

  auto description = foreign_record(*other_key, CHANNEL_DESCRIPTION, "", 71, 11, 70);
  description.json_text = R"({"description_text": "x"})";
  sign_payload(description, *other_key);
  store->process_payload(description);
  channel.timestamp = 20;
  sign_payload(channel, *other_key);
  auto updated = store->process_payload(channel).at(0);
  ASSERT_EQ(updated.missing_deps.size(), 2u);
  // The description exists: a newer one is asked for.
  EXPECT_EQ(updated.missing_deps[0]["attribute_ranges"], nlohmann::json::parse(R"([["timestamp", 12, null]])"));
  EXPECT_FALSE(updated.missing_deps[1].contains("attribute_ranges"));
}

TEST_F(StoreIngestion, StreamsStoreHealthOnlyWhenEveryRecordHasAnItem) {
  std::string stream;
  std::vector<Payload> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(foreign_record(*other_key, REGULAR_TORRENT, "stream " + std::to_string(i), 100 + i, 10));
    stream += serialized(records.back());
  }
  const auto now = corvane::unix_now();
  // Three records but two health items: no health is stored, and the seeders read back as 0.
  auto results = store->process_squashed_mdblob(stream, false, std::vector<HealthItem>{{5, 1, now}, {6, 1, now}});
  EXPECT_EQ(results.size(), 3u);
  EXPECT_EQ(store->get_health(records[0].infohash)->seeders, 0);

  std::string second;
  std::vector<Payload> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(foreign_record(*other_key, REGULAR_TORRENT, "more " + std::to_string(i), 200 + i, 10));
    second += serialized(more.back());
  }
  // Two records and two items: each item is stored for the record at the same position.
  store->process_squashed_mdblob(second, false, std::vector<HealthItem>{{5, 1, now}, {6, 2, now}});
  EXPECT_EQ(store->get_health(more[0].infohash)->seeders, 5);
  EXPECT_EQ(store->get_health(more[1].infohash)->leechers, 2);

  // A bad record aborts the whole stream.
  auto broken = second;
  // Size - 3 falls in the last record's signature, and the whole call throws instead of returning
  // partial results.
  broken[broken.size() - 3] ^= 1;
  EXPECT_THROW(store->process_squashed_mdblob(broken, false), corvane::InvalidSignatureException);
}

TEST_F(StoreIngestion, ChunksOfTheStoreTravelToAnotherStore) {
  auto channel = store->create_channel("Shared");
  std::vector<ChannelNode> entries{channel};
  for (int i = 0; i < 30; ++i) entries.push_back(own_torrent("shared torrent " + std::to_string(i), channel.id_));
  store->process_torrent_health({entries[1].infohash, 42, 7, corvane::unix_now() - 5, false});
  entries[1] = store->get_entry(entries[1].rowid);
  // Only the copy in the vector is marked TODELETE; the receiver count below shows it travels as a
  // deletion record.
  auto doomed = entries[2];
  doomed.status = TODELETE;
  entries[2] = doomed;

  std::vector<std::string> chunks;
  for (std::size_t start = 0; start < entries.size();) {
    // Returns a chunk of at most 1300 bytes and the index of the first entry left out; the loop
    // ends once every entry has been placed.
    auto [chunk, next] = store->entries_to_chunk(entries, 1300, start, true);
    EXPECT_LE(chunk.size(), 1300u);
    chunks.push_back(chunk);
    start = next;
  }
  EXPECT_GT(chunks.size(), 1u);
  // A start index equal to the entry count is out of range.
  EXPECT_THROW(store->entries_to_chunk(entries, 1300, entries.size()), std::out_of_range);

  testing_support::TemporaryDirectory other_directory;
  MetadataStore::Options options;
  options.db_path = other_directory / "metadata.db";
  options.my_key = other_key;
  MetadataStore receiver(options);
  std::size_t received = 0;
  for (const auto& chunk : chunks) received += receiver.process_compressed_mdblob(chunk, false).size();
  // 31 entries give 30 results, because a deletion arriving from the network is not applied.
  EXPECT_EQ(received, entries.size() - 1);  // the deletion record is not honoured from the network
  // The health of entry 1 travels with its chunk.
  EXPECT_EQ(receiver.get_health(entries[1].infohash)->seeders, 42);
  EXPECT_EQ(receiver.get_num_channels(), 1);

  // Undecompressable bytes give no results, and no error.
  EXPECT_TRUE(receiver.process_compressed_mdblob("garbage", false).empty());
}

TEST_F(StoreIngestion, ThreadedProcessingAndAdaptiveBatches) {
  std::string stream;
  for (int i = 0; i < 300; ++i) stream += serialized(foreign_record(*other_key, REGULAR_TORRENT, "bulk", 1000 + i, 10));
  MetadataCompressor compressor(1u << 30, false);
  compressor.put(stream);
  const auto chunk = compressor.close();
  boost::asio::io_context loop;
  std::vector<ProcessingResult> results;
  // The threaded variant is a coroutine, so it is awaited on a private loop until it completes.
  testing_support::run_to_completion(loop, [&]() -> common::awaitable<void> {
    results = co_await store->process_compressed_mdblob_threaded(chunk);
  }());
  EXPECT_EQ(results.size(), 300u);
  // After the run the adapted batch size must lie between 10 and 1000.
  EXPECT_GE(store->batch_size(), 10u);
  EXPECT_LE(store->batch_size(), 1000u);
}

// A batch looks up what it needs at once; a record must still see what the records before it
// in the same batch wrote.
TEST_F(StoreIngestion, RecordsOfOneBatchSeeWhatTheRecordsBeforeThemWrote) {
  auto record = [&](std::uint16_t kind, const std::string& title, std::uint64_t id, std::uint64_t timestamp,
                    std::uint64_t origin_id = 0) { return foreign_record(*other_key, kind, title, id, timestamp, origin_id); };
  auto stream_of = [](const std::vector<Payload>& records) {
    std::string stream;
    for (const auto& r : records) stream += serialized(r);
    return stream;
  };
  auto first = record(REGULAR_TORRENT, "first", 60, 10, 50);
  auto second = first;
  second.title = "second";
  second.timestamp = 20;
  sign_payload(second, *other_key);
  auto older = first;
  older.timestamp = 15;
  sign_payload(older, *other_key);
  auto results = store->process_squashed_mdblob(
      stream_of({record(CHANNEL_TORRENT, "channel", 50, 1000), first, second, second, older}), false);
  std::vector<ObjState> states;
  for (const auto& r : results) states.push_back(r.obj_state);
  EXPECT_EQ(states, (std::vector<ObjState>{ObjState::NEW_OBJECT, ObjState::NEW_OBJECT, ObjState::UPDATED_LOCAL_VERSION,
                                           ObjState::LOCAL_VERSION_SAME, ObjState::LOCAL_VERSION_NEWER}));
  EXPECT_EQ(store->find_entry(other_key->record_public_key(), 60)->title, "second");

  // The channel has been processed up to version 500: a record below it is obsolete once the
  // collection that links it to the channel is known, even when that collection came in the
  // same batch.
  auto channel = *store->find_entry(other_key->record_public_key(), 50);
  channel.local_version = 500;
  store->save_entry(channel);
  // Record 81 comes before folder 70 is known, so nothing links it to channel 50 and it is stored;
  // record 82 comes after, and at timestamp 400 ≤ 500 it is obsolete.
  results = store->process_squashed_mdblob(stream_of({record(REGULAR_TORRENT, "before its folder", 81, 400, 70),
                                                      record(COLLECTION_NODE, "folder", 70, 600, 50),
                                                      record(REGULAR_TORRENT, "after its folder", 82, 400, 70)}),
                                           false);
  std::vector<std::string> titles;
  for (const auto& r : results) titles.push_back(r.md_obj.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"before its folder", "folder"}));
  EXPECT_FALSE(store->find_entry(other_key->record_public_key(), 82));
}

// A batch puts its new titles into the full-text index at once; entries it changes or deletes
// after making them must leave the index exactly as entry-by-entry indexing would.
TEST_F(StoreIngestion, OneBatchKeepsTheTextIndexExact) {
  auto made = foreign_record(*other_key, REGULAR_TORRENT, "amberwood original", 60, 10);
  auto renamed = made;
  renamed.title = "birchwood renamed";
  renamed.timestamp = 20;
  sign_payload(renamed, *other_key);
  const auto doomed = foreign_record(*other_key, REGULAR_TORRENT, "cedarwood doomed", 61, 10);
  Payload deletion;
  deletion.metadata_type = DELETED;
  deletion.public_key = other_key->record_public_key();
  deletion.delete_signature = doomed.signature;
  sign_payload(deletion, *other_key);
  const auto kept = foreign_record(*other_key, REGULAR_TORRENT, "driftwood kept", 62, 10);
  std::string stream;
  for (const auto& r : {made, doomed, renamed, deletion, kept}) stream += serialized(r);
  ProcessOptions from_files;
  from_files.channel_public_key = other_key->record_public_key();
  // From the channel's files, so the deletion is applied: amberwood is renamed to birchwood, and
  // cedarwood is created and then deleted within the same batch.
  store->process_squashed_mdblob(stream, false, std::nullopt, from_files);

  auto& connection = store->database().connection();
  const auto matches = [&](const std::string& word) {
    return std::get<std::int64_t>(
        *connection.query_value("SELECT count(*) FROM FtsIndex WHERE FtsIndex MATCH ?", {word}));
  };
  EXPECT_EQ(matches("amberwood"), 0);
  EXPECT_EQ(matches("birchwood"), 1);
  EXPECT_EQ(matches("cedarwood"), 0);
  EXPECT_EQ(matches("driftwood"), 1);
  // The index agrees with the table row by row, and the insert trigger is back for the entries
  // made outside ingestion.
  EXPECT_NO_THROW(connection.execute("INSERT INTO FtsIndex(FtsIndex, rank) VALUES ('integrity-check', 1)"));
  // An entry made through create_entry rather than ingestion must still reach the index.
  own_torrent("elmwood own");
  EXPECT_EQ(matches("elmwood"), 1);
}

TEST(BatchSize, AdaptsToHoldTheLockAboutOneHundredMilliseconds) {
  struct Case {
    std::size_t size;
    double seconds;
    std::size_t next;
  } cases[] = {
      {10, 0.01, 20},     // fast: doubles
      {10, 0.09, 10},     // close to the aim: stays
      {100, 0.2, 50},     // twice too slow: halves
      {1000, 0.01, 1000}, // never above 1000
      {10, 1.0, 10},      // never below 10
      {400, 0.079, 800},
  };
  for (const auto& c : cases) EXPECT_EQ(MetadataStore::next_batch_size(c.size, c.seconds), c.next) << c.size << " " << c.seconds;
}

TEST_F(StoreIngestion, HealthMerge) {
  const std::string infohash(20, '\x33');
  const auto now = corvane::unix_now();
  // Only the first report for this infohash is expected to return true; the later report still
  // replaces the counts, so seeders read back as 9.
  EXPECT_TRUE(store->process_torrent_health({infohash, 5, 1, now - 100, false}));
  EXPECT_FALSE(store->process_torrent_health({infohash, 9, 1, now - 50, false}));
  EXPECT_EQ(store->get_health(infohash)->seeders, 9);
  // A last-check time an hour ahead is ignored and the 9 seeders stay.
  EXPECT_FALSE(store->process_torrent_health({infohash, 1, 1, now + 3600, false}));  // invalid: far future
  EXPECT_EQ(store->get_health(infohash)->seeders, 9);
  EXPECT_TRUE(store->get_health(infohash)->has_data);
}

}  // namespace

namespace {

using namespace metadata_testing;

class ChannelDirectory : public StoreFixture {
 protected:
  void write_blob(const std::filesystem::path& directory, const std::string& name, const std::vector<Payload>& records,
                  bool compressed = true, bool break_signature = false) {
    // Records are joined into one stream; break_signature flips the last byte, which lies in the
    // last record's signature, and compressed blobs go into one LZ4 frame with a 1 MiB limit.
    std::string stream;
    for (const auto& record : records) stream += serialized(record);
    if (break_signature) stream[stream.size() - 1] ^= 1;
    std::string bytes = stream;
    if (compressed) {
      MetadataCompressor compressor(1u << 20, false);
      compressor.put(stream);
      bytes = compressor.close();
    }
    std::ofstream(directory / name, std::ios::binary) << bytes;
  }
};

TEST_F(ChannelDirectory, BlobsAreProcessedInOrderWithinTheChannelVersion) {
  corvane::Notifier notifier;
  std::vector<nlohmann::json> updates;
  notifier.add_observer<corvane::topics::ChannelEntityUpdated>(
      this, [&](const corvane::topics::ChannelEntityUpdated& update) { updates.push_back(update.channel_update_dict); });
  store.reset();
  // The store is reopened with a notifier so the progress updates of process_channel_dir can be
  // seen.
  store = open_store(&notifier);

  auto channel_record = foreign_record(*other_key, CHANNEL_TORRENT, "Files channel", 1, 300);
  // The channel is at version 300 with start timestamp 100; each blob is named by its number.
  channel_record.start_timestamp = 100;
  sign_payload(channel_record, *other_key);
  auto channel = store->process_payload(channel_record).at(0).md_obj;
  const auto directory = store->get_channel_dir_path(channel);
  std::filesystem::create_directories(directory);

  const auto stranger = SodiumMetadataKey::generate();
  write_blob(directory, "000000000100.mdblob.lz4", {foreign_record(*other_key, REGULAR_TORRENT, "older series", 10, 100, 1)});
  write_blob(directory, "000000000150.mdblob.lz4", {foreign_record(*other_key, REGULAR_TORRENT, "first blob", 11, 150, 1)});
  write_blob(directory, "000000000200.mdblob", {foreign_record(*other_key, REGULAR_TORRENT, "plain blob", 12, 200, 1)}, false);
  write_blob(directory, "000000000250.mdblob.lz4", {foreign_record(*stranger, REGULAR_TORRENT, "other author", 13, 250, 1)});
  write_blob(directory, "000000000260.mdblob.lz4", {foreign_record(*other_key, REGULAR_TORRENT, "bad signature", 14, 260, 1)},
             true, true);
  write_blob(directory, "000000000400.mdblob.lz4", {foreign_record(*other_key, REGULAR_TORRENT, "next version", 15, 400, 1)});
  std::ofstream(directory / "notes.txt") << "not a blob";

  // Expected outcome: 150 and 200 are stored; 250 comes from another key, gives no entry, yet
  // advances the version; 260 has a bad signature; 400 lies beyond the channel's 300; and
  // notes.txt is not a blob.
  store->process_channel_dir(directory, other_key->record_public_key(), 1, false);

  std::vector<std::string> titles;
  for (const auto& entry : store->contents(channel)) titles.push_back(entry.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"first blob", "plain blob"}));
  channel = store->get_entry(channel.rowid);
  EXPECT_EQ(channel.local_version, 250);  // the blob with a bad signature does not advance it
  ASSERT_EQ(updates.size(), 3u);
  // Three updates are expected, with progress rising and never reaching 1.0.
  EXPECT_LT(updates[0]["progress"].get<double>(), updates[2]["progress"].get<double>());
  EXPECT_LT(updates[2]["progress"].get<double>(), 1.0);
  EXPECT_EQ(updates[2]["name"], "Files channel");
  EXPECT_GT(store->compute_channel_update_progress(channel), 0.0);
  EXPECT_LT(store->compute_channel_update_progress(channel), 1.0);
  // Listing after 100 leaves out blob 100 itself and notes.txt: 150, 200, 250, 260 and 400 remain.
  EXPECT_EQ(MetadataStore::get_list_of_channel_blobs_to_process(directory, 100).size(), 5u);
}

TEST_F(ChannelDirectory, BlobsGoByNumberAndABadBlobStopsTheChannelWhereItStands) {
  // The channel is at version 10^13, above every blob number used here.
  auto channel_record = foreign_record(*other_key, CHANNEL_TORRENT, "Numbered channel", 1, 10000000000000);
  auto channel = store->process_payload(channel_record).at(0).md_obj;
  const auto directory = store->get_channel_dir_path(channel);
  std::filesystem::create_directories(directory);

  // Twelve digits sort after thirteen as text, but come first by number.
  write_blob(directory, "999999999999.mdblob.lz4", {foreign_record(*other_key, REGULAR_TORRENT, "twelve digits", 10, 999999999999, 1)});
  write_blob(directory, "1000000000001.mdblob.lz4", {foreign_record(*other_key, REGULAR_TORRENT, "thirteen digits", 11, 1000000000001, 1)});
  const auto listed = MetadataStore::get_list_of_channel_blobs_to_process(directory, 0);
  ASSERT_EQ(listed.size(), 2u);
  // Sorted as numbers, 999999999999 comes before 1000000000001.
  EXPECT_EQ(listed[0].number, 999999999999);
  // A blob that does not decode, then one that would be fine: processing stops at the bad one.
  std::ofstream(directory / "1000000000002.mdblob.lz4", std::ios::binary) << "not an lz4 frame";
  write_blob(directory, "1000000000003.mdblob.lz4", {foreign_record(*other_key, REGULAR_TORRENT, "after the bad one", 12, 1000000000003, 1)});
  // A link is never followed, whatever it points at.
  std::filesystem::create_symlink(directory / "1000000000003.mdblob.lz4", directory / "1000000000004.mdblob.lz4");

  EXPECT_THROW(store->process_channel_dir(directory, other_key->record_public_key(), 1, false), ChannelBlobError);
  channel = store->get_entry(channel.rowid);
  // The version stops at the last blob read before the one that failed, and only two entries
  // exist.
  EXPECT_EQ(channel.local_version, 1000000000001);
  EXPECT_EQ(store->contents(channel).size(), 2u);
  EXPECT_EQ(MetadataStore::get_list_of_channel_blobs_to_process(directory, 0).size(), 4u);

  // An oversized blob is refused before it is read.
  std::filesystem::remove(directory / "1000000000002.mdblob.lz4");
  {
    std::ofstream huge(directory / "1000000000002.mdblob.lz4", std::ios::binary);
  }
  // An empty file grown to one byte over the limit; it is refused without changing the version.
  std::filesystem::resize_file(directory / "1000000000002.mdblob.lz4", MAX_CHANNEL_BLOB_FILE_SIZE + 1);
  EXPECT_THROW(store->process_channel_dir(directory, other_key->record_public_key(), 1, false), ChannelBlobError);
  EXPECT_EQ(store->get_entry(channel.rowid).local_version, 1000000000001);

  std::filesystem::remove(directory / "1000000000002.mdblob.lz4");
  store->process_channel_dir(directory, other_key->record_public_key(), 1, false);
  // With the bad blob gone, 1000000000003 is processed, giving a third entry and that version.
  EXPECT_EQ(store->get_entry(channel.rowid).local_version, 1000000000003);
  EXPECT_EQ(store->contents(channel).size(), 3u);
}

}  // namespace
