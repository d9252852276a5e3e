/*
 * Table models that page rows in from the core through RequestManager, merge rows that peers send,
 * and keep item_uid_map_ from each row's identity and infohash to its row number so that later
 * events can change single rows. reset() bumps generation_, cancels the pending request, clears
 * the rows and asks again; perform_query() builds the range, sort, subclass, text and xxx
 * parameters and sends a GET. Its callback drops stale replies, notes the end of the data and
 * hands the reply to on_query_results(), which updates the total and runs before_local_results(),
 * add_items() and after_local_results() in that order. Subclasses set the endpoint and add
 * parameters, and the personal models write edits, deletions and new channels back with PATCH,
 * DELETE and POST.
 */
#include "gui/widgets/table_content_model.hpp"

#include <algorithm>

#include <QDateTime>

#include "common/logging.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/utilities/formatting.hpp"

namespace corvane::gui {
namespace {

// Created on the first call and kept for the rest of the process.
const common::Logger& log() {
  static const auto logger = common::get_logger("RemoteTableModel");
  return logger;
}

// Dates before this (2001-07-02) are placeholders, not real creation dates.
constexpr qint64 EARLIEST_REAL_DATE = 994032000;

qint64 now_seconds() { return QDateTime::currentSecsSinceEpoch(); }

// A table may hold 100,000 rows: every row's keys, and the public key that the rows of a channel
// share, are one shared string each instead of a copy per row.
QString shared_text(const QString& text) {
  // Function-local and static, so one set serves every model. Returning the stored copy lets
  // QString's implicit sharing hand out the same buffer.
  static QSet<QString> texts;
  const auto found = texts.constFind(text);
  if (found != texts.constEnd()) return *found;
  // Past 10,000 distinct strings new texts are no longer stored; they are returned as they are and
  // each caller keeps its own copy.
  if (texts.size() < 10000) texts.insert(text);
  return text;
}

// Drops `_request_id` and shares every key. Of the values, only `public_key` is shared; every
// other value is kept as it came.
QVariantMap compact_item(const QVariantMap& item) {
  QVariantMap compact;
  for (auto it = item.cbegin(); it != item.cend(); ++it) {
    if (it.key() == QStringLiteral("_request_id")) continue;
    const QVariant& value = it.value();
    if (it.key() == QStringLiteral("public_key")) compact.insert(shared_text(it.key()), shared_text(value.toString()));
    else compact.insert(shared_text(it.key()), value);
  }
  return compact;
}

// The columns a content model shows when it is given none; SimplifiedPersonalChannelsModel also
// passes them explicitly.
const std::vector<Column> CONTENT_COLUMNS{Column::ACTIONS, Column::CATEGORY, Column::NAME,
                                          Column::SIZE,    Column::HEALTH,   Column::CREATED};

}  // namespace

// Fields are key, header, width, sortable, centred_header. All eleven enumerators are listed, so
// at() finds every Column; ACTIONS, STATUS and STATE cannot be sorted, and only TORRENTS and
// SUBSCRIBED centre their headers.
const ColumnDefinition& column_definition(Column column) {
  static const std::map<Column, ColumnDefinition> definitions{
      {Column::ACTIONS, {QString(), QString(), 60, false, false}},
      {Column::CATEGORY, {QStringLiteral("category"), QString(), 30, true, false}},
      {Column::NAME, {QStringLiteral("name"), QStringLiteral("Name"), 0, true, false}},
      {Column::SIZE, {QStringLiteral("size"), QStringLiteral("Size"), 90, true, false}},
      {Column::HEALTH, {QStringLiteral("health"), QStringLiteral("Health"), 120, true, false}},
      {Column::CREATED, {QStringLiteral("created"), QStringLiteral("Created"), 120, true, false}},
      {Column::VOTES, {QStringLiteral("votes"), QStringLiteral("Popularity"), 120, true, false}},
      {Column::STATUS, {QStringLiteral("status"), QString(), 50, false, false}},
      {Column::STATE, {QStringLiteral("state"), QString(), 80, false, false}},
      {Column::TORRENTS, {QStringLiteral("torrents"), QStringLiteral("Torrents"), 90, true, true}},
      {Column::SUBSCRIBED, {QStringLiteral("subscribed"), QStringLiteral("Subscribed"), 95, true, true}},
  };
  return definitions.at(column);
}

QString column_display(Column column, const QVariantMap& item, qint64 now) {
  // Read once here; only the SIZE, HEALTH and VOTES cases use it.
  const int type = item_type(item);
  switch (column) {
    case Column::ACTIONS:
      return {};
    case Column::CATEGORY:
      return item.value(QStringLiteral("category")).toString();
    case Column::NAME:
      return item.value(QStringLiteral("name")).toString();
    case Column::SIZE:
      if (type == SNIPPET) return {};
      // Channels and collections show their torrent count in place of a byte size, e.g. `torrents`
      // 12 gives "12".
      if ((type == CHANNEL_TORRENT || type == COLLECTION_NODE) && item.contains(QStringLiteral("torrents")))
        return QString::number(item.value(QStringLiteral("torrents")).toLongLong());
      if (!item.contains(QStringLiteral("size"))) return {};
      return format_size(item.value(QStringLiteral("size")).toDouble());
    case Column::HEALTH: {
      if (type != REGULAR_TORRENT) return {};
      const QString health = item_health(item);
      // The three non-numeric health states are shown as text; any other state shows counts, e.g.
      // 5 seeders and 2 leechers give "S5 L2".
      if (health == HEALTH_CHECKING || health == HEALTH_UNCHECKED || health == HEALTH_ERROR) return health;
      return QStringLiteral("S%1 L%2")
          .arg(item.value(QStringLiteral("num_seeders")).toLongLong())
          .arg(item.value(QStringLiteral("num_leechers")).toLongLong());
    }
    case Column::CREATED: {
      const qint64 created = item.value(QStringLiteral("created")).toLongLong();
      // A missing `created` converts to 0, which is below the threshold, so it shows as an empty
      // cell.
      return created > EARLIEST_REAL_DATE ? pretty_date(created, now) : QString();
    }
    case Column::VOTES:
      // Popularity bars appear only for non-legacy channel torrents that carry `votes`.
      if (type != CHANNEL_TORRENT || is_legacy(item) || !item.contains(QStringLiteral("votes"))) return {};
      return popularity_bars_text(item.value(QStringLiteral("votes")).toDouble());
    case Column::STATUS:
      return item.contains(QStringLiteral("status")) ? QString::number(item.value(QStringLiteral("status")).toInt())
                                                     : QString();
    case Column::STATE:
      return item.value(QStringLiteral("state")).toString();
    case Column::TORRENTS:
      return item.contains(QStringLiteral("torrents")) ? QString::number(item.value(QStringLiteral("torrents")).toLongLong())
                                                       : QString();
    case Column::SUBSCRIBED:
      if (!item.contains(QStringLiteral("subscribed"))) return {};
      return item.value(QStringLiteral("subscribed")).toBool() ? QStringLiteral("✔") : QStringLiteral("✕");
  }
  // Reached only by a value that no case names.
  return {};
}

QString column_tooltip(Column column, const QVariantMap& item, qint64 now) {
  switch (column) {
    case Column::CATEGORY:
      return item.value(QStringLiteral("category")).toString();
    case Column::NAME:
      // The first 8 characters of the infohash; an item without one has an empty tooltip.
      return item.value(QStringLiteral("infohash")).toString().left(8);
    case Column::HEALTH:
      return is_regular_torrent(item) ? health_tooltip(item, now) : QString();
    case Column::VOTES:
      return item.contains(QStringLiteral("votes")) ? rating_description(item.value(QStringLiteral("votes")).toDouble())
                                                    : QString();
    case Column::STATE:
      return item.value(QStringLiteral("state")).toString();
    case Column::SUBSCRIBED: {
      if (!item.contains(QStringLiteral("subscribed"))) return {};
      if (!item.value(QStringLiteral("subscribed")).toBool())
        return tr_default("Not subscribed.") + QStringLiteral("\n") + tr_default("(Click to subscribe)");
      const QString state = item.value(QStringLiteral("state")).toString();
      // A complete state adds nothing; any other state X gives "Subscribed. (X)".
      const QString suffix = state == STATE_COMPLETE ? QString() : QStringLiteral(" (%1)").arg(state);
      return tr_default("Subscribed.") + suffix + QStringLiteral("\n") + tr_default("(Click to unsubscribe)");
    }
    default:
      return {};
  }
}

// ---- RemoteTableModel ----

RemoteTableModel::RemoteTableModel(std::vector<Column> columns, QVariantMap info, QObject* parent)
    : QAbstractTableModel(parent),
      channel_info(std::move(info)),
      columns_(std::move(columns)),
      highlight_timer_(new QTimer(this)) {
  // With no channel info the model stands for the root of the user's channels.
  if (channel_info.isEmpty()) channel_info.insert(QStringLiteral("name"), tr_default("My channels"));
  // Every 100 ms on_highlight_timer() checks which remote rows have outlived their highlight.
  highlight_timer_->setInterval(100);
  connect(highlight_timer_, &QTimer::timeout, this, &RemoteTableModel::on_highlight_timer);
}

RemoteTableModel::~RemoteTableModel() {
  // pending_query_ is a QPointer, so it is null here once the request object is gone.
  if (pending_query_) pending_query_->cancel();
}

// A flat table: a valid parent has no children.
int RemoteTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : items_.size(); }
int RemoteTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

