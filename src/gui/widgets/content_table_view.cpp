/*
 * Displays a RemoteTableModel as rows painted by CorvaneContentDelegate and keeps that delegate's
 * hover and tag-visibility state in step with the mouse and the settings. Row heights come from
 * row_height for the rows a model signal names, and the name column's width is cached in
 * last_name_width_ so that all rows are measured again only when that width changes. Presses over
 * a row's edit-tags area, snippet torrents or download button are resolved against rectangles
 * computed from the model item. Those actions go out through the ContentHost given with set_host:
 * downloads become magnet links passed to handle_uri, and saved tags are sent as a PATCH to the
 * shared RequestManager. A single-shot timer delays the loading spinner so that short loads never
 * show it.
 */
#include "gui/widgets/content_table_view.hpp"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QScrollBar>

#include "common/logging.hpp"
#include "gui/dialogs/edit_metadata_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/utilities/formatting.hpp"
#include "gui/widgets/content_host.hpp"
#include "gui/widgets/table_content_delegate.hpp"
#include "gui/widgets/table_content_model.hpp"

namespace corvane::gui {
namespace {

// Created once, on the first call, and shared by every view.
const common::Logger& log() {
  static const auto logger = common::get_logger("CorvaneContentTableView");
  return logger;
}

// Spinner side in pixels, and the delay before it appears.
constexpr int SPINNER_SIZE = 100;
constexpr int SPINNER_DELAY_MS = 100;

}  // namespace

CorvaneContentTableView::CorvaneContentTableView(QWidget* parent)
    : QTableView(parent),
      delegate_(new CorvaneContentDelegate(this)),
      spinner_(new QLabel(this)),
      spinner_movie_(new QMovie(image_path(QStringLiteral("spinner.gif")), QByteArray(), this)),
      spinner_timer_(new QTimer(this)) {
  setItemDelegate(delegate_);
  // Tracking on both the view and its viewport makes mouseMoveEvent fire with no button held,
  // which the hover highlight needs.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Rows are never edited in the table; tags change only through EditMetadataDialog.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setWordWrap(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalHeader()->hide();
  // Heights are set row by row as rows arrive: measuring every row would not scale.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  update_default_row_height();
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSortIndicatorShown(true);
  // A section of -1 shows no column as sorted at first.
  horizontalHeader()->setSortIndicator(-1, Qt::DescendingOrder);
  horizontalHeader()->setStretchLastSection(false);
  // Right clicks raise customContextMenuRequested for the owner to build a menu.
  setContextMenuPolicy(Qt::CustomContextMenu);

  spinner_->setObjectName(QStringLiteral("content_table_spinner"));
  spinner_->setFixedSize(SPINNER_SIZE, SPINNER_SIZE);
  spinner_->setAlignment(Qt::AlignCenter);
  spinner_movie_->setScaledSize(QSize(SPINNER_SIZE, SPINNER_SIZE));
  spinner_->setMovie(spinner_movie_);
  spinner_->hide();
  spinner_timer_->setSingleShot(true);
  // Centres the spinner in the current size: an 800x600 view puts it at (350, 250).
  connect(spinner_timer_, &QTimer::timeout, this, [this] {
    spinner_->move((width() - SPINNER_SIZE) / 2, (height() - SPINNER_SIZE) / 2);
    spinner_->show();
    spinner_->raise();
    spinner_movie_->start();
  });

  connect(this, &QTableView::clicked, this, &CorvaneContentTableView::on_clicked);
  connect(this, &QTableView::doubleClicked, this, &CorvaneContentTableView::on_double_clicked);
  // A double-clicked torrent takes the same download path as a snippet torrent click.
  connect(this, &CorvaneContentTableView::torrent_doubleclicked, this,
          &CorvaneContentTableView::start_download_from_dataitem);
  connect(delegate_, &CorvaneContentDelegate::download_button_clicked, this,
          &CorvaneContentTableView::start_download_from_index);
}

EditMetadataDialog* CorvaneContentTableView::edit_metadata_dialog() const { return edit_dialog_; }

RemoteTableModel* CorvaneContentTableView::content_model() const { return qobject_cast<RemoteTableModel*>(model()); }

int CorvaneContentTableView::row_count() const { return model() ? model()->rowCount() : 0; }

void CorvaneContentTableView::setModel(QAbstractItemModel* new_model) {
  // The previous model's connections are dropped first, otherwise its signals would resize rows of
  // the new model.
  for (const auto& connection : std::as_const(model_connections_)) disconnect(connection);
  model_connections_.clear();
  // Hover refers to a row of the old model, so it is cleared before the switch.
  clear_hover();
  QTableView::setModel(new_model);
  // Since columnWidth is never negative, -1 guarantees that resize_columns below sees a changed
  // width and measures every row of the new model.
  last_name_width_ = -1;
  if (!new_model) return;
  // Inserted or changed rows are measured one range at a time; reset and layout changes can move
  // any row, so they measure all rows.
  model_connections_ << connect(new_model, &QAbstractItemModel::rowsInserted, this,
                                [this](const QModelIndex&, int first, int last) { update_row_heights(first, last); });
  model_connections_ << connect(new_model, &QAbstractItemModel::dataChanged, this,
                                [this](const QModelIndex& top_left, const QModelIndex& bottom_right) {
                                  update_row_heights(top_left.row(), bottom_right.row());
                                });
  model_connections_ << connect(new_model, &QAbstractItemModel::modelReset, this,
                                &CorvaneContentTableView::update_all_row_heights);
  model_connections_ << connect(new_model, &QAbstractItemModel::layoutChanged, this,
                                &CorvaneContentTableView::update_all_row_heights);
  resize_columns();
}

void CorvaneContentTableView::set_tags_shown(bool shown) {
  // Returning early skips measuring every row again when nothing changed.
  if (delegate_->tags_shown == shown) return;
  delegate_->tags_shown = shown;
  update_default_row_height();
  update_all_row_heights();
}

void CorvaneContentTableView::update_default_row_height() {
  // Most rows are torrents: with their height as the default, a channel of torrents without
  // tags needs no row resized at all.
  verticalHeader()->setDefaultSectionSize(delegate_->tags_shown ? TAGS_TOP + TAG_HEIGHT + 10 : DEFAULT_ROW_HEIGHT);
}

bool CorvaneContentTableView::tags_shown() const { return delegate_->tags_shown; }

int CorvaneContentTableView::name_column_width() const {
  const RemoteTableModel* model = content_model();
  if (!model) return 0;
  const int position = model->column_position(Column::NAME);
  // Gives 0 without a model or when the model has no name column.
  return position < 0 ? 0 : columnWidth(position);
}

void CorvaneContentTableView::resize_columns() {
  const RemoteTableModel* model = content_model();
  if (!model) return;
  int others = 0;
  // Sums the defined widths of all columns; any column whose definition has a width of 0 or less
  // takes what is left.
  for (const Column column : model->columns()) others += column_definition(column).width;
  // Before the viewport has a width, 800 is assumed. With 1000 pixels available and 400 defined,
  // the remaining column gets 1000-400-20 = 580, and never less than 100.
  const int available = viewport()->width() > 0 ? width() : 800;
  for (int section = 0; section < model->columnCount(); ++section) {
    const int width = column_definition(model->column_at(section)).width;
    setColumnWidth(section, width > 0 ? width : std::max(100, available - others - 20));
  }
  // Titles wrap by the name column's width, so rows are measured again only when that width moved.
  if (name_column_width() != last_name_width_) update_all_row_heights();
}

void CorvaneContentTableView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  resize_columns();
  // Keeps a visible spinner centred as the view resizes.
  if (spinner_->isVisible()) spinner_->move((width() - SPINNER_SIZE) / 2, (height() - SPINNER_SIZE) / 2);
}

