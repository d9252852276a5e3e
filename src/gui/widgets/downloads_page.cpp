/*
 * Runs the downloads page: a sorted list with one DownloadWidgetItem per infohash, a details pane
 * for a single selection, status filters, and the actions behind the buttons and the context menu.
 * A single-shot refresh timer drives load_downloads, which asks the core for all downloads.
 * on_received_downloads drops stale replies by request id and keeps a loading row while
 * checkpoints still load. After that it creates, updates and deletes rows so that items_ matches
 * the reply. Actions send PATCH, DELETE, GET or PUT requests for the selected rows and ask for an
 * earlier refresh to show their effect. initialize_downloads_page must run before the other
 * methods, which use the widget pointers it sets.
 */
#include "gui/widgets/downloads_page.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include "common/logging.hpp"
#include "gui/dialogs/add_to_channel_dialog.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/formatting.hpp"
#include "gui/widgets/corvane_action_menu.hpp"
#include "gui/widgets/download_widget_item.hpp"
#include "gui/widgets/downloads_details_tab_widget.hpp"
#include "gui/widgets/tab_button_panel.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("DownloadsPage");
  return logger;
}

// Holds every status code of DownloadStatusCode. It is used by the all filter and by any filter
// value without its own set.
const QSet<int> ALL_STATUSES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const QSet<int> DOWNLOADING_STATUSES = {DLSTATUS_DOWNLOADING};
const QSet<int> COMPLETED_STATUSES = {DLSTATUS_SEEDING};
// Active means every status except the two stopped ones.
const QSet<int> ACTIVE_STATUSES = {DLSTATUS_ALLOCATING_DISKSPACE, DLSTATUS_WAITING4HASHCHECK, DLSTATUS_HASHCHECKING,
                                   DLSTATUS_DOWNLOADING,          DLSTATUS_SEEDING,           DLSTATUS_METADATA,
                                   DLSTATUS_CIRCUITS,             DLSTATUS_EXIT_NODES};
const QSet<int> INACTIVE_STATUSES = {DLSTATUS_STOPPED, DLSTATUS_STOPPED_ON_ERROR};

// DOWNLOADS_FILTER_CHANNELS falls to the default here, but passes_filter handles it before any
// status lookup.
const QSet<int>& statuses_of(int filter) {
  switch (filter) {
    case DownloadsPage::DOWNLOADS_FILTER_DOWNLOADING: return DOWNLOADING_STATUSES;
    case DownloadsPage::DOWNLOADS_FILTER_COMPLETED: return COMPLETED_STATUSES;
    case DownloadsPage::DOWNLOADS_FILTER_ACTIVE: return ACTIVE_STATUSES;
    case DownloadsPage::DOWNLOADS_FILTER_INACTIVE: return INACTIVE_STATUSES;
    default: return ALL_STATUSES;
  }
}

// Maps tab button object names to filters. on_filter_tab treats a name missing here as the all
// filter.
const QMap<QString, DownloadsPage::Filter>& filter_buttons() {
  static const QMap<QString, DownloadsPage::Filter> buttons{
      {QStringLiteral("downloads_all_button"), DownloadsPage::DOWNLOADS_FILTER_ALL},
      {QStringLiteral("downloads_downloading_button"), DownloadsPage::DOWNLOADS_FILTER_DOWNLOADING},
      {QStringLiteral("downloads_completed_button"), DownloadsPage::DOWNLOADS_FILTER_COMPLETED},
      {QStringLiteral("downloads_active_button"), DownloadsPage::DOWNLOADS_FILTER_ACTIVE},
      {QStringLiteral("downloads_inactive_button"), DownloadsPage::DOWNLOADS_FILTER_INACTIVE},
      {QStringLiteral("downloads_channels_button"), DownloadsPage::DOWNLOADS_FILTER_CHANNELS},
  };
  return buttons;
}

