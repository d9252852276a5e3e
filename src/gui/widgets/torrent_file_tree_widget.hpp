// The files of a torrent as a tree of folders and files with check boxes: the start-download
// dialog lets the user choose files with it, the downloads page shows per-file progress and
// changes the selection of a running download.
#pragma once

#include <vector>

#include <QTreeWidget>
#include <QVariant>

namespace corvane::gui {

class TorrentFileTreeWidget : public QTreeWidget {
  Q_OBJECT
 public:
  enum Column { NAME = 0, SIZE = 1, PROGRESS = 2 };
  // Paths deeper than this show their remaining parts as one item.
  static constexpr int MAX_PATH_DEPTH = 32;

  explicit TorrentFileTreeWidget(QWidget* parent = nullptr);

  // Rebuilds the tree. Each entry is a map with "path" (list of path parts), "length" and
  // optionally "included" (false unchecks it) and "progress" (0..1). The position of an
  // entry in the list is its file index.
  void fill_entries(const QVariantList& files);
  // Each record has "progress" and, when present, "index" (else its position): files whose
  // progress changed (all with `force_update`) show it, folders recompute theirs.
  void update_progress(const QVariantList& files, bool force_update = false);
  // Indexes of the checked files, ascending.
  std::vector<int> get_selected_files_indexes() const;
  void clear();
  bool is_empty() const { return file_items_.empty(); }
  int file_count() const { return static_cast<int>(file_items_.size()); }

  qint64 total_files_size = 0;
  qint64 selected_files_size = 0;

 signals:
  void selected_files_changed();

 private:
  void on_item_changed(QTreeWidgetItem* item, int column);
  static qint64 fill_folder_sizes(QTreeWidgetItem* folder);
  static void update_folder_progress(QTreeWidgetItem* folder);
  static void collect_selected(const QTreeWidgetItem* folder, std::vector<int>& indexes);

  std::vector<QTreeWidgetItem*> file_items_;
  bool filling_ = false;
};

// "12.5%": a fraction 0..1 as a percentage with one decimal.
QString format_progress(double fraction);

}  // namespace corvane::gui
