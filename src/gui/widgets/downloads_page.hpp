// The downloads page: every download of the core with its progress and figures, refreshed
// while the page is visible; filter tabs and a name filter; start, stop, remove, recheck,
// move, export, anonymity and channel actions; the details pane of the selected download.
#pragma once

#include <QPointer>
#include <QSet>
#include <QVariant>
#include <QWidget>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvane::gui {

class AddToChannelDialog;
class DialogContainer;
class DownloadWidgetItem;
class DownloadsDetailsTabWidget;
class TabButtonPanel;

class DownloadsPage : public QWidget {
  Q_OBJECT
 public:
  enum Filter {
    DOWNLOADS_FILTER_ALL = 0,
    DOWNLOADS_FILTER_DOWNLOADING = 1,
    DOWNLOADS_FILTER_COMPLETED = 2,
    DOWNLOADS_FILTER_ACTIVE = 3,
    DOWNLOADS_FILTER_INACTIVE = 4,
    DOWNLOADS_FILTER_CHANNELS = 6,
  };
  static constexpr int REFRESH_INTERVAL_MS = 5000;
  static constexpr int AFTER_ACTION_REFRESH_MS = 2000;
  static constexpr int AFTER_REMOVAL_REFRESH_MS = 10;
  static constexpr int ON_SHOW_REFRESH_MS = 10;

  explicit DownloadsPage(QWidget* parent = nullptr);

  // Loads the page's form and connects its parts; later calls do nothing.
  Q_INVOKABLE void initialize_downloads_page();
  // The interface has started: the loading row shows until the core's list is complete.
  Q_INVOKABLE void start_loading_downloads();
  // No more refreshes (shutdown, low disk space, a fatal error).
  Q_INVOKABLE void stop_refreshing_downloads();

  // Where "Add to my channel" asks for the channel.
  void set_add_to_channel_dialog(AddToChannelDialog* dialog);

  // Handles one answer of GET downloads (public for tests).
  void on_received_downloads(const QVariant& result);
  // Starts the refresh timer with `interval_ms` unless a refresh is due sooner.
  void schedule_downloads_timer(int interval_ms);
  void set_filter(Filter filter);

  QTreeWidget* downloads_list() const { return downloads_list_; }
  DownloadsDetailsTabWidget* details_widget() const { return details_; }
  QList<DownloadWidgetItem*> selected_items() const;
  DownloadWidgetItem* item_for(const QString& infohash) const;
  bool loading() const { return loading_item_ != nullptr; }
  QTimer* refresh_timer() const { return refresh_timer_; }
  // The menu a right click on the list shows for the current selection (tests read it).
  QMenu* build_context_menu();

  // Whether a download record belongs on the list under `filter` and `text` (lower case).
  static bool passes_filter(const QVariantMap& download, int filter, const QString& text);

 public slots:
  void on_start_download_clicked();
  void on_stop_download_clicked();
  void on_force_recheck_download();
  void on_remove_download_clicked();
  void on_change_anonymity(int hops);
  void on_move_files();
  void on_export_download();
  void on_explore_files();
  void on_add_to_channel();

 signals:
  void received_downloads(const QVariantMap& reply);
  void tray_message(const QString& title, const QString& text);
  void tray_tooltip(const QString& text);
  // {infohash, progress}: content tables show the progress of what downloads.
  void node_info_updated(const QVariantMap& info);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void load_downloads();
  void add_loading_item();
  void update_item_visibility();
  void update_buttons();
  void on_selection_changed();
  void on_filter_tab(const QString& button_name);
  void on_filter_text_changed(const QString& text);
  void on_context_menu(const QPoint& position);
  void send_state_change(const QString& state);
  void on_state_changed(const QVariant& result);
  void remove_downloads(bool remove_data);
  void export_torrent(const QString& infohash, const QString& folder, const QString& file_name);
  void write_exported_torrent(const QString& path, const QByteArray& data);
  void show_dialog(DialogContainer* dialog);
  bool any_selected(const QSet<int>& statuses, bool negate = false) const;

  QTreeWidget* downloads_list_ = nullptr;
  DownloadsDetailsTabWidget* details_ = nullptr;
  TabButtonPanel* tab_panel_ = nullptr;
  QLineEdit* filter_input_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* remove_button_ = nullptr;
  QTreeWidgetItem* loading_item_ = nullptr;
  QLabel* loading_label_ = nullptr;
  QPointer<AddToChannelDialog> add_to_channel_dialog_;
  QPointer<DialogContainer> dialog_;
  QTimer* refresh_timer_;
  QHash<QString, DownloadWidgetItem*> items_;
  qint64 last_processed_request_id_ = 0;
  int filter_ = DOWNLOADS_FILTER_ALL;
  QString filter_text_;
  double total_download_ = 0;
  double total_upload_ = 0;
  QString export_dir_;
  bool refreshing_stopped_ = false;
  bool initialized_ = false;
};

}  // namespace corvane::gui