int RemoteTableModel::column_position(Column column) const {
  const auto it = std::find(columns_.begin(), columns_.end(), column);
  // A linear search over the shown columns; -1 when the column is absent.
  return it == columns_.end() ? -1 : static_cast<int>(it - columns_.begin());
}

QVariant RemoteTableModel::data(const QModelIndex& index, int role) const {
  // Indexes left over from before a reset can point past the rows; they get an empty value.
  if (!index.isValid() || index.row() >= items_.size()) return {};
  const QVariantMap& item = items_[index.row()];
  // column_at() uses at(), so the column number must be one of this model's.
  const Column column = column_at(index.column());
  switch (role) {
    case Qt::DisplayRole:
      // The time is read on every call, so relative dates such as "x minutes ago" move on when the
      // view redraws.
      return column_display(column, item, now_seconds());
    case Qt::EditRole:
      // The editor starts from the stored value rather than from the display text.
      if (column == Column::NAME) return item.value(QStringLiteral("name"));
      if (column == Column::CATEGORY) return item.value(QStringLiteral("category"));
      return column_display(column, item, now_seconds());
    case Qt::ToolTipRole: {
      const QString tooltip = column_tooltip(column, item, now_seconds());
      return tooltip.isEmpty() ? QVariant() : QVariant(tooltip);
    }
    case Qt::TextAlignmentRole:
      if (column == Column::TORRENTS || column == Column::SUBSCRIBED) return int(Qt::AlignCenter);
      return int(Qt::AlignLeft | Qt::AlignVCenter);
    // The whole item map, for delegates and actions that need more than the cell text.
    case ITEM_ROLE:
      return item;
    default:
      return {};
  }
}

