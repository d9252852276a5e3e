// The query builder of the store: full-text candidates, filters, orderings and paging, with
// every received name checked against the entry columns and every value bound.
#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/components/metadata_store/db/search_rank.hpp"
#include "core/components/metadata_store/db/store.hpp"

namespace corvane::metadata {
namespace {

using db::Transaction;

// The full-text search takes at most this many of the newest matching rowids before ranking them
// by seeders. A well-seeded match older than all of them never becomes a candidate.
constexpr int TEXT_CANDIDATES = 10000;
// The number of ranked candidates that survive the text subquery. get_entries also compares a
// page's span against it to decide whether the page can be ordered on rowids alone.
constexpr int TEXT_RESULTS = 1000;
// The popular filter keeps only entries whose health row is among this many top rows, ranked by
// seeders, then leechers, then freshness.
constexpr int POPULAR_HEALTH_ROWS = 100;
// Subtracted from unix_now() to give the oldest last_check a popular health row may have, so the
// window is in the same unit as unix_now().
constexpr std::int64_t POPULAR_WINDOW = 86400;
// Up to this many infohashes are bound one value each; a larger set goes as a single JSON text
// value.
constexpr std::size_t BOUND_INFOHASHES = 500;

// What every query of entries selects from; the select list comes before it.
const std::string ENTRIES_FROM = " FROM ChannelNode n LEFT JOIN TorrentState h ON h.rowid = n.health";

// These columns follow the entry columns in every select list. read_entry_with_health therefore
// finds h.rowid at the index equal to the entry column count and reads the health row from there.
const char* const HEALTH_COLUMNS =
    "h.\"rowid\", h.\"infohash\", h.\"seeders\", h.\"leechers\", h.\"last_check\", h.\"self_checked\", h.\"has_data\"";

// Maps a class to the metadata_type values whose entries belong to it. A value not listed stands
// for itself alone, so an unknown class still filters on exactly that one type.
std::vector<std::int64_t> class_kinds(std::int64_t cls) {
  switch (cls) {
    case CHANNEL_NODE: return {200, 210, 220, 230, 231, 240, 241, 300, 400};
    case METADATA_NODE: return {210, 220, 300, 400};
    case COLLECTION_NODE: return {220, 400};
    case REGULAR_TORRENT: return {300, 400};
    case JSON_NODE: return {230, 231};
    case BINARY_NODE: return {240, 241};
    default: return {cls};
  }
}

// Joins the kinds with ", " for inlining into an IN list, e.g. {220, 400} gives "220, 400".
std::string kind_list(const std::vector<std::int64_t>& kinds) {
  std::string text;
  for (auto kind : kinds) {
    if (!text.empty()) text += ", ";
    text += std::to_string(kind);  // kinds come from code, not from the request
  }
  return text;
}

// Every alternative of RangeValue converts to db::Value through the visit, so a bound keeps its
// own type (integer, real or text) when bound.
db::Value to_value(const RangeValue& value) {
  return std::visit([](const auto& v) -> db::Value { return v; }, value);
}

// Every name taken from a request passes here. Only names that find_entry_attribute knows reach
// the SQL, and then only in the spelling of the column definition; anything else throws
// InvalidQueryError.
const db::ColumnDef<ChannelNode>& attribute_column(const std::string& name) {
  const auto* column = find_entry_attribute(name);
  if (!column) throw InvalidQueryError("Tried to query for non-existent attribute");
  return *column;
}

// Gives the alias-qualified, double-quoted column name, e.g. a column named size becomes n."size".
std::string column_ref(const db::ColumnDef<ChannelNode>& column) { return "n.\"" + std::string(column.name) + "\""; }

}  // namespace

// Builds the SQL and appends a value to `values` for each "?" in the order the placeholders
// appear: WHERE values first, then ORDER BY values, then LIMIT and OFFSET. Without order and
// limit, only SELECT ... WHERE is returned, which the count wraps.
std::string MetadataStore::build_query(const EntriesQuery& query, std::vector<db::Value>& values,
                                       bool with_order_and_limit) {
  std::vector<std::string> conditions;
  // The same direction applies to the chosen sort and to the final rowid tiebreak.
  const char* direction = query.sort_desc ? "DESC" : "ASC";

  // Check every received attribute name before building anything.
  std::optional<std::string> sort_column;
  // "HEALTH" is a keyword, not a column. "size" resolves to the size column only when the class is
  // CHANNEL_TORRENT; otherwise sort_column stays empty, which the ordering step reads as
  // num_entries then size. Any other unknown name throws here, before any SQL is built.
  if (query.sort_by && *query.sort_by != "HEALTH" &&
      !(*query.sort_by == "size" && query.cls.value_or(CHANNEL_NODE) != CHANNEL_TORRENT))
    sort_column = column_ref(attribute_column(*query.sort_by));
  // Range names are checked up front, so a bad name throws before the text search runs its table
  // lookup.
  for (const auto& range : query.attribute_ranges) attribute_column(range.attribute);
  // Popular requires metadata_type to be exactly one element equal to REGULAR_TORRENT; a list that
  // also holds another type throws.
  if (query.popular && !(query.metadata_type && query.metadata_type->size() == 1 &&
                         query.metadata_type->front() == REGULAR_TORRENT))
    throw InvalidQueryError("Popular torrents query requires metadata_type to be REGULAR_TORRENT");

  // 1. Candidates of the text search.
  if (query.txt_filter) {
    // The "*" filter adds a constant false condition, so the query returns no rows. The metadata
    // type condition below is still appended.
    if (*query.txt_filter == "*") {
      conditions.push_back("0");
    } else if (query.origin_id) {
      // Inside one origin, every full-text match is a candidate with no cap; the origin_id
      // condition below narrows them.
      conditions.push_back("n.rowid IN (SELECT rowid FROM FtsIndex WHERE FtsIndex MATCH ?)");
      values.emplace_back(*query.txt_filter);
    } else {
      // A file opened without its schema checked (the upgrader reading an older one) may lack
      // the seeders table: its candidates come from the health rows themselves.
      const bool seeders_table =
          Transaction(*database_)
              ->query_value("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'SearchSeeders'")
              .has_value();
      // Both joins expose s.seeders for the ranking subquery: either the SearchSeeders row with
      // the same rowid, or the health row the entry points to.
      const char* seeders = seeders_table
                                ? "LEFT JOIN SearchSeeders s ON s.rowid = c.rowid"
                                : "LEFT JOIN ChannelNode cn ON cn.rowid = c.rowid LEFT JOIN TorrentState s ON s.rowid = cn.health";
      // The inner query takes the newest TEXT_CANDIDATES matches by rowid. The outer query ranks
      // them by seeders, counting a missing row as 0, then by rowid, and keeps TEXT_RESULTS of
      // them. Both limits are inlined constants, so the only value bound here is the match text.
      conditions.push_back(fmt::format(
          "n.rowid IN (SELECT c.rowid FROM (SELECT rowid FROM FtsIndex WHERE FtsIndex MATCH ? ORDER BY rowid DESC "
          "LIMIT {}) c {} ORDER BY coalesce(s.seeders, 0) DESC, c.rowid DESC LIMIT {})",
          TEXT_CANDIDATES, seeders, TEXT_RESULTS));
      values.emplace_back(*query.txt_filter);
    }
    // A text search always restricts to the METADATA_NODE kinds, and query.cls is not consulted in
    // that case.
    conditions.push_back("n.metadata_type IN (" + kind_list(class_kinds(METADATA_NODE)) + ")");
  } else if (query.cls) {
    conditions.push_back("n.metadata_type IN (" + kind_list(class_kinds(*query.cls)) + ")");
  }

  // 2. Popular torrents: among the freshest checked health rows with any peers.
  if (query.popular) {
    // Only health rows with data, checked within the window and with at least one seeder or
    // leecher qualify, and at most POPULAR_HEALTH_ROWS of them.
    conditions.push_back(fmt::format(
        "n.health IN (SELECT rowid FROM TorrentState WHERE has_data = 1 AND last_check >= ? AND (seeders > 0 OR "
        "leechers > 0) ORDER BY seeders DESC, leechers DESC, last_check DESC LIMIT {})",
        POPULAR_HEALTH_ROWS));
    // The bound value is the cutoff time: a row whose last_check is older than unix_now() -
    // POPULAR_WINDOW is excluded.
    values.emplace_back(unix_now() - POPULAR_WINDOW);
  }

  // 3. Filters.
  if (query.max_rowid) {
    // The bound is inclusive: a max_rowid of 500 keeps rowid 500 itself.
    conditions.push_back("n.rowid <= ?");
    values.emplace_back(*query.max_rowid);
  }
  if (query.metadata_type) {
    // An empty type list yields a constant false condition, so no entries match rather than all of
    // them.
    if (query.metadata_type->empty()) {
      conditions.push_back("0");
    } else {
      std::string marks;
      // Each requested type is bound as its own value, with one "?" per element.
      for (auto kind : *query.metadata_type) {
        marks += marks.empty() ? "?" : ", ?";
        values.emplace_back(kind);
      }
      conditions.push_back("n.metadata_type IN (" + marks + ")");
    }
  }
  if (query.channel_pk) {
    conditions.push_back("n.public_key = ?");
    // A key that is a single NUL byte is matched as an empty blob; any other key is bound as
    // given.
    values.emplace_back(db::Blob{*query.channel_pk == std::string(1, '\0') ? std::string() : *query.channel_pk});
  }
  // The low bound is inclusive and the high bound exclusive, and a null bound leaves that side
  // open. For example ["size", 100, 200] keeps 100 <= size < 200. The names were already checked
  // above, so this lookup does not throw.
  for (const auto& range : query.attribute_ranges) {
    const auto column = column_ref(attribute_column(range.attribute));
    if (range.low) {
      conditions.push_back(column + " >= ?");
      values.push_back(to_value(*range.low));
    }
    if (range.high) {
      conditions.push_back(column + " < ?");
      values.push_back(to_value(*range.high));
    }
  }
  if (query.id_) {
    conditions.push_back("n.id_ = ?");
    values.emplace_back(*query.id_);
  }
  if (query.origin_id) {
    conditions.push_back("n.origin_id = ?");
    values.emplace_back(*query.origin_id);
  }
  if (query.subscribed) conditions.push_back("n.subscribed = 1");
  if (query.category) {
    conditions.push_back("n.tags = ?");
    values.emplace_back(*query.category);
  }
  // Status constants come from code and are inlined rather than bound.
  if (query.exclude_deleted) conditions.push_back(fmt::format("n.status != {}", static_cast<int>(TODELETE)));
  if (query.hide_xxx) conditions.push_back("n.xxx = 0");
  if (query.exclude_legacy) conditions.push_back(fmt::format("n.status != {}", static_cast<int>(LEGACY_ENTRY)));
  // A single infohash is merged into the set, so the condition accepts any of them. For example, a
  // set {A} plus infohash B gives IN (A, B), and an infohash alone gives a one-element set.
  std::optional<std::vector<std::string>> infohashes = query.infohash_set;
  if (query.infohash) {
    if (!infohashes) infohashes.emplace();
    infohashes->push_back(*query.infohash);
  }
  if (infohashes) {
    // An explicitly empty set matches nothing.
    if (infohashes->empty()) {
      conditions.push_back("0");
    } else if (infohashes->size() > BOUND_INFOHASHES) {
      // A large set (all torrents with a common tag) travels as one JSON value: SQLite limits
      // the number of bound values of a statement.
      nlohmann::json hex = nlohmann::json::array();
      for (const auto& infohash : *infohashes) hex.push_back(to_hex(infohash));
      // Which side drives: the set through the infohash index, or the entries with the set as a
      // mere filter ("+" keeps the index out). A text search bounds its candidates anyway; in
      // the default newest-first order, rows of a set this large come early in the table.
      const auto size = static_cast<double>(infohashes->size());
      // A text search always uses the set as a filter. Otherwise it does so only under the default
      // order, when the squared set size exceeds ten times the largest rowid. For example, 1000
      // hashes against a max rowid of 50000 gives 1,000,000 > 500,000, so the set is a filter; 600
      // hashes give 360,000 and the index drives.
      const bool as_filter = query.txt_filter.has_value() ||
                             (!query.sort_by && !query.popular && size * size > 10.0 * static_cast<double>(get_max_rowid()));
      conditions.push_back(std::string(as_filter ? "+" : "") +
                           "n.infohash IN (SELECT blob_from_hex(value) FROM json_each(?))");
      // The hex strings travel as one JSON array text, which json_each unpacks and blob_from_hex
      // turns back into blobs inside SQLite.
      values.emplace_back(hex.dump());
    } else {
      std::string marks;
      for (const auto& infohash : *infohashes) {
        marks += marks.empty() ? "?" : ", ?";
        // Each infohash is bound as a blob, one "?" per element.
        values.emplace_back(db::Blob{infohash});
      }
      conditions.push_back("n.infohash IN (" + marks + ")");
    }
  }
  if (query.self_checked_torrent) {
    // The h columns come from a LEFT JOIN, so an entry without a health row has NULL here and
    // fails this condition, as it does the health_checked_after condition below.
    conditions.push_back("h.self_checked = ?");
    values.emplace_back(std::int64_t{*query.self_checked_torrent ? 1 : 0});
  }
  if (query.complete_channel)
    conditions.push_back(fmt::format("n.metadata_type = {} AND n.timestamp = n.local_version", int{CHANNEL_TORRENT}));
  if (query.health_checked_after) {
    conditions.push_back("h.last_check >= ?");
    values.emplace_back(*query.health_checked_after);
  }

  // The select list holds the entry columns first, then the health columns, matching what
  // read_entry_with_health expects.
  std::string sql = "SELECT " + channel_node_table().select_list("n") + ", " + HEALTH_COLUMNS + ENTRIES_FROM;
  if (!conditions.empty()) {
    sql += " WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "") + conditions[i];
  }
  // The count path stops before ORDER BY and LIMIT, so none of their bound values are added.
  if (!with_order_and_limit) return sql;

  // 4. Ordering, always ending with rowid.
  std::vector<std::string> order;
  // Entries without health sort as if they had 0 seeders and 0 leechers.
  if (query.sort_by && *query.sort_by == "HEALTH") {
    order.push_back(fmt::format("coalesce(h.seeders, 0) {}", direction));
    order.push_back(fmt::format("coalesce(h.leechers, 0) {}", direction));
  } else if (query.sort_by && !sort_column) {
    order.push_back(fmt::format("n.num_entries {}", direction));
    order.push_back(fmt::format("n.size {}", direction));
  } else if (sort_column) {
    const auto& column = attribute_column(*query.sort_by);
    const bool text = column.type == db::ColumnType::Text;
    // Text columns compare case-insensitively, so "abc" and "ABC" sort together.
    order.push_back(fmt::format("{}{} {}", *sort_column, text ? " COLLATE NOCASE" : "", direction));
  } else if (query.txt_filter) {
    // With no explicit sort, a text search lists CHANNEL_TORRENT entries first, then
    // COLLECTION_NODE entries, then the rest. Its two values are appended after all WHERE values,
    // which matches their placement in ORDER BY.
    order.push_back(fmt::format("CASE n.metadata_type WHEN {} THEN 1 WHEN {} THEN 2 ELSE 3 END ASC", int{CHANNEL_TORRENT},
                                int{COLLECTION_NODE}));
    // search_rank receives the match text, the title, seeders and leechers (a missing health row
    // counts as 0), and the age as now minus torrent_date.
    order.push_back("search_rank(?, n.title, coalesce(h.seeders, 0), coalesce(h.leechers, 0), ? - n.torrent_date) DESC");
    values.emplace_back(*query.txt_filter);
    values.emplace_back(unix_now());
    // In SQLite, NULL sorts lowest, so entries never checked come last within an equal rank.
    order.push_back("h.last_check DESC");
  } else if (query.popular) {
    order.push_back("h.seeders DESC");
    order.push_back("h.leechers DESC");
  }
  // Ending on rowid makes the order total, so consecutive pages neither overlap nor skip rows.
  order.push_back(fmt::format("n.rowid {}", direction));
  sql += " ORDER BY ";
  for (std::size_t i = 0; i < order.size(); ++i) sql += (i ? ", " : "") + order[i];

  // first and last are 1-based inclusive positions, with first clamped to at least 1. For example,
  // first 21 and last 40 give LIMIT 20 OFFSET 20, and a last below first gives LIMIT 0.
  const std::int64_t first = std::max<std::int64_t>(query.first, 1);
  if (query.last) {
    sql += " LIMIT ? OFFSET ?";
    values.emplace_back(std::max<std::int64_t>(0, *query.last - first + 1));
    values.emplace_back(first - 1);
  } else if (first > 1) {
    // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit.
    sql += " LIMIT -1 OFFSET ?";
    values.emplace_back(first - 1);
  }
  return sql;
}

ChannelNode MetadataStore::read_entry_with_health(db::Statement& statement) {
  auto node = channel_node_table().read(statement);
  const int health_column = static_cast<int>(channel_node_table().columns().size());
  if (!statement.is_null(health_column)) node.health_row = torrent_state_table().read(statement, health_column);
  return node;
}

std::vector<ChannelNode> MetadataStore::get_entries(const EntriesQuery& query) {
  std::vector<db::Value> values;
  // A text search orders up to a thousand candidates to return a page of them: the order is
  // found on the rowids alone, and only the entries of the page are read in full.
  const bool page_of_text_search = query.txt_filter && query.last && !query.sort_by &&
                                   *query.last - std::max<std::int64_t>(query.first, 1) < TEXT_RESULTS;
  // For example, first 1 and last 50 give 49 < 1000, so this page is ordered on rowids first.
  auto sql = build_query(query, values, true);
  // Only the select list is replaced by n.rowid. Everything from ENTRIES_FROM on, including WHERE,
  // ORDER BY, LIMIT and their values, stays the same, so `values` still matches.
  if (page_of_text_search) sql = "SELECT n.rowid" + sql.substr(sql.find(ENTRIES_FROM));
  Transaction transaction(*database_);
  auto statement = transaction->prepare(sql);
  statement.bind_all(values);
  std::vector<ChannelNode> entries;
  if (!page_of_text_search) {
    while (statement.step()) entries.push_back(read_entry_with_health(statement));
    return entries;
  }
  std::vector<std::int64_t> rowids;
  while (statement.step()) rowids.push_back(statement.get_int(0));
  // With no rowids there is nothing to read, which also avoids building an empty IN list.
  if (rowids.empty()) return entries;
  std::string marks;
  std::vector<db::Value> page;
  for (auto rowid : rowids) {
    marks += marks.empty() ? "?" : ", ?";
    page.emplace_back(rowid);
  }
  // The second read runs in the same transaction, but IN returns rows in no particular order.
  auto read = transaction->prepare("SELECT " + channel_node_table().select_list("n") + ", " + HEALTH_COLUMNS +
                                   ENTRIES_FROM + " WHERE n.rowid IN (" + marks + ")");
  read.bind_all(page);
  std::unordered_map<std::int64_t, ChannelNode> found;
  while (read.step()) {
    auto entry = read_entry_with_health(read);
    const auto rowid = entry.rowid;
    found.emplace(rowid, std::move(entry));
  }
  // The entries are rebuilt in the ranked rowid order, and a rowid the read did not return is
  // skipped.
  for (auto rowid : rowids)
    if (auto entry = found.find(rowid); entry != found.end()) entries.push_back(std::move(entry->second));
  return entries;
}

common::awaitable<std::vector<ChannelNode>> MetadataStore::get_entries_threaded(EntriesQuery query) {
  // The query is moved into the lambda, so it lives as long as the work on the database's thread
  // runner.
  auto pending = database_->run_threaded([this, query = std::move(query)] { return get_entries(query); });
  co_return co_await std::move(pending);
}

std::int64_t MetadataStore::get_entries_count(const EntriesQuery& query) {
  std::vector<db::Value> values;
  const auto sql = build_query(query, values, false);
  Transaction transaction(*database_);
  auto statement = transaction->prepare("SELECT count(*) FROM (" + sql + ")");
  statement.bind_all(values);
  // count(*) without GROUP BY always yields exactly one row, so one step is enough.
  statement.step();
  return statement.get_int(0);
}

std::int64_t MetadataStore::get_total_count(const EntriesQuery& query) {
  // Only paging and sort are dropped, so the count covers every match. Clearing sort_by also means
  // an unknown sort name cannot make the count throw.
  auto unpaged = query;
  unpaged.first = 1;
  unpaged.last.reset();
  unpaged.sort_by.reset();
  unpaged.sort_desc = true;
  return get_entries_count(unpaged);
}

std::int64_t MetadataStore::get_max_rowid() {
  Transaction transaction(*database_);
  // build_query's infohash heuristic uses this value as its estimate of the table's size.
  return db::get_max(transaction.connection(), "ChannelNode");
}

std::int64_t MetadataStore::get_num_channels() {
  Transaction transaction(*database_);
  auto value = transaction->query_value("SELECT count(*) FROM ChannelNode WHERE metadata_type = ?",
                                        {std::int64_t{CHANNEL_TORRENT}});
  // count(*) always returns a row, so the optional holds an integer.
  return std::get<std::int64_t>(*value);
}

std::int64_t MetadataStore::get_num_torrents() {
  Transaction transaction(*database_);
  auto value = transaction->query_value("SELECT count(*) FROM ChannelNode WHERE metadata_type = ?",
                                        {std::int64_t{REGULAR_TORRENT}});
  return std::get<std::int64_t>(*value);
}

bool MetadataStore::torrent_exists_in_personal_channel(const std::string& infohash) {
  Transaction transaction(*database_);
  // The unary "+" keeps SQLite from using an index on public_key, so the lookup goes through
  // infohash. Legacy entries do not count.
  return transaction
      ->query_value("SELECT 1 FROM ChannelNode WHERE +public_key = ? AND infohash = ? AND metadata_type = ? "
                    "AND status != ? LIMIT 1",
                    {db::Blob{my_public_key_}, db::Blob{infohash}, std::int64_t{REGULAR_TORRENT},
                     std::int64_t{LEGACY_ENTRY}})
      .has_value();
}

std::vector<std::string> MetadataStore::get_auto_complete_terms(const std::string& text, std::size_t max_terms,
                                                                std::size_t limit) {
  // Empty text, or text that completion_fts_query cannot turn into a match expression, yields no
  // terms.
  if (text.empty()) return {};
  const auto fts = completion_fts_query(text);
  if (!fts) return {};
  std::vector<std::string> titles;
  {
    Transaction transaction(*database_);
    // Takes the newest `limit` matches, orders their titles by seeders with a missing health row
    // as 0, and hands them to completion_terms.
    auto statement = transaction->prepare(
        "SELECT n.title FROM (SELECT rowid FROM FtsIndex WHERE FtsIndex MATCH ? ORDER BY rowid DESC LIMIT ?) c "
        "JOIN ChannelNode n ON n.rowid = c.rowid LEFT JOIN TorrentState h ON h.rowid = n.health "
        "ORDER BY coalesce(h.seeders, 0) DESC");
    statement.bind_text(1, *fts);
    statement.bind(2, static_cast<std::int64_t>(limit));
    while (statement.step()) titles.push_back(statement.get_text(0));
  }
  return completion_terms(text, titles, max_terms);
}

// ---------------------------------------------------------------------------------------
// The JSON form of a query

namespace {

// Both a non-string and text that from_hex rejects throw the same message, naming the field.
std::string decode_hex_key(const nlohmann::json& value, const char* name) {
  if (!value.is_string()) throw std::invalid_argument(fmt::format("{} must be a hexadecimal text", name));
  auto bytes = from_hex(value.get<std::string>());
  if (!bytes) throw std::invalid_argument(fmt::format("{} must be a hexadecimal text", name));
  return *bytes;
}

std::int64_t integer(const nlohmann::json& value, const char* name) {
  // A float such as 1.0 is rejected; only JSON integers are accepted.
  if (!value.is_number_integer()) throw std::invalid_argument(fmt::format("{} must be an integer", name));
  return value.get<std::int64_t>();
}

bool boolean(const nlohmann::json& value, const char* name) {
  if (value.is_boolean()) return value.get<bool>();
  // Integers also count as booleans: 0 is false, and any other value, e.g. 2, is true.
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  throw std::invalid_argument(fmt::format("{} must be a boolean", name));
}

// JSON integers stay int64 and other numbers become double, so 5 and 5.5 bind with different
// types; null means no bound.
std::optional<RangeValue> range_value(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return RangeValue(value.get<std::int64_t>());
  if (value.is_number()) return RangeValue(value.get<double>());
  if (value.is_string()) return RangeValue(value.get<std::string>());
  throw std::invalid_argument("An attribute range bound must be a number, a text or null");
}

}  // namespace

// Every key must be known, or the parse throws. Attribute and sort names are only checked later,
// by build_query. metadata_type accepts a scalar or a list, e.g. 300 becomes [300].
EntriesQuery EntriesQuery::from_json(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("A query must be a JSON object");
  EntriesQuery query;
  for (const auto& [key, value] : json.items()) {
    if (key == "metadata_type") {
      std::vector<std::int64_t> kinds;
      if (value.is_array()) {
        for (const auto& kind : value) kinds.push_back(integer(kind, "metadata_type"));
      } else {
        kinds.push_back(integer(value, "metadata_type"));
      }
      query.metadata_type = std::move(kinds);
    } else if (key == "channel_pk") {
      query.channel_pk = decode_hex_key(value, "channel_pk");
    } else if (key == "exclude_deleted") {
      query.exclude_deleted = boolean(value, "exclude_deleted");
    } else if (key == "hide_xxx") {
      query.hide_xxx = boolean(value, "hide_xxx");
    } else if (key == "exclude_legacy") {
      query.exclude_legacy = boolean(value, "exclude_legacy");
    } else if (key == "origin_id") {
      query.origin_id = integer(value, "origin_id");
    } else if (key == "sort_by") {
      // A null sort_by leaves the sort unset instead of failing the text check.
      if (!value.is_null()) {
        if (!value.is_string()) throw std::invalid_argument("sort_by must be a text");
        query.sort_by = value.get<std::string>();
      }
    } else if (key == "sort_desc") {
      query.sort_desc = boolean(value, "sort_desc");
    } else if (key == "max_rowid") {
      query.max_rowid = integer(value, "max_rowid");
    } else if (key == "txt_filter") {
      if (!value.is_string()) throw std::invalid_argument("txt_filter must be a text");
      query.txt_filter = value.get<std::string>();
    } else if (key == "subscribed") {
      query.subscribed = boolean(value, "subscribed");
    } else if (key == "category") {
      if (!value.is_string()) throw std::invalid_argument("category must be a text");
      query.category = value.get<std::string>();
    } else if (key == "attribute_ranges") {
      if (!value.is_array()) throw std::invalid_argument("attribute_ranges must be a list");
      for (const auto& range : value) {
        // Each range must be a three-element list with a text name first; the bounds go through
        // range_value.
        if (!range.is_array() || range.size() != 3 || !range[0].is_string())
          throw std::invalid_argument("An attribute range is [name, low, high]");
        query.attribute_ranges.push_back({range[0].get<std::string>(), range_value(range[1]), range_value(range[2])});
      }
    } else if (key == "infohash") {
      query.infohash = decode_hex_key(value, "infohash");
    } else if (key == "infohash_set") {
      if (!value.is_array()) throw std::invalid_argument("infohash_set must be a list");
      std::vector<std::string> set;
      // Each element is decoded separately, and one bad element rejects the whole query.
      for (const auto& item : value) set.push_back(decode_hex_key(item, "infohash_set"));
      query.infohash_set = std::move(set);
    } else if (key == "id_") {
      query.id_ = integer(value, "id_");
    } else if (key == "complete_channel") {
      query.complete_channel = boolean(value, "complete_channel");
    } else if (key == "self_checked_torrent") {
      query.self_checked_torrent = boolean(value, "self_checked_torrent");
    } else if (key == "health_checked_after") {
      query.health_checked_after = integer(value, "health_checked_after");
    } else if (key == "popular") {
      query.popular = boolean(value, "popular");
    } else if (key == "first") {
      query.first = integer(value, "first");
    } else if (key == "last") {
      query.last = integer(value, "last");
    } else {
      throw std::invalid_argument("Unknown query key: " + key);
    }
  }
  return query;
}

nlohmann::json EntriesQuery::to_json() const {
  // Flags are written only when true and optionals only when set, while sort_desc and first are
  // always written. Every key written is one that from_json reads back.
  nlohmann::json json = nlohmann::json::object();
  const auto range_bound = [](const std::optional<RangeValue>& bound) -> nlohmann::json {
    if (!bound) return nullptr;
    // Each bound keeps its JSON type, and a missing bound is written as null, which range_value
    // reads back as no bound.
    return std::visit([](const auto& value) { return nlohmann::json(value); }, *bound);
  };
  if (metadata_type) json["metadata_type"] = *metadata_type;
  if (channel_pk) json["channel_pk"] = to_hex(*channel_pk);
  if (exclude_deleted) json["exclude_deleted"] = true;
  if (hide_xxx) json["hide_xxx"] = true;
  if (exclude_legacy) json["exclude_legacy"] = true;
  if (origin_id) json["origin_id"] = *origin_id;
  if (sort_by) json["sort_by"] = *sort_by;
  json["sort_desc"] = sort_desc;
  if (max_rowid) json["max_rowid"] = *max_rowid;
  if (txt_filter) json["txt_filter"] = *txt_filter;
  if (subscribed) json["subscribed"] = *subscribed;
  if (category) json["category"] = *category;
  if (!attribute_ranges.empty()) {
    auto ranges = nlohmann::json::array();
    for (const auto& range : attribute_ranges)
      ranges.push_back(nlohmann::json::array({range.attribute, range_bound(range.low), range_bound(range.high)}));
    json["attribute_ranges"] = std::move(ranges);
  }
  if (infohash) json["infohash"] = to_hex(*infohash);
  if (infohash_set) {
    auto set = nlohmann::json::array();
    for (const auto& item : *infohash_set) set.push_back(to_hex(item));
    json["infohash_set"] = std::move(set);
  }
  if (id_) json["id_"] = *id_;
  if (complete_channel) json["complete_channel"] = true;
  if (self_checked_torrent) json["self_checked_torrent"] = *self_checked_torrent;
  if (health_checked_after) json["health_checked_after"] = *health_checked_after;
  if (popular) json["popular"] = true;
  json["first"] = first;
  if (last) json["last"] = *last;
  return json;
}

}  // namespace corvane::metadata
