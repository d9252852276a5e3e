// Opening the metadata database, maintenance, received records, health merge and votes.
#include "core/components/metadata_store/db/store.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "core/components/metadata_store/category_filter/category.hpp"
#include "core/components/metadata_store/db/schema.hpp"
#include "core/components/metadata_store/db/search_rank.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"

namespace corvane::metadata {
namespace {

using db::Transaction;
using db::TransactionMode;
namespace fs = std::filesystem;

// Target duration of one write batch in process_payloads; next_batch_size divides the measured
// time by it, so a batch taking 0.2 s gives c = 2 and the next batch is half as large.
constexpr double REFERENCE_BATCH_SECONDS = 0.1;
// The longest a worker thread waits between two batches while other writers are queued for the
// write lock; the wait ends sooner as soon as none are waiting.
constexpr auto PAUSE_BETWEEN_BATCHES = std::chrono::milliseconds(50);
// Bounds for next_batch_size: however fast or slow a batch was, the next one holds between 10 and
// 1000 payloads.
constexpr std::size_t MIN_BATCH = 10;
constexpr std::size_t MAX_BATCH = 1000;

// Wall-clock seconds, not steady_clock, because the value is stored as Vsids.last_bump and
// compared with the clock of a later run when votes decay.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Columns each table must have; files written by older versions may lack the node's JSON and
// binary columns (schema 12).
const std::map<std::string, std::vector<std::string>>& required_columns() {
  // Built once on first call; a function-local static is initialised once even when several
  // threads call this together.
  static const std::map<std::string, std::vector<std::string>> columns = [] {
    std::map<std::string, std::vector<std::string>> result;
    // Records every column the table object declares under the table's name, so the list follows
    // the schema definitions rather than a hand-kept copy.
    auto add = [&](const auto& table) {
      auto& names = result[std::string(table.name())];
      for (const auto& column : table.columns()) names.emplace_back(column.name);
    };
    add(channel_node_table());
    add(torrent_state_table());
    add(tracker_state_table());
    add(channel_peer_table());
    add(channel_vote_table());
    add(vsids_table());
    // These two tables are listed by hand; check_schema treats them like the others, so a file
    // lacking either column fails to open.
    result["MiscData"] = {"name", "value"};
    result["TorrentState_TrackerState"] = {"torrentstate", "trackerstate"};
    return result;
  }();
  return columns;
}

// The seeders table of text search with its triggers; filled when it is new (a file from before
// it), and the index it replaced dropped.
void create_search_seeders(db::Connection& connection) {
  // sqlite_master lists every table in the file, so a missing row means the seeders table was
  // never created.
  const bool present =
      connection.query_value("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'SearchSeeders'").has_value();
  // Only a newly created table is filled from existing rows; once it exists, the triggers executed
  // below keep it in step with later writes.
  if (!present) {
    connection.execute(schema::SEARCH_SEEDERS_TABLE);
    connection.execute(schema::SEARCH_SEEDERS_FILL);
  }
  connection.execute(schema::SEARCH_SEEDERS_TRIGGERS);
  // IF EXISTS makes this a no-op on files already converted and on freshly created ones.
  connection.execute(fmt::format("DROP INDEX IF EXISTS \"{}\"", schema::OLD_ROWID_HEALTH_INDEX));
}

}  // namespace

// Names for log messages; a value outside the four listed ones gives an empty string.
std::string_view to_string(ObjState state) {
  switch (state) {
    case ObjState::NEW_OBJECT: return "NEW_OBJECT";
    case ObjState::UPDATED_LOCAL_VERSION: return "UPDATED_LOCAL_VERSION";
    case ObjState::LOCAL_VERSION_NEWER: return "LOCAL_VERSION_NEWER";
    case ObjState::LOCAL_VERSION_SAME: return "LOCAL_VERSION_SAME";
  }
  return "";
}

MetadataStore::MetadataStore(Options options)
    : options_(std::move(options)), logger_(common::get_logger("MetadataStore")) {
  // The key is required before open(): its record form is compared against every received payload
  // in process_one step 2.
  if (!options_.my_key) throw std::invalid_argument("The metadata store needs the own key");
  my_public_key_ = options_.my_key->record_public_key();
  open();
}

// Errors are logged, not thrown, because an exception leaving a destructor would end the program.
MetadataStore::~MetadataStore() {
  try {
    shutdown();
  } catch (const std::exception& error) {
    logger_->warn("Error while closing the metadata store: {}", error.what());
  }
}

void MetadataStore::shutdown() {
  // Set before closing so that the loops in process_payloads and process_channel_dir stop at their
  // next check instead of starting another batch or blob.
  shutting_down_ = true;
  if (database_) database_->close();
}

// Handed to the database in open() as setup_connection, so each connection it opens gets these
// settings and SQL functions.
void MetadataStore::setup_connection(db::Connection& connection) {
  // Searches and batches of received records touch the newest part of a large table again and
  // again: keep it in the connection's cache.
  connection.execute("PRAGMA cache_size = -32768");
  // Received records land in random places of the indexes, so every batch dirties pages all over
  // the file: checkpoint the log every 32 MiB instead of every 4 MiB (each checkpoint syncs the
  // file twice, and pages written again meanwhile are copied once), and give the space back after.
  connection.execute("PRAGMA wal_autocheckpoint = 8192");
  // 67108864 bytes is 64 MiB: after a checkpoint the log file is cut back to at most this size.
  connection.execute("PRAGMA journal_size_limit = 67108864");
  // SQL function blob_from_hex(text): a NULL argument, or text from_hex rejects, yields SQL NULL
  // rather than an error.
  connection.create_scalar_function("blob_from_hex", 1, [](const db::FunctionArguments& args) -> db::Value {
    if (args.is_null(0)) return std::monostate{};
    auto bytes = from_hex(args.get_text(0));
    if (!bytes) return std::monostate{};
    return db::Blob{std::move(*bytes)};
  });
  // SQL function search_rank(query, title, a, b, age): NULL in the third or fourth argument counts
  // as 0.0, and a NULL age is passed to torrent_rank as no age at all.
  connection.create_scalar_function("search_rank", 5, [](const db::FunctionArguments& args) -> db::Value {
    // A search ranks up to a thousand titles against one query: split the query once. A
    // connection serves one thread at a time, and the cache is the thread's.
    thread_local std::string last_query;
    thread_local std::vector<std::string> last_words;
    auto query = args.get_text(0);
    // The query is split again only when its text differs from the previous call on this thread,
    // so ranking a thousand rows for one search splits it once.
    if (query != last_query) {
      last_words = rank_words(query);
      last_query = std::move(query);
    }
    std::optional<double> age;
    if (!args.is_null(4)) age = args.get_double(4);
    return torrent_rank(last_words, args.get_text(1), args.is_null(2) ? 0.0 : args.get_double(2),
                        args.is_null(3) ? 0.0 : args.get_double(3), age);
  });
}

// Creates the database, then in one write transaction creates or checks the schema and loads the
// vote state, so a failure leaves none of it committed.
void MetadataStore::open() {
  db::CorvaneDatabase::Options db_options;
  db_options.disable_sync = options_.disable_sync;
  db_options.worker_threads = options_.worker_threads;
  // Captures this: the callback may run for any connection the database opens, and the database is
  // owned by, and closed with, this store.
  db_options.setup_connection = [this](db::Connection& connection) { setup_connection(connection); };
  database_ = std::make_unique<db::CorvaneDatabase>(options_.db_path, std::move(db_options));

  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  // The ChannelNode table alone decides whether the file is new.
  const bool exists =
      connection.query_value("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'ChannelNode'").has_value();
  // A new file gets the whole schema; an existing one is checked and completed only when
  // check_tables is set, and otherwise used as it is.
  if (!exists) {
    create_schema(connection);
  } else if (options_.check_tables) {
    check_schema(connection);
    create_search_seeders(connection);
    connection.execute(schema::TORRENTSTATE_CHECK_ORDER_INDEX);
  }
  // Runs for new and existing files alike, so votes_scaling_ is set and the Vsids row exists
  // before any vote is counted.
  load_vsids(connection);
  transaction.commit();
}

// Tables come first because the full-text table, triggers and indexes that follow refer to them;
// the seeders table is created and filled last.
void MetadataStore::create_schema(db::Connection& connection) {
  connection.execute(schema::TABLES);
  connection.execute(schema::FTS_TABLE);
  connection.execute(schema::FTS_TRIGGERS);
  connection.execute(schema::TORRENTSTATE_TRIGGERS);
  connection.execute(schema::TORRENTSTATE_INDEX);
  connection.execute(schema::TORRENTSTATE_CHECK_ORDER_INDEX);
  connection.execute(schema::CHANNELNODE_PARTIAL_INDEXES);
  create_search_seeders(connection);
  // INSERT OR REPLACE overwrites any stored db_version with the one in the options.
  connection.execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES ('db_version', ?)",
                     {std::to_string(options_.db_version)});
}

