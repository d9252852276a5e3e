// The REST client against a real HTTP server on 127.0.0.1: what it sends, how answers and
// error answers reach the caller or the user, its limits, cancelling and shutdown.
#include <QJsonDocument>
#include <QLabel>
#include <QTcpServer>
#include <QWidget>

#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// Collects "title|text" for every ConfirmationDialog anywhere under the window that is not closed.
// The "|" lets tests check the title with startsWith and the message with endsWith.
QStringList shown_errors(QWidget* window) {
  QStringList texts;
  for (auto* dialog : window->findChildren<ConfirmationDialog*>()) {
    // A closed dialog can still be a child of the window, so it is skipped to count only the
    // dialogs the user would see.
    if (dialog->closed()) continue;
    auto* title = dialog->findChild<QLabel*>("dialog_title_label");
    auto* text = dialog->findChild<QLabel*>("dialog_main_text_label");
    texts << title->text() + "|" + text->text();
  }
  return texts;
}

}  // namespace

// Qt Test calls init before and cleanup after each test function. Every test therefore gets a
// fresh server, window and manager, and answers_ starts empty.
class RequestManagerTest : public QObject {
  Q_OBJECT

  LocalHttpServer* server_ = nullptr;
  // manager_ is the client under test. It is rebuilt in init and pointed at the local server's
  // port.
  RequestManager* manager_ = nullptr;
  // window_ is the parent that error dialogs open under. shown_errors searches it for them.
  QWidget* window_ = nullptr;
  // shutting_down_ is read by the manager through the check installed in init. A test can flip it
  // mid-way, and the next request sees the new value.
  bool shutting_down_ = false;
  // answers_ maps each request path, such as "/settings", to the canned answer the server sends
  // back.
  QMap<QByteArray, HttpResponse> answers_;

 private slots:
  void init() {
    answers_.clear();
    shutting_down_ = false;
    // The server answers each request by its path. Any path without an entry gets a 404 whose body
    // has the "handled" error shape with the message "Could not find".
    server_ = new LocalHttpServer([this](const HttpRequest& request) {
      return answers_.value(request.path, HttpResponse{404, R"({"error": {"handled": true, "message": "Could not find"}})"});
    });
    // The server must be listening before its port is read and handed to the manager.
    QVERIFY(server_->listen());
    window_ = new QWidget();
    window_->resize(800, 600);
    manager_ = new RequestManager();
    manager_->set_api_key("0123456789abcdef0123456789abcdef");
    manager_->set_api_port(server_->port());
    manager_->set_window(window_);
    // The lambda reads the member on every call rather than copying it once, so a later change
    // takes effect at once.
    manager_->set_shutdown_check([this] { return shutting_down_; });
  }

  // The manager is deleted first, since it was handed the window and talks to the server.
  void cleanup() {
    delete manager_;
    delete window_;
    delete server_;
  }

