// The main window on the offscreen platform with a stand-in core (a shell program plus an HTTP
// server on 127.0.0.1 that speaks the REST API and the event stream): start-up of the
// interface, the channel list, events from the core, queued links and the start-download flow,
// and the shutdown sequence.
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QStackedWidget>
#include <QToolButton>

#include "core/utilities/process_manager.hpp"
#include "gui/app_manager.hpp"
#include "gui/code_executor.hpp"
#include "gui/core_manager.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/corvane_window.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/dialogs/start_download_dialog.hpp"
#include "gui/dialogs/feedback_dialog.hpp"
#include "gui/error_handler.hpp"
#include "gui/gui_settings.hpp"
#include "gui/utilities/download_locations.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/widgets/channels_menu_list_widget.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// Two channels answer /channels, with the personal one last and markup in its name. The interface
// test expects it listed first, its name shown as plain text and its tooltip escaped.
const QByteArray CHANNELS = R"({"results": [
  {"public_key": "bb", "id": 2, "name": "Other", "state": "Preview", "subscribed": true, "progress": 0.5},
  {"public_key": "aa", "id": 1, "name": "<b>Mine</b>", "state": "Personal", "subscribed": true}]})";

// A window with a stand-in core; the core's process ignores the shutdown request unless told.
struct Fixture {
  // Members are built in declaration order, so root exists before records uses it. window comes
  // after settings and core_api, so it is destroyed before them.
  QString root = scratch_dir();
  ProcessManager records{root.toStdString()};
  AppManager app_manager;
  std::unique_ptr<QSettings> settings;
  LocalHttpServer core_api;
  std::unique_ptr<CorvaneWindow> window;
  // When true, each /shutdown request makes core_api terminate the core process 50 ms later. When
  // false, the core keeps sleeping, as force_shutdown_appears_when_the_core_does_not_end needs.
  bool exit_on_shutdown = true;
  // Answers a test adds to the stand-in core's; consulted first.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> extra;

