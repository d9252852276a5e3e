// Binds a content table view to one model at a time: lazy loading by ranges on scroll, the
// loading spinner, sorting by header clicks (in the core), the text filter, automatic health
// checks of the selected torrent, subscription and health controls, and the context menu.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>

class QLineEdit;
class QMenu;

namespace corvane::gui {

class CorvaneContentTableView;
class RemoteTableModel;

class ContentTableViewController : public QObject {
  Q_OBJECT
 public:
  static constexpr int HEALTH_CHECK_COOLDOWN_MS = 500;

  ContentTableViewController(CorvaneContentTableView* view, QLineEdit* filter_input = nullptr, QObject* parent = nullptr);

  virtual bool checks_health() const { return true; }
  void set_model(RemoteTableModel* model);
  void unset_model();
  RemoteTableModel* model() const { return model_; }
  CorvaneContentTableView* view() const { return view_; }
  // Grows the window by one pixel and back, to lay the table out again.
  void brain_dead_refresh();
  // Asks the core for a health check of `item` (unless forced, only for an unknown health).
  void check_torrent_health(const QVariantMap& item, bool forced = false);
  // The menu a right click shows for the current selection; nullptr when nothing is selected.
  QMenu* build_context_menu();
  // Clears the sort indicator without asking the core again.
  void reset_sort_indicator();

 private:
  void on_scroll(int value);
  void on_selection_changed();
  void on_header_clicked(int section);
  void on_filter_return();
  void on_context_menu(const QPoint& position);
  void on_subscribe_control_clicked(const QModelIndex& index);
  void on_health_control_clicked(const QModelIndex& index);
  void run_health_rule();
  std::optional<QVariantMap> unchecked_selected_torrent() const;
  QVariantList selected_items() const;
  void copy_selected_to_channel();
  void move_selected_to_channel();

  CorvaneContentTableView* view_;
  QPointer<QLineEdit> filter_input_;
  QPointer<RemoteTableModel> model_;
  QTimer* health_cooldown_;
  QList<QMetaObject::Connection> model_connections_;
};

// The popular page's controller: popular torrents already carry fresh health.
class PopularContentTableViewController : public ContentTableViewController {
  Q_OBJECT
 public:
  using ContentTableViewController::ContentTableViewController;
  bool checks_health() const override { return false; }
};

}  // namespace corvane::gui
