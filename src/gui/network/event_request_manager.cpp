/*
 * Keeps the GUI's single event stream to the core. connect_to_core opens a GET of /events, and
 * failures within the connect window are retried through connect_timer, which calls connect_once
 * again. Data arriving on the reply marks it and cancels any pending retry. parser_ splits the
 * data into messages, and dispatch_message parses each one as JSON, keeps it in the recent list
 * and calls the observer for its topic. Each observer checks its arguments and emits one signal.
 * Failures before any data retry or end in CoreConnectTimeoutError; a drop after data triggers
 * reconnection.
 */
#include "gui/network/event_request_manager.hpp"

#include <stdexcept>

#include <QJsonDocument>
#include <QNetworkReply>

#include "common/logging.hpp"
#include "gui/gui_errors.hpp"
#include "gui/network/request.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("EventRequestManager");
  return logger;
}

// Marks a reply through which events arrived: only such a reply ending is a dropped stream.
constexpr const char* RECEIVED_DATA_PROPERTY = "corvane_received_data";

// An argument of an event, given by name or by position.
QVariant argument(const QString& topic, const QVariantList& args, const QVariantMap& kwargs, int index,
                  const QString& name) {
  // A named argument wins over a positional one; for example, events_start with args ["k"] and no
  // kwargs has no index 1, so asking for version throws CoreEventError.
  if (kwargs.contains(name)) return kwargs.value(name);
  if (index < args.size()) return args.at(index);
  throw CoreEventError("The event " + topic.toStdString() + " lacks its argument " + name.toStdString());
}

QVariantMap map_argument(const QString& topic, const QVariantList& args, const QVariantMap& kwargs, int index,
                         const QString& name) {
  const QVariant value = argument(topic, args, kwargs, index, name);
  // Type mismatches throw CoreEventError, which on_read_data reports for each message.
  if (value.type() != QVariant::Map)
    throw CoreEventError("The argument " + name.toStdString() + " of the event " + topic.toStdString() +
                         " is not an object");
  return value.toMap();
}

QString text_argument(const QString& topic, const QVariantList& args, const QVariantMap& kwargs, int index,
                      const QString& name) {
  const QVariant value = argument(topic, args, kwargs, index, name);
  if (value.type() != QVariant::String)
    throw CoreEventError("The argument " + name.toStdString() + " of the event " + topic.toStdString() +
                         " is not a text");
  return value.toString();
}

}  // namespace

