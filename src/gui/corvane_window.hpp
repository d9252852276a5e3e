// The GUI's main window: owns the error handler, the event client, the core manager and the
// request manager; holds the pages in one stacked widget; carries start-up of the interface,
// navigation, the search bar, the channel list, the tray icon, notifications from the core,
// the GUI preferences and the shutdown sequence.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include "gui/error_handler.hpp"
#include "gui/network/request.hpp"
#include "gui/widgets/content_host.hpp"

class QLabel;
class QLineEdit;
class QCompleter;
class QStackedWidget;
class QStringListModel;
class QToolButton;
class QPushButton;

namespace corvane {
class ProcessManager;
}

namespace corvane::gui {

class DebugWindow;

class AddToChannelDialog;
class AppManager;
class ChannelContentsWidget;
class ChannelsMenuListWidget;
class ClickableLineEdit;
class CodeExecutor;
class CoreManager;
class ConfirmationDialog;
class CreateTorrentDialog;
class DialogContainer;
class DownloadsPage;
class SearchResultsWidget;
class StartDownloadDialog;
class UpgradeManager;
class EventRequestManager;
class RequestManager;

// Where the window goes: the stored position unless the window would reach outside the
// available screen, then the screen's top-left corner; the size is cut to the screen.
QRect restored_geometry(const QPoint& stored_pos, const QSize& stored_size, const QRect& available);

// A link typed into the add-from-URL dialog, trimmed; 40 hexadecimal digits become a magnet link.
QString normalize_added_link(const QString& text);

class CorvaneWindow : public QMainWindow, public ErrorHandlerHost, public ContentHost {
  Q_OBJECT
  Q_PROPERTY(QStringList pending_uris READ pending_uris)
  Q_PROPERTY(bool core_connected READ is_core_connected)
  Q_PROPERTY(bool ui_started READ ui_started)
  Q_PROPERTY(bool hide_xxx READ hide_xxx)
  Q_PROPERTY(int current_page READ current_page)
  // The recent calls to the core, oldest first, as "<method> <endpoint>[?<query>] <body>".
  Q_PROPERTY(QStringList performed_requests READ performed_requests)

 public:
  enum Page {
    PAGE_SEARCH_RESULTS = 0,
    PAGE_SETTINGS = 1,
    PAGE_DOWNLOADS = 2,
    PAGE_LOADING = 3,
    PAGE_DISCOVERING = 4,
    PAGE_DISCOVERED = 5,
    PAGE_TRUST = 6,
    PAGE_TRUST_GRAPH_PAGE = 7,
    PAGE_CHANNEL_CONTENTS = 8,
    PAGE_POPULAR = 9,
  };
  static constexpr int SHUTDOWN_WAITING_PERIOD_MS = 30000;

  struct Options {
    ProcessManager* process_manager = nullptr;
    AppManager* app_manager = nullptr;
    QSettings* gui_settings = nullptr;
    QString root_state_dir;
    std::optional<int> api_port;
    bool api_port_in_use = false;  // the given port was taken when the GUI started
    QString api_key;
    bool allow_code_injection = false;
    // Tests replace the core's program, arguments and environment.
    QString core_executable;
    std::optional<QStringList> core_args;
    std::optional<QProcessEnvironment> core_env;
  };

  explicit CorvaneWindow(Options options);
  ~CorvaneWindow() override;

  // Starts the core manager (the last step of the window's start-up).
  void start_core();

  // Queues a torrent file URL, magnet link or web address; it is handled at once when the
  // interface has started and no start-download dialog is open.
  void handle_uri(const QString& uri) override;
  // Handles the most recently queued link (last in, first out).
  void process_uri_request();
  // Opens the start-download dialog for `uri`, or starts it with the core's defaults when the
  // user asked not to be asked.
  void start_download_from_uri(const QString& uri);
  // Checks that `destination` is writable, sends PUT downloads, remembers the destination
  // and, when asked, offers to add the torrent to a channel. Without `callback` the reply
  // goes to the pending-link rule (the next link, or the downloads page when none is left).
  void perform_start_download_request(const QString& uri, bool anon_download, bool safe_seeding,
                                      const QString& destination, const std::vector<int>& selected_files,
                                      bool add_to_channel = false, RequestCallback callback = {});
  void show_add_torrent_to_channel_dialog_from_uri(const QString& uri);
  void show_add_torrent_to_channel_dialog_from_torrent_data(const QString& torrent_data);
  void show_add_torrent_to_channel_dialog(const QVariantMap& body);
  // The links of a drag that the window takes: existing .torrent files, magnet links and
  // web addresses; anything else is refused.
  static QStringList accepted_drop_uris(const QList<QUrl>& urls);
  void raise_window();
  void close_corvane();
  void tray_show_message(const QString& title, const QString& text) override;
  void tray_set_tooltip(const QString& text);
  void delete_tray_icon();
  void show_status_bar(const QString& text);
  void hide_status_bar();
  void deselect_all_menu_buttons(QToolButton* except_select = nullptr);
  void clicked_menu_button_discovered();
  void clicked_menu_button_popular();
  void clicked_menu_button_downloads();
  void on_channel_subscribe(const QVariantMap& channel) override;
  void on_channel_unsubscribe(const QVariantMap& channel) override;
  void on_channel_delete(const QVariantMap& channel);
  void show_create_torrent_dialog();
  void load_channels() override;

