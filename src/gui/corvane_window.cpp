/*
 * Builds the main window from a designer form and drives it through three phases. The constructor
 * wires the managers and pages and shows only the loading page. On the core-connected event the
 * core's settings are fetched, and start_ui then reveals the controls, finishes the content pages
 * and works off the queued links. close_corvane hides everything and asks the core manager to
 * stop, or just quits when an existing core is being reused. Links from the command line, drops,
 * dialogs and other instances pass through pending_uris_ one at a time, so each gets its own
 * start-download dialog, and most actions are REST calls whose callbacks use this window as
 * context.
 */
#include "gui/corvane_window.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCompleter>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QStringListModel>
#include <QSvgWidget>
#include <QToolButton>
#include <QUrl>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "core/version.hpp"
#include "gui/app_manager.hpp"
#include "gui/code_executor.hpp"
#include "gui/core_manager.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/debug_window.hpp"
#include "gui/dialogs/add_to_channel_dialog.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/dialogs/create_torrent_dialog.hpp"
#include "gui/dialogs/new_channel_dialog.hpp"
#include "gui/dialogs/start_download_dialog.hpp"
#include "gui/gui_errors.hpp"
#include "gui/gui_settings.hpp"
#include "gui/widgets/settings_page.hpp"
#include "gui/upgrade_manager.hpp"
#include "core/upgrade/version_history.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/download_locations.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/widgets/channel_contents_widget.hpp"
#include "gui/widgets/channels_menu_list_widget.hpp"
#include "gui/widgets/content_table_view.hpp"
#include "gui/widgets/downloads_page.hpp"
#include "gui/widgets/search_results_widget.hpp"
#include "gui/widgets/table_content_model.hpp"
#include "gui/widgets/clickable_line_edit.hpp"
#include "gui/widgets/corvane_action_menu.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("CorvaneWindow");
  return logger;
}

// Shows tooltips at once: the channel list and the tables explain themselves through them.
class InstantTooltipStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* result) const override {
    if (hint == QStyle::SH_ToolTip_WakeUpDelay) return 0;
    return QProxyStyle::styleHint(hint, option, widget, result);
  }
};

// Compared with an entry's "type" in on_node_info_updated to spot channel entries.
constexpr int METADATA_TYPE_CHANNEL_TORRENT = 400;
// The state value of one's own channel; it decides between delete/rename and unsubscribe in the
// channel context menu.
const QString PERSONAL_STATE = QStringLiteral("Personal");

}  // namespace

// The size is first clamped to the available area. The stored position is kept only if the whole
// clamped rectangle fits; otherwise it moves to the area's top-left. For example, with 0,0
// 1280x800 available and 900,100 at 1000x680 stored, the rectangle does not fit, so the result is
// 0,0 at 1000x680.
QRect restored_geometry(const QPoint& stored_pos, const QSize& stored_size, const QRect& available) {
  const QSize size = stored_size.boundedTo(available.size());
  const QRect wanted(stored_pos, size);
  if (available.contains(wanted)) return wanted;
  return QRect(available.topLeft(), size);
}

// The core is not started here; start_core() does that later. The error handler and the request
// manager are set up before any page is built, and the add-to-channel dialog is created only after
// show().
CorvaneWindow::CorvaneWindow(Options options)
    : gui_settings_(options.gui_settings),
      process_manager_(options.process_manager),
      app_manager_(options.app_manager),
      root_state_dir_(options.root_state_dir),
      api_key_(options.api_key),
      allow_code_injection_(options.allow_code_injection),
      core_executable_(options.core_executable),
      core_args_(std::move(options.core_args)),
      core_env_(std::move(options.core_env)),
      start_time_(QDateTime::currentDateTime()),
      request_manager_(new RequestManager(this)),
      events_manager_(new EventRequestManager(options.api_port, options.api_key, this)),
      core_manager_(nullptr),
      error_handler_(nullptr),
      shutdown_timer_(new QTimer(this)),
      corvane_version_(QString::fromLatin1(corvane::CORVANE_VERSION)) {
  setObjectName(QStringLiteral("corvane_window"));
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  setWindowTitle(QStringLiteral("Corvane"));
  setWindowIcon(QIcon(image_path(QStringLiteral("corvane.png"))));

  // 1. Error handler, network managers, core manager.
  error_handler_ = new ErrorHandler(this, this);
  // The sink holds a QPointer, so errors reported after the handler is gone are dropped instead of
  // reaching a deleted object.
  set_gui_error_sink([handler = QPointer<ErrorHandler>(error_handler_)](std::exception_ptr error) {
    if (handler) handler->gui_error(error);
  });
  // The destructor clears the shared manager only if it is still this one.
  RequestManager::set_shared(request_manager_);
  request_manager_->set_window(this);
  request_manager_->set_api_key(options.api_key);
  if (options.api_port) request_manager_->set_api_port(*options.api_port);
  // The check runs each time it is called; core_manager_ is still null at this point, hence the
  // null test.
  request_manager_->set_shutdown_check([this] { return core_manager_ && core_manager_->shutting_down(); });
  core_manager_ = new CoreManager(root_state_dir_, options.api_port, options.api_key, app_manager_, process_manager_,
                                  events_manager_, request_manager_, this);
  // An empty path keeps the core manager's default of this executable.
  if (!core_executable_.isEmpty()) core_manager_->set_core_executable(core_executable_);
  core_manager_->set_api_port_in_use(options.api_port_in_use);

  // 2. The emoji font, when the system lacks it.
  if (!QFontDatabase().families().contains(QStringLiteral("Noto Color Emoji"))) {
    // The font is loaded only if its file exists; a load failure is logged and is not fatal.
    const QString font = QDir(resources_dir()).filePath(QStringLiteral("fonts/NotoColorEmoji.ttf"));
    if (QFileInfo::exists(font) && QFontDatabase::addApplicationFont(font) < 0)
      log()->warn("Failed to load font {}!", font);
  }

  // 3. The form.
  form_ = load_form(QStringLiteral("mainwindow.ui"), this);
  setCentralWidget(form_);
  // part() looks children up by object name in the form, so renaming a widget in the form breaks
  // these lookups.
  stacked_widget_ = part<QStackedWidget>("stackedWidget");
  top_search_bar_ = part<ClickableLineEdit>("top_search_bar");
  channels_menu_list_ = part<ChannelsMenuListWidget>("channels_menu_list");
  part("corvane_status_bar")->hide();
  for (const char* svg : {"loading_svg_view", "discovering_svg_view"})
    part<QSvgWidget>(svg)->load(image_path(QStringLiteral("loading_animation.svg")));
  // Qt calls handle_magnet_url by name for magnet links opened through QDesktopServices, so it
  // must stay a slot that takes a QUrl.
  QDesktopServices::setUrlHandler(QStringLiteral("magnet"), this, "handle_magnet_url");
  setup_shortcuts();

  // 4. Pages: the later parts of the window fill them; the loading page shows first.
  downloads_page_ = part<DownloadsPage>("downloads_page");
  downloads_page_->initialize_downloads_page();
  connect(downloads_page_, &DownloadsPage::tray_message, this, &CorvaneWindow::tray_show_message);
  connect(downloads_page_, &DownloadsPage::tray_tooltip, this, &CorvaneWindow::tray_set_tooltip);
  // Node info from the downloads page is re-emitted by the event manager, so on_node_info_updated
  // handles it the same way as core events.
  connect(downloads_page_, &DownloadsPage::node_info_updated, events_manager_, &EventRequestManager::node_info_updated);
  search_page_ = part<SearchResultsWidget>("search_results_page");
  // The family filter setting is read once here; changing it later does not reach pages that are
  // already built.
  search_page_->initialize(this, hide_xxx());
  discovered_page_ = part<ChannelContentsWidget>("discovered_page");
  discovered_page_->initialize_content_page(this, /*autocommit_enabled=*/false, hide_xxx(),
                                            ChannelContentsWidget::ControllerKind::WithHealthChecks,
                                            search_category_items());
  popular_page_ = part<ChannelContentsWidget>("popular_page");
  popular_page_->initialize_content_page(this, /*autocommit_enabled=*/false, hide_xxx(),
                                         ChannelContentsWidget::ControllerKind::Popular, popular_category_items());
  channel_contents_page_ = part<ChannelContentsWidget>("channel_contents_page");
  // Does nothing if the trust graph page does not offer initialize_trust_graph.
  invoke_page(part("trust_graph_page"), "initialize_trust_graph");
  setup_settings_page();
  part("skip_conversion_btn")->hide();
  part("force_shutdown_btn")->hide();
  show_page(PAGE_LOADING);

  // 5. Tray icon.
  setup_tray_icon();

  // 6. Controls that wait for the core.
  for (const char* name : {"debug_panel_button", "top_menu_button", "left_menu", "settings_button",
                           "add_torrent_button", "top_search_bar"})
    part(name)->hide();
  // UnfilteredPopupCompletion shows the core's completions as they are, without the completer's
  // own prefix filtering.
  search_completions_model_ = new QStringListModel(this);
  search_completer_ = new QCompleter(search_completions_model_, this);
  search_completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
  top_search_bar_->setCompleter(search_completer_);

  // 7. Signals, geometry, the add-to-channel dialog and the add-torrent menu.
  setup_connections();
  // Geometry is restored before show(), so the window first appears at its stored place.
  restore_geometry();
  show();
  add_to_channel_dialog_ = new AddToChannelDialog(this);
  downloads_page_->set_add_to_channel_dialog(add_to_channel_dialog_);
  connect(add_to_channel_dialog_, &AddToChannelDialog::channels_changed, this, &CorvaneWindow::load_channels);
  build_add_torrent_menu();

  // Started by close_corvane; when it fires, the force-shutdown button appears.
  shutdown_timer_->setSingleShot(true);
  connect(shutdown_timer_, &QTimer::timeout, this, [this] { part("force_shutdown_btn")->show(); });
}

