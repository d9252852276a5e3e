// The details pane of the downloads page for the one selected download: its pieces and
// figures, its files (with a selection the user can change), its trackers and its peers.
#pragma once

#include <vector>

#include <QPointer>
#include <QTabWidget>
#include <QVariant>

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace corvane::gui {

class DownloadProgressBar;
class Request;
class TorrentFileTreeWidget;

class DownloadsDetailsTabWidget : public QTabWidget {
  Q_OBJECT
 public:
  enum Tab { TAB_DETAILS = 0, TAB_FILES = 1, TAB_TRACKERS = 2, TAB_PEERS = 3 };
  static constexpr int SELECTION_DELAY_MS = 1000;

  explicit DownloadsDetailsTabWidget(QWidget* parent = nullptr);

  // Finds the pane's parts (call once its form is loaded).
  void initialize_details_widget();
  // Shows `download` (a record of GET downloads); the same download again only refreshes.
  void update_with_download(const QVariantMap& download);
  // Leaves the shown download (it was removed); a pending file selection is dropped.
  void forget_download();

  QString infohash() const { return download_.value(QStringLiteral("infohash")).toString(); }
  const QVariantMap& current_download() const { return download_; }
  TorrentFileTreeWidget* files_tree() const { return files_list_; }
  DownloadProgressBar* progress_bar() const { return progress_bar_; }

  // "<ip>:<port>" with the connection kind, and the state flags of a peer record.
  static QString peer_address(const QVariantMap& peer);
  static QString peer_flags(const QVariantMap& peer);

 signals:
  void tray_message(const QString& title, const QString& text);

 private:
  void update_progress_bar();
  void update_labels();
  void update_files(bool new_download);
  void fill_files(const QVariantList& files);
  void update_trackers();
  void update_peers();
  void load_files(const QString& infohash);
  void on_selected_files_changed();
  void send_selected_files();
  void on_copy_magnet_clicked();
  QLabel* label(const char* name) const;

  QVariantMap download_;
  DownloadProgressBar* progress_bar_ = nullptr;
  TorrentFileTreeWidget* files_list_ = nullptr;
  QTreeWidget* trackers_list_ = nullptr;
  QTreeWidget* peers_list_ = nullptr;
  QTimer* selection_timer_;
  QString selection_infohash_;           // the download whose selection waits to be sent
  std::vector<int> shown_file_indexes_;  // tree position -> the core's file index
  QString files_infohash_;               // the download the tree shows
  QPointer<Request> files_request_;
  bool filling_files_ = false;
  bool initialized_ = false;
};

}  // namespace corvane::gui