// Opens a folder chooser without a nested event loop.
void choose_folder(QWidget* parent, const QString& caption, const QString& start,
                   std::function<void(const QString&)> on_chosen) {
  auto* dialog = new QFileDialog(parent, caption, start.isEmpty() ? QDir::homePath() : start);
  dialog->setObjectName(QStringLiteral("downloads_folder_dialog"));
  // The dialog deletes itself when closed, so no other code owns it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // parent is the connection's context, so the callback is dropped if the page is destroyed while
  // the dialog is open. It runs only when a folder was actually chosen.
  QObject::connect(dialog, &QFileDialog::filesSelected, parent, [on_chosen = std::move(on_chosen)](const QStringList& folders) {
    if (!folders.isEmpty()) on_chosen(folders.first());
  });
  dialog->open();
}

}  // namespace

// The timer is single-shot, so each refresh decides through schedule_downloads_timer when the next
// one runs.
DownloadsPage::DownloadsPage(QWidget* parent) : QWidget(parent), refresh_timer_(new QTimer(this)) {
  refresh_timer_->setSingleShot(true);
  connect(refresh_timer_, &QTimer::timeout, this, &DownloadsPage::load_downloads);
}

// Repeated calls, for example from start_loading_downloads, stop at the guard. Every widget
// pointer is set here before any other method uses it.
void DownloadsPage::initialize_downloads_page() {
  if (initialized_) return;
  initialized_ = true;
  load_form_into(QStringLiteral("downloadspage.ui"), this);
  downloads_list_ = find_child<QTreeWidget>(this, QStringLiteral("downloads_list"));
  details_ = find_child<DownloadsDetailsTabWidget>(this, QStringLiteral("download_details_widget"));
  tab_panel_ = find_child<TabButtonPanel>(this, QStringLiteral("downloads_tab"));
  filter_input_ = find_child<QLineEdit>(this, QStringLiteral("downloads_filter_input"));
  start_button_ = find_child<QPushButton>(this, QStringLiteral("start_download_button"));
  stop_button_ = find_child<QPushButton>(this, QStringLiteral("stop_download_button"));
  remove_button_ = find_child<QPushButton>(this, QStringLiteral("remove_download_button"));

  downloads_list_->setColumnCount(DownloadWidgetItem::COLUMN_COUNT);
  downloads_list_->header()->resizeSection(DownloadWidgetItem::DATE_ADDED, 146);
  downloads_list_->header()->resizeSection(DownloadWidgetItem::NAME, 260);
  downloads_list_->setSortingEnabled(true);
  downloads_list_->sortByColumn(DownloadWidgetItem::DATE_ADDED, Qt::AscendingOrder);
  downloads_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  downloads_list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(downloads_list_, &QTreeWidget::itemSelectionChanged, this, &DownloadsPage::on_selection_changed);
  connect(downloads_list_, &QTreeWidget::customContextMenuRequested, this, &DownloadsPage::on_context_menu);

  details_->initialize_details_widget();
  // The pane stays hidden until exactly one row is selected.
  details_->hide();
  connect(details_, &DownloadsDetailsTabWidget::tray_message, this, &DownloadsPage::tray_message);
  // load_downloads asks for files or peers only for the tab currently shown. Switching to one of
  // those tabs therefore requests an early refresh to fill it.
  connect(details_, &QTabWidget::currentChanged, this, [this](int tab) {
    // The files and peers come only with refreshes made while their tab shows.
    if (tab == DownloadsDetailsTabWidget::TAB_FILES || tab == DownloadsDetailsTabWidget::TAB_PEERS)
      schedule_downloads_timer(ON_SHOW_REFRESH_MS);
  });

  tab_panel_->initialize();
  connect(tab_panel_, &TabButtonPanel::clicked_tab_button, this, &DownloadsPage::on_filter_tab);
  tab_panel_->select_tab_button(QStringLiteral("downloads_all_button"));
  connect(filter_input_, &QLineEdit::textChanged, this, &DownloadsPage::on_filter_text_changed);

  connect(start_button_, &QPushButton::clicked, this, &DownloadsPage::on_start_download_clicked);
  connect(stop_button_, &QPushButton::clicked, this, &DownloadsPage::on_stop_download_clicked);
  connect(remove_button_, &QPushButton::clicked, this, &DownloadsPage::on_remove_download_clicked);
  update_buttons();
}

void DownloadsPage::set_add_to_channel_dialog(AddToChannelDialog* dialog) { add_to_channel_dialog_ = dialog; }

// ---- Refreshing ----