// The debug window has no parent, so it is deleted explicitly. The error sink is cleared so that
// later errors do not reach this window's handler.
CorvaneWindow::~CorvaneWindow() {
  delete debug_window_.data();  // a window of its own, not a child of this one
  set_gui_error_sink({});
  if (RequestManager::shared() == request_manager_) RequestManager::set_shared(nullptr);
}

template <typename T>
T* CorvaneWindow::part(const char* object_name) const {
  return find_child<T>(form_, QString::fromLatin1(object_name));
}

// Uses the upgrade manager made in setup_settings_page, so it must be called after the
// constructor.
void CorvaneWindow::start_core() { core_manager_->start(core_args_, core_env_, upgrade_manager_); }

// The version history is optional: if reading it fails, it stays null and is passed as null to
// both the upgrade manager and the settings page.
void CorvaneWindow::setup_settings_page() {
  std::shared_ptr<upgrade::VersionHistory> history;
  try {
    history = std::make_shared<upgrade::VersionHistory>(root_state_dir_.toStdString());
  } catch (const std::exception& error) {
    // The settings still work; only the state directories cannot be forked or listed.
    log()->warn("Cannot read the version history: {}", error.what());
  }
  upgrade_manager_ = new UpgradeManager(this, gui_settings_, history);
  // Each upgrade tick shows its text on the loading page and offers the skip button; the finish
  // hides the button again.
  connect(upgrade_manager_, &UpgradeManager::upgrader_tick, this, [this](const QString& text) {
    part<QLabel>("loading_text_label")->setText(text);
    part("skip_conversion_btn")->show();
  });
  connect(upgrade_manager_, &UpgradeManager::upgrader_finished, this, [this] { part("skip_conversion_btn")->hide(); });
  connect(part<QPushButton>("skip_conversion_btn"), &QPushButton::clicked, upgrade_manager_, &UpgradeManager::stop_upgrade);
  connect(events_manager_, &EventRequestManager::new_version_available, upgrade_manager_,
          &UpgradeManager::on_new_version_available);
  auto* page = part<SettingsPage>("settings_page");
  page->initialize_settings_page(gui_settings_, std::move(history));
  connect(page, &SettingsPage::tray_message, this, &CorvaneWindow::tray_show_message);
  connect(page, &SettingsPage::developer_mode_changed, this,
          [this](bool enabled) { part("debug_panel_button")->setVisible(enabled && core_connected_); });
  connect(page, &SettingsPage::monochrome_icon_changed, this, [this](bool monochrome) {
    if (tray_icon_)
      tray_icon_->setIcon(
          QIcon(image_path(monochrome ? QStringLiteral("monochrome_corvane.png") : QStringLiteral("corvane.png"))));
  });
  // Keeps the window's copy of the core settings in step with the page; download_defaults reads
  // that copy.
  connect(page, &SettingsPage::settings_edited, this, [this, page] {
    corvane_settings_ = page->settings();
  });
}

void CorvaneWindow::setup_shortcuts() {
  // Application-wide context, so the shortcuts also work while another top-level window, such as
  // the debug window, has focus. Escape below is limited to this window.
  const auto shortcut = [this](const QKeySequence& keys, auto slot) {
    auto* item = new QShortcut(keys, this);
    item->setContext(Qt::ApplicationShortcut);
    connect(item, &QShortcut::activated, this, slot);
  };
  shortcut(QKeySequence(QStringLiteral("Ctrl+D")), [this] { show_debug_window(); });
  shortcut(QKeySequence(QStringLiteral("Ctrl+O")), [this] { on_add_torrent_browse_file(); });
  shortcut(QKeySequence(QStringLiteral("Ctrl+I")), [this] { on_add_torrent_from_url(); });
  shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+Shift+G")),
           [] { report_new_gui_error(CorvaneGuiTestException("Corvane GUI Test Exception")); });
  // The core's test error stops the core: a stray key chord must not do that to a user.
  shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+Shift+C")), [this] {
    if (!get_bool_setting(*gui_settings_, QStringLiteral("debug"), false)) {
      log()->info("The core test error is only raised in the developer mode");
      return;
    }
    request_manager_->post(QStringLiteral("debug/core_test_exception"));
  });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, &CorvaneWindow::escape_pressed);
}

// With no system tray, tray_icon_ stays null; every tray method checks for that.
void CorvaneWindow::setup_tray_icon() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  const bool monochrome = get_bool_setting(*gui_settings_, QStringLiteral("use_monochrome_icon"), false);
  tray_icon_ = new QSystemTrayIcon(
      QIcon(image_path(monochrome ? QStringLiteral("monochrome_corvane.png") : QStringLiteral("corvane.png"))), this);
  connect(tray_icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a double click counts: a minimized or hidden window is raised, and a visible one is
    // minimized.
    if (reason != QSystemTrayIcon::DoubleClick) return;
    if (isMinimized() || isHidden()) raise_window();
    else showMinimized();
  });
  auto* menu = new CorvaneActionMenu(this);
  menu->addAction(tr_default("Show Corvane window"), this, &CorvaneWindow::raise_window);
  menu->addSeparator();
  menu->addAction(tr_default("Import torrent from file"), this, &CorvaneWindow::on_add_torrent_browse_file);
  menu->addAction(tr_default("Import torrent(s) from directory"), this, &CorvaneWindow::on_add_torrent_browse_dir);
  menu->addAction(tr_default("Import torrent from magnet/URL"), this, &CorvaneWindow::on_add_torrent_from_url);
  menu->addSeparator();
  menu->addAction(tr_default("Create torrent from file(s)"), this, &CorvaneWindow::show_create_torrent_dialog);
  menu->addSeparator();
  menu->addAction(tr_default("Show downloads"), this, &CorvaneWindow::clicked_menu_button_downloads);
  menu->addSeparator();
  menu->addAction(tr_default("Quit Corvane"), this, &CorvaneWindow::close_corvane);
  tray_icon_->setContextMenu(menu);
  tray_icon_->show();
}

