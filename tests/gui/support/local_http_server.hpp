// A small HTTP/1.1 server on 127.0.0.1 for GUI tests: records every request and answers with
// what the test scripted, or keeps the answer open as an event stream the test writes into.
#pragma once

#include <functional>
#include <map>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace corvane::gui::testing {

struct HttpRequest {
  QByteArray method;
  QByteArray target;  // path and query, as sent
  QByteArray path;
  QByteArray query;
  std::map<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};

struct HttpResponse {
  int status = 200;
  QByteArray body;
  QByteArray content_type = "application/json";
  bool stream = false;  // send the headers only and keep the connection for write_stream
  bool no_answer = false;  // never answer (a hanging core)
};

// A listener that speaks TLS once it has a certificate, plain TCP otherwise.
class TlsCapableServer : public QTcpServer {
 public:
  void use_tls(QByteArray certificate_pem, QByteArray key_pem);

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  QByteArray certificate_pem_;
  QByteArray key_pem_;
};

// A certificate authority made for one test and a server certificate for 127.0.0.1 that it
// signed (PEM files in `dir`, made with the openssl program).
struct TestCertificates {
  QString ca_file;
  QString certificate_file;
  QString key_file;
};
TestCertificates make_test_certificates(const QString& dir);

class LocalHttpServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit LocalHttpServer(Handler handler = {}, QObject* parent = nullptr);
  ~LocalHttpServer() override;
  // Listens on 127.0.0.1 (a free port when 0).
  bool listen(quint16 port = 0);
  // Serves HTTPS with this certificate and key from the next connection on.
  void use_tls(const TestCertificates& certificates);
  void close();
  quint16 port() const { return port_; }
  void set_handler(Handler handler) { handler_ = std::move(handler); }

  const QList<HttpRequest>& requests() const { return requests_; }
  // Writes into every open stream; closes them with close_streams.
  void write_stream(const QByteArray& data);
  void close_streams();
  int open_streams() const;

 signals:
  void request_received(const HttpRequest& request);

 private:
  void on_ready_read(QTcpSocket* socket);

  Handler handler_;
  quint16 port_ = 0;
  QList<HttpRequest> requests_;
  std::map<QTcpSocket*, QByteArray> buffers_;
  QList<QPointer<QTcpSocket>> streams_;
  TlsCapableServer server_;
};

// Runs the event loop until `done` is true or `timeout_ms` passes; returns `done()`.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);

// A fresh scratch directory, removed at the end of the test.
QString scratch_dir();

// The folder that tests write screenshots to (CORVANE_SCREENSHOT_DIR, else a scratch folder).
QString screenshot_dir();

// An executable shell program with `body`, standing in for the core.
QString write_core_script(const QString& body);

// Writes a core's process record as the core does once its REST server has bound `port`.
void publish_core_port(const QString& root_state_dir, qint64 core_pid, int port);

// One "data: ..." frame of the event stream.
QByteArray event_frame(const QByteArray& json);
inline const QByteArray GREETING_EVENT =
    R"({"topic": "events_start", "kwargs": {"public_key": "", "version": "8.0.0-test"}})";

}  // namespace corvane::gui::testing