EventRequestManager::EventRequestManager(std::optional<int> api_port, QString api_key, QObject* parent)
    : QNetworkAccessManager(parent), connect_timer(new QTimer(this)), api_port_(api_port), api_key_(std::move(api_key)) {
  // Single-shot, so each retry has to be armed again by on_error or on_finished.
  connect_timer->setSingleShot(true);
  // Timer-driven attempts retry within the current window without opening a new one.
  connect(connect_timer, &QTimer::timeout, this, [this] { connect_once(true); });

  add_observer(QStringLiteral("events_start"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    const QString topic = QStringLiteral("events_start");
    const QString public_key = text_argument(topic, args, kwargs, 0, QStringLiteral("public_key"));
    const QString version = text_argument(topic, args, kwargs, 1, QStringLiteral("version"));
    // An empty public key is not announced; the version is emitted either way.
    if (!public_key.isEmpty()) emit core_public_key(public_key);
    emit core_connected(version);
  });
  add_observer(QStringLiteral("corvane_exception"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit corvane_exception(map_argument(QStringLiteral("corvane_exception"), args, kwargs, 0, QStringLiteral("error")));
  });
  add_observer(QStringLiteral("channel_entity_updated"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit node_info_updated(map_argument(QStringLiteral("channel_entity_updated"), args, kwargs, 0,
                                        QStringLiteral("channel_update_dict")));
  });
  add_observer(QStringLiteral("corvane_new_version"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit new_version_available(
        text_argument(QStringLiteral("corvane_new_version"), args, kwargs, 0, QStringLiteral("version")));
  });
  add_observer(QStringLiteral("channel_discovered"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit discovered_channel(map_argument(QStringLiteral("channel_discovered"), args, kwargs, 0, QStringLiteral("data")));
  });
  add_observer(QStringLiteral("torrent_finished"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    const QString topic = QStringLiteral("torrent_finished");
    QVariantMap info;
    info.insert(QStringLiteral("infohash"), text_argument(topic, args, kwargs, 0, QStringLiteral("infohash")));
    info.insert(QStringLiteral("name"), text_argument(topic, args, kwargs, 1, QStringLiteral("name")));
    // hidden is not type-checked; whatever value is given is converted with toBool.
    info.insert(QStringLiteral("hidden"), argument(topic, args, kwargs, 2, QStringLiteral("hidden")).toBool());
    emit torrent_finished(info);
  });
  add_observer(QStringLiteral("low_space"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit low_storage_signal(map_argument(QStringLiteral("low_space"), args, kwargs, 0, QStringLiteral("disk_usage_data")));
  });
  add_observer(QStringLiteral("remote_query_results"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit received_remote_query_results(
        map_argument(QStringLiteral("remote_query_results"), args, kwargs, 0, QStringLiteral("data")));
  });
  add_observer(QStringLiteral("corvane_shutdown_state"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit corvane_shutdown_signal(
        text_argument(QStringLiteral("corvane_shutdown_state"), args, kwargs, 0, QStringLiteral("state")));
  });
  add_observer(QStringLiteral("report_config_error"), [this](const QVariantList& args, const QVariantMap& kwargs) {
    emit config_error_signal(text_argument(QStringLiteral("report_config_error"), args, kwargs, 0, QStringLiteral("error")));
  });

  // Only a reply that delivered events counts as a dropped stream, and only after data has first
  // arrived; failed connection attempts lack the mark and go through on_error instead.
  connect(this, &QNetworkAccessManager::finished, this, [this](QNetworkReply* finished) {
    if (finished->property(RECEIVED_DATA_PROPERTY).toBool() && drop_handler_connected_) on_finished();
  });
}

EventRequestManager::~EventRequestManager() {
  // Set first so that on_error and on_finished ignore anything emitted during teardown.
  shutting_down = true;
  if (reply) disconnect(reply, nullptr, this, nullptr);
}

void EventRequestManager::add_observer(const QString& topic, Observer observer) {
  observers_[topic] = std::move(observer);
}

void EventRequestManager::set_api_port(int port) { api_port_ = port; }
void EventRequestManager::set_api_key(const QString& key) { api_key_ = key; }

QNetworkRequest EventRequestManager::build_request() const {
  if (!api_port_) throw std::logic_error("Can't create a request: api_port is not set");
  QNetworkRequest request(QUrl(QStringLiteral("http://localhost:%1/events").arg(*api_port_)));
  request.setRawHeader("X-Api-Key", api_key_.toLatin1());
  return request;
}

void EventRequestManager::connect_to_core(bool reschedule_on_err) {
  if (!api_port_) throw std::logic_error("Can't connect to core: api_port is not set");
  // Only a retrying connect opens a new window; a single attempt leaves the window start
  // unchanged.
  if (reschedule_on_err) {
    log()->info("Set event request manager timeout to {} seconds", connection_timeout_seconds_);
    connect_window_start_ms_ = QDateTime::currentMSecsSinceEpoch();
  }
  connect_once(reschedule_on_err);
}

void EventRequestManager::reconnect(bool reschedule_on_err) { connect_to_core(reschedule_on_err); }

void EventRequestManager::connect_once(bool reschedule_on_err) {
  log()->info("Connecting to events endpoint ({})", reschedule_on_err ? "with retrying" : "without retrying");
  // The old reply's signals are cut before abort so that its abort error does not reach on_error.
  if (reply) {
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
  }
  parser_.reset();
  reply = get(build_request());
  connect(reply, &QNetworkReply::readyRead, this, &EventRequestManager::on_read_data);
  connect(reply, &QNetworkReply::errorOccurred, this,
          [this, reschedule_on_err](QNetworkReply::NetworkError error) { on_error(error, reschedule_on_err); });
}

