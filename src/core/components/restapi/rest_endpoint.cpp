/*
 * Request accessors, response constructors and the endpoint tree. Query lookups scan the ordered
 * pairs, and headers are found by lower-casing the name. Routes and children are kept in
 * registration order for RESTManager to flatten. shutdown shuts the children down concurrently,
 * waits for all of them, then cancels the endpoint's own task group.
 */
#include "core/components/restapi/rest_endpoint.hpp"

#include <algorithm>
#include <cctype>

#include "core/utilities/async_group.hpp"

namespace corvane {

namespace {
std::string lower(std::string_view text) {
  std::string out(text);
  // Bytes go through unsigned char so that tolower gets a valid argument.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

bool RESTRequest::has_param(std::string_view name) const {
  // A name present with an empty value, such as "?flag", counts.
  return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
}

std::optional<std::string> RESTRequest::get_param(std::string_view name) const {
  // The first value wins: for "?a=1&a=2" it is "1".
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> RESTRequest::get_params(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query)
    if (key == name) values.push_back(value);
  return values;
}

std::optional<nlohmann::json> RESTRequest::json_body() const {
  // allow_exceptions=false turns invalid text, an empty body included, into a discarded value
  // instead of a throw.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::string> RESTRequest::header(std::string_view name) const {
  // Header names are stored in lower case, so the lookup name is lowered too.
  auto found = headers.find(lower(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

RESTResponse::RESTResponse(const nlohmann::json& json, int status_code)
    : status(status_code), body(json.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace)) {}

RESTResponse RESTResponse::error(const std::string& text, int status) {
  return RESTResponse(nlohmann::json{{"error", text}}, status);
}

RESTResponse RESTResponse::raw(std::string body, std::string content_type, int status) {
  RESTResponse response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

RESTEndpoint::RESTEndpoint(common::Executor executor, std::string logger_name)
    : logger_(common::get_logger(logger_name)),
      executor_(executor),
      async_group_(std::make_unique<AsyncGroup>(std::move(executor))) {}

RESTEndpoint::~RESTEndpoint() = default;

void RESTEndpoint::add_endpoint(const std::string& prefix, std::shared_ptr<RESTEndpoint> endpoint) {
  // Duplicate prefixes are kept; child() returns the first.
  children_.emplace_back(prefix, std::move(endpoint));
}

std::shared_ptr<RESTEndpoint> RESTEndpoint::child(const std::string& prefix) const {
  for (const auto& [p, endpoint] : children_)
    if (p == prefix) return endpoint;
  return nullptr;
}

void RESTEndpoint::add_route(std::string method, std::string pattern, RESTHandler handler, RouteDoc doc) {
  // Only one of handler and stream_handler is set; RESTManager takes the streaming path when
  // stream_handler is present.
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), nullptr, std::move(doc)});
}

void RESTEndpoint::add_stream_route(std::string method, std::string pattern, RESTStreamHandler handler, RouteDoc doc) {
  routes_.push_back(Route{std::move(method), std::move(pattern), nullptr, std::move(handler), std::move(doc)});
}

common::awaitable<void> RESTEndpoint::shutdown() {
  if (shutting_down_) co_return;
  shutting_down_ = true;
  // Children shut down concurrently; each waits only for itself.
  auto pending = std::make_shared<std::size_t>(children_.size());
  auto all_done = std::make_shared<common::AsyncEvent>();
  // With no children, nothing would ever set the event.
  if (*pending == 0) all_done->set();
  for (auto& [prefix, child] : children_) {
    boost::asio::co_spawn(executor_, child->shutdown(), [pending, all_done, logger = logger_](std::exception_ptr error) {
      // A failed child still counts as done.
      if (error) logger->error("Endpoint shutdown failed");
      if (--*pending == 0) all_done->set();
    });
  }
  co_await all_done->wait();
  co_await async_group_->cancel();
}

}  // namespace corvane
