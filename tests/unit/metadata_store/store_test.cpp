// The metadata store on real SQLite files: schema and recovery, entries signed from creation,
// edits, moves, copies, channels, votes and the entry dictionary.
#include <gtest/gtest.h>

#include <fstream>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/bencode.hpp>

#include "core/components/metadata_store/db/torrent_description.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "store_fixture.hpp"

namespace {

using namespace metadata_testing;
namespace fs = std::filesystem;

// Runs the SQL in a read transaction and expects exactly one integer value. std::get throws when
// the value is not std::int64_t.
std::int64_t count(MetadataStore& store, const std::string& sql) {
  db::Transaction transaction(store.database());
  return std::get<std::int64_t>(*transaction->query_value(sql));
}

// A real torrent file of one file named `name`, made with the torrent engine.
std::string make_torrent_file(const std::string& name, std::int64_t size, const std::string& tracker = "") {
  // One file of `size` bytes with 16 KiB pieces, written in v1 form only.
  lt::file_storage files;
  files.add_file(name, size);
  lt::create_torrent torrent(files, 16 * 1024, lt::create_torrent::v1_only);
  // Every piece hash is set to the same fixed 20 bytes, so no file data is needed to produce a
  // valid info dictionary.
  for (auto piece : torrent.piece_range()) torrent.set_hash(piece, lt::sha1_hash(std::string(20, '\x01').data()));
  // The tracker is added only when one is given, so the default call makes a torrent without an
  // announce URL.
  if (!tracker.empty()) torrent.add_tracker(tracker);
  // A fixed creation date lets a test compare torrent_date with an exact value.
  torrent.set_creation_date(1600000000);
  std::vector<char> bytes;
  // The generated dictionary is bencoded into bytes, which form the contents of a .torrent file.
  lt::bencode(std::back_inserter(bytes), torrent.generate());
  return std::string(bytes.begin(), bytes.end());
}

using StoreSchema = StoreFixture;

TEST_F(StoreSchema, FreshFileHasVersionVoteRowAndEverySchemaObject) {
  // A new file records db_version "15" and has the Vsids row with rowid 0, and no schema object is
  // left to be created.
  EXPECT_EQ(store->get_value("db_version"), "15");
  EXPECT_EQ(count(*store, "SELECT count(*) FROM Vsids WHERE rowid = 0"), 1);
  EXPECT_TRUE(store->get_objects_to_create().empty());
  for (const char* name : {"fts_ai", "fts_ad", "fts_au", "torrentstate_ai", "torrentstate_au",
                           "idx_channelnode__metadata_subscribed__partial", "idx_channelnode__metadata_type__partial",
                           "idx_torrentstate__last_check__partial", "FtsIndex"}) {
    db::Transaction transaction(store->database());
    // query_value yields an empty optional when sqlite_master has no object of that name.
    EXPECT_TRUE(transaction->query_value("SELECT 1 FROM sqlite_master WHERE name = ?", {std::string(name)}).has_value())
        << name;
  }
  db::Transaction transaction(store->database());
  // The store opens its file in WAL journal mode.
  EXPECT_EQ(std::get<std::string>(*transaction->query_value("PRAGMA journal_mode")), "wal");
}

TEST_F(StoreSchema, MarkerRemovesTheDatabaseAndTheNextOpenStartsFresh) {
  own_torrent("will be lost");
  // The store is closed first, so the marker is found only at the next open.
  store.reset();
  std::ofstream(directory / "metadata.db.is_corrupted").put('x');
  store = open_store();
  // Opening with the marker present removes the marker and the old database, so the entry made
  // above is gone and the schema is new.
  EXPECT_FALSE(fs::exists(directory / "metadata.db.is_corrupted"));
  EXPECT_EQ(store->get_num_torrents(), 0);
  EXPECT_EQ(store->get_value("db_version"), "15");
}

TEST_F(StoreSchema, GarbageFileRaisesCorruptionAndIsReplacedAtTheNextOpen) {
  store.reset();
  // The database file is removed and then replaced by 8192 identical bytes that SQLite cannot read
  // as a database.
  fs::remove(db_path());
  std::ofstream(db_path(), std::ios::binary) << std::string(8192, '\x13');
  // Opening the unreadable file throws DatabaseIsCorrupted and writes the marker, so the open
  // after it can start from an empty file.
  EXPECT_THROW(open_store(), corvane::DatabaseIsCorrupted);
  EXPECT_TRUE(fs::exists(directory / "metadata.db.is_corrupted"));
  store = open_store();
  EXPECT_EQ(store->get_value("db_version"), "15");
}

TEST_F(StoreSchema, MaintenanceDropsAndRebuildsIndexesAndTriggers) {
  own_torrent("ubuntu desktop");
  store->drop_indexes();
  store->drop_fts_triggers();
  // Once the indexes and full-text triggers are dropped, the store reports objects to create.
  EXPECT_FALSE(store->get_objects_to_create().empty());
  EntriesQuery while_dropped;  // searching keeps working without the indexes
  while_dropped.txt_filter = "\"ubuntu\"";
  EXPECT_EQ(store->get_entries(while_dropped).size(), 1u);
  // The debian entry added while the triggers are absent is stored but not indexed; the next lines
  // restore the triggers and indexes, clear the full-text index and refill it.
  own_torrent("debian netinst");  // not indexed while the triggers are gone
  store->create_fts_triggers();
  store->create_torrentstate_triggers();
  store->create_partial_indexes();
  db::Transaction transaction(store->database(), db::TransactionMode::Write);
  // The FTS5 'delete-all' command empties the index, so only fill_fts_index can make "debian"
  // searchable again.
  transaction->execute("INSERT INTO FtsIndex(FtsIndex) VALUES ('delete-all')");
  transaction.commit();
  // Refilling reads every entry, including the one added while the triggers were absent, so the
  // search below finds it.
  store->fill_fts_index();
  EntriesQuery query;
  query.txt_filter = "\"debian\"";
  EXPECT_EQ(store->get_entries(query).size(), 1u);
}

using StoreEntries = StoreFixture;

TEST_F(StoreEntries, EntriesWithoutKeyArgumentsAreSignedWithTheOwnKey) {
  auto entry = own_torrent("Signed by me");
  EXPECT_EQ(entry.public_key, my_key->record_public_key());
  ASSERT_TRUE(entry.signature.has_value());
  // The serialized bytes must parse back into one payload that has the own key and the title, and
  // it must end exactly at the end of the bytes.
  const auto bytes = store->serialized(entry);
  auto [payload, end] = read_payload_with_offset(bytes, 0);
  EXPECT_EQ(payload.public_key, my_key->record_public_key());
  EXPECT_EQ(payload.title, "Signed by me");
  EXPECT_EQ(end, bytes.size());
}

TEST_F(StoreEntries, ConstructionRefusesBadSignaturesAndUnidentifiedFreeForAll) {
  EntryInit ffa;
  ffa.values.metadata_type = REGULAR_TORRENT;
  ffa.values.infohash = random_infohash();
  ffa.public_key_given = true;  // empty key: free-for-all
  try {
    // A free-for-all entry, given an empty key, needs an id_; without one, creation throws with
    // this exact message.
    store->create_entry(ffa);
    FAIL();
  } catch (const corvane::InvalidChannelNodeException& error) {
    EXPECT_STREQ(error.what(),
                 "Attempted to create TorrentMetadata free-for-all (unsigned) object without specifying id_ : ");
  }

  auto record = foreign_record(*other_key, REGULAR_TORRENT, "title", 5, 10);
  EntryInit forged;
  // The foreign record, signed over "title", is copied and then given a different title, so its
  // signature no longer matches its contents.
  apply_payload(forged.values, record);
  forged.values.title = "forged title";
  // All four flags are set at once, so create_entry takes the record's id, timestamp, key and
  // signature as given and checks the signature instead of signing anew.
  forged.id_given = forged.timestamp_given = forged.public_key_given = forged.signature_given = true;
  try {
    store->create_entry(forged);
    FAIL();
  } catch (const corvane::InvalidSignatureException& error) {
    EXPECT_EQ(std::string(error.what()),
              "Attempted to create TorrentMetadata object with invalid signature/PK: " + to_hex(record.signature) +
                  " / " + to_hex(other_key->record_public_key()));
  }
  // Neither refused entry was stored, so there are no torrents.
  EXPECT_EQ(store->get_num_torrents(), 0);
}

TEST_F(StoreEntries, LocalAttributesChangeWithoutSigningSignedOnesResign) {
  auto entry = store->create_channel("My channel", "desc");
  entry.status = COMMITTED;
  store->save_entry(entry);
  const auto signature = entry.signature;
  const auto timestamp = entry.timestamp;

  // status, subscribed and votes are local attributes: changing them leaves the signature and
  // timestamp as they were.
  auto local = store->update_properties(entry, {{"status", TODELETE}, {"subscribed", false}, {"votes", 3.5}});
  EXPECT_EQ(local.signature, signature);
  EXPECT_EQ(local.timestamp, timestamp);
  EXPECT_EQ(local.status, TODELETE);

  local.status = COMMITTED;
  store->save_entry(local);
  // A signed attribute such as title re-signs the entry with a later timestamp and moves it from
  // COMMITTED to UPDATED.
  auto renamed = store->update_properties(local, {{"title", "Renamed"}});
  EXPECT_EQ(renamed.status, UPDATED);
  EXPECT_GT(renamed.timestamp, timestamp);
  EXPECT_NE(renamed.signature, signature);
  EXPECT_NO_THROW(read_payload_with_offset(store->serialized(renamed), 0));

  auto fresh = own_torrent("new one");
  // An entry that is still NEW stays NEW after it is renamed.
  auto still_new = store->update_properties(fresh, {{"title", "renamed new one"}});
  EXPECT_EQ(still_new.status, NEW);

  // Rejected updates: an unknown attribute, the public_key, a title that is not a string and a
  // status outside the known values.
  EXPECT_THROW(store->update_properties(renamed, {{"no_such_attribute", 1}}), std::invalid_argument);
  EXPECT_THROW(store->update_properties(renamed, {{"public_key", "00"}}), std::invalid_argument);
  EXPECT_THROW(store->update_properties(renamed, {{"title", 5}}), std::invalid_argument);
  EXPECT_THROW(store->update_properties(renamed, {{"status", 77}}), std::invalid_argument);
}

TEST_F(StoreEntries, CopyOfAForeignTorrentIsAnOwnNewEntry) {
  auto record = foreign_record(*other_key, REGULAR_TORRENT, "Foreign torrent", 77, 100);
  record.tags = "Video";
  record.tracker_info = "udp://tracker.example.org:1337";
  sign_payload(record, *other_key);
  auto results = store->process_payload(record);
  ASSERT_EQ(results.size(), 1u);
  const auto& foreign = results[0].md_obj;

  auto channel = store->create_channel("Mine");
  // A copy belongs to the own key, starts as NEW under the target channel, and gets a new id and a
  // new signature, while its content fields stay the same.
  auto copy = store->make_copy(foreign, channel.id_);
  EXPECT_EQ(copy.public_key, my_key->record_public_key());
  EXPECT_EQ(copy.status, NEW);
  EXPECT_EQ(copy.origin_id, channel.id_);
  EXPECT_NE(copy.id_, foreign.id_);
  EXPECT_NE(copy.signature, foreign.signature);
  // The four string fields are compared in a loop of pairs; size and date have other types and are
  // checked on their own.
  for (auto [a, b] : {std::pair{copy.infohash, foreign.infohash}, std::pair{copy.title, foreign.title},
                      std::pair{copy.tags, foreign.tags}, std::pair{copy.tracker_info, foreign.tracker_info}})
    EXPECT_EQ(a, b);
  EXPECT_EQ(copy.size, foreign.size);
  EXPECT_EQ(copy.torrent_date, foreign.torrent_date);
}

// Copying a collection copies its contents but skips those marked TODELETE, so only "kept" arrives
// under the copy.
TEST_F(StoreEntries, CopyOfACollectionCopiesItsContentsExceptDeletedOnes) {
  auto channel = store->create_channel("Source");
  auto folder = store->create_collection("Folder", channel.id_);
  own_torrent("kept", folder.id_);
  auto gone = own_torrent("gone", folder.id_);
  gone.status = TODELETE;
  store->save_entry(gone);
  auto target = store->create_channel("Target");
  auto copy = store->make_copy(folder, target.id_);
  const auto inside = store->contents(copy);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].title, "kept");
}

