/*
 * Shows the user's trust graph from the core, fetched with GET "trustview" through RequestManager.
 * Each node becomes a disc sized by the gap between what it gave and took and coloured by which
 * side is larger, and each edge becomes a line. TrustNodeItem keeps its edges' ends on its centre
 * when dragged and reports clicks through the view's node_clicked signal, which the page routes to
 * select_node to show the figures. initialize_trust_graph must run first; until then showEvent
 * does not fetch and on_received_data ignores answers. set_graph deletes every old item, so the
 * page drops its selected pointer before calling it.
 */
#include "gui/widgets/trust_graph_page.hpp"

#include <cmath>

#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "gui/network/request_manager.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/formatting.hpp"

namespace corvane::gui {

namespace {

// Binary terabyte in bytes; it sets the thresholds of trust_node_size.
constexpr double TERABYTE = 1099511627776.0;  // 2^40
// The drawing shows -1..1 on both axes plus room for the discs at the rim.
const QRectF VISIBLE_AREA(-1.15, -1.15, 2.3, 2.3);

// color.name() gives "#rrggbb", which is put in an inline style.
QString colored(const QColor& color, const QString& text) {
  return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(color.name(), text);
}

// A small label chip: light grey background, dark bold text.
QString chip(const QString& text) {
  // The label text is escaped with html_escape.
  return QStringLiteral("<span style=\"background-color:#e4e4e4; color:#222222; font-weight:bold;\">&nbsp;%1&nbsp;</span>")
      .arg(html_escape(text));
}

// Formats the magnitude and prefixes a minus. Example: -2048 becomes "-" plus format_size(2048).
QString signed_size(double bytes) {
  return bytes < 0 ? QStringLiteral("-") + format_size(-bytes) : format_size(bytes);
}

}  // namespace

// Only the absolute gap counts. Examples: a gap of 0 gives 0.1 for the root and 0.01 for a peer. A
// peer gap of 1024 bytes gives log2 10/512 + 0.01, about 0.0295. A gap of 2 TB gives 0.05 + 0.01 =
// 0.06. Any gap above 10 TB gives 0.1, matching the middle formula's value at exactly 10 TB.
double trust_node_size(double total_up, double total_down, bool is_root) {
  const double minimum = is_root ? 0.1 : 0.01;
  const double difference = std::abs(total_up - total_down);
  if (difference == 0) return minimum;
  if (difference > 10 * TERABYTE) return 0.1;
  if (difference > TERABYTE) return 0.05 + 0.005 * difference / TERABYTE;
  return std::log2(difference) / 512 + minimum;
}

QColor trust_node_color(double total_up, double total_down, bool is_root) {
  // The root check comes first, so the root never takes a balance colour.
  if (is_root) return trust_colors::ROOT;
  if (total_up > total_down) return trust_colors::HELPFUL;
  if (total_up == total_down) return trust_colors::NEUTRAL;
  return trust_colors::SELFISH;
}

// ---- nodes

TrustNodeItem::TrustNodeItem(TrustGraphView* view, QVariantMap node, bool is_root, double size)
    : QGraphicsEllipseItem(-size / 2, -size / 2, size, size),
      view_(view),
      node_(std::move(node)),
      is_root_(is_root),
      base_color_(trust_node_color(node_.value(QStringLiteral("total_up")).toDouble(),
                                   node_.value(QStringLiteral("total_down")).toDouble(), is_root)) {
  setPen(Qt::NoPen);
  setBrush(base_color_);
  // Z 1 draws discs above the edge lines (0) and under the "YOU" label (2).
  setZValue(1);
  setCursor(Qt::PointingHandCursor);
  // The user may pull peers apart to see them; the root stays at the centre.
  setFlag(ItemIsMovable, !is_root_);
  // Without this flag, itemChange never receives ItemPositionHasChanged and edges would not follow
  // a dragged disc.
  setFlag(ItemSendsGeometryChanges, true);
}

// Deselecting restores the colour computed from the node's balance.
void TrustNodeItem::set_selected_look(bool selected) { setBrush(selected ? trust_colors::SELECTED : base_color_); }

// at_start true means this node is the line's P1, otherwise its P2.
void TrustNodeItem::add_edge(QGraphicsLineItem* edge, bool at_start) { edges_.emplace_back(edge, at_start); }

QVariant TrustNodeItem::itemChange(GraphicsItemChange change, const QVariant& value) {
  if (change == ItemPositionHasChanged) {
    for (auto& [edge, at_start] : edges_) {
      auto line = edge->line();
      // Only this node's end of each line moves; the other end stays on its own node.
      if (at_start) line.setP1(pos());
      else line.setP2(pos());
      edge->setLine(line);
    }
  }
  return QGraphicsEllipseItem::itemChange(change, value);
}

void TrustNodeItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  // The event is still passed to the base class so that pressing also starts a drag.
  if (event->button() == Qt::LeftButton) emit view_->node_clicked(this);
  QGraphicsEllipseItem::mousePressEvent(event);
}

