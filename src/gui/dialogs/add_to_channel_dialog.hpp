// Lets the user pick one of their own channels or folders, for example to add a torrent to
// it. Made once per window and reused: closing only hides it.
#pragma once

#include <functional>
#include <map>
#include <set>

#include <QList>
#include <QPointer>
#include <QVariant>

#include "gui/dialogs/dialog_container.hpp"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvane::gui {

class Request;

class AddToChannelDialog : public DialogContainer {
  Q_OBJECT
 public:
  explicit AddToChannelDialog(QWidget* parent);

  void show_dialog(std::function<void(qint64 channel_id)> on_confirm, const QString& confirm_button_text);
  // Loads the children of the node `id` (0 is the root).
  void load_channel(qint64 id);
  void clear_channels_tree();

  QTreeWidget* tree() const { return tree_; }
  // Whether the node `id` was loaded and had no children.
  bool has_no_children(qint64 id) const { return no_children_.count(id) > 0; }

 public slots:
  void close_dialog() override;

 signals:
  // The left menu's channel list should reload (a channel was created here).
  void channels_changed();

 private:
  void on_channel_loaded(qint64 id, const QVariant& result);
  void on_item_expanded(QTreeWidgetItem* item);
  void on_confirm_clicked();
  void on_new_channel_clicked();
  void on_new_folder_clicked();
  void on_channel_created(const QVariant& result);
  QTreeWidgetItem* node(qint64 id) const;

  QTreeWidget* tree_;
  QPushButton* confirm_button_;
  std::function<void(qint64)> on_confirm_;
  std::map<qint64, QTreeWidgetItem*> items_;
  std::map<qint64, std::set<qint64>> loaded_children_;
  std::set<qint64> no_children_;
  QList<QPointer<Request>> pending_loads_;
};

}  // namespace corvane::gui
