// Asks how to start one download: destination (with the recent ones), anonymity, safe seeding,
// adding to the personal channel, and which files, once the core has fetched the torrent's
// metainfo (retried while it does not come, with the core's errors shown in place).
#pragma once

#include <vector>

#include <QPointer>
#include <QStringList>
#include <QVariant>

#include "gui/dialogs/dialog_container.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QTimer;

namespace corvane::gui {

class Request;
class TorrentFileTreeWidget;

class StartDownloadDialog : public DialogContainer {
  Q_OBJECT
  Q_PROPERTY(QString uri READ uri)
 public:
  static constexpr int METAINFO_MAX_RETRIES = 3;
  static constexpr int METAINFO_TIMEOUT_MS = 65000;
  enum Result { RESULT_CANCEL = 0, RESULT_DOWNLOAD = 1 };

  // `download_defaults` is the core's section of that name; `recent_locations` newest first.
  StartDownloadDialog(QWidget* parent, QString uri, const QVariantMap& download_defaults,
                      const QStringList& recent_locations);

  const QString& uri() const { return uri_; }
  bool anonymity_enabled() const;
  bool safe_seeding_enabled() const;
  bool add_to_channel() const;
  QString destination() const;
  // The indexes of the checked files; empty before the files are known.
  std::vector<int> selected_files() const;
  bool has_metainfo() const { return has_metainfo_; }
  int metainfo_fetch_count() const { return metainfo_retries_; }
  TorrentFileTreeWidget* files_tree() const { return files_list_; }
  QTimer* retry_timer() const { return retry_timer_; }

  // What the name line shows: the path of a file URI, a magnet link decoded, else the URI.
  static QString display_name(const QString& uri);
  // The file entries of the metainfo's JSON form: a multi-file torrent gives
  // [name, path parts...] per file, a single-file one its name split at "/".
  static QVariantList metainfo_file_entries(const QVariantMap& metainfo);

 public slots:
  void close_dialog() override;
  // Fetches the file list again from the first try (the label click and the anonymity switch).
  void restart_files_request();

 signals:
  void button_clicked(int result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void perform_files_request();
  void on_files_reply(const QVariant& result);
  void show_files_error(const QString& text, bool red = false);
  void on_anonymity_changed(bool enabled);
  void on_browse_clicked();
  void on_download_clicked();
  void update_size_label();
  void show_error(const QString& title, const QString& text);

  QString uri_;
  QLabel* loading_label_ = nullptr;
  QLabel* size_label_ = nullptr;
  QLabel* exists_label_ = nullptr;
  QComboBox* destination_input_ = nullptr;
  QCheckBox* anon_checkbox_ = nullptr;
  QCheckBox* safe_seed_checkbox_ = nullptr;
  QCheckBox* add_to_channel_checkbox_ = nullptr;
  TorrentFileTreeWidget* files_list_ = nullptr;
  QTimer* retry_timer_;
  QPointer<Request> files_request_;
  int metainfo_retries_ = 0;
  bool has_metainfo_ = false;
};

}  // namespace corvane::gui
