// The content-metadata store: opens "metadata.db" with its full-text index, creates and edits
// entries (signed from the moment they exist), takes in records from peers and channel files
// through ordered checks, merges health, and answers every local query.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "core/components/metadata_store/db/entities.hpp"
#include "core/components/metadata_store/db/health_info.hpp"
#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/utilities/db/corvane_database.hpp"

namespace corvane {
class Notifier;
}

namespace corvane::metadata {

// Outcome of one received record.
enum class ObjState { NEW_OBJECT, UPDATED_LOCAL_VERSION, LOCAL_VERSION_NEWER, LOCAL_VERSION_SAME };
std::string_view to_string(ObjState state);

struct ProcessingResult {
  ChannelNode md_obj;
  ObjState obj_state = ObjState::NEW_OBJECT;
  // Queries (remote-query form) for children the sender should be asked for.
  std::vector<nlohmann::json> missing_deps;
};

// A bound of attribute_ranges: an integer, a real or a text.
using RangeValue = std::variant<std::int64_t, double, std::string>;

struct AttributeRange {
  std::string attribute;
  std::optional<RangeValue> low;   // attribute >= low
  std::optional<RangeValue> high;  // attribute < high
};

// The filters of the query builder. Attribute names are checked against the entry columns
// before any SQL is built; every value is bound.
struct EntriesQuery {
  std::optional<std::vector<std::int64_t>> metadata_type;
  std::optional<std::string> channel_pk;  // raw key; a single zero byte stands for the empty key
  bool exclude_deleted = false;
  bool hide_xxx = false;
  bool exclude_legacy = false;
  std::optional<std::int64_t> origin_id;
  std::optional<std::string> sort_by;  // an attribute, or "HEALTH"
  bool sort_desc = true;
  std::optional<std::int64_t> max_rowid;
  std::optional<std::string> txt_filter;  // FTS5 expression
  std::optional<bool> subscribed;
  std::optional<std::string> category;
  std::vector<AttributeRange> attribute_ranges;
  std::optional<std::string> infohash;                 // raw 20 bytes
  std::optional<std::vector<std::string>> infohash_set;  // raw 20 bytes each
  std::optional<std::int64_t> id_;
  bool complete_channel = false;
  std::optional<bool> self_checked_torrent;
  std::optional<std::int64_t> cls;  // entity kind to select (its kind and subkinds)
  std::optional<std::int64_t> health_checked_after;
  bool popular = false;
  std::int64_t first = 1;              // counted from 1; 0 counts as 1
  std::optional<std::int64_t> last;    // inclusive; none means no limit

