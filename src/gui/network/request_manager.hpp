// The one shared HTTP client through which every page of the GUI calls the core's REST API:
// builds the URL and the API-key header, limits the number of open calls, keeps a history
// for the debug window, and shows error answers to the user.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "gui/network/request.hpp"

namespace corvane::gui {

class RequestManager : public QNetworkAccessManager {
  Q_OBJECT
 public:
  static constexpr int LIMIT = 50;
  static constexpr double TIMEOUT_INTERVAL_SECONDS = 15;
  static constexpr std::size_t MAX_PERFORMED_REQUESTS = 200;
  static inline const QString SHUTDOWN_ENDPOINT = QStringLiteral("shutdown");

  explicit RequestManager(QObject* parent = nullptr);
  ~RequestManager() override;

  // The instance every page uses; set by the main window (and by tests).
  static RequestManager* shared();
  static void set_shared(RequestManager* manager);

  // Each returns the queued call, or nullptr when it was dropped because shutdown has begun or
  // the core's port is not known yet.
  // Hold the result in a QPointer: a call deletes itself once it is finished.
  Request* get(const QString& endpoint, RequestCallback on_finished = {}, RequestOptions options = {});
  Request* post(const QString& endpoint, RequestCallback on_finished = {}, RequestOptions options = {});
  Request* put(const QString& endpoint, RequestCallback on_finished = {}, RequestOptions options = {});
  Request* patch(const QString& endpoint, RequestCallback on_finished = {}, RequestOptions options = {});
  Request* delete_(const QString& endpoint, RequestCallback on_finished = {}, RequestOptions options = {});
  Request* add(Request* request);

  void set_api_key(const QString& key) { api_key_ = key; }
  void set_api_port(int port) { api_port_ = port; }
  std::optional<int> api_port() const { return api_port_; }
  // Cancels every open call that may be cancelled.
  void clear();
  // "http://localhost:<port>/"; throws std::logic_error "API port is not set" without a port.
  QUrl get_base_url() const;

  // Error answers are shown over this window; calls are dropped once `shutting_down` says so.
  void set_window(QWidget* window) { window_ = window; }
  void set_shutdown_check(std::function<bool()> shutting_down) { shutting_down_ = std::move(shutting_down); }
  bool shutdown_started() const { return shutting_down_ && shutting_down_(); }

  std::size_t active_count() const { return active_.size(); }
  const std::deque<std::shared_ptr<RequestRecord>>& performed_requests() const { return performed_requests_; }

  // The "Request error" dialog for an error body of `request`.
  void show_error(const Request& request, const QVariant& body);
  // The text the dialog shows for an error body.
  static QString error_message(const QVariant& body);

 private:
  friend class Request;
  Request* make(const QString& method, const QString& endpoint, RequestCallback on_finished, RequestOptions options);
  QString build_url(const Request& request) const;
  void forget(Request* request);

  QString api_key_;
  std::optional<int> api_port_;
  std::set<Request*> active_;
  std::deque<std::shared_ptr<RequestRecord>> performed_requests_;
  qint64 last_id_ = 0;
  QPointer<QWidget> window_;
  std::function<bool()> shutting_down_;
};

// URL form encoding of query parameters: list values repeat the key, booleans become 1 and 0.
QString encode_url_params(const QVariantMap& params);

}  // namespace corvane::gui
