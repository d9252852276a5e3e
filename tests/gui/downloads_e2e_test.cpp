// Downloads in the real window, under Xvfb inside a private network namespace: a torrent file
// given on the command line and a magnet link typed into the open-link dialog are fetched from
// a real aria2c seeder found through a real opentracker on 127.0.0.1, then controlled from the
// downloads page (file selection, stop, remove with data).
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <unistd.h>

#include <sstream>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>

#include "core/version.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"
#include "window_driver.hpp"

using namespace corvane::gui::testing;

namespace {

// Listening on port 0 lets the system pick a free port. The probe is destroyed on return,
// releasing the port for the process it is given to.
quint16 free_port() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Fills the file with bytes from a generator seeded with seed, so the same seed always gives the
// same content and different seeds give different files. The parent folder is created first.
void write_bytes(const QString& path, qint64 size, quint32 seed) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QByteArray data(static_cast<int>(size), '\0');
  QRandomGenerator generator(seed);
  for (auto& byte : data) byte = static_cast<char>(generator.generate());
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(data);
}

// Used both to compare downloaded files with seeded ones and to put logs into failure messages. A
// file that cannot be opened gives an empty array.
QByteArray read_all(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// Files under parent/name and their .torrent with one tracker; returns the infohash (hex).
QString make_torrent(const QString& parent, const QString& name, const QString& tracker, const QString& torrent_path) {
  // Builds the torrent from parent/name with 16 KiB pieces and only a v1 info section, so one v1
  // infohash identifies it for the whitelist and the magnet link. The album's 3 MiB + 11 bytes and
  // 1 MiB give 4194315 bytes: 256 full pieces and one of 11 bytes.
  lt::file_storage storage;
  lt::add_files(storage, QDir(parent).filePath(name).toStdString());
  lt::create_torrent creator(storage, 16 * 1024, lt::create_torrent::v1_only);
  creator.add_tracker(tracker.toStdString());
  // Hashing reads the files relative to parent, where the storage's paths start at name.
  lt::set_piece_hashes(creator, parent.toStdString());
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  QFile out(torrent_path);
  out.open(QIODevice::WriteOnly);
  out.write(bytes.data(), static_cast<qint64>(bytes.size()));
  // Closing flushes the bytes before torrent_info reads the file back to compute the infohash.
  // Streaming the v1 hash gives its hex form.
  out.close();
  const lt::torrent_info info(torrent_path.toStdString());
  std::ostringstream hex;
  hex << info.info_hashes().v1;
  return QString::fromStdString(hex.str());
}

// A program the test started, killed when the test ends.
struct Child {
  // The process is owned here. The destructor kills it if it still runs and waits up to 5 seconds,
  // so a failed check still stops the tracker and the seeder when the test function unwinds.
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  ~Child() {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
};

// opentracker on 127.0.0.1 serving only the torrents on its whitelist. The port is chosen
// first, for the torrents to name; the tracker starts once it knows them.
struct Tracker : Child {
  // The port is picked as the object is built, so announce() can go into the torrent before the
  // tracker starts.
  quint16 port = free_port();
  QString dir;

  // Walks from dir up towards "/" through each parent path. Only folders owned by the current user
  // are changed, by adding read and execute for others. The loop also ends on an empty path.
  explicit Tracker(const QString& folder) : dir(folder) {
    QDir().mkpath(dir);
    // The tracker reads its whitelist after giving up root: every folder above must be open.
    for (QString up = dir; up != "/" && !up.isEmpty(); up = QFileInfo(up).path())
      if (QFileInfo(up).ownerId() == ::getuid())
        QFile::setPermissions(up, QFile::permissions(up) | QFile::ExeOther | QFile::ReadOther);
  }
  // Writes one infohash per line to the whitelist, which the tracker is told to read by its
  // relative name after its working directory is set to dir. Standard output starts the log and
  // standard error is appended to it.
  void start(const QStringList& allowed_infohashes) {
    QFile whitelist(QDir(dir).filePath("whitelist"));
    whitelist.open(QIODevice::WriteOnly);
    for (const QString& infohash : allowed_infohashes) whitelist.write(infohash.toLatin1() + "\n");
    whitelist.close();
    process->setWorkingDirectory(dir);
    process->setStandardOutputFile(QDir(dir).filePath("opentracker.log"));
    process->setStandardErrorFile(QDir(dir).filePath("opentracker.log"), QIODevice::Append);
    process->start("opentracker", {"-i", "127.0.0.1", "-p", QString::number(port), "-P", QString::number(port), "-d", dir,
                                   "-w", "whitelist"});
    process->waitForStarted();
  }
  QString announce() const { return QString("http://127.0.0.1:%1/announce").arg(port); }
  // How many seeders the tracker knows of a torrent (its scrape answer, read loosely).
  bool has_seeder(const QString& infohash) const {
    // A connection that fails within a second counts as no seeder.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(1000)) return false;
    // Each infohash byte is sent as %xx in lowercase hex, for example byte 0x0a as %0a. The 40 hex
    // digits thus become 20 escaped bytes.
    QString escaped;
    for (const char byte : QByteArray::fromHex(infohash.toLatin1()))
      escaped += QString("%%1").arg(static_cast<unsigned char>(byte), 2, 16, QChar('0'));
    socket.write(QString("GET /scrape?info_hash=%1 HTTP/1.0\r\n\r\n").arg(escaped).toLatin1());
    QByteArray answer;
    while (socket.waitForReadyRead(1000)) answer += socket.readAll();
    // True when the bencoded answer has a "complete" count that is not zero. "8:completei10e"
    // passes, because it does not contain "8:completei0e".
    return answer.contains("8:completei") && !answer.contains("8:completei0e");
  }
};

// aria2c seeding one torrent from its own loopback address, DHT, peer exchange and local
// discovery off, uploads slowed so that a download is seen in progress.
struct Seeder : Child {
  Seeder(const QString& torrent, const QString& directory, const QString& log, int upload_limit_kib) {
    process->setStandardOutputFile(log);
    process->setStandardErrorFile(log, QIODevice::Append);
    process->start("aria2c", {"--dir=" + directory, "--interface=127.0.0.2", "--enable-dht=false", "--enable-dht6=false",
                              "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                              "--listen-port=" + QString::number(free_port()), "--console-log-level=warn",
                              "--summary-interval=0", "--file-allocation=none", "--bt-detach-seed-only=false",
                              "--check-integrity=true", "--seed-ratio=0.0",
                              QString("--max-upload-limit=%1K").arg(upload_limit_kib), torrent});
  }
};

// Writes the core's configuration: engine discovery off, no overlay, downloads into `saveas`.
void write_core_config(const Installation& installation, const QString& saveas) {
  // The configuration goes into a folder named after the core's major and minor version under the
  // installation root, in corvaned.conf. saveas becomes the default destination that the download
  // dialog proposes.
  const QString dir = QDir(installation.root)
                          .filePath(QString("%1.%2").arg(corvane::CORVANE_VERSION_MAJOR).arg(corvane::CORVANE_VERSION_MINOR));
  QDir().mkpath(dir);
  QFile config(QDir(dir).filePath("corvaned.conf"));
  config.open(QIODevice::WriteOnly);
  config.write(("[vorn]\nenabled = False\n"
                "[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n"
                "[download_defaults]\nnumber_hops = 0\nanonymity_enabled = False\nsafeseeding_enabled = False\nsaveas = " +
                saveas + "\n")
                   .toUtf8());
}

// GET on the core's REST API, as the window's own requests do; null when it does not answer.
QJsonObject core_get(int port, const QString& path) {
  // Blocks in a local event loop until the reply finishes or 10 seconds pass. If no reply arrives,
  // the body does not parse and an empty object is returned.
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/%2").arg(port).arg(path)));
  request.setRawHeader("X-Api-Key", API_KEY.toLatin1());
  QNetworkReply* reply = network.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
  reply->deleteLater();
  return body;
}

// The row of the downloads list named `name`: its column texts.
std::optional<QStringList> row_of(WindowDriver& driver, const QString& name) {
  // Scans the rows the driver reports and returns the column texts of the first row whose first
  // column equals name, or nullopt when no row matches.
  for (const QJsonValue& row : driver.call("rows", "downloads_list").toArray()) {
    QStringList texts;
    for (const QJsonValue& text : row.toObject().value("texts").toArray()) texts << text.toString();
    if (!texts.isEmpty() && texts.first() == name) return texts;
  }
  return std::nullopt;
}

// Column positions of the downloads list.
constexpr int PROGRESS = 2, STATUS = 3;

bool row_reads(WindowDriver& driver, const QString& name, int column, const QString& text) {
  const auto row = row_of(driver, name);
  // QStringList::value returns an empty string for a column past the end, so a short row simply
  // does not match.
  return row && row->value(column) == text;
}

bool gone(WindowDriver& driver, const QString& object) {
  // An answer without a found field also counts as gone.
  return !driver.call("find", object).toObject().value("found").toBool();
}

}  // namespace

class DownloadsEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the tests: the program under test must be named in CORVANE_BINARY, and a
  // display must exist.
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("CORVANE_BINARY"), "CORVANE_BINARY names the program under test");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
  }

  void a_torrent_file_downloads_and_is_controlled_from_the_page() {
    Installation installation;
    const QString seed_dir = QDir(installation.home).filePath("seed");
    // The two sizes add up to 4194315 bytes, which the dialog shows as "Torrent size: 4.0 MB".
    write_bytes(seed_dir + "/album/one.bin", 3 * 1024 * 1024 + 11, 1);
    write_bytes(seed_dir + "/album/sub/two.bin", 1024 * 1024, 2);
    Tracker tracker(QDir(installation.home).filePath("tracker"));
    const QString torrent = QDir(installation.home).filePath("album.torrent");
    // The infohash must exist before the tracker starts, because the whitelist is written only at
    // start.
    const QString infohash = make_torrent(seed_dir, "album", tracker.announce(), torrent);
    tracker.start({infohash});
    Seeder seeder(torrent, seed_dir, QDir(installation.home).filePath("aria2-seed.log"), 400);
    // Up to 60 seconds for the seeder's announce to appear in a scrape. On failure, both logs go
    // into the message.
    QVERIFY2(wait_until([&] { return tracker.has_seeder(infohash); }, 60000),
             qPrintable("the seeder never announced: " + read_all(QDir(installation.home).filePath("aria2-seed.log")) +
                        read_all(QDir(tracker.dir).filePath("opentracker.log"))));

    const QString defaults_dir = QDir(installation.home).filePath("downloads");
    const QString chosen_dir = QDir(installation.home).filePath("chosen downloads");
    write_core_config(installation, defaults_dir);
    auto gui = installation.start({"--allow-code-injection", torrent});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));

    // The link from the command line opens the dialog with the files and the size.
    QVERIFY(driver.wait_for([&] { return driver.visible("start_download_dialog"); }, 60000));
    QCOMPARE(driver.call("text", "torrent_name_label").toString(), torrent);
    QVERIFY(driver.wait_for([&] { return driver.visible("files_list_view"); }, 30000));
    QCOMPARE(driver.call("text", "size_label").toString(), QString("Torrent size: 4.0 MB"));
    const QJsonArray tree = driver.call("rows", "files_list_view").toArray();
    QStringList names;
    for (const QJsonValue& row : tree) names << row.toObject().value("texts").toArray().first().toString();
    QVERIFY2(names.contains("album") && names.contains("one.bin") && names.contains("two.bin") && names.contains("sub"),
             qPrintable(names.join(", ")));
    // Before any change, the destination is the saveas folder from the written configuration.
    QCOMPARE(driver.property("destination_input", "currentText").toString(), defaults_dir);
    // Selecting all before typing makes the typed folder replace the proposed one rather than
    // extend it.
    driver.call("key", "destination_input", {{"key", "Ctrl+A"}});
    driver.call("type", "destination_input", {{"text", chosen_dir}});
    QCOMPARE(driver.property("destination_input", "currentText").toString(), chosen_dir);
    driver.screenshot("window_start_download_dialog.png");
    driver.call("click", "download_confirm_button");

    // A row on the downloads page, in progress while the seeder is slow.
    QVERIFY(driver.wait_for([&] { return gone(driver, "start_download_dialog"); }));
    QVERIFY(driver.wait_for([&] { return driver.visible("downloads_list") && row_of(driver, "album").has_value(); }, 30000));
    QVERIFY(driver.wait_for([&] { return row_reads(driver, "album", STATUS, "Downloading"); }, 60000));
    driver.call("item", "downloads_list", {{"text", "album"}, {"action", "click"}});
    QVERIFY(driver.wait_for([&] { return driver.visible("download_details_widget"); }));
    QCOMPARE(driver.call("text", "download_detail_infohash_label").toString(), infohash);
    // Catches the row mid-transfer, neither 0% nor 100%. At 400 KiB/s, 4194315 bytes take about 10
    // seconds.
    QVERIFY(driver.wait_for([&] {
      const auto row = row_of(driver, "album");
      return row && row->value(PROGRESS) != "0%" && row->value(PROGRESS) != "100%";
    }, 60000));
    driver.screenshot("window_downloads_in_progress.png");

    QVERIFY(driver.wait_for([&] { return row_reads(driver, "album", PROGRESS, "100%"); }, 120000));
    QVERIFY(driver.wait_for([&] { return row_reads(driver, "album", STATUS, "Seeding"); }, 30000));
    // The files land under the chosen folder, not the configured default, and match the seeded
    // bytes exactly.
    QCOMPARE(read_all(chosen_dir + "/album/one.bin"), read_all(seed_dir + "/album/one.bin"));
    QCOMPARE(read_all(chosen_dir + "/album/sub/two.bin"), read_all(seed_dir + "/album/sub/two.bin"));

    // Unchecking a file in the files tab: one selection goes to the core.
    const auto core = installation.core_of(gui->processId());
    QVERIFY(core && core->api_port);
    driver.call("tab", "download_details_widget", {{"index", 1}});  // Files
    // The files with their progress, which the refreshes bring while this tab shows.
    QVERIFY(driver.wait_for([&] {
      int complete = 0;
      for (const QJsonValue& row : driver.call("rows", "download_files_list").toArray()) {
        const QJsonArray texts = row.toObject().value("texts").toArray();
        if ((texts.at(0).toString() == "one.bin" || texts.at(0).toString() == "two.bin") && texts.at(2).toString() == "100.0%")
          ++complete;
      }
      return complete == 2;
    }, 15000));
    driver.screenshot("window_downloads_files_tab.png");
    driver.call("item", "download_files_list", {{"text", "two.bin"}, {"action", "uncheck"}});
    int one_index = -1;
    // Polls the core until one.bin is included and two.bin is not. Meanwhile it records one.bin's
    // index for the request check below.
    QVERIFY(driver.wait_for([&] {
      bool one_included = false, two_included = true;
      for (const QJsonValue& value : core_get(*core->api_port, "downloads/" + infohash + "/files").value("files").toArray()) {
        const QJsonObject file = value.toObject();
        if (file.value("name").toString().endsWith("one.bin")) {
          one_included = file.value("included").toBool();
          one_index = file.value("index").toInt();
        }
        if (file.value("name").toString().endsWith("two.bin")) two_included = file.value("included").toBool();
      }
      return one_included && !two_included;
    }));
    // Waits two more seconds so that any further selection request would be recorded before they
    // are counted.
    QTest::qWait(2000);
    int selections = 0;
    // Among the window's recorded requests, exactly one PATCH for this download carries
    // selected_files, and its body lists only one.bin's index: with index 0,
    // {"selected_files":[0]}.
    for (const QJsonValue& call : driver.property("corvane_window", "performed_requests").toArray())
      if (call.toString().startsWith("PATCH downloads/" + infohash) && call.toString().contains("selected_files")) {
        ++selections;
        QVERIFY2(call.toString().endsWith(QString(R"({"selected_files":[%1]})").arg(one_index)), qPrintable(call.toString()));
      }
    QCOMPARE(selections, 1);

    // Stop shows "Stopped" within a few seconds.
    driver.call("item", "downloads_list", {{"text", "album"}, {"action", "click"}});
    driver.call("click", "stop_download_button");
    QVERIFY(driver.wait_for([&] { return row_reads(driver, "album", STATUS, "Stopped"); }, 8000));

    // Remove with its data: the row and the files go.
    driver.call("click", "remove_download_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("remove_download_dialog"); }));
    driver.call("click", "dialog_button_1");  // remove download + data
    QVERIFY(driver.wait_for([&] { return !row_of(driver, "album").has_value(); }, 20000));
    QVERIFY(driver.wait_for([&] { return !QFileInfo::exists(chosen_dir + "/album/one.bin"); }, 20000));

    // The destination is remembered: the next dialog proposes it first.
    auto again = installation.start({torrent});
    QVERIFY(wait_finished(*again, 60000));
    QVERIFY(driver.wait_for([&] { return driver.visible("start_download_dialog"); }, 30000));
    QCOMPARE(driver.property("destination_input", "currentText").toString(), chosen_dir);
    driver.call("click", "download_cancel_button");
    QVERIFY(driver.wait_for([&] { return gone(driver, "start_download_dialog"); }));

    // Closing the window must end the process with exit code 0.
    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitCode(), 0);
  }

  void a_typed_magnet_link_loads_its_files_from_the_peer() {
    Installation installation;
    const QString seed_dir = QDir(installation.home).filePath("seed");
    // A single file of 2 MiB + 5 bytes, made into a torrent named after the file itself, so the
    // list shows one row, clip.bin. The seeder uploads at 1000 KiB/s.
    write_bytes(seed_dir + "/clip.bin", 2 * 1024 * 1024 + 5, 7);
    Tracker tracker(QDir(installation.home).filePath("tracker"));
    const QString torrent = QDir(installation.home).filePath("clip.torrent");
    const QString infohash = make_torrent(seed_dir, "clip.bin", tracker.announce(), torrent);
    tracker.start({infohash});
    Seeder seeder(torrent, seed_dir, QDir(installation.home).filePath("aria2-seed.log"), 1000);
    QVERIFY2(wait_until([&] { return tracker.has_seeder(infohash); }, 60000),
             qPrintable("the seeder never announced: " + read_all(QDir(installation.home).filePath("aria2-seed.log")) +
                        read_all(QDir(tracker.dir).filePath("opentracker.log"))));
    QFile::remove(torrent);  // only the link leads to the torrent now

    const QString downloads = QDir(installation.home).filePath("downloads");
    write_core_config(installation, downloads);
    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    // The window reports ui_started before the menu action is used.
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 60000));

    // The link carries the hex infohash as btih, the file name and the percent-encoded announce
    // URL. Without the torrent file, it is the only source of the tracker.
    const QString magnet = "magnet:?xt=urn:btih:" + infohash + "&dn=clip.bin&tr=" +
                           QString::fromLatin1(QUrl::toPercentEncoding(tracker.announce()));
    driver.call("click", "add_torrent_url_action");  // the "+" menu's "Import torrent from magnet/URL"
    QVERIFY(driver.wait_for([&] { return driver.visible("add_torrent_url_dialog"); }));
    driver.call("type", "dialog_input", {{"text", magnet}});
    // Return submits the typed link, as the confirm button would.
    driver.call("key", "dialog_input", {{"key", "Return"}});

    // The files come from the peer.
    QVERIFY(driver.wait_for([&] { return driver.visible("start_download_dialog"); }));
    // Up to 90 seconds for the file list, since the metadata has to come from the seeder through
    // the tracker.
    QVERIFY(driver.wait_for([&] { return driver.visible("files_list_view"); }, 90000));
    QCOMPARE(driver.call("text", "size_label").toString(), QString("Torrent size: 2.0 MB"));
    const QJsonArray files = driver.call("rows", "files_list_view").toArray();
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.first().toObject().value("texts").toArray().first().toString(), QString("clip.bin"));
    driver.call("click", "download_confirm_button");

    QVERIFY(driver.wait_for([&] { return row_reads(driver, "clip.bin", STATUS, "Seeding"); }, 120000));
    QVERIFY(row_reads(driver, "clip.bin", PROGRESS, "100%"));
    // The destination was left as proposed, so the file is in the configured downloads folder.
    QCOMPARE(read_all(downloads + "/clip.bin"), read_all(seed_dir + "/clip.bin"));

    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitCode(), 0);
  }
};

CORVANE_GUI_TEST_MAIN(DownloadsEndToEndTest)
#include "downloads_e2e_test.moc"
