/*
 * Shows the user's own channels and folders as a tree that fills in lazily from the core, then
 * passes the picked id to a callback supplied by the caller. load_channel fetches the children of
 * one node. on_channel_loaded adds them under the matching item and records each id in items_; for
 * the root it at once fetches one more level. on_item_expanded then keeps loading one level ahead
 * of what the user opens. show_dialog sets the callback and button text, clear_channels_tree
 * cancels pending loads and rebuilds from the root, and closing only hides the widget so the same
 * instance is reused.
 */
#include "gui/dialogs/add_to_channel_dialog.hpp"

#include <QPushButton>
#include <QTreeWidget>

#include "common/logging.hpp"
#include "gui/dialogs/new_channel_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"

namespace corvane::gui {
namespace {

// Each tree item stores its channel id in column 0 under this role; node(), on_item_expanded and
// the confirm and folder handlers read it back.
constexpr int ID_ROLE = Qt::UserRole;
constexpr int METADATA_TYPE_COLLECTION = 220;
constexpr int METADATA_TYPE_CHANNEL = 400;

const common::Logger& log() {
  static const auto logger = common::get_logger("AddToChannelDialog");
  return logger;
}

}  // namespace

AddToChannelDialog::AddToChannelDialog(QWidget* parent) : DialogContainer(parent) {
  load_form_into(QStringLiteral("addtochanneldialog.ui"), dialog_widget());
  tree_ = find_child<QTreeWidget>(dialog_widget(), QStringLiteral("channels_tree_wt"));
  tree_->setColumnCount(1);
  tree_->setHeaderLabels({tr_default("Name")});
  confirm_button_ = find_child<QPushButton>(dialog_widget(), QStringLiteral("btn_confirm"));
  connect(confirm_button_, &QPushButton::clicked, this, &AddToChannelDialog::on_confirm_clicked);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("btn_cancel")), &QPushButton::clicked, this,
          &AddToChannelDialog::close_dialog);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("btn_new_channel")), &QPushButton::clicked, this,
          &AddToChannelDialog::on_new_channel_clicked);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("btn_new_folder")), &QPushButton::clicked, this,
          &AddToChannelDialog::on_new_folder_clicked);
  connect(tree_, &QTreeWidget::itemExpanded, this, &AddToChannelDialog::on_item_expanded);
  // Starts hidden: show_dialog shows it and close_dialog only hides it again, so the tree and its
  // loaded state survive between uses.
  hide();
}