QVariant RemoteTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  const ColumnDefinition& definition = column_definition(column_at(section));
  // The English header is passed through translation; columns without a header show an empty
  // string.
  if (role == Qt::DisplayRole) return definition.header.isEmpty() ? QString() : tr_default(definition.header.toUtf8().constData());
  if (role == Qt::TextAlignmentRole && definition.centred_header) return int(Qt::AlignCenter);
  return {};
}

// Nothing is editable here; PersonalChannelsModel adds ItemIsEditable.
Qt::ItemFlags RemoteTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Nothing is sorted locally. Clicking Size with descending order stores `size` and true, and
// reset() then asks the core for the rows in that order. A section out of range or an unsortable
// column is ignored.
void RemoteTableModel::sort(int section, Qt::SortOrder order) {
  if (section < 0 || section >= columnCount()) return;
  const ColumnDefinition& definition = column_definition(column_at(section));
  if (!definition.sortable) return;
  sort_by = definition.key;
  sort_desc = order == Qt::DescendingOrder;
  reset();
}

bool RemoteTableModel::all_local_entries_loaded() const {
  if (local_end_reached_) return true;
  // With a known total of 120 and 120 rows shown this is true; with no total and no short reply it
  // is false.
  return local_total && *local_total <= items_.size();
}

// The base model adds nothing.
void RemoteTableModel::add_query_parameters(QVariantMap&) const {}

void RemoteTableModel::perform_query(QVariantMap parameters) {
  emit query_started();
  // The range is 1-based and inclusive; if either end is missing both are set. With 100 rows shown
  // and a batch of 50 this asks for 101 to 150.
  if (!parameters.contains(QStringLiteral("first")) || !parameters.contains(QStringLiteral("last"))) {
    parameters.insert(QStringLiteral("first"), items_.size() + 1);
    parameters.insert(QStringLiteral("last"), items_.size() + next_batch_size());
  }
  if (!sort_by.isEmpty()) {
    parameters.insert(QStringLiteral("sort_by"), sort_by);
    parameters.insert(QStringLiteral("sort_desc"), sort_desc);
  }
  // Runs after the range and sort are set, so a subclass sees them and may overwrite them.
  add_query_parameters(parameters);
  // An empty result means no text filter is sent.
  const QString txt_filter = to_fts_query(text_filter);
  if (!txt_filter.isEmpty()) {
    // The total of a full-text query is expensive; only a channel's own listing asks for it.
    if (!parameters.contains(QStringLiteral("origin_id"))) parameters.remove(QStringLiteral("include_total"));
    parameters.insert(QStringLiteral("txt_filter"), txt_filter);
  }
  if (hide_xxx) parameters.insert(QStringLiteral("hide_xxx"), *hide_xxx);
  // take() removes the key, so the override is not sent as a URL parameter.
  const QString endpoint = parameters.contains(QStringLiteral("rest_endpoint_url"))
                               ? parameters.take(QStringLiteral("rest_endpoint_url")).toString()
                               : endpoint_url_;
  // How many rows were asked for, e.g. 150 - 101 + 1 = 50; a reply with fewer rows ends paging.
  const qint64 asked = parameters.value(QStringLiteral("last")).toLongLong() -
                       parameters.value(QStringLiteral("first")).toLongLong() + 1;

  RequestManager* manager = RequestManager::shared();
  if (!manager) {
    // Pairs with query_started() so listeners never stay waiting.
    emit query_complete();
    return;
  }
  RequestOptions options;
  options.context = this;
  options.url_params = parameters;
  // The generation at send time; callbacks of a query made before a later reset() do nothing.
  const int generation = generation_;
  options.on_error = [this, generation](const RequestFailure&) {
    if (generation == generation_) emit query_complete();
  };
  Request* request = manager->get(
      endpoint,
      [this, generation, asked](const QVariant& result) {
        if (generation != generation_) return;
        const QVariantList results = result.toMap().value(QStringLiteral("results")).toList();
        // A reply without `results` leaves the flag alone; asking for 50 and getting 30 sets it.
        if (result.toMap().contains(QStringLiteral("results")) && results.size() < asked) local_end_reached_ = true;
        on_query_results(result);
      },
      options);
  // A request that could not be made still completes the query for listeners.
  if (!request) {
    emit query_complete();
    return;
  }
  // query_in_flight() reads this until the request object is destroyed.
  pending_query_ = request;
}