void EventRequestManager::on_read_data() {
  if (!reply) return;
  // The first data on a connection is logged once; receiving_data stays true until on_error clears
  // it.
  if (!receiving_data) {
    receiving_data = true;
    log()->info("Starts receiving data from Core");
    drop_handler_connected_ = true;
  }
  reply->setProperty(RECEIVED_DATA_PROPERTY, true);
  // Data means the core is up, so a pending retry is cancelled.
  connect_timer->stop();
  for (const QByteArray& message : parser_.feed(reply->readAll())) {
    // One bad message must not swallow the ones after it in the same chunk.
    try {
      dispatch_message(message);
    } catch (...) {
      report_gui_error(std::current_exception());
    }
  }
}

void EventRequestManager::dispatch_message(const QByteArray& json_text) {
  QJsonParseError parse_error{};
  const QJsonDocument document = QJsonDocument::fromJson(json_text, &parse_error);
  // Valid JSON that is not an object is rejected too, and the error quotes at most the first 200
  // bytes of the message.
  if (parse_error.error != QJsonParseError::NoError || !document.isObject())
    throw CoreEventError("Could not parse an event of the core (" + parse_error.errorString().toStdString() +
                         "): " + json_text.left(200).toStdString());
  const QVariantMap event = document.toVariant().toMap();
  // The event is recorded before its topic is looked up, so unobserved and malformed events also
  // appear in the list; with 100 kept, the 101st pushes out the oldest.
  received_events_.emplace_front(event, QDateTime::currentDateTime());
  while (received_events_.size() > MAX_RECEIVED_EVENTS) received_events_.pop_back();

  // An event without a topic is looked up as "noname".
  const QString topic = event.value(QStringLiteral("topic"), QStringLiteral("noname")).toString();
  const auto observer = observers_.find(topic);
  if (observer == observers_.end()) {
    // Each unknown topic produces a warning only once per manager.
    if (warned_topics_.insert(topic).second) log()->warn("No observers for the topic {}", topic);
    return;
  }
  // Missing args or kwargs default to empty, but present ones of the wrong type throw.
  const QVariant args = event.value(QStringLiteral("args"), QVariantList());
  const QVariant kwargs = event.value(QStringLiteral("kwargs"), QVariantMap());
  if (args.type() != QVariant::List || kwargs.type() != QVariant::Map)
    throw CoreEventError("The event " + topic.toStdString() + " has malformed arguments");
  observer->second(args.toList(), kwargs.toMap());
}

void EventRequestManager::on_error(int error, bool reschedule_on_err) {
  if (shutting_down) return;
  // Decided before the branches. With the default of 180 seconds counted from
  // connect_window_start_ms_, a failure at 179.9 s schedules another attempt, and one at 180 s
  // ends in CoreConnectTimeoutError.
  const bool should_retry = reschedule_on_err && QDateTime::currentMSecsSinceEpoch() <
                                                     connect_window_start_ms_ + connection_timeout_seconds_ * 1000LL;
  const QString error_name = network_error_name(error);
  // A drop after data gets one immediate attempt without retries and clears receiving_data, so a
  // failure of that attempt is only logged here.
  if (receiving_data) {
    receiving_data = false;
    log()->error("The connection to the Corvane Core was lost, trying to reconnect one single time");
    connect_once(false);
    return;
  }
  log()->info("Error {} while trying to connect to Corvane Core, will {}", error_name,
              should_retry ? "retry" : "not retry");
  // A single attempt never retries or reports; only a retrying connect can end in the timeout
  // error.
  if (!reschedule_on_err) return;
  if (should_retry) {
    connect_timer->start(RECONNECT_INTERVAL_MS);
    return;
  }
  // report_new_gui_error throws and catches the error so the report carries a stack. As a
  // CoreError subclass, it stops the GUI once it reaches ErrorHandler::gui_error.
  report_new_gui_error(CoreConnectTimeoutError(QStringLiteral("Could not connect with the Corvane Core within %1 "
                                                              "seconds: %2 (code %3)")
                                                   .arg(connection_timeout_seconds_)
                                                   .arg(error_name)
                                                   .arg(error)
                                                   .toStdString()));
}

void EventRequestManager::on_finished() {
  if (shutting_down) return;
  log()->warn("Events connection dropped, attempting to reconnect");
  // A drop opens a fresh connect window, so the reconnect gets the full timeout before it fails.
  connect_window_start_ms_ = QDateTime::currentMSecsSinceEpoch();
  connect_timer->start(RECONNECT_INTERVAL_MS);
}

}  // namespace corvane::gui
