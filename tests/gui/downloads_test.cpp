// Adding torrents and the downloads page, offscreen against small HTTP servers on 127.0.0.1:
// export names, magnet links, dropped links, the start-download dialog's metainfo handling
// and rules, recent destinations, the downloads list and the details pane's file selection.
#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>
#include <QUrlQuery>

#include "gui/corvane_window.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/dialogs/start_download_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/utilities/download_locations.hpp"
#include "gui/utilities/formatting.hpp"
#include "gui/widgets/download_progress_bar.hpp"
#include "gui/widgets/download_widget_item.hpp"
#include "gui/widgets/downloads_details_tab_widget.hpp"
#include "gui/widgets/downloads_page.hpp"
#include "gui/widgets/torrent_file_tree_widget.hpp"
#include "dialog_host.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// Creates any missing parent folders first, so tests can write straight into nested scratch paths.
// Returns the absolute path so callers can build paths beneath it, such as a file path plus
// "/below" to get a destination that cannot exist.
QString write_file(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(content);
  return QFileInfo(path).absoluteFilePath();
}

// Reads the whole file. A file that cannot be opened reads as an empty array, so the wait_until
// checks that compare contents keep polling rather than failing early.
QByteArray read_file(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// The torrentinfo answer for a metainfo given as JSON.
QByteArray torrentinfo_answer(const QByteArray& metainfo_json, bool exists = false) {
  // The dialog receives the metainfo as hex text of the raw bytes, so any byte string can be
  // passed. The "not json" row relies on this: it hex-decodes fine but does not parse. `exists`
  // becomes download_exists, which drives the "already exists in the Downloads" note.
  return QJsonDocument::fromVariant(QVariantMap{{"metainfo", QString::fromLatin1(metainfo_json.toHex())},
                                                {"download_exists", exists}})
      .toJson();
}

QVariantMap download(const QString& infohash, const QString& name, int status, double progress = 0.5) {
  return {{"infohash", infohash},     {"name", name},          {"status_code", status},   {"progress", progress},
          {"size", 2048},             {"num_seeds", 3},        {"num_connected_seeds", 1}, {"num_peers", 4},
          {"num_connected_peers", 2}, {"speed_down", 1536},    {"speed_up", 0},           {"ratio", 0.25},
          {"anon_download", false},   {"hops", 0},             {"eta", 125},              {"time_added", 1700000000},
          {"destination", "/tmp"},    {"channel_download", false}};
}

// The page compares "_request_id" against the newest answer it has shown and ignores older ones.
// all_loaded true ends the page's loading state, so rows fill at once.
QVariantMap downloads_reply(qint64 request_id, const QVariantList& downloads) {
  return {{"_request_id", request_id}, {"downloads", downloads}, {"checkpoints", QVariantMap{{"all_loaded", true}}}};
}

// Both are 40 hex characters, the length normalize_added_link accepts as a bare hash. The
// 39-character prefix of IH_A is used to show a shorter string is left alone.
const QString IH_A = QStringLiteral("aa00000000000000000000000000000000000000");
const QString IH_B = QStringLiteral("bb00000000000000000000000000000000000000");

// A multi-file metainfo: "album/cd1/a.flac" (1000 bytes) and "album/b.flac" (3000 bytes).
const QByteArray ALBUM_METAINFO =
    R"({"info": {"name": "album", "piece length": 16384, "files": [)"
    R"({"length": 1000, "path": ["cd1", "a.flac"]}, {"length": 3000, "path": ["b.flac"]}]}})";

}  // namespace

// Qt Test runs init before each test function and cleanup after it, so every test gets a fresh
// window. Tests that talk to the core call serve first, so the widgets they create find the shared
// RequestManager.
class DownloadsTest : public QObject {
  Q_OBJECT

  TestWindow* window_ = nullptr;
  // Both are owned here and reset in cleanup, only after the window and its widgets are gone and
  // the shared pointer is cleared.
  std::unique_ptr<LocalHttpServer> server_;
  std::unique_ptr<RequestManager> manager_;

  // Starts a local server that answers every request with `handler`. It then points a new
  // RequestManager at that port and window, and registers it as the shared manager. Widgets
  // created afterwards send their requests here, and the server records each one for requests_to.
  void serve(LocalHttpServer::Handler handler) {
    server_ = std::make_unique<LocalHttpServer>(std::move(handler));
    QVERIFY(server_->listen());
    manager_ = std::make_unique<RequestManager>();
    manager_->set_api_port(server_->port());
    manager_->set_window(window_);
    RequestManager::set_shared(manager_.get());
  }

  // Keeps only the recorded requests whose method matches and whose path begins with
  // `path_prefix`. Tests use it to count fetches and PATCHes for one infohash.
  QList<HttpRequest> requests_to(const QByteArray& method, const QByteArray& path_prefix) const {
    QList<HttpRequest> found;
    for (const auto& request : server_->requests())
      if (request.method == method && request.path.startsWith(path_prefix)) found << request;
    return found;
  }

  // The page is a child of the window, so cleanup's delete of the window also frees it. It is
  // sized to the window and shown so visibility checks, such as the details pane, reflect a
  // laid-out page. Tests call stop_refreshing_downloads straight after, so only the answers they
  // feed reach on_received_downloads.
  DownloadsPage* make_page() {
    auto* page = new DownloadsPage(window_);
    page->initialize_downloads_page();
    page->resize(window_->size());
    page->show();
    return page;
  }

 private slots:
  // Waiting for exposure lets geometry, clicks and grabs behave in the offscreen platform before
  // any test body runs.
  void init() {
    window_ = new TestWindow();
    window_->resize(1100, 700);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
  }

  // The window goes first, taking pages and dialogs parented to it, so no widget is left holding
  // the manager when it is cleared. The shared pointer is then reset before the manager it points
  // to is destroyed.
  void cleanup() {
    delete window_;
    RequestManager::set_shared(nullptr);
    manager_.reset();
    server_.reset();
  }

  // ---- Names and links ----

