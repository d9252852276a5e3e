// One REST call of the GUI to the core: what is sent, how the answer is handed back, and the
// call's status as the debug window shows it.
#pragma once

#include <functional>
#include <memory>

#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QNetworkReply;

namespace corvane::gui {

class RequestManager;

// Why a call produced no result. `body` holds the parsed error body when the core sent one.
struct RequestFailure {
  int http_status = 0;    // 0 when no HTTP answer arrived
  int network_error = 0;  // QNetworkReply::NetworkError, 0 for none
  QString message;
  QVariant body;
  bool shown_to_user = false;  // the "Request error" dialog showed it
};

using RequestCallback = std::function<void(const QVariant& result)>;
using RawRequestCallback = std::function<void(const QByteArray& body, const QString& content_type)>;
using FailureCallback = std::function<void(const RequestFailure& failure)>;

struct RequestOptions {
  QVariantMap url_params;  // a list value repeats its key; booleans are sent as 1 and 0
  QVariant data;           // QByteArray as is, QString as UTF-8, QVariantMap or QVariantList as JSON
  bool capture_errors = true;
  QNetworkRequest::Priority priority = QNetworkRequest::NormalPriority;
  bool raw_response = false;
  bool cancellable = true;
  // The Content-Type header of the body; the core's REST frame takes every body as a form
  // unless told otherwise (a thumbnail's image type, for example).
  QString content_type;
  // Callbacks are skipped once this object is destroyed (usually the page that asked).
  QObject* context = nullptr;
  RawRequestCallback on_raw_finished;  // with raw_response
  FailureCallback on_error;            // network errors, error bodies, unreadable answers
};

// What the debug window lists about a call; outlives the call itself.
struct RequestRecord {
  QString method;
  QString endpoint;
  QString query;  // the URL's query, without "?"

  QString body;
  QString status_text = QStringLiteral("unknown");
  double time = 0;
};

class Request : public QObject {
  Q_OBJECT
 public:
  Request(QString method, QString endpoint, RequestCallback on_finished, RequestOptions options);
  ~Request() override;

  const QString endpoint;
  const QVariantMap url_params;
  const QVariant data;
  const QByteArray raw_data;
  const QString method;
  const bool capture_errors;
  const QNetworkRequest::Priority priority;
  const bool raw_response;
  const bool cancellable;
  const QString content_type;
  QString url;
  double time;  // seconds since the epoch, when the call was made
  int status_code = 0;
  QString status_text = QStringLiteral("unknown");
  qint64 id = 0;

  // Aborts the call and forgets it; its callbacks are never called.
  void cancel();
  // A positive code is an HTTP status; a negative one is minus a QNetworkReply error.
  void update_status(int code);
  std::shared_ptr<RequestRecord> record() const { return record_; }

 signals:
  void on_finished_signal(const QVariant& result);

 private:
  friend class RequestManager;
  void on_reply_finished();
  void handle_body(const QByteArray& body, int http_status);
  void call_error(RequestFailure failure);
  bool context_alive() const;
  void forget();

  RequestCallback on_finished_;
  RawRequestCallback on_raw_finished_;
  FailureCallback on_error_;
  QPointer<QObject> context_;
  bool has_context_;
  QPointer<QNetworkReply> reply_;
  QPointer<RequestManager> manager_;
  bool forgotten_ = false;
  bool in_callback_ = false;
  std::shared_ptr<RequestRecord> record_;
};

// The name of a QNetworkReply error number ("ConnectionRefusedError"), or an empty text.
QString network_error_name(int code);

}  // namespace corvane::gui