void MetadataStore::check_schema(db::Connection& connection) {
  for (const auto& [table, columns] : required_columns()) {
    std::set<std::string> present;
    auto statement = connection.prepare(fmt::format("PRAGMA table_info(\"{}\")", table));
    while (statement.step()) present.insert(statement.get_text(1));
    if (present.empty()) throw std::runtime_error(fmt::format("Table {} does not exist in the metadata database", table));
    for (const auto& column : columns) {
      // Files of a version below 12 may lack these three ChannelNode columns; any other missing
      // column throws and the store does not open.
      const bool older_layout = options_.db_version < 12 && table == "ChannelNode" &&
                                (column == "json_text" || column == "binary_data" || column == "data_type");
      if (!present.count(column) && !older_layout)
        throw std::runtime_error(fmt::format("Column {}.{} does not exist in the metadata database", table, column));
    }
  }
}

void MetadataStore::load_vsids(db::Connection& connection) {
  auto vsids = vsids_table().get(connection, 0);
  if (!vsids) {
    Vsids created;
    created.rowid = 0;
    created.bump_amount = 1.0;
    const auto total = connection.query_value(
        "SELECT coalesce(sum(votes), 0.0) FROM ChannelNode WHERE metadata_type = ?", {std::int64_t{CHANNEL_TORRENT}});
    // sum() gives an integer or a real depending on the stored values; both are converted to
    // double, and any other result counts as 0.0.
    created.total_activity = total && std::holds_alternative<double>(*total) ? std::get<double>(*total)
                             : total && std::holds_alternative<std::int64_t>(*total)
                                 ? static_cast<double>(std::get<std::int64_t>(*total))
                                 : 0.0;
    created.last_bump = now_seconds();
    connection.execute(
        "INSERT INTO Vsids (rowid, bump_amount, total_activity, last_bump, rescale_threshold, exp_period, max_val) "
        "VALUES (0, ?, ?, ?, ?, ?, ?)",
        {created.bump_amount, created.total_activity, created.last_bump, created.rescale_threshold, created.exp_period,
         created.max_val});
    vsids = created;
  }
  // votes_scaling_ follows max_val; bump_channel and rescale keep it in step afterwards.
  votes_scaling_ = vsids->max_val;
}

// ---------------------------------------------------------------------------------------
// Key-value and maintenance

void MetadataStore::set_value(const std::string& name, const std::string& value) {
  // INSERT OR REPLACE makes this an upsert on name: setting a name twice keeps only the last
  // value.
  Transaction transaction(*database_, TransactionMode::Write);
  transaction->execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES (?, ?)", {name, value});
  transaction.commit();
}

// A missing row and a NULL value both return default_value, which may itself be nullopt.
std::optional<std::string> MetadataStore::get_value(const std::string& name, std::optional<std::string> default_value) {
  Transaction transaction(*database_);
  auto statement = transaction->prepare("SELECT value FROM MiscData WHERE name = ?");
  statement.bind_text(1, name);
  if (!statement.step() || statement.is_null(0)) return default_value;
  return statement.get_text(0);
}

namespace {

// LIKE with ESCAPE '\' lets callers write "idx\_" so the underscore matches only itself: "idx_a"
// matches, "idxa" does not.
std::vector<std::string> schema_object_names(db::Connection& connection, const char* type, const char* prefix) {
  std::vector<std::string> names;
  auto statement = connection.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name LIKE ? ESCAPE '\\'");
  statement.bind_text(1, type);
  statement.bind_text(2, std::string(prefix) + "%");
  while (statement.step()) names.push_back(statement.get_text(0));
  return names;
}

}  // namespace

// Drops every index whose name starts with idx_, all in one transaction.
void MetadataStore::drop_indexes() {
  Transaction transaction(*database_, TransactionMode::Write);
  for (const auto& name : schema_object_names(transaction.connection(), "index", "idx\\_"))
    transaction->execute(fmt::format("DROP INDEX IF EXISTS \"{}\"", name));
  transaction.commit();
}

// Drops every trigger whose name starts with fts_; afterwards defer_fts finds no fts_ai trigger
// and defers nothing.
void MetadataStore::drop_fts_triggers() {
  Transaction transaction(*database_, TransactionMode::Write);
  for (const auto& name : schema_object_names(transaction.connection(), "trigger", "fts\\_"))
    transaction->execute(fmt::format("DROP TRIGGER IF EXISTS \"{}\"", name));
  transaction.commit();
}

void MetadataStore::create_fts_triggers() {
  Transaction transaction(*database_, TransactionMode::Write);
  transaction->execute(schema::FTS_TRIGGERS);
  transaction.commit();
}

// Copies the title of every ChannelNode row into the full-text index in one statement.
void MetadataStore::fill_fts_index() {
  Transaction transaction(*database_, TransactionMode::Write);
  transaction->execute("INSERT INTO FtsIndex(rowid, title) SELECT rowid, title FROM ChannelNode");
  transaction.commit();
}

void MetadataStore::create_torrentstate_triggers() {
  Transaction transaction(*database_, TransactionMode::Write);
  transaction->execute(schema::TORRENTSTATE_TRIGGERS);
  transaction.commit();
}

void MetadataStore::create_partial_indexes() {
  Transaction transaction(*database_, TransactionMode::Write);
  transaction->execute(schema::CHANNELNODE_PARTIAL_INDEXES);
  transaction.commit();
}

