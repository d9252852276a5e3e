// The table view of every content list: rows painted by CorvaneContentDelegate, heights set
// per row as rows arrive (never by measuring the whole table), hover, the loading spinner, row
// clicks, downloads from rows and the tag editor of a row.
#pragma once

#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QVariant>

class QLabel;
class QMovie;

namespace corvane::gui {

class ContentHost;
class CorvaneContentDelegate;
class EditMetadataDialog;
class RemoteTableModel;

class CorvaneContentTableView : public QTableView {
  Q_OBJECT
  Q_PROPERTY(int row_count READ row_count)
  Q_PROPERTY(bool loading READ loading)
 public:
  explicit CorvaneContentTableView(QWidget* parent = nullptr);

  void set_host(ContentHost* host) { host_ = host; }
  ContentHost* host() const { return host_; }
  CorvaneContentDelegate* delegate() const { return delegate_; }
  RemoteTableModel* content_model() const;
  void setModel(QAbstractItemModel* model) override;

  void show_loading_animation_delayed();
  void hide_loading_animation();
  bool loading() const;
  void start_download_from_index(const QModelIndex& index);
  void start_download_from_dataitem(const QVariantMap& item);
  void deselect_all_rows();
  // Removes the selected rows from a personal channel.
  void on_delete_button_clicked();
  // Whether titles show their tags (the "disable_tags" preference is off).
  void set_tags_shown(bool shown);
  bool tags_shown() const;

  // Click areas in viewport coordinates (empty when the row has none).
  QRect edit_tags_rect(int row) const;
  QRect download_rect(int row) const;
  QList<QRect> snippet_rects(int row) const;
  // Sets the name column to the width the others leave, and the row heights that follow.
  void resize_columns();
  void open_edit_metadata_dialog(const QModelIndex& index);
  // Sends the statements the editor produced; on success the row shows them.
  void save_edited_metadata(int row, const QVariantList& statements);
  EditMetadataDialog* edit_metadata_dialog() const;
  int row_count() const;

 signals:
  void channel_clicked(const QVariantMap& item);
  void torrent_clicked(const QVariantMap& item);
  void torrent_doubleclicked(const QVariantMap& item);
  void edited_metadata(const QVariantMap& item);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void on_clicked(const QModelIndex& index);
  void on_double_clicked(const QModelIndex& index);
  void update_row_heights(int first, int last);
  void update_all_row_heights();
  void update_default_row_height();
  void clear_hover();
  int name_column_width() const;

  ContentHost* host_ = nullptr;
  CorvaneContentDelegate* delegate_;
  QLabel* spinner_;
  QMovie* spinner_movie_;
  QTimer* spinner_timer_;
  QList<QMetaObject::Connection> model_connections_;
  QPointer<EditMetadataDialog> edit_dialog_;
  int last_name_width_ = -1;
};

}  // namespace corvane::gui
