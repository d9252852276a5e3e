// The diagnostics of the real program under Xvfb: the debug window with every tab filled
// from the running core and refreshed live (its core part of a small tunnel network, so the
// tunnel tabs list real circuits, relays and exits), and a test error of the core that reaches
// the error dialog and, with the user's consent, a report collector over verified HTTPS.
#include <functional>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QUdpSocket>

#include "core/utilities/process_manager.hpp"
#include "core/version.hpp"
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

// Every row of a tree in the window as its column texts.
QList<QStringList> row_texts(WindowDriver& driver, const QString& tree) {
  QList<QStringList> rows;
  for (const auto& row : driver.call("rows", tree).toArray()) {
    QStringList texts;
    for (const auto& text : row.toObject().value("texts").toArray()) texts << text.toString();
    rows << texts;
  }
  return rows;
}

int free_tcp_port() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

int free_udp_port(const QString& address) {
  QUdpSocket socket;
  socket.bind(QHostAddress(address), 0);
  return socket.localPort();
}

QString version_dir(const QString& root) {
  return QDir(root).filePath(QString("%1.%2").arg(corvane::CORVANE_VERSION_MAJOR).arg(corvane::CORVANE_VERSION_MINOR));
}

void write_config(const QString& root, const QString& text) {
  QDir().mkpath(version_dir(root));
  QFile config(QDir(version_dir(root)).filePath("corvaned.conf"));
  config.open(QIODevice::WriteOnly);
  config.write(text.toUtf8());
}

// A core of the tunnel test network on its own loopback address: overlay, tunnels and (for
// downloads) the engine, with no metadata services.
QString tunnel_core_config(const QString& address, int overlay_port, const QString& bootstrap, bool exit,
                           bool engine, int circuits) {
  QString text = QString("[vorn]\naddress = %1\nport = %2\n").arg(address).arg(overlay_port);
  if (!bootstrap.isEmpty()) text += "bootstrap_override = " + bootstrap + "\n";
  // Slots enough for every circuit here without balance checks: only the per-key bound counts.
  text += QString("[tunnel_community]\ntestnet = True\nexitnode_enabled = %1\nmin_circuits = %2\nmax_circuits = %2\n"
                  "random_slots = 20\n")
              .arg(exit ? "True" : "False")
              .arg(circuits);
  text += "[chant]\nenabled = False\n[torrent_checking]\nenabled = False\n[popularity_community]\nenabled = False\n";
  if (engine)
    text += QString("[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n"
                    "listen_address = %1\nport = %2\n")
                .arg(address)
                .arg(free_tcp_port());
  else
    text += "[libtorrent]\nenabled = False\n";
  return text;
}

// A REST call to a core as any client of its API makes it: the status and the JSON answer.
std::pair<int, QVariantMap> core_call(int port, const QByteArray& verb, const QString& path, const QVariantMap& body = {}) {
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/%2").arg(port).arg(path)));
  request.setRawHeader("X-Api-Key", API_KEY.toLatin1());
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = network.sendCustomRequest(request, verb, body.isEmpty() ? QByteArray() : QJsonDocument::fromVariant(body).toJson());
  wait_until([&] { return reply->isFinished(); }, 20000);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QVariantMap answer = QJsonDocument::fromJson(reply->readAll()).toVariant().toMap();
  reply->deleteLater();
  return {status, answer};
}

// Another core of the network, started with `--core` and stopped with SIGTERM at the end.
struct NetworkCore {
  NetworkCore(const QString& root, const QString& config) : api_port(free_tcp_port()) {
    write_config(root, config);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TSTATEDIR", root);
    environment.insert("CORE_API_KEY", API_KEY);
    environment.insert("CORE_API_PORT", QString::number(api_port));
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(root + ".out");
    process.setStandardErrorFile(root + ".err");
    process.start(qEnvironmentVariable("CORVANE_BINARY"), {"--core"});
  }
  ~NetworkCore() {
    process.terminate();
    if (!process.waitForFinished(30000)) process.kill();
    process.waitForFinished(5000);
  }
  bool wait_started() {
    return wait_until([&] { return core_call(api_port, "GET", "vorn/overlays").first == 200; }, 60000);
  }
  // A download of a torrent nobody seeds, kept looking for its metainfo over circuits of `hops`.
  bool add_anonymous_download(int hops, const QString& destination) {
    return core_call(api_port, "PUT", "downloads", anonymous_download(hops, destination)).first == 200;
  }
  static QVariantMap anonymous_download(int hops, const QString& destination) {
    return {{"uri", "magnet:?xt=urn:btih:" + QString(40, 'b').replace(0, 1, QString::number(hops)) + "&dn=nobody"},
            {"destination", destination},
            {"anon_hops", hops},
            {"safe_seeding", 1}};
  }