// Returns the names of tables and indexes the current schema defines that the file lacks; triggers
// are not compared.
std::vector<std::string> MetadataStore::get_objects_to_create() {
  // Build the schema in a scratch database and compare its objects with the file's.
  db::CorvaneDatabase scratch(db::CorvaneDatabase::MEMORY, db::CorvaneDatabase::Options{.worker_threads = 1});
  // The scratch database is in memory and receives the same table and index definitions that
  // create_schema uses.
  scratch.connection().execute(schema::TABLES);
  scratch.connection().execute(schema::FTS_TABLE);
  scratch.connection().execute(schema::TORRENTSTATE_INDEX);
  scratch.connection().execute(schema::TORRENTSTATE_CHECK_ORDER_INDEX);
  scratch.connection().execute(schema::CHANNELNODE_PARTIAL_INDEXES);
  scratch.connection().execute(schema::SEARCH_SEEDERS_TABLE);
  // Names starting sqlite_ and names matching FtsIndex_% are left out of both sides of the
  // comparison.
  auto names = [](db::Connection& connection) {
    std::set<std::string> result;
    auto statement = connection.prepare(
        "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'FtsIndex_%'");
    while (statement.step()) result.insert(statement.get_text(0));
    return result;
  };
  const auto wanted = names(scratch.connection());
  // The scratch database is closed before a transaction is opened on the real file.
  scratch.close();
  Transaction transaction(*database_);
  const auto present = names(transaction.connection());
  std::vector<std::string> missing;
  for (const auto& name : wanted)
    if (!present.count(name)) missing.push_back(name);
  return missing;
}

std::int64_t MetadataStore::get_db_file_size() { return database_->file_size(); }

// ---------------------------------------------------------------------------------------
// Health

std::optional<TorrentState> MetadataStore::get_health(const std::string& infohash) {
  Transaction transaction(*database_);
  // Read-only lookup by infohash; nullopt when no row exists.
  return torrent_state_table().select_one(transaction.connection(), "infohash = ?", {db::Blob{infohash}});
}

// Returns the existing row, or inserts a default one; insert fills created.rowid, which the
// re-read uses so that the returned state carries the database's defaults.
TorrentState MetadataStore::get_or_create_health(const std::string& infohash) {
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  auto state = torrent_state_table().select_one(connection, "infohash = ?", {db::Blob{infohash}});
  if (!state) {
    TorrentState created;
    created.infohash = infohash;
    torrent_state_table().insert(connection, created);
    state = torrent_state_table().get(connection, created.rowid);
  }
  transaction.commit();
  return *state;
}

// Returns true only when a new row was inserted; updating an existing row, keeping it, or
// rejecting invalid input returns false.
bool MetadataStore::process_torrent_health(const HealthInfo& health) {
  if (!health.is_valid()) {
    logger_->warn("Invalid health info ignored: {}", health.to_string());
    return false;
  }
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  auto state = torrent_state_table().select_one(connection, "infohash = ?", {db::Blob{health.infohash}});
  bool created = false;
  if (state) {
    const HealthInfo previous{state->infohash, state->seeders, state->leechers, state->last_check, state->self_checked};
    // should_replace decides whether received numbers win; a replaced row always gets self_checked
    // = 0, while a newly inserted row keeps health.self_checked.
    if (health.should_replace(previous)) {
      connection.execute("UPDATE TorrentState SET seeders = ?, leechers = ?, last_check = ?, self_checked = 0 WHERE rowid = ?",
                         {health.seeders, health.leechers, health.last_check, state->rowid});
    }
  } else {
    TorrentState fresh;
    fresh.infohash = health.infohash;
    fresh.seeders = health.seeders;
    fresh.leechers = health.leechers;
    fresh.last_check = health.last_check;
    fresh.self_checked = health.self_checked;
    torrent_state_table().insert(connection, fresh);
    created = true;
  }
  transaction.commit();
  return created;
}

// ---------------------------------------------------------------------------------------
// Received records

std::vector<ProcessingResult> MetadataStore::process_payload(const Payload& payload, const ProcessOptions& options) {
  // One payload in its own write transaction, with no IngestLookups, so every lookup in
  // process_one goes to the database.
  Transaction transaction(*database_, TransactionMode::Write);
  std::vector<ProcessingResult> results;
  if (auto result = process_one(payload, options)) {
    // Dependencies are asked for only when the payload did not come from a channel's own files.
    if (!options.channel_public_key) add_missing_deps(*result);
    results.push_back(std::move(*result));
  }
  transaction.commit();
  return results;
}

// Per-batch cache created for each write transaction in process_payloads: prefetch fills it, and
// process_one, find_received_entry, health_rowid and link_tracker read and update it.
struct MetadataStore::IngestLookups {
  using Key = std::pair<std::string, std::int64_t>;
  // Entries by (key, id) as the batch began; none: there was no such entry.
  std::map<Key, std::optional<ChannelNode>> entries;
  // Entries the batch wrote since: looked up again.
  std::set<Key> written;
  // A deletion ran (it may reach below a collection): every entry is looked up again.
  bool deleted = false;
  // (key, origin id) -> the local version of the channel above, when there is one.
  std::map<Key, std::optional<std::int64_t>> parent_versions;
  // Filled by prefetch for rows that exist and by health_rowid for rows made during the batch.
  std::unordered_map<std::string, std::int64_t> health_rows;   // infohash -> TorrentState rowid
  // Keyed by the URL as received; 0 marks a URL that get_uniformed_tracker_url rejected, so it is
  // skipped without parsing it again.
  std::unordered_map<std::string, std::int64_t> tracker_rows;  // announce URL -> TrackerState rowid, 0: invalid

  // A collection or channel changed: the chains above records may have changed too.
  void tree_changed() { parent_versions.clear(); }

  // The titles of the batch's new entries go into the full-text index in one statement, not
  // through the insert trigger: a row trigger writing to the index runs inside each insert's
  // statement savepoint, and the index writes its pending terms out as a new segment at every
  // savepoint, so entry by entry a batch cost a segment (and its merges) per record.
  // The insert trigger's own text while it is set aside; none when the file has none (the
  // index is being rebuilt) and nothing is deferred.
  std::optional<std::string> fts_insert_trigger;
  // Every entry up to this rowid is in the index (AUTOINCREMENT: later rows lie above it).
  std::int64_t fts_indexed_up_to = 0;

  // When the file has no fts_ai trigger, fts_insert_trigger stays empty and catch_up_fts and
  // restore_fts do nothing.
  void defer_fts(db::Connection& connection) {
    auto trigger = connection.query_value("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'fts_ai'");
    if (!trigger || !std::holds_alternative<std::string>(*trigger)) return;
    // The highest rowid is taken before the trigger is dropped; every row up to it was indexed by
    // the trigger.
    const auto top = connection.query_value("SELECT max(rowid) FROM ChannelNode");
    fts_indexed_up_to = top && std::holds_alternative<std::int64_t>(*top) ? std::get<std::int64_t>(*top) : 0;
    // The drop happens inside the batch transaction, which is why restore_fts must run before that
    // transaction commits.
    connection.execute("DROP TRIGGER \"fts_ai\"");
    fts_insert_trigger = std::get<std::string>(*trigger);
  }
  // Indexes the entries made since; before an entry is changed or deleted, since the update and
  // delete triggers take its old title out of the index.
  void catch_up_fts(db::Connection& connection) {
    if (!fts_insert_trigger) return;
    // Example: indexed up to 5000, the batch has inserted rows 5001 to 5040; the statement below
    // copies those 40 titles and moves the mark to 5040.
    const auto top = connection.query_value("SELECT max(rowid) FROM ChannelNode");
    const auto last = top && std::holds_alternative<std::int64_t>(*top) ? std::get<std::int64_t>(*top) : 0;
    // Nothing was inserted since the last catch-up.
    if (last <= fts_indexed_up_to) return;
    connection.execute("INSERT INTO FtsIndex(rowid, title) SELECT rowid, title FROM ChannelNode WHERE rowid > ?",
                       {fts_indexed_up_to});
    fts_indexed_up_to = last;
  }
  // Before the batch commits: the index is complete and the trigger back in place.
  void restore_fts(db::Connection& connection) {
    if (!fts_insert_trigger) return;
    catch_up_fts(connection);
    // Re-executes the CREATE TRIGGER text read from sqlite_master, so the restored trigger is the
    // one the file had.
    connection.execute(*fts_insert_trigger);
    fts_insert_trigger.reset();
  }
};