// ---- the drawing

TrustGraphView::TrustGraphView(QWidget* parent) : QGraphicsView(parent), scene_(new QGraphicsScene(this)) {
  setObjectName(QStringLiteral("trust_graph_view"));
  setScene(scene_);
  setBackgroundBrush(QColor(0x22, 0x22, 0x22));
  setRenderHint(QPainter::Antialiasing, true);
  setContextMenuPolicy(Qt::NoContextMenu);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  // A fixed scene rect stops the scene from growing when nodes are dragged past the rim, so fit()
  // keeps the same frame.
  scene_->setSceneRect(VISIBLE_AREA);
  // With empty lists, the drawing holds only the "YOU" label until data arrives.
  set_graph({}, {}, {});
}

void TrustGraphView::set_graph(const QVariantList& nodes, const QVariantList& edges, const QString& root_key) {
  // scene_->clear deletes every item, so the pointers in nodes_ are stale and are dropped at once.
  scene_->clear();
  nodes_.clear();
  edge_count_ = 0;

  for (const auto& value : nodes) {
    const auto node = value.toMap();
    // An empty root_key matches no node, so then no disc is drawn as root.
    const bool is_root = !root_key.isEmpty() && node.value(QStringLiteral("key")).toString() == root_key;
    const double size = trust_node_size(node.value(QStringLiteral("total_up")).toDouble(),
                                        node.value(QStringLiteral("total_down")).toDouble(), is_root);
    auto* item = new TrustNodeItem(this, node, is_root, size);
    // Missing coordinates read as 0. Example: pos [0.5, 0.2] lands at scene point (0.5, -0.2).
    const auto pos = node.value(QStringLiteral("pos")).toList();
    // Graph y grows upwards, the scene's downwards.
    item->setPos(pos.value(0).toDouble(), -pos.value(1).toDouble());
    scene_->addItem(item);
    nodes_.push_back(item);
  }

  QPen edge_pen(QColor(100, 100, 100, 150));
  // Cosmetic means the width is in pixels. A scene only 2.3 units wide would otherwise scale the
  // pen with the fit.
  edge_pen.setCosmetic(true);
  for (const auto& value : edges) {
    const auto pair = value.toList();
    const int from = pair.value(0, -1).toInt();
    const int to = pair.value(1, -1).toInt();
    // Only pairs of exactly two in-range node positions become lines; other pairs are skipped. A
    // missing entry reads as -1, which fails the range test.
    if (pair.size() != 2 || from < 0 || to < 0 || from >= static_cast<int>(nodes_.size()) ||
        to >= static_cast<int>(nodes_.size()))
      continue;
    // The line starts at the current disc centres, and add_edge then makes it follow both discs.
    auto* line = scene_->addLine(QLineF(nodes_[from]->pos(), nodes_[to]->pos()), edge_pen);
    line->setZValue(0);
    nodes_[from]->add_edge(line, true);
    nodes_[to]->add_edge(line, false);
    ++edge_count_;
  }

  auto* you = scene_->addSimpleText(tr_default("YOU"));
  you->setBrush(QColor(0xcd, 0xcd, 0xcd));
  // The label keeps its pixel size under the view's scaling. The translation below is therefore in
  // pixels, around the scene origin.
  you->setFlag(QGraphicsItem::ItemIgnoresTransformations, true);
  const auto bounds = you->boundingRect();
  // Just above the root's disc, centred.
  you->setTransform(QTransform::fromTranslate(-bounds.width() / 2, -bounds.height() - 10));
  you->setZValue(2);
  // Taking no mouse buttons lets clicks reach the disc underneath.
  you->setAcceptedMouseButtons(Qt::NoButton);
}

