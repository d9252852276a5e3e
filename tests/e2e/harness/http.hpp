// A small blocking HTTP client for black-box tests of the REST API, and a reader of the event
// stream.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Sends one request to 127.0.0.1:`port` and reads the whole answer. Throws on a network error.
HttpResponse http_request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                          const std::map<std::string, std::string>& headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The same, with the API key in "X-Api-Key".
class RestClient {
 public:
  RestClient(int port, std::string api_key) : port_(port), api_key_(std::move(api_key)) {}
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  HttpResponse get(const std::string& target) const { return request("GET", target); }
  HttpResponse put(const std::string& target, const nlohmann::json& body) const { return request("PUT", target, body.dump()); }
  HttpResponse post(const std::string& target, const nlohmann::json& body) const { return request("POST", target, body.dump()); }
  HttpResponse patch(const std::string& target, const nlohmann::json& body) const { return request("PATCH", target, body.dump()); }
  HttpResponse del(const std::string& target, const nlohmann::json& body = nlohmann::json::object()) const {
    return request("DELETE", target, body.dump());
  }
  int port() const { return port_; }
  const std::string& api_key() const { return api_key_; }

 private:
  int port_;
  std::string api_key_;
};

// Reads "data: {json}\n\n" messages from GET /events.
class EventStream {
 public:
  EventStream(int port, const std::string& api_key);
  ~EventStream();
  // The next message, or nothing when none arrives within `timeout` or the stream ended.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout);
  // Skips messages until one with `topic` arrives.
  std::optional<nlohmann::json> wait_for_topic(const std::string& topic, std::chrono::milliseconds timeout);
  // True once the server ended the stream.
  bool ended() const;
  int status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
