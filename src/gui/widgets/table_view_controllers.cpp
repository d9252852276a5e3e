/*
 * Connects one content table view to one remote model at a time and turns the view's events into
 * model calls and core requests. set_model wires the model's query signals to the view's loading
 * animation and the selection model to the health rule. It also restores the header and scroll
 * position that unset_model saved in that model; set_model calls unset_model first, so switching
 * models always saves the old state. Scrolling to the bottom loads more rows and header clicks
 * choose a sort order. Selection changes, delegate controls and the context menu start health
 * checks, subscriptions, and copy or move requests through the shared RequestManager.
 */
#include "gui/widgets/table_view_controllers.hpp"

#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QWindow>

#include "gui/dialogs/add_to_channel_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/translation.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/widgets/content_host.hpp"
#include "gui/widgets/content_table_view.hpp"
#include "gui/widgets/corvane_action_menu.hpp"
#include "gui/widgets/table_content_delegate.hpp"
#include "gui/widgets/table_content_model.hpp"

namespace corvane::gui {

ContentTableViewController::ContentTableViewController(CorvaneContentTableView* view, QLineEdit* filter_input,
                                                       QObject* parent)
    : QObject(parent ? parent : view), view_(view), filter_input_(filter_input), health_cooldown_(new QTimer(this)) {
  health_cooldown_->setSingleShot(true);
  // Fires once after a quiet period following selection changes; see on_selection_changed.
  connect(health_cooldown_, &QTimer::timeout, this, &ContentTableViewController::run_health_rule);
  // Reaching the bottom of the scroll range is what triggers loading the next range of rows.
  connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, &ContentTableViewController::on_scroll);
  connect(view_->horizontalHeader(), &QHeaderView::sectionClicked, this, &ContentTableViewController::on_header_clicked);
  connect(view_, &QWidget::customContextMenuRequested, this, &ContentTableViewController::on_context_menu);
  connect(view_->delegate(), &CorvaneContentDelegate::subscribe_control_clicked, this,
          &ContentTableViewController::on_subscribe_control_clicked);
  connect(view_->delegate(), &CorvaneContentDelegate::health_control_clicked, this,
          &ContentTableViewController::on_health_control_clicked);
  // A click on a torrent asks for an unforced check, which is skipped when its health is already
  // known.
  connect(view_, &CorvaneContentTableView::torrent_clicked, this,
          [this](const QVariantMap& item) { check_torrent_health(item); });
  // The filter is applied only on Return, not on each keystroke.
  if (filter_input_)
    connect(filter_input_, &QLineEdit::returnPressed, this, &ContentTableViewController::on_filter_return);
}

void ContentTableViewController::set_model(RemoteTableModel* model) {
  // Saves the previous model's header and scroll state and drops its connections before the view
  // switches models.
  unset_model();
  model_ = model;
  view_->setModel(model);
  if (!model) return;
  // Kept in model_connections_ so unset_model removes exactly these and leaves the constructor's
  // connections alone.
  model_connections_ << connect(model, &RemoteTableModel::query_started, view_,
                                &CorvaneContentTableView::show_loading_animation_delayed);
  model_connections_ << connect(model, &RemoteTableModel::query_complete, view_,
                                &CorvaneContentTableView::hide_loading_animation);
  // Connected after setModel, because the view creates a new selection model for each model it is
  // given.
  model_connections_ << connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                &ContentTableViewController::on_selection_changed);
  // A model not yet loaded shows the delayed spinner; otherwise any spinner left over from the
  // previous model is hidden.
  if (!model->loaded) view_->show_loading_animation_delayed();
  else view_->hide_loading_animation();
  // The header and scroll position the model had when it was last shown.
  if (!model->saved_header_state.isEmpty()) view_->horizontalHeader()->restoreState(model->saved_header_state);
  view_->resize_columns();
  if (model->saved_scroll_state) {
    // The scroll range follows the rows' heights only once the view is laid out again.
    const int position = *model->saved_scroll_state;
    view_->doItemsLayout();
    view_->verticalScrollBar()->setValue(position);
    // Set again on the next event-loop turn, after pending layout work; the QPointer and the
    // model_ comparison skip it if the model was deleted or replaced in the meantime.
    QTimer::singleShot(0, this, [this, position, model = QPointer<RemoteTableModel>(model)] {
      if (model && model_ == model) view_->verticalScrollBar()->setValue(position);
    });
  }
}