void RemoteTableModel::reset() {
  // Bumped before cancelling, so any callback of the cancelled request is ignored.
  ++generation_;
  if (pending_query_) pending_query_->cancel();
  pending_query_.clear();
  beginResetModel();
  items_.clear();
  item_uid_map_.clear();
  local_total.reset();
  local_end_reached_ = false;
  // Without a stored total ChannelContentModel asks for `include_total` again.
  channel_info.remove(QStringLiteral("total"));
  loaded = false;
  endResetModel();
  // A fresh query with default parameters: the first batch in the current sort and filters.
  perform_query();
}

void RemoteTableModel::on_query_results(const QVariant& response, bool remote, bool on_top) {
  const QVariantMap reply = response.toMap();
  // Replies without `results` change nothing and emit no query_complete().
  if (reply.isEmpty() || !reply.contains(QStringLiteral("results"))) return;
  // Remote replies are accepted only for uuids this model listens to.
  if (remote && !remote_queries.contains(reply.value(QStringLiteral("uuid")).toString())) return;
  const QVariantList results = reply.value(QStringLiteral("results")).toList();

  const QVariant previous_total = channel_info.value(QStringLiteral("total"));
  if (!remote) {
    if (reply.contains(QStringLiteral("total"))) {
      // A local reply's `total` replaces the stored one.
      local_total = reply.value(QStringLiteral("total")).toLongLong();
      channel_info.insert(QStringLiteral("total"), *local_total);
    }
  } else if (channel_info.value(QStringLiteral("total")).toLongLong() != 0) {
    // A remote reply raises a known non-zero total by the number of results, e.g. 40 and 3 results
    // give 43; this counts the results before add_items() drops duplicates.
    channel_info.insert(QStringLiteral("total"), channel_info.value(QStringLiteral("total")).toLongLong() + results.size());
  }
  const bool was_empty = items_.isEmpty();
  if (!remote) before_local_results();
  add_items(results, on_top, remote);
  if (!remote) after_local_results();
  // Listeners hear of the first rows or of a changed total; other batches pass silently.
  if (was_empty || previous_total != channel_info.value(QStringLiteral("total"))) emit info_changed(results);
  // Set after the rows are added, so after_local_results() sees the previous value unless it sets
  // the flag itself.
  loaded = true;
  emit query_complete();
}

void RemoteTableModel::on_new_entry_received(const QVariantMap& response) {
  on_query_results(response, /*remote=*/true);
}

void RemoteTableModel::map_item(const QVariantMap& item, int row) {
  // Both the identity and the infohash map to the row, so updates that carry only an infohash
  // still find it.
  item_uid_map_.insert(item_identity(item), row);
  const QString infohash = item.value(QStringLiteral("infohash")).toString();
  if (!infohash.isEmpty()) item_uid_map_.insert(infohash, row);
}

void RemoteTableModel::rebuild_uid_map(int from_row) {
  // Rows before from_row keep their numbers, so only entries at or after it are dropped and
  // remapped.
  if (from_row <= 0) {
    item_uid_map_.clear();
  } else {
    for (auto it = item_uid_map_.begin(); it != item_uid_map_.end();)
      it = it.value() >= from_row ? item_uid_map_.erase(it) : std::next(it);
  }
  for (int row = std::max(0, from_row); row < items_.size(); ++row) map_item(items_[row], row);
}

