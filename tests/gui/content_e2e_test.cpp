// The content pages in the real program, under Xvfb inside a private network namespace, with the
// real core in GUI test mode (its store filled with sample channels): the discovered page and
// its sorting, walking into a channel and a folder and back, the personal channel's description,
// thumbnail, a new folder, an added torrent and a commit, a row's download button, and a search.
// Every page leaves a screenshot.
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include "gui_test_main.hpp"
#include "local_http_server.hpp"
#include "window_driver.hpp"

using namespace corvane::gui::testing;

namespace {

// One GET of the core's REST API, as the test sees the core.
QVariantMap core_get(int port, const QString& path) {
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/%2").arg(port).arg(path)));
  request.setRawHeader("X-Api-Key", API_KEY.toLatin1());
  QNetworkReply* reply = manager.get(request);
  wait_until([&] { return reply->isFinished(); }, 15000);
  const QVariantMap body = QJsonDocument::fromJson(reply->readAll()).toVariant().toMap();
  reply->deleteLater();
  return body;
}

QStringList row_names(const QJsonArray& rows) {
  QStringList names;
  for (const QJsonValue& row : rows) names << row.toObject().value("name").toString();
  return names;
}

QString make_torrent_file(const QString& dir) {
  const QString content = QDir(dir).filePath("shared.bin");
  QFile data(content);
  data.open(QIODevice::WriteOnly);
  data.write(QByteArray(40000, 'c'));
  data.close();
  lt::file_storage storage;
  lt::add_files(storage, content.toStdString());
  lt::create_torrent creator(storage, 16 * 1024, lt::create_torrent::v1_only);
  lt::set_piece_hashes(creator, dir.toStdString());
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  const QString path = QDir(dir).filePath("e2e shared.torrent");
  QFile out(path);
  out.open(QIODevice::WriteOnly);
  out.write(bytes.data(), static_cast<qint64>(bytes.size()));
  return path;
}

}  // namespace

class ContentEndToEndTest : public QObject {
  Q_OBJECT

  QJsonArray rows(WindowDriver& driver, const QString& table) { return driver.call("table_rows", table).toArray(); }

