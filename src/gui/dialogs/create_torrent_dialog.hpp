// Builds a .torrent from local files through the core (POST createtorrent), optionally
// seeding it and adding it to a channel.
#pragma once

#include <QPointer>
#include <QVariant>

#include "gui/dialogs/dialog_container.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;

namespace corvane::gui {

class Request;

class CreateTorrentDialog : public DialogContainer {
  Q_OBJECT
 public:
  explicit CreateTorrentDialog(QWidget* parent);

  // The listed files, in order.
  QStringList files() const;
  void add_files(const QStringList& paths);
  // Replaces the list with every file under `folder`, recursively.
  void set_files_from_folder(const QString& folder);
  void remove_file(int row);
  QString export_dir() const { return export_dir_; }
  void set_export_dir(const QString& folder);

 public slots:
  void close_dialog() override;
  void on_create_clicked();

 signals:
  void create_torrent_notification(const QVariantMap& notification);
  void add_to_channel_selected(const QString& torrent_data);

 private:
  void on_choose_files();
  void on_choose_folder();
  void on_choose_export_dir();
  void on_torrent_created(const QVariant& result);
  void show_files_context_menu(const QPoint& position);

  QListWidget* files_list_;
  QLabel* export_dir_label_;
  QLineEdit* name_field_;
  QTextEdit* description_field_;
  QCheckBox* seed_after_adding_;
  QCheckBox* add_to_channel_;
  QLabel* progress_label_;
  QPushButton* create_button_;
  QString export_dir_;
  QPointer<Request> request_;
};

}  // namespace corvane::gui
