// The layouts older releases wrote: "metadata.db" at schema versions 8 and 10 to 14, and the
// tag database "tags.db" that the knowledge database replaced. The upgrader rebuilds version 8
// into the version 10 layout; tests make old files with these layouts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::upgrade {

// An index or trigger of a layout, created one at a time.
struct SchemaObject {
  std::string name;
  std::string sql;
};

// The tables of "metadata.db" at `version` (8, 10, 11, 12, 13 or 14), without indexes, triggers
// or the full-text index.
std::string legacy_metadata_tables(std::int64_t version);
// The full-text table of that version.
std::string legacy_metadata_fts_table(std::int64_t version);
// Indexes and triggers of that version other than the full-text triggers.
std::vector<SchemaObject> legacy_metadata_objects(std::int64_t version);
// A whole empty database of that version on `connection`, with its "db_version".
void create_legacy_metadata_db(db::Connection& connection, std::int64_t version);

// The old tag database.
extern const char* const LEGACY_TAGS_SCHEMA;

}  // namespace corvane::upgrade
