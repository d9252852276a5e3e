// GET /events: one long-lived response per client that carries the greeting, the forwarded
// notifications and the errors the core reports, as "data: {json}\n\n" messages.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class Notifier;
class Notification;
struct ReportedError;

class EventsEndpoint : public RESTEndpoint {
 public:
  // A stream whose client does not read is dropped once a write to it has waited this long
  // with messages pending, or once this much waits for it: one slow reader must not hold up
  // the others or grow memory without bound.
  static constexpr std::chrono::seconds DEFAULT_WRITE_TIMEOUT{30};
  static constexpr std::size_t MAX_PENDING_BYTES = 64 * 1024 * 1024;

  EventsEndpoint(common::Executor executor, Notifier& notifier, std::string public_key);
  ~EventsEndpoint() override;

  void on_corvane_exception(const ReportedError& error);
  common::awaitable<void> shutdown() override;

  std::size_t open_streams() const { return streams_.size(); }
  void set_write_timeout(std::chrono::steady_clock::duration timeout) { write_timeout_ = timeout; }

  // "data: " + the JSON text with every non-ASCII character escaped + "\n\n". Byte strings
  // that are not valid UTF-8 lose their undecodable bytes.
  static std::string encode(const nlohmann::json& message);

 private:
  struct Stream;

  void on_notification(const Notification& notification);
  void send(const nlohmann::json& message);
  common::awaitable<void> handle_events(RESTRequest& request, RESTStreamResponse& response);
  // Writes a stream's messages as they come until it ends.
  common::awaitable<void> write_stream(Stream& stream, RESTStreamResponse& response);

  Notifier& notifier_;
  std::string public_key_;
  std::list<std::shared_ptr<Stream>> streams_;
  std::optional<nlohmann::json> undelivered_error_;
  std::chrono::steady_clock::duration write_timeout_ = DEFAULT_WRITE_TIMEOUT;
  bool observing_ = true;
};

}  // namespace corvane
