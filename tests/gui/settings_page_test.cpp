// The settings page offscreen, against a small HTTP server on 127.0.0.1 standing in for the
// core: how stored values are shown and sent back, what is refused before anything is sent,
// and the removal of old state directories on real folders.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "core/upgrade/version_history.hpp"
#include "dialog_host.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/widgets/settings_page.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// What the core answers to GET settings in these tests.
QVariantMap core_settings() {
  // The values are picked so that every conversion shows in the widgets. A seeding_time of 7500 s
  // is 2 h plus 300 s, and is shown as "2:05". "proxy.local:1080" is split into a host and a port.
  // "alice:se:cret" is split at its first colon into the user and the password. A
  // max_connections_download of -1 appears as "0". 1536 appears as "1", because 1536/1024 is 1.5
  // and the fraction is dropped. 2048000 appears as "2000", because 2048000/1024 is 2000.
  return {
      {"general", QVariantMap{{"log_dir", "/var/log/corvane"}}},
      {"download_defaults", QVariantMap{{"saveas", "/home/u/Downloads"},
                                        {"anonymity_enabled", false},
                                        {"safeseeding_enabled", false},
                                        {"add_download_to_channel", true},
                                        {"seeding_mode", "ratio"},
                                        {"seeding_time", 7500.0},
                                        {"seeding_ratio", 1.5},
                                        {"number_hops", 2}}},
      {"libtorrent", QVariantMap{{"proxy_type", 3},
                                 {"proxy_server", "proxy.local:1080"},
                                 {"proxy_auth", "alice:se:cret"},
                                 {"utp", false},
                                 {"max_connections_download", -1},
                                 {"max_upload_rate", 1536},
                                 {"max_download_rate", 2048000}}},
      {"watch_folder", QVariantMap{{"enabled", false}, {"directory", "/home/u/watch"}}},
      {"resource_monitor", QVariantMap{{"enabled", true}, {"cpu_priority", 3}}},
      {"vorn", QVariantMap{{"statistics", true}}},
  };
}

// Finds a descendant by objectName at any depth and throws when there is none. A renamed or
// missing widget then shows up as an error that names it, not as a null dereference.
template <typename T>
T* child(QWidget* page, const char* name) {
  auto* found = page->findChild<T*>(QString::fromLatin1(name));
  if (!found) throw std::runtime_error(std::string("no widget ") + name);
  return found;
}

// Fills a line edit from code, the way the tests stand in for typing. The widget must be a
// QLineEdit, or child() throws.
void set_text(QWidget* page, const char* name, const QString& text) { child<QLineEdit>(page, name)->setText(text); }

}  // namespace

// Each test slot runs against a fresh server, request manager, window, page and INI store. init()
// builds them and cleanup() tears them down, so no test sees the requests or widget state of
// another.
class SettingsPageTest : public QObject {
  Q_OBJECT

  std::unique_ptr<LocalHttpServer> server_;
  // Installed as the shared request manager and pointed at the local server's port, so the page's
  // requests reach server_.
  std::unique_ptr<RequestManager> manager_;
  std::unique_ptr<TestWindow> window_;
  std::unique_ptr<QSettings> gui_settings_;
  // Not owned here: the page is a child of window_, so Qt deletes it when window_ is reset.
  SettingsPage* page_ = nullptr;
  // A scratch folder of its own. The state-directory test builds version folders in it and hands
  // it to VersionHistory as the root.
  QString state_root_;

  // Rebuilt from the server's request log on every call, so polling it shows requests as they
  // arrive. Only POST /settings counts. A body that is not a JSON object yields an empty map.
  QList<QVariantMap> posted() const {
    QList<QVariantMap> bodies;
    for (const auto& request : server_->requests())
      if (request.method == "POST" && request.path == "/settings")
        bodies << QJsonDocument::fromJson(request.body).toVariant().toMap();
    return bodies;
  }