// The object names let the menu and its actions be found by name.
void CorvaneWindow::build_add_torrent_menu() {
  auto* menu = new CorvaneActionMenu(this);
  menu->setObjectName(QStringLiteral("add_torrent_menu"));
  menu->addAction(tr_default("Import torrent from file"), this, &CorvaneWindow::on_add_torrent_browse_file)
      ->setObjectName(QStringLiteral("add_torrent_file_action"));
  menu->addAction(tr_default("Import torrent(s) from directory"), this, &CorvaneWindow::on_add_torrent_browse_dir)
      ->setObjectName(QStringLiteral("add_torrent_dir_action"));
  menu->addAction(tr_default("Import torrent from magnet/URL"), this, &CorvaneWindow::on_add_torrent_from_url)
      ->setObjectName(QStringLiteral("add_torrent_url_action"));
  menu->addSeparator();
  auto* create = menu->addAction(tr_default("Create torrent from file(s)"), this, &CorvaneWindow::show_create_torrent_dialog);
  create->setObjectName(QStringLiteral("create_torrent_action"));
  part<QToolButton>("add_torrent_button")->setMenu(menu);
}

void CorvaneWindow::setup_connections() {
  connect(events_manager_, &EventRequestManager::core_connected, this, &CorvaneWindow::on_core_connected);
  // Exceptions raised in the core reach the same error handler as GUI errors.
  connect(events_manager_, &EventRequestManager::corvane_exception, error_handler_, &ErrorHandler::core_error);
  connect(events_manager_, &EventRequestManager::core_public_key, this,
          [](const QString& key) { GuiSentryReporter::instance().set_user(key.toUtf8()); });
  connect(events_manager_, &EventRequestManager::node_info_updated, this, &CorvaneWindow::on_node_info_updated);
  connect(events_manager_, &EventRequestManager::torrent_finished, this, &CorvaneWindow::on_torrent_finished);
  connect(events_manager_, &EventRequestManager::low_storage_signal, this, &CorvaneWindow::on_low_storage);
  connect(events_manager_, &EventRequestManager::config_error_signal, this, &CorvaneWindow::on_config_error);
  connect(events_manager_, &EventRequestManager::corvane_shutdown_signal, this,
          [this](const QString& state) { part<QLabel>("loading_text_label")->setText(state); });

  // Toggles the left menu's visibility.
  connect(part<QToolButton>("top_menu_button"), &QToolButton::clicked, this,
          [this] { part("left_menu")->setVisible(!part("left_menu")->isVisible()); });
  connect(part<QToolButton>("left_menu_button_downloads"), &QToolButton::clicked, this,
          &CorvaneWindow::clicked_menu_button_downloads);
  connect(part<QToolButton>("left_menu_button_discovered"), &QToolButton::clicked, this,
          &CorvaneWindow::clicked_menu_button_discovered);
  connect(part<QToolButton>("left_menu_button_popular"), &QToolButton::clicked, this,
          &CorvaneWindow::clicked_menu_button_popular);
  connect(part<QToolButton>("left_menu_button_new_channel"), &QToolButton::clicked, this,
          &CorvaneWindow::on_new_channel_clicked);
  connect(part<QToolButton>("settings_button"), &QToolButton::clicked, this, [this] {
    deselect_all_menu_buttons();
    show_page(PAGE_SETTINGS);
    // Settings are reloaded each time the page is opened, if the page offers load_settings.
    invoke_page(part("settings_page"), "load_settings");
  });
  connect(part<QToolButton>("trust_graph_button"), &QToolButton::clicked, this, [this] {
    deselect_all_menu_buttons();
    show_page(PAGE_TRUST_GRAPH_PAGE);
  });
  connect(part<QToolButton>("debug_panel_button"), &QToolButton::clicked, this, [this] { show_debug_window(); });
  connect(part<QPushButton>("force_shutdown_btn"), &QPushButton::clicked, this, &CorvaneWindow::on_force_shutdown);

  connect(top_search_bar_, &QLineEdit::textEdited, this, &CorvaneWindow::on_top_search_bar_text_changed);
  connect(top_search_bar_, &QLineEdit::returnPressed, this, &CorvaneWindow::on_top_search_bar_return);
  connect(top_search_bar_, &ClickableLineEdit::clicked, this, &CorvaneWindow::on_top_search_bar_clicked);

  channels_menu_list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(channels_menu_list_, &QListWidget::clicked, this, &CorvaneWindow::on_channel_list_clicked);
  connect(channels_menu_list_, &QListWidget::customContextMenuRequested, this,
          &CorvaneWindow::on_channel_list_context_menu);
  // Renames are detected through the model's dataChanged signal; programmatic changes are fenced
  // off with updating_channel_list_.
  connect(channels_menu_list_->model(), &QAbstractItemModel::dataChanged, this, &CorvaneWindow::on_channel_item_renamed);
}

// ---- Geometry ----

void CorvaneWindow::restore_geometry() {
  // Falls back to 1280x800 without a primary screen; with no stored values, the defaults are
  // 1000x680 at the area's top-left.
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  const QSize size = gui_settings_->value(QStringLiteral("size"), QSize(1000, 680)).toSize();
  const QPoint pos = gui_settings_->value(QStringLiteral("pos"), available.topLeft()).toPoint();
  const QRect geometry = restored_geometry(pos, size, available);
  resize(geometry.size());
  move(geometry.topLeft());
}

void CorvaneWindow::store_geometry() {
  gui_settings_->setValue(QStringLiteral("pos"), pos());
  gui_settings_->setValue(QStringLiteral("size"), size());
  // Written at once, so the geometry survives even if the process is killed afterwards.
  sync_gui_settings(*gui_settings_);
}

// ---- Core connection and start of the interface ----

void CorvaneWindow::on_core_connected(const QString& version) {
  // A repeated event is ignored, so the UI is built once per connection.
  if (core_connected_) {
    log()->warn("Received duplicate Corvane Core connected event");
    return;
  }
  core_connected_ = true;
  corvane_version_ = version;
  // Created once and only with the test flag; its token is the same API key.
  if (allow_code_injection_ && !code_executor_) code_executor_ = new CodeExecutor(this, api_key_, this);
  RequestOptions options;
  options.capture_errors = false;
  options.context = this;
  // start_ui runs only from this success callback, so the interface appears only after the core's
  // settings have arrived.
  request_manager_->get(
      QStringLiteral("settings"),
      [this](const QVariant& result) {
        corvane_settings_ = result.toMap().value(QStringLiteral("settings")).toMap();
        // Crash reports carry the settings, but never the API key.
        QVariantMap reported = corvane_settings_;
        QVariantMap api = reported.value(QStringLiteral("api")).toMap();
        api.remove(QStringLiteral("key"));
        reported.insert(QStringLiteral("api"), api);
        // Nor the proxy's credentials.
        QVariantMap libtorrent = reported.value(QStringLiteral("libtorrent")).toMap();
        libtorrent.remove(QStringLiteral("proxy_auth"));
        reported.insert(QStringLiteral("libtorrent"), libtorrent);
        GuiSentryReporter::instance().merge_additional_information({{"settings", reported}});
        start_ui();
      },
      options);
}