  void export_names_keep_only_the_base_name_data() {
    // Each row is a name and the file name safe_file_name must give. Directory parts are dropped
    // whether separated by "/" or "\". Surrounding blanks are trimmed. A name that ends in dots or
    // a slash yields an empty string rather than a folder reference.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file_name");
    QTest::newRow("plain") << "movie.mkv" << "movie.mkv";
    QTest::newRow("parent_climb") << "../../etc/passwd" << "passwd";
    QTest::newRow("nested") << "a/b/c.iso" << "c.iso";
    QTest::newRow("backslashes") << "..\\..\\boot.ini" << "boot.ini";
    QTest::newRow("absolute") << "/etc/cron.d/job" << "job";
    QTest::newRow("only_dots") << ".." << "";
    QTest::newRow("ends_in_dots") << "music/.." << "";
    QTest::newRow("trailing_slash") << "folder/" << "";
    QTest::newRow("blank_padded") << "  spaced name.txt " << "spaced name.txt";
  }

  void export_names_keep_only_the_base_name() {
    QFETCH(QString, name);
    QFETCH(QString, file_name);
    QCOMPARE(safe_file_name(name), file_name);
  }

  // Rows pair a name and trackers with the exact link. The name goes in dn percent-encoded, with a
  // space as "+", so "&", "=", "#" and non-ASCII bytes become escapes and cannot start parameters.
  // Each tracker becomes a tr item, and an empty name leaves out dn entirely.
  void magnet_links_encode_the_name_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("trackers");
    QTest::addColumn<QString>("link");
    QTest::newRow("plain") << "ubuntu.iso" << QStringList{} << "magnet:?xt=urn:btih:" + IH_A + "&dn=ubuntu.iso";
    QTest::newRow("query_characters") << "a b&tr=http://evil/#x" << QStringList{}
                                      << "magnet:?xt=urn:btih:" + IH_A + "&dn=a+b%26tr%3Dhttp%3A%2F%2Fevil%2F%23x";
    QTest::newRow("non_ascii") << QString::fromUtf8("café") << QStringList{}
                               << "magnet:?xt=urn:btih:" + IH_A + "&dn=caf%C3%A9";
    QTest::newRow("tracker") << "x" << QStringList{"http://127.0.0.1:6969/announce"}
                             << "magnet:?xt=urn:btih:" + IH_A + "&dn=x&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce";
    QTest::newRow("no_name") << "" << QStringList{} << "magnet:?xt=urn:btih:" + IH_A;
  }

  void magnet_links_encode_the_name() {
    QFETCH(QString, name);
    QFETCH(QStringList, trackers);
    QFETCH(QString, link);
    QCOMPARE(magnet_link(IH_A, name, trackers), link);
    // Whatever the name holds, the link keeps exactly its own parameters.
    const QUrlQuery query(QUrl(link).query());
    // In the query_characters row the name contains "&tr=", but it is encoded, so parsing back
    // finds zero tr items, the same as the empty tracker list.
    QCOMPARE(query.allQueryItemValues("tr").size(), trackers.size());
    QCOMPARE(query.queryItemValue("xt"), "urn:btih:" + IH_A);
  }

  // "@" is replaced with the scratch folder at run time. Accepted are existing regular files
  // ending in .torrent (in any case), magnet links and http or https URLs. A missing file, a
  // folder with that suffix, ftp and script URLs are refused.
  void drops_take_torrent_files_and_links_only_data() {
    QTest::addColumn<QString>("url");  // "@" stands for the scratch folder
    QTest::addColumn<bool>("accepted");
    QTest::newRow("torrent_file") << "file://@/a.torrent" << true;
    QTest::newRow("torrent_file_upper_case") << "file://@/B.TORRENT" << true;
    QTest::newRow("other_file") << "file://@/notes.txt" << false;
    QTest::newRow("missing_torrent_file") << "file://@/missing.torrent" << false;
    QTest::newRow("folder_named_like_a_torrent") << "file://@/folder.torrent" << false;
    QTest::newRow("magnet") << "magnet:?xt=urn:btih:" + IH_A << true;
    QTest::newRow("http") << "http://127.0.0.1:8000/x.torrent" << true;
    QTest::newRow("https") << "https://127.0.0.1/x.torrent" << true;
    QTest::newRow("ftp") << "ftp://127.0.0.1/x.torrent" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
  }

  void drops_take_torrent_files_and_links_only() {
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    // Every row creates the same fixtures. Only the row's URL decides which one is dropped, and
    // missing.torrent is deliberately never written.
    const QString dir = scratch_dir();
    write_file(dir + "/a.torrent", "d4:infode");
    write_file(dir + "/B.TORRENT", "d4:infode");
    write_file(dir + "/notes.txt", "x");
    QDir().mkpath(dir + "/folder.torrent");
    const QUrl dropped(QString(url).replace("@", dir));
    const QStringList taken = CorvaneWindow::accepted_drop_uris({dropped});
    QCOMPARE(taken.size(), accepted ? 1 : 0);
    // A mix keeps the acceptable ones, in order.
    const QStringList mixed = CorvaneWindow::accepted_drop_uris({QUrl("ftp://127.0.0.1/y"), dropped, QUrl("magnet:?xt=urn:btih:" + IH_B)});
    QCOMPARE(mixed.size(), accepted ? 2 : 1);
    QVERIFY(mixed.last().startsWith("magnet:"));
  }

  void typed_links_are_normalised() {
    // Surrounding blanks and the newline are trimmed. A bare 40-character hash is wrapped into a
    // magnet link with its letters' case kept, while a URL is only trimmed.
    QCOMPARE(normalize_added_link("  " + IH_A.toUpper() + "\n"), "magnet:?xt=urn:btih:" + IH_A.toUpper());
    QCOMPARE(normalize_added_link(" https://127.0.0.1/t.torrent "), QString("https://127.0.0.1/t.torrent"));
    // 39 characters is not a hash, so the string is returned unchanged rather than turned into a
    // magnet link.
    QCOMPARE(normalize_added_link(IH_A.left(39)), IH_A.left(39));
  }

  // ---- Metainfo parsing and the file tree ----

  void metainfo_files_become_tree_entries_data() {
    // A single-file info gives one entry whose path is just the name. A multi-file info prefixes
    // the name to every path, so album and cd1 and a.flac become one three-part path. The ".utf-8"
    // variants take the place of both name and path when present.
    QTest::addColumn<QByteArray>("metainfo");
    QTest::addColumn<QVariantList>("entries");
    QTest::newRow("single_file") << QByteArray(R"({"info": {"name": "one.iso", "length": 77}})")
                                 << QVariantList{QVariantMap{{"path", QVariantList{"one.iso"}}, {"length", 77}}};
    QTest::newRow("multi_file") << ALBUM_METAINFO
                                << QVariantList{QVariantMap{{"path", QVariantList{"album", "cd1", "a.flac"}}, {"length", 1000}},
                                                QVariantMap{{"path", QVariantList{"album", "b.flac"}}, {"length", 3000}}};
    QTest::newRow("utf8_fields_preferred")
        << QByteArray(R"({"info": {"name": "x", "name.utf-8": "Ünï", "files": [)"
                      R"({"length": 5, "path": ["raw"], "path.utf-8": ["réal"]}]}})")
        << QVariantList{QVariantMap{{"path", QVariantList{QString::fromUtf8("Ünï"), QString::fromUtf8("réal")}}, {"length", 5}}};
  }

  void metainfo_files_become_tree_entries() {
    QFETCH(QByteArray, metainfo);
    QFETCH(QVariantList, entries);
    // The JSON is converted to a variant map, the same shape the dialog passes in. Only path parts
    // and lengths are compared, so any extra keys in an entry do not matter.
    const QVariantList parsed =
        StartDownloadDialog::metainfo_file_entries(QJsonDocument::fromJson(metainfo).object().toVariantMap());
    QCOMPARE(parsed.size(), entries.size());
    for (int i = 0; i < parsed.size(); ++i) {
      QCOMPARE(parsed[i].toMap().value("path").toStringList(), entries[i].toMap().value("path").toStringList());
      QCOMPARE(parsed[i].toMap().value("length").toLongLong(), entries[i].toMap().value("length").toLongLong());
    }
  }

  void file_tree_folders_follow_their_files() {
    TorrentFileTreeWidget tree;
    QSignalSpy changed(&tree, &TorrentFileTreeWidget::selected_files_changed);
    // b starts excluded, so the selected size is 100 + 400 = 500 of 700 and the selected indexes
    // are 0 and 2. Files are indexed in entry order.
    tree.fill_entries({QVariantMap{{"path", QVariantList{"top", "sub", "a"}}, {"length", 100}},
                       QVariantMap{{"path", QVariantList{"top", "sub", "b"}}, {"length", 200}, {"included", false}},
                       QVariantMap{{"path", QVariantList{"top", "c"}}, {"length", 400}, {"progress", 0.5}}});
    QCOMPARE(tree.file_count(), 3);
    QCOMPARE(tree.total_files_size, qint64(700));
    QCOMPARE(tree.selected_files_size, qint64(500));
    QCOMPARE(tree.get_selected_files_indexes(), (std::vector<int>{0, 2}));
    QTreeWidgetItem* top = tree.topLevelItem(0);
    QCOMPARE(top->text(TorrentFileTreeWidget::NAME), QString("top"));
    // The order of a folder's children is not relied on, so the folder is picked by its name.
    QTreeWidgetItem* sub = top->child(0)->text(0) == "sub" ? top->child(0) : top->child(1);
    // Check states live in the SIZE column. sub holds a checked a and an unchecked b, so it is
    // PartiallyChecked.
    QCOMPARE(sub->checkState(TorrentFileTreeWidget::SIZE), Qt::PartiallyChecked);

    // Unchecking a folder unchecks everything below it.
    changed.clear();
    // Unchecking sub cascades to a, leaving only c (index 2, 400 bytes). top stays partial because
    // c is still checked.
    sub->setCheckState(TorrentFileTreeWidget::SIZE, Qt::Unchecked);
    QVERIFY(changed.count() >= 1);
    QCOMPARE(tree.get_selected_files_indexes(), (std::vector<int>{2}));
    QCOMPARE(tree.selected_files_size, qint64(400));
    QCOMPARE(top->checkState(TorrentFileTreeWidget::SIZE), Qt::PartiallyChecked);

    // Progress of the files, and of their folder weighted by size.
    tree.update_progress({QVariantMap{{"index", 0}, {"progress", 1.0}}, QVariantMap{{"index", 1}, {"progress", 0.0}}});
    QCOMPARE(sub->child(0)->text(0) == "a" ? sub->child(0)->text(TorrentFileTreeWidget::PROGRESS)
                                            : sub->child(1)->text(TorrentFileTreeWidget::PROGRESS),
             QString("100.0%"));
    QCOMPARE(sub->text(TorrentFileTreeWidget::PROGRESS), format_progress(100.0 / 300.0));
  }

  void a_single_file_cannot_be_unchecked() {
    TorrentFileTreeWidget tree;
    tree.fill_entries({QVariantMap{{"path", QVariantList{"a.iso"}}, {"length", 100}}});
    QCOMPARE(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* item = tree.topLevelItem(0);
    QCOMPARE(item->text(TorrentFileTreeWidget::NAME), QString("a.iso"));
    QCOMPARE(item->checkState(TorrentFileTreeWidget::SIZE), Qt::Checked);
    // With only one file the item is checked and not user-checkable, so the selection can never
    // become empty.
    QVERIFY(!(item->flags() & Qt::ItemIsUserCheckable));
    QCOMPARE(tree.get_selected_files_indexes(), std::vector<int>{0});
  }

  void the_pieces_bar_reads_the_bitfield_most_significant_bit_first() {
    DownloadProgressBar bar;
    // 0b10100000 0b01...: pieces 0, 2 and 9 present; 10 pieces in all, the rest of the byte ignored.
    bar.set_pieces(QByteArray("\xA0\x7F", 2), 10);
    QVERIFY(bar.shows_pieces());
    QCOMPARE(bar.pieces().size(), 10);
    QString bits;
    for (int i = 0; i < bar.pieces().size(); ++i) bits += bar.pieces().testBit(i) ? '1' : '0';
    QCOMPARE(bits, QString("1010000001"));
    // A total beyond the bitfield is cut to it.
    bar.set_pieces(QByteArray("\xFF", 1), 50);
    QCOMPARE(bar.pieces().size(), 8);
    // Setting a fraction switches the bar out of pieces mode, and the fraction reads back
    // unchanged.
    bar.set_fraction(0.25);
    QVERIFY(!bar.shows_pieces());
    QCOMPARE(bar.fraction(), 0.25);
  }

  void the_pieces_bar_colours_columns() {
    const QColor orange(230, 115, 0);
    // Fewer pieces than pixels: 3 pieces on 10 pixels are columns of 4 (the last one cut).
    QBitArray few(3);
    few.setBit(0);
    few.setBit(2);
    const auto wide = DownloadProgressBar::pixel_colors(few, 10);
    for (int x = 0; x < 10; ++x) QCOMPARE(wide[x].isValid() && wide[x] == orange, x < 4 || x >= 8);
    // More pieces than pixels: each pixel's lightness grows with its missing share.
    QBitArray many(8);
    // Eight pieces over two pixels put pieces 0 to 3 in pixel 0 and 4 to 7 in pixel 1. Pixel 0 has
    // none missing, so lightness is 128. Pixel 1 misses 3 of 4, so lightness is 128 + 127 × 0.75 =
    // 223.25, truncated to 223.
    for (int piece : {0, 1, 2, 3, 4}) many.setBit(piece);
    const auto narrow = DownloadProgressBar::pixel_colors(many, 2);
    QCOMPARE(narrow[0], QColor::fromHsl(26, 255, 128));
    QCOMPARE(narrow[1], QColor::fromHsl(26, 255, static_cast<int>(128 + 127 * 0.75)));
  }

  // ---- Destinations ----

  void recent_destinations_newest_first_and_at_most_five() {
    // The settings live in an ini file in the scratch folder, so the test starts with no list.
    QSettings settings(QDir(scratch_dir()).filePath("gui.ini"), QSettings::IniFormat);
    QVERIFY(recent_download_locations(settings).isEmpty());
    // Each add moves the folder to the front and keeps five. After "/d/6" the list is 6, 5, ünï,
    // 3, 2, and "/d/1" falls off. The repeated "/d/2" moves to the front instead of appearing
    // twice. The comma name checks that the storage does not split on it.
    for (const QString& folder : QStringList{"/d/1", "/d/2", "/d/3", QString::fromUtf8("/d/ünï, with comma"), "/d/5", "/d/6", "/d/2"})
      add_recent_download_location(settings, folder);
    QCOMPARE(recent_download_locations(settings),
             (QStringList{"/d/2", "/d/6", "/d/5", QString::fromUtf8("/d/ünï, with comma"), "/d/3"}));
    // Stored as comma-separated hex of UTF-8, which the next start reads back.
    settings.sync();
    QSettings again(settings.fileName(), QSettings::IniFormat);
    QCOMPARE(recent_download_locations(again).first(), QString("/d/2"));
    // The stored string holds no "/" because each path is hex of its UTF-8 bytes.
    QVERIFY(!again.value("recent_download_locations").toString().contains("/"));
  }

  void writability_check() {
    const QString dir = scratch_dir();
    QVERIFY(!writability_error(dir));
    // A missing path is created, including its parents, and the check leaves nothing behind inside
    // it, as the empty entry list below confirms.
    QVERIFY(!writability_error(dir + "/new/nested"));  // created when missing
    QVERIFY(QFileInfo(dir + "/new/nested").isDir());
    QCOMPARE(QDir(dir + "/new/nested").entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
    const QString file = write_file(dir + "/plain", "x");
    // A regular file, a path below a file and a blank path all give an error value, which tests as
    // true.
    QVERIFY(writability_error(file));
    QVERIFY(writability_error(file + "/below"));
    QVERIFY(writability_error("  "));
  }

  // ---- The start-download dialog ----

  void core_errors_show_in_the_dialog_at_once_data() {
    // Each row is an HTTP status, a body and the label text expected. A string "error" is shown
    // after "Error: ". An IOError object gets a fixed message instead of its own text. A 200 whose
    // metainfo does not parse gets the fixed unreadable-metainfo text.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");
    QTest::newRow("invalid_uri") << 400 << QByteArray(R"({"error": "invalid uri"})") << "Error: invalid uri";
    QTest::newRow("undecodable_file") << 500 << QByteArray(R"({"error": "error while decoding torrent file: /x.torrent"})")
                                      << "Error: error while decoding torrent file: /x.torrent";
    QTest::newRow("io_error") << 500 << QByteArray(R"({"error": {"code": "IOError", "message": "denied"}})")
                              << "Unable to read torrent file data";
    QTest::newRow("unreadable_metainfo") << 200 << torrentinfo_answer("not json")
                                         << "Error: the torrent's metainfo cannot be read";
  }

  void core_errors_show_in_the_dialog_at_once() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    // The handler captures the fetched row values by reference. They live until the test returns,
    // after the last request.
    serve([&](const HttpRequest&) { return HttpResponse{status, body}; });
    auto* dialog = new StartDownloadDialog(window_, "file:///x.torrent", {{"saveas", scratch_dir()}}, {});
    dialog->show();
    auto* label = dialog->findChild<QLabel*>("loading_files_label");
    // Waits for the error text in the files label, then checks that no retry is scheduled and no
    // metainfo was taken.
    QVERIFY(wait_until([&] { return label->text() == shown; }));
    QVERIFY(!dialog->retry_timer()->isActive());
    QVERIFY(!dialog->has_metainfo());
    QTest::qWait(100);
    // Even after a pause, one request only: these errors are final and never retried.
    QCOMPARE(server_->requests().size(), 1);
    QVERIFY(open_dialogs(window_).isEmpty());  // shown in place, not as a separate error
  }

  void a_missing_metainfo_is_retried_then_offered_again() {
    // This error is treated as a metainfo not yet available, so the dialog retries it, unlike the
    // errors in the previous test.
    serve([](const HttpRequest&) { return HttpResponse{500, R"({"error": "metainfo error"})"}; });
    const QString magnet = "magnet:?xt=urn:btih:" + IH_A + "&dn=some%20name";
    auto* dialog = new StartDownloadDialog(window_, magnet, {{"saveas", scratch_dir()}}, {});
    dialog->show();
    // The name label shows the link percent-decoded, with %20 turned into a space.
    QCOMPARE(dialog->findChild<QLabel*>("torrent_name_label")->text(), "magnet:?xt=urn:btih:" + IH_A + "&dn=some name");
    auto* label = dialog->findChild<QLabel*>("loading_files_label");
    QVERIFY(wait_until([&] { return label->text() == "Failed to load files. Click to retry again."; }));
    // One first request plus METAINFO_MAX_RETRIES retries, after which the label offers a click to
    // retry.
    QCOMPARE(server_->requests().size(), 1 + StartDownloadDialog::METAINFO_MAX_RETRIES);
    const QUrlQuery query(QString::fromLatin1(server_->requests().first().query));
    // The full magnet link is sent as uri. With no anonymity setting given, the request carries
    // hops=0.
    QCOMPARE(query.queryItemValue("uri", QUrl::FullyDecoded), magnet);
    QCOMPARE(query.queryItemValue("hops"), QString("0"));
    QVERIFY(!dialog->retry_timer()->isActive());
    // A click on the text starts over: a full round of tries again, then the same offer.
    QTest::mouseClick(label, Qt::LeftButton);
    // The click starts a complete new round, doubling the count, and the pause afterwards confirms
    // no further tries follow.
    QVERIFY(wait_until([&] { return server_->requests().size() == 2 * (1 + StartDownloadDialog::METAINFO_MAX_RETRIES); }));
    QVERIFY(wait_until([&] { return label->text() == "Failed to load files. Click to retry again."; }));
    QTest::qWait(100);
    QCOMPARE(server_->requests().size(), 2 * (1 + StartDownloadDialog::METAINFO_MAX_RETRIES));
  }

  void the_dialog_lists_files_and_checks_the_destination() {
    // download_exists true makes the dialog show the existing-download note once the metainfo
    // loads.
    serve([](const HttpRequest&) { return HttpResponse{200, torrentinfo_answer(ALBUM_METAINFO, true)}; });
    const QString recent = scratch_dir();
    auto* dialog = new StartDownloadDialog(window_, "file:///album.torrent",
                                           {{"saveas", "/unused"}, {"anonymity_enabled", false}}, {recent, "/older"});
    QSignalSpy clicked(dialog, &StartDownloadDialog::button_clicked);
    dialog->show();
    QVERIFY(wait_until([&] { return dialog->has_metainfo(); }));
    auto* size = dialog->findChild<QLabel*>("size_label");
    // 1000 + 3000 = 4000 bytes, shown as 4000 / 1024 ≈ 3.9 kB.
    QCOMPARE(size->text(), QString("Torrent size: 3.9 kB"));
    QCOMPARE(dialog->findChild<QLabel*>("existing_download_info_label")->text(),
             QString("Note: this torrent already exists in the Downloads"));
    auto* destinations = dialog->findChild<QComboBox*>("destination_input");
    QCOMPARE(destinations->count(), 2);
    QCOMPARE(dialog->destination(), recent);
    dialog->grab().save(QDir(screenshot_dir()).filePath("dialog_start_download.png"));

    // Unchecking b.flac leaves a.flac (index 0).
    QTreeWidgetItem* album = dialog->files_tree()->topLevelItem(0);
    // album is the only top-level item because every path starts with the torrent's name. b.flac
    // is found by name among its children.
    for (int i = 0; i < album->childCount(); ++i)
      if (album->child(i)->text(0) == "b.flac") album->child(i)->setCheckState(TorrentFileTreeWidget::SIZE, Qt::Unchecked);
    // Once a subset is selected the label shows selected over total: 1000 bytes selected of 3.9
    // kB.
    QCOMPARE(size->text(), QString("Selected: 1000.0 B / Total: 3.9 kB"));
    QCOMPARE(dialog->selected_files(), std::vector<int>{0});

    // A destination that cannot be written to is refused in place.
    destinations->setCurrentText(write_file(scratch_dir() + "/a-file", "x") + "/below");
    QTest::mouseClick(dialog->findChild<QPushButton*>("download_confirm_button"), Qt::LeftButton);
    QCOMPARE(clicked.count(), 0);
    QCOMPARE(open_dialogs(window_).size(), 1);
    QCOMPARE(title_of(open_dialogs(window_).first()), QString("Insufficient Permissions"));
    open_dialogs(window_).first()->close_dialog();

    // No file at all is refused too.
    destinations->setCurrentText(recent);
    // Unchecking the top folder unchecks both files, so confirming finds no file and shows "No
    // files selected".
    album->setCheckState(TorrentFileTreeWidget::SIZE, Qt::Unchecked);
    QTest::mouseClick(dialog->findChild<QPushButton*>("download_confirm_button"), Qt::LeftButton);
    QCOMPARE(clicked.count(), 0);
    QCOMPARE(title_of(open_dialogs(window_).first()), QString("No files selected"));
    open_dialogs(window_).first()->close_dialog();

    // Rechecking the folder restores both files, so the confirm goes through with RESULT_DOWNLOAD
    // and indexes 0 and 1.
    album->setCheckState(TorrentFileTreeWidget::SIZE, Qt::Checked);
    QTest::mouseClick(dialog->findChild<QPushButton*>("download_confirm_button"), Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.first().first().toInt(), int(StartDownloadDialog::RESULT_DOWNLOAD));
    QCOMPARE(dialog->selected_files(), (std::vector<int>{0, 1}));
  }

  void anonymity_forces_safe_seeding_and_asks_again() {
    serve([](const HttpRequest&) { return HttpResponse{500, R"({"error": "metainfo error"})", "application/json", false, true}; });
    auto* dialog = new StartDownloadDialog(window_, "magnet:?xt=urn:btih:" + IH_A, {{"saveas", scratch_dir()}}, {});
    dialog->show();
    QVERIFY(wait_until([&] { return server_->requests().size() == 1; }));
    auto* anonymous = dialog->findChild<QCheckBox*>("anon_download_checkbox");
    auto* safe = dialog->findChild<QCheckBox*>("safe_seed_checkbox");
    safe->setChecked(false);
    // Safe seeding is cleared first so the forced recheck is visible. Turning anonymity on checks
    // safe seeding and locks it.
    anonymous->setChecked(true);
    QVERIFY(safe->isChecked());
    QVERIFY(!safe->isEnabled());
    // Asked again, through circuits this time: no hops=0.
    QVERIFY(wait_until([&] { return server_->requests().size() == 2; }));
    // The second request, sent after anonymity was turned on, omits hops altogether, and the label
    // says files are loading anonymously.
    QVERIFY(!QUrlQuery(QString::fromLatin1(server_->requests().last().query)).hasQueryItem("hops"));
    QCOMPARE(dialog->findChild<QLabel*>("loading_files_label")->text(), QString("Loading torrent files anonymously..."));
  }

  // ---- The downloads page ----

  void rows_follow_the_newest_answer_only() {
    serve([](const HttpRequest&) { return HttpResponse{200, R"({"downloads": []})"}; });
    DownloadsPage* page = make_page();
    page->stop_refreshing_downloads();  // the test feeds the answers
    QTreeWidget* list = page->downloads_list();

    // start_loading_downloads puts the page in its loading state. Stopping again afterwards keeps
    // the test's answers the only ones.
    page->start_loading_downloads();
    page->stop_refreshing_downloads();
    QVERIFY(page->loading());
    // all_loaded false keeps the page loading and shows the checkpoint count, here 1 of 3.
    page->on_received_downloads(QVariantMap{{"_request_id", 1},
                                            {"downloads", QVariantList{}},
                                            {"checkpoints", QVariantMap{{"all_loaded", false}, {"loaded", 1}, {"total", 3}}}});
    QCOMPARE(page->findChild<QLabel*>("downloads_loading_label")->text(), QString("1/3 checkpoints"));

    // Answer 2 has all_loaded true, ending loading. Progress 0.42 maps to 42 on the bar. The
    // seeding row shows "-" for ETA although its record carries 125.
    page->on_received_downloads(downloads_reply(2, {download(IH_A, "alpha", DLSTATUS_DOWNLOADING, 0.42),
                                                    download(IH_B, "beta", DLSTATUS_SEEDING, 1.0)}));
    QVERIFY(!page->loading());
    QCOMPARE(list->topLevelItemCount(), 2);
    DownloadWidgetItem* alpha = page->item_for(IH_A);
    QCOMPARE(alpha->text(DownloadWidgetItem::NAME), QString("alpha"));
    QCOMPARE(alpha->text(DownloadWidgetItem::SIZE), QString("2.0 kB"));
    QCOMPARE(alpha->text(DownloadWidgetItem::STATUS), QString("Downloading"));
    QCOMPARE(alpha->text(DownloadWidgetItem::SEEDS), QString("1 (3)"));
    QCOMPARE(alpha->text(DownloadWidgetItem::PEERS), QString("2 (4)"));
    QCOMPARE(alpha->text(DownloadWidgetItem::SPEED_DOWN), QString("1.5 kB/s"));
    QCOMPARE(alpha->text(DownloadWidgetItem::HOPS), QString("-"));
    QCOMPARE(alpha->text(DownloadWidgetItem::ETA), QString("2m 5s"));
    QCOMPARE(alpha->progress_bar()->value(), 42);
    QCOMPARE(page->item_for(IH_B)->text(DownloadWidgetItem::ETA), QString("-"));

    // An answer older than the one shown changes nothing.
    page->on_received_downloads(downloads_reply(1, {download(IH_A, "alpha", DLSTATUS_STOPPED, 0.1)}));
    QCOMPARE(alpha->text(DownloadWidgetItem::STATUS), QString("Downloading"));
    QCOMPARE(list->topLevelItemCount(), 2);

    // A newer one updates rows and drops the downloads it no longer lists.
    page->on_received_downloads(downloads_reply(3, {download(IH_A, "alpha", DLSTATUS_STOPPED, 0.5)}));
    QCOMPARE(list->topLevelItemCount(), 1);
    QVERIFY(!page->item_for(IH_B));
    QCOMPARE(page->item_for(IH_A)->text(DownloadWidgetItem::STATUS), QString("Stopped"));
  }

  void filters_by_tab_and_name_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("channel");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shown");
    // Each row gives status, channel flag, filter tab, name text and whether the record passes.
    // Downloading excludes seeding, while completed includes it. Active covers metadata lookup.
    // Inactive covers stopped and stopped on error. Channel downloads appear only on the channels
    // tab and user downloads never do. The name text matches a part of the name in any case, so
    // "ubun" matches "Ubuntu 24.04".
    QTest::newRow("all") << int(DLSTATUS_STOPPED) << false << int(DownloadsPage::DOWNLOADS_FILTER_ALL) << "" << true;
    QTest::newRow("downloading") << int(DLSTATUS_DOWNLOADING) << false << int(DownloadsPage::DOWNLOADS_FILTER_DOWNLOADING) << "" << true;
    QTest::newRow("seeding_not_downloading") << int(DLSTATUS_SEEDING) << false << int(DownloadsPage::DOWNLOADS_FILTER_DOWNLOADING) << "" << false;
    QTest::newRow("completed") << int(DLSTATUS_SEEDING) << false << int(DownloadsPage::DOWNLOADS_FILTER_COMPLETED) << "" << true;
    QTest::newRow("metadata_active") << int(DLSTATUS_METADATA) << false << int(DownloadsPage::DOWNLOADS_FILTER_ACTIVE) << "" << true;
    QTest::newRow("stopped_inactive") << int(DLSTATUS_STOPPED) << false << int(DownloadsPage::DOWNLOADS_FILTER_INACTIVE) << "" << true;
    QTest::newRow("error_inactive") << int(DLSTATUS_STOPPED_ON_ERROR) << false << int(DownloadsPage::DOWNLOADS_FILTER_INACTIVE) << "" << true;
    QTest::newRow("stopped_not_active") << int(DLSTATUS_STOPPED) << false << int(DownloadsPage::DOWNLOADS_FILTER_ACTIVE) << "" << false;
    QTest::newRow("channel_only_in_channels") << int(DLSTATUS_SEEDING) << true << int(DownloadsPage::DOWNLOADS_FILTER_ALL) << "" << false;
    QTest::newRow("channels_tab") << int(DLSTATUS_SEEDING) << true << int(DownloadsPage::DOWNLOADS_FILTER_CHANNELS) << "" << true;
    QTest::newRow("user_not_in_channels") << int(DLSTATUS_SEEDING) << false << int(DownloadsPage::DOWNLOADS_FILTER_CHANNELS) << "" << false;
    QTest::newRow("name_matches_any_case") << int(DLSTATUS_SEEDING) << false << int(DownloadsPage::DOWNLOADS_FILTER_ALL) << "ubun" << true;
    QTest::newRow("name_differs") << int(DLSTATUS_SEEDING) << false << int(DownloadsPage::DOWNLOADS_FILTER_ALL) << "debian" << false;
  }

  void filters_by_tab_and_name() {
    QFETCH(int, status);
    QFETCH(bool, channel);
    QFETCH(int, filter);
    QFETCH(QString, text);
    QFETCH(bool, shown);
    // The same record is used in every row, with only status and the channel flag changed.
    QVariantMap record = download(IH_A, "Ubuntu 24.04", status);
    record.insert("channel_download", channel);
    QCOMPARE(DownloadsPage::passes_filter(record, filter, text), shown);
  }

  void the_name_filter_hides_rows() {
    serve([](const HttpRequest&) { return HttpResponse{200, R"({"downloads": []})"}; });
    DownloadsPage* page = make_page();
    page->stop_refreshing_downloads();
    page->on_received_downloads(downloads_reply(1, {download(IH_A, "Alpha file", DLSTATUS_SEEDING),
                                                    download(IH_B, "beta", DLSTATUS_DOWNLOADING)}));
    // "ALP" matches "Alpha file" regardless of case, so only beta is hidden.
    QTest::keyClicks(page->findChild<QLineEdit*>("downloads_filter_input"), "ALP");
    QVERIFY(!page->item_for(IH_A)->isHidden());
    QVERIFY(page->item_for(IH_B)->isHidden());
    page->findChild<QLineEdit*>("downloads_filter_input")->clear();
    // With the text cleared, the downloading tab hides the seeding alpha and shows beta.
    QTest::mouseClick(page->findChild<QWidget*>("downloads_downloading_button"), Qt::LeftButton);
    QVERIFY(page->item_for(IH_A)->isHidden());
    QVERIFY(!page->item_for(IH_B)->isHidden());
  }

  void the_context_menu_follows_the_selection() {
    serve([](const HttpRequest&) { return HttpResponse{200, R"({"downloads": []})"}; });
    DownloadsPage* page = make_page();
    page->stop_refreshing_downloads();
    page->on_received_downloads(downloads_reply(1, {download(IH_A, "seeding", DLSTATUS_SEEDING),
                                                    download(IH_B, "lookup", DLSTATUS_METADATA)}));
    // Collects each named action with its enabled state, then deletes the menu, which the caller
    // owns. A missing name reads as false through value, so a check with "!value" passes both when
    // the action is disabled and when it is absent.
    const auto actions = [](QMenu* menu) {
      QMap<QString, bool> found;  // name -> enabled
      for (QAction* action : menu->findChildren<QAction*>())
        if (!action->objectName().isEmpty()) found.insert(action->objectName(), action->isEnabled());
      delete menu;
      return found;
    };
    page->item_for(IH_A)->setSelected(true);
    auto one = actions(page->build_context_menu());
    // For a seeding download, start is off and stop is on. Export, move, recheck and the 3-hops
    // action are offered.
    QVERIFY(!one.value("download_start_action"));
    QVERIFY(one.value("download_stop_action"));
    QVERIFY(one.contains("download_export_action"));
    QVERIFY(one.contains("download_move_action"));
    QVERIFY(one.value("download_recheck_action"));
    QVERIFY(one.contains("download_hops_3_action"));

    // A download still waiting for its metainfo has nothing to export or check.
    page->downloads_list()->clearSelection();
    page->item_for(IH_B)->setSelected(true);
    auto lookup = actions(page->build_context_menu());
    QVERIFY(!lookup.contains("download_export_action"));
    QVERIFY(!lookup.value("download_recheck_action"));

    // IH_B is still selected, so this makes a two-row selection. Export and move are offered only
    // for a single row, while remove still appears.
    page->item_for(IH_A)->setSelected(true);
    auto both = actions(page->build_context_menu());
    QVERIFY(!both.contains("download_export_action"));
    QVERIFY(!both.contains("download_move_action"));
    QVERIFY(both.contains("download_remove_action"));
    page->downloads_list()->clearSelection();
    // With nothing selected there is no menu at all.
    QVERIFY(!page->build_context_menu());
  }

  void exported_torrents_stay_in_the_chosen_folder() {
    const QByteArray torrent = "d4:infod4:name4:evilee";
    serve([&](const HttpRequest& request) {
      // Only the torrent endpoint for IH_A returns bytes. Every other request gets an empty
      // downloads list.
      if (request.path == "/downloads/" + IH_A.toLatin1() + "/torrent")
        return HttpResponse{200, torrent, "application/x-bittorrent"};
      return HttpResponse{200, R"({"downloads": []})"};
    });
    DownloadsPage* page = make_page();
    page->stop_refreshing_downloads();
    // The name tries to climb out of the chosen folder. The proposal must keep only its base name.
    page->on_received_downloads(downloads_reply(1, {download(IH_A, "../../escape/evil name", DLSTATUS_SEEDING)}));
    page->item_for(IH_A)->setSelected(true);
    const QString root = scratch_dir();
    const QString folder = root + "/chosen";
    QDir().mkpath(folder);

    // Exports through the folder chooser and the name prompt; returns the prompt's proposal.
    const auto export_once = [&](const QString& typed) {
      page->on_export_download();
      auto* chooser = page->findChild<QFileDialog*>("downloads_folder_dialog");
      if (!chooser) return QString("no folder chooser");
      emit chooser->filesSelected({folder});
      chooser->close();
      ConfirmationDialog* prompt = nullptr;
      for (auto* dialog : open_dialogs(window_))
        if (dialog->objectName() == "export_torrent_dialog") prompt = dialog;
      if (!prompt) return QString("no name prompt");
      const QString proposed = prompt->input()->text();
      if (!typed.isEmpty()) prompt->input()->setText(typed);
      QTest::mouseClick(prompt->buttons().at(0), Qt::LeftButton);
      return proposed;
    };

    QCOMPARE(export_once({}), QString("evil name.torrent"));
    QVERIFY(wait_until([&] { return QFileInfo::exists(folder + "/evil name.torrent"); }));
    QCOMPARE(read_file(folder + "/evil name.torrent"), torrent);

    // A typed name that climbs out is cut to its base name.
    export_once("../../outside.torrent");
    // The typed "../../outside.torrent" is cut to its base name and lands in the chosen folder.
    // Nothing is written beside "chosen" in the root.
    QVERIFY(wait_until([&] { return QFileInfo::exists(folder + "/outside.torrent"); }));
    QVERIFY(!QFileInfo::exists(root + "/outside.torrent"));
    QCOMPARE(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"chosen"});

    // An existing file is replaced only when the user says so.
    write_file(folder + "/evil name.torrent", "mine");
    // Counts the torrent fetches so far, to show that cancelling does not fetch again.
    const int fetched = requests_to("GET", "/downloads/" + IH_A.toLatin1() + "/torrent").size();
    export_once({});
    ConfirmationDialog* replace = nullptr;
    for (auto* dialog : open_dialogs(window_))
      if (dialog->objectName() == "export_replace_dialog") replace = dialog;
    QVERIFY(replace);
    // Cancel keeps the user's file and makes no new GET, so the torrent is fetched only after the
    // user agrees to replace.
    QTest::mouseClick(replace->buttons().at(1), Qt::LeftButton);  // CANCEL
    QTest::qWait(100);
    QCOMPARE(read_file(folder + "/evil name.torrent"), QByteArray("mine"));
    QCOMPARE(requests_to("GET", "/downloads/" + IH_A.toLatin1() + "/torrent").size(), fetched);
    export_once({});
    replace = nullptr;
    for (auto* dialog : open_dialogs(window_))
      if (dialog->objectName() == "export_replace_dialog") replace = dialog;
    QVERIFY(replace);
    // Replace fetches the torrent and overwrites "mine" with its bytes.
    QTest::mouseClick(replace->buttons().at(0), Qt::LeftButton);  // REPLACE
    QVERIFY(wait_until([&] { return read_file(folder + "/evil name.torrent") == torrent; }));
  }

  void unchecking_files_sends_one_selection() {
    serve([](const HttpRequest& request) {
      // The files list has three files, one inside "sub". The 2.0 kB in the label below comes from
      // the download record's size of 2048, not from these files' sizes.
      if (request.method == "GET" && request.path.endsWith("/files"))
        return HttpResponse{200, R"({"files": [)"
                                 R"({"index": 0, "name": "a.bin", "size": 100, "included": true, "progress": 0.5},)"
                                 R"({"index": 1, "name": "b.bin", "size": 200, "included": true, "progress": 0.0},)"
                                 R"({"index": 2, "name": "sub/c.bin", "size": 300, "included": true, "progress": 1.0}]})"};
      if (request.method == "PATCH") return HttpResponse{200, R"({"modified": true})"};
      return HttpResponse{200, R"({"downloads": []})"};
    });
    DownloadsPage* page = make_page();
    page->stop_refreshing_downloads();
    page->on_received_downloads(downloads_reply(1, {download(IH_A, "three", DLSTATUS_DOWNLOADING)}));
    page->item_for(IH_A)->setSelected(true);
    DownloadsDetailsTabWidget* details = page->details_widget();
    QVERIFY(details->isVisible());
    TorrentFileTreeWidget* files = details->files_tree();
    // Selecting the row loads the files into the details pane's tree, which is waited for before
    // anything is unchecked.
    QVERIFY(wait_until([&] { return files->file_count() == 3; }));
    QCOMPARE(page->findChild<QLabel*>("download_detail_filesize_label")->text(), QString("2.0 kB in 3 files"));

    QTreeWidgetItem* top = files->topLevelItem(0);
    QList<QTreeWidgetItem*> leaves;
    // Collects leaf items at any depth, so c.bin inside the "sub" folder is found by its last path
    // part.
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
      if (item->childCount() == 0) leaves << item;
      for (int i = 0; i < item->childCount(); ++i) walk(item->child(i));
    };
    walk(top);
    for (QTreeWidgetItem* leaf : leaves)
      if (leaf->text(0) == "a.bin" || leaf->text(0) == "c.bin") leaf->setCheckState(TorrentFileTreeWidget::SIZE, Qt::Unchecked);
    // Both changes within the delay go out as one request.
    QVERIFY(wait_until([&] { return !requests_to("PATCH", "/downloads/").isEmpty(); }));
    // After the first PATCH appears, waiting past the delay makes sure no second request follows.
    // Only b.bin (index 1) is left selected.
    QTest::qWait(DownloadsDetailsTabWidget::SELECTION_DELAY_MS + 200);
    const auto patches = requests_to("PATCH", "/downloads/" + IH_A.toLatin1());
    QCOMPARE(patches.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(patches.first().body).toVariant().toMap().value("selected_files").toList(),
             QVariantList{1});
  }
};

CORVANE_GUI_TEST_MAIN(DownloadsTest)
#include "downloads_test.moc"