  Fixture() {
    // XDG_CONFIG_HOME must point at a fresh directory before open_gui_settings reads it.
    qputenv("XDG_CONFIG_HOME", scratch_dir().toUtf8());
    settings = open_gui_settings();
    // The settings file is one per process whatever XDG_CONFIG_HOME says later: start clean.
    for (const char* key : {"ask_download_settings", "recent_download_locations"}) settings->remove(key);
    // Records this test process as a GUI process in the records under root.
    records.setup_current_process(ProcessKind::GUI, true);
    // Each request reaches extra first when a test has set it. Otherwise fixed answers serve the
    // paths the window calls, and any other path gets a 404 with a handled error.
    core_api.set_handler([this](const HttpRequest& request) {
      if (extra)
        if (auto answer = extra(request)) return *answer;
      HttpResponse response;
      // stream keeps the /events response open, so write_stream can push event frames into it
      // later.
      if (request.path == "/events") response.stream = true;
      else if (request.path == "/settings")
        response.body = R"({"settings": {"general": {"version_checker_enabled": true},
                                          "api": {"key": "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", "http_port": 8085}}})";
      else if (request.path == "/channels") response.body = CHANNELS;
      else if (request.path == "/channels/popular_torrents") response.body = R"({"results": []})";
      else if (request.path == "/shutdown") response.body = R"({"shutdown": true})";
      else if (request.path.startsWith("/metadata/")) response.body = R"({"updated": true})";
      else response = HttpResponse{404, R"({"error": {"handled": true, "message": "Could not find"}})"};
      return response;
    });
    // A throw here fails the test before any window exists.
    if (!core_api.listen()) throw std::runtime_error("cannot listen");
    // request_received fires for each request the server takes. A zero-delay timer writes the
    // greeting frame on /events from the event loop, and /shutdown schedules the core's
    // termination only while exit_on_shutdown is true.
    QObject::connect(&core_api, &LocalHttpServer::request_received, &core_api, [this](const HttpRequest& request) {
      if (request.path == "/events") QTimer::singleShot(0, &core_api, [this] { core_api.write_stream(event_frame(GREETING_EVENT)); });
      if (request.path == "/shutdown" && exit_on_shutdown)
        QTimer::singleShot(50, &core_api, [this] { window->core_manager()->core_process()->terminate(); });
    });

    CorvaneWindow::Options options;
    options.process_manager = &records;
    options.app_manager = &app_manager;
    options.gui_settings = settings.get();
    options.root_state_dir = root;
    options.api_key = ensure_api_key(*settings, std::nullopt);
    // The core's program only sleeps. exec replaces the shell with sleep, so terminating the
    // process ends it; otherwise it would stay for up to 60 s.
    options.core_executable = write_core_script("exec sleep 60");
    window = std::make_unique<CorvaneWindow>(std::move(options));
  }

  // Marks the events manager as shutting down before the window goes. A core still running is
  // killed, since it would otherwise outlive the test for up to 60 s of sleep.
  ~Fixture() {
    window->events_manager()->shutting_down = true;
    if (auto* core = window->core_manager()->core_process(); core && core->state() != QProcess::NotRunning)
      window->core_manager()->kill_core_process();
  }

  template <typename T = QWidget>
  T* part(const char* name) const {
    // Looks up a widget by object name among the window's descendants. It gives nullptr when none
    // matches, and callers dereference the result directly.
    return window->findChild<T*>(name);
  }

  // Starts the core and publishes its port, as the real core does once it listens.
  void start_and_connect() {
    // The core is started first so that its pid exists. publish_core_port then pairs that pid with
    // core_api's port under root, and each wait throws rather than let the test run on without a
    // core or an interface.
    window->start_core();
    if (!wait_until([&] { return window->core_manager()->core_running(); })) throw std::runtime_error("no core");
    publish_core_port(root, window->core_manager()->core_process()->processId(), core_api.port());
    if (!wait_until([&] { return window->ui_started(); })) throw std::runtime_error("no interface");
  }

  // Returns the first request in core_api's log with this method and path, or nullopt if there is
  // none.
  std::optional<HttpRequest> find_request(const QByteArray& method, const QByteArray& path) const {
    for (const auto& request : core_api.requests())
      if (request.method == method && request.path == path) return request;
    return std::nullopt;
  }
  bool received(const QByteArray& method, const QByteArray& path) const { return find_request(method, path).has_value(); }

  // Dialogs already closed can remain children of the window, so only those not closed are
  // counted.
  QList<ConfirmationDialog*> dialogs() const {
    QList<ConfirmationDialog*> open;
    for (auto* dialog : window->findChildren<ConfirmationDialog*>())
      if (!dialog->closed()) open << dialog;
    return open;
  }
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each test.
  void init() {
    // A test that quit the application left error reporting suppressed.
    GuiSentryReporter::instance().global_strategy = SentryStrategy::SEND_ALLOWED_WITH_CONFIRMATION;
  }

  void before_the_core_connects_only_the_loading_page_shows() {
    // Without start_and_connect no core runs, so the window stays on the loading page with all
    // these controls hidden.
    Fixture fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    QCOMPARE(fixture.window->windowTitle(), QString("Corvane"));
    QCOMPARE(fixture.window->current_page(), int(CorvaneWindow::PAGE_LOADING));
    for (const char* name : {"top_search_bar", "left_menu", "settings_button", "add_torrent_button", "top_menu_button",
                             "debug_panel_button", "corvane_status_bar", "force_shutdown_btn", "skip_conversion_btn"})
      QVERIFY2(!fixture.part(name)->isVisible(), name);
    fixture.window->grab().save(QDir(screenshot_dir()).filePath("window_loading.png"));
  }

  // The test hook sends nothing, not even a crash report, to a client that has not shown the
  // token; a wrong token ends the connection unanswered.
  void the_test_hook_says_nothing_before_the_token() {
    Fixture fixture;
    // The hook only takes commands that carry this token.
    CodeExecutor hook(fixture.window.get(), "0123456789abcdef0123456789abcdef");
    if (!hook.is_listening()) QSKIP("port 5500 is taken on this machine");
    // This crash happens before any client has shown the token. The right client must still
    // receive it later, first in line.
    emit fixture.window->corvane_crashed("something broke");
    auto connected = [](QTcpSocket& socket) {
      socket.connectToHost(QHostAddress::LocalHost, CodeExecutor::PORT);
      return socket.waitForConnected(5000);
    };
    // silent sends nothing, wrong sends a bad token, and right sends the correct one.
    QTcpSocket silent, wrong, right;
    QVERIFY(connected(silent) && connected(wrong) && connected(right));
    wrong.write(R"({"token": "not the key", "id": 1, "command": "windows"})" "\n");
    QVERIFY(wait_until([&] { return wrong.state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(wrong.readAll(), QByteArray());
    right.write(R"({"token": "0123456789abcdef0123456789abcdef", "id": 2, "command": "windows"})" "\n");
    // Waits until two lines are buffered: the crash held back from before, then the answer to
    // command id 2.
    QVERIFY(wait_until([&] { return right.canReadLine() && right.bytesAvailable() > 0; }));
    QVERIFY(wait_until([&] {
      QTest::qWait(10);
      return right.bytesAvailable() > 0 && right.peek(4096).count('\n') >= 2;
    }));
    const auto crash = QJsonDocument::fromJson(right.readLine()).object();
    QCOMPARE(crash.value("event").toString(), QString("crash"));
    QCOMPARE(crash.value("text").toString(), QString("something broke"));
    QCOMPARE(QJsonDocument::fromJson(right.readLine()).object().value("ok").toBool(), true);
    // A second crash reaches right at once. After another 200 ms the silent client must still have
    // nothing and still be connected.
    emit fixture.window->corvane_crashed("again");
    QVERIFY(wait_until([&] { return right.canReadLine(); }));
    QTest::qWait(200);
    QCOMPARE(silent.bytesAvailable(), 0);
    QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);
  }

  void the_interface_starts_when_the_core_connects() {
    Fixture fixture;
    fixture.start_and_connect();
    // The title carries the version, here 8.0.0-test.
    QCOMPARE(fixture.window->windowTitle(), QString("Corvane 8.0.0-test"));
    // corvane_settings holds what /settings returned.
    QCOMPARE(fixture.window->corvane_settings().value("general").toMap().value("version_checker_enabled").toBool(), true);
    // Crash reports get the core's settings without the API key.
    const QVariantMap reported = GuiSentryReporter::instance().additional_information().value("settings").toMap();
    QCOMPARE(reported.value("api").toMap().value("http_port").toInt(), 8085);
    QVERIFY(!reported.value("api").toMap().contains("key"));
    for (const char* name : {"top_search_bar", "left_menu", "settings_button", "add_torrent_button", "top_menu_button"})
      QVERIFY2(fixture.part(name)->isVisible(), name);
    QVERIFY(!fixture.part("debug_panel_button")->isVisible());
    // First start with a core of its own: the discovery page until a channel shows up.
    QCOMPARE(fixture.window->current_page(), int(CorvaneWindow::PAGE_DISCOVERING));
    // first_discover must be stored as true in the GUI settings.
    QVERIFY(get_bool_setting(*fixture.settings, "first_discover", false));
    // A channel_discovered event, even one with no results, moves the window to the discovered
    // page.
    fixture.core_api.write_stream(event_frame(R"({"topic": "channel_discovered", "args": [{"results": []}], "kwargs": {}})"));
    QVERIFY(wait_until([&] { return fixture.window->current_page() == CorvaneWindow::PAGE_DISCOVERED; }));
    QVERIFY(fixture.part<QToolButton>("left_menu_button_discovered")->isChecked());

    // The channel list: the personal channel first, names shown as plain text.
    auto* channels = fixture.part<ChannelsMenuListWidget>("channels_menu_list");
    // The list fills from the two entries that /channels returned.
    QVERIFY(wait_until([&] { return channels->count() == 2; }));
    QCOMPARE(channels->item(0)->text(), QString("<b>Mine</b>"));
    // The personal channel is editable in place. The other one shows its state with its 0.5
    // progress as 50%, and is greyed out.
    QVERIFY(channels->item(0)->flags() & Qt::ItemIsEditable);
    QVERIFY(channels->item(0)->toolTip().contains("&lt;b&gt;Mine&lt;/b&gt;<br/>Personal"));
    QVERIFY(channels->item(1)->toolTip().contains("Other<br/>Preview 50%"));
    QCOMPARE(channels->item(1)->foreground().color(), QColor(Qt::darkGray));
    QVERIFY(channels->visualItemRect(channels->item(1)).height() > 0);
    // Rows are 25 pixels high: two rows plus the frame on both edges, for example 52 with a
    // frameWidth of 1.
    QCOMPARE(channels->height(), 2 * 25 + 2 * channels->frameWidth());

    // Renaming the personal channel in place sends its new title.
    channels->item(0)->setText("Renamed");
    // The path is built from the personal channel's public key and id, aa and 1.
    QVERIFY(wait_until([&] { return fixture.received("PATCH", "/metadata/aa/1"); }));
    QCOMPARE(fixture.find_request("PATCH", "/metadata/aa/1")->body, QByteArray(R"({"title":"Renamed"})"));

    // An update for a channel that the list does not show reloads it.
    const int channel_requests = [&] {
      int count = 0;
      for (const auto& request : fixture.core_api.requests()) count += request.path == "/channels";
      return count;
    }();
    // Channel cc with id 3 is not in the list, so the window must ask /channels exactly once more.
    fixture.core_api.write_stream(event_frame(
        R"({"topic": "channel_entity_updated", "args": [{"type": 400, "public_key": "cc", "id": 3, "state": "Complete"}], "kwargs": {}})"));
    QVERIFY(wait_until([&] {
      int count = 0;
      for (const auto& request : fixture.core_api.requests()) count += request.path == "/channels";
      return count == channel_requests + 1;
    }));

    // Navigation.
    fixture.window->clicked_menu_button_downloads();
    // The current page's button is disabled, and the discovered button is no longer checked.
    QCOMPARE(fixture.window->current_page(), int(CorvaneWindow::PAGE_DOWNLOADS));
    QVERIFY(!fixture.part<QToolButton>("left_menu_button_downloads")->isEnabled());
    QVERIFY(!fixture.part<QToolButton>("left_menu_button_discovered")->isChecked());
    fixture.window->grab().save(QDir(screenshot_dir()).filePath("window_main_offscreen.png"));
  }

  void core_events_reach_the_user() {
    Fixture fixture;
    fixture.start_and_connect();
    fixture.core_api.write_stream(event_frame(R"({"topic": "report_config_error", "args": ["bad value"], "kwargs": {}})"));
    // report_config_error opens one confirmation dialog titled as a config error. It is closed so
    // that the later count starts from zero.
    QVERIFY(wait_until([&] { return fixture.dialogs().size() == 1; }));
    QCOMPARE(fixture.dialogs().first()->findChild<QLabel*>("dialog_title_label")->text(), QString("Corvane config error"));
    fixture.dialogs().first()->close_dialog();

    // Shutdown state messages from the core replace the loading label's text.
    fixture.core_api.write_stream(event_frame(R"({"topic": "corvane_shutdown_state", "args": ["Saving configuration..."], "kwargs": {}})"));
    QVERIFY(wait_until([&] { return fixture.part<QLabel>("loading_text_label")->text() == "Saving configuration..."; }));

    // Low disk space stops the core (without quitting) and offers to close Corvane.
    fixture.exit_on_shutdown = true;
    // A low_space event asks the core to shut down, and exit_on_shutdown lets it end. The app does
    // not quit until the dialog's first button is clicked.
    fixture.core_api.write_stream(event_frame(R"({"topic": "low_space", "args": [{"free": 1000}], "kwargs": {}})"));
    QVERIFY(wait_until([&] { return fixture.dialogs().size() == 1; }));
    QCOMPARE(fixture.dialogs().first()->findChild<QLabel*>("dialog_title_label")->text(), QString("<b>CRITICAL ERROR</b>"));
    QVERIFY(fixture.window->core_manager()->shutting_down());
    QVERIFY(wait_until([&] { return fixture.window->core_manager()->core_finished(); }));
    QVERIFY(!fixture.app_manager.quitting_app());
    QTest::mouseClick(fixture.dialogs().first()->buttons().first(), Qt::LeftButton);
    QVERIFY(fixture.app_manager.quitting_app());
  }

  void a_core_error_that_should_stop_closes_the_window_and_stops_the_core() {
    Fixture fixture;
    fixture.start_and_connect();
    // With should_stop true, the crash signal fires once, the window hides, and a PUT /shutdown
    // stops the core.
    QSignalSpy crashed(fixture.window.get(), &CorvaneWindow::corvane_crashed);
    fixture.core_api.write_stream(event_frame(
        R"({"topic": "corvane_exception", "kwargs": {"error": {"type": "ComponentStartupException",
            "text": "Component <b>DownloadManager</b> failed", "long_text": "stack", "context": "",
            "event": {}, "additional_information": {}, "last_core_output": "", "should_stop": true}}})"));
    QVERIFY(wait_until([&] { return crashed.count() == 1; }));
    QVERIFY(!fixture.window->isVisible());
    QVERIFY(fixture.window->core_manager()->shutting_down());
    QVERIFY(wait_until([&] { return fixture.window->core_manager()->core_finished(); }));
    QVERIFY(fixture.received("PUT", "/shutdown"));
    // The feedback dialog stays; the program ends when it is closed.
    auto* dialog = fixture.window->error_handler()->last_dialog();
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY(dialog->error_text().startsWith("Component <b>DownloadManager</b> failed"));
    QVERIFY(!fixture.app_manager.quitting_app());
    dialog->close();
    QVERIFY(fixture.app_manager.quitting_app());
  }

  void queued_links_open_their_dialogs_newest_first() {
    Fixture fixture;
    const QString saveas = scratch_dir();
    const QString chosen = scratch_dir();
    // extra serves the download defaults, answers PUT /downloads as started and lists no
    // downloads. /torrentinfo is left unanswered.
    fixture.extra = [&](const HttpRequest& request) -> std::optional<HttpResponse> {
      if (request.path == "/settings")
        return HttpResponse{200, QJsonDocument::fromVariant(QVariantMap{
                                     {"settings", QVariantMap{{"download_defaults",
                                                               QVariantMap{{"saveas", saveas}, {"number_hops", 2},
                                                                           {"anonymity_enabled", false},
                                                                           {"safeseeding_enabled", true}}}}}})
                                     .toJson()};
      // The file list never comes: the dialog waits.
      if (request.path == "/torrentinfo") return HttpResponse{200, {}, "application/json", false, true};
      if (request.method == "PUT" && request.path == "/downloads")
        return HttpResponse{200, R"({"started": true, "infohash": "00"})"};
      if (request.path == "/downloads") return HttpResponse{200, R"({"downloads": [], "checkpoints": {"all_loaded": true}})"};
      return std::nullopt;
    };
    const QString first = "magnet:?xt=urn:btih:" + QString(40, '1');
    const QString second = "magnet:?xt=urn:btih:" + QString(40, '2');
    // Before the core connects, links are only queued in arrival order, and no dialog opens.
    fixture.window->handle_uri(first);
    fixture.window->handle_uri(second);
    QCOMPARE(fixture.window->pending_uris(), (QStringList{first, second}));
    QVERIFY(!fixture.window->start_download_dialog_active());

    fixture.start_and_connect();
    // Once the core is connected, the newest link, second, gets the dialog and first stays queued.
    QVERIFY(wait_until([&] { return fixture.window->start_download_dialog_active(); }));
    StartDownloadDialog* dialog = fixture.window->start_download_dialog();
    QCOMPARE(dialog->uri(), second);
    QCOMPARE(fixture.window->pending_uris(), QStringList{first});
    // The test waits for the core's download_defaults before confirming, because the request
    // checked below carries values from them.
    QVERIFY(wait_until([&] { return fixture.window->corvane_settings().contains("download_defaults"); }));

    dialog->findChild<QComboBox*>("destination_input")->setCurrentText(chosen);
    QTest::mouseClick(dialog->findChild<QPushButton*>("download_confirm_button"), Qt::LeftButton);
    QVERIFY(wait_until([&] { return fixture.received("PUT", "/downloads"); }));
    const QVariantMap body = QJsonDocument::fromJson(fixture.find_request("PUT", "/downloads")->body).toVariant().toMap();
    QCOMPARE(body.value("uri").toString(), second);
    // With anonymity_enabled false, the test expects 0 hops although number_hops is 2, and
    // safeseeding_enabled true gives 1. No file list arrived, so selected_files is empty.
    QCOMPARE(body.value("anon_hops").toInt(), 0);
    QCOMPARE(body.value("safe_seeding").toInt(), 1);
    QCOMPARE(body.value("destination").toString(), chosen);
    QCOMPARE(body.value("selected_files").toList(), QVariantList{});

    // After the core took it, the older link gets its turn; cancelling it leaves nothing queued.
    QVERIFY(wait_until([&] {
      return fixture.window->start_download_dialog() && fixture.window->start_download_dialog()->uri() == first;
    }));
    QTest::mouseClick(fixture.window->start_download_dialog()->findChild<QPushButton*>("download_cancel_button"), Qt::LeftButton);
    QVERIFY(!fixture.window->start_download_dialog_active());
    QVERIFY(fixture.window->pending_uris().isEmpty());

    // Not asking: a link starts at once with the core's defaults.
    fixture.settings->setValue("ask_download_settings", false);
    const QString third = "magnet:?xt=urn:btih:" + QString(40, '3');
    fixture.window->handle_uri(third);
    QVERIFY(!fixture.window->start_download_dialog_active());
    QList<QByteArray> puts;
    QVERIFY(wait_until([&] {
      puts.clear();
      for (const auto& request : fixture.core_api.requests())
        if (request.method == "PUT" && request.path == "/downloads") puts << request.body;
      return puts.size() == 2;
    }));
    const QVariantMap direct = QJsonDocument::fromJson(puts.last()).toVariant().toMap();
    QCOMPARE(direct.value("uri").toString(), third);
    QCOMPARE(direct.value("destination").toString(), saveas);
    // The destinations used are remembered, newest first.
    QCOMPARE(recent_download_locations(*fixture.settings), (QStringList{saveas, chosen}));
  }

  void a_refused_link_does_not_hold_up_the_next() {
    Fixture fixture;
    const QString saveas = scratch_dir();
    fixture.extra = [&](const HttpRequest& request) -> std::optional<HttpResponse> {
      if (request.path == "/settings")
        return HttpResponse{200, QJsonDocument::fromVariant(QVariantMap{
                                     {"settings", QVariantMap{{"download_defaults", QVariantMap{{"saveas", saveas}}}}}})
                                     .toJson()};
      if (request.path == "/torrentinfo") return HttpResponse{200, {}, "application/json", false, true};
      // Every PUT /downloads is refused with a 400 and a handled error.
      if (request.method == "PUT" && request.path == "/downloads")
        return HttpResponse{400, R"({"error": {"handled": true, "message": "invalid uri"}})"};
      return std::nullopt;
    };
    const QString first = "magnet:?xt=urn:btih:" + QString(40, '1');
    const QString second = "magnet:?xt=urn:btih:" + QString(40, '2');
    fixture.window->handle_uri(first);
    fixture.window->handle_uri(second);
    fixture.start_and_connect();
    QVERIFY(wait_until([&] { return fixture.window->start_download_dialog_active(); }));
    QVERIFY(wait_until([&] { return fixture.window->corvane_settings().contains("download_defaults"); }));
    QTest::mouseClick(fixture.window->start_download_dialog()->findChild<QPushButton*>("download_confirm_button"),
                      Qt::LeftButton);
    // The core's refusal is shown, and the queued link still gets its dialog.
    QVERIFY(wait_until([&] {
      // The refusal shows in a confirmation dialog with the core's message, and the queued first
      // link still gets its dialog.
      return fixture.window->start_download_dialog() && fixture.window->start_download_dialog()->uri() == first;
    }));
    QVERIFY(wait_until([&] { return !fixture.dialogs().isEmpty(); }));
    QVERIFY(fixture.dialogs().first()->findChild<QLabel*>("dialog_main_text_label")->text().contains("invalid uri"));
  }

  void closing_the_window_stops_the_core() {
    Fixture fixture;
    fixture.start_and_connect();
    // The size is set before closing, because the shutdown sequence must save it as 900x640 in the
    // settings.
    fixture.window->move(120, 80);
    fixture.window->resize(900, 640);
    QVERIFY(!fixture.window->close());  // refused: the shutdown sequence runs instead
    QCOMPARE(fixture.window->current_page(), int(CorvaneWindow::PAGE_LOADING));
    QCOMPARE(fixture.part<QLabel>("loading_text_label")->text(), QString("Shutting down..."));
    QVERIFY(!fixture.part("left_menu")->isVisible());
    QCOMPARE(fixture.settings->value("size").toSize(), QSize(900, 640));
    // With exit_on_shutdown set, the core ends 50 ms after /shutdown, so the app quits and the
    // force shutdown button never shows.
    QVERIFY(wait_until([&] { return fixture.app_manager.quitting_app(); }));
    QVERIFY(fixture.received("PUT", "/shutdown"));
    QVERIFY(!fixture.part("force_shutdown_btn")->isVisible());
  }

  void force_shutdown_appears_when_the_core_does_not_end() {
    Fixture fixture;
    // The core ignores /shutdown, so it keeps running after close_corvane.
    fixture.exit_on_shutdown = false;
    fixture.start_and_connect();
    fixture.window->close_corvane();
    // 2 s before SHUTDOWN_WAITING_PERIOD_MS the button is still hidden; it must then show within 5
    // s.
    QTest::qWait(CorvaneWindow::SHUTDOWN_WAITING_PERIOD_MS - 2000);
    QVERIFY(!fixture.part("force_shutdown_btn")->isVisible());
    QVERIFY(wait_until([&] { return fixture.part("force_shutdown_btn")->isVisible(); }, 5000));
    fixture.window->grab().save(QDir(screenshot_dir()).filePath("window_force_shutdown.png"));
    // The click finishes the core and starts quitting at once, so both are checked without
    // waiting.
    QTest::mouseClick(fixture.part<QPushButton>("force_shutdown_btn"), Qt::LeftButton);
    QVERIFY(fixture.window->core_manager()->core_finished());
    QVERIFY(fixture.app_manager.quitting_app());
  }
};

CORVANE_GUI_TEST_MAIN(WindowTest)
#include "window_test.moc"