// Runs inside the caller's write transaction on database_->connection(); returns nullopt when the
// payload is rejected, obsolete, a deletion or a free-for-all record that could not be added.
std::optional<ProcessingResult> MetadataStore::process_one(const Payload& payload, const ProcessOptions& options,
                                                           IngestLookups* lookups) {
  auto& connection = database_->connection();
  // Free-for-all records are looked up and cached under std::string() rather than their own
  // public_key.
  const std::string record_key = payload.is_free_for_all() ? std::string() : payload.public_key;

  // 1. Records of a channel's files must carry the channel's key.
  if (options.channel_public_key && payload.public_key != *options.channel_public_key) {
    logger_->warn(
        "Tried to push metadata entry with foreign public key. Expected public key: {}, entry public key / id: {} / {}",
        to_hex(*options.channel_public_key), to_hex(payload.public_key), payload.id_);
    return std::nullopt;
  }
  // 2. The own channel is authoritative locally.
  if (options.skip_personal_metadata_payload && payload.public_key == my_public_key_) return std::nullopt;
  // 3. Deletion records count only from the channel's own files.
  if (options.channel_public_key && payload.metadata_type == DELETED) {
    // Titles of entries added earlier in this batch must be indexed before the delete trigger
    // tries to take them out.
    if (lookups) lookups->catch_up_fts(connection);
    auto target = channel_node_table().select_one(connection, "public_key = ? AND signature = ?",
                                                  {db::Blob{record_key}, db::Blob{payload.delete_signature}});
    if (target) {
      // A collection is deleted with what lies below it; any other entry alone.
      if (is_collection(target->metadata_type)) delete_collection(*target, true);
      else delete_entry(*target);
      // deleted makes find_received_entry bypass the cache for the rest of the batch, since the
      // deletion may have removed rows other than the target.
      if (lookups) {
        lookups->deleted = true;
        lookups->tree_changed();
      }
      return std::nullopt;
    }
  }
  // 4. Only the kinds that peers may publish.
  const auto kind = payload.metadata_type;
  // A deletion record whose target was not found continues to this check.
  if (kind != CHANNEL_TORRENT && kind != REGULAR_TORRENT && kind != COLLECTION_NODE && kind != CHANNEL_DESCRIPTION &&
      kind != CHANNEL_THUMBNAIL)
    return std::nullopt;
  // 5. The stop-list.
  {
    // Title and tags, and a description's JSON text, joined with single spaces: title "a" and tags
    // "b" are checked as "a b".
    std::string text;
    auto add = [&](const std::string& part) {
      if (!text.empty()) text += ' ';
      text += part;
    };
    if (payload.has_title()) {
      add(payload.title);
      add(payload.tags);
    }
    if (kind == CHANNEL_DESCRIPTION) add(payload.json_text);
    if (StopList::instance().is_forbidden(text)) return std::nullopt;
  }
  // 6. Records older than what this node processed of their channel are obsolete.
  {
    // The parent is the node with the record's key and the record's origin_id as its id.
    const IngestLookups::Key parent_key{record_key, static_cast<std::int64_t>(payload.origin_id)};
    std::optional<std::int64_t> channel_version;
    auto known = lookups ? lookups->parent_versions.find(parent_key) : decltype(lookups->parent_versions)::iterator{};
    if (lookups && known != lookups->parent_versions.end()) {
      channel_version = known->second;
    } else {
      // If the parent is itself a channel its local_version counts; otherwise the first node of
      // get_parent_nodes' chain is used, but only when that node is a channel.
      if (auto parent = channel_node_table().select_one(connection,
                                                        "public_key = ? AND id_ = ? AND metadata_type IN (220, 400)",
                                                        {db::Blob{record_key}, parent_key.second})) {
        std::optional<ChannelNode> top;
        if (parent->metadata_type == CHANNEL_TORRENT) top = parent;
        else if (auto chain = get_parent_nodes(*parent); !chain.empty()) top = chain.front();
        if (top && top->metadata_type == CHANNEL_TORRENT) channel_version = top->local_version;
      }
      // Stored even when there is no version, so later records of the same parent skip the query.
      if (lookups) lookups->parent_versions.emplace(parent_key, channel_version);
    }
    // Example: the channel's local_version is 1700; a record with timestamp 1700 is dropped, one
    // with 1701 goes on.
    if (channel_version && static_cast<std::int64_t>(payload.timestamp) <= *channel_version) return std::nullopt;
  }
  // 7. Free-for-all records: torrents only.
  if (payload.is_free_for_all()) {
    if (kind != REGULAR_TORRENT) return std::nullopt;
    // The torrent is handed to add_ffa_from_dict as JSON; a created entry is always reported as
    // NEW_OBJECT.
    nlohmann::json torrent = {{"infohash", to_hex(payload.infohash)}, {"title", payload.title},
                              {"tags", payload.tags},                 {"size", payload.size},
                              {"torrent_date", payload.torrent_date},  {"tracker_info", payload.tracker_info}};
    if (auto created = add_ffa_from_dict(torrent)) return ProcessingResult{*created, ObjState::NEW_OBJECT, {}};
    return std::nullopt;
  }
  // 8. A known entry: compare versions.
  const auto wrote = [&] {
    if (!lookups) return;
    lookups->written.emplace(record_key, static_cast<std::int64_t>(payload.id_));
    if (is_collection(kind)) lookups->tree_changed();
  };
  if (auto local = find_received_entry(record_key, static_cast<std::int64_t>(payload.id_), lookups)) {
    const auto timestamp = static_cast<std::int64_t>(payload.timestamp);
    // Equal timestamps report LOCAL_VERSION_SAME and an older incoming one LOCAL_VERSION_NEWER;
    // neither writes anything.
    if (local->timestamp == timestamp) return ProcessingResult{*local, ObjState::LOCAL_VERSION_SAME, {}};
    if (local->timestamp > timestamp) return ProcessingResult{*local, ObjState::LOCAL_VERSION_NEWER, {}};
    // The update trigger takes the old title out of the index, so an entry inserted earlier in the
    // batch must be indexed first.
    if (lookups) lookups->catch_up_fts(connection);
    if (local->metadata_type == kind) {
      apply_payload(*local, payload);
      // The tracker is linked before save_entry so that a health rowid assigned by link_tracker is
      // saved with the entry.
      if (is_torrent(kind) && !local->tracker_info.empty()) link_tracker(*local, local->tracker_info, lookups);
      save_entry(*local);
      wrote();
      // The result is read back from the database by rowid rather than taken from the in-memory
      // copy.
      return ProcessingResult{get_entry(local->rowid), ObjState::UPDATED_LOCAL_VERSION, {}};
    }
    // A change of type is accepted only toward these two kinds: the old row is deleted and a new
    // one inserted with the payload's id, timestamp, key and signature.
    if (kind == CHANNEL_TORRENT || kind == COLLECTION_NODE) {
      delete_entry(*local);
      EntryInit init;
      apply_payload(init.values, payload);
      init.id_given = init.timestamp_given = init.public_key_given = init.signature_given = true;
      // The unsigned serialization of the payload; insert_entry checks that the built entry
      // serializes to it.
      init.verified_record = serialize_unsigned(payload);
      wrote();
      return ProcessingResult{insert_entry(std::move(init), lookups), ObjState::UPDATED_LOCAL_VERSION, {}};
    }
    // Any other change of type is logged and dropped; the local entry stays as it was.
    logger_->warn("Tried to update channel node to illegal type: original type: {} updated type: {} {} {}",
                  local->metadata_type, kind, to_hex(record_key), payload.id_);
    return std::nullopt;
  }
  // 9. A new entry; construction checks that it rebuilds to the verified record.
  EntryInit init;
  apply_payload(init.values, payload);
  init.id_given = init.timestamp_given = init.public_key_given = init.signature_given = true;
  init.verified_record = serialize_unsigned(payload);
  auto created = insert_entry(std::move(init), lookups);
  wrote();
  return ProcessingResult{std::move(created), ObjState::NEW_OBJECT, {}};
}

