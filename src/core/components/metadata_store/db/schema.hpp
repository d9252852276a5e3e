// The SQL layout of "metadata.db": tables, the full-text index with its triggers, the health
// triggers and the partial indexes.
#pragma once

namespace corvane::metadata::schema {

inline constexpr const char* TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS "TorrentState" (
  "rowid" INTEGER PRIMARY KEY AUTOINCREMENT,
  "infohash" BLOB UNIQUE NOT NULL,
  "seeders" INTEGER DEFAULT 0,
  "leechers" INTEGER DEFAULT 0,
  "last_check" INTEGER DEFAULT 0,
  "self_checked" BOOLEAN DEFAULT 0,
  "has_data" BOOLEAN DEFAULT 0
);
CREATE TABLE IF NOT EXISTS "TrackerState" (
  "rowid" INTEGER PRIMARY KEY AUTOINCREMENT,
  "url" TEXT UNIQUE NOT NULL,
  "last_check" INTEGER DEFAULT 0,
  "alive" BOOLEAN DEFAULT 1,
  "failures" INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS "TorrentState_TrackerState" (
  "torrentstate" INTEGER NOT NULL REFERENCES "TorrentState" ("rowid") ON DELETE CASCADE,
  "trackerstate" INTEGER NOT NULL REFERENCES "TrackerState" ("rowid") ON DELETE CASCADE,
  PRIMARY KEY ("torrentstate", "trackerstate")
);
CREATE INDEX IF NOT EXISTS "idx_torrentstate_trackerstate" ON "TorrentState_TrackerState" ("trackerstate");
CREATE TABLE IF NOT EXISTS "ChannelNode" (
  "rowid" INTEGER PRIMARY KEY AUTOINCREMENT,
  "metadata_type" INTEGER NOT NULL,
  "reserved_flags" INTEGER DEFAULT 0,
  "origin_id" INTEGER DEFAULT 0,
  "public_key" BLOB NOT NULL,
  "id_" INTEGER NOT NULL,
  "timestamp" INTEGER NOT NULL,
  "signature" BLOB UNIQUE,
  "added_on" DATETIME,
  "status" INTEGER DEFAULT 2,
  "title" TEXT DEFAULT '',
  "tags" TEXT DEFAULT '',
  "num_entries" INTEGER DEFAULT 0,
  "infohash" BLOB,
  "size" INTEGER DEFAULT 0,
  "torrent_date" DATETIME,
  "tracker_info" TEXT DEFAULT '',
  "xxx" REAL DEFAULT 0,
  "health" INTEGER REFERENCES "TorrentState" ("rowid") ON DELETE SET NULL,
  "tag_processor_version" INTEGER NOT NULL DEFAULT 0,
  "start_timestamp" INTEGER DEFAULT 0,
  "subscribed" BOOLEAN DEFAULT 0,
  "share" BOOLEAN DEFAULT 0,
  "votes" REAL DEFAULT 0.0,
  "local_version" INTEGER DEFAULT 0,
  "json_text" TEXT DEFAULT '{}',
  "binary_data" BLOB DEFAULT x'',
  "data_type" TEXT DEFAULT '',
  CONSTRAINT "unq_channelnode__public_key_id_" UNIQUE ("public_key", "id_")
);
CREATE INDEX IF NOT EXISTS "idx_channelnode__health" ON "ChannelNode" ("health");
CREATE INDEX IF NOT EXISTS "idx_channelnode__infohash" ON "ChannelNode" ("infohash");
CREATE INDEX IF NOT EXISTS "idx_channelnode__origin_id" ON "ChannelNode" ("origin_id");
CREATE INDEX IF NOT EXISTS "idx_channelnode__torrent_date" ON "ChannelNode" ("torrent_date");
CREATE INDEX IF NOT EXISTS "idx_channelnode__public_key_origin_id" ON "ChannelNode" ("public_key", "origin_id");
CREATE TABLE IF NOT EXISTS "ChannelPeer" (
  "rowid" INTEGER PRIMARY KEY AUTOINCREMENT,
  "public_key" BLOB UNIQUE NOT NULL,
  "added_on" DATETIME
);
CREATE TABLE IF NOT EXISTS "ChannelVote" (
  "rowid" INTEGER PRIMARY KEY AUTOINCREMENT,
  "voter" INTEGER NOT NULL REFERENCES "ChannelPeer" ("rowid") ON DELETE CASCADE,
  "channel" INTEGER NOT NULL REFERENCES "ChannelNode" ("rowid") ON DELETE CASCADE,
  "last_amount" REAL DEFAULT 0.0,
  "vote_date" DATETIME,
  CONSTRAINT "unq_channelvote__voter_channel" UNIQUE ("voter", "channel")
);
CREATE INDEX IF NOT EXISTS "idx_channelvote__channel" ON "ChannelVote" ("channel");
CREATE TABLE IF NOT EXISTS "Vsids" (
  "rowid" INTEGER PRIMARY KEY,
  "bump_amount" REAL,
  "total_activity" REAL,
  "last_bump" DATETIME,
  "rescale_threshold" REAL DEFAULT 1e100,
  "exp_period" REAL DEFAULT 259200.0,
  "max_val" REAL DEFAULT 1.0
);
CREATE TABLE IF NOT EXISTS "MiscData" (
  "name" TEXT PRIMARY KEY,
  "value" TEXT
);
)SQL";

inline constexpr const char* FTS_TABLE = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS "FtsIndex" USING FTS5(
  title,
  content='ChannelNode',
  prefix='2 3 4 5',
  tokenize='porter unicode61 remove_diacritics 1'
);
)SQL";