void DownloadsPage::start_loading_downloads() {
  // May run before the page was ever shown. It initializes the page, lifts a stop, and adds the
  // loading row only when there are no rows and no loading row yet.
  initialize_downloads_page();
  refreshing_stopped_ = false;
  if (!loading_item_ && items_.isEmpty()) add_loading_item();
  schedule_downloads_timer(ON_SHOW_REFRESH_MS);
}

void DownloadsPage::stop_refreshing_downloads() {
  // While stopped, schedule_downloads_timer and load_downloads do nothing until
  // start_loading_downloads clears the flag.
  refreshing_stopped_ = true;
  refresh_timer_->stop();
}

void DownloadsPage::add_loading_item() {
  // The placeholder row cannot be selected and shows its label in the progress column. The whole
  // list accepts no selection until on_received_downloads removes the row.
  loading_item_ = new QTreeWidgetItem();
  loading_item_->setFlags(Qt::NoItemFlags);
  downloads_list_->addTopLevelItem(loading_item_);
  loading_label_ = new QLabel(tr_default("Loading..."));
  loading_label_->setObjectName(QStringLiteral("downloads_loading_label"));
  loading_label_->setTextFormat(Qt::PlainText);
  downloads_list_->setItemWidget(loading_item_, DownloadWidgetItem::PROGRESS, loading_label_);
  downloads_list_->setSelectionMode(QAbstractItemView::NoSelection);
}

// Only brings a pending refresh forward, never pushes it back. With 300 ms left, a request for
// 2000 ms keeps the timer; with 4000 ms left, a request for 500 ms restarts it at 500 ms.
void DownloadsPage::schedule_downloads_timer(int interval_ms) {
  if (refreshing_stopped_) return;
  if (refresh_timer_->isActive() && refresh_timer_->remainingTime() <= interval_ms) return;
  refresh_timer_->start(interval_ms);
}

void DownloadsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Before initialization the widget pointers are unset, so showing the page alone does not
  // refresh it.
  if (initialized_) schedule_downloads_timer(ON_SHOW_REFRESH_MS);
}

void DownloadsPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hidden page stops refreshing: the timer stops, and load_downloads only reschedules while the
  // page is visible.
  refresh_timer_->stop();
}

void DownloadsPage::load_downloads() {
  auto* manager = RequestManager::shared();
  if (!manager || refreshing_stopped_) return;
  // Piece maps are always requested. Peers or files, at most one of the two, are requested only
  // for the tab the visible pane shows.
  QVariantMap params{{"get_pieces", 1}};
  if (details_->isVisible()) {
    if (details_->currentIndex() == DownloadsDetailsTabWidget::TAB_PEERS) params.insert(QStringLiteral("get_peers"), 1);
    else if (details_->currentIndex() == DownloadsDetailsTabWidget::TAB_FILES) params.insert(QStringLiteral("get_files"), 1);
  }
  RequestOptions options;
  // A failing refresh every few seconds must not pile up dialogs; the next one tries again.
  options.capture_errors = false;
  options.context = this;
  options.url_params = params;
  manager->get(QStringLiteral("downloads"), [this](const QVariant& result) { on_received_downloads(result); }, options);
  // The next refresh is scheduled as soon as this request is sent, not when its reply arrives, so
  // a reply that never comes does not end the cycle.
  if (isVisible()) schedule_downloads_timer(REFRESH_INTERVAL_MS);
}

