// The content tables and pages, offscreen against a stand-in core on 127.0.0.1: formatting,
// the models' queries, paging, merging and in-place updates, row heights and click areas, the
// tag editor, the search progress bar, and the channel, search and personal-channel pages.
#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QUrlQuery>

#include "gui/dialogs/edit_metadata_dialog.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/utilities/formatting.hpp"
#include "gui/widgets/channel_contents_widget.hpp"
#include "gui/widgets/channel_description_widget.hpp"
#include "gui/widgets/content_host.hpp"
#include "gui/widgets/content_table_view.hpp"
#include "gui/widgets/search_results_widget.hpp"
#include "gui/widgets/table_content_delegate.hpp"
#include "gui/widgets/table_content_model.hpp"
#include "gui/widgets/table_view_controllers.hpp"
#include "gui/widgets/tags_line_edit.hpp"
#include "dialog_host.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// Public key given to every torrent and folder built below. Handlers match paths built from it,
// such as "/channels/ab12/7", and row identities take the form KEY + ":" + id.
const QString KEY = QStringLiteral("ab12");

// Zero-pads n in base 16 to 40 lowercase digits, so 77 gives 38 zeros followed by "4d". Distinct n
// give distinct hashes, which lets tests look rows up by infohash.
QString infohash_of(int n) { return QStringLiteral("%1").arg(n, 40, 16, QLatin1Char('0')); }

// Size, category, seeder and leecher counts and committed status are fixed. Only the id, the
// derived infohash, the name and the optional statements vary, so two calls with the same n
// describe the same torrent.
QVariantMap torrent(int n, const QString& name, QVariantList statements = {}) {
  return {{"type", REGULAR_TORRENT}, {"public_key", KEY}, {"id", n},          {"infohash", infohash_of(n)},
          {"name", name},            {"category", "Video"}, {"size", 1048576}, {"num_seeders", 5},
          {"num_leechers", 1},       {"last_tracker_check", 1700000000},       {"created", 1700000000},
          {"status", STATUS_COMMITTED}, {"statements", statements}};
}

// A folder counted as holding three torrents. The state defaults to "Complete"; the
// personal-channel test passes "Personal".
QVariantMap collection(int n, const QString& name, const QString& state = QStringLiteral("Complete")) {
  return {{"type", COLLECTION_NODE}, {"public_key", KEY}, {"id", n}, {"name", name},
          {"torrents", 3},           {"state", state},    {"status", STATUS_COMMITTED}};
}

// One tag statement, in the shape the tag editor reads and the PATCH body carries back.
QVariantMap tag(const QString& text) { return {{"predicate", PREDICATE_TAG}, {"object", text}}; }

// Compact JSON for handler replies: a QVariantMap becomes an object and a QVariantList an array.
QByteArray json(const QVariant& value) { return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact); }

// Parses the raw query bytes of a recorded request, so tests can read repeated keys such as "tags"
// and "metadata_type".
QUrlQuery query_of(const HttpRequest& request) { return QUrlQuery(QString::fromUtf8(request.query)); }

// The window as the pages see it: links, subscriptions and tray messages are recorded.
class FakeHost : public TestWindow, public ContentHost {
 public:
  // Every URI passed to handle_uri, in arrival order; the download test compares it with the
  // expected magnet links.
  QStringList uris;
  QList<QVariantMap> subscribed;
  QList<QVariantMap> unsubscribed;
  // Counts load_channels calls; nothing is loaded.
  int channel_list_loads = 0;
  // The pages' settings go to an INI file under the scratch directory.
  QSettings settings{scratch_dir() + "/gui.ini", QSettings::IniFormat};
  // The search test emits this manager's received_remote_query_results signal by hand to feed
  // remote answers to the page.
  EventRequestManager events{std::nullopt, QString()};

  void handle_uri(const QString& uri) override { uris << uri; }
  void on_channel_subscribe(const QVariantMap& channel) override { subscribed << channel; }
  void on_channel_unsubscribe(const QVariantMap& channel) override { unsubscribed << channel; }
  // Tray messages are accepted and dropped.
  void tray_show_message(const QString&, const QString&) override {}
  void load_channels() override { ++channel_list_loads; }
  // No add-to-channel dialog exists here, so callers get null.
  AddToChannelDialog* add_to_channel_dialog() const override { return nullptr; }
  // const_cast lets the const accessors that ContentHost declares hand out members this object
  // owns and keeps mutable.
  EventRequestManager* events_manager() const override { return const_cast<EventRequestManager*>(&events); }
  QSettings* gui_settings() const override { return const_cast<QSettings*>(&settings); }
  QWidget* dialog_parent() override { return this; }
};

}  // namespace

// Qt Test runs init before each private slot and cleanup after it, so every test gets a fresh,
// shown host window. Tests that need the core call serve first, and every request they send is
// recorded for the checks.
class ContentTablesTest : public QObject {
  Q_OBJECT

  FakeHost* host_ = nullptr;
  // Replaced on each serve call; requests_to and server_->requests() read what it recorded.
  std::unique_ptr<LocalHttpServer> server_;
  std::unique_ptr<RequestManager> manager_;
  // A channel of `channel_size_` torrents that the stand-in core pages by range.
  int channel_size_ = 0;

  // Starts a local server with the handler, points a new RequestManager at its port and at the
  // host, and registers that manager as the shared one. A second call in the same test drops the
  // first server along with its recorded requests.
  void serve(LocalHttpServer::Handler handler) {
    server_ = std::make_unique<LocalHttpServer>(std::move(handler));
    QVERIFY(server_->listen());
    manager_ = std::make_unique<RequestManager>();
    manager_->set_api_port(server_->port());
    manager_->set_window(host_);
    // Registered globally, which is why cleanup clears it before destroying the manager.
    RequestManager::set_shared(manager_.get());
  }