void RemoteTableModel::add_items(const QVariantList& new_items, bool on_top, bool remote) {
  if (new_items.isEmpty()) return;
  const qint64 now = now_seconds();
  const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
  QList<QVariantMap> added;
  QSet<QString> added_ids;
  // Regular torrents by name, for folding similar results into one row.
  QHash<QString, int> shown_names;  // name -> row in items_ (>= 0) or -1 - position in `added`
  // Existing regular torrents are indexed by exact name; rows added on top are never folded.
  if (folds_similar() && !on_top) {
    for (int row = 0; row < items_.size(); ++row)
      if (is_regular_torrent(items_[row])) shown_names.insert(items_[row].value(QStringLiteral("name")).toString(), row);
  }
  QSet<int> grown_rows;
  for (const QVariant& value : new_items) {
    QVariantMap item = compact_item(value.toMap());
    // `item_added_at` marks the row for the timed highlight.
    if (remote) {
      item.insert(QStringLiteral("remote"), true);
      item.insert(QStringLiteral("item_added_at"), now_ms);
    }
    // The rank is computed once, against the current text filter, unless the item already carries
    // one.
    if (ranks_items() && !item.contains(QStringLiteral("rank")))
      item.insert(QStringLiteral("rank"), item_rank(text_filter, item, now));
    const QString identity = item_identity(item);
    // The first copy of an identity wins, whether it is already shown or earlier in this batch.
    if (item_uid_map_.contains(identity) || added_ids.contains(identity)) continue;
    // A regular torrent whose name matches a shown or pending one goes into that host's `group`
    // map, keyed by identity; it takes no row and is not in item_uid_map_.
    if (folds_similar() && !on_top && is_regular_torrent(item)) {
      const QString name = item.value(QStringLiteral("name")).toString();
      const auto similar = shown_names.constFind(name);
      if (similar != shown_names.constEnd()) {
        // Pending hosts are encoded as -1 - k, so -3 means added[2]. The reference is used before
        // `added` grows again.
        QVariantMap& host = *similar >= 0 ? items_[*similar] : added[-1 - *similar];
        QVariantMap group = host.value(QStringLiteral("group")).toMap();
        group.insert(identity, item);
        host.insert(QStringLiteral("group"), group);
        // Only shown rows need a redraw; pending hosts appear with their group already filled.
        if (*similar >= 0) grown_rows.insert(*similar);
        continue;
      }
      shown_names.insert(name, -1 - added.size());
    }
    added << item;
    added_ids.insert(identity);
  }
  // Grown rows are redrawn before rows are inserted, while their row numbers still hold.
  for (const int row : grown_rows) emit_rows_changed(row);
  if (added.isEmpty()) return;

  // Non-torrent rows keep their order in front; torrents are stable-sorted by rank, highest first,
  // so ranks 0.9 and 0.4 with a new 0.7 end as 0.9, 0.7, 0.4 and equal ranks keep their earlier
  // order.
  if (ranks_items() && remote) {
    // The whole table is ordered again: other rows first, then every torrent by rank.
    beginResetModel();
    QList<QVariantMap> others;
    QList<QVariantMap> torrents;
    for (const QVariantMap& item : std::as_const(items_)) (is_regular_torrent(item) ? torrents : others) << item;
    for (const QVariantMap& item : std::as_const(added)) (is_regular_torrent(item) ? torrents : others) << item;
    std::stable_sort(torrents.begin(), torrents.end(), [](const QVariantMap& a, const QVariantMap& b) {
      return a.value(QStringLiteral("rank")).toDouble() > b.value(QStringLiteral("rank")).toDouble();
    });
    items_ = others + torrents;
    rebuild_uid_map();
    endResetModel();
  } else if (on_top) {
    // Prepending shifts every existing row, so the whole map is rebuilt.
    beginInsertRows({}, 0, added.size() - 1);
    items_ = added + items_;
    rebuild_uid_map();
    endInsertRows();
  } else {
    const int first = items_.size();
    beginInsertRows({}, first, first + added.size() - 1);
    items_ += added;
    // Appending leaves existing rows where they were, so only the new rows are mapped.
    for (int row = first; row < items_.size(); ++row) map_item(items_[row], row);
    endInsertRows();
  }
  // Only models that highlight remote rows start the timer, and only when it is not already
  // running.
  if (remote && highlights_remote_entries() && !highlight_timer_->isActive()) highlight_timer_->start();
}

void RemoteTableModel::remove_items(const QVariantList& removed_items) {
  QList<int> rows;
  for (const QVariant& value : removed_items) {
    // Items not shown are ignored, and a row named twice is removed once.
    const int row = item_uid_map_.value(item_identity(value.toMap()), -1);
    if (row >= 0 && !rows.contains(row)) rows << row;
  }
  if (rows.isEmpty()) return;
  // Removing from the bottom up leaves the numbers of rows still to remove unchanged.
  std::sort(rows.begin(), rows.end(), std::greater<>());
  QVariantList removed;
  int index = 0;
  while (index < rows.size()) {
    // A run of consecutive rows, from the bottom up.
    const int last = rows[index];
    int first = last;
    while (index + 1 < rows.size() && rows[index + 1] == first - 1) first = rows[++index];
    ++index;
    beginRemoveRows({}, first, last);
    // prepend() leaves `removed` in ascending row order, e.g. rows 3, 4, 5, 7.
    for (int row = last; row >= first; --row) removed.prepend(items_.takeAt(row));
    endRemoveRows();
  }
  // rows.last() is the lowest removed row; rows above it keep their numbers.
  rebuild_uid_map(rows.last());
  emit info_changed(removed);
}