void DownloadsPage::on_received_downloads(const QVariant& result) {
  const QVariantMap reply = result.toMap();
  if (reply.contains(QStringLiteral("error"))) {
    log()->warn("The download list could not be had: {}", RequestManager::error_message(reply));
    return;
  }
  if (!reply.contains(QStringLiteral("downloads"))) return;
  const qint64 request_id = reply.value(QStringLiteral("_request_id")).toLongLong();
  // Replies can arrive out of order. One whose _request_id is not above the last processed id is
  // dropped, for example id 7 arriving after 8.
  if (request_id <= last_processed_request_id_) {
    log()->warn("Ignoring old request {} (last processed request id: {})", request_id, last_processed_request_id_);
    return;
  }
  last_processed_request_id_ = request_id;

  const QVariantMap checkpoints = reply.value(QStringLiteral("checkpoints")).toMap();
  // While checkpoints are still loading, the reply's downloads are not shown. The label gives
  // loaded/total once total is known, and the page asks again after one second.
  if (loading_item_ && !checkpoints.value(QStringLiteral("all_loaded")).toBool()) {
    const QVariant total = checkpoints.value(QStringLiteral("total"));
    if (!total.isNull() && total.isValid())
      loading_label_->setText(tr_format("%1/%2 checkpoints", {checkpoints.value(QStringLiteral("loaded")).toString(),
                                                              total.toString()}));
    if (isVisible()) schedule_downloads_timer(1000);
    return;
  }
  if (loading_item_) {
    delete loading_item_;
    loading_item_ = nullptr;
    loading_label_ = nullptr;
  }
  // Selection was disabled while the loading row was shown.
  downloads_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);

  // The totals are rebuilt from scratch on every reply and summed over every listed download,
  // channel downloads included.
  total_download_ = 0;
  total_upload_ = 0;
  QSet<QString> listed;
  for (const QVariant& value : reply.value(QStringLiteral("downloads")).toList()) {
    const QVariantMap download = value.toMap();
    const QString infohash = download.value(QStringLiteral("infohash")).toString();
    // Records without an infohash are skipped, so they are neither listed nor kept.
    if (infohash.isEmpty()) continue;
    listed.insert(infohash);
    if (!download.value(QStringLiteral("channel_download")).toBool())
      emit node_info_updated({{"infohash", infohash}, {"progress", download.value(QStringLiteral("progress"))}});
    DownloadWidgetItem* item = items_.value(infohash);
    const bool is_new = item == nullptr;
    if (is_new) {
      item = new DownloadWidgetItem();
      items_.insert(infohash, item);
    }
    // The item gets its data before it enters the sorted tree. Its progress bar is attached only
    // after the item is in the tree, as DownloadWidgetItem requires.
    item->update_with_download(download);
    if (is_new) {
      downloads_list_->addTopLevelItem(item);
      item->attach_progress_bar();
    }
    total_download_ += download.value(QStringLiteral("speed_down")).toDouble();
    total_upload_ += download.value(QStringLiteral("speed_up")).toDouble();
    // The pane is refreshed only while it is visible and shows this very download.
    if (details_->isVisible() && details_->infohash() == infohash) details_->update_with_download(download);
  }
  // Every row whose infohash the reply no longer lists is deleted. erase returns the next
  // iterator, so this branch advances without ++it. If the pane shows the removed download, it
  // forgets and hides it first.
  for (auto it = items_.begin(); it != items_.end();) {
    if (listed.contains(it.key())) {
      ++it;
      continue;
    }
    if (details_->infohash() == it.key()) {
      details_->forget_download();
      details_->hide();
    }
    delete it.value();
    it = items_.erase(it);
  }

  emit tray_tooltip(tr_format("Down: %1, Up: %2", {format_speed(total_download_), format_speed(total_upload_)}));
  // Visibility and buttons follow the new statuses, so a download whose status changed can leave
  // or enter the current filter.
  update_item_visibility();
  update_buttons();
  emit received_downloads(reply);
}

// ---- Filters and selection ----

bool DownloadsPage::passes_filter(const QVariantMap& download, int filter, const QString& text) {
  // text must already be lower case, as on_filter_text_changed stores it, and empty text matches
  // every name. Channel downloads appear only under the channels filter, where status is ignored.
  // Other downloads need their status in the filter's set.
  const bool name_matches = download.value(QStringLiteral("name")).toString().toLower().contains(text);
  const bool channel = download.value(QStringLiteral("channel_download")).toBool();
  if (filter == DOWNLOADS_FILTER_CHANNELS) return channel && name_matches;
  return !channel && name_matches && statuses_of(filter).contains(download.value(QStringLiteral("status_code")).toInt());
}

void DownloadsPage::update_item_visibility() {
  for (DownloadWidgetItem* item : std::as_const(items_))
    item->setHidden(!passes_filter(item->download(), filter_, filter_text_));
}

