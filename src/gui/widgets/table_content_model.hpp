// The table models of every content list in the window (a channel's contents, search
// results, discovered channels, popular torrents, the personal channel). Rows page in from the
// core's metadata endpoints by ranges when the user scrolls to the end; results that peers send
// later merge in; a map from item identity to row lets events update single rows in place;
// sorting, filtering and paging run in the core.
#pragma once

#include <optional>
#include <vector>

#include <QAbstractTableModel>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariant>

namespace corvane::gui {

class Request;

enum class Column { ACTIONS, CATEGORY, NAME, SIZE, HEALTH, CREATED, VOTES, STATUS, STATE, TORRENTS, SUBSCRIBED };

struct ColumnDefinition {
  QString key;  // the item key the column shows (and sorts by); empty for none
  QString header;
  int width;  // pixels; 0 for the name column, which takes the rest
  bool sortable;
  bool centred_header;
};
const ColumnDefinition& column_definition(Column column);
// What a cell shows as text, and its tooltip, at `now` (seconds since the epoch).
QString column_display(Column column, const QVariantMap& item, qint64 now);
QString column_tooltip(Column column, const QVariantMap& item, qint64 now);

// The role under which every cell hands out its row's item.
inline constexpr int ITEM_ROLE = Qt::UserRole + 1;

class RemoteTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int ITEM_LOAD_BATCH = 50;
  // How long a row that a peer sent stays highlighted.
  static constexpr int REMOTE_HIGHLIGHT_MS = 1000;

  RemoteTableModel(std::vector<Column> columns, QVariantMap channel_info, QObject* parent = nullptr);
  ~RemoteTableModel() override;

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Sorting happens in the core: the model asks again.
  void sort(int column, Qt::SortOrder order) override;

  // Asks the core for rows; without `first` and `last` for the next batch after the rows shown.
  void perform_query(QVariantMap parameters = {});
  // Clears the rows, the map, the totals and `loaded`, then asks again.
  void reset();
  void add_items(const QVariantList& items, bool on_top = false, bool remote = false);
  void remove_items(const QVariantList& items);
  // An entry changed in the core ("channel_entity_updated", a health result, a progress).
  void update_node_info(const QVariantMap& update);
  void on_query_results(const QVariant& response, bool remote = false, bool on_top = false);
  // A result pushed by the core, handled as remote.
  void on_new_entry_received(const QVariantMap& response);
  // Stores `item` in place of the row's item and redraws the row.
  void replace_item(int row, const QVariantMap& item);

  // Whether every local row is shown, so that scrolling to the end asks for nothing.
  virtual bool all_local_entries_loaded() const;
  // How many rows the next query asks for.
  virtual int next_batch_size() const { return ITEM_LOAD_BATCH; }
  // Whether the rows of this model can be edited (personal channels).
  virtual bool edit_enabled() const { return false; }
  virtual bool highlights_remote_entries() const { return false; }

  const std::vector<Column>& columns() const { return columns_; }
  int column_position(Column column) const;  // -1 when the model does not show it
  Column column_at(int section) const { return columns_.at(static_cast<std::size_t>(section)); }
  bool has_column(Column column) const { return column_position(column) >= 0; }

  const QVariantMap& item(int row) const { return items_.at(row); }
  const QList<QVariantMap>& items() const { return items_; }
  // The row of an identity or an infohash; -1 when not shown.
  int row_of(const QString& identity) const { return item_uid_map_.value(identity, -1); }
  const QHash<QString, int>& item_uid_map() const { return item_uid_map_; }

  QVariantMap channel_info;
  std::optional<qint64> local_total;
  QString sort_by;  // item key, empty for the core's default order
  bool sort_desc = true;
  QString text_filter;
  QString category_filter;  // a category code, "Channels", or empty for all
  QVariantList type_filter;
  bool subscribed_only = false;
  bool exclude_deleted = false;
  QStringList tags;
  std::optional<bool> hide_xxx;
  bool loaded = false;
  // Remote answers count only when their uuid is one of these.
  QSet<QString> remote_queries;
  // The view's header and scroll position, kept while another model is shown.
  QByteArray saved_header_state;
  std::optional<int> saved_scroll_state;

