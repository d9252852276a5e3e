// The trust graph page: the user's neighbourhood in the bandwidth ledger as the core lays it
// out (GET trustview), the user at the centre, peers coloured by whether they gave more than
// they took, and the figures of a node the user clicks.
#pragma once

#include <QColor>
#include <QGraphicsEllipseItem>
#include <QGraphicsView>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class QGraphicsLineItem;
class QGraphicsScene;
class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane::gui {

class Request;
class TrustGraphView;

namespace trust_colors {
inline const QColor ROOT(0xFE, 0x6D, 0x01);
inline const QColor SELECTED(0x5c, 0x58, 0xee);
inline const QColor HELPFUL(0x23, 0xcc, 0x2b);
inline const QColor SELFISH(0xb3, 0x74, 0x77);
inline const QColor NEUTRAL(0xcd, 0xcd, 0xcd);
inline const QColor DEFAULT_TEXT(0x15, 0x05, 0x07);
}  // namespace trust_colors

// A node's diameter in graph units from what it gave and took (the root is drawn larger).
double trust_node_size(double total_up, double total_down, bool is_root);
// Helpful when it gave more than it took, neutral when equal, selfish otherwise; the root has
// its own colour.
QColor trust_node_color(double total_up, double total_down, bool is_root);

// One peer of the graph: a disc that the user can drag (except the root) and click.
class TrustNodeItem : public QGraphicsEllipseItem {
 public:
  TrustNodeItem(TrustGraphView* view, QVariantMap node, bool is_root, double size);

  const QVariantMap& node() const { return node_; }
  bool is_root() const { return is_root_; }
  QColor base_color() const { return base_color_; }
  void set_selected_look(bool selected);
  // Edges that follow the node when it moves.
  void add_edge(QGraphicsLineItem* edge, bool at_start);

 protected:
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  TrustGraphView* view_;
  QVariantMap node_;
  bool is_root_;
  QColor base_color_;
  std::vector<std::pair<QGraphicsLineItem*, bool>> edges_;
};

// The drawing: graph units from -1 to 1 on both axes kept square, no wheel zoom, "YOU" at the
// origin.
class TrustGraphView : public QGraphicsView {
  Q_OBJECT
 public:
  explicit TrustGraphView(QWidget* parent = nullptr);

  // Replaces the drawing with these nodes ({"key", "pos", "total_up", "total_down"}) and
  // edges (pairs of node positions in the list); the root is the node with `root_key`.
  void set_graph(const QVariantList& nodes, const QVariantList& edges, const QString& root_key);
  const std::vector<TrustNodeItem*>& node_items() const { return nodes_; }
  int edge_count() const { return edge_count_; }
  // The scene point of a node's centre (where a click selects it).
  QPointF node_position(int index) const;

 signals:
  void node_clicked(TrustNodeItem* item);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  friend class TrustNodeItem;
  void fit();

  QGraphicsScene* scene_;
  std::vector<TrustNodeItem*> nodes_;
  int edge_count_ = 0;
};

class TrustGraphPage : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int node_count READ node_count)
  Q_PROPERTY(int edge_count READ edge_count)
  Q_PROPERTY(int num_tx READ num_tx)
  Q_PROPERTY(QString root_public_key READ root_public_key)
  Q_PROPERTY(QString selected_key READ selected_key)
 public:
  explicit TrustGraphPage(QWidget* parent = nullptr);

  // Loads the page's form and connects its parts; later calls do nothing.
  Q_INVOKABLE void initialize_trust_graph();
  // Cancels a pending fetch and asks the core for the graph again.
  Q_INVOKABLE void fetch_graph();
  // Draws one answer of GET trustview; an answer without a graph is ignored.
  void on_received_data(const QVariant& result);
  // Marks the node as selected and shows its figures.
  void select_node(TrustNodeItem* item);

  TrustGraphView* view() const { return view_; }
  int node_count() const;
  int edge_count() const;
  int num_tx() const { return num_tx_; }
  QString root_public_key() const { return root_key_; }
  QString selected_key() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool initialized_ = false;
  TrustGraphView* view_ = nullptr;
  QLabel* explanation_ = nullptr;
  QLabel* status_bar_ = nullptr;
  QLabel* selected_key_label_ = nullptr;
  QLabel* selected_stats_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QPointer<Request> pending_;
  TrustNodeItem* selected_ = nullptr;
  QString root_key_;
  int num_tx_ = 0;
};

}  // namespace corvane::gui
