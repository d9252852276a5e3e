// The remote query protocol between nodes on 127.0.0.1, each with its own metadata store on a
// real SQLite file: answers, chunking, bulk transfers, push-back, follow-up queries, the
// receiving rules, answers that nobody asked for or that carry forged records, and tag filters
// answered from a knowledge database.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/io_context.hpp>

#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/knowledge_component.hpp"
#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/metadata_store/remote_query_community.hpp"
#include "support/test_support.hpp"
#include "unit/vorn/test_nodes.hpp"
#include "vorn/crypto/keys.hpp"

namespace {

using namespace corvane;
using namespace corvane::metadata;
using json = nlohmann::json;
using testing_support::run_until;

// Both nodes use this same 20-byte id, so they meet in one community.
const std::string COMMUNITY_ID = std::string(20, 'q');

// A kit node with a metadata store keyed by the node's own overlay key and a remote query
// community.
struct QueryNode {
  explicit QueryNode(boost::asio::io_context& loop, RemoteQueryCommunitySettings settings = {},
                     RemoteQueryCommunity::TagLookup tag_lookup = {})
      : loop(loop), node(loop) {
    // The store signs its own records with a key built from the node's peer private key. Records a
    // node creates therefore carry its identity and can be found through key->record_public_key().
    key = std::make_shared<OverlayMetadataKey>(*node.peer->private_key());
    MetadataStore::Options options;
    options.db_path = directory / "metadata.db";
    options.channels_dir = directory / "channels";
    options.my_key = key;
    store = std::make_unique<MetadataStore>(std::move(options));
    RemoteQueryCommunity::Options community_options;
    community_options.rqc_settings = settings;
    // The community gets a raw pointer to the store, so the store must outlive the community's
    // running. This is why the destructor unloads the community before shutting the store down.
    community_options.mds = store.get();
    community_options.tag_lookup = std::move(tag_lookup);
    community = std::make_shared<RemoteQueryCommunity>(COMMUNITY_ID, "RemoteQueryCommunity", node.settings(loop),
                                                       community_options);
  }
  ~QueryNode() {
    // Unloading is run to completion on the loop, and is_unloaded prevents a second unload.
    if (!community->is_unloaded()) testing_support::run_to_completion(loop, community->unload());
    store->shutdown();
  }
  vorn::PeerPtr view() const { return vorn_test::remote_view(node); }
  ChannelNode own_torrent(const std::string& title, std::int64_t origin_id = 0, std::int64_t size = 1000) {
    EntryInit init;
    init.values.metadata_type = REGULAR_TORRENT;
    init.values.title = title;
    // A random infohash per torrent means the same title created on two nodes yields distinct
    // records.
    init.values.infohash = random_infohash();
    init.values.origin_id = origin_id;
    init.values.size = size;
    return store->create_entry(std::move(init));
  }