// Guarded to run once. ui_started_ is set before process_uri_request, so links queued during
// startup are handled now, and handle_uri processes later links at once.
void CorvaneWindow::start_ui() {
  if (ui_started_) {
    log()->info("UI already started");
    return;
  }
  ui_started_ = true;
  for (const char* name : {"top_menu_button", "left_menu", "settings_button", "add_torrent_button", "top_search_bar"})
    part(name)->show();
  process_uri_request();
  downloads_page_->start_loading_downloads();
  setAcceptDrops(true);
  setWindowTitle(QStringLiteral("Corvane %1").arg(corvane_version_));
  // Unlike the other content pages, this one is finished only now; it reads the autocommit setting
  // (default true) and never hides adult content.
  channel_contents_page_->initialize_content_page(
      this, get_bool_setting(*gui_settings_, QStringLiteral("autocommit_enabled"), true), /*hide_xxx=*/false,
      ChannelContentsWidget::ControllerKind::WithHealthChecks, search_category_items());
  auto* discovered = new DiscoveredChannelsModel({{"name", tr_default("Discovered channels")}});
  discovered->hide_xxx = hide_xxx();
  discovered_page_->initialize_root_model(discovered);
  // Each discovered-channel event adds a row to the discovered page's model once that model
  // exists.
  connect(events_manager_, &EventRequestManager::discovered_channel, this, [this](const QVariantMap& event) {
    if (RemoteTableModel* root = discovered_page_->root_model()) root->on_new_entry_received(event);
  });
  auto* popular = new PopularTorrentsModel({{"name", tr_default("Popular torrents")}});
  popular->hide_xxx = hide_xxx();
  popular_page_->initialize_root_model(popular);
  popular_page_->show_explanation(
      tr_default("Torrents that other users see seeded most, checked within the last day and spread between peers."));
  add_to_channel_dialog_->load_channel(0);

  // Shown once per settings file and only for a core this GUI started. The flag is saved before
  // the page appears; the discovering page stays until the first discovered channel switches away
  // from it.
  if (!get_bool_setting(*gui_settings_, QStringLiteral("first_discover"), false) && !core_manager_->use_existing_core()) {
    gui_settings_->setValue(QStringLiteral("first_discover"), true);
    sync_gui_settings(*gui_settings_);
    discovery_connection_ = connect(events_manager_, &EventRequestManager::discovered_channel, this,
                                    &CorvaneWindow::on_discovered_channel_during_discovery);
    show_page(PAGE_DISCOVERING);
  } else {
    clicked_menu_button_discovered();
  }
  load_channels();
  part("debug_panel_button")->setVisible(get_bool_setting(*gui_settings_, QStringLiteral("debug"), false));
  // The style replaces the style of the whole application, not just this window.
  QApplication::setStyle(new InstantTooltipStyle());
  emit ui_started_signal();
}

// Fires once because it disconnects itself. It switches pages only if the user is still on the
// discovering page, so someone who has moved on is not pulled back.
void CorvaneWindow::on_discovered_channel_during_discovery(const QVariantMap&) {
  disconnect(discovery_connection_);
  if (stacked_widget_->currentIndex() == PAGE_DISCOVERING) clicked_menu_button_discovered();
}

// ---- Navigation ----

void CorvaneWindow::show_page(Page page) {
  // The shown page's object name is added as a crash-report breadcrumb.
  stacked_widget_->setCurrentIndex(page);
  if (QWidget* widget = stacked_widget_->currentWidget())
    GuiSentryReporter::instance().add_breadcrumb(widget->objectName() + QStringLiteral(".Show"));
}

int CorvaneWindow::current_page() const { return stacked_widget_->currentIndex(); }

// The method is looked up by its normalized "name()" signature. A page without it returns false
// and nothing is called.
bool CorvaneWindow::invoke_page(QWidget* page, const char* method) {
  // Pages built by later parts of the window offer these operations; placeholders do not.
  if (page->metaObject()->indexOfMethod(QMetaObject::normalizedSignature((QByteArray(method) + "()").constData())) < 0)
    return false;
  return QMetaObject::invokeMethod(page, method);
}

// The excepted button is disabled, so clicking it again does nothing, and its checked state is
// left alone. Every other button is enabled and unchecked. Only the downloads button passes itself
// here.
void CorvaneWindow::deselect_all_menu_buttons(QToolButton* except_select) {
  for (const char* name : {"left_menu_button_downloads", "left_menu_button_discovered", "left_menu_button_popular"}) {
    auto* button = part<QToolButton>(name);
    if (button == except_select) {
      button->setEnabled(false);
      continue;
    }
    button->setEnabled(true);
    button->setChecked(false);
  }
}

void CorvaneWindow::clicked_menu_button_discovered() {
  auto* button = part<QToolButton>("left_menu_button_discovered");
  deselect_all_menu_buttons();
  button->setChecked(true);
  show_content_page(PAGE_DISCOVERED, discovered_page_);
}

void CorvaneWindow::clicked_menu_button_popular() {
  auto* button = part<QToolButton>("left_menu_button_popular");
  deselect_all_menu_buttons();
  button->setChecked(true);
  show_content_page(PAGE_POPULAR, popular_page_);
}

// Needs a root model, so the reset can only happen after start_ui. Focus moves to the table either
// way.
void CorvaneWindow::show_content_page(Page page, ChannelContentsWidget* widget) {
  // A second click on the shown page goes back to its top level and starts it afresh.
  if (stacked_widget_->currentIndex() == page && widget->root_model()) {
    widget->go_back_to_level(0);
    widget->reset_view();
  }
  show_page(page);
  widget->content_table()->setFocus();
}

// Raises the window first, because this is also reached from the tray menu.
void CorvaneWindow::clicked_menu_button_downloads() {
  auto* button = part<QToolButton>("left_menu_button_downloads");
  deselect_all_menu_buttons(button);
  raise_window();
  button->setChecked(true);
  show_page(PAGE_DOWNLOADS);
}

// The filter defaults to on when the setting is missing.
bool CorvaneWindow::hide_xxx() const { return get_bool_setting(*gui_settings_, QStringLiteral("family_filter"), true); }

// ---- Search bar ----

void CorvaneWindow::on_top_search_bar_text_changed(const QString& text) {
  // Texts shorter than two characters send nothing: "a" sends no request, "ab" sends one. Each
  // further edit sends another request.
  if (text.size() < 2) return;
  RequestOptions options;
  options.capture_errors = false;
  options.context = this;
  options.url_params = {{"q", text}};
  request_manager_->get(QStringLiteral("search/completions"),
                        [this](const QVariant& result) { on_received_search_completions(result); }, options);
}

// An error reply is ignored, and an empty list keeps the previous completions in the popup.
void CorvaneWindow::on_received_search_completions(const QVariant& result) {
  const QVariantMap reply = result.toMap();
  if (reply.contains(QStringLiteral("error"))) return;
  emit received_search_completions(reply);
  const QStringList completions = reply.value(QStringLiteral("completions")).toStringList();
  if (!completions.isEmpty()) search_completions_model_->setStringList(completions);
}

void CorvaneWindow::on_top_search_bar_return() {
  // If the search page rejects the text, the current page stays.
  if (!search_page_->search(top_search_bar_->text())) return;
  deselect_all_menu_buttons();
  show_page(PAGE_SEARCH_RESULTS);
}

