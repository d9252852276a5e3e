// The trust graph page, offscreen against a small HTTP server on 127.0.0.1 standing in for the
// core: fetching on show and on refresh, drawing nodes and edges where the core placed them,
// node sizes and colours, selecting a node, and answers it must not draw.
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>

#include "gui/network/request_manager.hpp"
#include "gui/widgets/trust_graph_page.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// One terabyte as 1024 to the fourth power bytes, the unit the size rows are written in.
constexpr double TB = 1099511627776.0;
// Three keys of equal length that differ only in their repeated character, so each node in the
// assertions can be told apart.
const QString ROOT_KEY = QString(148, 'a');
const QString HELPER_KEY = QString(148, 'b');
const QString TAKER_KEY = QString(148, 'c');

// A node as the core sends it: its key, an x and y position, and the bytes it gave and took.
QVariantMap node(const QString& key, double x, double y, double up, double down) {
  return {{"key", key}, {"pos", QVariantList{x, y}}, {"total_up", up}, {"total_down", down}};
}

// A trustview answer with ROOT_KEY as the root. Each edge is a list of indexes into nodes.
QByteArray trustview(const QVariantList& nodes, const QVariantList& edges, int num_tx) {
  return QJsonDocument::fromVariant(QVariantMap{{"root_public_key", ROOT_KEY},
                                                {"graph", QVariantMap{{"node", nodes}, {"edge", edges}}},
                                                {"bootstrap", 0},
                                                {"num_tx", num_tx}})
      .toJson();
}

// The root gave 2000 and took 500. The helper gave 2 TB and took nothing. The taker gave nothing
// and took 3000. The tests below expect these to come out as the root, helpful and selfish
// colours.
const QVariantList THREE_NODES = {node(ROOT_KEY, 0, 0, 2000, 500), node(HELPER_KEY, 1, -1, 2 * TB, 0),
                                  node(TAKER_KEY, -1, 1, 0, 3000)};

}  // namespace

// Each test function gets a fresh server and request manager from init and loses them in cleanup.
class TrustGraphTest : public QObject {
  Q_OBJECT

  std::unique_ptr<LocalHttpServer> server_;
  std::unique_ptr<RequestManager> manager_;
  // The handler reads answer_ when a request arrives. A test that sets it before showing the page
  // therefore changes what the page fetches.
  QByteArray answer_;

  // The page has no parent, so the caller owns it; the tests hold it in a unique_ptr.
  TrustGraphPage* make_page() {
    auto* page = new TrustGraphPage();
    page->initialize_trust_graph();
    page->resize(800, 600);
    return page;
  }

  // Counts only /trustview requests with refresh=1. Showing the page yields 1, and a click on
  // refresh yields 2.
  int trustview_requests() const {
    int count = 0;
    for (const auto& request : server_->requests())
      if (request.path == "/trustview" && QUrlQuery(QString::fromLatin1(request.query)).queryItemValue("refresh") == "1")
        ++count;
    return count;
  }

 private slots:
  // The default answer has three nodes, edges from the root to each of the others, and 2
  // transactions.
  void init() {
    answer_ = trustview(THREE_NODES, {QVariantList{0, 1}, QVariantList{0, 2}}, 2);
    server_ = std::make_unique<LocalHttpServer>([this](const HttpRequest&) { return HttpResponse{200, answer_}; });
    QVERIFY(server_->listen());
    manager_ = std::make_unique<RequestManager>();
    manager_->set_api_port(server_->port());
    // Makes this manager the shared one for the page's fetches, pointed at the local server's
    // port.
    RequestManager::set_shared(manager_.get());
  }

  // The shared pointer is cleared before the manager it points at is destroyed.
  void cleanup() {
    RequestManager::set_shared(nullptr);
    manager_.reset();
    server_.reset();
  }

  // The rows for the test of the same name, read by QFETCH. In took_a_kilobyte the expected size
  // is 10/512 + 0.01, about 0.0295.
  void node_sizes_and_colours_follow_what_a_peer_gave_and_took_data() {
    QTest::addColumn<double>("up");
    QTest::addColumn<double>("down");
    QTest::addColumn<bool>("root");
    QTest::addColumn<double>("size");
    QTest::addColumn<QColor>("color");
    QTest::newRow("two_terabytes_given") << 2 * TB << 0.0 << false << 0.06 << trust_colors::HELPFUL;
    QTest::newRow("even") << 500.0 << 500.0 << false << 0.01 << trust_colors::NEUTRAL;
    QTest::newRow("even_root") << 0.0 << 0.0 << true << 0.1 << trust_colors::ROOT;
    QTest::newRow("took_a_kilobyte") << 0.0 << 1024.0 << false << 10.0 / 512 + 0.01 << trust_colors::SELFISH;
    QTest::newRow("beyond_ten_terabytes") << 11 * TB << 0.0 << false << 0.1 << trust_colors::HELPFUL;
  }

  void node_sizes_and_colours_follow_what_a_peer_gave_and_took() {
    QFETCH(double, up);
    QFETCH(double, down);
    QFETCH(bool, root);
    QFETCH(double, size);
    QFETCH(QColor, color);
    // Sizes are compared within 1e-12 because the expected value is a floating-point result.
    QVERIFY(qAbs(trust_node_size(up, down, root) - size) < 1e-12);
    QCOMPARE(trust_node_color(up, down, root), color);
  }