TEST_F(StoreEntries, MovingCollectionsAndChannels) {
  auto channel = store->create_channel("Top");
  auto folder = store->create_collection("Folder", channel.id_);
  auto inner = store->create_collection("Inner", folder.id_);
  own_torrent("in inner", inner.id_);

  // Each refused move target has its exact message: an id with no collection, the folder itself,
  // and its own descendant.
  struct Case {
    const char* name;
    std::int64_t target;
    const char* error;
  } refused[] = {
      {"missing_target", 123456, "Target collection does not exists"},
      {"into_itself", folder.id_, "Can't move collection into itself or its descendants!"},
      {"into_descendant", inner.id_, "Can't move collection into itself or its descendants!"},
  };
  for (const auto& c : refused) {
    try {
      // A collection is moved by setting its origin_id.
      store->update_properties(folder, {{"origin_id", c.target}});
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.error) << c.name;
    }
  }
  // The parent 999 does not exist, so this new collection stands in a hierarchy that does not
  // reach a channel, and moving into it is refused.
  auto orphan_parent = store->create_collection("Orphan", 999);
  try {
    store->update_properties(folder, {{"origin_id", orphan_parent.id_}});
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Tried to move collection into an orphaned hierarchy!");
  }

  // To the top level: a channel with a new infohash, contents still below it.
  auto promoted = store->update_properties(inner, {{"origin_id", 0}});
  // With origin_id 0 the collection becomes a channel that keeps its id and gets a new 20-byte
  // infohash. Its contents stay below it and it still serializes.
  EXPECT_EQ(promoted.metadata_type, CHANNEL_TORRENT);
  EXPECT_EQ(promoted.id_, inner.id_);
  EXPECT_EQ(promoted.infohash.size(), 20u);
  EXPECT_EQ(store->contents(promoted).size(), 1u);
  EXPECT_NO_THROW(read_payload_with_offset(store->serialized(promoted), 0));

  // Under a collection: a collection with the same id.
  auto demoted = store->update_properties(promoted, {{"origin_id", folder.id_}});
  // Moving it under a collection again makes it a collection with the same id and the same
  // contents.
  EXPECT_EQ(demoted.metadata_type, COLLECTION_NODE);
  EXPECT_EQ(demoted.id_, inner.id_);
  EXPECT_EQ(store->contents(demoted).size(), 1u);
}