void CorvaneWindow::on_top_search_bar_clicked() {
  // Only switches to results that already exist; nothing new is searched.
  if (top_search_bar_->text().isEmpty() || !search_page_->has_results()) return;
  deselect_all_menu_buttons();
  show_page(PAGE_SEARCH_RESULTS);
}

// ---- Channels ----

void CorvaneWindow::load_channels() {
  // Requests the subscribed channels with last=1000.
  RequestOptions options;
  // A missing channel service must not greet the user with an error on every start.
  options.capture_errors = false;
  options.context = this;
  options.url_params = {{"subscribed", true}, {"last", 1000}};
  request_manager_->get(QStringLiteral("channels"), [this](const QVariant& result) { on_channels_loaded(result); },
                        options);
}

void CorvaneWindow::on_channels_loaded(const QVariant& result) {
  const QVariantMap reply = result.toMap();
  if (reply.contains(QStringLiteral("error"))) {
    log()->warn("Cannot load the channel list: {}", RequestManager::error_message(reply));
    return;
  }
  // Filling the rows changes their data; that is no rename.
  updating_channel_list_ = true;
  channels_menu_list_->load_channels(reply.value(QStringLiteral("results")).toList());
  updating_channel_list_ = false;
}

// Reloads the list only for deleted or channel entries that the list does not already show.
void CorvaneWindow::on_node_info_updated(const QVariantMap& entry) {
  const bool deleted = entry.value(QStringLiteral("state")).toString() == QStringLiteral("Deleted");
  const bool channel = entry.value(QStringLiteral("type")).toInt() == METADATA_TYPE_CHANNEL_TORRENT;
  if ((deleted || channel) && !channels_menu_list_->shows(channel_identity(entry))) load_channels();
}

void CorvaneWindow::on_channel_list_clicked(const QModelIndex& index) {
  auto* item = channels_menu_list_->channel_item(index.row());
  // Disabled rows are ignored.
  if (!item || !(item->flags() & Qt::ItemIsEnabled)) return;
  channel_contents_page_->initialize_with_channel(item->channel());
  deselect_all_menu_buttons();
  show_page(PAGE_CHANNEL_CONTENTS);
}

void CorvaneWindow::on_channel_list_context_menu(const QPoint& position) {
  QListWidgetItem* raw = channels_menu_list_->itemAt(position);
  if (!raw) return;
  auto* item = static_cast<ChannelListItem*>(raw);
  const QVariantMap channel = item->channel();
  auto* menu = new CorvaneActionMenu(this);
  // The menu deletes itself when closed. Rename starts inline editing, whose result later arrives
  // in on_channel_item_renamed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (channel.value(QStringLiteral("state")).toString() == PERSONAL_STATE) {
    menu->addAction(tr_default("Delete channel"), this, [this, channel] { on_channel_delete(channel); });
    menu->addAction(tr_default("Rename channel"), this, [this, item] { channels_menu_list_->editItem(item); });
  } else {
    menu->addAction(tr_default("Unsubscribe"), this, [this, channel] { on_channel_unsubscribe(channel); });
  }
  menu->popup(channels_menu_list_->mapToGlobal(position));
}

// Only the top-left row of a change is examined. A rename is detected when the item text differs
// from the stored name. The stored map is updated under the flag, so set_channel's own dataChanged
// is not taken as another rename. The new title is then sent as a PATCH to
// metadata/<public_key>/<id>, with no success callback.
void CorvaneWindow::on_channel_item_renamed(const QModelIndex& top_left) {
  if (updating_channel_list_) return;
  auto* item = channels_menu_list_->channel_item(top_left.row());
  if (!item) return;
  QVariantMap channel = item->channel();
  const QString name = item->text();
  if (name == channel.value(QStringLiteral("name")).toString()) return;
  channel.insert(QStringLiteral("name"), name);
  updating_channel_list_ = true;
  item->set_channel(channel);
  updating_channel_list_ = false;
  RequestOptions options;
  options.context = this;
  options.data = QVariantMap{{"title", name}};
  request_manager_->patch(QStringLiteral("metadata/%1/%2")
                              .arg(channel.value(QStringLiteral("public_key")).toString())
                              .arg(channel.value(QStringLiteral("id")).toLongLong()),
                          {}, options);
}

void CorvaneWindow::on_new_channel_clicked() {
  // An empty name sends no body. On success the list is reloaded and the add-to-channel tree is
  // cleared.
  new NewChannelDialog(this, [this](const QString& name) {
    RequestOptions options;
    options.context = this;
    if (!name.isEmpty()) options.data = QVariantMap{{"name", name}};
    request_manager_->post(QStringLiteral("channels/mychannel/0/channels"),
                           [this](const QVariant&) {
                             load_channels();
                             add_to_channel_dialog_->clear_channels_tree();
                           },
                           options);
  });
}

// PATCHes a one-entry list. The first entry of the reply is re-emitted as node info, which reaches
// on_node_info_updated and may reload the channel list.
void CorvaneWindow::on_channel_subscribe(const QVariantMap& channel) {
  RequestOptions options;
  options.context = this;
  options.data = QVariantList{QVariantMap{{"public_key", channel.value(QStringLiteral("public_key"))},
                                          {"id", channel.value(QStringLiteral("id"))},
                                          {"subscribed", true}}};
  request_manager_->patch(
      QStringLiteral("metadata"),
      [this](const QVariant& result) {
        const QVariantList updated = result.toList();
        if (!updated.isEmpty()) emit events_manager_->node_info_updated(updated.first().toMap());
      },
      options);
}

void CorvaneWindow::on_channel_unsubscribe(const QVariantMap& channel) {
  // The name is HTML-escaped because the dialog text is rich text.
  const QString name = html_escape(channel.value(QStringLiteral("name")).toString());
  auto* dialog = new ConfirmationDialog(
      this, tr_default("Unsubscribe from channel"),
      tr_default("Are you sure you want to <b>unsubscribe</b> from channel<br/>") + QStringLiteral("'<b>") + name +
          QStringLiteral("</b>'") + tr_default("<br/>and remove its contents?"),
      {{tr_default("UNSUBSCRIBE"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}});
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog, channel](int index) {
    // Button 0 is the unsubscribe button; any other button only closes the dialog.
    if (index == 0) {
      RequestOptions options;
      options.context = this;
      options.data = QVariantList{QVariantMap{{"public_key", channel.value(QStringLiteral("public_key"))},
                                              {"id", channel.value(QStringLiteral("id"))},
                                              {"subscribed", false}}};
      request_manager_->patch(
          QStringLiteral("metadata"),
          [this](const QVariant& result) {
            const QVariantList updated = result.toList();
            if (!updated.isEmpty()) emit events_manager_->node_info_updated(updated.first().toMap());
          },
          options);
    }
    dialog->close_dialog();
  });
  dialog_ = dialog;
  dialog->show();
}

void CorvaneWindow::on_channel_delete(const QVariantMap& channel) {
  const QString name = html_escape(channel.value(QStringLiteral("name")).toString());
  auto* dialog = new ConfirmationDialog(
      this, tr_default("Delete channel"),
      tr_default("Are you sure you want to <b>delete</b> your personal channel<br/>") + QStringLiteral("'<b>") + name +
          QStringLiteral("</b>'") + tr_default("<br/>and all its contents?"),
      {{tr_default("DELETE"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}});
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog, channel](int index) {
    // Button 0 deletes through a DELETE on metadata with the channel's key and id in the body; the
    // list is reloaded on success.
    if (index == 0) {
      RequestOptions options;
      options.context = this;
      options.data = QVariantList{QVariantMap{{"public_key", channel.value(QStringLiteral("public_key"))},
                                              {"id", channel.value(QStringLiteral("id"))}}};
      request_manager_->delete_(QStringLiteral("metadata"), [this](const QVariant&) { load_channels(); }, options);
    }
    dialog->close_dialog();
  });
  dialog_ = dialog;
  dialog->show();
}

