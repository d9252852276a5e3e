/*
 * Delivers core notifications and reported errors to every client of GET /events. The constructor
 * subscribes on_notification to all notifications and republishes CircuitRemoved as TunnelRemoved.
 * send encodes each forwarded message once, appends it to the pending text of every Stream in
 * streams_ and wakes that stream's writer. handle_events registers a Stream, writes the headers,
 * the greeting and any held error, then runs write_stream, which drains pending and sleeps until
 * it is woken, cancelled or shut down; send drops streams whose client stops reading.
 */
#include "core/components/restapi/events_endpoint.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/exception_handler.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/version.hpp"

namespace corvane {

using json = nlohmann::json;

// State one connection shares between send, which fills pending, and write_stream, which empties
// it; both streams_ and handle_events hold it by shared_ptr.
struct EventsEndpoint::Stream {
  explicit Stream(RESTStreamResponse& r) : response(r) {}
  RESTStreamResponse& response;
  std::string pending;  // encoded messages not yet written, in order
  std::optional<std::chrono::steady_clock::time_point> writing_since;
  boost::asio::steady_timer* wake = nullptr;  // set while the stream's writer waits
  bool dropped = false;

  // Cancelling the timer ends the writer's wait early; with no wait in progress this does nothing,
  // and the writer finds the new text at the top of its loop anyway.
  void notify() {
    if (wake) wake->cancel();
  }
};

EventsEndpoint::EventsEndpoint(common::Executor executor, Notifier& notifier, std::string public_key)
    : RESTEndpoint(executor, "EventsEndpoint"), notifier_(notifier), public_key_(std::move(public_key)) {
  notifier_.add_observer<topics::CircuitRemoved>(this, [this](const topics::CircuitRemoved& removed) {
    notifier_.notify(topics::TunnelRemoved(removed.circuit.circuit_id, removed.circuit.bytes_up,
                                           removed.circuit.bytes_down, removed.circuit.uptime,
                                           removed.additional_info));
  });
  notifier_.add_generic_observer(this, [this](const Notification& notification) { on_notification(notification); });

  RouteDoc doc;
  doc.tags = {"General"};
  doc.summary = "Open an EventStream for receiving Corvane events.";
  doc.responses = {{200, "A stream of \"data: {json}\" messages"}};
  add_stream_route("GET", "", [this](RESTRequest& request, RESTStreamResponse& response) {
    return handle_events(request, response);
  }, doc);
}

EventsEndpoint::~EventsEndpoint() {
  if (observing_) {
    notifier_.remove_observer<topics::CircuitRemoved>(this);
    notifier_.remove_generic_observer(this);
  }
}

// A strict dump throws type_error on invalid UTF-8, and the retry with the ignore handler drops
// those bytes. ensure_ascii keeps the output ASCII, and the blank line ends one event: {"a":1}
// becomes data: {"a":1} followed by two newlines.
std::string EventsEndpoint::encode(const json& message) {
  std::string text;
  try {
    text = message.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    common::get_logger("EventsEndpoint")->error("Event contains non-unicode characters, fixing");
    text = message.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::ignore);
  }
  return "data: " + text + "\n\n";
}

// Topics that are not forwarded stop here. args and kwargs are reset when write_arguments leaves
// them null, so clients always get an array and an object.
void EventsEndpoint::on_notification(const Notification& notification) {
  if (!topics::is_forwarded(notification.topic_name())) return;
  json args = json::array();
  json kwargs = json::object();
  notification.write_arguments(args, kwargs);
  if (args.is_null()) args = json::array();
  if (kwargs.is_null()) kwargs = json::object();
  send({{"topic", notification.topic_name()}, {"args", args}, {"kwargs", kwargs}});
}