  // The query of the remote-query form: hex keys and infohashes, kind lists, attribute ranges
  // as [name, low, high]. Throws std::invalid_argument on an unknown key or a bad value.
  static EntriesQuery from_json(const nlohmann::json& query);
  // The same form from this query (the entity class is not part of it).
  nlohmann::json to_json() const;
};

// A channel file that is too large or does not decode: the channel's directory is not processed
// further.
class ChannelBlobError : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Own channel files are packed into blobs of at most this size (one larger entry gets its own).
inline constexpr std::size_t CHANNEL_BLOB_SIZE = 1048576;
// Received blobs larger than this are refused, compressed or not: a blob is 1 MiB, or one entry,
// and no entry can be larger than what the REST API accepts (16 MiB).
inline constexpr std::size_t MAX_CHANNEL_BLOB_FILE_SIZE = 17u << 20;

// A query the store refuses: an unknown attribute, "popular" without torrents, ...
class InvalidQueryError : public std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Arguments of entry construction. `values` holds the kind and every given value (the rest
// at their defaults); the flags tell which of the defaulted attributes were given.
struct EntryInit {
  ChannelNode values;
  bool id_given = false;
  bool timestamp_given = false;
  bool public_key_given = false;
  bool signature_given = false;
  bool xxx_given = false;
  bool health_given = false;
  const MetadataKey* sign_with = nullptr;
  bool skip_key_check = false;
  // The record bytes whose signature was checked on arrival: an entry rebuilt to exactly these
  // bytes carries that signature without a second Ed25519 check.
  std::optional<std::string> verified_record;
};

// A torrent as added to a channel: what its metainfo tells.
struct TorrentDescription {
  std::string infohash;  // raw 20 bytes
  std::string name;      // the torrent name; empty when it cannot be decoded
  bool name_decodable = true;
  std::int64_t total_size = 0;
  std::optional<std::int64_t> creation_date;   // seconds since the epoch
  std::string announce;                        // the main tracker
  std::optional<std::string> info_announce;    // "announce" inside the info dictionary
  std::vector<std::pair<std::string, std::int64_t>> files;  // (last path element, bytes)
};

// How received records are taken in.
struct ProcessOptions {
  bool skip_personal_metadata_payload = true;
  std::optional<std::string> channel_public_key;  // the record stream comes from this channel's files
};

class MetadataStore {
 public:
  struct Options {
    std::filesystem::path db_path;  // or db::CorvaneDatabase::MEMORY
    std::filesystem::path channels_dir;
    std::shared_ptr<const MetadataKey> my_key;
    bool disable_sync = false;
    Notifier* notifier = nullptr;
    bool check_tables = true;
    std::int64_t db_version = CURRENT_DB_VERSION;
    std::int64_t tag_processor_version = 0;
    int worker_threads = 2;
  };

  explicit MetadataStore(Options options);
  ~MetadataStore();
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;

  // Running batch loops stop after their current batch; connections close.
  void shutdown();
  bool shutting_down() const { return shutting_down_; }

  db::CorvaneDatabase& database() { return *database_; }
  const MetadataKey& my_key() const { return *options_.my_key; }
  // The own 64-byte record key.
  const std::string& my_public_key() const { return my_public_key_; }
  const std::filesystem::path& channels_dir() const { return options_.channels_dir; }
  Notifier* notifier() const { return options_.notifier; }
  DiscreteClock& clock() { return DiscreteClock::instance(); }

  // --- Key-value and maintenance -------------------------------------------------------
  void set_value(const std::string& name, const std::string& value);
  std::optional<std::string> get_value(const std::string& name, std::optional<std::string> default_value = {});
  void drop_indexes();
  void drop_fts_triggers();
  void create_fts_triggers();
  void fill_fts_index();
  void create_torrentstate_triggers();
  void create_partial_indexes();
  // Tables and indexes of the schema missing from the file.
  std::vector<std::string> get_objects_to_create();
  std::int64_t get_db_file_size();

  // --- Entries ---------------------------------------------------------------------------
  // Construction with its signature rules (own key by default; given key and signature
  // verified; free-for-all entries need an id).
  ChannelNode create_entry(EntryInit init);
  ChannelNode get_entry(std::int64_t rowid);
  std::optional<ChannelNode> find_entry(const std::string& public_key, std::int64_t id);
  // Writes an entry's columns as they are (no signing).
  void save_entry(const ChannelNode& node);
  void delete_entry(const ChannelNode& node);

  // The signed record of an entry; with a key it is re-signed first.
  std::string serialized(ChannelNode& node, const MetadataKey* key = nullptr);
  // The deletion record of an entry, signed with the own key.
  std::string serialized_delete(const ChannelNode& node);
  // "%d,%d,%d;" for torrents with health, else ";".
  std::string serialized_health(const ChannelNode& node);
  void to_file(ChannelNode& node, const std::filesystem::path& file);
  // Re-signs with `key` (default: the own key).
  void sign(ChannelNode& node, const MetadataKey* key = nullptr);
  bool is_personal(const ChannelNode& node) const { return node.public_key == my_public_key_; }
  void soft_delete(ChannelNode& node);
  // Applies the values of a JSON object of attributes; signed changes re-sign with the own
  // key. Returns the entry, or the one that replaced it (a collection became a channel, or
  // the reverse). Throws std::invalid_argument for an unknown attribute or a bad move.
  ChannelNode update_properties(ChannelNode node, const nlohmann::json& changes);
  // From the entry up through its parents; the chain from the top-most node down.
  std::vector<ChannelNode> get_parent_nodes(const ChannelNode& node);
  // A copy into the own channel under `target_parent_id`, signed, NEW.
  ChannelNode make_copy(const ChannelNode& node, std::int64_t target_parent_id,
                        const nlohmann::json& overrides = nlohmann::json::object());

  // Collections
  std::vector<ChannelNode> contents(const ChannelNode& collection);
  std::vector<ChannelNode> actual_contents(const ChannelNode& collection);
  bool dirty(const ChannelNode& collection);
  void delete_collection(const ChannelNode& collection, bool recursive = true);
  std::optional<ChannelNode> copy_torrent_from_infohash(const ChannelNode& collection, const std::string& infohash);
  ChannelNode add_torrent_to_channel(const ChannelNode& collection, const TorrentDescription& torrent,
                                     const nlohmann::json& extra = nlohmann::json::object());
  // Adds every ".torrent" file of the directory (the whole tree when recursive) in batches of
  // 100 with a commit each. Returns (files found, files that failed).
  std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>> add_torrents_from_dir(
      const ChannelNode& collection, const std::filesystem::path& directory, bool recursive);
  ChannelNode create_collection(const std::string& title, std::int64_t origin_id);

  // Channels
  ChannelNode create_channel(const std::string& title, const std::string& description = "", std::int64_t origin_id = 0);
  std::vector<ChannelNode> get_my_channels();
  std::optional<ChannelNode> get_channel_with_infohash(const std::string& infohash);
  std::optional<ChannelNode> get_channel_with_dirname(const std::string& dirname);
  std::vector<ChannelNode> get_updated_channels();
  std::string get_channel_name(const std::string& download_name, const std::string& infohash);
  std::string get_channel_name_cached(const std::string& download_name, const std::string& infohash);
  static std::string dirname(const ChannelNode& channel);
  // "Personal", "Legacy", "Complete", "Updating", "Searching for metainfo", "Preview".
  std::string channel_state(const ChannelNode& node);
  // The directory of a channel's files.
  std::filesystem::path get_channel_dir_path(const ChannelNode& channel) const;
  // The share of the channel's current blobs (by size) that this node has processed. Throws
  // std::runtime_error when the directory holds no current blob.
  double compute_channel_update_progress(const ChannelNode& channel) const;
  // A channel directory's blobs above `start_timestamp`, in order: (file, number, size).
  struct ChannelBlob {
    std::filesystem::path file;
    std::int64_t number = 0;
    std::int64_t size = 0;
  };
  static std::vector<ChannelBlob> get_list_of_channel_blobs_to_process(const std::filesystem::path& directory,
                                                                       std::int64_t start_timestamp);
  // Feeds the downloaded blobs of a channel into the database in order, with the channel's
  // key as the only accepted author; advances `local_version` blob by blob and announces each
  // step as `channel_entity_updated` with the progress. Blobs with a bad signature are skipped.
  void process_channel_dir(const std::filesystem::path& directory, const std::string& public_key, std::int64_t id,
                           bool on_worker_thread = true);
  // Some titled entry signed with `public_key` awaits a commit.
  bool has_dirty_entries(const std::string& public_key);
  // Deletes every entry below a collection or channel (at any depth), not the node itself.
  void delete_channel_contents(const ChannelNode& collection);

  // --- Commits of the own channels -----------------------------------------------------------
  // A channel's folder published as a torrent.
  struct ChannelTorrent {
    std::string name;        // the folder's name, dirname() of the channel
    std::string infohash;    // raw 20 bytes
    std::string metainfo;    // bencoded
    std::filesystem::path torrent_file;
    std::int64_t creation_date = 0;
    std::int64_t timestamp = 0;  // the channel's new version
  };
  // Deletes the contents of every own deleted collection whose parent is not deleted too; the
  // collections stay, so that their deletion records are published.
  void collapse_deleted_subtrees();
  // The own entries awaiting a commit with the collections above them: one list per top-level
  // node, children before parents, the top-level node last. Entries under a collection that no
  // longer exists are deleted.
  std::vector<std::vector<ChannelNode>> get_commit_queues();
  // Recounts and re-signs the collections of a queue; returns the queue without the channel,
  // live entries first, then deleted ones, each by timestamp.
  std::vector<ChannelNode> prepare_commit_queue_for_channel(std::vector<ChannelNode> queue);
  // Writes the prepared entries (or this channel's own queue) as new blobs, republishes the
  // folder and re-signs the channel. Nothing when there is nothing to commit (unless
  // `allow_empty`: a change of the channel entry alone) or the files cannot be written; in the
  // latter case no entry changes.
  std::optional<ChannelTorrent> commit_channel_torrent(ChannelNode channel,
                                                       std::optional<std::vector<ChannelNode>> prepared = {},
                                                       std::optional<std::int64_t> new_start_timestamp = {},
                                                       bool allow_empty = false);
  // Commits every own channel that awaits it; returns the torrents produced.
  std::vector<ChannelTorrent> commit_all_channels();
  // Rewrites all of an own channel's files as a new series (receivers drop the old one).
  std::optional<ChannelTorrent> consolidate_channel_torrent(ChannelNode channel);

  // Torrents
  std::optional<ChannelNode> get_with_infohash(const std::string& infohash);
  std::optional<std::string> get_torrent_title(const std::string& infohash);
  // A free-for-all entry from a torrent dictionary ({"infohash", "title", ...}); nothing when
  // any entry has the infohash already.
  std::optional<ChannelNode> add_ffa_from_dict(const nlohmann::json& torrent);
  // The torrent dictionary of a torrent definition.
  nlohmann::json torrent_description_to_dict(const TorrentDescription& torrent);
  void add_tracker(ChannelNode& torrent, const std::string& url);
  TorrentState get_or_create_health(const std::string& infohash);
  std::optional<TorrentState> get_health(const std::string& infohash);

  // The entry dictionary of the endpoints.
  nlohmann::json to_simple_dict(const ChannelNode& node);

  // --- Received records --------------------------------------------------------------------
  std::vector<ProcessingResult> process_payload(const Payload& payload, const ProcessOptions& options = {});
  std::vector<ProcessingResult> process_squashed_mdblob(std::string_view data, bool on_worker_thread,
                                                        std::optional<std::vector<HealthItem>> health = {},
                                                        const ProcessOptions& options = {});
  std::vector<ProcessingResult> process_compressed_mdblob(std::string_view chunk, bool on_worker_thread,
                                                          const ProcessOptions& options = {});
  std::vector<ProcessingResult> process_mdblob_file(const std::filesystem::path& file, const ProcessOptions& options = {});
  // On a worker thread: errors other than corruption are logged and give no results.
  common::awaitable<std::vector<ProcessingResult>> process_compressed_mdblob_threaded(std::string chunk,
                                                                                      ProcessOptions options = {});
  bool process_torrent_health(const HealthInfo& health);
  // A chunk (with health) of the entries from `start`; returns (chunk, index of the first
  // entry left out). Throws std::out_of_range when `start` is not below the count.
  std::pair<std::string, std::size_t> entries_to_chunk(std::vector<ChannelNode>& entries, std::size_t size_limit,
                                                       std::size_t start = 0, bool include_health = false);
  std::size_t batch_size() const { return batch_size_; }
  // The size of the next batch after a full batch of `size` records took `seconds`: batches
  // aim at holding the write lock about 100 ms; between 10 and 1000 records.
  static std::size_t next_batch_size(std::size_t size, double seconds);

  // --- Votes -------------------------------------------------------------------------------
  void vote_bump(const std::string& channel_public_key, std::int64_t channel_id, const std::string& voter_public_key);
  double votes_scaling() const { return votes_scaling_; }

  // --- Queries -----------------------------------------------------------------------------
  std::vector<ChannelNode> get_entries(const EntriesQuery& query);
  common::awaitable<std::vector<ChannelNode>> get_entries_threaded(EntriesQuery query);
  std::int64_t get_total_count(const EntriesQuery& query);
  std::int64_t get_entries_count(const EntriesQuery& query);
  std::int64_t get_max_rowid();
  std::int64_t get_num_channels();
  std::int64_t get_num_torrents();
  bool torrent_exists_in_personal_channel(const std::string& infohash);
  std::vector<std::string> get_auto_complete_terms(const std::string& text, std::size_t max_terms,
                                                   std::size_t limit = 200);

 private:
  void open();
  void create_schema(db::Connection& connection);
  void check_schema(db::Connection& connection);
  void load_vsids(db::Connection& connection);
  void setup_connection(db::Connection& connection);

  ChannelNode read_entry_with_health(db::Statement& statement);
  void sign_node(ChannelNode& node, const MetadataKey& key);
  void verify_node(const ChannelNode& node);
  ChannelNode recreate_as(const ChannelNode& node, std::int64_t kind, bool new_infohash);
  void bump_channel(ChannelNode& channel, ChannelVote& vote, Vsids& vsids);
  void rescale(Vsids& vsids, double norm);
  // What one batch of received records looks up, fetched for the whole batch at once.
  struct IngestLookups;
  std::optional<ProcessingResult> process_one(const Payload& payload, const ProcessOptions& options,
                                              IngestLookups* lookups = nullptr);
  std::optional<ChannelNode> find_received_entry(const std::string& record_key, std::int64_t id, IngestLookups* lookups);
  void prefetch(IngestLookups& lookups, const std::vector<Payload>& payloads, std::size_t start, std::size_t end);
  // The records and health of a compressed chunk, signatures checked; nothing when it does not
  // decompress (logged).
  struct DecodedChunk {
    std::vector<Payload> payloads;
    std::optional<std::vector<HealthItem>> health;
  };
  std::optional<DecodedChunk> decode_compressed_mdblob(std::string_view chunk);
  std::vector<ProcessingResult> process_payloads(const std::vector<Payload>& payloads,
                                                 const std::optional<std::vector<HealthItem>>& health,
                                                 bool on_worker_thread, const ProcessOptions& options);
  void merge_health(const std::vector<Payload>& payloads, const std::vector<HealthItem>& health);
  // create_entry and add_tracker with a batch's lookups.
  ChannelNode insert_entry(EntryInit init, IngestLookups* lookups);
  void link_tracker(ChannelNode& torrent, const std::string& url, IngestLookups* lookups);
  std::int64_t health_rowid(const std::string& infohash, IngestLookups* lookups);
  void add_missing_deps(ProcessingResult& result);
  std::string build_query(const EntriesQuery& query, std::vector<db::Value>& values, bool with_order_and_limit);
  // Writes `entries` as new blobs of the channel's folder; returns the last blob's number.
  std::int64_t update_channel_torrent(const ChannelNode& channel, std::vector<ChannelNode>& entries);

  Options options_;
  std::string my_public_key_;
  std::unique_ptr<db::CorvaneDatabase> database_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<std::size_t> batch_size_{10};
  std::atomic<double> votes_scaling_{1.0};
  common::Logger logger_;
};

}  // namespace corvane::metadata