TEST_F(StoreEntries, FreeForAllEntries) {
  // A free-for-all entry is made from a dictionary of a hex infohash, a title and a size.
  nlohmann::json torrent = {{"infohash", to_hex(std::string(20, '\x42'))}, {"title", "Fetched"}, {"size", 10}};
  auto created = store->add_ffa_from_dict(torrent);
  ASSERT_TRUE(created.has_value());
  // Such an entry has an empty key, no signature and the status COMMITTED, and its id is derived
  // from the infohash.
  EXPECT_TRUE(created->public_key.empty());
  EXPECT_FALSE(created->signature.has_value());
  EXPECT_EQ(created->status, COMMITTED);
  EXPECT_EQ(created->id_, infohash_to_id(std::string(20, '\x42')));
  // Adding the same infohash a second time returns no entry.
  EXPECT_FALSE(store->add_ffa_from_dict(torrent).has_value());

  // Any entry with the infohash prevents it.
  auto own = own_torrent("own");
  EXPECT_FALSE(store->add_ffa_from_dict({{"infohash", to_hex(own.infohash)}, {"title", "x"}}).has_value());
  // The serialized form is the unsigned one.
  const auto bytes = store->serialized(*created);
  // The 64 bytes after the first four are all zero in the serialized form.
  EXPECT_EQ(bytes.substr(4, 64), std::string(64, '\0'));
}

