/*
 * Builds a checkable tree of folders and files from a torrent's file list and keeps two byte
 * counts, the total and the checked part. fill_entries splits each path into folder items and one
 * file item, then fills folder sizes and progress bottom-up. update_progress later changes file
 * progress and recomputes folders. on_item_changed turns each user check into a change of
 * selected_files_size. The flag filling_ mutes that handler while the code itself edits items.
 * Check boxes sit in the SIZE column, and each file's NAME column holds its index into the list
 * given to fill_entries.
 */
#include "gui/widgets/torrent_file_tree_widget.hpp"

#include <algorithm>

#include <QHash>
#include <QHeaderView>

#include "gui/translation.hpp"
#include "gui/utilities/formatting.hpp"

namespace corvane::gui {
namespace {

// The two UserRole roles do not clash because they are read in different columns.
constexpr int INDEX_ROLE = Qt::UserRole;       // column NAME: the file index, -1 for a folder
constexpr int VALUE_ROLE = Qt::UserRole;       // columns SIZE and PROGRESS: the number shown
constexpr int KNOWN_STATE_ROLE = Qt::UserRole + 1;  // column SIZE of a file: the check state counted

// Two no-break spaces appended to a folder's size text, so a folder's size reads differently from
// a file's.
const QString FOLDER_SIZE_SUFFIX = QStringLiteral("\u00a0\u00a0");

// Sizes and progress sort as numbers, largest first; names as text.
class FileTreeItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // When the view sorts ascending, numeric columns return "greater" here, so the biggest size or
  // progress comes first. An item with no stored number counts as 0, so files without progress
  // sort as 0.
  bool operator<(const QTreeWidgetItem& other) const override {
    // Falls back to column 0 (NAME) when the item is not yet in a tree.
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == TorrentFileTreeWidget::SIZE || column == TorrentFileTreeWidget::PROGRESS)
      return data(column, VALUE_ROLE).toDouble() > other.data(column, VALUE_ROLE).toDouble();
    return text(column).toLower() < other.text(column).toLower();
  }
};

// Folders store -1 and files their list index, so any value of 0 or more marks a file.
bool is_file(const QTreeWidgetItem* item) { return item->data(TorrentFileTreeWidget::NAME, INDEX_ROLE).toInt() >= 0; }

}  // namespace

// Example: 0.125 becomes "12.5%", and 1.0 becomes "100.0%".
QString format_progress(double fraction) { return QStringLiteral("%1%").arg(fraction * 100.0, 0, 'f', 1); }

TorrentFileTreeWidget::TorrentFileTreeWidget(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(3);
  setHeaderLabels({tr_default("Name"), tr_default("Size"), tr_default("Progress")});
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(NAME, QHeaderView::Stretch);
  header()->setSectionResizeMode(SIZE, QHeaderView::ResizeToContents);
  header()->setSectionResizeMode(PROGRESS, QHeaderView::ResizeToContents);
  setSortingEnabled(true);
  sortByColumn(NAME, Qt::AscendingOrder);
  connect(this, &QTreeWidget::itemChanged, this, &TorrentFileTreeWidget::on_item_changed);
}

// Only the lookup vector is emptied here; the items it points to are deleted by
// QTreeWidget::clear.
void TorrentFileTreeWidget::clear() {
  file_items_.clear();
  total_files_size = 0;
  selected_files_size = 0;
  QTreeWidget::clear();
}

