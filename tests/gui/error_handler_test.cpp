// The error handler and the feedback dialog: which errors are shown, which stop the GUI, what
// the report holds (scrubbed, without secrets) and how it reaches a report service.
#include <optional>

#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>

#include "core/utilities/process_manager.hpp"
#include "gui/app_manager.hpp"
#include "gui/core_manager.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/dialogs/feedback_dialog.hpp"
#include "gui/error_handler.hpp"
#include "gui/gui_errors.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// The main window's part in error handling, with a real core manager that has no core.
class TestHost : public QWidget, public ErrorHandlerHost {
 public:
  QString root = scratch_dir();
  ProcessManager records{root.toStdString()};
  AppManager app_manager;
  RequestManager requests;
  EventRequestManager events{std::nullopt, "key"};
  CoreManager core{root, std::nullopt, "key", &app_manager, &records, &events, &requests};
  QStringList stopped_with;

  TestHost() { records.setup_current_process(ProcessKind::GUI, true); }
  QWidget* host_window() override { return this; }
  CoreManager* host_core_manager() override { return &core; }
  AppManager* host_app_manager() override { return &app_manager; }
  ProcessManager* host_process_manager() override { return &records; }
  QString host_version() const override { return "8.0.0"; }
  QDateTime host_start_time() const override { return QDateTime::currentDateTime().addSecs(-42); }
  void on_gui_stopped(const QString& text) override {
    stopped_with << text;
    hide();
  }
};

template <typename Error>
std::exception_ptr thrown(const Error& error) {
  try {
    throw error;
  } catch (...) {
    return std::current_exception();
  }
}

QList<FeedbackDialog*> dialogs_of(QWidget* host) { return host->findChildren<FeedbackDialog*>(); }

}  // namespace

class ErrorHandlerTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    auto& reporter = GuiSentryReporter::instance();
    reporter.global_strategy = SentryStrategy::SEND_ALLOWED_WITH_CONFIRMATION;
    reporter.collecting_breadcrumbs_allowed = true;
  }

  void each_error_type_is_shown_once() {
    TestHost host;
    ErrorHandler handler(&host);
    handler.gui_error(thrown(std::invalid_argument("first")));
    handler.gui_error(thrown(std::invalid_argument("second")));
    QCOMPARE(dialogs_of(&host).size(), 1);
    handler.gui_error(thrown(CorvaneGuiTestException("Corvane GUI Test Exception")));
    QCOMPARE(dialogs_of(&host).size(), 2);
    QVERIFY(!handler.corvane_stopped());
    QVERIFY(host.stopped_with.isEmpty());
    QVERIFY(!dialogs_of(&host).last()->stop_application_on_close());
    QVERIFY(dialogs_of(&host).last()->error_text().startsWith("CorvaneGuiTestException: Corvane GUI Test Exception"));
    // The process record keeps the first error.
    QVERIFY(QString::fromStdString(*host.records.current_process().error_msg).startsWith("invalid_argument: first"));
  }

  void a_core_crash_stops_the_gui_until_the_dialog_closes() {
    TestHost host;
    host.show();
    ErrorHandler handler(&host);
    handler.gui_error(thrown(CoreCrashedError("The Corvane core has unexpectedly finished with exit code 9")));
    QVERIFY(handler.corvane_stopped());
    QCOMPARE(host.stopped_with.size(), 1);
    QVERIFY(host.stopped_with.first().contains("exit code 9"));
    QVERIFY(!host.isVisible());
    QCOMPARE(dialogs_of(&host).size(), 1);
    FeedbackDialog* dialog = dialogs_of(&host).first();
    QVERIFY(dialog->stop_application_on_close());
    QVERIFY(!host.app_manager.quitting_app());
    // Errors after the stop are only logged.
    handler.gui_error(thrown(std::out_of_range("later")));
    QCOMPARE(dialogs_of(&host).size(), 1);
    dialog->findChild<QPushButton*>("cancel_button")->click();
    QVERIFY(host.app_manager.quitting_app());
  }

  void core_errors_data() {
    QTest::addColumn<QVariant>("should_stop");
    QTest::addColumn<bool>("stops");
    QTest::newRow("should_stop false") << QVariant(false) << false;
    QTest::newRow("should_stop null") << QVariant() << false;
    QTest::newRow("should_stop true") << QVariant(true) << true;
  }

  void core_errors() {
    QFETCH(QVariant, should_stop);
    QFETCH(bool, stops);
    TestHost host;
    ErrorHandler handler(&host);
    const QVariantMap error{{"type", "KeyError"},
                            {"text", "'infohash'"},
                            {"long_text", "Traceback: downloads_endpoint.cpp:120"},
                            {"context", "{'message': 'Unhandled'}  \n"},
                            {"event", QVariantMap{{"breadcrumbs", QVariantList{1, 2}}, {"level", "error"}}},
                            {"additional_information", QVariantMap{{"components_status", "RESTComponent: started"}}},
                            {"should_stop", should_stop}};
    handler.core_error(error);
    handler.core_error(error);  // the same type again: ignored
    QCOMPARE(dialogs_of(&host).size(), 1);
    QCOMPARE(handler.corvane_stopped(), stops);
    QCOMPARE(QString::fromStdString(*host.records.current_process().error_msg), QString("Core KeyError: 'infohash'"));
    QCOMPARE(dialogs_of(&host).first()->error_text(),
             QString("'infohash'\n--LONG TEXT--\nTraceback: downloads_endpoint.cpp:120\n--CONTEXT--\n"
                     "{'message': 'Unhandled'}"));
    QCOMPARE(GuiSentryReporter::instance().additional_information().value("components_status").toString(),
             QString("RESTComponent: started"));
  }

  void nothing_is_shown_while_sending_is_suppressed() {
    TestHost host;
    ErrorHandler handler(&host);
    GuiSentryReporter::instance().global_strategy = SentryStrategy::SEND_SUPPRESSED;
    handler.gui_error(thrown(std::invalid_argument("while quitting")));
    QVERIFY(dialogs_of(&host).isEmpty());
  }

  void the_report_is_scrubbed_and_sent() {
    QVariantMap received;
    HttpRequest received_request;
    LocalHttpServer service([&](const HttpRequest& request) {
      received_request = request;
      received = QJsonDocument::fromJson(request.body).toVariant().toMap();
      return HttpResponse{200, R"({"id": "accepted"})"};
    });
    const TestCertificates certificates = make_test_certificates(scratch_dir());
    service.use_tls(certificates);
    QVERIFY(service.listen());
    qputenv("SSL_CERT_FILE", certificates.ca_file.toUtf8());
    qputenv("CORVANE_SENTRY_URL", QString("https://publickey@127.0.0.1:%1/42").arg(service.port()).toUtf8());
    qputenv("CORE_API_KEY", "00000000000000000000000000000000");
    qputenv("SOME_SERVICE_TOKEN", "token-value-in-the-environment");
    qputenv("ALL_PROXY", "socks5://proxyuser:proxy-password-123@127.0.0.1:9");
    qputenv("no_proxy", "127.0.0.1,localhost");
    GuiSentryReporter::instance().init_from_environment();
    // The settings the window adds to every report, with an API key and proxy credentials
    // (a copy made before their removal from the settings, or a future setting of that kind).
    GuiSentryReporter::instance().merge_additional_information(
        {{"settings", QVariantMap{{"api", QVariantMap{{"key", "feedfacefeedfacefeedfacefeedface"}, {"http_port", 8085}}},
                                  {"libtorrent", QVariantMap{{"proxy_auth", QVariantList{"proxyuser", "proxy-password-123"}},
                                                             {"proxy_server", "proxy.example:1080"}}}}}});

    TestHost host;
    ErrorHandler handler(&host);
    handler.core_error({{"type", "OSError"},
                        {"text", "Cannot open /home/alice/Downloads/file.iso from 10.1.2.3"},
                        {"long_text", "hash 0123456789abcdef0123456789abcdef01234567, proxy-password-123 refused"},
                        {"event", QVariantMap{{"exception", QVariantMap{{"values", QVariantList{}}}}}},
                        {"should_stop", false}});
    FeedbackDialog* dialog = dialogs_of(&host).first();
    const QString text = dialog->error_text();
    QVERIFY2(!text.contains("alice") && !text.contains("10.1.2.3") && !text.contains("0123456789abcdef01234567"),
             qPrintable(text));
    QVERIFY(text.contains("<IP>") && text.contains("<hash>"));

    bool has_secret = false;
    bool has_uptime = false;
    for (const auto& [key, value] : dialog->information_rows()) {
      if (value.startsWith("CORE_API_KEY") || value.startsWith("SOME_SERVICE_TOKEN")) has_secret = true;
      if (key == "corvane_uptime") has_uptime = value.toInt() >= 42;
    }
    QVERIFY(!has_secret);
    QVERIFY(has_uptime);

    // Remove the first row through its context menu, as a user would.
    auto* rows = dialog->findChild<QTreeWidget*>("env_variables_list");
    const QString removed_key = rows->topLevelItem(0)->text(0);
    const int count = rows->topLevelItemCount();
    emit rows->customContextMenuRequested(rows->visualItemRect(rows->topLevelItem(0)).center());
    QMenu* menu = dialog->findChild<QMenu*>();
    QVERIFY(menu);
    menu->actions().first()->trigger();
    QCOMPARE(rows->topLevelItemCount(), count - 1);

    dialog->grab().save(QDir(screenshot_dir()).filePath("dialog_feedback.png"));
    QPointer<FeedbackDialog> open_dialog(dialog);
    dialog->on_send_clicked();
    QVERIFY(wait_until([&] { return !received.isEmpty(); }, 15000));
    // The report service's own protocol: its store path and its authentication header.
    QCOMPARE(received_request.path, QByteArray("/api/42/store/"));
    QVERIFY(received_request.headers["x-sentry-auth"].contains("sentry_key=publickey"));
    QCOMPARE(received.value("event_id").toString().size(), 32);
    const QVariantMap reporter = received.value("contexts").toMap().value("reporter").toMap();
    QCOMPARE(reporter.value("comments").toString(), QString("Not provided"));
    QVERIFY(!reporter.value("sysinfo").toMap().contains(removed_key));
    QCOMPARE(received.value("tags").toMap().value("source").toString(), QString("core"));
    QCOMPARE(received.value("tags").toMap().value("version").toString(), QString("8.0.0"));
    QVERIFY(!reporter.value("os.environ").toMap().contains("CORE_API_KEY"));
    const QByteArray sent = QJsonDocument::fromVariant(received).toJson();
    for (const char* secret : {"alice", "feedfacefeedfacefeedfacefeedface", "proxy-password-123", "proxyuser",
                               "token-value-in-the-environment", "00000000000000000000000000000000"})
      QVERIFY2(!sent.contains(secret), secret);
    QVERIFY(sent.contains("proxy.example:1080"));  // what is not secret stays
    // The dialog thanks the user only once the service has accepted the report.
    QVERIFY(wait_until([&] { return open_dialog.isNull() || !open_dialog->isVisible(); }));
    QMessageBox* thanks = host.findChild<QMessageBox*>("feedback_result_message_box");
    QVERIFY(thanks);
    QCOMPARE(thanks->text(), QString("Successfully sent the report! Thanks for your contribution."));
    qunsetenv("SOME_SERVICE_TOKEN");
    qunsetenv("ALL_PROXY");
    qunsetenv("no_proxy");
    qunsetenv("CORVANE_SENTRY_URL");
    qunsetenv("CORE_API_KEY");
    qunsetenv("SSL_CERT_FILE");
    GuiSentryReporter::instance().init_from_environment();
  }

  // A report leaves only when the service proves who it is and accepts the report.
  void reports_go_only_to_a_verified_service_that_accepts_them_data() {
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("reaches_service");
    QTest::newRow("plain http is refused") << "http" << true << 200 << false;
    QTest::newRow("unknown certificate authority") << "https" << false << 200 << false;
    QTest::newRow("service refuses the report") << "https" << true << 500 << true;
  }
  void reports_go_only_to_a_verified_service_that_accepts_them() {
    QFETCH(QString, scheme);
    QFETCH(bool, trusted);
    QFETCH(int, status);
    QFETCH(bool, reaches_service);
    int requests = 0;
    LocalHttpServer service([&](const HttpRequest&) {
      ++requests;
      return HttpResponse{status, "{}"};
    });
    const TestCertificates certificates = make_test_certificates(scratch_dir());
    if (scheme == "https") service.use_tls(certificates);
    QVERIFY(service.listen());
    if (trusted) qputenv("SSL_CERT_FILE", certificates.ca_file.toUtf8());
    else qunsetenv("SSL_CERT_FILE");
    qputenv("CORVANE_SENTRY_URL", QString("%1://publickey@127.0.0.1:%2/7").arg(scheme).arg(service.port()).toUtf8());
    auto& reporter = GuiSentryReporter::instance();
    reporter.init_from_environment();

    std::optional<bool> outcome;
    const bool started = reporter.send_event({{"message", "x"}}, {{"stack", "x"}}, {}, {}, {}, {},
                                             [&](bool sent) { outcome = sent; });
    if (started) QVERIFY(wait_until([&] { return outcome.has_value(); }, 15000));
    QVERIFY(!started || !*outcome);
    QCOMPARE(requests > 0, reaches_service);
    qunsetenv("CORVANE_SENTRY_URL");
    qunsetenv("SSL_CERT_FILE");
    reporter.init_from_environment();
  }

  void scrubbing_rules_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("gone");
    QTest::newRow("unix home") << "/home/bob/file" << "/home/" << "bob";
    QTest::newRow("windows profile") << "C:\\Users\\carol\\AppData\\x" << "C:\\Users\\" << "carol";
    QTest::newRow("loopback stays") << "bound 127.0.0.1:8085" << "127.0.0.1" << "<IP>";
    QTest::newRow("version is not an address") << "Corvane 8.0.0.1.2" << "8.0.0.1.2" << "<IP>";
  }

  void scrubbing_rules() {
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QFETCH(QString, gone);
    SentryScrubber scrubber;
    const QString scrubbed = scrubber.scrub_text(text);
    QVERIFY2(scrubbed.contains(kept), qPrintable(scrubbed));
    QVERIFY2(!scrubbed.contains(gone), qPrintable(scrubbed));
  }

  void a_user_name_gets_the_same_placeholder_everywhere() {
    SentryScrubber scrubber;
    const QString first = scrubber.scrub_text("C:\\Users\\dave\\a.txt and C:\\Users\\dave\\b.txt");
    const QString later = scrubber.scrub_text("dave started a download");
    const QString placeholder = "<" + fake_word("dave") + ">";
    QCOMPARE(first, "C:\\Users\\" + placeholder + "\\a.txt and C:\\Users\\" + placeholder + "\\b.txt");
    QCOMPARE(later, placeholder + " started a download");
  }
};

CORVANE_GUI_TEST_MAIN(ErrorHandlerTest)
#include "error_handler_test.moc"