  QString endpoint_url() const { return endpoint_url_; }
  void set_endpoint_url(const QString& endpoint) { endpoint_url_ = endpoint; }
  // The query's default sort: none unless a model has one.
  virtual void set_default_sort() {
    sort_by.clear();
    sort_desc = true;
  }
  bool query_in_flight() const { return !pending_query_.isNull(); }

 signals:
  void info_changed(const QVariantList& items);
  void query_started();
  void query_complete();

 protected:
  // The parameters of a query; content models add theirs.
  virtual void add_query_parameters(QVariantMap& parameters) const;
  virtual bool ranks_items() const { return false; }
  virtual bool folds_similar() const { return false; }
  // Called with each local reply before its rows are added.
  virtual void before_local_results() {}
  virtual void after_local_results() {}
  void emit_rows_changed(int row);

  std::vector<Column> columns_;
  QList<QVariantMap> items_;
  QHash<QString, int> item_uid_map_;
  QString endpoint_url_;
  QPointer<Request> pending_query_;
  // A reply to a query made before the last reset is not for the rows shown now.
  int generation_ = 0;
  // The last local answer held fewer rows than asked for: the core has no more.
  bool local_end_reached_ = false;

 private:
  void rebuild_uid_map(int from_row = 0);
  void map_item(const QVariantMap& item, int row);
  void on_highlight_timer();

  QTimer* highlight_timer_;
};

// A channel's or collection's contents: torrents and collections.
class ChannelContentModel : public RemoteTableModel {
  Q_OBJECT
 public:
  explicit ChannelContentModel(QVariantMap channel_info, QObject* parent = nullptr, std::vector<Column> columns = {});

 protected:
  void add_query_parameters(QVariantMap& parameters) const override;
};

// A channel not yet downloaded: the core asks the peers that hold it.
class ChannelPreviewModel : public ChannelContentModel {
  Q_OBJECT
 public:
  using ChannelContentModel::ChannelContentModel;

 protected:
  void add_query_parameters(QVariantMap& parameters) const override;
};

class SearchResultsModel : public ChannelContentModel {
  Q_OBJECT
 public:
  static constexpr int FIRST_PAGE_SIZE = 200;
  // `original_query` is the text as typed (for the title).
  SearchResultsModel(const QString& original_query, QObject* parent = nullptr);

  bool all_local_entries_loaded() const override { return loaded; }
  bool highlights_remote_entries() const override { return true; }
  int next_batch_size() const override { return items_.isEmpty() ? FIRST_PAGE_SIZE : ITEM_LOAD_BATCH; }
  // "Search results for <query>", the query cut to 50 characters.
  QString title() const;

  // Offers results from peers; those neither shown nor waiting join the waiting list (or, before
  // the local rows arrived, are put aside). Returns how many joined.
  int add_remote_results(const QVariantList& items);
  // Adds the waiting remote rows to the table.
  void show_remote_results();
  int waiting_remote_results() const { return remote_results_.size(); }

 protected:
  bool ranks_items() const override { return true; }
  bool folds_similar() const override { return true; }
  void after_local_results() override;

 private:
  QString original_query_;
  QList<QVariantMap> postponed_remote_results_;
  QList<QVariantMap> remote_results_;
  QSet<QString> remote_result_ids_;
};

class PopularTorrentsModel : public ChannelContentModel {
  Q_OBJECT
 public:
  explicit PopularTorrentsModel(QVariantMap channel_info, QObject* parent = nullptr);
};

class DiscoveredChannelsModel : public ChannelContentModel {
  Q_OBJECT
 public:
  explicit DiscoveredChannelsModel(QVariantMap channel_info, QObject* parent = nullptr);
  void set_default_sort() override;
};

// The user's own channels: names and categories edit in place, rows delete, folders are made.
class PersonalChannelsModel : public ChannelContentModel {
  Q_OBJECT
 public:
  explicit PersonalChannelsModel(QVariantMap channel_info, QObject* parent = nullptr, std::vector<Column> columns = {});

  bool edit_enabled() const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  // New entries leave at once; committed ones are marked for deletion at the next commit.
  void delete_rows(const QList<int>& rows);
  // A channel at the root, a folder inside a channel.
  void create_new_channel(const QString& name = {});
};

class SimplifiedPersonalChannelsModel : public PersonalChannelsModel {
  Q_OBJECT
 public:
  explicit SimplifiedPersonalChannelsModel(QVariantMap channel_info, QObject* parent = nullptr);
};

}  // namespace corvane::gui
