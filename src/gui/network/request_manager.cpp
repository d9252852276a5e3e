/*
 * Sends each REST call to the core on localhost and keeps track of it. make builds a Request, and
 * add drops it during shutdown or when no port is set. Otherwise add gives it an id, cancels stale
 * calls when too many are open, and registers it in active_ and the debug history. It then sends
 * the call with the API-key header and wires the reply to the request. A finishing request removes
 * itself through forget, and error bodies come back through show_error.
 */
#include "gui/network/request_manager.hpp"

#include <stdexcept>
#include <vector>

#include <QBuffer>
#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkReply>

#include "common/logging.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("RequestManager");
  return logger;
}

// Returned by shared(); the destructor clears it when the shared manager itself is destroyed.
RequestManager* shared_instance = nullptr;

// true and false become "1" and "0"; other values use QVariant's text, so 3 becomes "3".
QString encode_value(const QVariant& value) {
  if (value.type() == QVariant::Bool) return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
  return value.toString();
}

}  // namespace

// Keys come out in QVariantMap's sorted order, and invalid values are skipped. {"b": true, "a":
// ["x y", "z"]} gives "a=x%20y&a=z&b=1".
QString encode_url_params(const QVariantMap& params) {
  QStringList pairs;
  const auto add = [&](const QString& key, const QVariant& value) {
    pairs << QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('=') +
                 QString::fromLatin1(QUrl::toPercentEncoding(encode_value(value)));
  };
  for (auto it = params.cbegin(); it != params.cend(); ++it) {
    if (!it.value().isValid()) continue;
    if (it.value().type() == QVariant::List || it.value().type() == QVariant::StringList) {
      for (const auto& element : it.value().toList()) add(it.key(), element);
    } else {
      add(it.key(), it.value());
    }
  }
  return pairs.join(QLatin1Char('&'));
}

RequestManager::RequestManager(QObject* parent) : QNetworkAccessManager(parent) {}

// Works on a copy of active_. Clearing manager_ makes each open call's on_reply_finished return
// early.
RequestManager::~RequestManager() {
  if (shared_instance == this) shared_instance = nullptr;
  // Calls still open die with the manager; none of their callbacks runs any more.
  for (Request* request : std::vector<Request*>(active_.begin(), active_.end())) request->manager_.clear();
}

RequestManager* RequestManager::shared() { return shared_instance; }
void RequestManager::set_shared(RequestManager* manager) { shared_instance = manager; }

// May return nullptr, because add may drop the call.
Request* RequestManager::make(const QString& method, const QString& endpoint, RequestCallback on_finished,
                              RequestOptions options) {
  return add(new Request(method, endpoint, std::move(on_finished), std::move(options)));
}

Request* RequestManager::get(const QString& endpoint, RequestCallback on_finished, RequestOptions options) {
  return make(QStringLiteral("GET"), endpoint, std::move(on_finished), std::move(options));
}
Request* RequestManager::post(const QString& endpoint, RequestCallback on_finished, RequestOptions options) {
  return make(QStringLiteral("POST"), endpoint, std::move(on_finished), std::move(options));
}
Request* RequestManager::put(const QString& endpoint, RequestCallback on_finished, RequestOptions options) {
  return make(QStringLiteral("PUT"), endpoint, std::move(on_finished), std::move(options));
}
Request* RequestManager::patch(const QString& endpoint, RequestCallback on_finished, RequestOptions options) {
  return make(QStringLiteral("PATCH"), endpoint, std::move(on_finished), std::move(options));
}
Request* RequestManager::delete_(const QString& endpoint, RequestCallback on_finished, RequestOptions options) {
  return make(QStringLiteral("DELETE"), endpoint, std::move(on_finished), std::move(options));
}

QUrl RequestManager::get_base_url() const {
  if (!api_port_) throw std::logic_error("API port is not set");
  return QUrl(QStringLiteral("http://localhost:%1/").arg(*api_port_));
}

QString RequestManager::build_url(const Request& request) const {
  QString url = get_base_url().toString() + request.endpoint;
  if (!request.url_params.isEmpty()) url += QLatin1Char('?') + encode_url_params(request.url_params);
  return url;
}

