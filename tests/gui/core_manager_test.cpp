// The core manager with real child processes (small shell programs standing in for the core)
// and real process records: environment and arguments of the core, finding its port,
// connecting its event stream, reusing a running core, restarts after a repaired database,
// unexpected ends, stopping and killing.
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>

#include "core/utilities/process_manager.hpp"
#include "gui/app_manager.hpp"
#include "gui/core_manager.hpp"
#include "gui/gui_errors.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "error_collector.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

const QByteArray GREETING = event_frame(GREETING_EVENT);

QString write_script(const QString& body) { return write_core_script(body); }

// The GUI's side: process records of this (GUI) process, the two network managers and the
// core manager under test.
struct Gui {
  QString root = scratch_dir();
  ProcessManager records{root.toStdString()};
  AppManager app_manager;
  RequestManager request_manager;
  EventRequestManager events{std::nullopt, "0123456789abcdef0123456789abcdef"};
  CoreManager core;

  explicit Gui(std::optional<int> api_port = {})
      : core(root, api_port, "0123456789abcdef0123456789abcdef", &app_manager, &records, &events, &request_manager) {
    records.setup_current_process(ProcessKind::GUI, /*owns_lock=*/true);
    request_manager.set_api_key("0123456789abcdef0123456789abcdef");
    request_manager.set_shutdown_check([this] { return core.shutting_down(); });
  }
  ~Gui() {
    events.shutting_down = true;
    if (core.core_process() && core.core_process()->state() != QProcess::NotRunning) core.kill_core_process();
  }

  void publish_core_port(int port) { corvane::gui::testing::publish_core_port(root, core.core_process()->processId(), port); }
};

}  // namespace

class CoreManagerTest : public QObject {
  Q_OBJECT

 private slots:
  void core_gets_its_environment_and_arguments() {
    Gui gui;
    const QString out = QDir(scratch_dir()).filePath("seen");
    gui.core.set_core_executable(write_script("env > " + out + ".env; echo \"$@\" > " + out + ".args; exec sleep 30"));
    gui.core.start();
    QVERIFY(wait_until([&] { return QFile::exists(out + ".args") && QFileInfo(out + ".args").size() > 0; }));
    QFile env(out + ".env");
    QVERIFY(wait_until([&] { return QFileInfo(out + ".env").size() > 0; }));
    env.open(QIODevice::ReadOnly);
    const QString environment = QString::fromUtf8(env.readAll());
    QVERIFY(environment.contains("CORE_API_KEY=0123456789abcdef0123456789abcdef\n"));
    QVERIFY(environment.contains("TSTATEDIR=" + gui.root + "\n"));
    QVERIFY(environment.contains(QString("CORVANE_GUI_PID=%1\n").arg(::getpid())));
    QFile args(out + ".args");
    args.open(QIODevice::ReadOnly);
    QVERIFY(QString::fromUtf8(args.readAll()).trimmed().endsWith("--core"));
    QVERIFY(!gui.core.use_existing_core());
  }

  void finds_the_port_and_connects() {
    ErrorCollector errors;
    LocalHttpServer server([](const HttpRequest& request) {
      HttpResponse response;
      if (request.path == "/events") response.stream = true;
      else if (request.path == "/shutdown") response.body = R"({"shutdown": true})";
      else response.status = 404;
      return response;
    });
    QVERIFY(server.listen());
    connect(&server, &LocalHttpServer::request_received, &server, [&](const HttpRequest& request) {
      if (request.path == "/events") QTimer::singleShot(0, &server, [&] { server.write_stream(GREETING); });
    });

    Gui gui;
    gui.core.set_core_executable(write_script("exec sleep 30"));
    gui.core.start();
    QVERIFY(wait_until([&] { return gui.core.core_running(); }));
    // The port appears in the record a while after the start; the 100 ms checks find it.
    QTest::qWait(400);
    QVERIFY(!gui.core.core_connected());
    gui.publish_core_port(server.port());
    QVERIFY(wait_until([&] { return gui.core.core_connected(); }));
    QCOMPARE(gui.core.api_port(), std::optional<int>(server.port()));
    QCOMPARE(gui.request_manager.api_port(), std::optional<int>(server.port()));

    // Stopping a connected core asks it to shut down; the application quits when it ends.
    connect(&server, &LocalHttpServer::request_received, &server, [&](const HttpRequest& request) {
      if (request.path == "/shutdown") gui.core.core_process()->terminate();
    });
    gui.core.stop();
    QVERIFY(gui.core.shutting_down());
    QVERIFY(wait_until([&] { return gui.app_manager.quitting_app(); }));
    QCOMPARE(server.requests().last().path, QByteArray("/shutdown"));
    QCOMPARE(server.requests().last().method, QByteArray("PUT"));
    QVERIFY(errors.types.isEmpty());
  }

