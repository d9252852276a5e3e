/*
 * Keeps the details pane in step with the one download the page has selected. update_with_download
 * stores the record and then redraws, in this order, the progress bar, the labels, the file tree,
 * the trackers and the peers. When the infohash changes, it first flushes a pending file
 * selection, empties the tables and cancels any files request. The file tree is filled once per
 * download, either from a refresh or from a separate files request. Later refreshes only update
 * its progress through shown_file_indexes_, which maps tree positions to the core's file indexes.
 * Changes the user makes to the file selection wait on a one-second single-shot timer and then go
 * out as one PATCH.
 */
#include "gui/widgets/downloads_details_tab_widget.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "common/logging.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/formatting.hpp"
#include "gui/widgets/download_progress_bar.hpp"
#include "gui/widgets/download_widget_item.hpp"
#include "gui/widgets/torrent_file_tree_widget.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("DownloadsDetailsTabWidget");
  return logger;
}

// Makes `list` hold exactly `rows` top-level rows, reusing the ones it has.
void resize_rows(QTreeWidget* list, int rows) {
  while (list->topLevelItemCount() > rows) delete list->takeTopLevelItem(list->topLevelItemCount() - 1);
  while (list->topLevelItemCount() < rows) list->addTopLevelItem(new QTreeWidgetItem());
}

}  // namespace

// The timer is single-shot, so each new start() after a selection change restarts the wait. Only
// the last change in a burst leads to send_selected_files.
DownloadsDetailsTabWidget::DownloadsDetailsTabWidget(QWidget* parent)
    : QTabWidget(parent), selection_timer_(new QTimer(this)) {
  selection_timer_->setSingleShot(true);
  connect(selection_timer_, &QTimer::timeout, this, &DownloadsDetailsTabWidget::send_selected_files);
}

QLabel* DownloadsDetailsTabWidget::label(const char* name) const {
  return find_child<QLabel>(this, QString::fromLatin1(name));
}