  // The stacked widget is polled for visibility to tell that the GET answer has been applied to
  // the widgets. Reading the widgets any earlier would see defaults.
  void load() {
    page_->load_settings();
    QVERIFY(wait_until([&] { return child<QWidget>(page_, "settings_stacked_widget")->isVisible(); }));
  }

 private slots:
  void init() {
    // POST on any path gets {"modified": true}. Every other method, on any path, gets
    // core_settings() wrapped under "settings".
    server_ = std::make_unique<LocalHttpServer>([](const HttpRequest& request) {
      if (request.method == "POST") return HttpResponse{200, R"({"modified": true})"};
      return HttpResponse{200, QJsonDocument::fromVariant(QVariantMap{{"settings", core_settings()}}).toJson()};
    });
    // The server must be listening before port() gives the number the manager needs.
    QVERIFY(server_->listen());
    manager_ = std::make_unique<RequestManager>();
    manager_->set_api_port(server_->port());
    RequestManager::set_shared(manager_.get());
    // Window preferences go to an INI file in a scratch folder. "translation" = "fr" is stored up
    // front, so the language selector has a stored choice to show.
    gui_settings_ = std::make_unique<QSettings>(QDir(scratch_dir()).filePath("gui.ini"), QSettings::IniFormat);
    gui_settings_->setValue("translation", "fr");
    window_ = std::make_unique<TestWindow>();
    window_->resize(1000, 700);
    page_ = new SettingsPage(window_.get());
    page_->resize(1000, 700);
    state_root_ = scratch_dir();
    // With no version history the page has no state folders to list. The state-directory test
    // initialises the page a second time with a real one.
    page_->initialize_settings_page(gui_settings_.get(), nullptr);
    window_->show();
  }

  // The window goes first, because the page it owns may still use the shared manager. The shared
  // pointer is cleared before manager_ is destroyed, so it never points at a freed object.
  void cleanup() {
    window_.reset();
    RequestManager::set_shared(nullptr);
    manager_.reset();
    server_.reset();
    gui_settings_.reset();
  }

