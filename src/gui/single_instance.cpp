/*
 * Gives each running GUI a per-user local socket, so that a second launch can find the first one
 * and hand it lines of text. single_instance_socket_path cleans up the name and picks a folder
 * only this user can enter. The SingleInstanceChannel constructor first tries to connect as a
 * client. Only when nothing answers, and listening is allowed, does it clear a stale socket file
 * and listen. Both ends check the peer's uid through SO_PEERCRED. The listening side reads one
 * incoming socket at a time, emits activation_requested for each accepted connection, and emits
 * message_received for each non-empty line it reads.
 */
#include "gui/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>

#include "common/logging.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("QtSingleApplication");
  return logger;
}

// The socket lives in a folder only this user can enter; checking the peer's user on both ends
// as well keeps links from reaching, or coming from, another user if that ever fails.
bool peer_is_same_user(QLocalSocket* socket) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  const auto fd = static_cast<int>(socket->socketDescriptor());
  // A socket without a descriptor, or a failed credential query, counts as a foreign peer, so
  // callers reject it.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

// A directory (not a link) owned by this user that nobody else may enter.
bool is_private_folder(const QByteArray& path) {
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) return false;
  // lstat does not follow links, so a symlink fails S_ISDIR. The 077 mask covers the group and
  // other bits: 0700 passes, 0750 fails.
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// `path`, made when missing (mode 0700), if it is a private folder; empty otherwise.
QString private_folder(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  // EEXIST is accepted because an existing folder is still checked below. Any other mkdir failure
  // yields an empty path.
  if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) return {};
  return is_private_folder(encoded) ? path : QString();
}

}  // namespace

QString single_instance_socket_path(const QString& name) {
  QString safe = name;
  for (QChar& c : safe) {
    // Letters and digits outside ASCII are replaced too, so "tõrrent" becomes "t_rrent".
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '.' && c != '_' && c != '-') c = '_';
  }
  // After the replacement a name can still be empty, "." or "..", which would name the folder
  // itself or its parent, so those fall back to a fixed name.
  if (safe.isEmpty() || safe == "." || safe == "..") safe = "corvaneapp";
  QString folder;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // The runtime folder must itself be private before a subfolder inside it is trusted.
  if (!runtime.isEmpty() && is_private_folder(QFile::encodeName(runtime))) {
    folder = private_folder(QDir(runtime).filePath("corvane"));
  } else {
    // The uid in the folder name gives each user a separate folder in the shared temporary
    // directory. If another user created it first, the ownership check in private_folder fails.
    const QString shared = QDir(QDir::tempPath()).filePath(QString("corvane-%1").arg(::getuid()));
    folder = private_folder(shared);
    if (folder.isEmpty()) log()->error("{} is not a private folder of this user: no single-instance socket", shared);
  }
  return folder.isEmpty() ? QString() : QDir(folder).filePath(safe);
}

SingleInstanceChannel::SingleInstanceChannel(const QString& name, bool start_local_server, QObject* parent)
    : QObject(parent), path_(single_instance_socket_path(name)), outgoing_(new QLocalSocket(this)) {
  // With no path the object neither connects nor listens, so is_running and is_listening both stay
  // false.
  if (path_.isEmpty()) return;
  outgoing_->connectToServer(path_);
  // This blocks the constructor until the connection succeeds or Qt's default timeout runs out.
  outgoing_connected_ = outgoing_->waitForConnected();
  if (outgoing_connected_ && !peer_is_same_user(outgoing_)) {
    // Links must never reach another user.
    log()->warn("The local server {} belongs to another user; not talking to it", path_);
    outgoing_->abort();
    outgoing_connected_ = false;
  }
  if (outgoing_connected_ || !start_local_server) return;

  // A refused connection means the socket file exists but nobody listens on it. Removing the file
  // lets listen succeed. Other errors go straight to listen.
  if (outgoing_->error() == QLocalSocket::ConnectionRefusedError) {
    // A crashed instance left its socket file behind.
    log()->info("Removing the stale local server {}", path_);
    outgoing_->disconnectFromServer();
    QLocalServer::removeServer(path_);
  }
  server_ = new QLocalServer(this);
  // UserAccessOption limits the socket file's permissions to this user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    log()->warn("Cannot listen on the local socket {}: {}", path_, server_->errorString());
    return;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstanceChannel::on_new_connection);
}

SingleInstanceChannel::~SingleInstanceChannel() = default;

bool SingleInstanceChannel::send_message(const QString& text) {
  if (!outgoing_connected_) return false;
  // Messages are framed by '\n', so a text that contains line breaks arrives as several messages.
  if (outgoing_->write((text + QLatin1Char('\n')).toUtf8()) < 0) return false;
  outgoing_->flush();
  // flush() may have written everything already; waiting then would report a failure.
  return outgoing_->bytesToWrite() == 0 || outgoing_->waitForBytesWritten();
}

void SingleInstanceChannel::on_new_connection() {
  // Drains every pending connection, not just one per signal.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (!peer_is_same_user(socket)) {
      log()->warn("Refused a local connection from another user");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // Only the newest accepted connection is read. The previous one loses its slots and is deleted
    // later.
    if (incoming_) {
      disconnect(incoming_, nullptr, this, nullptr);
      incoming_->deleteLater();
    }
    incoming_ = socket;
    connect(socket, &QLocalSocket::readyRead, this, &SingleInstanceChannel::on_ready_read);
    // Lines still buffered are read on disconnect, but only if this socket is still the current
    // one. A line is delivered only once its '\n' has arrived.
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      if (socket == incoming_) on_ready_read();
      socket->deleteLater();
    });
    emit activation_requested();
    // Data can be buffered before readyRead was connected, so it is read right away.
    if (socket->bytesAvailable() > 0) on_ready_read();
  }
}

void SingleInstanceChannel::on_ready_read() {
  if (!incoming_) return;
  // QPointer becomes null once the socket is destroyed, so it is checked again on each pass.
  while (incoming_ && incoming_->canReadLine()) {
    // trimmed() removes the '\n' and any surrounding whitespace, so blank lines are skipped.
    const QString line = QString::fromUtf8(incoming_->readLine()).trimmed();
    if (!line.isEmpty()) emit message_received(line);
  }
}

}  // namespace corvane::gui
