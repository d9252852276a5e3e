/*
 * Carries out one REST call once RequestManager::add has sent it and wired the reply's finished
 * signal to on_reply_finished. That handler sorts the answer into a network failure, a JSON
 * result, a raw body or an error body, and hands it to the matching caller callback. Callbacks are
 * skipped once the caller's context object is gone, and in_callback_ marks when the caller's own
 * code is running. Every path ends in forget, which removes the call from the manager and deletes
 * it later, or in cancel, which aborts the reply first.
 */
#include "gui/network/request.hpp"

#include <QDateTime>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkReply>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "gui/gui_errors.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

// Created once, on first use, and shared by every call.
const common::Logger& log() {
  static const auto logger = common::get_logger("Request");
  return logger;
}

// An invalid or null value gives an empty body, and any type other than bytes or text is sent as
// compact JSON; a map {"a": 1} becomes {"a":1}.
QByteArray encode_body(const QVariant& data) {
  if (!data.isValid() || data.isNull()) return {};
  switch (static_cast<QMetaType::Type>(data.type())) {
    case QMetaType::QByteArray:
      return data.toByteArray();
    case QMetaType::QString:
      return data.toString().toUtf8();
    default:
      return QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact);
  }
}

}  // namespace

// Looks the number up in Qt's meta-enum; an unknown number gives an empty text, which
// update_status replaces with a placeholder.
QString network_error_name(int code) {
  const auto meta = QMetaEnum::fromType<QNetworkReply::NetworkError>();
  const char* key = meta.valueToKey(code);
  return key ? QString::fromLatin1(key) : QString();
}

// raw_data is declared after data, so encode_body reads the member that has already been moved in.
// A null context means no guard, while a destroyed one means skip; has_context_ keeps the two
// apart.
Request::Request(QString method_, QString endpoint_, RequestCallback on_finished, RequestOptions options)
    : endpoint(std::move(endpoint_)),
      url_params(std::move(options.url_params)),
      data(std::move(options.data)),
      raw_data(encode_body(data)),
      method(std::move(method_)),
      capture_errors(options.capture_errors),
      priority(options.priority),
      raw_response(options.raw_response),
      cancellable(options.cancellable),
      content_type(options.content_type.isEmpty() ? QStringLiteral("application/x-www-form-urlencoded")
                                                  : options.content_type),
      time(QDateTime::currentMSecsSinceEpoch() / 1000.0),
      on_finished_(std::move(on_finished)),
      on_raw_finished_(std::move(options.on_raw_finished)),
      on_error_(std::move(options.on_error)),
      context_(options.context),
      has_context_(options.context != nullptr),
      record_(std::make_shared<RequestRecord>()) {
  // The record is shared, so the debug history keeps it after this call deletes itself.
  record_->method = method;
  record_->endpoint = endpoint;
  record_->body = QString::fromUtf8(raw_data);
  record_->time = time;
  // The context is checked when the signal fires, not when the call is made.
  if (on_finished_) {
    connect(this, &Request::on_finished_signal, this, [this](const QVariant& result) {
      if (context_alive()) on_finished_(result);
    });
  }
}

Request::~Request() = default;

bool Request::context_alive() const { return !has_context_ || !context_.isNull(); }

// 404 gives "404"; -1 gives "-1: ConnectionRefusedError"; an unknown number gives "<unknown error
// code>".
void Request::update_status(int code) {
  status_code = code;
  if (code >= 0) {
    status_text = QString::number(code);
  } else {
    const QString name = network_error_name(-code);
    status_text = QStringLiteral("%1: %2").arg(code).arg(name.isEmpty() ? QStringLiteral("<unknown error code>") : name);
  }
  record_->status_text = status_text;
}

void Request::cancel() {
  log()->warn("Request was canceled: {} {}", method, url);
  if (reply_) {
    // Disconnecting before abort keeps the finished signal that aborting raises from reaching
    // on_reply_finished, so no callback runs.
    disconnect(reply_, nullptr, this, nullptr);
    reply_->abort();
  }
  forget();
}

void Request::forget() {
  // forget is idempotent; deleteLater lets a caller still on the stack, such as on_reply_finished,
  // return first.
  if (forgotten_) return;
  forgotten_ = true;
  if (reply_) reply_->deleteLater();
  reply_.clear();
  if (manager_) manager_->forget(this);
  manager_.clear();
  deleteLater();
}

void Request::call_error(RequestFailure failure) {
  // in_callback_ lets on_reply_finished tell an exception from the caller's handler apart from one
  // in parsing.
  if (!on_error_ || !context_alive()) return;
  in_callback_ = true;
  on_error_(failure);
  in_callback_ = false;
}