void CorvaneContentTableView::update_row_heights(int first, int last) {
  const RemoteTableModel* model = content_model();
  if (!model) return;
  const int name_width = name_column_width();
  QHeaderView* rows = verticalHeader();
  // The range is clipped to the model. For an empty model, update_all_row_heights passes last = -1
  // and nothing runs.
  for (int row = std::max(0, first); row <= last && row < model->rowCount(); ++row) {
    const int height = row_height(model->item(row), name_width, delegate_->tags_shown);
    // Sections are resized only when the height differs, to spare the header's layout work.
    if (rows->sectionSize(row) != height) rows->resizeSection(row, height);
  }
}

void CorvaneContentTableView::update_all_row_heights() {
  // Records the width first, so resize_columns can skip this pass the next time it finds the same
  // width.
  last_name_width_ = name_column_width();
  if (const RemoteTableModel* model = content_model()) update_row_heights(0, model->rowCount() - 1);
}

// ---- Loading animation ----

void CorvaneContentTableView::show_loading_animation_delayed() {
  // A spinner already shown or pending is left alone, so repeated calls don't push the delay back.
  if (!spinner_->isVisible() && !spinner_timer_->isActive()) spinner_timer_->start(SPINNER_DELAY_MS);
}

void CorvaneContentTableView::hide_loading_animation() {
  // Stopping the timer too keeps a pending spinner from appearing after the load has ended.
  spinner_timer_->stop();
  spinner_movie_->stop();
  spinner_->hide();
}

// A pending spinner counts as loading.
bool CorvaneContentTableView::loading() const { return spinner_->isVisible() || spinner_timer_->isActive(); }

// ---- Click areas and hover ----