  void sends_key_method_body_and_query() {
    answers_["/downloads"] = HttpResponse{200, R"({"added": true})"};
    QVariant result;
    RequestOptions options;
    // The expected query shows the encoding. true and false become 1 and 0, and a list repeats its
    // key once per element. A space becomes %20 and & becomes %26. Keys come out sorted, as
    // QVariantMap orders them: anon, hidden, metadata_type, q.
    options.url_params = {{"anon", true}, {"hidden", false}, {"metadata_type", QVariantList{400, 220}},
                          {"q", "two words&more"}};
    // data travels in the body, and the server side decodes it as JSON further down.
    options.data = QVariantMap{{"uri", "magnet:?xt=urn:btih:aa"}, {"anon_hops", 1}};
    Request* request = manager_->put("downloads", [&](const QVariant& value) { result = value; }, options);
    QVERIFY(request);
    // A QVariant stays invalid until the callback stores the answer, so this runs the event loop
    // until the answer arrives.
    QVERIFY(wait_until([&] { return result.isValid(); }));

    const HttpRequest& sent = server_->requests().first();
    QCOMPARE(sent.method, QByteArray("PUT"));
    QCOMPARE(sent.headers.at("x-api-key"), QByteArray("0123456789abcdef0123456789abcdef"));
    QCOMPARE(sent.headers.at("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(sent.query, QByteArray("anon=1&hidden=0&metadata_type=400&metadata_type=220&q=two%20words%26more"));
    const QVariantMap body = QJsonDocument::fromJson(sent.body).toVariant().toMap();
    QCOMPARE(body.value("uri").toString(), QString("magnet:?xt=urn:btih:aa"));
    QCOMPARE(body.value("anon_hops").toInt(), 1);
    QCOMPARE(result.toMap().value("added").toBool(), true);
    // Besides the server's fields, the result map carries a "_request_id" key added on the client
    // side.
    QVERIFY(result.toMap().contains("_request_id"));
    // The active count drops only after the callback has run. Waiting for zero ensures the
    // finished request is already in performed_requests.
    QVERIFY(wait_until([&] { return manager_->active_count() == 0; }));
    // On success, status_text holds just the HTTP code as text.
    QCOMPARE(manager_->performed_requests().back()->status_text, QString("200"));
  }

  // The message is what the dialog text must end with, HTML-escaped: quotes become &quot;, and <
  // and > become &lt; and &gt;. A body with "error" counts as an error even with status 200. When
  // the error has no message, the whole body is shown in compact JSON without spaces.
  void error_bodies_reach_the_user_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("error with a message") << 200 << QByteArray(R"({"error": {"message": "x"}})") << "x";
    QTest::newRow("error text") << 200 << QByteArray(R"({"error": "y"})") << "y";
    QTest::newRow("error without a message") << 200 << QByteArray(R"({"error": {"code": 5}})")
                                             << R"({&quot;error&quot;:{&quot;code&quot;:5}})";
    QTest::newRow("400 with an error text") << 400 << QByteArray(R"({"error": "uri parameter missing"})")
                                            << "uri parameter missing";
    QTest::newRow("404 in the handled shape")
        << 404 << QByteArray(R"({"error": {"handled": true, "message": "Could not find /nothing"}})")
        << "Could not find /nothing";
    QTest::newRow("500 in the unhandled shape")
        << 500 << QByteArray(R"({"error": {"handled": false, "code": "KeyError", "message": "Traceback <line>"}})")
        << "Traceback &lt;line&gt;";
  }

  // Serves the row's answer at "/settings". It then checks that only on_error runs, that exactly
  // one dialog is shown, and what its title, request line and message are.
  void error_bodies_reach_the_user() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    answers_["/settings"] = HttpResponse{status, body};
    bool called = false;
    RequestFailure failure;
    bool failed = false;
    RequestOptions options;
    options.on_error = [&](const RequestFailure& f) {
      failure = f;
      failed = true;
    };
    // The success callback must stay silent whenever the answer is treated as an error.
    manager_->get("settings", [&](const QVariant&) { called = true; }, options);
    QVERIFY(wait_until([&] { return failed; }));
    QVERIFY(!called);
    QVERIFY(failure.shown_to_user);
    const QStringList shown = shown_errors(window_);
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown.first().startsWith("Request error|"), qPrintable(shown.first()));
    // The dialog names the method and the full URL. The URL uses "localhost" and the test server's
    // port, even though the server listens on 127.0.0.1.
    QVERIFY2(shown.first().contains(QString("An error occurred during the request &quot;GET "
                                            "http://localhost:%1/settings&quot;:")
                                        .arg(server_->port())),
             qPrintable(shown.first()));
    // Two <br/> tags separate the request line from the escaped message.
    QVERIFY2(shown.first().endsWith("<br/><br/>" + message), qPrintable(shown.first()));
  }

  // With capture_errors off, an error answer goes to the normal callback as a parsed map, even
  // with status 500, and no dialog opens.
  void without_capture_the_caller_gets_the_error_body() {
    answers_["/torrentinfo"] = HttpResponse{500, R"({"error": "metainfo error"})"};
    QVariant result;
    RequestOptions options;
    options.capture_errors = false;
    manager_->get("torrentinfo", [&](const QVariant& value) { result = value; }, options);
    QVERIFY(wait_until([&] { return result.isValid(); }));
    QCOMPARE(result.toMap().value("error").toString(), QString("metainfo error"));
    QVERIFY(shown_errors(window_).isEmpty());
  }

  // Each row has no usable JSON error body. The cases are: a refused connection (status unused), a
  // non-JSON body, a text body with 500, and an empty body with 502.
  void failures_without_an_error_body_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("server_up");
    QTest::newRow("connection refused") << 0 << QByteArray() << false;
    QTest::newRow("body is not json") << 200 << QByteArray("<html>oops</html>") << true;
    QTest::newRow("500 with a text body") << 500 << QByteArray("Internal error") << true;
    QTest::newRow("502 without a body") << 502 << QByteArray() << true;
  }

  void failures_without_an_error_body() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, server_up);
    answers_["/statistics"] = HttpResponse{status, body};
    // Closing the server before the request is sent makes the connection be refused.
    if (!server_up) server_->close();
    bool called = false;
    bool failed = false;
    RequestOptions options;
    options.on_error = [&](const RequestFailure& failure) {
      failed = true;
      // QVERIFY inside the lambda records a failure but returns only from the lambda. The test
      // then goes on to the checks below.
      QVERIFY(!failure.shown_to_user);
    };
    // The QPointer turns null once the Request object is deleted. This shows that the manager
    // deletes failed requests as well as finished ones.
    QPointer<Request> request = manager_->get("statistics", [&](const QVariant&) { called = true; }, options);
    QVERIFY(wait_until([&] { return failed; }));
    QVERIFY(!called);
    QVERIFY(shown_errors(window_).isEmpty());
    QVERIFY(wait_until([&] { return manager_->active_count() == 0 && request.isNull(); }));
    // For a network failure, status_text is "-1: " followed by the name of the network error.
    if (!server_up) QCOMPARE(manager_->performed_requests().back()->status_text, QString("-1: ConnectionRefusedError"));
  }

  // A 200 answer with an empty body ends the request without calling the callback.
  void an_empty_body_calls_nothing() {
    answers_["/shutdown"] = HttpResponse{200, ""};
    bool called = false;
    manager_->put("shutdown", [&](const QVariant&) { called = true; });
    QVERIFY(wait_until([&] { return manager_->active_count() == 0; }));
    QVERIFY(!called);
  }

  // With raw_response, the body reaches on_raw_finished byte for byte, together with the
  // Content-Type header. No JSON parsing is attempted, and the normal callback is left empty.
  void raw_answers_go_to_the_raw_callback() {
    answers_["/downloads/aa/torrent"] = HttpResponse{200, QByteArray("d4:infod4:name1:aee"), "application/x-bittorrent"};
    QByteArray bytes;
    QString type;
    RequestOptions options;
    options.raw_response = true;
    options.on_raw_finished = [&](const QByteArray& body, const QString& content_type) {
      bytes = body;
      type = content_type;
    };
    manager_->get("downloads/aa/torrent", {}, options);
    QVERIFY(wait_until([&] { return !bytes.isEmpty(); }));
    QCOMPARE(bytes, QByteArray("d4:infod4:name1:aee"));
    QCOMPARE(type, QString("application/x-bittorrent"));
  }

  // The page is deleted before the event loop runs, so the answer always arrives after its context
  // is gone. The callback must then be skipped.
  void callbacks_of_a_gone_page_are_skipped() {
    answers_["/settings"] = HttpResponse{200, R"({"settings": {}})"};
    bool called = false;
    auto* page = new QObject();
    RequestOptions options;
    options.context = page;
    manager_->get("settings", [&](const QVariant&) { called = true; }, options);
    delete page;
    QVERIFY(wait_until([&] { return manager_->active_count() == 0; }));
    QVERIFY(!called);
  }

  // no_answer keeps every call open. One call past LIMIT then triggers cancelling: of LIMIT+1
  // calls, the ten young ones and the new one survive, so the count is 11. Every backdated call is
  // gone.
  void overload_cancels_calls_older_than_the_interval() {
    HttpResponse hang;
    hang.no_answer = true;
    answers_["/slow"] = hang;
    QList<QPointer<Request>> old_calls;
    for (int i = 0; i < RequestManager::LIMIT + 1; ++i) old_calls << manager_->get("slow");
    // Ten of them are young, the rest were made 16 seconds ago.
    for (int i = 10; i < old_calls.size(); ++i) old_calls[i]->time -= 16;
    QCOMPARE(manager_->active_count(), std::size_t(RequestManager::LIMIT + 1));
    QPointer<Request> latest = manager_->get("slow");
    QCOMPARE(manager_->active_count(), std::size_t(11));
    QVERIFY(latest);
    for (int i = 0; i < 10; ++i) QVERIFY(old_calls[i]);
    // clear cancels the survivors, so cleanup does not start with hanging calls.
    manager_->clear();
    QCOMPARE(manager_->active_count(), std::size_t(0));
  }

  // clear cancels the ordinary call but keeps the put marked not cancellable, so exactly one stays
  // active.
  void clear_keeps_calls_that_may_not_be_cancelled() {
    HttpResponse hang;
    hang.no_answer = true;
    answers_["/slow"] = hang;
    answers_["/shutdown"] = hang;
    manager_->get("slow");
    RequestOptions options;
    options.cancellable = false;
    manager_->put("shutdown", {}, options);
    manager_->clear();
    QCOMPARE(manager_->active_count(), std::size_t(1));
  }

  // The settings request goes out before the flag is raised, so it still completes. Its "error"
  // answer arrives during shutdown. After the flag, get and post return null, while put to
  // "shutdown" is still sent.
  void after_shutdown_began_only_shutdown_goes_out() {
    answers_["/shutdown"] = HttpResponse{200, R"({"shutdown": true})"};
    answers_["/settings"] = HttpResponse{200, R"({"error": "late"})"};
    QPointer<Request> late_error = manager_->get("settings");
    shutting_down_ = true;
    QVERIFY(!manager_->get("downloads"));
    QVERIFY(!manager_->post("settings"));
    QVariant result;
    QVERIFY(manager_->put("shutdown", [&](const QVariant& value) { result = value; }));
    // Waiting for both the result and a zero count ensures the earlier settings answer has also
    // been handled before dialogs are checked.
    QVERIFY(wait_until([&] { return result.isValid() && manager_->active_count() == 0; }));
    QCOMPARE(result.toMap().value("shutdown").toBool(), true);
    // An error answer arriving during shutdown is not shown.
    QVERIFY(shown_errors(window_).isEmpty());
  }

  // Without a port, get_base_url throws std::logic_error. get returns null and tracks nothing.
  // Once port 8085 is set, the base URL uses localhost and ends in a slash.
  void base_url_needs_a_port() {
    RequestManager manager;
    QVERIFY_EXCEPTION_THROWN(manager.get_base_url(), std::logic_error);
    QVERIFY(!manager.get("settings"));
    QCOMPARE(manager.active_count(), std::size_t(0));
    manager.set_api_port(8085);
    QCOMPARE(manager.get_base_url().toString(), QString("http://localhost:8085/"));
  }
};

CORVANE_GUI_TEST_MAIN(RequestManagerTest)
#include "request_manager_test.moc"