void Request::on_reply_finished() {
  // The manager's destructor clears manager_, so replies that finish after it is gone are ignored.
  if (forgotten_ || !reply_ || !manager_) return;
  QNetworkReply* reply = reply_;
  log()->info("Finished: {} {}", method, url);
  try {
    const QVariant http_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Stays 0 when no HTTP answer arrived, for example when the connection was refused.
    const int http_status = http_attribute.isValid() ? http_attribute.toInt() : 0;
    const auto error = reply->error();
    const QByteArray body = reply->readAll();
    if (error != QNetworkReply::NoError) {
      log()->warn("Request {} {} finished with error: {} ({})", method, url, static_cast<int>(error),
                  network_error_name(error));
      update_status(-static_cast<int>(error));
      // An HTTP error answer usually says why in its body: that goes the way of any error body.
      if (http_status >= 400 && !body.isEmpty()) {
        // For example, a 404 carrying {"error": ...} is handled like a captured error body.
        handle_body(body, http_status);
      } else {
        RequestFailure failure;
        failure.http_status = http_status;
        failure.network_error = error;
        failure.message = reply->errorString();
        call_error(failure);
      }
    } else {
      // Without an HTTP status, status_text stays "unknown".
      if (http_status) update_status(http_status);
      handle_body(body, http_status);
    }
  } catch (const std::exception& e) {
    // An exception from the caller's own callback is reported as a GUI error, and on_error is not
    // called for it.
    if (in_callback_) {
      // The caller's handler failed, not the call: that is a GUI error like any other.
      in_callback_ = false;
      report_gui_error(std::current_exception());
      forget();
      return;
    }
    log()->error("Error while handling the answer of {} {}: {}: {}", method, url, common::exception_class_name(e),
                 e.what());
    RequestFailure failure;
    failure.message = QString::fromUtf8(e.what());
    call_error(failure);
    // cancel also forgets, so the return skips the second forget.
    cancel();
    return;
  }
  forget();
}

void Request::handle_body(const QByteArray& body, int http_status) {
  const bool http_error = http_status >= 400;
  // With raw_response, a successful body skips JSON parsing, but an HTTP error still takes the
  // JSON path below.
  if (raw_response && !http_error) {
    if (on_raw_finished_ && context_alive()) {
      in_callback_ = true;
      on_raw_finished_(body, reply_->header(QNetworkRequest::ContentTypeHeader).toString());
      in_callback_ = false;
    }
    return;
  }
  // An empty body calls neither the success nor the error callback.
  if (body.isEmpty()) {
    log()->warn("No data received in the reply for {} {}", method, url);
    return;
  }
  QJsonParseError parse_error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
  if (parse_error.error != QJsonParseError::NoError) {
    if (http_error) {
      RequestFailure failure;
      failure.http_status = http_status;
      failure.message = QString::fromUtf8(body.left(1000));
      call_error(failure);
      return;
    }
    // Caught in on_reply_finished, which reports it through on_error and cancels.
    throw std::runtime_error("The answer is not JSON: " + parse_error.errorString().toStdString());
  }
  QVariant result = document.toVariant();
  const bool is_map = result.type() == QVariant::Map;
  // Only objects get the id: {"ok":true} on call 7 becomes {"ok":true,"_request_id":7}, while
  // arrays and scalars pass as they are.
  if (is_map) {
    QVariantMap map = result.toMap();
    map.insert(QStringLiteral("_request_id"), id);
    result = map;
  }
  const bool has_error = is_map && result.toMap().contains(QStringLiteral("error"));
  if (has_error && capture_errors) {
    RequestFailure failure;
    failure.http_status = http_status;
    failure.message = RequestManager::error_message(result);
    failure.body = result;
    // Follows the same shutdown rule that show_error uses to skip its dialog.
    failure.shown_to_user = !manager_->shutdown_started() || endpoint == RequestManager::SHUTDOWN_ENDPOINT;
    manager_->show_error(*this, result);
    call_error(failure);
    return;
  }
  if (http_error && !has_error) {
    RequestFailure failure;
    failure.http_status = http_status;
    failure.message = QString::fromUtf8(body.left(1000));
    failure.body = result;
    call_error(failure);
    return;
  }
  // Callers that pass capture_errors = false look for "error" themselves.
  in_callback_ = true;
  emit on_finished_signal(result);
  in_callback_ = false;
}

}  // namespace corvane::gui
