// The frame every REST endpoint family plugs into: requests, JSON responses, streaming
// responses, route registration with the documentation that the OpenAPI description is
// generated from. No Beast types here: the server translates.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/logging.hpp"

namespace corvane {

class AsyncGroup;

// HTTP status codes used by the endpoints.
namespace http_status {
inline constexpr int OK = 200;
inline constexpr int PARTIAL_CONTENT = 206;
inline constexpr int BAD_REQUEST = 400;
inline constexpr int UNAUTHORIZED = 401;
inline constexpr int NOT_FOUND = 404;
inline constexpr int REQUEST_ENTITY_TOO_LARGE = 413;
inline constexpr int RANGE_NOT_SATISFIABLE = 416;
inline constexpr int INTERNAL_SERVER_ERROR = 500;
inline constexpr int SERVICE_UNAVAILABLE = 503;
}  // namespace http_status

// The largest accepted request body.
inline constexpr std::size_t MAX_REQUEST_SIZE = 16 * 1024 * 1024;

struct RESTRequest {
  std::string method;                                       // "GET", "PUT", ...
  std::string path;                                         // without the query, percent-decoded
  std::map<std::string, std::string> match_info;            // path parameters by name
  std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
  std::map<std::string, std::string> headers;               // names in lower case
  std::string body;

  // The name is present in the query with at least one value.
  bool has_param(std::string_view name) const;
  // The first value of the query parameter, or nothing.
  std::optional<std::string> get_param(std::string_view name) const;
  // Every value of a repeated query parameter, in order.
  std::vector<std::string> get_params(std::string_view name) const;
  // The body as JSON, or nothing when it is not valid JSON.
  std::optional<nlohmann::json> json_body() const;
  // A header by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
};

struct RESTResponse {
  int status = http_status::OK;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  RESTResponse() = default;
  // A JSON body.
  RESTResponse(const nlohmann::json& json, int status = http_status::OK);
  // An endpoint's own error answer: {"error": text}.
  static RESTResponse error(const std::string& text, int status);
  // Any other body.
  static RESTResponse raw(std::string body, std::string content_type, int status = http_status::OK);
};

// A response written piece by piece (the event stream, file streaming).
class RESTStreamResponse {
 public:
  virtual ~RESTStreamResponse() = default;
  // Sends the status line and headers; must come before the first write. With a
  // "Content-Length" header the body is sent as it is and the connection closes after it;
  // otherwise it goes in chunks.
  virtual common::awaitable<void> prepare(int status, std::vector<std::pair<std::string, std::string>> headers) = 0;
  // Writes one piece. Throws boost::system::system_error when the client has gone.
  virtual common::awaitable<void> write(std::string_view data) = 0;
  // Cancelled when the client closes the connection or the server stops.
  virtual const common::CancelToken& cancel_token() const = 0;
  // Closes the connection at once; a write in progress fails.
  virtual void close() = 0;
};

using RESTHandler = std::function<common::awaitable<RESTResponse>(RESTRequest&)>;
using RESTStreamHandler = std::function<common::awaitable<void>(RESTRequest&, RESTStreamResponse&)>;

// What the OpenAPI description says about a route.
struct ParameterDoc {
  std::string name;
  std::string in = "query";  // "query", "path", "body"
  std::string type = "string";
  std::string description;
  bool required = false;
};

struct RouteDoc {
  std::vector<std::string> tags;
  std::string summary;
  std::string description;
  std::vector<ParameterDoc> parameters;
  std::map<int, std::string> responses;  // status -> description
};

class RESTEndpoint {
 public:
  struct Route {
    std::string method;
    std::string pattern;  // relative to the endpoint, "" or "/{infohash}/files"
    RESTHandler handler;
    RESTStreamHandler stream_handler;
    RouteDoc doc;
  };

  explicit RESTEndpoint(common::Executor executor, std::string logger_name = "RESTEndpoint");
  virtual ~RESTEndpoint();
  RESTEndpoint(const RESTEndpoint&) = delete;
  RESTEndpoint& operator=(const RESTEndpoint&) = delete;

  // Mounts `endpoint`'s routes under `prefix` ("/downloads").
  void add_endpoint(const std::string& prefix, std::shared_ptr<RESTEndpoint> endpoint);
  // Shuts every child down concurrently, then cancels this endpoint's task group. A second
  // call does nothing. Overrides call the base.
  virtual common::awaitable<void> shutdown();

  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<std::pair<std::string, std::shared_ptr<RESTEndpoint>>>& children() const { return children_; }
  std::shared_ptr<RESTEndpoint> child(const std::string& prefix) const;
  bool is_shutting_down() const { return shutting_down_; }

 protected:
  void add_route(std::string method, std::string pattern, RESTHandler handler, RouteDoc doc = {});
  void add_stream_route(std::string method, std::string pattern, RESTStreamHandler handler, RouteDoc doc = {});
  AsyncGroup& async_group() { return *async_group_; }
  const common::Executor& executor() const { return executor_; }

  common::Logger logger_;

 private:
  common::Executor executor_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::shared_ptr<RESTEndpoint>>> children_;
  std::unique_ptr<AsyncGroup> async_group_;
  bool shutting_down_ = false;
};

}  // namespace corvane