// Uses the entry cached at batch start unless a deletion ran or this (key, id) was written since;
// a cached none means no such entry existed then.
std::optional<ChannelNode> MetadataStore::find_received_entry(const std::string& record_key, std::int64_t id,
                                                              IngestLookups* lookups) {
  if (lookups && !lookups->deleted) {
    const IngestLookups::Key key{record_key, id};
    auto found = lookups->entries.find(key);
    if (found != lookups->entries.end() && !lookups->written.count(key)) {
      if (!found->second) return std::nullopt;
      auto node = *found->second;
      // The health row is read from TorrentState at this point by the entry's health rowid, not
      // taken from the prefetched copy.
      if (node.health) node.health_row = torrent_state_table().get(database_->connection(), *node.health);
      return node;
    }
  }
  return find_entry(record_key, id);
}

namespace {

// Values of a set lookup go in groups of this many; short groups repeat their last value, so
// that every group runs the same prepared statement.
constexpr std::size_t LOOKUP_GROUP = 256;

// marks(3) gives "?, ?, ?".
std::string marks(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
  return text;
}

// Runs `sql` (whose last LOOKUP_GROUP parameters are the set, after `fixed`) for every group of
// `values`, calling `row` for each result row.
void lookup_in_groups(db::Connection& connection, const std::string& sql, const std::vector<db::Value>& fixed,
                      const std::vector<db::Value>& values, const std::function<void(db::Statement&)>& row) {
  // Example: 300 values make groups 0–255 and 256–299; the second binds values 256–299 and repeats
  // value 299 in its remaining 212 slots, which IN matches once. Empty values run no group.
  for (std::size_t start = 0; start < values.size(); start += LOOKUP_GROUP) {
    auto statement = connection.prepare(sql);
    int index = 1;
    for (const auto& value : fixed) statement.bind(index++, value);
    for (std::size_t i = 0; i < LOOKUP_GROUP; ++i)
      statement.bind(index++, values[std::min(values.size() - 1, start + i)]);
    while (statement.step()) row(statement);
  }
}

}  // namespace

// Collects, for payloads[start, end), the (key, id) pairs and torrent infohashes to look up;
// deletions and free-for-all records are skipped.
void MetadataStore::prefetch(IngestLookups& lookups, const std::vector<Payload>& payloads, std::size_t start,
                             std::size_t end) {
  auto& connection = database_->connection();
  std::map<std::string, std::vector<db::Value>> ids;  // by author key
  std::vector<db::Value> infohashes;
  for (std::size_t i = start; i < end; ++i) {
    const auto& payload = payloads[i];
    if (payload.metadata_type == DELETED || payload.is_free_for_all()) continue;
    const auto id = static_cast<std::int64_t>(payload.id_);
    // emplace fails for a pair already present, so each (key, id) is queried once; pairs that
    // match no row keep their none.
    if (lookups.entries.emplace(IngestLookups::Key{payload.public_key, id}, std::nullopt).second)
      ids[payload.public_key].emplace_back(id);
    // The placeholder 0 makes each infohash queue only once.
    if (is_torrent(payload.metadata_type) && !lookups.health_rows.count(payload.infohash)) {
      lookups.health_rows.emplace(payload.infohash, 0);
      infohashes.emplace_back(db::Blob{payload.infohash});
    }
  }
  // Built once: the select list and LOOKUP_GROUP never change while the program runs.
  static const std::string entries_sql = "SELECT " + channel_node_table().select_list("t") +
                                         " FROM ChannelNode t WHERE public_key = ? AND id_ IN (" + marks(LOOKUP_GROUP) + ")";
  for (const auto& [key, key_ids] : ids) {
    lookup_in_groups(connection, entries_sql, {db::Blob{key}}, key_ids, [&](db::Statement& statement) {
      auto node = channel_node_table().read(statement);
      // Stored under the row's own key and id, replacing the none placed above.
      lookups.entries[IngestLookups::Key{node.public_key, node.id_}] = std::move(node);
    });
  }
  static const std::string health_sql =
      "SELECT rowid, infohash FROM TorrentState WHERE infohash IN (" + marks(LOOKUP_GROUP) + ")";
  lookup_in_groups(connection, health_sql, {}, infohashes,
                   [&](db::Statement& statement) { lookups.health_rows[statement.get_blob(1)] = statement.get_int(0); });
  // Infohashes without a health row yet get one when their entry is made.
  std::erase_if(lookups.health_rows, [](const auto& item) { return item.second == 0; });
}

// Cached rowid when known; otherwise the row is found or created and then cached for the rest of
// the batch.
std::int64_t MetadataStore::health_rowid(const std::string& infohash, IngestLookups* lookups) {
  if (lookups) {
    if (auto found = lookups->health_rows.find(infohash); found != lookups->health_rows.end()) return found->second;
  }
  const auto rowid = get_or_create_health(infohash).rowid;
  if (lookups) lookups->health_rows.emplace(infohash, rowid);
  return rowid;
}

