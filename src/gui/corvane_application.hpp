// The Qt application of the GUI process: single instance through a local socket, torrent
// arguments handed to the window, and every error escaping an event handler sent to the
// GUI's error handler instead of ending the process.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QStringList>

#include "gui/single_instance.hpp"

namespace corvane::gui {

class CorvaneWindow;

class QtSingleApplication : public QApplication {
  Q_OBJECT
 public:
  QtSingleApplication(const QString& app_name, int& argc, char** argv, bool start_local_server);

  bool is_running() const { return channel_->is_running(); }
  bool send_message(const QString& text) { return channel_->send_message(text); }
  SingleInstanceChannel* channel() const { return channel_; }

  // Errors escaping event handlers go to the GUI error handler.
  bool notify(QObject* receiver, QEvent* event) override;

 signals:
  void message_received(const QString& text);

 private:
  SingleInstanceChannel* channel_;
};

class CorvaneApplication : public QtSingleApplication {
  Q_OBJECT
 public:
  CorvaneApplication(const QString& app_name, int& argc, char** argv, bool start_local_server);

  // Hands every existing path and every magnet link among `arguments` (after the program's
  // path) to the window.
  void parse_sys_args(const QStringList& arguments);
  // The secondary instance's part: sends its .torrent files and magnet links to the first.
  void send_torrent_file_path_to_primary_process(const QStringList& arguments);
  void handle_uri(const QString& uri);

  QPointer<CorvaneWindow> corvane_window;

 protected:
  bool event(QEvent* event) override;

 private:
  void on_message_received(const QString& text);
};

// Torrent arguments of a secondary instance: ".torrent" files as file URLs, magnet links.
QStringList torrent_urls_to_send(const QStringList& arguments);
// Torrent arguments of the primary instance: every existing path as a file URL, magnet links.
QStringList torrent_urls_to_open(const QStringList& arguments);

}  // namespace corvane::gui
