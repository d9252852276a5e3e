// One row of the downloads list: the texts of a download's thirteen columns, its progress bar
// and how rows sort (numbers largest first, texts alphabetically).
#pragma once

#include <optional>

#include <QSet>
#include <QTreeWidgetItem>
#include <QVariant>

class QProgressBar;

namespace corvane::gui {

// The download statuses as the core numbers them.
enum DownloadStatusCode {
  DLSTATUS_ALLOCATING_DISKSPACE = 0,
  DLSTATUS_WAITING4HASHCHECK = 1,
  DLSTATUS_HASHCHECKING = 2,
  DLSTATUS_DOWNLOADING = 3,
  DLSTATUS_SEEDING = 4,
  DLSTATUS_STOPPED = 5,
  DLSTATUS_STOPPED_ON_ERROR = 6,
  DLSTATUS_METADATA = 7,
  DLSTATUS_CIRCUITS = 8,
  DLSTATUS_EXIT_NODES = 9,
};

// "Downloading", "Seeding", ...; "Streaming" for a download in streaming mode.
QString download_status_text(int status_code, bool streaming = false);
// Whether a download record is in streaming mode (`vod_mode` true).
bool is_streaming(const QVariantMap& download);

class DownloadWidgetItem : public QTreeWidgetItem {
 public:
  enum Column {
    NAME = 0, SIZE, PROGRESS, STATUS, SEEDS, PEERS, SPEED_DOWN, SPEED_UP, RATIO, ANONYMOUS, HOPS, ETA, DATE_ADDED,
    COLUMN_COUNT
  };

  DownloadWidgetItem();

  // Puts the progress bar into its cell; call once the item is in its tree.
  void attach_progress_bar();
  void update_with_download(const QVariantMap& download);
  // Writes the texts again from the download last given.
  void update_item();

  const QVariantMap& download() const { return download_; }
  QString infohash() const { return download_.value(QStringLiteral("infohash")).toString(); }
  QString name() const { return download_.value(QStringLiteral("name")).toString(); }
  int status_code() const { return download_.value(QStringLiteral("status_code")).toInt(); }
  bool is_channel_download() const { return download_.value(QStringLiteral("channel_download")).toBool(); }
  QProgressBar* progress_bar() const { return progress_bar_; }

  bool operator<(const QTreeWidgetItem& other) const override;

 private:
  // The number a numeric column sorts by; nothing for text columns.
  std::optional<double> sort_value(int column) const;

  QVariantMap download_;
  QProgressBar* progress_bar_ = nullptr;
};

}  // namespace corvane::gui