void ContentTableViewController::unset_model() {
  for (const auto& connection : std::as_const(model_connections_)) disconnect(connection);
  model_connections_.clear();
  if (model_) {
    // Stored in the model itself so a later set_model with the same model can restore them.
    model_->saved_header_state = view_->horizontalHeader()->saveState();
    model_->saved_scroll_state = view_->verticalScrollBar()->value();
  }
  model_.clear();
  view_->hide_loading_animation();
  view_->setModel(nullptr);
}

void ContentTableViewController::brain_dead_refresh() {
  QWidget* window = view_->window();
  if (!window) return;
  // Growing and shrinking by one pixel forces the window to lay its contents out again while
  // leaving its final size unchanged.
  window->resize(window->width() + 1, window->height());
  window->resize(window->width() - 1, window->height());
}

void ContentTableViewController::reset_sort_indicator() {
  QHeaderView* header = view_->horizontalHeader();
  // With signals blocked, the indicator change does not start a sort; the earlier blocking state
  // is restored rather than forced to false.
  const bool blocked = header->blockSignals(true);
  // Section -1 means no column shows an indicator.
  header->setSortIndicator(-1, Qt::DescendingOrder);
  header->blockSignals(blocked);
}

void ContentTableViewController::on_scroll(int value) {
  // Only a scroll that lands exactly on the maximum, with the last rows in view, asks for more.
  if (!model_ || value != view_->verticalScrollBar()->maximum()) return;
  // No query for an empty table, once every local entry is loaded, or while a query is running, so
  // repeated scroll events at the bottom do not stack requests.
  if (model_->rowCount() == 0 || model_->all_local_entries_loaded() || model_->query_in_flight()) return;
  model_->perform_query();
}

void ContentTableViewController::on_header_clicked(int section) {
  if (!model_) return;
  QHeaderView* header = view_->horizontalHeader();
  const ColumnDefinition& definition = column_definition(model_->column_at(section));
  // Blocking keeps setSortIndicator from emitting and re-entering sorting; model_->sort below is
  // the single sort request.
  const bool blocked = header->blockSignals(true);
  if (!definition.sortable) {
    // Back to what the model sorts by: unsortable columns ignore the click.
    const int current = model_->sort_by.isEmpty() ? -1 : [&] {
      for (int i = 0; i < model_->columnCount(); ++i)
        if (column_definition(model_->column_at(i)).key == model_->sort_by) return i;
      return -1;
    }();
    header->setSortIndicator(current, model_->sort_desc ? Qt::DescendingOrder : Qt::AscendingOrder);
    header->blockSignals(blocked);
    return;
  }
  Qt::SortOrder order;
  // Clicking the column already sorted flips its order; a new column starts ascending for NAME and
  // descending otherwise. Example: sort_by equals this key with sort_desc true, so the order
  // becomes ascending.
  if (model_->sort_by == definition.key) order = model_->sort_desc ? Qt::AscendingOrder : Qt::DescendingOrder;
  else order = model_->column_at(section) == Column::NAME ? Qt::AscendingOrder : Qt::DescendingOrder;
  header->setSortIndicator(section, order);
  header->blockSignals(blocked);
  model_->sort(section, order);
}

void ContentTableViewController::on_filter_return() {
  if (!model_ || !filter_input_) return;
  // Stored lower-cased, then the model is reset so it queries again with the new filter.
  model_->text_filter = filter_input_->text().toLower();
  model_->reset();
}

// ---- Health ----

void ContentTableViewController::check_torrent_health(const QVariantMap& item, bool forced) {
  // Nothing is asked when this controller does not check health (the popular-page subclass returns
  // false), no HEALTH column is shown, or the item is not a regular torrent.
  if (!checks_health() || !model_ || !model_->has_column(Column::HEALTH) || !is_regular_torrent(item)) return;
  const QString infohash = item.value(QStringLiteral("infohash")).toString();
  const int row = model_->row_of(infohash);
  if (infohash.isEmpty() || row < 0) return;
  const QString health = model_->item(row).value(QStringLiteral("health")).toString();
  // Unforced checks run only for an empty or unchecked health, so rows that are already checking
  // or already known are left alone.
  if (!forced && !health.isEmpty() && health != HEALTH_UNCHECKED) return;
  // The row is marked as checking before the request, so it shows at once and later selections
  // skip it.
  model_->update_node_info({{"infohash", infohash}, {"health", HEALTH_CHECKING}});
  RequestManager* manager = RequestManager::shared();
  if (!manager) return;
  RequestOptions options;
  options.context = this;
  options.capture_errors = false;
  options.priority = QNetworkRequest::LowPriority;
  // The result comes later as an event; a core that cannot check says so at once, and the row
  // goes back to what its counters say.
  const auto restore = [this, infohash] {
    if (model_) model_->update_node_info({{"infohash", infohash}, {"health", HEALTH_UPDATED}});
  };
  // On a failed request the row leaves the checking state at once.
  options.on_error = [restore](const RequestFailure&) { restore(); };
  manager->get(QStringLiteral("metadata/torrents/%1/health").arg(infohash),
               [restore](const QVariant& result) {
                 // A reply without checking=true means no check was started, so the row reverts
                 // immediately instead of waiting for a result event.
                 if (!result.toMap().value(QStringLiteral("checking")).toBool()) restore();
               },
               options);
}

