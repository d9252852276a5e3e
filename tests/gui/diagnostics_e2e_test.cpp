// The diagnostics of the real program under Xvfb: the debug window with every tab filled
// from the running core and refreshed live, and a test error of the core that reaches the
// error dialog and, with the user's consent, a report collector over verified HTTPS.
#include <functional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>

#include "core/utilities/process_manager.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"
#include "window_driver.hpp"

using namespace corvane;
using namespace corvane::gui::testing;

namespace {

// The first column of every row of a tree in the window.
QStringList first_column(WindowDriver& driver, const QString& tree) {
  QStringList texts;
  for (const auto& row : driver.call("rows", tree).toArray())
    texts << row.toObject().value("texts").toArray().first().toString();
  return texts;
}

bool any_starts_with(const QStringList& texts, const QString& prefix) {
  for (const QString& text : texts)
    if (text.startsWith(prefix)) return true;
  return false;
}

// One REST call to the core, as any client of its API makes it.
int post_to_core(int port, const QString& path) {
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1%2").arg(port).arg(path)));
  request.setRawHeader("X-Api-Key", API_KEY.toLatin1());
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = network.post(request, QByteArray("{}"));
  wait_until([&] { return reply->isFinished(); }, 20000);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->deleteLater();
  return status;
}

}  // namespace

class DiagnosticsEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("CORVANE_BINARY"), "CORVANE_BINARY names the program under test");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
  }

  void the_debug_window_shows_every_tab_live() {
    Installation installation;
    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 90000));

    driver.call("key", "corvane_window", {{"key", "Ctrl+D"}});
    QVERIFY(driver.wait_for([&] { return driver.visible("debug_window"); }));
    QCOMPARE(driver.call("text", "debug_window").toString(), QString("Corvane debug pane"));
    const auto tab = [&](const char* tabs, int index) {
      QVERIFY(driver.call("tab", tabs, {{"index", index}}).toBool());
    };
    const auto rows_appear = [&](const char* tree, const std::function<bool(const QStringList&)>& check) {
      return driver.wait_for([&] { return check(first_column(driver, tree)); });
    };
    const auto not_empty = [](const QStringList& rows) { return !rows.isEmpty(); };

    // General: the core's statistics and the window's own preferences.
    QVERIFY(rows_appear("general_tree", [](const QStringList& rows) { return rows.contains("Number of known torrents"); }));
    QVERIFY(first_column(driver, "general_tree").contains("Free disk space"));
    driver.screenshot("debug_general.png", "debug_window");

    tab("debug_tab_widget", 1);
    QVERIFY(rows_appear("requests_tree", [](const QStringList& rows) { return any_starts_with(rows, "GET statistics/corvane"); }));
    driver.screenshot("debug_requests.png", "debug_window");

    tab("debug_tab_widget", 2);
    QVERIFY(rows_appear("bandwidth_tree", not_empty));
    driver.screenshot("debug_bandwidth.png", "debug_window");

    tab("debug_tab_widget", 3);
    QVERIFY(rows_appear("overlay_general_tree", [](const QStringList& rows) { return rows.contains("total_up"); }));
    driver.screenshot("debug_overlay.png", "debug_window");
    tab("overlay_tab_widget", 1);
    QVERIFY(rows_appear("communities_tree", not_empty));
    driver.screenshot("debug_communities.png", "debug_window");
    tab("overlay_tab_widget", 3);
    QVERIFY(driver.wait_for([&] { return driver.visible("health_monitor_widget"); }));
    driver.screenshot("debug_overlay_health.png", "debug_window");

    tab("debug_tab_widget", 4);
    driver.screenshot("debug_tunnels.png", "debug_window");
    tab("debug_tab_widget", 5);
    driver.screenshot("debug_dht.png", "debug_window");

    // Events: the greeting of the stream at least; a click shows the event's JSON. The tab
    // reloads itself while shown.
    tab("debug_tab_widget", 6);
    QVERIFY(rows_appear("events_tree", [](const QStringList& rows) { return rows.contains("events_start"); }));
    QVERIFY(driver.property("debug_window", "refreshing").toBool());
    const int loads = driver.property("debug_window", "loads").toInt();
    QVERIFY(driver.wait_for([&] { return driver.property("debug_window", "loads").toInt() > loads; }, 12000));
    driver.call("item", "events_tree", {{"text", "events_start"}, {"action", "click"}});
    QVERIFY(driver.wait_for([&] { return driver.call("text", "event_json_text").toString().contains("\"events_start\""); }));
    driver.screenshot("debug_events.png", "debug_window");

    // System: the window's and the core's files, the core's sockets and threads, both plots.
    tab("debug_tab_widget", 7);
    QVERIFY(!driver.property("debug_window", "refreshing").toBool());  // the events refresh ended
    QVERIFY(rows_appear("open_files_tree", [](const QStringList& rows) {
      return any_starts_with(rows, "GUI (") && any_starts_with(rows, "Core (");
    }));
    driver.screenshot("debug_open_files.png", "debug_window");
    tab("system_tab_widget", 1);
    QVERIFY(rows_appear("open_sockets_tree", [](const QStringList& rows) {
      return any_starts_with(rows, "Sockets opened by core (") && rows.size() > 1;
    }));
    driver.screenshot("debug_open_sockets.png", "debug_window");
    tab("system_tab_widget", 2);
    QVERIFY(rows_appear("threads_tree", not_empty));
    driver.screenshot("debug_threads.png", "debug_window");
    struct PlotTab {
      int index;
      const char* core_plot;
      const char* gui_plot;
      const char* screenshot;
    };
    for (const PlotTab& plots : {PlotTab{3, "cpu_core_plot", "cpu_gui_plot", "debug_cpu.png"},
                                 PlotTab{4, "memory_core_plot", "memory_gui_plot", "debug_memory.png"}}) {
      tab("system_tab_widget", plots.index);
      QVERIFY(driver.wait_for([&] {
        return driver.property(plots.core_plot, "point_count").toInt() >= 1 &&
               driver.property(plots.gui_plot, "point_count").toInt() >= 1;
      }));
      driver.screenshot(plots.screenshot, "debug_window");
    }
    // The plots are redrawn from the histories while shown: the core samples every 5 s.
    const int core_points = driver.property("memory_core_plot", "point_count").toInt();
    QVERIFY(driver.wait_for([&] { return driver.property("memory_core_plot", "point_count").toInt() > core_points; }, 15000));

    tab("system_tab_widget", 5);
    QVERIFY(driver.wait_for([&] { return driver.call("text", "toggle_profiler_button").toString() == "Start profiler"; }));
    driver.call("click", "toggle_profiler_button");
    QVERIFY(driver.wait_for([&] { return driver.call("text", "toggle_profiler_button").toString() == "Stop profiler"; }));
    driver.call("click", "toggle_profiler_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("profiler_saved_message_box"); }));
    driver.screenshot("debug_profiler_saved.png", "profiler_saved_message_box");
    driver.call("key", "profiler_saved_message_box", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] { return driver.call("text", "toggle_profiler_button").toString() == "Start profiler"; }));

    tab("debug_tab_widget", 8);
    QVERIFY(rows_appear("lt_settings_tree", not_empty));
    driver.screenshot("debug_torrent_engine.png", "debug_window");

    tab("debug_tab_widget", 9);
    QVERIFY(driver.wait_for([&] {
      const QString text = driver.call("text", "core_log_display_area").toString();
      return !text.isEmpty() && text != "No logs found";
    }));
    QCOMPARE(driver.call("text", "max_lines_value").toString(), QString("100"));
    driver.screenshot("debug_logs.png", "debug_window");

    tab("debug_tab_widget", 10);
    driver.screenshot("debug_channels.png", "debug_window");

    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
  }

  void a_core_test_error_reaches_the_dialog_and_the_report_the_collector() {
    QList<QByteArray> reports;
    LocalHttpServer collector([&](const HttpRequest& request) {
      reports << request.body;
      return HttpResponse{200, R"({"id": "stored"})"};
    });
    const TestCertificates certificates = make_test_certificates(scratch_dir());
    collector.use_tls(certificates);
    QVERIFY(collector.listen());

    Installation installation;
    installation.extra_environment = {
        {"CORVANE_SENTRY_URL", QString("https://publickey@127.0.0.1:%1/3").arg(collector.port())},
        {"SSL_CERT_FILE", certificates.ca_file},
        {"CORVANE_TEST_SENTRY_URL", ""},
        // Proxy credentials in the environment, as many users have them; the window's own
        // calls go to 127.0.0.1 directly.
        {"ALL_PROXY", "socks5://proxyuser:proxy-secret-7731@127.0.0.1:9"},
        {"no_proxy", "127.0.0.1,localhost"}};
    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 90000));
    const auto core = installation.core_of(gui->processId());
    QVERIFY(core && core->api_port);

    QCOMPARE(post_to_core(*core->api_port, "/debug/core_test_exception"), 200);
    QVERIFY(driver.wait_for([&] { return driver.visible("feedback_dialog"); }));
    QVERIFY(driver.call("text", "error_text_edit").toString().startsWith("Corvane Core Test Exception"));
    QVERIFY(!driver.visible("corvane_window"));  // the error asked the window to stop
    driver.screenshot("dialog_core_test_error.png", "feedback_dialog");
    QVERIFY(reports.isEmpty());  // nothing leaves before the user agrees

    driver.call("type", "comments_text_edit", {{"text", "pressed the test button"}});
    driver.send("click", "send_report_button");
    QVERIFY(wait_until([&] { return !reports.isEmpty(); }, 30000));
    const QByteArray report = reports.first();
    QVERIFY(report.contains("Corvane Core Test Exception"));
    QVERIFY(report.contains("pressed the test button"));
    QVERIFY2(!report.contains(API_KEY.toLatin1()), "the API key left in the report");
    QVERIFY2(!report.contains("proxy-secret-7731"), "the proxy password left in the report");

    // The collector accepted it; the window said so and ends once its core has ended.
    QVERIFY(wait_finished(*gui, 90000));
    QVERIFY(installation.gui_log().contains("The crash report was accepted by the report service"));
  }
};

CORVANE_GUI_TEST_MAIN(DiagnosticsEndToEndTest)
#include "diagnostics_e2e_test.moc"