void RemoteTableModel::update_node_info(const QVariantMap& update) {
  // An update with the same public key and id as the channel itself changes the channel's info,
  // not a row.
  if (update.contains(QStringLiteral("public_key")) && update.contains(QStringLiteral("id")) &&
      update.value(QStringLiteral("public_key")) == channel_info.value(QStringLiteral("public_key")) &&
      update.value(QStringLiteral("id")).toLongLong() == channel_info.value(QStringLiteral("id")).toLongLong()) {
    for (auto it = update.cbegin(); it != update.cend(); ++it) channel_info.insert(it.key(), it.value());
    emit info_changed({});
    return;
  }
  // The identity is tried first, then the infohash; an entry that is not shown is ignored.
  int row = item_uid_map_.value(item_identity(update), -1);
  if (row < 0 && update.contains(QStringLiteral("infohash")))
    row = item_uid_map_.value(update.value(QStringLiteral("infohash")).toString(), -1);
  if (row < 0 || row >= items_.size()) return;
  QVariantMap& item = items_[row];
  // Keys merge into the row, replacing old values; keys the update lacks stay.
  for (auto it = update.cbegin(); it != update.cend(); ++it) {
    if (it.key() == QStringLiteral("_request_id")) continue;
    item.insert(it.key(), it.value());
  }
  emit_rows_changed(row);
}

void RemoteTableModel::replace_item(int row, const QVariantMap& item) {
  // Rows out of range are ignored.
  if (row < 0 || row >= items_.size()) return;
  items_[row] = item;
  emit_rows_changed(row);
}