// Links the torrent's health row to the tracker's row; with lookups, a URL resolved earlier in the
// batch reuses its TrackerState rowid and a rejected one returns at once.
void MetadataStore::link_tracker(ChannelNode& torrent, const std::string& url, IngestLookups* lookups) {
  std::int64_t tracker = 0;
  auto known = lookups ? lookups->tracker_rows.find(url) : decltype(lookups->tracker_rows)::iterator{};
  if (lookups && known != lookups->tracker_rows.end()) {
    tracker = known->second;
    if (!tracker) return;
  }
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  if (!tracker) {
    const auto canonical = get_uniformed_tracker_url(url);
    if (!canonical) {
      if (lookups) lookups->tracker_rows.emplace(url, 0);
      return;
    }
    // INSERT OR IGNORE keeps one row per canonical URL; the select that follows finds its rowid
    // whether it was just inserted or already there.
    connection.execute("INSERT OR IGNORE INTO TrackerState (url) VALUES (?)", {*canonical});
    tracker = tracker_state_table().select_one(connection, "url = ?", {*canonical})->rowid;
    if (lookups) lookups->tracker_rows.emplace(url, tracker);
  }
  // An entry without a health row gets one here, and its rowid is set on the entry for the caller
  // to save.
  if (!torrent.health) torrent.health = health_rowid(torrent.infohash, lookups);
  // INSERT OR IGNORE makes linking the same pair twice a no-op.
  connection.execute("INSERT OR IGNORE INTO TorrentState_TrackerState (torrentstate, trackerstate) VALUES (?, ?)",
                     {*torrent.health, tracker});
  transaction.commit();
}

// For a collection whose description or thumbnail flag is set, adds a request for that child to
// missing_deps when it is absent, or, for an updated channel, a request for versions newer than
// the known child.
void MetadataStore::add_missing_deps(ProcessingResult& result) {
  const auto& node = result.md_obj;
  if (!is_collection(node.metadata_type)) return;
  auto& connection = database_->connection();
  auto check = [&](bool flag, std::int64_t child_kind) {
    if (!flag) return;
    nlohmann::json query = {{"metadata_type", {child_kind}},
                            {"channel_pk", to_hex(node.public_key)},
                            {"origin_id", node.id_},
                            {"first", 0},
                            {"last", 1}};
    auto child = channel_node_table().select_one(connection, "public_key = ? AND origin_id = ? AND metadata_type = ?",
                                                 {db::Blob{node.public_key}, node.id_, child_kind});
    if (!child) {
      result.missing_deps.push_back(std::move(query));
    } else if (result.obj_state == ObjState::UPDATED_LOCAL_VERSION && node.metadata_type == CHANNEL_TORRENT) {
      // Example: the known child has timestamp 500, so the request asks for timestamps from 501
      // with no upper end.
      query["attribute_ranges"] = nlohmann::json::array({nlohmann::json::array({"timestamp", child->timestamp + 1, nullptr})});
      result.missing_deps.push_back(std::move(query));
    }
  };
  check(node.description_flag(), CHANNEL_DESCRIPTION);
  check(node.thumbnail_flag(), CHANNEL_THUMBNAIL);
}

// Example with 100: 0.05 s gives c = 0.5 and 200; 0.09 s gives c = 0.9 and stays 100; 0.25 s gives
// c = 2.5 and 40. A fast batch of 600 would double to 1200 and is clamped to 1000.
std::size_t MetadataStore::next_batch_size(std::size_t size, double seconds) {
  const double c = seconds / REFERENCE_BATCH_SECONDS;
  std::size_t adjusted = size;
  if (c < 0.8) adjusted = size * 2;
  else if (c > 1.0) adjusted = static_cast<std::size_t>(static_cast<double>(size) / c);
  return std::clamp(adjusted, MIN_BATCH, MAX_BATCH);
}

// health[i] belongs to payloads[i]; payloads without an infohash are skipped together with their
// health item. Every row written is also updated in rows, so a repeated infohash later in the list
// is compared with the value just written.
void MetadataStore::merge_health(const std::vector<Payload>& payloads, const std::vector<HealthItem>& health) {
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  std::unordered_map<std::string, TorrentState> rows;
  std::vector<db::Value> infohashes;
  for (const auto& payload : payloads)
    if (payload.has_infohash()) infohashes.emplace_back(db::Blob{payload.infohash});
  static const std::string sql = "SELECT " + torrent_state_table().select_list("t") +
                                 " FROM TorrentState t WHERE infohash IN (" + marks(LOOKUP_GROUP) + ")";
  lookup_in_groups(connection, sql, {}, infohashes, [&](db::Statement& statement) {
    auto row = torrent_state_table().read(statement);
    rows.emplace(row.infohash, std::move(row));
  });
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (!payloads[i].has_infohash()) continue;
    const auto& item = health[i];
    // Received health is never marked self_checked.
    const HealthInfo received{payloads[i].infohash, item.seeders, item.leechers, item.last_check, false};
    if (!received.is_valid()) {
      logger_->warn("Invalid health info ignored: {}", received.to_string());
      continue;
    }
    auto found = rows.find(received.infohash);
    if (found == rows.end()) {
      TorrentState fresh;
      fresh.infohash = received.infohash;
      fresh.seeders = received.seeders;
      fresh.leechers = received.leechers;
      fresh.last_check = received.last_check;
      torrent_state_table().insert(connection, fresh);
      rows.emplace(fresh.infohash, fresh);
      continue;
    }
    auto& state = found->second;
    const HealthInfo previous{state.infohash, state.seeders, state.leechers, state.last_check, state.self_checked};
    if (!received.should_replace(previous)) continue;
    connection.execute("UPDATE TorrentState SET seeders = ?, leechers = ?, last_check = ?, self_checked = 0 WHERE rowid = ?",
                       {received.seeders, received.leechers, received.last_check, state.rowid});
    state.seeders = received.seeders;
    state.leechers = received.leechers;
    state.last_check = received.last_check;
    state.self_checked = false;
  }
  transaction.commit();
}