void DownloadsPage::set_filter(Filter filter) {
  // The selection is cleared and the pane hidden because the selected row may fall out of the new
  // filter.
  filter_ = filter;
  downloads_list_->clearSelection();
  details_->hide();
  update_item_visibility();
}

void DownloadsPage::on_filter_tab(const QString& button_name) {
  set_filter(filter_buttons().value(button_name, DOWNLOADS_FILTER_ALL));
}

void DownloadsPage::on_filter_text_changed(const QString& text) {
  filter_text_ = text.toLower();
  downloads_list_->clearSelection();
  details_->hide();
  update_item_visibility();
}

QList<DownloadWidgetItem*> DownloadsPage::selected_items() const {
  QList<DownloadWidgetItem*> items;
  for (QTreeWidgetItem* item : downloads_list_->selectedItems())
    if (auto* download = dynamic_cast<DownloadWidgetItem*>(item)) items << download;
  return items;
}

DownloadWidgetItem* DownloadsPage::item_for(const QString& infohash) const { return items_.value(infohash); }

bool DownloadsPage::any_selected(const QSet<int>& statuses, bool negate) const {
  // Without negate, this is true when any selected status is in statuses; with negate, when any
  // selected status lies outside it. Example: Stop is enabled when one selected download is
  // seeding, even if the others are stopped.
  for (DownloadWidgetItem* item : selected_items())
    if (statuses.contains(item->status_code()) != negate) return true;
  return false;
}

void DownloadsPage::update_buttons() {
  remove_button_->setEnabled(!selected_items().isEmpty());
  // Start is offered only for DLSTATUS_STOPPED, so a download stopped on error does not enable it.
  start_button_->setEnabled(any_selected({DLSTATUS_STOPPED}));
  stop_button_->setEnabled(any_selected(INACTIVE_STATUSES, /*negate=*/true));
}

void DownloadsPage::on_selection_changed() {
  const auto selected = selected_items();
  // The pane shows only for exactly one selected download; zero or several hide it.
  if (selected.size() == 1) {
    details_->update_with_download(selected.first()->download());
    details_->show();
  } else {
    details_->hide();
  }
  update_buttons();
}

// ---- Actions ----

void DownloadsPage::show_dialog(DialogContainer* dialog) {
  // dialog_ keeps only the most recently shown dialog; an earlier pointer is overwritten.
  dialog_ = dialog;
  dialog->show();
}

void DownloadsPage::send_state_change(const QString& state) {
  auto* manager = RequestManager::shared();
  if (!manager) return;
  // One PATCH is sent per selected download, each with the same state. Nothing is sent without a
  // request manager.
  for (DownloadWidgetItem* item : selected_items()) {
    RequestOptions options;
    options.context = this;
    options.data = QVariantMap{{"state", state}};
    manager->patch(QStringLiteral("downloads/%1").arg(item->infohash()),
                   [this](const QVariant& result) { on_state_changed(result); }, options);
  }
}

void DownloadsPage::on_state_changed(const QVariant& result) {
  const QVariantMap reply = result.toMap();
  // A reply without "modified" changes nothing. Otherwise an earlier refresh is requested, and the
  // matching selected row redraws its texts from its last record.
  if (!reply.contains(QStringLiteral("modified"))) return;
  schedule_downloads_timer(AFTER_ACTION_REFRESH_MS);
  const QString infohash = reply.value(QStringLiteral("infohash")).toString();
  for (DownloadWidgetItem* item : selected_items())
    if (item->infohash() == infohash) item->update_item();
}

void DownloadsPage::on_start_download_clicked() { send_state_change(QStringLiteral("resume")); }
void DownloadsPage::on_stop_download_clicked() { send_state_change(QStringLiteral("stop")); }
void DownloadsPage::on_force_recheck_download() { send_state_change(QStringLiteral("recheck")); }

void DownloadsPage::on_remove_download_clicked() {
  if (selected_items().isEmpty()) return;
  auto* dialog = new ConfirmationDialog(window(), tr_default("Remove download"),
                                        tr_default("Are you sure you want to remove this download?"),
                                        {{tr_default("remove download"), ButtonKind::Normal},
                                         {tr_default("remove download + data"), ButtonKind::Normal},
                                         {tr_default("cancel"), ButtonKind::Confirm}});
  dialog->setObjectName(QStringLiteral("remove_download_dialog"));
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog](int index) {
    // Button 0 removes the download, button 1 removes it together with its data, and button 2
    // (cancel) removes nothing. The dialog closes in every case.
    if (index == 0 || index == 1) remove_downloads(index == 1);
    dialog->close_dialog();
  });
  show_dialog(dialog);
}

