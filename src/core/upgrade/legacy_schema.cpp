/*
 * Builds the SQL text of the metadata database layouts of schema versions 8 and 10 to 14, so an
 * old file can be recreated at a chosen version. Each table is described once, as a list of
 * columns, and each column is tagged with the first version that had it. table() keeps the columns
 * present at the requested version and wraps them in CREATE TABLE IF NOT EXISTS. Indexes and
 * triggers are returned separately as named objects. create_legacy_metadata_db runs the tables,
 * then the full-text table and its triggers, then the objects, and records db_version last.
 */
#include "core/upgrade/legacy_schema.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/components/metadata_store/db/schema.hpp"
#include "core/utilities/db/corvane_database.hpp"

namespace corvane::upgrade {

namespace {

// One column definition. `since` is the first schema version that has the column, and the default
// of 0 keeps it in every accepted version.
struct Column {
  const char* definition;
  std::int64_t since = 0;
};

// Keeps the columns whose `since` is at most `version`, putting no comma before the first one,
// then appends every constraint after a comma. For example, TorrentState at version 11 gets
// self_checked (since 11) but not has_data (since 13).
std::string table(const char* name, const std::vector<Column>& columns, const std::vector<const char*>& constraints,
                  std::int64_t version) {
  std::string body;
  for (const auto& column : columns)
    if (version >= column.since) body += (body.empty() ? "\n  " : ",\n  ") + std::string(column.definition);
  for (const char* constraint : constraints) body += ",\n  " + std::string(constraint);
  // Quotes the table name, puts the closing parenthesis on its own line and ends with a semicolon
  // and newline, so several results can be joined into one script.
  return fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" ({}\n);\n", name, body);
}

// Accepts 8 and 10 through 14. Any other value, including 9, throws std::invalid_argument before
// any SQL is built.
void check_version(std::int64_t version) {
  if (version != 8 && (version < 10 || version > 14))
    throw std::invalid_argument(fmt::format("No metadata layout of version {}", version));
}

// Single-column indexes that versions before 13 kept on the entry table.
const std::vector<const char*> OLD_CHANNELNODE_INDEXES = {"public_key", "status", "size",  "share",       "subscribed",
                                                          "votes",      "tags",   "title", "num_entries", "metadata_type"};

}  // namespace