QRect CorvaneContentTableView::edit_tags_rect(int row) const {
  const RemoteTableModel* model = content_model();
  // The edit area exists only while tags are shown, and only for a valid row.
  if (!model || row < 0 || row >= model->rowCount() || !delegate_->tags_shown) return {};
  const int position = model->column_position(Column::NAME);
  if (position < 0) return {};
  // The area comes from layout_title over the name cell's visual rectangle.
  return layout_title(visualRect(model->index(row, position)), model->item(row), true).edit_rect;
}

QRect CorvaneContentTableView::download_rect(int row) const {
  const RemoteTableModel* model = content_model();
  if (!model || row < 0 || row >= model->rowCount()) return {};
  const int position = model->column_position(Column::ACTIONS);
  // Only regular torrents have a download button.
  if (position < 0 || !is_regular_torrent(model->item(row))) return {};
  return download_button_rect(visualRect(model->index(row, position)));
}

QList<QRect> CorvaneContentTableView::snippet_rects(int row) const {
  const RemoteTableModel* model = content_model();
  if (!model || row < 0 || row >= model->rowCount()) return {};
  const int position = model->column_position(Column::NAME);
  // Only snippet rows have per-torrent areas, one rectangle per torrent in the snippet.
  if (position < 0 || item_type(model->item(row)) != SNIPPET) return {};
  return snippet_torrent_rects(visualRect(model->index(row, position)), model->item(row));
}

void CorvaneContentTableView::clear_hover() {
  // -1 and false mean that no row, edit area or snippet torrent is hovered.
  delegate_->hover_row = -1;
  delegate_->hover_over_tag_edit = false;
  delegate_->hover_snippet_torrent = -1;
  viewport()->unsetCursor();
  viewport()->update();
}

void CorvaneContentTableView::mouseMoveEvent(QMouseEvent* event) {
  QTableView::mouseMoveEvent(event);
  // Over empty space, indexAt gives row -1; snippet_rects(-1) then returns nothing.
  const int row = indexAt(event->pos()).row();
  const bool over_edit = row >= 0 && edit_tags_rect(row).contains(event->pos());
  int over_torrent = -1;
  const QList<QRect> torrents = snippet_rects(row);
  for (int i = 0; i < torrents.size(); ++i)
    if (torrents[i].contains(event->pos())) over_torrent = i;
  const bool over_download = row >= 0 && download_rect(row).contains(event->pos());
  // The viewport is repainted only when the hover state changed, not on every move.
  if (row != delegate_->hover_row || over_edit != delegate_->hover_over_tag_edit ||
      over_torrent != delegate_->hover_snippet_torrent) {
    delegate_->hover_row = row;
    delegate_->hover_over_tag_edit = over_edit;
    delegate_->hover_snippet_torrent = over_torrent;
    viewport()->update();
  }
  // The hand cursor marks any clickable area under the pointer.
  if (over_edit || over_torrent >= 0 || over_download) viewport()->setCursor(Qt::PointingHandCursor);
  else viewport()->unsetCursor();
}

bool CorvaneContentTableView::viewportEvent(QEvent* event) {
  // Clears hover when the pointer leaves the viewport, since no move event will come to do it.
  if (event->type() == QEvent::Leave) clear_hover();
  return QTableView::viewportEvent(event);
}

void CorvaneContentTableView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  const RemoteTableModel* model = content_model();
  if (!index.isValid() || !model) {
    QTableView::mousePressEvent(event);
    return;
  }
  if (event->button() == Qt::RightButton) {
    // A right click selects the row (keeping a selection it belongs to) and nothing more.
    if (!selectionModel()->isRowSelected(index.row(), {})) selectRow(index.row());
    return;
  }
  const QVariantMap item = model->item(index.row());
  // A press on a snippet row starts the download of the torrent under the pointer, if any. The
  // base handler is never called, so snippet rows are not selected and don't emit clicked.
  if (item_type(item) == SNIPPET) {
    const QList<QRect> torrents = snippet_rects(index.row());
    const QVariantList in_snippet = item.value(QStringLiteral("torrents_in_snippet")).toList();
    // Both lists bound the loop, so a rectangle without a matching torrent map is ignored.
    for (int i = 0; i < torrents.size() && i < in_snippet.size(); ++i)
      if (torrents[i].contains(event->pos())) start_download_from_dataitem(in_snippet[i].toMap());
    return;
  }
  // A left press on the edit-tags area opens the editor and does not select the row.
  if (event->button() == Qt::LeftButton && edit_tags_rect(index.row()).contains(event->pos())) {
    open_edit_metadata_dialog(index);
    return;
  }
  QTableView::mousePressEvent(event);
}