void DownloadsPage::remove_downloads(bool remove_data) {
  auto* manager = RequestManager::shared();
  if (!manager) return;
  for (DownloadWidgetItem* item : selected_items()) {
    const QString infohash = item->infohash();
    // The pane forgets the download at once, which drops any pending file selection. The row
    // itself disappears on a later refresh, once the core no longer lists the download.
    if (details_->infohash() == infohash) details_->forget_download();
    RequestOptions options;
    options.context = this;
    options.data = QVariantMap{{"remove_data", remove_data}};
    manager->delete_(QStringLiteral("downloads/%1").arg(infohash),
                     [this, infohash](const QVariant& result) {
                       if (!result.toMap().contains(QStringLiteral("removed"))) return;
                       schedule_downloads_timer(AFTER_REMOVAL_REFRESH_MS);
                       details_->hide();
                       // Once the core confirms removal, node_info_updated carries a null progress
                       // for this infohash.
                       emit node_info_updated({{"infohash", infohash}, {"progress", QVariant()}});
                     },
                     options);
  }
}

void DownloadsPage::on_change_anonymity(int hops) {
  auto* manager = RequestManager::shared();
  if (!manager) return;
  // hops comes from the context menu, 0 to 3. One PATCH is sent per selected download, with no
  // reply handler.
  for (DownloadWidgetItem* item : selected_items()) {
    RequestOptions options;
    options.context = this;
    options.data = QVariantMap{{"anon_hops", hops}};
    manager->patch(QStringLiteral("downloads/%1").arg(item->infohash()), {}, options);
  }
}

void DownloadsPage::on_move_files() {
  const auto selected = selected_items();
  // Works on exactly one selected download. Infohash and name are captured before the folder
  // dialog because the selection may change while it is open.
  if (selected.size() != 1) return;
  const QString infohash = selected.first()->infohash();
  const QString name = selected.first()->name();
  choose_folder(this, tr_default("Please select the destination directory"),
                selected.first()->download().value(QStringLiteral("destination")).toString(),
                [this, infohash, name](const QString& folder) {
                  auto* manager = RequestManager::shared();
                  if (!manager) return;
                  RequestOptions options;
                  options.context = this;
                  options.data = QVariantMap{{"state", "move_storage"}, {"dest_dir", folder}};
                  manager->patch(QStringLiteral("downloads/%1").arg(infohash),
                                 [this, name, folder](const QVariant& result) {
                                   // The tray message appears only when the reply's "modified" is
                                   // true.
                                   if (result.toMap().value(QStringLiteral("modified")).toBool())
                                     emit tray_message(name, tr_format("Moved to %1", {folder}));
                                 },
                                 options);
                });
}

void DownloadsPage::on_export_download() {
  const auto selected = selected_items();
  if (selected.size() != 1) return;
  const QString infohash = selected.first()->infohash();
  // Only the last part of the name: a name from the swarm may hold separators or "..".
  QString base = safe_file_name(selected.first()->name());
  // The proposal is "<name>.torrent", or "<infohash>.torrent" when the cleaned name is empty,
  // starting in the folder last used for an export.
  if (base.isEmpty()) base = infohash;
  const QString proposed = base + QStringLiteral(".torrent");
  choose_folder(this, tr_default("Please select the destination directory"), export_dir_,
                [this, infohash, proposed](const QString& folder) {
                  // The chosen folder becomes the starting folder of the next export.
                  export_dir_ = folder;
                  auto* dialog = new ConfirmationDialog(
                      window(), tr_default("Export torrent file"), tr_default("Please enter the name of the torrent file:"),
                      {{tr_default("SAVE"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}},
                      /*show_input=*/true);
                  dialog->setObjectName(QStringLiteral("export_torrent_dialog"));
                  dialog->input()->setPlaceholderText(tr_default("Torrent file name"));
                  dialog->input()->setText(proposed);
                  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog, infohash, folder](int index) {
                    const QString typed = dialog->input()->text();
                    dialog->close_dialog();
                    if (index == 0) export_torrent(infohash, folder, typed);
                  });
                  show_dialog(dialog);
                  dialog->input()->setFocus();
                });
}