// Runs once; later calls stop at the guard. Precondition: the loaded form already holds every
// named child, because the other methods use these pointers directly.
void DownloadsDetailsTabWidget::initialize_details_widget() {
  if (initialized_) return;
  initialized_ = true;
  progress_bar_ = find_child<DownloadProgressBar>(this, QStringLiteral("download_progress_bar"));
  files_list_ = find_child<TorrentFileTreeWidget>(this, QStringLiteral("download_files_list"));
  trackers_list_ = find_child<QTreeWidget>(this, QStringLiteral("download_trackers_list"));
  peers_list_ = find_child<QTreeWidget>(this, QStringLiteral("download_peers_list"));
  files_list_->header()->resizeSection(TorrentFileTreeWidget::NAME, 220);
  files_list_->header()->setSectionResizeMode(TorrentFileTreeWidget::NAME, QHeaderView::Interactive);
  for (const char* name : {"download_detail_name_label", "download_detail_infohash_label",
                           "download_detail_destination_label"}) {
    label(name)->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  // Every label shows plain text, so names, paths and error messages taken from a download are
  // never read as rich text.
  for (QLabel* each : findChildren<QLabel*>()) each->setTextFormat(Qt::PlainText);
  trackers_list_->setHeaderLabels({tr_default("URL"), tr_default("Status"), tr_default("Peers")});
  peers_list_->setHeaderLabels({tr_default("Address"), tr_default("Completed"), tr_default("Down"), tr_default("Up"),
                                tr_default("Flags"), tr_default("Client")});
  connect(files_list_, &TorrentFileTreeWidget::selected_files_changed, this,
          &DownloadsDetailsTabWidget::on_selected_files_changed);
  connect(find_child<QPushButton>(this, QStringLiteral("download_detail_copy_magnet_button")), &QPushButton::clicked,
          this, &DownloadsDetailsTabWidget::on_copy_magnet_clicked);
}

// new_download compares against the infohash still stored, so it must be computed before download_
// is replaced.
void DownloadsDetailsTabWidget::update_with_download(const QVariantMap& download) {
  const bool new_download = download.value(QStringLiteral("infohash")).toString() != infohash();
  // The user's file choice for the previous download must not be lost.
  if (new_download && selection_timer_->isActive()) {
    // The flush must happen before download_ and the tree change, because send_selected_files
    // reads the tree and files_infohash_, and update_files clears both for a new download.
    selection_timer_->stop();
    send_selected_files();
  }
  download_ = download;
  // A new download starts with empty tracker and peer tables, so rows from the previous one do not
  // linger when the new record lacks those keys.
  if (new_download) {
    trackers_list_->clear();
    peers_list_->clear();
  }
  update_progress_bar();
  update_labels();
  update_files(new_download);
  update_trackers();
  update_peers();
}

// The pending selection is dropped only when it belongs to this download. The tree is emptied
// under filling_files_ so that clearing it does not count as a user change.
void DownloadsDetailsTabWidget::forget_download() {
  if (selection_timer_->isActive() && selection_infohash_ == infohash()) selection_timer_->stop();
  if (files_request_) files_request_->cancel();
  download_.clear();
  files_infohash_.clear();
  shown_file_indexes_.clear();
  filling_files_ = true;
  files_list_->clear();
  filling_files_ = false;
}

// Seeding and circuit states draw a plain fraction. States with a piece map draw the
// base64-decoded piece bits against total_pieces. Every other status shows 0.
void DownloadsDetailsTabWidget::update_progress_bar() {
  const int status = download_.value(QStringLiteral("status_code")).toInt();
  switch (status) {
    case DLSTATUS_SEEDING:
    case DLSTATUS_CIRCUITS:
      progress_bar_->set_fraction(download_.value(QStringLiteral("progress")).toDouble());
      break;
    case DLSTATUS_HASHCHECKING:
    case DLSTATUS_DOWNLOADING:
    case DLSTATUS_STOPPED:
    case DLSTATUS_STOPPED_ON_ERROR:
      progress_bar_->set_pieces(QByteArray::fromBase64(download_.value(QStringLiteral("pieces")).toString().toLatin1()),
                                download_.value(QStringLiteral("total_pieces")).toInt());
      break;
    default:
      progress_bar_->set_fraction(0);
  }
}

// files_known holds only while the tree shows this download's files. Until then the size label
// gives the size alone instead of "<size> in 3 files".
void DownloadsDetailsTabWidget::update_labels() {
  const QVariantMap& d = download_;
  const int status = d.value(QStringLiteral("status_code")).toInt();
  QString status_text = download_status_text(status, is_streaming(d));
  // A streaming download stopped on error shows only the streaming status text, without the error
  // suffix.
  if (status == DLSTATUS_STOPPED_ON_ERROR && !is_streaming(d))
    status_text += tr_format(" (error: %1)", {d.value(QStringLiteral("error")).toString()});
  const QString size = format_size(d.value(QStringLiteral("size")).toDouble());
  const bool files_known = files_infohash_ == infohash() && !files_list_->is_empty();

  label("download_detail_name_label")->setText(d.value(QStringLiteral("name")).toString());
  label("download_detail_status_label")->setText(status_text);
  label("download_detail_filesize_label")
      ->setText(files_known ? tr_format("%1 in %2 files", {size, QString::number(files_list_->file_count())}) : size);
  label("download_detail_health_label")
      ->setText(tr_format("%1 seeders, %2 leechers", {d.value(QStringLiteral("num_seeds")).toString(),
                                                      d.value(QStringLiteral("num_peers")).toString()}));
  label("download_detail_infohash_label")->setText(infohash());
  label("download_detail_destination_label")->setText(d.value(QStringLiteral("destination")).toString());
  label("download_detail_ratio_label")
      ->setText(tr_format("%1, up: %2, down: %3",
                          {QString::number(d.value(QStringLiteral("ratio")).toDouble(), 'f', 3),
                           format_size(d.value(QStringLiteral("total_up")).toDouble()),
                           format_size(d.value(QStringLiteral("total_down")).toDouble())}));
  label("download_detail_availability_label")
      ->setText(QString::number(d.value(QStringLiteral("availability")).toDouble(), 'f', 2));
}

// For a new download, the old tree, its index mapping and any running files request are discarded
// first. filling_files_ keeps the clearing from being taken as a selection change.
void DownloadsDetailsTabWidget::update_files(bool new_download) {
  if (new_download) {
    if (files_request_) files_request_->cancel();
    filling_files_ = true;
    files_list_->clear();
    filling_files_ = false;
    files_infohash_.clear();
    shown_file_indexes_.clear();
  }
  if (!download_.contains(QStringLiteral("files"))) {
    // The file list comes with the refreshes only while its tab shows; fetch it once so the
    // figures and the tab are complete at once.
    if (new_download) load_files(infohash());
    return;
  }
  const QVariantList files = download_.value(QStringLiteral("files")).toList();
  // The tree is rebuilt when it shows another download or nothing. Otherwise only progress is
  // passed on, keyed by tree position. Example: with shown_file_indexes_ {0, 2, 5}, a file with
  // index 5 becomes position 2, and a file whose index is not shown is skipped.
  if (files_infohash_ != infohash() || files_list_->is_empty()) {
    fill_files(files);
  } else {
    QVariantList progress;
    for (const QVariant& file : files) {
      const auto position = std::find(shown_file_indexes_.begin(), shown_file_indexes_.end(),
                                      file.toMap().value(QStringLiteral("index")).toInt());
      if (position == shown_file_indexes_.end()) continue;
      progress << QVariantMap{{"index", static_cast<int>(position - shown_file_indexes_.begin())},
                              {"progress", file.toMap().value(QStringLiteral("progress"))}};
    }
    files_list_->update_progress(progress);
  }
}

// Files are ordered by the core's index, so tree position i matches shown_file_indexes_[i]. With
// several files the download name becomes the root folder: name "Album" and file "cd1/a.mp3" give
// the path Album, cd1, a.mp3. A single file stands alone, and a record without "included" counts
// as included.
void DownloadsDetailsTabWidget::fill_files(const QVariantList& files) {
  QVariantList sorted = files;
  std::stable_sort(sorted.begin(), sorted.end(), [](const QVariant& a, const QVariant& b) {
    return a.toMap().value(QStringLiteral("index")).toInt() < b.toMap().value(QStringLiteral("index")).toInt();
  });
  const QString name = download_.value(QStringLiteral("name")).toString();
  const bool single_file = sorted.size() == 1;
  QVariantList entries;
  shown_file_indexes_.clear();
  for (const QVariant& value : sorted) {
    const QVariantMap file = value.toMap();
    QVariantList path;
    if (!single_file) path << name;
    for (const QString& part : file.value(QStringLiteral("name")).toString().split(QLatin1Char('/'), Qt::SkipEmptyParts))
      path << part;
    entries << QVariantMap{{"path", path},
                           {"length", file.value(QStringLiteral("size"))},
                           {"included", file.value(QStringLiteral("included"), true)},
                           {"progress", file.value(QStringLiteral("progress"))}};
    shown_file_indexes_.push_back(file.value(QStringLiteral("index")).toInt());
  }
  // Any selection change emitted while the tree is being filled is ignored by
  // on_selected_files_changed.
  filling_files_ = true;
  files_list_->fill_entries(entries);
  filling_files_ = false;
  // files_infohash_ is set only after filling. update_labels runs again so the size label can now
  // give the file count.
  files_infohash_ = infohash();
  update_labels();
}

// Asks for the file list of for_infohash at low priority. Nothing is sent with an empty infohash
// or without a request manager.
void DownloadsDetailsTabWidget::load_files(const QString& for_infohash) {
  auto* manager = RequestManager::shared();
  if (!manager || for_infohash.isEmpty()) return;
  RequestOptions options;
  options.capture_errors = false;
  options.priority = QNetworkRequest::LowPriority;
  options.context = this;
  files_request_ = manager->get(
      QStringLiteral("downloads/%1/files").arg(for_infohash),
      [this, for_infohash](const QVariant& result) {
        const QVariantMap reply = result.toMap();
        // A refresh with the files may have filled the tree meanwhile.
        if (for_infohash != infohash() || files_infohash_ == for_infohash || !reply.contains(QStringLiteral("files")))
          return;
        // Reaching this point means the pane still shows for_infohash and its tree has not been
        // filled by a refresh.
        fill_files(reply.value(QStringLiteral("files")).toList());
      },
      options);
}

void DownloadsDetailsTabWidget::update_trackers() {
  // Without a "trackers" key the table keeps whatever rows it already has.
  if (!download_.contains(QStringLiteral("trackers"))) return;
  const QVariantList trackers = download_.value(QStringLiteral("trackers")).toList();
  resize_rows(trackers_list_, trackers.size());
  for (int row = 0; row < trackers.size(); ++row) {
    const QVariantMap tracker = trackers[row].toMap();
    QTreeWidgetItem* item = trackers_list_->topLevelItem(row);
    item->setText(0, tracker.value(QStringLiteral("url")).toString());
    item->setText(1, tracker.value(QStringLiteral("status")).toString());
    item->setText(2, tracker.value(QStringLiteral("peers")).toString());
  }
}

// connection_type 1, 2 and 3 append a tag; any other value leaves the bare "<ip>:<port>".
QString DownloadsDetailsTabWidget::peer_address(const QVariantMap& peer) {
  QString address = QStringLiteral("%1:%2").arg(peer.value(QStringLiteral("ip")).toString(),
                                                peer.value(QStringLiteral("port")).toString());
  switch (peer.value(QStringLiteral("connection_type")).toInt()) {
    case 1: address += QStringLiteral(" [WebSeed]"); break;
    case 2: address += QStringLiteral(" [HTTP Seed]"); break;
    case 3: address += QStringLiteral(" [uTP]"); break;
    default: break;
  }
  return address;
}

// Each set flag adds its code and a comma, "uflushed" adds UBL when it is false, and the direction
// string ends the text. Example: optimistic and dchoked set with uflushed true gives "O,DC,"
// followed by the direction.
QString DownloadsDetailsTabWidget::peer_flags(const QVariantMap& peer) {
  const auto on = [&](const char* key) { return peer.value(QLatin1String(key)).toBool(); };
  QString flags;
  if (on("optimistic")) flags += QStringLiteral("O,");
  if (on("uinterested")) flags += QStringLiteral("UI,");
  if (on("uchoked")) flags += QStringLiteral("UC,");
  if (on("uhasqueries")) flags += QStringLiteral("UQ,");
  if (!on("uflushed")) flags += QStringLiteral("UBL,");
  if (on("dinterested")) flags += QStringLiteral("DI,");
  if (on("dchoked")) flags += QStringLiteral("DC,");
  if (on("snubbed")) flags += QStringLiteral("S,");
  return flags + peer.value(QStringLiteral("direction")).toString();
}

void DownloadsDetailsTabWidget::update_peers() {
  if (!download_.contains(QStringLiteral("peers"))) return;
  const QVariantList peers = download_.value(QStringLiteral("peers")).toList();
  resize_rows(peers_list_, peers.size());
  for (int row = 0; row < peers.size(); ++row) {
    const QVariantMap peer = peers[row].toMap();
    QTreeWidgetItem* item = peers_list_->topLevelItem(row);
    item->setText(0, peer_address(peer));
    item->setText(1, QStringLiteral("%1%").arg(
                         static_cast<int>(std::floor(peer.value(QStringLiteral("completed")).toDouble() * 100))));
    item->setText(2, format_speed(peer.value(QStringLiteral("downrate")).toDouble()));
    item->setText(3, format_speed(peer.value(QStringLiteral("uprate")).toDouble()));
    item->setText(4, peer_flags(peer));
    item->setText(5, peer.value(QStringLiteral("extended_version")).toString());
  }
}

void DownloadsDetailsTabWidget::on_selected_files_changed() {
  // Ignores changes made while the tree is filled or cleared, and changes on a tree that shows no
  // download or another one. Otherwise it remembers the download and restarts the wait.
  if (filling_files_ || files_infohash_.isEmpty() || files_infohash_ != infohash()) return;
  selection_infohash_ = files_infohash_;
  selection_timer_->start(SELECTION_DELAY_MS);
}

// Sends nothing if the tree has since switched to another download. Tree positions are mapped to
// core indexes, out-of-range ones are dropped, and the rest are sorted: positions {2, 0} with
// shown_file_indexes_ {0, 2, 5} send [0, 5]. Clearing selection_infohash_ at the end turns a
// repeated call into a no-op.
void DownloadsDetailsTabWidget::send_selected_files() {
  auto* manager = RequestManager::shared();
  if (!manager || selection_infohash_.isEmpty() || selection_infohash_ != files_infohash_) return;
  QVariantList selected;
  for (const int position : files_list_->get_selected_files_indexes())
    if (position >= 0 && position < static_cast<int>(shown_file_indexes_.size()))
      selected << shown_file_indexes_[static_cast<std::size_t>(position)];
  std::sort(selected.begin(), selected.end(), [](const QVariant& a, const QVariant& b) { return a.toInt() < b.toInt(); });
  RequestOptions options;
  options.data = QVariantMap{{"selected_files", selected}};
  log()->info("Selecting {} files of {}", selected.size(), selection_infohash_);
  manager->patch(QStringLiteral("downloads/%1").arg(selection_infohash_), {}, options);
  selection_infohash_.clear();
}

// The pseudo-tracker entries [DHT] and [PeX] and empty URLs are left out of the magnet link. The
// link goes both to the clipboard and into a tray message.
void DownloadsDetailsTabWidget::on_copy_magnet_clicked() {
  if (infohash().isEmpty()) return;
  QStringList trackers;
  for (const QVariant& tracker : download_.value(QStringLiteral("trackers")).toList()) {
    const QString url = tracker.toMap().value(QStringLiteral("url")).toString();
    if (url != QStringLiteral("[DHT]") && url != QStringLiteral("[PeX]") && !url.isEmpty()) trackers << url;
  }
  const QString link = magnet_link(infohash(), download_.value(QStringLiteral("name")).toString(), trackers);
  QApplication::clipboard()->setText(link);
  emit tray_message(tr_default("Copying magnet link"), link);
}

}  // namespace corvane::gui