void TorrentFileTreeWidget::fill_entries(const QVariantList& files) {
  filling_ = true;
  // Sorting is off while items are added, so the tree sorts once when it is turned back on.
  // filling_ keeps on_item_changed from counting the setCheckState calls below.
  setSortingEnabled(false);
  clear();
  // A torrent with one entry and at most one path part counts as a single file. That file is
  // forced checked and given no user check box, so it cannot be deselected.
  const bool single_file = files.size() == 1 && files.first().toMap().value(QStringLiteral("path")).toList().size() <= 1;
  QHash<QTreeWidgetItem*, QHash<QString, QTreeWidgetItem*>> folders;
  for (int index = 0; index < files.size(); ++index) {
    const QVariantMap entry = files[index].toMap();
    QStringList path;
    for (const QVariant& part : entry.value(QStringLiteral("path")).toList()) path << part.toString();
    // An empty path still yields one file item, with an empty name, at the top level.
    if (path.isEmpty()) path << QString();
    // With MAX_PATH_DEPTH 32, a 35-part path keeps its first 31 parts as folders and joins the
    // last 4 with '/' into the file's name.
    if (path.size() > MAX_PATH_DEPTH)
      path = path.mid(0, MAX_PATH_DEPTH - 1) << path.mid(MAX_PATH_DEPTH - 1).join(QLatin1Char('/'));

    QTreeWidgetItem* parent = invisibleRootItem();
    for (int level = 0; level + 1 < path.size(); ++level) {
      // Folders are keyed per parent, so equal names under different parents stay apart. The
      // reference lets a new folder be stored straight into the hash.
      QTreeWidgetItem*& folder = folders[parent][path[level]];
      if (!folder) {
        folder = new FileTreeItem(parent);
        folder->setText(NAME, path[level]);
        folder->setData(NAME, INDEX_ROLE, -1);
        // Auto-tristate makes a folder's box follow its files and spreads a folder click to them.
        // Each file change then reaches on_item_changed.
        folder->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
      }
      parent = folder;
    }

    auto* item = new FileTreeItem(parent);
    const qint64 length = entry.value(QStringLiteral("length")).toLongLong();
    item->setText(NAME, path.last());
    item->setData(NAME, INDEX_ROLE, index);
    item->setText(SIZE, format_size(static_cast<double>(length)));
    item->setData(SIZE, VALUE_ROLE, length);
    // A missing "included" counts as true, so the file starts checked.
    const Qt::CheckState state = entry.value(QStringLiteral("included"), true).toBool() ? Qt::Checked : Qt::Unchecked;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (!single_file) flags |= Qt::ItemIsUserCheckable;
    item->setFlags(flags);
    item->setCheckState(SIZE, single_file ? Qt::Checked : state);
    // The counted state is recorded so that on_item_changed can tell a real toggle from other item
    // changes.
    item->setData(SIZE, KNOWN_STATE_ROLE, static_cast<int>(item->checkState(SIZE)));
    if (entry.contains(QStringLiteral("progress"))) {
      const double progress = entry.value(QStringLiteral("progress")).toDouble();
      item->setText(PROGRESS, format_progress(progress));
      item->setData(PROGRESS, VALUE_ROLE, progress);
    }
    file_items_.push_back(item);
    total_files_size += length;
    if (item->checkState(SIZE) == Qt::Checked) selected_files_size += length;
  }

  // Folder sizes must exist before update_folder_progress, which weights each child's progress by
  // that size.
  for (int i = 0; i < invisibleRootItem()->childCount(); ++i) fill_folder_sizes(invisibleRootItem()->child(i));
  update_folder_progress(invisibleRootItem());
  if (invisibleRootItem()->childCount() == 1 && !is_file(invisibleRootItem()->child(0)))
    invisibleRootItem()->child(0)->setExpanded(true);
  setSortingEnabled(true);
  filling_ = false;
  // Emitted once here, because every check change made while building was muted.
  emit selected_files_changed();
}

qint64 TorrentFileTreeWidget::fill_folder_sizes(QTreeWidgetItem* folder) {
  // A file returns its own length, and a folder returns the sum of its subtree.
  if (is_file(folder)) return folder->data(SIZE, VALUE_ROLE).toLongLong();
  qint64 size = 0;
  for (int i = 0; i < folder->childCount(); ++i) size += fill_folder_sizes(folder->child(i));
  folder->setText(SIZE, format_size(static_cast<double>(size)) + FOLDER_SIZE_SUFFIX);
  folder->setData(SIZE, VALUE_ROLE, size);
  return size;
}

