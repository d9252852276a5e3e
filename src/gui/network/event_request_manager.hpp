// The GUI's end of the core's event stream: one long-lived GET of /events, connected with
// retries while the core starts, reconnected when it drops, its messages turned into Qt
// signals by topic.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include "gui/network/event_stream_parser.hpp"

class QNetworkReply;

namespace corvane::gui {

class EventRequestManager : public QNetworkAccessManager {
  Q_OBJECT
 public:
  static constexpr int CORE_CONNECTION_TIMEOUT_SECONDS = 180;
  static constexpr int RECONNECT_INTERVAL_MS = 100;
  static constexpr std::size_t MAX_RECEIVED_EVENTS = 100;

  using Observer = std::function<void(const QVariantList& args, const QVariantMap& kwargs)>;

  EventRequestManager(std::optional<int> api_port, QString api_key, QObject* parent = nullptr);
  ~EventRequestManager() override;

  void set_api_port(int port);
  void set_api_key(const QString& key);
  std::optional<int> api_port() const { return api_port_; }

  // Opens the stream. With `reschedule_on_err`, failed attempts are retried every 100 ms
  // within a new connect window; throws std::logic_error without a port.
  void connect_to_core(bool reschedule_on_err = true);
  void reconnect(bool reschedule_on_err = true);

  // Handles one message as read from the stream (also used by tests).
  void dispatch_message(const QByteArray& json_text);

  // The last events, newest first, with their receive time (shown by the debug window).
  const std::deque<std::pair<QVariantMap, QDateTime>>& received_events() const { return received_events_; }

  // Tests shorten the connect window.
  void set_connection_timeout_seconds(int seconds) { connection_timeout_seconds_ = seconds; }

  bool shutting_down = false;
  bool receiving_data = false;
  QTimer* const connect_timer;
  QPointer<QNetworkReply> reply;

 signals:
  void core_connected(const QString& version);
  void node_info_updated(const QVariantMap& entry);
  void received_remote_query_results(const QVariantMap& results);
  void new_version_available(const QString& version);
  void discovered_channel(const QVariantMap& channel);
  void torrent_finished(const QVariantMap& info);
  void low_storage_signal(const QVariantMap& disk_usage);
  void corvane_shutdown_signal(const QString& state);
  void config_error_signal(const QString& error);
  // The core reported an error (the fields of ReportedError); the error handler shows it.
  void corvane_exception(const QVariantMap& reported_error);
  // The core's public key from the greeting: the crash reporter's user identity.
  void core_public_key(const QString& public_key);

 private:
  void connect_once(bool reschedule_on_err);
  void on_read_data();
  void on_error(int error, bool reschedule_on_err);
  void on_finished();
  void add_observer(const QString& topic, Observer observer);
  QNetworkRequest build_request() const;

  std::optional<int> api_port_;
  QString api_key_;
  EventStreamParser parser_;
  qint64 connect_window_start_ms_ = 0;
  int connection_timeout_seconds_ = CORE_CONNECTION_TIMEOUT_SECONDS;
  bool drop_handler_connected_ = false;
  std::map<QString, Observer> observers_;
  std::set<QString> warned_topics_;
  std::deque<std::pair<QVariantMap, QDateTime>> received_events_;
};

}  // namespace corvane::gui