void RemoteTableModel::emit_rows_changed(int row) {
  // Every column of the row, since any cell may show a changed key.
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void RemoteTableModel::on_highlight_timer() {
  // On each tick, rows older than REMOTE_HIGHLIGHT_MS (1000 ms) lose `item_added_at` and are
  // redrawn; a row added at t is cleared at the first tick at or after t + 1000.
  const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
  bool pending = false;
  for (int row = 0; row < items_.size(); ++row) {
    QVariantMap& item = items_[row];
    const auto added = item.constFind(QStringLiteral("item_added_at"));
    if (added == item.constEnd()) continue;
    if (now_ms - added->toLongLong() >= REMOTE_HIGHLIGHT_MS) {
      item.remove(QStringLiteral("item_added_at"));
      emit_rows_changed(row);
    } else {
      pending = true;
    }
  }
  // The timer stops once no row is still waiting to be cleared.
  if (!pending) highlight_timer_->stop();
}

// ---- Content models ----

ChannelContentModel::ChannelContentModel(QVariantMap info, QObject* parent, std::vector<Column> columns)
    : RemoteTableModel(columns.empty() ? CONTENT_COLUMNS : std::move(columns), std::move(info), parent) {
  // Public key and id give e.g. "channels/<public_key>/7"; without both the endpoint stays empty
  // until a subclass sets one.
  if (channel_info.contains(QStringLiteral("public_key")) && channel_info.contains(QStringLiteral("id")))
    endpoint_url_ = QStringLiteral("channels/%1/%2")
                        .arg(channel_info.value(QStringLiteral("public_key")).toString())
                        .arg(channel_info.value(QStringLiteral("id")).toLongLong());
}

void ChannelContentModel::add_query_parameters(QVariantMap& parameters) const {
  // A caller's `metadata_type` is kept; otherwise the type filter, or torrents and collections.
  if (!parameters.contains(QStringLiteral("metadata_type")))
    parameters.insert(QStringLiteral("metadata_type"),
                      type_filter.isEmpty() ? QVariantList{REGULAR_TORRENT, COLLECTION_NODE} : type_filter);
  if (subscribed_only) parameters.insert(QStringLiteral("subscribed"), true);
  if (exclude_deleted) parameters.insert(QStringLiteral("exclude_deleted"), true);
  // The Channels category replaces any metadata type, even one the caller gave.
  if (category_filter == CATEGORY_CHANNELS) {
    parameters.insert(QStringLiteral("metadata_type"), QStringLiteral("channel"));
  } else if (!category_filter.isEmpty()) {
    parameters.insert(QStringLiteral("category"), category_filter);
  }
  // Asking for the total only while none is known, so after reset() the first reply brings it.
  if (!channel_info.contains(QStringLiteral("total"))) parameters.insert(QStringLiteral("include_total"), 1);
  if (!tags.isEmpty()) parameters.insert(QStringLiteral("tags"), tags);
}

void ChannelPreviewModel::add_query_parameters(QVariantMap& parameters) const {
  ChannelContentModel::add_query_parameters(parameters);
  // The core then also asks the peers that hold the channel.
  parameters.insert(QStringLiteral("remote"), true);
}

SearchResultsModel::SearchResultsModel(const QString& original_query, QObject* parent)
    : ChannelContentModel(QVariantMap{{"name", original_query}}, parent), original_query_(original_query) {
  endpoint_url_ = QStringLiteral("search");
}

QString SearchResultsModel::title() const {
  // A 60-character query shows its first 50 characters and "...".
  const QString query = original_query_.size() > 50 ? original_query_.left(50) + QStringLiteral("...") : original_query_;
  return tr_format("Search results for %1", {query});
}

int SearchResultsModel::add_remote_results(const QVariantList& results) {
  // Before the local rows arrive, results are put aside unchecked for duplicates, and 0 is
  // returned.
  if (!loaded) {
    for (const QVariant& value : results) postponed_remote_results_ << value.toMap();
    return 0;
  }
  int joined = 0;
  for (const QVariant& value : results) {
    const QVariantMap item = value.toMap();
    const QString identity = item_identity(item);
    // Offered rows are checked against shown rows and those already waiting.
    if (item_uid_map_.contains(identity) || remote_result_ids_.contains(identity)) continue;
    remote_results_ << item;
    remote_result_ids_.insert(identity);
    ++joined;
  }
  return joined;
}

void SearchResultsModel::show_remote_results() {
  if (remote_results_.isEmpty()) return;
  QVariantList waiting;
  for (const QVariantMap& item : std::as_const(remote_results_)) waiting << item;
  // The lists empty before add_items(), which may drop rows already shown.
  remote_results_.clear();
  remote_result_ids_.clear();
  add_items(waiting, /*on_top=*/false, /*remote=*/true);
}

void SearchResultsModel::after_local_results() {
  // Set here, before on_query_results() does, so add_remote_results() takes the postponed results
  // instead of putting them aside again.
  loaded = true;
  if (!postponed_remote_results_.isEmpty()) {
    QVariantList postponed;
    for (const QVariantMap& item : std::as_const(postponed_remote_results_)) postponed << item;
    postponed_remote_results_.clear();
    add_remote_results(postponed);
  }
  // Runs after every local reply, so waiting remote rows join the table after each local page.
  show_remote_results();
}

PopularTorrentsModel::PopularTorrentsModel(QVariantMap info, QObject* parent)
    : ChannelContentModel(std::move(info), parent, {Column::CATEGORY, Column::NAME, Column::SIZE, Column::CREATED}) {
  // The view has four columns, without actions or health.
  endpoint_url_ = QStringLiteral("channels/popular_torrents");
}

DiscoveredChannelsModel::DiscoveredChannelsModel(QVariantMap info, QObject* parent)
    : ChannelContentModel(std::move(info), parent,
                          {Column::SUBSCRIBED, Column::NAME, Column::STATE, Column::TORRENTS, Column::VOTES,
                           Column::CREATED}) {
  endpoint_url_ = QStringLiteral("channels");
  // Remote replies are accepted when they carry this uuid.
  remote_queries.insert(CHANNELS_VIEW_UUID);
  // Called by qualified name; in a constructor the call resolves to this class's version either
  // way.
  DiscoveredChannelsModel::set_default_sort();
}

void DiscoveredChannelsModel::set_default_sort() {
  sort_by = QStringLiteral("votes");
  sort_desc = true;
}

PersonalChannelsModel::PersonalChannelsModel(QVariantMap info, QObject* parent, std::vector<Column> columns)
    : ChannelContentModel(std::move(info), parent,
                          columns.empty() ? std::vector<Column>{Column::ACTIONS, Column::CATEGORY, Column::NAME,
                                                                Column::SIZE, Column::HEALTH, Column::CREATED,
                                                                Column::STATUS}
                                          : std::move(columns)) {
  // Set explicitly so every query sends `hide_xxx` false and the user's own content is not
  // filtered.
  hide_xxx = false;
}

bool PersonalChannelsModel::edit_enabled() const {
  // Edits are allowed only while the shown channel's state is STATE_PERSONAL.
  return channel_info.value(QStringLiteral("state")).toString() == STATE_PERSONAL;
}

Qt::ItemFlags PersonalChannelsModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = RemoteTableModel::flags(index);
  if (!index.isValid() || !edit_enabled()) return flags;
  const Column column = column_at(index.column());
  const QVariantMap& row = item(index.row());
  // Names are editable on every row, categories only on regular torrents.
  if (column == Column::NAME) return flags | Qt::ItemIsEditable;
  if (column == Column::CATEGORY && is_regular_torrent(row)) return flags | Qt::ItemIsEditable;
  return flags;
}

