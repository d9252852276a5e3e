/*
 * Helpers that read the QVariantMap items the GUI receives for content. They cover identity, type
 * and state checks, tag statements, health, the fixed category list and its combo-box entries,
 * readable ages, popularity bars and name colours. Query parsing and ranking are handed to the
 * metadata search code. Items are read by key name: a missing key yields 0 or an empty string
 * through QVariant, which most checks treat like an unset value.
 */
#include "gui/utilities/content_items.hpp"

#include <cmath>

#include <QCryptographicHash>

#include "core/components/metadata_store/db/search_rank.hpp"

namespace corvane::gui {

QString item_identity(const QVariantMap& item) {
  const auto key = item.constFind(QStringLiteral("public_key"));
  const auto id = item.constFind(QStringLiteral("id"));
  if (key != item.constEnd() && id != item.constEnd())
    return key->toString() + QLatin1Char(':') + QString::number(id->toLongLong());
  // Without both of those keys the infohash is used, and the result is empty when that is missing
  // too.
  return item.value(QStringLiteral("infohash")).toString();
}

int item_type(const QVariantMap& item) { return item.value(QStringLiteral("type")).toInt(); }
bool is_regular_torrent(const QVariantMap& item) { return item_type(item) == REGULAR_TORRENT; }
bool is_channel_or_collection(const QVariantMap& item) {
  const int type = item_type(item);
  return type == CHANNEL_TORRENT || type == COLLECTION_NODE;
}
bool is_personal(const QVariantMap& item) { return item.value(QStringLiteral("state")).toString() == STATE_PERSONAL; }
bool is_legacy(const QVariantMap& item) {
  return item.value(QStringLiteral("status")).toInt() == STATUS_LEGACY_ENTRY ||
         item.value(QStringLiteral("state")).toString() == STATE_LEGACY;
}

QStringList statement_objects(const QVariantMap& item, int predicate) {
  QStringList objects;
  for (const QVariant& statement : item.value(QStringLiteral("statements")).toList()) {
    const QVariantMap map = statement.toMap();
    // Only statements whose predicate matches are kept, in their list order. Duplicates are not
    // removed.
    if (map.value(QStringLiteral("predicate")).toInt() == predicate) objects << map.value(QStringLiteral("object")).toString();
  }
  return objects;
}

QStringList item_tags(const QVariantMap& item) { return statement_objects(item, PREDICATE_TAG); }

const std::vector<Category>& content_categories() {
  // The order matters: find_category_at indexes into this list, and both combo lists follow it.
  // The static is built once.
  static const std::vector<Category> categories{
      {QStringLiteral("Video"), QStringLiteral("🎦")},      {QStringLiteral("VideoClips"), QStringLiteral("📹")},
      {QStringLiteral("Audio"), QStringLiteral("🎧")},      {QStringLiteral("Documents"), QStringLiteral("📝")},
      {QStringLiteral("CD/DVD/BD"), QStringLiteral("📀")},  {QStringLiteral("Compressed"), QStringLiteral("🗜")},
      {QStringLiteral("Games"), QStringLiteral("👾")},      {QStringLiteral("Pictures"), QStringLiteral("📷")},
      {QStringLiteral("Books"), QStringLiteral("📚")},      {QStringLiteral("Comics"), QStringLiteral("💢")},
      {QStringLiteral("Software"), QStringLiteral("💾")},   {QStringLiteral("Science"), QStringLiteral("🔬")},
      {QStringLiteral("XXX"), QStringLiteral("💋")},        {QStringLiteral("Other"), QStringLiteral("🤔")},
  };
  return categories;
}

std::optional<Category> find_category(const QString& code_or_long_name) {
  for (const Category& category : content_categories())
    if (category.code == code_or_long_name || category.long_name() == code_or_long_name) return category;
  return std::nullopt;
}

std::optional<Category> find_category_at(int position) {
  const auto& categories = content_categories();
  if (position < 0 || position >= static_cast<int>(categories.size())) return std::nullopt;
  return categories[static_cast<std::size_t>(position)];
}

QStringList search_category_items() {
  // "All" and "Channels" come first, so a category sits two places after its index in
  // content_categories. In the popular list the offset is one.
  QStringList items{CATEGORY_ALL, CATEGORY_CHANNELS};
  for (const Category& category : content_categories()) items << category.long_name();
  return items;
}

QStringList popular_category_items() {
  QStringList items{CATEGORY_ALL};
  for (const Category& category : content_categories()) items << category.long_name();
  return items;
}

QString item_health(const QVariantMap& item) {
  const QString health = item.value(QStringLiteral("health")).toString();
  // An explicit health other than HEALTH_UPDATED wins. Otherwise health is derived: checked, with
  // 0 seeders and 3 leechers, gives HEALTH_MOOT.
  if (!health.isEmpty() && health != HEALTH_UPDATED) return health;
  if (item.value(QStringLiteral("last_tracker_check")).toLongLong() == 0) return HEALTH_UNCHECKED;
  if (item.value(QStringLiteral("num_seeders")).toLongLong() > 0) return HEALTH_GOOD;
  if (item.value(QStringLiteral("num_leechers")).toLongLong() > 0) return HEALTH_MOOT;
  return HEALTH_DEAD;
}

QString health_tooltip(const QVariantMap& item, qint64 now) {
  if (item.value(QStringLiteral("health")).toString() == HEALTH_CHECKING) return QStringLiteral("Checking...");
  // A missing key and a zero check time give different texts.
  if (!item.contains(QStringLiteral("last_tracker_check"))) return HEALTH_UNCHECKED;
  const qint64 checked = item.value(QStringLiteral("last_tracker_check")).toLongLong();
  if (checked == 0) return QStringLiteral("Not checked");
  // A check time in the future is clamped to zero elapsed seconds. 90061 s gives "1 days ago", and
  // 3725 s gives "1:02:05 ago".
  const qint64 elapsed = std::max<qint64>(0, now - checked);
  if (elapsed >= 86400) return QStringLiteral("Checked: %1 days ago").arg(elapsed / 86400);
  return QStringLiteral("Checked: %1:%2:%3 ago")
      .arg(elapsed / 3600)
      .arg(elapsed % 3600 / 60, 2, 10, QLatin1Char('0'))
      .arg(elapsed % 60, 2, 10, QLatin1Char('0'));
}

QString pretty_date(qint64 unix_time, qint64 now) {
  const qint64 diff = now - unix_time;
  // A time in the future yields an empty string.
  if (diff < 0) return {};
  const qint64 days = diff / 86400;
  if (days == 0) {
    if (diff < 10) return QStringLiteral("just now");
    if (diff < 60) return QStringLiteral("%1 seconds ago").arg(diff);
    if (diff < 120) return QStringLiteral("a minute ago");
    if (diff < 3600) return QStringLiteral("%1 minutes ago").arg(diff / 60);
    if (diff < 7200) return QStringLiteral("an hour ago");
    return QStringLiteral("%1 hours ago").arg(diff / 3600);
  }
  const auto counted = [](qint64 n, const char* unit) {
    return QStringLiteral("%1 %2%3 ago").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? QString() : QStringLiteral("s"));
  };
  if (days == 1) return QStringLiteral("yesterday");
  if (days < 7) return QStringLiteral("%1 days ago").arg(days);
  // Weeks, months and years are truncated: 20 days gives "2 weeks ago", 45 days "1 month ago", 400
  // days "1 year ago".
  if (days < 31) return counted(days / 7, "week");
  if (days < 365) return counted(days / 30, "month");
  return counted(days / 365, "year");
}

