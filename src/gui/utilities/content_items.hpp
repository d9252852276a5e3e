// What the content pages know about the entries the core lists (channels, collections,
// torrents, snippets): their kinds and statuses, identities, categories, health, knowledge
// statements, and how their figures read (dates, popularity, colours), plus the search-text
// helpers shared with the core (query parsing, full-text queries, ranking).
#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

namespace corvane::gui {

// Metadata kinds of entries as the core lists them.
inline constexpr int COLLECTION_NODE = 220;
inline constexpr int REGULAR_TORRENT = 300;
inline constexpr int CHANNEL_TORRENT = 400;
inline constexpr int SNIPPET = 600;

// Commit statuses of entries.
inline constexpr int STATUS_NEW = 0;
inline constexpr int STATUS_TODELETE = 1;
inline constexpr int STATUS_COMMITTED = 2;
inline constexpr int STATUS_UPDATED = 6;
inline constexpr int STATUS_LEGACY_ENTRY = 1000;

// Knowledge predicates the window shows and edits.
inline constexpr int PREDICATE_DATE = 4;
inline constexpr int PREDICATE_DESCRIPTION = 5;
inline constexpr int PREDICATE_LANGUAGE = 8;
inline constexpr int PREDICATE_TAG = 101;
inline constexpr int PREDICATE_CONTENT_ITEM = 103;

// Knowledge objects (tags, content items, ...) have 2 to 50 characters (code points).
inline constexpr int MIN_RESOURCE_LENGTH = 2;
inline constexpr int MAX_RESOURCE_LENGTH = 50;

// Channel states as the core names them.
inline const QString STATE_PERSONAL = QStringLiteral("Personal");
inline const QString STATE_LEGACY = QStringLiteral("Legacy");
inline const QString STATE_COMPLETE = QStringLiteral("Complete");
inline const QString STATE_UPDATING = QStringLiteral("Updating");
inline const QString STATE_DOWNLOADING = QStringLiteral("Downloading");
inline const QString STATE_PREVIEW = QStringLiteral("Preview");
inline const QString STATE_METAINFO_LOOKUP = QStringLiteral("Searching for metainfo");

// Health texts of a torrent row.
inline const QString HEALTH_CHECKING = QStringLiteral("Checking..");
inline const QString HEALTH_DEAD = QStringLiteral("No peers");
inline const QString HEALTH_ERROR = QStringLiteral("Error");
inline const QString HEALTH_MOOT = QStringLiteral("Peers found");
inline const QString HEALTH_GOOD = QStringLiteral("Seeds found");
inline const QString HEALTH_UNCHECKED = QStringLiteral("Unknown");
inline const QString HEALTH_UPDATED = QStringLiteral("updated");

// The fixed identifier under which the core pushes newly discovered channels.
inline const QString CHANNELS_VIEW_UUID = QStringLiteral("094e5bb7-d6b4-4662-825a-4a8c5948ea56");

// "<public_key>:<id>" when the entry has both, else its infohash.
QString item_identity(const QVariantMap& item);
int item_type(const QVariantMap& item);
bool is_regular_torrent(const QVariantMap& item);
// A channel torrent or a collection: something one can walk into.
bool is_channel_or_collection(const QVariantMap& item);
bool is_personal(const QVariantMap& item);
bool is_legacy(const QVariantMap& item);

// The objects of the item's statements with `predicate`, in order.
QStringList statement_objects(const QVariantMap& item, int predicate);
QStringList item_tags(const QVariantMap& item);

// Content categories in their order: code and emoji. The long name is "<emoji> <code>".
struct Category {
  QString code;
  QString emoji;
  QString long_name() const { return emoji + QLatin1Char(' ') + code; }
};
const std::vector<Category>& content_categories();
// Lookup by code, by long name, or (find_category_at) by position.
std::optional<Category> find_category(const QString& code_or_long_name);
std::optional<Category> find_category_at(int position);
// The category selector lists: "All", "Channels" and the long names for search-like pages;
// "All" and the long names for the popular page.
QStringList search_category_items();
QStringList popular_category_items();
inline const QString CATEGORY_ALL = QStringLiteral("All");
inline const QString CATEGORY_CHANNELS = QStringLiteral("Channels");

// The health text a row shows: its own unless absent or "updated", else from its counters.
QString item_health(const QVariantMap& item);
// The health cell's tooltip at `now` (seconds since the epoch).
QString health_tooltip(const QVariantMap& item, qint64 now);

// A Unix time as "3 hours ago", "yesterday", ...; empty for a time in the future.
QString pretty_date(qint64 unix_time, qint64 now);
// The number of popularity bars (0 to 8) for votes in 0..1.
int popularity_bars(double votes);
// Two blanks, that many "┃" and a blank.
QString popularity_bars_text(double votes);
QString rating_description(double votes);
// A colour derived from the name's MD5: "#rrggbb".
QString name_colour(const QString& name);

// A search text split into its "#tags" and the free text for full-text search.
struct ParsedQuery {
  QString original_query;
  QStringList tags;
  QString fts_text;
};
ParsedQuery parse_query(const QString& text);
// Each word of `text` in double quotes, joined by blanks; empty when `text` has no words.
QString to_fts_query(const QString& text);
// The search rank of an item for the query `text` (name, seeders, leechers, age at `now`).
double item_rank(const QString& text, const QVariantMap& item, qint64 now);

// The length of a text in code points, as the core counts lengths.
int code_point_length(const QString& text);

}  // namespace corvane::gui