  boost::asio::io_context& loop;
  testing_support::TemporaryDirectory directory;
  vorn_test::Node node;
  std::shared_ptr<OverlayMetadataKey> key;
  std::unique_ptr<MetadataStore> store;
  std::shared_ptr<RemoteQueryCommunity> community;
};

// Every answer message a node receives, raw, before its own handling.
struct AnswerTap {
  explicit AnswerTap(RemoteQueryCommunity& community) {
    community.add_message_handler(SelectResponsePayload::msg_id, [this, &community](const vorn::Address& source,
                                                                                    std::string_view packet) {
      // The handler decodes and checks the packet itself, and a packet that fails decoding is not
      // recorded.
      auto message = community.decode_signed(source, packet);
      if (message) answers.push_back(vorn::unpack_payload<SelectResponsePayload>(message->payload));
    });
  }
  std::vector<SelectResponsePayload> answers;
};

class RemoteQuery : public ::testing::Test {
 protected:
  boost::asio::io_context loop;
};

TEST_F(RemoteQuery, AnswersArriveInChunksAndEnterTheAskersStore) {
  QueryNode answering(loop), asking(loop);
  // Twenty titles match "ubuntu" and the debian one does not, so exactly 20 rows are awaited
  // across all callback batches.
  for (int i = 0; i < 20; ++i) answering.own_torrent("ubuntu desktop " + std::to_string(i));
  answering.own_torrent("debian netinst");

  std::vector<std::size_t> batches;
  auto request = asking.community->send_remote_select(
      answering.view(), {{"txt_filter", "ubuntu"}, {"metadata_type", {REGULAR_TORRENT}}},
      [&](std::shared_ptr<SelectRequest>, ProcessingResults results) -> common::awaitable<void> {
        batches.push_back(results.size());
        co_return;
      });
  ASSERT_TRUE(request);
  ASSERT_TRUE(run_until(loop, [&] {
    std::size_t total = 0;
    for (auto size : batches) total += size;
    return total == 20;
  }));
  EXPECT_GT(batches.size(), 1u);  // 20 records do not fit in one 1300-byte chunk
  EXPECT_TRUE(request->peer_responded);

  EntriesQuery query;
  // Filtering by the answering node's public key shows the received rows were stored as that
  // author's records, each COMMITTED.
  query.channel_pk = answering.key->record_public_key();
  const auto received = asking.store->get_entries(query);
  EXPECT_EQ(received.size(), 20u);
  for (const auto& entry : received) {
    EXPECT_EQ(entry.title.rfind("ubuntu desktop", 0), 0u);
    EXPECT_EQ(entry.status, COMMITTED);
  }
}

TEST_F(RemoteQuery, AQueryWithNoMatchIsAnsweredByTheElevenByteEmptyArchive) {
  QueryNode answering(loop), asking(loop);
  AnswerTap tap(*asking.community);
  asking.community->send_remote_select(answering.view(), {{"txt_filter", "nothing"}});
  ASSERT_TRUE(run_until(loop, [&] { return !tap.answers.empty(); }));
  // Runs the loop another 300 ms with a predicate that never holds, so a second answer would
  // arrive before the count is checked.
  run_until(loop, [] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(tap.answers.size(), 1u);
  // A fixed 11-byte value, compared byte for byte with the answer's blob.
  const std::string golden("\x04\x22\x4d\x18\x40\x40\xc0\x00\x00\x00\x00", 11);
  EXPECT_EQ(tap.answers[0].raw_blob, golden);
}

TEST_F(RemoteQuery, AQueryTheStoreRefusesGetsNoAnswerAtAll) {
  QueryNode answering(loop), asking(loop);
  answering.own_torrent("ubuntu");
  AnswerTap tap(*asking.community);
  // One at a time: a text query that arrives while another query runs is answered empty.
  for (const auto& query : {json{{"no_such_filter", 1}}, json{{"sort_by", "signature; DROP TABLE ChannelNode"}},
                            json{{"attribute_ranges", {{"rowid) OR (1", 0, nullptr}}}}, json{{"txt_filter", "\"unbalanced"}}}) {
    // The four queries carry an unknown filter key, SQL text in sort_by and in an attribute range
    // name, and an unbalanced quote in the text filter. None of them draws an answer.
    asking.community->send_remote_select(answering.view(), query);
    run_until(loop, [] { return false; },
              std::chrono::milliseconds(400));
  }
  EXPECT_TRUE(tap.answers.empty());
  // The unchanged torrent count shows the store's table still holds its single entry.
  EXPECT_EQ(answering.store->get_num_torrents(), 1);
}

TEST_F(RemoteQuery, ReceivedQueriesAreCutToTheResponseSize) {
  struct Case {
    json query;
    std::int64_t first, last;
  };
  for (const auto& [query, first, last] : std::vector<Case>{
           {json::object(), 0, 100},
           {{{"first", 10}, {"last", 500}}, 10, 109},
           {{{"first", 10}, {"last", 20}}, 10, 20},
           {{{"first", 5}}, 5, 104},
           {{{"last", nullptr}}, 0, 100},
       }) {
    // With a response size of 100, "first" 10 and "last" 500 come back as 10 and 109. "first" 5
    // alone becomes 5 and 104. A null "last", or an empty query, gives 0 and 100. The range 10 to
    // 20, already inside the limit, is kept.
    const auto sanitized = RemoteQueryCommunity::sanitize_received_query(query, 100);
    EXPECT_EQ(sanitized["first"], first) << query.dump();
    EXPECT_EQ(sanitized["last"], last) << query.dump();
  }
  // Before sending, the metadata_type list drops 0 and the empty string and turns "220" into 220.
  // The infohash is lowercased and origin_id becomes a number.
  const auto sent = RemoteQueryCommunity::sanitize_query_to_send(
      {{"metadata_type", json::array({0, 300, "", "220"})}, {"infohash", "ABCDEF"}, {"origin_id", "7"}});
  EXPECT_EQ(sent["metadata_type"], json::array({300, 220}));
  EXPECT_EQ(sent["infohash"], "abcdef");
  EXPECT_EQ(sent["origin_id"], 7);
}

TEST_F(RemoteQuery, AnswerRowsStopAtTheResponseSize) {
  QueryNode answering(loop), asking(loop);
  // 120 torrents exceed the 100-row response size, so the cap is what limits the answer.
  for (int i = 0; i < 120; ++i) answering.own_torrent("item " + std::to_string(i));
  std::size_t received = 0;
  asking.community->send_remote_select(
      answering.view(), {{"metadata_type", {REGULAR_TORRENT}}, {"first", 10}, {"last", 500}},
      [&](std::shared_ptr<SelectRequest>, ProcessingResults results) -> common::awaitable<void> {
        received += results.size();
        co_return;
      });
  // Waits a fixed two seconds, since nothing marks the last batch.
  run_until(loop, [] { return false; }, std::chrono::seconds(2));
  // Ten answer messages are accepted, each a 1300-byte chunk: at most 100 rows, never more.
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, 100u);
}

TEST_F(RemoteQuery, AStaleAnswerIsPushedBackWithTheNewerVersion) {
  QueryNode answering(loop), asking(loop);
  // A third author's torrent: the answering node has version 100, the asking node version 200.
  const auto author = SodiumMetadataKey::generate();
  Payload record;
  record.metadata_type = REGULAR_TORRENT;
  record.public_key = author->record_public_key();
  // Both versions share the author key and id 42, so the two stores hold one entry at different
  // timestamps.
  record.id_ = 42;
  record.timestamp = 100;
  record.infohash = random_infohash();
  record.title = "old title";
  sign_payload(record, *author);
  ASSERT_EQ(answering.store->process_payload(record).size(), 1u);
  record.timestamp = 200;
  record.title = "new title";
  // Signs again after changing timestamp and title, because the signature covers them.
  sign_payload(record, *author);
  ASSERT_EQ(asking.store->process_payload(record).size(), 1u);

  // "title" matches both versions. The asking node receives the older one, holds the newer one,
  // and sends it back. The wait ends when the answering store holds timestamp 200.
  asking.community->send_remote_select(answering.view(), {{"txt_filter", "title"}});
  ASSERT_TRUE(run_until(loop, [&] {
    auto entry = answering.store->find_entry(author->record_public_key(), 42);
    return entry && entry->timestamp == 200;
  }));
  EXPECT_EQ(answering.store->find_entry(author->record_public_key(), 42)->title, "new title");
}

TEST_F(RemoteQuery, ANewChannelIsFollowedByAQueryForItsContents) {
  QueryNode answering(loop), asking(loop);
  const auto channel = answering.store->create_channel("Music", "");
  for (int i = 0; i < 6; ++i) answering.own_torrent("song " + std::to_string(i), channel.id_);
  asking.community->send_remote_select(answering.view(), {{"metadata_type", {CHANNEL_TORRENT}}});
  // The channel, then its first four children (the follow-up query's "last").
  ASSERT_TRUE(run_until(loop, [&] {
    auto found = asking.store->find_entry(channel.public_key, channel.id_);
    // The channel has six children, so requiring exactly four shows the follow-up query's limit
    // was applied.
    return found && asking.store->contents(*found).size() == 4;
  }));
}

TEST_F(RemoteQuery, ForcedTransfersAndOversizedEntriesTravelAsBulkTransfers) {
  QueryNode answering(loop), asking(loop);
  for (int i = 0; i < 30; ++i) answering.own_torrent("ubuntu " + std::to_string(i));
  auto forced = std::dynamic_pointer_cast<EvaSelectRequest>(
      asking.community->send_remote_select(answering.view(), {{"txt_filter", "ubuntu"}}, {}, true));
  ASSERT_TRUE(forced);
  ASSERT_TRUE(run_until(loop, [&] { return forced->processing_results.done(); }));
  EXPECT_EQ(forced->processing_results.result().size(), 30u);

  // One entry larger than a datagram: its chunk goes through a transfer even for a plain query.
  const auto channel = answering.store->create_channel("Art", "");
  EntryInit thumbnail;
  thumbnail.values.metadata_type = CHANNEL_THUMBNAIL;
  thumbnail.values.origin_id = channel.id_;
  thumbnail.values.data_type = "image/png";
  thumbnail.values.binary_data = std::string(20000, '\x7f');
  for (std::size_t i = 0; i < thumbnail.values.binary_data.size(); ++i)
    thumbnail.values.binary_data[i] = static_cast<char>(vorn::secure_random_uniform(256));
  const auto picture = answering.store->create_entry(std::move(thumbnail));
  asking.community->send_remote_select(answering.view(), {{"metadata_type", {CHANNEL_THUMBNAIL}}});
  ASSERT_TRUE(run_until(loop, [&] { return asking.store->find_entry(picture.public_key, picture.id_).has_value(); }));
  EXPECT_EQ(asking.store->find_entry(picture.public_key, picture.id_)->binary_data.size(), 20000u);
}

TEST_F(RemoteQuery, AnswersNobodyAskedForOrWithForgedRecordsChangeNothing) {
  QueryNode asking(loop), hostile(loop);
  hostile.own_torrent("bait");
  EntriesQuery all;
  auto records = hostile.store->get_entries(all);
  // Packs the hostile node's own record as one chunk of at most 1300 bytes; next is not used.
  const auto [chunk, next] = hostile.store->entries_to_chunk(records, 1300, 0, true);
  // Sends an answer packet straight to the asking node with a chosen request id, whether or not
  // any request asked for it.
  const auto send_answer = [&](std::uint32_t id, const std::string& blob) {
    SelectResponsePayload payload;
    payload.id = id;
    payload.raw_blob = blob;
    hostile.community->send_packet(asking.node.address(), hostile.community->ezr_pack(payload));
  };

  // Unsolicited: no request is open towards the sender.
  send_answer(12345, chunk);
  run_until(loop, [] { return false; }, std::chrono::milliseconds(300));
  // The unsolicited chunk carried a valid record, yet the asking store stays empty.
  EXPECT_EQ(asking.store->get_num_torrents(), 0);

  // Solicited, but the record's signature is broken.
  auto request = asking.community->send_remote_select(hostile.view(), {{"txt_filter", "other"}});
  ASSERT_TRUE(request);
  auto decompressed = decompress_chunk(chunk);
  // Flips the lowest bit of the last byte of the packed records, then repacks them with a fresh
  // compressor so the blob itself stays well formed.
  decompressed.records[decompressed.records.size() - 1] ^= 0x01;
  MetadataCompressor compressor(1300, true);
  compressor.put(decompressed.records, "1,1,1;");
  // The id matches the open request, so only the signature check can keep the record out.
  send_answer(static_cast<std::uint32_t>(request->number()), compressor.close());
  run_until(loop, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(asking.store->get_num_torrents(), 0);

  // A bulk transfer that no open request of that peer expects is refused at its first message.
  hostile.community->eva().send_binary(asking.view(), transfer_info(999), std::string(5000, 'x'));
  run_until(loop, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(asking.community->eva().incoming().empty());
  EXPECT_EQ(asking.store->get_num_torrents(), 0);
}

TEST_F(RemoteQuery, ATextQueryWhileAnotherRunsIsAnsweredEmpty) {
  QueryNode answering(loop);
  answering.own_torrent("ubuntu");
  std::vector<std::size_t> sizes;
  auto run = [&](json query) -> common::awaitable<void> {
    auto pending = answering.community->process_rpc_query_rate_limited(std::move(query));
    const auto entries = co_await std::move(pending);
    sizes.push_back(entries.size());
  };
  // Both coroutines are spawned before the loop runs, so the text query arrives while the first
  // query is still in progress.
  common::spawn_detached(loop.get_executor(), run({{"metadata_type", {REGULAR_TORRENT}}}), "first");
  common::spawn_detached(loop.get_executor(), run({{"txt_filter", "ubuntu"}}), "second");
  ASSERT_TRUE(run_until(loop, [&] { return sizes.size() == 2; }));
  // The refused text query finishes first. That is why the empty result sits at index 0 and the
  // plain query's single row at index 1.
  EXPECT_EQ(sizes[0], 0u);  // the text query, refused at once
  EXPECT_EQ(sizes[1], 1u);
  // Both queries have finished, so none is left counted as in progress.
  EXPECT_EQ(answering.community->remote_queries_in_progress(), 0u);
}

TEST_F(RemoteQuery, TagsAreLookedUpInTheKnowledgeDatabaseWhenItRuns) {
  namespace knowledge = corvane::knowledge;
  testing_support::TemporaryDirectory directory;
  knowledge::KnowledgeDatabase database(directory / "knowledge.db");
  // Only this node's community gets a tag lookup, which maps tags to infohashes through the
  // knowledge database.
  QueryNode with_knowledge(loop, {}, [&database](const std::vector<std::string>& tags) {
    return infohashes_with_tags(database, tags);
  });
  QueryNode without_knowledge(loop);
  const std::map<std::string, std::vector<std::string>> tagged{
      {"ubuntu desktop", {"Desktop", "iso"}}, {"debian netinst", {"iso"}}, {"fedora workstation", {}}};
  for (const auto& [title, tags] : tagged) {
    const auto entry = with_knowledge.own_torrent(title);
    without_knowledge.own_torrent(title);
    // Tags are stored against the infohashes of the with_knowledge node's entries only. The other
    // node's torrents have different random infohashes.
    for (const auto& tag : tags) database.add_auto_generated(knowledge::TORRENT, to_hex(entry.infohash), knowledge::TAG, tag);
  }
  const std::set<std::string> everything{"ubuntu desktop", "debian netinst", "fedora workstation"};
  const auto titles_answered = [&](QueryNode& node, json query) {
    std::set<std::string> titles;
    testing_support::run_to_completion(loop, [&]() -> common::awaitable<void> {
      auto pending = node.community->process_rpc_query(std::move(query));
      for (const auto& entry : co_await std::move(pending)) titles.insert(entry.title);
    }());
    return titles;
  };
  struct Case {
    json query;
    std::set<std::string> with_knowledge;
  };
  // Tag matching ignores case: "desktop" finds "Desktop" and "ISO" finds "iso". Several tags must
  // all hold, so "iso" with "desktop" leaves only ubuntu. A single string in place of a list
  // answers as if no tags were given.
  for (auto c : std::vector<Case>{
           {{{"tags", {"desktop"}}}, {"ubuntu desktop"}},
           {{{"tags", {"ISO"}}}, {"ubuntu desktop", "debian netinst"}},
           {{{"tags", {"iso", "desktop"}}}, {"ubuntu desktop"}},
           {{{"tags", {"iso"}}, {"txt_filter", "debian"}}, {"debian netinst"}},
           // No torrent carries the tag, or no tag is valid: the rest of the query is answered.
           {{{"tags", {"nosuchtag"}}}, everything},
           {{{"tags", {"a"}}}, everything},
           {{{"tags", "iso"}}, everything},
       }) {
    // Each case is limited to regular torrents, the type own_torrent creates.
    c.query["metadata_type"] = {REGULAR_TORRENT};
    EXPECT_EQ(titles_answered(with_knowledge, c.query), c.with_knowledge) << c.query.dump();
    // A peer without the knowledge database still answers, leaving the tags out.
    const auto expected = c.query.contains("txt_filter") ? std::set<std::string>{"debian netinst"} : everything;
    EXPECT_EQ(titles_answered(without_knowledge, c.query), expected) << c.query.dump();
  }
}

}  // namespace