  int api_port;
  QProcess process;
};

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
    // The window's core is an exit on a small tunnel network: one more exit, and a helper that
    // builds two-hop circuits. With two exits and no other relay, each of the helper's circuits
    // passes the window's core either as its middle (a relay there) or as its end (an exit
    // there); one key holds at most five circuits at a node (and the window's core already
    // holds one at the exit for its own), so six circuits give both.
    const int exit_overlay = free_udp_port("127.0.0.2");
    const QString bootstrap = QString("127.0.0.2:%1").arg(exit_overlay);
    NetworkCore exit_node(QDir(installation.home).filePath("exit"),
                          tunnel_core_config("127.0.0.2", exit_overlay, {}, true, false, 1));
    NetworkCore helper(QDir(installation.home).filePath("helper"),
                       tunnel_core_config("127.0.0.3", free_udp_port("127.0.0.3"), bootstrap, false, true, 6));
    write_config(installation.root, tunnel_core_config("127.0.0.4", free_udp_port("127.0.0.4"), bootstrap, true, true, 1));
    QVERIFY(exit_node.wait_started());
    QVERIFY(helper.wait_started());
    QVERIFY(helper.add_anonymous_download(2, QDir(installation.home).filePath("helper-downloads")));

    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 90000));
    const auto core = installation.core_of(gui->processId());
    QVERIFY(core && core->api_port);
    // The window's core builds its own one-hop circuit through the other exit.
    const auto [added, answer] = core_call(*core->api_port, "PUT", "downloads",
                                           NetworkCore::anonymous_download(1, QDir(installation.home).filePath("downloads")));
    QVERIFY2(added == 200, QJsonDocument::fromVariant(answer).toJson().constData());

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

    // Tunnels: the core's own circuit, the helper's circuits it relays and ends, its peers.
    // Each sub-tab reloads itself every 5 s while shown.
    tab("debug_tab_widget", 4);
    const auto tunnel_rows = [&](int index, const char* tree, const std::function<bool(const QStringList&)>& check) {
      tab("tunnel_tab_widget", index);
      return driver.wait_for([&] {
        for (const QStringList& row : row_texts(driver, tree))
          if (check(row)) return true;
        return false;
      }, 90000);
    };
    // circuit_id, hops "<actual> / <goal>", type, state, bytes up, bytes down, age, exit flags
    QVERIFY2(tunnel_rows(0, "circuits_tree", [](const QStringList& row) {
      return row.value(1) == "1 / 1" && row.value(2) == "DATA" && row.value(3) == "READY" && !row.value(7).isEmpty();
    }), QJsonDocument::fromVariant(core_call(*core->api_port, "GET", "vorn/tunnel/circuits").second).toJson().constData());
    QVERIFY(driver.property("debug_window", "refreshing").toBool());
    driver.screenshot("debug_tunnels.png", "debug_window");
    // circuit_from, circuit_to, is_rendezvous, ...
    QVERIFY2(tunnel_rows(1, "relays_tree", [](const QStringList& row) {
      return row.value(0).toLongLong() > 0 && row.value(1).toLongLong() > 0 && row.value(2) == "False";
    }), QJsonDocument::fromVariant(core_call(*core->api_port, "GET", "vorn/tunnel/relays").second).toJson().constData());
    driver.screenshot("debug_tunnel_relays.png", "debug_window");
    // circuit_from, enabled, ...
    QVERIFY2(tunnel_rows(2, "exits_tree", [](const QStringList& row) { return row.value(0).toLongLong() > 0; }),
             QJsonDocument::fromVariant(core_call(*core->api_port, "GET", "vorn/tunnel/exits").second).toJson().constData());
    driver.screenshot("debug_tunnel_exits.png", "debug_window");
    // ip, port, ...: the exit and the helper
    QVERIFY(tunnel_rows(4, "peers_tree", [](const QStringList& row) { return row.value(0) == "127.0.0.2"; }));
    QVERIFY(tunnel_rows(4, "peers_tree", [](const QStringList& row) { return row.value(0) == "127.0.0.3"; }));
    driver.screenshot("debug_tunnel_peers.png", "debug_window");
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

    // The engine's sessions: the core runs the one-hop session of its anonymous download (the
    // plain one starts only when something needs it).
    tab("debug_tab_widget", 8);
    driver.call("click", "lt_one_hop_btn");
    QVERIFY(rows_appear("lt_settings_tree", [](const QStringList& rows) { return rows.contains("proxy_hostname"); }));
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