// ---- Adding torrents ----

QVariantMap CorvaneWindow::download_defaults() const {
  // Empty until the core's settings arrive; values read from it then come out as false, empty or
  // 0.
  return corvane_settings_.value(QStringLiteral("download_defaults")).toMap();
}

namespace {

bool is_addable_uri(const QString& uri) {
  for (const char* scheme : {"file:", "magnet:", "http:", "https:"})
    if (uri.startsWith(QLatin1String(scheme), Qt::CaseInsensitive)) return true;
  return false;
}

}  // namespace

// Each performed request is formatted as "METHOD endpoint?query body"; the "?" is added only when
// there is a query.
QStringList CorvaneWindow::performed_requests() const {
  QStringList calls;
  for (const auto& record : request_manager_->performed_requests())
    calls << QStringLiteral("%1 %2%3 %4")
                 .arg(record->method, record->endpoint,
                      record->query.isEmpty() ? QString() : QLatin1Char('?') + record->query, record->body);
  return calls;
}

bool CorvaneWindow::start_download_dialog_active() const { return start_download_dialog_ != nullptr; }
StartDownloadDialog* CorvaneWindow::start_download_dialog() const { return start_download_dialog_; }

// Queues the link and logs only its first 200 characters. It is processed now only if the UI has
// started and no start-download dialog is open; otherwise that dialog's answer or start_ui picks
// it up.
void CorvaneWindow::handle_uri(const QString& uri) {
  log()->info("Queued the link {}", uri.left(200));
  pending_uris_ << uri;
  if (ui_started_ && !start_download_dialog_) process_uri_request();
}

// After UI start, a magnet link skips the queue and goes straight to a download; before that, it
// waits in the queue.
void CorvaneWindow::handle_magnet_url(const QUrl& url) {
  const QString uri = url.toString(QUrl::FullyEncoded);
  if (ui_started_) start_download_from_uri(uri);
  else handle_uri(uri);
}

void CorvaneWindow::process_uri_request() {
  while (!pending_uris_.isEmpty()) {
    const QString uri = pending_uris_.takeLast();
    if (is_addable_uri(uri)) {
      start_download_from_uri(uri);
      return;
    }
    log()->warn("Ignored a link that is neither a torrent file, a magnet link nor a web address: {}", uri.left(200));
  }
}

void CorvaneWindow::start_download_from_uri(const QString& uri) {
  // The dialog is on by default. An open dialog is replaced: the pointer is cleared first, so the
  // old dialog's close handler sees it is no longer current and does not advance the queue.
  if (get_bool_setting(*gui_settings_, QStringLiteral("ask_download_settings"), true)) {
    if (StartDownloadDialog* open = start_download_dialog_) {
      start_download_dialog_.clear();
      open->close_dialog();
    }
    auto* dialog = new StartDownloadDialog(this, uri, download_defaults(), recent_download_locations(*gui_settings_));
    start_download_dialog_ = dialog;
    connect(dialog, &StartDownloadDialog::button_clicked, this, &CorvaneWindow::on_start_download_action);
    // Closed without an answer (Escape, a click beside it): as if cancelled.
    connect(dialog, &DialogContainer::close_event, this, [this, dialog] {
      // The check keeps a replaced dialog from advancing the queue.
      if (start_download_dialog_ != dialog) return;
      start_download_dialog_.clear();
      // Deferred to the event loop, so the next dialog opens only after this one has finished
      // closing.
      QTimer::singleShot(0, this, &CorvaneWindow::process_uri_request);
    });
    dialog->show();
    return;
  }
  // Without a dialog, the saved defaults are used and no file selection is sent.
  const QVariantMap defaults = download_defaults();
  perform_start_download_request(uri, defaults.value(QStringLiteral("anonymity_enabled")).toBool(),
                                 defaults.value(QStringLiteral("safeseeding_enabled")).toBool(),
                                 defaults.value(QStringLiteral("saveas")).toString(), {});
}

// The pointer is read before it is cleared, and the dialog may already be gone. After a download,
// the queue continues in on_download_started; after a cancel, it continues here. Other results
// only close the dialog.
void CorvaneWindow::on_start_download_action(int result) {
  StartDownloadDialog* dialog = start_download_dialog_;
  if (result == StartDownloadDialog::RESULT_DOWNLOAD) {
    if (!dialog) {
      log()->error("The start-download dialog is gone before its result was taken");
      ConfirmationDialog::show_error(this, tr_default("Corvane UI Error"), tr_default("Something went wrong. Please try again."));
      return;
    }
    perform_start_download_request(dialog->uri(), dialog->anonymity_enabled(), dialog->safe_seeding_enabled(),
                                   dialog->destination(), dialog->selected_files(), dialog->add_to_channel());
  }
  start_download_dialog_.clear();
  if (dialog) dialog->close_dialog();
  if (result == StartDownloadDialog::RESULT_CANCEL) process_uri_request();
}

// An unwritable destination stops everything: nothing is sent and the location is not recorded.
// Anonymous downloads take number_hops from the defaults, so 2 there sends anon_hops 2; otherwise
// 0 is sent. safe_seeding goes as 1 or 0. A caller-supplied callback replaces both the default
// success handling and the error hook.
void CorvaneWindow::perform_start_download_request(const QString& uri, bool anon_download, bool safe_seeding,
                                                   const QString& destination, const std::vector<int>& selected_files,
                                                   bool add_to_channel, RequestCallback callback) {
  if (const auto error = writability_error(destination)) {
    ConfirmationDialog::show_message(
        this, tr_format("Download error <i>%1</i>", {html_escape(uri)}),
        tr_format("Insufficient write permissions to <i>%1</i> directory. Please add proper write permissions on the "
                  "directory and add the torrent again. %2",
                  {html_escape(destination), html_escape(*error)}),
        tr_default("OK"));
    return;
  }
  QVariantList files;
  for (const int index : selected_files) files << index;
  const int hops = anon_download ? download_defaults().value(QStringLiteral("number_hops")).toInt() : 0;
  RequestOptions options;
  options.context = this;
  options.data = QVariantMap{{"uri", uri},
                             {"anon_hops", hops},
                             {"safe_seeding", safe_seeding ? 1 : 0},
                             {"destination", destination},
                             {"selected_files", files}};
  if (!callback) {
    // A link that failed must not hold up the ones queued after it.
    options.on_error = [this](const RequestFailure&) {
      if (!start_download_dialog_) process_uri_request();
    };
  }
  // Without a callback of its own, on_download_started continues the queue.
  request_manager_->put(QStringLiteral("downloads"),
                        callback ? std::move(callback) : [this](const QVariant& result) { on_download_started(result); },
                        options);

  // The location is recorded as soon as the request is sent, before the core replies.
  add_recent_download_location(*gui_settings_, destination);
  sync_gui_settings(*gui_settings_);
  if (add_to_channel) show_add_torrent_to_channel_dialog_from_uri(uri);
}

// Ignored unless the core reports started. With a dialog open, that dialog's answer drives the
// queue; otherwise the next queued link is handled, or the downloads page shows when none is left.
void CorvaneWindow::on_download_started(const QVariant& result) {
  if (!result.toMap().value(QStringLiteral("started")).toBool()) return;
  if (start_download_dialog_) return;
  if (!pending_uris_.isEmpty()) process_uri_request();
  else clicked_menu_button_downloads();
}

