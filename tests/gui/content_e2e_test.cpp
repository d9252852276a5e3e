// The content pages in the real program, under Xvfb inside a private network namespace, with the
// real core in GUI test mode (its store filled with sample channels): the discovered page and
// its sorting, walking into a channel and a folder and back, the personal channel's description,
// thumbnail, a new folder, an added torrent and a commit, a row's download button, a search and
// a tag added from a result.
// Every page leaves a screenshot.
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QUdpSocket>
#include <QUrl>

#include "core/version.hpp"

#include "gui_test_main.hpp"
#include "local_http_server.hpp"
#include "window_driver.hpp"

using namespace corvane::gui::testing;

namespace {

// One GET of the core's REST API, as the test sees the core.
QVariantMap core_get(int port, const QString& path) {
  // Uses a fresh manager per call. The result of the wait is ignored, so callers judge success
  // only by the keys of the returned map, as in contains("settings").
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/%2").arg(port).arg(path)));
  request.setRawHeader("X-Api-Key", API_KEY.toLatin1());
  QNetworkReply* reply = manager.get(request);
  wait_until([&] { return reply->isFinished(); }, 15000);
  const QVariantMap body = QJsonDocument::fromJson(reply->readAll()).toVariant().toMap();
  reply->deleteLater();
  return body;
}

// A PUT or POST with a JSON body; the answer's status and body.
std::pair<int, QVariantMap> core_send(int port, const QByteArray& verb, const QString& path, const QVariantMap& body) {
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/%2").arg(port).arg(path)));
  request.setRawHeader("X-Api-Key", API_KEY.toLatin1());
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  // sendCustomRequest carries any verb together with the JSON body. The 60 s wait leaves room for
  // slow calls such as adding a folder of torrents.
  QNetworkReply* reply = manager.sendCustomRequest(request, verb, QJsonDocument::fromVariant(body).toJson());
  wait_until([&] { return reply->isFinished(); }, 60000);
  // Gives 0 when no HTTP status arrived, because an absent attribute converts to 0.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QVariantMap answer = QJsonDocument::fromJson(reply->readAll()).toVariant().toMap();
  reply->deleteLater();
  return {status, answer};
}

int free_tcp_port() {
  QTcpServer server;
  // Port 0 lets the system choose. The server closes when it leaves scope, so only the number is
  // handed on for the core's process to bind.
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

int free_udp_port(const QString& address) {
  QUdpSocket socket;
  // Binds on the given loopback address, the one the core will later use, so the number is chosen
  // on that address.
  socket.bind(QHostAddress(address), 0);
  return socket.localPort();
}

// A core's configuration on the channels' test network, on its own loopback address.
void write_network_core_config(const QString& root, const QString& address, int overlay_port, const QString& bootstrap) {
  // The config lives in a folder named after the core's major and minor version under the root,
  // i.e. <root>/X.Y/corvaned.conf.
  const QString dir =
      QDir(root).filePath(QString("%1.%2").arg(corvane::CORVANE_VERSION_MAJOR).arg(corvane::CORVANE_VERSION_MINOR));
  QDir().mkpath(dir);
  QFile config(QDir(dir).filePath("corvaned.conf"));
  config.open(QIODevice::WriteOnly);
  // Turns off everything that could reach peers other than through the overlay: tunnels,
  // popularity, torrent checking, and libtorrent's DHT, LSD, UPnP and NAT-PMP. The two cores
  // therefore meet only through the address and port given here; %1 serves as both libtorrent's
  // listen address and the overlay address.
  QString text = QString("[chant]\ntestnet = True\n[tunnel_community]\nenabled = False\n"
                         "[popularity_community]\nenabled = False\n[torrent_checking]\nenabled = False\n"
                         "[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\n"
                         "dht_readiness_timeout = 0\nlisten_address = %1\nport = %2\n"
                         "[vorn]\naddress = %1\nport = %3\n")
                     .arg(address)
                     .arg(free_tcp_port())
                     .arg(overlay_port);
  // Appended last, so the line falls inside the [vorn] section.
  if (!bootstrap.isEmpty()) text += "bootstrap_override = " + bootstrap + "\n";
  config.write(text.toUtf8());
}

// A small single-file torrent; channels carry only its metadata.
void write_small_torrent(const QString& path, const QString& name, int seed) {
  // pieces is the SHA-1 of the seed's decimal text, not of any real data, and the length is 1000 +
  // seed; seed 3, for example, gives length 1003. Different seeds therefore give different info
  // dictionaries and different infohashes.
  const QByteArray pieces = QCryptographicHash::hash(QByteArray::number(seed), QCryptographicHash::Sha1);
  const QByteArray utf8 = name.toUtf8();
  // Keys follow bencode's sorted order (length, name, piece length, pieces). The name's prefix is
  // its UTF-8 byte count, not its character count.
  const QByteArray info = "d6:lengthi" + QByteArray::number(1000 + seed) + "e4:name" + QByteArray::number(utf8.size()) +
                          ":" + utf8 + "12:piece lengthi16384e6:pieces20:" + pieces + "e";
  QFile out(path);
  out.open(QIODevice::WriteOnly);
  out.write("d4:info" + info + "e");
}

QStringList row_names(const QJsonArray& rows) {
  QStringList names;
  // A row without a name adds an empty string.
  for (const QJsonValue& row : rows) names << row.toObject().value("name").toString();
  return names;
}

QString make_torrent_file(const QString& dir) {
  const QString content = QDir(dir).filePath("shared.bin");
  QFile data(content);
  data.open(QIODevice::WriteOnly);
  // 40000 bytes in 16 KiB pieces makes three pieces, the last one 40000 − 32768 = 7232 bytes long.
  data.write(QByteArray(40000, 'c'));
  data.close();
  lt::file_storage storage;
  lt::add_files(storage, content.toStdString());
  lt::create_torrent creator(storage, 16 * 1024, lt::create_torrent::v1_only);
  // Hashes are read from shared.bin found under dir, the folder that holds it.
  lt::set_piece_hashes(creator, dir.toStdString());
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  // The torrent's one file is named shared.bin, which is the row name the test waits for after
  // adding it.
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

  // Scans the window's log of REST calls for one that starts with prefix and contains part. An
  // empty part matches any call with that prefix.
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
    // Written before the program starts, so the window reads it at launch.
    settings.write("[General]\nautocommit_enabled=false\nfirst_discover=true\n");
    settings.close();
    // Built inside the installation's home so the file dialog can be given its full path.
    const QString torrent_file = make_torrent_file(installation.home);

    auto gui = installation.start({"--gui-test-mode", "--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 60000));
    // The core is found through the GUI's process id. Its API port is needed for the direct REST
    // checks below.
    const auto core = installation.core_of(gui->processId());
    QVERIFY(core && core->api_port);

    // ---- Discovered channels: listed, sorted by the core, walked into and out of ----
    const QString discovered = "discovered_page/content_table";
    // The test-mode core's sample store yields at least 14 channels. The wait also covers the
    // table while it is still loading.
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() >= 14; }));
    QVERIFY(row_names(rows(driver, discovered)).contains("nonrandom subscribed channel name"));
    driver.screenshot("page_discovered.png");
    // Column 3 sorts by torrents. The first click must ask the core for descending order and the
    // second for ascending; both are checked in the request log, not in the rows.
    driver.call("header_click", discovered, {{"column", 3}});
    QVERIFY(driver.wait_for([&] { return requested(driver, "GET channels?", "sort_by=torrents"); }));
    QVERIFY(requested(driver, "GET channels?", "sort_desc=1"));
    driver.call("header_click", discovered, {{"column", 3}});
    QVERIFY(driver.wait_for([&] { return requested(driver, "GET channels?", "sort_desc=0"); }));
    // The table reloads after sorting, so the rows are waited for again before one is clicked.
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() >= 14; }));

    driver.call("table_click", discovered, {{"text", "nonrandom subscribed channel name"}});
    // level counts depth: 0 is the channel list, 1 is inside a channel, 2 is inside one of its
    // folders.
    QVERIFY(driver.wait_for([&] { return driver.property("discovered_page", "level").toInt() == 1; }));
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() == 3; }));
    QVERIFY(driver.visible("discovered_page/subscription_widget"));
    driver.screenshot("page_channel.png");
    // The first row's name is clicked and level 2 is expected, so the test relies on the first row
    // of the channel being a folder.
    const QString folder = rows(driver, discovered).at(0).toObject().value("name").toString();
    driver.call("table_click", discovered, {{"text", folder}});
    QVERIFY(driver.wait_for([&] { return driver.property("discovered_page", "level").toInt() == 2; }));
    QVERIFY(driver.wait_for([&] { return rows(driver, discovered).size() == 3; }));
    QCOMPARE(driver.property("discovered_page", "breadcrumbs").toString(),
             "Discovered channels / nonrandom subscribed channel name / " + folder);
    driver.screenshot("page_channel_folder.png");
    // The breadcrumb link with href level:0 goes straight back to the top list.
    driver.call("link", "discovered_page/channel_name_label", {{"href", "level:0"}});
    QVERIFY(driver.wait_for([&] { return driver.property("discovered_page", "level").toInt() == 0; }));
    QVERIFY(row_names(rows(driver, discovered)).contains("nonrandom subscribed channel name"));

    // ---- The personal channel: description, thumbnail, a new folder, a torrent, a commit ----
    QVERIFY(driver.wait_for([&] {
      return driver.property("channels_menu_list", "channel_names").toArray().contains("personal channel with nonrandom name");
    }));
    driver.call("item", "channels_menu_list", {{"text", "personal channel with nonrandom name"}});
    const QString personal = "channel_contents_page/content_table";
    // 8 is the current_page value for the personal channel's contents.
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "current_page").toInt() == 8; }));
    QVERIFY(driver.wait_for([&] {
      return driver.property("channel_contents_page/channel_description_container", "description_text").toString() ==
             "# Hi guys";
    }));
    QVERIFY(driver.wait_for(
        [&] { return driver.property("channel_contents_page/channel_description_container", "has_thumbnail").toBool(); }));
    QVERIFY(driver.wait_for([&] { return row_names(rows(driver, personal)).contains("Some torrent with nonrandom name"); }));
    driver.screenshot("page_personal_channel.png");

    // The new-folder button opens an input dialog, and Return confirms it.
    driver.call("click", "channel_contents_page/new_channel_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("dialog_input"); }));
    driver.call("type", "dialog_input", {{"text", "E2E folder"}});
    driver.call("key", "dialog_input", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] { return row_names(rows(driver, personal)).contains("E2E folder"); }));

    driver.call("click", "channel_contents_page/add_torrent_file_to_channel_action");
    QVERIFY(driver.wait_for([&] { return driver.visible("channel_torrent_file_dialog"); }));
    // The path is typed into the file dialog's name field instead of being picked.
    driver.call("type", "channel_torrent_file_dialog/fileNameEdit", {{"text", torrent_file}});
    driver.call("key", "channel_torrent_file_dialog", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] { return row_names(rows(driver, personal)).contains("shared.bin"); }));

    // The core itself must report the channel dirty after the additions, before the bar is
    // checked.
    QVERIFY(core_get(*core->api_port, "channels/mychannel/0/commit").value("dirty").toBool());
    QVERIFY(driver.wait_for([&] { return driver.visible("channel_contents_page/commit_control_bar"); }));
    driver.screenshot("page_personal_channel_dirty.png");
    driver.call("click", "channel_contents_page/edit_channel_commit_button");
    // With an empty part, only the sending of the POST is checked, not its body.
    QVERIFY(driver.wait_for([&] { return requested(driver, "POST channels/mychannel/0/commit", ""); }));
    // The core commits: nothing is left dirty and the bar goes away.
    QVERIFY(driver.wait_for([&] { return !driver.visible("channel_contents_page/commit_control_bar"); }));
    QVERIFY(!core_get(*core->api_port, "channels/mychannel/0/commit").value("dirty").toBool());
    // No dialog may be left open after the commit.
    QVERIFY(!driver.visible("dialog_button_0"));

    // ---- A row's download button: the start-download dialog with the encoded magnet link ----
    QString infohash;
    for (const QJsonValue& row : rows(driver, personal))
      if (row.toObject().value("name").toString() == "Some torrent with nonrandom name")
        infohash = row.toObject().value("infohash").toString();
    // A hex infohash has 40 characters. An empty string here means the row was not found.
    QCOMPARE(infohash.size(), 40);
    driver.call("table_click", personal, {{"text", "Some torrent with nonrandom name"}, {"spot", "download"}});
    QVERIFY(driver.wait_for([&] { return driver.visible("start_download_dialog"); }));
    // Spaces in the dn parameter must be encoded as +.
    QCOMPARE(driver.property("start_download_dialog", "uri").toString(),
             "magnet:?xt=urn:btih:" + infohash + "&dn=Some+torrent+with+nonrandom+name");
    driver.screenshot("dialog_start_download_from_row.png");
    driver.call("click", "download_cancel_button");
    // Checked with find, so the dialog must be gone, not merely hidden.
    QVERIFY(driver.wait_for([&] { return !driver.call("find", "start_download_dialog").toObject().value("found").toBool(); }));

    // ---- Search: the local results at once ----
    driver.call("type", "top_search_bar", {{"text", "nonrandom"}});
    driver.call("key", "top_search_bar", {{"key", "Return"}});
    // Page 0 holds the search results.
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "current_page").toInt() == 0; }));
    const QString results = "search_results_page/content_table";
    QVERIFY(driver.wait_for([&] {
      const QStringList names = row_names(rows(driver, results));
      // Both local sample torrents must show up, without any remote answer being needed.
      return names.contains("Some torrent with nonrandom name") && names.contains("Another torrent with nonrandom name");
    }));
    QCOMPARE(driver.property("search_results_page/results_page_content", "breadcrumbs").toString(),
             QString("Search results for nonrandom"));
    driver.screenshot("page_search_results.png");

    // ---- The tag editor: a tag typed on a result reaches the core and shows on the row ----
    driver.call("table_click", results, {{"text", "Some torrent with nonrandom name"}, {"spot", "edit_tags"}});
    QVERIFY(driver.wait_for([&] { return driver.visible("edit_metadata_dialog"); }));
    driver.screenshot("dialog_edit_metadata.png");
    driver.call("type", "edit_metadata_dialog/edit_tags_input", {{"text", "e2etag"}});
    driver.call("key", "edit_metadata_dialog/edit_tags_input", {{"key", "Return"}});
    // Return must close the dialog. The tag must then appear on the row itself.
    QVERIFY(driver.wait_for([&] { return !driver.call("find", "edit_metadata_dialog").toObject().value("found").toBool(); }));
    QVERIFY(driver.wait_for([&] {
      for (const QJsonValue& row : rows(driver, results))
        if (row.toObject().value("name").toString() == "Some torrent with nonrandom name")
          return row.toObject().value("tags").toArray().contains("e2etag");
      return false;
    }));
    // The core stored it: a search filtered by the tag finds exactly that torrent.
    const QVariantList tagged = core_get(*core->api_port, "search?txt_filter=nonrandom&tags=e2etag").value("results").toList();
    // Exactly one result shows the tag reached that torrent and no other.
    QCOMPARE(tagged.size(), 1);
    QCOMPARE(tagged.first().toMap().value("name").toString(), QString("Some torrent with nonrandom name"));

    // ---- Popular torrents ----
    driver.call("click", "left_menu_button_popular");
    // 9 is the popular page. The wait ends once its table stops loading; no row count is required.
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "current_page").toInt() == 9; }));
    QVERIFY(driver.wait_for([&] { return !driver.property("popular_page/content_table", "loading").toBool(); }));
    driver.screenshot("page_popular.png");

    driver.call("close", "corvane_window");
    // Closing the main window must end the program within 60 seconds with exit code 0.
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitCode(), 0);
  }

  // A second core has a channel; the window's own core meets it on the test network, and a
  // search in the window shows that core's entries as they arrive from it.
  void remote_search_results_arrive_from_another_core() {
    Installation installation;
    QDir().mkpath(QDir(installation.home).filePath("config"));
    QFile settings(QDir(installation.home).filePath("config/org.corvane.conf"));
    settings.open(QIODevice::WriteOnly);
    // No autocommit setting here, unlike the first test.
    settings.write("[General]\nfirst_discover=true\n");
    settings.close();

    // The publisher: its own state, address and API port.
    const QString publisher_root = QDir(installation.home).filePath("publisher");
    const int publisher_overlay = free_udp_port("127.0.0.2");
    write_network_core_config(publisher_root, "127.0.0.2", publisher_overlay, {});
    const int publisher_api = free_tcp_port();
    QProcess publisher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The core takes its state folder, API key and API port from the environment. Sharing API_KEY
    // lets core_get and core_send reach it.
    environment.insert("TSTATEDIR", publisher_root);
    environment.insert("CORE_API_KEY", API_KEY);
    environment.insert("CORE_API_PORT", QString::number(publisher_api));
    publisher.setProcessEnvironment(environment);
    publisher.setStandardOutputFile(QDir(installation.home).filePath("publisher.out"));
    publisher.setStandardErrorFile(QDir(installation.home).filePath("publisher.err"));
    // --core starts the core alone, without a window.
    publisher.start(qEnvironmentVariable("CORVANE_BINARY"), {"--core"});
    // The publisher counts as up once its settings endpoint answers with a settings key.
    QVERIFY(wait_until([&] { return core_get(publisher_api, "settings").contains("settings"); }, 60000));

    const auto [created_status, created] =
        core_send(publisher_api, "POST", "channels/mychannel/0/channels", {{"name", "Remote linux images"}});
    QCOMPARE(created_status, 200);
    // A missing result gives 0, the same id used for the parent when the channel was created.
    const qint64 channel_id = created.value("results").toList().value(0).toMap().value("id").toLongLong();
    const QString torrents = QDir(installation.home).filePath("torrents");
    QDir().mkpath(torrents);
    // Twelve torrents with distinct seeds, so each has its own infohash. The core must report all
    // 12 as added.
    for (int i = 0; i < 12; ++i)
      write_small_torrent(QDir(torrents).filePath(QString("t%1.torrent").arg(i)), QString("faraway distro %1.iso").arg(i), i);
    const auto [added_status, added] = core_send(publisher_api, "PUT", QString("channels/mychannel/%1/torrents").arg(channel_id),
                                                 {{"torrents_dir", torrents}});
    QCOMPARE(added_status, 200);
    QCOMPARE(added.value("added").toInt(), 12);
    // Left uncommitted: a committed channel would be discovered, and its first entries fetched with
    // it, before any search.

    // The window's core, on another address, starts from the publisher.
    write_network_core_config(installation.root, "127.0.0.3", free_udp_port("127.0.0.3"),
                              QString("127.0.0.2:%1").arg(publisher_overlay));
    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 60000));
    const auto core = installation.core_of(gui->processId());
    QVERIFY(core && core->api_port);
    // Nothing of the publisher's is known locally before the search.
    const QVariantMap before = core_get(*core->api_port, "search?txt_filter=faraway");
    QVERIFY2(before.contains("results") && before.value("results").toList().isEmpty(),
             QJsonDocument::fromVariant(before).toJson().constData());
    // Waits until the overlay whose name contains the given text lists at least one peer, so the
    // search is sent only after the cores have met.
    QVERIFY(wait_until(
        [&] {
          for (const QVariant& overlay : core_get(*core->api_port, "vorn/overlays").value("overlays").toList())
            if (overlay.toMap().value("overlay_name").toString().contains("VediDavuvod") &&
                !overlay.toMap().value("peers").toList().isEmpty())
              return true;
          return false;
        },
        60000));

    driver.call("type", "top_search_bar", {{"text", "faraway"}});
    driver.call("key", "top_search_bar", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "current_page").toInt() == 0; }));
    // The window must send a remote query that carries the search text.
    QVERIFY(driver.wait_for([&] { return requested(driver, "PUT remote_query", "faraway"); }));
    const QString results = "search_results_page/content_table";
    // All 12 rows must arrive within 60 seconds, and every one must be a publisher's torrent.
    QVERIFY(driver.wait_for([&] { return rows(driver, results).size() == 12; }, 60000));
    for (const QJsonValue& row : rows(driver, results))
      QVERIFY(row.toObject().value("name").toString().startsWith("faraway distro "));
    driver.screenshot("page_search_results_remote.png");
    // They came through the store's checked path: the window's core keeps them.
    QCOMPARE(core_get(*core->api_port, "search?txt_filter=faraway&first=1&last=50").value("results").toList().size(), 12);

    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitCode(), 0);
    // terminate asks the publisher to stop. It must then exit within 60 seconds with code 0.
    publisher.terminate();
    QVERIFY(publisher.waitForFinished(60000));
    QCOMPARE(publisher.exitCode(), 0);
  }
};

CORVANE_GUI_TEST_MAIN(ContentEndToEndTest)
#include "content_e2e_test.moc"