  void reuses_a_core_that_already_listens() {
    LocalHttpServer server([](const HttpRequest&) {
      HttpResponse response;
      response.stream = true;
      return response;
    });
    QVERIFY(server.listen());
    connect(&server, &LocalHttpServer::request_received, &server,
            [&] { QTimer::singleShot(0, &server, [&] { server.write_stream(GREETING); }); });
    Gui gui(server.port());
    gui.core.set_core_executable(write_script("exit 3"));
    gui.core.start();
    QVERIFY(wait_until([&] { return gui.core.core_connected(); }));
    QVERIFY(gui.core.use_existing_core());
    QVERIFY(gui.core.core_process() == nullptr);
  }

  void starts_a_core_when_none_listens_on_the_port() {
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();
    Gui gui(port);
    gui.core.set_core_executable(write_script("exec sleep 30"));
    gui.core.start();
    QVERIFY(wait_until([&] { return gui.core.core_running(); }));
    QVERIFY(!gui.core.use_existing_core());
  }

  void restarts_after_a_repaired_database_then_gives_up() {
    ErrorCollector errors;
    Gui gui;
    QSignalSpy restarts(&gui.core, &CoreManager::core_restarted_after_corruption);
    gui.core.set_core_executable(write_script("exit 99"));
    gui.core.start();
    QVERIFY(wait_until([&] { return !errors.types.isEmpty(); }));
    QCOMPARE(restarts.count(), CoreManager::MAX_CORRUPTION_RESTARTS);
    QCOMPARE(errors.types, QStringList{"CoreCrashedError"});
    QVERIFY(errors.messages.first().startsWith("The Corvane core has unexpectedly finished with exit code 99"));
    int boxes = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == "database_corruption_message_box" && widget->isVisible()) {
        ++boxes;
        QCOMPARE(static_cast<QMessageBox*>(widget)->text(), QString("The corrupted database file was fixed"));
        QCOMPARE(widget->windowTitle(), QString("Database corruption detected"));
        widget->close();
      }
    QCOMPARE(boxes, CoreManager::MAX_CORRUPTION_RESTARTS);
  }

  void unexpected_ends_are_reported_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("message");
    QTest::newRow("exit code 1") << "exit 1"
                                 << "The Corvane core has unexpectedly finished with exit code 1 and status: 0.\n\n"
                                    "Error message: Application error";
    QTest::newRow("killed") << "kill -9 $$"
                            << "The Corvane core has unexpectedly finished with exit code 9 and status: 1.\n\n"
                               "Error message: Killed";
  }

  void unexpected_ends_are_reported() {
    QFETCH(QString, script);
    QFETCH(QString, message);
    ErrorCollector errors;
    Gui gui;
    gui.core.set_core_executable(write_script(script));
    gui.core.start();
    QVERIFY(wait_until([&] { return !errors.types.isEmpty(); }));
    QCOMPARE(errors.types, QStringList{"CoreCrashedError"});
    QCOMPARE(errors.messages.first(), message);
    QVERIFY(gui.core.core_finished());
    QVERIFY(!gui.events.connect_timer->isActive());
  }

  void finish_messages_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<QString>("reason");
    QTest::newRow("error") << 1 << false << "Application error";
    QTest::newRow("an error number") << 2 << false << "No such file or directory";
    QTest::newRow("no description") << 200 << false << "unknown error number";
    QTest::newRow("repair failed") << 99 << false << "A database is corrupted and could not be repaired";
    QTest::newRow("terminated") << 15 << true << "Terminated";
  }

  void finish_messages() {
    QFETCH(int, code);
    QFETCH(bool, crashed);
    QFETCH(QString, reason);
    const QString message =
        CoreManager::unexpected_finish_message(code, crashed ? QProcess::CrashExit : QProcess::NormalExit);
    QCOMPARE(message, QString("The Corvane core has unexpectedly finished with exit code %1 and status: %2.\n\n"
                              "Error message: %3")
                          .arg(code)
                          .arg(crashed ? 1 : 0)
                          .arg(reason));
  }

  void stop_before_connecting_kills_the_core() {
    ErrorCollector errors;
    Gui gui;
    gui.core.set_core_executable(write_script("exec sleep 30"));
    gui.core.start();
    QVERIFY(wait_until([&] { return gui.core.core_running(); }));
    gui.core.stop();
    QVERIFY(wait_until([&] { return gui.core.core_finished(); }));
    QCOMPARE(gui.core.core_process()->exitStatus(), QProcess::CrashExit);
    QVERIFY(gui.app_manager.quitting_app());
    gui.core.stop();  // harmless
    QVERIFY(errors.types.isEmpty());
  }

  void a_core_that_hangs_after_the_shutdown_request_is_killed() {
    // The stand-in core takes the shutdown request and never answers, nor ends.
    LocalHttpServer server([](const HttpRequest& request) {
      HttpResponse response;
      if (request.path == "/events") response.stream = true;
      else response.no_answer = true;
      return response;
    });
    QVERIFY(server.listen());
    connect(&server, &LocalHttpServer::request_received, &server, [&](const HttpRequest& request) {
      if (request.path == "/events") QTimer::singleShot(0, &server, [&] { server.write_stream(GREETING); });
    });
    Gui gui;
    gui.core.set_shutdown_timeout_ms(1500);
    gui.core.set_core_executable(write_script("trap '' TERM; exec sleep 60"));
    gui.core.start();
    QVERIFY(wait_until([&] { return gui.core.core_running(); }));
    gui.publish_core_port(server.port());
    QVERIFY(wait_until([&] { return gui.core.core_connected(); }));

    QElapsedTimer waited;
    waited.start();
    gui.core.stop();
    QVERIFY(wait_until([&] { return gui.core.core_finished(); }, 10000));
    QVERIFY(waited.elapsed() >= 1400);
    QCOMPARE(gui.core.core_process()->exitStatus(), QProcess::CrashExit);
    QCOMPARE(server.requests().last().path, QByteArray("/shutdown"));
    QVERIFY(wait_until([&] { return gui.app_manager.quitting_app(); }));
  }

  void keeps_the_last_core_output() {
    Gui gui;
    gui.core.set_core_executable(write_script("echo started; echo 'first problem' >&2; sleep 0.2; "
                                              "echo 'second problem' >&2; exec sleep 30"));
    gui.core.start();
    QVERIFY(wait_until([&] { return gui.core.get_last_core_output(false).contains("second problem"); }));
    QCOMPARE(gui.core.get_last_core_output(false), QString("first problem\nsecond problem"));
    QCOMPARE(gui.core.get_last_core_output(true), QString("> first problem\n> second problem"));
  }

  void core_output_decoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9");
    QTest::newRow("not utf-8") << QByteArray("bad \xff byte") << QString("bad \\xff byte");
  }

  void core_output_decoding() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decode_core_output(bytes), text);
  }
};

CORVANE_GUI_TEST_MAIN(CoreManagerTest)
#include "core_manager_test.moc"