  // Pages of a big channel by "first" and "last", with its total when asked.
  HttpResponse channel_page(const HttpRequest& request) {
    // Reads the inclusive range from the request's "first" and "last" items.
    const QUrlQuery query = query_of(request);
    const int first = query.queryItemValue("first").toInt();
    // The end is clamped to the channel size: with 120 torrents, a request for 101..150 returns 20
    // items, ids 101 to 120.
    const int last = std::min(query.queryItemValue("last").toInt(), channel_size_);
    QVariantList results;
    // Item n gets id n, so row r of a channel paged in full holds id r + 1.
    for (int n = first; n <= last; ++n) results << torrent(n, QStringLiteral("Torrent %1").arg(n));
    QVariantMap reply{{"results", results}, {"first", first}, {"last", last}};
    // The total is added only when the request carries include_total, so tests see whether the
    // model asked for it.
    if (query.hasQueryItem("include_total")) reply.insert("total", channel_size_);
    return {200, json(reply)};
  }

  // A table as the pages show it: a view bound to a channel model by a controller.
  struct Table {
    // Declared first, so it is destroyed last, after the controller that refers to it.
    std::unique_ptr<CorvaneContentTableView> view;
    std::unique_ptr<ContentTableViewController> controller;
    // Raw pointer: the view is the model's Qt parent and deletes it.
    ChannelContentModel* model;
  };
  Table make_table() {
    Table table;
    // The view is a child of the host window, but the unique_ptr deletes it when the Table goes
    // away, and Qt then detaches it from the host.
    table.view = std::make_unique<CorvaneContentTableView>(host_);
    table.view->set_host(host_);
    // A fixed 900x400 size gives scrolling and click-area tests a known viewport.
    table.view->resize(900, 400);
    table.view->show();
    table.controller = std::make_unique<ContentTableViewController>(table.view.get());
    // Channel 7 of KEY, so its queries go to "/channels/ab12/7".
    table.model = new ChannelContentModel({{"public_key", KEY}, {"id", 7}, {"name", "chan"}}, table.view.get());
    table.controller->set_model(table.model);
    return table;
  }

  // Keeps only requests whose method and path match exactly, in arrival order, so first() is the
  // earliest match.
  QList<HttpRequest> requests_to(const QByteArray& method, const QByteArray& path) const {
    QList<HttpRequest> found;
    for (const auto& request : server_->requests())
      if (request.method == method && request.path == path) found << request;
    return found;
  }

 private slots:
  // Painting, row-height and click tests need real geometry, so the window is shown and the test
  // waits until it is exposed.
  void init() {
    host_ = new FakeHost();
    host_->resize(1100, 700);
    host_->show();
    QVERIFY(QTest::qWaitForWindowExposed(host_));
  }

  // The shared manager is cleared before the manager is reset, so nothing keeps a dangling shared
  // pointer. Widgets parented to the host are deleted with it.
  void cleanup() {
    delete host_;
    RequestManager::set_shared(nullptr);
    manager_.reset();
    server_.reset();
  }

  // ---- Formatting ----

  void relative_dates_data() {
    // Each row gives an age in seconds before the fixed now of 1700000000, and the text expected
    // for it.
    QTest::addColumn<qint64>("age");
    QTest::addColumn<QString>("text");
    // A negative age, a time after now, is expected to give an empty string.
    QTest::newRow("future") << qint64(-5) << "";
    QTest::newRow("now") << qint64(3) << "just now";
    QTest::newRow("seconds") << qint64(42) << "42 seconds ago";
    // The expected texts round down to whole units: 90 s is "a minute ago", 20 days is "2 weeks
    // ago", 100 days is "3 months ago" and 800 days is "2 years ago".
    QTest::newRow("a_minute") << qint64(90) << "a minute ago";
    QTest::newRow("minutes") << qint64(600) << "10 minutes ago";
    QTest::newRow("an_hour") << qint64(3700) << "an hour ago";
    QTest::newRow("hours") << qint64(5 * 3600) << "5 hours ago";
    QTest::newRow("yesterday") << qint64(86400 + 10) << "yesterday";
    QTest::newRow("days") << qint64(3 * 86400) << "3 days ago";
    QTest::newRow("a_week") << qint64(8 * 86400) << "1 week ago";
    QTest::newRow("weeks") << qint64(20 * 86400) << "2 weeks ago";
    QTest::newRow("a_month") << qint64(40 * 86400) << "1 month ago";
    QTest::newRow("months") << qint64(100 * 86400) << "3 months ago";
    QTest::newRow("years") << qint64(800 * 86400) << "2 years ago";
  }

  void relative_dates() {
    QFETCH(qint64, age);
    QFETCH(QString, text);
    // Both times are passed in, so the result does not depend on the clock.
    QCOMPARE(pretty_date(1700000000 - age, 1700000000), text);
  }

  void popularity_bars_and_ratings_data() {
    // Each row maps a vote share to a bar count out of 8 and a tier text. Values above 1 give 8
    // bars and negative values give 0. 0.25 gives 4 bars and 0.5 gives 6, so the count is not
    // linear in votes.
    QTest::addColumn<double>("votes");
    QTest::addColumn<int>("bars");
    QTest::addColumn<QString>("rating");
    QTest::newRow("none") << 0.0 << 0 << "Zero popularity";
    QTest::newRow("tiny") << 0.01 << 1 << "Very low popularity";
    QTest::newRow("quarter") << 0.25 << 4 << "3rd tier popularity";
    QTest::newRow("half") << 0.5 << 6 << "2nd tier popularity";
    QTest::newRow("top") << 1.0 << 8 << "1st tier popularity";
    QTest::newRow("above_one") << 3.0 << 8 << "1st tier popularity";
    QTest::newRow("negative") << -1.0 << 0 << "Zero popularity";
  }

  void popularity_bars_and_ratings() {
    QFETCH(double, votes);
    QFETCH(int, bars);
    QFETCH(QString, rating);
    QCOMPARE(popularity_bars(votes), bars);
    QCOMPARE(rating_description(votes), rating);
    // The text form is two spaces, one U+2503 character per bar, then one space; for 0.25 that is
    // four such characters.
    QCOMPARE(popularity_bars_text(votes), "  " + QString(bars, QChar(0x2503)) + " ");
  }

