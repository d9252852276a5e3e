#include "gui/single_instance.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "common/logging.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("QtSingleApplication");
  return logger;
}

// The socket file is already limited to its owner; checking the peer's user as well closes
// the gap of a socket file created in a shared folder by someone else.
bool peer_is_same_user(QLocalSocket* socket) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  const auto fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

}  // namespace

SingleInstanceChannel::SingleInstanceChannel(const QString& name, bool start_local_server, QObject* parent)
    : QObject(parent), name_(name), outgoing_(new QLocalSocket(this)) {
  outgoing_->connectToServer(name_);
  outgoing_connected_ = outgoing_->waitForConnected();
  if (outgoing_connected_ || !start_local_server) return;

  if (outgoing_->error() == QLocalSocket::ConnectionRefusedError) {
    // A crashed instance left its socket file behind.
    log()->info("Removing the stale local server {}", name_);
    outgoing_->disconnectFromServer();
    QLocalServer::removeServer(name_);
  }
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    log()->warn("Cannot listen on the local socket {}: {}", name_, server_->errorString());
    return;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstanceChannel::on_new_connection);
}

SingleInstanceChannel::~SingleInstanceChannel() = default;

bool SingleInstanceChannel::send_message(const QString& text) {
  if (!outgoing_connected_) return false;
  if (outgoing_->write((text + QLatin1Char('\n')).toUtf8()) < 0) return false;
  outgoing_->flush();
  // flush() may have written everything already; waiting then would report a failure.
  return outgoing_->bytesToWrite() == 0 || outgoing_->waitForBytesWritten();
}

void SingleInstanceChannel::on_new_connection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (!peer_is_same_user(socket)) {
      log()->warn("Refused a local connection from another user");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (incoming_) {
      disconnect(incoming_, nullptr, this, nullptr);
      incoming_->deleteLater();
    }
    incoming_ = socket;
    connect(socket, &QLocalSocket::readyRead, this, &SingleInstanceChannel::on_ready_read);
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      if (socket == incoming_) on_ready_read();
      socket->deleteLater();
    });
    emit activation_requested();
    if (socket->bytesAvailable() > 0) on_ready_read();
  }
}

void SingleInstanceChannel::on_ready_read() {
  if (!incoming_) return;
  while (incoming_ && incoming_->canReadLine()) {
    const QString line = QString::fromUtf8(incoming_->readLine()).trimmed();
    if (!line.isEmpty()) emit message_received(line);
  }
}

}  // namespace corvane::gui