Request* RequestManager::add(Request* request) {
  // A dropped call is deleted at once, so none of its callbacks runs.
  if (shutdown_started() && request->endpoint != SHUTDOWN_ENDPOINT) {
    log()->warn("Shutdown has begun, dropping the request {} {}", request->method, request->endpoint);
    delete request;
    return nullptr;
  }
  if (!api_port_) {
    // Nothing can be sent before the core's port is known.
    log()->warn("API port is not set, dropping the request {} {}", request->method, request->endpoint);
    delete request;
    return nullptr;
  }
  // Ids start at 1 and are given only to calls that are sent.
  request->id = ++last_id_;
  // Runs only when more than LIMIT calls are open. Stale calls are collected first, because cancel
  // erases them from active_ and the loop must not change the set it walks.
  if (active_.size() > static_cast<std::size_t>(LIMIT)) {
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    std::vector<Request*> stale;
    for (Request* active : active_)
      if (now - active->time > TIMEOUT_INTERVAL_SECONDS) stale.push_back(active);
    for (Request* old : stale) old->cancel();
  }
  // As children of the manager, calls still open are deleted along with it.
  request->setParent(this);
  request->manager_ = this;
  active_.insert(request);
  // The history keeps the newest MAX_PERFORMED_REQUESTS records.
  performed_requests_.push_back(request->record());
  while (performed_requests_.size() > MAX_PERFORMED_REQUESTS) performed_requests_.pop_front();

  request->url = build_url(*request);
  request->record()->query = encode_url_params(request->url_params);
  log()->info("Request: {} {}", request->method, request->url);
  QNetworkRequest network_request{QUrl(request->url, QUrl::StrictMode)};
  network_request.setPriority(request->priority);
  network_request.setHeader(QNetworkRequest::ContentTypeHeader, request->content_type);
  network_request.setRawHeader("X-Api-Key", api_key_.toLatin1());

  // The buffer is parented to the reply after sending, so it lives while the reply reads it and is
  // deleted with it.
  auto* buffer = new QBuffer();
  buffer->setData(request->raw_data);
  buffer->open(QIODevice::ReadOnly);
  QNetworkReply* reply = sendCustomRequest(network_request, request->method.toLatin1(), buffer);
  buffer->setParent(reply);
  request->reply_ = reply;
  // The request is the receiver, so cancel's disconnect from the reply cuts this connection.
  connect(reply, &QNetworkReply::finished, request, &Request::on_reply_finished);
  return request;
}

void RequestManager::forget(Request* request) { active_.erase(request); }

// Collects first, since each cancel erases the call from active_.
void RequestManager::clear() {
  std::vector<Request*> cancellable;
  for (Request* request : active_)
    if (request->cancellable) cancellable.push_back(request);
  for (Request* request : cancellable) request->cancel();
}

// A text "error" is used as it is, and a map with "message" gives that message. Anything else
// gives the whole body as JSON without _request_id, so {"error":{"code":5}} is shown as it is.
QString RequestManager::error_message(const QVariant& body) {
  const QVariant error = body.toMap().value(QStringLiteral("error"));
  if (error.type() == QVariant::String) return error.toString();
  const QVariantMap error_map = error.toMap();
  if (error.type() == QVariant::Map && error_map.contains(QStringLiteral("message")))
    return error_map.value(QStringLiteral("message")).toString();
  QVariantMap without_id = body.toMap();
  without_id.remove(QStringLiteral("_request_id"));
  return QString::fromUtf8(QJsonDocument::fromVariant(without_id).toJson(QJsonDocument::Compact));
}

// Always logs the message. The dialog is skipped during shutdown, except for the shutdown call,
// and when no window is set; both parts of the text are HTML-escaped.
void RequestManager::show_error(const Request& request, const QVariant& body) {
  const QString message = error_message(body);
  log()->warn("Request {} {} answered with an error: {}", request.method, request.url, message);
  if (shutdown_started() && request.endpoint != SHUTDOWN_ENDPOINT) return;
  if (!window_) return;
  const QString text =
      html_escape(tr_format("An error occurred during the request \"%1 %2\":", {request.method, request.url})) +
      QStringLiteral("<br/><br/>") + html_escape(message);
  ConfirmationDialog::show_error(window_, tr_default("Request error"), text);
}

}  // namespace corvane::gui