// Encodes once for all streams. With no stream, or during shutdown, the message is only logged,
// with invalid UTF-8 replaced so that logging cannot throw.
void EventsEndpoint::send(const json& message) {
  if (is_shutting_down()) {
    logger_->warn("Shutdown is in progress, skip message: {}", message.dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  if (streams_.empty()) {
    logger_->warn("No connections to GUI, skip message: {}", message.dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  std::string encoded;
  try {
    encoded = encode(message);
  } catch (const std::exception& e) {
    logger_->error("Cannot encode an event: {}", e.what());
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto& stream : streams_) {
    if (stream->dropped) continue;
    // A write still running after write_timeout_ (30 s by default) marks a client that has stopped
    // reading.
    const bool stalled = stream->writing_since && now - *stream->writing_since > write_timeout_;
    // Example: 60 MiB pending plus a 5 MiB event exceeds 64 MiB, so the stream is dropped. close
    // fails any write in progress, which ends its writer.
    if (stalled || stream->pending.size() + encoded.size() > MAX_PENDING_BYTES) {
      logger_->warn("Dropping an event stream whose client does not read");
      stream->dropped = true;
      stream->pending.clear();
      stream->response.close();
    } else {
      stream->pending += encoded;
    }
    // The writer is woken after a drop too, so it sees dropped and returns.
    stream->notify();
  }
}

void EventsEndpoint::on_corvane_exception(const ReportedError& error) {
  if (is_shutting_down()) {
    logger_->warn("Ignoring corvane exception, because the endpoint is shutting down.");
    return;
  }
  json message = {{"topic", "corvane_exception"}, {"kwargs", {{"error", error.to_json()}}}};
  if (!streams_.empty()) {
    send(message);
  } else if (!undelivered_error_) {
    undelivered_error_ = std::move(message);
  }
}

common::awaitable<void> EventsEndpoint::handle_events(RESTRequest&, RESTStreamResponse& response) {
  // The stream joins the list before the greeting is written, so nothing published after the
  // client saw the greeting can be lost; it waits in the stream's queue instead.
  auto stream = std::make_shared<Stream>(response);
  streams_.push_back(stream);
  // The exception is held so the stream leaves streams_ on every path before it is rethrown.
  std::exception_ptr error;
  try {
    // (Initializer lists are built outside co_await expressions: GCC 12 miscompiles them there.)
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}};
    co_await response.prepare(200, std::move(headers));
    const json greeting = {{"topic", "events_start"},
                           {"kwargs", {{"public_key", public_key_}, {"version", CORVANE_VERSION}}}};
    co_await response.write(encode(greeting));
    // Reset before the write, so a client that connects while it is being written does not get it
    // a second time.
    if (undelivered_error_) {
      const auto held = encode(*undelivered_error_);
      undelivered_error_.reset();
      co_await response.write(held);
    }
    co_await write_stream(*stream, response);
  } catch (...) {
    error = std::current_exception();
  }
  streams_.remove(stream);
  if (error) std::rethrow_exception(error);
}

common::awaitable<void> EventsEndpoint::write_stream(Stream& stream_state, RESTStreamResponse& response) {
  auto* stream = &stream_state;

  boost::asio::steady_timer wake(executor());
  auto registration = response.cancel_token().on_cancel([&wake] { wake.cancel(); });
  while (true) {
    while (!stream->pending.empty()) {
      // Everything queued goes out in one write.
      const std::string batch = std::move(stream->pending);
      // A moved-from string is valid but unspecified, so it is cleared; send may append to it
      // while the write below is suspended.
      stream->pending.clear();
      stream->writing_since = std::chrono::steady_clock::now();
      co_await response.write(batch);
      stream->writing_since.reset();
    }
    if (stream->dropped) co_return;
    if (response.cancel_token().cancelled()) {
      logger_->warn("Event stream was canceled");
      co_return;
    }
    if (is_shutting_down()) {
      logger_->info("Event stream was closed due to shutdown");
      co_return;
    }
    wake.expires_after(std::chrono::seconds(1));
    // wake points at this frame's timer only during the wait. The one-second limit rechecks
    // cancellation and shutdown even when nobody calls notify.
    stream->wake = &wake;
    boost::system::error_code ignored;
    co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    stream->wake = nullptr;
  }
}

// The observers go first, so no new messages arrive. The base shutdown makes is_shutting_down
// true, and the notify lets each writer drain its pending text and return.
common::awaitable<void> EventsEndpoint::shutdown() {
  if (observing_) {
    notifier_.remove_observer<topics::CircuitRemoved>(this);
    notifier_.remove_generic_observer(this);
    observing_ = false;
  }
  co_await RESTEndpoint::shutdown();
  for (auto& stream : streams_) stream->notify();
}

}  // namespace corvane
