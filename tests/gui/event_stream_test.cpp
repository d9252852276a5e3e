// The event client: splitting the stream into messages, turning topics into signals, and
// connecting, retrying and reconnecting against a real stream on 127.0.0.1.
#include <QSignalSpy>
#include <QTcpServer>

#include "gui/gui_errors.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/event_stream_parser.hpp"
#include "error_collector.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

const QByteArray GREETING = R"({"topic": "events_start", "kwargs": {"public_key": "abcd", "version": "8.0.0"}})";

}  // namespace

class EventStreamTest : public QObject {
  Q_OBJECT

 private slots:
  void parser_splits_frames_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<QByteArray>("pending");
    QTest::newRow("one frame") << QList<QByteArray>{"data: {\"a\":1}\n\n"} << QList<QByteArray>{"{\"a\":1}"}
                               << QByteArray();
    QTest::newRow("two frames in one chunk")
        << QList<QByteArray>{"data: {\"a\":1}\n\ndata: {\"b\":2}\n\n"} << QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"}
        << QByteArray();
    QTest::newRow("frame split over chunks")
        << QList<QByteArray>{"data: {\"a\"", ":1}\n", "\n"} << QList<QByteArray>{"{\"a\":1}"} << QByteArray();
    QTest::newRow("complete frame then a partial one")
        << QList<QByteArray>{"data: {\"a\":1}\n\ndata: {\"b\""} << QList<QByteArray>{"{\"a\":1}"}
        << QByteArray("data: {\"b\"");
    QTest::newRow("partial frame completed with another")
        << QList<QByteArray>{"data: {\"a\":", "1}\n\ndata: {\"b\":2}\n\n"} << QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"}
        << QByteArray();
    QTest::newRow("carriage returns") << QList<QByteArray>{"data: {\"a\":1}\r\n\r", "\n"}
                                      << QList<QByteArray>{"{\"a\":1}"} << QByteArray();
    QTest::newRow("frame without the data prefix") << QList<QByteArray>{"{\"a\":1}\n\n"}
                                                   << QList<QByteArray>{"{\"a\":1}"} << QByteArray();
    QTest::newRow("empty frames are skipped") << QList<QByteArray>{"\n\n\n\ndata: {}\n\n"} << QList<QByteArray>{"{}"}
                                              << QByteArray();
  }

  void parser_splits_frames() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(QByteArray, pending);
    EventStreamParser parser;
    QList<QByteArray> messages;
    for (const auto& chunk : chunks) messages += parser.feed(chunk);
    QCOMPARE(messages, expected);
    QCOMPARE(parser.pending(), pending);
  }

  void topics_become_signals() {
    EventRequestManager manager(std::nullopt, "key");
    QSignalSpy connected(&manager, &EventRequestManager::core_connected);
    QSignalSpy public_key(&manager, &EventRequestManager::core_public_key);
    QSignalSpy finished(&manager, &EventRequestManager::torrent_finished);
    QSignalSpy shutdown(&manager, &EventRequestManager::corvane_shutdown_signal);
    QSignalSpy exception(&manager, &EventRequestManager::corvane_exception);
    QSignalSpy updated(&manager, &EventRequestManager::node_info_updated);
    QSignalSpy config_error(&manager, &EventRequestManager::config_error_signal);

    manager.dispatch_message(GREETING);
    // Named arguments, as the core publishes torrent_finished.
    manager.dispatch_message(
        R"({"topic": "torrent_finished", "args": [], "kwargs": {"infohash": "aa", "name": "ubuntu.iso", "hidden": false}})");
    // Positional arguments, as the core publishes its shutdown state.
    manager.dispatch_message(R"({"topic": "corvane_shutdown_state", "args": ["Saving configuration..."], "kwargs": {}})");
    manager.dispatch_message(
        R"({"topic": "corvane_exception", "kwargs": {"error": {"type": "ValueError", "text": "boom", "should_stop": false}}})");
    manager.dispatch_message(R"({"topic": "channel_entity_updated", "args": [{"id": 7}], "kwargs": {}})");
    manager.dispatch_message(R"({"topic": "report_config_error", "args": ["broken"], "kwargs": {}})");
    // Topics without observers are dropped.
    manager.dispatch_message(R"({"topic": "tunnel_removed", "args": [], "kwargs": {"circuit_id": 1}})");

    QCOMPARE(connected.count(), 1);
    QCOMPARE(connected.at(0).at(0).toString(), QString("8.0.0"));
    QCOMPARE(public_key.at(0).at(0).toString(), QString("abcd"));
    QCOMPARE(finished.count(), 1);
    const QVariantMap info = finished.at(0).at(0).toMap();
    QCOMPARE(info.value("name").toString(), QString("ubuntu.iso"));
    QCOMPARE(info.value("hidden").toBool(), false);
    QCOMPARE(shutdown.at(0).at(0).toString(), QString("Saving configuration..."));
    QCOMPARE(exception.at(0).at(0).toMap().value("type").toString(), QString("ValueError"));
    QCOMPARE(updated.at(0).at(0).toMap().value("id").toInt(), 7);
    QCOMPARE(config_error.at(0).at(0).toString(), QString("broken"));
    QCOMPARE(manager.received_events().size(), std::size_t{7});
    QCOMPARE(manager.received_events().front().first.value("topic").toString(), QString("tunnel_removed"));
  }

  void malformed_events_are_gui_errors_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("not json") << QByteArray("{not json");
    QTest::newRow("not an object") << QByteArray("[1, 2]");
    QTest::newRow("missing argument") << QByteArray(R"({"topic": "corvane_new_version", "args": [], "kwargs": {}})");
    QTest::newRow("argument of the wrong type")
        << QByteArray(R"({"topic": "low_space", "args": ["full"], "kwargs": {}})");
    QTest::newRow("args not a list") << QByteArray(R"({"topic": "low_space", "args": 5, "kwargs": {}})");
  }

  void malformed_events_are_gui_errors() {
    QFETCH(QByteArray, message);
    EventRequestManager manager(std::nullopt, "key");
    QVERIFY_EXCEPTION_THROWN(manager.dispatch_message(message), CoreEventError);
  }

  void received_events_keep_the_last_hundred() {
    EventRequestManager manager(std::nullopt, "key");
    for (int i = 0; i < 150; ++i)
      manager.dispatch_message(QStringLiteral(R"({"topic": "unobserved", "kwargs": {"n": %1}})").arg(i).toUtf8());
    QCOMPARE(manager.received_events().size(), EventRequestManager::MAX_RECEIVED_EVENTS);
    QCOMPARE(manager.received_events().front().first.value("kwargs").toMap().value("n").toInt(), 149);
  }

  void stream_with_split_and_joined_frames() {
    ErrorCollector errors;
    LocalHttpServer server([](const HttpRequest& request) {
      HttpResponse response;
      if (request.path == "/events") response.stream = true;
      else response.status = 404;
      return response;
    });
    QVERIFY(server.listen());
    EventRequestManager manager(server.port(), "secret");
    QSignalSpy connected(&manager, &EventRequestManager::core_connected);
    QSignalSpy states(&manager, &EventRequestManager::corvane_shutdown_signal);
    manager.connect_to_core();
    QVERIFY(wait_until([&] { return server.open_streams() == 1; }));
    QCOMPARE(server.requests().first().headers.at("x-api-key"), QByteArray("secret"));

    const QByteArray state_one = event_frame(R"({"topic": "corvane_shutdown_state", "args": ["one"], "kwargs": {}})");
    const QByteArray state_two = event_frame(R"({"topic": "corvane_shutdown_state", "args": ["two"], "kwargs": {}})");
    // The greeting and half of the next message in one chunk; the rest and a third later.
    const QByteArray joined = event_frame(GREETING) + state_one.left(20);
    server.write_stream(joined);
    QVERIFY(wait_until([&] { return connected.count() == 1; }));
    QCOMPARE(states.count(), 0);
    server.write_stream(state_one.mid(20) + state_two);
    QVERIFY(wait_until([&] { return states.count() == 2; }));
    QCOMPARE(states.at(0).at(0).toString(), QString("one"));
    QCOMPARE(states.at(1).at(0).toString(), QString("two"));
    QVERIFY(errors.types.isEmpty());
    manager.shutting_down = true;
  }

  void retries_until_the_core_listens() {
    ErrorCollector errors;
    // Find a free port, then let nothing listen on it for a while.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    EventRequestManager manager(port, "key");
    QSignalSpy connected(&manager, &EventRequestManager::core_connected);
    manager.connect_to_core();
    QTest::qWait(600);  // several refused attempts, 100 ms apart
    QCOMPARE(connected.count(), 0);

    LocalHttpServer server([](const HttpRequest&) {
      HttpResponse response;
      response.stream = true;
      return response;
    });
    QVERIFY(server.listen(port));
    QVERIFY(wait_until([&] { return server.open_streams() == 1; }));
    server.write_stream(event_frame(GREETING));
    QVERIFY(wait_until([&] { return connected.count() == 1; }));
    QVERIFY(errors.types.isEmpty());
    manager.shutting_down = true;
  }

  void reconnects_after_the_stream_drops() {
    ErrorCollector errors;
    LocalHttpServer server([](const HttpRequest&) {
      HttpResponse response;
      response.stream = true;
      return response;
    });
    QVERIFY(server.listen());
    EventRequestManager manager(server.port(), "key");
    QSignalSpy connected(&manager, &EventRequestManager::core_connected);
    manager.connect_to_core();
    QVERIFY(wait_until([&] { return server.open_streams() == 1; }));
    server.write_stream(event_frame(GREETING));
    QVERIFY(wait_until([&] { return connected.count() == 1; }));

    server.close_streams();
    QVERIFY(wait_until([&] { return server.requests().size() >= 2 && server.open_streams() == 1; }));
    server.write_stream(event_frame(GREETING));
    QVERIFY(wait_until([&] { return connected.count() == 2; }));
    QVERIFY(errors.types.isEmpty());
    manager.shutting_down = true;
  }

  void gives_up_after_the_connect_window() {
    ErrorCollector errors;
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    EventRequestManager manager(port, "key");
    manager.set_connection_timeout_seconds(1);
    manager.connect_to_core();
    QVERIFY(wait_until([&] { return !errors.types.isEmpty(); }, 5000));
    QCOMPARE(errors.types, QStringList{"CoreConnectTimeoutError"});
    QVERIFY(errors.messages.first().startsWith("Could not connect with the Corvane Core within 1 seconds: "
                                               "ConnectionRefusedError (code 1)"));
    // No further attempts once it gave up.
    QVERIFY(!manager.connect_timer->isActive());
  }

  void errors_are_ignored_during_shutdown() {
    ErrorCollector errors;
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    EventRequestManager manager(port, "key");
    manager.set_connection_timeout_seconds(0);
    manager.shutting_down = true;
    manager.connect_to_core();
    QTest::qWait(300);
    QVERIFY(errors.types.isEmpty());
    QVERIFY(!manager.connect_timer->isActive());
  }

  void connecting_without_a_port_fails() {
    EventRequestManager manager(std::nullopt, "key");
    QVERIFY_EXCEPTION_THROWN(manager.connect_to_core(), std::logic_error);
  }
};

CORVANE_GUI_TEST_MAIN(EventStreamTest)
#include "event_stream_test.moc"