int popularity_bars(double votes) {
  // NaN and infinities count as 0, and the rest is clamped to 0..1. ceil(8*sqrt) gives 0 to 8
  // bars: 0.25 gives 4, and 0.01 gives ceil(0.8), which is 1.
  const double clamped = std::clamp(std::isfinite(votes) ? votes : 0.0, 0.0, 1.0);
  return static_cast<int>(std::ceil(8 * std::sqrt(clamped)));
}

QString popularity_bars_text(double votes) {
  // The bars are padded with two spaces in front and one behind.
  return QStringLiteral("  ") + QString(popularity_bars(votes), QChar(0x2503)) + QLatin1Char(' ');
}

QString rating_description(double votes) {
  static const char* const descriptions[] = {"Zero popularity", "Very low popularity", "3rd tier popularity",
                                             "2nd tier popularity", "1st tier popularity"};
  // (bars+1)/2 maps 0 bars to tier 0, 1–2 to 1, 3–4 to 2, 5–6 to 3 and 7–8 to 4. For example, 0.25
  // gives 4 bars, tier 2, "3rd tier popularity".
  const int tier = (popularity_bars(votes) + 1) / 2;
  return QString::fromLatin1(descriptions[std::clamp(tier, 0, 4)]);
}

QString name_colour(const QString& name) {
  const QString digest = QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex());
  // Each channel takes 10 hex digits of the MD5 hex digest, reduced to 100..227. The same name
  // always gets the same mid-to-light colour.
  const auto part = [&](int start) { return digest.mid(start, 10).toULongLong(nullptr, 16) % 128 + 100; };
  return QStringLiteral("#%1%2%3")
      .arg(part(0), 2, 16, QLatin1Char('0'))
      .arg(part(10), 2, 16, QLatin1Char('0'))
      .arg(part(20), 2, 16, QLatin1Char('0'));
}

ParsedQuery parse_query(const QString& text) {
  // The text crosses to the metadata code as UTF-8 through toStdString.
  const auto parsed = metadata::parse_query(text.toStdString());
  ParsedQuery query;
  query.original_query = QString::fromStdString(parsed.original_query);
  for (const auto& tag : parsed.tags) query.tags << QString::fromStdString(tag);
  query.fts_text = QString::fromStdString(parsed.fts_text);
  return query;
}

QString to_fts_query(const QString& text) {
  const auto query = metadata::to_fts_query(text.toStdString());
  // A query that cannot be converted becomes an empty string.
  return query ? QString::fromStdString(*query) : QString();
}

double item_rank(const QString& text, const QVariantMap& item, qint64 now) {
  const qint64 created = item.value(QStringLiteral("created")).toLongLong();
  std::optional<double> age;
  // A creation time of 0 or less passes no age to the ranking.
  if (created > 0) age = static_cast<double>(now - created);
  return metadata::torrent_rank(text.toStdString(), item.value(QStringLiteral("name")).toString().toStdString(),
                                item.value(QStringLiteral("num_seeders")).toDouble(),
                                item.value(QStringLiteral("num_leechers")).toDouble(), age);
}

// Counts code points, not QChars: an emoji made of a surrogate pair counts as 1, not 2.
int code_point_length(const QString& text) { return text.toUcs4().size(); }

}  // namespace corvane::gui