// A file URI is read and sent as base64 torrent data; other links are sent as they are. A read
// failure is logged and the channel dialog is not shown.
void CorvaneWindow::show_add_torrent_to_channel_dialog_from_uri(const QString& uri) {
  QVariantMap body;
  if (uri.startsWith(QStringLiteral("file:"))) {
    QFile file(QUrl(uri).toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) {
      log()->warn("Cannot read the torrent file {} to add it to a channel: {}", file.fileName(), file.errorString());
      return;
    }
    body.insert(QStringLiteral("torrent"), QString::fromLatin1(file.readAll().toBase64()));
  } else {
    body.insert(QStringLiteral("uri"), uri);
  }
  show_add_torrent_to_channel_dialog(body);
}

void CorvaneWindow::show_add_torrent_to_channel_dialog_from_torrent_data(const QString& torrent_data) {
  show_add_torrent_to_channel_dialog(QVariantMap{{"torrent", torrent_data}});
}

// Asks which of the own channels gets the torrent `body` names, then adds it there.
void CorvaneWindow::show_add_torrent_to_channel_dialog(const QVariantMap& body) {
  add_to_channel_dialog_->show_dialog(
      [this, body](qint64 channel_id) {
        RequestOptions options;
        options.context = this;
        options.data = body;
        request_manager_->put(QStringLiteral("channels/mychannel/%1/torrents").arg(channel_id),
                              [this](const QVariant&) {
                                tray_show_message(tr_default("Channel update"),
                                                  tr_default("Torrent(s) added to your channel"));
                              },
                              options);
      },
      tr_default("Add torrent"));
}

// Local files must be regular files with a ".torrent" suffix in any letter case; magnet, http and
// https URLs are kept fully encoded; anything else is dropped. Dropping a folder therefore gives
// nothing.
QStringList CorvaneWindow::accepted_drop_uris(const QList<QUrl>& urls) {
  QStringList uris;
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) {
      const QFileInfo file(url.toLocalFile());
      if (file.isFile() && file.suffix().compare(QStringLiteral("torrent"), Qt::CaseInsensitive) == 0)
        uris << QUrl::fromLocalFile(file.absoluteFilePath()).toString();
      continue;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("magnet") || scheme == QStringLiteral("http") || scheme == QStringLiteral("https"))
      uris << url.toString(QUrl::FullyEncoded);
  }
  return uris;
}

void CorvaneWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Accepted only if at least one dropped URL is usable, so the cursor shows a drop is possible
  // only then.
  if (event->mimeData()->hasUrls() && !accepted_drop_uris(event->mimeData()->urls()).isEmpty())
    event->acceptProposedAction();
  else
    event->ignore();
}

void CorvaneWindow::dropEvent(QDropEvent* event) {
  const QStringList uris = event->mimeData()->hasUrls() ? accepted_drop_uris(event->mimeData()->urls()) : QStringList{};
  if (uris.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // Queued, so that several dropped torrents each get their dialog in turn.
  for (const QString& uri : uris) handle_uri(uri);
}

// A non-native dialog that allows several files. The chosen files join the queue directly, without
// the log line handle_uri writes, and are taken last-first.
void CorvaneWindow::on_add_torrent_browse_file() {
  raise_window();
  auto* dialog = new QFileDialog(this, tr_default("Please select the .torrent file"), QDir::homePath(),
                                 tr_default("Torrent files (*.torrent)"));
  dialog->setObjectName(QStringLiteral("add_torrent_file_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
    for (const QString& file : files) pending_uris_ << QUrl::fromLocalFile(file).toString();
    if (ui_started_ && !start_download_dialog_) process_uri_request();
  });
  dialog->open();
}

void CorvaneWindow::on_add_torrent_browse_dir() {
  raise_window();
  auto* dialog = new QFileDialog(this, tr_default("Please select the directory containing the .torrent files"),
                                 QDir::homePath());
  dialog->setObjectName(QStringLiteral("add_torrent_dir_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // Only the first selected folder is used.
  connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& folders) {
    if (!folders.isEmpty()) on_add_torrents_from_dir(folders.first());
  });
  dialog->open();
}

// Collects the *.torrent files directly in the folder (files only, no subfolders) into members,
// because the dialog's callback reads them later; a new call overwrites them. The dialog text is
// HTML-escaped.
void CorvaneWindow::on_add_torrents_from_dir(const QString& folder) {
  selected_torrent_dir_ = folder;
  selected_torrent_files_.clear();
  const QDir dir(folder);
  for (const QString& file : dir.entryList({QStringLiteral("*.torrent")}, QDir::Files))
    selected_torrent_files_ << dir.filePath(file);
  auto* dialog = new ConfirmationDialog(
      this, tr_default("Add torrents from directory"),
      html_escape(tr_format("Add %1 torrent files from the following directory to your Corvane channel: ",
                            {QString::number(selected_torrent_files_.size())})) +
          QStringLiteral("<br/><br/>") + html_escape(folder),
      {{tr_default("ADD"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}}, /*show_input=*/false,
      tr_default("Add torrents to My Channel"));
  dialog->setObjectName(QStringLiteral("add_torrents_from_dir_dialog"));
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog](int index) {
    // The checkbox is read before the dialog closes.
    const bool add_to_channel = dialog->checkbox()->isChecked();
    dialog->close_dialog();
    if (index != 0) return;
    const QVariantMap defaults = download_defaults();
    // Each file starts with the saved defaults and an empty callback, so no per-file page switch
    // or queue step follows.
    for (const QString& file : std::as_const(selected_torrent_files_)) {
      perform_start_download_request(QUrl::fromLocalFile(file).toString(),
                                     defaults.value(QStringLiteral("anonymity_enabled")).toBool(),
                                     defaults.value(QStringLiteral("safeseeding_enabled")).toBool(),
                                     defaults.value(QStringLiteral("saveas")).toString(), {}, false,
                                     [](const QVariant&) {});
    }
    if (!add_to_channel) return;
    const QString folder = selected_torrent_dir_;
    add_to_channel_dialog_->show_dialog(
        [this, folder](qint64 channel_id) {
          // The folder is checked again when the channel is chosen, since it may have changed
          // meanwhile; the message is shown as plain text.
          if (!QFileInfo(folder).isDir()) {
            auto* box = new QMessageBox(QMessageBox::Critical, tr_default("Corvane"),
                                        QStringLiteral("\"%1\"").arg(folder) + tr_default(" is not a directory"),
                                        QMessageBox::Ok, this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setTextFormat(Qt::PlainText);
            box->open();
            return;
          }
          RequestOptions options;
          options.context = this;
          options.data = QVariantMap{{"torrents_dir", folder}};
          request_manager_->put(QStringLiteral("collections/mychannel/%1/torrents").arg(channel_id),
                                [this, folder](const QVariant&) {
                                  tray_show_message(tr_default("Channels update"),
                                                    tr_format("%1 added to your channel", {folder}));
                                },
                                options);
        },
        tr_default("Add torrent(s)"));
  });
  dialog_ = dialog;
  dialog->show();
}

void CorvaneWindow::on_add_torrent_from_url() {
  raise_window();
  // Only one such dialog at a time; a second request just raises the window.
  if (add_from_url_dialog_) return;
  auto* dialog = new ConfirmationDialog(this, tr_default("Add torrent from URL/magnet link"),
                                        tr_default("Please enter the URL/magnet link in the field below:"),
                                        {{tr_default("ADD"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}},
                                        /*show_input=*/true);
  dialog->setObjectName(QStringLiteral("add_torrent_url_dialog"));
  dialog->input()->setPlaceholderText(tr_default("URL/magnet link"));
  add_from_url_dialog_ = dialog;
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog](int index) {
    // The link is normalized before the dialog closes; an empty result or any button but ADD does
    // nothing.
    const QString uri = normalize_added_link(dialog->input()->text());
    dialog->close_dialog();
    if (index != 0 || uri.isEmpty()) return;
    if (ui_started_) start_download_from_uri(uri);
    else handle_uri(uri);
  });
  dialog->show();
  dialog->input()->setFocus();
}