  bool requested(WindowDriver& driver, const QString& prefix, const QString& part) {
    for (const QJsonValue& call : driver.property("corvane_window", "performed_requests").toArray())
      if (call.toString().startsWith(prefix) && call.toString().contains(part)) return true;
    return false;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("CORVANE_BINARY"), "CORVANE_BINARY names the program under test");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
  }

  void the_content_pages_with_the_test_mode_core() {
    Installation installation;
    // Commits by hand: the commit bar shows while the channel has changes.
    QDir().mkpath(QDir(installation.home).filePath("config"));
    QFile settings(QDir(installation.home).filePath("config/org.corvane.conf"));
    settings.open(QIODevice::WriteOnly);
    settings.write("[General]\nautocommit_enabled=false\nfirst_discover=true\n");
    settings.close();
    const QString torrent_file = make_torrent_file(installation.home);

    auto gui = installation.start({"--gui-test-mode", "--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 60000));
    const auto core = installation.core_of(gui->processId());
    QVERIFY(core && core->api_port);

    // ---- Discovered channels: listed, sorted by the core, walked into and out of ----
    const QString discovered = "discovered_page/content_table";
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() >= 14; }));
    QVERIFY(row_names(rows(driver, discovered)).contains("nonrandom subscribed channel name"));
    driver.screenshot("page_discovered.png");
    driver.call("header_click", discovered, {{"column", 3}});
    QVERIFY(driver.wait_for([&] { return requested(driver, "GET channels?", "sort_by=torrents"); }));
    QVERIFY(requested(driver, "GET channels?", "sort_desc=1"));
    driver.call("header_click", discovered, {{"column", 3}});
    QVERIFY(driver.wait_for([&] { return requested(driver, "GET channels?", "sort_desc=0"); }));
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() >= 14; }));

    driver.call("table_click", discovered, {{"text", "nonrandom subscribed channel name"}});
    QVERIFY(driver.wait_for([&] { return driver.property("discovered_page", "level").toInt() == 1; }));
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() == 3; }));
    QVERIFY(driver.visible("discovered_page/subscription_widget"));
    driver.screenshot("page_channel.png");
    const QString folder = rows(driver, discovered).at(0).toObject().value("name").toString();
    driver.call("table_click", discovered, {{"text", folder}});
    QVERIFY(driver.wait_for([&] { return driver.property("discovered_page", "level").toInt() == 2; }));
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() == 3; }));
    QCOMPARE(driver.property("discovered_page", "breadcrumbs").toString(),
             "Discovered channels / nonrandom subscribed channel name / " + folder);
    driver.screenshot("page_channel_folder.png");
    driver.call("link", "discovered_page/channel_name_label", {{"href", "level:0"}});
    QVERIFY(driver.wait_for([&] { return driver.property("discovered_page", "level").toInt() == 0; }));
    QVERIFY(row_names(rows(driver, discovered)).contains("nonrandom subscribed channel name"));

    // ---- The personal channel: description, thumbnail, a new folder, a torrent, a commit ----
    QVERIFY(driver.wait_for([&] {
      return driver.property("channels_menu_list", "channel_names").toArray().contains("personal channel with nonrandom name");
    }));
    driver.call("item", "channels_menu_list", {{"text", "personal channel with nonrandom name"}});
    const QString personal = "channel_contents_page/content_table";
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "current_page").toInt() == 8; }));
    QVERIFY(driver.wait_for([&] {
      return driver.property("channel_contents_page/channel_description_container", "description_text").toString() ==
             "# Hi guys";
    }));
    QVERIFY(driver.wait_for(
        [&] { return driver.property("channel_contents_page/channel_description_container", "has_thumbnail").toBool(); }));
    QVERIFY(driver.wait_for([&] { return row_names(rows(driver, personal)).contains("Some torrent with nonrandom name"); }));
    driver.screenshot("page_personal_channel.png");

    driver.call("click", "channel_contents_page/new_channel_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("dialog_input"); }));
    driver.call("type", "dialog_input", {{"text", "E2E folder"}});
    driver.call("key", "dialog_input", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] { return row_names(rows(driver, personal)).contains("E2E folder"); }));

    driver.call("click", "channel_contents_page/add_torrent_file_to_channel_action");
    QVERIFY(driver.wait_for([&] { return driver.visible("channel_torrent_file_dialog"); }));
    driver.call("type", "channel_torrent_file_dialog/fileNameEdit", {{"text", torrent_file}});
    driver.call("key", "channel_torrent_file_dialog", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] { return row_names(rows(driver, personal)).contains("shared.bin"); }));

    QVERIFY(core_get(*core->api_port, "channels/mychannel/0/commit").value("dirty").toBool());
    QVERIFY(driver.wait_for([&] { return driver.visible("channel_contents_page/commit_control_bar"); }));
    driver.screenshot("page_personal_channel_dirty.png");
    driver.call("click", "channel_contents_page/edit_channel_commit_button");
    QVERIFY(driver.wait_for([&] { return requested(driver, "POST channels/mychannel/0/commit", ""); }));
    // The core answers the commit once its channel manager publishes channels; until then its
    // answer is an error, shown and closed here.
    QTest::qWait(1000);
    if (driver.visible("dialog_button_0")) driver.call("click", "dialog_button_0");

    // ---- A row's download button: the start-download dialog with the encoded magnet link ----
    QString infohash;
    for (const QJsonValue& row : rows(driver, personal))
      if (row.toObject().value("name").toString() == "Some torrent with nonrandom name")
        infohash = row.toObject().value("infohash").toString();
    QCOMPARE(infohash.size(), 40);
    driver.call("table_click", personal, {{"text", "Some torrent with nonrandom name"}, {"spot", "download"}});
    QVERIFY(driver.wait_for([&] { return driver.visible("start_download_dialog"); }));
    QCOMPARE(driver.property("start_download_dialog", "uri").toString(),
             "magnet:?xt=urn:btih:" + infohash + "&dn=Some+torrent+with+nonrandom+name");
    driver.screenshot("dialog_start_download_from_row.png");
    driver.call("click", "download_cancel_button");
    QVERIFY(driver.wait_for([&] { return !driver.call("find", "start_download_dialog").toObject().value("found").toBool(); }));

    // ---- Search: the local results at once ----
    driver.call("type", "top_search_bar", {{"text", "nonrandom"}});
    driver.call("key", "top_search_bar", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "current_page").toInt() == 0; }));
    const QString results = "search_results_page/content_table";
    QVERIFY(driver.wait_for([&] {
      const QStringList names = row_names(rows(driver, results));
      return names.contains("Some torrent with nonrandom name") && names.contains("Another torrent with nonrandom name");
    }));
    QCOMPARE(driver.property("search_results_page/results_page_content", "breadcrumbs").toString(),
             QString("Search results for nonrandom"));
    driver.screenshot("page_search_results.png");

    // ---- Popular torrents ----
    driver.call("click", "left_menu_button_popular");
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "current_page").toInt() == 9; }));
    QVERIFY(driver.wait_for([&] { return !driver.property("popular_page/content_table", "loading").toBool(); }));
    driver.screenshot("page_popular.png");

    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitCode(), 0);
  }
};

CORVANE_GUI_TEST_MAIN(ContentEndToEndTest)
#include "content_e2e_test.moc"