// The first eight bytes are read as a big-endian signed number and turned positive: 0x…0100 gives
// 256, and all 0xff, which is −1, gives 1. The most negative value has no positive counterpart and
// maps to the largest value, as does 0x7fff…ff.
TEST(InfohashToId, SignedFirstEightBytesWithoutOverflow) {
  EXPECT_EQ(infohash_to_id(std::string("\x00\x00\x00\x00\x00\x00\x01\x00", 8) + std::string(12, 'x')), 256);
  EXPECT_EQ(infohash_to_id(std::string(8, '\xff') + std::string(12, 'x')), 1);
  EXPECT_EQ(infohash_to_id(std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(12, 'x')),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(infohash_to_id(std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8) + std::string(12, 'x')),
            std::numeric_limits<std::int64_t>::max());
}

TEST_F(StoreEntries, ChannelDirnameAndLookups) {
  auto channel = store->create_channel("Named");
  // Setting the id to 255 makes the last 16 hex digits of the dirname predictable.
  channel.id_ = 255;
  store->save_entry(channel);
  const auto dirname = MetadataStore::dirname(channel);
  // The dirname is 48 hex characters: the first 32 hex characters of the public key, then the id
  // as 16 hex digits, so 255 gives "00000000000000ff".
  EXPECT_EQ(dirname.size(), 48u);
  EXPECT_EQ(dirname.substr(32), "00000000000000ff");
  EXPECT_EQ(dirname.substr(0, 32), to_hex(channel.public_key).substr(0, 32));
  auto found = store->get_channel_with_dirname(dirname);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->rowid, channel.rowid);
  // A matching infohash gives the channel title. A matching dirname with a different infohash
  // gives the title with "OLD:" in front, and when neither matches the given name is returned
  // unchanged.
  EXPECT_EQ(store->get_channel_name("whatever", channel.infohash), "Named");
  EXPECT_EQ(store->get_channel_name(dirname, random_infohash()), "OLD:Named");
  EXPECT_EQ(store->get_channel_name("plain download", random_infohash()), "plain download");
  // A string that is no dirname of a channel finds no channel.
  EXPECT_FALSE(store->get_channel_with_dirname("zz").has_value());
}

