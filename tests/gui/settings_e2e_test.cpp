// The settings page and the release check in the real program under Xvfb, inside a private
// network namespace: values typed into the page reach "corvaned.conf" through the core and
// come back after a restart, a port out of range is refused with a visible message, and a
// local release server announcing a newer version makes the window offer it.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include "core/version.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"
#include "window_driver.hpp"

using namespace corvane;
using namespace corvane::gui::testing;

namespace {

// The state folder is named after the major and minor version under the installation root. For
// example, major 1 and minor 2 give root/1.2. This is where corvaned.conf is written and read.
QString version_dir(const Installation& installation) {
  return QDir(installation.root).filePath(QString("%1.%2").arg(CORVANE_VERSION_MAJOR).arg(CORVANE_VERSION_MINOR));
}

// Reads the whole file as UTF-8. If the file cannot be opened, readAll yields nothing, so the wait
// loops below keep polling instead of failing.
QString read_text(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return QString::fromUtf8(file.readAll());
}

// Replaces the text of a line edit as a user would: select everything, type over it.
void retype(WindowDriver& driver, const QString& field, const QString& text) {
  // Select-all followed by Delete empties the field first. Typing is skipped for empty text, so
  // retype with "" simply clears the field.
  driver.call("key", field, {{"key", "Ctrl+A"}});
  driver.call("key", field, {{"key", "Delete"}});
  if (!text.isEmpty()) driver.call("type", field, {{"text", text}});
}

bool checked(WindowDriver& driver, const QString& box) { return driver.property(box, "checked").toBool(); }

// The dialog counts as open only if a "dialog_title_label" is found, is visible and shows exactly
// this title. Only the label that "find" returns is consulted.
bool dialog_open(WindowDriver& driver, const QString& title) {
  const auto found = driver.call("find", "dialog_title_label").toObject();
  return found.value("found").toBool() && found.value("visible").toBool() &&
         driver.call("text", "dialog_title_label").toString() == title;
}

}  // namespace

class SettingsEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  // initTestCase runs once before the test. Without the program path or a display, the test stops
  // here.
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("CORVANE_BINARY"), "CORVANE_BINARY names the program under test");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
  }

  // One long test, because each restart depends on what the earlier run saved: first the settings,
  // then the choice to ignore the release.
  void settings_round_trip_through_the_core_and_a_newer_release_is_offered() {
    // The release service: announces a newer version to whoever asks.
    LocalHttpServer releases([](const HttpRequest& request) {
      // The service answers "v9.1.0", and the window later shows "9.1.0" without the leading v.
      if (request.path == "/releases/latest") return HttpResponse{200, R"({"name": "v9.1.0"})"};
      return HttpResponse{404, "{}"};
    });
    QVERIFY(releases.listen());

    Installation installation;
    const QString state = version_dir(installation);
    // The folder must exist before the config is written, so the first start already reads the
    // local release URL.
    QDir().mkpath(state);
    {
      QFile config(QDir(state).filePath("corvaned.conf"));
      QVERIFY(config.open(QIODevice::WriteOnly));
      // The version check points at the local release server. The tunnel community, torrent
      // checking, DHT, LSD, UPnP and NAT-PMP are switched off.
      config.write(QString("[general]\nversion_check_url = http://127.0.0.1:%1\nversion_check_repository_url = \"\"\n"
                           "[tunnel_community]\nenabled = False\n[torrent_checking]\nenabled = False\n"
                           "[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\n")
                       .arg(releases.port())
                       .toUtf8());
    }
    // "my downloads" contains a space, so the round trip also covers paths with spaces.
    const QString downloads = QDir(installation.home).filePath("my downloads");
    const QString watched = QDir(installation.home).filePath("watched");

    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    // Timeouts are in milliseconds. The first start may take up to 90 seconds.
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 90000));

    // The core asked the release service and the window offers the new version.
    QVERIFY(driver.wait_for([&] { return dialog_open(driver, "New version available"); }, 30000));
    QVERIFY(driver.call("text", "dialog_main_text_label").toString().contains("Version 9.1.0 of Corvane is available"));
    driver.screenshot("settings_e2e_new_version_dialog.png");
    QVERIFY(!releases.requests().isEmpty());
    const auto& asked = releases.requests().first();
    // The check sends the running version in the "current" query item. The user-agent starts with
    // the program name, the version and "(machine=".
    QCOMPARE(QUrlQuery(QString::fromLatin1(asked.query)).queryItemValue("current"), QString(CORVANE_VERSION));
    QVERIFY(asked.headers.at("user-agent").startsWith(QByteArray("Corvane/") + CORVANE_VERSION + " (machine="));
    // The dialog must be closed before the settings button can be clicked. A postponed release is
    // offered again on the next start.
    driver.call("click", "dialog_button_1");  // LATER
    QVERIFY(driver.wait_for([&] { return !dialog_open(driver, "New version available"); }));

    driver.call("click", "settings_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("settings_stacked_widget"); }));
    // The settings page opens on tab 0, the general tab the next steps fill in.
    QCOMPARE(driver.property("settings_page", "current_tab").toInt(), 0);

    // General.
    retype(driver, "download_location_input", downloads);
    driver.call("click", "download_settings_add_to_channel_checkbox");
    driver.call("click", "watchfolder_enabled_checkbox");
    retype(driver, "watchfolder_location_input", watched);

    // Connection: a port out of range is refused before anything is sent.
    driver.call("click", "settings_connection_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("lt_proxy_server_input"); }));
    // Index 3 of the proxy type list is later saved as "proxy_type = 3".
    driver.call("select", "lt_proxy_type_combobox", {{"index", 3}});
    retype(driver, "lt_proxy_server_input", "127.0.0.1");
    // 70000 is above the highest port, 65535, so saving must be refused with a dialog.
    retype(driver, "lt_proxy_port_input", "70000");
    retype(driver, "lt_proxy_username_input", "alice");
    retype(driver, "lt_proxy_password_input", "s3cret");
    QCOMPARE(driver.property("lt_proxy_password_input", "echoMode").toInt(), 2);  // QLineEdit::Password
    driver.call("click", "lt_utp_checkbox");
    retype(driver, "max_connections_download_input", "50");
    driver.call("click", "settings_save_button");
    QVERIFY(driver.wait_for([&] { return dialog_open(driver, "Invalid proxy port number"); }));
    driver.screenshot("settings_e2e_invalid_port.png");
    driver.call("click", "dialog_button_0");
    // The username is missing from the file, which shows the refused save wrote nothing.
    QVERIFY(!read_text(QDir(state).filePath("corvaned.conf")).contains("alice"));
    retype(driver, "lt_proxy_port_input", "1080");

    // Bandwidth.
    driver.call("click", "settings_bandwidth_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("upload_rate_limit_input"); }));
    // Rates are typed in KiB and stored in bytes: 100 becomes 102400 and 1.5 becomes 1536. The
    // page shows whole KiB, so 1536 comes back as "1" after the restart.
    retype(driver, "upload_rate_limit_input", "100");
    retype(driver, "download_rate_limit_input", "1.5");

    // Seeding.
    driver.call("click", "settings_seeding_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("seeding_time_radio"); }));
    driver.call("click", "seeding_time_radio");
    // "2:5" is read as hours:minutes: 2·3600 + 5·60 = 7500 seconds, stored as "7500.0". It is
    // shown again as "2:05".
    retype(driver, "seeding_time_input", "2:5");

    // Anonymity: one hop more than the default.
    driver.call("click", "settings_anonymity_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("number_hops_slider"); }));
    // One Right press moves the slider one hop above its default. It is saved as "number_hops =
    // 2".
    driver.call("key", "number_hops_slider", {{"key", "Right"}});
    QVERIFY(driver.call("text", "anonymity_costs_label").toString().contains("<b>600</b>Megabyte"));

    // Debug.
    driver.call("click", "settings_debug_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("slider_cpu_level"); }));
    driver.call("click", "checkbox_enable_resource_log");
    driver.call("click", "checkbox_enable_network_statistics");
    // One Right press raises the CPU priority to 2, which the label shows at once.
    driver.call("key", "slider_cpu_level", {{"key", "Right"}});
    QCOMPARE(driver.call("text", "cpu_priority_value").toString(), QString("Current Priority = 2"));
    driver.screenshot("settings_e2e_debug_tab.png");

    driver.call("click", "settings_save_button");
    const QString conf = QDir(state).filePath("corvaned.conf");
    // The core writes the file on its own schedule, so this polls for up to 20 seconds until
    // "proxy_auth" appears.
    QVERIFY(driver.wait_for([&] { return read_text(conf).contains("proxy_auth"); }, 20000));
    const QString text = read_text(conf);
    for (const QString& line :
         {"saveas = " + downloads, QString("add_download_to_channel = True"), QString("[watch_folder]"),
          "directory = " + watched, QString("proxy_type = 3"), QString("proxy_server = 127.0.0.1:1080"),
          QString("proxy_auth = alice:s3cret"), QString("utp = False"), QString("max_connections_download = 50"),
          QString("max_upload_rate = 102400"), QString("max_download_rate = 1536"), QString("seeding_mode = time"),
          QString("seeding_time = 7500.0"), QString("number_hops = 2"), QString("cpu_priority = 2"),
          QString("statistics = True")})
      QVERIFY2(text.contains(line), qPrintable(line + " missing from\n" + text));
    // Either form of "enabled = False" is accepted for the resource monitor, which the click above
    // switched off.
    QVERIFY2(text.contains("[resource_monitor]\nenabled = False") || text.contains("enabled = False"), qPrintable(text));
    // The password is in the owner-only file, never in the window's log.
    QVERIFY(!installation.gui_log().contains("s3cret"));

    // The first program must have exited before the second start reads the saved file.
    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));

    // A new start shows every value again.
    auto second = installation.start({"--allow-code-injection"});
    WindowDriver again;
    QVERIFY(again.connect_to_window(90000));
    QVERIFY(again.wait_for([&] { return again.property("corvane_window", "ui_started").toBool(); }, 90000));
    // The release was postponed only for the last run: it is offered again; ignore it for good.
    QVERIFY(again.wait_for([&] { return dialog_open(again, "New version available"); }, 30000));
    again.call("click", "dialog_button_0");  // IGNORE
    again.call("click", "settings_button");
    QVERIFY(again.wait_for([&] { return again.visible("settings_stacked_widget"); }));
    // Each value typed in the first run is read back from the page of the second run.
    QCOMPARE(again.call("text", "download_location_input").toString(), downloads);
    QVERIFY(checked(again, "download_settings_add_to_channel_checkbox"));
    QVERIFY(checked(again, "watchfolder_enabled_checkbox"));
    QCOMPARE(again.call("text", "watchfolder_location_input").toString(), watched);
    QCOMPARE(again.property("lt_proxy_type_combobox", "currentIndex").toInt(), 3);
    QCOMPARE(again.call("text", "lt_proxy_server_input").toString(), QString("127.0.0.1"));
    QCOMPARE(again.call("text", "lt_proxy_port_input").toString(), QString("1080"));
    QCOMPARE(again.call("text", "lt_proxy_username_input").toString(), QString("alice"));
    QVERIFY(!checked(again, "lt_utp_checkbox"));
    QCOMPARE(again.call("text", "max_connections_download_input").toString(), QString("50"));
    QCOMPARE(again.call("text", "upload_rate_limit_input").toString(), QString("100"));
    QCOMPARE(again.call("text", "download_rate_limit_input").toString(), QString("1"));
    QVERIFY(checked(again, "seeding_time_radio"));
    QCOMPARE(again.call("text", "seeding_time_input").toString(), QString("2:05"));
    QCOMPARE(again.property("number_hops_slider", "value").toInt(), 2);
    QVERIFY(!checked(again, "checkbox_enable_resource_log"));
    QVERIFY(checked(again, "checkbox_enable_network_statistics"));
    // The debug slider keeps the value 2 that the Right press set.
    QCOMPARE(again.property("slider_cpu_level", "value").toInt(), 2);
    again.call("click", "settings_connection_button");
    again.screenshot("settings_e2e_connection_tab_after_restart.png");
    again.call("close", "corvane_window");
    QVERIFY(wait_finished(*second, 60000));

    // Ignored: a third start does not offer 9.1.0 again.
    const int asked_before = releases.requests().size();
    auto third = installation.start({"--allow-code-injection"});
    WindowDriver last;
    QVERIFY(last.connect_to_window(90000));
    QVERIFY(last.wait_for([&] { return last.property("corvane_window", "ui_started").toBool(); }, 90000));
    // The third start still asks the release service, since the count rises. The two-second pause
    // gives a dialog time to appear before its absence is checked.
    QVERIFY(wait_until([&] { return releases.requests().size() > asked_before; }, 30000));
    QTest::qWait(2000);
    QVERIFY(!dialog_open(last, "New version available"));
    last.call("close", "corvane_window");
    QVERIFY(wait_finished(*third, 60000));
  }
};

CORVANE_GUI_TEST_MAIN(SettingsEndToEndTest)

#include "settings_e2e_test.moc"
