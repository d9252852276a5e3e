/*
 * Lets the tests talk to the core's HTTP API on 127.0.0.1. http_request sends one request and
 * reads one whole response within a time-out, and RestClient adds the API key to it. EventStream
 * keeps a GET /events connection open. A background thread splits the streamed body into
 * blank-line frames, parses each frame as JSON and queues it under a mutex. next and
 * wait_for_topic take from that queue with a time-out.
 */
#include "harness/http.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs `io` until `done` or the time-out; throws on the time-out.
void run_until_done(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout, const char* what) {
  // Needed because the io_context stops once the previous phase runs out of work, and
  // run_one_until returns at once on a stopped context.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  if (!done) throw std::runtime_error(std::string("HTTP time-out while ") + what);
}

}  // namespace

HttpResponse http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                          const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  // POST, PUT and PATCH always carry a body and a Content-Length, even when empty; the JSON
  // content type is used only when the caller set none.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request.body() = body;
    if (!request.count(http::field::content_type)) request.set(http::field::content_type, "application/json");
    request.prepare_payload();
  }
  bool done = false;
  boost::system::error_code error;
  // Writing and reading asynchronously lets run_until_done bound each phase; the connect above
  // blocks without a time-out.
  http::async_write(stream, request, [&](boost::system::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  run_until_done(io, done, timeout, "sending");
  // A server may answer and close before reading a large body; read the answer anyway.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 32);
  done = false;
  // This overwrites the write's error, so only a failed read throws.
  http::async_read(stream, buffer, parser, [&](boost::system::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  run_until_done(io, done, timeout, "receiving");
  if (error) throw boost::system::system_error(error);
  HttpResponse response;
  const auto& message = parser.get();
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Lowercased names let tests look headers up without regard to case; a repeated header keeps
    // its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers[name] = std::string(field.value());
  }
  response.body = message.body();
  return response;
}

HttpResponse RestClient::request(const std::string& method, const std::string& target, const std::string& body,
                                 std::chrono::milliseconds timeout) const {
  return http_request(port_, method, target, body, {{"X-Api-Key", api_key_}}, timeout);
}

// A thread reads the stream with blocking reads and queues whole messages; next() waits on
// the queue, so a time-out never disturbs the HTTP parser.
struct EventStream::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<nlohmann::json> messages;
  bool ended = false;
  int status = 0;
  std::thread reader;

  void read_loop() {
    std::string text;
    char data[8192];
    while (true) {
      parser.get().body().data = data;
      parser.get().body().size = sizeof data;
      boost::system::error_code error;
      http::read_some(socket, buffer, parser, error);
      // need_buffer only means data filled up; afterwards body().size is the room left, so the
      // bytes just read are sizeof data minus it.
      if (error == http::error::need_buffer) error = {};
      text.append(data, sizeof data - parser.get().body().size);
      std::vector<nlohmann::json> parsed;
      std::size_t end;
      // A frame ends at a blank line; an incomplete frame stays in text for the next read, and a
      // leading "data: " is stripped before parsing.
      while ((end = text.find("\n\n")) != std::string::npos) {
        std::string frame = text.substr(0, end);
        text.erase(0, end + 2);
        if (frame.rfind("data: ", 0) == 0) frame.erase(0, 6);
        if (!frame.empty()) parsed.push_back(nlohmann::json::parse(frame));
      }
      // The lock is taken only after the blocking read and the parsing, so next() is never held up
      // by the network.
      std::lock_guard lock(mutex);
      for (auto& message : parsed) messages.push_back(std::move(message));
      if (error || parser.is_done()) ended = true;
      changed.notify_all();
      if (ended) return;
    }
  }
};

EventStream::EventStream(int port, const std::string& api_key) : impl_(std::make_unique<Impl>()) {
  impl_->parser.body_limit(boost::none);  // a stream has no end
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> request{http::verb::get, "/events", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set("X-Api-Key", api_key);
  http::write(impl_->socket, request);
  http::read_header(impl_->socket, impl_->buffer, impl_->parser);
  impl_->status = static_cast<int>(impl_->parser.get().result_int());
  // Any status but 200 ends the stream at once, with no reader thread, so next returns nothing and
  // status() tells the test why.
  if (impl_->status != 200) {
    impl_->ended = true;
    return;
  }
  // The raw Impl pointer stays valid because the destructor joins the thread before impl_ is
  // freed.
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_loop(); });
}

EventStream::~EventStream() {
  boost::system::error_code ignored;
  // Shutting down first makes the blocked read_some fail, so read_loop marks the stream ended and
  // returns; joining first would wait forever on a silent stream.
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  if (impl_->reader.joinable()) impl_->reader.join();
}

std::optional<nlohmann::json> EventStream::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->ended; });
  // Empty after the wait means the time-out passed or the stream ended; messages queued before the
  // end are still handed out.
  if (impl_->messages.empty()) return std::nullopt;
  auto message = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return message;
}

std::optional<nlohmann::json> EventStream::wait_for_topic(const std::string& topic, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait gets only the time left: 5 s in all with 2 s spent on other topics leaves 3 s.
    // Messages of other topics are dropped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = next(left);
    if (!message) return std::nullopt;
    if (message->value("topic", "") == topic) return message;
  }
  return std::nullopt;
}

bool EventStream::ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended && impl_->messages.empty();
}

int EventStream::status() const { return impl_->status; }

}  // namespace e2e
