// The HTTP(S) server of the REST API: authentication, routing, the error shapes, the
// request-size limit, streaming responses and the documentation routes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "core/components/restapi/rest_endpoint.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {

class CorvaneConfig;
class RESTEndpoint;

// One request read from `raw` as the server reads it from a client (the head, then a body of
// at most MAX_REQUEST_SIZE bytes): nothing when `raw` holds no complete, valid request.
std::optional<RESTRequest> read_rest_request(std::string_view raw);

class RESTManager {
 public:
  static constexpr const char* HTTP_HOST = "127.0.0.1";
  static constexpr const char* HTTPS_HOST = "0.0.0.0";
  static constexpr int SHUTDOWN_TIMEOUT_SECONDS = 10;

  RESTManager(boost::asio::io_context& loop, CorvaneConfig& config, std::shared_ptr<RESTEndpoint> root);
  ~RESTManager();

  // Starts the HTTP site (and the HTTPS site when enabled); throws when a port cannot be bound.
  common::awaitable<void> start();
  // Stops accepting, lets running requests finish for up to 10 seconds, closes the rest.
  common::awaitable<void> stop();

  // The endpoint mounted at "/" + name.
  std::shared_ptr<RESTEndpoint> get_endpoint(const std::string& name) const;
  // Remembers the bound port, stores it in the configuration and the process record.
  void set_api_port(int port);

  std::optional<int> http_port() const;
  std::optional<int> https_port() const;

  // The OpenAPI 2.0 description of every mounted route.
  std::string swagger_json() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