  void showing_the_page_fetches_and_draws_the_graph_where_the_core_placed_it() {
    std::unique_ptr<TrustGraphPage> page(make_page());
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    // The fetch is asynchronous, so QTRY waits for the three nodes to be drawn.
    QTRY_COMPARE(page->node_count(), 3);
    QCOMPARE(trustview_requests(), 1);
    QCOMPARE(page->edge_count(), 2);
    QCOMPARE(page->num_tx(), 2);
    QCOMPARE(page->root_public_key(), ROOT_KEY);
    QVERIFY(page->findChild<QLabel*>("trust_graph_explanation_label")
                ->text()
                .contains("It shows <strong>2</strong> interactions made by <strong>3</strong> users."));
    const QString legend = page->findChild<QLabel*>("trust_graph_status_bar")->text();
    for (const char* part : {"● Helpful user", "● Selfish user", "● Unknown", "● Selected"})
      QVERIFY2(legend.contains(QString::fromUtf8(part)), part);
    // Once the graph has been drawn, the progress bar must be hidden.
    QVERIFY(!page->findChild<QWidget*>("trust_graph_progress_bar")->isVisible());

    // Items follow the order of nodes in the answer, so index 0 is the root, which is tested right
    // below.
    const auto& items = page->view()->node_items();
    QVERIFY(items[0]->is_root());
    QCOMPARE(items[0]->brush().color(), trust_colors::ROOT);
    QCOMPARE(items[1]->brush().color(), trust_colors::HELPFUL);
    QCOMPARE(items[2]->brush().color(), trust_colors::SELFISH);
    // Graph y grows upwards.
    QCOMPARE(items[1]->pos(), QPointF(1, 1));
    QCOMPARE(items[2]->pos(), QPointF(-1, -1));
    // The root node must not be movable; the other nodes must be.
    QVERIFY(!(items[0]->flags() & QGraphicsItem::ItemIsMovable));
    QVERIFY(items[1]->flags() & QGraphicsItem::ItemIsMovable);
    page->grab().save(QDir(screenshot_dir()).filePath("trust_graph_page_offscreen.png"));

    // Refreshing asks again.
    QTest::mouseClick(page->findChild<QPushButton*>("tr_control_refresh_btn"), Qt::LeftButton);
    // A second request with refresh=1 shows that the refresh button fetched again.
    QTRY_COMPARE(trustview_requests(), 2);
  }

  void clicking_a_node_selects_it_and_shows_its_figures() {
    std::unique_ptr<TrustGraphPage> page(make_page());
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    QTRY_COMPARE(page->node_count(), 3);
    auto* view = page->view();
    // Maps a node's scene position into viewport coordinates and clicks there.
    const auto click = [&](int index) {
      QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->mapFromScene(view->node_position(index)));
    };
    click(2);
    QCOMPARE(page->selected_key(), TAKER_KEY);
    QCOMPARE(view->node_items()[2]->brush().color(), trust_colors::SELECTED);
    const QString key_text = page->findChild<QLabel*>("tr_selected_node_pub_key")->text();
    // The key label is "User" in bold, 16 non-breaking spaces, then the key's first 74 characters
    // and "...".
    QVERIFY(key_text.startsWith("<b>User</b>" + QString("&nbsp;").repeated(16) + TAKER_KEY.left(74) + "..."));
    const QString stats = page->findChild<QLabel*>("tr_selected_node_stats")->text();
    QVERIFY(stats.contains("<b>Bandwidth</b>"));
    for (const char* label : {"Given", "Taken", "Balance"}) QVERIFY2(stats.contains(label), label);
    // The taker gave 0 and took 3000, so its balance is -3000 bytes, about -2.93 kB, shown as -2.9
    // kB.
    QVERIFY(stats.contains("-2.9 kB"));
    QVERIFY(stats.contains("#ff0000"));  // a negative balance is red

    // Selecting the helper moves the selection: the taker returns to the selfish colour.
    click(1);
    QCOMPARE(page->selected_key(), HELPER_KEY);
    QCOMPARE(view->node_items()[2]->brush().color(), trust_colors::SELFISH);
    QCOMPARE(view->node_items()[1]->brush().color(), trust_colors::SELECTED);
  }

  void answers_without_edges_draw_nodes_and_answers_without_a_graph_are_ignored() {
    // Set before the page is shown, so the first fetch receives two nodes and no edges.
    answer_ = trustview({node(ROOT_KEY, 0, 0, 0, 0), node(HELPER_KEY, 1, 0, 5, 0)}, {}, 0);
    std::unique_ptr<TrustGraphPage> page(make_page());
    page->show();
    QTRY_COMPARE(page->node_count(), 2);
    QCOMPARE(page->edge_count(), 0);

    // An answer with no graph is ignored, and the nodes drawn before stay.
    page->on_received_data(QVariantMap{{"error", "nothing"}});
    QCOMPARE(page->node_count(), 2);
    // Edges naming nodes that are not there are not drawn.
    page->on_received_data(QJsonDocument::fromJson(trustview(THREE_NODES, {QVariantList{0, 7}, QVariantList{1}}, 1))
                               .toVariant());
    // The three nodes are still drawn. The edge {1}, which has just one index, is not drawn
    // either.
    QCOMPARE(page->node_count(), 3);
    QCOMPARE(page->edge_count(), 0);
  }
};

CORVANE_GUI_TEST_MAIN(TrustGraphTest)
#include "trust_graph_test.moc"