// The last selected row when it is a torrent never checked and not being checked.
std::optional<QVariantMap> ContentTableViewController::unchecked_selected_torrent() const {
  if (!model_ || !view_->selectionModel()) return std::nullopt;
  const QModelIndexList rows = view_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  const QVariantMap item = model_->item(rows.last().row());
  // A row qualifies only if it is a regular torrent with a last_tracker_check of 0 and is not
  // already being checked.
  if (!is_regular_torrent(item) || item.value(QStringLiteral("last_tracker_check")).toLongLong() != 0 ||
      item.value(QStringLiteral("health")).toString() == HEALTH_CHECKING)
    return std::nullopt;
  return item;
}

void ContentTableViewController::on_selection_changed() {
  const auto item = unchecked_selected_torrent();
  if (!item) return;
  // Debounce: a change outside the cooldown checks at once; a change during the cooldown only
  // restarts it. Example: select A at 0 ms, A is checked and the timer runs to 500; select B at
  // 200 ms, the timer restarts and run_health_rule checks B at 700 ms if B is still selected and
  // unchecked.
  if (health_cooldown_->isActive()) health_cooldown_->stop();
  else check_torrent_health(*item);
  health_cooldown_->start(HEALTH_CHECK_COOLDOWN_MS);
}

void ContentTableViewController::run_health_rule() {
  if (const auto item = unchecked_selected_torrent()) check_torrent_health(*item);
}

void ContentTableViewController::on_health_control_clicked(const QModelIndex& index) {
  if (!model_ || !index.isValid()) return;
  // Forced, so a torrent whose health is already known is checked again.
  check_torrent_health(model_->item(index.row()), /*forced=*/true);
}

void ContentTableViewController::on_subscribe_control_clicked(const QModelIndex& index) {
  if (!model_ || !index.isValid() || !view_->host()) return;
  const QVariantMap item = model_->item(index.row());
  // Items without a subscribed field, legacy entries and personal channels cannot be toggled.
  if (!item.contains(QStringLiteral("subscribed")) || item.value(QStringLiteral("status")).toInt() == STATUS_LEGACY_ENTRY ||
      is_personal(item))
    return;
  // The host performs the change; the controller only picks the direction from the current flag.
  if (item.value(QStringLiteral("subscribed")).toBool()) view_->host()->on_channel_unsubscribe(item);
  else view_->host()->on_channel_subscribe(item);
}

// ---- Context menu ----

QVariantList ContentTableViewController::selected_items() const {
  QVariantList items;
  if (!model_ || !view_->selectionModel()) return items;
  // Items follow the order of selectedRows, one map per selected row.
  for (const QModelIndex& index : view_->selectionModel()->selectedRows()) items << model_->item(index.row());
  return items;
}