void DownloadsPage::export_torrent(const QString& infohash, const QString& folder, const QString& file_name) {
  // The typed name is cleaned again because the user may have changed it. An empty result ends
  // with an error dialog and no request.
  const QString name = safe_file_name(file_name);
  if (name.isEmpty()) {
    ConfirmationDialog::show_error(
        window(), tr_default("Error when exporting file"),
        html_escape(tr_format("An error occurred when exporting the torrent file: %1", {tr_default("no file name")})));
    return;
  }
  const QString path = QDir(folder).filePath(name);
  // Fetches the raw torrent bytes at low priority and passes them to write_exported_torrent. It
  // runs at once for a new file, or only after the user confirms replacing an existing one.
  const auto fetch_and_write = [this, infohash, path] {
    auto* manager = RequestManager::shared();
    if (!manager) return;
    RequestOptions options;
    options.context = this;
    options.raw_response = true;
    options.priority = QNetworkRequest::LowPriority;
    options.on_raw_finished = [this, path](const QByteArray& body, const QString&) { write_exported_torrent(path, body); };
    manager->get(QStringLiteral("downloads/%1/torrent").arg(infohash), {}, options);
  };
  if (!QFileInfo::exists(path)) {
    fetch_and_write();
    return;
  }
  // The path is escaped so it appears literally in the message.
  auto* dialog = new ConfirmationDialog(
      window(), tr_default("Export torrent file"),
      html_escape(tr_format("The file %1 already exists. Do you want to replace it?", {path})),
      {{tr_default("REPLACE"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}});
  dialog->setObjectName(QStringLiteral("export_replace_dialog"));
  connect(dialog, &ConfirmationDialog::button_clicked, this, [dialog, fetch_and_write](int index) {
    dialog->close_dialog();
    if (index == 0) fetch_and_write();
  });
  show_dialog(dialog);
}

void DownloadsPage::write_exported_torrent(const QString& path, const QByteArray& data) {
  // QSaveFile writes into a temporary file and replaces path only on commit. A failed open, a
  // short write or a failed commit therefore leaves any existing file untouched. The first error
  // is both logged and shown in a dialog.
  QSaveFile file(path);
  QString error;
  if (!file.open(QIODevice::WriteOnly)) error = file.errorString();
  else if (file.write(data) != data.size()) error = file.errorString();
  else if (!file.commit()) error = file.errorString();
  if (!error.isEmpty()) {
    log()->warn("Cannot export the torrent to {}: {}", path, error);
    ConfirmationDialog::show_error(window(), tr_default("Error when exporting file"),
                                   html_escape(tr_format("An error occurred when exporting the torrent file: %1", {error})));
    return;
  }
  emit tray_message(tr_default("Torrent file exported"), tr_format("Torrent file exported to %1", {path}));
}

void DownloadsPage::on_explore_files() {
  for (DownloadWidgetItem* item : selected_items()) {
    // Opens each selected download's destination with the desktop's handler. A download without a
    // destination is skipped.
    const QString destination = QDir::cleanPath(item->download().value(QStringLiteral("destination")).toString());
    if (!destination.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(destination));
  }
}

void DownloadsPage::on_add_to_channel() {
  // Needs the dialog given through set_add_to_channel_dialog. Infohashes and names are copied
  // before the dialog opens. For the chosen channel, each torrent goes as a magnet link in its own
  // PUT, and each success emits its own tray message.
  if (!add_to_channel_dialog_) return;
  QList<QPair<QString, QString>> torrents;
  for (DownloadWidgetItem* item : selected_items()) torrents << qMakePair(item->infohash(), item->name());
  if (torrents.isEmpty()) return;
  add_to_channel_dialog_->show_dialog(
      [this, torrents](qint64 channel_id) {
        auto* manager = RequestManager::shared();
        if (!manager) return;
        for (const auto& [infohash, name] : torrents) {
          RequestOptions options;
          options.context = this;
          options.data = QVariantMap{{"uri", magnet_link(infohash, name)}};
          manager->put(QStringLiteral("channels/mychannel/%1/torrents").arg(channel_id),
                       [this](const QVariant&) {
                         emit tray_message(tr_default("Channel update"), tr_default("Torrent(s) added to your channel"));
                       },
                       options);
        }
      },
      tr_default("Add torrent(s)"));
}

// ---- Context menu ----

QMenu* DownloadsPage::build_context_menu() {
  // Returns null when nothing is selected. Start and Stop copy the buttons' enabled state, so
  // update_buttons must already reflect the current selection.
  const auto selected = selected_items();
  if (selected.isEmpty()) return nullptr;
  auto* menu = new CorvaneActionMenu(this);
  menu->setObjectName(QStringLiteral("downloads_context_menu"));
  // Returns the action so a caller can chain setEnabled.
  const auto add = [menu](const QString& text, const char* name, auto slot) {
    QAction* action = menu->addAction(text, slot);
    action->setObjectName(QString::fromLatin1(name));
    return action;
  };
  add(tr_default("Start"), "download_start_action", [this] { on_start_download_clicked(); })
      ->setEnabled(start_button_->isEnabled());
  add(tr_default("Stop"), "download_stop_action", [this] { on_stop_download_clicked(); })
      ->setEnabled(stop_button_->isEnabled());
  menu->addSeparator();
  add(tr_default("Add to my channel"), "download_add_to_channel_action", [this] { on_add_to_channel(); });
  menu->addSeparator();
  add(tr_default("Remove download"), "download_remove_action", [this] { on_remove_download_clicked(); });
  menu->addSeparator();
  // Recheck is enabled when any selected download is not fetching metadata, waiting for a hash
  // check or running one.
  add(tr_default("Force recheck"), "download_recheck_action", [this] { on_force_recheck_download(); })
      ->setEnabled(any_selected({DLSTATUS_METADATA, DLSTATUS_HASHCHECKING, DLSTATUS_WAITING4HASHCHECK}, true));
  menu->addSeparator();
  const bool one = selected.size() == 1;
  static const QSet<int> no_metainfo_yet = {DLSTATUS_METADATA, DLSTATUS_CIRCUITS, DLSTATUS_EXIT_NODES,
                                            DLSTATUS_HASHCHECKING, DLSTATUS_WAITING4HASHCHECK};
  // Export is offered for a single download only, and not while it is in one of the statuses of
  // no_metainfo_yet.
  if (one && !no_metainfo_yet.contains(selected.first()->status_code()))
    add(tr_default("Export .torrent file"), "download_export_action", [this] { on_export_download(); });
  add(tr_default("Explore files"), "download_explore_action", [this] { on_explore_files(); });
  // Moving storage is offered only for a single selected download.
  if (one) add(tr_default("Move file storage"), "download_move_action", [this] { on_move_files(); });
  menu->addSeparator();
  QMenu* anonymity = menu->addMenu(tr_default("Change Anonymity "));
  anonymity->setObjectName(QStringLiteral("download_anonymity_menu"));
  // The texts are indexed by hop count 0 to 3, and action names follow the same count, for example
  // download_hops_2_action.
  const char* const hop_texts[] = {"No anonymity", "One hop", "Two hops", "Three hops"};
  for (int hops = 0; hops < 4; ++hops) {
    QAction* action = anonymity->addAction(tr_default(hop_texts[hops]), this, [this, hops] { on_change_anonymity(hops); });
    action->setObjectName(QStringLiteral("download_hops_%1_action").arg(hops));
  }
  return menu;
}

void DownloadsPage::on_context_menu(const QPoint& position) {
  QTreeWidgetItem* item = downloads_list_->itemAt(position);
  // A right-click on an unselected download row adds it to the selection without clearing the
  // others. The selection change signal updates the buttons before the menu copies their state.
  if (dynamic_cast<DownloadWidgetItem*>(item) && !item->isSelected()) item->setSelected(true);
  QMenu* menu = build_context_menu();
  if (!menu) return;
  // The menu deletes itself once it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(downloads_list_->viewport()->mapToGlobal(position));
}

}  // namespace corvane::gui
