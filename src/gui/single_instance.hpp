// The single-instance channel: a local socket named after the application. The first GUI
// listens on it; a later one connects and hands over its torrent files and magnet links.
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QTextStream>

namespace corvane::gui {

// Where the local socket named `name` lives: in a folder of this user only (mode 0700, owned
// by the user, not a link): "corvane" in $XDG_RUNTIME_DIR when that is such a folder, else
// "corvane-<uid>" in the temporary folder, created when missing. Characters other than
// letters, digits, '.', '_' and '-' in the name become '_'. Empty (logged) when the folder
// cannot be made private, e.g. another user made it first.
QString single_instance_socket_path(const QString& name);

class SingleInstanceChannel : public QObject {
  Q_OBJECT
 public:
  // Connects to a running instance (one that runs as this user); when there is none and
  // `start_local_server`, listens.
  SingleInstanceChannel(const QString& name, bool start_local_server, QObject* parent = nullptr);
  ~SingleInstanceChannel() override;

  // Another instance answered on the socket.
  bool is_running() const { return outgoing_connected_; }
  bool is_listening() const { return server_ && server_->isListening(); }
  // Sends one line to the running instance; false without a connection.
  bool send_message(const QString& text);

 signals:
  void message_received(const QString& text);
  // A later instance connected: the window should come to the front.
  void activation_requested();

 private:
  void on_new_connection();
  void on_ready_read();

  QString path_;
  QLocalSocket* outgoing_ = nullptr;
  bool outgoing_connected_ = false;
  QLocalServer* server_ = nullptr;
  QPointer<QLocalSocket> incoming_;
};

}  // namespace corvane::gui