TEST_F(StoreEntries, SoftDeleteAndDirtiness) {
  auto channel = store->create_channel("Channel");
  auto brand_new = own_torrent("new", channel.id_);
  auto committed = own_torrent("committed", channel.id_);
  committed.status = COMMITTED;
  store->save_entry(committed);
  // Soft-deleting a NEW entry removes it outright, while a COMMITTED entry stays as TODELETE,
  // which makes the channel dirty.
  store->soft_delete(brand_new);
  EXPECT_FALSE(store->find_entry(brand_new.public_key, brand_new.id_).has_value());
  store->soft_delete(committed);
  EXPECT_EQ(store->find_entry(committed.public_key, committed.id_)->status, TODELETE);
  EXPECT_TRUE(store->dirty(channel));
  // actual_contents leaves out TODELETE entries and contents keeps them, so the counts are 0 and
  // 1.
  EXPECT_EQ(store->actual_contents(channel).size(), 0u);
  EXPECT_EQ(store->contents(channel).size(), 1u);
}

TEST_F(StoreEntries, EntryDictionaryOfEachKind) {
  auto channel = store->create_channel("Channel", "about");
  auto folder = store->create_collection("Folder", channel.id_);
  auto torrent = own_torrent("Torrent", folder.id_);
  store->process_torrent_health({torrent.infohash, 7, 3, corvane::unix_now() - 10, false});
  // The entry is read again so that it carries the health row merged just above.
  torrent = store->get_entry(torrent.rowid);

  // A channel dictionary has every one of these keys; its state is "Personal" for an own channel,
  // dirty is true and category holds the description given at creation.
  const auto channel_dict = store->to_simple_dict(store->get_entry(channel.rowid));
  for (const char* key : {"type", "id", "origin_id", "public_key", "status", "name", "category", "torrents", "state",
                          "description_flag", "thumbnail_flag", "infohash", "size", "num_seeders", "num_leechers",
                          "last_tracker_check", "created", "tag_processor_version", "subscribed", "votes", "dirty"})
    EXPECT_TRUE(channel_dict.contains(key)) << key;
  EXPECT_EQ(channel_dict["state"], "Personal");
  EXPECT_EQ(channel_dict["dirty"], true);
  EXPECT_EQ(channel_dict["category"], "about");

  const auto torrent_dict = store->to_simple_dict(torrent);
  // A torrent dictionary has type 300, the merged seeders and leechers and a hex infohash, but no
  // state or subscribed key.
  EXPECT_EQ(torrent_dict["type"], 300);
  EXPECT_EQ(torrent_dict["num_seeders"], 7);
  EXPECT_EQ(torrent_dict["num_leechers"], 3);
  EXPECT_EQ(torrent_dict["infohash"], to_hex(torrent.infohash));
  EXPECT_FALSE(torrent_dict.contains("state"));
  EXPECT_FALSE(torrent_dict.contains("subscribed"));

  const auto folder_dict = store->to_simple_dict(folder);
  // A collection dictionary has a torrent count but no infohash.
  EXPECT_TRUE(folder_dict.contains("torrents"));
  EXPECT_FALSE(folder_dict.contains("infohash"));

  EntryInit description;
  description.values.metadata_type = CHANNEL_DESCRIPTION;
  description.values.json_text = R"({"description_text": "hi"})";
  description.values.origin_id = channel.id_;
  // A channel description entry shows its json_text unchanged and has no name key.
  const auto description_dict = store->to_simple_dict(store->create_entry(description));
  EXPECT_EQ(description_dict["json_text"], R"({"description_text": "hi"})");
  EXPECT_FALSE(description_dict.contains("name"));
}

