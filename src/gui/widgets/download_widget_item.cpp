/*
 * Shows one download's map from the core as a tree-widget row. update_with_download stores the
 * map, and update_item rewrites every column's text and the optional progress bar from it.
 * attach_progress_bar only works once the item is in a tree, because it installs a cell widget
 * through that tree. operator< sorts numeric columns by sort_value, largest first, and other
 * columns by case-insensitive text.
 */
#include "gui/widgets/download_widget_item.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <QDateTime>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QTreeWidget>

#include "gui/translation.hpp"
#include "gui/utilities/formatting.hpp"

namespace corvane::gui {
namespace {

// Missing keys read as 0.
double key_number(const QVariantMap& download, const char* key) { return download.value(QLatin1String(key)).toDouble(); }
qint64 key_integer(const QVariantMap& download, const char* key) { return download.value(QLatin1String(key)).toLongLong(); }

}  // namespace

QString download_status_text(int status_code, bool streaming) {
  // Streaming overrides whatever status code is given.
  if (streaming) return tr_default("Streaming");
  switch (status_code) {
    case DLSTATUS_ALLOCATING_DISKSPACE: return tr_default("Allocating disk space");
    case DLSTATUS_WAITING4HASHCHECK: return tr_default("Waiting for check");
    case DLSTATUS_HASHCHECKING: return tr_default("Checking");
    case DLSTATUS_DOWNLOADING: return tr_default("Downloading");
    case DLSTATUS_SEEDING: return tr_default("Seeding");
    case DLSTATUS_STOPPED: return tr_default("Stopped");
    case DLSTATUS_STOPPED_ON_ERROR: return tr_default("Stopped on error");
    case DLSTATUS_METADATA: return tr_default("Waiting for metadata");
    case DLSTATUS_CIRCUITS: return tr_default("Building circuits");
    case DLSTATUS_EXIT_NODES: return tr_default("Finding exit nodes");
    default: return tr_default("Unknown");
  }
}

bool is_streaming(const QVariantMap& download) {
  const QVariant vod = download.value(QStringLiteral("vod_mode"));
  // An absent or null vod_mode counts as not streaming.
  return vod.isValid() && !vod.isNull() && vod.toBool();
}

DownloadWidgetItem::DownloadWidgetItem() : QTreeWidgetItem(QTreeWidgetItem::UserType) {}

void DownloadWidgetItem::attach_progress_bar() {
  // Does nothing after the first call, or while the item has no tree yet.
  if (progress_bar_ || !treeWidget()) return;
  auto* cell = new QWidget();
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(4, 4, 8, 4);
  progress_bar_ = new QProgressBar(cell);
  progress_bar_->setObjectName(QStringLiteral("download_progress_cell"));
  progress_bar_->setRange(0, 100);
  progress_bar_->setAlignment(Qt::AlignCenter);
  progress_bar_->setStyleSheet(QStringLiteral(
      "QProgressBar { background-color: white; color: black; border: none; font-size: 12px; text-align: center; }"
      "QProgressBar::chunk { background-color: #e67300; }"));
  layout->addWidget(progress_bar_);
  // The tree takes ownership of the cell widget.
  treeWidget()->setItemWidget(this, PROGRESS, cell);
  // Fills the new bar with the current progress right away.
  update_item();
}

void DownloadWidgetItem::update_with_download(const QVariantMap& download) {
  download_ = download;
  update_item();
}

void DownloadWidgetItem::update_item() {
  const QVariantMap& d = download_;
  const int status = status_code();
  const qint64 size = key_integer(d, "size");
  const double progress = key_number(d, "progress");
  const bool anonymous = d.value(QStringLiteral("anon_download")).toBool();

  setText(NAME, name());
  // A size of 0 while waiting for metadata means the size is not known yet.
  setText(SIZE, size == 0 && status == DLSTATUS_METADATA ? tr_default("unknown") : format_size(static_cast<double>(size)));
  setText(STATUS, download_status_text(status, is_streaming(d)));
  // Shown as "connected (total)", e.g. "3 (12)".
  setText(SEEDS, QStringLiteral("%1 (%2)").arg(key_integer(d, "num_connected_seeds")).arg(key_integer(d, "num_seeds")));
  setText(PEERS, QStringLiteral("%1 (%2)").arg(key_integer(d, "num_connected_peers")).arg(key_integer(d, "num_peers")));
  setText(SPEED_DOWN, format_speed(key_number(d, "speed_down")));
  setText(SPEED_UP, format_speed(key_number(d, "speed_up")));
  setText(RATIO, QString::number(key_number(d, "ratio"), 'f', 3));
  setText(ANONYMOUS, anonymous ? tr_default("yes") : tr_default("no"));
  setText(HOPS, anonymous ? QString::number(key_integer(d, "hops")) : QStringLiteral("-"));
  // An ETA is shown only while downloading.
  setText(ETA, status == DLSTATUS_DOWNLOADING ? duration_to_string(key_number(d, "eta")) : QStringLiteral("-"));
  // time_added is in seconds since the epoch, shown in local time.
  setText(DATE_ADDED, QDateTime::fromSecsSinceEpoch(key_integer(d, "time_added")).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
  setToolTip(NAME, name());
  // Progress is a 0..1 fraction, so 0.456 shows as 45.
  if (progress_bar_) progress_bar_->setValue(static_cast<int>(std::clamp(progress, 0.0, 1.0) * 100));
}

std::optional<double> DownloadWidgetItem::sort_value(int column) const {
  const QVariantMap& d = download_;
  switch (column) {
    case SIZE: return key_number(d, "size");
    // Floored to whole percents, so 45.2% and 45.9% compare equal.
    case PROGRESS: return std::floor(key_number(d, "progress") * 100);
    // Connected counts dominate: 2 connected of 5 gives 2000000005, which beats 1 connected of
    // 900.
    case SEEDS: return key_number(d, "num_connected_seeds") * 1e9 + key_number(d, "num_seeds");
    case PEERS: return key_number(d, "num_connected_peers") * 1e9 + key_number(d, "num_peers");
    case SPEED_DOWN: return key_number(d, "speed_down");
    case SPEED_UP: return key_number(d, "speed_up");
    case RATIO: return key_number(d, "ratio");
    case ETA: {
      // Nothing left to estimate (0) means the download will not finish on its own.
      const double eta = key_number(d, "eta");
      // Infinity puts downloads with no estimate past every finite ETA.
      return eta == 0 ? std::numeric_limits<double>::infinity() : eta;
    }
    case DATE_ADDED: return key_number(d, "time_added");
    default: return std::nullopt;
  }
}

bool DownloadWidgetItem::operator<(const QTreeWidgetItem& other) const {
  // Outside a tree, rows compare by date added.
  const int column = treeWidget() ? treeWidget()->sortColumn() : DATE_ADDED;
  const auto* row = dynamic_cast<const DownloadWidgetItem*>(&other);
  const auto mine = sort_value(column);
  // Returning "greater" makes Qt's ascending order list the largest values first. The other item's
  // sort_value exists whenever this one's does, since both are keyed by the same column.
  if (row && mine) return *mine > *row->sort_value(column);
  // Text columns, and comparisons with items of other types, fall back to case-insensitive text
  // order.
  return text(column).toLower() < other.text(column).toLower();
}

}  // namespace corvane::gui