// The index of an external-content table forgets a row through the 'delete' command with the
// old text; a plain DELETE would read the text already changed in the table and leave the old
// words searchable.
inline constexpr const char* FTS_TRIGGERS = R"SQL(
CREATE TRIGGER IF NOT EXISTS "fts_ai" AFTER INSERT ON "ChannelNode"
BEGIN
  INSERT INTO "FtsIndex"("rowid", "title") VALUES (new."rowid", new."title");
END;
CREATE TRIGGER IF NOT EXISTS "fts_ad" AFTER DELETE ON "ChannelNode"
BEGIN
  INSERT INTO "FtsIndex"("FtsIndex", "rowid", "title") VALUES ('delete', old."rowid", old."title");
END;
CREATE TRIGGER IF NOT EXISTS "fts_au" AFTER UPDATE OF "title" ON "ChannelNode"
BEGIN
  INSERT INTO "FtsIndex"("FtsIndex", "rowid", "title") VALUES ('delete', old."rowid", old."title");
  INSERT INTO "FtsIndex"("rowid", "title") VALUES (new."rowid", new."title");
END;
)SQL";

inline constexpr const char* TORRENTSTATE_TRIGGERS = R"SQL(
CREATE TRIGGER IF NOT EXISTS "torrentstate_ai" AFTER INSERT ON "TorrentState"
BEGIN
  UPDATE "TorrentState" SET "has_data" = (new."last_check" > 0) WHERE "rowid" = new."rowid";
END;
CREATE TRIGGER IF NOT EXISTS "torrentstate_au" AFTER UPDATE ON "TorrentState"
BEGIN
  UPDATE "TorrentState" SET "has_data" = (new."last_check" > 0) WHERE "rowid" = new."rowid";
END;
)SQL";

inline constexpr const char* TORRENTSTATE_INDEX = R"SQL(
CREATE INDEX IF NOT EXISTS "idx_torrentstate__last_check__partial"
  ON "TorrentState" ("last_check", "seeders", "leechers", "self_checked") WHERE "has_data" = 1;
)SQL";