TEST_F(StoreEntries, ChannelStates) {
  auto record = foreign_record(*other_key, CHANNEL_TORRENT, "Theirs", 9, 500);
  auto channel = store->process_payload(record).at(0).md_obj;
  // A foreign channel that is not subscribed is "Preview", and once it is subscribed it is
  // "Searching for metainfo".
  EXPECT_EQ(store->channel_state(channel), "Preview");
  channel.subscribed = true;
  EXPECT_EQ(store->channel_state(channel), "Searching for metainfo");
  // A local_version that differs from the timestamp gives "Updating", and one equal to it gives
  // "Complete"; these states are read from the unsaved node.
  channel.local_version = 100;
  EXPECT_EQ(store->channel_state(channel), "Updating");
  channel.local_version = channel.timestamp;
  EXPECT_EQ(store->channel_state(channel), "Complete");
  store->save_entry(channel);
  // The collection record is given 9, the channel's id, as its last argument. Once the channel is
  // saved as complete, the collection reports "Complete" too.
  auto folder = store->process_payload(foreign_record(*other_key, COLLECTION_NODE, "Folder", 10, 501, 9)).at(0).md_obj;
  EXPECT_EQ(store->channel_state(folder), "Complete");
  // LEGACY_ENTRY gives "Legacy" for this node whatever its versions are, and a channel made with
  // the own key is "Personal".
  channel.status = LEGACY_ENTRY;
  EXPECT_EQ(store->channel_state(channel), "Legacy");
  EXPECT_EQ(store->channel_state(store->create_channel("mine")), "Personal");
}

TEST_F(StoreEntries, VotesOfOnePeerReplaceEachOtherAndTheTopChannelScalesToOne) {
  auto first = store->process_payload(foreign_record(*other_key, CHANNEL_TORRENT, "First", 1, 10)).at(0).md_obj;
  auto second = store->process_payload(foreign_record(*other_key, CHANNEL_TORRENT, "Second", 2, 10)).at(0).md_obj;
  const auto voter_a = SodiumMetadataKey::generate()->record_public_key();
  const auto voter_b = SodiumMetadataKey::generate()->record_public_key();
  store->vote_bump(first.public_key, first.id_, voter_a);
  // A second vote from the same voter for the same channel replaces the first, which leaves three
  // votes from two peers.
  store->vote_bump(first.public_key, first.id_, voter_a);  // replaces the earlier vote
  store->vote_bump(first.public_key, first.id_, voter_b);
  store->vote_bump(second.public_key, second.id_, voter_a);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM ChannelVote"), 3);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM ChannelPeer"), 2);
  first = store->get_entry(first.rowid);
  second = store->get_entry(second.rowid);
  EXPECT_GT(first.votes, second.votes);
  // In the dictionary the top channel's votes scale to 1.0 and the other channel's fall below it.
  EXPECT_NEAR(store->to_simple_dict(first)["votes"].get<double>(), 1.0, 1e-9);
  EXPECT_LT(store->to_simple_dict(second)["votes"].get<double>(), 1.0);
  // A vote for an id that matches no channel adds no row.
  store->vote_bump(first.public_key, 987654, voter_a);  // unknown channel: nothing happens
  EXPECT_EQ(count(*store, "SELECT count(*) FROM ChannelVote"), 3);
}