// Each referenced table is created before the table that refers to it: TorrentState and
// TrackerState before their link table, TorrentState before ChannelNode, and ChannelNode and
// ChannelPeer before ChannelVote.
std::string legacy_metadata_tables(std::int64_t version) {
  check_version(version);
  std::string sql;
  sql += table("TorrentState",
               {{"\"rowid\" INTEGER PRIMARY KEY AUTOINCREMENT"},
                {"\"infohash\" BLOB UNIQUE NOT NULL"},
                {"\"seeders\" INTEGER DEFAULT 0"},
                {"\"leechers\" INTEGER DEFAULT 0"},
                {"\"last_check\" INTEGER DEFAULT 0"},
                {"\"self_checked\" BOOLEAN DEFAULT 0", 11},
                {"\"has_data\" BOOLEAN DEFAULT 0", 13}},
               {}, version);
  sql += table("TrackerState",
               {{"\"rowid\" INTEGER PRIMARY KEY AUTOINCREMENT"},
                {"\"url\" TEXT UNIQUE NOT NULL"},
                {"\"last_check\" INTEGER DEFAULT 0"},
                {"\"alive\" BOOLEAN DEFAULT 1"},
                {"\"failures\" INTEGER DEFAULT 0"}},
               {}, version);
  sql += table("TorrentState_TrackerState",
               {{"\"torrentstate\" INTEGER NOT NULL REFERENCES \"TorrentState\" (\"rowid\") ON DELETE CASCADE"},
                {"\"trackerstate\" INTEGER NOT NULL REFERENCES \"TrackerState\" (\"rowid\") ON DELETE CASCADE"}},
               {"PRIMARY KEY (\"torrentstate\", \"trackerstate\")"}, version);
  // Columns appear in list order. So at version 14, tag_processor_version sits between health and
  // start_timestamp, while json_text, binary_data and data_type (since 12) always come last.
  sql += table("ChannelNode",
               {{"\"rowid\" INTEGER PRIMARY KEY AUTOINCREMENT"},
                {"\"metadata_type\" INTEGER NOT NULL"},
                {"\"reserved_flags\" INTEGER DEFAULT 0"},
                {"\"origin_id\" INTEGER DEFAULT 0"},
                {"\"public_key\" BLOB NOT NULL"},
                {"\"id_\" INTEGER NOT NULL"},
                {"\"timestamp\" INTEGER NOT NULL"},
                {"\"signature\" BLOB UNIQUE"},
                {"\"added_on\" DATETIME"},
                {"\"status\" INTEGER DEFAULT 2"},
                {"\"title\" TEXT DEFAULT ''"},
                {"\"tags\" TEXT DEFAULT ''"},
                {"\"num_entries\" INTEGER DEFAULT 0"},
                {"\"infohash\" BLOB"},
                {"\"size\" INTEGER DEFAULT 0"},
                {"\"torrent_date\" DATETIME"},
                {"\"tracker_info\" TEXT DEFAULT ''"},
                {"\"xxx\" REAL DEFAULT 0"},
                {"\"health\" INTEGER REFERENCES \"TorrentState\" (\"rowid\") ON DELETE SET NULL"},
                {"\"tag_processor_version\" INTEGER NOT NULL DEFAULT 0", 14},
                {"\"start_timestamp\" INTEGER DEFAULT 0"},
                {"\"subscribed\" BOOLEAN DEFAULT 0"},
                {"\"share\" BOOLEAN DEFAULT 0"},
                {"\"votes\" REAL DEFAULT 0.0"},
                {"\"local_version\" INTEGER DEFAULT 0"},
                {"\"json_text\" TEXT DEFAULT '{}'", 12},
                {"\"binary_data\" BLOB DEFAULT x''", 12},
                {"\"data_type\" TEXT DEFAULT ''", 12}},
               {"CONSTRAINT \"unq_channelnode__public_key_id_\" UNIQUE (\"public_key\", \"id_\")"}, version);
  sql += table("ChannelPeer",
               {{"\"rowid\" INTEGER PRIMARY KEY AUTOINCREMENT"},
                {"\"public_key\" BLOB UNIQUE NOT NULL"},
                {"\"added_on\" DATETIME"}},
               {}, version);
  sql += table("ChannelVote",
               {{"\"rowid\" INTEGER PRIMARY KEY AUTOINCREMENT"},
                {"\"voter\" INTEGER NOT NULL REFERENCES \"ChannelPeer\" (\"rowid\") ON DELETE CASCADE"},
                {"\"channel\" INTEGER NOT NULL REFERENCES \"ChannelNode\" (\"rowid\") ON DELETE CASCADE"},
                {"\"last_amount\" REAL DEFAULT 0.0"},
                {"\"vote_date\" DATETIME"}},
               {"CONSTRAINT \"unq_channelvote__voter_channel\" UNIQUE (\"voter\", \"channel\")"}, version);
  sql += table("Vsids",
               {{"\"rowid\" INTEGER PRIMARY KEY"},
                {"\"bump_amount\" REAL"},
                {"\"total_activity\" REAL"},
                {"\"last_bump\" DATETIME"},
                {"\"rescale_threshold\" REAL DEFAULT 1e100"},
                {"\"exp_period\" REAL DEFAULT 259200.0"},
                {"\"max_val\" REAL DEFAULT 1.0"}},
               {}, version);
  sql += table("MiscData", {{"\"name\" TEXT PRIMARY KEY"}, {"\"value\" TEXT"}}, {}, version);
  return sql;
}

// From version 10 on, the store's current full-text declaration is reused; only version 8 gets a
// declaration of its own.
std::string legacy_metadata_fts_table(std::int64_t version) {
  check_version(version);
  if (version >= 10) return metadata::schema::FTS_TABLE;
  // Version 8 indexed titles without stemming or prefix tables; the rebuild to 10 replaces it.
  return "CREATE VIRTUAL TABLE IF NOT EXISTS \"FtsIndex\" USING FTS5(title, content='ChannelNode', "
         "tokenize='unicode61');\n";
}