  QStringList pending_uris() const { return pending_uris_; }
  QStringList performed_requests() const;
  bool is_core_connected() const { return core_connected_; }
  bool ui_started() const { return ui_started_; }
  bool start_download_dialog_active() const;
  StartDownloadDialog* start_download_dialog() const;
  DownloadsPage* downloads_page() const { return downloads_page_; }
  SearchResultsWidget* search_page() const { return search_page_; }
  ChannelContentsWidget* discovered_page() const { return discovered_page_; }
  ChannelContentsWidget* popular_page() const { return popular_page_; }
  ChannelContentsWidget* channel_contents_page() const { return channel_contents_page_; }
  bool hide_xxx() const;
  int current_page() const;

  QSettings* gui_settings() const override { return gui_settings_; }
  const QVariantMap& corvane_settings() const { return corvane_settings_; }
  const QString& corvane_version() const { return corvane_version_; }
  CoreManager* core_manager() const { return core_manager_; }
  EventRequestManager* events_manager() const override { return events_manager_; }
  RequestManager* request_manager() const { return request_manager_; }
  ErrorHandler* error_handler() const { return error_handler_; }
  AddToChannelDialog* add_to_channel_dialog() const override { return add_to_channel_dialog_; }
  QWidget* dialog_parent() override { return this; }
  QDateTime start_time() const { return start_time_; }
  QSystemTrayIcon* tray_icon() const { return tray_icon_; }

  // ErrorHandlerHost
  QWidget* host_window() override { return this; }
  CoreManager* host_core_manager() override { return core_manager_; }
  AppManager* host_app_manager() override { return app_manager_; }
  ProcessManager* host_process_manager() override { return process_manager_; }
  QString host_version() const override { return corvane_version_; }
  QDateTime host_start_time() const override { return start_time_; }
  void on_gui_stopped(const QString& text) override;

 public slots:
  // The desktop hands "magnet" links here.
  void handle_magnet_url(const QUrl& url);

 signals:
  void resize_event();
  void escape_pressed();
  void corvane_crashed(const QString& text);
  void received_search_completions(const QVariantMap& completions);
  // The interface has started (the core connected and its settings arrived).
  void ui_started_signal();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  template <typename T = QWidget>
  T* part(const char* object_name) const;
  void setup_tray_icon();
  void setup_shortcuts();
  // Shows the debug window, made on first use and kept.
  void show_debug_window();
  void setup_connections();
  void restore_geometry();
  void store_geometry();
  void on_core_connected(const QString& version);
  void start_ui();
  void on_discovered_channel_during_discovery(const QVariantMap& channel);
  void show_page(Page page);
  void show_content_page(Page page, ChannelContentsWidget* widget);
  void on_top_search_bar_text_changed(const QString& text);
  void on_top_search_bar_return();
  void on_top_search_bar_clicked();
  void on_received_search_completions(const QVariant& result);
  void on_channels_loaded(const QVariant& result);
  void on_node_info_updated(const QVariantMap& entry);
  void on_channel_list_clicked(const QModelIndex& index);
  void on_channel_list_context_menu(const QPoint& position);
  void on_channel_item_renamed(const QModelIndex& top_left);
  void on_new_channel_clicked();
  void on_torrent_finished(const QVariantMap& info);
  void on_low_storage(const QVariantMap& disk_usage);
  void on_config_error(const QString& error);
  void on_add_torrent_browse_file();
  void on_add_torrent_browse_dir();
  void on_add_torrent_from_url();
  void on_add_torrents_from_dir(const QString& folder);
  void on_start_download_action(int result);
  void on_download_started(const QVariant& result);
  QVariantMap download_defaults() const;
  void on_force_shutdown();
  void build_add_torrent_menu();
  bool invoke_page(QWidget* page, const char* method);
  void setup_settings_page();

  QSettings* gui_settings_;
  ProcessManager* process_manager_;
  AppManager* app_manager_;
  QString root_state_dir_;
  QString api_key_;
  bool allow_code_injection_;
  QString core_executable_;
  std::optional<QStringList> core_args_;
  std::optional<QProcessEnvironment> core_env_;
  QDateTime start_time_;

  RequestManager* request_manager_;
  EventRequestManager* events_manager_;
  QPointer<DebugWindow> debug_window_;
  CoreManager* core_manager_;
  ErrorHandler* error_handler_;
  QPointer<CodeExecutor> code_executor_;
  AddToChannelDialog* add_to_channel_dialog_ = nullptr;
  QPointer<CreateTorrentDialog> create_dialog_;
  QPointer<DialogContainer> dialog_;
  QPointer<StartDownloadDialog> start_download_dialog_;
  QPointer<ConfirmationDialog> add_from_url_dialog_;
  DownloadsPage* downloads_page_ = nullptr;
  SearchResultsWidget* search_page_ = nullptr;
  ChannelContentsWidget* discovered_page_ = nullptr;
  ChannelContentsWidget* popular_page_ = nullptr;
  ChannelContentsWidget* channel_contents_page_ = nullptr;
  QSystemTrayIcon* tray_icon_ = nullptr;
  UpgradeManager* upgrade_manager_ = nullptr;
  QTimer* shutdown_timer_;

  QWidget* form_ = nullptr;
  QStackedWidget* stacked_widget_ = nullptr;
  ClickableLineEdit* top_search_bar_ = nullptr;
  QCompleter* search_completer_ = nullptr;
  QStringListModel* search_completions_model_ = nullptr;
  ChannelsMenuListWidget* channels_menu_list_ = nullptr;

  QVariantMap corvane_settings_;
  QString corvane_version_;
  QStringList pending_uris_;
  // The folder import: the folder and the torrent files listed in it.
  QString selected_torrent_dir_;
  QStringList selected_torrent_files_;
  bool core_connected_ = false;
  bool ui_started_ = false;
  bool updating_channel_list_ = false;
  QMetaObject::Connection discovery_connection_;
};

}  // namespace corvane::gui
