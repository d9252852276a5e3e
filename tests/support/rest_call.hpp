// Calls an endpoint's route handler directly, as the REST server would after routing.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/components/restapi/rest_endpoint.hpp"
#include "support/test_support.hpp"

namespace testing_support {

struct RouteCall {
  std::string method;
  std::string pattern;  // the route's pattern, "/{infohash}/files"
  std::map<std::string, std::string> path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Finds the route by exact method and pattern text rather than by matching a URL, so a misspelled
// pattern throws logic_error instead of quietly calling nothing. The handler then runs on `loop`,
// so its exceptions and any timeout come out of run_to_completion.
inline corvane::RESTResponse call_route(boost::asio::io_context& loop, corvane::RESTEndpoint& endpoint, RouteCall c) {
  const corvane::RESTEndpoint::Route* route = nullptr;
  for (const auto& r : endpoint.routes())
    if (r.method == c.method && r.pattern == c.pattern) route = &r;
  if (!route) throw std::logic_error("no route " + c.method + " " + c.pattern);
  corvane::RESTRequest request;
  request.method = c.method;
  request.match_info = c.path;
  request.query = c.query;
  request.body = c.body;
  request.headers = c.headers;
  corvane::RESTResponse response;
  // The lambda is invoked at once and its coroutine is handed to run_to_completion; `request` and
  // `response` are captured by reference.
  run_to_completion(loop, [&]() -> common::awaitable<void> { response = co_await route->handler(request); }());
  return response;
}

}  // namespace testing_support