  // -1 marks text that parse_seeding_time refuses. "100:59" is 100·3600 + 59·60 = 363540, which
  // shows that hours are not capped at 24. "2:5" is 2·3600 + 5·60 = 7500.
  void seeding_times_and_costs_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("hours and minutes") << "2:05" << qint64(7500);
    QTest::newRow("one digit minutes") << "2:5" << qint64(7500);
    QTest::newRow("zero") << "0:00" << qint64(0);
    QTest::newRow("many hours") << "100:59" << qint64(363540);
    QTest::newRow("no colon") << "125" << qint64(-1);
    QTest::newRow("two colons") << "1:2:3" << qint64(-1);
    QTest::newRow("letters") << "2h:05" << qint64(-1);
    QTest::newRow("negative") << "-1:00" << qint64(-1);
  }
  void seeding_times_and_costs() {
    QFETCH(QString, text);
    QFETCH(qint64, seconds);
    const auto parsed = parse_seeding_time(text);
    QCOMPARE(parsed.value_or(-1), seconds);
    // Round trip: "2:5" parses to 7500, formats to "2:05" and parses back to 7500. The check runs
    // only for rows that parse.
    if (parsed) QCOMPARE(parse_seeding_time(format_seeding_time(*parsed)), parsed);
    QCOMPARE(format_seeding_time(7500), QString("2:05"));
    QVERIFY(anonymity_costs_text(3).contains("<b>3</b> hop(s)"));
    QVERIFY(anonymity_costs_text(3).contains("<b>1000</b>Megabyte"));
  }

  // Two conversions are checked here: how stored core values are turned into widget text, and how
  // the edited widget text is turned back into the POST body.
  void stored_values_are_shown_and_sent_back_converted() {
    load();
    QCOMPARE(page_->current_tab(), 0);
    QCOMPARE(child<QComboBox>(page_, "language_selector")->itemText(0), QString("System default"));
    // The stored "fr" selects its entry by item data, not by item text.
    QCOMPARE(child<QComboBox>(page_, "language_selector")->currentData().toString(), QString("fr"));
    QCOMPARE(child<QLineEdit>(page_, "download_location_input")->text(), QString("/home/u/Downloads"));
    QCOMPARE(child<QLineEdit>(page_, "lt_proxy_server_input")->text(), QString("proxy.local"));
    QCOMPARE(child<QLineEdit>(page_, "lt_proxy_port_input")->text(), QString("1080"));
    QCOMPARE(child<QLineEdit>(page_, "lt_proxy_username_input")->text(), QString("alice"));
    // The password is never shown in clear.
    QCOMPARE(child<QLineEdit>(page_, "lt_proxy_password_input")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QLineEdit>(page_, "lt_proxy_password_input")->text(), QString("se:cret"));
    // The stored -1 is shown as "0", and later sent back as -1.
    QCOMPARE(child<QLineEdit>(page_, "max_connections_download_input")->text(), QString("0"));
    QCOMPARE(child<QLineEdit>(page_, "upload_rate_limit_input")->text(), QString("1"));
    QCOMPARE(child<QLineEdit>(page_, "download_rate_limit_input")->text(), QString("2000"));
    QVERIFY(child<QRadioButton>(page_, "seeding_ratio_radio")->isChecked());
    QCOMPARE(child<QLineEdit>(page_, "seeding_time_input")->text(), QString("2:05"));
    QCOMPARE(child<QComboBox>(page_, "seeding_ratio_combobox")->currentText(), QString("1.5"));
    QCOMPARE(child<QSlider>(page_, "number_hops_slider")->value(), 2);
    // The label is computed from the stored number_hops of 2.
    QVERIFY(child<QLabel>(page_, "anonymity_costs_label")->text().contains("<b>600</b>Megabyte"));
    QCOMPARE(child<QLabel>(page_, "cpu_priority_value")->text(), QString("Current Priority = 3"));
    // Disabled because the watch folder's stored "enabled" is false.
    QVERIFY(!child<QLineEdit>(page_, "watchfolder_location_input")->isEnabled());

    // Anonymous downloading forces safe seeding.
    child<QCheckBox>(page_, "download_settings_anon_checkbox")->setChecked(true);
    QVERIFY(child<QCheckBox>(page_, "download_settings_anon_seeding_checkbox")->isChecked());
    QVERIFY(!child<QCheckBox>(page_, "download_settings_anon_seeding_checkbox")->isEnabled());

    // The proxy host is cleared, the upload limit gets a fraction, the download limit is emptied,
    // and the seeding time uses one-digit minutes. Each edit is checked in the POST body below.
    set_text(page_, "lt_proxy_server_input", "");
    set_text(page_, "upload_rate_limit_input", "1.9");
    set_text(page_, "download_rate_limit_input", "");
    set_text(page_, "seeding_time_input", "2:5");
    child<QComboBox>(page_, "language_selector")->setCurrentIndex(0);
    QVERIFY(page_->save_settings());
    QVERIFY(wait_until([&] { return posted().size() == 1; }));
    const QVariantMap body = posted().first();
    // Sections the GET answer never had, such as tunnel_community, must still be sent.
    for (const char* section : {"general", "download_defaults", "libtorrent", "watch_folder", "tunnel_community",
                                "wickmere", "resource_monitor", "vorn", "chant"})
      QVERIFY2(body.contains(section), section);
    const QVariantMap libtorrent = body.value("libtorrent").toMap();
    // An empty host and the untouched port field join as ":".
    QCOMPARE(libtorrent.value("proxy_server").toString(), QString(":"));
    // The username and password fields were not edited, so "alice" and "se:cret" rejoin as the
    // stored value.
    QCOMPARE(libtorrent.value("proxy_auth").toString(), QString("alice:se:cret"));
    // "1.9" KiB/s is 1.9·1024 = 1945.6 bytes/s, sent truncated to 1945.
    QCOMPARE(libtorrent.value("max_upload_rate").toLongLong(), 1945);
    // An empty limit leaves the key out of the body instead of sending 0.
    QVERIFY(!libtorrent.contains("max_download_rate"));
    QCOMPARE(libtorrent.value("max_connections_download").toLongLong(), -1);
    const QVariantMap defaults = body.value("download_defaults").toMap();
    // "2:5" parses back to 7500 seconds.
    QCOMPARE(defaults.value("seeding_time").toDouble(), 7500.0);
    QCOMPARE(defaults.value("seeding_mode").toString(), QString("ratio"));
    QCOMPARE(defaults.value("seeding_ratio").toDouble(), 1.5);
    // Sent as true because ticking anonymous downloading forced it on.
    QCOMPARE(defaults.value("safeseeding_enabled").toBool(), true);
    // The directory key is left out while the watch folder is disabled.
    QVERIFY(!body.value("watch_folder").toMap().contains("directory"));
    QCOMPARE(body.value("tunnel_community").toMap().value("exitnode_enabled").toBool(), false);
    QCOMPARE(body.value("resource_monitor").toMap().value("cpu_priority").toInt(), 3);
    // On the answer: the window's preferences are stored, "System default" leaves no choice.
    QVERIFY(wait_until([&] { return !gui_settings_->contains("translation"); }));
    // Expected true, though gui.ini held only "translation" before the answer came.
    QCOMPARE(gui_settings_->value("ask_download_settings").toBool(), true);
  }

  // Each row names the field to spoil, the bad text, and the title of the one dialog that must
  // appear. 65536 is one past the largest port, 65535. 2097152 is one past the 2097151 that the
  // test later accepts.
  void invalid_values_are_refused_before_anything_is_sent_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("title");
    QTest::newRow("port text") << "lt_proxy_port_input" << "80a" << "Invalid proxy port number";
    QTest::newRow("port too large") << "lt_proxy_port_input" << "65536" << "Invalid proxy port number";
    QTest::newRow("connections") << "max_connections_download_input" << "many" << "Invalid number of connections";
    QTest::newRow("rate text") << "upload_rate_limit_input" << "fast" << "Invalid value for bandwidth limit";
    QTest::newRow("rate too large") << "download_rate_limit_input" << "2097152" << "Invalid value for bandwidth limit";
    QTest::newRow("negative rate") << "download_rate_limit_input" << "-1" << "Invalid value for bandwidth limit";
    QTest::newRow("seeding time") << "seeding_time_input" << "2h" << "Invalid seeding time";
  }
  void invalid_values_are_refused_before_anything_is_sent() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, title);
    load();
    // The field name is turned back into the Latin-1 C string that child() takes.
    set_text(page_, field.toLatin1().constData(), value);
    QVERIFY(!page_->save_settings());
    const auto dialogs = open_dialogs(window_.get());
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(title_of(dialogs.first()), title);
    // Gives a request that was wrongly sent time to reach the server before the log is checked for
    // emptiness.
    QTest::qWait(100);
    QVERIFY(posted().isEmpty());
    // The largest permitted rate passes.
    dialogs.first()->close_dialog();
    set_text(page_, field.toLatin1().constData(), field == "seeding_time_input" ? "1:00" : field.contains("rate") ? "2097151" : "0");
    // Saving succeeds once the dialog is closed and the value is valid, so the earlier refusal
    // left no blocking state behind.
    QVERIFY(page_->save_settings());
  }

  // Removal is driven through the data tab against real folders, through the page's dialogs.
  void old_state_directories_are_removed_only_when_confirmed() {
    const QString root = state_root_;
    // Each version folder gets a sqlite subfolder, so removal must clear folders that are not
    // empty.
    for (const char* dir : {"7.11/sqlite", "7.12/sqlite", "8.0/sqlite"}) QVERIFY(QDir(root).mkpath(dir));
    QFile history(QDir(root).filePath("version_history.json"));
    QVERIFY(history.open(QIODevice::WriteOnly));
    // Three versions are recorded, and "8.0.0" is both the last and the running version.
    history.write(R"({"last_version": "8.0.0", "history": {"100": "7.11.0", "200": "7.12.0", "300": "8.0.0"}})");
    history.close();
    // A symlink to a folder outside the root, named like a renamed unused state folder. It must
    // not be listed, and its target must survive the removal.
    const QString outside = scratch_dir();
    QVERIFY(QFile::link(outside, QDir(root).filePath("unused_v7.10_2025-01-01_10h00m00s")));
    // Built with the state root and the running version.
    auto version_history = std::make_shared<corvane::upgrade::VersionHistory>(root.toStdString(), "8.0.0");
    page_->initialize_settings_page(gui_settings_.get(), version_history);
    load();
    child<QToolButton>(page_, "settings_data_button")->click();
    QCOMPARE(page_->current_tab(), 5);
    // The current version's folder is shown with its path, three spaces and further text. It is
    // disabled so it can never be picked for removal.
    QVERIFY(child<QCheckBox>(page_, "state_dir_current")->text().startsWith(QDir(root).filePath("8.0") + "   "));
    QVERIFY(!child<QCheckBox>(page_, "state_dir_current")->isEnabled());
    // Only the two older version folders are listed. The list fills in after the tab opens, so it
    // is polled.
    QVERIFY(wait_until([&] { return child<QWidget>(page_, "state_dir_list")->findChildren<QCheckBox*>().size() == 2; }));
    const auto boxes = child<QWidget>(page_, "state_dir_list")->findChildren<QCheckBox*>();
    QStringList listed;
    // Each check box carries its folder path in the "state_dir" property. Sorting removes any
    // dependence on the order in which the boxes were created.
    for (auto* box : boxes) listed << box->property("state_dir").toString();
    listed.sort();
    QCOMPARE(listed, (QStringList{QDir(root).filePath("7.11"), QDir(root).filePath("7.12")}));

    // Nothing chosen.
    child<QPushButton>(page_, "btn_remove_old_state_dir")->click();
    QCOMPARE(title_of(open_dialogs(window_.get()).first()), QString("No versions selected"));
    open_dialogs(window_.get()).first()->close_dialog();

    // Only 7.11 is ticked.
    for (auto* box : boxes)
      if (box->property("state_dir").toString().endsWith("7.11")) box->setChecked(true);
    // "No" keeps the folder.
    child<QPushButton>(page_, "btn_remove_old_state_dir")->click();
    auto* question = open_dialogs(window_.get()).first();
    QCOMPARE(title_of(question), QString("Confirm delete older versions?"));
    // The question lists the chosen versions, one per line, prefixed with "- ".
    QVERIFY(text_of(question).contains("- 7.11"));
    // Button 0 answers No.
    question->buttons().at(0)->click();
    QVERIFY(QDir(QDir(root).filePath("7.11")).exists());
    // "Yes" removes it, and only it.
    child<QPushButton>(page_, "btn_remove_old_state_dir")->click();
    // The box is still ticked after No, so the same choice is asked about again, and button 1
    // answers Yes.
    open_dialogs(window_.get()).first()->buttons().at(1)->click();
    QVERIFY(!QDir(QDir(root).filePath("7.11")).exists());
    QVERIFY(QDir(QDir(root).filePath("7.12")).exists());
    QVERIFY(QDir(QDir(root).filePath("8.0")).exists());
    QVERIFY(QDir(outside).exists());
    // Once removal is done the list is rebuilt with only 7.12.
    QVERIFY(wait_until([&] { return child<QWidget>(page_, "state_dir_list")->findChildren<QCheckBox*>().size() == 1; }));
  }
};

CORVANE_GUI_TEST_MAIN(SettingsPageTest)

#include "settings_page_test.moc"