// Trims the text and turns a bare 40-character hex infohash into a magnet link: " <40 hex> "
// becomes "magnet:?xt=urn:btih:<40 hex>". Anything else, such as 39 hex characters, is returned
// trimmed but otherwise unchanged.
QString normalize_added_link(const QString& text) {
  const QString uri = text.trimmed();
  static const QRegularExpression infohash(QStringLiteral("^[0-9a-fA-F]{40}$"));
  if (infohash.match(uri).hasMatch()) return QStringLiteral("magnet:?xt=urn:btih:") + uri;
  return uri;
}

void CorvaneWindow::show_create_torrent_dialog() {
  raise_window();
  // A previous dialog is closed, so only one create dialog exists.
  if (create_dialog_) create_dialog_->close_dialog();
  create_dialog_ = new CreateTorrentDialog(this);
  create_dialog_->setObjectName(QStringLiteral("create_torrent_dialog"));
  connect(create_dialog_, &CreateTorrentDialog::create_torrent_notification, this, [this](const QVariantMap& message) {
    tray_show_message(tr_default("Torrent updates"), message.value(QStringLiteral("msg")).toString());
  });
  connect(create_dialog_, &CreateTorrentDialog::add_to_channel_selected, this,
          &CorvaneWindow::show_add_torrent_to_channel_dialog_from_torrent_data);
  create_dialog_->show();
}

// ---- Core events ----

void CorvaneWindow::on_torrent_finished(const QVariantMap& info) {
  // Torrents marked hidden finish without a tray message.
  if (info.value(QStringLiteral("hidden")).toBool()) return;
  tray_show_message(tr_default("Download finished"),
                    tr_format("Download of %1 has finished.", {info.value(QStringLiteral("name")).toString()}));
}

// Stops the core without quitting and blocks the UI with a dialog. Its button calls close_corvane,
// which returns at once because the first stop() already set shutting down. The second stop()
// records the quit wish and quits now if the core has ended, or when it ends.
void CorvaneWindow::on_low_storage(const QVariantMap&) {
  downloads_page_->stop_refreshing_downloads();
  core_manager_->stop(/*quit_app_on_core_finished=*/false);
  auto* dialog = new ConfirmationDialog(
      this, tr_default("<b>CRITICAL ERROR</b>"),
      tr_default("You are running low on disk space (<100MB). Please make sure to have sufficient free space available "
                 "and restart Corvane again."),
      {{tr_default("Close Corvane"), ButtonKind::Normal}});
  dialog->setObjectName(QStringLiteral("low_storage_dialog"));
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog](int) {
    dialog->close_dialog();
    close_corvane();
    core_manager_->stop(/*quit_app_on_core_finished=*/true);
  });
  dialog->show();
}

void CorvaneWindow::on_config_error(const QString& error) {
  log()->warn("Config error: {}", error);
  ConfirmationDialog::show_error(this, tr_default("Corvane config error"),
                                 tr_default("Corvane recovered from a corrupted config. Please check your settings and "
                                            "update if necessary."));
}

// ---- Tray and status bar ----

void CorvaneWindow::tray_show_message(const QString& title, const QString& text) {
  // Without a tray icon, messages are dropped.
  if (!tray_icon_) return;
  try {
    tray_icon_->showMessage(title, text);
  } catch (const std::exception& e) {
    log()->error("Failed to set tray message: {}", e.what());
  }
}

void CorvaneWindow::tray_set_tooltip(const QString& text) {
  if (!tray_icon_) return;
  try {
    tray_icon_->setToolTip(text);
  } catch (const std::exception& e) {
    log()->error("Failed to set tray tooltip: {}", e.what());
  }
}

// Nulls the pointer at once, so tray calls made before deletion see no icon.
void CorvaneWindow::delete_tray_icon() {
  if (!tray_icon_) return;
  tray_icon_->hide();
  tray_icon_->deleteLater();
  tray_icon_ = nullptr;
}

void CorvaneWindow::show_status_bar(const QString& text) {
  part<QLabel>("corvane_status_bar_label")->setText(text);
  part("corvane_status_bar")->show();
}

void CorvaneWindow::hide_status_bar() { part("corvane_status_bar")->hide(); }

// ---- Window events ----

void CorvaneWindow::raise_window() {
  // Clears only the minimized bit, keeping any maximized or full-screen state, then shows, raises
  // and activates the window.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void CorvaneWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  emit resize_event();
}

// Minimizing with the tray option on hides the window. The hide is deferred to the event loop so
// the state change finishes first, and it happens only when a tray icon exists to bring the window
// back.
void CorvaneWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  if (get_bool_setting(*gui_settings_, QStringLiteral("minimize_to_tray"), false) && tray_icon_) {
    QTimer::singleShot(0, this, &QWidget::hide);
  }
}

// A user close is refused and starts the shutdown instead. Only once the application manager is
// quitting is a close accepted.
void CorvaneWindow::closeEvent(QCloseEvent* event) {
  if (app_manager_ && app_manager_->quitting_app()) {
    event->accept();
    return;
  }
  close_corvane();
  event->ignore();
}

// ---- Shutdown ----

void CorvaneWindow::close_corvane() {
  // Runs once, since a second call finds the core manager shutting down. Geometry is saved before
  // stopping. A reused core is left running while the GUI quits; an owned core is stopped, and the
  // application quits when it has ended.
  if (core_manager_->shutting_down()) return;
  raise_window();
  delete_tray_icon();
  show_page(PAGE_LOADING);
  for (const char* name : {"top_menu_button", "left_menu", "settings_button", "add_torrent_button", "top_search_bar",
                           "debug_panel_button", "skip_conversion_btn"})
    part(name)->hide();
  hide_status_bar();
  part<QLabel>("loading_text_label")->setText(tr_default("Shutting down..."));
  shutdown_timer_->start(SHUTDOWN_WAITING_PERIOD_MS);
  store_geometry();

  if (core_manager_->use_existing_core()) {
    log()->info("Quitting Corvane GUI without stopping Corvane Core");
    if (app_manager_) app_manager_->quit_application();
    return;
  }
  core_manager_->stop();
  downloads_page_->stop_refreshing_downloads();
  request_manager_->clear();
}

// kill_core_process blocks until the process has ended, and then the application quits.
void CorvaneWindow::on_force_shutdown() {
  core_manager_->kill_core_process();
  if (app_manager_) app_manager_->quit_application();
}

// Emits the crash text, then takes the window, the tray icon and the debug window out of view and
// stops the download refresh.
void CorvaneWindow::on_gui_stopped(const QString& text) {
  emit corvane_crashed(text);
  delete_tray_icon();
  downloads_page_->stop_refreshing_downloads();
  hide();
  if (debug_window_) debug_window_->hide();
}

// Created on first use without a parent, which is why the destructor deletes it.
void CorvaneWindow::show_debug_window() {
  if (!debug_window_)
    debug_window_ = new DebugWindow(corvane_settings_, gui_settings_, corvane_version_, request_manager_, events_manager_);
  debug_window_->show();
  debug_window_->raise();
  debug_window_->activateWindow();
}

}  // namespace corvane::gui