QPointF TrustGraphView::node_position(int index) const {
  // An out-of-range index returns the null point (0,0).
  if (index < 0 || index >= static_cast<int>(nodes_.size())) return {};
  return nodes_[index]->pos();
}

// Called on resize and show, so the -1..1 square always fills the view and stays square.
void TrustGraphView::fit() { fitInView(VISIBLE_AREA, Qt::KeepAspectRatio); }

void TrustGraphView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  fit();
}

void TrustGraphView::showEvent(QShowEvent* event) {
  QGraphicsView::showEvent(event);
  fit();
}

// Ignoring the wheel keeps the zoom fixed and lets the event go on to the parent widget.
void TrustGraphView::wheelEvent(QWheelEvent* event) { event->ignore(); }

// ---- the page

TrustGraphPage::TrustGraphPage(QWidget* parent) : QWidget(parent) {}

void TrustGraphPage::initialize_trust_graph() {
  // The guard makes repeat calls do nothing, so the form is loaded and connected only once.
  if (initialized_) return;
  initialized_ = true;
  load_form_into(QStringLiteral("trustgraphpage.ui"), this);
  explanation_ = find_child<QLabel>(this, QStringLiteral("trust_graph_explanation_label"));
  status_bar_ = find_child<QLabel>(this, QStringLiteral("trust_graph_status_bar"));
  selected_key_label_ = find_child<QLabel>(this, QStringLiteral("tr_selected_node_pub_key"));
  selected_stats_label_ = find_child<QLabel>(this, QStringLiteral("tr_selected_node_stats"));
  progress_bar_ = find_child<QProgressBar>(this, QStringLiteral("trust_graph_progress_bar"));
  progress_bar_->hide();

  auto* plot = find_child<QWidget>(this, QStringLiteral("trust_graph_plot_widget"));
  // The view fills the form's plot placeholder with no margins.
  auto* layout = new QVBoxLayout(plot);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new TrustGraphView(plot);
  layout->addWidget(view_);
  connect(view_, &TrustGraphView::node_clicked, this, &TrustGraphPage::select_node);
  connect(find_child<QPushButton>(this, QStringLiteral("tr_control_refresh_btn")), &QPushButton::clicked, this,
          &TrustGraphPage::fetch_graph);
}

void TrustGraphPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each show re-fetches once the page is set up; before that, nothing is fetched.
  if (initialized_) fetch_graph();
}

void TrustGraphPage::fetch_graph() {
  // A new fetch replaces any pending one. pending_ is a QPointer, so it reads null once that
  // request object is gone.
  if (pending_) pending_->cancel();
  auto* manager = RequestManager::shared();
  // Without a shared manager, no request is made and the drawing is left as it is.
  if (!manager) return;
  RequestOptions options;
  options.url_params = {{QStringLiteral("refresh"), 1}};
  options.priority = QNetworkRequest::LowPriority;
  options.context = this;
  pending_ = manager->get(QStringLiteral("trustview"), [this](const QVariant& result) { on_received_data(result); },
                          options);
}