// Seven indexes are shared by every version. Below 13, ten single-column ChannelNode indexes named
// idx_channelnode__ plus the column follow them. From 13 on, the store's current TorrentState
// index, ChannelNode partial indexes and TorrentState triggers take their place. These ten names
// are the ones upgrade_metadata_12_to_13 drops.
std::vector<SchemaObject> legacy_metadata_objects(std::int64_t version) {
  check_version(version);
  std::vector<SchemaObject> objects;
  const auto index = [&](const std::string& name, const std::string& on) {
    objects.push_back({name, fmt::format("CREATE INDEX IF NOT EXISTS \"{}\" ON {}", name, on)});
  };
  index("idx_torrentstate_trackerstate", "\"TorrentState_TrackerState\" (\"trackerstate\")");
  index("idx_channelnode__health", "\"ChannelNode\" (\"health\")");
  index("idx_channelnode__infohash", "\"ChannelNode\" (\"infohash\")");
  index("idx_channelnode__origin_id", "\"ChannelNode\" (\"origin_id\")");
  index("idx_channelnode__torrent_date", "\"ChannelNode\" (\"torrent_date\")");
  index("idx_channelnode__public_key_origin_id", "\"ChannelNode\" (\"public_key\", \"origin_id\")");
  index("idx_channelvote__channel", "\"ChannelVote\" (\"channel\")");
  if (version < 13) {
    for (const char* column : OLD_CHANNELNODE_INDEXES)
      index(fmt::format("idx_channelnode__{}", column), fmt::format("\"ChannelNode\" (\"{}\")", column));
  } else {
    objects.push_back({"idx_torrentstate__last_check__partial", metadata::schema::TORRENTSTATE_INDEX});
    objects.push_back({"channelnode partial indexes", metadata::schema::CHANNELNODE_PARTIAL_INDEXES});
    objects.push_back({"torrentstate triggers", metadata::schema::TORRENTSTATE_TRIGGERS});
  }
  return objects;
}

// The full-text triggers are created after both FtsIndex and ChannelNode exist and before any
// object. db_version is stored as the decimal text of `version`, which is the form stored_version
// compares against.
void create_legacy_metadata_db(db::Connection& connection, std::int64_t version) {
  connection.execute(legacy_metadata_tables(version));
  connection.execute(legacy_metadata_fts_table(version));
  connection.execute(metadata::schema::FTS_TRIGGERS);
  for (const auto& object : legacy_metadata_objects(version)) connection.execute(object.sql);
  connection.execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES ('db_version', ?)",
                     {std::to_string(version)});
}

// The tags database as older releases created it. TorrentTagOp has no auto_generated column here;
// upgrade_metadata_13_to_14 adds it. migrate_tags_to_knowledge reads the TorrentTag, Torrent and
// Tag tables.
const char* const LEGACY_TAGS_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS "Peer" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "public_key" BLOB UNIQUE NOT NULL,
  "added_at" DATETIME
);
CREATE TABLE IF NOT EXISTS "Torrent" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "infohash" BLOB UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS "Tag" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "name" TEXT UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS "TorrentTag" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "torrent" INTEGER NOT NULL REFERENCES "Torrent" ("id") ON DELETE CASCADE,
  "tag" INTEGER NOT NULL REFERENCES "Tag" ("id") ON DELETE CASCADE,
  "added_count" INTEGER DEFAULT 0,
  "removed_count" INTEGER DEFAULT 0,
  "local_operation" INTEGER,
  CONSTRAINT "unq_torrenttag__torrent_tag" UNIQUE ("torrent", "tag")
);
CREATE TABLE IF NOT EXISTS "TorrentTagOp" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "torrent_tag" INTEGER NOT NULL REFERENCES "TorrentTag" ("id") ON DELETE CASCADE,
  "peer" INTEGER NOT NULL REFERENCES "Peer" ("id") ON DELETE CASCADE,
  "operation" INTEGER NOT NULL,
  "clock" INTEGER NOT NULL,
  "signature" BLOB NOT NULL,
  "updated_at" DATETIME,
  CONSTRAINT "unq_torrenttagop__torrent_tag_peer" UNIQUE ("torrent_tag", "peer")
);
)SQL";

}  // namespace corvane::upgrade