// Id 0 maps to the invisible root, so top-level channels hang off the tree itself; any other id
// must already be in items_, otherwise null comes back and the caller drops the reply.
QTreeWidgetItem* AddToChannelDialog::node(qint64 id) const {
  if (id == 0) return tree_->invisibleRootItem();
  const auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

// Each call replaces the previous callback, so one instance can serve different actions, each with
// its own button text.
void AddToChannelDialog::show_dialog(std::function<void(qint64)> on_confirm, const QString& confirm_button_text) {
  on_confirm_ = std::move(on_confirm);
  confirm_button_->setText(confirm_button_text);
  show();
}

// Overrides the base close, which would delete the dialog: here it only hides and emits
// close_event, keeping the loaded tree.
void AddToChannelDialog::close_dialog() {
  hide();
  emit close_event();
}

void AddToChannelDialog::load_channel(qint64 id) {
  auto* manager = RequestManager::shared();
  if (!manager) return;
  RequestOptions options;
  options.context = this;
  options.capture_errors = false;
  // Both metadata types are requested so channels and folders appear together; only the range 1 to
  // 1000 of a node's children is fetched, and deleted entries are left out.
  options.url_params = {{"metadata_type", QVariantList{METADATA_TYPE_CHANNEL, METADATA_TYPE_COLLECTION}},
                        {"first", 1},
                        {"last", 1000},
                        {"exclude_deleted", true}};
  auto* request = manager->get(QStringLiteral("channels/mychannel/%1").arg(id),
                               [this, id](const QVariant& result) { on_channel_loaded(id, result); }, options);
  // Tracked so clear_channels_tree can cancel it; the QPointer turns null once the request object
  // is deleted.
  if (request) pending_loads_ << request;
}

void AddToChannelDialog::on_channel_loaded(qint64 id, const QVariant& result) {
  // Drops tracked requests that were already deleted, so the list does not grow with every load.
  pending_loads_.removeAll(nullptr);
  const QVariantMap reply = result.toMap();
  if (reply.contains(QStringLiteral("error"))) {
    log()->warn("Cannot load the channel {}: {}", id, RequestManager::error_message(reply));
    return;
  }
  QTreeWidgetItem* parent = node(id);
  // The parent is missing when its id is no longer in items_, for example after the tree was
  // cleared.
  if (!parent) return;
  const QVariantList results = reply.value(QStringLiteral("results")).toList();
  if (results.isEmpty()) {
    // Remembered so expanding that node's parent again does not refetch it; on_channel_created
    // erases the mark when something is added there.
    no_children_.insert(id);
    return;
  }
  // Created even when every result turns out to be a duplicate, which still marks the node as
  // loaded for on_item_expanded.
  auto& children = loaded_children_[id];
  for (const QVariant& entry : results) {
    const QVariantMap channel = entry.toMap();
    const qint64 child_id = channel.value(QStringLiteral("id")).toLongLong();
    // An id already in the tree is skipped, so reloading a node after creating a folder adds only
    // the new entry.
    if (items_.count(child_id)) continue;
    auto* item = new QTreeWidgetItem(parent, {channel.value(QStringLiteral("name")).toString()});
    item->setData(0, ID_ROLE, child_id);
    items_[child_id] = item;
    children.insert(child_id);
  }
  // Loading the top level at once lets the tree show expanders for channels with folders.
  if (id == 0)
    for (qint64 child : children) load_channel(child);
}

// Expanding a node fetches the children of each of its children, whose own items are already
// there, so their expanders are correct before the user opens them; nodes found in
// loaded_children_ or no_children_ are not fetched again.
void AddToChannelDialog::on_item_expanded(QTreeWidgetItem* item) {
  for (int i = 0; i < item->childCount(); ++i) {
    const qint64 child = item->child(i)->data(0, ID_ROLE).toLongLong();
    if (!loaded_children_.count(child) && !no_children_.count(child)) load_channel(child);
  }
}

void AddToChannelDialog::on_confirm_clicked() {
  const auto selected = tree_->selectedItems();
  // Without a selection the click does nothing and the dialog stays open.
  if (selected.isEmpty()) return;
  const qint64 id = selected.first()->data(0, ID_ROLE).toLongLong();
  // Only the first selected item is used, and the callback runs before the dialog hides.
  if (on_confirm_) on_confirm_(id);
  close_dialog();
}

void AddToChannelDialog::on_new_channel_clicked() {
  new NewChannelDialog(parentWidget(), [this](const QString& name) {
    if (auto* manager = RequestManager::shared()) {
      RequestOptions options;
      options.context = this;
      // An empty name sends no body at all.
      if (!name.isEmpty()) options.data = QVariantMap{{"name", name}};
      // New channels are always posted under the root, id 0.
      manager->post(QStringLiteral("channels/mychannel/0/channels"),
                    [this](const QVariant& result) { on_channel_created(result); }, options);
    }
  });
}

void AddToChannelDialog::on_new_folder_clicked() {
  const auto selected = tree_->selectedItems();
  // A folder needs a selected parent; with none the click is ignored.
  if (selected.isEmpty()) return;
  const qint64 id = selected.first()->data(0, ID_ROLE).toLongLong();
  new NewChannelDialog(parentWidget(), [this, id](const QString& name) {
    if (auto* manager = RequestManager::shared()) {
      RequestOptions options;
      options.context = this;
      if (!name.isEmpty()) options.data = QVariantMap{{"name", name}};
      // Id 0 posts to the channels endpoint, like a new channel; any other id creates a collection
      // under that node.
      const QString endpoint = id == 0 ? QStringLiteral("channels/mychannel/%1/channels").arg(id)
                                       : QStringLiteral("channels/mychannel/%1/collections").arg(id);
      manager->post(endpoint, [this](const QVariant& result) { on_channel_created(result); }, options);
    }
  });
}

void AddToChannelDialog::on_channel_created(const QVariant& result) {
  const QVariantList results = result.toMap().value(QStringLiteral("results")).toList();
  if (results.isEmpty()) return;
  emit channels_changed();
  // origin_id of the first result names the node the entry was created in; clearing its
  // no_children_ mark and reloading it adds the new item, since ids already present are skipped.
  const qint64 origin = results.first().toMap().value(QStringLiteral("origin_id")).toLongLong();
  no_children_.erase(origin);
  load_channel(origin);
}

void AddToChannelDialog::clear_channels_tree() {
  // Pending loads are cancelled first so a late reply cannot add items to the rebuilt tree; a root
  // reply would, since node(0) always exists.
  for (const auto& request : pending_loads_)
    if (request) request->cancel();
  pending_loads_.clear();
  tree_->clear();
  items_.clear();
  loaded_children_.clear();
  no_children_.clear();
  // Only the root is requested here; its reply then fetches the children of each top-level
  // channel.
  load_channel(0);
}

}  // namespace corvane::gui