TEST_F(StoreEntries, AddingTorrentFilesToAChannel) {
  auto channel = store->create_channel("Files");
  const auto bytes = make_torrent_file("Big.Buck.Bunny.1080p.x264.mkv", 700LL << 20,
                                       "udp://Tracker.Example.org:1337/announce");
  auto description = load_torrent_description(bytes);
  // The extra "description" becomes the tags. The title comes from the file name, and the tracker
  // is kept in lowercase without its path.
  auto added = store->add_torrent_to_channel(channel, description, {{"description", "Custom"}});
  EXPECT_EQ(added.title, "Big.Buck.Bunny.1080p.x264.mkv");
  EXPECT_EQ(added.tags, "Custom");
  EXPECT_EQ(added.tracker_info, "udp://tracker.example.org:1337");
  EXPECT_EQ(added.torrent_date, 1600000000);
  EXPECT_EQ(added.size, 700LL << 20);
  EXPECT_EQ(added.status, NEW);
  // The tracker becomes one row linking it to the torrent's health.
  EXPECT_EQ(count(*store, "SELECT count(*) FROM TorrentState_TrackerState"), 1);

  // Again: unchanged. After deletion: revived as UPDATED.
  EXPECT_EQ(store->add_torrent_to_channel(channel, description).rowid, added.rowid);
  added.status = TODELETE;
  store->save_entry(added);
  // Adding a torrent marked TODELETE brings it back as UPDATED with a later timestamp. Without the
  // description extra its tags become "Video" instead of "Custom".
  auto revived = store->add_torrent_to_channel(channel, description);
  EXPECT_EQ(revived.status, UPDATED);
  EXPECT_EQ(revived.tags, "Video");
  EXPECT_GT(revived.timestamp, added.timestamp);

  // A directory with two good files and one that is not a torrent.
  fs::create_directories(directory / "dir" / "sub");
  std::ofstream(directory / "dir" / "a.torrent", std::ios::binary) << make_torrent_file("a.iso", 1 << 20);
  std::ofstream(directory / "dir" / "sub" / "b.torrent", std::ios::binary)
      << make_torrent_file("b.pdf", 1 << 20);
  std::ofstream(directory / "dir" / "not_bencoded.torrent") << "this is not a torrent";
  std::ofstream(directory / "dir" / "readme.txt") << "ignored";
  // With false, two torrents are found and the bad .torrent file is reported as failed; the text
  // file is not reported at all.
  auto [found, failed] = store->add_torrents_from_dir(channel, directory / "dir", false);
  EXPECT_EQ(found.size(), 2u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].filename(), "not_bencoded.torrent");
  // With true, three are found, the bad file fails again, and the channel holds three entries in
  // all.
  auto [found_all, failed_all] = store->add_torrents_from_dir(channel, directory / "dir", true);
  EXPECT_EQ(found_all.size(), 3u);
  EXPECT_EQ(failed_all.size(), 1u);
  EXPECT_EQ(store->contents(channel).size(), 3u);
}

TEST_F(StoreEntries, NewTorrentEntriesAreAnnounced) {
  corvane::Notifier notifier;
  std::vector<std::string> titles;
  // The observer is registered with this fixture as its owner and records the title of each
  // announced torrent.
  notifier.add_observer<corvane::topics::NewTorrentMetadataCreated>(
      this, [&](const corvane::topics::NewTorrentMetadataCreated& created) { titles.push_back(*created.title); });
  store.reset();
  // The store is opened again with the notifier, so entries created after this point are
  // announced.
  store = open_store(&notifier);
  auto entry = own_torrent("Announced");
  EXPECT_EQ(titles, std::vector<std::string>{"Announced"});
  // An own torrent created here gets tag_processor_version 4.
  EXPECT_EQ(entry.tag_processor_version, 4);
}

}  // namespace