void TorrentFileTreeWidget::update_folder_progress(QTreeWidgetItem* folder) {
  // Bottom-up: a folder's progress is the share of its children's bytes that are done.
  double done = 0;
  qint64 size = 0;
  bool known = false;
  for (int i = 0; i < folder->childCount(); ++i) {
    QTreeWidgetItem* child = folder->child(i);
    // Subfolders are done first, so their progress is ready before it is weighted here.
    if (!is_file(child)) update_folder_progress(child);
    const qint64 child_size = child->data(SIZE, VALUE_ROLE).toLongLong();
    const QVariant progress = child->data(PROGRESS, VALUE_ROLE);
    known = known || progress.isValid();
    // A child with no progress adds 0 done bytes but still adds its size. Example: 100 bytes at
    // 0.5 and 300 bytes at 1.0 give 350/400, which is "87.5%".
    done += static_cast<double>(child_size) * progress.toDouble();
    size += child_size;
  }
  // The invisible root is not drawn, so nothing is set on it.
  if (folder->treeWidget() && folder == folder->treeWidget()->invisibleRootItem()) return;
  // A folder whose children all lack progress keeps an empty progress cell.
  if (!known) return;
  const double fraction = size > 0 ? done / static_cast<double>(size) : 0.0;
  folder->setText(PROGRESS, format_progress(fraction));
  folder->setData(PROGRESS, VALUE_ROLE, fraction);
}

void TorrentFileTreeWidget::update_progress(const QVariantList& files, bool force_update) {
  // setText and setData raise itemChanged, and filling_ makes the handler ignore them.
  filling_ = true;
  for (int position = 0; position < files.size(); ++position) {
    const QVariantMap record = files[position].toMap();
    const int index = record.value(QStringLiteral("index"), position).toInt();
    // A record whose index is outside the filled list is skipped.
    if (index < 0 || index >= static_cast<int>(file_items_.size())) continue;
    QTreeWidgetItem* item = file_items_[static_cast<std::size_t>(index)];
    const double progress = record.value(QStringLiteral("progress")).toDouble();
    const QVariant old = item->data(PROGRESS, VALUE_ROLE);
    // Without force_update, a file whose progress is exactly unchanged is not rewritten. Folders
    // are still recomputed afterwards.
    if (!force_update && old.isValid() && old.toDouble() == progress) continue;
    item->setText(PROGRESS, format_progress(progress));
    item->setData(PROGRESS, VALUE_ROLE, progress);
  }
  update_folder_progress(invisibleRootItem());
  filling_ = false;
}

void TorrentFileTreeWidget::on_item_changed(QTreeWidgetItem* item, int column) {
  // Only user changes to a file's check box in SIZE matter; folders change through their files.
  if (filling_ || column != SIZE || !is_file(item)) return;
  const int known = item->data(SIZE, KNOWN_STATE_ROLE).toInt();
  const int now = static_cast<int>(item->checkState(SIZE));
  if (known == now) return;  // a text change, not a check
  const qint64 length = item->data(SIZE, VALUE_ROLE).toLongLong();
  // The check adds or removes the file's length once. The handler returns early when the state
  // equals the recorded one, so a repeated signal cannot count the file twice.
  if (now == Qt::Checked) selected_files_size += length;
  else if (known == Qt::Checked) selected_files_size -= length;
  {
    // Recording the counted state changes the item again; that is no user change.
    const bool was_filling = filling_;
    // setData raises itemChanged again. With filling_ set, that call returns at once, and the
    // earlier value is put back afterwards.
    filling_ = true;
    item->setData(SIZE, KNOWN_STATE_ROLE, now);
    filling_ = was_filling;
  }
  emit selected_files_changed();
}

// An unchecked folder is skipped as a whole. A checked or partly checked folder is searched for
// checked files.
void TorrentFileTreeWidget::collect_selected(const QTreeWidgetItem* folder, std::vector<int>& indexes) {
  for (int i = 0; i < folder->childCount(); ++i) {
    const QTreeWidgetItem* child = folder->child(i);
    if (is_file(child)) {
      if (child->checkState(SIZE) == Qt::Checked) indexes.push_back(child->data(NAME, INDEX_ROLE).toInt());
    } else if (child->checkState(SIZE) != Qt::Unchecked) {
      collect_selected(child, indexes);
    }
  }
}

std::vector<int> TorrentFileTreeWidget::get_selected_files_indexes() const {
  std::vector<int> indexes;
  collect_selected(invisibleRootItem(), indexes);
  // The tree's sort order is the user's view; the core wants file order.
  std::sort(indexes.begin(), indexes.end());
  return indexes;
}

}  // namespace corvane::gui