bool PersonalChannelsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Goes through flags(), so setData() refuses exactly what the view refuses to edit.
  if (role != Qt::EditRole || !index.isValid() || !(flags(index) & Qt::ItemIsEditable)) return false;
  const Column column = column_at(index.column());
  const QString item_key = column == Column::NAME ? QStringLiteral("name") : QStringLiteral("category");
  const QString field = column == Column::NAME ? QStringLiteral("title") : QStringLiteral("tags");
  QVariantMap row = item(index.row());
  // An unchanged value sends no request and returns false.
  if (row.value(item_key) == value) return false;
  row.insert(item_key, value);
  // The table changes at once, before the core answers; without a manager the edit stays local and
  // still counts.
  replace_item(index.row(), row);

  RequestManager* manager = RequestManager::shared();
  if (!manager) return true;
  RequestOptions options;
  options.context = this;
  options.data = QVariantMap{{field, value}};
  const QString identity = item_identity(row);
  manager->patch(QStringLiteral("metadata/%1/%2")
                     .arg(row.value(QStringLiteral("public_key")).toString())
                     .arg(row.value(QStringLiteral("id")).toLongLong()),
                 [this, identity](const QVariant& result) {
                   const QVariantMap changed = result.toMap();
                   // The row is found again by identity because rows may have moved or gone while
                   // the request ran.
                   const int at = row_of(identity);
                   if (at < 0) return;
                   QVariantMap merged = item(at);
                   for (auto it = changed.cbegin(); it != changed.cend(); ++it)
                     if (it.key() != QStringLiteral("_request_id")) merged.insert(it.key(), it.value());
                   replace_item(at, merged);
                   emit info_changed({merged});
                 },
                 options);
  return true;
}

void PersonalChannelsModel::delete_rows(const QList<int>& rows) {
  QVariantList deleted;
  QVariantList marked;
  QVariantList removed;
  // Rows out of range are skipped; every other row leaves the table whatever the core answers.
  for (const int row : rows) {
    if (row < 0 || row >= items_.size()) continue;
    const QVariantMap& entry = items_[row];
    const QVariantMap key{{"public_key", entry.value(QStringLiteral("public_key"))}, {"id", entry.value(QStringLiteral("id"))}};
    // Entries with STATUS_NEW are deleted outright; others are patched to STATUS_TODELETE.
    if (entry.value(QStringLiteral("status")).toInt() == STATUS_NEW) {
      deleted << key;
    } else {
      QVariantMap mark = key;
      mark.insert(QStringLiteral("status"), STATUS_TODELETE);
      marked << mark;
    }
    removed << entry;
  }
  RequestManager* manager = RequestManager::shared();
  if (manager) {
    if (!deleted.isEmpty()) {
      RequestOptions options;
      options.context = this;
      options.data = deleted;
      // Sent without a callback, so the outcome is not looked at.
      manager->delete_(QStringLiteral("metadata"), {}, options);
    }
    if (!marked.isEmpty()) {
      RequestOptions options;
      options.context = this;
      options.data = marked;
      manager->patch(QStringLiteral("metadata"), {}, options);
    }
  }
  // remove_items() emits info_changed() for all the removed rows.
  remove_items(removed);
  // The marked entries are changes to commit.
  if (!marked.isEmpty()) emit info_changed(marked);
}

void PersonalChannelsModel::create_new_channel(const QString& name) {
  RequestManager* manager = RequestManager::shared();
  if (!manager) return;
  // An id of 0 is the root: the POST goes to `/channels`, otherwise to `/collections`.
  const bool at_root = channel_info.value(QStringLiteral("id")).toLongLong() == 0;
  RequestOptions options;
  options.context = this;
  // Without a name the body is empty.
  if (!name.isEmpty()) options.data = QVariantMap{{"name", name}};
  manager->post(endpoint_url_ + (at_root ? QStringLiteral("/channels") : QStringLiteral("/collections")),
                [this](const QVariant& result) {
                  const QVariantList results = result.toMap().value(QStringLiteral("results")).toList();
                  if (results.isEmpty()) return;
                  // New entries go on top, where add_items() neither ranks nor folds.
                  add_items(results, /*on_top=*/true);
                  emit info_changed(results);
                },
                options);
}

SimplifiedPersonalChannelsModel::SimplifiedPersonalChannelsModel(QVariantMap info, QObject* parent)
    : PersonalChannelsModel(std::move(info), parent, CONTENT_COLUMNS) {
  exclude_deleted = true;
}

}  // namespace corvane::gui