// Health is merged first in its own transaction; payloads then go in batches of batch_size_, each
// in its own write transaction with its own IngestLookups, and results gather across batches.
std::vector<ProcessingResult> MetadataStore::process_payloads(const std::vector<Payload>& payloads,
                                                              const std::optional<std::vector<HealthItem>>& health,
                                                              bool on_worker_thread, const ProcessOptions& options) {
  // Health whose length differs from the payload list is ignored, since items are matched to
  // payloads by index.
  if (health && health->size() == payloads.size()) merge_health(payloads, *health);

  std::vector<ProcessingResult> results;
  std::size_t start = 0;
  while (start < payloads.size()) {
    // On shutdown the loop stops between batches and returns what it has so far.
    if (shutting_down_) break;
    // Read once so that the size used for this batch is the one tuned below.
    const std::size_t size = batch_size_;
    const std::size_t end = std::min(payloads.size(), start + size);
    const auto began = std::chrono::steady_clock::now();
    {
      Transaction transaction(*database_, TransactionMode::Write);
      IngestLookups lookups;
      // The insert trigger is set aside before any row is written and restored before commit, so
      // the committed file always has it.
      lookups.defer_fts(transaction.connection());
      prefetch(lookups, payloads, start, end);
      for (std::size_t i = start; i < end; ++i) {
        if (auto result = process_one(payloads[i], options, &lookups)) {
          if (!options.channel_public_key) add_missing_deps(*result);
          results.push_back(std::move(*result));
        }
      }
      lookups.restore_fts(transaction.connection());
      transaction.commit();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Only a full batch tunes the size: the time of a short last batch does not describe
    // batch_size_.
    if (end - start == size) batch_size_ = next_batch_size(size, took);
    start = end;
    // Other writers of this process (edits, health checks) get the lock between batches.
    if (on_worker_thread && start < payloads.size()) {
      const auto deadline = std::chrono::steady_clock::now() + PAUSE_BETWEEN_BATCHES;
      while (database_->writers_waiting() > 0 && !shutting_down_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return results;
}

std::vector<ProcessingResult> MetadataStore::process_squashed_mdblob(std::string_view data, bool on_worker_thread,
                                                                     std::optional<std::vector<HealthItem>> health,
                                                                     const ProcessOptions& options) {
  // Uncompressed records with optional health, as read_payloads parses them.
  return process_payloads(read_payloads(data), health, on_worker_thread, options);
}

// A chunk that fails to decompress is logged and gives nullopt; a health block that fails to parse
// is logged and the payloads go on without health. Errors from read_payloads are not caught here.
std::optional<MetadataStore::DecodedChunk> MetadataStore::decode_compressed_mdblob(std::string_view chunk) {
  DecompressedChunk decompressed;
  try {
    decompressed = decompress_chunk(chunk);
  } catch (const std::exception& error) {
    logger_->warn("Unable to decompress mdblob: {}", error.what());
    return std::nullopt;
  }
  DecodedChunk decoded;
  if (decompressed.trailing) {
    try {
      decoded.health = unpack_health_block(*decompressed.trailing);
    } catch (const std::exception& error) {
      logger_->warn("Unable to parse health information: {}: {}", common::exception_class_name(error), error.what());
    }
  }
  decoded.payloads = read_payloads(decompressed.records);
  return decoded;
}

std::vector<ProcessingResult> MetadataStore::process_compressed_mdblob(std::string_view chunk, bool on_worker_thread,
                                                                       const ProcessOptions& options) {
  auto decoded = decode_compressed_mdblob(chunk);
  // A chunk that could not be decompressed yields no results.
  if (!decoded) return {};
  return process_payloads(decoded->payloads, decoded->health, on_worker_thread, options);
}

// Reads the whole file; a ".lz4" suffix selects the compressed path, anything else is treated as
// uncompressed records without health. Neither path pauses between batches.
std::vector<ProcessingResult> MetadataStore::process_mdblob_file(const fs::path& file, const ProcessOptions& options) {
  std::ifstream input(file, std::ios::binary);
  if (!input) throw std::runtime_error("Cannot open " + file.string());
  std::ostringstream content;
  content << input.rdbuf();
  const auto name = file.filename().string();
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".lz4") == 0)
    return process_compressed_mdblob(content.str(), false, options);
  return process_squashed_mdblob(content.str(), false, std::nullopt, options);
}

common::awaitable<std::vector<ProcessingResult>> MetadataStore::process_compressed_mdblob_threaded(
    std::string chunk, ProcessOptions options) {
  // Decoding and the signature checks run on the worker pool; the writes on the writer thread,
  // so that a long chunk never holds the workers that answer searches. Errors are caught where
  // they happen: no await sits inside a try block of this coroutine.
  std::exception_ptr failure;
  // The lambdas capture coroutine locals by reference; those live in the coroutine frame until it
  // returns.
  auto decoding = database_->run_threaded([this, &failure, chunk = std::move(chunk)]() -> std::optional<DecodedChunk> {
    try {
      return decode_compressed_mdblob(chunk);
    } catch (...) {
      failure = std::current_exception();
      return std::nullopt;
    }
  });
  auto decoded = co_await std::move(decoding);
  std::vector<ProcessingResult> results;
  // Writing is skipped when decoding failed or threw, leaving results empty.
  if (decoded && !failure) {
    auto writing = database_->run_writing([this, &failure, &decoded, &options]() {
      try {
        return process_payloads(decoded->payloads, decoded->health, true, options);
      } catch (...) {
        failure = std::current_exception();
        return std::vector<ProcessingResult>{};
      }
    });
    results = co_await std::move(writing);
  }
  // A corrupted database is passed on to the caller; any other error is logged and the results,
  // possibly empty, are returned.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const DatabaseIsCorrupted&) {
      throw;
    } catch (const std::exception& error) {
      logger_->warn("DB transaction error when tried to process compressed mdblob: {}: {}",
                    common::exception_class_name(error), error.what());
    }
  }
  co_return results;
}

// Packs entries from start until the compressor refuses one; returns the compressed bytes and the
// index at which the next call should start. A start at or past the end throws.
std::pair<std::string, std::size_t> MetadataStore::entries_to_chunk(std::vector<ChannelNode>& entries,
                                                                    std::size_t size_limit, std::size_t start,
                                                                    bool include_health) {
  if (start >= entries.size())
    throw std::out_of_range(fmt::format("Invalid start index {} for a list of {} entries", start, entries.size()));
  MetadataCompressor compressor(size_limit, include_health);
  std::size_t index = start;
  for (; index < entries.size(); ++index) {
    auto& entry = entries[index];
    // Entries marked TODELETE go out as deletion records; without health each record gets ";" in
    // its place.
    const auto record = entry.status == TODELETE ? serialized_delete(entry) : serialized(entry);
    const auto health = include_health ? serialized_health(entry) : std::string(";");
    if (!compressor.put(record, health)) break;
  }
  return {compressor.close(), index};
}

// ---------------------------------------------------------------------------------------
// Channel directories

std::vector<MetadataStore::ChannelBlob> MetadataStore::get_list_of_channel_blobs_to_process(
    const fs::path& directory, std::int64_t start_timestamp) {
  // Accepts regular files named as digits followed by exactly ".mdblob" or ".mdblob.lz4", e.g.
  // "000000001700.mdblob.lz4" gives 1700; a directory that cannot be read yields an empty list.
  std::vector<ChannelBlob> blobs;
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return blobs;
  for (const auto& entry : entries) {
    // Only regular files directly in the folder: a link could point anywhere.
    if (entry.is_symlink(error) || !entry.is_regular_file(error)) continue;
    const auto name = entry.path().filename().string();
    const auto marker = name.find(".mdblob");
    if (marker == std::string::npos || marker == 0) continue;
    const auto tail = name.substr(marker);
    if (tail != ".mdblob" && tail != ".mdblob.lz4") continue;
    const auto digits = name.substr(0, marker);
    // At most 18 digits, so std::stoll cannot overflow: the largest 64-bit value has 19.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) continue;
    const auto number = std::stoll(digits);
    // Blobs at or below the channel's start_timestamp are skipped.
    if (number <= start_timestamp) continue;
    blobs.push_back({entry.path(), number, static_cast<std::int64_t>(entry.file_size(error))});
  }
  // By number: names are padded to at least 12 digits only, so text order is not version order.
  std::sort(blobs.begin(), blobs.end(), [](const ChannelBlob& a, const ChannelBlob& b) {
    // Equal numbers, such as "1700.mdblob" and "001700.mdblob.lz4", are ordered by file name so
    // the order is the same on every run.
    return a.number != b.number ? a.number < b.number : a.file.filename() < b.file.filename();
  });
  return blobs;
}