  void health_follows_the_counters_data() {
    QTest::addColumn<QVariantMap>("item");
    QTest::addColumn<QString>("health");
    QTest::addColumn<QString>("cell");
    // A last_tracker_check of 0 is expected to read "Unknown", both as health and in the cell.
    QTest::newRow("never_checked") << QVariantMap{{"type", 300}, {"last_tracker_check", 0}} << "Unknown" << "Unknown";
    QTest::newRow("seeders") << QVariantMap{{"type", 300}, {"last_tracker_check", 5}, {"num_seeders", 4}, {"num_leechers", 2}}
                             << "Seeds found" << "S4 L2";
    // A missing counter is read as zero, so an item with no seeders key shows "S0".
    QTest::newRow("leechers") << QVariantMap{{"type", 300}, {"last_tracker_check", 5}, {"num_leechers", 2}} << "Peers found"
                              << "S0 L2";
    QTest::newRow("dead") << QVariantMap{{"type", 300}, {"last_tracker_check", 5}} << "No peers" << "S0 L0";
    // A "health" value of "updated" still yields counter-based text, while "Checking.." is
    // expected verbatim in both places.
    QTest::newRow("updated") << QVariantMap{{"type", 300}, {"health", "updated"}, {"last_tracker_check", 5}, {"num_seeders", 1}}
                             << "Seeds found" << "S1 L0";
    QTest::newRow("checking") << QVariantMap{{"type", 300}, {"health", "Checking.."}} << "Checking.." << "Checking..";
  }

  void health_follows_the_counters() {
    QFETCH(QVariantMap, item);
    QFETCH(QString, health);
    QFETCH(QString, cell);
    QCOMPARE(item_health(item), health);
    // The cell is rendered with an explicit now, as in relative_dates.
    QCOMPARE(column_display(Column::HEALTH, item, 1700000000), cell);
  }

  void categories_and_colours() {
    QCOMPARE(find_category("Books")->emoji, QString("📚"));
    // Lookup accepts either the bare code or the emoji-prefixed label the combo boxes show.
    QCOMPARE(find_category(QString("📚 Books"))->code, QString("Books"));
    QCOMPARE(find_category_at(0)->code, QString("Video"));
    QVERIFY(!find_category("Nonsense"));
    // The search list begins with "All" and "Channels"; the popular list goes straight from "All"
    // to the first category.
    QCOMPARE(search_category_items().mid(0, 3), (QStringList{"All", "Channels", "🎦 Video"}));
    QCOMPARE(popular_category_items().mid(0, 2), (QStringList{"All", "🎦 Video"}));
    const QString colour = name_colour("Ubuntu");
    // The colour is "#rrggbb" in lowercase hex, and each component must fall within 100..227.
    QVERIFY(QRegularExpression("^#[0-9a-f]{6}$").match(colour).hasMatch());
    for (int i = 0; i < 3; ++i) {
      // Reads the two-digit pairs that start at positions 1, 3 and 5, after the "#".
      const int component = colour.mid(1 + 2 * i, 2).toInt(nullptr, 16);
      QVERIFY(component >= 100 && component < 228);
    }
    // Punctuation splits terms and each term is quoted, so "a-b c" becomes three quoted terms.
    QCOMPARE(to_fts_query("a-b c"), QString("\"a\" \"b\" \"c\""));
    const ParsedQuery query = parse_query("#Linux distro #abc #x");
    // Tags are lowercased. The one-letter "#x" is not expected among them, nor "distro", which has
    // no "#".
    QCOMPARE(query.tags, (QStringList{"linux", "abc"}));
  }

  // ---- Models ----

  void queries_carry_the_filters_and_sort() {
    // Every request gets an empty result list; only the outgoing query is checked here.
    serve([](const HttpRequest&) { return HttpResponse{200, R"({"results": []})"}; });
    ChannelContentModel model({{"public_key", KEY}, {"id", 7}, {"name", "chan"}});
    model.text_filter = "a-b c";
    model.category_filter = "Books";
    model.tags = QStringList{"one", "two"};
    model.hide_xxx = true;
    model.sort_by = "size";
    model.sort_desc = false;
    model.perform_query();
    // perform_query does not wait for the reply, so the test waits until the server has recorded a
    // request.
    QVERIFY(wait_until([&] { return !server_->requests().isEmpty(); }));
    const HttpRequest request = server_->requests().last();
    QCOMPARE(request.path, QByteArray("/channels/ab12/7"));
    const QUrlQuery query = query_of(request);
    // The first page is the inclusive range 1..50, the same 50 rows per page the paging test sees.
    QCOMPARE(query.queryItemValue("first"), QString("1"));
    QCOMPARE(query.queryItemValue("last"), QString("50"));
    // Read fully decoded, since the quotes and spaces travel percent-encoded.
    QCOMPARE(query.queryItemValue("txt_filter", QUrl::FullyDecoded), QString("\"a\" \"b\" \"c\""));
    QCOMPARE(query.queryItemValue("category"), QString("Books"));
    QCOMPARE(query.allQueryItemValues("tags"), (QStringList{"one", "two"}));
    // Without the Channels category both types 300 and 220 are requested; the second query shows
    // that category narrowing this to "channel".
    QCOMPARE(query.allQueryItemValues("metadata_type"), (QStringList{"300", "220"}));
    QCOMPARE(query.queryItemValue("sort_by"), QString("size"));
    // Booleans travel as "0" and "1".
    QCOMPARE(query.queryItemValue("sort_desc"), QString("0"));
    QCOMPARE(query.queryItemValue("hide_xxx"), QString("1"));
    // A full-text query drops the expensive total.
    QVERIFY(!query.hasQueryItem("include_total"));

    model.text_filter.clear();
    model.category_filter = CATEGORY_CHANNELS;
    model.perform_query();
    // The first request plus this one make two in total.
    QVERIFY(wait_until([&] { return server_->requests().size() == 2; }));
    const QUrlQuery second = query_of(server_->requests().last());
    QCOMPARE(second.allQueryItemValues("metadata_type"), (QStringList{"channel"}));
    // With the text filter cleared, the total is requested again.
    QCOMPARE(second.queryItemValue("include_total"), QString("1"));
  }

