/*
 * A small HTTP/1.1 test server and the helpers GUI tests use around it. TlsCapableServer accepts
 * each connection as plain TCP, or, once it holds a PEM certificate and key, as a QSslSocket that
 * starts server-side encryption. LocalHttpServer keeps one byte buffer per socket and parses
 * complete requests out of it. Each request is recorded, announced through request_received and
 * passed to the handler, whose HttpResponse is written back, left unanswered, or kept open as an
 * event stream that write_stream feeds until close_streams. The free functions pump the event loop
 * while waiting, hand out scratch folders, make certificates with the openssl program, write a
 * shell script for the core, and publish a core's port through ProcessManager.
 */
#include "local_http_server.hpp"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include "core/utilities/process_manager.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <vector>

namespace corvane::gui::testing {
namespace {

// Gives the reason phrase for the status line. A code not listed gets the word "Status", so a 204
// goes out as "HTTP/1.1 204 Status".
QByteArray reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The stored PEM data is read only when a connection is accepted, so it applies to connections
// accepted after this call.
void TlsCapableServer::use_tls(QByteArray certificate_pem, QByteArray key_pem) {
  certificate_pem_ = std::move(certificate_pem);
  key_pem_ = std::move(key_pem);
}

// An empty certificate means plain TCP through the base class. Otherwise the socket is parented to
// the server, which lets the LocalHttpServer destructor find it among the server's children. If
// the descriptor cannot be taken over, the socket is deleted and the connection is dropped. Peers
// are not asked for a certificate.
void TlsCapableServer::incomingConnection(qintptr descriptor) {
  if (certificate_pem_.isEmpty()) {
    QTcpServer::incomingConnection(descriptor);
    return;
  }
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  socket->setLocalCertificate(QSslCertificate(certificate_pem_, QSsl::Pem));
  socket->setPrivateKey(QSslKey(key_pem_, QSsl::Rsa, QSsl::Pem));
  socket->setPeerVerifyMode(QSslSocket::VerifyNone);
  addPendingConnection(socket);
  socket->startServerEncryption();
}

// Runs openssl three times in dir. The first run makes a self-signed CA. The second makes a server
// key and request for CN 127.0.0.1. The third has the CA sign that request with the extension
// file, which adds an IP subject name and marks the certificate as not a CA. Both certificates are
// valid for two days.
TestCertificates make_test_certificates(const QString& dir) {
  const auto run = [&](const QStringList& arguments) {
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished also returns false when openssl cannot start or runs past 30 seconds. Any of
    // these, or a non-zero exit, throws with openssl's error output.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
      throw std::runtime_error("openssl failed: " + openssl.readAllStandardError().toStdString());
  };
  // The extension file must exist before the signing step, because that step reads it through
  // -extfile.
  QFile extensions(QDir(dir).filePath("server.ext"));
  extensions.open(QIODevice::WriteOnly);
  extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  extensions.close();
  run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Corvane Test CA", "-keyout",
       "ca.key", "-out", "ca.pem"});
  run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr"});
  run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
       "-extfile", "server.ext", "-out", "server.pem"});
  // The paths are returned in the field order of TestCertificates: CA, server certificate, server
  // key.
  return {QDir(dir).filePath("ca.pem"), QDir(dir).filePath("server.pem"), QDir(dir).filePath("server.key")};
}

// A file that does not open reads as empty. An empty certificate then leaves the server on plain
// TCP.
void LocalHttpServer::use_tls(const TestCertificates& certificates) {
  QFile certificate(certificates.certificate_file);
  QFile key(certificates.key_file);
  certificate.open(QIODevice::ReadOnly);
  key.open(QIODevice::ReadOnly);
  server_.use_tls(certificate.readAll(), key.readAll());
}

// Every pending socket is drained on each newConnection. When a socket disconnects, its buffer is
// erased and the socket is freed with deleteLater rather than deleted inside its own signal. That
// turns any QPointer to it in streams_ into null.
LocalHttpServer::LocalHttpServer(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
      connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        buffers_.erase(socket);
        socket->deleteLater();
      });
    }
  });
}

LocalHttpServer::~LocalHttpServer() {
  // The connections die with the server; their signals must not reach this object any more.
  for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) disconnect(socket, nullptr, this, nullptr);
}

// With port 0 the system picks a free port; port_ stores the port actually bound, for port() to
// report.
bool LocalHttpServer::listen(quint16 port) {
  if (!server_.listen(QHostAddress::LocalHost, port)) return false;
  port_ = server_.serverPort();
  return true;
}

// Stops accepting new connections and disconnects the event streams. Sockets that are not streams
// stay open.
void LocalHttpServer::close() {
  server_.close();
  close_streams();
}