void CorvaneContentTableView::on_clicked(const QModelIndex& index) {
  const RemoteTableModel* model = content_model();
  if (!model || !index.isValid()) return;
  // With Ctrl or Shift held, the click only changes the selection.
  if (QApplication::keyboardModifiers() != Qt::NoModifier) return;
  // Clicks in these columns never open the item.
  switch (model->column_at(index.column())) {
    case Column::ACTIONS:
    case Column::STATUS:
    case Column::VOTES:
    case Column::SUBSCRIBED:
    case Column::HEALTH:
      return;
    default:
      break;
  }
  const QVariantMap item = model->item(index.row());
  // Channels and collections emit channel_clicked and regular torrents emit torrent_clicked; other
  // items emit nothing.
  if (is_channel_or_collection(item)) emit channel_clicked(item);
  else if (is_regular_torrent(item)) emit torrent_clicked(item);
}

void CorvaneContentTableView::on_double_clicked(const QModelIndex& index) {
  const RemoteTableModel* model = content_model();
  if (!model || !index.isValid()) return;
  const QVariantMap item = model->item(index.row());
  if (is_regular_torrent(item)) emit torrent_doubleclicked(item);
}

void CorvaneContentTableView::deselect_all_rows() {
  if (selectionModel()) selectionModel()->clearSelection();
}

// ---- Downloads ----

void CorvaneContentTableView::start_download_from_index(const QModelIndex& index) {
  const RemoteTableModel* model = content_model();
  if (!model || !index.isValid()) return;
  start_download_from_dataitem(model->item(index.row()));
}

void CorvaneContentTableView::start_download_from_dataitem(const QVariantMap& item) {
  // The magnet link is built from the item's infohash and name. Without a host, the link is
  // dropped.
  const QString link = magnet_link(item.value(QStringLiteral("infohash")).toString(), item.value(QStringLiteral("name")).toString());
  if (link.isEmpty()) return;
  if (host_) host_->handle_uri(link);
}

void CorvaneContentTableView::on_delete_button_clicked() {
  // Deleting works only on a PersonalChannelsModel whose editing is enabled; the selected rows go
  // to delete_rows in one call.
  auto* model = qobject_cast<PersonalChannelsModel*>(content_model());
  if (!model || !model->edit_enabled() || !selectionModel()) return;
  QList<int> rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows << index.row();
  model->delete_rows(rows);
}

// ---- The tag editor ----

void CorvaneContentTableView::open_edit_metadata_dialog(const QModelIndex& index) {
  const RemoteTableModel* model = content_model();
  if (!model || !index.isValid() || !host_) return;
  // Closes an open editor first, so at most one exists; edit_dialog_ is a QPointer and becomes
  // null when its dialog is destroyed.
  if (edit_dialog_) edit_dialog_->close_dialog();
  // The dialog keeps the row number and hands it back through save_button_clicked.
  auto* dialog = new EditMetadataDialog(host_->dialog_parent(), model->item(index.row()), index.row());
  edit_dialog_ = dialog;
  connect(dialog, &EditMetadataDialog::save_button_clicked, this, &CorvaneContentTableView::save_edited_metadata);
  dialog->show();
}

void CorvaneContentTableView::save_edited_metadata(int row, const QVariantList& statements) {
  RemoteTableModel* model = content_model();
  RequestManager* manager = RequestManager::shared();
  // The row from the dialog is checked again, because the model may have changed while the editor
  // was open.
  if (!model || !manager || row < 0 || row >= model->rowCount()) return;
  const QVariantMap item = model->item(row);
  const QString infohash = item.value(QStringLiteral("infohash")).toString();
  // The identity is captured instead of the row because rows can move before the reply arrives;
  // row_of finds the item again, and gives -1 if it is gone.
  const QString identity = item_identity(item);
  RequestOptions options;
  options.context = this;
  // The request body is {"statements": [...]}, sent as a PATCH to knowledge/<infohash>.
  options.data = QVariantMap{{"statements", statements}};
  manager->patch(QStringLiteral("knowledge/%1").arg(infohash),
                 [this, identity, statements](const QVariant& result) {
                   // A reply without success=true leaves the editor open and the row unchanged.
                   if (!result.toMap().value(QStringLiteral("success")).toBool()) return;
                   if (edit_dialog_) edit_dialog_->close_dialog();
                   RemoteTableModel* current = content_model();
                   const int at = current ? current->row_of(identity) : -1;
                   if (at < 0) return;
                   QVariantMap updated = current->item(at);
                   updated.insert(QStringLiteral("statements"), statements);
                   // The row shows the new statements only after the core accepted them, and
                   // edited_metadata carries the updated item to listeners.
                   current->replace_item(at, updated);
                   emit edited_metadata(updated);
                 },
                 options);
  // Logged when the request is sent, not when it succeeds.
  log()->info("Saving {} statements of {}", statements.size(), infohash);
}

}  // namespace corvane::gui