void TrustGraphPage::on_received_data(const QVariant& result) {
  const auto reply = result.toMap();
  // The labels and view exist only after initialize_trust_graph, so answers that arrive earlier,
  // or carry no graph, are dropped.
  if (!reply.contains(QStringLiteral("graph")) || !initialized_) return;
  const auto graph = reply.value(QStringLiteral("graph")).toMap();
  const auto nodes = graph.value(QStringLiteral("node")).toList();
  const auto edges = graph.value(QStringLiteral("edge")).toList();
  root_key_ = reply.value(QStringLiteral("root_public_key")).toString();
  num_tx_ = reply.value(QStringLiteral("num_tx")).toInt();

  explanation_->setText(tr_format("The graph below is based on your historical interactions with other users in the "
                                  "network. It shows <strong>%1</strong> interactions made by <strong>%2</strong> "
                                  "users.<br/>",
                                  {QString::number(num_tx_), QString::number(nodes.size())}));
  status_bar_->setText(colored(trust_colors::HELPFUL, tr_default("● Helpful user")) + QStringLiteral("&nbsp;&nbsp;") +
                       colored(trust_colors::SELFISH, tr_default("● Selfish user")) + QStringLiteral("&nbsp;&nbsp;") +
                       colored(trust_colors::NEUTRAL, tr_default("● Unknown")) + QStringLiteral("&nbsp;&nbsp;") +
                       colored(trust_colors::SELECTED, tr_default("● Selected")));
  // Cleared before set_graph, which deletes the selected disc along with the rest.
  selected_ = nullptr;
  selected_key_label_->clear();
  selected_stats_label_->clear();
  view_->set_graph(nodes, edges, root_key_);
}

void TrustGraphPage::select_node(TrustNodeItem* item) {
  if (selected_) selected_->set_selected_look(false);
  selected_ = item;
  // Passing nullptr only clears the selection look and leaves the labels as they are.
  if (!item) return;
  item->set_selected_look(true);
  const auto& node = item->node();
  const double up = node.value(QStringLiteral("total_up")).toDouble();
  const double down = node.value(QStringLiteral("total_down")).toDouble();
  const double balance = up - down;
  QString nbsp;
  for (int i = 0; i < 16; ++i) nbsp += QStringLiteral("&nbsp;");
  // At most the first 74 characters of the key are shown, and "..." follows in every case.
  selected_key_label_->setText(tr_default("<b>User</b>") + nbsp +
                               html_escape(node.value(QStringLiteral("key")).toString().left(74)) +
                               QStringLiteral("..."));
  // Green when the node gave more than it took, red when it took more, and the default text colour
  // at zero.
  const QColor balance_color = balance > 0   ? QColor(QStringLiteral("green"))
                               : balance < 0 ? QColor(QStringLiteral("red"))
                                             : trust_colors::DEFAULT_TEXT;
  selected_stats_label_->setText(tr_default("<b>Bandwidth</b>") + QStringLiteral("&nbsp;&nbsp;") +
                                 chip(tr_default("Given")) + QStringLiteral("&nbsp;") + format_size(up) +
                                 QStringLiteral("&nbsp;&nbsp;") + chip(tr_default("Taken")) + QStringLiteral("&nbsp;") +
                                 format_size(down) + QStringLiteral("&nbsp;&nbsp;") + chip(tr_default("Balance")) +
                                 QStringLiteral("&nbsp;") + colored(balance_color, signed_size(balance)));
}

// Both counts are 0 until initialize_trust_graph has created the view.
int TrustGraphPage::node_count() const { return view_ ? static_cast<int>(view_->node_items().size()) : 0; }
int TrustGraphPage::edge_count() const { return view_ ? view_->edge_count() : 0; }

QString TrustGraphPage::selected_key() const {
  // Empty when no node is selected.
  return selected_ ? selected_->node().value(QStringLiteral("key")).toString() : QString();
}

}  // namespace corvane::gui