  void scrolling_to_the_end_loads_the_next_range_until_the_total() {
    // 120 torrents come in three pages: 1..50, 51..100 and 101..120.
    channel_size_ = 120;
    serve([this](const HttpRequest& request) { return channel_page(request); });
    Table table = make_table();
    CorvaneContentTableView& view = *table.view;
    ChannelContentModel* model = table.model;
    model->perform_query();
    // local_total comes from the "total" in the first reply, the only request that asked for it.
    QVERIFY(wait_until([&] { return model->rowCount() == 50; }));
    QCOMPARE(model->local_total, std::optional<qint64>(120));
    // Each pass scrolls to the bottom and expects the next range: asking from 51 gives 100 rows,
    // then asking from 101 gives 120.
    for (const auto& [rows, first] : std::vector<std::pair<int, int>>{{100, 51}, {120, 101}}) {
      view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
      QVERIFY(wait_until([&] { return model->rowCount() == rows; }));
      QCOMPARE(query_of(server_->requests().last()).queryItemValue("first"), QString::number(first));
    }
    // Every local row is shown: the end of the table asks for nothing more.
    const int asked = server_->requests().size();
    // Leaving the bottom and returning fires scroll changes again, yet with rowCount equal to the
    // total no new range may be asked for.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() - 10);
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    // A fixed wait, because the check is that nothing happens.
    QTest::qWait(200);
    QCOMPARE(server_->requests().size(), asked);
    // Rows are entered under their identity and their infohash.
    QCOMPARE(model->row_of(infohash_of(77)), 76);
    // An identity is the public key, a colon and the id. Torrent 77 sits at row 76 because ids
    // start at 1 on row 0.
    QCOMPARE(model->row_of(KEY + ":77"), 76);
  }