// Every health row in the order the tracker checks take them: with it, the check of a tracker
// named by most of the store walks the oldest rows instead of joining and sorting all of them.
inline constexpr const char* TORRENTSTATE_CHECK_ORDER_INDEX =
    R"SQL(CREATE INDEX IF NOT EXISTS "idx_torrentstate__last_check" ON "TorrentState" ("last_check"))SQL";

// Text search keeps the candidates with the most seeders: this narrow table holds the seeders of
// every entry whose health row has any (an entry without a row here has none), kept by the
// triggers below, so that each of ten thousand candidates costs one lookup of a small row instead
// of the entry's health link and then its health row.
inline constexpr const char* SEARCH_SEEDERS_TABLE =
    R"SQL(CREATE TABLE IF NOT EXISTS "SearchSeeders" ("rowid" INTEGER PRIMARY KEY, "seeders" INTEGER NOT NULL))SQL";

inline constexpr const char* SEARCH_SEEDERS_FILL = R"SQL(
INSERT OR REPLACE INTO "SearchSeeders" ("rowid", "seeders")
  SELECT n."rowid", h."seeders" FROM "ChannelNode" n JOIN "TorrentState" h ON h."rowid" = n."health"
  WHERE coalesce(h."seeders", 0) != 0
)SQL";

// A health row deleted under an entry clears the entry's link (ON DELETE SET NULL), which runs the
// update trigger of the entry.
inline constexpr const char* SEARCH_SEEDERS_TRIGGERS = R"SQL(
CREATE TRIGGER IF NOT EXISTS "search_seeders_ai" AFTER INSERT ON "ChannelNode" WHEN new."health" IS NOT NULL
BEGIN
  INSERT OR REPLACE INTO "SearchSeeders" ("rowid", "seeders")
    SELECT new."rowid", "seeders" FROM "TorrentState" WHERE "rowid" = new."health" AND coalesce("seeders", 0) != 0;
END;
CREATE TRIGGER IF NOT EXISTS "search_seeders_au" AFTER UPDATE OF "health" ON "ChannelNode"
BEGIN
  DELETE FROM "SearchSeeders" WHERE "rowid" = old."rowid";
  INSERT OR REPLACE INTO "SearchSeeders" ("rowid", "seeders")
    SELECT new."rowid", "seeders" FROM "TorrentState" WHERE "rowid" = new."health" AND coalesce("seeders", 0) != 0;
END;
CREATE TRIGGER IF NOT EXISTS "search_seeders_ad" AFTER DELETE ON "ChannelNode"
BEGIN
  DELETE FROM "SearchSeeders" WHERE "rowid" = old."rowid";
END;
CREATE TRIGGER IF NOT EXISTS "search_seeders_health_au" AFTER UPDATE OF "seeders" ON "TorrentState"
  WHEN new."seeders" IS NOT old."seeders"
BEGIN
  DELETE FROM "SearchSeeders" WHERE coalesce(new."seeders", 0) = 0 AND
    "rowid" IN (SELECT "rowid" FROM "ChannelNode" WHERE "health" = new."rowid");
  INSERT OR REPLACE INTO "SearchSeeders" ("rowid", "seeders")
    SELECT "rowid", new."seeders" FROM "ChannelNode" WHERE "health" = new."rowid" AND coalesce(new."seeders", 0) != 0;
END;
)SQL";

// Search used to name this index; the seeders table replaced it.
inline constexpr const char* OLD_ROWID_HEALTH_INDEX = "idx_channelnode__rowid_health";

inline constexpr const char* CHANNELNODE_PARTIAL_INDEXES = R"SQL(
CREATE INDEX IF NOT EXISTS "idx_channelnode__metadata_subscribed__partial" ON "ChannelNode" ("subscribed")
  WHERE "subscribed" = 1;
CREATE INDEX IF NOT EXISTS "idx_channelnode__metadata_type__partial" ON "ChannelNode" ("metadata_type")
  WHERE "metadata_type" IN (200, 210, 220, 230, 231, 240, 241, 400);
)SQL";

}  // namespace corvane::metadata::schema