void MetadataStore::process_channel_dir(const fs::path& directory, const std::string& public_key, std::int64_t id,
                                        bool on_worker_thread) {
  // The channel row is read again before and after each blob, since records from the channel's own
  // files may change or delete it.
  auto load_channel = [&]() {
    db::Transaction transaction(*database_);
    return channel_node_table().select_one(transaction.connection(), "public_key = ? AND id_ = ? AND metadata_type = ?",
                                           {db::Blob{public_key}, id, std::int64_t{CHANNEL_TORRENT}});
  };
  auto channel = load_channel();
  if (!channel) throw std::invalid_argument("Unknown channel " + to_hex(public_key) + " " + std::to_string(id));
  const auto blobs = get_list_of_channel_blobs_to_process(directory, channel->start_timestamp);
  // Progress counts bytes of all listed blobs, skipped ones included: three blobs of 100 bytes
  // give 0.67 after the second; with no blobs total stays 0 and progress is reported as 1.0.
  std::int64_t total = 0;
  for (const auto& blob : blobs) total += blob.size;
  std::int64_t processed = 0;
  ProcessOptions options;
  options.channel_public_key = public_key;
  for (const auto& blob : blobs) {
    processed += blob.size;
    channel = load_channel();
    if (!channel) break;
    // A blob is applied only when its number lies above start_timestamp and local_version and does
    // not exceed the channel's timestamp.
    if (blob.number <= channel->start_timestamp || blob.number <= channel->local_version || blob.number > channel->timestamp)
      continue;
    // A blob that is too large or does not decode ends this directory: later blobs may depend
    // on it, and local_version keeps naming the last blob applied in full.
    if (blob.size > static_cast<std::int64_t>(MAX_CHANNEL_BLOB_FILE_SIZE))
      throw ChannelBlobError(fmt::format("Channel blob {} is larger than {} bytes", blob.file.string(),
                                         MAX_CHANNEL_BLOB_FILE_SIZE));
    try {
      const auto content = common::read_file(blob.file);
      const auto name = blob.file.filename().string();
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".lz4") == 0) {
        DecompressedChunk decompressed;
        try {
          decompressed = decompress_chunk(content, MAX_CHANNEL_BLOB_FILE_SIZE);
        } catch (const std::exception& error) {
          throw ChannelBlobError(fmt::format("Unable to decompress channel blob {}: {}", blob.file.string(), error.what()));
        }
        process_squashed_mdblob(decompressed.records, on_worker_thread, std::nullopt, options);
      } else {
        process_squashed_mdblob(content, on_worker_thread, std::nullopt, options);
      }
    } catch (const InvalidSignatureException&) {
      logger_->error("Not processing metadata located at {}: invalid signature", blob.file.string());
      continue;
    }
    if (shutting_down_) break;
    channel = load_channel();
    if (!channel) break;
    {
      db::Transaction transaction(*database_, TransactionMode::Write);
      // local_version is written in its own transaction after the blob's batches have committed.
      transaction->execute("UPDATE ChannelNode SET local_version = ? WHERE rowid = ?", {blob.number, channel->rowid});
      transaction.commit();
    }
    channel->local_version = blob.number;
    // The notification carries the channel as reloaded, with the new local_version and the byte
    // progress.
    if (options_.notifier) {
      auto update = to_simple_dict(*channel);
      update["progress"] = total ? static_cast<double>(processed) / static_cast<double>(total) : 1.0;
      options_.notifier->notify(topics::ChannelEntityUpdated(std::move(update)));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Votes

void MetadataStore::vote_bump(const std::string& channel_public_key, std::int64_t channel_id,
                              const std::string& voter_public_key) {
  // Records one vote by voter_public_key for the channel; an unknown channel returns without
  // writing. The peer and vote rows are created on first use, then bump_channel updates channel,
  // vote and Vsids, and all three are saved in this transaction.
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  auto channel = channel_node_table().select_one(connection, "public_key = ? AND id_ = ? AND metadata_type = ?",
                                                 {db::Blob{channel_public_key}, channel_id, std::int64_t{CHANNEL_TORRENT}});
  if (!channel) return;
  auto peer = channel_peer_table().select_one(connection, "public_key = ?", {db::Blob{voter_public_key}});
  if (!peer) {
    ChannelPeer created;
    created.public_key = voter_public_key;
    created.added_on = unix_now();
    channel_peer_table().insert(connection, created);
    // insert fills created.rowid, which the vote row uses next.
    peer = created;
  }
  auto vote = channel_vote_table().select_one(connection, "voter = ? AND channel = ?", {peer->rowid, channel->rowid});
  if (vote) {
    vote->vote_date = unix_now();
  } else {
    ChannelVote created;
    created.voter = peer->rowid;
    created.channel = channel->rowid;
    created.vote_date = unix_now();
    channel_vote_table().insert(connection, created);
    vote = created;
  }
  auto vsids = vsids_table().get(connection, 0).value_or(Vsids{});
  bump_channel(*channel, *vote, vsids);
  channel_vote_table().update(connection, *vote);
  connection.execute("UPDATE ChannelNode SET votes = ? WHERE rowid = ?", {channel->votes, channel->rowid});
  vsids_table().update(connection, vsids);
  transaction.commit();
}

// The voter's previous amount is taken off before the new one is added, so repeated votes by one
// peer replace each other instead of adding up.
void MetadataStore::bump_channel(ChannelNode& channel, ChannelVote& vote, Vsids& vsids) {
  const double now = now_seconds();
  channel.votes -= vote.last_amount;
  vsids.total_activity -= vote.last_amount;
  // Instead of decaying old votes, each new bump grows with time: with exp_period 86400 and a day
  // since the last bump, bump_amount is multiplied by e, about 2.72.
  vsids.bump_amount *= std::exp((now - vsids.last_bump) / vsids.exp_period);
  vsids.last_bump = now;
  vote.last_amount = vsids.bump_amount;
  channel.votes += vsids.bump_amount;
  vsids.total_activity += vsids.bump_amount;
  if (channel.votes > vsids.max_val) vsids.max_val = channel.votes;
  votes_scaling_ = vsids.max_val;
  // Before rescaling, the new values are written so that rescale's UPDATE divides them too; the
  // in-memory copies are then divided to match what the database holds.
  if (vsids.bump_amount > vsids.rescale_threshold) {
    // The channel row and the vote are rescaled in the database; keep the copies in step.
    const double norm = vsids.bump_amount;
    database_->connection().execute("UPDATE ChannelNode SET votes = ? WHERE rowid = ?", {channel.votes, channel.rowid});
    channel_vote_table().update(database_->connection(), vote);
    rescale(vsids, norm);
    channel.votes /= norm;
    vote.last_amount /= norm;
  }
}

// Divides the votes of every channel whose status is not LEGACY_ENTRY, every vote's last_amount
// and the Vsids fields by norm; ratios between channels stay the same, and with norm equal to
// bump_amount the bump becomes 1.
void MetadataStore::rescale(Vsids& vsids, double norm) {
  auto& connection = database_->connection();
  connection.execute("UPDATE ChannelNode SET votes = votes / ? WHERE metadata_type = ? AND status != ?",
                     {norm, std::int64_t{CHANNEL_TORRENT}, std::int64_t{LEGACY_ENTRY}});
  connection.execute("UPDATE ChannelVote SET last_amount = last_amount / ?", {norm});
  vsids.max_val /= norm;
  vsids.total_activity /= norm;
  vsids.bump_amount /= norm;
  votes_scaling_ = vsids.max_val;
}

}  // namespace corvane::metadata