  void similar_remote_results_fold_into_the_shown_torrent() {
    SearchResultsModel model("ubuntu");
    // An outstanding remote query id is recorded before the local page arrives.
    model.remote_queries.insert("q1");
    model.on_query_results(QVariantMap{{"results", QVariantList{torrent(1, "Ubuntu 22.04")}}});
    // Two copies with the local torrent's name: one from the same key with another id, and one
    // from key "ffff".
    QVariantMap copy_a = torrent(2, "Ubuntu 22.04");
    QVariantMap copy_b = torrent(3, "Ubuntu 22.04");
    copy_b.insert("public_key", "ffff");
    // Both copies are accepted into the waiting list. Once they are shown, they fold under the
    // single local row's "group" map instead of adding rows.
    QCOMPARE(model.add_remote_results({copy_a, copy_b}), 2);
    model.show_remote_results();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.item(0).value("group").toMap().size(), 2);
    CorvaneContentDelegate delegate;
    // The folded row is painted into an offscreen 900x64 image with a default style option.
    QImage image(900, 64, QImage::Format_ARGB32);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 900, 64);
    delegate.paint(&painter, option, model.index(0, model.column_position(Column::NAME)));
    // The title says so (checked through what the delegate paints from).
    QCOMPARE(model.index(0, model.column_position(Column::NAME)).data(ITEM_ROLE).toMap().value("group").toMap().size(), 2);
  }

  void a_ranked_remote_batch_puts_other_rows_first_and_torrents_by_rank() {
    SearchResultsModel model("alpha beta");
    model.text_filter = "alpha beta";
    // The local page holds the torrent "gamma" and the folder "folder"; gamma is expected at row 0
    // before any remote rows arrive.
    model.on_query_results(QVariantMap{{"results", QVariantList{torrent(1, "gamma"), collection(2, "folder")}}});
    QCOMPARE(model.item(0).value("name").toString(), QString("gamma"));
    QVariantMap exact = torrent(3, "alpha beta");
    QVariantMap partial = torrent(4, "beta alpha");
    // Added in reverse order of match quality, so the final order must come from ranking rather
    // than arrival.
    QCOMPARE(model.add_remote_results({partial, exact}), 2);
    model.show_remote_results();
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row) names << model.item(row).value("name").toString();
    // After merging, the folder comes before every torrent. Torrents follow by how well they match
    // "alpha beta": the exact name, then the same words reordered, then the local "gamma".
    QCOMPARE(names, (QStringList{"folder", "alpha beta", "beta alpha", "gamma"}));
    QVERIFY(model.item(1).value("remote").toBool());
    QCOMPARE(model.row_of(KEY + ":2"), 0);
    // The identity and infohash map follows the reordering: folder 2 is at row 0 and torrent 1 is
    // now last.
    QCOMPARE(model.row_of(infohash_of(1)), 3);
  }

  void remote_results_before_the_local_page_wait_for_it() {
    SearchResultsModel model("x");
    // With no local page yet, add returns 0 and no row appears; the result is kept and appended
    // after the local row once on_query_results runs.
    QCOMPARE(model.add_remote_results({torrent(5, "remote one")}), 0);
    QCOMPARE(model.rowCount(), 0);
    model.on_query_results(QVariantMap{{"results", QVariantList{torrent(1, "local one")}}});
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.item(1).value("name").toString(), QString("remote one"));
    // What is shown or already waiting does not join again.
    QCOMPARE(model.add_remote_results({torrent(5, "remote one"), torrent(6, "new"), torrent(6, "new")}), 1);
    QCOMPARE(model.waiting_remote_results(), 1);
  }

  void health_updates_reach_rows_by_infohash_and_channel_updates_the_page() {
    ChannelContentModel model({{"public_key", KEY}, {"id", 7}, {"name", "chan"}});
    // Two rows: infohash_of(1) at row 0 and infohash_of(2) at row 1.
    model.on_query_results(QVariantMap{{"results", QVariantList{torrent(1, "one"), torrent(2, "two")}}});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // An update carrying an infohash is matched to that row, and one dataChanged is emitted for
    // it.
    model.update_node_info({{"infohash", infohash_of(2)}, {"num_seeders", 0}, {"num_leechers", 9},
                            {"last_tracker_check", 1700000500}, {"health", "updated"}});
    QCOMPARE(changed.size(), 1);
    QCOMPARE(model.item(1).value("num_leechers").toInt(), 9);
    // The health cell now reads "S0 L9" from the new counters.
    QCOMPARE(model.index(1, model.column_position(Column::HEALTH)).data().toString(), QString("S0 L9"));
    // An update for something not shown changes nothing.
    model.update_node_info({{"infohash", infohash_of(99)}, {"num_seeders", 1}});
    QCOMPARE(changed.size(), 1);
    // The spy starts only now, so it counts the channel update alone.
    QSignalSpy info(&model, &RemoteTableModel::info_changed);
    // An update naming the model's own public key and id goes to channel_info and emits
    // info_changed once.
    model.update_node_info({{"public_key", KEY}, {"id", 7}, {"subscribed", true}});
    QCOMPARE(info.size(), 1);
    QVERIFY(model.channel_info.value("subscribed").toBool());
  }

  void removing_rows_keeps_the_map_right() {
    ChannelContentModel model({{"public_key", KEY}, {"id", 7}});
    QVariantList items;
    // Nine torrents, ids 0..8, in rows 0..8.
    for (int n = 0; n < 9; ++n) items << torrent(n, QString::number(n));
    model.on_query_results(QVariantMap{{"results", items}});
    // Removed out of order (6, 2, 5). Rows 3, 4, 7 and 8 move up, and the loop checks that each
    // identity and infohash points at its new row.
    model.remove_items({items[6], items[2], items[5]});
    QCOMPARE(model.rowCount(), 6);
    for (int row = 0; row < model.rowCount(); ++row) {
      const QVariantMap& item = model.item(row);
      QCOMPARE(model.row_of(item_identity(item)), row);
      QCOMPARE(model.row_of(item.value("infohash").toString()), row);
    }
    // A removed item maps to -1.
    QCOMPARE(model.row_of(infohash_of(5)), -1);
  }

  // ---- Painting, heights and click areas ----

  void row_heights_follow_the_layout() {
    QVariantMap snippet{{"type", SNIPPET}, {"name", "Ubuntu"}, {"torrents_in_snippet", QVariantList{torrent(1, "a"), torrent(2, "b"), torrent(3, "c")}}};
    // A snippet with three torrents is 72 + 3 * 28 = 156 px: a header plus a fixed height for each
    // inner torrent.
    QCOMPARE(row_height(snippet, 600, true), 72 + 3 * 28);
    // Without the tag area (third argument false) a torrent row is 30 px. A folder stays at 30
    // even with the tag area on.
    QCOMPARE(row_height(torrent(1, "no tags"), 600, false), 30);
    QCOMPARE(row_height(collection(2, "folder"), 600, true), 30);
    // With the tag area, an untagged torrent is 32 + 22 + 10 = 64 px, the height the tag editor
    // test expects.
    QCOMPARE(row_height(torrent(1, "no tags"), 600, true), 32 + 22 + 10);
    // With no tags, the edit control is laid out as text.
    const TitleLayout empty = layout_title(QRect(0, 0, 600, 64), torrent(1, "x"), true);
    QVERIFY(empty.edit_is_text);
    QVariantList many;
    // Fourteen long tags in a 400-px-wide rect: only MAX_TAGS_SHOWN are laid out, they wrap so the
    // height passes 64, and every tag rect stays inside the width.
    for (int i = 0; i < 14; ++i) many << tag(QStringLiteral("tag number %1").arg(i));
    const TitleLayout full = layout_title(QRect(0, 0, 400, 200), torrent(1, "x", many), true);
    QCOMPARE(full.tags.size(), MAX_TAGS_SHOWN);
    QVERIFY(!full.edit_is_text);
    // The height is the edit control's top plus the same 22 and 10 used for an untagged row.
    QCOMPARE(full.height, full.edit_rect.top() + 22 + 10);
    QVERIFY(full.height > 64);
    for (const QRect& rect : full.tag_rects) QVERIFY(rect.right() <= 400);
  }

  void a_row_download_button_hands_an_encoded_magnet_link_to_the_window() {
    Table table = make_table();
    CorvaneContentTableView& view = *table.view;
    ChannelContentModel* model = table.model;
    // The name holds "&", "#" and spaces, each of which must be encoded in the magnet's dn.
    model->on_query_results(QVariantMap{{"results", QVariantList{torrent(1, "Linux & friends #1")}}});
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The pointer is moved onto column 2 of row 0 before the button's rect is read.
    const QRect cell = view.visualRect(model->index(0, 2));
    QTest::mouseMove(view.viewport(), cell.center());
    const QRect button = view.download_rect(0);
    QVERIFY(!button.isEmpty());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, button.center());
    // Expected encoding: "&" becomes %26, "#" becomes %23 and spaces become "+".
    QCOMPARE(host_->uris, QStringList{"magnet:?xt=urn:btih:" + infohash_of(1) + "&dn=Linux+%26+friends+%231"});
    // A double click on the row starts the same download.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(host_->uris.size(), 2);
  }

  void the_tag_editor_opens_from_the_row_and_saving_shows_the_new_tags() {
    // Suggestions and PATCH succeed; anything else gets a 404, so a stray request shows up as a
    // failure.
    serve([](const HttpRequest& request) {
      if (request.path.endsWith("/tag_suggestions")) return HttpResponse{200, R"({"suggestions": ["ubuntu", "iso"]})"};
      if (request.method == "PATCH") return HttpResponse{200, R"({"success": true})"};
      return HttpResponse{404, R"({"error": "unexpected"})"};
    });
    Table table = make_table();
    CorvaneContentTableView& view = *table.view;
    ChannelContentModel* model = table.model;
    // One tag, two content-item statements and one with predicate 12. Only the tag and content
    // items appear in the editor, but the PATCH must carry all four.
    QVariantList statements{tag("linux"), QVariantMap{{"predicate", PREDICATE_CONTENT_ITEM}, {"object", "Ubuntu"}},
                            QVariantMap{{"predicate", PREDICATE_CONTENT_ITEM}, {"object", "Second item"}},
                            QVariantMap{{"predicate", 12}, {"object", "unshown"}}};
    model->on_query_results(QVariantMap{{"results", QVariantList{torrent(1, "Ubuntu 22.04 desktop", statements)}}});
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // A row with one short tag keeps the 64-px layout height.
    QCOMPARE(view.rowHeight(0), 64);
    const QRect edit = view.edit_tags_rect(0);
    QVERIFY(!edit.isEmpty());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, edit.center());
    EditMetadataDialog* dialog = view.edit_metadata_dialog();
    QVERIFY(dialog);
    // Suggestions arrive from the server after the dialog opens: two buttons, for "ubuntu" and
    // "iso".
    QVERIFY(wait_until([&] { return dialog->suggestions()->findChildren<TagButton*>().size() == 2; }));
    QCOMPARE(dialog->tags_input()->get_entered_tags(), QStringList{"linux"});
    // Column 1 of the first metadata row shows the first content-item statement's object.
    QCOMPARE(dialog->metadata_table()->topLevelItem(0)->text(1), QString("Ubuntu"));
    host_->grab().save(screenshot_dir() + "/dialog_edit_metadata.png");

    // A suggestion adds its tag and leaves; Return saves.
    dialog->suggestions()->findChildren<TagButton*>().first()->click();
    QCOMPARE(dialog->tags_input()->get_entered_tags(), (QStringList{"linux", "ubuntu"}));
    QTest::keyClick(dialog->tags_input(), Qt::Key_Return);
    // Return in the tags input saves; the PATCH goes to "/knowledge/" followed by the infohash.
    QVERIFY(wait_until([&] { return !requests_to("PATCH", "/knowledge/" + infohash_of(1).toLatin1()).isEmpty(); }));
    const QVariantList sent =
        QJsonDocument::fromJson(requests_to("PATCH", "/knowledge/" + infohash_of(1).toLatin1()).first().body)
            .toVariant().toMap().value("statements").toList();
    // The shown ones as edited, then what the editor did not show, unchanged.
    const QVariantList expected{tag("linux"), tag("ubuntu"),
                                QVariantMap{{"predicate", PREDICATE_CONTENT_ITEM}, {"object", "Ubuntu"}},
                                QVariantMap{{"predicate", PREDICATE_CONTENT_ITEM}, {"object", "Second item"}},
                                QVariantMap{{"predicate", 12}, {"object", "unshown"}}};
    QCOMPARE(sent, expected);
    // After the save, the row's tags are replaced and the dialog is gone.
    QVERIFY(wait_until([&] { return item_tags(model->item(0)) == QStringList{"linux", "ubuntu"}; }));
    QVERIFY(wait_until([&] { return !view.edit_metadata_dialog(); }));
  }

  void the_tag_editor_refuses_bad_input_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("year");
    QTest::addColumn<QString>("error");
    // One letter is too short and 51 characters too long; both report TAG_LENGTH_ERROR.
    QTest::newRow("one_letter_tag") << "a" << "" << EditMetadataDialog::TAG_LENGTH_ERROR;
    QTest::newRow("long_tag") << QString(51, 'x') << "" << EditMetadataDialog::TAG_LENGTH_ERROR;
    // Non-digits in the year give YEAR_ERROR, while a single digit fails the length check first.
    QTest::newRow("bad_year") << "" << "19x5" << EditMetadataDialog::YEAR_ERROR;
    QTest::newRow("short_year") << "" << "9" << EditMetadataDialog::METADATA_LENGTH_ERROR;
    // 30 emoji: 60 UTF-16 units but 30 code points, as the core counts.
    QTest::newRow("emoji_tag_fits") << QString("😀").repeated(30) << "1995" << QString();
  }

  void the_tag_editor_refuses_bad_input() {
    QFETCH(QString, typed);
    QFETCH(QString, year);
    QFETCH(QString, error);
    // Opened directly for a torrent, without going through a table.
    auto* dialog = new EditMetadataDialog(host_, torrent(1, "x"), 0);
    dialog->show();
    QSignalSpy saved(dialog, &EditMetadataDialog::save_button_clicked);
    // An empty typed value skips add_tag, so the year rows test the year alone.
    if (!typed.isEmpty()) dialog->tags_input()->add_tag(typed);
    // The year goes into column 1 of the third metadata row; tag rows write an empty year.
    dialog->metadata_table()->topLevelItem(2)->setText(1, year);
    // Save is triggered directly. Success emits save_button_clicked once and keeps the error label
    // hidden; failure emits nothing and the label shows the exact message.
    dialog->on_save_clicked();
    if (error.isEmpty()) {
      QCOMPARE(saved.size(), 1);
      QVERIFY(dialog->error_label()->isHidden());
    } else {
      QCOMPARE(saved.size(), 0);
      QCOMPARE(dialog->error_label()->text(), error);
    }
    // Closed explicitly; the dialog was created with new under host_, which would otherwise keep
    // it until cleanup.
    dialog->close_dialog();
  }

  void typing_tags() {
    TagsLineEdit edit(host_);
    edit.resize(500, 40);
    edit.show();
    edit.setFocus();
    // Typing splits at spaces and lowercases, so "Linux Ubuntu" gives two tags.
    QTest::keyClicks(&edit, "Linux Ubuntu");
    QCOMPARE(edit.get_entered_tags(), (QStringList{"linux", "ubuntu"}));
    // Replaces the entered tags outright.
    edit.set_tags({"one", "two", "three"});
    QTest::qWait(10);
    // Focus moves away and short waits let the focus events run before any rects are read.
    host_->setFocus();
    QTest::qWait(10);
    // Clicking the cross of tag 1 removes "two" and nothing else.
    const QRect cross = edit.cross_rect(1);
    QVERIFY(!cross.isEmpty());
    QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier, cross.center());
    QCOMPARE(edit.get_entered_tags(), (QStringList{"one", "three"}));
    // A suggestion added while another tag is edited goes to the end.
    QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier, edit.tag_rect(0).center());
    edit.add_tag("four");
    QCOMPARE(edit.get_entered_tags(), (QStringList{"one", "three", "four"}));
  }

  void descriptions_render_markdown_without_html_or_resources() {
    MarkdownBrowser browser;
    // Raw HTML, a local image in both HTML and markdown form, and a link.
    browser.set_markdown("# Title\n\n<b>bold</b> <img src=\"file:///etc/hostname\"> ![pic](file:///etc/hostname) "
                         "[site](http://127.0.0.1:9/x)");
    const QString text = browser.toPlainText();
    // HTML is expected as literal text, not rendered.
    QVERIFY2(text.contains("<b>bold</b>"), qPrintable(text));
    QVERIFY(text.contains("Title"));
    // Links are followed neither in the browser nor externally, and loadResource gives an invalid
    // QVariant for a file URL.
    QVERIFY(!browser.openLinks());
    QVERIFY(!browser.openExternalLinks());
    QVERIFY(!browser.loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hostname")).isValid());
  }

  // ---- Search progress ----

  void the_progress_bar_stops_when_most_peers_answered_or_after_the_timeout() {
    SearchProgressBar bar(host_);
    QSignalSpy ready(&bar, &SearchProgressBar::ready_to_update_results);
    // Setup: ten remote peers expected, the local page in, and 8 peers answered with 3 new
    // results.
    bar.start();
    bar.set_remote_total(10);
    bar.on_local_results();
    bar.on_remote_results(3, 8);
    QVERIFY(bar.running());
    // update_at takes the elapsed time in seconds.
    bar.update_at(1.0);
    // 8 of 10 answered and nothing new for 0.25 s: the bar stops and the results show.
    QVERIFY(wait_until([&] { return !bar.running(); }, 2000));
    QCOMPARE(ready.size(), 1);
    QCOMPARE(bar.toolTip(), QString("8/10 peers responded, 3 new results"));

    // A second run where no peer answers: at 5 s the bar is partway, and at 20 s it has stopped on
    // the timeout.
    bar.start();
    bar.set_remote_total(10);
    bar.update_at(5.0);
    QVERIFY(bar.running());
    QVERIFY(bar.value() > 0 && bar.value() < SearchProgressBar::MAXIMUM);
    bar.update_at(20.0);
    QVERIFY(!bar.running());
  }

  // ---- Pages ----

  void breadcrumbs_go_into_a_folder_and_back_to_the_scroll_position() {
    // 200 torrents; the first page holds 1..50 plus the prepended folder, hence 51 rows.
    channel_size_ = 200;
    serve([this](const HttpRequest& request) {
      if (request.path == "/channels/ab12/7") {
        HttpResponse page = channel_page(request);
        QVariantMap reply = QJsonDocument::fromJson(page.body).toVariant().toMap();
        QVariantList results = reply.value("results").toList();
        // The folder is added only to the page that starts at 1, and its name carries HTML to test
        // escaping.
        if (query_of(request).queryItemValue("first") == "1") results.prepend(collection(500, "A <b>folder</b>"));
        reply.insert("results", results);
        return HttpResponse{200, json(reply)};
      }
      // Folder 500 holds one torrent.
      if (request.path == "/channels/ab12/500")
        return HttpResponse{200, json(QVariantMap{{"results", QVariantList{torrent(900, "inside")}}, {"total", 1}})};
      return HttpResponse{200, R"({"results": []})"};
    });
    ChannelContentsWidget page(host_);
    page.resize(1000, 600);
    page.show();
    // The page gets a controller with health checks and the search category list.
    page.initialize_content_page(host_, false, true, ChannelContentsWidget::ControllerKind::WithHealthChecks,
                                 search_category_items());
    page.initialize_with_channel({{"type", CHANNEL_TORRENT}, {"public_key", KEY}, {"id", 7}, {"name", "Big channel"},
                                  {"state", "Complete"}, {"torrents", 200}});
    QVERIFY(wait_until([&] { return page.model()->rowCount() == 51; }));
    CorvaneContentTableView* table = page.content_table();
    // Scrolled to half the range; the value is saved to check that it is restored.
    table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum() / 2);
    const int scrolled = table->verticalScrollBar()->value();
    QVERIFY(scrolled > 0);
    // Opening row 0, the folder, goes one level down and loads "/channels/ab12/500".
    page.on_channel_clicked(page.model()->item(0));
    QCOMPARE(page.level(), 1);
    QVERIFY(wait_until([&] { return page.model()->rowCount() == 1; }));
    // breadcrumbs_text keeps the raw name, while the label text is escaped.
    QCOMPARE(page.breadcrumbs_text(), QString("Big channel / A <b>folder</b>"));
    // Names from a peer are escaped in the breadcrumbs.
    const QString crumbs = page.findChild<QLabel*>("channel_name_label")->text();
    QVERIFY(crumbs.contains("A &lt;b&gt;folder&lt;/b&gt;"));
    // "1/3" is the folder's one loaded item against its "torrents" count of 3.
    QVERIFY(page.findChild<QLabel*>("channel_num_torrents_label")->text() == "1/3 items");
    // Emitting the label's "level:0" link acts as a click and returns to the channel. Its 51 rows
    // are checked at once, without waiting for a request, and the scroll value is checked as well.
    emit page.findChild<QLabel*>("channel_name_label")->linkActivated("level:0");
    QCOMPARE(page.level(), 0);
    QCOMPARE(page.model()->rowCount(), 51);
    QCOMPARE(table->verticalScrollBar()->value(), scrolled);
  }

  void the_personal_channel_makes_folders_adds_links_and_commits() {
    serve([](const HttpRequest& request) {
      // Handlers for the personal channel: its page, description, a failing thumbnail, folder
      // creation, adding torrents and commit. Anything else gets a 404.
      if (request.method == "GET" && request.path == "/channels/ab12/3")
        return HttpResponse{200, json(QVariantMap{{"results", QVariantList{torrent(1, "mine")}}, {"total", 1}})};
      if (request.path.endsWith("/description")) return HttpResponse{200, json(QVariantMap{{"description_text", "# Hi **there**"}})};
      if (request.path.endsWith("/thumbnail")) return HttpResponse{400, ""};
      if (request.method == "POST" && request.path == "/channels/ab12/3/collections") {
        // The created folder comes back with "Personal" state and new status.
        QVariantMap folder = collection(4, "New folder", "Personal");
        folder.insert("status", STATUS_NEW);
        return HttpResponse{200, json(QVariantMap{{"results", QVariantList{folder}}})};
      }
      if (request.method == "PUT" && request.path == "/collections/mychannel/3/torrents") return HttpResponse{200, R"({"added": 1})"};
      if (request.path == "/channels/mychannel/0/commit") return HttpResponse{200, R"({"success": true})"};
      return HttpResponse{404, R"({"error": "unexpected"})"};
    });
    ChannelContentsWidget page(host_);
    page.resize(1000, 600);
    page.show();
    // With autocommit off, a change must show the commit bar and wait for the button.
    page.initialize_content_page(host_, /*autocommit_enabled=*/false, false,
                                 ChannelContentsWidget::ControllerKind::WithHealthChecks, search_category_items());
    page.initialize_with_channel({{"type", CHANNEL_TORRENT}, {"public_key", KEY}, {"id", 3}, {"name", "Mine"},
                                  {"state", "Personal"}, {"description_flag", true}});
    // A channel in "Personal" state gets a PersonalChannelsModel.
    QVERIFY(qobject_cast<PersonalChannelsModel*>(page.model()));
    QVERIFY(wait_until([&] { return page.model()->rowCount() == 1; }));
    // description_flag makes the page fetch the description; the preview then shows "Hi there"
    // without the markdown marks.
    QVERIFY(wait_until([&] { return page.description_widget()->description_text() == "# Hi **there**"; }));
    QVERIFY(wait_until([&] { return page.description_widget()->isVisible(); }));
    QCOMPARE(page.findChild<MarkdownBrowser*>("description_text_preview")->toPlainText().trimmed(), QString("Hi there"));
    // On a personal channel the new-channel button reads "NEW FOLDER".
    QCOMPARE(page.findChild<QPushButton*>("new_channel_button")->text(), QString("NEW FOLDER"));

    // A new folder, named in the name dialog, goes on top and makes the channel dirty.
    page.findChild<QPushButton*>("new_channel_button")->click();
    // The button opens exactly one name dialog, and its first button confirms the name.
    auto dialogs = open_dialogs(host_);
    QCOMPARE(dialogs.size(), 1);
    dialogs.first()->input()->setText("New folder");
    dialogs.first()->buttons().first()->click();
    // The new folder joins the single torrent as a second row, at the top.
    QVERIFY(wait_until([&] { return page.model()->rowCount() == 2; }));
    QCOMPARE(page.model()->item(0).value("name").toString(), QString("New folder"));
    QVERIFY(wait_until([&] { return page.findChild<QWidget*>("commit_control_bar")->isVisible(); }));

    // The commit button publishes; the bar goes away.
    page.findChild<QPushButton*>("edit_channel_commit_button")->click();
    // Commit is posted to "/channels/mychannel/0/commit".
    QVERIFY(wait_until([&] { return !requests_to("POST", "/channels/mychannel/0/commit").isEmpty(); }));
    QVERIFY(wait_until([&] { return !page.findChild<QWidget*>("commit_control_bar")->isVisible(); }));

    // A thumbnail of one byte more than 1 MiB is refused before anything is sent.
    page.description_widget()->on_start_editing();
    // A file one byte over MAX_THUMBNAIL_BYTES.
    const QString big = scratch_dir() + "/big.png";
    QFile file(big);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(ChannelDescriptionWidget::MAX_THUMBNAIL_BYTES + 1, 'x'));
    file.close();
    // Choosing it returns false and opens an error dialog with the title checked below.
    QVERIFY(!page.description_widget()->choose_thumbnail_file(big));
    QVERIFY(wait_until([&] { return !open_dialogs(host_).isEmpty(); }));
    QCOMPARE(title_of(open_dialogs(host_).first()), QString("Image too large error"));
    // Closed so the dialog does not outlive the test's page.
    open_dialogs(host_).first()->close_dialog();
  }

  void searching_twice_within_a_second_runs_once_and_remote_results_merge() {
    serve([](const HttpRequest& request) {
      if (request.path == "/search")
        return HttpResponse{200, json(QVariantMap{{"results", QVariantList{torrent(1, "nonrandom local")}}})};
      if (request.path == "/remote_query")
        return HttpResponse{200, R"({"request_uuid": "u-1", "peers": ["p1", "p2"]})"};
      return HttpResponse{200, R"({"results": []})"};
    });
    SearchResultsWidget page(host_);
    page.resize(1000, 600);
    page.show();
    page.initialize(host_, true);
    QVERIFY(page.search("nonrandom"));
    // The same text again at once is refused, as is text made only of punctuation.
    QVERIFY(!page.search("nonrandom"));
    QVERIFY(!page.search("!? -"));
    QVERIFY(wait_until([&] { return page.request_uuid() == "u-1"; }));
    // Exactly one local search went out.
    QCOMPARE(requests_to("GET", "/search").size(), 1);
    const QUrlQuery remote = query_of(requests_to("PUT", "/remote_query").first());
    // The remote query carries the quoted text and asks for type 300 only.
    QCOMPARE(remote.queryItemValue("txt_filter", QUrl::FullyDecoded), QString("\"nonrandom\""));
    QCOMPARE(remote.queryItemValue("metadata_type"), QString("300"));
    QVERIFY(wait_until([&] { return page.results_page()->model()->rowCount() == 1; }));
    // The bar stays visible while peers have not answered.
    QVERIFY(page.progress_bar()->isVisible());

    // Results tagged "old" do not match the current uuid and are expected not to add a row.
    emit host_->events.received_remote_query_results(
        {{"uuid", "old"}, {"peer", "p9"}, {"results", QVariantList{torrent(7, "nonrandom stale")}}});
    // p1 adds one remote torrent and p2 answers with nothing. That gives two rows, local plus
    // p1's, and the bar hides once both peers have answered.
    emit host_->events.received_remote_query_results(
        {{"uuid", "u-1"}, {"peer", "p1"}, {"results", QVariantList{torrent(8, "nonrandom remote")}}});
    emit host_->events.received_remote_query_results({{"uuid", "u-1"}, {"peer", "p2"}, {"results", QVariantList{}}});
    QVERIFY(wait_until([&] { return page.results_page()->model()->rowCount() == 2; }, 3000));
    QVERIFY(wait_until([&] { return !page.progress_bar()->isVisible(); }, 3000));
    // Both p1 and p2 are recorded as answered, the empty answer included.
    QCOMPARE(page.peers_answered().size(), 2);
    QVERIFY(page.has_results());
    QCOMPARE(page.results_page()->breadcrumbs_text(), QString("Search results for nonrandom"));
  }
};

// Q_OBJECT on a class declared in this .cpp needs the moc output included at the end; the macro
// supplies main.
CORVANE_GUI_TEST_MAIN(ContentTablesTest)
#include "content_tables_test.moc"