// Bytes build up in the socket's buffer, and the loop takes out as many complete requests as it
// holds. It returns whenever the headers or the body are not complete yet, leaving the bytes for
// the next readyRead. Example: with the blank line at offset 40 and Content-Length 10, a request
// needs 54 bytes. Any bytes after those 54 are parsed as the next request in the same loop.
void LocalHttpServer::on_ready_read(QTcpSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  for (;;) {
    const int header_end = buffer.indexOf("\r\n\r\n");
    if (header_end < 0) return;
    HttpRequest request;
    // Lines are split on the newline only, so each still ends in a carriage return, which the
    // trimmed() calls remove.
    const QList<QByteArray> lines = buffer.left(header_end).split('\n');
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    request.method = request_line.value(0);
    request.target = request_line.value(1);
    const int question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    for (int i = 1; i < lines.size(); ++i) {
      const int colon = lines[i].indexOf(':');
      // A line without a name before the colon is skipped. A repeated header keeps its last value.
      if (colon > 0) request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    // A missing or non-numeric Content-Length counts as a body of 0 bytes.
    const int length = request.headers.count("content-length") ? request.headers["content-length"].toInt() : 0;
    if (buffer.size() < header_end + 4 + length) return;
    request.body = buffer.mid(header_end + 4, length);
    buffer.remove(0, header_end + 4 + length);

    requests_ << request;
    emit request_received(request);
    // With no handler set, every request gets a 404 with a JSON error body.
    const HttpResponse response = handler_ ? handler_(request) : HttpResponse{404, R"({"error": "no handler"})"};
    // The request stays recorded, but nothing is written, and the loop goes on to the next
    // buffered request.
    if (response.no_answer) continue;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: " + (response.stream ? QByteArray("text/event-stream") : response.content_type) + "\r\n";
    // A stream gets headers without a Content-Length, so write_stream can go on writing. The
    // return leaves any further buffered bytes unparsed until more data arrives.
    if (response.stream) {
      head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
      socket->write(head);
      streams_ << socket;
      return;
    }
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    socket->write(head + response.body);
  }
}

// removeAll drops the null pointers left by sockets that were already freed after disconnecting.
// flush pushes each frame out at once, rather than when control returns to the event loop.
void LocalHttpServer::write_stream(const QByteArray& data) {
  streams_.removeAll(nullptr);
  for (const auto& socket : streams_) {
    socket->write(data);
    socket->flush();
  }
}

// The sockets are freed later by the disconnected handler set up in the constructor; only this
// list is cleared here.
void LocalHttpServer::close_streams() {
  streams_.removeAll(nullptr);
  for (const auto& socket : streams_) socket->disconnectFromHost();
  streams_.clear();
}

// Counts only sockets that still exist and are connected. A stream that is closing or already
// freed is not counted.
int LocalHttpServer::open_streams() const {
  int count = 0;
  for (const auto& socket : streams_)
    if (socket && socket->state() == QAbstractSocket::ConnectedState) ++count;
  return count;
}

// Each round handles events for up to 20 ms. It then delivers deferred deletes explicitly, since
// processEvents does not free objects passed to deleteLater, and sleeps 2 ms. On timeout done() is
// checked once more, so a condition that has only just become true still counts.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

// Every call makes a new temporary folder, so no two callers share one. The static vector keeps
// each folder alive until the program ends.
QString scratch_dir() {
  // Removed with their contents when the test program ends.
  static std::vector<std::unique_ptr<QTemporaryDir>> dirs;
  dirs.push_back(std::make_unique<QTemporaryDir>());
  return dirs.back()->path();
}

// The folder is created if it does not exist yet.
QString screenshot_dir() {
  QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = scratch_dir();
  QDir().mkpath(dir);
  return dir;
}

// Every call writes core.sh into a new scratch folder. The script starts with a /bin/sh line, and
// only the owner may read, write and run it.
QString write_core_script(const QString& body) {
  const QString path = QDir(scratch_dir()).filePath(QStringLiteral("core.sh"));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Records the given pid as the primary core, created by this test process, with the given API port
// and the current time in seconds. The record is written under root_state_dir through
// ProcessManager.
void publish_core_port(const QString& root_state_dir, qint64 core_pid, int port) {
  corvane::ProcessManager core_side(root_state_dir.toStdString());
  corvane::CorvaneProcess record;
  record.manager = &core_side;
  record.pid = static_cast<int>(core_pid);
  record.kind = corvane::ProcessKind::Core;
  record.primary = true;
  record.app_version = "8.0.0";
  record.started_at = QDateTime::currentSecsSinceEpoch();
  record.creator_pid = static_cast<int>(QCoreApplication::applicationPid());
  record.api_port = port;
  record.save();
}

// The blank line ends the frame. For example, "{}" becomes "data: {}\n\n".
QByteArray event_frame(const QByteArray& json) { return "data: " + json + "\n\n"; }

}  // namespace corvane::gui::testing