QMenu* ContentTableViewController::build_context_menu() {
  const QVariantList items = selected_items();
  // Returns nullptr when there is no model or no selection, so callers must check.
  if (!model_ || items.isEmpty()) return nullptr;
  // The menu is a child of the view; on_context_menu makes it delete itself on close, and other
  // callers decide its lifetime.
  auto* menu = new CorvaneActionMenu(view_);
  menu->setObjectName(QStringLiteral("content_table_menu"));
  // Each action is connected with this controller as context, so triggering it after the
  // controller is destroyed does nothing.
  const auto add = [&](const char* text, const char* name, auto slot) {
    QAction* action = menu->addAction(tr_default(text));
    action->setObjectName(QString::fromLatin1(name));
    connect(action, &QAction::triggered, this, slot);
  };
  const QVariantMap first = items.first().toMap();
  if (items.size() == 1 && is_regular_torrent(first)) {
    add(" Download ", "menu_download", [this, first] { view_->start_download_from_dataitem(first); });
    if (checks_health() && model_->has_column(Column::HEALTH))
      add(" Recheck health", "menu_recheck_health", [this, first] { check_torrent_health(first, /*forced=*/true); });
  }
  if (items.size() == 1 && item_type(first) == CHANNEL_TORRENT && !is_personal(first) &&
      model_->has_column(Column::SUBSCRIBED) && view_->host()) {
    if (first.value(QStringLiteral("subscribed")).toBool())
      add("Unsubscribe channel", "menu_unsubscribe", [this, first] { view_->host()->on_channel_unsubscribe(first); });
    else
      add("Subscribe channel", "menu_subscribe", [this, first] { view_->host()->on_channel_subscribe(first); });
  }
  menu->addSeparator();
  bool has_content = false;
  // Copying is offered if any selected item is a regular torrent, a channel or a collection.
  for (const QVariant& item : items)
    if (is_regular_torrent(item.toMap()) || is_channel_or_collection(item.toMap())) has_content = true;
  // Read-only models offer copying into the personal channel; editable models offer move, rename,
  // category change and removal instead.
  if (!model_->edit_enabled()) {
    if (has_content && view_->host() && view_->host()->add_to_channel_dialog())
      add(" Copy into personal channel", "menu_copy", [this] { copy_selected_to_channel(); });
  } else {
    if (view_->host() && view_->host()->add_to_channel_dialog())
      add(" Move ", "menu_move", [this] { move_selected_to_channel(); });
    // Captured when the menu is built, so Rename and Change category act on the row that was
    // current at right-click time.
    const QModelIndex current = view_->currentIndex();
    add(" Rename ", "menu_rename", [this, current] {
      if (current.isValid()) view_->edit(model_->index(current.row(), model_->column_position(Column::NAME)));
    });
    add(" Change category ", "menu_change_category", [this, current] {
      const int column = model_->column_position(Column::CATEGORY);
      // The CATEGORY column may be absent (position -1), in which case nothing is edited.
      if (current.isValid() && column >= 0) view_->edit(model_->index(current.row(), column));
    });
    menu->addSeparator();
    add(" Remove from channel", "menu_remove", [this] { view_->on_delete_button_clicked(); });
  }
  return menu;
}

void ContentTableViewController::on_context_menu(const QPoint& position) {
  // Right clicks outside any row show no menu.
  if (!view_->indexAt(position).isValid()) return;
  QMenu* menu = build_context_menu();
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The request position is in viewport coordinates, so it is mapped from the viewport, not the
  // view.
  menu->popup(view_->viewport()->mapToGlobal(position));
}

void ContentTableViewController::copy_selected_to_channel() {
  const QVariantList items = selected_items();
  ContentHost* host = view_->host();
  if (items.isEmpty() || !host) return;
  QVariantList sources;
  for (const QVariant& item : items) {
    const QVariantMap map = item.toMap();
    // Only public_key and id are sent to identify each selected entry.
    sources << QVariantMap{{"public_key", map.value(QStringLiteral("public_key"))}, {"id", map.value(QStringLiteral("id"))}};
  }
  // The dialog calls back with the channel id the user picked.
  host->add_to_channel_dialog()->show_dialog(
      [this, sources](qint64 channel_id) {
        RequestManager* manager = RequestManager::shared();
        // The host is looked up again because it may be gone by the time the dialog answers.
        ContentHost* host = view_->host();
        if (!manager || !host) return;
        RequestOptions options;
        options.context = this;
        options.data = sources;
        manager->post(QStringLiteral("collections/mychannel/%1/copy").arg(channel_id),
                      [this](const QVariant&) {
                        if (ContentHost* host = view_->host())
                          host->tray_show_message(tr_default("Channel update"), tr_default("Torrent(s) added to your channel"));
                      },
                      options);
      },
      tr_default("Copy"));
}

void ContentTableViewController::move_selected_to_channel() {
  const QVariantList items = selected_items();
  ContentHost* host = view_->host();
  if (items.isEmpty() || !host) return;
  host->add_to_channel_dialog()->show_dialog(
      [this, items](qint64 channel_id) {
        RequestManager* manager = RequestManager::shared();
        if (!manager || !model_) return;
        QVariantList changes;
        for (const QVariant& item : items) {
          const QVariantMap map = item.toMap();
          changes << QVariantMap{{"public_key", map.value(QStringLiteral("public_key"))},
                                 {"id", map.value(QStringLiteral("id"))},
                                 {"origin_id", channel_id}};
        }
        // The rows are removed locally before the patch request is sent.
        model_->remove_items(items);
        RequestOptions options;
        options.context = this;
        options.data = changes;
        manager->patch(QStringLiteral("metadata"), {}, options);
      },
      tr_default("Move"));
}

}  // namespace corvane::gui
